#!/usr/bin/python3
"""Finds C++ that g++ 12 compiles and clang 14 (Debian bookworm's clang, which the README names beside g++) refuses.

The library is built with g++, so such code passes every build of ours and fails only for a host or a packager that
compiles it with clang. One construct is checked, in every C++ file of src/, tests/, bench/ and examples/:

- a structured binding (`auto [a, b] = ...`, `for (const auto& [key, value] : map)`) named inside a lambda: C++20
  lets a lambda capture a structured binding, which clang accepts only from version 16 ("reference to local binding
  'a' declared in enclosing function"). A lambda may name it through an init-capture (`[a = a]`), which is a new
  variable of its own, or the binding becomes a named variable or a reference (`const auto& a = pair.first;`).

The check reads the text without a compiler: comments and the contents of literals are blanked first; a binding's
scope is its range-for's statement, or else the rest of the block that declares it; a lambda is a `[...]` that follows no name, closing bracket or
parenthesis (which would make it a subscript) and is followed by its parameters, `mutable`, an attribute or its body.
A lambda names a binding when the name appears in its capture list or body as a word of its own that is not reached
through `.`, `->` or `::`, and is not one of its parameters or init-captures. It can see a binding where none is
meant (a lambda's own local of the same name) and reports it then: rename the local.

Run by scripts/test.sh beside the layering check; exits 1 with a line per finding.
"""

import argparse
import os
import re
import sys

sys.dont_write_bytecode = True  # the checks run in the source tree and leave nothing in it
import source_scan  # noqa: E402
from source_scan import blanked, matching, source_files  # noqa: E402

REPORT = source_scan.Report("portability")

FOLDERS = ("src", "tests", "bench", "examples")

BINDING = re.compile(r"\bauto\s*(?:&&|&)?\s*\[\s*([A-Za-z_]\w*(?:\s*,\s*[A-Za-z_]\w*)*)\s*\]\s*(?=[=:{(])")
WORD = re.compile(r"[A-Za-z_]\w*")
# The head of a range-for up to the binding: `for (`, `for (const `.
FOR_HEAD = re.compile(r"\bfor\s*\(\s*(?:const\s+)?(?:static\s+)?\Z")


def block_end(text, start):
    """The end of the block around `start`: the first closing brace that no brace after `start` opened."""
    depth = 0
    for i in range(start, len(text)):
        if text[i] == "{":
            depth += 1
        elif text[i] == "}":
            depth -= 1
            if depth < 0:
                return i
    return len(text)


def skip_space(text, i):
    while i < len(text) and text[i].isspace():
        i += 1
    return i


def lambdas(text, start, end):
    """(capture list, parameter list, body, position) of every lambda that starts in text[start:end]."""
    i = start
    while True:
        i = text.find("[", i, end)
        if i < 0:
            return
        before = text[:i].rstrip()
        close = matching(text, i, "[", "]")
        if close < 0:
            return
        # An attribute [[...]] or a subscript (after a name, a closing bracket or parenthesis) is no lambda; nor a
        # structured binding's names after `auto`, `auto&` or `auto&&`.
        if text.startswith("[[", i) or (before and (before[-1].isalnum() or before[-1] in "_)]")) \
                or re.search(r"\bauto\s*&{0,2}$", before):
            i += 2 if text.startswith("[[", i) else 1
            continue
        j = skip_space(text, close + 1)
        params = ""
        if text.startswith("<", j):
            j = skip_space(text, matching(text, j, "<", ">") + 1)
        if text.startswith("[[", j):
            j = skip_space(text, matching(text, j, "[", "]") + 1)
        if text.startswith("(", j):
            params_end = matching(text, j, "(", ")")
            if params_end < 0:
                i = close + 1
                continue
            params = text[j + 1:params_end]
            j = params_end + 1
        elif not text.startswith("{", j) and not text.startswith("mutable", j):
            i = close + 1
            continue
        body_start = text.find("{", j)
        # Between the parameters and the body only specifiers, attributes and a trailing return type may stand.
        if body_start < 0 or ";" in text[j:body_start]:
            i = close + 1
            continue
        body_end = matching(text, body_start, "{", "}")
        if body_end < 0:
            return
        yield text[i + 1:close], params, text[body_start:body_end + 1], i
        i = close + 1


def free_words(text):
    """The words of the text that are not reached through `.`, `->` or `::`."""
    for match in WORD.finditer(text):
        before = text[:match.start()].rstrip()
        if before.endswith((".", "->", "::")):
            continue
        yield match.group()


def own_names(captures, params):
    """The names a lambda declares itself: its init-captures and its parameters' names."""
    names = set()
    for capture in split_top_level(captures):
        init = re.match(r"\s*&?\s*([A-Za-z_]\w*)\s*[={(]", capture)
        if init:
            names.add(init.group(1))
    for param in split_top_level(params):
        words = WORD.findall(param.split("=")[0])
        if words:
            names.add(words[-1])
    return names


def split_top_level(text):
    parts, depth, current = [], 0, []
    for c in text:
        if c in "([{<":
            depth += 1
        elif c in ")]}>":
            depth -= 1
        if c == "," and depth == 0:
            parts.append("".join(current))
            current = []
        else:
            current.append(c)
    parts.append("".join(current))
    return parts


def simple_captures(captures):
    """The capture list without its init-captures' initialisers, which are read in the enclosing function."""
    kept = []
    for capture in split_top_level(captures):
        if not re.match(r"\s*&?\s*[A-Za-z_]\w*\s*[={(]", capture):
            kept.append(capture)
    return ",".join(kept)


def scope_end(code, binding):
    """Where the scope of a binding ends: with its range-for's statement, or else with the block that declares it."""
    loop = FOR_HEAD.search(code, 0, binding.start())
    if loop is None:
        return block_end(code, binding.end())
    head_end = matching(code, code.index("(", loop.start()), "(", ")")
    body = skip_space(code, head_end + 1)
    if code.startswith("{", body):
        return matching(code, body, "{", "}")
    statement_end = code.find(";", body)
    return len(code) if statement_end < 0 else statement_end


def findings(path, text):
    code = blanked(text)
    for binding in BINDING.finditer(code):
        names = [name.strip() for name in binding.group(1).split(",")]
        end = scope_end(code, binding)
        for captures, params, body, position in lambdas(code, binding.end(), end):
            shadowed = own_names(captures, params)
            used = set(free_words(simple_captures(captures))) | set(free_words(body))
            for name in names:
                if name in used and name not in shadowed:
                    line = code.count("\n", 0, position) + 1
                    declared = code.count("\n", 0, binding.start()) + 1
                    yield (f"{path}:{line}: a lambda names the structured binding '{name}' of line {declared}, "
                           "which clang before 16 refuses; bind it to a variable of its own (or an init-capture)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--source-dir", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    parser.add_argument("files", nargs="*", help="check only these files (paths relative to the source dir)")
    args = parser.parse_args()
    root = os.path.abspath(args.source_dir)
    files = args.files or list(source_files(root, FOLDERS, hidden=False))
    found = []
    for relative in files:
        with open(os.path.join(root, relative), encoding="utf-8", errors="replace") as handle:
            found += list(findings(relative, handle.read()))
    if found:
        return REPORT.listed(found, f"{len(found)} construct(s) that clang 14 refuses")
    print(f"portability: {len(files)} files checked, nothing that clang 14 refuses")
    return 0


if __name__ == "__main__":
    sys.exit(main())
