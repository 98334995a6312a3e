#!/usr/bin/python3
"""Checks the include direction of the core library.

Reads the order of the areas and the allowed upward includes from src/core/layering.txt and fails when a
file under src/core/ includes a header of an area above its own that no allowed line covers. Run by
scripts/test.sh before the build; docs/architecture.md describes the rule.
"""

import argparse
import fnmatch
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".inl", ".in")
INCLUDE = re.compile(r'^\s*#\s*include\s*["<]([^">]+)[">]')


class Rule:
    def __init__(self, sources, targets, reason, line):
        self.sources = sources
        self.targets = targets
        self.reason = reason
        self.line = line
        self.used = False

    def covers(self, source, target):
        return any(matches(p, source) for p in self.sources) and any(matches(p, target) for p in self.targets)


def matches(pattern, path):
    """An area or folder covers everything below it; otherwise the pattern is a file name or glob."""
    pattern = pattern.rstrip("/")
    return pattern == "*" or path == pattern or path.startswith(pattern + "/") or fnmatch.fnmatchcase(path, pattern)


def fail(message):
    print(f"layering: {message}", file=sys.stderr)
    sys.exit(2)


def read_declaration(path):
    order, rules, section = [], [], None
    with open(path, encoding="utf-8") as handle:
        for number, raw in enumerate(handle, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            if line in ("[order]", "[allowed]"):
                section = line
                continue
            where = f"{path}:{number}"
            if section == "[order]":
                if not re.fullmatch(r"[a-z0-9_]+(/[a-z0-9_]+)*", line):
                    fail(f"{where}: an area is a folder of src/core/ ('scene', 'utility/grid'), not '{line}'")
                parent = line.rpartition("/")[0]
                if parent and parent not in order:
                    fail(f"{where}: nested area '{line}' is listed before its folder '{parent}'")
                if line in order:
                    fail(f"{where}: area '{line}' is listed twice")
                order.append(line)
            elif section == "[allowed]":
                pair, separator, reason = line.partition(" : ")
                sources, arrow, targets = pair.partition("->")
                if not arrow or not separator or not reason.strip():
                    fail(f"{where}: expected '<including> -> <included> : <reason>'")
                split = lambda side: [item.strip() for item in side.split(",") if item.strip()]
                if not split(sources) or not split(targets):
                    fail(f"{where}: both sides of '->' need at least one area or file")
                rules.append(Rule(split(sources), split(targets), reason.strip(), where))
            else:
                fail(f"{where}: text before the [order] section")
    if not order:
        fail(f"{path}: no [order] section")
    return order, rules


def area_of(path, level):
    """The deepest declared area that holds `path` (relative to src/core, '/'-separated), or None."""
    parts = path.split("/")
    for depth in range(len(parts) - 1, 0, -1):
        candidate = "/".join(parts[:depth])
        if candidate in level:
            return candidate
    return None


def included_paths(core, relative):
    """Yields (line number, header relative to src/core) for every include that names a file of the core."""
    directory = os.path.dirname(os.path.join(core, relative))
    with open(os.path.join(core, relative), encoding="utf-8", errors="replace") as handle:
        for number, line in enumerate(handle, 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            name = match.group(1)
            if name.startswith("core/"):
                yield number, os.path.normpath(name[len("core/"):]).replace(os.sep, "/")
                continue
            # A header named relative to the including file ("x.h", "../scene/scene.h").
            candidate = os.path.normpath(os.path.join(directory, name))
            if os.path.isfile(candidate) and candidate.startswith(core + os.sep):
                yield number, os.path.relpath(candidate, core).replace(os.sep, "/")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--source-dir", default=root, help="the checkout to check (default: this one)")
    arguments = parser.parse_args()

    core = os.path.join(os.path.abspath(arguments.source_dir), "src", "core")
    declaration = os.path.join(core, "layering.txt")
    order, rules = read_declaration(declaration)
    level = {area: index for index, area in enumerate(order)}

    areas = sorted(entry for entry in os.listdir(core) if os.path.isdir(os.path.join(core, entry)))
    unknown = [area for area in areas if area not in level]
    if unknown:
        fail(f"area folders not in the [order] of {declaration}: {', '.join(unknown)}")

    # A nested area ("utility/volumetric_csg") is an area of its own: its files belong to it, not to
    # the folder that holds it, and includes between the two are checked like any others.
    violations, crossing, files = [], 0, 0
    for top in areas:
        for folder, subfolders, names in os.walk(os.path.join(core, top)):
            subfolders.sort()
            for name in sorted(names):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                files += 1
                source = os.path.relpath(os.path.join(folder, name), core).replace(os.sep, "/")
                area = area_of(source, level)
                for number, target in included_paths(core, source):
                    target_area = area_of(target, level)
                    if target_area == area:
                        continue
                    if target_area is None:
                        violations.append(f"src/core/{source}:{number}: includes {target} outside every declared area")
                        continue
                    crossing += 1
                    if level[target_area] < level[area]:
                        continue
                    covering = [rule for rule in rules if rule.covers(source, target)]
                    for rule in covering:
                        rule.used = True
                    if not covering:
                        violations.append(
                            f"src/core/{source}:{number}: {area} includes {target}, but {target_area} lies above {area}"
                        )

    for rule in rules:
        if not rule.used:
            print(f"layering: note: {rule.line}: allowed pair matches no include any more; remove it", file=sys.stderr)

    if violations:
        for violation in violations:
            print(f"layering: {violation}", file=sys.stderr)
        print(
            f"layering: {len(violations)} upward include(s). Include only your own area and those below it "
            f"(order and allowed pairs in src/core/layering.txt, rule in docs/architecture.md).",
            file=sys.stderr,
        )
        return 1
    used = sum(rule.used for rule in rules)
    print(f"layering: {files} files, {crossing} includes across areas, all downward or allowed ({used} of {len(rules)} allowed lines used)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
