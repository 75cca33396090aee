// The Tensor class: its slots, methods and properties, and wrapping of core values.
#include "tensor/api/binding.hpp"
#include "tensor/api/members.hpp"

namespace norva::api {

namespace {

using engine::cpu::UnaryFn;

// Also the base of a subclass's deallocation (which untracks a collected object and clears its
// __dict__ first): the memory goes back through the type's own tp_free.
void tensor_dealloc(PyObject* self) {
  // The type is read before the memory is freed. Every instance of a heap type holds a reference
  // to it, and that reference is dropped last so the type cannot disappear while tp_free still
  // needs it.
  PyTypeObject* type = Py_TYPE(self);
  // The Tensor was constructed in place by wrap or wrap_as, and Python's allocator knows nothing
  // of C++ destructors, so it is destroyed explicitly before the memory is released.
  reinterpret_cast<PyTensor*>(self)->value.~Tensor();
  type->tp_free(self);
  Py_DECREF(type);
}

// Adds CPython's text-signature separator, so inspect.signature reports the signature written
// before it.
#define NORVA_SIG(sig) sig "\n--\n\n"

// The table ends with the null entry the interpreter looks for. METH_STATIC entries such as
// clear_graph, no_grad and from_dlpack receive no instance. __array_ufunc__ uses METH_VARARGS
// because it collects *inputs and **kwargs.
PyMethodDef kMethods[] = {
    {"grad", tensor_grad, METH_NOARGS, NORVA_SIG("grad($self)")},
    {"__req__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tensor_req)),
     METH_FASTCALL | METH_KEYWORDS, NORVA_SIG("__req__($self, other)")},
    {"__rlt__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tensor_rlt)),
     METH_FASTCALL | METH_KEYWORDS, NORVA_SIG("__rlt__($self, other)")},
    {"__rgt__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tensor_rgt)),
     METH_FASTCALL | METH_KEYWORDS, NORVA_SIG("__rgt__($self, other)")},
    {"to_numpy", tensor_to_numpy, METH_NOARGS, NORVA_SIG("to_numpy($self)")},
    {"zeros_like", tensor_zeros_like, METH_NOARGS, NORVA_SIG("zeros_like($self)")},
    {"ones_like", tensor_ones_like, METH_NOARGS, NORVA_SIG("ones_like($self)")},
    {"reshape", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tensor_reshape)),
     METH_FASTCALL | METH_KEYWORDS, NORVA_SIG("reshape($self, shape)")},
    {"transpose", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tensor_transpose)),
     METH_FASTCALL | METH_KEYWORDS, NORVA_SIG("transpose($self, dim0, dim1)")},
    {"permute", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tensor_permute)),
     METH_FASTCALL | METH_KEYWORDS, NORVA_SIG("permute($self, *axes)")},
    {"squeeze", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tensor_squeeze)),
     METH_FASTCALL | METH_KEYWORDS, NORVA_SIG("squeeze($self, axis=None, *, dim=None)")},
    {"expand_dims", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tensor_expand_dims)),
     METH_FASTCALL | METH_KEYWORDS, NORVA_SIG("expand_dims($self, axis=None, *, dim=None)")},
    {"flatten", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tensor_flatten)),
     METH_FASTCALL | METH_KEYWORDS,
     NORVA_SIG("flatten($self, start_axis=0, end_axis=-1, *, start_dim=None, end_dim=None)")},
    {"broadcast_to",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tensor_broadcast_to)),
     METH_FASTCALL | METH_KEYWORDS, NORVA_SIG("broadcast_to($self, shape)")},
    {"split", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tensor_split)),
     METH_FASTCALL | METH_KEYWORDS,
     NORVA_SIG("split($self, indices_or_sections, axis=0, *, dim=None)")},
    {"exp", tensor_unary<UnaryFn::Exp>, METH_NOARGS, NORVA_SIG("exp($self)")},
    {"log", tensor_unary<UnaryFn::Log>, METH_NOARGS, NORVA_SIG("log($self)")},
    {"sqrt", tensor_unary<UnaryFn::Sqrt>, METH_NOARGS, NORVA_SIG("sqrt($self)")},
    {"tanh", tensor_unary<UnaryFn::Tanh>, METH_NOARGS, NORVA_SIG("tanh($self)")},
    {"sigmoid", tensor_unary<UnaryFn::Sigmoid>, METH_NOARGS, NORVA_SIG("sigmoid($self)")},
    {"erf", tensor_unary<UnaryFn::Erf>, METH_NOARGS, NORVA_SIG("erf($self)")},
    {"sum", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tensor_sum)),
     METH_FASTCALL | METH_KEYWORDS,
     NORVA_SIG(
         "sum($self, axis=None, keepdims=False, dtype=None, out=None, *, dim=None, keepdim=None)")},
    {"mean", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tensor_mean)),
     METH_FASTCALL | METH_KEYWORDS,
     NORVA_SIG("mean($self, axis=None, keepdims=False, dtype=None, out=None, *, dim=None, "
               "keepdim=None)")},
    {"max", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tensor_max)),
     METH_FASTCALL | METH_KEYWORDS,
     NORVA_SIG("max($self, axis=None, keepdims=False, out=None, *, dim=None, keepdim=None)")},
    {"min", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tensor_min)),
     METH_FASTCALL | METH_KEYWORDS,
     NORVA_SIG("min($self, axis=None, keepdims=False, out=None, *, dim=None, keepdim=None)")},
    {"any", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tensor_any)),
     METH_FASTCALL | METH_KEYWORDS,
     NORVA_SIG("any($self, axis=None, keepdims=False, out=None, *, dim=None, keepdim=None)")},
    {"all", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tensor_all)),
     METH_FASTCALL | METH_KEYWORDS,
     NORVA_SIG("all($self, axis=None, keepdims=False, out=None, *, dim=None, keepdim=None)")},
    {"argmax", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tensor_argmax)),
     METH_FASTCALL | METH_KEYWORDS,
     NORVA_SIG("argmax($self, axis=None, keepdims=False, out=None, *, dim=None, keepdim=None)")},
    {"argmin", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tensor_argmin)),
     METH_FASTCALL | METH_KEYWORDS,
     NORVA_SIG("argmin($self, axis=None, keepdims=False, out=None, *, dim=None, keepdim=None)")},
    {"var", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tensor_var)),
     METH_FASTCALL | METH_KEYWORDS,
     NORVA_SIG("var($self, axis=None, keepdims=False, ddof=0, dtype=None, out=None, *, dim=None, "
               "keepdim=None)")},
    {"std", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tensor_std)),
     METH_FASTCALL | METH_KEYWORDS,
     NORVA_SIG("std($self, axis=None, keepdims=False, ddof=0, dtype=None, out=None, *, dim=None, "
               "keepdim=None)")},
    {"logsumexp", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tensor_logsumexp)),
     METH_FASTCALL | METH_KEYWORDS,
     NORVA_SIG("logsumexp($self, axis=None, keepdims=False, *, dim=None, keepdim=None)")},
    {"clip", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tensor_clip)),
     METH_FASTCALL | METH_KEYWORDS, NORVA_SIG("clip($self, min=None, max=None, out=None)")},
    {"backward", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tensor_backward)),
     METH_FASTCALL | METH_KEYWORDS, NORVA_SIG("backward($self, gradient=None)")},
    {"clear_graph", tensor_clear_graph, METH_NOARGS | METH_STATIC, NORVA_SIG("clear_graph()")},
    {"item", tensor_item, METH_NOARGS, NORVA_SIG("item($self)")},
    {"tolist", tensor_tolist, METH_NOARGS, NORVA_SIG("tolist($self)")},
    {"__array__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tensor_array)),
     METH_FASTCALL | METH_KEYWORDS, NORVA_SIG("__array__($self, dtype=None, copy=None)")},
    {"__array_ufunc__",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tensor_array_ufunc)),
     METH_VARARGS | METH_KEYWORDS,
     NORVA_SIG("__array_ufunc__($self, ufunc, method, /, *inputs, **kwargs)")},
    {"__dlpack__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tensor_dlpack)),
     METH_FASTCALL | METH_KEYWORDS,
     NORVA_SIG("__dlpack__($self, *, stream=None, max_version=None, dl_device=None, copy=None)")},
    {"__dlpack_device__", tensor_dlpack_device, METH_NOARGS, NORVA_SIG("__dlpack_device__($self)")},
    {"from_dlpack", tensor_from_dlpack, METH_O | METH_STATIC, NORVA_SIG("from_dlpack(obj)")},
    {"astype", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tensor_astype)),
     METH_FASTCALL | METH_KEYWORDS, NORVA_SIG("astype($self, dtype)")},
    {"triu", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tensor_triu)),
     METH_FASTCALL | METH_KEYWORDS, NORVA_SIG("triu($self, k=0)")},
    {"tril", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tensor_tril)),
     METH_FASTCALL | METH_KEYWORDS, NORVA_SIG("tril($self, k=0)")},
    {"detach", tensor_detach, METH_NOARGS, NORVA_SIG("detach($self)")},
    {"no_grad", tensor_no_grad, METH_NOARGS | METH_STATIC, NORVA_SIG("no_grad()")},
    {"__reduce_ex__", tensor_reduce_ex, METH_O, NORVA_SIG("__reduce_ex__($self, protocol, /)")},
    {"__reduce__", tensor_reduce, METH_NOARGS, NORVA_SIG("__reduce__($self)")},
    {"__copy__", tensor_copy, METH_NOARGS, NORVA_SIG("__copy__($self)")},
    {"__deepcopy__", tensor_deepcopy, METH_O, NORVA_SIG("__deepcopy__($self, memo, /)")},
    {nullptr, nullptr, 0, nullptr},
};

