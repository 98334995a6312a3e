#!/usr/bin/python3
"""Checks the include direction and the calls between the source files of the core library.

Reads the order of the areas and the allowed upward includes from src/core/layering.txt and fails when a
file under src/core/ includes a header of an area above its own that no allowed line covers. Run by
scripts/test.sh before the build; docs/architecture.md describes the rule.

It also fails on a circle of calls: two or more .cpp files of src/core/ that call each other, directly or
round a longer ring, through functions declared in headers. Without a compiler it sees only the calls it can
tie to one definition:
- every file is read for its classes (with their bases and the declared types of their data members) and
  every .cpp file for its definitions at namespace scope (`Class::member(...) {` and free functions; those in
  an unnamed namespace or `static` are the file's own) and for every name followed by `(`;
- a call makes an edge from the calling file to the file that defines the function only when exactly one .cpp
  file defines it, its class is declared in exactly one header and the caller includes the header of the class
  it names (itself or through its own header, the one whose name begins the .cpp's name), and:
  `Class::name(...)` and constructions (`Class(...)`, `Class value(...)`) name the class;
  an unqualified call or `this->name(...)` inside a member of `Class` calls the member of `Class`, or of the
  nearest base that declares it;
  `value.name(...)` and `pointer->name(...)` call the member of the declared type of that value (a parameter, a
  local `Type value`, `Type* value`, `const Type& value`, `std::unique_ptr<Type> value`, or a data member of the
  calling member's class) or of its nearest base that declares it; a type from outside the core calls nothing
  here; when the type is not declared so, only a member that one class of the core alone declares counts, and
  not a name that the standard library, Qt and Eigen use too (`size`, `get`, `begin`, `commit`...);
  a member declared `virtual` or `override` anywhere makes no edge;
  any other unqualified call is a free function's when one .cpp defines it, no class has a member of that
  name and the caller includes a header that declares it.
- the circles are the strongly connected components of two or more files of that graph (Tarjan's algorithm).
It cannot see calls through a virtual function or a pointer to a function (that is how a lower area calls a
higher one without a circle), calls from inline functions in headers, calls of overloads defined in several
files, calls on values declared `auto` or reached through a chain (`a.b().c()`): a circle made only of such
calls passes. A `[call-circles]` line of src/core/layering.txt accepts the largest circle whose files it covers,
one circle per line, and no more files than its count "(N files)" when it gives one; it is reported when it no
longer matches a circle.
"""

import argparse
import collections
import fnmatch
import os
import re
import sys

sys.dont_write_bytecode = True  # the checks run in the source tree and leave nothing in it
import source_scan  # noqa: E402

SOURCE_SUFFIXES = source_scan.SOURCE_SUFFIXES + (".in",)
REPORT = source_scan.Report("layering")
INCLUDE = re.compile(r'^\s*#\s*include\s*["<]([^">]+)[">]')


class Rule(source_scan.Allowance):
    def __init__(self, sources, targets, reason, line):
        super().__init__(line, sources=sources, targets=targets, reason=reason)

    def covers(self, source, target):
        return any(matches(p, source) for p in self.sources) and any(matches(p, target) for p in self.targets)


def matches(pattern, path):
    """An area or folder covers everything below it; otherwise the pattern is a file name or glob."""
    pattern = pattern.rstrip("/")
    return pattern == "*" or path == pattern or path.startswith(pattern + "/") or fnmatch.fnmatchcase(path, pattern)


