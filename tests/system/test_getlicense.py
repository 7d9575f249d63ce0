"""The licence endpoint /getlicense.html and `lsctl request`, over the real
server, a real socket and the real SQLite file; licence texts too long for a
client's reply, and the limit on new computers per address and minute."""
import datetime
import os
import pwd
import random
import socket
import string
import unittest
import urllib.parse

import adminlib as al
import lsharness
from adminlib import licence_form
from lsharness import Server, request_from

ENDPOINT = "/getlicense.html"
TABLES = ("COMPUTERS", "LICENSES", "LICENSE_ALLOCATION", "ID_GENERATOR", "USERS")


def stamp(dt):
    """A datetime as the datetime columns store it."""
    return dt.strftime("%Y-%m-%d %H:%M:%S.") + "%03d" % (dt.microsecond // 1000)


def now_stamp():
    return stamp(datetime.datetime.now())


def server_user():
    """The account name the server writes into CREATED_BY and CHANGED_BY."""
    name = pwd.getpwuid(os.geteuid()).pw_name
    return name if 0 < len(name) <= 32 else "Unknown"


class Codec:
    """The real codec, through the server installation's lsctl."""

    def __init__(self, server):
        self.server = server
        self.cache = {}

    def encode(self, text):
        if text not in self.cache:
            self.cache[text] = self.server.lsctl("encode", input=text.encode()).stdout.decode()
        return self.cache[text]

    def decode(self, text):
        return self.server.lsctl("decode", input=text.encode()).stdout.decode()


class EndpointCase(unittest.TestCase):
    """One server for the class; every test starts from empty tables."""

    @classmethod
    def setUpClass(cls):
        cls.server = lsharness.Server()
        cls.codec = Codec(cls.server)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def setUp(self):
        for table in ("COMPUTERS", "LICENSES", "LICENSE_ALLOCATION"):
            self.server.execute("DELETE FROM %s" % table)
        self.server.execute("UPDATE ID_GENERATOR SET ID = 0 WHERE ID_TYPE = 10000")
        self.next_licence_id = 100

    # --- fixtures --------------------------------------------------------
    def add_licence(self, product, registration="Acme Ltd", key="KEY-1234", control="CTRL-5678",
                    valid_to="2999-12-31 00:00:00.000", valid_from="2020-01-01 00:00:00.000",
                    users=None, licence_id=None):
        """Stores a licence as the licence pages do (key and control encoded);
        returns its LICENSE_ID."""
        if licence_id is None:
            self.next_licence_id += 1
            licence_id = self.next_licence_id
        self.server.execute(
            "INSERT INTO LICENSES (LICENSE_ID, PRODUCT_NAME, REGISTRATION_NAME, VALID_FROM,"
            " VALID_TO, CONTROL, USERS, LICENSE_KEY, CREATED, CREATED_BY)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            (licence_id, product, registration, valid_from, valid_to,
             None if control is None else self.codec.encode(control), users,
             None if key is None else self.codec.encode(key), "2024-01-01 10:00:00.000",
             "admin"))
        return licence_id

    def add_computer(self, name, disabled=None, requests=None):
        self.server.execute(
            "INSERT INTO COMPUTERS (COMPUTER_NAME, COMPUTER_DISABLED, NUMBER_OF_REQUESTS,"
            " LATEST_REQUEST_DATE, NOTES, CREATED, CREATED_BY, CHANGED, CHANGED_BY)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            (name, disabled, requests, "2024-02-02 08:00:00.000", "note",
             "2024-01-01 09:00:00.000", "admin", "2024-01-01 09:00:00.000", "admin"))

    # --- requests --------------------------------------------------------
    def parameter(self, computer, user, product):
        return self.codec.encode("%s;%s;%s" % (computer, user, product))

    def ask(self, computer, user, product, method="GET"):
        query = {"PARAMETER": self.parameter(computer, user, product)}
        if method == "POST":
            return self.server.post(ENDPOINT, query)
        return self.server.request(method, ENDPOINT, query=query)

    def expected_reply(self, registration, key, control):
        return "%s;%s;%s" % (registration, self.codec.encode(key), self.codec.encode(control))

    # --- checks ----------------------------------------------------------
    def dump(self):
        # The lookup keys are the server's own: it fills them in for rows that
        # were written by another program (this test) at the next request.
        return {t: [{k: v for k, v in row.items() if not k.endswith("_NAME_KEY")}
                    for row in self.server.query("SELECT * FROM %s ORDER BY rowid" % t)]
                for t in TABLES}

    def computer_rows(self, name=None):
        if name is None:
            return self.server.query("SELECT * FROM COMPUTERS ORDER BY rowid")
        return self.server.query(
            "SELECT * FROM COMPUTERS WHERE COMPUTER_NAME = ? COLLATE LS_NOCASE", (name,))

    def handouts(self):
        return self.server.query("SELECT * FROM LICENSE_ALLOCATION ORDER BY LICENSE_ALOCATION_ID")

    def users(self, licence_id):
        return self.server.query("SELECT USERS FROM LICENSES WHERE LICENSE_ID = ?",
                                 (licence_id,))[0]["USERS"]

    def assertEmptyReply(self, r):
        """A refusal or failure: status 200 and nothing else at all."""
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, b"")
        self.assertIsNone(r.header("Content-Type"))
        for name in ("Set-Cookie", "Cache-Control", "Pragma", "Expires"):
            self.assertEqual(r.headers_named(name), [], name)

    def assertLicenceReply(self, r, expected):
        self.assertEqual(r.status, 200)
        text = r.body.decode("ascii")
        self.assertRegex(text, r"\A[0-9a-f]+\Z")
        self.assertTrue(r.header("Content-Type").startswith("text/html"))
        for name in ("Set-Cookie", "Cache-Control", "Pragma", "Expires"):
            self.assertEqual(r.headers_named(name), [], name)
        self.assertEqual(self.codec.decode(text), expected)


