"""The Debian package under a real systemd: a throw-away Debian container
(systemd-nspawn, no network, see nspawn.py) boots, the package is installed in it, and its
life is followed from inside: the running unit and its sandbox, a licence
hand-out, a backup while it serves, a restore, a password reset, -INSTALL and
-STOP, an upgrade to a rebuilt package, remove and purge.

The steps build on each other and run in order (test_1 ... test_9)."""
import json
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import nspawn

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
PACKAGE_DIR = os.environ.get("LS_PACKAGE_DIR", os.path.join(SOURCE, "build", "package"))
UNIT = "LSSERVER32.service"
DB = "/var/lib/Kestrix/LicensingServer/LS.db"
PASSWORD_FILE = "/etc/lsserver/initial-admin-password"
EXE = "/usr/lib/lsserver/lsserver"
LICENCE = ("INSERT INTO LICENSES (LICENSE_ID, PRODUCT_NAME, REGISTRATION_NAME, VALID_FROM,"
           " VALID_TO, USERS, LICENSE_KEY, CONTROL) VALUES (1, 'Writer', 'ACME',"
           " '2020-01-01 00:00:00.000', '2099-12-31 00:00:00.000', 0, '%s', '%s')")

# The steps start the unit more often than systemd's start rate limit allows
# (5 starts in 10 s) on a fast machine; an administrator would wait.
RESET = "systemctl reset-failed LSSERVER32; "

# A small HTTP client run by the host's Python inside the container's network.
HTTP_CLIENT = r"""
import http.client, json, sys, urllib.parse
port, method, path, params = int(sys.argv[1]), sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
c = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
body = urllib.parse.urlencode(params) if params else None
hdrs = {"Content-Type": "application/x-www-form-urlencoded"} if params else {}
c.request(method, path, body=body, headers=hdrs)
r = c.getresponse()
print(json.dumps({"status": r.status, "location": r.getheader("Location"),
                  "body": r.read().decode("latin-1")}))
"""


def deb_name(directory, revision):
    names = [n for n in os.listdir(directory) if re.fullmatch(r"lsserver_.*-%d_amd64\.deb" % revision, n)]
    if len(names) != 1:
        raise RuntimeError("expected one revision-%d package in %s, found %s" % (revision, directory, names))
    return names[0]


