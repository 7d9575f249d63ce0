"""The administrator's tools without a container: lsctl backup (a consistent
copy while the server writes), lsctl reset-password, lsctl init-db --owner
and the server's message for a database it may not open, --version and
--help, and -INSTALL beside a packaged unit."""
import json
import os
import re
import socket
import sqlite3
import stat
import subprocess
import threading
import unittest

import lsharness

HERE = os.path.dirname(os.path.abspath(__file__))
VALID = ("'2020-01-01 00:00:00.000'", "'2099-12-31 00:00:00.000'")


def project_version():
    with open(os.path.join(HERE, "..", "..", "CMakeLists.txt")) as f:
        text = f.read()
    return re.search(r"project\(licensing_server VERSION ([0-9.]+)", text).group(1)


def add_licence(srv, licence_id=1, product="Writer"):
    srv.execute("INSERT INTO LICENSES (LICENSE_ID, PRODUCT_NAME, REGISTRATION_NAME, VALID_FROM,"
                " VALID_TO, USERS, LICENSE_KEY, CONTROL) VALUES (?, ?, 'ACME', %s, %s, 0,"
                " 'KEY-1', 'CTRL')" % VALID, (licence_id, product))


def request(srv, computer, user="bob", product="Writer"):
    return srv.lsctl("request", "--url", "http://127.0.0.1:%d" % srv.port, "--computer",
                     computer, "--user", user, "--product", product, check=False)


def open_copy(path):
    con = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    con.create_collation("LS_NOCASE", lambda a, b: (a.casefold() > b.casefold())
                         - (a.casefold() < b.casefold()))
    return con


class Backup(unittest.TestCase):
    def setUp(self):
        self.srv = lsharness.Server()
        add_licence(self.srv)
        self.dest = os.path.join(self.srv.tmp, "backup.db")

    def tearDown(self):
        self.srv.close()

    def test_copy_while_serving_holds_the_latest_hand_out(self):
        r = request(self.srv, "PC1")
        self.assertEqual(r.returncode, 0, r.stderr)
        # The hand-out sits in the -wal file of the running server; a plain
        # copy of LS.db alone would not have it.
        self.assertTrue(os.path.exists(self.srv.db_path + "-wal"))
        out = self.srv.lsctl("backup", "--db", self.srv.db_path, self.dest).stdout.decode()
        self.assertIn("Backed up '%s' to '%s'" % (self.srv.db_path, self.dest), out)
        con = open_copy(self.dest)
        try:
            rows = con.execute("SELECT COMPUTER_NAME, OS_USER FROM LICENSE_ALLOCATION").fetchall()
            self.assertEqual(rows, [("PC1", "bob")])
            self.assertEqual(con.execute("PRAGMA journal_mode").fetchone()[0], "delete")
        finally:
            con.close()
        # One self-contained file, for the owner only (it holds password digests).
        self.assertEqual(stat.S_IMODE(os.stat(self.dest).st_mode), 0o600)
        self.assertEqual(sorted(f for f in os.listdir(self.srv.tmp) if f.startswith("backup")),
                         ["backup.db"])
        # The copy is a database the server opens: restored in place of the
        # original, it serves the same hand-out.
        self.srv.stop()
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(self.srv.db_path + suffix):
                os.remove(self.srv.db_path + suffix)
        os.rename(self.dest, self.srv.db_path)
        self.srv.start()
        self.assertEqual(self.srv.query("SELECT COMPUTER_NAME FROM LICENSE_ALLOCATION"),
                         [{"COMPUTER_NAME": "PC1"}])
        self.assertEqual(request(self.srv, "PC2").returncode, 0)

    def test_copies_taken_during_writes_are_each_one_consistent_state(self):
        # Every hand-out inserts its row and increments USERS in one
        # transaction: in a consistent copy the two always agree.
        stop = threading.Event()
        failures = []

        def hand_out():
            n = 0
            while not stop.is_set() and n < 400:
                n += 1
                if request(self.srv, "PC%d" % n).returncode != 0:
                    failures.append(n)

        writer = threading.Thread(target=hand_out)
        writer.start()
        try:
            for i in range(6):
                dest = os.path.join(self.srv.tmp, "copy%d.db" % i)
                self.srv.lsctl("backup", "--db", self.srv.db_path, dest)
                con = open_copy(dest)
                try:
                    self.assertEqual(con.execute("PRAGMA integrity_check").fetchone()[0], "ok")
                    users = con.execute("SELECT USERS FROM LICENSES").fetchone()[0]
                    rows = con.execute("SELECT COUNT(*) FROM LICENSE_ALLOCATION").fetchone()[0]
                    self.assertEqual(users, rows)
                finally:
                    con.close()
        finally:
            stop.set()
            writer.join()
        self.assertEqual(failures, [])

    def test_refusals_leave_the_destination_alone(self):
        with open(self.dest, "w") as f:
            f.write("keep me")
        missing = os.path.join(self.srv.tmp, "nothing.db")
        cases = [
            (["backup", "--db", self.srv.db_path, self.dest], 1, "the file already exists"),
            (["backup", "--db", missing, os.path.join(self.srv.tmp, "b.db")], 1,
             "Could not find file '%s'." % missing),
            (["backup", "--db", self.srv.db_path, os.path.join(self.srv.tmp, "no", "b.db")], 1,
             "does not exist"),
            (["backup", "--db", self.srv.db_path], 2, "the destination file is missing"),
            (["backup", "--db", self.srv.db_path, "a.db", "b.db"], 2, "more than one destination"),
            (["backup", "--fast", self.dest], 2, "unknown option '--fast'"),
        ]
        for args, code, message in cases:
            with self.subTest(args=args):
                r = self.srv.lsctl(*args, check=False)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(message, r.stderr.decode())
        with open(self.dest) as f:
            self.assertEqual(f.read(), "keep me")
        self.assertEqual(sorted(os.listdir(self.srv.tmp)),
                         sorted(["appdata", "backup.db", "bin", "documents", "root"]))

    def test_a_file_that_is_no_database_is_refused(self):
        bogus = os.path.join(self.srv.tmp, "bogus.db")
        with open(bogus, "w") as f:
            f.write("not a database at all, just text" * 20)
        r = self.srv.lsctl("backup", "--db", bogus, self.dest, check=False)
        self.assertEqual(r.returncode, 1)
        self.assertIn("Could not open the database '%s'" % bogus, r.stderr.decode())
        self.assertFalse(os.path.exists(self.dest))
        self.assertFalse(os.path.exists(self.dest + ".partial"))


