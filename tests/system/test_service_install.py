"""lsserver as installer: the command line, the systemd unit, the registry
file, the event log, the start-up folder and the ODBC start-up failures, all
under a temporary LS_SYSTEM_ROOT."""
import os
import shutil
import unittest

import lsharness

DISPLAY = "Corvane - Licensing Server (32bit)"
SECRET = "Pw-7f3e-never-stored"
EVENTLOG_KEY = "\\SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\"
SERVICE_KEY = "\\SYSTEM\\CurrentControlSet\\Services\\"
HAND_START_ERROR = "The service process could not connect to the service controller."
BAD_ACCOUNT = ("The account name is invalid or does not exist, or the password is invalid "
               "for the account name specified.")


def unit_text(exe, account=None, name="LSSERVER32", root=None):
    text = ("[Unit]\nDescription=%s\n\n[Service]\nType=notify\nExecStart=%s\n"
            "LimitNOFILE=65536\nRestart=on-failure\nRestartSec=2\n" % (DISPLAY, exe))
    if account:
        text += "User=%s\n" % account
        for ext in ("pid", "status"):
            text += ("ExecStartPre=+/usr/bin/install -m 0644 -o %s /dev/null %s/run/%s.%s\n"
                     % (account, root, name, ext))
    return text


def failed_install(error):
    return 'Service "%s" failed to install with error: "%s"\n' % (DISPLAY, error)


