"""The Windows installer under Wine, in a fresh prefix of its own: msiexec /i
/qn registers the service (manual start) and the event-log source and makes
the database with its password in a file only the system and the
administrators can read; net start; the sign-in page over HTTPS with a
certificate from lsctl.exe make-certificate, and testssl.sh's verdict on
that port; a licence over plain HTTP byte for byte the Linux build's; an
upgrade to a rebuilt MSI with a higher version keeps the hand-out, the
settings and the start type; msiexec /x removes the service and keeps the
database; START=auto; REMOVEDATA=1 removes the data. The prefix's processes
are stopped with its own wineserver -k."""
import os
import re
import shutil
import socket
import sqlite3
import ssl
import subprocess
import sys
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "system"))
import lsharness  # noqa: E402  (the Linux build's harness and bin folder)
import tls_verdict  # noqa: E402
from wineprefix import NAME, WinePrefixTest  # noqa: E402

ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
BUILD = os.path.abspath(os.environ.get("LS_WIN64_BUILD_DIR", os.path.join(ROOT, "build-win64")))
BUILD_MSI = os.path.join(ROOT, "packaging", "windows", "build_msi.py")
INSTALL_DIR = "C:\\Program Files\\Corvane\\Licensing Server"


def nothing_listens(port):
    """Whether no socket listens on the port (a closed connection's
    TIME_WAIT left by the clients does not count, as for the server)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"^project\(licensing_server VERSION ([0-9.]+)", f.read(), re.M).group(1)


class MsiPrefix(WinePrefixTest):
    """A fresh prefix of the class's own (prefix_name in the build folder) to
    install the MSI into, and the helpers of the installer's tests."""
    wine_timeout = 180
    prefix_name = "wine-msi"

    @classmethod
    def setUpClass(cls):
        cls.version = project_version()
        cls.msi = os.path.join(BUILD, "lsserver-%s-x64.msi" % cls.version)
        if not os.path.exists(cls.msi):
            raise unittest.SkipTest("no %s: run scripts/build-windows first" % cls.msi)
        cls.start_prefix(os.path.join(BUILD, cls.prefix_name))

    @classmethod
    def set_up_prefix(cls):
        drive_c = cls.boot_prefix()
        cls.install_dir = os.path.join(drive_c, "Program Files", "Corvane", "Licensing Server")
        cls.settings = os.path.join(cls.install_dir, "Settings")
        cls.data_dir = os.path.join(drive_c, "users", "Public", "Documents", "Kestrix",
                                    "LicensingServer")
        cls.db_path = os.path.join(cls.data_dir, "LS.db")
        cls.password_file = os.path.join(cls.data_dir, "initial-admin-password.txt")

    @classmethod
    def tearDownClass(cls):
        cls.remove_prefix()

    def run_msiexec(self, *args, debug="-all"):
        """msiexec, unattended: its exit code, its verbose log and Wine's
        standard error (where debug channels such as +eventlog write)."""
        log = os.path.join(self.prefix, "msiexec.log")
        if os.path.exists(log):
            os.remove(log)
        r = self.wine("msiexec", *args, "/qn", "/l*v", self.windows_path(log), check=False,
                      timeout=300, debug=debug)
        text = ""
        if os.path.exists(log):
            with open(log, "rb") as f:
                raw = f.read()
            text = raw.decode("utf-16" if raw[:2] == b"\xff\xfe" else "latin-1", errors="replace")
        return r.returncode, text, r.stderr.decode(errors="replace")

    def msiexec(self, *args, debug="-all"):
        """msiexec, unattended, with its verbose log shown when it fails."""
        code, log, stderr = self.run_msiexec(*args, debug=debug)
        if code != 0:
            self.fail("msiexec %s ended with %d:\n%s\n%s" % (
                " ".join(args), code, log[-6000:], stderr[-3000:]))
        return log, stderr

    @staticmethod
    def windows_path(path):
        return "Z:" + os.path.abspath(path).replace("/", "\\")

    def net_start(self):
        self.wine("net", "start", NAME)
        self.wait_for_listeners()

    def wait_for_listeners(self):
        # Wine's net start may return while the service still starts, and the
        # service reports that it runs before its listeners are open (as
        # lsserver.exe -INSTALL's service does): wait for both.
        self.assertEqual(lsharness.wait_for(lambda: self.sc_state() == "RUNNING" or None,
                                            timeout=60), True, self.sc_state())
        for port in filter(None, (self.port, getattr(self, "https_port", None))):
            self.assertTrue(lsharness.wait_for(lambda: not nothing_listens(port), timeout=30),
                            "nothing listens on %d" % port)

    def start_type(self):
        code, text = self.registry("SYSTEM\\CurrentControlSet\\Services\\" + NAME)
        self.assertEqual(code, 0, "the service is not registered")
        return int(re.search(r"Start\s+REG_DWORD\s+0x([0-9a-f]+)", text).group(1), 16)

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

    def https(self, method, path, body=None):
        ctx = ssl.create_default_context(cafile=os.path.join(self.settings, "lsserver.crt"))
        conn = lsharness.http.client.HTTPSConnection("127.0.0.1", self.https_port, timeout=20,
                                                     context=ctx)
        try:
            headers = {"Content-Type": "application/x-www-form-urlencoded"} if body else {}
            conn.request(method, path, body=body, headers=headers)
            r = conn.getresponse()
            return r.status, r.getheaders(), r.read()
        finally:
            conn.close()

    def hand_outs(self):
        db = sqlite3.connect(self.db_path)
        try:
            return db.execute("SELECT * FROM LICENSE_ALLOCATION ORDER BY 1").fetchall()
        finally:
            db.close()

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

    def assert_private(self, path):
        # Wine keeps no access list of a file: it maps the one a program
        # gives onto the mode bits, and one that lets in the system, the
        # administrators and the owner only leaves others nothing (a file
        # with the folder's inherited list is readable by all).
        self.assertEqual(os.stat(path).st_mode & 0o007, 0, "%s is readable by all" % path)