class ResetPassword(unittest.TestCase):
    def setUp(self):
        self.srv = lsharness.Server()

    def tearDown(self):
        self.srv.close()

    def signs_in(self, user, password):
        r = self.srv.post("/login.html", {"username": user, "password": password})
        return r.status == 302 and r.header("Location") == "/index.html"

    def test_generated_password_is_printed_once_and_works_while_serving(self):
        r = self.srv.lsctl("reset-password", "--db", self.srv.db_path, "ADMIN")
        out = r.stdout.decode()
        m = re.fullmatch(r"Administrator 'admin' password: ([A-Za-z0-9]{20})\n", out)
        self.assertIsNotNone(m, out)
        self.assertTrue(self.signs_in("admin", m.group(1)))
        self.assertFalse(self.signs_in("admin", lsharness.ADMIN_PASSWORD))
        row = self.srv.query("SELECT USER_PASSWORD, CHANGED, CHANGED_BY FROM USERS")[0]
        self.assertEqual(row["USER_PASSWORD"], lsharness.password_hash(m.group(1)))
        self.assertIsNotNone(row["CHANGED"])
        # A second reset gives another password.
        again = self.srv.lsctl("reset-password", "--db", self.srv.db_path, "admin").stdout
        self.assertNotIn(m.group(1).encode(), again)

    def test_password_from_standard_input(self):
        for given, expected in [(b"Sommer-2026\n", "Sommer-2026"), (b"caf\xc3\xa9\r\nrest", "café"),
                                (b"no-newline", "no-newline")]:
            with self.subTest(given=given):
                r = self.srv.lsctl("reset-password", "--db", self.srv.db_path, "--stdin", "admin",
                                   input=given)
                self.assertEqual(r.stdout.decode(), "Administrator 'admin' has a new password.\n")
                self.assertTrue(self.signs_in("admin", expected))

    def test_disabled_user_is_named_and_enabled_on_request(self):
        self.srv.execute("UPDATE USERS SET USER_DISABLED=1")
        r = self.srv.lsctl("reset-password", "--db", self.srv.db_path, "--stdin", "admin",
                           input=b"pw-one\n")
        self.assertIn("'admin' is disabled and cannot sign in", r.stderr.decode())
        self.assertFalse(self.signs_in("admin", "pw-one"))
        r = self.srv.lsctl("reset-password", "--db", self.srv.db_path, "--stdin", "--enable",
                           "admin", input=b"pw-two\n")
        self.assertIn("is enabled again", r.stdout.decode())
        self.assertTrue(self.signs_in("admin", "pw-two"))

    def test_refusals_change_nothing(self):
        before = self.srv.query("SELECT USER_PASSWORD FROM USERS")
        cases = [
            (["reset-password", "--db", self.srv.db_path, "bob"], b"", 1,
             "there is no admin user 'bob'"),
            (["reset-password", "--db", self.srv.db_path, "--stdin", "admin"], b"\n", 1,
             "no password on standard input"),
            (["reset-password", "--db", self.srv.db_path, "--stdin", "admin"], b"\xff\xfe\n", 1,
             "not valid UTF-8"),
            (["reset-password", "--db", self.srv.db_path], b"", 2, "the user name is missing"),
            (["reset-password", "--db", self.srv.db_path, "--password", "x", "admin"], b"", 2,
             "unknown option '--password'"),
            (["reset-password", "--db", os.path.join(self.srv.tmp, "none.db"), "admin"], b"", 1,
             "Could not find file"),
        ]
        for args, given, code, message in cases:
            with self.subTest(args=args, given=given):
                r = self.srv.lsctl(*args, input=given, check=False)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(message, r.stderr.decode())
                self.assertEqual(r.stdout, b"")
        self.assertEqual(self.srv.query("SELECT USER_PASSWORD FROM USERS"), before)


