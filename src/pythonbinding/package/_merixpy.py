"""The engine's module under its own name: `import _merixpy` gives the module of the package merix (merix._merixpy),
so that scripts written for either name share one engine."""

import sys

from merix import _merixpy as _module

sys.modules[__name__] = _module
