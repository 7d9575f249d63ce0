"""What an attacker on the network can try against the real server: long
licence texts, request framing, the event log's mode, forged cross-site
changes, sessions of accounts that are gone, sign-in guessing, floods of
new computers, more connections than the server has descriptors or one
address may hold, and big list pages that would hold up licence requests."""
import http.client
import os
import random
import re
import resource
import select
import socket
import stat
import string
import threading
import time
import unittest
import urllib.parse

import adminlib as al
from lsharness import ADMIN_PASSWORD, Response, Server, password_hash, wait_for


def licence_form(**overrides):
    f = {"LICENSE_ID": "-1", "PRODUCT_NAME": "Prod", "LICENSE_TYPE": "Full",
         "REGISTRATION_NAME": "ACME", "LICENSE_KEY": "KEY-1", "CONTROL": "CTRL",
         "NOTES": "", "VALID_FROM": "2026-01-01T00:00:00", "VALID_TO": "2099-12-31T23:59:59"}
    f.update(overrides)
    return f


def random_text(n, seed):
    rng = random.Random(seed)
    alphabet = string.ascii_letters + string.digits + "+/"
    return "".join(rng.choice(alphabet) for _ in range(n))


def raw_exchange(port, data, timeout=5):
    """Sends bytes on one connection and returns all the server sends until
    it closes (or the time-out passes)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        out = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                out += chunk
        except socket.timeout:
            pass
        return out


class LongLicenceTextsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = Server()

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def setUp(self):
        self.cookies = self.srv.login()

    def save(self, **overrides):
        return self.srv.post("/license_save.html", licence_form(**overrides), cookies=self.cookies)

    def encode(self, text):
        return self.srv.lsctl("encode", input=text.encode()).stdout.decode()

    def decode(self, encoded):
        return self.srv.lsctl("decode", input=encoded.encode()).stdout.decode()

    def test_a_key_whose_encoding_would_not_decode_is_refused_with_the_limit(self):
        self.srv.execute("DELETE FROM LICENSES")
        for field in ("LICENSE_KEY", "CONTROL"):
            with self.subTest(field=field):
                r = self.save(**{field: random_text(60000, 1)})
                # Refused as the form's other checks refuse: the form again.
                self.assertEqual(r.status, 422)
                self.assertIn("81920", r.text)
                self.assertIn("Nothing was saved", r.text)
                self.assertEqual(self.srv.query("SELECT * FROM LICENSES"), [])

    def test_a_long_key_that_fits_is_stored_shown_and_handed_out_whole(self):
        self.srv.execute("DELETE FROM LICENSES")
        key = random_text(12000, 2)
        r = self.save(PRODUCT_NAME="LongKey", LICENSE_KEY=key)
        self.assertEqual(r.status, 302, r.text[:300])
        row = self.srv.query("SELECT * FROM LICENSES")[0]
        self.assertEqual(self.decode(row["LICENSE_KEY"]), key)
        page = self.srv.get("/license_edit.html?id=%d" % row["LICENSE_ID"], cookies=self.cookies)
        self.assertEqual(al.textarea_value(page.text, "LICENSE_KEY"), key)
        out = self.srv.lsctl("request", "--url", "http://127.0.0.1:%d" % self.srv.port,
                             "--computer", "PC-LONG", "--user", "u", "--product", "LongKey")
        self.assertEqual(out.stdout.decode().split("\n")[1], key)

    def test_a_reply_too_long_for_a_client_is_refused(self):
        # Each text fits on its own; the reply holding both encoded does not.
        self.srv.execute("DELETE FROM LICENSES")
        r = self.save(LICENSE_KEY=random_text(26000, 3), CONTROL=random_text(26000, 4))
        self.assertEqual(r.status, 422)
        self.assertIn("reply", r.text)
        self.assertEqual(self.srv.query("SELECT * FROM LICENSES"), [])

    def test_an_undecodable_stored_value_survives_saving_the_form_unchanged(self):
        # Stored by an earlier version: the form can only show it empty.
        self.srv.execute("DELETE FROM LICENSES")
        bad_key = self.encode(random_text(60000, 5))
        self.assertEqual(self.decode(bad_key), "")
        self.srv.execute(
            "INSERT INTO LICENSES (LICENSE_ID, PRODUCT_NAME, LICENSE_KEY, CONTROL, VALID_TO)"
            " VALUES (900, 'Old', ?, ?, '2099-01-01 00:00:00.000')", (bad_key, self.encode("C")))
        page = self.srv.get("/license_edit.html?id=900", cookies=self.cookies)
        self.assertEqual(al.textarea_value(page.text, "LICENSE_KEY"), "")
        r = self.save(LICENSE_ID="900", PRODUCT_NAME="Old", LICENSE_KEY="", CONTROL="C2")
        self.assertEqual(r.status, 302)
        row = self.srv.query("SELECT * FROM LICENSES WHERE LICENSE_ID = 900")[0]
        self.assertEqual(row["LICENSE_KEY"], bad_key)
        self.assertEqual(self.decode(row["CONTROL"]), "C2")
        # A new key typed into the field replaces it.
        self.save(LICENSE_ID="900", PRODUCT_NAME="Old", LICENSE_KEY="NEW", CONTROL="C2")
        row = self.srv.query("SELECT * FROM LICENSES WHERE LICENSE_ID = 900")[0]
        self.assertEqual(self.decode(row["LICENSE_KEY"]), "NEW")


class FramingAndLogTest(unittest.TestCase):
    def test_transfer_encoding_other_than_chunked_gets_400_and_nothing_smuggled(self):
        with Server() as srv:
            body = b"3\r\nv=1\r\n0\r\n\r\nGET /images/logo.png HTTP/1.1\r\nHost: x\r\n\r\n"
            for coding in (b"chunked, identity", b"identity", b"gzip, chunked"):
                with self.subTest(coding=coding):
                    out = raw_exchange(srv.port, b"POST /login.html HTTP/1.1\r\nHost: x\r\n"
                                       b"Transfer-Encoding: " + coding + b"\r\n\r\n" + body)
                    self.assertTrue(out.startswith(b"HTTP/1.1 400 "), out[:100])
                    self.assertEqual(out.count(b"HTTP/1.1 "), 1, out)
                    self.assertIn(b"Connection: close", out)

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


def request_from(port, source, method, path, params=None, headers=None, cookies=None):
    """One request on a fresh connection from the given local address."""
    hdrs = dict(headers or {})
    body = None
    if params is not None:
        body = urllib.parse.urlencode(params).encode()
        hdrs["Content-Type"] = "application/x-www-form-urlencoded"
    if cookies:
        hdrs["Cookie"] = "; ".join("%s=%s" % kv for kv in cookies.items())
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=(source, 0))
    try:
        conn.request(method, path, body=body, headers=hdrs)
        r = conn.getresponse()
        return Response(r.status, r.getheaders(), r.read())
    finally:
        conn.close()


def snapshot(srv):
    return {t: srv.query("SELECT * FROM %s ORDER BY rowid" % t)
            for t in ("LICENSES", "COMPUTERS", "USERS")}


class CrossSiteChangesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = Server()
        cls.own = "http://127.0.0.1:%d" % cls.srv.port

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def setUp(self):
        self.srv.execute("DELETE FROM LICENSES")
        self.srv.execute("DELETE FROM COMPUTERS")
        self.srv.execute("DELETE FROM USERS WHERE USER_NAME <> 'admin'")
        self.srv.execute("INSERT INTO LICENSES (LICENSE_ID, PRODUCT_NAME) VALUES (77, 'P')")
        self.srv.execute("INSERT INTO COMPUTERS (COMPUTER_NAME) VALUES ('PC-1')")
        self.srv.execute("INSERT INTO USERS (USER_ID, USER_NAME, USER_DISABLED) VALUES (70, 'u70', 0)")
        self.cookies = self.srv.login()

    # Every change the pages make, as its form or link sends it.
    CHANGES = [
        ("POST", "/license_save.html", licence_form()),
        ("GET", "/license_delete.html?id=77", None),
        ("POST", "/computer_save.html", {"COMPUTER_NAME": "PC-2", "NOTES": "n"}),
        ("GET", "/computer_delete.html?id=PC-1", None),
        ("POST", "/user_save.html", {"USER_ID": "-1", "USER_NAME": "new", "USER_PASSWORD": "p"}),
        ("GET", "/user_delete.html?id=70", None),
        ("POST", "/changemypassword.html",
         {"oldpassword": "secret", "newpassword1": "n", "newpassword2": "n"}),
        ("POST", "/changepassword.html?id=70", {"password": "n"}),
    ]

    def send(self, method, path, params, headers):
        return self.srv.request(method, path, params=params, headers=headers, cookies=self.cookies)

    def test_changes_from_another_origin_are_refused(self):
        forged = [
            {"Sec-Fetch-Site": "cross-site"},
            {"Sec-Fetch-Site": "same-site"},   # a sibling host
            # Fetch metadata wins over a matching Origin.
            {"Sec-Fetch-Site": "cross-site", "Origin": self.own},
            {"Origin": "http://evil.example"},
            {"Origin": "http://127.0.0.1:%d" % (self.srv.port + 1)},   # same host, other port
            {"Origin": "https://127.0.0.1:%d" % self.srv.port},        # other scheme
            {"Origin": "null"},
            {"Referer": "http://localhost.evil.example/page.html"},
            {"Referer": "http://127.0.0.1:1/x"},
        ]
        before = snapshot(self.srv)
        for method, path, params in self.CHANGES:
            for headers in forged:
                with self.subTest(path=path, headers=headers):
                    r = self.send(method, path, params, headers)
                    self.assertEqual(r.status, 403, r.text[:200])
                    self.assertIn("another site", r.text)
                    self.assertEqual(snapshot(self.srv), before)

    def test_changes_by_head_are_refused(self):
        before = snapshot(self.srv)
        for method, path, params in self.CHANGES:
            with self.subTest(path=path):
                r = self.send("HEAD", path, params, {})
                self.assertEqual(r.status, 405)
                self.assertEqual(r.header("Allow"), "GET, POST")
                self.assertEqual(snapshot(self.srv), before)

    def test_changes_from_the_own_pages_and_plain_clients_go_through(self):
        allowed = [
            {"Sec-Fetch-Site": "same-origin", "Origin": "http://evil.example"},
            {"Sec-Fetch-Site": "none"},   # typed into the address bar
            {"Origin": self.own},
            {"Origin": "http://127.0.0.1:%d" % self.srv.port, "Referer": "http://evil.example/"},
            {"Referer": self.own + "/computers.html"},
            {},                            # no browser: a script
        ]
        for headers in allowed:
            with self.subTest(headers=headers):
                self.srv.execute("INSERT OR IGNORE INTO COMPUTERS (COMPUTER_NAME) VALUES ('PC-1')")
                r = self.send("GET", "/computer_delete.html?id=PC-1", None, headers)
                self.assertEqual(r.status, 302)
                self.assertEqual(self.srv.query("SELECT * FROM COMPUTERS"), [])
        r = self.send("POST", "/computer_save.html", {"COMPUTER_NAME": "PC-3"},
                      {"Origin": self.own, "Sec-Fetch-Site": "same-origin"})
        self.assertEqual(r.status, 302)
        # Showing a form is no change: any origin may load it.
        r = self.send("GET", "/changepassword.html?id=70", None, {"Sec-Fetch-Site": "cross-site"})
        self.assertEqual(r.status, 200)
        r = self.send("HEAD", "/changemypassword.html", None, {})
        self.assertEqual(r.status, 200)


class SessionsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = Server(env={"LS_SESSION_IDLE_SECONDS": "3"})

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def setUp(self):
        self.srv.execute("DELETE FROM USERS WHERE USER_NAME <> 'admin'")
        self.srv.execute("UPDATE USERS SET USER_DISABLED = 0, USER_PASSWORD = ? WHERE USER_NAME = 'admin'",
                         (password_hash(ADMIN_PASSWORD),))

    def add_user(self, ident, name, password="t", disabled=0):
        self.srv.execute("INSERT INTO USERS (USER_ID, USER_NAME, USER_PASSWORD, USER_DISABLED)"
                         " VALUES (?, ?, ?, ?)", (ident, name, password_hash(password), disabled))

    def passes(self, cookies):
        r = self.srv.get("/index.html", cookies=cookies)
        if r.status == 200:
            return True
        self.assertEqual((r.status, r.header("Location")), (302, "/login.html"))
        return False

    def test_a_session_ends_when_its_account_is_disabled_renamed_or_deleted(self):
        for change in ("UPDATE USERS SET USER_DISABLED = 1 WHERE USER_ID = 61",
                       "UPDATE USERS SET USER_NAME = 'other' WHERE USER_ID = 61",
                       "UPDATE USERS SET USER_NAME = 'TEMP' WHERE USER_ID = 61",
                       "DELETE FROM USERS WHERE USER_ID = 61"):
            with self.subTest(change=change):
                self.srv.execute("DELETE FROM USERS WHERE USER_ID = 61")
                self.add_user(61, "temp")
                cookies = self.srv.login("temp", "t")
                self.assertTrue(self.passes(cookies))
                self.srv.execute(change)
                self.assertFalse(self.passes(cookies))
                # Forgotten for good: enabling the account again does not revive it.
                self.srv.execute("DELETE FROM USERS WHERE USER_ID = 61")
                self.add_user(61, "temp")
                self.assertFalse(self.passes(cookies))

    def test_a_password_change_issues_a_new_token(self):
        cookies = self.srv.login()
        r = self.srv.post("/changemypassword.html", {"oldpassword": ADMIN_PASSWORD,
                                                     "newpassword1": "n1", "newpassword2": "n1"},
                          cookies=cookies)
        self.assertEqual((r.status, r.header("Location")), (302, "/index.html"))
        token = r.cookies()["SessionToken"]
        self.assertNotEqual(token, cookies["SessionToken"])
        self.assertFalse(self.passes(cookies))
        cookies = dict(cookies, SessionToken=token)
        self.assertTrue(self.passes(cookies))
        # The same when the signed-in user sets their password on the users page...
        admin_id = self.srv.query("SELECT USER_ID FROM USERS WHERE USER_NAME = 'admin'")[0]["USER_ID"]
        r = self.srv.post("/changepassword.html?id=%d" % admin_id, {"password": "n2"}, cookies=cookies)
        self.assertEqual(r.status, 302)
        token = r.cookies()["SessionToken"]
        self.assertFalse(self.passes(cookies))
        cookies = dict(cookies, SessionToken=token)
        self.assertTrue(self.passes(cookies))
        # ...but not for another user's password.
        self.add_user(62, "other")
        r = self.srv.post("/changepassword.html?id=62", {"password": "n3"}, cookies=cookies)
        self.assertNotIn("SessionToken", r.cookies())
        self.assertTrue(self.passes(cookies))

    def test_a_session_ends_when_lsctl_resets_its_password(self):
        cookies = self.srv.login()
        self.assertTrue(self.passes(cookies))
        self.srv.lsctl("reset-password", "--db", self.srv.db_path, "--stdin", "admin",
                       input=b"after-reset\n")
        # The old token no longer saves anything...
        r = self.srv.post("/license_save.html", licence_form(PRODUCT_NAME="AfterReset"),
                          cookies=cookies)
        self.assertEqual((r.status, r.header("Location")), (302, "/login.html"))
        self.assertEqual(self.srv.query(
            "SELECT * FROM LICENSES WHERE PRODUCT_NAME = 'AfterReset'"), [])
        self.assertFalse(self.passes(cookies))
        # ...and the new password signs in as usual.
        self.assertTrue(self.passes(self.srv.login("admin", "after-reset")))

    def test_a_session_ends_after_its_idle_time(self):
        cookies = self.srv.login()
        # Use keeps it alive past the idle time...
        for _ in range(3):
            time.sleep(1.5)
            self.assertTrue(self.passes(cookies))
        # ...and a pause longer than it ends it.
        time.sleep(3.5)
        self.assertFalse(self.passes(cookies))
        self.assertFalse(self.passes(cookies))

    def test_the_last_enabled_user_cannot_be_disabled_or_deleted(self):
        cookies = self.srv.login()
        admin = self.srv.query("SELECT * FROM USERS WHERE USER_NAME = 'admin'")[0]
        self.add_user(63, "off", disabled=1)
        form = {"USER_ID": str(admin["USER_ID"]), "USER_NAME": "admin", "USER_DISABLED": "on"}
        r = self.srv.post("/user_save.html", form, cookies=cookies)
        self.assertEqual(r.status, 500)
        self.assertIn("only enabled user", r.text)
        r = self.srv.get("/user_delete.html?id=%d" % admin["USER_ID"], cookies=cookies)
        self.assertEqual(r.status, 500)
        self.assertIn("only enabled user", r.text)
        self.assertEqual(self.srv.query("SELECT USER_DISABLED FROM USERS WHERE USER_NAME = 'admin'"),
                         [{"USER_DISABLED": 0}])
        # Disabled users do not count; saving the last one enabled is fine.
        r = self.srv.get("/user_delete.html?id=63", cookies=cookies)
        self.assertEqual(r.status, 302)
        del form["USER_DISABLED"]
        self.assertEqual(self.srv.post("/user_save.html", form, cookies=cookies).status, 302)
        # With a second enabled user, either may go.
        self.add_user(64, "second")
        r = self.srv.get("/user_delete.html?id=64", cookies=cookies)
        self.assertEqual(r.status, 302)
        self.add_user(64, "second")
        form["USER_DISABLED"] = "on"
        self.assertEqual(self.srv.post("/user_save.html", form, cookies=cookies).status, 302)
        self.assertFalse(self.passes(cookies))   # that was the signed-in user


class SignInThrottleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = Server(env={"LS_SIGNIN_FREE_FAILURES": "3", "LS_SIGNIN_MAX_DELAY_SECONDS": "2"})

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def sign_in(self, source, user, password):
        r = request_from(self.srv.port, source, "POST", "/login.html",
                         {"username": user, "password": password})
        return r.header("Location") == "/index.html"

    def fail_in_background(self, source, user):
        t = threading.Thread(target=self.sign_in, args=(source, user, "wrong"))
        t.start()
        time.sleep(0.3)
        return t

    def test_failures_from_one_address_make_its_attempts_wait(self):
        for i in range(2):
            self.assertFalse(self.sign_in("127.0.0.2", "guess%d" % i, "wrong"))
        # The third failure's reply waits a second; meanwhile not even the
        # right password is checked from this address...
        t = self.fail_in_background("127.0.0.2", "guess2")
        self.assertFalse(self.sign_in("127.0.0.2", "admin", ADMIN_PASSWORD))
        # ...while other addresses sign in as usual.
        self.assertTrue(self.sign_in("127.0.0.3", "admin", ADMIN_PASSWORD))
        t.join()
        # Once the wait is over, the next attempt is checked.
        self.assertTrue(self.sign_in("127.0.0.2", "admin", ADMIN_PASSWORD))
        log = [e[-1] for e in self.srv.event_log() if e[2] == "Warning"]
        self.assertTrue(any('user name "guess2" from 127.0.0.2' in t for t in log), log)

    def test_failures_for_one_name_make_its_attempts_wait_from_anywhere(self):
        self.srv.execute("INSERT OR REPLACE INTO USERS (USER_ID, USER_NAME, USER_PASSWORD, USER_DISABLED)"
                         " VALUES (80, 'victim', ?, 0)", (password_hash("right"),))
        for i in range(2):
            self.assertFalse(self.sign_in("127.0.0.%d" % (10 + i), "victim", "wrong"))
        t = self.fail_in_background("127.0.0.12", "victim")
        self.assertFalse(self.sign_in("127.0.0.20", "victim", "right"))
        t.join()
        self.assertTrue(self.sign_in("127.0.0.20", "victim", "right"))

    def test_waiting_attempts_hold_no_thread(self):
        for i in range(3):
            self.sign_in("127.0.0.30", "x", "wrong")
        results = []

        def attempt():
            request_from(self.srv.port, "127.0.0.30", "POST", "/login.html",
                         {"username": "x", "password": "wrong"})
            results.append("throttled")

        threads = [threading.Thread(target=attempt) for _ in range(16)]
        for t in threads:
            t.start()
        time.sleep(0.3)
        # More waiting attempts than the server has threads; pages still come.
        r = request_from(self.srv.port, "127.0.0.31", "GET", "/images/logo.png")
        results.append("page")
        self.assertEqual(r.status, 200)
        for t in threads:
            t.join()
        self.assertEqual(results[0], "page")
        self.assertEqual(len(results), 17)

    def test_credentials_count_only_in_a_post_body(self):
        query = urllib.parse.urlencode({"username": "admin", "password": ADMIN_PASSWORD})
        for method, path, params in (("GET", "/login.html?" + query, None),
                                     ("POST", "/login.html?" + query, {})):
            with self.subTest(method=method):
                r = request_from(self.srv.port, "127.0.0.40", method, path, params)
                self.assertEqual(r.status, 200)
                self.assertNotIn("SessionToken", r.cookies())


class DeviceCookieTest(unittest.TestCase):
    """Guessing against one user name makes that name's sign-ins wait, but not
    those of a browser that signed in as that user before: it holds a device
    cookie signed by the server. A forged cookie, another user's, or one whose
    own attempts failed gains nothing."""
    COOKIE = "LoginDevice"

    @classmethod
    def setUpClass(cls):
        cls.srv = Server(env={"LS_SIGNIN_FREE_FAILURES": "3", "LS_SIGNIN_MAX_DELAY_SECONDS": "60"})
        for ident, name in ((81, "bob"), (82, "carol")):
            cls.srv.execute("INSERT INTO USERS (USER_ID, USER_NAME, USER_PASSWORD, USER_DISABLED)"
                            " VALUES (?, ?, ?, 0)", (ident, name, password_hash(name + "pw")))

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def attempt(self, source, user, password, device=None):
        """True when the sign-in was admitted; the reply."""
        r = request_from(self.srv.port, source, "POST", "/login.html",
                         {"username": user, "password": password},
                         cookies={self.COOKIE: device} if device else None)
        return r.header("Location") == "/index.html", r

    def device_cookie(self, source, user, password):
        ok, r = self.attempt(source, user, password)
        self.assertTrue(ok)
        return r.cookies()[self.COOKIE], next(
            v for v in r.headers_named("Set-Cookie") if v.startswith(self.COOKIE + "="))

    def longest_wait_logged(self, user):
        waits = [int(m.group(1)) for e in self.srv.event_log()
                 for m in [re.search(r'user name "%s" .*wait (\d+) s' % user, e[-1])] if m]
        return max(waits, default=0)

    def test_the_holder_of_a_device_cookie_passes_an_attack_on_its_name(self):
        admin_device, header = self.device_cookie("127.0.0.2", "admin", ADMIN_PASSWORD)
        for attribute in ("HttpOnly", "SameSite=Strict", "Path=/login.html"):
            self.assertIn(attribute, header)
        max_age = int(re.search(r"Max-Age=(\d+)", header).group(1))
        self.assertGreaterEqual(max_age, 7 * 24 * 3600)
        bob_device, _ = self.device_cookie("127.0.0.2", "bob", "bobpw")
        # The key it is signed with is kept beside the database, for the
        # service's account only.
        key = os.path.join(os.path.dirname(self.srv.db_path), "signin.key")
        self.assertEqual(stat.S_IMODE(os.stat(key).st_mode), 0o600)

        # Many threads guess admin's password from other addresses, until the
        # name's wait has grown to several seconds.
        stop = threading.Event()

        def guess(i):
            for _ in range(100):
                if stop.is_set():
                    return
                self.attempt("127.0.1.%d" % (i + 1), "admin", "guess%d" % i)

        attackers = [threading.Thread(target=guess, args=(i,)) for i in range(40)]
        for t in attackers:
            t.start()
        try:
            self.assertTrue(wait_for(lambda: self.longest_wait_logged("admin") >= 8, 40))
        finally:
            stop.set()
        flipped = admin_device[:-1] + ("0" if admin_device[-1] != "0" else "1")
        cases = [
            # label, source, device cookie, admitted
            ("the browser that signed in before", "127.0.0.3", admin_device, True),
            ("no device cookie", "127.0.0.4", None, False),
            ("a forged signature", "127.0.0.5", flipped, False),
            ("another user's device cookie", "127.0.0.6", bob_device, False),
            ("a cookie that is no device cookie", "127.0.0.7", "x", False),
        ]
        results = {}

        def run(label, source, device):
            results[label] = self.attempt(source, "admin", ADMIN_PASSWORD, device)[0]

        checks = [threading.Thread(target=run, args=c[:3]) for c in cases]
        for t in checks:
            t.start()
        for t in checks + attackers:
            t.join()
        for label, _, _, admitted in cases:
            with self.subTest(label):
                self.assertEqual(results[label], admitted)

    def test_a_device_cookie_whose_attempts_fail_waits_itself(self):
        device, _ = self.device_cookie("127.0.0.8", "carol", "carolpw")
        for i in range(2):
            self.assertFalse(self.attempt("127.0.2.%d" % (i + 1), "carol", "wrong", device)[0])
        # The third failure makes that cookie's next attempt wait a second...
        t = threading.Thread(target=self.attempt, args=("127.0.2.3", "carol", "wrong", device))
        t.start()
        time.sleep(0.3)
        self.assertFalse(self.attempt("127.0.2.4", "carol", "carolpw", device)[0])
        # ...while the name itself is not held up for browsers without it.
        self.assertTrue(self.attempt("127.0.2.5", "carol", "carolpw")[0])
        t.join()


class NewComputersLimitTest(unittest.TestCase):
    def test_new_computers_per_address_and_minute_are_limited(self):
        with Server(env={"LS_LICENSING_NEW_COMPUTERS_PER_MINUTE": "5"}) as srv:
            cookies = srv.login()
            srv.post("/license_save.html", licence_form(PRODUCT_NAME="P"), cookies=cookies)

            def ask(source, computer):
                param = srv.lsctl("encode", input=("%s;u;P" % computer).encode()).stdout.decode()
                r = request_from(srv.port, source, "POST", "/getlicense.html", {"PARAMETER": param})
                self.assertEqual(r.status, 200)
                return r.body != b""

            served = [ask("127.0.0.50", "PC-%d" % i) for i in range(8)]
            self.assertEqual(served, [True] * 5 + [False] * 3)
            names = {c["COMPUTER_NAME"] for c in srv.query("SELECT COMPUTER_NAME FROM COMPUTERS")}
            self.assertEqual(names, {"PC-%d" % i for i in range(5)})
            # Known computers are still served, and other addresses may add theirs.
            self.assertTrue(ask("127.0.0.50", "PC-0"))
            self.assertTrue(ask("127.0.0.51", "PC-X"))
            warnings = [e[-1] for e in srv.event_log()
                        if e[2] == "Warning" and "127.0.0.50" in e[-1]]
            self.assertEqual(len(warnings), 1, warnings)
            self.assertIn("more than 5 new computers", warnings[0])


def open_file_limits(pid):
    """(soft, hard) of the process's open-file limit, as /proc shows it."""
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    return None