class WineMsi(MsiPrefix):
    def test_the_server_is_carried_once(self):
        # One lsserver.exe for either start type (the package is half the size).
        r = subprocess.run(["msiinfo", "export", self.msi, "File"], capture_output=True,
                           text=True, check=True, timeout=60)
        names = [line.split("\t")[2].split("|")[-1] for line in r.stdout.splitlines()[3:]]
        self.assertEqual(names.count("lsserver.exe"), 1, names)

    def test_install_serve_upgrade_uninstall(self):
        # msiexec /i /qn into the fresh prefix.
        self.msiexec("/i", self.windows_path(self.msi))
        for name in ("lsserver.exe", "lsctl.exe", os.path.join("HTML", "login.html"),
                     os.path.join("Settings", "port.ini")):
            self.assertTrue(os.path.isfile(os.path.join(self.install_dir, name)), name)
        self.assertEqual(self.sc_state(), "STOPPED")
        self.assertEqual(self.start_type(), 3)  # manual
        code, text = self.registry("SYSTEM\\CurrentControlSet\\Services\\" + NAME)
        # Windows Installer quotes the path; Wine's msiexec writes it bare.
        self.assertRegex(text, r'ImagePath\s+REG_(EXPAND_)?SZ\s+"?%s"?\r?\n' % re.escape(
            INSTALL_DIR + "\\lsserver.exe"))
        self.assertRegex(text, r"Type\s+REG_DWORD\s+0x10")  # own process
        code, text = self.registry(
            "SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\" + NAME)
        self.assertEqual(code, 0)
        self.assertIn(INSTALL_DIR + "\\lsserver.exe", text)
        self.assertRegex(text, r"TypesSupported\s+REG_DWORD\s+0x7")

        # The database, and its administrator's password in a private file.
        with open(self.password_file) as f:
            password = re.fullmatch(r"Administrator 'admin' password: (\S+)\n", f.read()).group(1)
        self.assert_private(self.password_file)
        db = sqlite3.connect(self.db_path)
        (stored,), = db.execute("SELECT USER_PASSWORD FROM USERS WHERE USER_NAME = 'admin'")
        db.close()
        self.assertEqual(stored, lsharness.password_hash(password))

        # HTTPS as on Linux: make-certificate, [https] port, on ports of ours.
        self.wine(INSTALL_DIR + "\\lsctl.exe", "make-certificate")
        self.assert_private(os.path.join(self.settings, "lsserver.key"))
        self.assertTrue(os.stat(os.path.join(self.settings, "lsserver.crt")).st_mode & 0o004)
        self.port, self.https_port = lsharness.free_port(), lsharness.free_port()
        with open(os.path.join(self.settings, "port.ini"), "w") as f:
            f.write(str(self.port))
        with open(os.path.join(self.settings, "lsserver.ini"), "w") as f:
            f.write("[https]\nport = %d\n" % self.https_port)

        linux = lsharness.Server(with_db=False, start=False)
        self.addCleanup(linux.close)

        def encode(text):
            return linux.lsctl("encode", input=text.encode()).stdout.decode()

        self.add_licence(encode)
        os.makedirs(os.path.dirname(linux.db_path))
        shutil.copy2(self.db_path, linux.db_path)
        # The Linux build with HTTPS too, to compare the TLS it agrees to.
        linux.lsctl("make-certificate")
        linux_https = lsharness.free_port()
        with open(os.path.join(linux.bin, "Settings", "lsserver.ini"), "w") as f:
            f.write("[https]\nport = %d\n" % linux_https)

        self.net_start()
        self.addCleanup(self.wine, "net", "stop", NAME, check=False)
        status, headers, body = self.https("GET", "/login.html")
        self.assertEqual(status, 200)
        self.assertIn(b"Sign In", body)
        # The generated password signs in, over HTTPS with Secure cookies.
        status, headers, _ = self.https(
            "POST", "/login.html", urllib.parse.urlencode({"username": "admin",
                                                           "password": password}))
        self.assertEqual(status, 302)
        cookies = [v for k, v in headers if k.lower() == "set-cookie"]
        self.assertTrue(cookies)
        self.assertTrue(all("Secure" in c for c in cookies), cookies)
        # The console on plain HTTP is sent to HTTPS.
        self.assertEqual(self.get("/login.html")[0], 301)

        if tls_verdict.TESTSSL:
            with self.subTest("testssl.sh"):
                tls_verdict.check_no_weak_protocol_or_cipher(self, self.https_port)

        # A licence over plain HTTP, byte for byte the Linux build's.
        query = {"PARAMETER": encode("PC1;bob;Writer")}
        status, windows_reply = self.get("/getlicense.html", query)
        self.assertEqual(status, 200)
        self.assertRegex(windows_reply.decode("ascii"), r"\A[0-9a-f]+\Z")
        linux.start()
        linux_reply = linux.request("GET", "/getlicense.html", query=query).body
        self.assertEqual(windows_reply, linux_reply)
        # TLS 1.2 and 1.3 with the same ciphers as the Linux build.
        self.assertTrue(lsharness.wait_for(lambda: not nothing_listens(linux_https)))
        windows_tls, linux_tls = (tls_verdict.accepted_ciphers(p)
                                  for p in (self.https_port, linux_https))
        self.assertTrue(windows_tls[0] and windows_tls[1], windows_tls)
        self.assertEqual(windows_tls, linux_tls)
        linux.stop()
        before = self.hand_outs()
        self.assertEqual(len(before), 1)

        # An upgrade to a rebuilt MSI with a higher version: the service
        # (stopped and replaced), the hand-out and the settings stay; the new
        # version serves the same hand-out again.
        major, minor, build = self.version.split(".")
        newer = "%s.%s.%d" % (major, minor, int(build) + 1)
        newer_msi = os.path.join(self.prefix, "lsserver-%s-x64.msi" % newer)
        subprocess.run([sys.executable, BUILD_MSI, os.path.join(BUILD, "bin"), newer, newer_msi],
                       check=True, timeout=300)
        self.msiexec("/i", self.windows_path(newer_msi))
        self.assertEqual(self.sc_state(), "STOPPED")
        self.assertTrue(nothing_listens(self.port))
        self.assertTrue(nothing_listens(self.https_port))
        self.assertEqual(self.start_type(), 3)
        with open(os.path.join(self.settings, "port.ini")) as f:
            self.assertEqual(f.read(), str(self.port))
        self.assertTrue(os.path.isfile(os.path.join(self.settings, "lsserver.ini")))
        self.assertTrue(os.path.isfile(os.path.join(self.settings, "lsserver.key")))
        self.assertEqual(self.hand_outs(), before)
        self.net_start()
        status, again = self.get("/getlicense.html", query)
        self.assertEqual((status, again), (200, windows_reply))
        # The same hand-out (the same licence for the same user) again.
        after = self.hand_outs()
        self.assertEqual(after[:len(before)], before)
        self.assertEqual(self.https("GET", "/login.html")[0], 200)

        # msiexec /x: the service stopped and gone, the files gone, the
        # database and the settings kept.
        self.msiexec("/x", self.windows_path(newer_msi))
        self.assertIsNone(self.sc_state())
        self.assertTrue(nothing_listens(self.port))
        # Wine's service manager reports the service stopped up to a second
        # before its process has ended, and Wine's msiexec does not wait for
        # it: lsserver.exe itself may still be in use when the files go.
        for name in ("lsctl.exe", "HTML", os.path.join("Settings", "port.ini.default")):
            self.assertFalse(os.path.exists(os.path.join(self.install_dir, name)), name)
        self.assertEqual(self.hand_outs(), after)
        self.assertTrue(os.path.isfile(self.password_file))
        with open(os.path.join(self.settings, "port.ini")) as f:
            self.assertEqual(f.read(), str(self.port))

        # Installed again with START=auto over the kept data: the database
        # is kept as it is, the service starts at once and with the system.
        with open(self.password_file, "rb") as f:
            first_password_file = f.read()
        self.msiexec("/i", self.windows_path(self.msi), "START=auto")
        self.assertEqual(self.start_type(), 2)  # automatic
        self.wait_for_listeners()
        self.assertEqual(self.get("/getlicense.html", query), (200, windows_reply))
        with open(self.password_file, "rb") as f:
            self.assertEqual(f.read(), first_password_file)

        # An upgrade that names no START keeps the automatic start.
        self.msiexec("/i", self.windows_path(newer_msi))
        self.assertEqual(self.start_type(), 2)
        self.wait_for_listeners()

        # REMOVEDATA=1: the database folder and the settings go too.
        self.msiexec("/x", self.windows_path(newer_msi), "REMOVEDATA=1")
        self.assertIsNone(self.sc_state())
        self.assertFalse(os.path.exists(self.data_dir))
        self.assertFalse(os.path.exists(self.settings))


if __name__ == "__main__":
    unittest.main()
