"""What the checks of the source tree beside this file share: C++ text with its comments and the contents of its
literals blanked, its tokens, the walk over the source folders, the lines of a check's declaration that accept some of
its findings, and how a check reports. A check runs as `/usr/bin/python3 scripts/<check>.py`, which puts this folder
first on the module path."""

import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".inl")

# Only one of them can begin at any place. A number is matched only so that its digit separators (1'000'000) open no
# character literal; a raw string may have an encoding prefix (u8R"(...)") and a delimiter of up to 16 characters.
LEXEME = re.compile(
    r"""(?P<comment>//[^\n]*|/\*.*?(?:\*/|\Z))
      | (?P<raw>(?<![\w])(?:u8|[uUL])?R"(?P<delimiter>[^()\\\s"]{0,16})\(.*?(?:(?P<raw_end>\)(?P=delimiter)")|\Z))
      | (?P<string>"(?:\\.|[^"\\\n])*(?P<string_end>")?)
      | (?P<char>'(?:\\.|[^'\\\n])*(?P<char_end>')?)
      | (?P<number>(?<![\w.])\.?\d(?:'(?=\w)|(?<=[eEpP])[+-]|[\w.])*)""",
    re.S | re.X,
)
NOT_NEWLINE = re.compile(r"[^\n]")
DIRECTIVE = re.compile(r"^[ \t]*#(?:\\\n|[^\n])*", re.M)
TOKEN = re.compile(r"[A-Za-z_]\w*|\d[\w.']*|::|->|\S")


def blank(text):
    return NOT_NEWLINE.sub(" ", text)


def _blank_lexeme(match):
    text = match.group(0)
    if match.group("number"):
        return text
    if match.group("comment"):
        return blank(text)
    # A literal keeps its quotes (an argument that is a literal still stands there) and its prefix; a raw string's R
    # goes with its contents.
    quote = "'" if match.group("char") else '"'
    start = text.index(quote)
    closed = match.group("raw_end") or match.group("string_end") or match.group("char_end")
    end = len(text) - 1 if closed else len(text)
    prefix = text[: start - 1] + " " if match.group("raw") else text[:start]
    return prefix + quote + blank(text[start + 1 : end]) + text[end:]


def blanked(text):
    """The C++ text with its comments and the contents of its string and character literals blanked: every other
    character, every offset and every line stays where it was."""
    return LEXEME.sub(_blank_lexeme, text)


def tokens(text):
    """(token, line) of a C++ source without its comments, its preprocessor lines and its character literals; a string
    literal stands as its two quotes."""
    code = DIRECTIVE.sub(lambda match: blank(match.group(0)), blanked(text))
    return [
        (token, number)
        for number, line in enumerate(code.split("\n"), 1)
        for token in TOKEN.findall(line)
        if token != "'"
    ]


def matching(items, start, opening, closing):
    """The index of the item that closes the `opening` at items[start] (a text's character or a token), or -1."""
    depth = 0
    for index in range(start, len(items)):
        if items[index] == opening:
            depth += 1
        elif items[index] == closing:
            depth -= 1
            if depth == 0:
                return index
    return -1


def source_files(root, folders, suffixes=SOURCE_SUFFIXES, hidden=True):
    """The files below each of root's `folders` ("" for root itself) whose names end in one of `suffixes`, as paths
    relative to root with '/' between folders: folder by folder, each in sorted order; without the folders whose names
    begin with a dot unless `hidden`."""
    for top in folders:
        for directory, subdirectories, names in os.walk(os.path.join(root, top)):
            subdirectories[:] = sorted(name for name in subdirectories if hidden or not name.startswith("."))
            for name in sorted(names):
                if name.endswith(suffixes):
                    yield os.path.relpath(os.path.join(directory, name), root).replace(os.sep, "/")


def declaration_lines(path):
    """("<path>:<line number>", text) of every line of a declaration that is neither empty nor a comment."""
    with open(path, encoding="utf-8") as handle:
        for number, raw in enumerate(handle, 1):
            line = raw.strip()
            if line and not line.startswith("#"):
                yield f"{path}:{number}", line


class Allowance:
    """A line of a declaration that accepts findings of a check; `used` once it accepted one."""

    def __init__(self, line, **fields):
        self.line = line
        self.used = False
        vars(self).update(fields)


def accepted(allowances, covers):
    """Whether an allowance accepts a finding (`covers(allowance)`); every one that does is used."""
    covering = [allowance for allowance in allowances if covers(allowance)]
    for allowance in covering:
        allowance.used = True
    return bool(covering)


class Report:
    """What a check prints: its notes, violations and summary on the standard error, each headed by the check's
    name."""

    def __init__(self, check):
        self.check = check

    def line(self, text):
        print(f"{self.check}: {text}", file=sys.stderr)

    def fail(self, message):
        """The check cannot run (its declaration is damaged, a folder is missing): exit 2."""
        self.line(message)
        sys.exit(2)

    def unused(self, allowances, what):
        """A note for every allowance that accepted nothing: "<line>: <what>; remove it"."""
        for allowance in allowances:
            if not allowance.used:
                self.line(f"note: {allowance.line}: {what}; remove it")

    def violations(self, violations, summary):
        """Every violation, then the summary; returns the check's exit code, 1."""
        for violation in violations:
            self.line(violation)
        self.line(summary)
        return 1

    def listed(self, findings, summary):
        """Every finding as it is on the standard output, then the summary; returns the check's exit code, 1."""
        for finding in findings:
            print(finding)
        self.line(summary)
        return 1
