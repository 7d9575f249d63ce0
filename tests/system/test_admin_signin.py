"""Sign-in, sign-out and the two password pages, over the real server and
database."""
import errno
import os
import re
import subprocess
import unittest

from lsharness import ADMIN_PASSWORD, Server, password_hash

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
        with open(os.path.join(self.folder, "filler"), "wb") as f:
            try:
                while True:
                    f.write(b"\0" * 65536)
                    f.flush()
            except OSError as e:
                self.assertEqual(e.errno, errno.ENOSPC)

    def test_a_right_password_admits_and_the_failed_stamp_is_logged(self):
        self.srv.init_db()
        self.srv.start()
        self.fill_disk()
        r = self.srv.post("/login.html", {"username": "admin", "password": ADMIN_PASSWORD})
        self.assertEqual((r.status, r.header("Location")), (302, "/index.html"), r.text[:300])
        cookies = {k: r.cookies()[k] for k in ("LoginName", "SessionToken")}
        self.assertEqual(self.srv.get("/licenses.html", cookies=cookies).status, 200)
        log = [e[-1] for e in self.srv.event_log()]
        self.assertTrue(any("LAST_LOGGED_IN" in t and "admin" in t and "full" in t for t in log),
                        log[-5:])
        # A wrong password is still refused.
        r = self.srv.post("/login.html", {"username": "admin", "password": "wrong"})
        self.assertEqual((r.status, r.header("Location")), (302, "/login.html"))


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


if __name__ == "__main__":
    unittest.main()