class RefusedRequests(EndpointCase):
    def test_malformed_parameters_touch_no_table(self):
        self.add_licence("Alpha")
        self.add_computer("PC-1", requests=3)
        good = self.parameter("PC-1", "anna", "Alpha")
        cases = [
            ("no parameter", ENDPOINT),
            ("empty parameter", ENDPOINT + "?PARAMETER="),
            ("another parameter name", ENDPOINT + "?PARAM=" + good),
            ("two fields", ENDPOINT + "?PARAMETER=" + self.codec.encode("PC-1;Alpha")),
            ("four fields", ENDPOINT + "?PARAMETER=" + self.codec.encode("PC-1;anna;Alpha;")),
            ("one field", ENDPOINT + "?PARAMETER=" + self.codec.encode("PC-1")),
            ("not a codec text", ENDPOINT + "?PARAMETER=hello%20world"),
            ("hex that is no bzip2 stream", ENDPOINT + "?PARAMETER=0123456789abcdef"),
            ("codec text with a stray end", ENDPOINT + "?PARAMETER=" + good + "q"),
            ("codec text with an extra digit", ENDPOINT + "?PARAMETER=0" + good),
        ]
        before = self.dump()
        for name, path in cases:
            with self.subTest(name):
                self.assertEmptyReply(self.server.get(path))
                self.assertEqual(self.dump(), before)
        # The same server hands the licence out to a well-formed request.
        self.assertEqual(self.server.get(ENDPOINT + "?PARAMETER=" + good).status, 200)
        self.assertEqual(len(self.handouts()), 1)

    def test_disabled_only_by_one(self):
        lid = self.add_licence("Alpha", registration="Reg", key="K", control="C")
        for disabled, served in ((1, False), (0, True), (2, True), (None, True), (-1, True)):
            with self.subTest(disabled=disabled):
                name = "PC-D%s" % disabled
                self.add_computer(name, disabled=disabled, requests=7)
                before = self.dump()
                r = self.ask(name, "anna", "Alpha")
                if served:
                    self.assertLicenceReply(r, self.expected_reply("Reg", "K", "C"))
                    row = self.computer_rows(name)[0]
                    self.assertEqual(row["NUMBER_OF_REQUESTS"], 8)
                    self.assertEqual(row["COMPUTER_DISABLED"], disabled)
                    self.assertEqual(row["NOTES"], "note")
                    self.assertEqual(self.handouts()[-1]["COMPUTER_NAME"], name)
                else:
                    self.assertEmptyReply(r)
                    self.assertEqual(self.dump(), before)
        self.assertEqual(self.users(lid), 4)

    def test_failure_rolls_back_every_write(self):
        # An ID_GENERATOR counter with a fraction makes NextId fail after its
        # own update; a LICENSE_ID outside 32 bits cannot be bound. Either
        # failure comes after the computer's row was written.
        cases = [
            ("identifier that is no integer", "UPDATE ID_GENERATOR SET ID = 75000 WHERE ID_TYPE = 10000",
             None),
            ("licence identifier beyond 32 bits", None, 1 << 40),
        ]
        for name, sql, licence_id in cases:
            with self.subTest(name):
                self.setUp()
                self.add_computer("PC-OLD", requests=4)
                self.add_licence("Alpha", licence_id=licence_id)
                if sql:
                    self.server.execute(sql)
                before = self.dump()
                for computer in ("PC-OLD", "PC-NEW"):
                    self.assertEmptyReply(self.ask(computer, "anna", "Alpha"))
                    self.assertEqual(self.dump(), before)


