"""Optimizers: trajectories of 100 steps from the same initial values and gradients, against a
float64 NumPy model of PyTorch's update formulas and, when importable, against PyTorch itself;
parameter groups, skipped parameters, 16-bit parameters, state_dict, clip_grad_norm_."""

import math

import ml_dtypes
import numpy as np
import pytest

from norva import Tensor, nn, optim

SHAPES = [(7,), (3, 5), (2, 2, 3)]
STEPS = 100
NARROW = {"f32": np.float32, "bf16": ml_dtypes.bfloat16, "f16": np.float16}

# (optimizer, groups: hyperparameters of each group, element type). With two groups the first
# holds parameter 0 and the second the others.
CASES = [
    ("SGD", [dict(lr=0.1)], "f32"),
    ("SGD", [dict(lr=0.05, momentum=0.9)], "f32"),
    ("SGD", [dict(lr=0.05, momentum=0.9, dampening=0.1, weight_decay=1e-2)], "f32"),
    ("SGD", [dict(lr=0.05, momentum=0.9, nesterov=True, weight_decay=1e-2)], "f32"),
    ("Adam", [dict(lr=1e-2)], "f32"),
    ("Adam", [dict(lr=1e-2, weight_decay=0.1, betas=(0.8, 0.99), eps=1e-6)], "f32"),
    ("AdamW", [dict(lr=1e-2)], "f32"),
    ("AdamW", [dict(lr=3e-2, weight_decay=0.1, betas=(0.5, 0.9))], "f32"),
    ("AdamW", [dict(lr=1e-2), dict(lr=1e-3, weight_decay=0.5)], "f32"),
    ("SGD", [dict(lr=0.1, momentum=0.5), dict(lr=0.01, momentum=0.9, nesterov=True)], "f32"),
    ("AdamW", [dict(lr=1e-2, weight_decay=0.1)], "bf16"),
    ("Adam", [dict(lr=1e-2)], "f16"),
    ("SGD", [dict(lr=0.05, momentum=0.9, weight_decay=1e-2)], "bf16"),
]
IDS = [f"{name}-{dtype}-" + "+".join(",".join(f"{k}={v}" for k, v in g.items()) for g in groups)
       for name, groups, dtype in CASES]


def problem(dtype, seed=0):
    """Initial values (exact in `dtype`) and the gradients of every step (rounded to `dtype`, as a
    16-bit parameter receives them); parameter 2 gets no gradient every third step."""
    rng = np.random.default_rng(seed)
    narrow = NARROW[dtype]
    values = [rng.normal(size=s).astype(narrow).astype(np.float64) for s in SHAPES]
    grads = [[None if (i == 2 and step % 3 == 2) else rng.normal(size=s).astype(narrow).astype(np.float64)
              for i, s in enumerate(SHAPES)] for step in range(STEPS)]
    return values, grads


def split(items, groups):
    return [items] if len(groups) == 1 else [items[:1], items[1:]]


def run_norva(name, groups, dtype, values, grads):
    params = [nn.Parameter(Tensor(v, dtype=dtype)) for v in values]
    opt = getattr(optim, name)([{"params": ps, **g} for ps, g in zip(split(params, groups), groups)])
    for step_grads in grads:
        terms = [(p.astype("f32") * Tensor(g)).sum() for p, g in zip(params, step_grads) if g is not None]
        loss = terms[0]
        for t in terms[1:]:
            loss = loss + t
        loss.backward()
        opt.step()
    return [np.asarray(p).astype(np.float64) for p in params]