def read_declaration(path):
    order, rules, accepted, section = [], [], [], None
    for where, line in source_scan.declaration_lines(path):
        if line in ("[order]", "[allowed]", "[call-circles]"):
            section = line
            continue
        if section == "[order]":
            if not re.fullmatch(r"[a-z0-9_]+(/[a-z0-9_]+)*", line):
                REPORT.fail(f"{where}: an area is a folder of src/core/ ('scene', 'utility/grid'), not '{line}'")
            parent = line.rpartition("/")[0]
            if parent and parent not in order:
                REPORT.fail(f"{where}: nested area '{line}' is listed before its folder '{parent}'")
            if line in order:
                REPORT.fail(f"{where}: area '{line}' is listed twice")
            order.append(line)
        elif section == "[allowed]":
            pair, separator, reason = line.partition(" : ")
            sources, arrow, targets = pair.partition("->")
            if not arrow or not separator or not reason.strip():
                REPORT.fail(f"{where}: expected '<including> -> <included> : <reason>'")
            split = lambda side: [item.strip() for item in side.split(",") if item.strip()]
            if not split(sources) or not split(targets):
                REPORT.fail(f"{where}: both sides of '->' need at least one area or file")
            rules.append(Rule(split(sources), split(targets), reason.strip(), where))
        elif section == "[call-circles]":
            files, separator, reason = line.partition(" : ")
            size = re.search(r"\((\d+) files\)\s*$", files)
            files = [item.strip() for item in files[: size.start() if size else None].split(",") if item.strip()]
            if not separator or not reason.strip() or not files:
                REPORT.fail(f"{where}: expected '<file>, <file>, ... [(<count> files)] : <reason>'")
            rule = Rule(files, [], reason.strip(), where)
            rule.size = int(size.group(1)) if size else None
            accepted.append(rule)
        else:
            REPORT.fail(f"{where}: text before the [order] section")
    if not order:
        REPORT.fail(f"{path}: no [order] section")
    return order, rules, accepted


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


# ---------------------------------------------------------------------------------------------------------------
# Calls between files

NAME = re.compile(r"[A-Za-z_]\w*\Z")
KEYWORDS = frozenset(
    """alignas alignof and asm auto bool break case catch char class const consteval constexpr constinit const_cast
    continue co_await co_return co_yield decltype default delete do double dynamic_cast else enum explicit export
    extern false float for friend goto if inline int long mutable namespace new noexcept not operator or private
    protected public register reinterpret_cast requires return short signed sizeof static static_assert static_cast
    struct switch template this thread_local throw true try typedef typeid typename union unsigned using virtual
    void volatile while xor final override""".split()
)
# Keywords after which a name followed by '(' is a call rather than the name of a declared value.
BEFORE_CALL = frozenset("return else throw case new delete co_return co_await do".split())
# Member names that the standard library, Qt and Eigen give their types too: "x.size()" may be any of them,
# so such a name never ties a call to a class of the core by itself.
COMMON = frozenset(
    """size empty begin end cbegin cend rbegin rend data get set reset release clear resize reserve push_back
    emplace_back pop_back push pop top front back at insert erase find count contains emplace swap assign fill
    append c_str str substr compare length value has_value value_or load store exchange lock unlock try_lock wait
    notify_one notify_all join detach open close read write flush good fail eof what first second min max norm
    squaredNorm normalized normalize dot cross cast rows cols transpose inverse x y z w sum prod mean abs minCoeff
    maxCoeff setZero setConstant isZero name type id index key update init run step apply start stop finish
    call invoke copy clone add remove toString print visit accept execute process handle commit isEmpty isNull arg
    exists rename path filePath absolutePath absoluteFilePath fileName toUtf8 toStdString toDouble toFloat toInt mid
    left right split trimmed startsWith endsWith isOpen seek pos readAll readLine atEnd errorString constData keys
    values tryLock connect disconnect deleteLater show hide setVisible isVisible""".split()
)


def matching(tokens, i, opening, closing):
    """The index of the token that closes tokens[i], or of the last token when none does."""
    found = source_scan.matching(tokens, i, opening, closing)
    return len(tokens) - 1 if found < 0 else found