class FailuresAreLogged(EndpointCase):
    """A failure answers like a refusal, so the event log is where the
    administrator sees it: one error entry per distinct message a minute."""

    def failure_entries(self):
        return [e[5] for e in self.server.event_log()
                if len(e) >= 6 and e[2] == "Error" and e[5].startswith("Licence request failed:")]

    def test_each_distinct_failure_is_logged_once_with_computer_and_product(self):
        cases = [
            ("identifier that is no integer",
             "UPDATE ID_GENERATOR SET ID = 75000 WHERE ID_TYPE = 10000", "Alpha"),
            ("identifier type missing", "DELETE FROM ID_GENERATOR WHERE ID_TYPE = 10000", "Beta"),
        ]
        for name, sql, product in cases:
            with self.subTest(name):
                self.setUp()
                self.add_licence(product)
                self.server.execute(sql)
                before = self.failure_entries()
                for i in range(5):
                    self.assertEmptyReply(self.ask("PC-%d" % i, "anna", product))
                new = self.failure_entries()[len(before):]
                self.assertEqual(len(new), 1, new)
                self.assertIn('(computer "PC-0", product "%s")' % product, new[0])
                self.assertNotIn(new[0], before, "a distinct message gets its own entry")
                self.server.execute(
                    "INSERT OR REPLACE INTO ID_GENERATOR (ID_TYPE, ID) VALUES (10000, 0)")

    def test_refusals_are_not_failures(self):
        before = self.failure_entries()
        self.add_licence("Alpha")
        self.add_computer("PC-OFF", disabled=1)
        self.assertEmptyReply(self.ask("PC-OFF", "anna", "Alpha"))
        self.assertEmptyReply(self.ask("PC-1", "anna", "NoSuchProduct"))
        self.assertEmptyReply(self.server.get(ENDPOINT, query={"PARAMETER": "zz"}))
        self.assertEqual(self.failure_entries(), before)


