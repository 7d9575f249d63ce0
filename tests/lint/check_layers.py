#!/usr/bin/env python3
"""Checks the house rules that the compiler cannot: which folder of src/ may
include which, where the operating system may be reached, and that no
mutable static lives outside base/.

Reads every #include (and a few calls) under src/ and prints one line per
breach, "path:line: what", then exits with 1; exits with 0 on a clean tree.

    tests/lint/check_layers.py [SRC_DIR]
"""
import pathlib
import re
import sys

# The layer order, bottom first. A file may include its own layer and the
# layers below it; layers of one rank (the two tops) may not include each
# other.
LAYERS = {
    "base": 1,
    "platform": 2,
    "support": 3,
    "storage": 4,
    "server": 5,
    "licensing": 6,
    "admin": 7,
    "service": 8,
    "tools": 8,
}

# Headers that reach the operating system. Only the platform layer includes
# them; server/http may too, for its sockets.
OS_HEADERS = re.compile(
    r"^(unistd|fcntl|dlfcn|pwd|grp|poll|netdb|dirent|termios|syslog|signal|csignal|io|direct"
    r"|windows|winsock2?|ws2tcpip|mswsock|shlobj|shellapi|bcrypt|winsvc|lmcons|userenv|wtsapi32"
    r"|filesystem)\.?h?$|^(sys|netinet|arpa|systemd)/")
OS_HEADER_PLACES = ("platform/", "server/http/")

# Calls that reach files, the clock or the environment around the platform
# layer (comments are not read).
OS_CALLS = [
    (re.compile(r"\bgetenv\s*\("), "reads the environment"),
    (re.compile(r"\b_?wgetenv\s*\("), "reads the environment"),
    (re.compile(r"\bf(w)?open\s*\("), "opens a file"),
    (re.compile(r"\bstd::(i|o)?fstream\b"), "opens a file"),
    (re.compile(r"\bstd::filesystem\b"), "reaches the file system"),
    (re.compile(r"\bstd::time\s*\(|\btime\s*\(\s*(nullptr|NULL|0)\s*\)"), "reads the clock"),
    (re.compile(r"\bsystem_clock::now\s*\("), "reads the clock"),
]

# The storage engine is chosen by the backend object, not by branches.
ENGINE_BRANCH = re.compile(r"\bif\s*\(\s*!?\s*pg_|\bPg\(\)|\bPgSession\b")
ENGINE_PLACES = ("storage/pg_", "storage/sqlite_backend")

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


# Mutable statics: a cache or a counter belongs to the object that owns it,
# so outside base/ no namespace-scope variable, static data member or
# function-local static may be written after start-up. Constants
# (const, constexpr), functions and types are fine. What truly is one per
# process is listed here, each with its reason.
STATICS_ALLOWED = {
    # One per process by nature: the OS and the service manager address the
    # process, not an object of it.
    ("platform/platform_posix.cpp", "lock"): "the event log's writers, one log per process",
    ("platform/platform_posix.cpp", "unwritten"): "events the log could not take, per process",
    ("platform/platform_win32.cpp", "lock"): "the event log's writers, one log per process",
    ("platform/platform_win32.cpp", "unwritten"): "events the log could not take, per process",
    ("platform/service_control_win32.cpp", "r"): "the SCM's callbacks carry no object",
    ("platform/service_control_win32.cpp", "e"): "the SCM's stop event, one per service process",
    ("platform/syscalls_posix.cpp", "table"): "the syscall table's replaceable entries (fault tests)",
    ("platform/syscalls_win32.cpp", "table"): "the syscall table's replaceable entries (fault tests)",
    ("service/tmc_service.cpp", "module"): "the service's one module, reached from the SCM's and "
                                           "systemd's callbacks",
    ("service/command_line.cpp", "values"): "the process's command line",
    ("support/settings.cpp", "store"): "the settings file, read once per process",
    ("support/startup.cpp", "words"): "the start-up's values of the process",
    ("support/odbc.cpp", "p"): "the ODBC driver manager, loaded once per process",
    ("support/odbc.cpp", "d"): "the ODBC driver of the process",
    ("support/audit.cpp", "auditor"): "the audit trail's one writer thread",
    ("support/audit.cpp", "lock"): "the audit trail's API-use summary (one trail)",
    ("support/audit.cpp", "uses"): "the audit trail's API-use summary (one trail)",
    ("support/alerts.cpp", "recorder"): "the alert senders, one set per process (lsctl too)",
    ("support/alerts.cpp", "throttle"): "the alert senders' event throttle",
    ("support/alerts.cpp", "state"): "the alert senders, one set per process (lsctl too)",
}

