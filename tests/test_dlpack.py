"""DLPack in both directions: __dlpack__/__dlpack_device__ hand a tensor's elements to NumPy and
PyTorch without a copy, and Tensor.from_dlpack copies a CPU producer's elements into a new
tensor. The capsules are also read field by field through the documented DLPack structures."""

import ctypes
import gc
import json
import os
import re

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

from helpers import (
    ALL_DTYPES,
    VIEWS,
    NP_DTYPE,
    assert_tensor_equal,
    assert_values_equal,
    layout_tensor,
    row_major_strides,
    run_python,
    single_operands,
)
from norva_core import Tensor

try:
    import torch
except ImportError:
    torch = None
needs_torch = pytest.mark.skipif(torch is None, reason="PyTorch is not installed")

try:
    import _norva_testing as testing
except ImportError:
    testing = None
needs_testing = pytest.mark.skipif(testing is None, reason="the private test module is not built")

# NumPy reads bfloat16 DLPack tensors (as the registered bfloat16 type) from version 2.5 on.
NUMPY_READS_BF16 = np.lib.NumpyVersion(np.__version__) >= "2.5.0"
# A negative step makes a view with negative strides, once tensors have views.
HAS_VIEWS = hasattr(Tensor, "__getitem__")
needs_views = pytest.mark.skipif(not HAS_VIEWS, reason="tensors have no reversing views yet")

CPU = (1, 0)
TYPE_CODE = {"f32": (2, 32), "f16": (2, 16), "bf16": (4, 16), "bool": (6, 8)}


# ---- the documented structures, to read what a capsule holds ----


class DLDevice(ctypes.Structure):
    _fields_ = [("device_type", ctypes.c_int32), ("device_id", ctypes.c_int32)]


class DLDataType(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]


class DLTensor(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("device", DLDevice), ("ndim", ctypes.c_int32),
                ("dtype", DLDataType), ("shape", ctypes.POINTER(ctypes.c_int64)),
                ("strides", ctypes.POINTER(ctypes.c_int64)), ("byte_offset", ctypes.c_uint64)]


class DLManagedTensor(ctypes.Structure):
    _fields_ = [("dl_tensor", DLTensor), ("manager_ctx", ctypes.c_void_p), ("deleter", ctypes.c_void_p)]


class DLManagedTensorVersioned(ctypes.Structure):
    _fields_ = [("major", ctypes.c_uint32), ("minor", ctypes.c_uint32), ("manager_ctx", ctypes.c_void_p),
                ("deleter", ctypes.c_void_p), ("flags", ctypes.c_uint64), ("dl_tensor", DLTensor)]


READ_ONLY, IS_COPIED = 1, 2

_name = ctypes.pythonapi.PyCapsule_GetName
_name.restype, _name.argtypes = ctypes.c_char_p, [ctypes.py_object]
_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_pointer.restype, _pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]


def capsule_name(capsule) -> str:
    return _name(capsule).decode()


def managed(capsule):
    """The managed tensor inside an unused capsule. The capsule stays its owner: keep a reference
    to the capsule while reading it."""
    name = capsule_name(capsule)
    kind = DLManagedTensorVersioned if name == "dltensor_versioned" else DLManagedTensor
    return kind.from_address(_pointer(capsule, name.encode()))


def described(dl: DLTensor):
    shape = [dl.shape[i] for i in range(dl.ndim)]
    strides = [dl.strides[i] for i in range(dl.ndim)]
    return shape, strides


def data_address(t: Tensor) -> int:
    return np.asarray(t).__array_interface__["data"][0]


# ---- export ----


def steps_back(t: Tensor) -> bool:
    return any(s < 0 and e > 1 for s, e in zip(t.strides, t.shape))


