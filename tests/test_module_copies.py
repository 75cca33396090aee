"""Pickling and copying of parameters and modules: values bit for bit, structure, fresh gradient
slots, and copies that are independent of their originals."""

import copy
import pickle

import ml_dtypes
import numpy as np
import pytest

norva = pytest.importorskip("norva")
from norva import Tensor, nn, optim  # noqa: E402

F = nn.functional
RAW = {"f32": np.uint32, "f16": np.uint16, "bf16": np.uint16, "bool": np.uint8}
NP = {"f32": np.float32, "f16": np.float16, "bf16": ml_dtypes.bfloat16, "bool": np.bool_}
COPIES = {
    "pickle": lambda x: pickle.loads(pickle.dumps(x)),
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
}


def bits(t):
    return np.ascontiguousarray(np.asarray(t)).view(RAW[t.dtype])


def encodings(dtype, shape=(3, 5)):
    """Random encodings of `dtype`, NaN payloads, infinities and signed zeros included."""
    rng = np.random.default_rng(7)
    if dtype == "bool":
        return Tensor(rng.integers(0, 2, shape).astype(bool), dtype="bool")
    raw = rng.integers(0, 2 ** (8 * np.dtype(RAW[dtype]).itemsize), shape, dtype=np.uint64)
    return Tensor(raw.astype(RAW[dtype]).view(NP[dtype]), dtype=dtype)


@pytest.mark.parametrize("how", COPIES)
@pytest.mark.parametrize("dtype, requires_grad", [("f32", True), ("f16", True), ("bf16", True), ("bool", False),
                                                  ("f32", False)])
def test_parameter_copies_keep_values_type_and_flag(how, dtype, requires_grad):
    p = nn.Parameter(encodings(dtype), requires_grad=requires_grad)
    p.note = ["kept"]
    q = COPIES[how](p)
    assert type(q) is nn.Parameter and q is not p
    assert (q.dtype, q.shape, q.requires_grad) == (p.dtype, p.shape, p.requires_grad)
    np.testing.assert_array_equal(bits(q), bits(p))
    assert q.note == ["kept"]
    assert (q.note is p.note) == (how == "copy")


@pytest.mark.parametrize("how", COPIES)
def test_a_copied_parameter_is_a_fresh_leaf_with_its_own_value(how):
    p = nn.Parameter(Tensor([1.0, 2.0, 3.0]))
    (p * p).sum().backward()  # p now holds a gradient
    q = COPIES[how](p)
    assert q.grad() is None
    (q * 3.0).sum().backward()
    np.testing.assert_array_equal(q.grad(), [3.0, 3.0, 3.0])
    np.testing.assert_array_equal(p.grad(), [2.0, 4.0, 6.0])  # the original's gradient is its own
    optim.SGD([p], lr=1.0).step()  # replaces p's value only
    np.testing.assert_array_equal(np.asarray(p), [-1.0, -2.0, -3.0])
    np.testing.assert_array_equal(np.asarray(q), [1.0, 2.0, 3.0])
    optim.SGD([q], lr=1.0).step()
    np.testing.assert_array_equal(np.asarray(q), [-2.0, -1.0, 0.0])
    np.testing.assert_array_equal(np.asarray(p), [-1.0, -2.0, -3.0])


class Tied(nn.Module):
    """A module whose head shares the embedding's weight, with a buffer and a plain attribute."""

    def __init__(self):
        super().__init__()
        self.emb = nn.Embedding(6, 4)
        self.body = nn.Sequential(nn.Linear(4, 4), nn.GELU(), nn.LayerNorm(4), nn.Dropout(0.0))
        self.head = nn.Linear(4, 6, bias=False)
        self.head.weight = self.emb.weight
        self.register_buffer("scale", Tensor([0.5]))
        self.label = "tied"

    def forward(self, idx):
        return self.head(self.body(self.emb(idx)) * self.scale)


def state_bits(m):
    return {k: bits(v) for k, v in m.state_dict().items()}


@pytest.mark.parametrize("how", ["pickle", "deepcopy"])
def test_deep_copied_module_has_its_own_parameters(how):
    norva.random.seed(3)
    m = Tied().eval()
    idx = np.array([[0, 5, 2]])
    out = np.asarray(m(idx))
    c = COPIES[how](m)
    assert type(c) is Tied and c.label == "tied" and not c.training
    assert [type(x) for x in c.modules()] == [type(x) for x in m.modules()]
    assert list(c.state_dict()) == list(m.state_dict())
    for (name, a), b in zip(state_bits(m).items(), state_bits(c).values()):
        np.testing.assert_array_equal(a, b, err_msg=name)
    np.testing.assert_array_equal(np.asarray(c(idx)), out)
    assert c.head.weight is c.emb.weight  # ties survive the copy
    ids_m = {id(p) for p in m.parameters()}
    assert len(list(c.parameters())) == len(list(m.parameters()))
    assert not ids_m & {id(p) for p in c.parameters()}
    # Training the copy leaves the original as it was.
    before = state_bits(m)
    opt = optim.AdamW(c.parameters(), lr=0.1)
    F.cross_entropy(c(idx).reshape([3, 6]), np.array([1, 2, 3])).backward()
    opt.step()
    assert any((state_bits(c)[k] != before[k]).any() for k in before)
    for k, v in state_bits(m).items():
        np.testing.assert_array_equal(v, before[k], err_msg=k)
    assert all(p.grad() is None for p in m.parameters())


def test_shallow_copied_module_shares_its_parameters():
    m = Tied()
    c = copy.copy(m)
    assert c is not m and c.emb is m.emb
    assert [id(p) for p in c.parameters()] == [id(p) for p in m.parameters()]
