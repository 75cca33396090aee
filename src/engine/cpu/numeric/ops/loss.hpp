// The losses: cross-entropy over the last axis (class indices or class probabilities) and the mean
// squared error of two broadcast operands, each a 0-d mean, with their fused gradients. Everything
// is computed in binary32 from widened elements and rounded once.
#pragma once

#include <cstdint>
#include <utility>

#include "engine/cpu/numeric/ops/mod.hpp"
#include "engine/cpu/numeric/ops/softmax.hpp"

namespace norva::engine::cpu::numeric::ops {

// Pairwise addition of a stream of partial sums: a binary counter of partial sums, each level
// holding the sum of 2^k consecutive inputs.
class Cascade {
 public:
  void add(float v) {
    int k = 0;
    for (std::uint64_t c = count_; c & 1u; c >>= 1, ++k) v = level_[k] + v;
    level_[k] = v;
    ++count_;
  }
  float total() const {
    float t = -0.0f;
    for (int k = 63; k >= 0; --k)
      if (count_ >> k & 1u) t = t + level_[k];
    return t;
  }

 private:
  float level_[64];
  std::uint64_t count_ = 0;
};

// Strides that give each element of `shape` the row-major index of its row (the class axis, the
// last one, steps 0).
inline Strides row_index_strides(std::span<const std::size_t> shape) {
  std::size_t n = shape.size();
  Strides s(n, 0);
  std::ptrdiff_t acc = 1;
  for (std::size_t i = n - 1; i-- > 0;) {
    s[i] = acc;
    acc *= static_cast<std::ptrdiff_t>(shape[i]);
  }
  return s;
}

// The operands of a cross-entropy: logits x (at least one axis) and either one class index per
// row (row-major) or class probabilities p of x's shape.
template <class T>
struct CrossEntropyInput {
  const ArrayView<T>& x;
  const std::int64_t* indices;  // or nullptr
  const ArrayView<T>* probs;    // or nullptr
};

template <class T>
float rows_of(const ArrayView<T>& x) {
  std::size_t rows = 1;
  for (std::size_t i = 0; i + 1 < x.shape.size(); ++i) rows *= x.shape[i];
  return static_cast<float>(rows);
}

// The mean over rows of log s - (x[t] - m), or of sum(p * (log s - (x - m))), in binary64 and
// rounded once (see softmax.hpp).
template <class T>
NdArray<T> cross_entropy(const CrossEntropyInput<T>& in) {
  const ArrayView<T>& x = in.x;
  std::size_t axis = x.shape.size() - 1;
  Strides ri = row_index_strides(x.shape);
  const ArrayView<T>& p = in.probs ? *in.probs : x;
  auto rows = make_rows<3>(x.shape, {ri.span(), x.strides.span(), p.strides.span()}, axis);
  std::size_t n = rows.len;
  std::size_t count = 1;
  for (std::size_t i = 0; i < axis; ++i) count *= x.shape[i];
  NdArray<T> out = NdArray<T>::row_major(Shape{});
  if (rows.outer.empty) {
    // No elements: NaN over no rows (0 / 0); rows without classes each lose nothing (a sum over
    // no classes), so the mean is 0. The row count may be one no buffer holds ([2^62, 0]).
    out.data()[0] = narrow<T>(0.0f / static_cast<float>(count));
    return out;
  }
  RowBuffers buf(n);
  double total = 0.0;
  for_each_row(rows, [&](const std::array<std::ptrdiff_t, 3>& off) {
    const float* v = load_row(x.data + off[1], rows.along[1], n, buf.a.data());
    RowExp re = row_exp(v, n, buf.e.data());
    const double log_sum = std::log(re.sum);
    const double m = re.max;
    if (in.indices) {
      total += log_sum - (static_cast<double>(v[in.indices[off[0]]]) - m);
    } else {
      const float* pv = load_row(p.data + off[2], rows.along[2], n, buf.c.data());
      for (std::size_t i = 0; i < n; ++i)
        total += static_cast<double>(pv[i]) * (log_sum - (static_cast<double>(v[i]) - m));
    }
  });
  out.data()[0] = narrow<T>(static_cast<float>(total / static_cast<double>(count)));
  return out;
}

// The gradients of the mean loss times g: for the logits (softmax(x) * sum(p) - p) * g / rows
// (with p one-hot for class indices), for class probabilities (log s - (x - m)) * g / rows. Both
// row-major; the second only with probabilities. In binary64, rounded once.
template <class T>
std::pair<NdArray<T>, NdArray<T>> cross_entropy_backward(const CrossEntropyInput<T>& in, float g) {
  const ArrayView<T>& x = in.x;
  std::size_t axis = x.shape.size() - 1;
  NdArray<T> gx = NdArray<T>::row_major(x.shape);
  NdArray<T> gp = NdArray<T>::row_major(in.probs ? x.shape : Shape{0});
  Strides ri = row_index_strides(x.shape);
  const ArrayView<T>& p = in.probs ? *in.probs : x;
  auto rows = make_rows<4>(
      x.shape, {gx.strides().span(), x.strides.span(), p.strides.span(), ri.span()}, axis);
  std::size_t n = rows.len;
  const double c = static_cast<double>(g) / static_cast<double>(rows_of(x));
  RowBuffers buf(scratch_len(rows));
  float* out = buf.b.data();
  for_each_row(rows, [&](const std::array<std::ptrdiff_t, 4>& off) {
    const float* v = load_row(x.data + off[1], rows.along[1], n, buf.a.data());
    double* e = buf.e.data();
    RowExp re = row_exp(v, n, e);
    const double inv = 1.0 / re.sum;
    if (in.indices) {
      auto t = static_cast<std::size_t>(in.indices[off[3]]);
      for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<float>((e[i] * inv - (i == t ? 1.0 : 0.0)) * c);
      put_row(out, gx.data() + off[0], rows.along[0], n);
      return;
    }
    const float* pv = load_row(p.data + off[2], rows.along[2], n, buf.c.data());
    double psum = 0.0;
    for (std::size_t i = 0; i < n; ++i) psum += pv[i];
    for (std::size_t i = 0; i < n; ++i)
      out[i] = static_cast<float>((e[i] * inv * psum - pv[i]) * c);
    put_row(out, gx.data() + off[0], rows.along[0], n);
    const double log_sum = std::log(re.sum);
    const double m = re.max;
    for (std::size_t i = 0; i < n; ++i)
      out[i] = static_cast<float>((log_sum - (static_cast<double>(v[i]) - m)) * c);
    put_row(out, gp.data() + off[0], rows.along[0], n);
  });
  return {std::move(gx), std::move(gp)};
}

// Calls f(a_run, sa, b_run, sb, n) over two operands at their common shape.
template <class T, class F>
void walk_pair(std::span<const std::size_t> shape, const ArrayView<T>& a, const ArrayView<T>& b,
               F&& f) {
  auto plan = make_plan<2>(shape, {a.strides.span(), b.strides.span()});
  run_plan<2>(
      plan,
      {reinterpret_cast<char*>(const_cast<T*>(a.data)),
       reinterpret_cast<char*>(const_cast<T*>(b.data))},
      {sizeof(T), sizeof(T)},
      [&](const std::array<char*, 2>& p, const std::array<std::ptrdiff_t, 2>& s, std::size_t n) {
        f(reinterpret_cast<const T*>(p[0]), s[0], reinterpret_cast<const T*>(p[1]), s[1], n);
      });
}

// The mean of (a - b)^2 over the broadcast shape; the error is the broadcast message.
template <class T>
KResult<NdArray<T>> mse_loss(const ArrayView<T>& a, const ArrayView<T>& b) {
  auto views = broadcast_tensors(a, b);
  if (!views) return std::unexpected(std::move(views.error()));
  const auto& [va, vb] = *views;
  Cascade sum;
  std::vector<float> da(loops::kSumLeaf), db(loops::kSumLeaf);
  walk_pair(va.shape, va, vb,
            [&](const T* x, std::ptrdiff_t sx, const T* y, std::ptrdiff_t sy, std::size_t n) {
              for (std::size_t start = 0; start < n; start += loops::kSumLeaf) {
                std::size_t m = n - start < loops::kSumLeaf ? n - start : loops::kSumLeaf;
                auto at = static_cast<std::ptrdiff_t>(start);
                const float* u = load_row(x + at * sx, sx, m, da.data());
                const float* w = load_row(y + at * sy, sy, m, db.data());
                for (std::size_t i = 0; i < m; ++i) {
                  float d = u[i] - w[i];
                  db[i] = d * d;
                }
                sum.add(row_sum(db.data(), m));
              }
            });
  NdArray<T> out = NdArray<T>::row_major(Shape{});
  out.data()[0] = narrow<T>(sum.total() / static_cast<float>(numel(va.shape)));
  return out;
}

// (2 (a - b) g / count, -2 (a - b) g / count) at the broadcast shape, row-major.
template <class T>
KResult<std::pair<NdArray<T>, NdArray<T>>> mse_loss_backward(const ArrayView<T>& a,
                                                             const ArrayView<T>& b, float g) {
  auto views = broadcast_tensors(a, b);
  if (!views) return std::unexpected(std::move(views.error()));
  const auto& [va, vb] = *views;
  NdArray<T> ga = NdArray<T>::row_major(va.shape);
  NdArray<T> gb = NdArray<T>::row_major(va.shape);
  if (ga.numel() == 0) return std::pair{std::move(ga), std::move(gb)};
  float c = 2.0f * g / static_cast<float>(ga.numel());
  auto plan = make_plan<4>(
      va.shape, {ga.strides().span(), gb.strides().span(), va.strides.span(), vb.strides.span()});
  run_plan<4>(
      plan,
      {reinterpret_cast<char*>(ga.data()), reinterpret_cast<char*>(gb.data()),
       reinterpret_cast<char*>(const_cast<T*>(va.data)),
       reinterpret_cast<char*>(const_cast<T*>(vb.data))},
      {sizeof(T), sizeof(T), sizeof(T), sizeof(T)},
      [c](const std::array<char*, 4>& p, const std::array<std::ptrdiff_t, 4>& s, std::size_t n) {
        T* l = reinterpret_cast<T*>(p[0]);
        T* r = reinterpret_cast<T*>(p[1]);
        const T* x = reinterpret_cast<const T*>(p[2]);
        const T* y = reinterpret_cast<const T*>(p[3]);
        for (std::size_t i = 0; i < n; ++i) {
          auto k = static_cast<std::ptrdiff_t>(i);
          float d = (widen(x[k * s[2]]) - widen(y[k * s[3]])) * c;
          l[k * s[0]] = narrow<T>(d);
          r[k * s[1]] = narrow<T>(-d);
        }
      });
  return std::pair{std::move(ga), std::move(gb)};
}

}  // namespace norva::engine::cpu::numeric::ops
