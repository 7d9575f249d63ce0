"""Roles and sessions over the real server and database: a Viewer sees every
list, usage, seat and denial page and is refused every change (403, nothing
stored) and the user and password pages; a local user is marked Viewer on
its form (USER_ROLES); with [session] concurrent = true every sign-in keeps a
session of its own, which sign-out, a new password, disabling or deleting the
user end, in a bounded store; without it the one remembered sign-in as
before."""
import os
import re
import unittest

import adminlib as al
import pgserver
from lsharness import ADMIN_PASSWORD, Server, password_hash

FAR = "2999-12-31 00:00:00.000"
VIEWER_ID, OTHER_ID = 40, 41


def add_user(srv, user_id, name, password, role=None, disabled=0):
    srv.execute("INSERT INTO USERS (USER_ID, USER_NAME, USER_PASSWORD, USER_DISABLED)"
                " VALUES (?, ?, ?, ?)", (user_id, name, password_hash(password), disabled))
    if role is not None:
        srv.execute("INSERT INTO USER_ROLES (USER_ID, ROLE) VALUES (?, ?)", (user_id, role))


def seed(srv):
    """A licence with a seat holder, a denial, a computer, a Viewer and one
    more administrator."""
    srv.execute("INSERT INTO LICENSES (LICENSE_ID, PRODUCT_NAME, REGISTRATION_NAME, VALID_TO,"
                " LICENSE_KEY, CONTROL, USERS) VALUES (11, 'Alpha', 'Reg', ?, '', '', 1)", (FAR,))
    srv.execute("INSERT INTO LICENSE_SEATS (LICENSE_ID, SEATS, LEASE_DAYS) VALUES (11, 2, 30)")
    srv.execute("INSERT INTO LICENSE_ALLOCATION (LICENSE_ID, LICENSE_ALOCATION_ID, COMPUTER_NAME,"
                " OS_USER, REQUEST_DATE) VALUES (11, 1, 'PC-1', 'u', '2026-01-01 00:00:00.000')")
    srv.execute("INSERT INTO SEAT_HOLDERS (LICENSE_ID, COMPUTER_NAME, OS_USER, FIRST_DATE,"
                " LAST_DATE) VALUES (11, 'PC-1', 'u', '2026-01-01 00:00:00.000', ?)", (FAR,))
    srv.execute("INSERT INTO DENIALS (DENIAL_DATE, COMPUTER_NAME, OS_USER, PRODUCT_NAME,"
                " LICENSE_ID, REASON) VALUES (?, 'PC-2', 'u', 'Alpha', 11, 'seats')", (FAR,))
    srv.execute("INSERT INTO COMPUTERS (COMPUTER_NAME, COMPUTER_DISABLED, NUMBER_OF_REQUESTS)"
                " VALUES ('PC-1', 0, 1)")
    add_user(srv, VIEWER_ID, "viewer", "vpw", role="Viewer")
    add_user(srv, OTHER_ID, "other", "opw")


def snapshot(srv):
    """Every row of every table but the sign-in stamp: what a refused change
    must leave as it was."""
    tables = [r["name"] for r in srv.query(
        "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")]
    out = {}
    for t in tables:
        rows = srv.query("SELECT * FROM %s" % t)
        for r in rows:
            r.pop("LAST_LOGGED_IN", None)
        out[t] = sorted(repr(sorted(r.items())) for r in rows)
    return out


# Pages a Viewer may open, and what each must no longer offer it.
READ_PAGES = [
    "/index.html", "/licenses.html", "/license_edit.html?id=11", "/license_usage.html?id=11",
    "/license_seats.html?id=11", "/denials.html", "/denials.html?id=11", "/computers.html",
    "/computer_edit.html?id=PC-1",
]
REFUSED_LINK = re.compile(r'href="/?(users\.html|user_|changepassword|changemypassword|'
                          r'[a-z_]+_delete\.html|[a-z_]+_edit\.html\?id=-1)')

