#!/usr/bin/env python3
"""Builds the Windows installer from build-win64/bin with msitools' wixl:
the components of HTML\\ (one per file, every sub-folder) are generated into
two include files beside the output, then lsserver.wxs is compiled.

    build_msi.py BIN_DIR VERSION OUTPUT.msi

The ProductCode is derived from the UpgradeCode and the version: one version
always has the same code, and every other version another one, which is
what a major upgrade needs. Component codes are derived from the file's path
inside the installation, so a file keeps its component from one version to
the next."""
import os
import re
import subprocess
import sys
import uuid
from xml.sax.saxutils import quoteattr

HERE = os.path.dirname(os.path.abspath(__file__))
WXS = os.path.join(HERE, "lsserver.wxs")


# What wixl cannot express, set in the built package with msibuild's SQL:
# the condition of the automatic start's component (lsserver.wxs says why)
# and the public properties a command line may pass to an elevated
# installation.
COMPONENT_CONDITIONS = {"ServerAutoStart": 'START="auto"'}
SECURE_PROPERTIES = ["START", "REMOVEDATA", "IMPORT"]


def sql_text(value):
    return "'" + value.replace("'", "''") + "'"


def patch(output):
    queries = ["UPDATE `Component` SET `Condition` = %s WHERE `Component` = %s"
               % (sql_text(cond), sql_text(comp)) for comp, cond in COMPONENT_CONDITIONS.items()]
    r = subprocess.run(["msiinfo", "export", output, "Property"], capture_output=True, text=True,
                       check=True)
    secure = next(line.split("\t", 1)[1] for line in r.stdout.splitlines()
                  if line.startswith("SecureCustomProperties\t"))
    queries.append("UPDATE `Property` SET `Value` = %s WHERE `Property` = 'SecureCustomProperties'"
                   % sql_text(";".join(SECURE_PROPERTIES + secure.split(";"))))
    for q in queries:
        subprocess.run(["msibuild", output, "-q", q], check=True)


def upgrade_code():
    with open(WXS, encoding="utf-8") as f:
        return uuid.UUID(re.search(r'UpgradeCode="([0-9A-Fa-f-]{36})"', f.read()).group(1))


def ident(prefix, relative):
    # MSI identifiers: letters, digits, '_' and '.', at most 72 characters.
    return prefix + uuid.uuid5(upgrade_code(), relative).hex


def html_includes(bin_dir):
    """The Directory tree of HTML\\ with its components, and their references."""
    root = os.path.join(bin_dir, "HTML")
    if not os.path.isdir(root):
        raise SystemExit("build_msi: no %s" % root)
    refs = []

    def folder(path, relative, depth):
        pad = "  " * depth
        out = []
        for name in sorted(os.listdir(path)):
            full = os.path.join(path, name)
            rel = relative + "/" + name
            if os.path.isdir(full):
                out.append('%s<Directory Id="%s" Name=%s>' % (pad, ident("D", rel), quoteattr(name)))
                out += folder(full, rel, depth + 1)
                out.append("%s</Directory>" % pad)
            else:
                component = ident("C", rel)
                guid = str(uuid.uuid5(upgrade_code(), "component " + rel)).upper()
                out.append('%s<Component Id="%s" Guid="%s" Win64="yes">' % (pad, component, guid))
                out.append('%s  <File Id="%s" Name=%s Source=%s KeyPath="yes"/>' % (
                    pad, ident("F", rel), quoteattr(name), quoteattr(os.path.relpath(full, bin_dir))))
                out.append("%s</Component>" % pad)
                refs.append(component)
        return out

    tree = ['<Directory Id="HtmlFolder" Name="HTML">'] + folder(root, "HTML", 1) + ["</Directory>"]
    head = '<?xml version="1.0" encoding="utf-8"?>\n<Include>\n'
    return (head + "\n".join(tree) + "\n</Include>\n",
            head + "\n".join('<ComponentRef Id="%s"/>' % r for r in refs) + "\n</Include>\n")


def main():
    if len(sys.argv) != 4:
        raise SystemExit("usage: build_msi.py BIN_DIR VERSION OUTPUT.msi")
    bin_dir, version, output = sys.argv[1:]
    if not re.fullmatch(r"\d{1,3}\.\d{1,3}\.\d{1,5}", version):
        # Windows Installer compares the first three fields only.
        raise SystemExit("build_msi: version %r is not MAJOR.MINOR.BUILD" % version)
    work = os.path.join(os.path.dirname(os.path.abspath(output)), "msi")
    os.makedirs(work, exist_ok=True)
    tree, refs = html_includes(bin_dir)
    for name, text in (("html.wxi", tree), ("html-refs.wxi", refs)):
        with open(os.path.join(work, name), "w", encoding="utf-8") as f:
            f.write(text)
    product = str(uuid.uuid5(upgrade_code(), "product " + version)).upper()
    # wixl takes only relative file names: it runs in BIN_DIR.
    r = subprocess.run(
        ["wixl", "-a", "x64", "-D", "Version=" + version, "-D", "ProductCode=" + product,
         "-D", "BinDir=.", "-I", work, "-o", os.path.abspath(output), WXS],
        capture_output=True, text=True, cwd=bin_dir)
    # wixl reports attributes it does not know as GLib warnings and goes on:
    # here they are errors, so the source never relies on one it ignores.
    if r.returncode != 0 or "WARNING" in r.stderr:
        sys.stderr.write(r.stderr)
        raise SystemExit("build_msi: wixl failed")
    patch(os.path.abspath(output))


if __name__ == "__main__":
    main()
