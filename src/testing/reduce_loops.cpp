// The reduction loops of every instruction-set level, callable one run at a time, so that the
// suite can compare the levels this processor does not select with the one it does.
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/cpu/loops/loops.hpp"
#include "engine/cpu/loops/reduce_loops.hpp"
#include "tensor/api/binding.hpp"
#include "testing/testing.hpp"
#include "util/numpy.hpp"

namespace norva::testing {
namespace {

namespace loops = engine::cpu::loops;
using api::bind_args;
using api::guard;

PyObject* float_array(const std::vector<float>& v) {
  npy_intp n = static_cast<npy_intp>(v.size());
  PyObject* out = PyArray_SimpleNew(1, &n, NPY_FLOAT32);
  if (out && n)
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out)), v.data(),
                v.size() * sizeof(float));
  return out;
}

PyObject* double_array(const std::vector<double>& v) {
  npy_intp n = static_cast<npy_intp>(v.size());
  PyObject* out = PyArray_SimpleNew(1, &n, NPY_FLOAT64);
  if (out && n)
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out)), v.data(),
                v.size() * sizeof(double));
  return out;
}

// reduce_loop(level, op, dtype, data, step): runs one reduction loop of `level` over the elements
// data[0], data[step], ... (raw encodings: float32, or uint16 for f16/bf16; step may be negative
// and then starts from the end) and returns float32 results: [sum] for "sum", [max] or [min] for
// "max" and "min", the accumulator (starting from 0, 0.5, 1, ...) for "accumulate", and for
// "exp" (float32 only) exp(x - 0.5) of every element followed by their sum; for "argmax" and
// "argmin" the position found in the run, then the key and position every element gives as a row
// of its own (position 7); for "centered" (as float64) the sums of d = x - 0.25 and of d * d, then
// the accumulated d and d * d of every element as a row of its own.
PyObject* reduce_loop(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* a[5];
    if (!bind_args("reduce_loop", args, nargs, kwnames, {"level", "op", "dtype", "data", "step"},
                   a))
      return nullptr;
    auto level = text_arg(a[0], "level");
    auto op = text_arg(a[1], "op");
    auto dtype = text_arg(a[2], "dtype");
    if (!level || !op || !dtype) return nullptr;
    std::string name(*level);
    const loops::ReduceTable* t = loops::reduce_table_for(name.c_str());
    if (!t) {
      PyErr_Format(PyExc_ValueError, "level %R is not available on this processor", a[0]);
      return nullptr;
    }
    int type = *dtype == "f32"    ? loops::kF32
               : *dtype == "f16"  ? loops::kF16
               : *dtype == "bf16" ? loops::kBF16
                                  : -1;
    if (type < 0) {
      PyErr_Format(PyExc_ValueError, "unknown float type %R", a[2]);
      return nullptr;
    }
    PyRef data = array_arg(a[3], type == loops::kF32 ? NPY_FLOAT32 : NPY_UINT16, "data");
    if (!data) return nullptr;
    long step = PyLong_AsLong(a[4]);
    if (step == -1 && PyErr_Occurred()) return nullptr;
    auto* arr = reinterpret_cast<PyArrayObject*>(data.get());
    npy_intp size = PyArray_SIZE(arr);
    if (step == 0) {
      PyErr_SetString(PyExc_ValueError, "step must not be 0");
      return nullptr;
    }
    long magnitude = step < 0 ? -step : step;
    std::size_t n = size == 0 ? 0 : static_cast<std::size_t>((size - 1) / magnitude + 1);
    std::size_t width = type == loops::kF32 ? 4 : 2;
    const char* first = static_cast<const char*>(PyArray_DATA(arr));
    if (step < 0 && size)
      first += static_cast<std::ptrdiff_t>(size - 1) * static_cast<std::ptrdiff_t>(width);
    std::vector<float> out;
    if (*op == "sum") {
      out.push_back(t->sum[type](first, step, n));
    } else if (*op == "max" || *op == "min") {
      int w = *op == "max" ? 0 : 1;
      std::int32_t init = w == 0 ? loops::kNanKeyMin : loops::kNanKeyMax;
      std::int32_t k = n ? t->key[type][w](first, step, n, init) : init;
      out.push_back(std::bit_cast<float>(loops::key_to_f32_bits(k)));
      std::vector<std::int32_t> acc(n, init);
      if (n) t->key_accumulate[type][w](acc.data(), first, step, n);
      for (std::int32_t v : acc) out.push_back(std::bit_cast<float>(loops::key_to_f32_bits(v)));
    } else if (*op == "accumulate") {
      out.resize(n);
      for (std::size_t i = 0; i < n; ++i) out[i] = 0.5f * static_cast<float>(i);
      if (n) t->accumulate[type](out.data(), first, step, n);
    } else if (*op == "argmax" || *op == "argmin") {
      int w = *op == "argmax" ? 0 : 1;
      std::int32_t key = loops::kArgKeyInit[w];
      std::int64_t index = -1;
      if (n) t->arg[type][w](first, step, n, 0, &key, &index);
      out.push_back(static_cast<float>(index));
      std::vector<std::int32_t> keys(n, loops::kArgKeyInit[w]);
      std::vector<std::int64_t> positions(n, -1);
      if (n) t->arg_accumulate[type][w](keys.data(), positions.data(), first, step, n, 7);
      for (std::size_t i = 0; i < n; ++i) {
        out.push_back(static_cast<float>(keys[i]));
        out.push_back(static_cast<float>(positions[i]));
      }
    } else if (*op == "centered") {
      loops::Centered c{0.0, 0.0};
      if (n) c = t->centered[type](first, step, n, 0.25f);
      std::vector<double> d(n, 0.0), d2(n, 0.0), result{c.d, c.d2};
      std::vector<float> mean(n, 0.25f);
      if (n) t->centered_accumulate[type](d.data(), d2.data(), first, step, n, mean.data());
      for (std::size_t i = 0; i < n; ++i) {
        result.push_back(d[i]);
        result.push_back(d2[i]);
      }
      return double_array(result);
    } else if (*op == "exp" && type == loops::kF32 && step == 1) {
      out.resize(n + 1);
      out[n] = t->exp_shift(reinterpret_cast<const float*>(first), 0.5f, out.data(), n);
    } else if (*op == "exp64" && type == loops::kF32 && step == 1) {
      // The binary64 exponentials of x - 0.5 (x at most 0.5), then their sum: a float64 array.
      npy_intp len = static_cast<npy_intp>(n) + 1;
      PyRef result = PyRef::steal(PyArray_SimpleNew(1, &len, NPY_FLOAT64));
      if (!result) return nullptr;
      auto* o = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result.get())));
      o[n] = t->exp_shift64(reinterpret_cast<const float*>(first), 0.5f, o, n);
      return result.release();
    } else {
      PyErr_Format(PyExc_ValueError, "no %R loop for %R with step %ld", a[1], a[2], step);
      return nullptr;
    }
    return float_array(out);
  });
}

}  // namespace

PyMethodDef kReduceLoopMethods[] = {
    {"reduce_loop", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reduce_loop)),
     METH_FASTCALL | METH_KEYWORDS,
     "reduce_loop(level, op, dtype, data, step): one reduction loop of a level over a run "
     "(op: sum, max, min, accumulate, exp, exp64)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace norva::testing
