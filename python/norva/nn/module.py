"""Module: the base class of layers and models, and the containers Sequential and ModuleList."""

from __future__ import annotations

from collections import OrderedDict
from collections.abc import Callable, Iterable, Iterator, Mapping
from typing import Any, overload

import numpy as np

import norva_core as _core
from norva_core import Tensor

from .parameter import Parameter

_train: Any = getattr(_core, "_train")


class Module:
    """Base class of layers and models, subclassed as in PyTorch: assign Parameters, sub-modules
    and buffers as attributes in ``__init__`` (after ``super().__init__()``) and define
    ``forward``; calling the module calls ``forward``."""

    training: bool

    def __init__(self) -> None:
        object.__setattr__(self, "_parameters", OrderedDict())
        object.__setattr__(self, "_buffers", OrderedDict())
        object.__setattr__(self, "_non_persistent", set())
        object.__setattr__(self, "_modules", OrderedDict())
        object.__setattr__(self, "training", True)

    # -- registration ------------------------------------------------------------------------

    def _dicts(self) -> tuple[dict[str, Any], dict[str, Any], dict[str, Any]]:
        try:
            return self.__dict__["_parameters"], self.__dict__["_buffers"], self.__dict__["_modules"]
        except KeyError:
            raise AttributeError(
                f"cannot assign to {type(self).__name__} before Module.__init__() is called"
            ) from None

    # Parameters, buffers and sub-modules live in their registries and, as a cache for fast
    # attribute reads, in the instance dict; every assignment and deletion updates both.

    def __setattr__(self, name: str, value: Any) -> None:
        d = self.__dict__
        if isinstance(value, Parameter):
            params, buffers, modules = self._dicts()
            buffers.pop(name, None)
            modules.pop(name, None)
            params[name] = value
        elif isinstance(value, Module):
            params, buffers, modules = self._dicts()
            params.pop(name, None)
            buffers.pop(name, None)
            modules[name] = value
        elif name in d.get("_parameters", ()):
            if value is not None:
                raise TypeError(f"cannot assign '{type(value).__name__}' as parameter '{name}' "
                                "(a Parameter or None is required)")
            d["_parameters"][name] = None
        elif name in d.get("_buffers", ()):
            if value is not None and not isinstance(value, Tensor):
                raise TypeError(f"cannot assign '{type(value).__name__}' as buffer '{name}' "
                                "(a Tensor or None is required)")
            d["_buffers"][name] = value
        elif name in d.get("_modules", ()):
            if value is not None:
                raise TypeError(f"cannot assign '{type(value).__name__}' as child module '{name}' "
                                "(a Module or None is required)")
            d["_modules"][name] = None
        object.__setattr__(self, name, value)

    def __getattr__(self, name: str) -> Any:
        raise AttributeError(f"'{type(self).__name__}' object has no attribute '{name}'")

    def __delattr__(self, name: str) -> None:
        for key in ("_parameters", "_buffers", "_modules"):
            if name in self.__dict__.get(key, ()):
                del self.__dict__[key][name]
                self.__dict__["_non_persistent"].discard(name)
        object.__delattr__(self, name)

    def register_parameter(self, name: str, param: Parameter | None) -> None:
        """Adds a parameter (or an empty slot for one) under `name`."""
        if param is not None and not isinstance(param, Parameter):
            raise TypeError(f"cannot assign '{type(param).__name__}' as parameter '{name}'")
        params, _, _ = self._dicts()
        params[name] = param
        object.__setattr__(self, name, param)

    def register_buffer(self, name: str, tensor: Tensor | None, persistent: bool = True) -> None:
        """Adds a tensor that is part of the module's state but not trained (running statistics,
        for example). Persistent buffers are in ``state_dict()``."""
        if tensor is not None and not isinstance(tensor, Tensor):
            raise TypeError(f"cannot assign '{type(tensor).__name__}' as buffer '{name}'")
        _, buffers, _ = self._dicts()
        buffers[name] = tensor
        object.__setattr__(self, name, tensor)
        if persistent:
            self._non_persistent.discard(name)
        else:
            self._non_persistent.add(name)

    def add_module(self, name: str, module: Module | None) -> None:
        """Adds a child module under `name`."""
        if module is not None and not isinstance(module, Module):
            raise TypeError(f"'{type(module).__name__}' is not a Module")
        _, _, modules = self._dicts()
        modules[name] = module
        object.__setattr__(self, name, module)

    # -- traversal ---------------------------------------------------------------------------

    def named_modules(self, prefix: str = "") -> Iterator[tuple[str, Module]]:
        """This module and every module below it, each once, with dotted names."""
        seen: set[int] = set()
        stack = [(prefix, self)]
        while stack:
            name, m = stack.pop()
            if id(m) in seen:
                continue
            seen.add(id(m))
            yield name, m
            children = [(f"{name}.{k}" if name else k, c) for k, c in m._modules.items() if c is not None]
            stack.extend(reversed(children))

    def modules(self) -> Iterator[Module]:
        for _, m in self.named_modules():
            yield m

    def named_children(self) -> Iterator[tuple[str, Module]]:
        seen: set[int] = set()
        for name, m in self._modules.items():
            if m is not None and id(m) not in seen:
                seen.add(id(m))
                yield name, m

    def children(self) -> Iterator[Module]:
        for _, m in self.named_children():
            yield m

    def named_parameters(self, prefix: str = "", recurse: bool = True) -> Iterator[tuple[str, Parameter]]:
        """Every parameter once (a shared one under its first name), with dotted names."""
        seen: set[int] = set()
        mods = self.named_modules(prefix) if recurse else iter([(prefix, self)])
        for mname, m in mods:
            for k, p in m._parameters.items():
                if p is not None and id(p) not in seen:
                    seen.add(id(p))
                    yield (f"{mname}.{k}" if mname else k), p

    def parameters(self, recurse: bool = True) -> Iterator[Parameter]:
        for _, p in self.named_parameters(recurse=recurse):
            yield p

    def named_buffers(self, prefix: str = "", recurse: bool = True) -> Iterator[tuple[str, Tensor]]:
        mods = self.named_modules(prefix) if recurse else iter([(prefix, self)])
        for mname, m in mods:
            for k, b in m._buffers.items():
                if b is not None:
                    yield (f"{mname}.{k}" if mname else k), b

    def buffers(self, recurse: bool = True) -> Iterator[Tensor]:
        for _, b in self.named_buffers(recurse=recurse):
            yield b

    def apply(self, fn: Callable[[Module], None]) -> Module:
        for m in self.children():
            m.apply(fn)
        fn(self)
        return self

    # -- modes and calls ---------------------------------------------------------------------

    def train(self, mode: bool = True) -> Module:
        """Sets training mode (dropout active) on this module and every module below it."""
        for m in self.modules():
            object.__setattr__(m, "training", bool(mode))
        return self

    def eval(self) -> Module:
        """Sets evaluation mode: ``train(False)``."""
        return self.train(False)

    def forward(self, *args: Any, **kwargs: Any) -> Any:
        raise NotImplementedError(f"{type(self).__name__} does not define forward()")

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        return self.forward(*args, **kwargs)

    def zero_grad(self) -> None:
        """Clears the accumulated gradients of every parameter."""
        for p in self.parameters():
            _train.zero_grad(p)

    # -- state -------------------------------------------------------------------------------

    def _state_items(self) -> Iterator[tuple[str, Any, Module, str, str]]:
        # (dotted name, value, owning module, local name, kind) of every entry of state_dict().
        for mname, m in self.named_modules():
            for k, p in m._parameters.items():
                if p is not None:
                    yield (f"{mname}.{k}" if mname else k), p, m, k, "parameter"
            for k, b in m._buffers.items():
                if b is not None and k not in m._non_persistent:
                    yield (f"{mname}.{k}" if mname else k), b, m, k, "buffer"

    def state_dict(self) -> OrderedDict[str, Tensor]:
        """The parameters and persistent buffers by dotted name, as tensors that do not require
        gradients and keep the values they have now (a later step does not change them)."""
        out: OrderedDict[str, Tensor] = OrderedDict()
        for name, v, _, _, _ in self._state_items():
            out.setdefault(name, v.detach())
        return out

    def load_state_dict(self, state_dict: Mapping[str, Any], strict: bool = True) -> tuple[list[str], list[str]]:
        """Replaces parameter and buffer values with those in `state_dict` (tensors or arrays,
        converted to each entry's element type). With `strict`, missing or unexpected names raise
        KeyError listing them; a shape mismatch raises ValueError listing every one. On any error
        nothing is changed. Returns (missing, unexpected) names."""
        items = list(self._state_items())
        names = {name for name, *_ in items}
        missing = sorted(names - set(state_dict))
        unexpected = sorted(set(state_dict) - names)
        if strict and (missing or unexpected):
            raise KeyError(f"Error(s) in loading state_dict for {type(self).__name__}: "
                           f"missing keys {missing}, unexpected keys {unexpected}")
        staged = []
        wrong = []
        for name, current, module, local, kind in items:
            if name not in state_dict:
                continue
            value = state_dict[name]
            shape = tuple(value.shape) if hasattr(value, "shape") else np.shape(value)
            if shape != tuple(current.shape):
                wrong.append(f"{name}: expected {tuple(current.shape)}, got {shape}")
                continue
            data = value.detach() if isinstance(value, Tensor) else Tensor(value, dtype=current.dtype)
            if data.dtype != current.dtype:
                data = data.astype(current.dtype)
            staged.append((current, module, local, kind, data))
        if wrong:
            raise ValueError(f"Error(s) in loading state_dict for {type(self).__name__}: "
                             f"shape mismatch for {', '.join(wrong)}")
        for current, module, local, kind, data in staged:
            if kind == "parameter":
                _train.set_value(current, data)
            else:
                module._buffers[local] = data
                object.__setattr__(module, local, data)
        return missing, unexpected

    def astype(self, dtype: Any) -> Module:
        """Converts every float parameter and buffer to element type `dtype` (for a 16-bit model);
        parameters stay the same objects, so an optimizer made before still holds them. Returns
        the module."""
        for p in self.parameters():
            if p.dtype != "bool":
                _train.set_value(p, p.detach().astype(dtype))
        for m in self.modules():
            for k, b in list(m._buffers.items()):
                if b is not None and b.dtype != "bool":
                    m._buffers[k] = b.astype(dtype)
                    object.__setattr__(m, k, m._buffers[k])
        return self

    # -- printing ----------------------------------------------------------------------------

    def extra_repr(self) -> str:
        return ""

    def __repr__(self) -> str:
        lines = []
        for name, m in self._modules.items():
            body = repr(m).replace("\n", "\n  ")
            lines.append(f"({name}): {body}")
        head = f"{type(self).__name__}({self.extra_repr()}"
        if not lines:
            return head + ")"
        return head + "\n  " + "\n  ".join(lines) + "\n)"


