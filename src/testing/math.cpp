// Test access to the one-operand functions of engine/cpu/unary.hpp: one loop of any level over raw
// encodings, the one-operand map over a view with arbitrary strides, and the exhaustive accuracy
// sweep of a binary32 function over every encoding against a binary64 reference, done here because
// Python would take hours for what takes minutes in C++.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/cpu/loops/loops.hpp"
#include "engine/cpu/numeric/ops/unary.hpp"
#include "engine/cpu/unary.hpp"
#include "tensor/storage.hpp"
#include "tensor/api/binding.hpp"
#include "testing/testing.hpp"
#include "util/numpy.hpp"

namespace norva::testing {
namespace {

namespace cpu = engine::cpu;
namespace loops = engine::cpu::loops;
using api::bind_args;
using api::guard;
using cpu::UnaryFn;

constexpr int kMaxTables = 8;
constexpr std::uint64_t kAllPatterns = std::uint64_t{1} << 32;
constexpr std::size_t kChunk = std::size_t{1} << 14;

std::optional<UnaryFn> fn_arg(PyObject* o) {
  auto s = text_arg(o, "fn");
  if (!s) return std::nullopt;
  for (const cpu::UnaryInfo& row : cpu::kUnaryFns)
    if (*s == row.name) return row.fn;
  PyErr_Format(PyExc_ValueError, "unknown function %R", o);
  return std::nullopt;
}

const loops::LoopTable* table_arg(PyObject* o) {
  auto s = text_arg(o, "level");
  if (!s) return nullptr;
  const loops::LoopTable* t[kMaxTables];
  for (int i = 0, n = loops::available_tables(t, kMaxTables); i < n; ++i)
    if (*s == t[i]->isa) return t[i];
  PyErr_Format(PyExc_ValueError, "level %R is not available on this processor", o);
  return nullptr;
}

std::optional<float> float_arg(PyObject* o, const char* name) {
  double d = PyFloat_AsDouble(o);
  if (d == -1.0 && PyErr_Occurred()) {
    api::add_arg_note(name);
    return std::nullopt;
  }
  return api::narrow_to_f32(d);
}

// A function's numbers: one number (p), or a tuple (p, q).
std::optional<cpu::UnaryParams> params_arg(PyObject* o, const char* name) {
  if (!PyTuple_Check(o)) {
    auto p = float_arg(o, name);
    if (!p) return std::nullopt;
    return cpu::UnaryParams(*p);
  }
  if (PyTuple_GET_SIZE(o) != 2) {
    PyErr_Format(PyExc_ValueError, "%s: a number or a tuple of two numbers", name);
    return std::nullopt;
  }
  auto p = float_arg(PyTuple_GET_ITEM(o, 0), name);
  if (!p) return std::nullopt;
  auto q = float_arg(PyTuple_GET_ITEM(o, 1), name);
  if (!q) return std::nullopt;
  return cpu::UnaryParams(*p, *q);
}

// unary_names() -> the function names in the order of the engine's table.
PyObject* unary_names(PyObject*, PyObject*) {
  return guard([&]() -> PyObject* {
    PyRef out = PyRef::steal(PyTuple_New(cpu::kUnaryCount));
    if (!out) return nullptr;
    for (int i = 0; i < cpu::kUnaryCount; ++i) {
      PyObject* name = PyUnicode_FromString(cpu::kUnaryFns[i].name);
      if (!name) return nullptr;
      PyTuple_SET_ITEM(out.get(), i, name);
    }
    return out.release();
  });
}

// unary_loop(level, fn, dtype, a, param, step, out_step): one loop of a level over the raw
// encodings a (float32, or uint16 for f16/bf16) read every `step` elements (0: the first element
// len(a) times), written every `out_step` elements of a zeroed result.
PyObject* unary_loop(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* a[7];
    if (!bind_args("unary_loop", args, nargs, kwnames,
                   {"level", "fn", "dtype", "a", "param", "step", "out_step"}, a))
      return nullptr;
    const loops::LoopTable* table = table_arg(a[0]);
    if (!table) return nullptr;
    auto fn = fn_arg(a[1]);
    auto dtype = text_arg(a[2], "dtype");
    if (!fn || !dtype) return nullptr;
    int type = *dtype == "f32"    ? loops::kF32
               : *dtype == "f16"  ? loops::kF16
               : *dtype == "bf16" ? loops::kBF16
                                  : -1;
    if (type < 0) {
      PyErr_Format(PyExc_ValueError, "unknown float element type %R", a[2]);
      return nullptr;
    }
    int npy = type == loops::kF32 ? NPY_FLOAT32 : NPY_UINT16;
    PyRef in = array_arg(a[3], npy, "a");
    if (!in) return nullptr;
    auto param = params_arg(a[4], "param");
    if (!param) return nullptr;
    long step = PyLong_AsLong(a[5]);
    long out_step = PyLong_AsLong(a[6]);
    if (PyErr_Occurred()) return nullptr;
    auto* arr = reinterpret_cast<PyArrayObject*>(in.get());
    npy_intp len = PyArray_SIZE(arr);
    if (step < 0 || out_step < 1 || len == 0) {
      PyErr_SetString(PyExc_ValueError, "need step >= 0, out_step >= 1 and a non-empty a");
      return nullptr;
    }
    npy_intp n = step == 0 ? len : (len + step - 1) / step;
    npy_intp out_len = n * out_step;
    PyRef out = PyRef::steal(PyArray_ZEROS(1, &out_len, npy, 0));
    if (!out) return nullptr;
    table->unary[static_cast<int>(*fn)].by_type[type](
        PyArray_DATA(arr), step, PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())),
        out_step, static_cast<std::size_t>(n), *param);
    return out.release();
  });
}