def after_template_arguments(tokens, i):
    """The index after the '>' that closes tokens[i] == '<', or None when they do not look like template arguments."""
    depth = 0
    for j in range(i, min(len(tokens), i + 64)):
        if tokens[j] == "<":
            depth += 1
        elif tokens[j] == ">":
            depth -= 1
            if depth == 0:
                return j + 1
        elif tokens[j] in (";", "{", "}", "&&", "||", "="):
            return None
    return None


def qualified_name(tokens, i):
    """(['Outer', 'Class', 'member'], index before them) for the name tokens[i] and the qualifiers before it;
    the qualifiers' template arguments are dropped."""
    names, j = [tokens[i]], i - 1
    while j >= 1 and tokens[j] == "::":
        k = j - 1
        if tokens[k] == ">":
            depth = 0
            while k >= 0:
                depth += tokens[k] == ">"
                depth -= tokens[k] == "<"
                if depth == 0:
                    break
                k -= 1
            k -= 1
        if k < 0 or not NAME.match(tokens[k]):
            break
        names.insert(0, tokens[k])
        j = k - 1
    return names, j


HOLDERS = frozenset(("unique_ptr", "shared_ptr", "weak_ptr", "QPointer", "QSharedPointer", "observer_ptr"))
ENDS_DECLARATOR = frozenset(("=", ";", "(", "{", ",", ")", ":", "["))


def declared_type(tokens, j):
    """The class that declares the value named at tokens[j] in "Type value", "Type* value", "const Type& value" or
    "std::unique_ptr<Type> value" (pointers of the holders above), or None when tokens[j] declares nothing."""
    if j + 1 >= len(tokens) or tokens[j + 1] not in ENDS_DECLARATOR:
        return None
    k = j - 1
    while k >= 0 and tokens[k] in ("*", "&", "&&", "const"):
        k -= 1
    if k < 0:
        return None
    if tokens[k] == ">":
        depth, m = 0, k
        while m >= 0:
            depth += tokens[m] == ">"
            depth -= tokens[m] == "<"
            if depth == 0:
                break
            m -= 1
        if m < 1 or tokens[m - 1] not in HOLDERS:
            return None
        inner = [t for t in tokens[m + 1:k] if NAME.match(t) and t not in KEYWORDS]
        return inner[-1] if inner else None
    if not NAME.match(tokens[k]) or tokens[k] in KEYWORDS:
        return None
    if k >= 1 and (tokens[k - 1] in (".", "->") or (NAME.match(tokens[k - 1]) and tokens[k - 1] not in KEYWORDS)):
        return None
    return tokens[k]


class SourceFile:
    """What one file declares, defines and calls."""

    def __init__(self, path):
        self.path = path
        self.classes = set()  # classes whose body is here
        self.members = collections.defaultdict(set)  # member name -> classes declaring or defining it here
        self.virtuals = set()  # names declared virtual or override here
        self.free_declared = set()  # free functions declared or defined at namespace scope, outside unnamed ones
        self.definitions = []  # (qualifiers, name, visible to other files)
        self.calls = []  # (form, qualifiers, name, class of the calling member or None, class of the object)
        self.fields = {}  # (class, data member) -> the class of its type
        self.bases = collections.defaultdict(set)  # class -> the classes it derives from
        self.includes = set()


