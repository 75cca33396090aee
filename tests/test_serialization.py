"""Pickling and copying of tensors, and safetensors files: values bit for bit in every element
type, views, requires_grad as a new leaf, the pickled form, subclasses, and PyTorch's files."""

import copy
import pickle
import pickletools
import threading

import ml_dtypes
import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import norva_core as nc
from norva_core import Tensor

norva = pytest.importorskip("norva")
RAW = {"f32": np.uint32, "f16": np.uint16, "bf16": np.uint16, "bool": np.uint8}
NP = {"f32": np.float32, "f16": np.float16, "bf16": ml_dtypes.bfloat16, "bool": np.bool_}


def encodings(dtype, shape=(4, 6)):
    """Random encodings, NaN payloads, infinities and signed zeros included."""
    n = int(np.prod(shape))
    rng = np.random.default_rng(len(dtype))
    if dtype == "bool":
        return Tensor(rng.integers(0, 2, n).astype(bool).reshape(shape), dtype="bool")
    raw = rng.integers(0, 2 ** (8 * np.dtype(RAW[dtype]).itemsize), n, dtype=np.uint64)
    a = raw.astype(RAW[dtype]).view(NP[dtype]).reshape(shape)
    return Tensor(a, dtype=dtype)


def bits(t):
    a = np.ascontiguousarray(np.asarray(t))
    return a.view(RAW[t.dtype])


def same(a, b):
    assert type(b) is Tensor
    assert a.dtype == b.dtype and a.shape == b.shape and a.requires_grad == b.requires_grad
    np.testing.assert_array_equal(bits(a), bits(b))


DTYPES = ["f32", "f16", "bf16", "bool"]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_round_trips_bit_for_bit(dtype, protocol):
    x = encodings(dtype)
    same(x, pickle.loads(pickle.dumps(x, protocol=protocol)))


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("view", [
    lambda x: x.transpose(0, 1), lambda x: x[1:, ::2], lambda x: x[::-1, 3], lambda x: x[2, 1],
    lambda x: x[:0], lambda x: x.reshape([2, 12])[:, 5:],
])
def test_views_pickle_and_copy_their_values(dtype, view):
    v = view(encodings(dtype))
    for copied in (pickle.loads(pickle.dumps(v)), copy.deepcopy(v), copy.copy(v)):
        same(v, copied)


def test_the_pickled_form_names_only_the_public_rebuild_function():
    x = Tensor(np.arange(6, dtype=np.float32).reshape(2, 3), dtype="bf16", requires_grad=True)
    globals_ = [arg for op, arg, _ in pickletools.genops(pickle.dumps(x, protocol=4))
                if op.name in ("STACK_GLOBAL", "GLOBAL", "SHORT_BINUNICODE", "BINUNICODE")]
    assert "numpy" not in " ".join(map(str, globals_))
    fn, args = x.__reduce_ex__(2)
    assert fn is nc._rebuild_tensor and fn.__module__ == "norva_core"
    assert args == (np.asarray(x).tobytes(), "bf16", (2, 3), True)
    assert x.__reduce__() == (fn, args)
    same(x, fn(*args))


def test_unpickled_tensor_requiring_gradients_is_a_new_leaf():
    x = Tensor([1.0, 2.0, 3.0], requires_grad=True)
    y = x * 2.0  # not a leaf: its copy is a leaf holding its values
    for t in (x, y):
        for u in (pickle.loads(pickle.dumps(t)), copy.deepcopy(t)):
            assert u.requires_grad
            (u * u).sum().backward()
            np.testing.assert_array_equal(np.asarray(u.grad()), 2 * np.asarray(t))
    # The original graph is untouched: x still differentiates through y.
    y.sum().backward()
    np.testing.assert_array_equal(np.asarray(x.grad()), [2, 2, 2])


def test_unpickling_on_another_thread_makes_a_leaf_of_that_thread():
    data = pickle.dumps(Tensor([1.0, -2.0], requires_grad=True))
    out = {}

    def work():
        u = pickle.loads(data)
        (u * 3.0).sum().backward()
        out["grad"] = np.asarray(u.grad())

    th = threading.Thread(target=work)
    th.start()
    th.join()
    np.testing.assert_array_equal(out["grad"], [3.0, 3.0])


def test_shallow_copy_shares_the_value_and_node():
    x = Tensor([1.0, 2.0], requires_grad=True)
    c = copy.copy(x)
    assert c is not x and c.requires_grad
    (c * 5.0).sum().backward()
    # The same node: x's gradient is what c's use produced.
    np.testing.assert_array_equal(np.asarray(x.grad()), [5.0, 5.0])


def test_deepcopy_copies_the_elements_and_keeps_shared_references():
    x = encodings("f32")
    d = copy.deepcopy({"a": x, "b": [x, x]})
    assert d["a"] is d["b"][0] is d["b"][1] and d["a"] is not x
    same(x, d["a"])
    assert np.shares_memory(np.asarray(copy.copy(x)), np.asarray(x))
    assert not np.shares_memory(np.asarray(d["a"]), np.asarray(x))


