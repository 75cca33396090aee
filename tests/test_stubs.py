"""The type stub shipped with norva_core: it matches the built module, documents every member, and
gives user code the types a user expects."""

import ast
import inspect
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import norva_core

pytest.importorskip("mypy")

ROOT = Path(__file__).resolve().parent.parent
STUB = ROOT / "stubs" / "norva_core-stubs" / "__init__.pyi"
ALLOWLIST = ROOT / "stubs" / "stubtest-allowlist.txt"
MODULE_DIR = Path(norva_core.__file__).resolve().parent


@pytest.fixture(scope="module")
def workdir(tmp_path_factory):
    """A directory holding the source stub as norva_core.pyi, for mypy's search path."""
    d = tmp_path_factory.mktemp("typing")
    shutil.copy(STUB, d / "norva_core.pyi")
    return d


def run_mypy(workdir, *args):
    """Runs a mypy tool in a subprocess that imports the norva_core this test session uses."""
    path = os.pathsep.join(p for p in (str(MODULE_DIR), os.environ.get("PYTHONPATH")) if p)
    env = dict(os.environ, MYPYPATH=str(workdir), PYTHONPATH=path)
    return subprocess.run([sys.executable, "-m", *args], cwd=workdir, env=env, capture_output=True, text=True)


def test_stub_matches_the_built_module(workdir):
    # Every runtime member is in the stub with the runtime's signature, and nothing else is;
    # unused allowlist entries fail too.
    r = run_mypy(workdir, "mypy.stubtest", "norva_core", "--allowlist", str(ALLOWLIST))
    assert r.returncode == 0, r.stdout + r.stderr


def stub_tree():
    return ast.parse(STUB.read_text())


def stub_class(name):
    return next(n for n in stub_tree().body if isinstance(n, ast.ClassDef) and n.name == name)


def test_submodule_attributes_match_the_stub():
    # stubtest cannot look inside nn (a plain module object typed by protocols), so its tree is
    # checked here: the protocol members are exactly the runtime names, with the same parameters.
    nn, functional = norva_core.nn, norva_core.nn.functional

    def members(cls):
        return {n.name for n in stub_class(cls).body if isinstance(n, ast.FunctionDef)}

    assert members("_NN") == set(nn.__all__) == {"functional"}
    assert members("_Functional") == set(functional.__all__) == {
        "relu", "sigmoid", "tanh", "gelu", "silu", "softplus", "leaky_relu", "softmax", "log_softmax",
        "cross_entropy", "mse_loss", "dropout", "layer_norm", "conv1d", "conv2d", "max_pool1d", "max_pool2d",
        "avg_pool1d", "avg_pool2d"}
    kinds = inspect.Parameter
    for stub in (n for n in stub_class("_Functional").body if isinstance(n, ast.FunctionDef)):
        runtime = inspect.signature(getattr(functional, stub.name)).parameters
        # Positional-or-keyword parameters first (without self), then the keyword-only ones.
        stub_params = [(a.arg, kinds.POSITIONAL_OR_KEYWORD) for a in stub.args.args[1:]]
        stub_params += [(a.arg, kinds.KEYWORD_ONLY) for a in stub.args.kwonlyargs]
        assert stub_params == [(p.name, p.kind) for p in runtime.values()], stub.name
        defaults = [ast.literal_eval(d) for d in stub.args.defaults]
        defaults += [ast.literal_eval(d) for d in stub.args.kw_defaults if d is not None]
        assert defaults == [p.default for p in runtime.values() if p.default is not p.empty], stub.name


def test_random_submodule_matches_the_stub():
    # The same check for random, whose draws take requires_grad by keyword only.
    random = norva_core.random
    members = {n.name: n for n in stub_class("_Random").body if isinstance(n, ast.FunctionDef)}
    assert set(members) == set(random.__all__) == {"seed", "normal", "uniform"}
    for name, stub in members.items():
        runtime = inspect.signature(getattr(random, name)).parameters
        stub_params = [a.arg for a in stub.args.args[1:]] + [a.arg for a in stub.args.kwonlyargs]
        assert stub_params == list(runtime), name
        kw_only = [n for n, p in runtime.items() if p.kind is inspect.Parameter.KEYWORD_ONLY]
        assert kw_only == [a.arg for a in stub.args.kwonlyargs], name
        defaults = [ast.literal_eval(d) for d in [*stub.args.defaults, *stub.args.kw_defaults]]
        assert defaults == [p.default for p in runtime.values() if p.default is not p.empty], name


