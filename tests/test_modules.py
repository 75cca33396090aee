"""Modules and layers: registration, traversal, modes, state dicts, 16-bit models, and each
layer's forward pass, gradients and default initialisation."""

import numpy as np
import pytest

import norva
import norva_core
from norva import Tensor, nn, optim

F = nn.functional


class Block(nn.Module):
    def __init__(self):
        super().__init__()
        self.proj = nn.Linear(4, 3)
        self.scale = nn.Parameter(Tensor([2.0]))
        self.register_buffer("count", Tensor([0.0]))
        self.register_buffer("scratch", Tensor([1.0]), persistent=False)

    def forward(self, x):
        return self.proj(x) * self.scale


class Net(nn.Module):
    def __init__(self):
        super().__init__()
        self.first = Block()
        self.layers = nn.ModuleList([nn.Linear(3, 3), nn.Tanh()])
        self.shared = self.layers[0]  # the same module under a second name
        self.head = nn.Sequential(nn.ReLU(), nn.Linear(3, 2, bias=False))

    def forward(self, x):
        x = self.first(x)
        for layer in self.layers:
            x = layer(x)
        return self.head(x)


def test_the_package_re_exports_the_extension():
    assert norva.Tensor is norva_core.Tensor
    assert set(norva_core.__all__) <= set(norva.__all__)
    assert set(F.__all__) == set(norva_core.nn.functional.__all__)
    for name in norva_core.nn.functional.__all__:
        assert getattr(F, name) is getattr(norva_core.nn.functional, name)


def test_registration_and_traversal_use_dotted_names_and_count_shared_modules_once():
    net = Net()
    names = [n for n, _ in net.named_parameters()]
    assert names == ["first.scale", "first.proj.weight", "first.proj.bias", "layers.0.weight", "layers.0.bias",
                     "head.1.weight"]
    assert len(list(net.parameters())) == 6
    assert [n for n, _ in net.named_children()] == ["first", "layers", "shared", "head"]
    assert len(list(net.modules())) == 9
    assert [n for n, _ in net.named_buffers()] == ["first.count", "first.scratch"]
    assert list(net.state_dict()) == [names[0], "first.count", *names[1:]]
    assert "first.scratch" not in net.state_dict()
    net.eval()
    assert not any(m.training for m in net.modules())
    net.train()
    assert all(m.training for m in net.modules())
    assert net(Tensor(np.ones((5, 4)))).shape == [5, 2]
    Tensor.clear_graph()


def test_assignment_errors_and_replacement():
    m = Block()
    with pytest.raises(TypeError, match="parameter 'scale'"):
        m.scale = Tensor([1.0])
    m.scale = None
    assert "scale" not in dict(m.named_parameters())
    with pytest.raises(AttributeError):
        _ = m.missing

    class Early(nn.Module):
        def __init__(self):
            self.w = nn.Parameter([1.0])

    with pytest.raises(AttributeError, match="before Module.__init__"):
        Early()


def test_state_dict_round_trip_and_snapshot():
    a, b = Net(), Net()
    state = a.state_dict()
    before = {k: np.asarray(v).copy() for k, v in state.items()}
    assert all(not v.requires_grad for v in state.values())
    b.load_state_dict(state)
    for (k, p), q in zip(a.named_parameters(), b.parameters()):
        np.testing.assert_array_equal(np.asarray(p), np.asarray(q))
    x = Tensor(np.ones((2, 4)))
    F.mse_loss(a(x), Tensor(np.zeros((2, 2)))).backward()
    optim.SGD(a.parameters(), lr=0.5).step()
    for k, v in state.items():  # taken before the step: unchanged
        np.testing.assert_array_equal(np.asarray(v), before[k])


@pytest.mark.parametrize("edit, error, words", [
    (lambda s: s.pop("first.proj.bias"), KeyError, ["missing", "first.proj.bias"]),
    (lambda s: s.__setitem__("first.extra", Tensor([1.0])), KeyError, ["unexpected", "first.extra"]),
    (lambda s: (s.__setitem__("head.1.weight", Tensor(np.ones((3, 2)))),
                s.__setitem__("first.count", np.ones(2))), ValueError, ["head.1.weight", "(2, 3)", "first.count"]),
])
def test_load_state_dict_errors_list_the_names_and_change_nothing(edit, error, words):
    net, other = Net(), Net()
    state = other.state_dict()
    edit(state)
    before = {k: np.asarray(v).copy() for k, v in net.state_dict().items()}
    with pytest.raises(error) as info:
        net.load_state_dict(state)
    for w in words:
        assert w in str(info.value)
    for k, v in net.state_dict().items():
        np.testing.assert_array_equal(np.asarray(v), before[k])


def test_load_state_dict_not_strict_reports_what_it_skipped():
    net = Block()
    state = net.state_dict()
    state.pop("scale")
    state["extra"] = Tensor([1.0])
    assert net.load_state_dict(state, strict=False) == (["scale"], ["extra"])


def test_a_16_bit_model_trains_with_the_same_parameter_objects():
    model = nn.Sequential(nn.Linear(4, 8), nn.ReLU(), nn.Linear(8, 2))
    opt = optim.AdamW(model.parameters(), lr=1e-2)
    params = list(model.parameters())
    assert model.astype("bf16") is model
    assert all(a is b for a, b in zip(model.parameters(), params))
    assert all(p.dtype == "bf16" for p in model.parameters())
    x = Tensor(np.random.default_rng(0).normal(size=(16, 4)), dtype="bf16")
    y = np.arange(16) % 2
    first = None
    for _ in range(50):
        loss = F.cross_entropy(model(x), y)
        first = first if first is not None else float(loss)
        loss.backward()
        opt.step()
    assert float(loss) < first
    assert all(p.dtype == "bf16" for p in model.parameters())


