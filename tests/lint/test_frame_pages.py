"""scripts/frame-pages on copies of HTML/ and web/frame.html: a drifted frame
fails --check and names the page, writing puts the frame back byte for byte,
and a change of the frame reaches every page while each page's own content
and scripts stay as they were."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(REPO, "scripts", "frame-pages")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def edit(path, old, new, count=1):
    text = read(path)
    if text.count(old) < 1:
        raise AssertionError("%r not in %s" % (old, path))
    with open(path, "wb") as f:
        f.write(text.replace(old, new, count))


class FramePagesTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.mkdtemp(prefix="lsframe-")
        self.addCleanup(shutil.rmtree, tmp, True)
        self.html = os.path.join(tmp, "HTML")
        shutil.copytree(os.path.join(REPO, "HTML"), self.html)
        self.frame = os.path.join(tmp, "frame.html")
        shutil.copy(os.path.join(REPO, "web", "frame.html"), self.frame)

    def run_script(self, *args):
        return subprocess.run([sys.executable, SCRIPT, "--frame", self.frame, "--html", self.html,
                               *args], capture_output=True, text=True, timeout=60)

    def pages(self):
        return {f: read(os.path.join(self.html, f)) for f in os.listdir(self.html)
                if f.endswith(".html")}

    def test_drift_in_one_page_fails_the_check_and_writing_mends_it(self):
        original = self.pages()
        cases = [
            ("a navigation label", "index.html",
             b'href="/users.html">Users</a>', b'href="/users.html">Admins</a>'),
            ("the page's own item no longer marked", "users.html",
             b'<li class="nav-item active"><a class="nav-link" aria-current="page" href="/users.html">',
             b'<li class="nav-item"><a class="nav-link" href="/users.html">'),
            ("a stylesheet left out", "computers.html",
             b'<link rel="stylesheet" href="/dragtable/dragtable.css">\n', b""),
            ("a script file added after the frame's", "reports.html",
             b'<script src="/ls-admin/ls-reports.js"></script>\n',
             b'<script src="/ls-admin/ls-reports.js"></script>\n<script src="/x.js"></script>\n'),
            ("the title", "license_edit.html", b"<title>License -", b"<title>Licence -"),
        ]
        for label, page, old, new in cases:
            with self.subTest(label):
                edit(os.path.join(self.html, page), old, new)
                r = self.run_script("--check")
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn("HTML/" + page, r.stdout)
                self.assertIn(page, r.stderr)
                self.assertEqual(self.run_script().returncode, 0)
                self.assertEqual(self.pages(), original)
                self.assertEqual(self.run_script("--check").returncode, 0)

    def test_a_changed_frame_reaches_every_page_and_keeps_their_own_parts(self):
        original = self.pages()
        edit(self.frame, b"/reports.html | Reports\n", b"/reports.html | Reports\n/help.html | Help\n")
        edit(self.frame, b'<script src="/ls-table/ls-table.js"></script>\n',
             b'<script src="/ls-table/ls-table.js"></script>\n<script src="/x.js"></script>\n')
        self.assertEqual(self.run_script("--check").returncode, 1)
        self.assertEqual(self.run_script().returncode, 0)
        framed = self.pages()
        help_item = b'<li class="nav-item"><a class="nav-link" href="/help.html">Help</a></li>'
        for page, text in framed.items():
            with self.subTest(page):
                if page == "login.html":
                    self.assertEqual(text, original[page])
                    continue
                self.assertEqual(text.count(help_item), 1)
                uses_table = b"/bootstrap-table/bootstrap-table.min.js" in text
                self.assertEqual(b'<script src="/x.js"></script>' in text, uses_table)
                # What is the page's own, its content and inline scripts, is kept.
                removed = text.replace(b"      " + help_item + b"\n", b"").replace(
                    b'<script src="/x.js"></script>\n', b"")
                self.assertEqual(removed, original[page])
        # The frame as it was makes the pages as they were.
        shutil.copy(os.path.join(REPO, "web", "frame.html"), self.frame)
        self.assertEqual(self.run_script().returncode, 0)
        self.assertEqual(self.pages(), original)

    def test_a_page_the_frame_does_not_know_fails_the_check(self):
        with open(os.path.join(self.html, "extra.html"), "w") as f:
            f.write("<!DOCTYPE html>\n<p>x</p>\n")
        r = self.run_script("--check")
        self.assertEqual(r.returncode, 2)
        self.assertIn("extra.html", r.stderr)


if __name__ == "__main__":
    unittest.main()
