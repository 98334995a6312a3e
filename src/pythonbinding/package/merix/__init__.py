"""The Merix engine: particle-based fluid simulation.

The names of the engine's module `_merixpy` (new_scene, load_scene, the scene classes, ...), which also stays
importable under its own name.
"""

# The module comes first: its loader sets the engine's wait setting for the OpenMP run time, which reads its settings
# when it is loaded. An import of anything that could load the run time before it would take that away.
from . import _merixpy
from ._merixpy import *  # noqa: F401,F403