def test_every_member_has_a_docstring():
    tree = stub_tree()
    assert ast.get_docstring(tree)
    undocumented = []
    for cls in (n for n in tree.body if isinstance(n, ast.ClassDef)):
        if not ast.get_docstring(cls):
            undocumented.append(cls.name)
        # For overloads, one of the definitions carries the text.
        documented = {n.name for n in cls.body if isinstance(n, ast.FunctionDef) and ast.get_docstring(n)}
        defined = {n.name for n in cls.body if isinstance(n, ast.FunctionDef)}
        undocumented += [f"{cls.name}.{name}" for name in sorted(defined - documented)]
    assert undocumented == []


# What a type checker concludes about user code: a revealed type, an error code, or None for
# code that must check cleanly.
TENSOR = 'Revealed type is "norva_core.Tensor"'
USER_CODE = [
    ("reveal_type(t + 1)", TENSOR),
    ("reveal_type(1.5 * t)", TENSOR),
    ("reveal_type(2.0 / t)", TENSOR),
    ("reveal_type(t / np.float32(2))", TENSOR),
    ("reveal_type(t @ t.transpose(0, 1))", TENSOR),
    ("reveal_type(t == 2)", TENSOR),
    ("reveal_type(t != t)", TENSOR),
    ("reveal_type(t < 1)", TENSOR),
    ('reveal_type(t == "a")', 'Revealed type is "bool"'),
    ("reveal_type(~b & b)", TENSOR),
    ("reveal_type(nn.functional.relu(t))", TENSOR),
    ("reveal_type(t.sum(axis=(0, -1), keepdims=True).mean())", TENSOR),
    ("reveal_type(t.max(0).min())", TENSOR),
    ("reveal_type(b.any(axis=[0]))", TENSOR),
    ("reveal_type(nn.functional.softmax(t, axis=0))", TENSOR),
    ("reveal_type(nn.functional.log_softmax(t))", TENSOR),
    ("reveal_type(nn.functional.cross_entropy(t, np.array([0, 1])))", TENSOR),
    ("reveal_type(nn.functional.cross_entropy(t, [0, 1]))", TENSOR),
    ("reveal_type(nn.functional.cross_entropy(t, t))", TENSOR),
    ("reveal_type(nn.functional.mse_loss(t, t))", TENSOR),
    ("t.sum(dtype=np.float64)", "[arg-type]"),
    ("t.mean(axis=1.5)", "[arg-type]"),
    ("nn.functional.mse_loss(t, 1.0)", "[arg-type]"),
    ("reveal_type(norva_core.nn.functional.relu(py_tensor=t))", TENSOR),
    ("reveal_type(nn.functional.sigmoid(t) + nn.functional.tanh(py_tensor=t))", TENSOR),
    ("reveal_type(-abs(t) ** 2)", TENSOR),
    ("reveal_type(t.exp().log().sqrt().tanh().sigmoid())", TENSOR),
    ("t ** 'a'", "[operator]"),
    # A tensor converts to float (`float(t)` of a one-element tensor), so it is a SupportsFloat
    # and a type checker cannot refuse `t ** t`, though the operator does at run time.
    ("t ** t", None),
    ("reveal_type(t.shape)", 'Revealed type is "list[int]"'),
    ("reveal_type(t.grad())", "| None"),
    ("reveal_type(t.to_numpy())", 'Revealed type is "numpy.ndarray['),
    ("Tensor(np.zeros((2, 2)), dtype=np.float16, device='CPU', requires_grad=np.bool_(True))", None),
    ("t.reshape(np.array([2, 1])).reshape(range(2)).reshape((1, 2))", None),
    ("Tensor.clear_graph(); t.clear_graph(); t.backward()", None),
    ("reveal_type(t.astype(np.float16).astype('bf16').detach())", TENSOR),
    ("t.backward([[1.0, 2.0]]); t.backward(gradient=t); t.backward(None)", None),
    ("with Tensor.no_grad(): t.astype(bool)", None),
    ("reveal_type(Tensor.no_grad()(len))", 'Revealed type is "def (typing.Sized) -> int"'),
    ("t.astype(3)", "[arg-type]"),
    ("2.0 - t", "[operator]"),
    ("t @ 2.0", "[operator]"),
    ("b & True", "[operator]"),
    ('t + "x"', "[operator]"),
    ("nn.functional.relu(3.0)", "[arg-type]"),
    ("Tensor([1.0], requires_grad=1)", "[arg-type]"),
    ('t.reshape("12")', "[arg-type]"),
    ("t.grad().sum()", "[union-attr]"),
    ("t.shape = [1]", "read-only"),
    ("reveal_type(t.item())", 'Revealed type is "float | bool"'),
    ("reveal_type(float(t) + int(t) + t.size)", 'Revealed type is "float"'),
    ("reveal_type(np.asarray(t))", 'Revealed type is "numpy.ndarray['),
    ("reveal_type(Tensor.from_dlpack(np.zeros(2)))", TENSOR),
    ("np.from_dlpack(t); t.__dlpack__(max_version=(1, 0), copy=False); t.tolist()", None),
    ("if t == 1.0: pass", None),
    ("reveal_type(norva_core.random.normal((2, 3), std=0.5, dtype='bf16', requires_grad=True))", TENSOR),
    ("reveal_type(norva_core.random.uniform([4], -1, 1))", TENSOR),
    ("norva_core.random.seed(0)", None),
    ("reveal_type(nn.functional.dropout(t, 0.1, training=False))", TENSOR),
    ("nn.functional.dropout(t, 'a')", "[arg-type]"),
    ("u: Tensor = copy.deepcopy(t); v: Tensor = copy.copy(t)", None),
    ("pickle.loads(pickle.dumps(t))", None),
    ("reveal_type(norva_core.concatenate([t, t], axis=1).triu(1).tril(k=-1))", TENSOR),
    ("reveal_type(norva_core.stack((t, t), dim=0))", TENSOR),
    ("reveal_type(norva_core.zeros([2, 3], dtype=np.float16, requires_grad=True) + norva_core.ones((3,)))", TENSOR),
    ("reveal_type(norva_core.full([2], 0.5) + norva_core.arange(2) + norva_core.eye(2, k=1))", TENSOR),
    ("reveal_type(nn.functional.layer_norm(t, 2, t, None, eps=1e-6))", TENSOR),
    ("norva_core.concatenate(t)", "[arg-type]"),
]


