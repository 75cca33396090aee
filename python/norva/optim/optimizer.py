"""Optimizer: parameter groups, per-parameter state, state_dict, and what step() does to the
calling thread's graph."""

from __future__ import annotations

import copy
from collections.abc import Callable, Iterable
from typing import Any

import numpy as np

import norva_core as _core
from norva_core import Tensor

from ..nn.parameter import Parameter

_train: Any = getattr(_core, "_train")


class _RequiredParameter:
    """The default of a hyperparameter that every parameter group must then give."""

    def __repr__(self) -> str:
        return "<required parameter>"


required = _RequiredParameter()


class Optimizer:
    """Base of the optimizers. ``param_groups`` is a list of dicts, each with its ``params`` and
    its own hyperparameters (change ``group["lr"]`` for a schedule). ``state`` maps each parameter
    to its state (float32 NumPy arrays updated in place, and step counts).

    ``step()`` updates every parameter that has an accumulated gradient (others are skipped),
    consumes those gradients, and first clears the calling thread's graph (as
    ``Tensor.clear_graph()``), so a training loop needs no other bookkeeping."""

    def __init__(self, params: Iterable[Any], defaults: dict[str, Any]) -> None:
        self.defaults = dict(defaults)
        self.param_groups: list[dict[str, Any]] = []
        self.state: dict[Parameter, dict[str, Any]] = {}
        groups = list(params)
        if not groups:
            raise ValueError("optimizer got an empty parameter list")
        if not isinstance(groups[0], dict):
            groups = [{"params": groups}]
        for g in groups:
            self.add_param_group(g)

    def add_param_group(self, param_group: dict[str, Any]) -> None:
        """Adds a group of parameters with its own hyperparameters (missing ones from the
        defaults)."""
        group = dict(param_group)
        params = group["params"]
        params = [params] if isinstance(params, Tensor) else list(params)
        for p in params:
            if not isinstance(p, Parameter):
                raise TypeError("optimizer can only optimize Parameters (norva.nn.Parameter), "
                                f"but one of the params is {type(p).__module__}.{type(p).__name__}")
        if len({id(p) for p in params}) != len(params):
            raise ValueError("optimizer parameter group contains a parameter more than once")
        taken = {id(p) for g in self.param_groups for p in g["params"]}
        if any(id(p) in taken for p in params):
            raise ValueError("some parameters appear in more than one parameter group")
        for k, v in self.defaults.items():
            if v is required and k not in group:
                raise TypeError(f"parameter group didn't specify a value of required optimization parameter {k}")
            group.setdefault(k, v)
        self._check_group(group)
        group["params"] = params
        self.param_groups.append(group)

    def _check_group(self, group: dict[str, Any]) -> None:
        if group["lr"] < 0.0:
            raise ValueError(f"Invalid learning rate: {group['lr']}")
        if group.get("weight_decay", 0.0) < 0.0:
            raise ValueError(f"Invalid weight_decay value: {group['weight_decay']}")

    def zero_grad(self, set_to_none: bool = True) -> None:
        """Clears the accumulated gradients of this optimizer's parameters."""
        for g in self.param_groups:
            for p in g["params"]:
                _train.zero_grad(p)

    def step(self, closure: Callable[[], Any] | None = None) -> Any:
        """Clears the calling thread's graph, then updates each parameter that has a gradient and
        consumes it. With `closure` (which computes the loss and calls backward()), calls it
        first and returns its result."""
        loss = closure() if closure is not None else None
        Tensor.clear_graph()
        for group in self.param_groups:
            self._update_group(group)
        return loss

    def _update_group(self, group: dict[str, Any]) -> None:
        raise NotImplementedError

    # -- state -------------------------------------------------------------------------------

    def state_dict(self) -> dict[str, Any]:
        """{"state": {index: state}, "param_groups": [group with "params" as indices]}: parameters
        are numbered in group order, as in PyTorch; arrays are copies."""
        index: dict[int, int] = {}
        groups = []
        for g in self.param_groups:
            ids = []
            for p in g["params"]:
                index.setdefault(id(p), len(index))
                ids.append(index[id(p)])
            groups.append({**{k: v for k, v in g.items() if k != "params"}, "params": ids})
        state = {}
        for g in self.param_groups:
            for p in g["params"]:
                if p in self.state:
                    state[index[id(p)]] = {k: (v.copy() if isinstance(v, np.ndarray) else v)
                                           for k, v in self.state[p].items()}
        return {"state": state, "param_groups": groups}

    def load_state_dict(self, state_dict: dict[str, Any]) -> None:
        """Loads what state_dict() returned (from an optimizer over parameters of the same
        shapes, in the same groups). A mismatch raises ValueError and changes nothing."""
        groups = state_dict["param_groups"]
        if len(groups) != len(self.param_groups):
            raise ValueError("loaded state dict has a different number of parameter groups")
        for mine, theirs in zip(self.param_groups, groups):
            if len(mine["params"]) != len(theirs["params"]):
                raise ValueError("loaded state dict contains a parameter group that doesn't match "
                                 "the size of optimizer's group")
        by_index = {i: p for g, sg in zip(self.param_groups, groups) for p, i in zip(g["params"], sg["params"])}
        new_state: dict[Parameter, dict[str, Any]] = {}
        for i, st in state_dict["state"].items():
            p = by_index.get(int(i))
            if p is None:
                raise ValueError(f"loaded state dict has state for parameter {i}, which no group holds")
            entry = {}
            for k, v in st.items():
                if isinstance(v, np.ndarray) or (hasattr(v, "shape") and k != "step"):
                    arr = np.array(v, dtype=np.float32, copy=True, order="C")
                    if arr.shape != tuple(p.shape):
                        raise ValueError(f"loaded state '{k}' of parameter {i} has shape {arr.shape}, "
                                         f"but the parameter has shape {tuple(p.shape)}")
                    entry[k] = arr
                else:
                    entry[k] = copy.deepcopy(v)
            new_state[p] = entry
        self.state = new_state
        for mine, theirs in zip(self.param_groups, groups):
            mine.update({k: v for k, v in theirs.items() if k != "params"})

    def __repr__(self) -> str:
        lines = [f"{type(self).__name__} ("]
        for i, g in enumerate(self.param_groups):
            lines.append(f"Parameter Group {i}")
            for k in sorted(k for k in g if k != "params"):
                lines.append(f"    {k}: {g[k]}")
        lines.append(")")
        return "\n".join(lines)