class Sequential(Module):
    """Modules applied in order, each to the previous one's result."""

    def __init__(self, *modules: Module) -> None:
        super().__init__()
        for i, m in enumerate(modules):
            self.add_module(str(i), m)

    @overload
    def __getitem__(self, index: int) -> Module: ...
    @overload
    def __getitem__(self, index: slice) -> Sequential: ...
    def __getitem__(self, index: int | slice) -> Module | Sequential:
        mods = list(self._modules.values())
        if isinstance(index, slice):
            return Sequential(*mods[index])
        return mods[index]  # type: ignore[no-any-return]

    def __len__(self) -> int:
        return len(self._modules)

    def __iter__(self) -> Iterator[Module]:
        return iter(self._modules.values())

    def append(self, module: Module) -> Sequential:
        self.add_module(str(len(self._modules)), module)
        return self

    def forward(self, x: Any) -> Any:
        for m in self._modules.values():
            x = m(x)
        return x


class ModuleList(Module):
    """A list of modules whose parameters belong to the owner."""

    def __init__(self, modules: Iterable[Module] | None = None) -> None:
        super().__init__()
        if modules is not None:
            self.extend(modules)

    def __getitem__(self, index: int) -> Module:
        return list(self._modules.values())[index]  # type: ignore[no-any-return]

    def __setitem__(self, index: int, module: Module) -> None:
        key = list(self._modules)[index]
        self.add_module(key, module)

    def __len__(self) -> int:
        return len(self._modules)

    def __iter__(self) -> Iterator[Module]:
        return iter(self._modules.values())

    def append(self, module: Module) -> ModuleList:
        self.add_module(str(len(self._modules)), module)
        return self

    def extend(self, modules: Iterable[Module]) -> ModuleList:
        for m in modules:
            self.append(m)
        return self