class HandOut(EndpointCase):
    def test_first_request_of_a_new_computer(self):
        lid = self.add_licence("Alpha", registration="Acme Ltd", key="KEY-1", control="CTRL-1")
        t0 = now_stamp()
        r = self.ask("Desk-01", "anna", "Alpha")
        t1 = now_stamp()
        self.assertLicenceReply(r, self.expected_reply("Acme Ltd", "KEY-1", "CTRL-1"))

        [row] = self.computer_rows()
        self.assertEqual(row["COMPUTER_NAME"], "Desk-01")
        self.assertEqual(row["NUMBER_OF_REQUESTS"], 1)
        self.assertIsNone(row["COMPUTER_DISABLED"])
        self.assertIsNone(row["NOTES"])
        self.assertEqual(row["CREATED_BY"], server_user())
        self.assertEqual(row["CHANGED_BY"], server_user())
        for column in ("CREATED", "CHANGED", "LATEST_REQUEST_DATE"):
            self.assertTrue(t0 <= row[column] <= t1, (column, t0, row[column], t1))

        [h] = self.handouts()
        self.assertEqual((h["LICENSE_ALOCATION_ID"], h["LICENSE_ID"], h["COMPUTER_NAME"],
                          h["OS_USER"]), (1, lid, "Desk-01", "anna"))
        self.assertTrue(t0 <= h["REQUEST_DATE"] <= t1)
        self.assertEqual(self.users(lid), 1)  # empty USERS counts as 0
        self.assertEqual(self.server.query(
            "SELECT ID FROM ID_GENERATOR WHERE ID_TYPE = 10000")[0]["ID"], 10000)

        # The next request updates the same row and draws the next identifier.
        created = row["CREATED"]
        self.assertLicenceReply(self.ask("Desk-01", "bob", "Alpha"),
                                self.expected_reply("Acme Ltd", "KEY-1", "CTRL-1"))
        [row] = self.computer_rows()
        self.assertEqual((row["NUMBER_OF_REQUESTS"], row["CREATED"]), (2, created))
        self.assertEqual([(h["LICENSE_ALOCATION_ID"], h["OS_USER"]) for h in self.handouts()],
                         [(1, "anna"), (2, "bob")])
        self.assertEqual(self.users(lid), 2)

    def test_users_counts_every_hand_out(self):
        for start, after in ((None, 1), (0, 1), (5, 6)):
            with self.subTest(users=start):
                lid = self.add_licence("P%s" % start, users=start)
                self.assertEqual(self.ask("PC-U", "anna", "P%s" % start).status, 200)
                self.assertEqual(self.users(lid), after)

    def test_empty_fields_are_served(self):
        self.add_licence("Alpha", registration="", key="", control="")
        self.add_licence("", registration="Nameless")
        self.assertLicenceReply(self.ask("PC-E", "", "Alpha"), self.expected_reply("", "", ""))
        self.assertEqual(self.handouts()[-1]["OS_USER"], "")
        self.assertLicenceReply(self.ask("PC-E", "anna", ""),
                                self.expected_reply("Nameless", "KEY-1234", "CTRL-5678"))

    def test_empty_key_and_control_columns_give_empty_fields(self):
        self.add_licence("Alpha", registration="Reg", key=None, control=None)
        self.assertLicenceReply(self.ask("PC-N", "anna", "Alpha"), "Reg;;")

    def test_validity(self):
        today = datetime.datetime.now().replace(hour=0, minute=0, second=0, microsecond=0)
        end_of_today = today.replace(hour=23, minute=59, second=59, microsecond=999000)
        past = datetime.datetime.now() - datetime.timedelta(seconds=2)
        cases = [
            ("VALID_TO later today", dict(valid_to=stamp(end_of_today)), True),
            ("VALID_TO midnight today", dict(valid_to=stamp(today)), False),
            ("VALID_TO two seconds ago", dict(valid_to=stamp(past)), False),
            ("VALID_TO yesterday", dict(valid_to=stamp(today - datetime.timedelta(days=1))), False),
            ("VALID_TO empty", dict(valid_to=None), False),
            ("VALID_FROM in the future", dict(valid_from="2998-01-01 00:00:00.000"), True),
            ("VALID_FROM empty", dict(valid_from=None), True),
        ]
        for i, (name, columns, served) in enumerate(cases):
            with self.subTest(name):
                product = "Product-%d" % i
                lid = self.add_licence(product, **columns)
                before = self.computer_rows("PC-V")
                r = self.ask("PC-V", "anna", product)
                self.assertEqual(r.body != b"", served)
                self.assertEqual(self.users(lid), 1 if served else None)
                # Served or not, the request counts for the computer.
                after = self.computer_rows("PC-V")[0]
                self.assertEqual(after["NUMBER_OF_REQUESTS"],
                                 (before[0]["NUMBER_OF_REQUESTS"] if before else 0) + 1)
        self.assertEqual(len(self.handouts()), sum(1 for c in cases if c[2]))

    def test_no_current_licence_still_counts_the_request(self):
        self.add_licence("Alpha")
        self.add_computer("PC-X", requests=2)
        t0 = now_stamp()
        for product in ("Beta", "Alph", "Alphabet"):
            with self.subTest(product=product):
                self.assertEmptyReply(self.ask("PC-X", "anna", product))
        row = self.computer_rows("PC-X")[0]
        self.assertEqual(row["NUMBER_OF_REQUESTS"], 5)
        self.assertGreaterEqual(row["LATEST_REQUEST_DATE"], t0)
        self.assertGreaterEqual(row["CHANGED"], t0)
        self.assertEqual(row["CHANGED_BY"], server_user())
        self.assertEqual((row["CREATED"], row["CREATED_BY"]), ("2024-01-01 09:00:00.000", "admin"))
        self.assertEqual(self.handouts(), [])
        # A new computer asking for nothing current is still recorded.
        self.assertEmptyReply(self.ask("PC-Y", "anna", "Beta"))
        self.assertEqual(self.computer_rows("PC-Y")[0]["NUMBER_OF_REQUESTS"], 1)

    def test_letter_case(self):
        self.add_licence("Alpha", registration="Reg", key="K", control="C")
        self.add_licence("Änderung", registration="Reg2", key="K2", control="C2")
        cases = [
            # stored computer, requested computer, requested product, reply
            ("Desk-07", "DESK-07", "ALPHA", ("Reg", "K", "C")),
            ("büro-pc", "BÜRO-PC", "alpha", ("Reg", "K", "C")),
            ("lab", "Lab", "ÄNDERUNG", ("Reg2", "K2", "C2")),
        ]
        for stored, requested, product, reply in cases:
            with self.subTest(requested):
                self.add_computer(stored, requests=10)
                self.assertLicenceReply(self.ask(requested, "anna", product),
                                        self.expected_reply(*reply))
                [row] = self.computer_rows(stored)
                self.assertEqual((row["COMPUTER_NAME"], row["NUMBER_OF_REQUESTS"]),
                                 (requested, 11))
        self.assertEqual(len(self.computer_rows()), len(cases))

    def test_long_names_are_cut(self):
        self.add_licence("Alpha")
        name90 = "ä" * 45 + "b" * 45        # characters, not bytes
        name130 = "Z" * 99 + "ö" + "y" * 30  # found again after the cut to 100
        user40 = "u" * 29 + "ü" + "v" * 10
        self.assertEqual(self.ask(name90, user40, "Alpha").status, 200)
        [row] = self.computer_rows(name90)
        self.assertEqual(row["COMPUTER_NAME"], name90)
        h = self.handouts()[-1]
        self.assertEqual(h["COMPUTER_NAME"], name90[:80])
        self.assertEqual(h["OS_USER"], user40[:30])

        for n in (1, 2, 3):
            self.assertNotEqual(self.ask(name130, "anna", "Alpha").body, b"")
            rows = self.computer_rows(name130[:100])
            self.assertEqual([(r["COMPUTER_NAME"], r["NUMBER_OF_REQUESTS"]) for r in rows],
                             [(name130[:100], n)])
        self.assertEqual([h["COMPUTER_NAME"] for h in self.handouts()[-3:]], [name130[:80]] * 3)

    def test_semicolon_in_registration_name_is_sent_unchanged(self):
        self.add_licence("Alpha", registration="Smith; Jones & Co;", key="K;", control="C")
        self.assertLicenceReply(self.ask("PC-S", "anna", "Alpha"),
                                self.expected_reply("Smith; Jones & Co;", "K;", "C"))

    def test_long_parameters_in_the_query(self):
        # A parameter past 8 KiB is still served as the endpoint serves any
        # text (never 431); past the codec's limit it is text that does not
        # decode: the empty 200.
        import random
        rnd = random.Random(7)
        self.add_licence("Alpha")
        name = "".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(12000))
        parameter = self.parameter(name, "anna", "Alpha")
        self.assertGreater(len(parameter), 8 * 1024)
        self.assertLess(len(parameter), 81920)
        r = self.server.get(ENDPOINT, query={"PARAMETER": parameter})
        self.assertLicenceReply(r, self.expected_reply("Acme Ltd", "KEY-1234", "CTRL-5678"))
        self.assertEqual(len(self.handouts()), 1)
        for digits in (90000, 400000):
            with self.subTest(digits=digits):
                r = self.server.get(ENDPOINT, query={"PARAMETER": "a" * digits})
                self.assertEmptyReply(r)
        self.assertEqual(len(self.handouts()), 1)
        # Other documents keep the header limit.
        self.assertEqual(self.server.get("/login.html", query={"x": "a" * 100000}).status, 431)

    def test_head_records_like_get(self):
        lid = self.add_licence("Alpha")
        r = self.ask("PC-H", "anna", "Alpha", method="HEAD")
        self.assertEqual((r.status, r.body), (200, b""))
        self.assertEqual(len(self.handouts()), 1)
        self.assertEqual(self.users(lid), 1)
        self.assertEqual(self.computer_rows("PC-H")[0]["NUMBER_OF_REQUESTS"], 1)

    def test_where_the_parameter_is_read(self):
        self.add_licence("Alpha", registration="Reg", key="K", control="C")
        good = self.parameter("PC-P", "anna", "Alpha")
        bad = "garbage"
        form = {"Content-Type": "application/x-www-form-urlencoded"}
        cases = [
            # name, query, body, served
            ("name in lower case", [("parameter", good)], None, True),
            ("name in mixed case", [("Parameter", good)], None, True),
            ("in a form body", [], [("PARAMETER", good)], True),
            ("body before query", [("PARAMETER", bad)], [("PARAMETER", good)], True),
            ("body counts, query ignored", [("PARAMETER", good)], [("PARAMETER", bad)], False),
            ("first of two counts", [("PARAMETER", good), ("PARAMETER", bad)], None, True),
            ("a later one is ignored", [("PARAMETER", bad), ("PARAMETER", good)], None, False),
            ("escaped digits", [], None, True),
        ]
        handed = 0
        for name, query, body, served in cases:
            with self.subTest(name):
                path = ENDPOINT
                if name == "escaped digits":
                    path += "?PARAMETER=" + "".join("%%%02X" % ord(c) for c in good)
                elif query:
                    path += "?" + urllib.parse.urlencode(query)
                if body is None:
                    r = self.server.get(path)
                else:
                    r = self.server.request("POST", path, body=urllib.parse.urlencode(body).encode(),
                                            headers=form)
                if served:
                    handed += 1
                    self.assertLicenceReply(r, self.expected_reply("Reg", "K", "C"))
                else:
                    self.assertEmptyReply(r)
                self.assertEqual(len(self.handouts()), handed)

    def test_keep_alive_connection_serves_many(self):
        import http.client
        lid = self.add_licence("Alpha")
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
        try:
            for i in range(5):
                conn.request("GET", ENDPOINT + "?PARAMETER=" + self.parameter("PC-K", "u", "Alpha"))
                r = conn.getresponse()
                self.assertEqual((r.status, r.read() != b""), (200, True))
                conn.request("GET", ENDPOINT)  # an empty reply keeps the connection usable
                r = conn.getresponse()
                self.assertEqual((r.status, r.read()), (200, b""))
        finally:
            conn.close()
        self.assertEqual(self.users(lid), 5)


