"""The Merix engine: particle-based fluid simulation.

The names of the engine's module `_merixpy` (new_scene, load_scene, the scene classes, the exception classes
FileNotFoundError, InvalidFileFormat and GroupError, ...), which also stays importable under its own name.
"""

import sys as _sys
from importlib.machinery import ExtensionFileLoader as _ExtensionFileLoader


def _engine_module_loaded():
    """The engine's module when the process has it already under the name _merixpy (a build folder's, imported first
    from PYTHONPATH), else None. A second copy cannot be loaded beside it: both would register the same classes."""
    module = _sys.modules.get("_merixpy")
    spec = getattr(module, "__spec__", None)
    return module if spec is not None and isinstance(spec.loader, _ExtensionFileLoader) else None


# The module comes first: its loader sets the engine's wait setting for the OpenMP run time, which reads its settings
# when it is loaded. An import of anything that could load the run time before it would take that away.
if _engine_module_loaded() is None:
    from . import _merixpy
    # A later `import _merixpy` gives this module too, wherever another _merixpy lies on the search path.
    _sys.modules.setdefault("_merixpy", _merixpy)
else:
    _merixpy = _engine_module_loaded()
    _sys.modules[__name__ + "._merixpy"] = _merixpy

from ._merixpy import *  # noqa: F401,F403,E402

# The engine's FileNotFoundError (a subclass of Python's) by its name, as merix.FileNotFoundError. Like the module's,
# `from merix import *` leaves it out, so that a script's `except FileNotFoundError` keeps meaning Python's own class
# (which catches the engine's too).
from ._merixpy import FileNotFoundError  # noqa: F401,E402

__all__ = list(_merixpy.__all__)
