/*
 * Turns Python arguments into ConvParams or PoolParams and calls Tensor::conv, Tensor::max_pool or
 * Tensor::avg_pool. int_item reads one non-bool int. sizes expands an int, or a list or tuple of
 * one or Spatial ints, into per-axis extents with a lower bound. conv and pool are templated on
 * the spatial rank, and pool also on max versus average; they check the tensor arguments and fill
 * the parameters. On any failure a Python exception is set, a note naming the argument is added,
 * and null is returned through guard.
 */
#include "nn/functional/conv.hpp"

#include <string>

#include "nn/functional/args.hpp"

namespace norva::nn::functional {

namespace {

using engine::cpu::storage::ConvParams;

// One integer of a size argument (not a bool); nullopt with the error set.
std::optional<long long> int_item(PyObject* o, const char* name) {
  // Python's bool is a subclass of int, so True is refused here instead of being read as 1.
  if (!PyLong_Check(o) || PyBool_Check(o)) {
    PyErr_Format(PyExc_TypeError, "%s must be an int or a tuple of ints, not '%s'", name,
                 Py_TYPE(o)->tp_name);
    return std::nullopt;
  }
  long long v = PyLong_AsLongLong(o);
  // -1 is also a legitimate value; it means failure (for example a value too large for long long)
  // only when an exception is pending.
  if (v == -1 && PyErr_Occurred()) return std::nullopt;
  return v;
}

// An int or a sequence of one or `spatial` ints (one is repeated, as PyTorch), each at least
// `least`, into out[0..spatial).
bool sizes(PyObject* o, const char* fname, const char* name, std::size_t spatial, long long least,
           std::size_t* out) {
  // Two slots cover both spatial ranks this file instantiates, 1 and 2.
  long long v[2] = {0, 0};
  if (PyLong_Check(o) && !PyBool_Check(o)) {
    auto x = int_item(o, name);
    if (!x) return false;
    v[0] = v[1] = *x;
  } else if (PyTuple_Check(o) || PyList_Check(o)) {
    PyRef seq = PyRef::steal(PySequence_Fast(o, name));
    if (!seq) return false;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    // For example, with spatial 2, (3,) is accepted and repeated to 3, 3, while (3, 4, 5) is
    // refused with ValueError.
    if (n != 1 && static_cast<std::size_t>(n) != spatial) {
      PyErr_Format(PyExc_ValueError, "%s: %s must have 1 or %zu elements but has %zd", fname, name,
                   spatial, n);
      return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
      auto x = int_item(PySequence_Fast_GET_ITEM(seq.get(), i), name);
      if (!x) return false;
      v[i] = *x;
    }
    // A one-element sequence behaves like a bare int. With spatial 1, v[1] is filled but never
    // copied out.
    if (n == 1) v[1] = v[0];
  } else {
    PyErr_Format(PyExc_TypeError, "%s must be an int or a tuple of ints, not '%s'", name,
                 Py_TYPE(o)->tp_name);
    return false;
  }
  for (std::size_t i = 0; i < spatial; ++i) {
    // least is 1 for kernel, stride and dilation and 0 for padding. The message word ("positive"
    // or "non-negative") is picked from it.
    if (v[i] < least) {
      PyErr_Format(PyExc_ValueError, "%s: %s must be %s but got %lld", fname, name,
                   least ? "positive" : "non-negative", v[i]);
      return false;
    }
    out[i] = static_cast<std::size_t>(v[i]);
  }
  return true;
}

template <std::size_t Spatial>
PyObject* conv(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using namespace norva::api;
  constexpr const char* fname = Spatial == 1 ? "conv1d" : "conv2d";
  return guard([&]() -> PyObject* {
    PyObject* arg[7];
    if (!bind_args(fname, args, nargs, kwnames,
                   {"input", "weight", "bias", "stride", "padding", "dilation", "groups"}, arg, 2))
      return nullptr;
    const Tensor* x = tensor_arg(arg[0], "input");
    if (!x) return nullptr;
    const Tensor* weight = tensor_arg(arg[1], "weight");
    if (!weight) return nullptr;
    const Tensor* bias = nullptr;
    // A missing or None bias leaves bias null. Anything else must be a tensor, assigned inside the
    // condition.
    if (arg[2] && arg[2] != Py_None && !(bias = tensor_arg(arg[2], "bias"))) return nullptr;
    ConvParams p;
    p.spatial = Spatial;
    // Adds the argument's note to the exception already set and returns null so the caller passes
    // the failure up.
    auto note = [](const char* name) {
      add_arg_note(name);
      return nullptr;
    };
    if (arg[3] && !sizes(arg[3], fname, "stride", Spatial, 1, p.stride)) return note("stride");
    if (arg[5] && !sizes(arg[5], fname, "dilation", Spatial, 1, p.dilation))
      return note("dilation");
    // 'valid' leaves the padding at ConvParams' defaults. 'same' only sets a flag, leaving the
    // padding amounts to Tensor::conv. Any other string is refused.
    if (arg[4]) {
      if (PyUnicode_Check(arg[4])) {
        if (PyUnicode_CompareWithASCIIString(arg[4], "same") == 0) {
          p.same = true;
        } else if (PyUnicode_CompareWithASCIIString(arg[4], "valid") != 0) {
          PyErr_Format(PyExc_ValueError,
                       "%s: padding must be 'valid', 'same', an int or a tuple of ints, not %R",
                       fname, arg[4]);
          return note("padding");
        }
      } else {
        if (!sizes(arg[4], fname, "padding", Spatial, 0, p.pad_lo)) return note("padding");
        // An explicit padding is symmetric, so each axis pads the same amount at both ends.
        for (std::size_t i = 0; i < Spatial; ++i) p.pad_hi[i] = p.pad_lo[i];
      }
    }
    if (arg[6]) {
      // groups is read by int_item alone, so only a bare int is accepted here, not a sequence.
      auto g = int_item(arg[6], "groups");
      if (!g) return note("groups");
      if (*g < 1) {
        PyErr_Format(PyExc_ValueError, "%s: groups must be positive but got %lld", fname, *g);
        return note("groups");
      }
      p.groups = static_cast<std::size_t>(*g);
    }
    return wrap(Tensor::conv(*x, *weight, bias, p));
  });
}

template <std::size_t Spatial, bool Max>
PyObject* pool(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using namespace norva::api;
  constexpr const char* fname = Max ? (Spatial == 1 ? "max_pool1d" : "max_pool2d")
                                    : (Spatial == 1 ? "avg_pool1d" : "avg_pool2d");
  return guard([&]() -> PyObject* {
    PyObject* arg[4];
    if (!bind_args(fname, args, nargs, kwnames, {"input", "kernel_size", "stride", "padding"}, arg,
                   2))
      return nullptr;
    const Tensor* x = tensor_arg(arg[0], "input");
    if (!x) return nullptr;
    engine::cpu::storage::PoolParams p;
    p.spatial = Spatial;
    auto note = [](const char* name) {
      add_arg_note(name);
      return nullptr;
    };
    // kernel_size has no default, so sizes runs on it unconditionally.
    if (!sizes(arg[1], fname, "kernel_size", Spatial, 1, p.kernel)) return note("kernel_size");
    // No stride (or None, or an empty sequence, as PyTorch): the kernel's extents.
    bool default_stride =
        !arg[2] || arg[2] == Py_None ||
        ((PyTuple_Check(arg[2]) || PyList_Check(arg[2])) && !PyObject_Length(arg[2]));
    // For example, kernel_size 3 with no stride gives stride 3, so windows tile the input without
    // overlapping.
    if (default_stride) {
      for (std::size_t i = 0; i < Spatial; ++i) p.stride[i] = p.kernel[i];
    } else if (!sizes(arg[2], fname, "stride", Spatial, 1, p.stride)) {
      return note("stride");
    }
    if (arg[3] && !sizes(arg[3], fname, "padding", Spatial, 0, p.pad)) return note("padding");
    // Max is a template constant, so each instantiation calls only one of the two pooling
    // operations.
    return wrap(Max ? Tensor::max_pool(*x, p) : Tensor::avg_pool(*x, p));
  });
}

}  // namespace

// The fastcall-with-keywords signature differs from PyCFunction, so the function is cast through a
// plain function pointer. The flags tell Python its real signature, and the "--" line in the
// docstring supplies the text signature.
PyMethodDef kMaxPool1dDef = {
    "max_pool1d", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pool<1, true>)),
    METH_FASTCALL | METH_KEYWORDS,
    "max_pool1d(input, kernel_size, stride=None, padding=0)\n--\n\n"
    "Maximum over windows of (N, C, L) or (C, L); padding counts as -inf; the gradient goes to\n"
    "each window's first maximum."};

