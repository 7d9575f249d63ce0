"""The usage reports' figures (/api/v1/reports/usage) over a small known
set of hand-outs and denials, on SQLite and on PostgreSQL: per day, week
and month, distinct computers and users, the peak against the seats, the
product filter, the top lists, the kept figures of completed days, and the
refusal of bad parameters."""
import datetime
import json
import os
import unittest

import lsharness
import pgserver
from test_seats import PgDb, SqliteDb

API = "/api/v1/reports/usage"
TODAY = datetime.date.today()


def day(offset):
    return (TODAY + datetime.timedelta(days=offset)).isoformat()


# (licence, computer, user, moment)
RECENT = [
    (11, "PC-1", "ann", day(-2) + " 09:00:00.000"),
    (11, "PC-1", "ann", day(-2) + " 10:00:00.000"),
    (11, "PC-2", "bob", day(-2) + " 11:00:00.000"),
    (13, "PC-1", "ann", day(-2) + " 12:00:00.000"),
    (12, "PC-3", "cid", day(-1) + " 08:00:00.000"),
    (11, "PC-2", "bob", day(-1) + " 23:59:59.999"),
    (13, "PC-4", "dan", day(0) + " 00:00:00.000"),
    # Outside every period asked for below.
    (11, "PC-9", "old", day(-40) + " 12:00:00.000"),
]
# A fixed stretch of 2025 for weeks (from Monday) and months.
SPRING = [
    (11, "PC-1", "ann", "2025-03-30 10:00:00.000"),  # a Sunday
    (11, "PC-1", "ann", "2025-03-31 10:00:00.000"),  # a Monday
    (11, "PC-2", "bob", "2025-03-31 11:00:00.000"),
    (11, "PC-1", "ann", "2025-04-01 10:00:00.000"),
    (11, "PC-3", "cid", "2025-04-06 10:00:00.000"),
    (11, "PC-1", "ann", "2025-04-07 10:00:00.000"),
    (13, "<script>alert(1)</script>", "\u00e9l\u00e8ve", "2025-04-08 10:00:00.000"),
]
# (licence, product, moment)
DENIALS = [
    (11, "Alpha", day(-2) + " 09:30:00.000"),
    (11, "Alpha", day(-2) + " 09:31:00.000"),
    (13, "Beta", day(-1) + " 10:00:00.000"),
]


def sql_text(s):
    return "'" + s.replace("'", "''") + "'"


