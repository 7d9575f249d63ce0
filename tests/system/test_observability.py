"""What an administrator sees of the running server from outside: /health,
/metrics (checked with Prometheus' own promtool), the audit trail in the event
log and the log file's mode, and the listen address. Black box: the real
lsserver on real sockets.

Peers other than loopback are made in a network namespace of the test's own
(unshare -n), with two TEST-NET addresses on its loopback device: traffic
never leaves that namespace."""
import ctypes
import errno
import hashlib
import http.client
import json
import os
import re
import shutil
import socket
import stat
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

import lsharness
from lsharness import Server
from test_getlicense import ENDPOINT, Codec

HERE = os.path.dirname(os.path.abspath(__file__))
README = os.path.join(HERE, "..", "..", "README.md")
PROMTOOL = shutil.which("promtool")
NS_ADDRESS = "198.51.100.1"        # the server's non-loopback address in the namespace
NS_OTHER_ADDRESS = "198.51.100.2"  # another local address there
TOKEN = "t0ken-for-the-scraper-5b8e41d2c07f"

SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[^}]*\})? (\S+)$')


def parse_metrics(text):
    """{"name{labels}": float} of every sample line."""
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = SAMPLE.match(line)
        assert m, "not a sample line: %r" % line
        out[m.group(1) + (m.group(2) or "")] = float(m.group(3))
    return out


def promtool_check(test, text):
    """promtool check metrics reads the exposition from stdin; it fails on a
    format error and prints lint problems (also a failure here)."""
    r = subprocess.run([PROMTOOL, "check", "metrics"], input=text.encode(), capture_output=True,
                       timeout=60)
    test.assertEqual((r.returncode, r.stdout + r.stderr), (0, b""))


def http_request(host, port, method, path, headers=None, body=None, timeout=10):
    conn = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return lsharness.Response(r.status, r.getheaders(), r.read())
    finally:
        conn.close()


def connection_refused(host, port):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(5)
        try:
            s.connect((host, port))
        except ConnectionRefusedError:
            return True
        return False


