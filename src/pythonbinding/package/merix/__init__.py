"""The Merix engine: particle-based fluid simulation.

The names of the engine's module `_merixpy` (new_scene, load_scene, the scene classes, the exception classes
FileNotFoundError, InvalidFileFormat and GroupError, ...), which also stays importable under its own name.
"""

# The module comes first: its loader sets the engine's wait setting for the OpenMP run time, which reads its settings
# when it is loaded. An import of anything that could load the run time before it would take that away.
from . import _merixpy
from ._merixpy import *  # noqa: F401,F403

# The engine's FileNotFoundError (a subclass of Python's) by its name, as merix.FileNotFoundError. Like the module's,
# `from merix import *` leaves it out, so that a script's `except FileNotFoundError` keeps meaning Python's own class
# (which catches the engine's too).
from ._merixpy import FileNotFoundError  # noqa: F401,E402

__all__ = list(_merixpy.__all__)
