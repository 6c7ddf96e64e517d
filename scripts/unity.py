#!/usr/bin/env python3
"""Groups one target's sources into combined compilation units for the unity build.

Usage: unity.py OUT_DIR TARGET SOURCE_ROOT FILES_PER_UNIT source...

Writes OUT_DIR/TARGET_N.cpp (only when its text changes, so unchanged units keep their timestamps)
and prints the files to compile, one per line: the units, then any source kept on its own.

A combined unit behaves like one file, so two sources may share a unit only when the names they
define for themselves (in an anonymous namespace, `static`, or a `const` variable at namespace
scope) differ within the same named namespace. Those names are read with a rough scan of each
source, and a source goes to the first unit, starting from one chosen by a hash
of its path, where none of its names is taken. A source with a using-directive or using-declaration at
namespace scope changes name lookup for whatever follows it, so such sources go after the others.
A using-directive inside a function makes the names of the namespace it names (as the project
headers the source includes declare them) visible beside the enclosing namespace's own: they count
as the source's names, as if each had a using-declaration.
Hashing keeps the units stable as files come and go; the unit count only changes when the number
of files doubles.
"""
import hashlib
import os
import re
import sys

IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
KEYWORDS = {
    "const", "constexpr", "static", "inline", "auto", "void", "int", "bool", "char", "double", "float",
    "unsigned", "signed", "long", "short", "struct", "class", "enum", "union", "typename", "template",
    "operator", "return", "noexcept", "override", "final", "volatile", "thread_local", "extern", "using",
    "std", "size_t", "string", "string_view", "vector", "optional", "explicit", "friend", "virtual",
    "mutable", "consteval", "constinit", "decltype", "typedef", "namespace", "if", "for", "while",
}


def strip_code(text):
    """Blanks comments, string and character literals (raw strings too), keeping line structure."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
            out.append(" ")
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            k = text.find("(", i + 2)
            delim = text[i + 2:k] if k >= 0 else ""
            end = text.find(")" + delim + '"', k + 1) if k >= 0 else -1
            i = n if end < 0 else end + len(delim) + 2
            out.append('""')
        elif c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum())):
            q = c
            j = i + 1
            while j < n and text[j] != q:
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            out.append('""')
        elif c == "#" and (i == 0 or text[i - 1] == "\n"):
            # Preprocessor lines: record #define names, skip the rest.
            j = i
            while True:
                k = text.find("\n", j)
                if k < 0:
                    k = n
                    break
                if text[k - 1] != "\\":
                    break
                j = k + 1
            line = text[i:k]
            m = re.match(r"#\s*define\s+([A-Za-z_][A-Za-z0-9_]*)", line)
            if m:
                out.append(" __DEFINE__ %s ; " % m.group(1))
            i = k
        else:
            out.append(c)
            i += 1
    return "".join(out)


def scan(path, imports=True):
    """(names the file defines for itself, whether it has a namespace-scope using-directive, and
    per named namespace the names it declares there). With `imports`, the names a using-directive
    in a function brings from the project headers the file includes count as the file's own."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            code = strip_code(f.read())
    except OSError:
        return set(), False, {}
    names = set()
    leaks = False
    declared = {}  # named namespace -> names declared at its top level (outside anonymous namespaces)
    # Block stack: "anon", "ns" (named namespace or extern "C"), or "other"; beside it the names of
    # the named namespaces. A file-local name counts with its enclosing named namespaces: `log` in
    # an anonymous namespace inside zembra::a and inside zembra::b are two names that never clash.
    stack = []
    ns_names = []
    stmt = []  # tokens of the current namespace-scope statement
    paren = 0
    angle_names_done = False
    tokens = re.findall(r"[A-Za-z_][A-Za-z0-9_]*|::|[{}();=<>,]|\S", code)
    directives = []  # (enclosing named namespaces, nominated namespace) of using-directives in functions
    i = 0
    pending_ns = None
    while i < len(tokens):
        t = tokens[i]
        at_ns_scope = all(k in ("anon", "ns") for k in stack)
        in_anon = "anon" in stack
        if t == "__DEFINE__" and i + 1 < len(tokens):
            names.add("#" + tokens[i + 1])
            i += 3
            continue
        if t == "using" and i + 1 < len(tokens) and tokens[i + 1] == "namespace" and not at_ns_scope:
            j = i + 2
            target = []
            while j < len(tokens) and tokens[j] != ";":
                target.append(tokens[j])
                j += 1
            directives.append(("::".join(n for n in ns_names if n), "".join(target).lstrip(":")))
        if t == "{":
            ns_name = ""
            if paren == 0 and at_ns_scope and stmt and stmt[0] == "namespace":
                kind = "anon" if len(stmt) == 1 else "ns"
                ns_name = "".join(x for x in stmt[1:] if x != "inline")
            elif paren == 0 and at_ns_scope and stmt[:1] == ["extern"]:
                kind = "ns"
            else:
                kind = "other"
                if paren == 0 and at_ns_scope:
                    record(stmt, in_anon, names, ns_names)
                    if not in_anon:
                        declared.setdefault("::".join(n for n in ns_names if n), set()).update(declared_in(stmt))
            stack.append(kind)
            ns_names.append(ns_name)
            stmt = []
            angle_names_done = False
        elif t == "}":
            if stack:
                stack.pop()
                ns_names.pop()
            stmt = []
        elif t == ";" and paren == 0:
            if at_ns_scope:
                target = "".join(stmt[2:] if stmt[:2] == ["using", "namespace"] else stmt[1:]).lstrip(":")
                harmless = (stmt[:1] == ["using"] and target.startswith(("std", "testing"))) or stmt[:1] == ["namespace"]
                if harmless:
                    pass
                elif stmt[:2] == ["using", "namespace"]:
                    leaks = True
                elif stmt[:1] == ["using"] and "=" not in stmt:
                    # A using-declaration brings a name into the namespace, where it can make a later
                    # file's references to a header's name of the same spelling ambiguous.
                    leaks = True
                    if IDENT.fullmatch(stmt[-1]):
                        # Repeating a using-declaration of the same entity is harmless.
                        prefix = "::".join(n for n in ns_names if n)
                        names.add("%s%s=%s" % (prefix + "::" if prefix else "", stmt[-1], target))
                else:
                    record(stmt, in_anon, names, ns_names)
                    if not in_anon:
                        declared.setdefault("::".join(n for n in ns_names if n), set()).update(declared_in(stmt))
            stmt = []
        else:
            if t == "(":
                paren += 1
            elif t == ")":
                paren = max(0, paren - 1)
            if at_ns_scope:
                stmt.append(t)
        i += 1
    for prefix, target in directives if imports else []:
        if target.startswith(("std", "testing")):
            continue
        for name, full in imported_names(path, prefix, target):
            names.add("%s%s=%s" % (prefix + "::" if prefix else "", name, full))
    return names, leaks, declared


