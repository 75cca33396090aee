#!/usr/bin/env python3
"""Writes python/norva/nn/functional.pyi, the types of norva.nn.functional, from the extension's
stub: norva.nn.functional re-exports every function of norva_core.nn.functional, which the stub
types as the methods of the protocol `_Functional`. Run it after adding a function to the stub
(tests/test_stubs.py fails while the two differ).

    .venv/bin/python scripts/gen-functional-stub.py
"""
import ast
import re
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
CORE = ROOT / "stubs" / "norva_core-stubs" / "__init__.pyi"
OUT = ROOT / "python" / "norva" / "nn" / "functional.pyi"

HEADER = '''"""Every function of norva_core.nn.functional, re-exported (typed here as the extension's stub
types them; written by scripts/gen-functional-stub.py)."""

from collections.abc import Sequence
from typing import Literal, SupportsFloat, SupportsIndex, TypeAlias

import numpy as np
import numpy.typing as npt

from norva_core import Tensor

_Number: TypeAlias = SupportsFloat | SupportsIndex
'''


def main() -> None:
    source = CORE.read_text()
    tree = ast.parse(source)
    protocol = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "_Functional")
    lines = source.splitlines(keepends=True)
    names, blocks = [], []
    for fn in (n for n in protocol.body if isinstance(n, ast.FunctionDef)):
        names.append(fn.name)
        start = (fn.decorator_list[0].lineno if fn.decorator_list else fn.lineno) - 1
        text = "".join(lines[start:fn.end_lineno])
        # A method of the protocol becomes a module function: one indentation level less and no self.
        text = "".join(line[4:] if line.startswith("    ") else line for line in text.splitlines(keepends=True))
        text = re.sub(r"\((\s*)self,\s*", r"(\1", text, count=1)
        blocks.append(text)
    all_line = "__all__ = [" + ", ".join(f'"{n}"' for n in names) + "]\n"
    OUT.write_text(HEADER + "\n" + all_line + "\n" + "\n".join(blocks))


if __name__ == "__main__":
    main()
