"""Prints the build requirements of pyproject.toml, one per line, with CMake and Ninja: what a
build without build isolation (pip install --no-build-isolation) needs installed first.
    python -m pip install $(python scripts/build-requires.py)
"""

import pathlib
import tomllib

pyproject = pathlib.Path(__file__).resolve().parent.parent / "pyproject.toml"
with pyproject.open("rb") as f:
    requires = tomllib.load(f)["build-system"]["requires"]
# scikit-build-core adds these itself in an isolated build when the machine lacks them.
print("\n".join([*requires, "cmake>=3.26", "ninja"]))
