"""The installer on the machine of the old server, under Wine, in a fresh
prefix of its own that holds the old server's LS.mdb in the public documents
folder: a damaged LS.mdb stops the installation with the reason in the
installer's log and the event log and leaves no LS.db; IMPORT=skip installs
with a new database beside it; a good LS.mdb, with the old server's service
(the same name, another executable, its own port file) registered and
running, is imported into LS.db (the counts in both logs), the old service is
stopped and replaced by lsserver.exe on the old port, the old administrators
sign in with their old passwords, and a licence comes back byte for byte as
from the Linux server on the same import. LS.mdb is never changed."""
import json
import os
import re
import shutil
import sqlite3
import sys
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "system"))
import lsharness  # noqa: E402  (the Linux build's harness and bin folder)
from test_wine_msi import BUILD, ROOT, MsiPrefix, nothing_listens  # noqa: E402
from wineprefix import NAME  # noqa: E402

FIXTURES = os.path.join(ROOT, "tests", "fixtures", "access")
KIND = "memo"
PAGE = 4096
OLD_FOLDER = "C:\\OldServer"  # where the old server's executable is


def fixture_bytes():
    with open(os.path.join(FIXTURES, "LS-%s.mdb" % KIND), "rb") as f:
        return f.read()


def expected():
    with open(os.path.join(FIXTURES, "LS-%s.expected.json" % KIND), encoding="utf-8") as f:
        return json.load(f)


