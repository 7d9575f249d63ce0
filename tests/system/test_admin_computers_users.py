"""The computer and user pages: list, form, save and delete, over the real
server and database."""
import contextlib
import os
import re
import unittest

import adminlib as al
from lsharness import Server, password_hash

COMPUTER_COLUMNS = [("COMPUTER_NAME", "Computer"), ("COMPUTER_DISABLED", "Disabled"),
                    ("NUMBER_OF_REQUESTS", "Number of Requests"),
                    ("LATEST_REQUEST_DATE", "Latest Request Date"), ("CREATED_BY", "Created By"),
                    ("CREATED", "Created")]
USER_COLUMNS = [("ID", "ID"), ("USER_NAME", "User Name"), ("USER_EMAIL", "EMail"),
                ("USER_FIRST_NAME", "First Name"), ("USER_LAST_NAME", "Last Name"),
                ("LAST_LOGGED_IN", "Last Logged In"), ("CREATED", "Created"),
                ("CREATED_BY", "Created By"), ("CHANGED", "Changed"), ("CHANGED_BY", "Changed By")]
CONVERSION = "'%s' is not a valid integer value for Integer type"


def computer_menu(encoded_name):
    return al.menu([al.link("computer_edit.html", encoded_name, "View"),
                    al.link("computer_delete.html", encoded_name, "Delete", delete=True)])


def user_menu(ident):
    return al.menu([al.link("user_edit.html", ident, "View"),
                    al.link("changepassword.html", ident, "Change Password"),
                    al.link("user_delete.html", ident, "Delete", delete=True)])


@contextlib.contextmanager
def without_check_box(srv, template, name):
    """The installation's template with the check box of that name taken out."""
    path = os.path.join(srv.bin, "HTML", template)
    with open(path, "rb") as f:
        original = f.read()
    changed = re.sub(rb'<input type="checkbox"[^>]*name="%s"[^>]*>' % name.encode(), b"", original)
    assert changed != original
    try:
        with open(path, "wb") as f:
            f.write(changed)
        yield
    finally:
        with open(path, "wb") as f:
            f.write(original)


class PagesTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = Server()

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def setUp(self):
        self.cookies = self.srv.login()

    def get(self, path, **kw):
        return self.srv.get(path, cookies=self.cookies, **kw)

    def post(self, path, params):
        return self.srv.post(path, params, cookies=self.cookies)


