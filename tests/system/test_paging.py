"""The big lists page by page: above [console] paging_threshold rows a list
page sends its table without rows and the rows come from NAME.json, with
search, sort and column filters done by the database (over the SQLite file
and over PostgreSQL); NAME.csv streams the whole filtered result. The read
API /api/v1 answers the same lists to a console session or a bearer token
made by lsctl api-token."""
import csv
import hashlib
import io
import json
import os
import socket
import time
import unittest

import lsharness
import pgserver
from test_getlicense import ENDPOINT, Codec

THRESHOLD = 5
# A sort without an index reaches this far into a list (offset plus limit).
SORT_ROWS = 2000
PAGED_ENV = {"LS_CONSOLE_PAGING_THRESHOLD": str(THRESHOLD),
             "LS_CONSOLE_UNINDEXED_SORT_ROWS": str(SORT_ROWS)}
# Names a page must show as text: quotes, markup, non-ASCII, a LIKE
# wildcard with a formula start, and the longest COMPUTERS holds.
ODD = [
    "O'Brien \"the\" laptop",
    "<script>alert(1)</script>",
    "Zürich-Überprüfung-日本",
    "W" * 100,
    "=1+2%_x",
]
HANDOUTS = 2500  # more than one chunk (2,000 rows) of an export
LICENCE = 7


def q(text):
    return "'" + text.replace("'", "''") + "'"


