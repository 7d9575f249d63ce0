"""The licence pages: list, form, save, delete and usage, over the real
server and database; and licence requests answered while a big list page
(computers, usage, licences, users) is built."""
import datetime
import http.client
import random
import socket
import string
import subprocess
import threading
import time
import unittest
import urllib.parse

import adminlib as al
from adminlib import licence_form
from lsharness import Server

LICENSE_COLUMNS = [
    ("LICENSE_ID", "ID"), ("PRODUCT_NAME", "Product Name"), ("LICENSE_TYPE", "License Type"),
    ("REGISTRATION_NAME", "Registration Name"), ("VALID_FROM", "Valid From"),
    ("VALID_TO", "Valid To"), ("USERS", "Users"), ("CREATED", "Created"),
    ("CREATED_BY", "Created By")]
USAGE_COLUMNS = [("LICENSE_ALOCATION_ID", "ID"), ("REQUEST_DATE", "Request Date"),
                 ("COMPUTER_NAME", "Computer Name"), ("OS_USER", "OS User Name")]
CONVERSION = "'%s' is not a valid integer value for Integer type"
# Characters of random text that a client decodes as a licence key or control
# text alone, but not as both (and a little more) in one reply.
TOGETHER = 30000


def license_menu(ident):
    return al.menu([al.link("license_edit.html", ident, "View"),
                    al.link("license_usage.html", ident, "View License Users"),
                    al.link("license_delete.html", ident, "Delete", delete=True)])


def form(**overrides):
    f = {"LICENSE_ID": "-1", "PRODUCT_NAME": "Prod", "LICENSE_TYPE": "Full",
         "REGISTRATION_NAME": "ACME", "LICENSE_KEY": "KEY-1", "CONTROL": "CTRL",
         "NOTES": "n", "VALID_FROM": "2026-01-01T00:00:00", "VALID_TO": "2030-12-31T23:59:59"}
    f.update(overrides)
    return f