class ComputerPagesTest(PagesTestCase):
    def computers(self):
        return {c["COMPUTER_NAME"]: c for c in self.srv.query("SELECT * FROM COMPUTERS")}

    def add(self, name, disabled=None, requests=None, latest=None, created=None, created_by=None,
            notes=None):
        self.srv.execute(
            "INSERT INTO COMPUTERS (COMPUTER_NAME, COMPUTER_DISABLED, NUMBER_OF_REQUESTS,"
            " LATEST_REQUEST_DATE, CREATED, CREATED_BY, NOTES) VALUES (?, ?, ?, ?, ?, ?, ?)",
            (name, disabled, requests, latest, created, created_by, notes))

    def test_list_markup_and_links(self):
        self.srv.execute("DELETE FROM COMPUTERS")
        self.assertEqual(al.the_table(self.get("/computers.html").text),
                         al.header(COMPUTER_COLUMNS) + "</tbody></table>")
        self.add("PC1", 1, 5, "2026-02-02 10:00:00.000", "2026-01-01 09:08:07.000", "svc")
        self.add("a&b c#d+e%f'g", 0)
        self.add("<i>", None)
        self.add("PC9", 2)
        r = self.get("/computers.html")
        self.assertEqual(r.status, 200)
        self.assertIn("function checkDelete()", r.text)
        expected = (al.header(COMPUTER_COLUMNS)
                    + "<tr>" + al.cells(["PC1", "Yes", "5", "2026-02-02 10:00:00", "svc", "2026-01-01 09:08:07"])
                    + computer_menu("PC1") + "</tr>"
                    + "<tr>" + al.cells(["a&amp;b c#d+e%f'g", "No", "", "", "", ""])
                    + computer_menu("a%26b%20c%23d%2Be%25f%27g") + "</tr>"
                    + "<tr>" + al.cells(["&lt;i&gt;", "No", "", "", "", ""]) + computer_menu("%3Ci%3E") + "</tr>"
                    + "<tr>" + al.cells(["PC9", "No", "", "", "", ""]) + computer_menu("PC9") + "</tr>"
                    + "</tbody></table>")
        self.assertEqual(al.the_table(r.text), expected)
        # Every link names its own computer, whatever the name holds.
        for href in al.hrefs(al.the_table(r.text)):
            if href.startswith("computer_edit.html"):
                name = al.query_id(href)
                page = self.get("/" + href).text
                self.assertEqual(al.field_value(page, "COMPUTER_NAME"), name)

    def test_form_values_and_check_box(self):
        self.add("F1", 1, created="2026-01-01 00:00:00.000", created_by="svc", notes="line\r\n<b>x</b>")
        self.add("F0", 0)
        self.add("FN", None)
        cases = [("F1", True, "Edit"), ("F0", False, "Edit"), ("FN", False, "Edit"),
                 ("-1", False, "Add"), ("nobody", False, "Edit")]
        for ident, checked, action in cases:
            with self.subTest(ident=ident):
                t = self.get("/computer_edit.html", query={"id": ident}).text
                self.assertEqual(al.span(t, "action"), action)
                self.assertEqual(al.checkbox_checked(t, "COMPUTER_DISABLED"), checked)
                self.assertEqual(al.field_value(t, "COMPUTER_NAME"),
                                 ident if ident.startswith("F") else "")
                self.assertIn('action="computer_save.html" method="POST" accept-charset="UTF-8"', t)
                self.assertNotRegex(t, r"#[A-Z_]+#")
        t = self.get("/computer_edit.html", query={"id": "F1"}).text
        self.assertEqual(al.textarea_value(t, "NOTES"), "line\r\n<b>x</b>")
        self.assertNotIn("<b>x", t)
        self.assertEqual((al.span(t, "created"), al.span(t, "createdBy")), ("2026-01-01", "svc"))

    def test_save_new_and_existing(self):
        r = self.post("/computer_save.html", {"COMPUTER_NAME": "NEW1", "COMPUTER_DISABLED": "on",
                                              "NOTES": "n1"})
        self.assertEqual((r.status, r.header("Location")), (302, "computers.html"))
        c = self.computers()["NEW1"]
        self.assertEqual((c["COMPUTER_DISABLED"], c["NOTES"], c["CREATED_BY"], c["CHANGED_BY"]),
                         (1, "n1", "admin", "admin"))
        self.assertEqual(c["CREATED"], c["CHANGED"])
        self.assertIsNone(c["NUMBER_OF_REQUESTS"])
        self.assertIsNone(c["LATEST_REQUEST_DATE"])

        self.add("OLD1", 1, 7, "2026-02-02 10:00:00.000", "2025-01-01 00:00:00.000", "svc")
        for value, stored in (("ON", 0), (None, 0), ("on", 1), ("1", 0), ("on ", 0)):
            with self.subTest(disabled=value):
                params = {"COMPUTER_NAME": "OLD1", "NOTES": "n2"}
                if value is not None:
                    params["COMPUTER_DISABLED"] = value
                self.assertEqual(self.post("/computer_save.html", params).status, 302)
                c = self.computers()["OLD1"]
                self.assertEqual(c["COMPUTER_DISABLED"], stored)
                self.assertEqual((c["NUMBER_OF_REQUESTS"], c["LATEST_REQUEST_DATE"], c["CREATED"], c["CREATED_BY"]),
                                 (7, "2026-02-02 10:00:00.000", "2025-01-01 00:00:00.000", "svc"))
                self.assertEqual((c["NOTES"], c["CHANGED_BY"]), ("n2", "admin"))
                self.assertIsNotNone(c["CHANGED"])

    def test_missing_creator_is_stamped_and_rename_writes_the_new_name(self):
        self.add("NOCREATOR", 0, 3, created="1999-01-01 00:00:00.000", created_by="")
        self.post("/computer_save.html", {"COMPUTER_NAME": "NOCREATOR"})
        c = self.computers()["NOCREATOR"]
        self.assertEqual(c["CREATED_BY"], "admin")
        self.assertNotEqual(c["CREATED"], "1999-01-01 00:00:00.000")
        self.assertEqual(c["NUMBER_OF_REQUESTS"], 3)

        self.add("RENAME_ME", 1, 4, created_by="svc")
        self.post("/computer_save.html", {"COMPUTER_NAME": "RENAMED", "NOTES": "moved"})
        all_ = self.computers()
        self.assertEqual(all_["RENAME_ME"]["COMPUTER_DISABLED"], 1)
        self.assertEqual(all_["RENAME_ME"]["CREATED_BY"], "svc")
        self.assertEqual(all_["RENAMED"]["NOTES"], "moved")
        self.assertIsNone(all_["RENAMED"]["NUMBER_OF_REQUESTS"])

    def test_minus_one_is_refused_with_the_form_as_typed(self):
        self.add("-1", 0, created_by="svc")
        before = self.srv.query("SELECT * FROM COMPUTERS ORDER BY rowid")
        r = self.post("/computer_save.html", {"COMPUTER_NAME": "-1", "COMPUTER_DISABLED": "on",
                                              "NOTES": "typed #NOTES# <b>"})
        self.assertEqual(r.status, 422, r.text[:300])
        self.assertIn("cannot be the name of a computer", r.text)
        self.assertIn('data-field="COMPUTER_NAME"', r.text)
        self.assertIn("Nothing was saved.", r.text)
        self.assertEqual(al.field_value(r.text, "COMPUTER_NAME"), "-1")
        self.assertTrue(al.checkbox_checked(r.text, "COMPUTER_DISABLED"))
        self.assertEqual(al.textarea_value(r.text, "NOTES"), "typed #NOTES# <b>")
        self.assertEqual(al.structure_problems(r.text), [])
        self.assertEqual(self.srv.query("SELECT * FROM COMPUTERS ORDER BY rowid"), before)

    def test_fields_the_form_does_not_send_keep_their_values(self):
        self.add("KEEPS", 1, 2, created_by="svc", notes="stored notes")
        self.assertEqual(self.post("/computer_save.html", {"COMPUTER_NAME": "KEEPS", "COMPUTER_DISABLED": "on"}).status, 302)
        c = self.computers()["KEEPS"]
        self.assertEqual((c["NOTES"], c["COMPUTER_DISABLED"], c["NUMBER_OF_REQUESTS"]), ("stored notes", 1, 2))
        # The form shows the check box: a box left out is one left unticked.
        self.assertEqual(self.post("/computer_save.html", {"COMPUTER_NAME": "KEEPS"}).status, 302)
        c = self.computers()["KEEPS"]
        self.assertEqual((c["NOTES"], c["COMPUTER_DISABLED"]), ("stored notes", 0))
        # A form of one's own without the check box leaves it as it is.
        self.srv.execute("UPDATE COMPUTERS SET COMPUTER_DISABLED = 1 WHERE COMPUTER_NAME = 'KEEPS'")
        with without_check_box(self.srv, "computer_edit.html", "COMPUTER_DISABLED"):
            self.assertNotIn('name="COMPUTER_DISABLED"', self.get("/computer_edit.html", query={"id": "KEEPS"}).text)
            self.assertEqual(self.post("/computer_save.html", {"COMPUTER_NAME": "KEEPS", "NOTES": "n"}).status, 302)
            c = self.computers()["KEEPS"]
            self.assertEqual((c["NOTES"], c["COMPUTER_DISABLED"]), ("n", 1))

    def test_delete(self):
        self.add("O'Brien PC", 0)
        self.add("KEEP", 0)
        self.srv.execute("INSERT INTO LICENSE_ALLOCATION (LICENSE_ID, LICENSE_ALOCATION_ID, COMPUTER_NAME)"
                         " VALUES (1, 77, 'O''Brien PC')")
        r = self.get("/computer_delete.html", query={"id": "O'Brien PC"})
        self.assertEqual((r.status, r.header("Location")), (302, "computers.html"))
        names = self.computers()
        self.assertNotIn("O'Brien PC", names)
        self.assertIn("KEEP", names)
        self.assertEqual(len(self.srv.query("SELECT * FROM LICENSE_ALLOCATION WHERE LICENSE_ALOCATION_ID = 77")), 1)
        before = self.srv.query("SELECT * FROM COMPUTERS ORDER BY rowid")
        r = self.get("/computer_delete.html", query={"id": "nobody"})
        self.assertEqual((r.status, r.header("Location")), (302, "computers.html"))
        self.assertEqual(self.srv.query("SELECT * FROM COMPUTERS ORDER BY rowid"), before)

    def test_markers_in_stored_values_stay_text_on_the_form(self):
        # A value is never searched for markers, whichever are filled after it.
        notes = "#CREATED# #COMPUTER_NAME# #CHANGED_BY# #USERNAME#"
        self.add("MARK", 0, created="2026-04-05 06:07:08.000", created_by="svc", notes=notes)
        self.srv.execute("UPDATE COMPUTERS SET CHANGED_BY = '<x>' WHERE COMPUTER_NAME = 'MARK'")
        t = self.get("/computer_edit.html", query={"id": "MARK"}).text
        self.assertEqual(al.textarea_value(t, "NOTES"), notes)
        self.assertEqual(al.span(t, "created"), "2026-04-05 06:07:08")
        self.assertNotIn("<x>", t)