@given(single_operands(dtypes=ALL_DTYPES, max_dims=4, max_side=4), st.sampled_from(VIEWS))
def test_versioned_capsule_describes_the_tensor_in_place(operand, view):
    dtype, x, perm = operand
    t = layout_tensor(x, dtype, perm, view=view)
    capsule = t.__dlpack__(max_version=(1, 0))
    assert capsule_name(capsule) == "dltensor_versioned"
    m = managed(capsule)
    assert (m.major, m.minor) == (1, 0)
    dl = m.dl_tensor
    assert (dl.device.device_type, dl.device.device_id) == CPU
    assert (dl.dtype.code, dl.dtype.bits, dl.dtype.lanes) == (*TYPE_CODE[dtype], 1)
    assert dl.byte_offset == 0
    assert m.deleter
    shape, strides = described(dl)
    assert shape == t.shape
    if steps_back(t):  # handed over as a dense copy, the consumer's own
        assert m.flags == IS_COPIED and all(s >= 0 for s in strides)
        if x.size:
            assert dl.data != data_address(t)
            copy = np.lib.stride_tricks.as_strided(
                np.frombuffer((ctypes.c_char * (x.size * x.itemsize)).from_address(dl.data), x.dtype),
                x.shape, [s * x.itemsize for s in strides])
            assert_values_equal(copy, x)
        else:
            assert dl.data is None
    else:
        assert m.flags == READ_ONLY  # shared, and nobody may write to a tensor's elements
        assert strides == t.strides
        assert (dl.data or 0) == (data_address(t) if x.size else 0)  # no address without elements


@pytest.mark.parametrize("max_version", [None, (0, 8), (0, 99)])
def test_consumers_before_dlpack_1_get_the_legacy_capsule(max_version):
    t = Tensor([[1.0, 2.0, 3.0]]).transpose(0, 1)
    capsule = t.__dlpack__() if max_version is None else t.__dlpack__(max_version=max_version)
    assert capsule_name(capsule) == "dltensor"
    dl = managed(capsule).dl_tensor
    assert described(dl) == ([3, 1], [1, 3]) and dl.data == data_address(t)


@pytest.mark.parametrize("max_version", [(1, 0), (1, 3), (2, 0)])
def test_copy_true_hands_over_a_flagged_private_copy(max_version):
    t = Tensor([[1.0, 2.0], [3.0, 4.0]]).transpose(0, 1)
    capsule = t.__dlpack__(max_version=max_version, copy=True)  # owns what managed() shows
    m = managed(capsule)
    assert m.flags == IS_COPIED  # the consumer's own: writable
    assert m.dl_tensor.data != data_address(t)
    a = np.from_dlpack(t, copy=True)
    assert a.flags.writeable and not np.shares_memory(a, np.asarray(t))
    a[0, 0] = 100.0
    assert t.tolist() == [[1.0, 3.0], [2.0, 4.0]]
    np.testing.assert_array_equal(a, [[100.0, 3.0], [2.0, 4.0]])


def test_export_arguments():
    t = Tensor([1.0, 2.0])
    assert t.__dlpack_device__() == CPU
    assert capsule_name(t.__dlpack__(stream=None, max_version=None, dl_device=CPU, copy=None)) == "dltensor"
    assert capsule_name(t.__dlpack__(dl_device=(1, 0), copy=False, max_version=(1, 1))) == "dltensor_versioned"
    with pytest.raises(BufferError):
        t.__dlpack__(dl_device=(2, 0))  # a CUDA device
    with pytest.raises(BufferError):
        t.__dlpack__(dl_device=(1, 1))
    with pytest.raises(ValueError) as e:
        t.__dlpack__(stream=1)  # the CPU has no streams
    assert e.value.__notes__ == ["while processing 'stream'"]
    with pytest.raises(TypeError):
        t.__dlpack__(None)  # keyword-only
    with pytest.raises(TypeError):
        t.__dlpack__(max_version=1)
    with pytest.raises(TypeError):
        t.__dlpack__(dl_device="cpu")
    with pytest.raises(TypeError):
        t.__dlpack__(version=(1, 0))


