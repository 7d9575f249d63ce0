"""Seats: a licence with a seat count is held by at most that many computers
at once; a hand-out renews the holder's lease, an ended lease or a release
frees the seat, and a request that finds every seat taken gets the empty
reply and a DENIALS row. Over the SQLite file, and over PostgreSQL with two
instances sharing the database (test_seats_postgres). A licence without a seat
count is served as it always was."""
import datetime
import time
import unittest

import adminlib as al
import lsharness
from test_getlicense import ENDPOINT, Codec
from test_getlicense_load import Load

FAR = "2999-12-31 00:00:00.000"


def stamp(dt):
    return dt.strftime("%Y-%m-%d %H:%M:%S.") + "%03d" % (dt.microsecond // 1000)


class SqliteDb:
    def __init__(self, server):
        self.server = server

    def rows(self, sql):
        con = self.server.db()
        try:
            return [["" if v is None else str(v) for v in tuple(r)]
                    for r in con.execute(sql).fetchall()]
        finally:
            con.close()

    def run(self, sql):
        self.server.execute(sql)


class PgDb:
    def __init__(self, pg, dbname):
        self.pg, self.dbname = pg, dbname

    def rows(self, sql):
        return self.pg.psql(sql, self.dbname)

    def run(self, sql):
        self.pg.psql(sql, self.dbname)


class SeatCases:
    """The cases over self.db and the ports in self.ports (one or two servers)."""

    def one(self, sql):
        return self.db.rows(sql)[0][0]

    def add_licence(self, lid, product, seats=None, lease_days=None):
        self.db.run("INSERT INTO LICENSES (LICENSE_ID, PRODUCT_NAME, REGISTRATION_NAME, VALID_TO,"
                    " LICENSE_KEY, CONTROL, USERS) VALUES (%d, '%s', 'Reg %d', '%s', '%s', '%s', 0)"
                    % (lid, product, lid, FAR, self.codec.encode("key %d" % lid),
                       self.codec.encode("control %d" % lid)))
        if seats is not None or lease_days is not None:
            self.db.run("INSERT INTO LICENSE_SEATS (LICENSE_ID, SEATS, LEASE_DAYS) VALUES"
                        " (%d, %s, %s)" % (lid, "NULL" if seats is None else seats,
                                           "NULL" if lease_days is None else lease_days))

    def reply_of(self, lid):
        return "Reg %d;%s;%s" % (lid, self.codec.encode("key %d" % lid),
                                 self.codec.encode("control %d" % lid))

    def parameter(self, computer, product, user="user"):
        return self.codec.encode("%s;%s;%s" % (computer, user, product))

    def ask(self, computer, product, user="user", port=None):
        r = lsharness.request_from(port or self.ports[0], "127.0.0.1", "GET", ENDPOINT,
                                   params={"PARAMETER": self.parameter(computer, product, user)})
        self.assertEqual(r.status, 200)
        return r

    def served(self, r):
        """The licence id of a reply, or None for the empty reply."""
        if r.body == b"":
            return None
        text = self.codec.decode(r.body.decode("ascii"))
        return int(text.split(";")[0].split()[1])

    def at_once(self, requests):
        """Every (computer, product) on its own connection, all released
        together, spread over the servers; the bodies in order."""
        plans = [[(key, self.parameter(*key))] for key in requests]
        loads = []
        for k, port in enumerate(self.ports):
            part = plans[k::len(self.ports)]
            if part:
                loads.append((k, Load(port, part)))
        for _k, load in loads:
            load.start()
        for _k, load in loads:
            load.join()
        bodies = [None] * len(requests)
        for k, load in loads:
            self.assertEqual(load.errors, [None] * len(load.plans))
            for j, results in enumerate(load.results):
                (_key, status, body), = results
                self.assertEqual(status, 200)
                bodies[k + j * len(self.ports)] = body
        return bodies

    def holders(self, lid):
        return sorted(r[0] for r in self.db.rows(
            "SELECT COMPUTER_NAME FROM SEAT_HOLDERS WHERE LICENSE_ID = %d" % lid))

    def assertConsistent(self):
        """USERS equals the hand-out rows; identifiers are consecutive."""
        n = int(self.one("SELECT count(*) FROM LICENSE_ALLOCATION"))
        self.assertEqual(self.db.rows("SELECT count(DISTINCT LICENSE_ALOCATION_ID),"
                                      " coalesce(min(LICENSE_ALOCATION_ID), 0),"
                                      " coalesce(max(LICENSE_ALOCATION_ID), 0)"
                                      " FROM LICENSE_ALLOCATION"),
                         [[str(n), "1" if n else "0", str(n)]])
        for lid, users in self.db.rows("SELECT LICENSE_ID, USERS FROM LICENSES"):
            self.assertEqual(users, self.one("SELECT count(*) FROM LICENSE_ALLOCATION WHERE"
                                             " LICENSE_ID = %s" % lid))
        return n

    # --- the cases ---------------------------------------------------------
    def test_three_seats_six_new_computers_at_once(self):
        self.add_licence(11, "Alpha", seats=3)
        names = ["NEW-%d" % i for i in range(6)]
        bodies = self.at_once([(n, "Alpha") for n in names])
        got = [n for n, b in zip(names, bodies) if b != b""]
        self.assertEqual(len(got), 3)
        self.assertEqual(self.holders(11), sorted(got))
        self.assertEqual(self.assertConsistent(), 3)
        denials = self.db.rows("SELECT COMPUTER_NAME, OS_USER, PRODUCT_NAME, LICENSE_ID, REASON,"
                               " DENIAL_DATE FROM DENIALS")
        self.assertEqual(sorted(d[0] for d in denials), sorted(set(names) - set(got)))
        for d in denials:
            self.assertEqual(d[1:5], ["user", "Alpha", "11", "all seats taken"])
            self.assertRegex(d[5], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}$")
        # Every request counts for its computer, denied or not.
        self.assertEqual(self.db.rows("SELECT count(*), sum(NUMBER_OF_REQUESTS) FROM COMPUTERS"),
                         [["6", "6"]])

        # A holder asking again is served and renews its lease; a computer
        # without a seat is still denied.
        before = self.one("SELECT LAST_DATE FROM SEAT_HOLDERS WHERE COMPUTER_NAME = '%s'" % got[0])
        self.assertEqual(self.served(self.ask(got[0].lower(), "alpha", user="anna")), 11)
        row = self.db.rows("SELECT FIRST_DATE, LAST_DATE, OS_USER FROM SEAT_HOLDERS"
                           " WHERE COMPUTER_NAME = '%s'" % got[0].lower())
        self.assertEqual(len(row), 1)
        self.assertGreaterEqual(row[0][1], before)
        self.assertEqual(row[0][2], "anna")
        self.assertIsNone(self.served(self.ask("NEW-LATE", "Alpha")))
        self.assertEqual(self.one("SELECT count(*) FROM SEAT_HOLDERS"), "3")

    def test_a_released_seat_goes_to_the_next_new_computer(self):
        self.add_licence(11, "Alpha", seats=2)
        for name in ("A", "B"):
            self.assertEqual(self.served(self.ask(name, "Alpha")), 11)
        self.assertIsNone(self.served(self.ask("C", "Alpha")))
        self.release(11, "a")
        self.assertEqual(self.holders(11), ["B"])
        self.assertEqual(self.served(self.ask("C", "Alpha")), 11)
        self.assertIsNone(self.served(self.ask("A", "Alpha")))
        self.assertEqual(self.holders(11), ["B", "C"])
        # Releasing a seat keeps the hand-out rows.
        self.assertEqual(self.assertConsistent(), 3)

    def release(self, lid, computer):
        self.db.run("DELETE FROM SEAT_HOLDERS WHERE LICENSE_ID = %d AND lower(COMPUTER_NAME) ="
                    " lower('%s')" % (lid, computer))

    def test_an_ended_lease_frees_the_seat(self):
        self.add_licence(11, "Alpha", seats=1, lease_days=5)
        self.assertEqual(self.served(self.ask("OLD", "Alpha")), 11)
        self.assertIsNone(self.served(self.ask("NEW", "Alpha")))
        # The holder's latest hand-out six days ago: its lease of five ended.
        old = stamp(datetime.datetime.now() - datetime.timedelta(days=6))
        self.db.run("UPDATE SEAT_HOLDERS SET FIRST_DATE = '%s', LAST_DATE = '%s'" % (old, old))
        self.assertEqual(self.served(self.ask("NEW", "Alpha")), 11)
        self.assertIsNone(self.served(self.ask("OLD", "Alpha")))
        # Four days ago is still within the lease.
        recent = stamp(datetime.datetime.now() - datetime.timedelta(days=4))
        self.db.run("UPDATE SEAT_HOLDERS SET LAST_DATE = '%s' WHERE COMPUTER_NAME = 'NEW'" % recent)
        self.assertEqual(self.served(self.ask("new", "Alpha")), 11)
        self.assertIsNone(self.served(self.ask("OLD", "Alpha")))

    def test_a_holder_keeps_its_one_seat_in_any_letter_case(self):
        self.add_licence(13, "Alpha", seats=1)
        self.assertEqual(self.served(self.ask("pc-a", "Alpha", user="first")), 13)
        # Renewed under the same name: its user and time change, nothing else.
        first = self.db.rows("SELECT FIRST_DATE, LAST_DATE FROM SEAT_HOLDERS")[0]
        self.assertEqual(self.served(self.ask("pc-a", "Alpha", user="second")), 13)
        self.assertEqual(self.db.rows("SELECT COMPUTER_NAME, OS_USER FROM SEAT_HOLDERS"),
                         [["pc-a", "second"]])
        renewed = self.db.rows("SELECT FIRST_DATE, LAST_DATE FROM SEAT_HOLDERS")[0]
        self.assertEqual(renewed[0], first[0])
        self.assertGreaterEqual(renewed[1], first[1])
        # Another letter case is the same holder, and its row takes that case.
        self.assertEqual(self.served(self.ask("PC-A", "Alpha", user="third")), 13)
        self.assertEqual(self.db.rows("SELECT COMPUTER_NAME, OS_USER FROM SEAT_HOLDERS"),
                         [["PC-A", "third"]])
        self.assertIsNone(self.served(self.ask("PC-B", "Alpha")))
        self.assertEqual(self.served(self.ask("Pc-A", "Alpha")), 13)
        self.assertEqual(self.holders(13), ["Pc-A"])
        self.assertEqual(self.assertConsistent(), 4)

    def test_two_capped_licences_of_a_product_form_a_pool(self):
        self.add_licence(11, "Alpha", seats=2)
        self.add_licence(12, "Alpha", seats=1)
        got = [self.served(self.ask("PC-%d" % i, "Alpha")) for i in range(4)]
        self.assertEqual(got, [11, 11, 12, None])
        # Each holder keeps its own licence.
        self.assertEqual(self.served(self.ask("PC-2", "Alpha")), 12)
        self.assertEqual(self.holders(11), ["PC-0", "PC-1"])
        self.assertEqual(self.one("SELECT LICENSE_ID FROM DENIALS"), "11")

    def test_an_uncapped_licence_is_served_as_ever(self):
        self.add_licence(21, "Plain")
        first = self.ask("PC-1", "Plain")
        self.assertEqual(self.codec.decode(first.body.decode()), self.reply_of(21))
        # A seat row without a count (empty or 0) limits nothing either.
        self.db.run("INSERT INTO LICENSE_SEATS (LICENSE_ID, SEATS, LEASE_DAYS) VALUES (21, 0, 7)")
        second = self.ask("PC-1", "Plain")
        self.assertEqual(second.body, first.body)
        self.assertEqual(second.headers, first.headers)
        # An uncapped licence comes before the full seats of another.
        self.add_licence(22, "Plain", seats=1)
        for i in range(3):
            self.assertEqual(self.served(self.ask("PC-%d" % i, "Plain")), 21)
        self.assertEqual(self.db.rows("SELECT count(*) FROM SEAT_HOLDERS"), [["0"]])
        self.assertEqual(self.db.rows("SELECT count(*) FROM DENIALS"), [["0"]])
        self.assertEqual(self.assertConsistent(), 5)

    def test_many_clients_never_hold_more_than_the_seats(self):
        self.add_licence(31, "Load", seats=50)
        # 200 clients at once over 300 computers, each computer asked twice.
        requests = [("LOAD-%03d" % ((i * 3 + n) % 300), "Load") for n in range(3)
                    for i in range(200)]
        bodies = self.at_once(requests)
        holders = self.holders(31)
        self.assertEqual(len(holders), 50)
        served = [key[0] for key, b in zip(requests, bodies) if b != b""]
        self.assertEqual(set(served), set(holders))
        # Every request of a computer without a seat was denied.
        denied = [key[0] for key, b in zip(requests, bodies) if b == b""]
        self.assertFalse(set(denied) & set(holders))
        self.assertEqual(int(self.one("SELECT count(*) FROM DENIALS")), len(denied))
        self.assertEqual(self.assertConsistent(), len(served))


class OverSqlite(SeatCases, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = lsharness.Server(env=lsharness.MANY_CLIENTS_ENV)
        cls.codec = Codec(cls.server)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def setUp(self):
        self.db = SqliteDb(self.server)
        self.ports = [self.server.port]
        for t in ("COMPUTERS", "LICENSES", "LICENSE_ALLOCATION", "LICENSE_SEATS", "SEAT_HOLDERS",
                  "DENIALS"):
            self.db.run("DELETE FROM %s" % t)
        self.db.run("UPDATE ID_GENERATOR SET ID = 0 WHERE ID_TYPE = 10000")

    def test_the_seat_check_is_an_index_lookup(self):
        def plan(sql):
            con = self.server.db()
            try:
                return [" ".join(str(c) for c in row)
                        for row in con.execute("EXPLAIN QUERY PLAN " + sql)]
            finally:
                con.close()
        # Live holders of a licence, counted for a computer without a seat.
        count = plan("SELECT count(*) FROM SEAT_HOLDERS WHERE LICENSE_ID = 1 AND"
                     " LAST_DATE >= '2024-01-01'")
        self.assertTrue(any("USING COVERING INDEX SEAT_HOLDERS_LEASE" in p for p in count), count)
        # The licence lookup with each licence's seats and the computer's seat.
        lookup = plan(
            "SELECT *, (SELECT SEATS FROM LICENSE_SEATS s WHERE s.LICENSE_ID = LICENSES.LICENSE_ID),"
            " (SELECT max(h.LAST_DATE) FROM SEAT_HOLDERS h WHERE +h.LICENSE_ID ="
            " LICENSES.LICENSE_ID AND h.COMPUTER_NAME = 'x' COLLATE LS_NOCASE AND"
            " (h.COMPUTER_NAME_KEY = 'k' OR h.COMPUTER_NAME_KEY IS NULL)),"
            " (SELECT min(h.COMPUTER_NAME) FROM SEAT_HOLDERS h WHERE h.LICENSE_ID ="
            " LICENSES.LICENSE_ID AND h.COMPUTER_NAME = 'x' COLLATE LS_NOCASE AND"
            " h.COMPUTER_NAME_KEY = 'k') FROM LICENSES WHERE PRODUCT_NAME = 'p' COLLATE LS_NOCASE"
            " AND VALID_TO >= '2024-01-01' AND (PRODUCT_NAME_KEY = 'k' OR PRODUCT_NAME_KEY IS"
            " NULL)")
        renew = plan("UPDATE SEAT_HOLDERS SET OS_USER = 'u', LAST_DATE = '2024-01-01' WHERE"
                     " LICENSE_ID = 1 AND COMPUTER_NAME = 'x' COLLATE LS_NOCASE AND"
                     " COMPUTER_NAME_KEY = 'k'")
        for p in lookup + renew:
            self.assertNotIn("SCAN", p, lookup + renew)
        # The holder's rows come from the computer's key, not from every
        # holder of the licence.
        self.assertFalse(any("SEAT_HOLDERS_LEASE" in p for p in lookup), lookup)

    def test_holders_whose_lease_ended_are_purged(self):
        server = lsharness.Server(start=False)
        try:
            server.execute("INSERT INTO LICENSES (LICENSE_ID, PRODUCT_NAME, REGISTRATION_NAME,"
                           " VALID_TO, LICENSE_KEY, CONTROL, USERS) VALUES (41, 'Purge', 'Reg',"
                           " '%s', 'k', 'c', 0)" % FAR)
            server.execute("INSERT INTO LICENSE_SEATS (LICENSE_ID, SEATS, LEASE_DAYS)"
                           " VALUES (41, 5, 3)")
            now = datetime.datetime.now()
            for name, days in (("LAPSED", 4), ("LIVE", 2)):
                at = stamp(now - datetime.timedelta(days=days))
                server.execute("INSERT INTO SEAT_HOLDERS (LICENSE_ID, COMPUTER_NAME, OS_USER,"
                               " FIRST_DATE, LAST_DATE) VALUES (41, '%s', 'u', '%s', '%s')"
                               % (name, at, at))
            # A holder of a licence that lost its seat row: the default lease.
            old = stamp(now - datetime.timedelta(days=31))
            server.execute("INSERT INTO SEAT_HOLDERS (LICENSE_ID, COMPUTER_NAME, OS_USER,"
                           " FIRST_DATE, LAST_DATE) VALUES (99, 'GONE', 'u', '%s', '%s')"
                           % (old, old))
            server.start()
            codec = Codec(server)
            r = server.get(ENDPOINT, query={"PARAMETER": codec.encode("NEW;u;Purge")})
            self.assertNotEqual(r.body, b"")
            names = None
            for _ in range(50):  # the purge follows the first group's commit
                names = sorted(row["COMPUTER_NAME"] for row in
                               server.query("SELECT COMPUTER_NAME FROM SEAT_HOLDERS"))
                if names == ["LIVE", "NEW"]:
                    break
                time.sleep(0.1)
            self.assertEqual(names, ["LIVE", "NEW"])
        finally:
            server.close()


class Console(unittest.TestCase):
    """The seat fields of the licence form, the Seats column, the holders
    with their release, and the denials, over the real server."""

    @classmethod
    def setUpClass(cls):
        cls.srv = lsharness.Server()
        cls.codec = Codec(cls.srv)

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def setUp(self):
        self.cookies = self.srv.login()
        for t in ("LICENSES", "LICENSE_SEATS", "SEAT_HOLDERS", "DENIALS", "COMPUTERS"):
            self.srv.execute("DELETE FROM %s" % t)

    def get(self, path):
        return self.srv.get(path, cookies=self.cookies)

    def save(self, **fields):
        return self.srv.post("/license_save.html", al.licence_form(**fields), cookies=self.cookies)

    def ask(self, computer, product="Prod"):
        return self.srv.get(ENDPOINT, query={"PARAMETER": self.codec.encode(
            "%s;user;%s" % (computer, product))})

    def licence_id(self):
        return self.srv.query("SELECT LICENSE_ID FROM LICENSES")[0]["LICENSE_ID"]

    def test_without_seats_the_list_and_the_rows_stay_as_they_were(self):
        self.assertEqual(self.save().status, 302)
        self.assertEqual(self.srv.query("SELECT count(*) AS n FROM LICENSE_SEATS"), [{"n": 0}])
        self.assertNotIn('data-field="SEATS"', al.the_table(self.get("/licenses.html").text))

    def test_seats_in_use_release_and_denials(self):
        self.assertEqual(self.save(SEATS="2", LEASE_DAYS="10").status, 302)
        lid = self.licence_id()
        self.assertEqual(self.srv.query("SELECT SEATS, LEASE_DAYS FROM LICENSE_SEATS"),
                         [{"SEATS": 2, "LEASE_DAYS": 10}])
        form = self.get("/license_edit.html?id=%d" % lid).text
        self.assertEqual(al.field_value(form, "SEATS"), "2")
        self.assertEqual(al.field_value(form, "LEASE_DAYS"), "10")
        self.assertIn("<td>0 / 2</td>", self.get("/licenses.html").text)
        for name in ("PC-A", "PC-B", "PC-C"):
            self.ask(name)
        self.assertIn("<td>2 / 2</td>", self.get("/licenses.html").text)
        holders = self.get("/license_seats.html?id=%d" % lid)
        self.assertEqual(holders.status, 200)
        self.assertIn("<td>PC-A</td>", holders.text)
        self.assertIn('name="COMPUTER_NAME" value="PC-B"', holders.text)
        self.assertNotIn("PC-C", holders.text)
        denials = self.get("/denials.html?id=%d" % lid)
        self.assertIn("<td>PC-C</td>", denials.text)
        self.assertIn("<td>PC-C</td>", self.get("/denials.html").text)
        # Release: a POST of this site only.
        self.assertNotEqual(self.srv.get("/seat_release.html", cookies=self.cookies,
                                         query={"id": str(lid), "COMPUTER_NAME": "pc-a"}).status,
                            302)
        r = self.srv.post("/seat_release.html", {"id": str(lid), "COMPUTER_NAME": "pc-a"},
                          cookies=self.cookies, headers={"Origin": "http://evil.example"})
        self.assertNotEqual(r.status, 302)
        self.assertEqual(self.srv.query("SELECT count(*) AS n FROM SEAT_HOLDERS"), [{"n": 2}])
        r = self.srv.post("/seat_release.html", {"id": str(lid), "COMPUTER_NAME": "pc-a"},
                          cookies=self.cookies)
        self.assertEqual((r.status, r.header("Location")), (302, "license_seats.html?id=%d" % lid))
        self.assertNotIn("<td>PC-A</td>", self.get("/license_seats.html?id=%d" % lid).text)
        audit = [f[-1] for f in self.srv.event_log() if f and f[-1].startswith("audit: ")]
        self.assertTrue(any('seat deleted licence=%d computer="pc-a"' % lid in a for a in audit),
                        audit)
        # The released seat goes to the next computer.
        self.assertNotEqual(self.ask("PC-C").body, b"")

    def test_the_start_page_names_nearly_full_licences_and_counts_denials(self):
        page = self.get("/index.html").text
        self.assertNotIn('id="seatDenials"', page)
        self.assertNotIn('id="seatsNearlyFull"', page)
        now = datetime.datetime.now()
        for lid, product, seats, held in ((1, "Nine", 10, 9), (2, "Eight", 10, 8), (3, "Open", 0, 3)):
            self.srv.execute("INSERT INTO LICENSES (LICENSE_ID, PRODUCT_NAME, REGISTRATION_NAME,"
                             " VALID_TO, USERS) VALUES (%d, '%s', 'Reg %d', '%s', 0)"
                             % (lid, product, lid, FAR))
            if seats:
                self.srv.execute("INSERT INTO LICENSE_SEATS (LICENSE_ID, SEATS) VALUES (%d, %d)"
                                 % (lid, seats))
            for k in range(held):
                self.srv.execute("INSERT INTO SEAT_HOLDERS (LICENSE_ID, COMPUTER_NAME, OS_USER,"
                                 " FIRST_DATE, LAST_DATE) VALUES (%d, 'PC-%d-%d', 'u', '%s', '%s')"
                                 % (lid, lid, k, stamp(now), stamp(now)))
        page = self.get("/index.html").text
        self.assertIn('<a href="license_seats.html?id=1">Nine</a> for Reg 1: 9 of 10 seats in use'
                      ' (90 %)', page)
        self.assertNotIn("Eight", page)
        self.assertIn('<span id="countDenialsToday">0</span>', page)
        self.assertIn('<span id="countDenialsWeek">0</span>', page)
        for when in (now - datetime.timedelta(days=3), now - datetime.timedelta(days=10)):
            self.srv.execute("INSERT INTO DENIALS (DENIAL_DATE, COMPUTER_NAME, OS_USER,"
                             " PRODUCT_NAME, LICENSE_ID) VALUES ('%s', 'PC-X', 'u', 'Nine', 1)"
                             % stamp(when))
        self.srv.execute("UPDATE SEAT_HOLDERS SET LAST_DATE = '2000-01-01 00:00:00.000'")
        page = self.get("/index.html").text
        # Every lease ended: no licence is near its count, a denial this week
        # keeps the lines.
        self.assertNotIn('id="seatsNearlyFull"', page)
        self.assertIn('<span id="countDenialsToday">0</span>', page)
        self.assertIn('<span id="countDenialsWeek">1</span>', page)
        # A denial by the endpoint shows on the very next page.
        self.srv.execute("UPDATE LICENSE_SEATS SET SEATS = 1 WHERE LICENSE_ID = 1")
        self.srv.execute("UPDATE SEAT_HOLDERS SET LAST_DATE = '%s' WHERE LICENSE_ID = 1"
                         % stamp(now))
        self.srv.execute("DELETE FROM LICENSES WHERE LICENSE_ID <> 1")
        self.assertEqual(self.ask("PC-NEW", "Nine").body, b"")
        page = self.get("/index.html").text
        self.assertIn('<span id="countDenialsToday">1</span>', page)
        self.assertIn('<span id="countDenialsWeek">2</span>', page)

    def test_a_form_without_the_seat_fields_keeps_them(self):
        self.assertEqual(self.save(SEATS="4").status, 302)
        lid = self.licence_id()
        fields = al.licence_form(LICENSE_ID=str(lid), NOTES="changed")
        self.assertEqual(self.srv.post("/license_save.html", fields, cookies=self.cookies).status, 302)
        self.assertEqual(self.srv.query("SELECT SEATS, LEASE_DAYS FROM LICENSE_SEATS"),
                         [{"SEATS": 4, "LEASE_DAYS": None}])
        # Emptied, the licence has no limit and no seat row.
        self.assertEqual(self.save(LICENSE_ID=str(lid), SEATS="", LEASE_DAYS="").status, 302)
        self.assertEqual(self.srv.query("SELECT count(*) AS n FROM LICENSE_SEATS"), [{"n": 0}])

    def test_bad_seat_fields_show_the_form_again_and_store_nothing(self):
        for fields, field in (({"SEATS": "three"}, "SEATS"), ({"SEATS": "-1"}, "SEATS"),
                              ({"SEATS": "3", "LEASE_DAYS": "0"}, "LEASE_DAYS"),
                              ({"LEASE_DAYS": "3651"}, "LEASE_DAYS")):
            with self.subTest(fields=fields):
                r = self.save(**fields)
                self.assertEqual(r.status, 422)
                self.assertIn('data-field="%s"' % field, r.text)
                self.assertEqual(al.field_value(r.text, field), fields[field])
                self.assertEqual(self.srv.query("SELECT count(*) AS n FROM LICENSES"), [{"n": 0}])
                self.assertEqual(self.srv.query("SELECT count(*) AS n FROM LICENSE_SEATS"),
                                 [{"n": 0}])


if __name__ == "__main__":
    unittest.main()