def reference(name, groups, dtype, values, grads):
    """PyTorch's single-tensor update formulas in float64; a 16-bit value is rounded once per step."""
    narrow = NARROW[dtype]
    hyper = [g for ps, g in zip(split(list(range(len(values))), groups), groups) for _ in ps]
    values = [v.copy() for v in values]
    state = [{} for _ in values]
    for step_grads in grads:
        for i, g in enumerate(step_grads):
            if g is None:
                continue
            h, p, st = hyper[i], values[i], state[i]
            wd = h.get("weight_decay", 1e-2 if name == "AdamW" else 0.0)
            if name == "SGD":
                momentum, dampening = h.get("momentum", 0.0), h.get("dampening", 0.0)
                g = g + wd * p
                if momentum:
                    buf = g.copy() if "buf" not in st else momentum * st["buf"] + (1 - dampening) * g
                    st["buf"] = buf
                    g = g + momentum * buf if h.get("nesterov") else buf
                p = p - h["lr"] * g
            else:
                lr, (b1, b2), eps = h["lr"], h.get("betas", (0.9, 0.999)), h.get("eps", 1e-8)
                if name == "AdamW":
                    p = p * (1 - lr * wd)
                else:
                    g = g + wd * p
                t = st["t"] = st.get("t", 0) + 1
                m = st["m"] = st.get("m", 0.0) + (1 - b1) * (g - st.get("m", 0.0))
                v = st["v"] = b2 * st.get("v", 0.0) + (1 - b2) * g * g
                p = p - (lr / (1 - b1**t)) * m / (np.sqrt(v) / math.sqrt(1 - b2**t) + eps)
            values[i] = p.astype(narrow).astype(np.float64)
    return values


def tolerance(dtype):
    # float32: rounding of each step's operations, accumulated over the steps. 16-bit: the value
    # is rounded each step, and a float32 and a float64 update may round to neighbouring values.
    return {"f32": dict(rtol=2e-5, atol=2e-6), "bf16": dict(rtol=2**-7, atol=2**-12),
            "f16": dict(rtol=2**-10, atol=2**-16)}[dtype]


@pytest.mark.parametrize("name, groups, dtype", CASES, ids=IDS)
def test_trajectory_matches_the_float64_formulas(name, groups, dtype):
    values, grads = problem(dtype)
    got = run_norva(name, groups, dtype, values, grads)
    want = reference(name, groups, dtype, values, grads)
    for g, w in zip(got, want):
        np.testing.assert_allclose(g, w, **tolerance(dtype))
    assert not np.allclose(got[0], values[0], atol=1e-3)  # the parameters did move


@pytest.mark.parametrize("name, groups, dtype", CASES, ids=IDS)
def test_trajectory_matches_pytorch(name, groups, dtype):
    torch = pytest.importorskip("torch")
    values, grads = problem(dtype)
    got = run_norva(name, groups, dtype, values, grads)
    # PyTorch with binary32 values and state; a 16-bit parameter is rounded after each step.
    params = [torch.tensor(v, dtype=torch.float32, requires_grad=True) for v in values]
    opt = getattr(torch.optim, name)([{"params": ps, **g} for ps, g in zip(split(params, groups), groups)])
    to16 = {"bf16": torch.bfloat16, "f16": torch.float16}.get(dtype)
    for step_grads in grads:
        for p, g in zip(params, step_grads):
            p.grad = None if g is None else torch.tensor(g, dtype=torch.float32)
        opt.step()
        if to16 is not None:
            with torch.no_grad():
                for p in params:
                    p.copy_(p.to(to16).float())
    tol = dict(rtol=1e-5, atol=1e-6) if dtype == "f32" else tolerance(dtype)
    for g, p in zip(got, params):
        np.testing.assert_allclose(g, p.detach().double().numpy(), **tol)


def test_state_dict_round_trip_continues_the_same_trajectory():
    values, grads = problem("f32")
    full = run_norva("AdamW", [dict(lr=1e-2)], "f32", values, grads)
    params = [nn.Parameter(Tensor(v, dtype="f32")) for v in values]
    opt = optim.AdamW(params, lr=1e-2)

    def steps(opt, params, gs):
        for step_grads in gs:
            loss = None
            for p, g in zip(params, step_grads):
                if g is not None:
                    term = (p * Tensor(g)).sum()
                    loss = term if loss is None else loss + term
            loss.backward()
            opt.step()

    steps(opt, params, grads[:40])
    saved = opt.state_dict()
    assert saved["param_groups"][0]["params"] == [0, 1, 2] and saved["state"][0]["step"] == 40
    fresh = [nn.Parameter(Tensor(np.asarray(p))) for p in params]
    opt2 = optim.AdamW(fresh, lr=0.5)
    opt2.load_state_dict(saved)
    assert opt2.param_groups[0]["lr"] == 1e-2
    steps(opt2, fresh, grads[40:])
    for f, p in zip(full, fresh):
        np.testing.assert_array_equal(f, np.asarray(p))