# Folders the project's quoted includes are found in (set by main), besides the including file's own.
INCLUDE_DIRS = []


def included_headers(path):
    """The project headers `path` includes directly, as paths."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return []
    found = []
    for name in re.findall(r'^\s*#\s*include\s*"([^"]+)"', text, re.M):
        for folder in [os.path.dirname(path)] + INCLUDE_DIRS:
            candidate = os.path.join(folder, name)
            if os.path.isfile(candidate):
                found.append(candidate)
                break
    return found


def imported_names(path, prefix, target):
    """(name, namespace-qualified name) of what the headers `path` includes declare directly in the
    namespace that a using-directive of `target` inside `prefix` names."""
    parts = prefix.split("::") if prefix else []
    candidates = ["::".join(parts[:k] + [target]) for k in range(len(parts), -1, -1)]
    out = set()
    for header in included_headers(path):
        for ns in candidates:
            for name in scan(header, imports=False)[2].get(ns, ()):
                out.add((name, "%s::%s" % (target, name)))
    return out


def declared_in(stmt):
    """The name a namespace-scope declaration declares, whatever its linkage."""
    if not stmt or stmt[0] == "namespace" or (stmt[0] == "using" and "=" not in stmt):
        return set()
    if stmt[0] == "template":
        # template <...> declaration: the declaration after the parameter list
        depth = 0
        for k, t in enumerate(stmt):
            if t == "<":
                depth += 1
            elif t == ">":
                depth -= 1
                if depth == 0:
                    stmt = stmt[k + 1:]
                    break
    if stmt and stmt[0] in ("struct", "class", "union") and "(" in stmt:
        stmt = stmt[2:]  # a function returning `struct X`
    found = set()
    record_unqualified(stmt, True, found)
    return {n.split("=", 1)[0] for n in found}


def internal_const(stmt):
    """Whether a namespace-scope declaration is a const variable, which C++ gives internal linkage
    (`const std::string USAGE = ...` in two files of one unit is a redefinition). A function
    returning a const value reads the same to this scan; keeping it apart costs nothing."""
    if "extern" in stmt or "inline" in stmt[:3]:
        return False
    for t in stmt:
        if t in ("(", "=", "{"):
            return False
        if t in ("const", "constexpr"):
            return True
    return False


def record(stmt, in_anon, names, ns_names):
    """Adds the name a namespace-scope declaration defines, when it is file-local, qualified by its
    enclosing named namespaces."""
    prefix = "::".join(n for n in ns_names if n)
    found = set()
    record_unqualified(stmt, in_anon, found)
    names.update(prefix + "::" + n if prefix else n for n in found)


def record_unqualified(stmt, in_anon, names):
    if not stmt:
        return
    if not (in_anon or "static" in stmt[:3] or internal_const(stmt)):
        return
    # Type definitions: struct/class/enum NAME
    for k, t in enumerate(stmt):
        if t in ("struct", "class", "union") and k + 1 < len(stmt) and IDENT.fullmatch(stmt[k + 1]):
            if k == 0 or stmt[k - 1] in ("enum", "template", ">", "static"):
                names.add(stmt[k + 1])
                return
        if t == "enum":
            j = k + 1
            if j < len(stmt) and stmt[j] in ("class", "struct"):
                j += 1
            if j < len(stmt) and IDENT.fullmatch(stmt[j]):
                names.add(stmt[j])
            return
    if stmt[0] == "namespace":  # a namespace alias may be repeated
        return
    if stmt[0] == "using" and len(stmt) > 2 and stmt[2] == "=":
        # The same alias for the same type may be repeated; only a different meaning collides.
        names.add("%s=%s" % (stmt[1], "".join(stmt[3:]).lstrip(":")))
        return
    # Functions: the identifier before the first "(" at depth 0; variables: before "=" or "{" or end.
    depth = 0
    last = None
    for t in stmt:
        if t == "<":
            depth += 1
        elif t == ">":
            depth = max(0, depth - 1)
        elif depth == 0 and t in ("(", "=", "{"):
            # TEST(...) and other macro invocations define nothing by the name before the parenthesis.
            if t == "(" and last and last.isupper() and last == stmt[0]:
                return
            break
        elif depth == 0 and IDENT.fullmatch(t) and t not in KEYWORDS:
            last = t
        elif t == "operator":
            return
    if last:
        names.add(last)


def collides(taken, names):
    """Whether a unit's names and a file's clash; "N=T" is an alias, equal only to itself."""
    if taken & {n for n in names if "=" not in n}:
        return True
    plain = {n.split("=", 1)[0] for n in taken}
    for n in names:
        key = n.split("=", 1)[0]
        if key in plain and n not in taken:
            return True
    return False


def main():
    out_dir, target, root, per = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    INCLUDE_DIRS[:] = [os.path.join(root, "src"), os.path.join(root, "tests"), root]
    sources = sorted(sys.argv[5:])
    os.makedirs(out_dir, exist_ok=True)
    n = len(sources)
    units = 1
    while units * per < n:
        units *= 2
    taken = [set() for _ in range(units)]
    members = [[] for _ in range(units)]
    leaky = [[] for _ in range(units)]
    alone = []
    cap = 2 * per
    for src in sources:
        rel = os.path.relpath(src, root)
        names, leaks, _ = scan(src)
        start = int(hashlib.md5(rel.encode()).hexdigest()[:6], 16) % units
        for step in range(units):
            u = (start + step) % units
            if len(members[u]) + len(leaky[u]) >= cap or collides(taken[u], names):
                continue
            taken[u] |= names
            (leaky[u] if leaks else members[u]).append(rel)
            break
        else:
            alone.append(src)
            continue
    listed = []
    for u in range(units):
        rels = members[u] + leaky[u]
        if not rels:
            continue
        path = os.path.join(out_dir, "%s_%d.cpp" % (target, u))
        text = "// Generated by scripts/unity.py: one combined compilation unit.\n" + "".join(
            '#include "%s"\n' % r for r in rels)
        try:
            with open(path, encoding="utf-8") as f:
                same = f.read() == text
        except OSError:
            same = False
        if not same:
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        listed.append(path)
    # Units left over from an earlier grouping would only confuse a reader of the folder.
    for name in os.listdir(out_dir):
        full = os.path.join(out_dir, name)
        if name.startswith(target + "_") and name.endswith(".cpp") and full not in listed:
            rest = name[len(target) + 1:-4]
            if rest.isdigit():
                os.remove(full)
    print(";".join(listed + alone))


if __name__ == "__main__":
    main()