class UserPagesTest(PagesTestCase):
    def users(self):
        return {u["USER_ID"]: u for u in self.srv.query("SELECT * FROM USERS")}

    def add(self, user_id, name, **cols):
        cols.update({"USER_ID": user_id, "USER_NAME": name})
        names = ", ".join(cols)
        self.srv.execute("INSERT INTO USERS (%s) VALUES (%s)" % (names, ", ".join("?" * len(cols))),
                         tuple(cols.values()))

    def save(self, **params):
        return self.post("/user_save.html", params)

    def test_list_markup(self):
        # The signed-in admin must stay (a session ends with its account);
        # its row gets fixed values so the whole table can be compared.
        admin = self.srv.query("SELECT * FROM USERS WHERE USER_NAME = 'admin'")[0]
        self.addCleanup(self.srv.execute, "UPDATE USERS SET %s WHERE USER_NAME = 'admin'" % (
            ", ".join("%s = ?" % k for k in admin)), tuple(admin.values()))
        self.srv.execute("DELETE FROM USERS WHERE USER_NAME <> 'admin'")
        self.srv.execute("UPDATE USERS SET USER_EMAIL = NULL, USER_FIRST_NAME = NULL,"
                         " USER_LAST_NAME = NULL, LAST_LOGGED_IN = NULL, CREATED = NULL,"
                         " CREATED_BY = NULL, CHANGED = NULL, CHANGED_BY = NULL"
                         " WHERE USER_NAME = 'admin'")
        admin_id = admin["USER_ID"]
        admin_row = ("<tr>" + al.cells([str(admin_id), "admin"] + [""] * 8)
                     + user_menu(admin_id) + "</tr>")
        self.assertEqual(al.the_table(self.get("/users.html").text),
                         al.header(USER_COLUMNS) + admin_row + "</tbody></table>")
        self.add(3, "ann", USER_EMAIL="a@x", USER_FIRST_NAME="Ann", USER_LAST_NAME="O'Neil <x>",
                 LAST_LOGGED_IN="2026-01-02 03:04:05", CREATED="2025-01-01 00:00:00.000", CREATED_BY="seed",
                 CHANGED="2025-02-02 02:02:02.000", CHANGED_BY="seed2", USER_PASSWORD="secretdigest",
                 USER_COMPANY="HiddenCo")
        self.add(4, "")
        r = self.get("/users.html")
        self.assertEqual(r.status, 200)
        self.assertIn("function checkDelete()", r.text)
        expected = (al.header(USER_COLUMNS) + admin_row
                    + "<tr>" + al.cells(["3", "ann", "a@x", "Ann", "O'Neil &lt;x&gt;", "2026-01-02 03:04:05",
                                         "2025-01-01", "seed", "2025-02-02 02:02:02", "seed2"])
                    + user_menu(3) + "</tr>"
                    + "<tr>" + al.cells(["4"] + [""] * 9) + user_menu(4) + "</tr>"
                    + "</tbody></table>")
        self.assertEqual(al.the_table(r.text), expected)
        self.assertNotIn("secretdigest", r.text)
        self.assertNotIn("HiddenCo", r.text)

    def test_form(self):
        self.add(20, "eve", USER_EMAIL="e@x", USER_TITLE="Dr", USER_FIRST_NAME="Eve", USER_LAST_NAME="L",
                 USER_DISABLED=1, CREATED="2025-01-01 00:00:00.000", CREATED_BY="seed")
        self.add(21, "zed", USER_DISABLED=0)
        self.add(22, "nul", USER_DISABLED=None)
        cases = [("20", "eve", True, "Edit"), ("21", "zed", False, "Edit"), ("22", "nul", False, "Edit"),
                 ("-1", "", False, "Add"), ("4711", "", False, "Edit"), ("0x14", "eve", True, "Edit")]
        for ident, name, checked, action in cases:
            with self.subTest(ident=ident):
                r = self.get("/user_edit.html", query={"id": ident})
                self.assertEqual(r.status, 200)
                t = r.text
                self.assertEqual(al.span(t, "action"), action)
                self.assertEqual(al.field_value(t, "USER_ID"), ident)
                self.assertEqual(al.field_value(t, "USER_NAME"), name)
                self.assertEqual(al.checkbox_checked(t, "USER_DISABLED"), checked)
                self.assertIn('action="user_save.html" method="POST" accept-charset="UTF-8"', t)
                self.assertIn('name="USER_PASSWORD"', t)
                self.assertNotRegex(t, r"#[A-Z_]+#")
        t = self.get("/user_edit.html", query={"id": "20"}).text
        self.assertEqual([al.field_value(t, n) for n in ("USER_EMAIL", "USER_TITLE", "USER_FIRST_NAME",
                                                         "USER_LAST_NAME")], ["e@x", "Dr", "Eve", "L"])
        self.assertEqual((al.span(t, "created"), al.span(t, "createdBy")), ("2025-01-01", "seed"))
        for ident in ("abc", "", "20 "):
            with self.subTest(bad=ident):
                r = self.get("/user_edit.html", query={"id": ident})
                self.assertEqual(r.status, 500)
                self.assertIn(CONVERSION % ident, r.text)

    def test_save_new_users(self):
        before = al.counter(self.srv)
        r = self.save(USER_ID="-1", USER_NAME="dup", USER_PASSWORD="p\u00e9", USER_EMAIL="d@x",
                      USER_TITLE="T" * 20, USER_FIRST_NAME="F", USER_LAST_NAME="L", USER_DISABLED="on")
        self.assertEqual((r.status, r.header("Location")), (302, "users.html"))
        first = self.users()[before + 1]
        self.assertEqual(al.counter(self.srv), before + 1)
        self.assertEqual((first["USER_NAME"], first["USER_EMAIL"], first["USER_TITLE"], first["USER_FIRST_NAME"],
                          first["USER_LAST_NAME"], first["USER_DISABLED"]),
                         ("dup", "d@x", "T" * 15, "F", "L", 1))
        self.assertEqual(first["USER_PASSWORD"], password_hash("p\u00e9"))
        self.assertEqual((first["CREATED_BY"], first["CHANGED_BY"]), ("admin", "admin"))
        self.assertEqual(first["CREATED"], first["CHANGED"])
        self.assertIsNone(first["LAST_LOGGED_IN"])
        r = self.save(USER_ID="-1", USER_NAME="second", USER_PASSWORD="p", USER_DISABLED="On")
        self.assertEqual(r.status, 302)
        # Disabled only for exactly "on".
        self.assertEqual(self.users()[before + 2]["USER_DISABLED"], 0)

    def test_refused_forms_show_the_form_and_store_nothing(self):
        self.add(70, "Taken", USER_PASSWORD=password_hash("t"), USER_DISABLED=1, CREATED_BY="seed")
        self.add(71, "other", USER_PASSWORD=password_hash("o"), CREATED_BY="seed")
        before, counter = self.users(), al.counter(self.srv)
        cases = [
            # label, form, reason, field
            ("empty name", dict(USER_ID="-1", USER_NAME="", USER_PASSWORD="p"), "A user name is required", "USER_NAME"),
            ("blank name", dict(USER_ID="-1", USER_NAME="  ", USER_PASSWORD="p"), "A user name is required", "USER_NAME"),
            ("name taken, other case, disabled user", dict(USER_ID="-1", USER_NAME="tAKEN", USER_PASSWORD="p"),
             'Another user is already called &quot;tAKEN&quot;', "USER_NAME"),
            ("rename to a taken name", dict(USER_ID="71", USER_NAME="TAKEN"), "Another user is already called", "USER_NAME"),
            ("no password for a new user", dict(USER_ID="-1", USER_NAME="fresh", USER_PASSWORD=""),
             "A new user needs a password", "USER_PASSWORD"),
            ("malformed e-mail", dict(USER_ID="-1", USER_NAME="fresh", USER_PASSWORD="p", USER_EMAIL="fresh at x"),
             "'fresh at x' does not look like an e-mail address", "USER_EMAIL"),
            ("e-mail without a local part", dict(USER_ID="71", USER_NAME="other", USER_EMAIL="@x.org"),
             "does not look like an e-mail address", "USER_EMAIL"),
        ]
        for label, params, reason, field in cases:
            with self.subTest(label):
                params = dict(params, USER_FIRST_NAME="Fi#USER_NAME#rst", USER_DISABLED="on")
                r = self.save(**params)
                self.assertEqual(r.status, 422, r.text[:300])
                self.assertIn(reason, r.text)
                self.assertIn('data-field="%s"' % field, r.text)
                self.assertEqual(al.field_value(r.text, "USER_NAME"), params["USER_NAME"])
                self.assertEqual(al.field_value(r.text, "USER_FIRST_NAME"), "Fi#USER_NAME#rst")
                self.assertEqual(al.field_value(r.text, "USER_EMAIL"), params.get("USER_EMAIL", ""))
                self.assertEqual(al.field_value(r.text, "USER_ID"), params["USER_ID"])
                self.assertTrue(al.checkbox_checked(r.text, "USER_DISABLED"))
                # A password is never sent back.
                self.assertNotIn('value="p"', r.text)
                self.assertNotRegex(r.text, r"#[A-Z_]+#")
                self.assertEqual(self.users(), before)
                self.assertEqual(al.counter(self.srv), counter)
        # Keeping one's own name, in another letter case, is no clash.
        r = self.save(USER_ID="71", USER_NAME="OTHER", USER_EMAIL="o.ther+tag@mail.example-host.org")
        self.assertEqual(r.status, 302)
        self.assertEqual(self.users()[71]["USER_NAME"], "OTHER")

    def test_save_existing_user(self):
        self.add(30, "old", USER_PASSWORD=password_hash("keep"), CREATED="2025-01-01 00:00:00.000",
                 CREATED_BY="seed", LAST_LOGGED_IN="2025-06-06 06:06:06", USER_COMPANY="Co", MENU_ID=9,
                 USER_DISABLED=1)
        before = al.counter(self.srv)
        for value, stored in (("On", 0), ("1", 0), (None, 0), ("on", 1)):
            with self.subTest(disabled=value):
                params = {"USER_ID": "30", "USER_NAME": "renamed", "USER_PASSWORD": "ignored",
                          "USER_EMAIL": "n@x", "USER_LAST_NAME": "#CREATED#"}
                if value is not None:
                    params["USER_DISABLED"] = value
                self.assertEqual(self.save(**params).status, 302)
                u = self.users()[30]
                self.assertEqual(u["USER_DISABLED"], stored)
                self.assertEqual((u["USER_NAME"], u["USER_EMAIL"], u["USER_LAST_NAME"]),
                                 ("renamed", "n@x", "#CREATED#"))
                self.assertEqual((u["USER_PASSWORD"], u["CREATED"], u["CREATED_BY"], u["LAST_LOGGED_IN"],
                                  u["USER_COMPANY"], u["MENU_ID"]),
                                 (password_hash("keep"), "2025-01-01 00:00:00.000", "seed",
                                  "2025-06-06 06:06:06", "Co", 9))
                self.assertEqual(u["CHANGED_BY"], "admin")
        self.assertEqual(len([u for u in self.users().values() if u["USER_ID"] == 30]), 1)
        self.assertEqual(al.counter(self.srv), before)
        # The last name holding "#CREATED#" shows as stored, not the creation date.
        t = self.get("/user_edit.html", query={"id": "30"}).text
        self.assertEqual(al.field_value(t, "USER_LAST_NAME"), "#CREATED#")

    def test_fields_the_form_does_not_send_keep_their_values(self):
        stored = {"USER_NAME": "keeper", "USER_EMAIL": "k@x", "USER_TITLE": "Dr", "USER_FIRST_NAME": "Kee",
                  "USER_LAST_NAME": "Per"}
        sent = {"USER_NAME": "keeper2", "USER_EMAIL": "k2@x", "USER_TITLE": "Prof", "USER_FIRST_NAME": "K2",
                "USER_LAST_NAME": "P2"}
        self.add(80, "keeper", USER_PASSWORD=password_hash("k"), CREATED_BY="seed")
        cases = [("without " + k, [k]) for k in sent] + [("nothing but the identifier", list(sent))]
        for label, left_out in cases:
            with self.subTest(label):
                self.srv.execute("UPDATE USERS SET %s, USER_DISABLED = 1 WHERE USER_ID = 80"
                                 % ", ".join("%s = ?" % k for k in stored), tuple(stored.values()))
                params = {k: v for k, v in sent.items() if k not in left_out}
                r = self.save(USER_ID="80", USER_DISABLED="on", **params)
                self.assertEqual((r.status, r.header("Location")), (302, "users.html"), r.text[:300])
                u = self.users()[80]
                for column in sent:
                    self.assertEqual(u[column], stored[column] if column in left_out else sent[column], column)
                self.assertEqual((u["USER_DISABLED"], u["USER_PASSWORD"]), (1, password_hash("k")))
        # The form shows the check box: a box left out is one left unticked.
        self.assertEqual(self.save(USER_ID="80").status, 302)
        self.assertEqual(self.users()[80]["USER_DISABLED"], 0)
        # A form of one's own without the check box leaves it as it is.
        self.srv.execute("UPDATE USERS SET USER_DISABLED = 1 WHERE USER_ID = 80")
        with without_check_box(self.srv, "user_edit.html", "USER_DISABLED"):
            self.assertEqual(self.save(USER_ID="80", USER_TITLE="T").status, 302)
            u = self.users()[80]
            self.assertEqual((u["USER_TITLE"], u["USER_DISABLED"]), ("T", 1))

    def test_refused_saves_store_nothing(self):
        before, counter = self.users(), al.counter(self.srv)
        cases = [("no such user", "4711", "p", "No user has the identifier 4711"),
                 ("not a number", "abc", "p", CONVERSION % "abc"),
                 ("empty", "", "p", CONVERSION % ""),
                 ("too long password", "-1", "x" * 65536, "too long")]
        for label, ident, pw, message in cases:
            with self.subTest(label):
                r = self.save(USER_ID=ident, USER_NAME="never", USER_PASSWORD=pw)
                self.assertEqual(r.status, 500)
                self.assertIn(message, r.text)
                self.assertEqual(self.users(), before)
                self.assertEqual(al.counter(self.srv), counter)

    def test_escaping_on_the_form(self):
        self.add(40, '"><script>x</script>', USER_EMAIL="#USER_NAME#", USER_FIRST_NAME="#USER_EMAIL#")
        t = self.get("/user_edit.html", query={"id": "40"}).text
        self.assertNotIn("<script>x", t)
        self.assertEqual(al.field_value(t, "USER_NAME"), '"><script>x</script>')
        # The e-mail is filled before the name, and still shows its marker as text.
        self.assertEqual(al.field_value(t, "USER_EMAIL"), "#USER_NAME#")
        self.assertEqual(al.field_value(t, "USER_FIRST_NAME"), "#USER_EMAIL#")

    def test_delete(self):
        self.add(50, "gone")
        self.add(51, "stays")
        r = self.get("/user_delete.html", query={"id": "50"})
        self.assertEqual((r.status, r.header("Location")), (302, "users.html"))
        self.assertNotIn(50, self.users())
        self.assertIn(51, self.users())
        before = self.users()
        for ident, status in (("4711", 302), ("abc", 500), ("", 500)):
            with self.subTest(ident=ident):
                r = self.get("/user_delete.html", query={"id": ident})
                self.assertEqual(r.status, status)
                self.assertEqual(self.users(), before)

    def test_deleting_the_signed_in_user_ends_the_sign_in(self):
        self.add(60, "temp", USER_PASSWORD=password_hash("t"), USER_DISABLED=0)
        cookies = self.srv.login("temp", "t")
        r = self.srv.get("/user_delete.html", query={"id": "60"}, cookies=cookies)
        self.assertEqual(r.status, 302)
        r = self.srv.get("/users.html", cookies=cookies)
        self.assertEqual((r.status, r.header("Location")), (302, "/login.html"))
        r = self.srv.post("/login.html", {"username": "temp", "password": "t"})
        self.assertEqual(r.header("Location"), "/login.html")