class ReportCases:
    """The cases over self.db (rows) and self.srv (the server)."""

    def load(self):
        for lid, product in ((11, "Alpha"), (12, "Alpha"), (13, "Beta")):
            self.db.run("INSERT INTO LICENSES (LICENSE_ID, PRODUCT_NAME, VALID_TO, USERS)"
                        " VALUES (%d, '%s', '2999-12-31 00:00:00.000', 0)" % (lid, product))
        self.db.run("INSERT INTO LICENSE_SEATS (LICENSE_ID, SEATS, LEASE_DAYS) VALUES (11, 5, 30)")
        for n, (lid, computer, user, at) in enumerate(RECENT + SPRING, start=1):
            self.db.run("INSERT INTO LICENSE_ALLOCATION (LICENSE_ID, LICENSE_ALOCATION_ID,"
                        " COMPUTER_NAME, OS_USER, REQUEST_DATE) VALUES (%d, %d, %s, %s, '%s')"
                        % (lid, n, sql_text(computer), sql_text(user), at))
        for lid, product, at in DENIALS:
            self.db.run("INSERT INTO DENIALS (DENIAL_DATE, COMPUTER_NAME, OS_USER, PRODUCT_NAME,"
                        " LICENSE_ID, REASON) VALUES ('%s', 'PC-X', 'x', '%s', %d, 'full')"
                        % (at, product, lid))

    def report(self, **query):
        r = self.srv.get(API, query=query, cookies=self.cookies)
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(r.header("Content-Type").split(";")[0], "application/json")
        return json.loads(r.body)

    @staticmethod
    def figures(report, *keys):
        return [[p["start"], p["last"]] + [p[k] for k in keys] for p in report["periods"]]

    def test_per_day_distinct_and_top_lists(self):
        r = self.report(**{"from": day(-2), "to": day(0)})
        self.assertEqual((r["from"], r["to"], r["step"], r["product"]), (day(-2), day(0), "day", ""))
        self.assertEqual(r["products"], ["Alpha", "Beta"])
        self.assertEqual(self.figures(r, "handOuts", "computers", "users", "peakComputers", "denials"),
                         [[day(-2), day(-2), 4, 2, 2, 2, 2],
                          [day(-1), day(-1), 2, 2, 2, 2, 1],
                          [day(0), day(0), 1, 1, 1, 1, 0]])
        self.assertEqual(r["totals"], {"handOuts": 7, "computers": 4, "users": 4,
                                       "peakComputers": 2, "peakDay": day(-2), "denials": 3})
        self.assertEqual(r["topComputers"], [{"name": "PC-1", "handOuts": 3},
                                             {"name": "PC-2", "handOuts": 2},
                                             {"name": "PC-3", "handOuts": 1},
                                             {"name": "PC-4", "handOuts": 1}])
        self.assertEqual([u["name"] for u in r["topUsers"]], ["ann", "bob", "cid", "dan"])
        self.assertIsNone(r["seats"])

    def test_the_default_period_is_the_last_30_days_per_day(self):
        r = self.report()
        self.assertEqual((r["from"], r["to"], r["step"], len(r["periods"])), (day(-29), day(0), "day", 30))
        self.assertEqual(r["totals"]["handOuts"], 7)  # not the one 40 days ago
        empty = self.report(**{"from": "2024-01-01", "to": "2024-01-31"})
        self.assertEqual(empty["totals"], {"handOuts": 0, "computers": 0, "users": 0,
                                           "peakComputers": 0, "peakDay": None, "denials": 0})
        self.assertEqual(empty["topComputers"], [])

    def test_a_product_counts_its_licences_with_their_seats(self):
        cases = [
            ("Alpha", [[day(-2), day(-2), 3, 2, 2], [day(-1), day(-1), 2, 2, 2], [day(0), day(0), 0, 0, 0]],
             5, {"handOuts": 5, "computers": 3, "users": 3, "peakComputers": 2, "peakDay": day(-2),
                 "denials": 2}),
            ("alpha", None, 5, None),  # the letter case of the name does not count
            ("Beta", [[day(-2), day(-2), 1, 1, 1], [day(-1), day(-1), 0, 0, 0], [day(0), day(0), 1, 1, 1]],
             None, {"handOuts": 2, "computers": 2, "users": 2, "peakComputers": 1, "peakDay": day(-2),
                    "denials": 1}),
        ]
        for product, periods, seats, totals in cases:
            with self.subTest(product=product):
                r = self.report(**{"from": day(-2), "to": day(0), "product": product})
                if periods:
                    self.assertEqual(self.figures(r, "handOuts", "computers", "users"), periods)
                if totals:
                    self.assertEqual(r["totals"], totals)
                self.assertEqual(r["seats"], seats)

    def test_weeks_begin_on_monday_and_months_on_the_first(self):
        cases = [
            ("week", [["2025-03-29", "2025-03-30", 1, 1, 1, 1],
                      ["2025-03-31", "2025-04-06", 4, 3, 3, 2],
                      ["2025-04-07", "2025-04-08", 1, 1, 1, 1]]),
            ("month", [["2025-03-29", "2025-03-31", 3, 2, 2, 2],
                       ["2025-04-01", "2025-04-08", 3, 2, 2, 1]]),
        ]
        for step, periods in cases:
            with self.subTest(step=step):
                for _ in range(2):  # counted, then from the kept figures
                    r = self.report(**{"from": "2025-03-29", "to": "2025-04-08", "step": step,
                                       "product": "Alpha"})
                    self.assertEqual(r["step"], step)
                    self.assertEqual(self.figures(r, "handOuts", "computers", "users", "peakComputers"),
                                     periods)
        # 92 days and less: per day; up to two years: per week; longer: per month.
        for first, step in (("2025-01-01", "week"), ("2025-03-11", "day"), ("2025-03-10", "week"), ("2023-01-01", "month")):
            with self.subTest(default_for=first):
                self.assertEqual(self.report(**{"from": first, "to": "2025-06-10"})["step"], step)

    def test_names_are_escaped_in_the_json(self):
        r = self.srv.get(API, query={"from": "2025-04-08", "to": "2025-04-08"}, cookies=self.cookies)
        self.assertNotIn(b"<script>", r.body)
        self.assertIn(b"\\u003cscript\\u003e", r.body)
        self.assertEqual(json.loads(r.body)["topComputers"][0]["name"], "<script>alert(1)</script>")
        self.assertEqual(json.loads(r.body)["topUsers"][0]["name"], "\u00e9l\u00e8ve")

    def test_completed_days_are_kept_and_today_is_counted_live(self):
        self.report(**{"from": day(-2), "to": day(0)})
        kept = self.db.rows("SELECT PERIOD_START, HANDOUTS, COMPUTERS, USERS FROM USAGE_SUMMARY"
                            " WHERE STEP = 'day' AND SCOPE = '*' ORDER BY PERIOD_START")
        self.assertEqual(kept, [[day(-2) + " 00:00:00.000", "4", "2", "2"],
                                [day(-1) + " 00:00:00.000", "2", "2", "2"]])
        # A row written into a kept day afterwards (it cannot happen by the
        # endpoint) shows that the kept figures are read; today's are not kept.
        self.db.run("INSERT INTO LICENSE_ALLOCATION (LICENSE_ID, LICENSE_ALOCATION_ID, COMPUTER_NAME,"
                    " OS_USER, REQUEST_DATE) VALUES (11, 900, 'PC-7', 'eve', '%s 13:00:00.000'),"
                    " (11, 901, 'PC-7', 'eve', '%s 13:00:00.000')" % (day(-1), day(0)))
        r = self.report(**{"from": day(-2), "to": day(0)})
        self.assertEqual(self.figures(r, "handOuts"), [[day(-2), day(-2), 4], [day(-1), day(-1), 2],
                                                       [day(0), day(0), 2]])

    def test_kept_figures_stay_bounded_as_a_products_licences_change(self):
        # Every licence added gives the product a new set of licences, and
        # its next report new kept rows; those of the sets before go.
        year = {"from": day(-365), "to": day(-1), "product": "Alpha", "step": "day"}
        rows = [(c, u) for lid, c, u, at in RECENT + SPRING
                if lid in (11, 12) and year["from"] <= at[:10] <= year["to"]]
        expected = (len(rows), len({c for c, _ in rows}))
        counts = []
        for n in range(30):
            self.db.run("INSERT INTO LICENSES (LICENSE_ID, PRODUCT_NAME, VALID_TO, USERS)"
                        " VALUES (%d, 'Alpha', '2999-12-31 00:00:00.000', 0)" % (200 + n))
            r = self.report(**year)
            self.assertEqual((r["totals"]["handOuts"], r["totals"]["computers"]), expected, n)
            counts.append(int(self.db.rows("SELECT count(*) FROM USAGE_SUMMARY")[0][0]))
        self.assertLessEqual(max(counts), 366, counts)
        self.assertEqual(int(self.db.rows("SELECT count(DISTINCT SCOPE) FROM USAGE_SUMMARY")[0][0]), 1)

    def test_bad_parameters_are_refused_with_a_reason(self):
        cases = [
            ({"from": "yesterday"}, "from: 'yesterday' is not a date"),
            ({"to": "2025-02-30"}, "to: '2025-02-30' is not a date"),
            ({"from": "2025-1-01"}, "from: '2025-1-01' is not a date"),
            ({"from": "2025-03-02", "to": "2025-03-01"}, "The period ends (to 2025-03-01) before it begins"),
            ({"from": "2000-01-01", "to": "2025-01-01"}, "a report covers at most 3660"),
            ({"step": "hour"}, "step: 'hour' is not one of day, week, month."),
            ({"product": "Gamma"}, "product: no license has the product 'Gamma'."),
        ]
        for query, reason in cases:
            with self.subTest(query=query):
                r = self.srv.get(API, query=query, cookies=self.cookies)
                self.assertEqual(r.status, 400)
                self.assertIn(reason, json.loads(r.body)["error"])

    def test_the_report_needs_a_signed_in_session(self):
        # Part of the read API: without a session or a token, 401 (no redirect).
        r = self.srv.get(API)
        self.assertEqual((r.status, r.header("Location")), (401, None))
        self.assertIn("Bearer", r.header("WWW-Authenticate") or "")
        page = self.srv.get("/reports.html", cookies=self.cookies)
        self.assertEqual(page.status, 200)
        self.assertIn('<h1 class="h3">Usage Reports</h1>', page.text)
        self.assertIn('href="/reports.html">Reports</a>', self.srv.get("/licenses.html",
                                                                      cookies=self.cookies).text)