// Every entry has a getter and no setter, so all these attributes are read-only, and assigning one
// raises AttributeError.
PyGetSetDef kGetSet[] = {
    {"shape", tensor_shape, nullptr, nullptr, nullptr},
    {"ndim", tensor_ndim, nullptr, nullptr, nullptr},
    {"strides", tensor_strides, nullptr, nullptr, nullptr},
    {"dtype", tensor_dtype, nullptr, nullptr, nullptr},
    {"device", tensor_device, nullptr, nullptr, nullptr},
    {"requires_grad", tensor_requires_grad, nullptr, nullptr, nullptr},
    {"size", tensor_size, nullptr, nullptr, nullptr},
    {"T", tensor_T, nullptr, nullptr, nullptr},
    {"mT", tensor_mT, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Py_tp_free is PyObject_Free to match the PyObject_Malloc in wrap. The tp_doc signature gives the
// constructor its text signature.
PyType_Slot kSlots[] = {
    {Py_tp_doc,
     const_cast<char*>(NORVA_SIG("Tensor(data, dtype=None, device=\"cpu\", requires_grad=False)"))},
    {Py_tp_new, reinterpret_cast<void*>(tensor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(tensor_dealloc)},
    {Py_tp_free, reinterpret_cast<void*>(PyObject_Free)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_richcompare, reinterpret_cast<void*>(tensor_richcompare)},
    {Py_nb_add, reinterpret_cast<void*>(nb_add)},
    {Py_nb_subtract, reinterpret_cast<void*>(nb_subtract)},
    {Py_nb_multiply, reinterpret_cast<void*>(nb_multiply)},
    {Py_nb_true_divide, reinterpret_cast<void*>(nb_true_divide)},
    {Py_nb_matrix_multiply, reinterpret_cast<void*>(nb_matrix_multiply)},
    {Py_nb_and, reinterpret_cast<void*>(nb_and)},
    {Py_nb_or, reinterpret_cast<void*>(nb_or)},
    {Py_nb_xor, reinterpret_cast<void*>(nb_xor)},
    {Py_nb_invert, reinterpret_cast<void*>(nb_invert)},
    {Py_nb_negative, reinterpret_cast<void*>(nb_negative)},
    {Py_nb_absolute, reinterpret_cast<void*>(nb_absolute)},
    {Py_nb_power, reinterpret_cast<void*>(nb_power)},
    {Py_tp_repr, reinterpret_cast<void*>(tensor_repr)},
    {Py_nb_float, reinterpret_cast<void*>(nb_float)},
    {Py_nb_int, reinterpret_cast<void*>(nb_int)},
    {Py_nb_bool, reinterpret_cast<void*>(nb_bool)},
    {Py_mp_subscript, reinterpret_cast<void*>(tensor_subscript)},
    {Py_mp_length, reinterpret_cast<void*>(tensor_length)},
    {Py_tp_iter, reinterpret_cast<void*>(tensor_iter)},
    {0, nullptr},
};

// Item size 0 makes the instances fixed-size. IMMUTABLETYPE forbids setting attributes on the
// class itself, while BASETYPE allows Python subclasses, which wrap_as serves.
PyType_Spec kSpec = {
    "norva.Tensor",
    sizeof(PyTensor),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_BASETYPE,
    kSlots,
};

PyTypeObject* create_type() {
  // The iterator class is made with this one, so that no later call waits for its creation.
  if (!tensor_iterator_type()) return nullptr;
  PyRef type = PyRef::steal(PyType_FromSpec(&kSpec));
  if (!type) return nullptr;
  // release hands the new reference over to the static pointer in tensor_type.
  return reinterpret_cast<PyTypeObject*>(type.release());
}

}  // namespace

PyTypeObject* tensor_type() {
  // Created once (normally during module execution) and kept for the life of the process.
  static PyTypeObject* const type = create_type();
  return type;
}

// The fast path for the exact Tensor class allocates with PyObject_Malloc instead of calling
// tp_alloc. This matches the Py_tp_free slot, and the spec does not set Py_TPFLAGS_HAVE_GC, so
// nothing has to be tracked.
PyObject* wrap(Tensor&& t) {
  PyTypeObject* type = tensor_type();
  void* mem = PyObject_Malloc(sizeof(PyTensor));
  if (!mem) return PyErr_NoMemory();
  // PyObject_Init sets the type and a reference count of 1, and for a heap type it also takes the
  // type reference that tensor_dealloc later drops.
  PyObject* o = PyObject_Init(static_cast<PyObject*>(mem), type);
  // PyObject_Malloc does not zero or construct anything, so the Tensor is placement-constructed
  // before the object is returned.
  new (&reinterpret_cast<PyTensor*>(o)->value) Tensor(std::move(t));
  return o;
}

// A subclass goes through its own tp_alloc, which sizes the object for the subclass's extra
// fields, such as __dict__, and zeroes it. The Tensor field is then constructed the same way as in
// wrap.
PyObject* wrap_as(PyTypeObject* type, Tensor&& t) {
  if (type == tensor_type()) return wrap(std::move(t));
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  new (&reinterpret_cast<PyTensor*>(o)->value) Tensor(std::move(t));
  return o;
}

}  // namespace norva::api