def test_user_code_gets_the_expected_types(workdir):
    header = [
        "import copy, pickle",
        "import numpy as np",
        "import norva_core",
        "from norva_core import Tensor, nn",
        "t = Tensor([[1.0, 2.0]], requires_grad=True)",
        'b = Tensor([True], dtype="bool")',
    ]
    (workdir / "user.py").write_text("\n".join(header + [code for code, _ in USER_CODE]) + "\n")
    r = run_mypy(workdir, "mypy", "--no-error-summary", "--hide-error-context", "user.py")
    by_line = {}
    for line in r.stdout.splitlines():
        name, lineno, rest = line.split(":", 2)
        by_line.setdefault(int(lineno), []).append(rest.strip())
    assert set(by_line) <= set(range(len(header) + 1, len(header) + len(USER_CODE) + 1)), r.stdout
    for i, (code, expected) in enumerate(USER_CODE, start=len(header) + 1):
        got = by_line.get(i, [])
        if expected is None:
            assert got == [], (code, got)
        else:
            assert len(got) == 1 and expected in got[0], (code, got)


def test_installed_package_ships_the_stub():
    if (MODULE_DIR / "CMakeCache.txt").exists():
        pytest.skip("norva_core comes from a development build directory, not an installation")
    installed = MODULE_DIR / "norva_core-stubs" / "__init__.pyi"
    assert installed.read_text() == STUB.read_text()


def test_the_norva_package_is_typed_and_matches_its_runtime(workdir):
    # The pure-Python package carries its types inline (py.typed) plus a stub for the re-exported
    # nn.functional; stubtest checks them against the imported package.
    norva = pytest.importorskip("norva")
    package_root = Path(norva.__file__).resolve().parent.parent
    assert (package_root / "norva" / "py.typed").exists()
    search = str(workdir)
    if "site-packages" not in package_root.parts:  # an installed package is found by itself
        search += os.pathsep + str(package_root)
    path = os.pathsep.join(p for p in (str(MODULE_DIR), str(package_root), os.environ.get("PYTHONPATH")) if p)
    env = dict(os.environ, MYPYPATH=search, PYTHONPATH=path)
    r = subprocess.run([sys.executable, "-m", "mypy.stubtest", "norva"], cwd=workdir, env=env,
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
