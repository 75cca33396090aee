// norva_core._train: the internal operations behind norva.nn.Parameter, norva.optim and
// norva.nn.utils. Parameters are tensors that carry a gradient sink (autograd/param.hpp); these
// functions make them, read and clear their sinks, and replace their values with the fused
// optimizer updates (engine/cpu/optim). Not a public surface: the norva package wraps them.
#include "tensor/api/train.hpp"

#include <cmath>
#include <string>

#include "engine/cpu/optim/update.hpp"
#include "tensor/api/binding.hpp"
#include "util/numpy.hpp"

namespace norva::api {

namespace {

using engine::cpu::NdArray;
using engine::cpu::storage::CpuStorage;
using engine::cpu::storage::DType;
namespace optim = engine::cpu::optim;

// The parameter's core value, or nullptr with TypeError set.
Tensor* parameter_of(PyObject* o) {
  if (!is_tensor(o) || !tensor_of(o).sink) {
    PyErr_Format(PyExc_TypeError, "expected a norva.nn.Parameter, got '%s'", Py_TYPE(o)->tp_name);
    return nullptr;
  }
  return &reinterpret_cast<PyTensor*>(o)->value;
}

// A writable, aligned, C-contiguous float32 NumPy array of n elements (optimizer state), or
// nullptr with TypeError/ValueError set.
float* state_of(PyObject* o, std::size_t n, const char* what) {
  if (!PyArray_Check(o)) {
    PyErr_Format(PyExc_TypeError, "optimizer state '%s' must be a numpy.ndarray", what);
    return nullptr;
  }
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  if (PyArray_TYPE(a) != NPY_FLOAT32 || !PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISWRITEABLE(a) ||
      !PyArray_ISALIGNED(a) || static_cast<std::size_t>(PyArray_SIZE(a)) != n) {
    PyErr_Format(PyExc_ValueError,
                 "optimizer state '%s' must be a writable C-contiguous float32 array of %zu "
                 "elements (the parameter's size)",
                 what, n);
    return nullptr;
  }
  return static_cast<float*>(PyArray_DATA(a));
}

// Runs update(T* value) over the parameter's value in row-major order: in place when the
// parameter holds the only handle to a storage that owns its elements (nothing else can see the
// change), else on a row-major copy that then becomes the parameter's value, leaving the old
// storage to whatever still holds it (arrays, views, earlier results).
template <class Update>
void replace_value(Tensor& p, Update&& update) {
  CpuStorage* own = p.storage.exclusive();
  auto run = [&](CpuStorage& s) {
    auto in_place = [&](auto* a) {
      if (a) update(a->data());
    };
    in_place(s.get_if<float>());
    in_place(s.get_if<engine::cpu::f16>());
    in_place(s.get_if<engine::cpu::bf16>());
  };
  if (own && engine::cpu::is_row_major(own->shape(), own->strides())) {
    run(*own);
    return;
  }
  CpuStorage next = std::visit(
      [](const auto& a) {
        using A = std::remove_cvref_t<decltype(a)>;
        auto out = A::row_major(a.shape());
        if (a.numel())
          engine::cpu::copy_elements(a.shape(), a.data(), a.strides(), out.data(), out.strides(),
                                     sizeof(typename A::value_type));
        return CpuStorage(std::move(out));
      },
      p.cpu().variant());
  run(next);
  p.storage = tensor::StorageRef::make(std::move(next));
}

PyObject* make_parameter(PyObject*, PyObject* args) {
  return guard([&]() -> PyObject* {
    PyObject* cls;
    PyObject* data;
    int requires_grad;
    if (!PyArg_ParseTuple(args, "O!Op:make_parameter", &PyType_Type, &cls, &data, &requires_grad))
      return nullptr;
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    if (!PyType_IsSubtype(type, tensor_type())) {
      PyErr_SetString(PyExc_TypeError, "make_parameter() needs a subclass of Tensor");
      return nullptr;
    }
    if (!is_tensor(data)) {
      PyErr_SetString(PyExc_TypeError, "make_parameter() needs a Tensor");
      return nullptr;
    }
    const Tensor& t = tensor_of(data);
    if (requires_grad && t.cpu().dtype() == DType::Bool) {
      PyErr_SetString(PyExc_TypeError, "a bool parameter cannot require gradients");
      return nullptr;
    }
    return wrap_as(type, Tensor{std::nullopt, t.storage, requires_grad != 0,
                                std::make_shared<autograd::GradSink>()});
  });
}

PyObject* has_grad(PyObject*, PyObject* p) {
  return guard([&]() -> PyObject* {
    Tensor* t = parameter_of(p);
    if (!t) return nullptr;
    return PyBool_FromLong(t->sink->has_grad());
  });
}

PyObject* zero_grad(PyObject*, PyObject* p) {
  return guard([&]() -> PyObject* {
    Tensor* t = parameter_of(p);
    if (!t) return nullptr;
    t->sink->clear();
    Py_RETURN_NONE;
  });
}

// The sum of squares of the gradient (binary64), or None without one.
PyObject* grad_sq_norm(PyObject*, PyObject* p) {
  return guard([&]() -> PyObject* {
    Tensor* t = parameter_of(p);
    if (!t) return nullptr;
    double s = 0.0;
    if (!t->sink->with_grad([&](float* g, std::size_t n) { s = optim::sum_squares(g, n); }))
      Py_RETURN_NONE;
    return PyFloat_FromDouble(s);
  });
}

PyObject* scale_grad(PyObject*, PyObject* args) {
  return guard([&]() -> PyObject* {
    PyObject* p;
    double c;
    if (!PyArg_ParseTuple(args, "Od:scale_grad", &p, &c)) return nullptr;
    Tensor* t = parameter_of(p);
    if (!t) return nullptr;
    t->sink->with_grad([&](float* g, std::size_t n) { optim::scale(g, n, static_cast<float>(c)); });
    Py_RETURN_NONE;
  });
}

// Replaces the parameter's value with the storage of a tensor (shared, never copied).
PyObject* set_value(PyObject*, PyObject* args) {
  return guard([&]() -> PyObject* {
    PyObject* p;
    PyObject* v;
    if (!PyArg_ParseTuple(args, "OO:set_value", &p, &v)) return nullptr;
    Tensor* t = parameter_of(p);
    if (!t) return nullptr;
    if (!is_tensor(v)) {
      PyErr_SetString(PyExc_TypeError, "set_value() needs a Tensor");
      return nullptr;
    }
    const tensor::StorageRef& s = tensor_of(v).storage;
    if (t->requires_grad && s->dtype() == DType::Bool) {
      PyErr_SetString(PyExc_TypeError, "a parameter that requires gradients cannot hold bools");
      return nullptr;
    }
    if (!std::ranges::equal(s->cpu().shape(), t->cpu().shape())) t->sink->clear();
    t->storage = s;
    Py_RETURN_NONE;
  });
}

// sgd_step(p, buf, first, lr, momentum, dampening, weight_decay, nesterov) -> bool: updates p
// with its gradient and consumes it; False (nothing changed) when p has no gradient. buf is the
// momentum buffer (None without momentum); `first` says it is empty.
PyObject* sgd_step(PyObject*, PyObject* args) {
  return guard([&]() -> PyObject* {
    PyObject *p, *buf_obj;
    int first, nesterov;
    double lr, momentum, dampening, weight_decay;
    if (!PyArg_ParseTuple(args, "OOpddddp:sgd_step", &p, &buf_obj, &first, &lr, &momentum,
                          &dampening, &weight_decay, &nesterov))
      return nullptr;
    Tensor* t = parameter_of(p);
    if (!t) return nullptr;
    std::size_t n = t->cpu().numel();
    float* buf = nullptr;
    if (momentum != 0.0 && !(buf = state_of(buf_obj, n, "momentum_buffer"))) return nullptr;
    auto grad = t->sink->take();
    if (!grad) Py_RETURN_FALSE;
    const float* g = grad->get_if<float>()->data();
    auto s = optim::sgd_scalars(lr, momentum, dampening, weight_decay, nesterov, first);
    replace_value(*t, [&](auto* value) { optim::sgd_update(value, g, buf, n, s); });
    Py_RETURN_TRUE;
  });
}

// adam_step(p, exp_avg, exp_avg_sq, step, lr, beta1, beta2, eps, weight_decay, decoupled) ->
// bool, as sgd_step; `step` counts this step (1 on the first).
PyObject* adam_step(PyObject*, PyObject* args) {
  return guard([&]() -> PyObject* {
    PyObject *p, *m_obj, *v_obj;
    long long step;
    double lr, beta1, beta2, eps, weight_decay;
    int decoupled;
    if (!PyArg_ParseTuple(args, "OOOLdddddp:adam_step", &p, &m_obj, &v_obj, &step, &lr, &beta1,
                          &beta2, &eps, &weight_decay, &decoupled))
      return nullptr;
    Tensor* t = parameter_of(p);
    if (!t) return nullptr;
    std::size_t n = t->cpu().numel();
    float* m = state_of(m_obj, n, "exp_avg");
    if (!m) return nullptr;
    float* v = state_of(v_obj, n, "exp_avg_sq");
    if (!v) return nullptr;
    auto grad = t->sink->take();
    if (!grad) Py_RETURN_FALSE;
    const float* g = grad->get_if<float>()->data();
    auto s = optim::adam_scalars(lr, beta1, beta2, eps, weight_decay, decoupled, step);
    replace_value(*t, [&](auto* value) { optim::adam_update(value, g, m, v, n, s); });
    Py_RETURN_TRUE;
  });
}

#define NORVA_SIG(sig) sig "\n--\n\n"

PyMethodDef kTrainDefs[] = {
    {"make_parameter", make_parameter, METH_VARARGS,
     NORVA_SIG("make_parameter(cls, data, requires_grad, /)")},
    {"has_grad", has_grad, METH_O, NORVA_SIG("has_grad(p, /)")},
    {"zero_grad", zero_grad, METH_O, NORVA_SIG("zero_grad(p, /)")},
    {"grad_sq_norm", grad_sq_norm, METH_O, NORVA_SIG("grad_sq_norm(p, /)")},
    {"scale_grad", scale_grad, METH_VARARGS, NORVA_SIG("scale_grad(p, c, /)")},
    {"set_value", set_value, METH_VARARGS, NORVA_SIG("set_value(p, value, /)")},
    {"sgd_step", sgd_step, METH_VARARGS,
     NORVA_SIG("sgd_step(p, buf, first, lr, momentum, dampening, weight_decay, nesterov, /)")},
    {"adam_step", adam_step, METH_VARARGS,
     NORVA_SIG("adam_step(p, exp_avg, exp_avg_sq, step, lr, beta1, beta2, eps, weight_decay, "
               "decoupled, /)")},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kTrainModule = {
    PyModuleDef_HEAD_INIT,
    "norva_core._train",
    "Internal operations behind norva.nn.Parameter, norva.optim and norva.nn.utils.",
    -1,
    kTrainDefs,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

int init_train_submodule(PyObject* parent) {
  PyRef mod = PyRef::steal(PyModule_Create(&kTrainModule));
  if (!mod) return -1;
#ifdef Py_GIL_DISABLED
  if (PyUnstable_Module_SetGIL(mod.get(), Py_MOD_GIL_NOT_USED) < 0) return -1;
#endif
  return PyObject_SetAttrString(parent, "_train", mod.get());
}

PyObject* parameter_grad(const Tensor& t) {
  auto g = t.sink->grad();
  if (!g) Py_RETURN_NONE;
  return storage_to_numpy(*g);
}

}  // namespace norva::api