@pytest.mark.parametrize("args, exc", [
    ((b"\0" * 3, "f32", (1,), False), ValueError),
    ((b"\0" * 4, "f64", (1,), False), ValueError),
    (("abcd", "f32", (1,), False), TypeError),
    ((b"\0" * 4, "f32", (1,), 1), TypeError),
    ((b"\0" * 4, "f32", (-1,), False), OverflowError),
])
def test_rebuild_checks_its_arguments(args, exc):
    with pytest.raises(exc):
        nc._rebuild_tensor(*args)


def test_rebuild_normalises_bool_bytes():
    t = nc._rebuild_tensor(bytes([0, 1, 2, 255]), "bool", (4,), False)
    np.testing.assert_array_equal(np.asarray(t).view(np.uint8), [0, 1, 1, 1])


# ---- safetensors files ----


@pytest.fixture(autouse=True)
def _needs_safetensors(request):
    if "tmp_path" in request.fixturenames:
        pytest.importorskip("safetensors")


@pytest.mark.parametrize("dtype", DTYPES)
def test_save_and_load_round_trip_bit_for_bit(tmp_path, dtype):
    x = encodings(dtype, (3, 5, 2))
    tensors = {"x": x, "t": x.transpose(0, 2), "s": x[1, ::2], "e": x[:0], "scalar": x[0, 0, 0]}
    path = tmp_path / "m.safetensors"
    norva.save_file(tensors, path)
    loaded = norva.load_file(str(path))
    assert set(loaded) == set(tensors)
    for name, t in tensors.items():
        same(t, loaded[name])


def test_loaded_tensors_do_not_require_gradients(tmp_path):
    norva.save_file({"w": Tensor([1.0], requires_grad=True)}, tmp_path / "w.safetensors")
    assert not norva.load_file(tmp_path / "w.safetensors")["w"].requires_grad


@pytest.mark.parametrize("tensors, exc", [
    ([Tensor([1.0])], TypeError),
    ({1: Tensor([1.0])}, TypeError),
    ({"a": np.ones(2)}, TypeError),
])
def test_save_file_argument_errors(tmp_path, tensors, exc):
    with pytest.raises(exc):
        norva.save_file(tensors, tmp_path / "x.safetensors")


def test_load_file_refuses_unsupported_element_types(tmp_path):
    import safetensors.numpy

    safetensors.numpy.save_file({"i": np.arange(3, dtype=np.int64)}, tmp_path / "i.safetensors")
    with pytest.raises(ValueError, match="I64"):
        norva.load_file(tmp_path / "i.safetensors")


def test_file_layout_is_the_documented_one(tmp_path):
    import json
    import struct

    x = Tensor([[1.0, 2.0]], dtype="bf16")
    norva.save_file({"x": x}, tmp_path / "x.safetensors")
    raw = (tmp_path / "x.safetensors").read_bytes()
    (n,) = struct.unpack("<Q", raw[:8])
    header = json.loads(raw[8:8 + n])
    assert header["x"] == {"dtype": "BF16", "shape": [1, 2], "data_offsets": [0, 4]}
    assert raw[8 + n:] == np.asarray(x).tobytes()


TORCH_DTYPES = {"f32": "float32", "f16": "float16", "bf16": "bfloat16", "bool": "bool"}


@pytest.mark.parametrize("dtype", DTYPES)
def test_pytorch_files_load_here_and_ours_load_there(tmp_path, dtype):
    torch = pytest.importorskip("torch")
    st_torch = pytest.importorskip("safetensors.torch")
    x = encodings(dtype, (4, 3))
    raw = torch.from_numpy(bits(x).astype(RAW[dtype]).view(
        {"f32": np.int32, "f16": np.int16, "bf16": np.int16, "bool": np.uint8}[dtype]).copy())
    tdt = getattr(torch, TORCH_DTYPES[dtype])
    tt = raw.view(tdt) if dtype != "bool" else raw.bool()
    st_torch.save_file({"w": tt, "wt": tt.t().contiguous()}, tmp_path / "torch.safetensors")
    loaded = norva.load_file(tmp_path / "torch.safetensors")
    same(x, loaded["w"])
    same(x.transpose(0, 1), loaded["wt"])
    norva.save_file({"w": x}, tmp_path / "ours.safetensors")
    back = st_torch.load_file(tmp_path / "ours.safetensors")["w"]
    assert back.dtype == tdt
    if dtype == "bool":
        assert torch.equal(back, tt)
    else:
        assert torch.equal(back.view(raw.dtype), raw)


@st.composite
def viewed(draw):
    """A tensor of random shape and element type, and a random basic view of it."""
    dtype = draw(st.sampled_from(DTYPES))
    shape = draw(hnp.array_shapes(min_dims=0, max_dims=4, min_side=0, max_side=5))
    x = encodings(dtype, shape)
    key = tuple(draw(st.sampled_from([slice(None), slice(None, None, -1), slice(1, None, 2), 0]))
                if extent > 0 else slice(None) for extent in shape)
    return x[key] if key else x


@given(viewed(), st.booleans())
@settings(max_examples=60, deadline=None)
def test_random_views_round_trip(v, rg):
    if rg and v.dtype != "bool":
        v = Tensor(v, dtype=v.dtype, requires_grad=True)[...]
    for copied in (pickle.loads(pickle.dumps(v)), copy.deepcopy(v)):
        same(v, copied)
