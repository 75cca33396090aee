"""What the installed package consists of: its version has one source, and the wheel carries the
extension module, its stub and its OpenBLAS, but not the private test-only module."""

import importlib.metadata
import tomllib
from pathlib import Path

import pytest

import norva_core

ROOT = Path(__file__).resolve().parent.parent
MODULE_DIR = Path(norva_core.__file__).resolve().parent
FROM_BUILD_DIR = (MODULE_DIR / "CMakeCache.txt").exists()


def project_version():
    with open(ROOT / "pyproject.toml", "rb") as f:
        return tomllib.load(f)["project"]["version"]


def test_version_is_the_projects():
    assert isinstance(norva_core.__version__, str)
    assert norva_core.__version__ == project_version()


@pytest.fixture
def installed_files():
    if FROM_BUILD_DIR:
        pytest.skip("norva_core comes from a development build directory, not an installation")
    dist = importlib.metadata.distribution("norva")
    assert Path(dist.locate_file(norva_core.__file__)).resolve() == Path(norva_core.__file__).resolve()
    return dist, {str(f) for f in dist.files}


def test_installed_version_matches_the_distribution(installed_files):
    dist, _ = installed_files
    assert norva_core.__version__ == dist.version


def mapped_files():
    """The files this process has mapped: its executable and every loaded shared library."""
    with open("/proc/self/maps") as f:
        return {Path(line.split(maxsplit=5)[5].strip()) for line in f if line.count(" /")}


def test_wheel_holds_the_module_its_stub_and_its_openblas(installed_files):
    _, files = installed_files
    assert Path(norva_core.__file__).name in files
    assert "norva_core-stubs/__init__.pyi" in files
    # The pure-Python package beside the extension, with its type information.
    assert {"norva/__init__.py", "norva/py.typed", "norva/nn/__init__.py", "norva/nn/functional.pyi",
            "norva/optim/__init__.py"} <= set(files)
    assert not [f for f in files if "_norva_testing" in f]
    # The libraries the wheel brings are exactly those of its directory that the module loaded
    # (none when it was built against the system's OpenBLAS).
    libs = {f for f in files if f.startswith("norva.libs/")}
    loaded = {p for p in mapped_files() if p.parent == MODULE_DIR / "norva.libs"}
    assert {str(p.relative_to(MODULE_DIR)) for p in loaded} == libs
    assert all("openblas" in f for f in libs)
