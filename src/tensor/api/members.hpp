// The members of the Tensor class, defined across the binding's files and assembled into the
// class in tensor_type.cpp.
#pragma once

#include <Python.h>

#include "engine/cpu/unary.hpp"

namespace norva::api {

// construction.cpp
PyObject* tensor_new(PyTypeObject* type, PyObject* args, PyObject* kwds);
// The unused second parameter gives this the PyCFunction shape of a method without arguments.
PyObject* tensor_to_numpy(PyObject* self, PyObject*);

// properties.cpp
PyObject* tensor_shape(PyObject* self, void*);
// Getters take the (self, closure) pair of CPython's getter type and ignore the closure.
PyObject* tensor_ndim(PyObject* self, void*);
PyObject* tensor_strides(PyObject* self, void*);
PyObject* tensor_dtype(PyObject* self, void*);
PyObject* tensor_device(PyObject* self, void*);
PyObject* tensor_requires_grad(PyObject* self, void*);
// Methods with arguments take CPython's fastcall-with-keywords form: positional arguments in
// args[0..nargs), keyword values after them, and their names in kwnames.
PyObject* tensor_reshape(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames);
PyObject* tensor_transpose(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames);
// Like tensor_to_numpy, these have the no-argument method shape.
PyObject* tensor_zeros_like(PyObject* self, PyObject*);
PyObject* tensor_ones_like(PyObject* self, PyObject*);

// views.cpp
PyObject* tensor_T(PyObject* self, void*);
// Also getters, like tensor_T.
PyObject* tensor_mT(PyObject* self, void*);
PyObject* tensor_permute(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames);
PyObject* tensor_squeeze(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames);
PyObject* tensor_expand_dims(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);
PyObject* tensor_flatten(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames);
PyObject* tensor_broadcast_to(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames);
PyObject* tensor_split(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// operators.cpp
PyObject* nb_add(PyObject* a, PyObject* b);
PyObject* nb_subtract(PyObject* a, PyObject* b);
PyObject* nb_multiply(PyObject* a, PyObject* b);
PyObject* nb_true_divide(PyObject* a, PyObject* b);
PyObject* nb_matrix_multiply(PyObject* a, PyObject* b);
PyObject* nb_and(PyObject* a, PyObject* b);
PyObject* nb_or(PyObject* a, PyObject* b);
PyObject* nb_xor(PyObject* a, PyObject* b);
PyObject* nb_invert(PyObject* a);
// op is one of CPython's comparison codes (Py_LT, Py_EQ and so on), as passed to the
// tp_richcompare slot.
PyObject* tensor_richcompare(PyObject* self, PyObject* other, int op);
// These fastcall methods sit beside tensor_richcompare under their own names.
PyObject* tensor_req(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* tensor_rgt(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* tensor_rlt(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// functions.cpp: the one-operand functions of engine/cpu/unary.hpp as methods without arguments
// (t.exp()) and the number slots -t, abs(t) and t ** p.
PyObject* call_unary(PyObject* self, engine::cpu::UnaryFn fn);
// Each UnaryFn value instantiates a separate function, giving every method its own pointer with
// the no-argument shape. Every instance forwards to call_unary, which wraps Tensor::apply in
// guard.
template <engine::cpu::UnaryFn F>
PyObject* tensor_unary(PyObject* self, PyObject*) {
  return call_unary(self, F);
}
// Number-slot forms: one operand for unary slots, and a third modulus operand for the ternary
// power slot.
PyObject* nb_negative(PyObject* a);
PyObject* nb_absolute(PyObject* a);
PyObject* nb_power(PyObject* a, PyObject* b, PyObject* modulus);
// indexing.cpp
PyObject* tensor_subscript(PyObject* self, PyObject* key);
// As shown in indexing.cpp, this returns -1 with an exception set for a 0-d tensor or a first
// extent beyond PY_SSIZE_T_MAX.
Py_ssize_t tensor_length(PyObject* self);
// Iteration yields t[0], t[1] and so on through a TensorIterator that holds a reference to the
// tensor.
PyObject* tensor_iter(PyObject* self);
// The class of the iterators tensor_iter returns.
PyTypeObject* tensor_iterator_type();

// autograd.cpp
PyObject* tensor_backward(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames);
// Same no-argument method shape as tensor_to_numpy.
PyObject* tensor_grad(PyObject* self, PyObject*);
PyObject* tensor_detach(PyObject* self, PyObject*);
// The first parameter is unnamed, so this function never reads the object it is called on.
PyObject* tensor_clear_graph(PyObject*, PyObject*);

// reductions.cpp
PyObject* tensor_sum(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* tensor_mean(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* tensor_max(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* tensor_min(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* tensor_any(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* tensor_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// ufunc.cpp: NumPy's ufuncs (np.exp(t), np.maximum(t, u), np.add.reduce(t)) on tensors.
PyObject* tensor_array_ufunc(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* tensor_argmax(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* tensor_argmin(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* tensor_var(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* tensor_std(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* tensor_logsumexp(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames);

// select.cpp: Tensor.clip, and the module's functions where, maximum and minimum.
PyObject* tensor_clip(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// These are single method entries, not null-terminated tables like kJoinDefs and kFactoryDefs.
extern PyMethodDef kWhereDef;
extern PyMethodDef kMaximumDef;
extern PyMethodDef kMinimumDef;

// numpy_view.cpp
PyObject* tensor_array(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// This has the one-argument form of the tp_repr slot.
PyObject* tensor_repr(PyObject* self);
PyObject* tensor_tolist(PyObject* self, PyObject*);

// scalars.cpp
PyObject* tensor_item(PyObject* self, PyObject*);
// These match the number slots for float(), int() and truth testing. nb_bool returns an int, as
// CPython's inquiry type requires: 1, 0, or -1 with an exception.
PyObject* nb_float(PyObject* self);
PyObject* nb_int(PyObject* self);
int nb_bool(PyObject* self);
// Also a getter, with the (self, closure) form.
PyObject* tensor_size(PyObject* self, void*);

// dlpack.cpp
PyObject* tensor_dlpack(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* tensor_dlpack_device(PyObject* self, PyObject*);
// The unnamed first parameter and the single object match the one-argument method shape. The self
// object is not used.
PyObject* tensor_from_dlpack(PyObject*, PyObject* obj);
// no_grad.cpp: the static method Tensor.no_grad() and the type of the object it returns.
PyObject* tensor_no_grad(PyObject*, PyObject*);
// As no_grad.cpp shows, the type is created once through PyType_FromSpec and kept in a
// function-local static, so every call returns the same pointer.
PyTypeObject* no_grad_type();

// triangle.cpp
PyObject* tensor_triu(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* tensor_tril(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// astype.cpp
PyObject* tensor_astype(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// pickle.cpp: __reduce_ex__(protocol) and __reduce__() (the same reduction), __copy__(),
// __deepcopy__(memo), and the module function norva_core._rebuild_tensor they refer to.
PyObject* tensor_reduce_ex(PyObject* self, PyObject* protocol);
// These share the no-argument shape. tensor_reduce_ex and tensor_deepcopy instead take their one
// argument, protocol or memo, directly.
PyObject* tensor_reduce(PyObject* self, PyObject*);
PyObject* tensor_copy(PyObject* self, PyObject*);
PyObject* tensor_deepcopy(PyObject* self, PyObject* memo);
// This takes no arguments and returns the module-level function that the reductions refer to.
PyObject* rebuild_tensor_function();

}  // namespace norva::api
