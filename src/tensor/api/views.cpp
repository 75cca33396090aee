// The shape views of Tensor beyond reshape and transpose: the properties T and mT and the methods
// permute, squeeze, expand_dims, flatten, broadcast_to and split. Axis arguments take NumPy's
// names with PyTorch's spellings as aliases (axis|dim, start_axis|start_dim, end_axis|end_dim).
#include "tensor/api/binding.hpp"
#include "tensor/api/members.hpp"

namespace norva::api {

namespace {

using engine::cpu::storage::AxisList;

// An axis argument that must be an int or a sequence of ints (not None).
std::optional<AxisList> to_axis_list(PyObject* o, const char* fname, const char* name) {
  if (o == Py_None) {
    PyErr_Format(PyExc_TypeError, "%s(): argument '%s' must be an int or a tuple of ints, not None",
                 fname, name);
    return std::nullopt;
  }
  auto axes = to_axes(o, name);
  if (!axes) return std::nullopt;
  return std::move(**axes);
}

// The integers of a sequence argument (a list, tuple or any other sequence that is not a str),
// each an axis-like integer (not a bool).
std::optional<std::vector<std::ptrdiff_t>> to_int_list(PyObject* o, const char* name) {
  PyRef seq = PyRef::steal(PySequence_Fast(o, ""));
  if (!seq) {
    add_arg_note(name);
    return std::nullopt;
  }
  std::vector<std::ptrdiff_t> values;
  // The length is read again for every item and each item is held while it converts: an item's
  // __index__ may change the list it is in.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    PyRef item = PyRef::borrow(PySequence_Fast_GET_ITEM(seq.get(), i));
    auto v = to_axis(item.get(), name);
    if (!v) return std::nullopt;
    values.push_back(*v);
  }
  return values;
}

PyObject* tensor_list(Result<std::vector<Tensor>>&& pieces) {
  if (!pieces) return raise(pieces.error());
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(pieces->size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < pieces->size(); ++i) {
    PyObject* t = wrap(std::move((*pieces)[i]));
    if (!t) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t);
  }
  return list.release();
}

}  // namespace

PyObject* tensor_T(PyObject* self, void*) {
  return guard([&] { return wrap(Tensor::reversed_axes(tensor_of(self))); });
}

PyObject* tensor_mT(PyObject* self, void*) {
  return guard([&] { return wrap(Tensor::matrix_transpose(tensor_of(self))); });
}

PyObject* tensor_permute(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
      PyErr_SetString(PyExc_TypeError, "permute() takes no keyword arguments");
      return nullptr;
    }
    // permute((2, 0, 1)) or permute(2, 0, 1).
    std::vector<std::ptrdiff_t> axes;
    if (nargs == 1 && (PyTuple_Check(args[0]) || PyList_Check(args[0]))) {
      auto given = to_int_list(args[0], "axes");
      if (!given) return nullptr;
      axes = std::move(*given);
    } else {
      for (Py_ssize_t i = 0; i < nargs; ++i) {
        auto a = to_axis(args[i], "axes");
        if (!a) return nullptr;
        axes.push_back(*a);
      }
    }
    return wrap(Tensor::permute(tensor_of(self), axes));
  });
}

PyObject* tensor_squeeze(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* arg[1];
    if (!bind_args("squeeze", args, nargs, kwnames, {"axis|dim"}, arg, 0)) return nullptr;
    auto axes = to_axes(arg[0], "axis");
    if (!axes) return nullptr;
    return wrap(Tensor::squeeze(tensor_of(self), *axes));
  });
}

PyObject* tensor_expand_dims(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* arg[1];
    if (!bind_args("expand_dims", args, nargs, kwnames, {"axis|dim"}, arg)) return nullptr;
    auto axes = to_axis_list(arg[0], "expand_dims", "axis");
    if (!axes) return nullptr;
    return wrap(Tensor::expand_dims(tensor_of(self), *axes));
  });
}

PyObject* tensor_flatten(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* arg[2];
    if (!bind_args("flatten", args, nargs, kwnames, {"start_axis|start_dim", "end_axis|end_dim"},
                   arg, 0))
      return nullptr;
    std::ptrdiff_t start = 0, end = -1;
    if (arg[0]) {
      auto a = to_axis(arg[0], "start_axis");
      if (!a) return nullptr;
      start = *a;
    }
    if (arg[1]) {
      auto a = to_axis(arg[1], "end_axis");
      if (!a) return nullptr;
      end = *a;
    }
    return wrap(Tensor::flatten(tensor_of(self), start, end));
  });
}

PyObject* tensor_broadcast_to(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* arg[1];
    if (!bind_args("broadcast_to", args, nargs, kwnames, {"shape"}, arg)) return nullptr;
    auto shape = to_shape(arg[0]);
    if (!shape) return nullptr;
    return wrap(Tensor::broadcast_to(tensor_of(self), *shape));
  });
}

PyObject* tensor_split(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* arg[2];
    if (!bind_args("split", args, nargs, kwnames, {"indices_or_sections", "axis|dim"}, arg, 1))
      return nullptr;
    const char* name = "indices_or_sections";
    PyObject* how = arg[0];
    Tensor::SplitSpec cuts;
    // NumPy's rule: an object with a length (a list, a tuple, a NumPy array with axes) gives
    // split points, anything else a number of sections.
    bool sized = PyTuple_Check(how) || PyList_Check(how);
    if (!sized && PySequence_Check(how) && !PyUnicode_Check(how)) {
      sized = PyObject_Length(how) >= 0;
      if (!sized) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
        PyErr_Clear();  // an unsized object, a zero-dimensional array for one
      }
    }
    if (sized) {
      auto points = to_int_list(how, name);
      if (!points) return nullptr;
      cuts.points = std::move(*points);
    } else {
      auto sections = to_axis(how, name);
      if (!sections) return nullptr;
      cuts.sections = *sections;
    }
    std::ptrdiff_t axis = 0;
    if (arg[1]) {
      auto a = to_axis(arg[1], "axis");
      if (!a) return nullptr;
      axis = *a;
    }
    return tensor_list(Tensor::split(tensor_of(self), cuts, axis));
  });
}

}  // namespace norva::api