class LargeIdentifiers(EndpointCase):
    """Hand-out identifiers are 64-bit, as their column: counters past 32 bits
    (an imported Currency counter can hold them) go on handing out; only a
    counter at the end of 64 bits is refused, and without moving."""

    def counter(self):
        return self.server.query("SELECT ID FROM ID_GENERATOR WHERE ID_TYPE = 10000")[0]["ID"]

    def test_hand_outs_past_32_bits(self):
        expected = self.expected_reply("Acme Ltd", "KEY-1234", "CTRL-5678")
        for last in (2**31 - 2, 2**31 - 1, 3000000000, 10**14 + 5, 922337203685476):
            with self.subTest(last=last):
                self.setUp()
                self.add_licence("Alpha")
                self.server.execute("UPDATE ID_GENERATOR SET ID = ? WHERE ID_TYPE = 10000",
                                    (last * 10000,))
                for n in (1, 2) if last < 922337203685476 else (1,):
                    self.assertLicenceReply(self.ask("PC-%d" % n, "anna", "Alpha"), expected)
                    self.assertEqual(self.handouts()[-1]["LICENSE_ALOCATION_ID"], last + n)
                    self.assertEqual(self.counter(), (last + n) * 10000)

    def test_a_counter_at_its_end_is_refused_and_kept(self):
        self.add_licence("Alpha")
        end = 922337203685477 * 10000
        self.server.execute("UPDATE ID_GENERATOR SET ID = ? WHERE ID_TYPE = 10000", (end,))
        for n in range(3):
            self.assertEmptyReply(self.ask("PC-%d" % n, "anna", "Alpha"))
        self.assertEqual(self.counter(), end, "a refused request used up a counter value")
        self.assertEqual(self.handouts(), [])
        entries = [e[5] for e in self.server.event_log() if len(e) >= 6 and e[2] == "Error"]
        self.assertTrue(any("identifiers of this type end at 922337203685477" in e
                            for e in entries), entries[-3:])