class LicensePagesTest(unittest.TestCase):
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

    def save(self, **overrides):
        return self.srv.post("/license_save.html", form(**overrides), cookies=self.cookies)

    def licenses(self):
        return self.srv.query("SELECT * FROM LICENSES ORDER BY rowid")

    def decode(self, encoded):
        return self.srv.lsctl("decode", input=encoded.encode()).stdout.decode()

    def test_list_markup(self):
        self.srv.execute("DELETE FROM LICENSES")
        r = self.get("/licenses.html")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Type"), "text/html; charset=ISO-8859-1")
        self.assertEqual(al.the_table(r.text), al.header(LICENSE_COLUMNS) + "</tbody></table>")
        self.assertIn("function checkDelete()", r.text)
        self.assertIn("admin", r.text)
        self.assertNotIn("#USERNAME#", r.text)

        self.srv.execute(
            "INSERT INTO LICENSES (LICENSE_ID, PRODUCT_NAME, LICENSE_TYPE, REGISTRATION_NAME, VALID_FROM,"
            " VALID_TO, USERS, CREATED, CREATED_BY) VALUES (7, 'Prod <x>', 'Full', 'A & \"B\"',"
            " '2026-01-01 00:00:00.000', '2026-12-31 23:59:59.000', 3, '2025-05-05 10:11:12.000', 'seed')")
        self.srv.execute("INSERT INTO LICENSES (LICENSE_ID, PRODUCT_NAME) VALUES (8, '')")
        expected = (al.header(LICENSE_COLUMNS)
                    + "<tr>" + al.cells(["7", "Prod &lt;x&gt;", "Full", "A &amp; &quot;B&quot;", "2026-01-01",
                                         "2026-12-31 23:59:59", "3", "2025-05-05 10:11:12", "seed"])
                    + license_menu(7) + "</tr>"
                    + "<tr>" + al.cells(["8", "", "", "", "", "", "", "", ""]) + license_menu(8) + "</tr>"
                    + "</tbody></table>")
        self.assertEqual(al.the_table(self.get("/licenses.html").text), expected)

    def test_new_form_and_form_of_unknown_id(self):
        for ident, action in (("-1", "Add"), ("4711", "Edit"), ("0x10", "Edit")):
            with self.subTest(ident=ident):
                r = self.get("/license_edit.html", query={"id": ident})
                self.assertEqual(r.status, 200)
                t = r.text
                self.assertEqual(al.span(t, "action"), action)
                self.assertEqual(al.field_value(t, "LICENSE_ID"), str(int(ident, 0)))
                for name in ("PRODUCT_NAME", "LICENSE_TYPE", "REGISTRATION_NAME", "VALID_FROM", "VALID_TO"):
                    self.assertEqual(al.field_value(t, name), "", name)
                for name in ("LICENSE_KEY", "CONTROL", "NOTES"):
                    self.assertEqual(al.textarea_value(t, name), "", name)
                self.assertIn('action="license_save.html" method="POST" accept-charset="UTF-8"', t)
                self.assertNotRegex(t, r"#[A-Z_]+#")

    def test_add_edit_and_save_again(self):
        before = al.counter(self.srv)
        r = self.save(LICENSE_KEY="K\u00e9y-\u20ac-\u4e2d", CONTROL="line1\r\nline2")
        self.assertEqual((r.status, r.header("Location")), (302, "licenses.html"))
        row = self.licenses()[-1]
        self.assertEqual(row["LICENSE_ID"], before + 1)
        self.assertEqual(al.counter(self.srv), before + 1)
        self.assertEqual((row["CREATED_BY"], row["CHANGED_BY"]), ("admin", "admin"))
        self.assertIsNotNone(row["CREATED"])
        self.assertEqual(row["CREATED"], row["CHANGED"])
        self.assertIsNone(row["USERS"])
        self.assertEqual((row["PRODUCT_NAME"], row["LICENSE_TYPE"], row["REGISTRATION_NAME"], row["NOTES"]),
                         ("Prod", "Full", "ACME", "n"))
        self.assertEqual((row["VALID_FROM"], row["VALID_TO"]),
                         ("2026-01-01 00:00:00.000", "2030-12-31 23:59:59.000"))
        # Key and control are stored encoded and shown decoded.
        self.assertRegex(row["LICENSE_KEY"], r"^[0-9a-f]+$")
        self.assertEqual(self.decode(row["LICENSE_KEY"]), "K\u00e9y-\u20ac-\u4e2d")
        self.assertEqual(self.decode(row["CONTROL"]), "line1\r\nline2")
        ident = row["LICENSE_ID"]
        t = self.get("/license_edit.html", query={"id": ident}).text
        self.assertEqual(al.span(t, "action"), "Edit")
        self.assertEqual(al.field_value(t, "LICENSE_ID"), str(ident))
        self.assertEqual(al.textarea_value(t, "LICENSE_KEY"), "K\u00e9y-\u20ac-\u4e2d")
        self.assertEqual(al.textarea_value(t, "CONTROL"), "line1\r\nline2")
        self.assertEqual(al.field_value(t, "VALID_FROM"), "2026-01-01T00:00:00")
        self.assertEqual(al.field_value(t, "VALID_TO"), "2030-12-31T23:59:59")
        self.assertEqual(al.span(t, "validFrom"), "2026-01-01")
        self.assertEqual(al.span(t, "validTo"), "2030-12-31 23:59:59")
        self.assertEqual(al.span(t, "createdBy"), "admin")

        # A save of the existing licence keeps its identity, creation and count.
        self.srv.execute("UPDATE LICENSES SET USERS = 5, CREATED_BY = 'someone',"
                         " CHANGED = '2000-01-01 00:00:00.000' WHERE LICENSE_ID = ?", (ident,))
        r = self.save(LICENSE_ID=str(ident), PRODUCT_NAME="Prod 2", LICENSE_KEY="", NOTES="")
        self.assertEqual(r.status, 302)
        after = [x for x in self.licenses() if x["LICENSE_ID"] == ident]
        self.assertEqual(len(after), 1)
        after = after[0]
        self.assertEqual((after["CREATED"], after["CREATED_BY"], after["USERS"]),
                         (row["CREATED"], "someone", 5))
        self.assertEqual(after["PRODUCT_NAME"], "Prod 2")
        self.assertNotEqual(after["CHANGED"], "2000-01-01 00:00:00.000")
        self.assertEqual(after["CHANGED_BY"], "admin")
        self.assertEqual(self.decode(after["LICENSE_KEY"]), "")
        self.assertEqual(al.counter(self.srv), before + 1)

    def test_two_new_licences_get_two_identifiers(self):
        before = al.counter(self.srv)
        self.save(PRODUCT_NAME="twin")
        self.save(PRODUCT_NAME="twin")
        ids = [x["LICENSE_ID"] for x in self.licenses() if x["PRODUCT_NAME"] == "twin"]
        self.assertEqual(ids, [before + 1, before + 2])

    def test_valid_from_defaults_to_now_and_date_forms(self):
        start = datetime.datetime.now().replace(microsecond=0)
        self.save(PRODUCT_NAME="dates1", VALID_FROM="", VALID_TO="2031-02-03")
        self.save(PRODUCT_NAME="dates2", VALID_FROM="2026-05-06 07:08", VALID_TO="2031-02-03T04:05")
        end = datetime.datetime.now()
        rows = {x["PRODUCT_NAME"]: x for x in self.licenses()}
        valid_from = datetime.datetime.strptime(rows["dates1"]["VALID_FROM"], "%Y-%m-%d %H:%M:%S.%f")
        self.assertTrue(start <= valid_from <= end, valid_from)
        self.assertEqual(rows["dates1"]["VALID_TO"], "2031-02-03 00:00:00.000")
        self.assertEqual(rows["dates2"]["VALID_FROM"], "2026-05-06 07:08:00.000")
        self.assertEqual(rows["dates2"]["VALID_TO"], "2031-02-03 04:05:00.000")

    def test_refused_saves_store_nothing(self):
        self.srv.execute("INSERT INTO LICENSES (LICENSE_ID, PRODUCT_NAME, CREATED_BY) VALUES (300, 'keep', 'seed')")
        # A mistake on the form shows the form again (422) with the reason;
        # an identifier no form sends still ends in the failure reply (500).
        cases = [
            ("no valid to", form(VALID_TO=""), 422, "Valid To is required"),
            ("bad valid to", form(VALID_TO="31.12.2030"), 422, "'31.12.2030' is not a valid date"),
            ("bad valid from", form(VALID_FROM="2026-02-30"), 422, "'2026-02-30' is not a valid date"),
            ("valid to before valid from", form(VALID_FROM="2030-01-02", VALID_TO="2030-01-01T23:59:59"), 422,
             "Valid To (2030-01-01 23:59:59) is before Valid From (2030-01-02)"),
            ("valid to before now, valid from empty", form(VALID_FROM="", VALID_TO="2001-01-01"), 422,
             "is before Valid From (left empty: the moment of saving"),
            ("existing, bad date", form(LICENSE_ID="300", VALID_TO="soon"), 422, "'soon' is not a valid date"),
            ("no such licence", form(LICENSE_ID="4711"), 500, "No licence has the identifier 4711"),
            ("id not a number", form(LICENSE_ID="abc"), 500, CONVERSION % "abc"),
            ("id missing", {k: v for k, v in form().items() if k != "LICENSE_ID"}, 500, CONVERSION % ""),
            ("new, valid to not sent", {k: v for k, v in form().items() if k != "VALID_TO"}, 422,
             "Valid To is required"),
            ("id trailing blank", form(LICENSE_ID="-1 "), 500, CONVERSION % "-1 "),
            ("id out of range", form(LICENSE_ID="2147483648"), 500, CONVERSION % "2147483648"),
        ]
        before, counter = self.licenses(), al.counter(self.srv)
        for label, params, status, message in cases:
            with self.subTest(label):
                r = self.srv.post("/license_save.html", params, cookies=self.cookies)
                self.assertEqual(r.status, status)
                self.assertIn(message, r.text)
                self.assertEqual(self.licenses(), before)
                self.assertEqual(al.counter(self.srv), counter)
                if status == 422:
                    # The form again, with what was typed.
                    self.assertEqual(al.field_value(r.text, "PRODUCT_NAME"), params["PRODUCT_NAME"])
                    self.assertEqual(al.textarea_value(r.text, "LICENSE_KEY"), params["LICENSE_KEY"])
                    self.assertIn("Nothing was saved.", r.text)
                    self.assertEqual(al.structure_problems(r.text), [])
                    self.assertNotRegex(r.text, r"#[A-Z_]+#")
                    self.assertEqual(al.span(r.text, "action"), "Edit" if params["LICENSE_ID"] == "300" else "Add")
                    if params["LICENSE_ID"] == "300":
                        self.assertEqual(al.span(r.text, "createdBy"), "seed")

    def test_texts_a_client_could_not_decode_show_the_form_again(self):
        # Refused as the other checks are: 422, the form as typed, the field
        # marked, the limit named; nothing stored.
        rnd = random.Random(11)
        noise = "".join(rnd.choice(string.ascii_letters + string.digits) for _ in range(150000))
        self.srv.execute("INSERT INTO LICENSES (LICENSE_ID, PRODUCT_NAME, CREATED_BY) VALUES (310, 'keep', 'seed')")
        cases = [
            ("licence key too long", form(LICENSE_KEY=noise), "LICENSE_KEY",
             "The licence key is too long"),
            ("control text too long", form(LICENSE_ID="310", CONTROL=noise), "CONTROL",
             "The control text is too long"),
            ("too long together", form(LICENSE_KEY=noise[:TOGETHER], CONTROL=noise[-TOGETHER - 2000:]),
             "CONTROL",
             "too long together"),
            ("character beyond U+FFFF", form(CONTROL="ctl \U0001F600"), "CONTROL", "beyond U+FFFF"),
        ]
        before, counter = self.licenses(), al.counter(self.srv)
        for label, params, field, message in cases:
            with self.subTest(label):
                r = self.srv.post("/license_save.html", params, cookies=self.cookies)
                self.assertEqual(r.status, 422, r.text[:300])
                self.assertIn(message, r.text)
                self.assertIn('data-field="%s"' % field, r.text)
                if "too long" in message:
                    self.assertRegex(r.text, r"at most \d+")
                for name in ("LICENSE_KEY", "CONTROL", "NOTES"):
                    self.assertEqual(al.textarea_value(r.text, name), params[name], name)
                self.assertEqual(al.field_value(r.text, "PRODUCT_NAME"), params["PRODUCT_NAME"])
                self.assertEqual(al.span(r.text, "action"), "Add" if params["LICENSE_ID"] == "-1" else "Edit")
                self.assertIn("Nothing was saved.", r.text)
                self.assertEqual(self.licenses(), before)
                self.assertEqual(al.counter(self.srv), counter)

    def test_fields_the_form_does_not_send_keep_their_values(self):
        # A form of one's own may show fewer fields (the original form had
        # six); a save changes only what it sends.
        stored = form(PRODUCT_NAME="Kept", LICENSE_TYPE="Site", REGISTRATION_NAME="Reg", LICENSE_KEY="K1",
                      CONTROL="C1", NOTES="N1", VALID_FROM="2026-02-03T04:05:06", VALID_TO="2031-01-01T00:00:00")
        sent = {"PRODUCT_NAME": "New", "LICENSE_TYPE": "Single", "REGISTRATION_NAME": "Reg2",
                "LICENSE_KEY": "K2", "CONTROL": "C2", "NOTES": "N2", "VALID_FROM": "2026-03-03T00:00:00",
                "VALID_TO": "2032-02-02T00:00:00"}
        stored_form = {"VALID_FROM": "2026-03-03 00:00:00.000", "VALID_TO": "2032-02-02 00:00:00.000"}
        six_fields = ("PRODUCT_NAME", "REGISTRATION_NAME", "LICENSE_KEY", "CONTROL", "NOTES")
        cases = [("only the six fields of the original form", [k for k in sent if k not in six_fields])]
        cases += [("without " + k, [k]) for k in sent]
        cases += [("nothing but the identifier", list(sent))]
        for label, left_out in cases:
            with self.subTest(label):
                self.assertEqual(self.save(**stored).status, 302)
                old = self.licenses()[-1]
                ident = old["LICENSE_ID"]
                params = {k: v for k, v in sent.items() if k not in left_out}
                r = self.srv.post("/license_save.html", dict(params, LICENSE_ID=str(ident)), cookies=self.cookies)
                self.assertEqual((r.status, r.header("Location")), (302, "licenses.html"), r.text[:300])
                new = [x for x in self.licenses() if x["LICENSE_ID"] == ident][0]
                for column in sent:
                    if column in left_out:
                        self.assertEqual(new[column], old[column], column)
                    elif column in ("LICENSE_KEY", "CONTROL"):
                        self.assertEqual(self.decode(new[column]), sent[column], column)
                    else:
                        self.assertEqual(new[column], stored_form.get(column, sent[column]), column)
                self.assertEqual(new["CHANGED_BY"], "admin")

    def test_refused_form_keeps_typed_text_as_text(self):
        # Typed markers and markup come back as typed, never replaced or rendered.
        typed = form(PRODUCT_NAME='#NOTES# <b>"x"</b>', NOTES="#CREATED#", VALID_TO="")
        r = self.srv.post("/license_save.html", typed, cookies=self.cookies)
        self.assertEqual(r.status, 422)
        self.assertEqual(al.field_value(r.text, "PRODUCT_NAME"), '#NOTES# <b>"x"</b>')
        self.assertEqual(al.textarea_value(r.text, "NOTES"), "#CREATED#")
        self.assertNotIn("<b>", r.text)

    def test_failing_identifier_leaves_counter_and_table_alone(self):
        # A counter holding a fraction advances but cannot give an identifier;
        # the save is one transaction, so neither the counter nor a row stays.
        self.srv.execute("UPDATE ID_GENERATOR SET ID = ID + 5000 WHERE ID_TYPE = 40000")
        try:
            stored = self.srv.query("SELECT ID FROM ID_GENERATOR WHERE ID_TYPE = 40000")
            before = self.licenses()
            r = self.save(PRODUCT_NAME="fraction")
            self.assertEqual(r.status, 500)
            self.assertEqual(self.licenses(), before)
            self.assertEqual(self.srv.query("SELECT ID FROM ID_GENERATOR WHERE ID_TYPE = 40000"), stored)
        finally:
            self.srv.execute("UPDATE ID_GENERATOR SET ID = ID - 5000 WHERE ID_TYPE = 40000")

    def test_bad_identifiers_on_the_other_pages(self):
        self.srv.execute("INSERT INTO LICENSES (LICENSE_ID, PRODUCT_NAME) VALUES (301, 'stays')")
        before = self.licenses()
        for page in ("/license_edit.html", "/license_usage.html", "/license_delete.html"):
            for ident in ("abc", "", " 1x", "99999999999", "301 ", "1.0"):
                with self.subTest(page=page, ident=ident):
                    r = self.get(page, query={"id": ident})
                    self.assertEqual(r.status, 500)
                    self.assertIn(CONVERSION % ident, r.text)
        self.assertEqual(self.licenses(), before)

    def test_delete_keeps_hand_outs(self):
        self.srv.execute("INSERT INTO LICENSES (LICENSE_ID, PRODUCT_NAME) VALUES (500, 'gone')")
        self.srv.execute("INSERT INTO LICENSES (LICENSE_ID, PRODUCT_NAME) VALUES (501, 'other')")
        self.srv.execute(
            "INSERT INTO LICENSE_ALLOCATION (LICENSE_ID, LICENSE_ALOCATION_ID, COMPUTER_NAME, OS_USER,"
            " REQUEST_DATE) VALUES (500, 1, 'PC<1>', 'joe', '2026-03-04 05:06:07.000')")
        self.srv.execute(
            "INSERT INTO LICENSE_ALLOCATION (LICENSE_ID, LICENSE_ALOCATION_ID, COMPUTER_NAME, OS_USER,"
            " REQUEST_DATE) VALUES (500, 2, 'PC2', 'ann', '2026-03-05 00:00:00.000')")
        self.srv.execute(
            "INSERT INTO LICENSE_ALLOCATION (LICENSE_ID, LICENSE_ALOCATION_ID, COMPUTER_NAME, OS_USER,"
            " REQUEST_DATE) VALUES (501, 3, 'PC3', 'bea', '2026-03-06 00:00:00.000')")
        usage = (al.header(USAGE_COLUMNS, toolbar=False)
                 + "<tr>" + al.cells(["1", "2026-03-04 05:06:07", "PC&lt;1&gt;", "joe"]) + "</tr>"
                 + "<tr>" + al.cells(["2", "2026-03-05", "PC2", "ann"]) + "</tr>"
                 + "</tbody></table>")
        r = self.get("/license_usage.html", query={"id": "500"})
        self.assertEqual(r.status, 200)
        self.assertEqual(al.the_table(r.text), usage)

        r = self.get("/license_delete.html", query={"id": "500"})
        self.assertEqual((r.status, r.header("Location")), (302, "licenses.html"))
        ids = [x["LICENSE_ID"] for x in self.licenses()]
        self.assertNotIn(500, ids)
        self.assertIn(501, ids)
        self.assertEqual(al.the_table(self.get("/license_usage.html", query={"id": "500"}).text), usage)
        self.assertEqual(len(self.srv.query("SELECT * FROM LICENSE_ALLOCATION")), 3)
        # No licence and no hand-out: an empty table; a delete of nothing still redirects.
        self.assertEqual(al.the_table(self.get("/license_usage.html", query={"id": "4711"}).text),
                         al.header(USAGE_COLUMNS, toolbar=False) + "</tbody></table>")
        before = self.licenses()
        r = self.get("/license_delete.html", query={"id": "4711"})
        self.assertEqual((r.status, r.header("Location")), (302, "licenses.html"))
        self.assertEqual(self.licenses(), before)

    def test_markers_in_stored_values_stay_text_and_escaping_on_the_form(self):
        self.save(PRODUCT_NAME='<script>alert("p")</script> #NOTES#',
                  REGISTRATION_NAME="#LICENSE_ID# & #PRODUCT_NAME#",
                  LICENSE_KEY='</textarea><b>"k"</b>',
                  NOTES="made #CREATED# by #CREATED_BY#, seen by #USERNAME#, action #ACTION# <i>")
        row = self.licenses()[-1]
        t = self.get("/license_edit.html", query={"id": row["LICENSE_ID"]}).text
        created = al.span(t, "created")
        self.assertRegex(created, r"^\d{4}-\d{2}-\d{2}( \d{2}:\d{2}:\d{2})?$")
        # A value is never searched for markers, whether filled before or after them.
        self.assertEqual(al.textarea_value(t, "NOTES"),
                         "made #CREATED# by #CREATED_BY#, seen by #USERNAME#, action #ACTION# <i>")
        self.assertEqual(al.field_value(t, "PRODUCT_NAME"), '<script>alert("p")</script> #NOTES#')
        self.assertEqual(al.field_value(t, "REGISTRATION_NAME"), "#LICENSE_ID# & #PRODUCT_NAME#")
        self.assertEqual(al.textarea_value(t, "LICENSE_KEY"), '</textarea><b>"k"</b>')
        self.assertNotIn("<script>alert", t)
        self.assertNotIn("<b>", t)
        self.assertNotIn("<i>", t)
        # The list shows the stored texts, escaped, markers and all.
        lt = self.get("/licenses.html").text
        self.assertIn("<td>&lt;script&gt;alert(&quot;p&quot;)&lt;/script&gt; #NOTES#</td>", lt)
        self.assertIn("<td>#LICENSE_ID# &amp; #PRODUCT_NAME#</td>", lt)

    def test_texts_are_cut_to_their_columns(self):
        self.save(PRODUCT_NAME="p" * 300, LICENSE_TYPE="\u00e9" * 260)
        row = self.licenses()[-1]
        self.assertEqual(row["PRODUCT_NAME"], "p" * 250)
        self.assertEqual(row["LICENSE_TYPE"], "\u00e9" * 250)

    def test_endpoint_hands_out_a_saved_licence(self):
        self.save(PRODUCT_NAME="HandOut", REGISTRATION_NAME="Reg", LICENSE_KEY="the key",
                  CONTROL="ctl", VALID_FROM="", VALID_TO="2099-01-01T00:00:00")
        try:
            out = self.srv.lsctl("request", "--url", "http://127.0.0.1:%d" % self.srv.port,
                                 "--computer", "PCX", "--user", "u", "--product", "HandOut").stdout.decode()
        except subprocess.CalledProcessError as e:  # pragma: no cover - shows why
            self.fail(e.stderr.decode())
        self.assertIn("Reg", out)
        self.assertIn("the key", out)
        self.assertIn("ctl", out)


