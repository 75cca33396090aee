// Test access to engine internals that the Python surface only shows indirectly: the memory-order
// rules for fresh results, and the per-thread tape (node ids, gradient slots and the access guard)
// of this module's own copy of the engine.
#include <memory>

#include "autograd/grad_mode.hpp"
#include "autograd/graph.hpp"
#include "engine/cpu/array.hpp"
#include "engine/cpu/layout.hpp"
#include "engine/cpu/numeric/ops/cast.hpp"
#include "engine/cpu/storage/cpu_storage.hpp"
#include "tensor/api/binding.hpp"
#include "testing/testing.hpp"
#include "util/numpy.hpp"

namespace norva::testing {
namespace {

namespace cpu = engine::cpu;
using api::bind_args;
using api::guard;
using autograd::TapeAccess;

// Builds a tuple of Python ints, one per stride, in order. PyTuple_SET_ITEM takes over each new
// int, so a failure part way returns null and `out` drops the partly filled tuple.
PyObject* strides_tuple(const cpu::Strides& s) {
  PyRef out = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(s.size())));
  if (!out) return nullptr;
  for (std::size_t i = 0; i < s.size(); ++i) {
    PyObject* v = PyLong_FromSsize_t(s[i]);
    if (!v) return nullptr;
    PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), v);
  }
  return out.release();
}

// Reads (shape, strides...) arguments and checks that every strides list has one entry per axis.
bool layout_args(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 std::initializer_list<const char*> names, cpu::Shape& shape,
                 cpu::Strides* strides) {
  // Holds at most three arguments: the shape and up to two strides lists. Callers pass two or
  // three names, and `strides` must have room for names.size() - 1 entries.
  PyObject* a[3];
  if (!bind_args(fname, args, nargs, kwnames, names, a)) return false;
  auto sh = shape_arg(a[0]);
  if (!sh) return false;
  shape = std::move(*sh);
  // The name at position k fills strides[k - 1]. For {"shape", "a", "b"}, "a" goes to strides[0]
  // and "b" to strides[1].
  for (std::size_t k = 1; k < names.size(); ++k) {
    auto st = strides_arg(a[k]);
    if (!st) return false;
    // Each strides list is checked against the rank of the shape already read. For shape (2, 3),
    // strides (3,) raises ValueError before any layout query sees it.
    if (st->size() != shape.size()) {
      PyErr_Format(PyExc_ValueError, "%s(): strides need one entry per axis", fname);
      return false;
    }
    strides[k - 1] = std::move(*st);
  }
  return true;
}

// ---- layout ----

PyObject* two_operand_row_major(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    cpu::Shape shape;
    cpu::Strides s[2];
    if (!layout_args("two_operand_row_major", args, nargs, kwnames, {"shape", "a", "b"}, shape, s))
      return nullptr;
    // Answers for the layout of a freshly made result of two operands with these strides over the
    // common shape, not for the operands themselves.
    return PyBool_FromLong(cpu::two_operand_result_row_major(shape, s[0], s[1]));
  });
}

// Reports whether `strides` is the row-major layout of `shape`, using the engine's own test. The
// tests can then compare it with the strides they expect.
PyObject* is_row_major(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    cpu::Shape shape;
    cpu::Strides s[1];
    if (!layout_args("is_row_major", args, nargs, kwnames, {"shape", "strides"}, shape, s))
      return nullptr;
    return PyBool_FromLong(cpu::is_row_major(shape, s[0]));
  });
}

PyObject* is_col_major(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    cpu::Shape shape;
    cpu::Strides s[1];
    if (!layout_args("is_col_major", args, nargs, kwnames, {"shape", "strides"}, shape, s))
      return nullptr;
    return PyBool_FromLong(cpu::is_col_major(shape, s[0]));
  });
}

// With METH_O the shape object is the only argument. The engine's row-major strides for it come
// back as a tuple.
PyObject* row_major_strides(PyObject*, PyObject* shape_obj) {
  return guard([&]() -> PyObject* {
    auto shape = shape_arg(shape_obj);
    if (!shape) return nullptr;
    return strides_tuple(cpu::row_major_strides(*shape));
  });
}