class NetNamespace:
    """A network namespace held open by a sleeping process, with its loopback
    up and two extra addresses on it. run(fn) calls fn in a thread that has
    joined the namespace, so its sockets live there."""
    CLONE_NEWNET = 0x40000000

    def __init__(self):
        script = ("ip link set lo up && ip addr add %s/32 dev lo && ip addr add %s/32 dev lo "
                  "&& echo ready && exec sleep 600" % (NS_ADDRESS, NS_OTHER_ADDRESS))
        self.proc = subprocess.Popen(["unshare", "-n", "sh", "-c", script],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.proc.stdout.readline()
        if line.strip() != b"ready":
            err = self.proc.stderr.read().decode(errors="replace")
            self.close()
            raise OSError("could not make a network namespace: " + err)
        self.path = "/proc/%d/ns/net" % self.proc.pid
        self.libc = ctypes.CDLL(None, use_errno=True)

    def prefix(self):
        return ["nsenter", "--net=" + self.path]

    def run(self, fn):
        result = {}

        def body():
            try:
                fd = os.open(self.path, os.O_RDONLY)
                try:
                    if self.libc.setns(fd, self.CLONE_NEWNET) != 0:
                        raise OSError(ctypes.get_errno(), "setns")
                finally:
                    os.close(fd)
                result["value"] = fn()
            except BaseException as e:  # handed to the caller's thread
                result["error"] = e

        t = threading.Thread(target=body)
        t.start()
        t.join()
        if "error" in result:
            raise result["error"]
        return result["value"]

    def wait_listening(self, host, port, timeout=20):
        def poll():
            deadline = time.time() + timeout
            while time.time() < deadline:
                try:
                    with socket.create_connection((host, port), timeout=0.5):
                        return True
                except OSError:
                    time.sleep(0.05)
            return False
        if not self.run(poll):
            raise RuntimeError("lsserver did not listen on %s:%d" % (host, port))

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


def make_namespace(test):
    try:
        return NetNamespace()
    except OSError as e:
        test.skipTest("no network namespace on this machine (%s)" % e)


def audit_entries(server):
    """(event id, text) of the audit entries in the event log, in order."""
    return [(int(f[4]), f[5]) for f in server.event_log()
            if len(f) == 6 and f[2] == "Information" and f[5].startswith("audit: ")]


class HealthTest(unittest.TestCase):
    def assert_health(self, r, status, database):
        self.assertEqual(r.status, status)
        self.assertEqual(r.header("Content-Type"), "application/json; charset=utf-8")
        self.assertEqual(r.headers_named("Set-Cookie"), [])
        body = json.loads(r.body)
        self.assertEqual(set(body), {"status", "database", "version"})
        self.assertEqual(body["database"], database)
        self.assertEqual(body["status"], "ok" if status == 200 else "unavailable")
        self.assertRegex(body["version"], r"^\d+\.\d+\.\d+")

    def test_database_removed_then_created_again(self):
        with lsharness.Server() as srv:
            # No sign-in needed, and a stale or foreign cookie changes nothing.
            self.assert_health(srv.get("/health"), 200, "ok")
            self.assert_health(srv.get("/health", cookies={"LoginName": "x", "SessionToken": "y"}),
                               200, "ok")
            for suffix in ("", "-wal", "-shm"):
                if os.path.exists(srv.db_path + suffix):
                    os.remove(srv.db_path + suffix)
            self.assert_health(srv.get("/health"), 503, "missing")
            self.assert_health(srv.get("/health"), 503, "missing")
            srv.init_db()
            self.assert_health(srv.get("/health"), 200, "ok")
            # The re-created database is the one the server now works on.
            srv.execute("INSERT INTO LICENSES (LICENSE_ID, PRODUCT_NAME, VALID_TO, LICENSE_KEY, "
                        "CONTROL, REGISTRATION_NAME, USERS) VALUES (7, 'P', '2999-01-01 00:00:00.000', "
                        "'', '', 'R', 0)")
            cookies = srv.login()
            self.assertIn("<td>7</td>", srv.get("/licenses.html", cookies=cookies).text)

    def test_started_without_database_then_created(self):
        with lsharness.Server(with_db=False) as srv:
            self.assert_health(srv.get("/health"), 503, "missing")
            srv.init_db()
            self.assert_health(srv.get("/health"), 200, "ok")

    def test_unreadable_database_is_reported_without_details(self):
        with lsharness.Server(with_db=False) as srv:
            os.makedirs(os.path.dirname(srv.db_path), exist_ok=True)
            with open(srv.db_path, "wb") as f:
                f.write(b"this is no database file, just text" * 100)
            r = srv.get("/health")
            self.assert_health(r, 503, "cannot be opened")
            self.assertNotIn(srv.db_path.encode(), r.body)


@unittest.skipUnless(PROMTOOL, "promtool (Debian's prometheus package) is not installed")
class MetricsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = lsharness.Server()
        cls.cookies = cls.srv.login()
        r = cls.srv.post("/license_save.html", {
            "LICENSE_ID": "-1", "PRODUCT_NAME": "Writer", "LICENSE_TYPE": "Full",
            "REGISTRATION_NAME": "ACME", "LICENSE_KEY": "KEY-1", "CONTROL": "CTRL", "NOTES": "",
            "VALID_FROM": "2026-01-01T00:00:00", "VALID_TO": "2999-12-31T23:59:59"},
            cookies=cls.cookies)
        assert r.status == 302, r.status
        cls.srv.execute("INSERT INTO COMPUTERS (COMPUTER_NAME, COMPUTER_DISABLED) VALUES ('OFF1', 1)")

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def scrape(self):
        r = self.srv.get("/metrics")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8")
        self.assertEqual(r.headers_named("Set-Cookie"), [])
        text = r.body.decode("utf-8")
        promtool_check(self, text)
        return parse_metrics(text)

    def ask(self, computer, product):
        return self.srv.lsctl("request", "--url", "http://127.0.0.1:%d" % self.srv.port,
                              "--computer", computer, "--user", "bob", "--product", product,
                              check=False)

    def test_counters_move_by_exactly_the_requests_made(self):
        before = self.scrape()
        self.assertEqual(self.ask("PC1", "Writer").returncode, 0)
        # The product as sent differs in case; the label is the licence row's.
        self.assertEqual(self.ask("PC2", "WRITER").returncode, 0)
        self.assertEqual(self.ask("PC1", "NoSuchProduct").returncode, 1)
        self.assertEqual(self.ask("OFF1", "Writer").returncode, 1)
        self.assertEqual(self.srv.get("/getlicense.html", query={"PARAMETER": "not-encoded"}).status, 200)
        self.assertEqual(self.srv.get("/getlicense.html").status, 200)
        # A hand-out that cannot be written fails (and is rolled back).
        self.srv.execute("ALTER TABLE LICENSE_ALLOCATION RENAME TO LICENSE_ALLOCATION_AWAY")
        try:
            self.assertEqual(self.ask("PC3", "Writer").returncode, 1)
        finally:
            self.srv.execute("ALTER TABLE LICENSE_ALLOCATION_AWAY RENAME TO LICENSE_ALLOCATION")
        self.assertEqual(self.srv.post("/login.html", {"username": "admin", "password": "no"}).status, 302)
        self.srv.login()
        self.srv.get("/licenses.html", cookies=self.cookies)
        after = self.scrape()

        def delta(key):
            return after.get(key, 0) - before.get(key, 0)

        outcomes = {"served": 2, "no_licence": 1, "computer_disabled": 1, "undecodable": 2,
                    "failed": 1}
        for outcome, n in outcomes.items():
            with self.subTest(outcome=outcome):
                self.assertEqual(delta('lsserver_license_requests_total{outcome="%s"}' % outcome), n)
        # One series: the licence row's product, whatever case was asked for.
        handouts = [k for k in after if k.startswith("lsserver_license_handouts_total")]
        self.assertEqual(handouts, ['lsserver_license_handouts_total{product="Writer"}'])
        self.assertEqual(delta(handouts[0]), 2)
        self.assertEqual(delta("lsserver_license_request_duration_seconds_count"), 7)
        self.assertEqual(delta('lsserver_license_request_duration_seconds_bucket{le="+Inf"}'), 7)
        self.assertGreater(delta("lsserver_license_request_duration_seconds_sum"), 0)
        self.assertEqual(delta('lsserver_signins_total{outcome="succeeded"}'), 1)
        self.assertEqual(delta('lsserver_signins_total{outcome="failed"}'), 1)
        # Pages: two sign-in posts and the list; /metrics and /health are no pages.
        self.assertEqual(delta("lsserver_page_request_duration_seconds_count"), 3)
        # Commits: each of the 5 licence requests that reached the database is
        # a group of its own here (a refused or failed one rolls back only its
        # savepoint; the group still commits), the 2 sign-ins' checks, and the
        # successful one's LAST_LOGGED_IN stamp, which commits on its own so
        # that a disk that cannot take it does not refuse the sign-in.
        self.assertEqual(delta("lsserver_database_commit_duration_seconds_count"), 8)
        self.assertEqual(after['lsserver_build_info{version="%s"}' % self.version()], 1)
        self.assertAlmostEqual(after["lsserver_process_start_time_seconds"], time.time(), delta=600)
        # The scrape's own connection is open while it is answered.
        self.assertGreaterEqual(after["lsserver_http_open_connections"], 1)

    def test_concurrent_requests_grouped_into_one_commit_count_one_by_one(self):
        served = self.srv.lsctl("encode", input=b"PCX;bob;Writer").stdout.decode()
        refused = self.srv.lsctl("encode", input=b"OFF1;bob;Writer").stdout.decode()
        before = self.scrape()
        params = [served] * 24 + [refused] * 6
        results = [None] * len(params)

        def ask(i):
            results[i] = self.srv.get("/getlicense.html", query={"PARAMETER": params[i]}).status

        threads = [threading.Thread(target=ask, args=(i,)) for i in range(len(params))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(results, [200] * len(params))
        after = self.scrape()

        def delta(key):
            return after.get(key, 0) - before.get(key, 0)

        self.assertEqual(delta('lsserver_license_requests_total{outcome="served"}'), 24)
        self.assertEqual(delta('lsserver_license_requests_total{outcome="computer_disabled"}'), 6)
        self.assertEqual(delta('lsserver_license_handouts_total{product="Writer"}'), 24)
        self.assertEqual(delta("lsserver_license_request_duration_seconds_count"), 30)
        self.assertLessEqual(delta("lsserver_database_commit_duration_seconds_count"), 30)

    def version(self):
        return json.loads(self.srv.get("/health").body)["version"]

    def settled_open_connections(self):
        """The open connections once the count held still for a second: an
        earlier case's connection may still be closing."""
        last = self.scrape()["lsserver_http_open_connections"]
        still_since, deadline = time.time(), time.time() + 10
        while time.time() - still_since < 1 and time.time() < deadline:
            time.sleep(0.1)
            now = self.scrape()["lsserver_http_open_connections"]
            if now != last:
                last, still_since = now, time.time()
        return last

    def test_open_connections_follow_the_clients(self):
        base = self.settled_open_connections()
        held = [socket.create_connection(("127.0.0.1", self.srv.port)) for _ in range(3)]
        try:
            deadline = time.time() + 10
            while self.scrape()["lsserver_http_open_connections"] != base + 3 and time.time() < deadline:
                time.sleep(0.05)
            self.assertEqual(self.scrape()["lsserver_http_open_connections"], base + 3)
        finally:
            for s in held:
                s.close()
        deadline = time.time() + 10
        while self.scrape()["lsserver_http_open_connections"] != base and time.time() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.scrape()["lsserver_http_open_connections"], base)


@unittest.skipUnless(PROMTOOL, "promtool (Debian's prometheus package) is not installed")
class MetricsTokenTest(unittest.TestCase):
    """/metrics from a peer that is not loopback, in a namespace of our own."""

    def setUp(self):
        self.ns = make_namespace(self)
        self.addCleanup(self.ns.close)

    def start(self, token_mode=0o600, token=TOKEN):
        srv = lsharness.Server(start=False, command_prefix=self.ns.prefix())
        self.addCleanup(srv.close)
        if token is not None:
            path = os.path.join(srv.bin, "Settings", "metrics.token")
            with open(path, "w") as f:
                f.write(token + "\n")
            os.chmod(path, token_mode)
        srv.start(wait=False)
        self.ns.wait_listening(NS_ADDRESS, srv.port)
        return srv

    def metrics(self, srv, host, headers=None):
        return self.ns.run(lambda: http_request(host, srv.port, "GET", "/metrics", headers))

    def test_token_needed_from_elsewhere_and_refused_when_wrong(self):
        srv = self.start()
        cases = [
            ("no token", None, 403),
            ("wrong token", {"Authorization": "Bearer " + TOKEN[:-1] + "x"}, 403),
            ("token with a suffix", {"Authorization": "Bearer " + TOKEN + "0"}, 403),
            ("another scheme", {"Authorization": "Basic " + TOKEN}, 403),
            ("the token", {"Authorization": "Bearer " + TOKEN}, 200),
            ("the scheme in other letter case", {"Authorization": "bearer " + TOKEN}, 200),
        ]
        for name, headers, status in cases:
            with self.subTest(name):
                r = self.metrics(srv, NS_ADDRESS, headers)
                self.assertEqual(r.status, status)
                if status == 200:
                    promtool_check(self, r.body.decode())
                else:
                    self.assertNotIn(b"lsserver_", r.body)
        # Loopback needs none, in the namespace as on the host.
        self.assertEqual(self.metrics(srv, "127.0.0.1").status, 200)
        # /health stays open to all.
        r = self.ns.run(lambda: http_request(NS_ADDRESS, srv.port, "GET", "/health"))
        self.assertEqual(r.status, 200)

    def test_token_file_readable_by_others_is_refused(self):
        srv = self.start(token_mode=0o644)
        r = self.metrics(srv, NS_ADDRESS, {"Authorization": "Bearer " + TOKEN})
        self.assertEqual(r.status, 403)
        errors = [f[5] for f in srv.event_log() if len(f) == 6 and f[2] == "Error"]
        self.assertTrue(any("metrics.token" in e and "0644" in e for e in errors), errors)
        self.assertFalse(any(TOKEN in "\t".join(f) for f in srv.event_log()))

    def test_without_token_file_only_loopback(self):
        srv = self.start(token=None)
        self.assertEqual(self.metrics(srv, NS_ADDRESS, {"Authorization": "Bearer "}).status, 403)
        self.assertEqual(self.metrics(srv, "127.0.0.1").status, 200)


class ListenAddressTest(unittest.TestCase):
    def test_loopback_address_only(self):
        with lsharness.Server(env={"LS_HTTP_LISTEN_ADDRESS": "127.0.0.1"}) as srv:
            self.assertEqual(srv.get("/health").status, 200)
            self.assertTrue(connection_refused("127.0.0.2", srv.port))
            if socket.has_ipv6:
                try:
                    self.assertTrue(connection_refused("::1", srv.port))
                except OSError:
                    pass  # no IPv6 loopback on this host

    def test_one_address_of_several(self):
        ns = make_namespace(self)
        self.addCleanup(ns.close)
        srv = lsharness.Server(start=False, command_prefix=ns.prefix(),
                               env={"LS_HTTP_LISTEN_ADDRESS": NS_ADDRESS})
        self.addCleanup(srv.close)
        srv.start(wait=False)
        ns.wait_listening(NS_ADDRESS, srv.port)
        self.assertEqual(ns.run(lambda: http_request(NS_ADDRESS, srv.port, "GET", "/health")).status,
                         200)
        self.assertTrue(ns.run(lambda: connection_refused(NS_OTHER_ADDRESS, srv.port)))
        self.assertTrue(ns.run(lambda: connection_refused("127.0.0.1", srv.port)))

    def test_address_that_is_not_local_or_not_an_address(self):
        # Only bound, never sent to: 203.0.113.9 is TEST-NET-3, on no host here.
        cases = [("203.0.113.9", "203.0.113.9 is not an address of this host"),
                 ("not-an-address", '"not-an-address" is not an IP address')]
        for value, message in cases:
            with self.subTest(value), lsharness.Server(
                    start=False, env={"LS_HTTP_LISTEN_ADDRESS": value}) as srv:
                srv.start(wait=False)
                deadline = time.time() + 20
                errors = []
                while time.time() < deadline and not errors:
                    errors = [f[5] for f in srv.event_log() if len(f) == 6 and f[2] == "Error"]
                    time.sleep(0.05)
                self.assertEqual(len(errors), 1, errors)
                self.assertIn(message, errors[0])
                self.assertIn("listen_address", errors[0])
                self.assertIsNone(srv.proc.poll())  # still running, to be put right
                self.assertTrue(connection_refused("127.0.0.1", srv.port))


class AuditTest(unittest.TestCase):
    PASSWORDS = ["secret", "Wrong-Zebra-42", "New-User-Quokka-7", "Reset-Yak-9", "Mine-Ibis-3"]

    def test_sign_ins_changes_and_no_secret_in_the_log(self):
        with lsharness.Server() as srv:
            self.assertEqual(srv.post("/login.html", {"username": "admin", "password": "Wrong-Zebra-42"}).status, 302)
            self.assertEqual(srv.post("/login.html", {"username": "ad\tmin\nx", "password": "Wrong-Zebra-42"}).status, 302)
            cookies = srv.login()

            def post(path, params):
                r = srv.post(path, params, cookies=cookies)
                self.assertEqual(r.status, 302, (path, r.text))

            licence = {"LICENSE_ID": "-1", "PRODUCT_NAME": "Writer", "LICENSE_TYPE": "Full",
                       "REGISTRATION_NAME": "ACME", "LICENSE_KEY": "KEY-1", "CONTROL": "CTRL",
                       "NOTES": "first", "VALID_FROM": "2026-01-01T00:00:00",
                       "VALID_TO": "2030-12-31T23:59:59"}
            post("/license_save.html", licence)
            lid = srv.query("SELECT LICENSE_ID FROM LICENSES")[0]["LICENSE_ID"]
            post("/license_save.html", dict(licence, LICENSE_ID=str(lid), NOTES="second",
                                            VALID_TO="2031-06-30T12:00:00"))
            post("/license_save.html", dict(licence, LICENSE_ID=str(lid), NOTES="second",
                                            VALID_TO="2031-06-30T12:00:00"))
            self.assertEqual(srv.get("/license_delete.html", query={"id": lid}, cookies=cookies).status, 302)
            post("/computer_save.html", {"COMPUTER_NAME": "PC-9", "NOTES": "n"})
            post("/computer_save.html", {"COMPUTER_NAME": "PC-9", "NOTES": "n", "COMPUTER_DISABLED": "on"})
            self.assertEqual(srv.get("/computer_delete.html", query={"id": "PC-9"}, cookies=cookies).status, 302)
            post("/user_save.html", {"USER_ID": "-1", "USER_NAME": "carol", "USER_EMAIL": "c@x",
                                     "USER_PASSWORD": "New-User-Quokka-7"})
            uid = srv.query("SELECT USER_ID FROM USERS WHERE USER_NAME='carol'")[0]["USER_ID"]
            post("/changepassword.html", {"id": str(uid), "password": "Reset-Yak-9"})
            self.assertEqual(srv.get("/user_delete.html", query={"id": uid}, cookies=cookies).status, 302)
            r = srv.post("/changemypassword.html", {"oldpassword": "secret", "newpassword1": "Mine-Ibis-3",
                                                    "newpassword2": "Mine-Ibis-3"}, cookies=cookies)
            self.assertEqual(r.status, 302)
            # A password change issues a new session token.
            cookies["SessionToken"] = r.cookies()["SessionToken"]
            self.assertEqual(srv.get("/logout.html", cookies=cookies).status, 302)
            srv.lsctl("request", "--url", "http://127.0.0.1:%d" % srv.port, "--computer", "NEWPC",
                      "--user", "bob", "--product", "Nothing", check=False)
            srv.lsctl("request", "--url", "http://127.0.0.1:%d" % srv.port, "--computer", "NEWPC",
                      "--user", "bob", "--product", "Nothing", check=False)

            a = '"127.0.0.1"'
            expected = [
                (101, 'audit: sign-in failed user="admin" address=%s' % a),
                (101, 'audit: sign-in failed user="ad\\x09min\\x0ax" address=%s' % a),
                (100, 'audit: sign-in user="admin" address=%s' % a),
                (110, 'audit: licence added id=%d product="Writer" by="admin"' % lid),
                (110, 'audit: licence changed id=%d product="Writer" by="admin" '
                      'fields="VALID_TO,NOTES"' % lid),
                (110, 'audit: licence changed id=%d product="Writer" by="admin" fields=""' % lid),
                (111, 'audit: licence deleted id=%d by="admin"' % lid),
                (110, 'audit: computer added name="PC-9" by="admin"'),
                (110, 'audit: computer changed name="PC-9" by="admin" fields="COMPUTER_DISABLED"'),
                (111, 'audit: computer deleted name="PC-9" by="admin"'),
                (110, 'audit: user added id=%d name="carol" by="admin"' % uid),
                (104, 'audit: password changed user="carol" by="admin"'),
                (111, 'audit: user deleted id=%d by="admin"' % uid),
                (104, 'audit: password changed user="admin" by="admin"'),
                (103, 'audit: sign-out user="admin" address=%s' % a),
                (120, 'audit: computer first request name="NEWPC" os_user="bob" '
                      'product="Nothing" address=%s' % a),
            ]
            self.assertEqual(audit_entries(srv), expected)
            with open(os.path.join(srv.root, "var", "log", "lsserver", "Application.log"), "rb") as f:
                log = f.read()
        for pw in self.PASSWORDS:
            digest = lsharness.password_hash(pw)
            for secret in (pw, digest, digest.upper()):
                self.assertNotIn(secret.encode(), log, pw)

    def test_flood_of_failed_sign_ins_is_summed_up(self):
        # Without the sign-in throttle, which would make the flood wait.
        with lsharness.Server(env={"LS_SIGNIN_FREE_FAILURES": "1000"}) as srv:
            for i in range(25):
                srv.post("/login.html", {"username": "user%d" % (i % 3), "password": "x"})
            entries = audit_entries(srv)
            self.assertEqual([e for e, _ in entries], [101] * 5)
            srv.stop()  # the minute is not over: the stop writes the summary
            entries = audit_entries(srv)
            self.assertEqual([e for e, _ in entries], [101] * 5 + [102])
            self.assertEqual(entries[-1][1],
                             'audit: sign-in failed 20 more times within a minute (not written one '
                             'by one) users="user2","user0","user1" addresses="127.0.0.1"')


class LongFieldsTest(unittest.TestCase):
    CUT = "\u2026"

    def test_names_a_request_brings_are_cut_to_200_characters_in_the_log(self):
        """An anonymous client's computer with a product name of 30,000
        characters, or a sign-in typed with a name of 60,000, adds an entry of
        bounded length to the event log: each such field is cut to its first
        200 characters and marked with "…", instead of being written whole."""
        product, os_user, typed = "P\u00e9" * 15000, "u" * 3000, "n" * 60000
        with lsharness.Server(env={"LS_SIGNIN_FREE_FAILURES": "1"}) as srv:
            codec = Codec(srv)
            for i in range(3):
                r = srv.get(ENDPOINT + "?PARAMETER=" + codec.encode(
                    "long-%d;%s;%s" % (i, os_user, product)))
                self.assertEqual((r.status, r.body), (200, b""))
            self.assertEqual(srv.post("/login.html", {"username": typed, "password": "x"}).status, 302)

            def cut(value):
                return '"' + value[:200] + self.CUT + '"'
            a = '"127.0.0.1"'
            self.assertEqual(audit_entries(srv), [
                (120, 'audit: computer first request name="long-%d" os_user=%s product=%s '
                      'address=%s' % (i, cut(os_user), cut(product), a)) for i in range(3)
            ] + [(101, 'audit: sign-in failed user=%s address=%s' % (cut(typed), a))])
            # The sign-in throttle's warning names the typed name the same way.
            warnings = [f[5] for f in srv.event_log() if len(f) == 6 and f[2] == "Warning"]
            self.assertEqual(len(warnings), 1, warnings)
            self.assertTrue(warnings[0].startswith(
                "Sign-in failed for the user name %s from 127.0.0.1 " % cut(typed)), warnings[0])
            for f in srv.event_log():
                self.assertLess(len("\t".join(f).encode()), 1200, f[:5])


class EventLogModeTest(unittest.TestCase):
    def test_event_log_is_not_world_readable(self):
        # A start without a database writes an event; an existing log that
        # an earlier version made world-readable loses that right too.
        with Server(with_db=False, start=False) as srv:
            log_dir = os.path.join(srv.root, "var", "log", "lsserver")
            srv.start()
            srv.stop()
            path = os.path.join(log_dir, "Application.log")
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o640)
            os.chmod(path, 0o644)
            srv.start()
            srv.stop()
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o640)


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("mount"), "mounting a tmpfs needs root")
class EventLogFullTest(unittest.TestCase):
    """The event log's folder on a small tmpfs of the test's own, filled up."""
    NOTICE = re.compile(r"^(\d+) entr(?:y|ies) could not be written between (\S+) and (\S+) "
                        r"\((.+)\)$")

    def setUp(self):
        self.srv = lsharness.Server(start=False)
        self.addCleanup(self.srv.close)
        self.dir = os.path.join(self.srv.root, "var", "log", "lsserver")
        self.log = os.path.join(self.dir, "Application.log")
        self.filler = os.path.join(self.dir, "filler")
        os.makedirs(self.dir)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k,mode=0755", "ls-test-log",
                        self.dir], check=True, capture_output=True, timeout=30)
        # Cleanups run last first: unmounted before the folder is removed.
        self.addCleanup(subprocess.run, ["umount", "-l", self.dir], capture_output=True, timeout=30)
        self.srv.start()
        self.codec = Codec(self.srv)

    def fill(self):
        """Writes a file until the tmpfs has no byte left."""
        fd = os.open(self.filler, os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            for size in (65536, 4096, 1):
                for _ in range(100000):  # the tmpfs holds 256 KiB: bounded either way
                    try:
                        if os.write(fd, b"\0" * size) == 0:
                            break
                    except OSError as e:
                        if e.errno != errno.ENOSPC:
                            raise
                        break
        finally:
            os.close(fd)

    def not_written(self):
        return self.srv.metric("lsserver_event_log_entries_not_written_total")

    def ask(self, parameters):
        for p in parameters:
            r = self.srv.get(ENDPOINT + "?PARAMETER=" + p)
            self.assertEqual((r.status, r.body), (200, b""))

    def entries(self):
        """The log's lines, each checked to be a whole entry of six fields."""
        with open(self.log, "rb") as f:
            data = f.read()
        self.assertTrue(data.endswith(b"\n"), data[-200:])
        lines = [line.split("\t") for line in data.decode("utf-8").split("\n")[:-1]]
        for f in lines:
            self.assertEqual(len(f), 6, f)
            self.assertRegex(f[0], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4}$")
        return lines

    def notices(self, lines):
        return [f for f in lines if f[4] == "9" and self.NOTICE.match(f[5])]

    def test_entries_a_full_disk_drops_are_counted_and_told_once_it_has_room(self):
        """Sign-ins and first requests while the event log's disk is full:
        nothing of them reaches the file, /metrics counts each one, and once
        there is room again the next entry follows "N entries could not be
        written between T1 and T2" with the right N; a line cut short by the
        full disk is taken back, so the file keeps whole lines only."""
        first = [self.codec.encode("full-%d;bob;Nothing" % i) for i in range(12)]
        more = [self.codec.encode("room-%d;bob;Nothing" % i) for i in range(300)]
        self.assertEqual(self.not_written(), 0)

        # No log file left, so not even a part of a line fits.
        if os.path.exists(self.log):
            os.remove(self.log)
        self.fill()
        for _ in range(3):
            self.srv.login()
        self.ask(first)
        self.assertEqual(self.not_written(), 15)
        self.assertEqual(os.path.getsize(self.log) if os.path.exists(self.log) else 0, 0)
        os.remove(self.filler)
        self.srv.login()
        lines = self.entries()
        self.assertEqual([(f[2], f[4]) for f in lines], [("Warning", "9"), ("Information", "100")])
        m = self.NOTICE.match(lines[0][5])
        self.assertEqual(m.group(1), "15")
        self.assertLessEqual(m.group(2), m.group(3))
        self.assertEqual(m.group(4), "No space left on device")
        self.assertEqual(self.not_written(), 15)

        # Full again with the log's last block part used: entries fit until
        # one does not, and that one is not left cut short in the file.
        self.fill()
        asked = 0
        for p in more:
            self.ask([p])
            asked += 1
            if self.not_written() >= 18:
                break
        os.remove(self.filler)
        self.srv.login()
        lines = self.entries()
        dropped = int(self.not_written()) - 15
        self.assertGreaterEqual(dropped, 3)
        notices = self.notices(lines)
        self.assertEqual(len(notices), 2, notices)
        self.assertEqual(self.NOTICE.match(notices[1][5]).group(1), str(dropped))
        written = [f for f in lines if f[5].startswith('audit: computer first request name="room-')]
        self.assertEqual(len(written), asked - dropped)
        self.assertEqual(lines[-1][4], "100")


def readme_scrape_config(folder, target):
    """The README's sample prometheus.yml, with its token file in folder (holding
    TOKEN), its target replaced and a short interval; returns its path."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"```yaml\n(.*?)```", text, re.S)
    assert m, "README has no yaml block"
    config = m.group(1)
    token_file = re.search(r"credentials_file: (\S+)", config).group(1)
    config = config.replace(token_file, os.path.join(folder, "lsserver.token"))
    config = re.sub(r'targets: \["[^"]*"\]', 'targets: ["%s"]' % target, config)
    config = re.sub(r"scrape_interval: \S+", "scrape_interval: 1s", config)
    with open(os.path.join(folder, "lsserver.token"), "w") as f:
        f.write(TOKEN + "\n")
    path = os.path.join(folder, "prometheus.yml")
    with open(path, "w") as f:
        f.write(config)
    return path


@unittest.skipUnless(PROMTOOL, "promtool (Debian's prometheus package) is not installed")
class ReadmeScrapeConfigTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="lsprom-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_sample_configuration_is_valid(self):
        path = readme_scrape_config(self.tmp, "licensing.example.net:8080")
        r = subprocess.run([PROMTOOL, "check", "config", path], capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    @unittest.skipUnless(shutil.which("prometheus"), "no prometheus server")
    def test_prometheus_scrapes_from_another_address_with_the_token(self):
        # Prometheus and the server in the test's namespace; the scrape comes
        # from a non-loopback address, so only the token lets it in.
        ns = make_namespace(self)
        self.addCleanup(ns.close)
        srv = lsharness.Server(start=False, command_prefix=ns.prefix())
        self.addCleanup(srv.close)
        token_path = os.path.join(srv.bin, "Settings", "metrics.token")
        with open(token_path, "w") as f:
            f.write(TOKEN)
        os.chmod(token_path, 0o600)
        srv.start(wait=False)
        ns.wait_listening(NS_ADDRESS, srv.port)
        config = readme_scrape_config(self.tmp, "%s:%d" % (NS_ADDRESS, srv.port))
        web = lsharness.free_port()
        prom = subprocess.Popen(
            ns.prefix() + ["prometheus", "--config.file=" + config,
                           "--storage.tsdb.path=" + os.path.join(self.tmp, "data"),
                           "--web.listen-address=127.0.0.1:%d" % web],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

        def stop_prometheus():
            prom.terminate()
            try:
                prom.wait(timeout=20)
            except subprocess.TimeoutExpired:
                prom.kill()
                prom.wait()
            prom.stderr.close()
        self.addCleanup(stop_prometheus)

        def query(expr):
            path = "/api/v1/query?" + urllib.parse.urlencode({"query": expr})
            r = ns.run(lambda: http_request("127.0.0.1", web, "GET", path))
            return json.loads(r.body)["data"]["result"] if r.status == 200 else []

        deadline = time.time() + 60
        result = []
        while time.time() < deadline and prom.poll() is None:
            try:
                result = query('lsserver_build_info{job="lsserver"}')
            except OSError:
                result = []  # not listening yet
            if result:
                break
            time.sleep(0.5)
        self.assertIsNone(prom.poll(), "prometheus ended early")
        self.assertEqual(len(result), 1, result)
        self.assertEqual(result[0]["value"][1], "1")
        self.assertEqual(query('up{job="lsserver"}')[0]["value"][1], "1")


if __name__ == "__main__":
    unittest.main()
