"""Parameter: the tensor whose value an optimizer replaces."""

from __future__ import annotations

from typing import Any, SupportsIndex

import norva_core as _core
from norva_core import Tensor

_train: Any = getattr(_core, "_train")


class Parameter(Tensor):
    """A tensor that is a trainable value of a model.

    It works wherever a tensor does. Unlike other tensors it is never recorded as a node of its
    own: each time it is read by a recording operation it joins the calling thread's current graph
    as a leaf (one per graph), so no new leaves are made by hand after a step. Gradients from
    ``backward()`` accumulate in the parameter itself, in binary32, until an optimizer step
    consumes them or ``zero_grad()`` clears them; ``grad()`` returns them as a float32 NumPy array
    (or None). Its value changes only through an optimizer or ``Module.load_state_dict`` /
    ``Module.astype``; values read before (arrays, views, results) keep theirs.
    """

    # Hashed by identity, as optimizer state is keyed by parameter (== stays element-wise).
    __hash__ = object.__hash__  # type: ignore[assignment]

    def __new__(cls, data: Any, requires_grad: bool = True) -> Parameter:
        if not isinstance(data, Tensor):
            data = Tensor(data)
        return _train.make_parameter(cls, data, bool(requires_grad))  # type: ignore[no-any-return]

    def __reduce_ex__(self, protocol: SupportsIndex, /) -> tuple[Any, ...]:
        """Pickles (and, through it, copies) as ``type(self)(values, requires_grad)`` with the
        instance dict as state: the values as a plain tensor, so an unpickled or copied parameter
        is a fresh one (its own gradient slot, empty; no tie to any graph). A shallow copy shares
        the elements until either parameter's value is replaced, which never changes the other."""
        return type(self), (self.detach(), self.requires_grad), self.__dict__ or None

    def __reduce__(self) -> tuple[Any, ...]:
        return self.__reduce_ex__(2)

    def __repr__(self) -> str:
        return "Parameter containing:\n" + Tensor.__repr__(self)

    def zero_grad(self) -> None:
        """Clears the accumulated gradient."""
        _train.zero_grad(self)