class LsctlRequest(EndpointCase):
    def run_request(self, *args, url=None):
        url = url or "http://127.0.0.1:%d" % self.server.port
        return self.server.lsctl("request", "--url", url, *args, check=False)

    def test_prints_the_licence_as_typed(self):
        key = "ABCD-EFGH-Schlüssel\u20ac"
        control = "line one\nline two"
        lid = self.add_licence("Alpha", registration="Müller; Söhne", key=key, control=control)
        for extra in ([], ["--post"]):
            with self.subTest(extra=extra):
                p = self.run_request("--computer", "PC-L", "--user", "anna", "--product", "alpha",
                                     *extra)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(p.stdout.decode(), "Müller; Söhne\n%s\n%s\n" % (key, control))
        self.assertEqual(self.users(lid), 2)
        self.assertEqual([h["OS_USER"] for h in self.handouts()], ["anna", "anna"])

    def test_url_forms(self):
        self.add_licence("Alpha", registration="R", key="K", control="C")
        for url in ("http://127.0.0.1:%d/" % self.server.port,
                    "HTTP://localhost:%d" % self.server.port,
                    "--url=http://127.0.0.1:%d" % self.server.port):
            with self.subTest(url=url):
                if url.startswith("--url="):
                    p = self.server.lsctl("request", url, "--computer=PC", "--user=", "--product",
                                          "Alpha", check=False)
                else:
                    p = self.run_request("--computer", "PC", "--user", "", "--product", "Alpha",
                                         url=url)
                self.assertEqual((p.returncode, p.stdout.decode()), (0, "R\nK\nC\n"), p.stderr)

    def test_no_licence(self):
        self.add_licence("Alpha")
        self.add_computer("PC-OFF", disabled=1)
        for computer, product in (("PC-1", "Beta"), ("PC-OFF", "Alpha")):
            with self.subTest(computer=computer):
                p = self.run_request("--computer", computer, "--user", "anna", "--product", product)
                self.assertEqual(p.returncode, 1)
                self.assertEqual(p.stdout, b"")
                self.assertIn("no licence", p.stderr.decode())

    def test_errors(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            closed_port = s.getsockname()[1]  # bound, never listening
        cases = [
            ("connection refused", ["--url", "http://127.0.0.1:%d" % closed_port,
                                    "--computer", "C", "--user", "U", "--product", "P"], "connect"),
            ("missing option", ["--url", "http://127.0.0.1:1", "--computer", "C", "--user", "U"],
             "required"),
            ("unknown option", ["--host", "x"], "unknown option"),
            ("not an http URL", ["--url", "https://127.0.0.1:1", "--computer", "C", "--user", "U",
                                 "--product", "P"], "http://"),
            ("bad port", ["--url", "http://127.0.0.1:99999", "--computer", "C", "--user", "U",
                          "--product", "P"], "port"),
        ]
        for name, args, message in cases:
            with self.subTest(name):
                p = self.server.lsctl("request", *args, check=False)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertIn(message, p.stderr.decode())
                self.assertEqual(p.stdout, b"")

    def test_answers_that_are_no_licence(self):
        import http.server
        import threading

        class Handler(http.server.BaseHTTPRequestHandler):
            answer = (200, b"")

            def do_GET(self):
                status, body = Handler.answer
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        httpd = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        thread = threading.Thread(target=httpd.serve_forever, daemon=True)
        thread.start()
        try:
            url = "http://127.0.0.1:%d" % httpd.server_address[1]
            cases = [
                ("error status", (500, b"boom"), "HTTP 500"),
                ("not a codec text", (200, b"hello"), "not a licence reply"),
                ("one field", (200, self.codec.encode("just one field").encode()),
                 "not a licence reply"),
            ]
            for name, answer, message in cases:
                with self.subTest(name):
                    Handler.answer = answer
                    p = self.run_request("--computer", "C", "--user", "U", "--product", "P", url=url)
                    self.assertEqual(p.returncode, 2)
                    self.assertIn(message, p.stderr.decode())
                    self.assertEqual(p.stdout, b"")
        finally:
            httpd.shutdown()
            httpd.server_close()
            thread.join()


def random_text(n, seed):
    rng = random.Random(seed)
    alphabet = string.ascii_letters + string.digits + "+/"
    return "".join(rng.choice(alphabet) for _ in range(n))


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


if __name__ == "__main__":
    unittest.main()