// Same as row_major_strides but for column-major order, so the first axis varies fastest.
PyObject* col_major_strides(PyObject*, PyObject* shape_obj) {
  return guard([&]() -> PyObject* {
    auto shape = shape_arg(shape_obj);
    if (!shape) return nullptr;
    return strides_tuple(cpu::col_major_strides(*shape));
  });
}

// ---- tape ----

std::optional<std::size_t> id_arg(PyObject* o) {
  // PyLong_AsSize_t returns (size_t)-1 on failure, including negative or non-int input. Only a
  // pending exception tells that apart from a real id of that value.
  std::size_t v = PyLong_AsSize_t(o);
  if (v == static_cast<std::size_t>(-1) && PyErr_Occurred()) return std::nullopt;
  return v;
}

PyObject* tape_size(PyObject*, PyObject*) {
  return guard([&]() -> PyObject* {
    // Reading the size only needs shared access. If access is refused, the engine's error becomes
    // a Python exception through api::raise.
    auto access = TapeAccess::shared();
    if (!access) return api::raise(access.error());
    return PyLong_FromSize_t((*access)->size());
  });
}

PyObject* tape_push_leaf(PyObject*, PyObject*) {
  return guard([&]() -> PyObject* {
    // Pushing changes the tape, so exclusive access is taken. The returned number is the id
    // push_node gives the new leaf.
    auto access = TapeAccess::exclusive();
    if (!access) return api::raise(access.error());
    return PyLong_FromSize_t((*access)->push_node(std::make_unique<autograd::LeafNode>()));
  });
}

PyObject* tape_clear(PyObject*, PyObject*) {
  return guard([&]() -> PyObject* {
    // Clearing drops every node on this thread's tape and so needs exclusive access, like any
    // other change.
    auto access = TapeAccess::exclusive();
    if (!access) return api::raise(access.error());
    (*access)->clear();
    Py_RETURN_NONE;
  });
}

// tape_set_grad(id, array): stores a float32 copy of the NumPy array in slot id.
PyObject* tape_set_grad(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* a[2];
    if (!bind_args("tape_set_grad", args, nargs, kwnames, {"id", "array"}, a)) return nullptr;
    auto id = id_arg(a[0]);
    if (!id) return nullptr;
    // The array is converted to float32 storage before the access is taken, so the exclusive
    // access is held only for the store. A conversion failure raises without touching the tape.
    auto g = cpu::storage::CpuStorage::from_numpy(a[1], "float32");
    if (!g) return api::raise(g.error());
    auto access = TapeAccess::exclusive();
    if (!access) return api::raise(access.error());
    (*access)->set_grad(*id, std::make_unique<cpu::storage::CpuStorage>(std::move(*g)));
    Py_RETURN_NONE;
  });
}

// tape_grad(id): a NumPy copy of slot id, or None.
PyObject* tape_grad(PyObject*, PyObject* id_obj) {
  return guard([&]() -> PyObject* {
    auto id = id_arg(id_obj);
    if (!id) return nullptr;
    std::optional<cpu::storage::CpuStorage> g;
    {
      auto access = TapeAccess::shared();
      if (!access) return api::raise(access.error());
      g = (*access)->grad(*id);
    }
    // An empty slot gives None rather than an error.
    if (!g) Py_RETURN_NONE;
    return api::storage_to_numpy(*g);
  });
}

