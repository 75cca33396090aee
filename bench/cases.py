"""The benchmark cases: norva next to NumPy and PyTorch doing the same work.

Each builder makes its inputs from the same NumPy data, so that all libraries see equal values.
16-bit NumPy arrays are numpy.float16 and ml_dtypes.bfloat16. PyTorch runs on one thread and
NumPy's BLAS is limited to one thread by the runner.
"""

from __future__ import annotations

from types import SimpleNamespace
from typing import Any, Callable

import numpy as np

from harness import Case, Impl, Target

# Element counts of the element-wise cases and the square matrix shape that holds them.
SIZES = {"1K": 32, "64K": 256, "4M": 2048}
MATMUL_SIZES = (64, 128, 256, 512, 1024, 2048)
CHAIN_LENGTH = 10_000
# Executions per sample of a case that records onto norva's tape; the tape is cleared between
# samples, outside the timed region.
GRAD_BATCH = 20_000


def libraries() -> SimpleNamespace:
    """Import the libraries; missing ones are None."""
    import ml_dtypes
    import norva_core
    from norva_core import Tensor

    relu = norva_core.nn.functional.relu
    nn = norva_core.nn

    try:
        import torch
    except ImportError:
        torch = None
    import norva
    return SimpleNamespace(np=np, ml_dtypes=ml_dtypes, Tensor=Tensor, relu=relu, nn=nn, torch=torch,
                           random=norva_core.random, norva=norva, norva_core=norva_core)


def np_dtype(lib: SimpleNamespace, dtype: str) -> Any:
    return {"f32": np.float32, "f16": np.float16, "bf16": lib.ml_dtypes.bfloat16}[dtype]


def torch_dtype(lib: SimpleNamespace, dtype: str) -> Any:
    t = lib.torch
    return {"f32": t.float32, "f16": t.float16, "bf16": t.bfloat16}[dtype]


def to_torch(lib: SimpleNamespace, array: np.ndarray, dtype: str) -> Any:
    """A PyTorch tensor of `array` (given in float32) rounded to `dtype`."""
    return lib.torch.from_numpy(np.ascontiguousarray(array, dtype=np.float32)).to(torch_dtype(lib, dtype))


def random(shape: tuple[int, ...], seed: int) -> np.ndarray:
    return np.random.default_rng(seed).standard_normal(shape).astype(np.float32)


def tolerance(dtype: str, reduce: bool = False) -> float:
    """Relative tolerance of the value check: element-wise results round alike in all libraries,
    sums of products depend on the order of accumulation."""
    if dtype == "f32":
        return 1e-4 if reduce else 1e-6
    return 2e-2 if reduce else 1e-2


# ---------------------------------------------------------------------------------------------
# Per-operation overhead on one-element tensors


def overhead_cases(lib: SimpleNamespace) -> list[Case]:
    T, torch = lib.Tensor, lib.torch
    ops = {
        # name: (statement, needs a 2-D operand, statement for NumPy if it differs)
        "a + b": ("a + b", False, None),
        "a * 2.0": ("a * 2.0", False, None),
        "a == b": ("a == b", False, None),
        "reshape": ("a.reshape((1, 1))", False, None),
        "transpose": ("a.transpose(0, 1)", True, "a.transpose(1, 0)"),
    }
    cases = []
    for grad in (False, True):
        for name, (stmt, two_d, np_stmt) in ops.items():
            shape = (1, 1) if two_d else (1,)
            data_a = np.full(shape, 1.5, np.float32)
            data_b = np.full(shape, 2.5, np.float32)

            def norva(stmt=stmt, a=data_a, b=data_b, grad=grad) -> Impl:
                if not grad:
                    return Impl(stmt, {"a": T(a), "b": T(b)})

                def fresh(ns: dict) -> None:
                    # Clearing the tape invalidates recorded tensors: make new operands.
                    T.clear_graph()
                    ns["a"] = T(a, requires_grad=True)
                    ns["b"] = T(b, requires_grad=True)

                ns: dict = {}
                fresh(ns)
                return Impl(stmt, ns, prepare=fresh, reset=lambda ns: T.clear_graph(),
                            max_number=GRAD_BATCH)

            def numpy(stmt=np_stmt or stmt, a=data_a, b=data_b) -> Impl:
                return Impl(stmt, {"a": a.copy(), "b": b.copy()})

            def pytorch(stmt=stmt, a=data_a, b=data_b, grad=grad) -> Impl:
                return Impl(stmt, {"a": torch.tensor(a, requires_grad=grad),
                                   "b": torch.tensor(b, requires_grad=grad)})

            targets = []
            if name == "a + b" and not grad:
                targets = [Target("numpy", 0.35), Target("torch", 0.1)]
            elif name == "a + b":
                targets = [Target("torch", 0.15)]
            suffix = "grad" if grad else "no grad"
            cases.append(Case(
                id=f"one-element {name}, {suffix}", group="overhead",
                builders={"norva": norva, "numpy": numpy, "torch": pytorch}, targets=targets,
                note="operands require grad (NumPy: plain operation)" if grad else ""))
    return cases


# ---------------------------------------------------------------------------------------------
# Element-wise a + b


def elementwise_cases(lib: SimpleNamespace) -> list[Case]:
    T = lib.Tensor
    cases = []
    for dtype in ("f32", "f16", "bf16"):
        for size, side in SIZES.items():
            for layout in ("contiguous", "broadcast", "transposed"):
                a32 = random((side,) if layout == "broadcast" else (side, side), 1)
                b32 = random((side, side), 2)
                npd = np_dtype(lib, dtype)

                def norva(a32=a32, b32=b32, dtype=dtype, layout=layout) -> Impl:
                    a = T(a32.astype(np_dtype(lib, dtype)), dtype=dtype)
                    if layout == "transposed":
                        a = a.transpose(0, 1)
                    return Impl("a + b", {"a": a, "b": T(b32.astype(np_dtype(lib, dtype)), dtype=dtype)},
                                value="a + b")

                def numpy(a32=a32, b32=b32, npd=npd, layout=layout) -> Impl:
                    a = a32.astype(npd)
                    if layout == "transposed":
                        a = a.T
                    return Impl("a + b", {"a": a, "b": b32.astype(npd)}, value="a + b")

                def pytorch(a32=a32, b32=b32, dtype=dtype, layout=layout) -> Impl:
                    a = to_torch(lib, a32, dtype)
                    if layout == "transposed":
                        a = a.transpose(0, 1)
                    return Impl("a + b", {"a": a, "b": to_torch(lib, b32, dtype)}, value="a + b")

                targets = []
                if size == "4M" and dtype == "f32":
                    targets = [Target("numpy", {"contiguous": 1.0, "broadcast": 1.1, "transposed": 1.2}[layout])]
                elif size == "4M" and layout == "contiguous":
                    targets = [Target("torch", 1.0), Target("case:" + elementwise_id("f32", size, layout), 2.0)]
                note = {"contiguous": "", "broadcast": "row [n] + matrix [n, n]",
                        "transposed": "transposed view + row-major matrix"}[layout]
                cases.append(Case(
                    id=elementwise_id(dtype, size, layout), group="element-wise",
                    builders={"norva": norva, "numpy": numpy, "torch": pytorch}, targets=targets,
                    note=note, tolerance=tolerance(dtype)))
    return cases


def elementwise_id(dtype: str, size: str, layout: str) -> str:
    return f"{dtype} a + b {size} {layout}"


# ---------------------------------------------------------------------------------------------
# Division by a number: a multiplication by the float32 reciprocal (16-bit elements widened,
# multiplied by it and rounded once)