class PageStructureTest(unittest.TestCase):
    def test_every_page_is_well_formed_and_links_its_assets(self):
        with Server() as srv:
            cookies = srv.login()
            srv.execute("INSERT INTO LICENSES (LICENSE_ID, PRODUCT_NAME, NOTES) VALUES (5, 'P', 'n')")
            srv.execute("INSERT INTO LICENSE_ALLOCATION (LICENSE_ID, LICENSE_ALOCATION_ID) VALUES (5, 1)")
            srv.execute("INSERT INTO COMPUTERS (COMPUTER_NAME, COMPUTER_DISABLED) VALUES ('PC', 1)")
            pages = ["/index.html", "/licenses.html", "/license_edit.html?id=5", "/license_edit.html?id=-1",
                     "/license_usage.html?id=5", "/computers.html", "/computer_edit.html?id=PC",
                     "/computer_edit.html?id=-1", "/users.html", "/user_edit.html?id=1",
                     "/user_edit.html?id=-1", "/changemypassword.html", "/changepassword.html?id=1"]
            for page in pages:
                with self.subTest(page=page):
                    r = srv.get(page, cookies=cookies)
                    self.assertEqual(r.status, 200)
                    self.assertEqual(al.structure_problems(r.text), [])
                    self.assertNotRegex(r.text, r"#[A-Z_]+#")
                    # Every page a signed-in user sees links the lists, the password page and sign-out.
                    for target in ("/licenses.html", "/computers.html", "/users.html",
                                   "/changemypassword.html", "/logout.html"):
                        self.assertIn('href="%s"' % target, r.text)
                    # Every asset the page names is there.
                    for asset in re.findall(r'(?:src|href)="(/[^"]+\.(?:css|js|png))"', r.text):
                        self.assertEqual(srv.get(asset, cookies=cookies).status, 200, asset)
                    for form in re.findall(r"<form[^>]*>", r.text):
                        self.assertIn('method="POST"', form)
                        self.assertIn('accept-charset="UTF-8"', form)
                    if "#table#" not in r.text and "<table" in r.text:
                        self.assertIn("$('#table').bootstrapTable()", r.text)
                        self.assertIn("function checkDelete()", r.text)


if __name__ == "__main__":
    unittest.main()