// tape_access_conflict(first, second): takes `second` access ("exclusive" or "shared") while
// `first` is held. Returns None when both could be had, raises the internal error otherwise; both
// accesses are released on return either way.
PyObject* tape_access_conflict(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* a[2];
    if (!bind_args("tape_access_conflict", args, nargs, kwnames, {"first", "second"}, a))
      return nullptr;
    // exclusive[k] records whether argument k asked for "exclusive". Any other text than the two
    // names raises ValueError.
    bool exclusive[2];
    for (int k = 0; k < 2; ++k) {
      auto s = text_arg(a[k], k == 0 ? "first" : "second");
      if (!s) return nullptr;
      if (*s != "exclusive" && *s != "shared") {
        PyErr_Format(PyExc_ValueError, "access must be 'exclusive' or 'shared', not %R", a[k]);
        return nullptr;
      }
      exclusive[k] = *s == "exclusive";
    }
    auto take = [](bool ex) { return ex ? TapeAccess::exclusive() : TapeAccess::shared(); };
    // `held` stays alive while the second access is taken, so the two overlap. For example,
    // ("exclusive", "shared") makes the second request fail and raise. Both accesses are released
    // when the lambda returns.
    auto held = take(exclusive[0]);
    if (!held) return api::raise(held.error());
    auto second = take(exclusive[1]);
    if (!second) return api::raise(second.error());
    Py_RETURN_NONE;
  });
}

// shares_storage(a, b): whether two tensors of this module's Tensor class hold one storage.
PyObject* shares_storage(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* a[2];
    if (!bind_args("shares_storage", args, nargs, kwnames, {"a", "b"}, a)) return nullptr;
    // Both arguments must be tensors of this module before tensor_of is used on them.
    if (!api::is_tensor(a[0]) || !api::is_tensor(a[1])) {
      PyErr_SetString(PyExc_TypeError, "shares_storage() takes two tensors of _norva_testing");
      return nullptr;
    }
    // Compares storage pointers: views of one storage count as sharing, while equal contents in
    // two storages do not.
    return PyBool_FromLong(api::tensor_of(a[0]).storage.get() ==
                           api::tensor_of(a[1]).storage.get());
  });
}

// ---- casts ----

template <class O, class T>
PyObject* cast_steps(const cpu::NdArray<T>& in, std::ptrdiff_t in_step, std::ptrdiff_t out_step) {
  // n = numel / |in_step| with integer division. For 5 elements and in_step -2, n = 2.
  std::size_t n = in.numel() / static_cast<std::size_t>(in_step < 0 ? -in_step : in_step);
  // The output has n * |out_step| zeros. With n = 2 and out_step -3 it has 6 elements.
  std::size_t width = static_cast<std::size_t>(out_step < 0 ? -out_step : out_step);
  auto out = cpu::NdArray<O>::filled(cpu::Shape{n * width}, O{});
  // A negative step starts at the last element, so for 5 inputs the first read is index 4.
  // Likewise a negative out_step starts writing at the last output slot, index 5 for 6 outputs.
  const T* src = in_step < 0 ? in.data() + (in.numel() - 1) : in.data();
  O* dst = out_step < 0 ? out.data() + (n * width - 1) : out.data();
  // When n is 0 (for example fewer elements than |in_step|) the kernel is skipped and an empty
  // array is returned.
  if (n) cpu::numeric::ops::cast_strided(dst, out_step, src, in_step, n);
  return api::storage_to_numpy(cpu::storage::CpuStorage(std::move(out)));
}