def scalar_division_cases(lib: SimpleNamespace) -> list[Case]:
    T = lib.Tensor
    cases = []
    for dtype in ("f32", "f16", "bf16"):
        for size in ("64K", "4M"):
            side = SIZES[size]
            a32 = random((side, side), 9)
            npd = np_dtype(lib, dtype)

            def norva(a32=a32, dtype=dtype, npd=npd) -> Impl:
                return Impl("a / 3.0", {"a": T(a32.astype(npd), dtype=dtype)}, value="a / 3.0")

            def numpy(a32=a32, npd=npd) -> Impl:
                return Impl("a / s", {"a": a32.astype(npd), "s": npd(3.0)}, value="a / s")

            def pytorch(a32=a32, dtype=dtype) -> Impl:
                return Impl("a / 3.0", {"a": to_torch(lib, a32, dtype)}, value="a / 3.0")

            cases.append(Case(
                id=f"{dtype} a / 3.0 {size}", group="scalar division",
                builders={"norva": norva, "numpy": numpy, "torch": pytorch},
                note="norva multiplies by the float32 reciprocal", tolerance=tolerance(dtype)))
    return cases


# ---------------------------------------------------------------------------------------------
# Element-wise functions of one tensor, 4M elements

# (name, norva (F: nn.functional), NumPy (None: NumPy lacks it), PyTorch, positive inputs only)
FUNCTIONS = [
    ("exp", "a.exp()", "np.exp(a)", "torch.exp(a)", False),
    ("log", "a.log()", "np.log(a)", "torch.log(a)", True),
    ("sqrt", "a.sqrt()", "np.sqrt(a)", "torch.sqrt(a)", True),
    ("tanh", "a.tanh()", "np.tanh(a)", "torch.tanh(a)", False),
    ("sigmoid", "a.sigmoid()", "1 / (1 + np.exp(-a))", "torch.sigmoid(a)", False),
    ("-a", "-a", "-a", "-a", False),
    ("abs(a)", "abs(a)", "np.abs(a)", "torch.abs(a)", False),
    ("a ** 2", "a ** 2", "a ** 2", "a ** 2", False),
    ("a ** 0.5", "a ** 0.5", "a ** 0.5", "a ** 0.5", True),
    ("a ** 1.5", "a ** 1.5", "a ** 1.5", "a ** 1.5", True),
    ("a ** 2.7", "a ** 2.7", "a ** 2.7", "a ** 2.7", True),
    ("erf", "a.erf()", None, "torch.erf(a)", False),
    ("gelu", "F.gelu(a)", None, "torch.nn.functional.gelu(a)", False),
    ("gelu tanh", "F.gelu(a, approximate='tanh')",
     "0.5 * a * (1 + np.tanh(np.float32(0.7978846) * (a + np.float32(0.044715) * a * a * a)))",
     "torch.nn.functional.gelu(a, approximate='tanh')", False),
    ("silu", "F.silu(a)", "a / (1 + np.exp(-a))", "torch.nn.functional.silu(a)", False),
    ("softplus", "F.softplus(a)", "np.logaddexp(np.float32(0), a)", "torch.nn.functional.softplus(a)", False),
    ("leaky_relu", "F.leaky_relu(a)", "np.where(a > 0, a, a * np.float32(0.01))",
     "torch.nn.functional.leaky_relu(a)", False),
]


def function_id(dtype: str, name: str) -> str:
    return f"{dtype} {name} 4M"


def function_cases(lib: SimpleNamespace) -> list[Case]:
    T, torch = lib.Tensor, lib.torch
    side = SIZES["4M"]
    cases = []
    for dtype in ("f32", "f16", "bf16"):
        for name, stmt, np_stmt, torch_stmt, positive in FUNCTIONS:
            a32 = random((side, side), 30)
            if positive:
                a32 = np.abs(a32) + np.float32(0.1)

            def norva(a32=a32, dtype=dtype, stmt=stmt) -> Impl:
                return Impl(stmt, {"a": T(a32.astype(np_dtype(lib, dtype)), dtype=dtype), "F": lib.nn.functional},
                            value=stmt)

            def numpy(a32=a32, dtype=dtype, stmt=np_stmt) -> Impl:
                return Impl(stmt, {"a": a32.astype(np_dtype(lib, dtype)), "np": np}, value=stmt)

            def pytorch(a32=a32, dtype=dtype, stmt=torch_stmt) -> Impl:
                return Impl(stmt, {"a": to_torch(lib, a32, dtype), "torch": torch}, value=stmt)

            builders = {"norva": norva, "numpy": numpy, "torch": pytorch}
            if np_stmt is None:
                del builders["numpy"]
            if dtype == "f32":
                targets = [Target(lib_name, 1.0) for lib_name in ("numpy", "torch") if lib_name in builders]
            else:
                targets = [Target("case:" + function_id("f32", name), 2.0)]
            cases.append(Case(
                id=function_id(dtype, name), group="functions",
                builders=builders, targets=targets,
                note="inputs |N(0,1)| + 0.1" if positive else "inputs N(0,1)", tolerance=tolerance(dtype)))
    return cases


# ---------------------------------------------------------------------------------------------
# Matrix multiplication


def matmul_case(lib: SimpleNamespace, case_id: str, a32: np.ndarray, b32: np.ndarray, dtype: str,
                targets: list[Target], note: str = "") -> Case:
    T = lib.Tensor

    def norva() -> Impl:
        npd = np_dtype(lib, dtype)
        return Impl("a @ b", {"a": T(a32.astype(npd), dtype=dtype), "b": T(b32.astype(npd), dtype=dtype)},
                    value="a @ b")

    def numpy() -> Impl:
        npd = np_dtype(lib, dtype)
        # NumPy's 16-bit products are slow loops: the reference value is the float32 product of
        # the same rounded factors, which is also the more exact one.
        value = "a @ b" if dtype == "f32" else "a.astype(np.float32) @ b.astype(np.float32)"
        return Impl("a @ b", {"a": a32.astype(npd), "b": b32.astype(npd), "np": np}, value=value)

    def pytorch() -> Impl:
        return Impl("a @ b", {"a": to_torch(lib, a32, dtype), "b": to_torch(lib, b32, dtype)}, value="a @ b")

    return Case(id=case_id, group="matmul", builders={"norva": norva, "numpy": numpy, "torch": pytorch},
                targets=targets, note=note, tolerance=tolerance(dtype, reduce=True))


def matmul_cases(lib: SimpleNamespace) -> list[Case]:
    cases = []
    for n in MATMUL_SIZES:
        targets = [Target("torch", 1.1)] if n == 1024 else []
        cases.append(matmul_case(lib, f"f32 matmul {n}", random((n, n), 3), random((n, n), 4), "f32", targets))
    for batch, n, targets in ((4096, 8, [Target("torch", 0.5)]), (1024, 32, [])):
        cases.append(matmul_case(lib, f"f32 matmul {batch} x {n}x{n}", random((batch, n, n), 5),
                                 random((batch, n, n), 6), "f32", targets, note="batched"))
    cases.append(matmul_case(lib, "f16 matmul 1024", random((1024, 1024), 7),
                             random((1024, 1024), 8), "f16", []))
    # bfloat16 products run on the processor's bfloat16 units where it has them.
    for n in (256, 1024, 2048):
        targets = [Target("torch", 1.0)] if n == 1024 else []
        cases.append(matmul_case(lib, f"bf16 matmul {n}", random((n, n), 7), random((n, n), 8),
                                 "bf16", targets))
    for batch, n in ((4096, 8), (1024, 32)):
        cases.append(matmul_case(lib, f"bf16 matmul {batch} x {n}x{n}", random((batch, n, n), 5),
                                 random((batch, n, n), 6), "bf16", [], note="batched"))
    return cases


