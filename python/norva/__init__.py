"""norva: a small, fast CPU tensor library with reverse-mode automatic differentiation.

The namespace users import. Every public name of the extension module ``norva_core`` is here
(``norva.Tensor is norva_core.Tensor``), together with what is naturally Python: ``norva.nn``
(parameters, modules, layers) and ``norva.optim`` (optimizers). The numeric work stays in
``norva_core``. ``norva.random`` draws seeded random numbers and ``save_file``/``load_file``
keep tensors in safetensors files.
"""

from norva_core import *  # noqa: F403  (every public name of the extension)
from norva_core import Tensor as Tensor
from norva_core import __version__ as __version__

from . import nn as nn
from . import optim as optim
from . import random as random
from .serialization import load_file as load_file
from .serialization import save_file as save_file

# The package's own names and the extension's, listed for type checkers (tests/test_stubs.py
# checks the list against the extension's __all__).
__all__ = [
    "Tensor", "nn", "optim", "random", "save_file", "load_file",
    "where", "maximum", "minimum", "concatenate", "stack", "zeros", "ones", "full", "arange", "eye",
]