class SharedCounterTest(unittest.TestCase):
    def test_users_and_licences_share_type_4(self):
        with Server() as srv:
            cookies = srv.login()
            r = srv.post("/user_save.html", {"USER_ID": "-1", "USER_NAME": "u1", "USER_PASSWORD": "p"},
                         cookies=cookies)
            self.assertEqual(r.status, 302)
            r = srv.post("/license_save.html", form(), cookies=cookies)
            self.assertEqual(r.status, 302)
            r = srv.post("/user_save.html", {"USER_ID": "-1", "USER_NAME": "u2", "USER_PASSWORD": "p"},
                         cookies=cookies)
            user_ids = [u["USER_ID"] for u in srv.query("SELECT USER_ID FROM USERS WHERE USER_NAME LIKE 'u_'"
                                                        " ORDER BY rowid")]
            licence_id = srv.query("SELECT LICENSE_ID FROM LICENSES")[0]["LICENSE_ID"]
            self.assertEqual(licence_id, user_ids[0] + 1)
            self.assertEqual(user_ids[1], licence_id + 1)
            self.assertEqual(al.counter(srv), user_ids[1])


class BigListsLeaveLicencesAloneTest(unittest.TestCase):
    """A list page of many thousand rows is read and built without the lock
    that licence requests need: while one is being built, licence requests
    are answered. (Whole tables: paging by the server is off.)"""
    ROWS = 30000

    @classmethod
    def setUpClass(cls):
        cls.srv = Server(env={"LS_CONSOLE_PAGING_THRESHOLD": "0"})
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