# Every change (and every page for administrators only) as a Viewer:
# (name, method, path, form).
REFUSED = [
    ("new licence", "POST", "/license_save.html",
     dict(al.licence_form(), LICENSE_ID="-1", PRODUCT_NAME="New")),
    ("licence changed", "POST", "/license_save.html",
     dict(al.licence_form(), LICENSE_ID="11", PRODUCT_NAME="Changed")),
    ("licence deleted", "GET", "/license_delete.html?id=11", None),
    ("seat released", "POST", "/seat_release.html", {"id": "11", "COMPUTER_NAME": "PC-1"}),
    ("computer saved", "POST", "/computer_save.html",
     {"COMPUTER_NAME": "PC-1", "COMPUTER_DISABLED": "on", "NOTES": "x"}),
    ("computer deleted", "GET", "/computer_delete.html?id=PC-1", None),
    ("user added", "POST", "/user_save.html",
     {"USER_ID": "-1", "USER_NAME": "sneaky", "USER_PASSWORD": "x"}),
    ("own role raised", "POST", "/user_save.html",
     {"USER_ID": str(VIEWER_ID), "USER_NAME": "viewer"}),
    ("user deleted", "GET", "/user_delete.html?id=%d" % OTHER_ID, None),
    ("other's password", "POST", "/changepassword.html", {"id": str(OTHER_ID), "password": "n"}),
    ("own password", "POST", "/changemypassword.html",
     {"oldpassword": "vpw", "newpassword1": "n", "newpassword2": "n"}),
    ("users list", "GET", "/users.html", None),
    ("user form", "GET", "/user_edit.html?id=%d" % OTHER_ID, None),
    ("password form", "GET", "/changepassword.html?id=%d" % OTHER_ID, None),
    ("own password form", "GET", "/changemypassword.html", None),
    ("empty licence form", "GET", "/license_edit.html?id=-1", None),
    ("empty computer form", "GET", "/computer_edit.html?id=-1", None),
    # The same forms with the id spelled otherwise, as the page reads it.
    ("empty licence form, -01", "GET", "/license_edit.html?id=-01", None),
    ("empty licence form, blank -1", "GET", "/license_edit.html?id=%20-1", None),
    ("empty licence form, second id", "GET", "/license_edit.html?id=1&id=-1", None),
    ("empty licence form, ID", "GET", "/license_edit.html?id=11&ID=-1", None),
    ("empty computer form, second id", "GET", "/computer_edit.html?id=PC-1&id=-1", None),
    # Administrators' pages by another spelling of their path.
    ("users list, //", "GET", "//users.html", None),
    ("users list, /./", "GET", "/./users.html", None),
    ("password form, /./", "GET", "/./changepassword.html?id=%d" % OTHER_ID, None),
    ("own password form, %2e", "GET", "/%2e/changemypassword.html", None),
    ("empty licence form, //", "GET", "//license_edit.html?id=-1", None),
    ("user deleted, ///", "GET", "///user_delete.html?id=%d" % OTHER_ID, None),
]


class ViewerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = Server()
        seed(cls.srv)

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def setUp(self):
        self.viewer = self.srv.login("viewer", "vpw")

    def test_a_viewer_sees_the_pages_that_change_nothing_without_their_change_controls(self):
        for path in READ_PAGES:
            with self.subTest(path=path):
                r = self.srv.get(path, cookies=self.viewer)
                self.assertEqual(r.status, 200, r.text[:300])
                self.assertEqual(REFUSED_LINK.findall(r.text), [])
                self.assertNotRegex(r.text, r'<button[^>]*type="submit"')
                self.assertEqual(al.structure_problems(r.text), [])
        # The forms stay readable, their fields disabled.
        t = self.srv.get("/license_edit.html?id=11", cookies=self.viewer).text
        self.assertEqual(al.field_value(t, "PRODUCT_NAME"), "Alpha")
        self.assertIn("<fieldset disabled>", t)
        # The same pages still offer an administrator everything.
        admin = self.srv.login()
        t = self.srv.get("/licenses.html", cookies=admin).text
        self.assertIn('href="license_edit.html?id=-1"', t)
        self.assertIn('href="/users.html"', t)
        self.assertNotIn("<fieldset disabled>",
                         self.srv.get("/license_edit.html?id=11", cookies=admin).text)

    def test_every_change_is_refused_to_a_viewer_and_nothing_is_stored(self):
        before = snapshot(self.srv)
        for name, method, path, form in REFUSED:
            with self.subTest(name):
                r = self.srv.request(method, path, params=form, cookies=self.viewer)
                self.assertEqual(r.status, 403, r.text[:300])
                self.assertIn("Viewer", r.text)
                self.assertEqual(snapshot(self.srv), before)
        # The Viewer is still signed in and still a Viewer.
        self.assertEqual(self.srv.get("/licenses.html", cookies=self.viewer).status, 200)

    def test_no_template_goes_out_as_a_file_whatever_its_path(self):
        # A link to a template inside the HTML folder reaches the template's
        # file by another name: it is still no file to send as it is.
        html = os.path.join(self.srv.bin, "HTML")
        os.symlink("users.html", os.path.join(html, "alias.html"))
        self.addCleanup(os.remove, os.path.join(html, "alias.html"))
        # One sign-in at a time: the Viewer's first, then an administrator's.
        for who in ("viewer", "admin"):
            cookies = self.viewer if who == "viewer" else self.srv.login()
            for path in ("/alias.html", "/users.html/", "/users.html/.", "/USERS.html", "//alias.html"):
                with self.subTest(path=path, who=who):
                    r = self.srv.get(path, cookies=cookies)
                    self.assertEqual(r.status, 404, r.text[:200])
                    self.assertNotIn("#USERNAME#", r.text)
        # The page itself through its route, as ever.
        self.assertEqual(self.srv.get("//users.html", cookies=cookies).status, 200)

    def test_a_viewer_cannot_sign_in_past_its_role(self):
        # Cookies of an administrator's name with the Viewer's token pass no gate.
        forged = dict(self.viewer, LoginName="admin")
        r = self.srv.get("/licenses.html", cookies=forged)
        self.assertEqual((r.status, r.header("Location")), (302, "/login.html"))


