"""lsserver.exe as a Windows service under Wine, from the release zip unpacked
into an empty Wine prefix: -INSTALL, the service manager's view (sc query, the
registry), net start, the sign-in page and a licence from the Linux side on
127.0.0.1 (the reply byte for byte the Linux build's), -STOP, -UNINSTALL, and
the start by hand. The prefix's processes are stopped with its own
wineserver -k; the Linux server is the real build/bin/lsserver."""
import os
import shutil
import socket
import sqlite3
import sys
import time
import unittest
import urllib.parse
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "system"))
import lsharness  # noqa: E402  (the Linux build's harness and bin folder)
from wineprefix import NAME, WinePrefixTest  # noqa: E402

BUILD = os.environ.get("LS_WIN64_BUILD_DIR", os.path.join(HERE, "..", "..", "build-win64"))
ZIP = os.path.join(BUILD, "lsserver-win64.zip")
DISPLAY = "Corvane - Licensing Server (32bit)"


def port_is_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


class WineService(WinePrefixTest):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(ZIP):
            raise unittest.SkipTest("no %s: run scripts/build-windows first" % ZIP)
        cls.start_prefix(os.path.join(BUILD, "wine-service"))

    @classmethod
    def set_up_prefix(cls):
        drive_c = cls.boot_prefix()
        with zipfile.ZipFile(ZIP) as z:
            z.extractall(drive_c)
        cls.bin = os.path.join(drive_c, "lsserver")
        cls.exe = "C:\\lsserver\\lsserver.exe"
        cls.port = lsharness.free_port()
        with open(os.path.join(cls.bin, "Settings", "port.ini"), "w") as f:
            f.write(str(cls.port))
        # The real Windows location: CSIDL 46, the public documents.
        cls.db_path = os.path.join(drive_c, "users", "Public", "Documents", "Kestrix",
                                   "LicensingServer", "LS.db")

    @classmethod
    def tearDownClass(cls):
        cls.wine("C:\\lsserver\\lsserver.exe", "-STOP", check=False)
        cls.kill_wineserver()
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def settled_state(self, pending, limit=30):
        """The state once it is no longer `pending`: Wine's net start may
        return while the service still reports that it is starting."""
        state = self.sc_state()
        deadline = time.monotonic() + limit
        while state == pending and time.monotonic() < deadline:
            time.sleep(0.2)
            state = self.sc_state()
        return state

    def get(self, path, query=None):
        conn = lsharness.http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
        try:
            if query:
                path += "?" + urllib.parse.urlencode(query)
            conn.request("GET", path)
            r = conn.getresponse()
            return r.status, r.read()
        finally:
            conn.close()

    def add_licence(self, codec):
        db = sqlite3.connect(self.db_path)
        db.create_collation("LS_NOCASE", lsharness._nocase)
        db.execute(
            "INSERT INTO LICENSES (LICENSE_ID, PRODUCT_NAME, REGISTRATION_NAME, VALID_FROM,"
            " VALID_TO, CONTROL, USERS, LICENSE_KEY, CREATED, CREATED_BY)"
            " VALUES (101, 'Writer', 'Acme Ltd', '2020-01-01 00:00:00.000',"
            " '2999-12-31 00:00:00.000', ?, NULL, ?, '2024-01-01 10:00:00.000', 'admin')",
            (codec("CTRL-5678"), codec("KEY-1234")))
        db.commit()
        db.close()

    def test_service_life_cycle(self):
        # The database, made by the zip's own lsctl.exe at the real location.
        r = self.wine("C:\\lsserver\\lsctl.exe", "init-db", "--user", "admin",
                      "--password", "secret")
        self.assertTrue(os.path.exists(self.db_path), r.stdout)

        linux = lsharness.Server(with_db=False, start=False)
        self.addCleanup(linux.close)

        def encode(text):
            return linux.lsctl("encode", input=text.encode()).stdout.decode()

        self.add_licence(encode)
        # The Linux build gets the same file before either answers a request.
        os.makedirs(os.path.dirname(linux.db_path))
        shutil.copy2(self.db_path, linux.db_path)

        # -INSTALL: the service and the event source in the registry.
        r = self.wine(self.exe, "-INSTALL", debug="+eventlog")
        self.assertIn(b"Service installed successfully", r.stdout)
        self.assertIn(DISPLAY + " - Installed", r.stderr.decode(errors="replace"))
        self.assertEqual(self.sc_state(), "STOPPED")
        code, text = self.registry("SYSTEM\\CurrentControlSet\\Services\\" + NAME)
        self.assertEqual(code, 0)
        self.assertIn("Description", text)
        self.assertIn(DISPLAY, text)
        self.assertIn('"C:\\lsserver\\lsserver.exe"', text)
        self.assertRegex(text, r"Start\s+REG_DWORD\s+0x3")  # manual start
        self.assertRegex(text, r"Type\s+REG_DWORD\s+0x10")  # own process
        code, text = self.registry(
            "SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\" + NAME)
        self.assertEqual(code, 0)
        self.assertIn("C:\\lsserver\\lsserver.exe", text)
        self.assertRegex(text, r"TypesSupported\s+REG_DWORD\s+0x7")
        # A second -INSTALL is pointless and ends silently.
        r = self.wine(self.exe, "-INSTALL")
        self.assertEqual(r.stdout, b"")

        # net start, and the service answers from the Linux side.
        self.wine("net", "start", NAME)
        self.assertEqual(self.settled_state("START_PENDING"), "RUNNING")
        status, body = self.get("/login.html")
        self.assertEqual(status, 200)
        self.assertIn(b"Sign In", body)

        query = {"PARAMETER": encode("PC1;bob;Writer")}
        status, windows_reply = self.get("/getlicense.html", query)
        self.assertEqual(status, 200)
        self.assertRegex(windows_reply.decode("ascii"), r"\A[0-9a-f]+\Z")
        linux.start()
        linux_reply = linux.request("GET", "/getlicense.html", query=query).body
        linux.stop()
        self.assertEqual(windows_reply, linux_reply)
        decoded = linux.lsctl("decode", input=windows_reply).stdout.decode()
        self.assertEqual(decoded, "Acme Ltd;%s;%s" % (encode("KEY-1234"), encode("CTRL-5678")))
        # The hand-out is in the Windows build's database.
        db = sqlite3.connect(self.db_path)
        self.assertEqual(db.execute("SELECT COUNT(*) FROM LICENSE_ALLOCATION").fetchone()[0], 1)
        db.close()

        # -STOP returns once stopped, with the port free.
        started = time.time()
        self.wine(self.exe, "-STOP")
        self.assertLess(time.time() - started, 60)
        self.assertEqual(self.sc_state(), "STOPPED")
        self.assertTrue(port_is_free(self.port))

        # -UNINSTALL: the service manager no longer knows it.
        r = self.wine(self.exe, "-UNINSTALL")
        self.assertIn(b"Service uninstalled successfully", r.stdout)
        self.assertIsNone(self.sc_state())
        code, _ = self.registry("SYSTEM\\CurrentControlSet\\Services\\" + NAME)
        self.assertNotEqual(code, 0)

        # Started by hand: an error event, exit code 0, nothing listening.
        r = self.wine(self.exe, debug="+eventlog")
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stderr.decode(errors="replace"),
                         r"(?i)err:eventlog:ReportEventW L\".*service controller.*\"")
        self.assertTrue(port_is_free(self.port))


if __name__ == "__main__":
    unittest.main()