def scan(path, text):
    unit = SourceFile(path)
    tokens = [token for token, _ in source_scan.tokens(text)]
    stack = []  # ("namespace", unnamed or inside one) or ("class", name)
    count = len(tokens)

    def unnamed():
        return any(kind == "namespace" and flag for kind, flag in stack)

    def enclosing_class():
        return next((value for kind, value in reversed(stack) if kind == "class"), None)

    def note_declaration(first, last):
        """A declaration at namespace or class scope: the function it declares, if any, or a data member's type."""
        if stack and stack[-1][0] == "class" and "(" not in tokens[first:last]:
            for j in range(first, last):
                if NAME.match(tokens[j]) and tokens[j] not in KEYWORDS:
                    kind = declared_type(tokens, j)
                    if kind:
                        unit.fields[(stack[-1][1], tokens[j])] = kind
                        break
            return
        for j in range(first, last - 1):
            if tokens[j] == "=" or tokens[j] in ("decltype", "noexcept", "alignas", "sizeof", "using", "typedef"):
                return
            if tokens[j + 1] == "(" and NAME.match(tokens[j]) and tokens[j] not in KEYWORDS:
                if "virtual" in tokens[first:last] or "override" in tokens[first:last]:
                    unit.virtuals.add(tokens[j])
                names, _ = qualified_name(tokens, j)
                if stack and stack[-1][0] == "class":
                    unit.members[names[-1]].add(stack[-1][1])
                elif len(names) == 1 and not unnamed():
                    unit.free_declared.add(names[0])
                return

    def note_calls(first, last, context, declared=None):
        declared = {} if declared is None else declared  # value name -> class of its type, as declared so far
        for j in range(first, last):
            token = tokens[j]
            if not NAME.match(token) or token in KEYWORDS:
                continue
            kind = declared_type(tokens, j)
            if kind:
                declared[token] = kind
            following = j + 1
            if following < count and tokens[following] == "<":
                after = after_template_arguments(tokens, following)
                if after is not None and after < count and tokens[after] == "(":
                    following = after
            if following >= count or tokens[following] not in ("(", "{"):
                continue
            brace = tokens[following] == "{"
            names, before = qualified_name(tokens, j)
            previous = tokens[before] if before >= 0 else ";"
            if previous in (".", "->"):
                if not brace:
                    own = previous == "->" and before >= 1 and tokens[before - 1] == "this"
                    # The object's class when it is a plain name ("value.f()", "m_member->f()") whose type
                    # the function or the calling member's class declares; "" when its type is unknown.
                    holder = tokens[before - 1] if before >= 1 else ""
                    plain = NAME.match(holder) and holder not in KEYWORDS and (
                        before < 2 or tokens[before - 2] not in (".", "->", "::")
                        or (tokens[before - 2] == "->" and before >= 3 and tokens[before - 3] == "this"))
                    target = ("", holder) if not plain else (declared.get(holder), holder)
                    unit.calls.append(("own" if own else "member", target, names[-1], context))
            elif len(names) > 1:
                unit.calls.append(("qualified", tuple(names[:-1]), names[-1], context))
            elif NAME.match(previous) and previous not in KEYWORDS | BEFORE_CALL:
                # "Type value(...)" declares a value: the type's constructor runs.
                type_names, _ = qualified_name(tokens, before)
                unit.calls.append(("construct", tuple(type_names[:-1]), type_names[-1], context))
            elif not brace or previous in ("(", ",", "=", "{", "return", "new"):
                unit.calls.append(("plain", (), names[-1], context))

    start = i = 0
    while i < count:
        token = tokens[i]
        if token == ";":
            note_declaration(start, i)
            if "=" in tokens[start:i]:  # an initialiser at namespace or class scope calls too
                note_calls(tokens.index("=", start, i), i, enclosing_class())
            start = i = i + 1
            continue
        if token == "}":
            if stack:
                stack.pop()
            start = i = i + 1
            continue
        if token == ":" and stack and stack[-1][0] == "class" and tokens[i - 1] in ("public", "private", "protected"):
            start = i = i + 1
            continue
        if token != "{":
            i += 1
            continue
        head = tokens[start:i]
        while head[:2] == ["template", "<"]:
            head = head[matching(head, 1, "<", ">") + 1:]
        if head[:1] == ["namespace"] or head[:2] == ["inline", "namespace"]:
            stack.append(("namespace", unnamed() or not NAME.match(head[-1]) or head[-1] == "namespace"))
            start = i = i + 1
            continue
        if head[:1] == ["extern"] and "(" not in head:
            stack.append(("namespace", unnamed()))
            start = i = i + 1
            continue
        if head[:1] == ["enum"]:
            start = i = matching(tokens, i, "{", "}") + 1
            continue
        if head and (head[0] in ("class", "struct", "union") or head[:2] in (["typedef", "struct"], ["typedef", "class"])):
            if "(" not in head:
                names = []
                for part in head[1:]:
                    if part in (":", "{"):
                        break
                    if NAME.match(part) and part not in KEYWORDS:
                        names.append(part)
                name = names[-1] if names else None
                if name:
                    unit.classes.add(name)
                    if ":" in head:
                        # The bases: the last name of each listed class, without its template arguments.
                        listed, depth = [], 0
                        for part in head[head.index(":") + 1:] + [","]:
                            depth += part == "<"
                            depth -= part == ">"
                            if part == "," and depth == 0:
                                if listed:
                                    unit.bases[name].add(listed[-1])
                                listed = []
                            elif depth == 0 and NAME.match(part) and part not in KEYWORDS:
                                listed.append(part)
                stack.append(("class", name))
                start = i = i + 1
                continue
        # A function body follows the first '(' that no '=' precedes, after the function's name.
        opening = None
        for j in range(start, i):
            if tokens[j] == "=":
                break
            if tokens[j] == "(":
                opening = j
                break
        if opening is None or opening == start or not NAME.match(tokens[opening - 1]) or tokens[opening - 1] in KEYWORDS:
            # An initialiser, a lambda or an operator: its body's calls count for the file all the same.
            end = matching(tokens, i, "{", "}")
            note_calls(start, end, enclosing_class())
            start = i = end + 1
            continue
        names, before = qualified_name(tokens, opening - 1)
        destructor = before >= 0 and tokens[before] == "~"
        closing = matching(tokens, opening, "(", ")")
        body = i
        if closing < i and ":" in tokens[closing + 1:i]:
            # Member initialisers may hold braces ("m_value{0}"): the body is the first brace after no name.
            j = closing + 1
            while j < count:
                if tokens[j] == "{" and not NAME.match(tokens[j - 1]) and tokens[j - 1] != ">":
                    body = j
                    break
                if tokens[j] in ("(", "{"):
                    j = matching(tokens, j, tokens[j], ")" if tokens[j] == "(" else "}")
                j += 1
        declared = tokens[start:opening]
        trailer = tokens[closing:body]
        in_class = bool(stack) and stack[-1][0] == "class"
        qualifiers = tuple(names[:-1]) if not in_class else (enclosing_class(),)
        if in_class:
            unit.members[names[-1]].add(enclosing_class())
        if "virtual" in declared or "override" in trailer:
            unit.virtuals.add(names[-1])
        own = unnamed() or (not qualifiers and "static" in declared)
        if not qualifiers and not own:
            unit.free_declared.add(names[-1])
        if not destructor:
            unit.definitions.append((qualifiers, names[-1], not own))
        end = matching(tokens, body, "{", "}")
        context = qualifiers[-1] if qualifiers else None
        declared = {}
        note_calls(opening + 1, closing, context, declared)  # the parameters declare values only
        note_calls(closing + 1, body, context, declared)
        note_calls(body + 1, end, context, declared)
        start = i = end + 1
    return unit


