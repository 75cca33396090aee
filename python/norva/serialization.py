"""Saving tensors in the safetensors format.

A safetensors file is a JSON header (name -> element type, shape, byte range) followed by the raw
little-endian elements: loading one parses data only and runs no code from the file, so files
from anywhere may be loaded. (Pickle, which norva tensors also support, runs code named by the
file: never unpickle a file you do not trust.)

The files are written and parsed by the ``safetensors`` package's format layer
(``serialize_file``/``deserialize``); its NumPy helpers are not used because they do not know
bfloat16. float32, float16, bfloat16 and bool tensors round-trip bit for bit, and the files are
those PyTorch's safetensors support reads and writes (``F32``, ``F16``, ``BF16``, ``BOOL``).
"""

from __future__ import annotations

import os
from typing import Mapping

import numpy as np
from norva_core import Tensor, _rebuild_tensor

__all__ = ["save_file", "load_file"]

# norva's element type -> (safetensors' constructor name, its header code)
_TO_FILE = {
    "f32": ("float32", "F32"),
    "f16": ("float16", "F16"),
    "bf16": ("bfloat16", "BF16"),
    "bool": ("bool", "BOOL"),
}
_FROM_FILE = {code: dtype for dtype, (_, code) in _TO_FILE.items()}


def save_file(tensors: Mapping[str, Tensor], path: str | os.PathLike[str]) -> None:
    """Writes the tensors (a mapping of names to tensors) to `path` in the safetensors format.

    Each tensor's values are written in row-major order whatever its layout (a view or a
    transposed tensor gives its values); requires_grad is not stored.
    """
    import safetensors  # imported on use: `import norva` works without it

    if not isinstance(tensors, Mapping):
        raise TypeError(f"save_file expects a mapping of names to tensors, got {type(tensors).__name__}")
    arrays = []  # kept alive while the serializer reads their memory
    specs = {}
    for name, t in tensors.items():
        if not isinstance(name, str):
            raise TypeError(f"tensor names must be str, got {type(name).__name__}: {name!r}")
        if not isinstance(t, Tensor):
            raise TypeError(f"save_file expects tensors, but {name!r} is a {type(t).__name__}")
        a = np.asarray(t)  # the elements in place (a read-only view)
        if not a.flags.c_contiguous:
            a = a.copy(order="C")  # (not ascontiguousarray: it turns a 0-d array into a 1-d one)
        arrays.append(a)
        specs[name] = safetensors.TensorSpec(
            dtype=_TO_FILE[t.dtype][0], shape=list(a.shape), data_ptr=a.ctypes.data,
            data_len=a.nbytes)
    safetensors.serialize_file(specs, os.fspath(path))


def load_file(path: str | os.PathLike[str]) -> dict[str, Tensor]:
    """Reads the tensors of a safetensors file: a dict of names to new tensors (requires_grad
    False). Element types other than F32, F16, BF16 and BOOL raise ValueError."""
    import safetensors

    with open(path, "rb") as f:
        data = f.read()
    out = {}
    for name, entry in safetensors.deserialize(data):
        dtype = _FROM_FILE.get(entry["dtype"])
        if dtype is None:
            raise ValueError(
                f"tensor {name!r} has element type {entry['dtype']}, which norva does not support "
                "(F32, F16, BF16 and BOOL are)")
        out[name] = _rebuild_tensor(bytes(entry["data"]), dtype, tuple(entry["shape"]), False)
    return out