@pytest.mark.parametrize("dtype", ALL_DTYPES)
def test_numpy_shares_the_elements(dtype):
    x = np.array([[1.5, 0.0, -2.0], [3.0, 4.0, 1e-3]], np.float32).astype(NP_DTYPE[dtype])
    t = Tensor(x, dtype=dtype).transpose(0, 1)
    if dtype == "bf16" and not NUMPY_READS_BF16:
        pytest.skip(f"NumPy {np.__version__} reads no bfloat16 DLPack tensor")
    a = np.from_dlpack(t)
    assert a.dtype == NP_DTYPE[dtype]
    assert_values_equal(a, x.T)
    assert np.shares_memory(a, np.asarray(t)) and a.strides == np.asarray(t).strides
    assert not a.flags.writeable  # NumPy honours the read-only flag
    del t
    gc.collect()
    assert_values_equal(a, x.T)  # the capsule's owner keeps the storage alive


@needs_views
@pytest.mark.parametrize("dtype", ALL_DTYPES)
def test_stepped_views_are_shared_with_their_strides(dtype):
    x = np.arange(60, dtype=np.float32).reshape(3, 4, 5).astype(NP_DTYPE[dtype])
    t = Tensor(x, dtype=dtype)
    v = t[::2, 1:, 1::3]
    capsule = v.__dlpack__(max_version=(1, 0))
    m = managed(capsule)
    assert m.flags == READ_ONLY
    assert described(m.dl_tensor) == (v.shape, v.strides) and m.dl_tensor.data == data_address(v)
    if dtype != "bf16" or NUMPY_READS_BF16:
        a = np.from_dlpack(v)
        assert_values_equal(a, x[::2, 1:, 1::3])
        assert np.shares_memory(a, np.asarray(t))


def test_an_unconsumed_capsule_keeps_and_then_releases_the_storage():
    t = Tensor(np.arange(6.0, dtype=np.float32))
    capsule = t.__dlpack__(max_version=(1, 0))
    address = data_address(t)
    del t
    gc.collect()
    dl = managed(capsule).dl_tensor
    assert dl.data == address
    assert list((ctypes.c_float * 6).from_address(dl.data)) == [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]
    del capsule  # the capsule's destructor calls the deleter (the sanitizer run checks the memory)


@needs_views
@pytest.mark.parametrize("max_version", [None, (1, 0)])
def test_negative_strides_are_handed_over_as_a_copy(max_version):
    t = Tensor(np.arange(6.0).reshape(2, 3))[:, ::-1]
    assert any(s < 0 for s in t.strides)
    capsule = t.__dlpack__(max_version=max_version)
    m = managed(capsule)
    assert all(s >= 0 for s in described(m.dl_tensor)[1])
    if max_version:
        assert m.flags == IS_COPIED
    a = np.from_dlpack(t)
    np.testing.assert_array_equal(a, np.arange(6.0).reshape(2, 3)[:, ::-1])
    assert not np.shares_memory(a, np.asarray(t))
    with pytest.raises(BufferError):
        t.__dlpack__(copy=False)
    with pytest.raises(BufferError):
        np.from_dlpack(t, copy=False)


# ---- PyTorch as the consumer ----


@needs_torch
@pytest.mark.parametrize("dtype", ALL_DTYPES)
def test_pytorch_shares_the_elements(dtype):
    x = np.array([[1.5, 0.0, -2.0], [3.0, 4.0, 1e-3]], np.float32).astype(NP_DTYPE[dtype])
    t = Tensor(x, dtype=dtype).transpose(0, 1)
    p = torch.from_dlpack(t)
    assert p.dtype == {"f32": torch.float32, "f16": torch.float16, "bf16": torch.bfloat16, "bool": torch.bool}[dtype]
    assert p.data_ptr() == data_address(t)
    assert list(p.shape) == t.shape and list(p.stride()) == t.strides
    expected = x.T.astype(np.float32) if dtype != "bool" else x.T
    got = p.float().numpy() if dtype != "bool" else p.numpy()
    np.testing.assert_array_equal(got, expected)
    del t
    gc.collect()
    np.testing.assert_array_equal(p.float().numpy() if dtype != "bool" else p.numpy(), expected)