// unary_view(fn, param, buffer, offset, shape, strides) -> (values, strides): the storage-level map
// over a view Storage of a copy of the float32 `buffer`, starting at element `offset` with the
// given shape and strides (in elements, any sign, 0 too, which no index makes); values is the
// row-major copy of the result, strides those of the result.
PyObject* unary_view(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* a[6];
    if (!bind_args("unary_view", args, nargs, kwnames,
                   {"fn", "param", "buffer", "offset", "shape", "strides"}, a))
      return nullptr;
    auto fn = fn_arg(a[0]);
    if (!fn) return nullptr;
    auto param = params_arg(a[1], "param");
    if (!param) return nullptr;
    PyRef buf = array_arg(a[2], NPY_FLOAT32, "buffer");
    if (!buf) return nullptr;
    Py_ssize_t offset = PyLong_AsSsize_t(a[3]);
    if (offset == -1 && PyErr_Occurred()) return nullptr;
    auto shape = shape_arg(a[4]);
    if (!shape) return nullptr;
    auto strides = strides_arg(a[5]);
    if (!strides) return nullptr;
    auto* arr = reinterpret_cast<PyArrayObject*>(buf.get());
    // Every element of the view must lie inside the buffer.
    Py_ssize_t lo = offset, hi = offset;
    bool empty = false;
    for (std::size_t i = 0; i < shape->size(); ++i) {
      empty |= (*shape)[i] == 0;
      Py_ssize_t reach = static_cast<Py_ssize_t>((*shape)[i] ? (*shape)[i] - 1 : 0) * (*strides)[i];
      (reach < 0 ? lo : hi) += reach;
    }
    if (strides->size() != shape->size() || (!empty && (lo < 0 || hi >= PyArray_SIZE(arr)))) {
      PyErr_SetString(PyExc_ValueError, "the view must lie inside the buffer");
      return nullptr;
    }
    // The buffer as an owned storage, and the view into it the way indexing makes one.
    cpu::NdArray<float> whole(cpu::Shape{static_cast<std::size_t>(PyArray_SIZE(arr))},
                              cpu::Strides{1});
    if (whole.numel()) std::memcpy(whole.data(), PyArray_DATA(arr), whole.numel() * sizeof(float));
    tensor::StorageRef base = tensor::StorageRef::make(cpu::storage::CpuStorage(std::move(whole)));
    tensor::StorageRef view = tensor::Storage::view(base, offset, *shape, *strides);
    auto mapped = view->cpu().unary(*fn, *param);
    if (!mapped) return api::raise(mapped.error());
    const cpu::NdArray<float>& r = *mapped->get_if<float>();
    cpu::NdArray<float> rows = cpu::numeric::ops::copy_to_row_major(r.view());
    SmallVec<npy_intp, 6> dims(shape->size());
    for (std::size_t i = 0; i < shape->size(); ++i) dims[i] = static_cast<npy_intp>((*shape)[i]);
    PyRef values =
        PyRef::steal(PyArray_SimpleNew(static_cast<int>(dims.size()), dims.data(), NPY_FLOAT32));
    if (!values) return nullptr;
    if (rows.numel())
      std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(values.get())), rows.data(),
                  rows.numel() * sizeof(float));
    PyRef st = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(r.strides().size())));
    if (!st) return nullptr;
    for (std::size_t i = 0; i < r.strides().size(); ++i) {
      PyObject* v = PyLong_FromSsize_t(r.strides()[i]);
      if (!v) return nullptr;
      PyTuple_SET_ITEM(st.get(), static_cast<Py_ssize_t>(i), v);
    }
    return PyTuple_Pack(2, values.get(), st.get());
  });
}