class UserRoleTest(unittest.TestCase):
    """The role on the user form, and what it does to a signed-in user (with
    concurrent sessions, so that the administrator stays signed in)."""

    def setUp(self):
        self.srv = Server(env={"LS_SESSION_CONCURRENT": "true"})
        seed(self.srv)
        self.admin = self.srv.login()

    def tearDown(self):
        self.srv.close()

    def save(self, **fields):
        r = self.srv.post("/user_save.html", fields, cookies=self.admin)
        self.assertNotEqual(r.header("Location"), "/login.html")
        return r

    def role_rows(self, user_id):
        return [r["ROLE"] for r in self.srv.query(
            "SELECT ROLE FROM USER_ROLES WHERE USER_ID = ?", (user_id,))]

    def test_the_form_shows_and_stores_the_role(self):
        t = self.srv.get("/user_edit.html?id=%d" % VIEWER_ID, cookies=self.admin).text
        self.assertTrue(al.checkbox_checked(t, "USER_VIEWER"))
        t = self.srv.get("/user_edit.html?id=%d" % OTHER_ID, cookies=self.admin).text
        self.assertFalse(al.checkbox_checked(t, "USER_VIEWER"))
        other = self.srv.login("other", "opw")
        # Made a Viewer: its next request is refused a change.
        r = self.save(USER_ID=str(OTHER_ID), USER_NAME="other", USER_VIEWER="on")
        self.assertEqual(r.status, 302, r.text[:300])
        self.assertEqual(self.role_rows(OTHER_ID), ["Viewer"])
        r = self.srv.get("/computer_delete.html?id=PC-1", cookies=other)
        self.assertEqual(r.status, 403)
        # And back: an Administrator again, in the same session.
        r = self.save(USER_ID=str(OTHER_ID), USER_NAME="other")
        self.assertEqual(r.status, 302)
        self.assertEqual(self.role_rows(OTHER_ID), ["Administrator"])
        self.assertEqual(self.srv.get("/users.html", cookies=other).status, 200)
        # A new user marked Viewer signs in as one.
        r = self.save(USER_ID="-1", USER_NAME="newviewer", USER_PASSWORD="np", USER_VIEWER="on")
        self.assertEqual(r.status, 302, r.text[:300])
        new = self.srv.query("SELECT USER_ID FROM USERS WHERE USER_NAME = 'newviewer'")[0]
        self.assertEqual(self.role_rows(new["USER_ID"]), ["Viewer"])
        self.assertEqual(self.srv.get("/users.html", cookies=self.srv.login("newviewer", "np"))
                         .status, 403)
        # A new Administrator has no row at all.
        self.save(USER_ID="-1", USER_NAME="newadmin", USER_PASSWORD="np")
        new = self.srv.query("SELECT USER_ID FROM USERS WHERE USER_NAME = 'newadmin'")[0]
        self.assertEqual(self.role_rows(new["USER_ID"]), [])

    def test_a_form_without_the_box_keeps_the_stored_role(self):
        path = os.path.join(self.srv.bin, "HTML", "user_edit.html")
        with open(path, encoding="utf-8") as f:
            page = f.read()
        older = re.sub(r'\s*<div class="form-group row" id="roleRow">.*?</small>\s*</div>\s*</div>',
                       "", page, flags=re.S)
        self.assertNotIn("USER_VIEWER", older)
        with open(path, "w", encoding="utf-8") as f:
            f.write(older)
        r = self.save(USER_ID=str(VIEWER_ID), USER_NAME="viewer", USER_FIRST_NAME="V")
        self.assertEqual(r.status, 302, r.text[:300])
        self.assertEqual(self.role_rows(VIEWER_ID), ["Viewer"])
        r = self.srv.get("/user_edit.html?id=%d" % VIEWER_ID, cookies=self.admin)
        self.assertEqual(r.status, 200)
        self.assertNotIn("#USER_VIEWER#", r.text)

    def test_the_last_administrator_stays_one(self):
        self.srv.execute("UPDATE USERS SET USER_DISABLED = 1 WHERE USER_ID = ?", (OTHER_ID,))
        admin = self.srv.query("SELECT USER_ID FROM USERS WHERE USER_NAME = 'admin'")[0]["USER_ID"]
        before = snapshot(self.srv)
        for form in ({"USER_VIEWER": "on"}, {"USER_DISABLED": "on"}):
            with self.subTest(form):
                r = self.save(USER_ID=str(admin), USER_NAME="admin", **form)
                self.assertEqual(r.status, 500)
                self.assertIn("only enabled administrator", r.text)
        r = self.srv.get("/user_delete.html?id=%d" % admin, cookies=self.admin)
        self.assertEqual(r.status, 500)
        self.assertIn("only enabled administrator", r.text)
        self.assertEqual(snapshot(self.srv), before)
        # With another administrator enabled it may.
        self.srv.execute("UPDATE USERS SET USER_DISABLED = 0 WHERE USER_ID = ?", (OTHER_ID,))
        r = self.save(USER_ID=str(admin), USER_NAME="admin", USER_VIEWER="on")
        self.assertEqual(r.status, 302, r.text[:300])

    def test_deleting_a_user_deletes_its_role_and_ends_its_session(self):
        viewer = self.srv.login("viewer", "vpw")
        r = self.srv.get("/user_delete.html?id=%d" % VIEWER_ID, cookies=self.admin)
        self.assertEqual((r.status, r.header("Location")), (302, "users.html"))
        self.assertEqual(self.role_rows(VIEWER_ID), [])
        r = self.srv.get("/licenses.html", cookies=viewer)
        self.assertEqual((r.status, r.header("Location")), (302, "/login.html"))


class OlderDatabaseTest(unittest.TestCase):
    """A database of the version before roles gets USER_ROLES at start-up;
    lsctl migrate and backup take the roles along."""

    def test_the_role_table_is_added_and_copied(self):
        with Server(start=False) as srv:
            srv.execute("DROP TABLE USER_ROLES")
            srv.execute("UPDATE SCHEMA_VERSION SET VERSION = 2")
            srv.start()
            self.assertEqual(srv.get("/licenses.html", cookies=srv.login()).status, 200)
            self.assertEqual(srv.query("SELECT VERSION FROM SCHEMA_VERSION"), [{"VERSION": 7}])
            add_user(srv, VIEWER_ID, "viewer", "vpw", role="Viewer")
            self.assertEqual(srv.get("/users.html", cookies=srv.login("viewer", "vpw")).status, 403)
            srv.stop()
            copy = os.path.join(srv.tmp, "copy.db")
            srv.lsctl("migrate", "--from", srv.db_path, "--to", copy)
            backup = os.path.join(srv.tmp, "backup.db")
            srv.lsctl("backup", "--db", srv.db_path, backup)
            import sqlite3
            for path in (copy, backup):
                con = sqlite3.connect(path)
                try:
                    self.assertEqual(con.execute("SELECT USER_ID, ROLE FROM USER_ROLES").fetchall(),
                                     [(VIEWER_ID, "Viewer")], path)
                finally:
                    con.close()