@needs_torch
@pytest.mark.parametrize("dtype", ["f32", "f16", "bool"])  # PyTorch converts no bfloat16 array
def test_pytorch_converts_tensors_as_array_likes(dtype):
    x = np.array([[1.0, 0.0, 2.5]]).astype(NP_DTYPE[dtype])
    t = Tensor(x, dtype=dtype)
    for p in (torch.tensor(t), torch.as_tensor(t)):
        np.testing.assert_array_equal(p.numpy(), x)
        assert p.numpy().dtype == x.dtype


@needs_torch
@needs_views
def test_pytorch_gets_a_copy_of_negative_strides():
    t = Tensor([1.0, 2.0, 3.0])[::-1]
    p = torch.from_dlpack(t)  # PyTorch would abort the process on negative strides
    assert p.tolist() == [3.0, 2.0, 1.0] and p.data_ptr() != data_address(t)


# ---- import: Tensor.from_dlpack ----


@given(single_operands(dtypes=ALL_DTYPES, max_dims=4, max_side=4), st.sampled_from(VIEWS))
def test_round_trip_through_dlpack(operand, view):
    dtype, x, perm = operand
    t = layout_tensor(x, dtype, perm, view=view)
    u = Tensor.from_dlpack(t)
    assert_tensor_equal(u, x, dtype)
    assert not u.requires_grad
    if x.size:
        assert not np.shares_memory(np.asarray(u), np.asarray(t))  # one copy


@pytest.mark.parametrize("dtype", ALL_DTYPES)
def test_from_numpy_arrays_of_any_layout(dtype):
    base = np.arange(24, dtype=np.float32).reshape(2, 3, 4).astype(NP_DTYPE[dtype])
    if dtype == "bf16" and not NUMPY_READS_BF16:
        pytest.skip(f"NumPy {np.__version__} exports no bfloat16 DLPack tensor")
    for a in (base, base[:, ::-1, ::2], base.transpose(2, 0, 1), base[1:, 1, ::-3], base[0, 0, 0, ...], base[:, :0]):
        t = Tensor.from_dlpack(a)
        assert_tensor_equal(t, a, dtype)
        assert t.strides == row_major_strides(a.shape)  # a fresh row-major storage
    src = base.copy()
    t = Tensor.from_dlpack(src)
    src[...] = 0  # the tensor holds a copy
    assert_tensor_equal(t, base, dtype)


@needs_torch
@pytest.mark.parametrize("dtype", ALL_DTYPES)
def test_from_pytorch_tensors(dtype):
    tdtype = {"f32": torch.float32, "f16": torch.float16, "bf16": torch.bfloat16, "bool": torch.bool}[dtype]
    base = (torch.arange(24.0) - 5).reshape(2, 3, 4).to(tdtype)
    for p in (base, base[:, 1:, 1::2].transpose(0, 2), base[1], base.flip(1), base[0, 0, 0], base[:, :0]):
        expected = p.float().numpy() if dtype != "bool" else p.numpy()
        t = Tensor.from_dlpack(p)
        assert_tensor_equal(t, expected.astype(NP_DTYPE[dtype]), dtype)


@needs_torch
@pytest.mark.parametrize("tdtype", ["float64", "int64", "int8", "uint8", "complex64"])
def test_other_pytorch_element_types_are_refused(tdtype):
    with pytest.raises(TypeError) as e:
        Tensor.from_dlpack(torch.zeros(3, dtype=getattr(torch, tdtype)))
    assert str(e.value) == f"from_dlpack() takes float32, float16, bfloat16 and bool elements, not {tdtype}"