@unittest.skipUnless(os.geteuid() == 0, "systemd-nspawn and debootstrap need root")
class PackageUnderSystemd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        root = nspawn.ensure_root(log=lambda m: print(m, file=sys.stderr, flush=True))
        # The first package as scripts/package made it, and a rebuilt one
        # with the next revision for the upgrade.
        cls.pkgs = tempfile.mkdtemp(prefix="lsdeb-")
        cls.c = None
        try:
            first = deb_name(PACKAGE_DIR, 1)
            shutil.copy2(os.path.join(PACKAGE_DIR, first), cls.pkgs)
            subprocess.run([os.path.join(SOURCE, "scripts", "package"), "--no-build",
                            "--no-lintian", "--revision", "2", "--out", cls.pkgs], check=True,
                           stdout=subprocess.DEVNULL)
            cls.first, cls.second = first, deb_name(cls.pkgs, 2)
            cls.c = nspawn.Container(root, binds={cls.pkgs: "/mnt/pkg"})
            cls.install = cls.c.run("dpkg", "-i", "/mnt/pkg/" + cls.first)
        except BaseException:
            # tearDownClass does not run after a failed setUpClass.
            cls.tearDownClass()
            raise
        cls.port = 8080

    @classmethod
    def tearDownClass(cls):
        if cls.c is not None:
            cls.c.close()
        shutil.rmtree(cls.pkgs, ignore_errors=True)

    # --- helpers -----------------------------------------------------------
    def sql(self, statement):
        # The container's own sqlite3: from the host, SQLite would resolve
        # /proc/PID/root/... to the host's root.
        return self.c.run("sqlite3", DB, statement).stdout.strip()

    def http(self, method, path, params=None):
        r = self.c.run_in_netns(sys.executable, "-c", HTTP_CLIENT, str(self.port), method, path,
                                json.dumps(params or {}))
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def signs_in(self, password):
        r = self.http("POST", "/login.html", {"username": "admin", "password": password})
        return r["status"] == 302 and r["location"] == "/index.html"

    def request(self, computer):
        return self.c.run("lsctl", "request", "--url", "http://127.0.0.1:%d" % self.port,
                          "--computer", computer, "--user", "bob", "--product", "Writer",
                          check=False)

    def prop(self, name):
        return self.c.run("systemctl", "show", "-P", name, UNIT).stdout.strip()

    def wait_state(self, state, timeout=30):
        deadline = time.time() + timeout
        while True:
            now = self.c.run("systemctl", "is-active", UNIT, check=False).stdout.strip()
            if now == state:
                return
            if time.time() > deadline:
                self.fail("%s is %s, not %s" % (UNIT, now, state))
            time.sleep(0.2)

    def wait_listening(self, timeout=30):
        deadline = time.time() + timeout
        while True:
            r = self.c.run_in_netns(sys.executable, "-c", HTTP_CLIENT, str(self.port), "GET",
                                    "/login.html", "{}")
            if r.returncode == 0:
                return
            if time.time() > deadline:
                self.fail("nothing listens on port %d" % self.port)
            time.sleep(0.2)

    def admin_password(self):
        text = self.c.run("cat", PASSWORD_FILE).stdout
        return re.search(r"Administrator 'admin' password: (\S+)", text).group(1)

    # --- the steps ---------------------------------------------------------
    def test_1_install(self):
        out = self.install.stdout + self.install.stderr
        self.assertIn("the password of its administrator 'admin' is in " + PASSWORD_FILE, out)
        password = self.admin_password()
        self.assertNotIn(password, out)
        self.assertEqual(self.c.run("stat", "-c", "%U:%G %a", PASSWORD_FILE).stdout.strip(),
                         "root:root 600")
        # Never in the journal or the event log.
        self.assertNotIn(password, self.c.run("journalctl", "--no-pager", "-o", "cat").stdout)
        self.assertNotIn(password, self.c.sh("cat /var/log/lsserver/* 2>/dev/null || true").stdout)
        # The system account and what it owns.
        entry = self.c.run("getent", "passwd", "lsserver").stdout.strip().split(":")
        self.assertLess(int(entry[2]), 1000)
        self.assertEqual(entry[6], "/usr/sbin/nologin")
        for path, expected in [(DB, "lsserver:lsserver 600"),
                               (os.path.dirname(DB), "lsserver:lsserver 750"),
                               ("/var/log/lsserver", "lsserver:lsserver 750")]:
            self.assertEqual(self.c.run("stat", "-c", "%U:%G %a", path).stdout.strip(), expected,
                             path)
        # The layout: Settings/ is /etc/lsserver with its conffile; lsctl on the PATH.
        self.assertEqual(self.c.run("readlink", "/usr/lib/lsserver/Settings").stdout.strip(),
                         "/etc/lsserver")
        self.assertEqual(self.c.run("cat", "/etc/lsserver/port.ini").stdout, "8080")
        self.assertIn("/etc/lsserver/port.ini",
                      self.c.run("dpkg-query", "-W", "-f=${Conffiles}", "lsserver").stdout)
        self.assertEqual(self.c.sh("command -v lsctl").stdout.strip(), "/usr/bin/lsctl")
        version = self.c.run(EXE, "--version").stdout
        self.assertEqual(self.c.run("lsctl", "--version").stdout, version.replace("lsserver", "lsctl"))

    def test_2_running_unit(self):
        self.assertEqual(self.c.run("systemctl", "is-enabled", UNIT).stdout.strip(), "enabled")
        self.wait_state("active")
        status = self.c.run("systemctl", "status", "--no-pager", UNIT).stdout
        self.assertIn('Status: "Running"', status)
        expected = {"Type": "notify", "User": "lsserver", "Restart": "on-failure",
                    "NoNewPrivileges": "yes", "ProtectSystem": "strict", "ProtectHome": "yes",
                    "PrivateTmp": "yes", "PrivateDevices": "yes", "CapabilityBoundingSet": "",
                    "LimitNOFILE": "65536",
                    "WantedBy": "multi-user.target"}
        for name, value in expected.items():
            # WantedBy is a property of the target, seen from the unit as its link.
            if name == "WantedBy":
                self.assertIn(UNIT, self.c.run("systemctl", "show", "-P", "Wants",
                                               "multi-user.target").stdout)
                continue
            self.assertEqual(self.prop(name), value, name)
        pid = self.prop("MainPID")
        proc = self.c.run("cat", "/proc/%s/status" % pid).stdout
        self.assertIn("CapBnd:\t0000000000000000", proc)
        self.assertIn("NoNewPrivs:\t1", proc)
        uid = self.c.run("id", "-u", "lsserver").stdout.strip()
        self.assertRegex(proc, r"Uid:\t%s\t" % uid)
        # The unit's descriptor limit reaches the process, soft and hard; a
        # container cannot go above the hard limit it was started with.
        limits = self.c.run("cat", "/proc/%s/limits" % pid).stdout
        expected = min(65536, resource.getrlimit(resource.RLIMIT_NOFILE)[1])
        self.assertRegex(limits, r"Max open files\s+%d\s+%d\s" % (expected, expected))
        # The sign-in page answers, and the generated password signs in.
        self.wait_listening()
        self.assertEqual(self.http("GET", "/login.html")["status"], 200)
        self.assertTrue(self.signs_in(self.admin_password()))

    def test_3_licence_and_backup_while_serving(self):
        # Key and control are stored as the licence pages store them: encoded.
        key, control = (self.c.run("lsctl", "encode", input=text).stdout for text in ("KEY-1", "CTRL"))
        self.sql(LICENCE % (key, control))
        r = self.request("PC1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "ACME\nKEY-1\nCTRL\n")
        r = self.c.run("lsctl", "backup", "/root/backup.db")
        self.assertIn("Backed up '%s' to '/root/backup.db'" % DB, r.stdout)
        self.assertEqual(self.c.run("sqlite3", "/root/backup.db",
                                    "SELECT COMPUTER_NAME, OS_USER FROM LICENSE_ALLOCATION")
                         .stdout.strip(), "PC1|bob")

    def test_4_restart_restore_and_password_reset(self):
        self.c.sh(RESET + "systemctl restart LSSERVER32")
        self.wait_state("active")
        self.wait_listening()
        self.assertEqual(self.sql("SELECT COUNT(*) FROM LICENSE_ALLOCATION"), "1")
        self.assertEqual(self.request("PC2").returncode, 0)
        self.assertEqual(self.sql("SELECT COUNT(*) FROM LICENSE_ALLOCATION"), "2")
        # The README's restore: stop, drop the side files, put the copy in place, start.
        self.c.sh("systemctl stop LSSERVER32 && rm -f %s-wal %s-shm && "
                  "install -o lsserver -g lsserver -m 0600 /root/backup.db %s && "
                  % (DB, DB, DB) + RESET + "systemctl start LSSERVER32")
        self.wait_state("active")
        self.wait_listening()
        self.assertEqual(self.sql("SELECT COMPUTER_NAME FROM LICENSE_ALLOCATION"), "PC1")
        # A reset by root while it serves; the database stays the account's.
        out = self.c.run("lsctl", "reset-password", "admin").stdout
        password = re.fullmatch(r"Administrator 'admin' password: (\S+)\n", out).group(1)
        self.assertTrue(self.signs_in(password))
        self.assertFalse(self.signs_in(self.admin_password()))
        self.c.sh(RESET + "systemctl restart LSSERVER32")
        self.wait_state("active")
        self.wait_listening()
        self.assertTrue(self.signs_in(password))
        owners = self.c.sh("stat -c %%U %s*" % DB).stdout.split()
        self.assertEqual(set(owners), {"lsserver"})

    def test_5_account_cannot_write_outside_its_folders(self):
        pid = self.prop("MainPID")
        uid = self.c.run("id", "-u", "lsserver").stdout.strip()
        gid = self.c.run("id", "-g", "lsserver").stdout.strip()

        def writes(path):
            # As the service's account, inside the service's own mount namespace.
            r = self.c.run("nsenter", "-t", pid, "-m", "-S", uid, "-G", gid, "--", "sh", "-c",
                           "echo x > '%s' && rm -f '%s'" % (path, path), check=False)
            return r.returncode == 0

        for path in ("/var/lib/Kestrix/LicensingServer/probe", "/var/log/lsserver/probe",
                     "/tmp/probe"):
            self.assertTrue(writes(path), path)
        for path in ("/etc/lsserver/probe", "/etc/probe", "/usr/lib/lsserver/probe",
                     "/var/lib/probe", "/var/lib/Kestrix/probe", "/root/probe", "/run/probe",
                     "/home/probe", "/var/cache/probe"):
            self.assertFalse(writes(path), path)

    def test_6_install_switch_leaves_the_packaged_unit(self):
        r = self.c.run(EXE, "-INSTALL", "USER=lsserver")
        self.assertEqual((r.stdout, r.stderr), ("", ""))
        self.assertEqual(self.c.sh("ls /etc/systemd/system/LSSERVER32.service 2>&1 || true")
                         .stdout.count("No such file"), 1)
        r = self.c.run(EXE, "-UNINSTALL")
        self.assertIn("failed to uninstall with error", r.stdout)
        self.assertEqual(self.prop("FragmentPath"), "/lib/systemd/system/" + UNIT)
        self.wait_state("active")

    def test_7_stop_switch(self):
        r = self.c.run(EXE, "-STOP")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(self.c.run("systemctl", "is-active", UNIT, check=False).stdout.strip(),
                         "inactive")
        time.sleep(3)  # longer than RestartSec: a stop is no failure, nothing restarts it
        self.assertEqual(self.c.run("systemctl", "is-active", UNIT, check=False).stdout.strip(),
                         "inactive")
        self.c.sh(RESET + "systemctl start LSSERVER32")
        self.wait_state("active")

    def test_8_upgrade_keeps_data_and_settings(self):
        # The README's port change; the conffile must survive the upgrade.
        self.c.sh("printf 8081 > /etc/lsserver/port.ini && " + RESET + "systemctl restart LSSERVER32")
        self.port = type(self).port = 8081
        self.wait_listening()
        before = (self.sql("SELECT COUNT(*) FROM LICENSE_ALLOCATION"),
                  self.sql("SELECT USER_PASSWORD FROM USERS"),
                  self.c.run("stat", "-c", "%Y %s", PASSWORD_FILE).stdout)
        r = self.c.sh(RESET + "dpkg -i /mnt/pkg/" + self.second)
        self.assertNotIn("created the database", r.stdout)
        self.assertEqual(self.c.run("dpkg-query", "-W", "-f=${Version}", "lsserver").stdout,
                         re.match(r"lsserver_(.*)_amd64\.deb", self.second).group(1))
        self.wait_state("active")
        self.assertEqual(self.c.run("cat", "/etc/lsserver/port.ini").stdout, "8081")
        self.wait_listening()
        after = (self.sql("SELECT COUNT(*) FROM LICENSE_ALLOCATION"),
                 self.sql("SELECT USER_PASSWORD FROM USERS"),
                 self.c.run("stat", "-c", "%Y %s", PASSWORD_FILE).stdout)
        self.assertEqual(after, before)
        self.assertEqual(self.request("PC3").returncode, 0)
        self.assertEqual(self.c.run("systemctl", "is-enabled", UNIT).stdout.strip(), "enabled")

    def test_8b_port_file_as_the_readme_says(self):
        # A trailing line break is refused, and the event log says so.
        self.c.sh("echo 8082 > /etc/lsserver/port.ini && " + RESET + "systemctl restart LSSERVER32")
        self.wait_state("active")
        deadline = time.time() + 20
        while ("'8082\\n' is not a valid integer value"
               not in self.c.run("cat", "/var/log/lsserver/Application.log").stdout):
            self.assertLess(time.time(), deadline, "no event about the port file")
            time.sleep(0.2)
        # A port below 1024 with the capability the README's drop-in grants.
        self.c.sh("mkdir -p /etc/systemd/system/LSSERVER32.service.d && printf '%s' "
                  "'[Service]\nCapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"
                  "AmbientCapabilities=CAP_NET_BIND_SERVICE\n' "
                  "> /etc/systemd/system/LSSERVER32.service.d/port.conf && "
                  "printf 443 > /etc/lsserver/port.ini && systemctl daemon-reload && "
                  + RESET + "systemctl restart LSSERVER32")
        self.port = type(self).port = 443
        self.wait_listening()
        self.assertEqual(self.request("PC4").returncode, 0)

    def test_9_remove_keeps_data_purge_removes_it(self):
        self.c.run("dpkg", "-r", "lsserver")
        self.assertNotEqual(self.c.run("systemctl", "is-active", UNIT, check=False).stdout.strip(),
                            "active")
        self.assertEqual(self.sql("SELECT COUNT(*) FROM LICENSE_ALLOCATION"), "3")
        self.assertEqual(self.c.run("cat", "/etc/lsserver/port.ini").stdout, "443")
        self.assertFalse(self.c.run("test", "-e", EXE, check=False).returncode == 0)
        self.c.run("dpkg", "-P", "lsserver")
        for path in (os.path.dirname(DB), "/etc/lsserver", "/var/log/lsserver",
                     "/lib/systemd/system/" + UNIT):
            self.assertNotEqual(self.c.run("test", "-e", path, check=False).returncode, 0,
                                self.c.run("ls", "-la", path, check=False).stdout)
        self.assertNotEqual(self.c.run("systemctl", "is-enabled", UNIT, check=False).stdout.strip(),
                            "enabled")


if __name__ == "__main__":
    unittest.main()