def call_edges(core):
    """{caller: {callee: the functions that tie them}} for the .cpp files of the core; see the module text."""
    units = {}
    for relative in source_scan.source_files(core, [""], SOURCE_SUFFIXES):
        with open(os.path.join(core, relative), encoding="utf-8", errors="replace") as handle:
            units[relative] = scan(relative, handle.read())
        units[relative].includes = {target for _, target in included_paths(core, relative)}

    class_homes = collections.defaultdict(set)
    for path, unit in units.items():
        for name in unit.classes:
            class_homes[name].add(path)
    member_classes = collections.defaultdict(set)
    virtuals, free_headers = set(), collections.defaultdict(set)
    defined = collections.defaultdict(set)  # (class or None, name) -> .cpp files, the file's own ones too
    shared = collections.defaultdict(set)  # the same, only those other files may call
    fields = collections.defaultdict(set)  # (class, data member) -> the classes of its type
    bases = collections.defaultdict(set)
    for path, unit in units.items():
        for name, listed in unit.bases.items():
            bases[name] |= listed
        for name, classes in unit.members.items():
            member_classes[name] |= classes
        for key, kind in unit.fields.items():
            fields[key].add(kind)
        virtuals |= unit.virtuals
        if not path.endswith(".cpp"):
            for name in unit.free_declared:
                free_headers[name].add(path)
            continue
        for qualifiers, name, visible in unit.definitions:
            # "Merix::Core::f" defines a free function; "Class::f" and "Outer::Class::f" a member.
            owner = next((part for part in reversed(qualifiers) if part in class_homes), None)
            if owner:
                member_classes[name].add(owner)
            defined[(owner, name)].add(path)
            if visible:
                shared[(owner, name)].add(path)

    def header_of(name):
        homes = class_homes.get(name, ())
        home = next(iter(homes)) if len(homes) == 1 else None
        return home if home and not home.endswith(".cpp") else None

    def only(paths):
        return next(iter(paths)) if len(paths) == 1 else None

    def defining_class(cls, member):
        """The class whose definition of `member` a call on a `cls` reaches: `cls` itself or, level by level, the
        one base that defines it; None when none or several do."""
        level, seen = {cls}, set()
        for _ in range(8):
            # The first classes that declare the member hide their bases'; one defined inline defines nothing here.
            found = {c for c in level if c in member_classes.get(member, ()) or (c, member) in defined}
            if found:
                owner = only(found)
                return owner if (owner, member) in defined else None
            seen |= level
            level = {base for c in level for base in bases.get(c, ()) if base not in seen}
            if not level:
                return None
        return None

    edges = collections.defaultdict(lambda: collections.defaultdict(set))
    for path, unit in units.items():
        if not path.endswith(".cpp"):
            continue
        seen = set(unit.includes)
        stem = os.path.basename(path).rsplit(".", 1)[0]
        for header in unit.includes:
            if stem.startswith(os.path.basename(header).rsplit(".", 1)[0]) and header in units:
                seen |= units[header].includes
        for form, qualifiers, name, context in unit.calls:
            target = via = None  # via: the class named at the call when a base of it defines the member
            if form == "construct" or (form == "plain" and name in class_homes):
                owner, member = name, name
            elif form == "qualified":
                owner, member = (qualifiers[-1] if qualifiers[-1] in class_homes else None), name
            elif form in ("own", "plain") and context and defining_class(context, name):
                if name in virtuals:
                    continue
                owner, member, via = defining_class(context, name), name, context
            elif form == "member":
                kind, holder = qualifiers
                if not kind and holder and context:
                    kind = only(fields.get((context, holder), ()))
                member = name
                if kind:
                    # The object's declared type names the class, or a base of it; a type from outside the core
                    # calls nothing here.
                    owner = defining_class(kind, name) if kind in class_homes else None
                    via = kind
                else:
                    owner = only(member_classes.get(name, ()))
                    if name in COMMON:
                        continue
                if not owner or name in virtuals:
                    continue
            elif form == "plain" and name not in member_classes and name not in COMMON:
                owner, member = None, name
            else:
                continue
            if owner:
                home = only(defined.get((owner, member), ()))
                header = header_of(via or owner)
                named = via or owner
                if home and home in shared.get((owner, member), ()) and header and (header in seen or named == context):
                    target = home
            elif member not in member_classes:
                home = only(defined.get((None, member), ()))
                if home and home in shared.get((None, member), ()) and free_headers.get(member, set()) & seen:
                    target = home
            if target and target != path:
                label = f"{owner}::{member}" if owner else member
                edges[path][target].add(label)
    return edges