PyMethodDef kMaxPool2dDef = {
    "max_pool2d", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pool<2, true>)),
    METH_FASTCALL | METH_KEYWORDS,
    "max_pool2d(input, kernel_size, stride=None, padding=0)\n--\n\n"
    "Maximum over windows of (N, C, H, W) or (C, H, W); as max_pool1d otherwise."};

PyMethodDef kAvgPool1dDef = {
    "avg_pool1d", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pool<1, false>)),
    METH_FASTCALL | METH_KEYWORDS,
    "avg_pool1d(input, kernel_size, stride=None, padding=0)\n--\n\n"
    "Mean over windows of (N, C, L) or (C, L), padding counted as zeros in the divisor (PyTorch's\n"
    "count_include_pad=True)."};

PyMethodDef kAvgPool2dDef = {
    "avg_pool2d", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pool<2, false>)),
    METH_FASTCALL | METH_KEYWORDS,
    "avg_pool2d(input, kernel_size, stride=None, padding=0)\n--\n\n"
    "Mean over windows of (N, C, H, W) or (C, H, W); as avg_pool1d otherwise."};

PyMethodDef kConv1dDef = {
    "conv1d", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(conv<1>)),
    METH_FASTCALL | METH_KEYWORDS,
    "conv1d(input, weight, bias=None, stride=1, padding=0, dilation=1, groups=1)\n--\n\n"
    "1-d convolution (cross-correlation, as PyTorch) of input (N, C, L) or (C, L) with weight\n"
    "(out_channels, in_channels / groups, kL). padding: an int, a tuple, 'valid' or 'same'."};

PyMethodDef kConv2dDef = {
    "conv2d", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(conv<2>)),
    METH_FASTCALL | METH_KEYWORDS,
    "conv2d(input, weight, bias=None, stride=1, padding=0, dilation=1, groups=1)\n--\n\n"
    "2-d convolution (cross-correlation, as PyTorch) of input (N, C, H, W) or (C, H, W) with\n"
    "weight (out_channels, in_channels / groups, kH, kW). padding: an int, a tuple, 'valid' or\n"
    "'same' (stride 1; an odd total puts the extra row/column at the end)."};

}  // namespace norva::nn::functional
