"""Every function of ``norva_core.nn.functional``, re-exported as it stands when this module is
imported (functions the extension gains appear here with no change to this file)."""

import norva_core as _core

_functional = _core.nn.functional
globals().update({_name: getattr(_functional, _name) for _name in getattr(_functional, "__all__")})
__all__ = list(getattr(_functional, "__all__"))