class OverSqlite(ReportCases, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = lsharness.Server()

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def setUp(self):
        self.db = SqliteDb(self.srv)
        for t in ("LICENSES", "LICENSE_ALLOCATION", "LICENSE_SEATS", "DENIALS", "USAGE_SUMMARY"):
            self.db.run("DELETE FROM %s" % t)
        self.load()
        self.cookies = self.srv.login()

    def test_the_report_queries_use_the_time_indexes(self):
        con = self.srv.db()
        try:
            plans = {what: " ".join(" ".join(str(c) for c in row) for row in con.execute(
                "EXPLAIN QUERY PLAN " + sql, ("2025-01-01", "2026-01-01")))
                for what, sql in (
                    ("by day", "SELECT substr(REQUEST_DATE, 1, 10), count(*), count(DISTINCT"
                               " COMPUTER_NAME) FROM LICENSE_ALLOCATION WHERE REQUEST_DATE >= ?"
                               " AND REQUEST_DATE < ? GROUP BY substr(REQUEST_DATE, 1, 10)"),
                    ("denials", "SELECT count(*) FROM DENIALS WHERE DENIAL_DATE >= ? AND"
                                " DENIAL_DATE < ?"))}
        finally:
            con.close()
        self.assertIn("COVERING INDEX LICENSE_ALLOCATION_REQUEST_DATE (REQUEST_DATE>? AND"
                      " REQUEST_DATE<?)", plans["by day"])
        self.assertIn("INDEX DENIALS_DATE", plans["denials"])


@unittest.skipUnless(pgserver.available(), "PostgreSQL server binaries not installed")
class OverPostgres(ReportCases, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pg = pgserver.PgServer().start()
        name = "ls_reports_%d" % os.getpid()
        conninfo = cls.pg.create_database(name)
        cls.srv = lsharness.Server(with_db=False, env={"LS_DATABASE_POSTGRES": conninfo})
        cls.srv.lsctl("init-db", "--postgres", conninfo, "--password", lsharness.ADMIN_PASSWORD)
        cls.pgdb = PgDb(cls.pg, name)

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()
        cls.pg.stop()

    def setUp(self):
        self.db = self.pgdb
        for t in ("LICENSES", "LICENSE_ALLOCATION", "LICENSE_SEATS", "DENIALS", "USAGE_SUMMARY"):
            self.db.run("DELETE FROM %s" % t)
        self.load()
        self.cookies = self.srv.login()


if __name__ == "__main__":
    unittest.main()