DECLARATION_WORDS = re.compile(
    r"^(using|typedef|template|namespace|friend|static_assert|class|struct|union|enum|"
    r"operator|return|case|default|public|private|protected)\b")
IDENTIFIER = re.compile(r"[A-Za-z_]\w*")


def code_of(text):
    """The text with comments, preprocessor lines and the insides of string
    and character literals blanked out (line breaks kept)."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == "#":
            end = i
            while True:  # a directive, with its continuation lines
                end = text.find("\n", end)
                if end < 0:
                    end = n
                    break
                if text[end - 1] != "\\":
                    break
                end += 1
            out.append("\n" * text.count("\n", i, end))
            i = end
            continue
        if c == "\n":
            line_start = True
            out.append(c)
            i += 1
            continue
        if c in " \t":
            out.append(c)
            i += 1
            continue
        line_start = False
        if text.startswith("//", i):
            end = text.find("\n", i)
            i = n if end < 0 else end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append("\n" * text.count("\n", i, end))
            i = end
        elif c == '"' or (c == "'" and not _digit_separator(text, i)):
            end = i + 1
            while end < n and text[end] != c:
                end += 2 if text[end] == "\\" else 1
            out.append(c + c)
            i = end + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def _digit_separator(text, i):
    j = i
    while j > 0 and (text[j - 1].isalnum() or text[j - 1] in "_'"):
        j -= 1
    return j < i and text[j].isdigit()


def _top_level(text):
    """text without what stands inside <>, () and [] (an initializer's or a
    template argument's const is not the variable's)."""
    out, depth = [], 0
    for c in text:
        if c in "<([":
            depth += 1
            out.append(" " if depth > 1 else c)
        elif c in ">)]" and depth:
            depth -= 1
            out.append(" " if depth else c)
        elif not depth:
            out.append(c)
    return "".join(out)


def mutable_variable(statement, scope):
    """The name the statement declares when it is a variable that can change,
    else None. scope: namespace, class or function."""
    text = " ".join(statement.split())
    if scope in ("class", "function"):
        if not re.match(r"^(inline\s+)?(static|thread_local)\b", text):
            return None
    if re.match(r"^extern\b", text):
        return None  # defined elsewhere, and checked there
    text = re.sub(r"^((inline|static|thread_local)\s+)+", "", text).strip()
    if not text or DECLARATION_WORDS.match(text) or \
            re.search(r"\boperator\b", text):
        return None
    if re.search(r"\b(constexpr|constinit\s+const|consteval)\b", text):
        return None
    head = text.split("=", 1)[0]
    shape = _top_level(head)
    if "(" in shape:
        return None  # a function (or a variable made with parentheses: write it with braces)
    shape = shape.replace("[]", " ").replace("[", " ").replace("]", " ")
    words = IDENTIFIER.findall(shape)
    if len(words) < 2:
        return None  # an expression statement, not a declaration
    # const after the last * or &, or with none, anywhere: the object is const.
    last_indirection = max(shape.rfind("*"), shape.rfind("&"))
    if re.search(r"\bconst\b", shape[last_indirection + 1:] if last_indirection >= 0 else shape):
        return None
    if last_indirection >= 0 and "&" in shape[last_indirection:last_indirection + 1]:
        return None  # a reference names an object, it holds none
    return words[-1]


def mutable_statics(rel, text, allowed=None):
    """(line, name) of every mutable static of one file's text that allowed
    (STATICS_ALLOWED by default) does not list."""
    allowed = STATICS_ALLOWED if allowed is None else allowed
    code = code_of(text)
    found = []
    scopes = []  # namespace, class, function, init
    statement, start = [], 1
    line = 1

    def scope():
        for s in reversed(scopes):
            if s != "block":
                return s
        return "namespace"

    for c in code:
        if c == "\n":
            line += 1
        if c in ";{}":
            text_so_far = "".join(statement)
            if c == "{":
                words = " ".join(text_so_far.split())
                if "init" in scopes:
                    statement.append(c)
                    scopes.append("init")
                    continue
                if scope() == "function":
                    # A block, a lambda or a braced initializer inside a body.
                    if re.match(r"^(static|thread_local)\b", words) and ")" not in words:
                        kind = "init"
                        statement.append(c)
                        scopes.append(kind)
                        continue
                    kind = "block"
                elif re.match(r"^(inline\s+)?namespace\b|^extern\s+\"", words) or not words:
                    kind = "namespace" if words else "block"
                elif re.search(r"\b(class|struct|union|enum)\b", _top_level(words)) and \
                        "=" not in words and ")" not in _top_level(words.split(":")[0]):
                    kind = "class"
                elif "=" in _top_level(words) or ")" not in words:
                    # A braced initializer (or a lambda in one): the
                    # statement goes on after it.
                    kind = "init"
                    statement.append(c)
                    scopes.append(kind)
                    continue
                else:
                    kind = "function"
                scopes.append(kind)
                statement, start = [], line
                continue
            if c == "}":
                kind = scopes.pop() if scopes else "namespace"
                if kind == "init":
                    statement.append(c)
                    continue
                statement, start = [], line
                continue
            # ;
            if "init" in scopes:
                statement.append(c)
                continue
            name = mutable_variable(text_so_far, scope())
            if name and (rel, name) not in allowed:
                found.append((start, name))
            statement, start = [], line
            continue
        if not statement and c.isspace():
            continue
        if not statement:
            start = line
        statement.append(c)
    return found


def strip_comment(line, in_block):
    """The code of one line, without // and /* */ comments."""
    out = []
    i = 0
    while i < len(line):
        if in_block:
            end = line.find("*/", i)
            if end < 0:
                return "".join(out), True
            i, in_block = end + 2, False
        elif line.startswith("//", i):
            break
        elif line.startswith("/*", i):
            in_block = True
            i += 2
        elif line[i] == '"':
            # A string literal stays, but a comment marker inside it is no comment.
            end = i + 1
            while end < len(line) and line[end] != '"':
                end += 2 if line[end] == "\\" else 1
            out.append(line[i:end + 1])
            i = end + 1
        else:
            out.append(line[i])
            i += 1
    return "".join(out), in_block


