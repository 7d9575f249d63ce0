#!/usr/bin/env python3
"""Checks that the Windows build leaves out only what the README says it
leaves out: compares the files of src/ that the Linux build compiles with
those the Windows build compiles (from each build's compile_commands.json,
unity files opened), and every file that only one of them compiles must be
named in the table under "### Left out on Windows" of README.md. A file and
its other half (NAME_posix.cpp and NAME_win32.cpp) count as one. A path the
table names that both builds compile (or that no longer exists) is reported
too, so the table does not outlive what it describes.

    tests/lint/check_windows_parity.py LINUX_BUILD_DIR WINDOWS_BUILD_DIR

Prints one line per finding and exits with 1; exits with 0 when they agree.
"""
import json
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
HEADING = "### Left out on Windows"


def compiled_sources(build):
    """The files under src/ that the build compiles, relative to the root."""
    database = pathlib.Path(build) / "compile_commands.json"
    if not database.is_file():
        sys.exit("check_windows_parity: no %s (configure the build first)" % database)
    files = set()
    for entry in json.loads(database.read_text()):
        path = pathlib.Path(entry["directory"], entry["file"]).resolve()
        if "/Unity/unity_" in str(path):
            # A unity file is the #include lines of the files it stands for.
            for line in path.read_text().splitlines():
                m = re.match(r'#include "(.*)"', line)
                if m:
                    files.add(pathlib.Path(m.group(1)).resolve())
        else:
            files.add(path)
    src = ROOT / "src"
    return {str(f.relative_to(ROOT)) for f in files if src in f.parents}


def feature(path):
    """NAME_posix.cpp and NAME_win32.cpp are one file in two halves."""
    return re.sub(r"_(posix|win32)\.cpp$", ".cpp", path)


def table_paths(readme):
    """The paths (in backticks) of the table under the heading, per row."""
    text = readme.read_text()
    at = text.find("\n" + HEADING + "\n")
    if at < 0:
        sys.exit("check_windows_parity: README.md has no \"%s\" section" % HEADING)
    rows = []
    started = False
    for line in text[at + len(HEADING) + 2:].splitlines():
        if line.startswith("|"):
            started = True
            cells = [c.strip() for c in line.strip("|").split("|")]
            if set(cells[0]) <= set("-: ") or len(cells) < 2:
                continue  # the rule under the header row
            rows.append(re.findall(r"`((?:src|cmake|tests)/[^`]+)`", cells[1]))
        elif started:
            break
    if not rows:
        sys.exit("check_windows_parity: no table under \"%s\" in README.md" % HEADING)
    return [p for row in rows[1:] for p in row]  # rows[0] is the header


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: check_windows_parity.py LINUX_BUILD_DIR WINDOWS_BUILD_DIR")
    linux = {feature(p): p for p in compiled_sources(sys.argv[1])}
    windows = {feature(p): p for p in compiled_sources(sys.argv[2])}
    listed = set(table_paths(ROOT / "README.md"))
    findings = []
    for key in sorted(set(linux) - set(windows)):
        if linux[key] not in listed:
            findings.append("%s: built on Linux, not on Windows, and not in README.md's "
                            "\"Left out on Windows\" table" % linux[key])
    for key in sorted(set(windows) - set(linux)):
        if windows[key] not in listed:
            findings.append("%s: built on Windows only (a stand-in?), and not in README.md's "
                            "\"Left out on Windows\" table" % windows[key])
    one_sided = {linux[k] for k in set(linux) - set(windows)} | \
                {windows[k] for k in set(windows) - set(linux)}
    for path in sorted(listed - one_sided):
        if not (ROOT / path).exists():
            findings.append("README.md: \"Left out on Windows\" names %s, which does not exist"
                            % path)
        elif path.startswith("src/") and path.endswith((".cpp", ".cc")):
            findings.append("README.md: \"Left out on Windows\" names %s, which both builds "
                            "compile: the row is out of date" % path)
    for f in findings:
        print(f)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