// ---- the exhaustive sweep ----

// x sigmoid(v) in binary64, with its limit -0 at x = -inf.
double logistic_product(double x, double v) {
  return x == -HUGE_VAL ? -0.0 : x / (1.0 + std::exp(-v));
}

// The binary64 reference: C's math library, with cheaper exact forms for the powers where they
// agree with pow. Every function needs its case here (a missing one is a compile error).
double reference(UnaryFn fn, double x, cpu::UnaryParams param) {
  double p = param.p;
  switch (fn) {
    case UnaryFn::Neg:
      return -x;
    case UnaryFn::Abs:
      return std::fabs(x);
    case UnaryFn::Exp:
      return std::exp(x);
    case UnaryFn::Log:
      return std::log(x);
    case UnaryFn::Sqrt:
      return std::sqrt(x);
    case UnaryFn::Tanh:
      return std::tanh(x);
    case UnaryFn::Sigmoid:
      return 1.0 / (1.0 + std::exp(-x));
    case UnaryFn::Relu:
      return x > 0.0 ? x : 0.0;
    case UnaryFn::Pow:
      if (p == 2.0) return x * x;
      if (p == 3.0) return x * x * x;
      if (p == -1.0) return 1.0 / x;
      if (x > 0.0 && std::isfinite(x)) {
        if (p == 0.5) return std::sqrt(x);
        if (p == 1.5) return x * std::sqrt(x);
      }
      return std::pow(x, p);
    case UnaryFn::Erf:
      return std::erf(x);
    case UnaryFn::Gelu:  // x Phi(x) with Phi from erfc, which keeps its digits for x < 0
      return x == -HUGE_VAL ? -0.0 : 0.5 * x * std::erfc(-x * M_SQRT1_2);
    case UnaryFn::GeluTanh:  // x (1 + tanh(u)) / 2 = x sigmoid(2u)
      return logistic_product(x, 2.0 * std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x));
    case UnaryFn::Silu:
      return logistic_product(x, x);
    case UnaryFn::Softplus: {  // beta x rounded to binary32 decides, as PyTorch's kernel
      double y = p * x;
      if (static_cast<float>(y) > param.q) return x;
      return (std::fmax(y, 0.0) + std::log1p(std::exp(-std::fabs(y)))) / p;
    }
    case UnaryFn::LeakyRelu:
      return x > 0.0 ? x : x * p;
    case UnaryFn::kCount:
      break;
  }
  return std::nan("");
}

// Position of a binary32 value on the line of all values (both zeros at 0).
std::int64_t ordinal(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  std::int64_t m = u & 0x7FFFFFFFu;
  return (u >> 31) ? -m : m;
}