def test_linear_forward_backward_and_initialisation():
    layer = nn.Linear(50, 40)
    w, b = np.asarray(layer.weight), np.asarray(layer.bias)
    assert w.shape == (40, 50) and b.shape == (40,)
    bound = 1 / np.sqrt(50)
    assert np.abs(w).max() <= bound and np.abs(b).max() <= bound
    assert np.std(w) == pytest.approx(bound / np.sqrt(3), rel=0.1)  # uniform, not a constant
    x = np.random.default_rng(0).normal(size=(3, 50)).astype(np.float32)
    y = layer(Tensor(x))
    np.testing.assert_allclose(np.asarray(y), x @ w.T + b, rtol=1e-5, atol=1e-6)
    (y * 1.0).sum().backward()
    np.testing.assert_allclose(layer.weight.grad(), np.ones((40, 3)) @ x, rtol=1e-5)
    np.testing.assert_allclose(layer.bias.grad(), np.full(40, 3.0))
    assert nn.Linear(3, 2, bias=False).bias is None
    Tensor.clear_graph()


def test_embedding_takes_indices_of_any_shape_and_adds_repeated_rows():
    emb = nn.Embedding(10, 3)
    table = np.asarray(emb.weight)
    assert np.std(table) > 0.3  # normal(0, 1)
    idx = np.array([[1, 2, 1], [0, 9, 1]])
    out = emb(idx)
    assert out.shape == [2, 3, 3]
    np.testing.assert_array_equal(np.asarray(out), table[idx])
    out.sum().backward()
    grad = emb.weight.grad()
    np.testing.assert_array_equal(grad[:, 0], [1, 3, 1, 0, 0, 0, 0, 0, 0, 1])
    with pytest.raises(TypeError, match="integers"):
        emb(np.array([0.5]))
    Tensor.clear_graph()


@pytest.mark.parametrize("module, fn", [(nn.ReLU(), F.relu), (nn.Tanh(), F.tanh), (nn.Sigmoid(), F.sigmoid)])
def test_activation_modules_call_their_functions(module, fn):
    x = Tensor(np.linspace(-3, 3, 13))
    np.testing.assert_array_equal(np.asarray(module(x)), np.asarray(fn(x)))


def test_layer_norm_starts_as_ones_and_zeros():
    ln = nn.LayerNorm((2, 3))
    np.testing.assert_array_equal(np.asarray(ln.weight), np.ones((2, 3)))
    np.testing.assert_array_equal(np.asarray(ln.bias), np.zeros((2, 3)))
    x = np.random.default_rng(0).normal(size=(4, 2, 3)).astype(np.float32)
    mean = x.mean(axis=(1, 2), keepdims=True)
    var = x.var(axis=(1, 2), keepdims=True)
    np.testing.assert_allclose(np.asarray(ln(Tensor(x))), (x - mean) / np.sqrt(var + 1e-5), rtol=1e-4, atol=1e-5)


def test_dropout_checks_p_and_is_the_identity_in_eval_mode():
    with pytest.raises(ValueError):
        nn.Dropout(1.5)
    d = nn.Dropout(0.5).eval()
    x = Tensor(np.ones(100))
    np.testing.assert_array_equal(np.asarray(d(x)), np.ones(100))
    d.train()
    kept = np.asarray(d(x))
    assert set(np.unique(kept)) <= {0.0, 2.0}


def test_gelu_module():
    with pytest.raises(ValueError):
        nn.GELU("fast")
    x = Tensor(np.linspace(-3, 3, 13))
    np.testing.assert_array_equal(np.asarray(nn.GELU()(x)), np.asarray(F.gelu(x)))


def test_layers_match_pytorch():
    torch = pytest.importorskip("torch")
    layer = nn.Linear(6, 4)
    tl = torch.nn.Linear(6, 4)
    with torch.no_grad():
        tl.weight.copy_(torch.tensor(np.asarray(layer.weight)))
        tl.bias.copy_(torch.tensor(np.asarray(layer.bias)))
    x = np.random.default_rng(2).normal(size=(5, 6)).astype(np.float32)
    F.mse_loss(layer(Tensor(x)), Tensor(np.zeros((5, 4)))).backward()
    torch.nn.functional.mse_loss(tl(torch.tensor(x)), torch.zeros(5, 4)).backward()
    np.testing.assert_allclose(layer.weight.grad(), tl.weight.grad.numpy(), rtol=1e-5, atol=1e-7)
    np.testing.assert_allclose(layer.bias.grad(), tl.bias.grad.numpy(), rtol=1e-5, atol=1e-7)
    Tensor.clear_graph()


def test_layer_norm_parameters_and_joined_parameters_receive_gradients():
    rng = np.random.default_rng(5)
    ln = nn.LayerNorm(6)
    x = rng.normal(size=(4, 6)).astype(np.float32)
    g = rng.normal(size=(4, 6)).astype(np.float32)
    (ln(Tensor(x)) * Tensor(g)).sum().backward()
    xhat = (x - x.mean(-1, keepdims=True)) / np.sqrt(x.var(-1, keepdims=True) + 1e-5)
    np.testing.assert_allclose(ln.weight.grad(), (g * xhat).sum(0), rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(ln.bias.grad(), g.sum(0), rtol=1e-5, atol=1e-6)
    p = nn.Parameter(Tensor([1.0, 2.0]))
    (norva.concatenate([p, p * 3.0]) * Tensor([1.0, 2.0, 3.0, 4.0])).sum().backward()
    np.testing.assert_array_equal(p.grad(), [1.0 + 9.0, 2.0 + 12.0])