def kept_alive(port, source="127.0.0.1", path="/login.html"):
    """A connection whose request has been answered and that stays open, idle."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10, source_address=(source, 0))
    conn.request("GET", path)
    r = conn.getresponse()
    r.read()
    return conn, r.status


def closed_by_server(sock):
    """Whether the server has closed the (idle) connection."""
    if sock is None:
        return True
    readable, _, _ = select.select([sock], [], [], 0)
    if not readable:
        return False
    try:
        return sock.recv(1) == b""
    except OSError:
        return True


def refused(port, source="127.0.0.1"):
    """Sends a whole request on a new connection: what comes back before the
    server closes it (b"" for a connection closed without a reply)."""
    with socket.socket() as s:
        s.settimeout(10)
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        try:
            s.sendall(b"GET /login.html HTTP/1.1\r\nHost: x\r\n\r\n")
            return s.recv(65536)
        except OSError:
            return b""


class SwappedFolderTest(unittest.TestCase):
    def test_a_folder_swapped_for_a_link_outside_never_serves_an_outside_file(self):
        # A folder of HTML/ that is replaced, again and again, by a symbolic
        # link to a folder outside (someone with write access to HTML/): the
        # check that a file is inside and the read that follows must concern
        # the same file, so no reply ever carries the outside file's bytes.
        with Server() as srv:
            html = os.path.join(srv.bin, "HTML")
            inside = os.path.join(html, "race")
            moved = os.path.join(html, "race-moved")
            outside = os.path.join(srv.tmp, "outside")
            os.makedirs(inside)
            os.makedirs(outside)
            for folder, text in ((inside, "inside"), (outside, "SECRET")):
                with open(os.path.join(folder, "a.css"), "w") as f:
                    f.write(text + " " * 100)
                os.utime(os.path.join(folder, "a.css"), (time.time() - 60,) * 2)
            stop = threading.Event()

            def swap():
                while not stop.is_set():
                    os.rename(inside, moved)
                    os.symlink(outside, inside)
                    time.sleep(0.0005)
                    os.remove(inside)
                    os.rename(moved, inside)
                    time.sleep(0.0005)

            cookie = "; ".join("%s=%s" % kv for kv in srv.login().items())
            swapper = threading.Thread(target=swap)
            swapper.start()
            bodies = {}
            try:
                conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=10)
                deadline = time.time() + 8
                for _ in range(4000):
                    if time.time() > deadline:
                        break
                    conn.request("GET", "/race/a.css", headers={"Cookie": cookie})
                    r = conn.getresponse()
                    body = r.read().strip()
                    key = (r.status, body[:10])
                    bodies[key] = bodies.get(key, 0) + 1
                    if r.will_close:
                        conn.close()
                        conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=10)
                conn.close()
            finally:
                stop.set()
                swapper.join()
            self.assertFalse([k for k in bodies if b"SECRET" in k[1]], bodies)
            self.assertGreater(bodies.get((200, b"inside"), 0), 0, bodies)


class DescriptorsTest(unittest.TestCase):
    """More connections than the open-file limit has descriptors for."""

    def test_the_soft_open_file_limit_is_raised_to_the_hard_one(self):
        with Server(nofile=(256, 4096)) as srv:
            self.assertEqual(open_file_limits(srv.proc.pid), (4096, 4096))

    def test_idle_connections_make_way_so_new_requests_are_served(self):
        # Started with 128 descriptors, or with more and cut to 128 while it
        # runs (its accept then fails for want of descriptors). No cap per
        # address: the descriptors are the limit here.
        for case, start_limit in (("limit at start", (128, 128)),
                                  ("limit cut while running", (4096, 4096))):
            with self.subTest(case=case), Server(
                    nofile=start_limit, env={"LS_HTTP_MAX_CONNECTIONS_PER_ADDRESS": "0"}) as srv:
                cookies = srv.login()
                srv.post("/license_save.html", licence_form(PRODUCT_NAME="P"), cookies=cookies)
                if start_limit[0] != 128:
                    resource.prlimit(srv.proc.pid, resource.RLIMIT_NOFILE, (128, 128))
                conns = []
                try:
                    for i in range(200):
                        conn, status = kept_alive(srv.port)
                        conns.append(conn)
                        self.assertEqual(status, 200, "connection %d" % i)
                    # The oldest went first; the youngest are still open.
                    self.assertTrue(wait_for(
                        lambda: all(closed_by_server(c.sock) for c in conns[:50]), 10))
                    self.assertFalse(any(closed_by_server(c.sock) for c in conns[-10:]))
                    # New requests are served: a page and a licence.
                    self.assertEqual(srv.get("/login.html").status, 200)
                    param = srv.lsctl("encode", input=b"PC-1;u;P").stdout.decode()
                    r = srv.post("/getlicense.html", {"PARAMETER": param})
                    self.assertEqual(r.status, 200)
                    self.assertTrue(srv.lsctl("decode", input=r.body).stdout.decode()
                                    .startswith("ACME;"), r.body)
                    closed = srv.metric(
                        'lsserver_http_idle_connections_closed_total{reason="descriptors"}')
                    self.assertGreaterEqual(closed, 100)
                finally:
                    for c in conns:
                        c.close()


    def test_slow_clients_still_sending_their_headers_make_way_too(self):
        # 200 clients that never finish their header, against 128
        # descriptors and the default 30 s time-out: the oldest of them are
        # closed so that a normal client is served long before they would
        # have timed out.
        with Server(nofile=(128, 128), env={"LS_HTTP_MAX_CONNECTIONS_PER_ADDRESS": "0"}) as srv:
            slow = []
            try:
                for _ in range(200):
                    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                    s.settimeout(10)
                    s.connect(("127.0.0.1", srv.port))
                    s.sendall(b"GET /login.html HTTP/1.1\r\nHost: x\r\n")
                    slow.append(s)
                time.sleep(1.5)  # they have been arriving for a while now
                started = time.monotonic()
                conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=15)
                try:
                    conn.request("GET", "/login.html")
                    self.assertEqual(conn.getresponse().status, 200)
                finally:
                    conn.close()
                self.assertLess(time.monotonic() - started, 15)
                self.assertTrue(wait_for(lambda: closed_by_server(slow[0]), 5))
                self.assertGreaterEqual(srv.metric(
                    'lsserver_http_idle_connections_closed_total{reason="incomplete_request"}'), 1)
            finally:
                for s in slow:
                    s.close()


class ConnectionsPerAddressTest(unittest.TestCase):
    def test_an_address_over_its_cap_is_refused_while_others_are_served(self):
        with Server(env={"LS_HTTP_MAX_CONNECTIONS_PER_ADDRESS": "4"}) as srv:
            self.assertTrue(srv.settle_connections(0))
            # Four connections in the middle of their requests.
            busy = []
            for _ in range(4):
                s = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
                s.sendall(b"GET /login.html HTTP/1.1\r\nHost: x\r\n")
                busy.append(s)
            try:
                self.assertTrue(srv.settle_connections(4))
                # The fifth is closed at once, as often as it tries.
                for _ in range(3):
                    self.assertEqual(refused(srv.port), b"")
                # Other addresses are served.
                self.assertEqual(request_from(srv.port, "127.0.0.2", "GET", "/login.html").status,
                                 200)
                # The busy ones finish their requests; one that is then idle
                # gives way to a new connection of its address.
                busy[0].sendall(b"\r\n")
                reply = b""
                while b"</html>" not in reply:
                    chunk = busy[0].recv(65536)
                    self.assertTrue(chunk, reply)
                    reply += chunk
                self.assertTrue(reply.startswith(b"HTTP/1.1 200"), reply[:100])
                time.sleep(0.3)  # the server marks it idle once its reply is written
                conn, status = kept_alive(srv.port)
                conn.close()
                self.assertEqual(status, 200)
                self.assertTrue(wait_for(lambda: closed_by_server(busy[0]), 5))

                self.assertEqual(srv.metric("lsserver_http_connections_refused_total",
                                            source="127.0.0.3"), 3)
                self.assertEqual(srv.metric(
                    'lsserver_http_idle_connections_closed_total{reason="address_cap"}',
                    source="127.0.0.3"), 1)
                # One entry in the event log, however often it was refused.
                warnings = [e[-1] for e in srv.event_log()
                            if e[2] == "Warning" and "127.0.0.1" in e[-1]]
                self.assertEqual(len(warnings), 1, warnings)
                self.assertIn("max_connections_per_address", warnings[0])
            finally:
                for s in busy:
                    s.close()


class BigListsLeaveLicencesAloneTest(unittest.TestCase):
    """A list page of many thousand rows is read and built without the lock
    that licence requests need: while one is being built, licence requests
    are answered."""
    ROWS = 30000

    @classmethod
    def setUpClass(cls):
        cls.srv = Server()
        cls.cookies = cls.srv.login()
        r = cls.srv.post("/license_save.html", licence_form(PRODUCT_NAME="P"), cookies=cls.cookies)
        assert r.status == 302, r.status
        cls.licence = cls.srv.query("SELECT LICENSE_ID FROM LICENSES")[0]["LICENSE_ID"]
        n = range(cls.ROWS)
        con = cls.srv.db()
        try:
            con.executemany(
                "INSERT INTO COMPUTERS (COMPUTER_NAME, COMPUTER_DISABLED, NUMBER_OF_REQUESTS,"
                " LATEST_REQUEST_DATE, CREATED, CREATED_BY) VALUES (?, 0, ?, ?, ?, 'bulk')",
                [("BULK-PC-%05d" % i, i % 97, "2025-06-01 10:00:00.000", "2025-01-01 08:00:00.000")
                 for i in n])
            con.executemany(
                "INSERT INTO LICENSE_ALLOCATION (LICENSE_ALOCATION_ID, LICENSE_ID, COMPUTER_NAME,"
                " OS_USER, REQUEST_DATE) VALUES (?, ?, ?, 'user', '2025-06-01 10:00:00.000')",
                [(1000000 + i, cls.licence, "BULK-PC-%05d" % i) for i in n])
            con.executemany(
                "INSERT INTO LICENSES (LICENSE_ID, PRODUCT_NAME, LICENSE_TYPE, REGISTRATION_NAME,"
                " VALID_FROM, VALID_TO, USERS) VALUES (?, ?, 'Full', 'Bulk Ltd',"
                " '2025-01-01 00:00:00.000', '2030-01-01 00:00:00.000', 0)",
                [(1000000 + i, "Bulk-%05d" % i) for i in n])
            con.executemany(
                "INSERT INTO USERS (USER_ID, USER_NAME, USER_EMAIL, USER_DISABLED)"
                " VALUES (?, ?, 'bulk@example.com', 1)",
                [(1000000 + i, "bulk-%05d" % i) for i in n])
            con.commit()
        finally:
            con.close()
        cls.param = cls.srv.lsctl("encode", input=b"PC-ASKING;u;P").stdout.decode()
        # The first licence request gives the rows written above their keys.
        assert cls.srv.get("/getlicense.html", query={"PARAMETER": cls.param}).body

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def list_while_asking(self, path):
        """Sends the list request, then licence requests one after the other
        until the list's reply is complete. Returns (sent, first, done, body) of
        the list and the (start, end) of every licence request that got a licence."""
        cookie = "; ".join("%s=%s" % kv for kv in self.cookies.items())
        listed = {}
        started = threading.Event()

        def fetch_list():
            with socket.create_connection(("127.0.0.1", self.srv.port), timeout=120) as s:
                s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: %s\r\n"
                           "Connection: close\r\n\r\n" % (path, cookie)).encode())
                listed["sent"] = time.monotonic()
                started.set()
                chunks = [s.recv(1 << 20)]
                listed["first"] = time.monotonic()
                while chunks[-1]:
                    chunks.append(s.recv(1 << 20))
                listed["done"] = time.monotonic()
                listed["body"] = b"".join(chunks)

        lister = threading.Thread(target=fetch_list)
        lister.start()
        started.wait(30)
        served = []
        conn = http.client.HTTPConnection("127.0.0.1", self.srv.port, timeout=120)
        try:
            target = "/getlicense.html?" + urllib.parse.urlencode({"PARAMETER": self.param})
            for _ in range(20000):
                if "done" in listed:
                    break
                start = time.monotonic()
                conn.request("GET", target)
                body = conn.getresponse().read()
                self.assertTrue(body, "a licence request got the empty reply")
                served.append((start, time.monotonic()))
        finally:
            conn.close()
            lister.join(120)
        self.assertIn("done", listed, "the list was not answered")
        return listed, served

    def test_licence_requests_are_answered_while_a_big_list_is_built(self):
        cases = [
            ("/computers.html", "BULK-PC-29999"),
            ("/license_usage.html?id=%d" % self.licence, "BULK-PC-29999"),
            ("/licenses.html", "Bulk-29999"),
            ("/users.html", "bulk-29999"),
        ]
        for path, last in cases:
            with self.subTest(path=path):
                listed, served = self.list_while_asking(path)
                head, _, page = listed["body"].partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 200"), head[:100])
                self.assertGreaterEqual(page.count(b"<tr>"), self.ROWS + 1)
                self.assertIn(last.encode(), page)
                # Until its reply starts to arrive, the list is read and
                # built (the lock was held for nearly all of that time); in
                # the middle half of it some licence request must have been
                # answered.
                wait = listed["first"] - listed["sent"]
                middle = (listed["sent"] + wait / 4, listed["sent"] + 3 * wait / 4)
                answered = [end for _, end in served if middle[0] < end < middle[1]]
                self.assertTrue(answered, "%d licence requests, none answered while the list "
                                "was built (%.2f s until its reply)" % (len(served), wait))


if __name__ == "__main__":
    unittest.main()