@pytest.mark.parametrize("array,name", [(np.zeros(2), "float64"), (np.zeros(2, np.int32), "int32"),
                                        (np.zeros(2, np.uint16), "uint16"), (np.zeros(2, np.complex64), "complex64")])
def test_other_numpy_element_types_are_refused(array, name):
    with pytest.raises(TypeError) as e:
        Tensor.from_dlpack(array)
    assert str(e.value) == f"from_dlpack() takes float32, float16, bfloat16 and bool elements, not {name}"


def test_from_dlpack_needs_a_producer():
    for obj in ([1.0, 2.0], 3.0, None, "text"):
        with pytest.raises(TypeError, match="needs a DLPack producer"):
            Tensor.from_dlpack(obj)
    with pytest.raises(TypeError):
        Tensor.from_dlpack()

    class NotACapsule:
        def __dlpack__(self, **kwargs):
            return [1.0]

    with pytest.raises(TypeError, match="not a DLPack capsule"):
        Tensor.from_dlpack(NotACapsule())

    class OnAnotherDevice:
        def __dlpack__(self, **kwargs):
            raise AssertionError("not asked for a capsule from another device")

        def __dlpack_device__(self):
            return (2, 0)

    with pytest.raises(BufferError, match=r"device \(2, 0\)"):
        Tensor.from_dlpack(OnAnotherDevice())


def test_capsules_are_taken_once():
    t = Tensor([1.0, 2.0])
    capsule = t.__dlpack__(max_version=(1, 0))
    assert_tensor_equal(Tensor.from_dlpack(capsule), np.array([1.0, 2.0], np.float32))
    assert capsule_name(capsule) == "used_dltensor_versioned"
    with pytest.raises(ValueError, match="consumed only once"):
        Tensor.from_dlpack(capsule)
    legacy = t.__dlpack__()
    assert_tensor_equal(Tensor.from_dlpack(legacy), np.array([1.0, 2.0], np.float32))
    assert capsule_name(legacy) == "used_dltensor"


def test_producers_without_max_version_are_asked_again():
    calls = []

    class Legacy:
        def __init__(self, t):
            self.t = t

        def __dlpack__(self, stream=None):
            calls.append(stream)
            return self.t.__dlpack__()

        def __dlpack_device__(self):
            return self.t.__dlpack_device__()

    assert_tensor_equal(Tensor.from_dlpack(Legacy(Tensor([[5.0]], dtype="f16"))), np.array([[5.0]], np.float16))
    assert calls == [None]


# ---- import from a producer of any layout, version, device and type (the test module's) ----