// cast_strided(values, dtype, to, in_step, out_step): the elements values[::in_step] (from the
// last one when the step is negative) of a 1-D NumPy array of element type `dtype`, converted to
// `to` into every out_step-th element of a zero-filled array (filled from its end when negative).
PyObject* cast_strided(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* a[5];
    if (!bind_args("cast_strided", args, nargs, kwnames,
                   {"values", "dtype", "to", "in_step", "out_step"}, a))
      return nullptr;
    auto src = text_arg(a[1], "dtype");
    if (!src) return nullptr;
    auto to = text_arg(a[2], "to");
    if (!to) return nullptr;
    Py_ssize_t in_step = PyLong_AsSsize_t(a[3]), out_step = PyLong_AsSsize_t(a[4]);
    // One check of the error state covers both step conversions.
    if (PyErr_Occurred()) return nullptr;
    // A zero step would make n a division by zero in cast_steps, so it is refused here.
    if (in_step == 0 || out_step == 0) {
      PyErr_SetString(PyExc_ValueError, "cast_strided(): steps must not be zero");
      return nullptr;
    }
    auto storage = cpu::storage::CpuStorage::from_numpy(a[0], *src);
    if (!storage) return api::raise(storage.error());
    // Only 1-D input is accepted, because cast_steps walks the data as one flat run.
    if (storage->ndim() != 1) {
      PyErr_SetString(PyExc_ValueError, "cast_strided(): values must be one-dimensional");
      return nullptr;
    }
    // The visitor's T is the element type the storage holds after from_numpy with `dtype`. The
    // text `to` then picks the output type.
    return cpu::storage::visit(*storage, [&](const auto& in) -> PyObject* {
      using T = typename std::remove_cvref_t<decltype(in)>::value_type;
      if (*to == "f16") return cast_steps<cpu::f16, T>(in, in_step, out_step);
      if (*to == "bf16") return cast_steps<cpu::bf16, T>(in, in_step, out_step);
      if (*to == "f32") return cast_steps<float, T>(in, in_step, out_step);
      if (*to == "bool") return cast_steps<cpu::Bool8, T>(in, in_step, out_step);
      // An unknown `to` is found only here, after the input has been converted. None of the four
      // names matched.
      PyErr_Format(PyExc_ValueError, "cast_strided(): unknown element type %R", a[2]);
      return nullptr;
    });
  });
}

// Only reads a counter of this thread's no_grad scopes, so it runs without the guard wrapper.
PyObject* pause_depth(PyObject*, PyObject*) {
  return PyLong_FromSize_t(autograd::pause_depth());
}

}  // namespace

// The fastcall entries take extra arguments, so they are cast through void(*)() to PyCFunction.
// The flags tell Python the real signature, and the all-null row ends the table.
PyMethodDef kInternalsMethods[] = {
    {"two_operand_row_major",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(two_operand_row_major)),
     METH_FASTCALL | METH_KEYWORDS,
     "two_operand_row_major(shape, a, b): whether a fresh result of two operands with these "
     "strides "
     "(at the common shape) is row-major."},
    {"is_row_major", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(is_row_major)),
     METH_FASTCALL | METH_KEYWORDS, "is_row_major(shape, strides)"},
    {"is_col_major", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(is_col_major)),
     METH_FASTCALL | METH_KEYWORDS, "is_col_major(shape, strides)"},
    {"row_major_strides", row_major_strides, METH_O, "row_major_strides(shape)"},
    {"col_major_strides", col_major_strides, METH_O, "col_major_strides(shape)"},
    {"tape_size", tape_size, METH_NOARGS, "The number of nodes on this thread's tape."},
    {"tape_push_leaf", tape_push_leaf, METH_NOARGS, "Records a leaf node; returns its id."},
    {"tape_clear", tape_clear, METH_NOARGS, "Empties this thread's tape."},
    {"tape_set_grad", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tape_set_grad)),
     METH_FASTCALL | METH_KEYWORDS,
     "tape_set_grad(id, array): stores a float32 gradient in slot id."},
    {"tape_grad", tape_grad, METH_O, "tape_grad(id): a copy of slot id, or None."},
    {"tape_access_conflict",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tape_access_conflict)),
     METH_FASTCALL | METH_KEYWORDS,
     "tape_access_conflict(first, second): takes the second access while the first is held."},
    {"shares_storage", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(shares_storage)),
     METH_FASTCALL | METH_KEYWORDS,
     "shares_storage(a, b): whether two tensors of this module hold the same storage."},
    {"cast_strided", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cast_strided)),
     METH_FASTCALL | METH_KEYWORDS,
     "cast_strided(values, dtype, to, in_step, out_step): a strided run of the cast kernel."},
    {"pause_depth", pause_depth, METH_NOARGS,
     "The number of Tensor.no_grad() scopes this thread is inside (of this module's Tensor)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace norva::testing
