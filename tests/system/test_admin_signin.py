"""Sign-in, sign-out and the two password pages, over the real server and
database; sessions of accounts that are gone, guessing throttled per address
and per name, the device cookie that lets its holder past, and changes forged
from another site."""
import errno
import os
import re
import stat
import subprocess
import threading
import time
import unittest
import urllib.parse

from adminlib import licence_form
from lsharness import ADMIN_PASSWORD, Server, password_hash, request_from, wait_for

STAMP_RE = re.compile(r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$")  # the C locale's text form


def add_user(srv, user_id, name, password, disabled=0, digest=None):
    srv.execute(
        "INSERT INTO USERS (USER_ID, USER_NAME, USER_PASSWORD, USER_DISABLED) VALUES (?, ?, ?, ?)",
        (user_id, name, digest if digest is not None else password_hash(password), disabled))


def user_row(srv, name):
    rows = srv.query("SELECT * FROM USERS WHERE USER_NAME = ?", (name,))
    return rows[0] if rows else None


class SignInTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = Server()
        add_user(cls.srv, 900, "disabled1", "pw1", disabled=1)
        add_user(cls.srv, 901, "disablednull", "pw2", disabled=None)
        add_user(cls.srv, 902, "upperdigest", "pw3", digest=password_hash("pw3").upper())
        add_user(cls.srv, 903, "bob", "bobpw")
        add_user(cls.srv, 904, "Jos\u00e9", "caf\u00e9")

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def assert_passes_gate(self, cookies, passes=True):
        r = self.srv.get("/index.html", cookies=cookies)
        if passes:
            self.assertEqual(r.status, 200, r.text)
        else:
            self.assertEqual((r.status, r.header("Location")), (302, "/login.html"))

    def test_success_sets_cookies_token_and_last_logged_in(self):
        self.srv.execute("UPDATE USERS SET LAST_LOGGED_IN = NULL WHERE USER_NAME = 'admin'")
        r = self.srv.post("/login.html", {"username": "admin", "password": ADMIN_PASSWORD})
        self.assertEqual((r.status, r.header("Location")), (302, "/index.html"))
        c = r.cookies()
        self.assertEqual(c["LoginName"], "admin")
        self.assertRegex(c["SessionToken"], r"^[0-9a-f]{32,}$")
        for v in r.headers_named("Set-Cookie"):
            self.assertIn("Path=/", v)
        self.assertRegex(user_row(self.srv, "admin")["LAST_LOGGED_IN"], STAMP_RE)
        self.assert_passes_gate({"LoginName": "admin", "SessionToken": c["SessionToken"]})
        # Every sign-in issues a fresh token; the old one stops working.
        second = self.srv.login()
        self.assertNotEqual(second["SessionToken"], c["SessionToken"])
        self.assert_passes_gate({"LoginName": "admin", "SessionToken": c["SessionToken"]}, False)
        self.assert_passes_gate(second)

    def test_non_ascii_credentials(self):
        cookies = self.srv.login("Jos\u00e9", "caf\u00e9")
        self.assertRegex(user_row(self.srv, "Jos\u00e9")["LAST_LOGGED_IN"], STAMP_RE)
        self.assertTrue(cookies["SessionToken"])

    def test_refused_credentials_redirect_with_the_login_page(self):
        cases = [
            ("name in other case", "Admin", ADMIN_PASSWORD),
            ("wrong password", "admin", "Secret"),
            ("unknown user", "nobody", "x"),
            ("disabled 1", "disabled1", "pw1"),
            ("disabled empty", "disablednull", "pw2"),
            ("upper-case digest stored", "upperdigest", "pw3"),
        ]
        signed_in = self.srv.login()
        before = self.srv.query("SELECT USER_NAME, LAST_LOGGED_IN FROM USERS ORDER BY USER_ID")
        for label, user, pw in cases:
            with self.subTest(label):
                r = self.srv.post("/login.html", {"username": user, "password": pw})
                self.assertEqual((r.status, r.header("Location")), (302, "/login.html"))
                self.assertIn('name="username"', r.text)
                self.assertIn('name="password"', r.text)
                self.assertNotIn("SessionToken", r.cookies())
                # A failed attempt leaves the signed-in user signed in.
                self.assert_passes_gate(signed_in)
        self.assertEqual(
            self.srv.query("SELECT USER_NAME, LAST_LOGGED_IN FROM USERS ORDER BY USER_ID"), before)

    def test_empty_name_or_password_shows_the_page_without_a_check(self):
        signed_in = self.srv.login()
        for label, params in [("no password", {"username": "admin", "password": ""}),
                              ("no name", {"username": "", "password": ADMIN_PASSWORD}),
                              ("nothing", None)]:
            with self.subTest(label):
                r = self.srv.post("/login.html", params) if params else self.srv.get("/login.html")
                self.assertEqual(r.status, 200)
                self.assertIsNone(r.header("Location"))
                self.assertIn('name="username"', r.text)
                self.assertNotIn("SessionToken", r.cookies())
        self.assert_passes_gate(signed_in)

    def test_a_second_sign_in_ends_the_first(self):
        admin = self.srv.login()
        bob = self.srv.login("bob", "bobpw")
        self.assert_passes_gate(admin, False)
        self.assert_passes_gate(bob)
        # Bob's cookies with admin's name do not pass either.
        self.assert_passes_gate({"LoginName": "admin", "SessionToken": bob["SessionToken"]}, False)

    def test_form_bytes_that_are_not_utf8_are_windows_1252(self):
        # A form without accept-charset sends the page's code page: "€" is
        # byte 0x80 there, and the stored digest is of the Windows-1252 bytes.
        add_user(self.srv, 906, "euro", "pw€Š")
        r = self.srv.request("POST", "/login.html", body=b"username=euro&password=pw%80%8A",
                             headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual((r.status, r.header("Location")), (302, "/index.html"))

    def test_sign_out_forgets_the_sign_in(self):
        cookies = self.srv.login()
        r = self.srv.get("/logout.html", cookies=cookies)
        self.assertEqual((r.status, r.header("Location")), (302, "/login.html"))
        # One LoginName cookie, the empty one: the gate's renewal is not sent too.
        login_cookies = [v for v in r.headers_named("Set-Cookie") if v.startswith("LoginName=")]
        self.assertEqual(len(login_cookies), 1, login_cookies)
        self.assertTrue(login_cookies[0].startswith("LoginName=;"), login_cookies)
        self.assert_passes_gate(cookies, False)

    def test_pages_show_the_signed_in_user_escaped(self):
        add_user(self.srv, 905, "<b>x&y</b>", "pw")
        cookies = self.srv.login("<b>x&y</b>", "pw")
        r = self.srv.get("/licenses.html", cookies=cookies)
        self.assertEqual(r.status, 200, r.text)
        self.assertIn("&lt;b&gt;x&amp;y&lt;/b&gt;", r.text)
        self.assertNotIn("<b>x&y</b>", r.text)


class FullDatabaseDiskTest(unittest.TestCase):
    """With the database's disk full, the sign-in time cannot be written: a
    right password still admits (the console is needed most then), and the
    failed write is in the event log."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to mount a small file system")
        self.srv = Server(with_db=False, start=False)
        self.folder = os.path.dirname(self.srv.db_path)
        os.makedirs(self.folder)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", self.folder], check=True)
        self.mounted = True

    def tearDown(self):
        if getattr(self, "srv", None):
            self.srv.stop()
        if getattr(self, "mounted", False):
            subprocess.run(["umount", "-l", self.folder], check=False)
        if getattr(self, "srv", None):
            self.srv.close()

    def fill_disk(self):
        # Unbuffered: a buffered file's close would try the last chunk again
        # (and fail) whenever the free space is no multiple of a chunk.
        with open(os.path.join(self.folder, "filler"), "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0" * 65536)
                    f.flush()
            except OSError as e:
                self.assertEqual(e.errno, errno.ENOSPC)

    def sign_in_admits_and_logs_the_failed_stamp(self):
        r = self.srv.post("/login.html", {"username": "admin", "password": ADMIN_PASSWORD})
        self.assertEqual((r.status, r.header("Location")), (302, "/index.html"), r.text[:300])
        cookies = {k: r.cookies()[k] for k in ("LoginName", "SessionToken")}
        self.assertEqual(self.srv.get("/index.html", cookies=cookies).status, 200)
        log = [e[-1] for e in self.srv.event_log()]
        self.assertTrue(any("LAST_LOGGED_IN" in t and "admin" in t and "full" in t for t in log),
                        log[-5:])
        # A wrong password is still refused.
        r = self.srv.post("/login.html", {"username": "admin", "password": "wrong"})
        self.assertEqual((r.status, r.header("Location")), (302, "/login.html"))
        return cookies

    def test_a_right_password_admits_and_the_failed_stamp_is_logged(self):
        self.srv.init_db()
        self.srv.start()
        # The listener is up before the database is opened: the disk fills
        # only once the server has its connection, however slow the machine.
        self.assertTrue(wait_for(lambda: self.srv.get("/health").status == 200, 60))
        self.fill_disk()
        cookies = self.sign_in_admits_and_logs_the_failed_stamp()
        self.assertEqual(self.srv.get("/licenses.html", cookies=cookies).status, 200)

    def test_a_disk_full_before_the_database_is_opened_still_admits(self):
        # A slow start, or a restart on a full disk: the first connection
        # must make the WAL index (the -shm file) and finds no room for it.
        self.srv.init_db()
        self.fill_disk()
        self.srv.start()
        self.sign_in_admits_and_logs_the_failed_stamp()
        log = [e[-1] for e in self.srv.event_log()]
        self.assertTrue(any("too full for its WAL index" in t for t in log), log[-5:])


class ChangeMyPasswordTest(unittest.TestCase):
    def setUp(self):
        self.srv = Server()
        self.cookies = self.srv.login()
        self.srv.execute("UPDATE USERS SET LAST_LOGGED_IN = 'untouched'")

    def tearDown(self):
        self.srv.close()

    def change(self, old, new1, new2):
        return self.srv.post("/changemypassword.html", {
            "oldpassword": old, "newpassword1": new1, "newpassword2": new2}, cookies=self.cookies)

    def admin(self):
        return user_row(self.srv, "admin")

    def test_form_is_shown_without_a_new_password(self):
        r = self.srv.get("/changemypassword.html", cookies=self.cookies)
        self.assertEqual(r.status, 200)
        for name in ("oldpassword", "newpassword1", "newpassword2"):
            self.assertIn('name="%s"' % name, r.text)
        self.assertIn('accept-charset="UTF-8"', r.text)
        self.assertIn('method="POST"', r.text)
        self.assertNotIn("#MESSAGE#", r.text)
        self.assertNotIn("do not match", r.text)
        self.assertEqual(self.admin()["LAST_LOGGED_IN"], "untouched")

    def test_success_stores_the_digest_and_sets_last_logged_in(self):
        r = self.change(ADMIN_PASSWORD, "n\u00e9w", "n\u00e9w")
        self.assertEqual((r.status, r.header("Location")), (302, "/index.html"))
        row = self.admin()
        self.assertEqual(row["USER_PASSWORD"], password_hash("n\u00e9w"))
        self.assertRegex(row["LAST_LOGGED_IN"], STAMP_RE)
        self.assertIsNone(row["CHANGED"])
        self.srv.login("admin", "n\u00e9w")
        r = self.srv.post("/login.html", {"username": "admin", "password": ADMIN_PASSWORD})
        self.assertEqual(r.header("Location"), "/login.html")

    def test_refusals_store_nothing(self):
        digest = password_hash(ADMIN_PASSWORD)
        cases = [
            # label, old, new1, new2, status, location, text on the page
            ("repeat differs", ADMIN_PASSWORD, "one", "two", 200, None, "do not match"),
            ("repeat missing", ADMIN_PASSWORD, "one", "", 200, None, "do not match"),
            ("wrong old password", "wrong", "one", "one", 302, "/changemypassword.html", None),
            ("too long", ADMIN_PASSWORD, "x" * 65536, "x" * 65536, 500, None, "too long"),
        ]
        for label, old, new1, new2, status, location, text in cases:
            with self.subTest(label):
                r = self.change(old, new1, new2)
                self.assertEqual(r.status, status, r.text[:300])
                self.assertEqual(r.header("Location"), location)
                if text:
                    self.assertIn(text, r.text)
                row = self.admin()
                self.assertEqual(row["USER_PASSWORD"], digest)
                self.assertEqual(row["LAST_LOGGED_IN"], "untouched")
        # Still signed in, with the old password.
        self.assertEqual(self.srv.get("/index.html", cookies=self.cookies).status, 200)

    def test_a_request_without_the_repeat_takes_the_new_password(self):
        r = self.srv.post("/changemypassword.html", {
            "oldpassword": ADMIN_PASSWORD, "newpassword1": "single"}, cookies=self.cookies)
        self.assertEqual((r.status, r.header("Location")), (302, "/index.html"), r.text[:300])
        self.assertEqual(self.admin()["USER_PASSWORD"], password_hash("single"))

    def test_longest_allowed_password(self):
        r = self.change(ADMIN_PASSWORD, "y" * 65535, "y" * 65535)
        self.assertEqual(r.status, 302, r.text[:300])
        self.assertEqual(self.admin()["USER_PASSWORD"], password_hash("y" * 65535))


class ChangePasswordTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = Server()
        add_user(cls.srv, 910, "carol", "old")
        cls.srv.execute("UPDATE USERS SET CHANGED = NULL, CHANGED_BY = NULL, LAST_LOGGED_IN = 'x'")

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def setUp(self):
        self.cookies = self.srv.login()

    def carol(self):
        return user_row(self.srv, "carol")

    def test_form_is_shown_without_a_password_whatever_the_id(self):
        for query in ("", "?id=910", "?id=abc"):
            with self.subTest(query=query):
                r = self.srv.get("/changepassword.html" + query, cookies=self.cookies)
                self.assertEqual(r.status, 200)
                self.assertIn('name="password"', r.text)
                self.assertIn('accept-charset="UTF-8"', r.text)
        # The form posts back to its own address, which carries the id.
        self.assertIn('<form method="POST" accept-charset="UTF-8">', r.text)

    def test_sets_the_password_of_the_user(self):
        r = self.srv.post("/changepassword.html?id=910", {"password": "n\u00e9u"}, cookies=self.cookies)
        self.assertEqual((r.status, r.header("Location")), (302, "/users.html"))
        row = self.carol()
        self.assertEqual(row["USER_PASSWORD"], password_hash("n\u00e9u"))
        self.assertIsNone(row["CHANGED"])
        self.assertIsNone(row["CHANGED_BY"])
        self.assertEqual(row["LAST_LOGGED_IN"], "x")
        self.srv.login("carol", "n\u00e9u")

    def test_refusals_store_nothing(self):
        self.srv.execute("UPDATE USERS SET USER_PASSWORD = ? WHERE USER_ID = 910", (password_hash("old"),))
        before = self.srv.query("SELECT * FROM USERS ORDER BY rowid")
        cases = [
            ("not a number", "abc", "new", "'abc' is not a valid integer value for Integer type"),
            ("missing id", None, "new", "'' is not a valid integer value for Integer type"),
            ("trailing blank", "910 ", "new", "'910 ' is not a valid integer value for Integer type"),
            ("no such user", "4711", "new", "No user has the identifier 4711"),
            ("too long", "910", "p" * 65536, "too long"),
        ]
        for label, ident, pw, message in cases:
            with self.subTest(label):
                query = {"id": ident} if ident is not None else None
                r = self.srv.post("/changepassword.html", {"password": pw}, query=query,
                                  cookies=self.cookies)
                self.assertEqual(r.status, 500)
                self.assertIn(message, r.text)
                self.assertEqual(self.srv.query("SELECT * FROM USERS ORDER BY rowid"), before)

    def test_hex_identifier(self):
        r = self.srv.post("/changepassword.html", {"password": "hex", "id": "0x38E"}, cookies=self.cookies)
        self.assertEqual(r.status, 302)
        self.assertEqual(self.carol()["USER_PASSWORD"], password_hash("hex"))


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


if __name__ == "__main__":
    unittest.main()
