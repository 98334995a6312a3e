"""The module's public callables, found by walking it, and their parameters as their signatures name them: the tests
that hold every call to one rule (its reference, live buffer views, frame arguments) take the calls from here, not
from a list that a new call would miss."""

import inspect
import re

import _merixpy

# "name(self: _merixpy.X, a: int) -> bool" lines of a pybind11 docstring; overloads number them.
SIGNATURE = re.compile(r"^(?:\d+\. )?(\w*)\((.*)\)(?: -> (.+))?$")

# The types of pybind11's functions; slot wrappers of Python itself ("__init__" without constructor) are not
# the module's.
BOUND = ("builtin_function_or_method", "instancemethod")


def documented_callables():
    """(qualified name, function, property docstring or None) for everything the module defines."""
    found = []
    for name, value in vars(_merixpy).items():
        if name.startswith("_") and name != "_cleanup":
            continue
        if inspect.isclass(value):
            for attr, member in vars(value).items():
                if attr in ("__module__", "__doc__", "__dict__", "__weakref__"):
                    continue
                if isinstance(member, property):
                    found.append((f"{name}.{attr}", member.fget, member.__doc__))
                elif type(member).__name__ in BOUND:
                    found.append((f"{name}.{attr}", getattr(value, attr), None))
        elif type(value).__name__ in BOUND:
            found.append((name, value, None))
    return found


def signatures(function):
    lines = (function.__doc__ or "").splitlines()
    return [m for m in (SIGNATURE.match(line) for line in lines) if m and m.group(1) == function.__name__]


def parameters(signature):
    """[(name, type text, default text or None)] of a signature match, in order ("self" first for a method)."""
    parts, depth, current = [], 0, ""
    for char in signature.group(2):
        if char in "[(":
            depth += 1
        elif char in "])":
            depth -= 1
        if char == "," and depth == 0:
            parts.append(current)
            current = ""
        else:
            current += char
    if current.strip():
        parts.append(current)
    found = []
    for part in parts:
        name, _, rest = part.strip().partition(":")
        kind, _, default = rest.partition("=")
        found.append((name.strip(), kind.strip(), default.strip() or None))
    return found


class Arguments:
    """Values for the parameters of the module's calls, by name and type: the objects of `pool` for the classes the
    signatures name (the first instance of the class), a new folder of its own for every path, a frame range of
    `frames` for frame parameters. A class with no instance in the pool is given as its name: the call is left out."""

    PATHS = ("path", "directory", "dir", "folder", "file", "filename", "output_dir")
    TEXTS = {"type_name": "Box", "unit": "m", "length_unit": "m", "text": "1s", "separator": ";"}

    def __init__(self, module, pool, folder, frames=(1, 2)):
        self.module = module
        self.pool = pool
        self.folder = folder
        self.frames = {"first": frames[0], "last": frames[1], "frame": frames[0]}
        self.kept = []
        self.made = 0

    def new_folder(self):
        import os

        self.made += 1
        path = os.path.join(self.folder, "calls", str(self.made))
        os.makedirs(path)
        return path

    def instance_of(self, kind):
        cls = getattr(self.module, kind.split(".", 1)[1], None) if kind.startswith("_merixpy.") else None
        return next((obj for obj in self.pool if cls is not None and isinstance(obj, cls)), None)

    def value(self, name, kind):
        if kind == "int":
            return self.frames.get(name, 1 if name == "subsample" else 0)
        if kind == "float":
            return 0.02 if name == "time" else 0.0
        if kind == "bool":
            return False
        if kind == "str":
            return self.new_folder() if name in self.PATHS else self.TEXTS.get(name, "walk")
        if kind == "function":
            return (lambda: False) if name == "cancel" else (lambda *args: None)
        if kind in ("object", "Optional[bool]"):
            return None
        if kind.startswith("List[_merixpy."):
            found = self.instance_of(kind[len("List["):-1])
            return [found] if found is not None and kind == "List[_merixpy.Camera]" else []
        if kind.startswith("List["):
            return []
        if kind.startswith("Tuple["):
            return tuple(0 if "int" in kind else 0.1 for _ in kind.split(","))
        if kind == "weakref":
            import types
            import weakref

            module = types.ModuleType("walk_errors")
            self.kept.append(module)
            return weakref.ref(module)
        if kind.startswith("_merixpy."):
            found = self.instance_of(kind)
            return kind if found is None else found
        return kind

    def call(self, qualified, function, signature, **given):
        """(callable, arguments) for one signature of `function` (`qualified` as documented_callables names it; a
        property's getter is called through its attribute), `given` replacing values by name; None when a class it
        names has no instance in the pool."""
        params = parameters(signature)
        is_method = bool(params) and params[0][0] == "self"
        args = [given[name] if name in given else self.value(name, kind)
                for name, kind, _ in (params[1:] if is_method else params)]
        target = function
        if is_method and not params[0][1].startswith("_merixpy."):
            # Called through its class with a value in the place of self (Quantity.create).
            owner = getattr(self.module, qualified.split(".", 1)[0])
            target, is_method = getattr(owner, qualified.rsplit(".", 1)[-1]), False
            args.insert(0, self.value("value", params[0][1]))
        if is_method:
            receiver = self.instance_of(params[0][1])
            if receiver is None:
                return None
            attribute = qualified.rsplit(".", 1)[-1]
            if isinstance(getattr(type(receiver), attribute, None), property):
                return (lambda: getattr(receiver, attribute)), []
            target = getattr(receiver, attribute)
        if any(isinstance(arg, str) and arg.startswith("_merixpy.") for arg in args):
            return None
        return target, args
