"""Random numbers from the library's generator (a Philox4x32-10 stream, one per process).

``seed(n)`` restarts the stream; ``normal`` and ``uniform`` draw new leaf tensors. The same seed
gives the same numbers on every processor, whatever instruction set the library uses on it.
The functions are those of ``norva_core.random``.
"""

import norva_core as _core

seed = _core.random.seed
normal = _core.random.normal
uniform = _core.random.uniform

__all__ = ["seed", "normal", "uniform"]
