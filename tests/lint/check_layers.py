#!/usr/bin/env python3
"""Checks the house rules that the compiler cannot: which folder of src/ may
include which, and where the operating system may be reached.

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
