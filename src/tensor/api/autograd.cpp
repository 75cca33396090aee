// backward(gradient=None), grad(), detach() and the static clear_graph() and no_grad().
#include <algorithm>
#include <string>

#include "autograd/engine.hpp"
#include "tensor/api/binding.hpp"
#include "tensor/api/members.hpp"
#include "tensor/api/train.hpp"

namespace norva::api {

namespace {

using engine::cpu::storage::CpuStorage;

// The seed of a pass from `t`: ones, or the given gradient, which must have t's shape and element
// type (data are converted to t's element type as the constructor converts them).
std::optional<CpuStorage> seed_of(const Tensor& t, PyObject* gradient) {
  const CpuStorage& root = t.cpu();
  // With no gradient, whether absent or None, the seed is ones with the tensor's shape and element
  // type.
  if (!gradient || gradient == Py_None) return root.ones_like();
  std::optional<CpuStorage> seed;
  if (is_tensor(gradient)) {
    const CpuStorage& g = tensor_of(gradient).cpu();
    // A tensor gradient is never converted, so a float16 gradient for a float32 tensor is refused;
    // list or array data are converted by storage_from_data instead.
    if (g.dtype() != root.dtype()) {
      raise({ErrorKind::Type, "backward() gradient has element type " +
                                  std::string(engine::cpu::storage::dtype_name(g.dtype())) +
                                  ", but the tensor has element type " +
                                  std::string(engine::cpu::storage::dtype_name(root.dtype())) +
                                  "."});
      return std::nullopt;
    }
    seed = g.clone();
  } else {
    seed = storage_from_data(gradient, root.dtype());
    if (!seed) {
      add_arg_note("gradient");
      return std::nullopt;
    }
  }
  // Shapes must match exactly, with no broadcasting: a gradient of shape (3,) for a tensor of
  // shape (1, 3) is a ValueError.
  if (!std::ranges::equal(seed->shape(), root.shape())) {
    raise({ErrorKind::Value,
           "backward() gradient has shape " + engine::cpu::shape_str(seed->shape()) +
               ", but the tensor has shape " + engine::cpu::shape_str(root.shape()) + "."});
    return std::nullopt;
  }
  return seed;
}

}  // namespace

PyObject* tensor_backward(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* gradient = nullptr;
    // bind_args runs only when something was passed, so a bare backward() leaves gradient null.
    if (nargs > 0 || (kwnames && PyTuple_GET_SIZE(kwnames) > 0)) {
      if (!bind_args("backward", args, nargs, kwnames, {"gradient"}, &gradient)) return nullptr;
    }
    const Tensor& t = tensor_of(self);
    if (!t.requires_grad)
      return raise({ErrorKind::Value, "backward() called on tensor that does not require grad"});
    // A tensor with neither a graph node nor a parameter sink has nowhere to send a gradient.
    if (!t.node && !t.sink)
      return raise({ErrorKind::Value, "backward() called on a constant tensor with no node_id"});
    auto seed = seed_of(t, gradient);
    if (!seed) return nullptr;
    // A parameter is its own leaf: its gradient is the seed, added to what it holds.
    if (!t.node) {
      if (auto ok = t.sink->deposit(std::move(*seed)); !ok) return raise(ok.error());
      Py_RETURN_NONE;
    }
    // The pass starts from this tensor's node and takes the seed by move; an error value it
    // returns is raised as its Python exception.
    if (auto ok = autograd::run_backward(*t.node, std::move(*seed)); !ok) return raise(ok.error());
    Py_RETURN_NONE;
  });
}

PyObject* tensor_grad(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    const Tensor& t = tensor_of(self);
    // A parameter's gradient is read from its sink, other tensors' from their graph node, and a
    // tensor with neither gives None.
    if (t.sink) return parameter_grad(t);
    if (!t.node) Py_RETURN_NONE;
    auto array =
        autograd::with_grad(*t.node, [](const engine::cpu::storage::CpuStorage* g) -> PyObject* {
          // A null storage means the node holds no gradient, giving None; otherwise the result is
          // a NumPy copy.
          if (!g) Py_RETURN_NONE;
          return storage_to_numpy(*g);
        });
    if (!array) return raise(array.error());
    return *array;
  });
}

PyObject* tensor_detach(PyObject* self, PyObject*) {
  return guard([&] { return wrap(Tensor::detach(tensor_of(self))); });
}

PyObject* tensor_clear_graph(PyObject*, PyObject*) {
  return guard([&]() -> PyObject* {
    if (auto ok = autograd::clear_graph(); !ok) return raise(ok.error());
    Py_RETURN_NONE;
  });
}

}  // namespace norva::api