@needs_testing
class TestCraftedProducers:
    def taken(self, *args, **kwargs):
        """Imports a crafted capsule; returns the result (or exception) and how many of the
        producer's tensors were released meanwhile."""
        before = testing.dlpack_deleted()
        capsule = testing.dlpack_capsule(*args, **kwargs)
        try:
            result = Tensor.from_dlpack(capsule)
        except Exception as e:  # noqa: BLE001 - compared by the caller
            result = e
        released = testing.dlpack_deleted() - before
        del capsule
        gc.collect()
        assert testing.dlpack_deleted() - before == released  # and never again by the capsule
        return result, released

    @pytest.mark.parametrize("versioned", [True, False])
    def test_strides_and_byte_offset(self, versioned):
        buf = np.arange(40, dtype=np.float32)
        cases = [
            ([2, 3], None, 0, buf[:6].reshape(2, 3)),  # no strides: row-major
            ([2, 3], [3, 1], 16, buf[4:10].reshape(2, 3)),
            ([3, 2], [1, 5], 4, np.lib.stride_tricks.as_strided(buf[1:], (3, 2), (4, 20))),
            ([2, 3], [-10, -2], 4 * 30, np.lib.stride_tricks.as_strided(buf[30:], (2, 3), (-40, -8))),
            ([4], [0], 8, np.full(4, 2.0, np.float32)),  # a broadcast axis
            ([2, 0, 3], [5, 7, 1], 0, np.zeros((2, 0, 3), np.float32)),
            ([], [], 36, np.array(9.0, np.float32)),
        ]
        for shape, strides, offset, expected in cases:
            result, released = self.taken(buf, shape, strides, offset, 2, 32, versioned=versioned)
            assert_tensor_equal(result, expected, "f32")
            assert released == 1

    def test_bool_bytes_are_normalised(self):
        raw = np.array([0, 1, 2, 255, 128, 0], np.uint8)
        result, released = self.taken(raw, [6], None, 0, 6, 8)
        assert_tensor_equal(result, raw != 0, "bool")
        assert_tensor_equal(result == Tensor([True] * 6, dtype="bool"), raw != 0, "bool")
        assert released == 1

    @pytest.mark.parametrize("dtype", ALL_DTYPES)
    def test_every_element_type(self, dtype):
        x = np.array([1.0, -0.0, np.inf, np.nan, 65504.0]).astype(NP_DTYPE[dtype])
        result, _ = self.taken(x, [5], None, 0, *TYPE_CODE[dtype])
        assert_tensor_equal(result, x, dtype)

    def test_refusals_release_the_tensor(self):
        buf = np.zeros(4, np.float32)
        refusals = [
            (dict(major=2), BufferError, "reads DLPack major version 1, not version 2.0"),
            (dict(device_type=2), BufferError, r"CPU only; the data is on DLPack device \(2, 0\)"),
            (dict(code=2, bits=64), TypeError, "not float64"),
            (dict(code=0, bits=32), TypeError, "not int32"),
            (dict(code=4, bits=32), TypeError, "not bfloat32"),
            (dict(code=6, bits=1), TypeError, "not bool1"),
            (dict(code=99, bits=8), TypeError, "not DLPack type code 99 of 8 bits"),
        ]
        for changes, kind, message in refusals:
            args = dict(array=buf, shape=[4], strides=None, offset=0, code=2, bits=32) | changes
            result, released = self.taken(**args)
            assert isinstance(result, kind), (changes, result)
            assert re.search(message, str(result)), (changes, str(result))
            assert released == 1, changes

    def test_a_negative_extent_is_refused(self):
        result, released = self.taken(np.zeros(4, np.float32), [-1], None, 0, 2, 32)
        assert isinstance(result, BufferError) and released == 1


def test_deleters_may_run_on_any_thread_without_the_interpreter_lock():
    # A consumer may release an exported tensor from a thread of its own that does not hold the
    # interpreter lock (ctypes lets go of it for the call): the deleter touches no Python object.
    run_python("""
        import ctypes
        from norva_core import Tensor
        capsule = Tensor([1.0, 2.0]).__dlpack__(max_version=(1, 0))
        get = ctypes.pythonapi.PyCapsule_GetPointer
        get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
        address = get(capsule, b"dltensor_versioned")
        rename = ctypes.pythonapi.PyCapsule_SetName
        rename.argtypes = [ctypes.py_object, ctypes.c_char_p]
        used = b"used_dltensor_versioned"  # the capsule keeps a pointer to its name: keep it alive
        rename(capsule, used)  # taken: the capsule no longer releases the tensor
        deleter = ctypes.CFUNCTYPE(None, ctypes.c_void_p)(ctypes.c_void_p.from_address(address + 16).value)
        import threading
        done = threading.Event()
        def release():  # on a thread of its own, without the interpreter lock held by it
            deleter(address)
            done.set()
        threading.Thread(target=release).start()
        done.wait()
        del capsule  # before its name goes
        print("ok")
    """)


