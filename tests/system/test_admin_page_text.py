"""What the pages make of text: stored values that look like page markers are
shown as they are and survive a save of their form unchanged, and templates
saved in the Windows code page reach the browser as their characters."""
import datetime
import glob
import os
import re
import unittest

import adminlib as al
from lsharness import BIN_DIR, Server


def template_markers():
    """Every marker that a page template of the installation holds."""
    found = set()
    for path in glob.glob(os.path.join(BIN_DIR, "HTML", "*.html")):
        with open(path, encoding="latin-1") as f:
            found.update(re.findall(r"#[A-Za-z_]+#", f.read()))
    return sorted(found)


MARKERS = template_markers()
# Two markers with text between them, and one that is none (letter case).
PIECES = MARKERS + ["#USERNAME#x#TABLE#"]
EVERY_MARKER = "".join(PIECES)


def packed(limit, prefix_room=0):
    """The pieces joined into as few values of at most limit characters as
    can hold them (prefix_room left free in each); a piece longer than a
    value can be is left out."""
    room = limit - prefix_room
    values, current = [], ""
    for piece in PIECES:
        if len(piece) > room:
            continue
        if len(current) + len(piece) > room:
            values.append(current)
            current = ""
        current += piece
    return values + [current] if current else values


def without_stamps(row):
    return {k: v for k, v in row.items() if k not in ("CHANGED", "CHANGED_BY")}


class MarkersInStoredTextTest(unittest.TestCase):
    """A value holding markers of any page, through the licence endpoint or
    a form, is shown literally on every page that shows it, and saving its
    form unchanged stores the same values again."""

    @classmethod
    def setUpClass(cls):
        cls.srv = Server()
        cls.cookies = cls.srv.login()

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def assertShows(self, text, page_text, page):
        # The page itself would drown the message.
        self.assertTrue(text in page_text, "%s does not show %r" % (page, text))

    def get(self, path, cookies=None, **kw):
        r = self.srv.get(path, cookies=cookies or self.cookies, **kw)
        self.assertEqual(r.status, 200, path)
        return r.text

    def post(self, path, params):
        r = self.srv.post(path, params, cookies=self.cookies)
        self.assertEqual(r.status, 302, "%s: %s" % (path, r.text[:500]))

    def save_form_unchanged(self, edit_page, save_page, table, key, ident):
        """Opens the form, sends it back as it stands and returns the row
        before and after."""
        select = "SELECT * FROM %s WHERE %s = ?" % (table, key)
        before = self.srv.query(select, (ident,))
        count = len(self.srv.query("SELECT * FROM %s" % table))
        fields = al.form_fields(self.get(edit_page, query={"id": ident}))
        self.post(save_page, fields)
        self.assertEqual(len(self.srv.query("SELECT * FROM %s" % table)), count,
                         "the save wrote another row")
        after = self.srv.query(select, (ident,))
        self.assertEqual(len(before), 1)
        self.assertEqual([without_stamps(r) for r in after], [without_stamps(r) for r in before])
        return fields

    def test_licences(self):
        fields = {"PRODUCT_NAME": packed(250, 3), "LICENSE_TYPE": packed(250),
                  "REGISTRATION_NAME": packed(250)}
        rounds = max(len(v) for v in fields.values())
        soon = (datetime.datetime.now() + datetime.timedelta(days=10)).strftime("%Y-%m-%dT%H:%M:%S")
        saved = []
        for r in range(rounds):
            typed = {name: values[r % len(values)] for name, values in fields.items()}
            typed["PRODUCT_NAME"] = "p%d" % r + typed["PRODUCT_NAME"]
            typed.update(LICENSE_ID="-1", LICENSE_KEY=EVERY_MARKER, CONTROL=EVERY_MARKER,
                         NOTES=EVERY_MARKER, VALID_FROM="2026-01-01T00:00:00", VALID_TO=soon)
            self.post("/license_save.html", typed)
            row = self.srv.query("SELECT * FROM LICENSES ORDER BY rowid DESC LIMIT 1")[0]
            ident = row["LICENSE_ID"]
            for name in ("PRODUCT_NAME", "LICENSE_TYPE", "REGISTRATION_NAME", "NOTES"):
                self.assertEqual(row[name], typed[name], name)
            with self.subTest(round=r, page="form"):
                form = dict(self.save_form_unchanged("/license_edit.html", "/license_save.html",
                                                     "LICENSES", "LICENSE_ID", ident))
                for name in ("PRODUCT_NAME", "LICENSE_TYPE", "REGISTRATION_NAME", "LICENSE_KEY",
                             "CONTROL", "NOTES"):
                    self.assertEqual(form[name], typed[name], name)
            with self.subTest(round=r, page="usage"):
                text = self.get("/license_usage.html", query={"id": ident})
                self.assertShows(typed["PRODUCT_NAME"], text, "the usage page")
                self.assertShows(typed["REGISTRATION_NAME"], text, "the usage page")
            saved.append(typed)
        lists = {"/licenses.html": ("PRODUCT_NAME", "LICENSE_TYPE", "REGISTRATION_NAME"),
                 "/index.html": ("PRODUCT_NAME", "REGISTRATION_NAME")}
        for page, names in lists.items():
            text = self.get(page)
            for typed in saved:
                for name in names:
                    with self.subTest(page=page, value=typed[name]):
                        self.assertShows(typed[name], text, page)

    def test_computers_from_the_endpoint(self):
        self.post("/license_save.html", {"LICENSE_ID": "-1", "PRODUCT_NAME": "MarkedProduct",
                                         "VALID_TO": "2099-01-01T00:00:00"})
        ident = self.srv.query("SELECT LICENSE_ID FROM LICENSES WHERE PRODUCT_NAME = 'MarkedProduct'")[0]
        names, users = packed(80, 3), packed(30)
        computers = []
        for r in range(max(len(names), len(users))):
            computer, user = "c%d" % r + names[r % len(names)], users[r % len(users)]
            self.srv.lsctl("request", "--url", "http://127.0.0.1:%d" % self.srv.port,
                           "--computer", computer, "--user", user, "--product", "MarkedProduct")
            self.assertEqual(len(self.srv.query("SELECT * FROM COMPUTERS WHERE COMPUTER_NAME = ?",
                                                (computer,))), 1)
            computers.append((computer, user))
            with self.subTest(computer=computer, page="form"):
                # Notes holding every marker, then the form saved as it stands.
                fields = dict(al.form_fields(self.get("/computer_edit.html", query={"id": computer})))
                self.assertEqual(fields["COMPUTER_NAME"], computer)
                fields["NOTES"] = EVERY_MARKER
                self.post("/computer_save.html", fields)
                form = dict(self.save_form_unchanged("/computer_edit.html", "/computer_save.html",
                                                     "COMPUTERS", "COMPUTER_NAME", computer))
                self.assertEqual((form["COMPUTER_NAME"], form["NOTES"]), (computer, EVERY_MARKER))
        computers_page = self.get("/computers.html")
        usage_page = self.get("/license_usage.html", query={"id": ident["LICENSE_ID"]})
        for computer, user in computers:
            with self.subTest(computer=computer, page="lists"):
                self.assertShows("<td>%s</td>" % computer, computers_page, "computers.html")
                self.assertShows("<td>%s</td><td>%s</td>" % (computer, user), usage_page, "the usage page")

    def test_users(self):
        fields = {"USER_NAME": packed(100, 3), "USER_EMAIL": packed(100, 2),
                  "USER_TITLE": packed(15), "USER_FIRST_NAME": packed(100),
                  "USER_LAST_NAME": packed(100)}
        rounds = max(len(v) for v in fields.values())
        saved = []
        for r in range(rounds):
            typed = {name: values[r % len(values)] for name, values in fields.items()}
            typed["USER_NAME"] = "u%d" % r + typed["USER_NAME"]
            typed["USER_EMAIL"] += "@x"
            self.post("/user_save.html", dict(typed, USER_ID="-1", USER_PASSWORD="pw"))
            row = self.srv.query("SELECT * FROM USERS ORDER BY rowid DESC LIMIT 1")[0]
            for name in fields:
                self.assertEqual(row[name], typed[name], name)
            ident = row["USER_ID"]
            with self.subTest(round=r, page="form"):
                form = dict(self.save_form_unchanged("/user_edit.html", "/user_save.html",
                                                     "USERS", "USER_ID", ident))
                for name in fields:
                    self.assertEqual(form[name], typed[name], name)
            with self.subTest(round=r, page="password"):
                text = self.get("/changepassword.html", query={"id": ident})
                for name in ("USER_NAME", "USER_FIRST_NAME", "USER_LAST_NAME"):
                    self.assertShows(typed[name], text, "changepassword.html")
            saved.append(typed)
        users_page = self.get("/users.html")
        for typed in saved:
            for name in ("USER_NAME", "USER_EMAIL", "USER_FIRST_NAME", "USER_LAST_NAME"):
                with self.subTest(page="users.html", value=typed[name]):
                    self.assertShows("<td>%s</td>" % typed[name], users_page, "users.html")
        # Signed in under such a name, every page names the user as stored.
        for typed in saved[:len(fields["USER_NAME"])]:
            cookies = self.srv.login(typed["USER_NAME"], "pw")
            for page in ("/index.html", "/licenses.html", "/computers.html", "/users.html",
                         "/changemypassword.html"):
                with self.subTest(user=typed["USER_NAME"], page=page):
                    self.assertEqual(al.span(self.get(page, cookies=cookies), "signedInUser"),
                                     typed["USER_NAME"])