# ---------------------------------------------------------------------------------------------
# Autograd: a long chain of scalar operations, and a training step


def chain_case(lib: SimpleNamespace) -> Case:
    T, torch = lib.Tensor, lib.torch

    def build(x: Any) -> Any:
        y = x
        for i in range(CHAIN_LENGTH // 2):
            y = y * 1.0001
            y = y + 0.0001
        return y

    def norva() -> Impl:
        def fresh(ns: dict) -> None:
            T.clear_graph()
            ns["y"] = build(T(np.ones(1, np.float32), requires_grad=True))

        ns: dict = {}
        return Impl("y.backward()", ns, prepare=fresh, reset=lambda ns: T.clear_graph(), single=True)

    def pytorch() -> Impl:
        def fresh(ns: dict) -> None:
            ns["y"] = build(torch.ones(1, requires_grad=True))

        return Impl("y.backward()", {}, prepare=fresh, single=True)

    return Case(id=f"backward over a {CHAIN_LENGTH:,}-node chain", group="autograd",
                builders={"norva": norva, "torch": pytorch}, targets=[Target("torch", 0.25)],
                note="y = y * 1.0001 and y = y + 0.0001 alternately on a one-element tensor; backward() only")


def training_case(lib: SimpleNamespace, dtype: str = "f32") -> Case:
    """One step of a 784-256-10 network on a batch of 64. Parameters and data come from float32
    NumPy arrays every step; in bfloat16 each library converts them itself (norva:
    Tensor(a, dtype="bfloat16"), PyTorch: .to(torch.bfloat16)) and computes in bfloat16."""
    T, relu, torch = lib.Tensor, lib.relu, lib.torch
    batch, n_in, n_hidden, n_out = 64, 784, 256, 10
    x = random((batch, n_in), 10)
    target = random((batch, n_out), 11)
    w1 = random((n_in, n_hidden), 12) * 0.05
    b1 = random((n_hidden,), 13) * 0.05
    w2 = random((n_hidden, n_out), 14) * 0.05
    b2 = random((n_out,), 15) * 0.05
    name = {"f32": "float32", "bf16": "bfloat16"}[dtype]

    def norva_step() -> tuple:
        W1, B1 = T(w1, dtype=name, requires_grad=True), T(b1, dtype=name, requires_grad=True)
        W2, B2 = T(w2, dtype=name, requires_grad=True), T(b2, dtype=name, requires_grad=True)
        h = relu(T(x, dtype=name) @ W1 + B1)
        d = h @ W2 + B2 - T(target, dtype=name)
        (d * d).backward()
        grads = (W1.grad(), B1.grad(), W2.grad(), B2.grad())
        T.clear_graph()
        return grads

    def numpy_step() -> tuple:
        # The same step with hand-written gradients (in float32: the reference value).
        pre = x @ w1 + b1
        h = np.maximum(pre, 0)
        d = h @ w2 + b2 - target
        loss = d * d  # noqa: F841  (computed as the other libraries do)
        g = 2 * d
        gh = g @ w2.T
        gh[pre <= 0] = 0
        return (x.T @ gh, gh.sum(0), h.T @ g, g.sum(0))

    def torch_step() -> tuple:
        td = torch_dtype(lib, dtype)

        def param(a: np.ndarray) -> Any:
            t = torch.from_numpy(a)
            return (t if dtype == "f32" else t.to(td)).requires_grad_()

        W1, B1, W2, B2 = param(w1), param(b1), param(w2), param(b2)
        h = torch.relu(torch.from_numpy(x).to(td) @ W1 + B1)
        d = h @ W2 + B2 - torch.from_numpy(target).to(td)
        (d * d).sum().backward()
        return tuple(p.grad.float().numpy() for p in (W1, B1, W2, B2))

    def impl(step: Callable[[], tuple]) -> Callable[[], Impl]:
        return lambda: Impl("step()", {"step": step}, value="step()[0]")

    case_id = "training step 784-256-10, batch 64" + ("" if dtype == "f32" else f", {dtype}")
    note = ("new parameters from NumPy, forward, backward, every gradient read "
            "(PyTorch: from_numpy, no copy; NumPy: hand-written gradients)")
    if dtype != "f32":
        note = (f"the same step in {name}: parameters and data converted from float32 NumPy "
                "arrays every step (NumPy: the float32 step, for the value check, from which the "
                "bfloat16 gradients of norva and PyTorch alike differ by about 0.2 of the largest)")
    return Case(id=case_id, group="autograd",
                builders={"norva": impl(norva_step), "numpy": impl(numpy_step), "torch": impl(torch_step)},
                targets=[Target("torch", 1.0)], tolerance=1e-4 if dtype == "f32" else 0.25,
                note=note)


# ---------------------------------------------------------------------------------------------
# Reductions and losses


def sum_id(dtype: str, what: str) -> str:
    return f"{dtype} sum {what}"


def reduction_cases(lib: SimpleNamespace) -> list[Case]:
    T, torch = lib.Tensor, lib.torch
    cases = []
    shapes = {"4M": ((2048, 2048), None), "[4096, 1024] axis 0": ((4096, 1024), 0),
              "[4096, 1024] axis 1": ((4096, 1024), 1)}
    for dtype in ("f32", "f16", "bf16"):
        for what, (shape, axis) in shapes.items():
            a32 = random(shape, 30)
            npd = np_dtype(lib, dtype)

            def norva(a32=a32, dtype=dtype, axis=axis) -> Impl:
                return Impl("a.sum(axis)", {"a": T(a32.astype(np_dtype(lib, dtype)), dtype=dtype), "axis": axis},
                            value="a.sum(axis)")

            def numpy(a32=a32, npd=npd, axis=axis) -> Impl:
                # NumPy's 16-bit sums accumulate in the 16-bit type; the reference value is the
                # float32 sum of the same rounded elements.
                return Impl("a.sum(axis)", {"a": a32.astype(npd), "axis": axis, "np": np},
                            value="a.astype(np.float32).sum(axis)")

            def pytorch(a32=a32, dtype=dtype, axis=axis) -> Impl:
                dims = () if axis is None else (axis,)
                return Impl("a.sum(dims)", {"a": to_torch(lib, a32, dtype), "dims": dims}, value="a.sum(dims)")

            if dtype == "f32":
                targets = [Target("numpy", 1.0), Target("torch", 1.0)]
            else:
                targets = [Target("case:" + sum_id("f32", what), 2.0)]
            cases.append(Case(id=sum_id(dtype, what), group="reductions",
                              builders={"norva": norva, "numpy": numpy, "torch": pytorch}, targets=targets,
                              tolerance=tolerance(dtype, reduce=True),
                              note="all 4M elements of a [2048, 2048] tensor" if axis is None else ""))
    return cases


# ---------------------------------------------------------------------------------------------
# The other reductions, softmax and the squared error, float32, forward only

# (name, shape, norva, NumPy, PyTorch, tolerance kind)
FORWARD_MATH = [
    ("mean axis 1", (4096, 1024), "a.mean(1)", "a.mean(1)", "a.mean(1)", True),
    ("max axis 1", (4096, 1024), "a.max(1)", "a.max(1)", "a.amax(1)", False),
    ("min 4M", (2048, 2048), "a.min()", "a.min()", "a.min()", False),
    ("softmax [512, 1000]", (512, 1000), "F.softmax(a)", "softmax(a)", "torch.softmax(a, -1)", True),
    ("log_softmax [512, 1000]", (512, 1000), "F.log_softmax(a)", "log_softmax(a)",
     "torch.log_softmax(a, -1)", True),
    ("mse_loss 4M", (2048, 2048), "F.mse_loss(a, b)", "((a - b) ** 2).mean()",
     "torch.nn.functional.mse_loss(a, b)", True),
]


def np_softmax(a: np.ndarray) -> np.ndarray:
    e = np.exp(a - a.max(-1, keepdims=True))
    return e / e.sum(-1, keepdims=True)


def np_log_softmax(a: np.ndarray) -> np.ndarray:
    z = a - a.max(-1, keepdims=True)
    return z - np.log(np.exp(z).sum(-1, keepdims=True))


def forward_math_cases(lib: SimpleNamespace) -> list[Case]:
    T, torch, F = lib.Tensor, lib.torch, lib.nn.functional
    cases = []
    for name, shape, stmt, np_stmt, torch_stmt, reduce in FORWARD_MATH:
        a32, b32 = random(shape, 33), random(shape, 34)

        def norva(a32=a32, b32=b32, stmt=stmt) -> Impl:
            return Impl(stmt, {"a": T(a32), "b": T(b32), "F": F}, value=stmt)

        def numpy(a32=a32, b32=b32, stmt=np_stmt) -> Impl:
            return Impl(stmt, {"a": a32, "b": b32, "softmax": np_softmax, "log_softmax": np_log_softmax},
                        value=stmt)

        def pytorch(a32=a32, b32=b32, stmt=torch_stmt) -> Impl:
            return Impl(stmt, {"a": torch.from_numpy(a32), "b": torch.from_numpy(b32), "torch": torch},
                        value=stmt)

        cases.append(Case(id=f"f32 {name}", group="reductions",
                          builders={"norva": norva, "numpy": numpy, "torch": pytorch},
                          tolerance=tolerance("f32", reduce=reduce)))
    return cases


# ---------------------------------------------------------------------------------------------
# Selecting, arg-reductions and statistics, float32, forward only: at most the faster of NumPy
# and PyTorch

# (name, shape, norva, NumPy, PyTorch, tolerance kind)
SELECT_STATS = [
    ("where 4M", (2048, 2048), "nc.where(c, a, b)", "np.where(c, a, b)", "torch.where(c, a, b)", False),
    ("maximum 4M", (2048, 2048), "nc.maximum(a, b)", "np.maximum(a, b)", "torch.maximum(a, b)", False),
    ("argmax axis 1", (4096, 1024), "a.argmax(1)", "a.argmax(1)", "a.argmax(1)", False),
    ("var axis 1", (4096, 1024), "a.var(1)", "a.var(1)", "a.var(1, correction=0)", True),
]


def select_stats_cases(lib: SimpleNamespace) -> list[Case]:
    import norva_core

    T, torch = lib.Tensor, lib.torch
    cases = []
    for name, shape, stmt, np_stmt, torch_stmt, reduce in SELECT_STATS:
        a32, b32 = random(shape, 35), random(shape, 36)
        c = a32 > b32

        def norva(a32=a32, b32=b32, c=c, stmt=stmt) -> Impl:
            return Impl(stmt, {"a": T(a32), "b": T(b32), "c": T(c, dtype="bool"), "nc": norva_core}, value=stmt)

        def numpy(a32=a32, b32=b32, c=c, stmt=np_stmt) -> Impl:
            return Impl(stmt, {"a": a32, "b": b32, "c": c, "np": np}, value=stmt)

        def pytorch(a32=a32, b32=b32, c=c, stmt=torch_stmt) -> Impl:
            return Impl(stmt, {"a": torch.from_numpy(a32), "b": torch.from_numpy(b32), "c": torch.from_numpy(c),
                               "torch": torch}, value=stmt)

        cases.append(Case(id=f"f32 {name}", group="reductions",
                          builders={"norva": norva, "numpy": numpy, "torch": pytorch},
                          targets=[Target("numpy", 1.0), Target("torch", 1.0)],
                          tolerance=tolerance("f32", reduce=reduce)))
    return cases


def cross_entropy_id(dtype: str) -> str:
    return f"{dtype} cross_entropy fwd+bwd [512, 1000]"


def cross_entropy_cases(lib: SimpleNamespace) -> list[Case]:
    T, torch = lib.Tensor, lib.torch
    ce = lib.nn.functional.cross_entropy
    logits32 = random((512, 1000), 31)
    labels = np.random.default_rng(32).integers(0, 1000, 512)
    cases = []
    for dtype in ("f32", "f16", "bf16"):
        def norva(dtype=dtype) -> Impl:
            data = logits32.astype(np_dtype(lib, dtype))

            def step():
                x = T(data, dtype=dtype, requires_grad=True)
                ce(x, labels).backward()
                g = x.grad()
                T.clear_graph()
                return g

            return Impl("step()", {"step": step}, value="step()")

        def pytorch(dtype=dtype) -> Impl:
            data = to_torch(lib, logits32, dtype)
            target = torch.from_numpy(labels)

            def step():
                x = data.detach().requires_grad_()
                torch.nn.functional.cross_entropy(x, target).backward()
                return x.grad

            return Impl("step()", {"step": step}, value="step()")

        targets = [Target("torch", 1.0)] if dtype == "f32" else [Target("case:" + cross_entropy_id("f32"), 2.0)]
        cases.append(Case(id=cross_entropy_id(dtype), group="losses", builders={"norva": norva, "torch": pytorch},
                          targets=targets, tolerance=tolerance(dtype, reduce=True),
                          note="class indices; a leaf, the mean loss, backward(), the logits' gradient"))
    return cases


def classifier_case(lib: SimpleNamespace) -> Case:
    T, torch = lib.Tensor, lib.torch
    F = lib.nn.functional
    batch, n_in, n_hidden, n_out = 64, 784, 256, 10
    x = random((batch, n_in), 40)
    labels = np.random.default_rng(41).integers(0, n_out, batch)
    w1 = random((n_in, n_hidden), 42) * 0.05
    b1 = random((n_hidden,), 43) * 0.05
    w2 = random((n_hidden, n_out), 44) * 0.05
    b2 = random((n_out,), 45) * 0.05

    def norva_step() -> tuple:
        W1, B1 = T(w1, requires_grad=True), T(b1, requires_grad=True)
        W2, B2 = T(w2, requires_grad=True), T(b2, requires_grad=True)
        logits = F.relu(T(x) @ W1 + B1) @ W2 + B2
        F.cross_entropy(logits, labels).backward()
        grads = (W1.grad(), B1.grad(), W2.grad(), B2.grad())
        T.clear_graph()
        return grads

    def torch_step() -> tuple:
        W1, B1 = torch.from_numpy(w1).requires_grad_(), torch.from_numpy(b1).requires_grad_()
        W2, B2 = torch.from_numpy(w2).requires_grad_(), torch.from_numpy(b2).requires_grad_()
        logits = torch.relu(torch.from_numpy(x) @ W1 + B1) @ W2 + B2
        torch.nn.functional.cross_entropy(logits, torch.from_numpy(labels)).backward()
        return (W1.grad.numpy(), B1.grad.numpy(), W2.grad.numpy(), B2.grad.numpy())

    def impl(step: Callable[[], tuple]) -> Callable[[], Impl]:
        return lambda: Impl("step()", {"step": step}, value="step()[0]")

    return Case(id="training step 784-256-10 cross_entropy, batch 64", group="autograd",
                builders={"norva": impl(norva_step), "torch": impl(torch_step)},
                targets=[Target("torch", 1.0)], tolerance=1e-4,
                note="a relu classifier: new parameters from NumPy, forward, cross_entropy, backward, "
                     "every gradient read (PyTorch: from_numpy, no copy)")


# ---------------------------------------------------------------------------------------------
# NumPy interchange


def interchange_cases(lib: SimpleNamespace) -> list[Case]:
    T, torch = lib.Tensor, lib.torch
    data = random((2048, 2048), 20)
    construct = Case(
        id="from NumPy f32 4M", group="interchange",
        builders={"norva": lambda: Impl("T(a)", {"T": T, "a": data}, value="T(a).to_numpy()"),
                  "numpy": lambda: Impl("np.array(a)", {"np": np, "a": data}, value="np.array(a)"),
                  "torch": lambda: Impl("torch.tensor(a)", {"torch": torch, "a": data},
                                        value="torch.tensor(a)")},
        note="copying constructors: Tensor(a), numpy.array(a), torch.tensor(a)")
    convert = Case(
        id="to NumPy f32 4M", group="interchange",
        builders={"norva": lambda: Impl("t.to_numpy()", {"t": T(data)}, value="t.to_numpy()"),
                  "numpy": lambda: Impl("a.copy()", {"a": data.copy()}, value="a.copy()"),
                  "torch": lambda: Impl("t.numpy().copy()", {"t": torch.from_numpy(data.copy())},
                                        value="t.numpy().copy()")},
        note="copying conversions: to_numpy(), a.copy(), t.numpy().copy()")
    # Zero-copy exports: O(1) whatever the size, so far below the copying conversion.
    view = Case(
        id="view as NumPy f32 4M", group="interchange",
        builders={"norva": lambda: Impl("np.asarray(t)", {"np": np, "t": T(data)}, value="np.asarray(t)"),
                  "numpy": lambda: Impl("np.asarray(a)", {"np": np, "a": data.copy()}, value="np.asarray(a)"),
                  "torch": lambda: Impl("t.numpy()", {"t": torch.from_numpy(data.copy())}, value="t.numpy()")},
        targets=[Target("case:to NumPy f32 4M", 0.01)],
        note="zero-copy views: np.asarray(t), np.asarray(a), t.numpy()")
    export = Case(
        id="DLPack to NumPy f32 4M", group="interchange",
        builders={"norva": lambda: Impl("np.from_dlpack(t)", {"np": np, "t": T(data)}, value="np.from_dlpack(t)"),
                  "numpy": lambda: Impl("np.from_dlpack(a)", {"np": np, "a": data.copy()},
                                        value="np.from_dlpack(a)"),
                  "torch": lambda: Impl("np.from_dlpack(t)", {"np": np, "t": torch.from_numpy(data.copy())},
                                        value="np.from_dlpack(t)")},
        targets=[Target("case:to NumPy f32 4M", 0.01)],
        note="zero-copy DLPack exports, consumed by np.from_dlpack")
    import_ = Case(
        id="from DLPack f32 4M", group="interchange",
        builders={"norva": lambda: Impl("T.from_dlpack(a)", {"T": T, "a": data}, value="T.from_dlpack(a)"),
                  "numpy": lambda: Impl("np.from_dlpack(a).copy()", {"np": np, "a": data},
                                        value="np.from_dlpack(a).copy()"),
                  "torch": lambda: Impl("torch.from_dlpack(a).clone()", {"torch": torch, "a": data},
                                        value="torch.from_dlpack(a).clone()")},
        # One copy, like the constructor's copy of a ready float32 array.
        targets=[Target("case:from NumPy f32 4M", 1.25)],
        note="one-copy DLPack imports of a NumPy array: Tensor.from_dlpack(a), "
             "np.from_dlpack(a).copy(), torch.from_dlpack(a).clone()")
    cases = [construct, convert]
    # 16-bit tensors from float32 data (the conversion is part of the constructor), next to the
    # float32 construction of the same data.
    small = random((64, 64), 21)
    for size, arr in (("4M", data), ("64x64", small)):
        for dtype, name in (("f32", "float32"), ("f16", "float16"), ("bf16", "bfloat16")):
            if size == "4M" and dtype == "f32":
                continue  # the case "from NumPy f32 4M" above
            case_id = f"from NumPy f32 {size} to {dtype}" if dtype != "f32" else f"from NumPy f32 {size}"
            ref = "from NumPy f32 4M" if size == "4M" else "from NumPy f32 64x64"
            targets = [Target("case:" + ref, 1.2)] if dtype != "f32" else []
            npd = np_dtype(lib, dtype)
            td = torch_dtype(lib, dtype) if torch is not None else None
            cases.append(Case(
                id=case_id, group="interchange",
                builders={
                    "norva": lambda a=arr, name=name: Impl(f"T(a, dtype='{name}')", {"T": T, "a": a},
                                                           value=f"T(a, dtype='{name}').to_numpy()"),
                    "numpy": lambda a=arr, npd=npd: Impl("np.array(a, dtype=d)", {"np": np, "a": a, "d": npd},
                                                         value="np.array(a, dtype=d)"),
                    "torch": lambda a=arr, td=td: Impl("torch.tensor(a, dtype=d)", {"torch": torch, "a": a, "d": td},
                                                       value="torch.tensor(a, dtype=d).float()")},
                targets=targets, tolerance=0.0 if dtype != "f32" else 1e-5,
                note=f"Tensor(a, dtype='{name}') from a float32 array; numpy.array(a, dtype=...), "
                     "torch.tensor(a, dtype=...)"))
    cases += [view, export, import_]
    return cases


# ---------------------------------------------------------------------------------------------
# Indexing


def indexing_cases(lib: SimpleNamespace) -> list[Case]:
    T, torch = lib.Tensor, lib.torch
    data = random((2048, 2048), 30)
    key = "[1::2, 3:-3]"

    def no_negative_steps() -> Impl:
        raise NotImplementedError("PyTorch has no negative slice steps")

    slices = [
        Case(id="basic slice of f32 4M", group="indexing",
             builders={"norva": lambda: Impl(f"t{key}", {"t": T(data)}, value=f"t{key}.to_numpy()"),
                       "numpy": lambda: Impl(f"a{key}", {"a": data.copy()}, value=f"a{key}"),
                       "torch": lambda: Impl(f"t{key}", {"t": torch.from_numpy(data.copy())},
                                             value=f"t{key}.numpy()")},
             note=f"t{key}: a view, no element copied"),
        Case(id="reversed rows of f32 4M", group="indexing",
             builders={"norva": lambda: Impl("t[::-1]", {"t": T(data)}, value="t[::-1].to_numpy()"),
                       "numpy": lambda: Impl("a[::-1]", {"a": data.copy()}, value="a[::-1]"),
                       "torch": no_negative_steps},
             note="t[::-1]: a view with a negative step"),
    ]
    rows = random((4096, 1024), 31)
    cases = list(slices)
    for count in (64, 1024):
        idx = np.random.default_rng(32).integers(0, rows.shape[0], count)
        cases.append(Case(
            id=f"select {count} rows of f32 [4096, 1024]", group="indexing",
            builders={"norva": lambda idx=idx: Impl("t[i]", {"t": T(rows), "i": idx}, value="t[i].to_numpy()"),
                      "numpy": lambda idx=idx: Impl("a[i]", {"a": rows.copy(), "i": idx}, value="a[i]"),
                      "torch": lambda idx=idx: Impl("t[i]", {"t": torch.from_numpy(rows.copy()),
                                                             "i": torch.from_numpy(idx)}, value="t[i].numpy()")},
            note="t[i] with an integer array of random rows (a copy)"))
    return cases


# Casts between element types


def cast_cases(lib: SimpleNamespace) -> list[Case]:
    T, torch = lib.Tensor, lib.torch
    data = random((2048, 2048), 21)
    cases = []
    for to in ("f16", "bf16"):
        def norva(to=to) -> Impl:
            return Impl(f"t.astype('{to}')", {"t": T(data)}, value=f"t.astype('{to}')")

        def numpy(to=to) -> Impl:
            npd = np_dtype(lib, to)
            return Impl("a.astype(d)", {"a": data.copy(), "d": npd}, value="a.astype(d)")

        def pytorch(to=to) -> Impl:
            return Impl("t.to(d)", {"t": torch.from_numpy(data.copy()), "d": torch_dtype(lib, to)},
                        value="t.to(d)")

        cases.append(Case(
            id=f"astype f32 -> {to} 4M", group="casts",
            builders={"norva": norva, "numpy": numpy, "torch": pytorch},
            targets=[Target("numpy", 1.0), Target("torch", 1.0)],
            note="t.astype(...); NumPy / ml_dtypes: a.astype(...); PyTorch: t.to(...)"))
    return cases

# ---------------------------------------------------------------------------------------------
# Shape views: O(1) whatever the size, so 4K and 4M elements take the same time


VIEW_SIDES = {"4K": 64, "4M": 2048}


def view_cases(lib: SimpleNamespace) -> list[Case]:
    T, torch = lib.Tensor, lib.torch
    # name: (operand shape from the side n, norva, NumPy, PyTorch); the operand is `t` (`a` in
    # NumPy) and the value checked is the result (split: its second piece).
    ops = {
        "reshape": (lambda n: (n, n), "t.reshape((n // 2, 2 * n))", "a.reshape((n // 2, 2 * n))",
                    "t.reshape((n // 2, 2 * n))"),
        "transpose": (lambda n: (n, n), "t.transpose(0, 1)", "a.transpose(1, 0)", "t.transpose(0, 1)"),
        "T": (lambda n: (n, n), "t.T", "a.T", "t.T"),
        "mT": (lambda n: (4, n // 2, n // 2), "t.mT", "a.mT", "t.mT"),
        "permute": (lambda n: (4, n // 2, n // 2), "t.permute(2, 0, 1)", "a.transpose(2, 0, 1)",
                    "t.permute(2, 0, 1)"),
        "squeeze": (lambda n: (1, n, n), "t.squeeze(0)", "a.squeeze(0)", "t.squeeze(0)"),
        "expand_dims": (lambda n: (n, n), "t.expand_dims(1)", "np.expand_dims(a, 1)", "t.unsqueeze(1)"),
        "flatten": (lambda n: (n, n), "t.flatten()", "a.reshape(-1)", "t.flatten()"),
        "broadcast_to": (lambda n: (1, n), "t.broadcast_to((n, n))", "np.broadcast_to(a, (n, n))",
                         "t.broadcast_to((n, n))"),
        "split": (lambda n: (n, n), "t.split(4, axis=1)", "np.split(a, 4, axis=1)",
                  "t.tensor_split(4, dim=1)"),
    }
    cases = []
    for name, (shape_of, stmt, np_stmt, torch_stmt) in ops.items():
        for size, n in VIEW_SIDES.items():
            data = random(shape_of(n), 40)
            pick = "[1]" if name == "split" else ""

            def norva(stmt=stmt, data=data, n=n, pick=pick) -> Impl:
                return Impl(stmt, {"t": T(data), "n": n}, value=f"({stmt}){pick}.to_numpy()")

            def numpy(stmt=np_stmt, data=data, n=n, pick=pick) -> Impl:
                return Impl(stmt, {"np": np, "a": data.copy(), "n": n}, value=f"({stmt}){pick}")

            def pytorch(stmt=torch_stmt, data=data, n=n, pick=pick) -> Impl:
                return Impl(stmt, {"t": torch.from_numpy(data.copy()), "n": n},
                            value=f"({stmt}){pick}.numpy()")

            # O(1): 4M elements cost what 4K cost (a copy of 16 MB would be a thousand times more;
            # the margin absorbs the noise of timings of about 100 ns).
            targets = [Target(f"case:{name} f32 4K", 3.0)] if size == "4M" else []
            cases.append(Case(
                id=f"{name} f32 {size}", group="views",
                builders={"norva": norva, "numpy": numpy, "torch": pytorch}, targets=targets,
                note=f"{stmt} on {list(shape_of(n))}: a view, no element copied"))
    return cases


# ---------------------------------------------------------------------------------------------
# Random numbers and dropout (values differ between the libraries' generators: no value check)


def random_cases(lib: SimpleNamespace) -> list[Case]:
    T, torch, F = lib.Tensor, lib.torch, lib.nn.functional
    n = SIZES["4M"] ** 2

    def norva_normal() -> Impl:
        return Impl("normal((n,))", {"normal": lib.random.normal, "n": n})

    def numpy_normal() -> Impl:
        return Impl("rng.standard_normal(n, dtype=np.float32)",
                    {"rng": np.random.default_rng(0), "n": n, "np": np})

    def torch_normal() -> Impl:
        return Impl("torch.randn(n)", {"torch": torch, "n": n})

    data = random((SIZES["4M"], SIZES["4M"]), 41)
    ones = np.ones_like(data)

    def norva_dropout() -> Impl:
        # A fresh leaf per sample (untimed); the tape, which keeps each step's mask, is cleared
        # after every sample.
        return Impl("F.dropout(x, 0.5).backward(g); x.grad()", {"F": F, "g": T(ones)},
                    prepare=lambda ns: ns.update(x=T(data, requires_grad=True)),
                    reset=lambda ns: T.clear_graph(), max_number=8)

    def torch_dropout() -> Impl:
        x = torch.from_numpy(data.copy()).requires_grad_()

        def step():
            torch.nn.functional.dropout(x, 0.5, True).backward(g)
            grad, x.grad = x.grad, None
            return grad

        g = torch.from_numpy(ones)
        return Impl("step()", {"step": step})

    return [
        Case(id="random.normal f32 4M", group="random",
             builders={"norva": norva_normal, "numpy": numpy_normal, "torch": torch_normal},
             targets=[Target("torch", 1.0)],
             note="norva.random.normal((n,)); NumPy: Generator.standard_normal(n, dtype=float32); "
                  "PyTorch: torch.randn(n)"),
        Case(id="f32 dropout fwd+bwd 4M", group="random",
             builders={"norva": norva_dropout, "torch": torch_dropout},
             targets=[Target("torch", 1.0)],
             note="dropout(x, 0.5) of a leaf, backward with a gradient of ones, the leaf's gradient"),
    ]


# ---------------------------------------------------------------------------------------------
# Training with modules and optimizers (the norva package)


def optimizer_step_case(lib: SimpleNamespace, name: str, kwargs: dict[str, Any], torch_kwargs: dict[str, Any],
                        target: float | None = None) -> Case:
    """One step of optimizer `name` over 1M parameters in 10 tensors of [1000, 100]. norva's step
    consumes the gradients, so each sample is one step after an untimed backward() that deposits
    them; PyTorch keeps .grad and runs the variant `torch_kwargs` selects."""
    norva, torch = lib.norva, lib.torch
    shapes = [(1000, 100)] * 10
    values = [random(s, 50 + i) for i, s in enumerate(shapes)]
    grads = [random(s, 70 + i) for i, s in enumerate(shapes)]

    def norva_impl() -> Impl:
        params = [norva.nn.Parameter(norva.Tensor(v)) for v in values]
        opt = getattr(norva.optim, name)(params, **kwargs)
        g = [norva.Tensor(a) for a in grads]

        def prepare(ns: dict[str, Any]) -> None:
            loss = (params[0] * g[0]).sum()
            for p, gi in zip(params[1:], g[1:]):
                loss = loss + (p * gi).sum()
            loss.backward()

        return Impl("opt.step()", {"opt": opt}, prepare=prepare, single=True)

    def torch_impl() -> Impl:
        params = [torch.from_numpy(v.copy()).requires_grad_() for v in values]
        for p, g in zip(params, grads):
            p.grad = torch.from_numpy(g.copy())
        opt = getattr(torch.optim, name)(params, **kwargs, **torch_kwargs)
        return Impl("opt.step()", {"opt": opt}, single=True)

    args = ", ".join(f"{k}={v}" for k, v in kwargs.items())
    variant = ", ".join(f"{k}={v}" for k, v in torch_kwargs.items()) or "its default"
    return Case(id=f"{name}({args}).step() 1M parameters in 10 tensors", group="training",
                builders={"norva": norva_impl, "torch": torch_impl},
                targets=[Target("torch", target)] if target is not None else [],
                note=f"one fused pass per tensor over value, gradient and state (PyTorch: {variant}); "
                     "one step per sample")


def clip_grad_norm_case(lib: SimpleNamespace) -> Case:
    """nn.utils.clip_grad_norm_ over the gradients of 1M parameters in 10 tensors."""
    norva, torch = lib.norva, lib.torch
    shapes = [(1000, 100)] * 10
    grads = [random(s, 70 + i) for i, s in enumerate(shapes)]

    def norva_impl() -> Impl:
        params = [norva.nn.Parameter(norva.Tensor(np.zeros(s, np.float32))) for s in shapes]
        loss = (params[0] * norva.Tensor(grads[0])).sum()
        for p, g in zip(params[1:], grads[1:]):
            loss = loss + (p * norva.Tensor(g)).sum()
        loss.backward()
        norva.Tensor.clear_graph()
        clip = norva.nn.utils.clip_grad_norm_
        return Impl("float(clip(params, 1e9))", {"clip": clip, "params": params})

    def torch_impl() -> Impl:
        params = [torch.zeros(s, requires_grad=True) for s in shapes]
        for p, g in zip(params, grads):
            p.grad = torch.from_numpy(g.copy())
        clip = torch.nn.utils.clip_grad_norm_
        return Impl("float(clip(params, 1e9))", {"clip": clip, "params": params})

    return Case(id="clip_grad_norm_ 1M parameters in 10 tensors", group="training",
                builders={"norva": norva_impl, "torch": torch_impl},
                note="the joint 2-norm of the accumulated gradients (a bound that does not clip)")


def digits_batches() -> tuple[np.ndarray, np.ndarray, list[np.ndarray]]:
    """Inputs like the digits demo's: 64 features in [0, 1], 10 classes, a batch of 16, and
    He-initialised weights of a 64-64-10 network (stored as [in, out])."""
    rng = np.random.default_rng(60)
    x = rng.uniform(0.0, 1.0, (16, 64)).astype(np.float32)
    labels = rng.integers(0, 10, 16)
    scale = np.sqrt(2 / 64)
    weights = [rng.normal(0.0, scale, (64, 64)).astype(np.float32), np.zeros(64, np.float32),
               rng.normal(0.0, scale, (64, 10)).astype(np.float32), np.zeros(10, np.float32)]
    return x, labels, weights


def digits_loop_cases(lib: SimpleNamespace) -> list[Case]:
    """The digits demo's SGD step (64-64-10, batch 16): written with nn.Sequential and
    optim.SGD, and the hand-written loop it replaced (NumPy update, clear_graph, new leaves)."""
    norva, T, torch = lib.norva, lib.Tensor, lib.torch
    F = lib.nn.functional
    x, labels, weights = digits_batches()
    lr = 0.05

    def modules_impl() -> Impl:
        nn = norva.nn
        model = nn.Sequential(nn.Linear(64, 64), nn.ReLU(), nn.Linear(64, 10))
        model.load_state_dict({"0.weight": weights[0].T, "0.bias": weights[1], "2.weight": weights[2].T,
                               "2.bias": weights[3]})
        opt = norva.optim.SGD(model.parameters(), lr=lr)
        xt = T(x)

        def step() -> None:
            loss = nn.functional.cross_entropy(model(xt), labels)
            loss.backward()
            opt.step()

        return Impl("step()", {"step": step})

    def hand_impl() -> Impl:
        params = [T(w, requires_grad=True) for w in weights]
        xt = T(x)

        def step() -> None:
            w1, b1, w2, b2 = params
            loss = F.cross_entropy(F.relu(xt @ w1 + b1) @ w2 + b2, labels)
            loss.backward()
            updated = [np.asarray(p) - lr * p.grad() for p in params]
            T.clear_graph()
            params[:] = [T(u, requires_grad=True) for u in updated]

        return Impl("step()", {"step": step})

    def torch_impl() -> Impl:
        nn = torch.nn
        model = nn.Sequential(nn.Linear(64, 64), nn.ReLU(), nn.Linear(64, 10))
        with torch.no_grad():
            for p, w in zip(model.parameters(), [weights[0].T, weights[1], weights[2].T, weights[3]]):
                p.copy_(torch.from_numpy(np.ascontiguousarray(w)))
        opt = torch.optim.SGD(model.parameters(), lr=lr)
        xt, yt = torch.from_numpy(x), torch.from_numpy(labels)

        def step() -> None:
            opt.zero_grad()
            nn.functional.cross_entropy(model(xt), yt).backward()
            opt.step()

        return Impl("step()", {"step": step})

    hand_id = "digits MLP step 64-64-10, batch 16, hand-written loop"
    return [
        Case(id=hand_id, group="training", builders={"norva": hand_impl, "torch": torch_impl},
             note="forward, backward, NumPy update of every gradient, clear_graph, new leaves "
                  "(PyTorch: nn.Sequential and optim.SGD)"),
        Case(id="digits MLP step 64-64-10, batch 16, nn.Sequential + optim.SGD", group="training",
             builders={"norva": modules_impl, "torch": torch_impl},
             targets=[Target(f"case:{hand_id}", 1.05)],
             note="forward, backward, opt.step(): the loop of the digits demo"),
    ]


def tiny_lm_case(lib: SimpleNamespace) -> Case:
    """One AdamW training step of examples/tiny_lm.py's transformer at its default size (2 blocks,
    4 heads, embedding 128, context 64, dropout 0.1), batch 16; PyTorch runs its twin
    (bench/tiny_lm_torch.py) from the same initial parameters on the same batch."""

    def examples() -> Any:
        import sys
        from pathlib import Path

        sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
        import tiny_lm

        return tiny_lm

    def norva_impl() -> Impl:
        tiny_lm = examples()
        data = tiny_lm.Data.load()
        lib.norva.random.seed(0)
        model = tiny_lm.TinyLM(tiny_lm.Config(len(data.chars)))
        opt = lib.norva.optim.AdamW(model.parameters(), lr=3e-3, weight_decay=0.01)
        x, y = tiny_lm.batch(data.train, np.random.default_rng(0), 16, model.cfg.context)

        def step() -> None:
            tiny_lm.lm_loss(model, x, y).backward()
            opt.step()

        return Impl("step()", {"step": step})

    def torch_impl() -> Impl:
        examples()
        import tiny_lm_torch

        p = tiny_lm_torch.Pair(tiny_lm_torch.tiny_lm.Data.load())
        x, y = p.batch(16)
        return Impl("step(x, y)", {"step": p.torch_step, "x": x, "y": y})

    return Case(id="tiny_lm transformer step, 2 blocks, embedding 128, context 64, batch 16", group="training",
                builders={"norva": norva_impl, "torch": torch_impl}, targets=[Target("torch", 0.6)],
                note="forward, backward, AdamW step of examples/tiny_lm.py and its PyTorch twin")


# ---------------------------------------------------------------------------------------------
# Joining, factories and layer normalisation


def join_cases(lib: SimpleNamespace) -> list[Case]:
    T, torch, nc = lib.Tensor, lib.torch, lib.norva_core
    parts = [random((1024, 1024), 60 + i) for i in range(4)]
    cases = []
    for name, np_fn, torch_fn in (("concatenate", "concatenate", "cat"), ("stack", "stack", "stack")):
        for axis in (0, 1):
            def norva(name=name, axis=axis) -> Impl:
                stmt = f"nc.{name}(ts, axis={axis})"
                return Impl(stmt, {"nc": nc, "ts": [T(p) for p in parts]}, value=stmt)

            def numpy(np_fn=np_fn, axis=axis) -> Impl:
                stmt = f"np.{np_fn}(ps, axis={axis})"
                return Impl(stmt, {"np": np, "ps": parts}, value=stmt)

            def pytorch(torch_fn=torch_fn, axis=axis) -> Impl:
                stmt = f"torch.{torch_fn}(ts, dim={axis})"
                return Impl(stmt, {"torch": torch, "ts": [torch.from_numpy(p) for p in parts]}, value=stmt)

            cases.append(Case(id=f"f32 {name} 4 x [1024, 1024] axis {axis}", group="joining",
                              builders={"norva": norva, "numpy": numpy, "torch": pytorch},
                              targets=[Target("numpy", 1.0), Target("torch", 1.0)]))
    return cases


def factory_cases(lib: SimpleNamespace) -> list[Case]:
    nc, torch = lib.norva_core, lib.torch
    return [
        Case(id="full f32 [2048, 2048]", group="factories",
             builders={"norva": lambda: Impl("nc.full([2048, 2048], 1.5)", {"nc": nc},
                                             value="nc.full([2048, 2048], 1.5)"),
                       "numpy": lambda: Impl("np.full((2048, 2048), 1.5, np.float32)", {"np": np},
                                             value="np.full((2048, 2048), 1.5, np.float32)"),
                       "torch": lambda: Impl("torch.full((2048, 2048), 1.5)", {"torch": torch},
                                             value="torch.full((2048, 2048), 1.5)")}),
        Case(id="arange f32 4M", group="factories",
             builders={"norva": lambda: Impl("nc.arange(0, 4194304)", {"nc": nc}, value="nc.arange(0, 4194304)"),
                       "numpy": lambda: Impl("np.arange(0, 4194304, dtype=np.float32)", {"np": np},
                                             value="np.arange(0, 4194304, dtype=np.float32)"),
                       "torch": lambda: Impl("torch.arange(0, 4194304, dtype=torch.float32)", {"torch": torch},
                                             value="torch.arange(0, 4194304, dtype=torch.float32)")}),
    ]


def layer_norm_case(lib: SimpleNamespace) -> Case:
    T, torch, F = lib.Tensor, lib.torch, lib.nn.functional
    x32, w32, b32 = random((4096, 1024), 70), random((1024,), 71), random((1024,), 72)
    g32 = random((4096, 1024), 73)

    def norva() -> Impl:
        g = T(g32)

        def step():
            x, w, b = (T(a, requires_grad=True) for a in (x32, w32, b32))
            F.layer_norm(x, 1024, w, b).backward(g)
            r = x.grad()
            T.clear_graph()
            return r

        return Impl("step()", {"step": step}, value="step()")

    def pytorch() -> Impl:
        x0, w0, b0, g = (torch.from_numpy(a) for a in (x32, w32, b32, g32))

        def step():
            x, w, b = (a.detach().requires_grad_() for a in (x0, w0, b0))
            torch.nn.functional.layer_norm(x, (1024,), w, b).backward(g)
            return x.grad

        return Impl("step()", {"step": step}, value="step()")

    return Case(id="f32 layer_norm fwd+bwd [4096, 1024]", group="autograd",
                builders={"norva": norva, "torch": pytorch}, targets=[Target("torch", 1.0)],
                tolerance=tolerance("f32", reduce=True),
                note="weight and bias; a given output gradient; the input's gradient")


def conv2d_case(lib: SimpleNamespace) -> Case:
    T, torch, F = lib.Tensor, lib.torch, lib.nn.functional
    x32, w32, b32 = random((32, 64, 32, 32), 74), random((64, 64, 3, 3), 75), random((64,), 76)
    g32 = random((32, 64, 32, 32), 77)

    def norva() -> Impl:
        g = T(g32)

        def step():
            x, w, b = (T(a, requires_grad=True) for a in (x32, w32, b32))
            F.conv2d(x, w, b, padding=1).backward(g)
            r = w.grad()
            T.clear_graph()
            return r

        return Impl("step()", {"step": step}, value="step()")

    def pytorch() -> Impl:
        x0, w0, b0, g = (torch.from_numpy(a) for a in (x32, w32, b32, g32))

        def step():
            x, w, b = (a.detach().requires_grad_() for a in (x0, w0, b0))
            torch.nn.functional.conv2d(x, w, b, padding=1).backward(g)
            return w.grad

        return Impl("step()", {"step": step}, value="step()")

    return Case(id="f32 conv2d 3x3 64->64 fwd+bwd [32, 64, 32, 32]", group="autograd",
                builders={"norva": norva, "torch": pytorch}, targets=[Target("torch", 1.0)],
                tolerance=tolerance("f32", reduce=True),
                note="padding 1, with bias; a given output gradient; the weight's gradient")


def max_pool2d_case(lib: SimpleNamespace) -> Case:
    T, torch, F = lib.Tensor, lib.torch, lib.nn.functional
    x32, g32 = random((32, 64, 32, 32), 78), random((32, 64, 16, 16), 79)

    def norva() -> Impl:
        g = T(g32)

        def step():
            x = T(x32, requires_grad=True)
            F.max_pool2d(x, 2).backward(g)
            r = x.grad()
            T.clear_graph()
            return r

        return Impl("step()", {"step": step}, value="step()")

    def pytorch() -> Impl:
        x0, g = torch.from_numpy(x32), torch.from_numpy(g32)

        def step():
            x = x0.detach().requires_grad_()
            torch.nn.functional.max_pool2d(x, 2).backward(g)
            return x.grad

        return Impl("step()", {"step": step}, value="step()")

    return Case(id="f32 max_pool2d 2x2 fwd+bwd [32, 64, 32, 32]", group="autograd",
                builders={"norva": norva, "torch": pytorch}, targets=[Target("torch", 1.0)],
                tolerance=tolerance("f32"), note="a given output gradient; the input's gradient")


def all_cases(lib: SimpleNamespace) -> list[Case]:
    return [*overhead_cases(lib), *elementwise_cases(lib), *scalar_division_cases(lib),
            *function_cases(lib), *matmul_cases(lib), chain_case(lib),
            training_case(lib), training_case(lib, "bf16"), *reduction_cases(lib), *forward_math_cases(lib),
            *select_stats_cases(lib),
            *cross_entropy_cases(lib), classifier_case(lib), *interchange_cases(lib),
            *indexing_cases(lib), *cast_cases(lib), *random_cases(lib),
            optimizer_step_case(lib, "AdamW", {"lr": 1e-3}, {"fused": True}, 1.0),
            optimizer_step_case(lib, "Adam", {"lr": 1e-3}, {"fused": True}),
            optimizer_step_case(lib, "SGD", {"lr": 1e-2, "momentum": 0.9}, {"foreach": True}),
            clip_grad_norm_case(lib), *digits_loop_cases(lib), tiny_lm_case(lib), *join_cases(lib),
            *factory_cases(lib), layer_norm_case(lib), *view_cases(lib), conv2d_case(lib),
            max_pool2d_case(lib)]