class Installation(unittest.TestCase):
    def setUp(self):
        self.srv = lsharness.Server(with_db=False, start=False)
        self.exe = os.path.join(self.srv.bin, "lsserver")

    def tearDown(self):
        self.srv.close()

    # --- helpers ----------------------------------------------------------
    def run_exe(self, *args, exe=None, env=None):
        import subprocess
        e = dict(self.srv.env)
        if env:
            e.update(env)
        r = subprocess.run([exe or self.exe, *args], env=e, capture_output=True, timeout=60)
        return r

    def unit_path(self, name="LSSERVER32"):
        return os.path.join(self.srv.root, "etc", "systemd", "system", name + ".service")

    def read_unit(self, name="LSSERVER32"):
        with open(self.unit_path(name), encoding="utf-8") as f:
            return f.read()

    def registry(self):
        path = os.path.join(self.srv.root, "etc", "lsserver", "registry.ini")
        sections = {}
        if not os.path.exists(path):
            return sections
        current = None
        with open(path, encoding="utf-8") as f:
            for line in f.read().splitlines():
                if line.startswith("[") and line.endswith("]"):
                    current = sections.setdefault(line[1:-1], {})
                elif "=" in line and current is not None:
                    k, _, v = line.partition("=")
                    current[k] = v
        return sections

    def all_file_bytes(self):
        """Everything written under the temporary folder except the executables."""
        out = b""
        for base, _, files in os.walk(self.srv.tmp):
            for name in files:
                path = os.path.join(base, name)
                if path.startswith(self.srv.bin):
                    continue
                with open(path, "rb") as f:
                    out += f.read()
        return out

    # --- tests ------------------------------------------------------------
    def test_install_twice_uninstall_twice(self):
        r = self.run_exe("-INSTALL")
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (0, b"Service installed successfully\n", b""))
        self.assertEqual(self.read_unit(), unit_text(self.exe))
        reg = self.registry()
        self.assertEqual(reg[EVENTLOG_KEY + "LSSERVER32"],
                         {"EventMessageFile": "sz:" + self.exe, "TypesSupported": "dword:7"})
        self.assertEqual(reg[SERVICE_KEY + "LSSERVER32"], {"Description": "sz:" + DISPLAY})
        events = self.srv.event_log()
        self.assertEqual([e[1:] for e in events],
                         [["LSSERVER32", "Success", "0", "1", DISPLAY + " - Installed"]])

        # Already installed: nothing printed, nothing changed, no second event.
        r = self.run_exe("/install")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        self.assertEqual(self.read_unit(), unit_text(self.exe))
        self.assertEqual(len(self.srv.event_log()), 1)

        r = self.run_exe("-UNINSTALL")
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (0, b"Service uninstalled successfully\n", b""))
        self.assertFalse(os.path.exists(self.unit_path()))
        reg = self.registry()
        self.assertNotIn(SERVICE_KEY + "LSSERVER32", reg)
        # The event-log source stays registered after an uninstall.
        self.assertEqual(reg[EVENTLOG_KEY + "LSSERVER32"]["TypesSupported"], "dword:7")

        r = self.run_exe("-Uninstall")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))

    def test_silent_and_switch_forms(self):
        r = self.run_exe("-SILENT", "-iNsTaLl")
        self.assertEqual((r.returncode, r.stdout), (0, b""))
        self.assertTrue(os.path.exists(self.unit_path()))
        r = self.run_exe("/uninstall", "/Silent")
        self.assertEqual((r.returncode, r.stdout), (0, b""))
        self.assertFalse(os.path.exists(self.unit_path()))
        # Further characters after the name, or a doubled hyphen: no switch,
        # so the process runs as if started by hand.
        for arg in ("-INSTALLX", "--INSTALL", "INSTALL"):
            with self.subTest(arg=arg):
                r = self.run_exe(arg)
                self.assertEqual((r.returncode, r.stdout), (0, b""))
                self.assertFalse(os.path.exists(self.unit_path()))
                self.assertEqual(self.srv.event_log()[-1][1:],
                                 ["lsserver", "Error", "0", "0", HAND_START_ERROR])

    def test_account_argument(self):
        root = self.srv.root
        cases = [
            # (arguments, account in User= or None, failure text or None)
            (("-INSTALL", "-SILENT", "USER=nobody"), "nobody", None),
            (("-INSTALL", "-SILENT", "user=nobody"), "nobody", None),
            (("-INSTALL", "-SILENT", "USER=nobodyPASSWORD=" + SECRET), "nobody", None),
            (("-INSTALL", "-SILENT", "uSeR=nobodypassword=" + SECRET), "nobody", None),
            # The blank before PASSWORD belongs to the account: "nobody " is no account.
            (("-INSTALL", "-SILENT", "USER=nobody PASSWORD=" + SECRET), None, BAD_ACCOUNT),
            (("-INSTALL", "-SILENT", "USER=no-such-account-4711"), None, BAD_ACCOUNT),
            # Only the third argument carries the account.
            (("-INSTALL", "USER=nobody", "-SILENT"), None, None),
            (("USER=nobody", "-INSTALL", "-SILENT"), None, None),
            (("-INSTALL", "-SILENT", "PASSWORD=" + SECRET), None, None),
            (("-INSTALL", "-SILENT", "-x", "USER=nobody"), None, None),
        ]
        for args, account, failure in cases:
            with self.subTest(args=args):
                r = self.run_exe(*args)
                self.assertEqual(r.returncode, 0)
                if failure:
                    # Failures are printed also under SILENT; nothing is installed.
                    self.assertEqual(r.stdout.decode(), failed_install(failure))
                    self.assertFalse(os.path.exists(self.unit_path()))
                    continue
                self.assertEqual(r.stdout, b"")
                self.assertEqual(self.read_unit(), unit_text(self.exe, account, root=root))
                self.assertNotIn(SECRET.encode(), self.all_file_bytes())
                r = self.run_exe("-UNINSTALL", "-SILENT")
                self.assertEqual(r.stdout, b"")
        self.assertNotIn(SECRET.encode(), self.all_file_bytes())

    def test_executable_names_and_paths(self):
        cases = [
            ("server.exe", "SERVER32"),
            ("Server.EXE", "SERVER32"),
            ("a.exe.exe", "A32"),
            ("my bin/lsserver", "LSSERVER32"),  # a blank in the path: quoted
        ]
        for rel, name in cases:
            with self.subTest(rel=rel):
                exe = os.path.join(self.srv.tmp, rel)
                os.makedirs(os.path.dirname(exe), exist_ok=True)
                shutil.copy2(self.exe, exe)
                r = self.run_exe("-INSTALL", exe=exe)
                self.assertEqual(r.stdout, b"Service installed successfully\n")
                quoted = '"%s"' % exe if " " in exe else exe
                self.assertEqual(self.read_unit(name), unit_text(quoted))
                self.assertEqual(self.srv.event_log()[-1][1], name)
                self.assertEqual(self.registry()[EVENTLOG_KEY + name]["EventMessageFile"],
                                 "sz:" + exe)
                r = self.run_exe("-UNINSTALL", exe=exe)
                self.assertEqual(r.stdout, b"Service uninstalled successfully\n")
                self.assertFalse(os.path.exists(self.unit_path(name)))

    def test_install_failures(self):
        # A name systemd cannot load.
        exe = os.path.join(self.srv.tmp, "ls server")
        shutil.copy2(self.exe, exe)
        r = self.run_exe("-INSTALL", exe=exe)
        self.assertEqual(r.stdout.decode(), failed_install(
            "The filename, directory name, or volume label syntax is incorrect."))
        # The unit folder cannot be created: the system's reason, also under SILENT.
        os.makedirs(os.path.join(self.srv.root, "etc", "systemd"))
        with open(os.path.join(self.srv.root, "etc", "systemd", "system"), "w"):
            pass
        r = self.run_exe("-INSTALL", "-SILENT")
        self.assertEqual((r.returncode, r.stdout.decode()), (0, failed_install("Not a directory")))
        self.assertEqual([e for e in self.srv.event_log() if e[2] == "Success"], [])

    def test_stop_with_install_installs_nothing(self):
        for args in (("-STOP", "-INSTALL"), ("/install", "/stop")):
            with self.subTest(args=args):
                r = self.run_exe(*args)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
                self.assertFalse(os.path.exists(self.unit_path()))
                self.assertEqual(self.registry(), {})
        # STOP of an installed service that does not run: nothing happens.
        self.run_exe("-INSTALL")
        r = self.run_exe("-STOP")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        self.assertTrue(os.path.exists(self.unit_path()))

    def test_started_by_hand(self):
        r = self.run_exe()
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        self.assertEqual([e[1:] for e in self.srv.event_log()],
                         [["lsserver", "Error", "0", "0", HAND_START_ERROR]])
        # It got as far as registering its event-log source.
        self.assertEqual(self.registry()[EVENTLOG_KEY + "LSSERVER32"]["TypesSupported"],
                         "dword:7")

    def test_repository_folder(self):
        repo = os.path.join(self.srv.appdata, "Corvane", "Repository")
        r = self.run_exe("-STOP")
        self.assertEqual(r.returncode, 0)
        self.assertTrue(os.path.isdir(repo))
        # An existing folder is left as it is.
        keep = os.path.join(repo, "keep.txt")
        with open(keep, "w") as f:
            f.write("mine")
        os.chmod(repo, 0o700)
        self.run_exe("-INSTALL", "-SILENT")
        self.assertEqual(os.stat(repo).st_mode & 0o777, 0o700)
        with open(keep) as f:
            self.assertEqual(f.read(), "mine")
        # A folder that cannot be created is passed over in silence.
        blocked = os.path.join(self.srv.tmp, "appdata-file")
        with open(blocked, "w"):
            pass
        r = self.run_exe("-UNINSTALL", env={"LS_COMMON_APPDATA": blocked})
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (0, b"Service uninstalled successfully\n", b""))

    def test_odbc_library_missing_ends_start_up(self):
        cases = [
            ("libdoesnotexist.so",
             "libdoesnotexist.so: cannot open shared object file: No such file or directory"),
            ("libc.so.6", "Error Getting adress for SQLAllocHandle\r"),
        ]
        for lib, expected in cases:
            with self.subTest(lib=lib):
                r = self.run_exe("-INSTALL", env={"LS_ODBC_LIBRARY": lib})
                self.assertNotEqual(r.returncode, 0)
                self.assertEqual(r.stdout, b"")
                err = r.stderr.decode()
                self.assertTrue(err.startswith(expected), err)
                if lib == "libc.so.6":
                    self.assertIn("undefined symbol: SQLAllocHandle", err)
                # The process ended before anything else: no folder, no service.
                self.assertFalse(os.path.exists(os.path.join(self.srv.appdata, "Corvane")))
                self.assertFalse(os.path.exists(self.unit_path()))
                self.assertEqual(self.registry(), {})
        # The real driver manager by its explicit name.
        r = self.run_exe("-INSTALL", "-SILENT", env={"LS_ODBC_LIBRARY": "libodbc.so.2"})
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertTrue(os.path.exists(self.unit_path()))


if __name__ == "__main__":
    unittest.main()