def check(src):
    breaches = []
    allowed_seen = set()
    files = sorted(p for p in src.rglob("*") if p.suffix in (".h", ".cpp", ".cc", ".c"))
    for path in files:
        rel = path.relative_to(src).as_posix()
        layer = rel.split("/", 1)[0]
        if layer not in LAYERS:
            breaches.append(f"{rel}:1: folder {layer}/ is not in the layer table")
            continue
        rank = LAYERS[layer]
        in_block = False
        for number, raw in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            code, in_block = strip_comment(raw, in_block)
            m = INCLUDE.match(code)
            if m:
                kind, target = m.groups()
                if kind == '"':
                    to = target.split("/", 1)[0]
                    if "/" in target and to in LAYERS and to != layer and LAYERS[to] >= rank:
                        breaches.append(f"{rel}:{number}: {layer} (layer {rank}) includes \"{target}\" "
                                        f"of {to} (layer {LAYERS[to]})")
                elif OS_HEADERS.search(target) and not rel.startswith(OS_HEADER_PLACES):
                    breaches.append(f"{rel}:{number}: includes the OS header <{target}> outside src/platform")
                continue
            if rel.startswith("platform/"):
                continue
            for pattern, what in OS_CALLS:
                if pattern.search(code):
                    breaches.append(f"{rel}:{number}: {what} outside src/platform: {code.strip()}")
            if ENGINE_BRANCH.search(code) and not rel.startswith(ENGINE_PLACES):
                breaches.append(f"{rel}:{number}: branches on the storage engine outside its backend: "
                                f"{code.strip()}")
        if not rel.startswith("base/"):
            text = path.read_text(encoding="utf-8", errors="replace")
            allowed_seen.update((rel, name) for _, name in mutable_statics(rel, text, allowed={}))
            for number, name in mutable_statics(rel, text):
                breaches.append(f"{rel}:{number}: mutable static \"{name}\" outside src/base: "
                                "give it to the object that owns it (or, if one per process by "
                                "nature, add it to STATICS_ALLOWED with the reason)")
    for rel, name in sorted(set(STATICS_ALLOWED) - allowed_seen):
        if (src / rel).is_file():
            breaches.append(f"{rel}:1: STATICS_ALLOWED lists \"{name}\", which is gone: drop the entry")
    return breaches


def main():
    here = pathlib.Path(__file__).resolve().parent
    src = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else here.parent.parent / "src"
    breaches = check(src)
    for b in breaches:
        print(b)
    if breaches:
        print(f"{len(breaches)} breach(es) of the layering rules", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
