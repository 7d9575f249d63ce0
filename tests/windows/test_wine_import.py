"""lsctl.exe migrate --from LS.mdb under Wine, in a prefix of its own: every
Access file of tests/fixtures/access/ imported by the Windows build gives
the same SQLite database as the Linux build's import of it, table by table
and row by row (and the same summary); a damaged file is refused by both
alike and leaves no target. The prefix's processes are stopped with its own
wineserver -k."""
import glob
import os
import shutil
import sqlite3
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "system"))
import lsharness  # noqa: E402  (the Linux build's lsctl)
from wineprefix import WinePrefixTest  # noqa: E402

ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
BUILD = os.path.abspath(os.environ.get("LS_WIN64_BUILD_DIR", os.path.join(ROOT, "build-win64")))
FIXTURES = os.path.join(ROOT, "tests", "fixtures", "access")
PAGE = 4096


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def database_content(path):
    """Every table's definition and rows, in the order the file keeps them,
    and apart from them the lookup keys (a NAME_KEY column beside NAME):
    those come from the platform's own case-insensitive comparison (ICU on
    Linux, Windows' NLS there), carry its version, and are made again by
    the server when that differs, so only that they are there compares."""
    db = sqlite3.connect(path)
    db.create_collation("LS_NOCASE", lsharness._nocase)
    try:
        schema = db.execute("SELECT type, name, tbl_name, sql FROM sqlite_master"
                            " ORDER BY type, name").fetchall()
        tables = [name for kind, name, _, _ in schema
                  if kind == "table" and not name.startswith("sqlite_")]
        rows, keys = {}, {}
        for t in tables:
            columns = [c[1] for c in db.execute('PRAGMA table_info("%s")' % t)]
            derived = [c for c in columns if c.endswith("_KEY") and c[:-4] in columns]
            plain = [c for c in columns if c not in derived]
            rows[t] = db.execute('SELECT %s FROM "%s" ORDER BY rowid' % (
                ", ".join('"%s"' % c for c in plain), t)).fetchall()
            for c in derived:
                keys[t, c] = [k for (k,) in db.execute(
                    'SELECT "%s" FROM "%s" ORDER BY rowid' % (c, t))]
        return schema, rows, keys
    finally:
        db.close()


def summary(output):
    """lsctl migrate's report without what differs by run (the paths, the time)."""
    lines = output.decode("utf-8", errors="replace").replace("\r\n", "\n").splitlines()
    return [line for line in lines
            if not line.startswith("Importing the Access database") and " ms;" not in line]


class WineImport(WinePrefixTest):
    wine_timeout = 180

    @classmethod
    def setUpClass(cls):
        cls.lsctl_exe = os.path.join(BUILD, "bin", "lsctl.exe")
        if not os.path.exists(cls.lsctl_exe):
            raise unittest.SkipTest("no %s: run scripts/build-windows first" % cls.lsctl_exe)
        cls.start_prefix(os.path.join(BUILD, "wine-import"))
        cls.linux = lsharness.Server(with_db=False, start=False)
        cls.work = tempfile.mkdtemp(prefix="lswine-import-")

    @classmethod
    def tearDownClass(cls):
        cls.remove_prefix()
        cls.linux.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def both_import(self, mdb, name):
        """The Linux and the Windows import of one file: (linux, windows)
        as (completed process, target path)."""
        linux_db = os.path.join(self.work, name + ".linux.db")
        windows_db = os.path.join(self.work, name + ".windows.db")
        linux = self.linux.lsctl("migrate", "--from", mdb, "--to", linux_db, check=False)
        windows = self.wine(self.lsctl_exe, "migrate", "--from", windows_path(mdb),
                            "--to", windows_path(windows_db), check=False)
        return (linux, linux_db), (windows, windows_db)

    def test_every_fixture_as_on_linux(self):
        files = sorted(glob.glob(os.path.join(FIXTURES, "*.mdb")))
        self.assertGreaterEqual(len(files), 5, FIXTURES)
        for mdb in files:
            name = os.path.basename(mdb)[:-len(".mdb")]
            with self.subTest(name):
                (linux, linux_db), (windows, windows_db) = self.both_import(mdb, name)
                self.assertEqual(linux.returncode, 0, linux.stderr.decode(errors="replace"))
                self.assertEqual(windows.returncode, 0, windows.stdout.decode(errors="replace") +
                                 windows.stderr.decode(errors="replace"))
                self.assertEqual(summary(windows.stdout), summary(linux.stdout))
                linux_schema, linux_rows, linux_keys = database_content(linux_db)
                windows_schema, windows_rows, windows_keys = database_content(windows_db)
                self.assertEqual(windows_schema, linux_schema)
                self.assertEqual(sorted(windows_rows), sorted(linux_rows))
                self.assertEqual(sorted(windows_keys), sorted(linux_keys))
                self.assertTrue(windows_keys)
                for column, linux_values in linux_keys.items():
                    self.assertEqual([k is None for k in windows_keys[column]],
                                     [k is None for k in linux_values], column)
                    self.assertTrue(all(k.startswith("vwin32") for k in windows_keys[column]
                                        if k is not None), column)
                self.assertTrue(linux_rows["LICENSES"] and linux_rows["USERS"])
                for table in linux_rows:
                    self.assertEqual(windows_rows[table], linux_rows[table], table)

    def test_a_damaged_file_is_refused_alike(self):
        with open(os.path.join(FIXTURES, "LS-memo.mdb"), "rb") as f:
            data = f.read()
        # Cut in the middle of a page, and the catalog's first page overwritten.
        cases = {"cut": data[:20 * PAGE + 100],
                 "catalog": data[:2 * PAGE] + b"\xee" * PAGE + data[3 * PAGE:]}
        for name, content in cases.items():
            with self.subTest(name):
                mdb = os.path.join(self.work, "damaged-%s.mdb" % name)
                with open(mdb, "wb") as f:
                    f.write(content)
                (linux, linux_db), (windows, windows_db) = self.both_import(mdb, "damaged-" + name)
                self.assertEqual(linux.returncode, 1)
                self.assertEqual(windows.returncode, 1)
                message = windows.stderr.decode(errors="replace").replace("\r\n", "\n")
                self.assertIn("damaged", message)
                # The same reason, but for the path's spelling.
                self.assertEqual(message.replace(windows_path(mdb), mdb).strip(),
                                 linux.stderr.decode(errors="replace").strip())
                self.assertFalse(os.path.exists(linux_db))
                self.assertFalse(os.path.exists(windows_db))


if __name__ == "__main__":
    unittest.main()