def handout_rows(n=HANDOUTS):
    """(insertion index, id, computer, user, stored date) in insertion order:
    ids count down and dates are shuffled, so no sort is the insertion order."""
    rows = []
    for i in range(n):
        # LICENSE_ALLOCATION holds 80 characters of a name.
        computer = (ODD[(i // 10) % len(ODD)] if i % 10 == 0 else "WS-%04d" % (i % 97))[:80]
        second = (i * 7919) % n
        date = "2026-03-%02d %02d:%02d:%02d.000" % (1 + second // 86400, second // 3600 % 24,
                                                      second // 60 % 60, second % 60)
        rows.append((i, n - i, computer, "user%02d" % (i % 13), date))
    return rows


def fill_sql(rows):
    """The statements that store the rows (a few hundred rows each, so that
    psql takes them as one argument)."""
    values = [",".join("(%d, %d, %s, %s, %s)" % (LICENCE, ident, q(c), q(u), q(d))
                       for _, ident, c, u, d in rows[k:k + 200]) for k in range(0, len(rows), 200)]
    computers = ",".join("(%s, %d, %d)" % (q(c), 1 if k % 3 == 0 else 0, k)
                         for k, c in enumerate(ODD + ["WS-%04d" % k for k in range(20)]))
    return [
        "INSERT INTO LICENSES (LICENSE_ID, PRODUCT_NAME, REGISTRATION_NAME) VALUES (%d, 'Prod', 'Reg')"
        % LICENCE,
    ] + [
        "INSERT INTO LICENSE_ALLOCATION (LICENSE_ID, LICENSE_ALOCATION_ID, COMPUTER_NAME, OS_USER,"
        " REQUEST_DATE) VALUES " + v for v in values
    ] + [
        "INSERT INTO COMPUTERS (COMPUTER_NAME, COMPUTER_DISABLED, NUMBER_OF_REQUESTS) VALUES " + computers,
    ]


def shown_date(stored):
    return stored[:19]  # the C locale's text form


class ListCases:
    """Over self.srv (signed in as self.cookies) and its database."""

    rows = handout_rows()

    def rows_json(self, doc="/license_usage.json", **query):
        query.setdefault("id", str(LICENCE))
        r = self.srv.get(doc, query=query, cookies=self.cookies)
        self.assertEqual(r.status, 200, r.body[:300])
        self.assertEqual(r.header("Content-Type"), "application/json; charset=UTF-8")
        # No markup character reaches the browser as itself.
        self.assertNotIn(b"<", r.body)
        return json.loads(r.body)

    def ids(self, page):
        return [int(row["LICENSE_ALOCATION_ID"]) for row in page["rows"]]

    def test_a_big_list_page_has_no_rows_and_names_its_sources(self):
        r = self.srv.get("/license_usage.html", query={"id": str(LICENCE)}, cookies=self.cookies)
        self.assertEqual(r.status, 200)
        table = r.text[r.text.index("<table"):r.text.index("</table>")]
        self.assertIn('data-side-pagination="server" data-url="license_usage.json?id=7" '
                      'data-ls-export-url="license_usage.csv?id=7"', table)
        self.assertIn('data-show-export="false"', table)
        self.assertIn('<th data-field="LICENSE_ALOCATION_ID" data-sortable="true" '
                      'data-filter-control="select" >ID</th>', table)
        self.assertTrue(table.endswith("<tbody></tbody>"), table[-80:])

    def test_pages_in_insertion_order_cover_every_row_once(self):
        seen = []
        for offset in range(0, HANDOUTS, 1000):
            page = self.rows_json(offset=str(offset), limit="1000")
            self.assertEqual(page["total"], HANDOUTS)
            seen += self.ids(page)
        self.assertEqual(seen, [ident for _, ident, _, _, _ in self.rows])
        # Past the end: no rows, the same total; a limit over 1,000 is cut.
        self.assertEqual(self.rows_json(offset=str(HANDOUTS + 5))["rows"], [])
        self.assertEqual(len(self.rows_json(limit="5000")["rows"]), 1000)

    def test_sorting_by_every_column_both_ways(self):
        keys = {"LICENSE_ALOCATION_ID": lambda r: r[1], "REQUEST_DATE": lambda r: r[4],
                "COMPUTER_NAME": lambda r: r[2], "OS_USER": lambda r: r[3]}
        for field, key in keys.items():
            for order in ("asc", "desc"):
                with self.subTest(field=field, order=order):
                    expected = sorted(self.rows, key=lambda r: (key(r), r[0]), reverse=order == "desc")
                    for offset in (0, 1234):
                        page = self.rows_json(sort=field, order=order, offset=str(offset), limit="40")
                        self.assertEqual(self.ids(page), [r[1] for r in expected[offset:offset + 40]])

    def test_a_deep_page_of_a_sort_without_an_index_is_refused_with_a_message(self):
        # (query, refused): only a sort that reads and sorts the rows is bound;
        # one along an index, the stored order and an ignored sort are not.
        cases = [
            ({"sort": "OS_USER", "offset": str(SORT_ROWS - 40), "limit": "40"}, False),
            ({"sort": "OS_USER", "offset": str(SORT_ROWS - 39), "limit": "40"}, True),
            ({"sort": "COMPUTER_NAME", "order": "desc", "offset": "2400", "limit": "10"}, True),
            ({"sort": "LICENSE_ALOCATION_ID", "offset": "2490", "limit": "10"}, True),
            ({"sort": "OS_USER", "offset": "2490", "limit": "10", "search": "user0"}, True),
            ({"sort": "REQUEST_DATE", "offset": "2490", "limit": "10"}, False),
            ({"sort": "REQUEST_DATE", "order": "desc", "offset": "2490", "limit": "10"}, False),
            ({"offset": "2490", "limit": "10"}, False),
            ({"sort": "NOPE", "offset": "2490", "limit": "10"}, False),
        ]
        for query, refused in cases:
            with self.subTest(query=query):
                r = self.srv.get("/license_usage.json", query=dict(query, id=str(LICENCE)),
                                 cookies=self.cookies)
                self.assertEqual(r.header("Content-Type"), "application/json; charset=UTF-8")
                if refused:
                    self.assertEqual(r.status, 400, r.body[:200])
                    self.assertRegex(json.loads(r.body)["error"],
                                     r"^Sorted by (OS User Name|Computer Name|ID), only the first "
                                     r"2,000 rows can be shown\. Sort the other way round")
                else:
                    self.assertEqual(r.status, 200, r.body[:200])
                    self.assertEqual(json.loads(r.body)["total"], HANDOUTS)
        # The computers list: by name along its index, by request count not.
        deep = {"id": "", "offset": str(SORT_ROWS), "limit": "10"}
        self.assertEqual(self.srv.get("/computers.json", query=dict(deep, sort="COMPUTER_NAME"),
                                      cookies=self.cookies).status, 200)
        self.assertEqual(self.srv.get("/computers.json", query=dict(deep, sort="NUMBER_OF_REQUESTS"),
                                      cookies=self.cookies).status, 400)

    def test_search_finds_text_anywhere_with_wildcards_taken_literally(self):
        def count(pred):
            return sum(1 for r in self.rows if pred(r))
        cases = [
            ("script", count(lambda r: "script" in r[2])),
            ("O'BRIEN \"THE\"", count(lambda r: r[2] == ODD[0])),
            ("zürich-", count(lambda r: r[2] == ODD[2])),
            ("%_", count(lambda r: "%_" in r[2])),
            ("W" * 80, count(lambda r: r[2] == "W" * 80)),
            ("user07", count(lambda r: r[3] == "user07")),
            ("2026-03-01 00:00:1", count(lambda r: r[4].startswith("2026-03-01 00:00:1"))),
            ("no such text", 0),
        ]
        for text, expected in cases:
            with self.subTest(search=text):
                page = self.rows_json(search=text, limit="1000")
                self.assertEqual(page["total"], expected)
                self.assertEqual(len(page["rows"]), min(expected, 1000))

    def test_rows_are_escaped_as_the_page_cells_are(self):
        page = self.rows_json(search="script", limit="1")
        self.assertEqual(page["rows"][0]["COMPUTER_NAME"],
                         "&lt;script&gt;alert(1)&lt;/script&gt;")
        page = self.rows_json(search="brien", limit="1")
        self.assertEqual(page["rows"][0]["COMPUTER_NAME"], "O'Brien &quot;the&quot; laptop")
        page = self.rows_json(search="日本", limit="1")
        self.assertEqual(page["rows"][0]["COMPUTER_NAME"], ODD[2])

    def test_column_filters_and_search_together(self):
        cases = [
            ({"COMPUTER_NAME": "WS-0001"}, "", lambda r: "WS-0001" in r[2]),
            ({"OS_USER": "user03"}, "WS-", lambda r: r[3] == "user03" and "WS-" in r[2]),
            ({"REQUEST_DATE": "2026-03-01 00:00:10"}, "", lambda r: r[4].startswith("2026-03-01 00:00:10")),
            ({"COMPUTER_NAME": "&lt;script"}, "", lambda r: r[2].startswith("<script")),
        ]
        for filters, search, pred in cases:
            with self.subTest(filter=filters, search=search):
                page = self.rows_json(filter=json.dumps(filters), search=search, limit="1000")
                expected = [r[1] for r in self.rows if pred(r)]
                self.assertEqual(page["total"], len(expected))
                self.assertEqual(self.ids(page), expected[:1000])

    def test_the_computers_list_with_its_menus_and_yes_no_filter(self):
        page = self.rows_json("/computers.json", id="", filter=json.dumps({"COMPUTER_DISABLED": "Yes"}),
                              sort="NUMBER_OF_REQUESTS", limit="100")
        names = ODD + ["WS-%04d" % k for k in range(20)]
        disabled = [n for k, n in enumerate(names) if k % 3 == 0]
        self.assertEqual(page["total"], len(disabled))
        self.assertEqual([r["COMPUTER_DISABLED"] for r in page["rows"]], ["Yes"] * len(disabled))
        first = page["rows"][0]
        self.assertEqual(first["COMPUTER_NAME"], "O'Brien &quot;the&quot; laptop")
        self.assertIn('href="computer_edit.html?id=O%27Brien%20%22the%22%20laptop">View</a>',
                      first["toolbar"])
        self.assertIn('onclick="return checkDelete();" href="computer_delete.html?id=', first["toolbar"])

    def test_a_sort_or_filter_by_an_unknown_column_changes_no_sql(self):
        for query in ({"sort": "LICENSE_ID; DROP TABLE COMPUTERS"},
                      {"filter": json.dumps({"1=1) OR (1": "x"})},
                      {"sort": "USER_PASSWORD"}):
            with self.subTest(query=query):
                page = self.rows_json(limit="3", **query)
                self.assertEqual(page["total"], HANDOUTS)
        self.assertEqual(self.rows_json("/computers.json", id="")["total"], len(ODD) + 20)

    def test_the_export_holds_the_whole_filtered_result(self):
        r = self.srv.get("/license_usage.csv", query={"id": str(LICENCE), "search": "WS-00"},
                         cookies=self.cookies)
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Type"), "text/csv; charset=UTF-8")
        self.assertEqual(r.header("Transfer-Encoding"), "chunked")
        self.assertEqual(r.header("Content-Disposition"), 'attachment; filename="license_usage.csv"')
        table = list(csv.reader(io.StringIO(r.body.decode("utf-8-sig"), newline="")))
        self.assertEqual(table[0], ["ID", "Request Date", "Computer Name", "OS User Name"])
        expected = [[str(i), shown_date(d), c, u] for _, i, c, u, d in self.rows if "WS-00" in c]
        self.assertEqual(table[1:], expected)
        whole = self.srv.get("/license_usage.csv", query={"id": str(LICENCE)}, cookies=self.cookies)
        table = list(csv.reader(io.StringIO(whole.body.decode("utf-8-sig"), newline="")))
        self.assertEqual(len(table), HANDOUTS + 1)
        # A name a spreadsheet would run as a formula is kept as text.
        self.assertIn(["'" + ODD[4]], [[row[2]] for row in table if "%_" in row[2]])
        self.assertIn(ODD[1], [row[2] for row in table])


class OverSqlite(ListCases, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = lsharness.Server(start=False, env=PAGED_ENV)
        con = cls.srv.db()
        for sql in fill_sql(cls.rows):
            con.execute(sql)
        con.commit()
        con.close()
        cls.srv.start()
        cls.cookies = cls.srv.login()

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def test_below_the_threshold_the_page_lists_its_rows_as_ever(self):
        # Two rows in the opposite order of every sort index.
        self.srv.execute("INSERT INTO LICENSE_ALLOCATION (LICENSE_ID, LICENSE_ALOCATION_ID, COMPUTER_NAME,"
                         " OS_USER, REQUEST_DATE) VALUES (8, 1, 'pc<2>', 'v', '2026-01-02 03:04:05.000'),"
                         " (8, 2, 'pc<1>', 'u', '2026-01-01 03:04:05.000')")
        self.addCleanup(self.srv.execute, "DELETE FROM LICENSE_ALLOCATION WHERE LICENSE_ID=8")
        r = self.srv.get("/license_usage.html", query={"id": "8"}, cookies=self.cookies)
        self.assertNotIn("data-side-pagination", r.text)
        self.assertIn("<tbody><tr><td>1</td><td>2026-01-02 03:04:05</td><td>pc&lt;2&gt;</td><td>v</td></tr>"
                      "<tr><td>2</td><td>2026-01-01 03:04:05</td><td>pc&lt;1&gt;</td><td>u</td></tr>"
                      "</tbody></table>", r.text)

    def test_a_kept_total_follows_every_write(self):
        # The total of a query is kept between pages while nothing changed;
        # another program's row, and the server's own, change it at once.
        query = {"search": "WS-0050", "limit": "1"}
        before = self.rows_json(**query)["total"]
        self.assertEqual(self.rows_json(offset="1", **query)["total"], before)
        self.srv.execute("INSERT INTO LICENSE_ALLOCATION (LICENSE_ID, LICENSE_ALOCATION_ID, COMPUTER_NAME,"
                         " OS_USER, REQUEST_DATE) VALUES (7, 99999, 'WS-0050', 'x', '2026-04-01 00:00:00.000')")
        self.addCleanup(self.srv.execute, "DELETE FROM LICENSE_ALLOCATION WHERE LICENSE_ALOCATION_ID=99999")
        self.assertEqual(self.rows_json(**query)["total"], before + 1)
        # A save through the console writes on the server's own connection.
        r = self.srv.post("/computer_save.html", {"COMPUTER_NAME": "WS-0050-new", "NOTES": ""},
                          cookies=self.cookies)
        self.assertEqual(r.status, 302)
        self.addCleanup(self.srv.execute, "DELETE FROM COMPUTERS WHERE COMPUTER_NAME='WS-0050-new'")
        self.assertEqual(self.rows_json("/computers.json", id="", search="WS-0050-new")["total"], 1)

    def test_the_hand_outs_total_counts_on_from_the_kept_one(self):
        # Hand-outs only ever grow: after the endpoint's writes the kept total
        # is counted on from the rows it had, and stays exact.
        codec = Codec(self.srv)
        self.srv.execute("INSERT INTO LICENSES (LICENSE_ID, PRODUCT_NAME, REGISTRATION_NAME, VALID_TO,"
                         " LICENSE_KEY, CONTROL, USERS) VALUES (9, 'Live', 'Reg', '2999-12-31 00:00:00.000',"
                         " ?, ?, 0)", (codec.encode("key"), codec.encode("control")))
        self.addCleanup(self.srv.execute, "DELETE FROM LICENSES WHERE LICENSE_ID=9")
        self.addCleanup(self.srv.execute, "DELETE FROM LICENSE_ALLOCATION WHERE LICENSE_ID=9")

        def ask(computer):
            r = self.srv.get(ENDPOINT, query={"PARAMETER": codec.encode("%s;user;Live" % computer)})
            self.assertEqual(r.status, 200)
            self.assertNotEqual(r.body, b"")

        for round_, computers in enumerate((["live-1", "live-2"], ["live-3"], ["other-4", "live-5"])):
            for c in computers:
                ask(c)
            with self.subTest(round=round_):
                stored = self.srv.query("SELECT count(*) AS n FROM LICENSE_ALLOCATION WHERE LICENSE_ID=9")[0]["n"]
                self.assertEqual(self.rows_json(id="9", limit="1")["total"], stored)
                found = self.srv.query("SELECT count(*) AS n FROM LICENSE_ALLOCATION WHERE LICENSE_ID=9"
                                       " AND COMPUTER_NAME LIKE 'live%'")[0]["n"]
                self.assertEqual(self.rows_json(id="9", search="live", limit="1")["total"], found)
        # Licence 7's total is unchanged by licence 9's hand-outs.
        self.assertEqual(self.rows_json(limit="1")["total"], HANDOUTS)

    def test_the_sort_columns_are_indexed_and_older_databases_get_the_indexes(self):
        names = {r["name"] for r in self.srv.query("SELECT name FROM sqlite_master WHERE type='index'")}
        for index in ("LICENSE_ALLOCATION_LICENSE_DATE",
                      "COMPUTERS_NAME_ORDER", "API_TOKENS_NAME"):
            self.assertIn(index, names)
        plan = " ".join(r["detail"] for r in self.srv.query(
            "EXPLAIN QUERY PLAN SELECT * FROM LICENSE_ALLOCATION WHERE LICENSE_ID=7"
            " ORDER BY REQUEST_DATE DESC NULLS LAST, _rowid_ DESC LIMIT 10"))
        self.assertNotIn("TEMP B-TREE", plan)
        # A version-2 database (before the tokens) is brought up to date at start.
        old = lsharness.Server(start=False)
        self.addCleanup(old.close)
        old.execute("DROP TABLE API_TOKENS")
        old.execute("DROP INDEX LICENSE_ALLOCATION_LICENSE_DATE")
        old.execute("UPDATE SCHEMA_VERSION SET VERSION=2")
        old.start()
        self.assertEqual(old.query("SELECT VERSION FROM SCHEMA_VERSION"), [{"VERSION": 7}])
        self.assertEqual(old.query("SELECT count(*) AS n FROM sqlite_master WHERE name IN"
                                   " ('API_TOKENS', 'LICENSE_ALLOCATION_LICENSE_DATE')"), [{"n": 2}])


@unittest.skipUnless(pgserver.available(), "no PostgreSQL server binaries")
class OverPostgres(ListCases, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pg = pgserver.PgServer().start()
        name = "ls_paging_%d" % os.getpid()
        conninfo = cls.pg.create_database(name)
        cls.srv = lsharness.Server(with_db=False, start=False,
                                   env={"LS_DATABASE_POSTGRES": conninfo, **PAGED_ENV})
        cls.srv.lsctl("init-db", "--postgres", conninfo, "--password", lsharness.ADMIN_PASSWORD)
        for sql in fill_sql(cls.rows):
            cls.pg.psql(sql, name)
        cls.srv.start()
        cls.cookies = cls.srv.login()

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()
        cls.pg.stop()

    def test_an_older_database_gets_the_tokens_and_indexes_at_start(self):
        name = "ls_paging_old_%d" % os.getpid()
        conninfo = self.pg.create_database(name)
        old = lsharness.Server(with_db=False, start=False, env={"LS_DATABASE_POSTGRES": conninfo})
        self.addCleanup(old.close)
        old.lsctl("init-db", "--postgres", conninfo, "--password", lsharness.ADMIN_PASSWORD)
        self.pg.psql("DROP TABLE API_TOKENS; DROP INDEX LICENSE_ALLOCATION_LICENSE_DATE;"
                     " UPDATE SCHEMA_VERSION SET VERSION=2", name)
        old.start()
        self.assertEqual(self.pg.psql("SELECT VERSION FROM SCHEMA_VERSION", name), [["7"]])
        self.assertEqual(self.pg.psql("SELECT count(*) FROM pg_class WHERE relname IN"
                                      " ('api_tokens', 'license_allocation_request_date')", name), [["2"]])
        token = old.lsctl("api-token", "create", "--db", conninfo, "pg").stdout.decode().strip()
        r = old.get("/api/v1/licenses", headers={"Authorization": "Bearer " + token})
        self.assertEqual(r.status, 200)


class Api(unittest.TestCase):
    """The read API: its tokens, its pages and what it refuses."""

    @classmethod
    def setUpClass(cls):
        cls.srv = lsharness.Server(start=False)
        con = cls.srv.db()
        for sql in fill_sql(handout_rows(300)):
            con.execute(sql)
        con.commit()
        con.close()
        cls.srv.start()

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def token(self, name):
        r = self.srv.lsctl("api-token", "create", "--db", self.srv.db_path, name)
        token = r.stdout.decode().strip()
        self.addCleanup(self.srv.lsctl, "api-token", "revoke", "--db", self.srv.db_path, name,
                        check=False)
        return token

    def api(self, path, token=None, method="GET", **query):
        headers = {"Authorization": "Bearer " + token} if token else {}
        return self.srv.request(method, path, headers=headers, query=query or None)

    def test_tokens_are_kept_as_digests_shown_once_and_revoked(self):
        token = self.token("nightly report")
        self.assertRegex(token, r"^lsk_[A-Za-z0-9_-]{43}$")
        stored = self.srv.query("SELECT * FROM API_TOKENS WHERE TOKEN_NAME='nightly report'")
        self.assertEqual(stored[0]["TOKEN_DIGEST"], hashlib.sha256(token.encode()).hexdigest())
        listed = self.srv.lsctl("api-token", "list", "--db", self.srv.db_path).stdout.decode()
        self.assertIn("nightly report", listed)
        self.assertNotIn(token, listed)
        with open(self.srv.db_path, "rb") as f:
            self.assertNotIn(token.encode(), f.read())
        self.assertEqual(self.api("/api/v1/licenses", token).status, 200)
        # The usage report is part of the same API.
        report = self.api("/api/v1/reports/usage", token)
        self.assertEqual(report.status, 200)
        self.assertIn("totals", json.loads(report.body))
        # The same name again while it is in use is refused.
        again = self.srv.lsctl("api-token", "create", "--db", self.srv.db_path, "nightly report",
                               check=False)
        self.assertNotEqual(again.returncode, 0)
        self.srv.lsctl("api-token", "revoke", "--db", self.srv.db_path, "nightly report")
        r = self.api("/api/v1/licenses", token)
        self.assertEqual(r.status, 401)
        self.assertEqual(r.header("WWW-Authenticate"), 'Bearer realm="lsserver"')

    def test_no_wrong_or_malformed_credentials_get_401(self):
        token = self.token("ci")
        for headers in ({}, {"Authorization": "Bearer " + token[:-1] + ("A" if token[-1] != "A" else "B")},
                        {"Authorization": "Bearer "}, {"Authorization": "Basic YWRtaW46c2VjcmV0"},
                        {"Authorization": token}):
            with self.subTest(headers=headers):
                r = self.srv.request("GET", "/api/v1/computers", headers=headers)
                self.assertEqual(r.status, 401)
                self.assertEqual(json.loads(r.body).keys(), {"error"})
                self.assertNotIn(token.encode(), r.body)
        self.assertTrue(any("api refused" in e[-1] for e in self.srv.event_log()))

    def test_the_console_session_reads_the_api_too(self):
        cookies = self.srv.login()
        r = self.srv.get("/api/v1/licenses/7/handouts", cookies=cookies, query={"limit": "2"})
        self.assertEqual(r.status, 200)
        page = json.loads(r.body)
        self.assertEqual((page["total"], page["offset"], page["limit"]), (300, 0, 2))
        self.assertEqual(page["rows"][0], {"LICENSE_ALOCATION_ID": 300, "REQUEST_DATE": "2026-03-01T00:00:00.000",
                                           "COMPUTER_NAME": ODD[0], "OS_USER": "user00"})
        self.assertTrue(any('api read user="admin"' in e[-1] for e in self.srv.event_log()))

    def test_pages_and_their_limits(self):
        token = self.token("pager")
        cases = [
            ("/api/v1/licenses/7/handouts", {}, 200, 100),
            ("/api/v1/licenses/7/handouts", {"limit": "1000"}, 200, 300),
            ("/api/v1/licenses/7/handouts", {"offset": "290", "limit": "50"}, 200, 10),
            ("/api/v1/licenses/7/handouts", {"limit": "1001"}, 400, None),
            ("/api/v1/licenses/7/handouts", {"limit": "0"}, 400, None),
            ("/api/v1/licenses/7/handouts", {"offset": "-1"}, 400, None),
            ("/api/v1/licenses/7/handouts", {"sort": "NOPE"}, 400, None),
            # order is asc or desc (letter case aside), nothing else.
            ("/api/v1/licenses/7/handouts", {"order": "zzz"}, 400, None),
            ("/api/v1/licenses/7/handouts", {"order": "desc;--"}, 400, None),
            ("/api/v1/licenses/7/handouts", {"order": "ascending"}, 400, None),
            ("/api/v1/licenses/7/handouts", {"order": "DESC", "limit": "3"}, 200, 3),
            ("/api/v1/licenses/7/handouts", {"order": "asc", "limit": "3"}, 200, 3),
            # The filter's values are texts, each column named once.
            ("/api/v1/licenses/7/handouts", {"filter": '{"OS_USER": 5}'}, 400, None),
            ("/api/v1/licenses/7/handouts", {"filter": '{"OS_USER": null}'}, 400, None),
            ("/api/v1/licenses/7/handouts", {"filter": '{"OS_USER": true}'}, 400, None),
            ("/api/v1/licenses/7/handouts", {"filter": '{"OS_USER": "user01", "OS_USER": "user02"}'},
             400, None),
            ("/api/v1/licenses/7/handouts", {"filter": '{"OS_USER": "user01"}', "limit": "1000"}, 200, 23),
            ("/api/v1/licenses/7/handouts", {"search": "<script>"}, 200, 6),
            # A sort without an index reaches 10,000 rows deep at most.
            ("/api/v1/licenses/7/handouts", {"sort": "OS_USER", "offset": "9000", "limit": "1000"},
             200, 0),
            ("/api/v1/licenses/7/handouts", {"sort": "OS_USER", "offset": "9001", "limit": "1000"},
             400, None),
            ("/api/v1/licenses/7/handouts", {"sort": "COMPUTER_NAME", "offset": "999000"}, 400, None),
            ("/api/v1/licenses/7/handouts", {"sort": "REQUEST_DATE", "offset": "999000"}, 200, 0),
            ("/api/v1/licenses/7/handouts", {"offset": "999000"}, 200, 0),
            ("/api/v1/licenses/99/handouts", {}, 200, 0),
            ("/api/v1/licenses/x/handouts", {}, 404, None),
            ("/api/v1/licenses/7/other", {}, 404, None),
            ("/api/v1/computers", {"sort": "COMPUTER_NAME", "limit": "1"}, 200, 1),
            ("/api/v1/denials", {}, 200, 0),
            ("/api/v1/licenses", {}, 200, 1),
        ]
        for path, query, status, rows in cases:
            with self.subTest(path=path, query=query):
                r = self.api(path, token, **query)
                self.assertEqual(r.status, status, r.body[:200])
                self.assertEqual(r.header("Content-Type"), "application/json; charset=UTF-8")
                self.assertNotIn(b"<", r.body)
                if rows is not None:
                    self.assertEqual(len(json.loads(r.body)["rows"]), rows)
                else:
                    self.assertTrue(json.loads(r.body)["error"])
        computers = json.loads(self.api("/api/v1/computers", token, sort="COMPUTER_NAME").body)
        self.assertIn({"COMPUTER_NAME": ODD[3], "COMPUTER_DISABLED": True, "NUMBER_OF_REQUESTS": 3,
                       "LATEST_REQUEST_DATE": None, "CREATED_BY": None, "CREATED": None},
                      computers["rows"])

    def test_it_only_reads(self):
        token = self.token("writer")
        for method in ("POST", "PUT", "DELETE", "PATCH"):
            with self.subTest(method=method):
                r = self.api("/api/v1/computers", token, method=method)
                self.assertEqual(r.status, 405)
                self.assertEqual(r.header("Allow"), "GET, HEAD")
        self.assertEqual(self.srv.query("SELECT count(*) AS n FROM COMPUTERS"), [{"n": len(ODD) + 20}])
        self.assertEqual(self.api("/api/v1/computers", token, method="HEAD").status, 200)

    def test_lsctl_api_token_refuses_what_it_cannot_do(self):
        db = ("--db", self.srv.db_path)
        for args in ((), ("make", "x"), ("create",), ("list", "x"), ("revoke",), ("create", "a", "b"),
                     ("create", "--nope", "x"), ("create", "n" * 101)):
            with self.subTest(args=args):
                r = self.srv.lsctl("api-token", *db, *args, check=False)
                self.assertNotEqual(r.returncode, 0)
                self.assertEqual(r.stdout, b"")
        self.assertEqual(self.srv.lsctl("api-token", *db, "revoke", "never-made", check=False).returncode, 1)
        self.assertIn(b"create", self.srv.lsctl("api-token", "--help").stdout)

    def test_the_openapi_document_lists_every_path(self):
        r = self.api("/api/v1/openapi.json", self.token("docs"))
        self.assertEqual(r.status, 200)
        doc = json.loads(r.body)
        self.assertEqual(doc["openapi"][:2], "3.")
        self.assertEqual(set(doc["paths"]), {"/licenses", "/licenses/{id}/handouts", "/computers",
                                             "/denials", "/reports/usage"})
        steps = [p for p in doc["paths"]["/reports/usage"]["get"]["parameters"] if p["name"] == "step"]
        self.assertEqual(steps[0]["schema"]["enum"], ["day", "week", "month"])


class OneCallerCannotHoldTheLists(unittest.TestCase):
    """Heavy list pages of one caller (an API token) neither hold up another
    caller's small list nor go on being built for a client that has gone."""

    ROWS = 300000
    # A page as deep as a sort without an index may reach: each reads and
    # sorts every hand-out of the licence.
    HEAVY = "/api/v1/licenses/7/handouts?sort=OS_USER&order=desc&offset=9000&limit=1000"
    REQUESTS = 12

    @classmethod
    def setUpClass(cls):
        cls.srv = lsharness.Server(start=False)
        con = cls.srv.db()
        con.execute("INSERT INTO LICENSES (LICENSE_ID, PRODUCT_NAME, REGISTRATION_NAME) VALUES (7, 'P', 'R')")
        con.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d)"
                    " INSERT INTO LICENSE_ALLOCATION (LICENSE_ID, LICENSE_ALOCATION_ID, COMPUTER_NAME,"
                    " OS_USER, REQUEST_DATE) SELECT 7, i, 'PC-' || (i * 7919 %% 100003),"
                    " 'user-' || (i * 104729 %% 99991), '2026-03-01 10:00:00.000' FROM n" % cls.ROWS)
        con.commit()
        con.close()
        cls.srv.start()
        r = cls.srv.lsctl("api-token", "create", "--db", cls.srv.db_path, "heavy")
        cls.token = r.stdout.decode().strip()

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def send_heavy(self):
        """A connection that has sent one heavy request (its reply unread)."""
        sock = socket.create_connection(("127.0.0.1", self.srv.port), timeout=120)
        sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n"
                      "Connection: close\r\n\r\n" % (self.HEAVY, self.token)).encode())
        return sock

    @staticmethod
    def answered(sock):
        """Whether the reply has come (the server closes after it)."""
        sock.setblocking(False)
        try:
            return sock.recv(1 << 20, socket.MSG_PEEK) != b""
        except BlockingIOError:
            return False
        finally:
            sock.setblocking(True)

    def test_another_callers_small_list_is_served_while_the_heavy_ones_wait(self):
        heavy = [self.send_heavy() for _ in range(self.REQUESTS)]
        try:
            cookies = self.srv.login()
            r = self.srv.get("/users.json", cookies=cookies)
            self.assertEqual(r.status, 200)
            self.assertEqual(json.loads(r.body)["total"], 1)
            # The token's pages are built one after the other: most of them
            # still wait while the administrator's list is already here.
            waiting = sum(1 for sock in heavy if not self.answered(sock))
            self.assertGreater(waiting, self.REQUESTS // 2)
            # And each of them is built in the end.
            for sock in heavy:
                sock.settimeout(240)
                reply = b""
                while True:
                    chunk = sock.recv(1 << 20)
                    if not chunk:
                        break
                    reply += chunk
                self.assertTrue(reply.startswith(b"HTTP/1.1 200 "), reply[:100])
        finally:
            for sock in heavy:
                sock.close()

    def test_pages_whose_client_has_gone_are_dropped(self):
        before = self.srv.metric("lsserver_pages_abandoned_total")
        for _ in range(self.REQUESTS):
            self.send_heavy().close()
        # The first may be built already; those behind it are dropped (or
        # broken off) once their connection is seen closed.
        self.assertIsNotNone(before)
        self.assertTrue(lsharness.wait_for(
            lambda: self.srv.metric("lsserver_pages_abandoned_total") - before >= self.REQUESTS // 2,
            timeout=120))
        # The builders are free again: a page is served.
        r = self.srv.get("/api/v1/licenses/7/handouts", headers={"Authorization": "Bearer " + self.token},
                         query={"limit": "1"})
        self.assertEqual(r.status, 200)
        self.assertEqual(json.loads(r.body)["total"], self.ROWS)


class SlowReader(unittest.TestCase):
    """An export of some 20 MB to a client that reads slowly, with pauses of
    most of the deadline, over many times the deadline, arrives whole."""

    ROWS = 160000

    def test_a_slow_reader_gets_the_whole_export(self):
        srv = lsharness.Server(start=False, env={**PAGED_ENV, "LS_HTTP_TIMEOUT": "2"})
        self.addCleanup(srv.close)
        con = srv.db()
        con.executemany("INSERT INTO LICENSE_ALLOCATION (LICENSE_ID, LICENSE_ALOCATION_ID, COMPUTER_NAME,"
                        " OS_USER, REQUEST_DATE) VALUES (7, ?, ?, ?, '2026-03-01 10:00:00.000')",
                        (("%d" % i, "COMPUTER-%070d" % i, "user%020d" % i) for i in range(self.ROWS)))
        con.commit()
        con.close()
        srv.start()
        cookies = srv.login()
        sock = socket.create_connection(("127.0.0.1", srv.port), timeout=30)
        self.addCleanup(sock.close)
        # A small receive buffer, so the server's writes wait for this reader.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32768)
        sock.sendall(("GET /license_usage.csv?id=7 HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: LoginName=%s;"
                      " SessionToken=%s\r\nConnection: close\r\n\r\n"
                      % (cookies["LoginName"], cookies["SessionToken"])).encode())
        data = bytearray()
        deadline = time.monotonic() + 240
        pauses = 0
        while time.monotonic() < deadline:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
            # Every 2 MB a pause of 1.5 s, most of the 2 s deadline.
            if len(data) // (2 << 20) > pauses:
                pauses += 1
                time.sleep(1.5)
            else:
                time.sleep(0.002)
        head, _, body = bytes(data).partition(b"\r\n\r\n")
        self.assertIn(b"Transfer-Encoding: chunked", head)
        text = bytearray()
        pos = 0
        while True:
            end = body.index(b"\r\n", pos)
            size = int(body[pos:end], 16)
            text += body[end + 2:end + 2 + size]
            pos = end + 2 + size + 2
            if size == 0:
                break
        self.assertGreater(len(text), 20 << 20)
        self.assertGreater(pauses, 8)
        lines = bytes(text).decode("utf-8-sig").split("\r\n")
        self.assertEqual(len(lines), self.ROWS + 2)  # header, rows, the empty tail
        self.assertEqual(lines[-2], "%d,2026-03-01 10:00:00,COMPUTER-%070d,user%020d"
                         % (self.ROWS - 1, self.ROWS - 1, self.ROWS - 1))


if __name__ == "__main__":
    unittest.main()