class TemplateCodePageTest(unittest.TestCase):
    """A template that is not UTF-8 is read as Windows-1252, as an old
    installation's customised templates are written; UTF-8 ones stay so."""

    def test_windows_1252_and_utf8_templates(self):
        with Server() as srv:
            cookies = srv.login()
            cases = [
                # template, its added bytes, what the page sends (ISO-8859-1)
                ("licenses.html", b"Caf\xe9 \x80 \x93q\x94", b"Caf\xe9 &#8364; &#8220;q&#8221;"),
                ("users.html", "Caf\u00e9 \u20ac".encode("utf-8"), b"Caf\xe9 &#8364;"),
                ("login.html", b"Gr\xfc\xdfe", b"Gr\xfc\xdfe"),
            ]
            for name, added, sent in cases:
                with self.subTest(template=name):
                    path = os.path.join(srv.bin, "HTML", name)
                    with open(path, "rb") as f:
                        original = f.read()
                    with open(path, "wb") as f:
                        f.write(re.sub(rb"<body[^>]*>", lambda m: m.group(0) + b'<p id="cp">' + added + b"</p>",
                                       original, count=1))
                    r = srv.get("/" + name, cookies=cookies)
                    self.assertEqual(r.status, 200)
                    self.assertIn(b'<p id="cp">' + sent + b"</p>", r.body)
                    self.assertNotIn(b"&#65533;", r.body)


if __name__ == "__main__":
    unittest.main()