// The unit in the last place of binary32 values of v's binade (2^-149 among the subnormals).
double ulp_of(float v) {
  std::uint32_t u;
  std::memcpy(&u, &v, 4);
  int e = static_cast<int>((u >> 23) & 0xFFu);
  return std::ldexp(1.0, (e > 1 ? e : 1) - 150);
}

struct Sweep {
  double max_err = 0;        // largest |result - reference| in ulps, finite results
  std::int64_t worst = -1;   // its input encoding
  std::uint64_t beyond = 0;  // results more than 1 ulp from the rounded reference
  std::int64_t first_beyond = -1;
  std::uint64_t not_rounded = 0;  // results other than the rounded reference
  std::uint64_t special = 0;      // NaN where the reference is not (or not where it is), or a zero
  std::int64_t first_special = -1;  // of the other sign
  std::uint64_t level_diff[kMaxTables] = {};

  void note(std::int64_t& first, std::int64_t at) {
    if (first < 0 || at < first) first = at;
  }
  void merge(const Sweep& o, int nt) {
    if (o.max_err > max_err || (o.max_err == max_err && o.worst >= 0 && o.worst < worst)) {
      max_err = o.max_err;
      worst = o.worst;
    }
    beyond += o.beyond;
    not_rounded += o.not_rounded;
    special += o.special;
    if (o.first_beyond >= 0) note(first_beyond, o.first_beyond);
    if (o.first_special >= 0) note(first_special, o.first_special);
    for (int j = 0; j < nt; ++j) level_diff[j] += o.level_diff[j];
  }
};

void compare(const float* in, const float* got, std::size_t m, std::uint32_t base, UnaryFn fn,
             cpu::UnaryParams p, Sweep& s) {
  for (std::size_t i = 0; i < m; ++i) {
    std::int64_t at = static_cast<std::int64_t>(base) + static_cast<std::int64_t>(i);
    double ref = reference(fn, static_cast<double>(in[i]), p);
    float cr = static_cast<float>(ref);
    float g = got[i];
    if (std::isnan(ref) || std::isnan(g)) {
      if (std::isnan(ref) != std::isnan(g)) {
        ++s.special;
        s.note(s.first_special, at);
      }
      continue;
    }
    if (cr == 0.0f && g == 0.0f && std::signbit(cr) != std::signbit(g)) {
      ++s.special;
      s.note(s.first_special, at);
    }
    std::int64_t d = ordinal(g) - ordinal(cr);
    if (d > 1 || d < -1) {
      ++s.beyond;
      s.note(s.first_beyond, at);
    }
    if (std::memcmp(&g, &cr, 4) != 0) ++s.not_rounded;
    if (std::isfinite(cr) && std::isfinite(g)) {
      double err = std::fabs(static_cast<double>(g) - ref) / ulp_of(cr);
      if (err > s.max_err) {
        s.max_err = err;
        s.worst = at;
      }
    }
  }
}

PyObject* optional_int(std::int64_t v) {
  if (v < 0) Py_RETURN_NONE;
  return PyLong_FromLongLong(v);
}