class ConcurrentSessionsTest(unittest.TestCase):
    """[session] concurrent = true: a session per sign-in."""

    def setUp(self):
        self.srv = Server(env={"LS_SESSION_CONCURRENT": "true", "LS_SESSION_MAX_SESSIONS": "4"})
        seed(self.srv)

    def tearDown(self):
        self.srv.close()

    def passes(self, cookies):
        r = self.srv.get("/index.html", cookies=cookies)
        if r.status == 200:
            return True
        self.assertEqual((r.status, r.header("Location")), (302, "/login.html"))
        return False

    def test_several_people_and_browsers_stay_signed_in_with_their_own_roles(self):
        admin1, admin2 = self.srv.login(), self.srv.login()
        other, viewer = self.srv.login("other", "opw"), self.srv.login("viewer", "vpw")
        self.assertNotEqual(admin1["SessionToken"], admin2["SessionToken"])
        for cookies in (admin1, admin2, other, viewer):
            self.assertTrue(self.passes(cookies))
        self.assertEqual(self.srv.get("/users.html", cookies=other).status, 200)
        self.assertEqual(self.srv.get("/users.html", cookies=viewer).status, 403)
        # A token is its own user's only.
        self.assertFalse(self.passes(dict(viewer, LoginName="admin")))
        # A failed sign-in changes nobody's session.
        r = self.srv.post("/login.html", {"username": "admin", "password": "wrong"})
        self.assertEqual(r.header("Location"), "/login.html")
        self.assertTrue(all(self.passes(c) for c in (admin1, admin2, other, viewer)))

    def test_sign_out_and_a_new_password_end_every_session_of_that_user(self):
        a1, a2, other = self.srv.login(), self.srv.login(), self.srv.login("other", "opw")
        o2 = self.srv.login("other", "opw")
        # Sign-out in one browser: both of admin's sessions end, not other's.
        self.assertEqual(self.srv.get("/logout.html", cookies=a1).status, 302)
        self.assertFalse(self.passes(a1))
        self.assertFalse(self.passes(a2))
        self.assertTrue(self.passes(other) and self.passes(o2))
        # Other changes its own password: this browser goes on with a new token,
        # its other one ends.
        r = self.srv.post("/changemypassword.html", {"oldpassword": "opw", "newpassword1": "n2",
                                                     "newpassword2": "n2"}, cookies=other)
        self.assertEqual((r.status, r.header("Location")), (302, "/index.html"))
        renewed = dict(other, SessionToken=r.cookies()["SessionToken"])
        self.assertTrue(self.passes(renewed))
        self.assertFalse(self.passes(other))
        self.assertFalse(self.passes(o2))
        # An administrator sets another's password: all of that user's sessions end.
        admin = self.srv.login()
        v1, v2 = self.srv.login("viewer", "vpw"), self.srv.login("viewer", "vpw")
        r = self.srv.post("/changepassword.html", {"id": str(VIEWER_ID), "password": "x"},
                          cookies=admin)
        self.assertEqual(r.status, 302)
        self.assertFalse(self.passes(v1) or self.passes(v2))
        self.assertTrue(self.passes(admin) and self.passes(renewed))

    def test_disabling_or_deleting_a_user_ends_its_sessions(self):
        admin = self.srv.login()
        for change in ("disable", "delete"):
            with self.subTest(change):
                add_user(self.srv, 50, "temp", "tpw")
                t1, t2 = self.srv.login("temp", "tpw"), self.srv.login("temp", "tpw")
                if change == "disable":
                    r = self.srv.post("/user_save.html", {"USER_ID": "50", "USER_NAME": "temp",
                                                          "USER_DISABLED": "on"}, cookies=admin)
                else:
                    r = self.srv.get("/user_delete.html?id=50", cookies=admin)
                self.assertEqual(r.status, 302, r.text[:300])
                self.assertFalse(self.passes(t1) or self.passes(t2))
                self.assertTrue(self.passes(admin))
                self.srv.execute("DELETE FROM USERS WHERE USER_ID = 50")

    def test_the_store_is_bounded_and_the_oldest_unused_session_makes_room(self):
        first = self.srv.login()
        rest = [self.srv.login("other", "opw") for _ in range(3)]
        self.assertTrue(self.passes(first))  # used: the first of the others is now the oldest
        newest = self.srv.login("viewer", "vpw")
        self.assertFalse(self.passes(rest[0]))
        for cookies in [first, newest] + rest[1:]:
            self.assertTrue(self.passes(cookies))


