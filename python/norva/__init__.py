"""norva: a small, fast CPU tensor library with reverse-mode automatic differentiation.

The package users import. It re-exports every public name of the extension module norva_core
(``norva.Tensor is norva_core.Tensor``) and adds what is naturally Python.
"""

from norva_core import *  # noqa: F401,F403
from norva_core import __all__ as _core_all
from norva_core import __version__  # noqa: F401

from . import random
from .serialization import load_file, save_file

__all__ = [*_core_all, "random", "save_file", "load_file"]
