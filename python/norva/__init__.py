"""norva: a small, fast CPU tensor library with reverse-mode automatic differentiation.

The namespace users import. Every public name of the extension module ``norva_core`` is here
(``norva.Tensor is norva_core.Tensor``), together with what is naturally Python: ``norva.nn``
(parameters, modules, layers) and ``norva.optim`` (optimizers). The numeric work stays in
``norva_core``. ``norva.random`` draws seeded random numbers and ``save_file``/``load_file``
keep tensors in safetensors files.
"""

import norva_core as _core
from norva_core import *  # noqa: F403  (every public name of the extension)
from norva_core import Tensor as Tensor
from norva_core import __version__ as __version__

from . import nn as nn
from . import optim as optim
from . import random as random
from .serialization import load_file as load_file
from .serialization import save_file as save_file

# The extension's names (listed, for type checkers) and any it gains later, then the package's own.
__all__ = ["Tensor", "nn", "optim", "random", "save_file", "load_file"]
__all__ += [name for name in _core.__all__ if name not in __all__]  # noqa: PLE0604