class PostgresRolesTest(unittest.TestCase):
    """The role table over PostgreSQL: made by init-db, read at sign-in,
    written by the user form, deleted with its user."""

    @classmethod
    def setUpClass(cls):
        cls.pg = pgserver.PgServer().start()

    @classmethod
    def tearDownClass(cls):
        cls.pg.stop()

    def test_roles_over_postgres(self):
        conninfo = self.pg.create_database("ls_roles_%d" % os.getpid())
        dbname = conninfo.split("dbname=")[1].split()[0]
        sql = lambda text: self.pg.psql(text, dbname)  # noqa: E731
        with Server(with_db=False, start=False,
                    env={"LS_DATABASE_POSTGRES": conninfo, "LS_SESSION_CONCURRENT": "true"}) as srv:
            srv.lsctl("init-db", "--postgres", conninfo, "--password", ADMIN_PASSWORD)
            sql("INSERT INTO USERS (USER_ID, USER_NAME, USER_PASSWORD, USER_DISABLED) VALUES"
                " (%d, 'viewer', '%s', 0), (%d, 'other', '%s', 0)"
                % (VIEWER_ID, password_hash("vpw"), OTHER_ID, password_hash("opw")))
            sql("INSERT INTO USER_ROLES (USER_ID, ROLE) VALUES (%d, 'Viewer')" % VIEWER_ID)
            srv.start()
            admin, viewer = srv.login(), srv.login("viewer", "vpw")
            r = srv.post("/user_save.html", {"USER_ID": str(OTHER_ID), "USER_NAME": "other",
                                             "USER_VIEWER": "on"}, cookies=viewer)
            self.assertEqual(r.status, 403)
            self.assertEqual(sql("SELECT count(*) FROM USER_ROLES"), [["1"]])
            r = srv.post("/user_save.html", {"USER_ID": str(OTHER_ID), "USER_NAME": "other",
                                             "USER_VIEWER": "on"}, cookies=admin)
            self.assertEqual((r.status, r.header("Location")), (302, "users.html"))
            self.assertEqual(sql("SELECT ROLE FROM USER_ROLES WHERE USER_ID = %d" % OTHER_ID),
                             [["Viewer"]])
            self.assertEqual(srv.get("/users.html", cookies=srv.login("other", "opw")).status, 403)
            r = srv.get("/user_delete.html?id=%d" % VIEWER_ID, cookies=admin)
            self.assertEqual(r.status, 302)
            self.assertEqual(sql("SELECT USER_ID FROM USER_ROLES"), [[str(OTHER_ID)]])


class DefaultSessionTest(unittest.TestCase):
    """Without the setting: one remembered sign-in, whoever signs in."""

    def test_a_second_sign_in_ends_the_first_whatever_the_roles(self):
        with Server() as srv:
            seed(srv)
            admin = srv.login()
            viewer = srv.login("viewer", "vpw")
            r = srv.get("/index.html", cookies=admin)
            self.assertEqual((r.status, r.header("Location")), (302, "/login.html"))
            self.assertEqual(srv.get("/users.html", cookies=viewer).status, 403)
            admin = srv.login("admin", ADMIN_PASSWORD)
            self.assertEqual(srv.get("/users.html", cookies=admin).status, 200)
            r = srv.get("/index.html", cookies=viewer)
            self.assertEqual((r.status, r.header("Location")), (302, "/login.html"))


if __name__ == "__main__":
    unittest.main()