def circles(edges):
    """The strongly connected components of two or more files (Tarjan's algorithm, without recursion)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    for root in sorted(edges):
        if root in index:
            continue
        work = [(root, iter(sorted(edges.get(root, ()))))]
        index[root] = low[root] = len(index)
        stack.append(root)
        on_stack.add(root)
        while work:
            node, successors = work[-1]
            advanced = False
            for successor in successors:
                if successor not in index:
                    index[successor] = low[successor] = len(index)
                    stack.append(successor)
                    on_stack.add(successor)
                    work.append((successor, iter(sorted(edges.get(successor, ())))))
                    advanced = True
                    break
                if successor in on_stack:
                    low[node] = min(low[node], index[successor])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    found.append(sorted(component))
    return sorted(found)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--source-dir", default=root, help="the checkout to check (default: this one)")
    arguments = parser.parse_args()

    core = os.path.join(os.path.abspath(arguments.source_dir), "src", "core")
    declaration = os.path.join(core, "layering.txt")
    order, rules, accepted = read_declaration(declaration)
    level = {area: index for index, area in enumerate(order)}

    areas = sorted(entry for entry in os.listdir(core) if os.path.isdir(os.path.join(core, entry)))
    unknown = [area for area in areas if area not in level]
    if unknown:
        REPORT.fail(f"area folders not in the [order] of {declaration}: {', '.join(unknown)}")

    # A nested area ("utility/volumetric_csg") is an area of its own: its files belong to it, not to
    # the folder that holds it, and includes between the two are checked like any others.
    violations, crossing, files = [], 0, 0
    for source in source_scan.source_files(core, areas, SOURCE_SUFFIXES):
        files += 1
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
            if not source_scan.accepted(rules, lambda rule: rule.covers(source, target)):
                violations.append(
                    f"src/core/{source}:{number}: {area} includes {target}, but {target_area} lies above {area}"
                )

    edges = call_edges(core)
    found = circles(edges)
    # Each accepted line takes one circle, the largest it covers; a line with a count takes no circle that has
    # grown beyond it, and asks for a lower count when its circle shrank.
    for component in sorted(found, key=len, reverse=True):
        covering = [
            rule
            for rule in accepted
            if not rule.used and all(any(matches(p, f) for p in rule.sources) for f in component)
        ]
        grown = [rule for rule in covering if rule.size is not None and len(component) > rule.size]
        covering = [rule for rule in covering if rule not in grown]
        if covering:
            rule = covering[0]
            rule.used = True
            if rule.size is not None and len(component) < rule.size:
                REPORT.line(f"note: {rule.line}: the accepted circle has {len(component)} files now; lower its count")
            continue
        if grown:
            violations.append(f"{grown[0].line}: the accepted circle grew to {len(component)} files")
        calls = [
            f"{caller} calls {', '.join(sorted(edges[caller][callee]))} ({callee})"
            for caller in component
            for callee in sorted(edges[caller])
            if callee in component
        ]
        violations.append(f"a circle of calls between {len(component)} files: " + "; ".join(calls))

    REPORT.unused(rules, "allowed pair matches no include any more")
    REPORT.unused(accepted, "accepted circle matches no circle of calls any more")
    if violations:
        return REPORT.violations(
            violations,
            f"{len(violations)} upward include(s) or circle(s) of calls. Include only your own area and those below "
            f"it, and let calls between files run one way (order, allowed pairs and accepted circles in "
            f"src/core/layering.txt, rules in docs/architecture.md).",
        )
    used = sum(rule.used for rule in rules)
    calls = sum(len(callees) for callees in edges.values())
    print(
        f"layering: {files} files, {crossing} includes across areas, all downward or allowed ({used} of {len(rules)} "
        f"allowed lines used); calls run between {calls} ordered pairs of .cpp files, "
        + (f"in {len(found)} circle(s), all accepted" if found else "one way (no circle)")
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