def test_load_state_dict_with_wrong_shapes_changes_nothing():
    p = nn.Parameter(Tensor(np.ones(3, np.float32)))
    opt = optim.Adam([p])
    (p * 1.0).sum().backward()
    opt.step()
    bad = opt.state_dict()
    bad["state"][0]["exp_avg"] = np.zeros(4, np.float32)
    before = opt.state_dict()
    with pytest.raises(ValueError, match="shape"):
        opt.load_state_dict(bad)
    after = opt.state_dict()
    np.testing.assert_array_equal(after["state"][0]["exp_avg"], before["state"][0]["exp_avg"])


def test_parameter_group_learning_rate_is_read_at_each_step():
    p = nn.Parameter(Tensor([1.0]))
    opt = optim.SGD([p], lr=1.0)
    for lr in (0.5, 0.25):
        opt.param_groups[0]["lr"] = lr  # a schedule is a line of user code
        (p * 1.0).sum().backward()
        opt.step()
    np.testing.assert_array_equal(np.asarray(p), [0.25])


@pytest.mark.parametrize("bad, error", [
    (dict(lr=-1.0), ValueError), (dict(lr=0.1, momentum=-0.5), ValueError),
    (dict(lr=0.1, nesterov=True), ValueError)])
def test_invalid_hyperparameters(bad, error):
    with pytest.raises(error):
        optim.SGD([nn.Parameter(Tensor([1.0]))], **bad)


def test_clip_grad_norm_scales_the_gradients_the_next_step_uses():
    a, b = nn.Parameter(Tensor([1.0, 1.0])), nn.Parameter(Tensor([1.0]))
    idle = nn.Parameter(Tensor([5.0]))  # no gradient: left out
    ((a * Tensor([3.0, 0.0])).sum() + (b * 4.0).sum()).backward()
    total = nn.utils.clip_grad_norm_([a, b, idle], max_norm=1.0)
    assert isinstance(total, Tensor) and float(total) == pytest.approx(5.0)
    coef = 1.0 / (5.0 + 1e-6)
    np.testing.assert_allclose(a.grad(), [3.0 * coef, 0.0], rtol=1e-6)
    np.testing.assert_allclose(b.grad(), [4.0 * coef], rtol=1e-6)
    assert idle.grad() is None
    optim.SGD([a, b], lr=1.0).step()
    np.testing.assert_allclose(np.asarray(a), [1.0 - 3.0 * coef, 1.0], rtol=1e-6)
    # Below the bound nothing changes.
    (b * 0.5).sum().backward()
    assert float(nn.utils.clip_grad_norm_(b, 1.0)) == 0.5
    np.testing.assert_array_equal(b.grad(), [0.5])


def test_clip_grad_norm_matches_pytorch():
    torch = pytest.importorskip("torch")
    rng = np.random.default_rng(1)
    grads = [rng.normal(size=s).astype(np.float32) for s in SHAPES]
    params = [nn.Parameter(Tensor(np.zeros(s, np.float32))) for s in SHAPES]
    sum(((p * Tensor(g)).sum() for p, g in zip(params, grads)), Tensor(0.0)).backward()
    total = nn.utils.clip_grad_norm_(params, 0.5)
    tparams = [torch.zeros(s, requires_grad=True) for s in SHAPES]
    for p, g in zip(tparams, grads):
        p.grad = torch.tensor(g)
    ttotal = torch.nn.utils.clip_grad_norm_(tparams, 0.5)
    assert float(total) == pytest.approx(float(ttotal), rel=1e-6)
    for p, t in zip(params, tparams):
        np.testing.assert_allclose(p.grad(), t.grad.numpy(), rtol=1e-6)