class Ownership(unittest.TestCase):
    """A database made by root for the service's account. The server runs
    as 'nobody' here, so the test needs root to switch accounts."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run the server under another account")
        self.srv = lsharness.Server(with_db=False, start=False)
        # The account must reach the installation and write its system files.
        os.chmod(self.srv.tmp, 0o755)
        for d in (self.srv.root, self.srv.appdata):
            subprocess.run(["chown", "-R", "nobody:nogroup", d], check=True)

    def tearDown(self):
        self.srv.close()

    def start_as_nobody(self):
        self.srv.proc = subprocess.Popen(
            ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
             os.path.join(self.srv.bin, "lsserver"), "-RUN"],
            env=self.srv.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.srv.wait_listening()

    def test_owner_gets_the_file_and_the_folders_made_for_it(self):
        r = self.srv.lsctl("init-db", "--db", self.srv.db_path, "--password", "pw", "--owner",
                           "nobody")
        self.assertIn("The database belongs to the account 'nobody'.", r.stdout.decode())
        nobody = int(subprocess.run(["id", "-u", "nobody"], capture_output=True,
                                    check=True).stdout)
        folder = os.path.dirname(self.srv.db_path)
        for path in (self.srv.db_path, folder, os.path.dirname(folder)):
            self.assertEqual(os.stat(path).st_uid, nobody, path)
        self.assertEqual(os.stat(self.srv.docs).st_uid, 0)  # was there before: left alone
        self.assertEqual(stat.S_IMODE(os.stat(self.srv.db_path).st_mode), 0o600)
        self.start_as_nobody()
        r = self.srv.post("/login.html", {"username": "admin", "password": "pw"})
        self.assertEqual(r.status, 302)
        self.assertEqual(r.header("Location"), "/index.html")

    def test_root_owned_database_is_named_with_the_account(self):
        # The trap: sudo lsctl init-db without --owner, a service under its own account.
        self.srv.init_db()
        self.start_as_nobody()
        expected = ("Could not open the database '%s': the account 'nobody' may not read and "
                    "write the file '%s' (owner root, mode 0600)" % (self.srv.db_path,
                                                                     self.srv.db_path))
        log = [line[-1] for line in self.srv.event_log()]
        self.assertTrue(any(expected in text for text in log), log)
        # Sign-in is the first thing that needs the database.
        r = self.srv.post("/login.html", {"username": "admin", "password": "secret"})
        self.assertEqual(r.status, 500)
        self.assertIn(expected, r.text)

    def test_folder_the_account_cannot_write_is_named(self):
        self.srv.init_db()
        folder = os.path.dirname(self.srv.db_path)
        os.chown(self.srv.db_path, int(subprocess.run(["id", "-u", "nobody"], capture_output=True,
                                                      check=True).stdout), -1)
        os.chmod(os.path.dirname(folder), 0o755)
        os.chmod(folder, 0o755)
        self.start_as_nobody()
        expected = ("the account 'nobody' may not create the database's -wal and -shm files in "
                    "the folder '%s' (owner root, mode 0755)" % folder)
        r = self.srv.post("/login.html", {"username": "admin", "password": "secret"})
        self.assertIn(expected, r.text)

    def test_folder_the_account_cannot_open_is_named_not_missing(self):
        # A folder without permission hides the file; it is not gone.
        self.srv.init_db()
        folder = os.path.dirname(self.srv.db_path)
        os.chmod(os.path.dirname(folder), 0o755)
        os.chmod(folder, 0o700)
        self.start_as_nobody()
        expected = ("Could not open the database '%s': the account 'nobody' may not open the "
                    "folder '%s' (owner root, mode 0700)" % (self.srv.db_path, folder))
        logged = lambda: [line[-1] for line in self.srv.event_log()]  # noqa: E731
        self.assertTrue(lsharness.wait_for(lambda: any(expected in t for t in logged()), 5),
                        logged())
        self.assertFalse(any("Could not find file" in text for text in logged()), logged())
        r = self.srv.post("/login.html", {"username": "admin", "password": "secret"})
        self.assertEqual(r.status, 500)
        self.assertIn(expected, r.text)
        r = self.srv.get("/health")
        self.assertEqual(r.status, 503)
        self.assertEqual(json.loads(r.body)["database"], "cannot be opened")

    def test_owner_is_warned_about_a_folder_it_cannot_write(self):
        folder = os.path.dirname(self.srv.db_path)
        os.makedirs(folder)
        os.chmod(folder, 0o755)
        r = self.srv.lsctl("init-db", "--db", self.srv.db_path, "--password", "pw", "--owner",
                           "nobody")
        self.assertIn("warning: the account 'nobody' may not create files in '%s'" % folder,
                      r.stderr.decode())
        self.assertEqual(os.stat(folder).st_uid, 0)  # not ours to take

    def test_refused_owner_creates_nothing(self):
        for args, code, message in [
            (["--owner", "no-such-account-x"], 2, "there is no account 'no-such-account-x'"),
            (["--owner", ""], 2, "there is no account ''"),
        ]:
            with self.subTest(args=args):
                r = self.srv.lsctl("init-db", "--db", self.srv.db_path, *args, check=False)
                self.assertEqual(r.returncode, code)
                self.assertIn(message, r.stderr.decode())
                self.assertFalse(os.path.exists(os.path.dirname(self.srv.db_path)))


class VersionAndHelp(unittest.TestCase):
    def setUp(self):
        self.srv = lsharness.Server(with_db=False, start=False)

    def tearDown(self):
        self.srv.close()

    def test_version_and_help_of_both_programs(self):
        version = project_version()
        cases = [
            ("lsserver", ["--version"], "lsserver %s\n" % version),
            ("lsctl", ["--version"], "lsctl %s\n" % version),
            ("lsserver", ["--help"], "usage: lsserver"),
            ("lsserver", ["-h"], "-INSTALL"),
            ("lsctl", ["--help"], "reset-password"),
            ("lsctl", ["-h"], "backup"),
            ("lsctl", ["init-db", "--help"], "--owner"),
            ("lsctl", ["backup", "-h"], "online backup"),
            ("lsctl", ["reset-password", "--help"], "--stdin"),
            ("lsctl", ["request", "--help"], "--computer"),
        ]
        for program, args, expected in cases:
            with self.subTest(program=program, args=args):
                r = subprocess.run([os.path.join(self.srv.bin, program), *args], env=self.srv.env,
                                   capture_output=True, text=True, timeout=30)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(expected, r.stdout)
                self.assertEqual(r.stderr, "")
        # Answered before the start-up steps: no folder made, no event written.
        self.assertEqual(os.listdir(self.srv.appdata), [])
        self.assertEqual(os.listdir(self.srv.root), [])


class PackagedUnit(unittest.TestCase):
    """On a system with the package, its unit is the service: -INSTALL finds
    it installed and writes nothing; -UNINSTALL refuses to touch it."""

    def setUp(self):
        self.srv = lsharness.Server(with_db=False, start=False)
        self.packaged = os.path.join(self.srv.root, "lib", "systemd", "system", "LSSERVER32.service")
        os.makedirs(os.path.dirname(self.packaged))
        with open(self.packaged, "w") as f:
            f.write("[Service]\nType=notify\nExecStart=/usr/lib/lsserver/lsserver\n")
        self.own = os.path.join(self.srv.root, "etc", "systemd", "system", "LSSERVER32.service")

    def tearDown(self):
        self.srv.close()

    def test_install_does_nothing_and_uninstall_refuses(self):
        for args in (["-INSTALL"], ["-INSTALL", "-SILENT", "USER=root"]):
            with self.subTest(args=args):
                r = self.srv.lsserver(*args)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
                self.assertFalse(os.path.exists(self.own))
        r = self.srv.lsserver("-UNINSTALL")
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"failed to uninstall with error", r.stdout)
        self.assertIn(b"apt remove lsserver", r.stdout)
        self.assertTrue(os.path.exists(self.packaged))

    def test_own_unit_beside_the_package_is_still_removed(self):
        # Installed by hand before the package came: -UNINSTALL removes that
        # override, so the package's unit takes over.
        os.makedirs(os.path.dirname(self.own))
        with open(self.own, "w") as f:
            f.write("[Service]\nExecStart=/opt/lsserver/lsserver\n")
        r = self.srv.lsserver("-UNINSTALL")
        self.assertEqual(r.stdout, b"Service uninstalled successfully\n")
        self.assertFalse(os.path.exists(self.own))
        self.assertTrue(os.path.exists(self.packaged))


class RuntimeFolder(unittest.TestCase):
    """The packaged unit has systemd make run/LSSERVER32/ for the service's
    account (RuntimeDirectory=): the service keeps its pid and status files
    there, and -STOP finds them there. The test plays systemd."""

    def setUp(self):
        self.srv = lsharness.Server(with_db=False, start=False)
        self.exe = os.path.join(self.srv.bin, "lsserver")
        self.assertEqual(self.srv.lsserver("-INSTALL", "-SILENT").returncode, 0)
        self.folder = os.path.join(self.srv.root, "run", "LSSERVER32")
        os.makedirs(self.folder)
        self.sock_path = os.path.join(self.srv.tmp, "notify.sock")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.sock_path)
        self.sock.settimeout(30)
        self.proc = None

    def tearDown(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.kill()
            self.proc.wait()
        self.sock.close()
        self.srv.close()

    def test_service_files_live_in_the_runtime_folder_and_stop_finds_them(self):
        env = dict(self.srv.env, NOTIFY_SOCKET=self.sock_path)
        self.proc = subprocess.Popen([self.exe], env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        while b"READY=1" not in self.sock.recv(4096):
            pass
        with open(os.path.join(self.folder, "LSSERVER32.pid")) as f:
            self.assertEqual(f.read().strip(), str(self.proc.pid))
        with open(os.path.join(self.folder, "LSSERVER32.status")) as f:
            self.assertIn("state=running", f.read())
        self.assertEqual(sorted(os.listdir(os.path.join(self.srv.root, "run"))), ["LSSERVER32"])
        r = self.srv.lsserver("-STOP")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(self.proc.wait(timeout=30), 0)
        with open(os.path.join(self.folder, "LSSERVER32.status")) as f:
            self.assertIn("state=stopped", f.read())


if __name__ == "__main__":
    unittest.main()
