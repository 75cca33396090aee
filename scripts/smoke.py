"""A smoke test of an installed norva: construction, matrix product, backward and relu in every
float type, checked against NumPy. Run it from outside the source tree with the Python of the
environment under test, for example

    cd /tmp && /path/to/venv/bin/python /path/to/norva/scripts/smoke.py
"""

import importlib.metadata
import importlib.util
from pathlib import Path

import ml_dtypes
import numpy as np

import norva_core
from norva_core import Tensor, nn

MODULE = Path(norva_core.__file__).resolve()
assert MODULE.parent.name == "site-packages", f"norva_core is not an installed one: {MODULE}"
assert norva_core.__version__ == importlib.metadata.version("norva"), norva_core.__version__
assert importlib.util.find_spec("_norva_testing") is None, "the test-only module is installed"

NP_TYPES = {"f32": np.float32, "f16": np.float16, "bf16": ml_dtypes.bfloat16}
rng = np.random.default_rng(0)


def check(got, expected, dtype, what):
    assert got.dtype == np.dtype(NP_TYPES[dtype]), (what, dtype, got.dtype)
    np.testing.assert_array_equal(got.astype(np.float64), expected, err_msg=f"{what} ({dtype})")


for dtype, np_type in NP_TYPES.items():
    # Small integers and halves: exact in every type, so the expected values are exact too.
    xa = rng.integers(-4, 5, (3, 4)) / 2
    wa = rng.integers(-4, 5, (4, 2)) / 2
    x = Tensor(xa, dtype=dtype, requires_grad=True)
    w = Tensor(wa, dtype=dtype, requires_grad=True)
    assert (x.dtype, x.shape) == (dtype, [3, 4]), (x.dtype, x.shape)
    check(x.to_numpy(), xa, dtype, "construction")
    y = nn.functional.relu(x @ w)
    product = xa @ wa
    check(y.to_numpy(), np.maximum(product, 0.0), dtype, "relu(x @ w)")
    y.backward()
    mask = (product > 0).astype(np.float64)
    check(x.grad(), mask @ wa.T, dtype, "gradient of x")
    check(w.grad(), xa.T @ mask, dtype, "gradient of w")
    Tensor.clear_graph()

# A product large enough for the BLAS.
a = rng.standard_normal((160, 96)).astype(np.float32)
b = rng.standard_normal((96, 128)).astype(np.float32)
np.testing.assert_allclose((Tensor(a) @ Tensor(b)).to_numpy(), a.astype(np.float64) @ b, rtol=1e-4, atol=1e-4)

# The package users import, installed beside the extension: a step of a model with an optimizer,
# and a safetensors file.
import tempfile  # noqa: E402

import norva  # noqa: E402
from norva import nn as tnn, optim  # noqa: E402

assert Path(norva.__file__).resolve().parent.parent == MODULE.parent, norva.__file__
assert norva.Tensor is Tensor
norva.random.seed(0)
model = tnn.Sequential(tnn.Linear(4, 8), tnn.ReLU(), tnn.Linear(8, 2))
opt = optim.AdamW(model.parameters(), lr=1e-2)
xs, ys = Tensor(rng.standard_normal((16, 4))), rng.integers(0, 2, 16)
losses = []
for _ in range(20):
    loss = tnn.functional.cross_entropy(model(xs), ys)
    losses.append(float(loss))
    loss.backward()
    opt.step()
assert losses[-1] < losses[0], losses
with tempfile.TemporaryDirectory() as tmp:
    norva.save_file(model.state_dict(), f"{tmp}/model.safetensors")
    loaded = norva.load_file(f"{tmp}/model.safetensors")
    assert sorted(loaded) == sorted(model.state_dict()), sorted(loaded)

print(f"smoke test passed: norva {norva_core.__version__} from {MODULE.parent}")