class OverOldServer(MsiPrefix):
    prefix_name = "wine-msi-old"

    @classmethod
    def set_up_prefix(cls):
        super().set_up_prefix()
        cls.mdb_path = os.path.join(cls.data_dir, "LS.mdb")

    def put_mdb(self, content):
        os.makedirs(self.data_dir, exist_ok=True)
        with open(self.mdb_path, "wb") as f:
            f.write(content)

    def assert_mdb(self, content):
        with open(self.mdb_path, "rb") as f:
            self.assertTrue(f.read() == content, "LS.mdb was changed")

    def users(self):
        db = sqlite3.connect(self.db_path)
        try:
            return [name for (name,) in db.execute("SELECT USER_NAME FROM USERS ORDER BY 1")]
        finally:
            db.close()

    def post(self, path, params):
        conn = lsharness.http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
        try:
            conn.request("POST", path, body=urllib.parse.urlencode(params),
                         headers={"Content-Type": "application/x-www-form-urlencoded"})
            r = conn.getresponse()
            r.read()
            return r.status, r.getheader("Location")
        finally:
            conn.close()

    def register_old_server(self):
        """The old server's service: the same name, its executable in a
        folder of its own with its own port file, running."""
        drive_c = os.path.join(self.prefix, "drive_c")
        old = os.path.join(drive_c, "OldServer")
        os.makedirs(os.path.join(old, "Settings"))
        # Today's server stands in for the old one: what matters is a
        # service of that name, running another executable.
        shutil.copy2(os.path.join(BUILD, "bin", "lsserver.exe"), os.path.join(old, "LSServer.exe"))
        shutil.copytree(os.path.join(BUILD, "bin", "HTML"), os.path.join(old, "HTML"))
        with open(os.path.join(old, "Settings", "port.ini"), "w") as f:
            f.write(str(self.port))
        self.wine("sc", "create", NAME, "binPath=", OLD_FOLDER + "\\LSServer.exe",
                  "start=", "demand")
        self.wine("net", "start", NAME)
        self.assertTrue(lsharness.wait_for(lambda: not nothing_listens(self.port), timeout=60),
                        "the old server does not listen")

    def test_damaged_then_skipped_then_imported_over_the_old_service(self):
        self.port = lsharness.free_port()
        good = fixture_bytes()
        damaged = good[:20 * PAGE + 100]

        # A damaged LS.mdb: the installation fails, says why in both logs,
        # and leaves no LS.db.
        self.put_mdb(damaged)
        code, log, stderr = self.run_msiexec("/i", self.windows_path(self.msi), debug="+eventlog")
        self.assertNotEqual(code, 0)
        self.assertRegex(log, r"The import of the old server's database '.*LS\.mdb' failed: "
                              r".*damaged.*IMPORT=skip")
        self.assertRegex(stderr, r"ReportEventW .*The import of the old server's database")
        self.assertFalse(os.path.exists(self.db_path))
        self.assertFalse(os.path.exists(self.password_file))
        self.assert_mdb(damaged)
        # Rolled back: nothing of it is registered or installed.
        self.assertIsNone(self.sc_state())
        self.assertFalse(os.path.exists(os.path.join(self.install_dir, "lsctl.exe")))

        # IMPORT=skip: a new database beside the untouched LS.mdb.
        self.msiexec("/i", self.windows_path(self.msi), "IMPORT=skip")
        self.assertEqual(self.users(), ["admin"])
        self.assertTrue(os.path.isfile(self.password_file))
        self.assert_mdb(damaged)
        self.msiexec("/x", self.windows_path(self.msi))
        self.assertIsNone(self.sc_state())
        # Back to a machine the new server never was on: its kept settings
        # and database go too.
        for path in (self.db_path, self.password_file):
            os.remove(path)
        shutil.rmtree(self.settings)

        # The old server, running, and its good LS.mdb.
        self.put_mdb(good)
        self.register_old_server()
        log, stderr = self.msiexec("/i", self.windows_path(self.msi), debug="+eventlog")
        self.assert_mdb(good)
        self.assertFalse(os.path.exists(self.password_file))
        exp = expected()
        counts = {table: len(content["rows"]) for table, content in exp["tables"].items()}
        for table, rows in counts.items():
            self.assertIn("%s: %d rows" % (table, rows), log)
        event = re.search(r"ReportEventW .*(Imported the old server's database.*)", stderr)
        self.assertTrue(event, "no event of the import")
        for table, rows in counts.items():
            self.assertIn("%s %d" % (table, rows), event.group(1))
        self.assertEqual(sorted(self.users()), sorted(exp["users"]))

        # The old service stopped and replaced, on the old port file.
        self.assertEqual(self.sc_state(), "STOPPED")
        self.assertTrue(nothing_listens(self.port))
        _, text = self.registry("SYSTEM\\CurrentControlSet\\Services\\" + NAME)
        self.assertIn("Corvane\\Licensing Server\\lsserver.exe", text)
        with open(os.path.join(self.settings, "port.ini")) as f:
            self.assertEqual(f.read(), str(self.port))

        # The Linux server on the same import, for the licence's bytes.
        linux = lsharness.Server(with_db=False, start=False)
        self.addCleanup(linux.close)
        linux.lsctl("migrate", "--from", os.path.join(FIXTURES, "LS-%s.mdb" % KIND),
                    "--to", linux.db_path)
        licences = exp["tables"]["LICENSES"]
        cols = licences["columns"]
        current = [dict(zip(cols, row)) for row in licences["rows"]
                   if row[cols.index("VALID_TO")] and row[cols.index("VALID_TO")] >= "2030"]
        encode = lambda text: linux.lsctl("encode", input=text.encode()).stdout.decode()  # noqa: E731
        query = {"PARAMETER": encode("PC-NEW;anna;%s" % current[0]["PRODUCT_NAME"])}

        self.net_start()
        self.addCleanup(self.wine, "net", "stop", NAME, check=False)
        status, windows_reply = self.get("/getlicense.html", query)
        self.assertEqual(status, 200)
        linux.start()
        self.assertEqual(windows_reply, linux.request("GET", "/getlicense.html", query=query).body)
        # The enabled old administrators sign in with their old passwords;
        # the disabled ones do not.
        for name, password in exp["users"].items():
            with self.subTest(user=name):
                status, location = self.post("/login.html", {"username": name,
                                                             "password": password})
                if name in ("admin", "jörg"):
                    self.assertEqual((status, location), (302, "/index.html"))
                else:
                    self.assertNotEqual(location, "/index.html")


if __name__ == "__main__":
    unittest.main()