// check_unary(fn, param, start, count, level_every) -> dict: the binary32 loop of the selected
// level over the encodings [start, start + count) against the binary64 reference (max_ulp, worst,
// beyond_one_ulp, first_beyond, not_rounded, special, first_special), and, on every
// `level_every`-th chunk of 2^14 encodings (0: none), each level against the selected one
// (level_mismatch: {level: results of other bits, NaNs of any payload counting as equal}).
PyObject* check_unary(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* a[5];
    if (!bind_args("check_unary", args, nargs, kwnames,
                   {"fn", "param", "start", "count", "level_every"}, a))
      return nullptr;
    auto fn = fn_arg(a[0]);
    if (!fn) return nullptr;
    auto param = params_arg(a[1], "param");
    if (!param) return nullptr;
    unsigned long long start = PyLong_AsUnsignedLongLong(a[2]);
    unsigned long long count = PyLong_AsUnsignedLongLong(a[3]);
    unsigned long long every = PyLong_AsUnsignedLongLong(a[4]);
    if (PyErr_Occurred()) return nullptr;
    if (start > kAllPatterns || count > kAllPatterns - start) {
      PyErr_SetString(PyExc_ValueError, "the range must lie within the 2**32 binary32 encodings");
      return nullptr;
    }
    const loops::LoopTable* t[kMaxTables];
    int nt = loops::available_tables(t, kMaxTables);
    loops::UnaryLoop selected = loops::table().unary[static_cast<int>(*fn)].by_type[loops::kF32];
    cpu::UnaryParams p = *param;
    UnaryFn f = *fn;
    unsigned nw = worker_count();
    std::vector<Sweep> sweeps(nw);
    run_workers(nw, [&](unsigned w) {
      std::vector<float> in(kChunk), got(kChunk), other(kChunk);
      Sweep& s = sweeps[w];
      for (std::uint64_t done = std::uint64_t{w} * kChunk; done < count;
           done += std::uint64_t{nw} * kChunk) {
        std::size_t m = static_cast<std::size_t>(count - done < kChunk ? count - done : kChunk);
        std::uint32_t base = static_cast<std::uint32_t>(start + done);
        for (std::size_t i = 0; i < m; ++i) {
          std::uint32_t u = static_cast<std::uint32_t>(base + i);
          std::memcpy(&in[i], &u, 4);
        }
        selected(in.data(), 1, got.data(), 1, m, p);
        compare(in.data(), got.data(), m, base, f, p, s);
        if (every == 0 || (done / kChunk) % every != 0) continue;
        for (int j = 0; j < nt; ++j) {
          t[j]->unary[static_cast<int>(f)].by_type[loops::kF32](in.data(), 1, other.data(), 1, m,
                                                                p);
          for (std::size_t i = 0; i < m; ++i)
            if (std::memcmp(&got[i], &other[i], 4) != 0 &&
                !(std::isnan(got[i]) && std::isnan(other[i])))
              ++s.level_diff[j];
        }
      }
    });
    Sweep total;
    for (const Sweep& s : sweeps) total.merge(s, nt);
    PyRef levels = PyRef::steal(PyDict_New());
    if (!levels) return nullptr;
    for (int j = 0; j < nt; ++j) {
      PyRef v = PyRef::steal(PyLong_FromUnsignedLongLong(total.level_diff[j]));
      if (!v || PyDict_SetItemString(levels.get(), t[j]->isa, v.get()) < 0) return nullptr;
    }
    PyRef worst = PyRef::steal(optional_int(total.worst));
    PyRef first_beyond = PyRef::steal(optional_int(total.first_beyond));
    PyRef first_special = PyRef::steal(optional_int(total.first_special));
    if (!worst || !first_beyond || !first_special) return nullptr;
    return Py_BuildValue(
        "{s:d,s:O,s:K,s:O,s:K,s:K,s:O,s:O}", "max_ulp", total.max_err, "worst", worst.get(),
        "beyond_one_ulp", static_cast<unsigned long long>(total.beyond), "first_beyond",
        first_beyond.get(), "not_rounded", static_cast<unsigned long long>(total.not_rounded),
        "special", static_cast<unsigned long long>(total.special), "first_special",
        first_special.get(), "level_mismatch", levels.get());
  });
}

#define NORVA_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

}  // namespace

PyMethodDef kMathMethods[] = {
    {"unary_names", unary_names, METH_NOARGS,
     "The one-operand functions, in the order of the engine's table."},
    {"unary_loop", NORVA_FASTCALL(unary_loop), METH_FASTCALL | METH_KEYWORDS,
     "unary_loop(level, fn, dtype, a, param, step, out_step): one loop of a level over raw "
     "encodings."},
    {"unary_view", NORVA_FASTCALL(unary_view), METH_FASTCALL | METH_KEYWORDS,
     "unary_view(fn, param, buffer, offset, shape, strides): (values, strides) of the map over a "
     "float32 view."},
    {"check_unary", NORVA_FASTCALL(check_unary), METH_FASTCALL | METH_KEYWORDS,
     "check_unary(fn, param, start, count, level_every): accuracy of a binary32 function against "
     "a binary64 reference over binary32 encodings, and agreement of the levels."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace norva::testing