# Every refusal of Tensor.from_dlpack after the capsule was taken, with a producer whose deleter
# runs Python code (a ctypes callback): the refusal's own exception must reach the caller, the
# deleter must run exactly once. In a fresh interpreter: calling Python
# with an exception set may abort a debug build.
_DELETER_WITH_PENDING_ERROR = """
import ctypes, json, sys
import numpy as np
import _norva_testing as testing
from norva_core import Tensor
from test_dlpack import DLManagedTensor, DLManagedTensorVersioned

seen = []
DELETER = ctypes.CFUNCTYPE(None, ctypes.c_void_p)


def python_deleter(original):
    def deleter(address):
        seen.append(sum(range(3)))  # Python code, run with whatever exception is set
        original(address)
    return DELETER(deleter)


pointer = ctypes.pythonapi.PyCapsule_GetPointer
pointer.restype, pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
results = {}
keep = []
for name, kwargs, edit in json.loads(sys.argv[1]):
    versioned = kwargs.get("versioned", True)
    args = dict(array=np.zeros(4, np.float32), shape=[4], strides=None, offset=0, code=2, bits=32) | kwargs
    capsule = testing.dlpack_capsule(**args)
    kind, cname = (DLManagedTensorVersioned, b"dltensor_versioned") if versioned else (DLManagedTensor, b"dltensor")
    m = kind.from_address(pointer(capsule, cname))
    callback = python_deleter(DELETER(m.deleter))
    keep.append(callback)
    m.deleter = ctypes.cast(callback, ctypes.c_void_p).value
    if edit == "null-shape":
        m.dl_tensor.shape = None
    elif edit == "null-data":
        m.dl_tensor.data = None
    elif edit == "negative-ndim":
        m.dl_tensor.ndim = -1
    before, calls = testing.dlpack_deleted(), len(seen)
    try:
        Tensor.from_dlpack(capsule)
        outcome = "no error"
    except BaseException as e:
        outcome = type(e).__name__ + ": " + str(e)
    results[name] = [outcome, testing.dlpack_deleted() - before, seen[calls:]]
print(json.dumps(results))
"""

_REFUSALS = [
    ("major-2", dict(major=2), None, "BufferError", "DLPack major version 1, not version 2.0"),
    ("device-2", dict(device_type=2), None, "BufferError", "the data is on DLPack device (2, 0)"),
    ("float64", dict(code=2, bits=64), None, "TypeError", "not float64"),
    ("int32", dict(code=0, bits=32), None, "TypeError", "not int32"),
    ("bfloat32", dict(code=4, bits=32), None, "TypeError", "not bfloat32"),
    ("bool1", dict(code=6, bits=1), None, "TypeError", "not bool1"),
    ("code-99", dict(code=99, bits=8), None, "TypeError", "not DLPack type code 99 of 8 bits"),
    ("legacy-float64", dict(code=2, bits=64, versioned=False), None, "TypeError", "not float64"),
    ("negative-extent", dict(shape=[-1]), None, "BufferError", "negative extent -1"),
    ("too-large", dict(shape=[2**62, 4]), None, "ValueError", "shape too large"),
    ("null-shape", {}, "null-shape", "BufferError", "has no valid shape"),
    ("negative-ndim", {}, "negative-ndim", "BufferError", "has no valid shape"),
    ("null-data", {}, "null-data", "BufferError", "has no data pointer"),
    ("legacy-null-data", dict(versioned=False), "null-data", "BufferError", "has no data pointer"),
]


@needs_testing
def test_refusals_keep_their_exception_across_a_python_deleter():
    cases = [[name, kwargs, edit] for name, kwargs, edit, _, _ in _REFUSALS] + [["accepted", {}, None]]
    out = run_python(_DELETER_WITH_PENDING_ERROR, args=[json.dumps(cases)])
    results = json.loads(out.strip().splitlines()[-1])
    for name, _, _, kind, message in _REFUSALS:
        outcome, released, seen = results[name]
        assert outcome.startswith(kind + ": ") and message in outcome, (name, outcome)
        assert released == 1 and seen == [3], (name, released, seen)
    assert results["accepted"] == ["no error", 1, [3]]
