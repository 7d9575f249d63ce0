"""Several servers over one PostgreSQL database: the load of 200 clients
spread over two instances, one of them killed in the middle; an unreachable
or empty database; lsctl migrate there and back. The PostgreSQL server is the
test's own (pgserver.py)."""
import collections
import os
import sqlite3
import time
import unittest

import lsharness
import pgserver
from test_getlicense import ENDPOINT, Codec
from test_getlicense_load import Load
from test_server_startup import errors, html_escape, wait_for

LICENCES = {"Alpha": 501, "Beta": 502}


def setUpModule():
    global PG
    PG = pgserver.PgServer().start()


def tearDownModule():
    PG.stop()


_databases = [0]


def new_database():
    _databases[0] += 1
    return PG.create_database("ls_sys_%d_%d" % (os.getpid(), _databases[0]))


def instance(conninfo):
    """A server installation whose database is the PostgreSQL one."""
    return lsharness.Server(with_db=False,
                            env={"LS_DATABASE_POSTGRES": conninfo, **lsharness.MANY_CLIENTS_ENV})


class TwoInstances(unittest.TestCase):
    def setUp(self):
        self.conninfo = new_database()
        self.dbname = self.conninfo.split("dbname=")[1].split()[0]
        self.a = instance(self.conninfo)
        self.addCleanup(self.a.close)
        r = self.a.lsctl("init-db", "--postgres", self.conninfo, "--password", "secret")
        self.assertIn("Created the tables", r.stdout.decode())
        self.assertNotIn(PG.password, r.stdout.decode())
        self.b = instance(self.conninfo)
        self.addCleanup(self.b.close)
        self.codec = Codec(self.a)
        for product, lid in LICENCES.items():
            self.sql("INSERT INTO LICENSES (LICENSE_ID, PRODUCT_NAME, REGISTRATION_NAME, VALID_TO,"
                     " LICENSE_KEY, CONTROL, USERS) VALUES (%d, '%s', 'Reg %s',"
                     " '2999-01-01 00:00:00.000', '%s', '%s', 0)" % (
                         lid, product, product, self.codec.encode("key " + product),
                         self.codec.encode("control " + product)))

    def sql(self, text):
        return PG.psql(text, self.dbname)

    def one(self, text):
        return self.sql(text)[0][0]

    def plans(self, clients, per_client, salt):
        """Clients ask for the same few computers in different letter cases,
        so first requests of one computer meet on both instances."""
        plans = []
        for i in range(clients):
            plan = []
            for n in range(per_client):
                name = "load-%02d" % ((i + n) % 20)
                name = name.upper() if (i + n + salt) % 3 == 0 else name
                product = ("Alpha", "beta")[(i * 3 + n) % 2]
                key = (name, product)
                plan.append((key, self.codec.encode("%s;user;%s" % (name, product))))
            plans.append(plan)
        return plans

    def assertInvariants(self):
        """Returns the number of hand-outs stored."""
        n = int(self.one("SELECT count(*) FROM LICENSE_ALLOCATION"))
        # Identifiers: unique and consecutive across both instances.
        self.assertEqual(self.sql("SELECT count(DISTINCT LICENSE_ALOCATION_ID),"
                                  " coalesce(min(LICENSE_ALOCATION_ID), 0),"
                                  " coalesce(max(LICENSE_ALOCATION_ID), 0) FROM LICENSE_ALLOCATION"),
                         [[str(n), "1" if n else "0", str(n)]])
        self.assertEqual(self.one("SELECT ID FROM ID_GENERATOR WHERE ID_TYPE = 10000"), str(n * 10000))
        # USERS equals the hand-out rows of each licence.
        for lid in LICENCES.values():
            self.assertEqual(
                self.one("SELECT USERS FROM LICENSES WHERE LICENSE_ID = %d" % lid),
                self.one("SELECT count(*) FROM LICENSE_ALLOCATION WHERE LICENSE_ID = %d" % lid))
        # One row per computer whatever the letter case; every request of a
        # licensed product is counted once.
        self.assertEqual(self.sql("SELECT COMPUTER_NAME COLLATE ls_nocase FROM COMPUTERS"
                                  " GROUP BY 1 HAVING count(*) > 1"), [])
        self.assertEqual(self.one("SELECT coalesce(sum(NUMBER_OF_REQUESTS), 0) FROM COMPUTERS"), str(n))
        return n

    def test_load_over_both_and_one_killed(self):
        # 200 clients, half on each instance, all at once.
        plans = self.plans(200, 8, 0)
        loads = [Load(self.a.port, plans[:100]), Load(self.b.port, plans[100:])]
        for load in loads:
            load.start()
        for load in loads:
            load.join()
        for load in loads:
            self.assertEqual(load.errors, [None] * 100)
        received = 0
        for load in loads:
            for results in load.results:
                self.assertEqual(len(results), 8)
                for _key, status, body in results:
                    self.assertEqual(status, 200)
                    self.assertNotEqual(body, b"")
                    received += 1
        self.assertEqual(self.assertInvariants(), received)
        self.assertEqual(self.one("SELECT count(*) FROM COMPUTERS"), "20")

        # Again, and instance a dies with SIGKILL in the middle of it.
        plans = self.plans(200, 40, 1)
        doomed, survivor = Load(self.a.port, plans[:100]), Load(self.b.port, plans[100:])
        doomed.start()
        survivor.start()
        deadline = time.time() + 60
        while doomed.answered < 300 and time.time() < deadline:
            time.sleep(0.005)
        self.a.kill()
        doomed.join()
        survivor.join()
        self.assertTrue(any(e is not None for e in doomed.errors), "the load outlived the server")
        # The other instance served every one of its requests.
        self.assertEqual(survivor.errors, [None] * 100)
        got = 0
        for load in (doomed, survivor):
            for results in load.results:
                for _key, status, body in results:
                    self.assertEqual(status, 200)
                    self.assertNotEqual(body, b"")
                    got += 1
        self.assertEqual(sum(len(r) for r in survivor.results), 100 * 40)
        stored = self.assertInvariants() - received
        # A request in flight may be stored without its reply arriving, at
        # most one per connection of the killed instance.
        self.assertGreaterEqual(stored, got)
        self.assertLessEqual(stored - got, 100)
        # The survivor keeps serving afterwards.
        r = self.b.get(ENDPOINT + "?PARAMETER=" + self.codec.encode("after;u;Alpha"))
        self.assertNotEqual(r.body, b"")
        self.assertInvariants()


class Unreachable(unittest.TestCase):
    def test_refusals_and_event_log_as_for_a_missing_file(self):
        port = lsharness.free_port()
        conninfo = "host=127.0.0.1 port=%d dbname=ls user=ls password=hunter2xyz" % port
        with instance(conninfo) as srv:
            logged = wait_for(lambda: errors(srv))
            self.assertEqual(len(logged), 1)
            message = logged[0]
            self.assertTrue(message.startswith(
                "Could not connect to the PostgreSQL database 'host=127.0.0.1 port=%d dbname=ls"
                " user=ls'" % port), message)
            self.assertNotIn("hunter2xyz", "\n".join("\t".join(e) for e in srv.event_log()))
            self.assertEqual(srv.get("/login.html").status, 200)
            r = srv.post("/login.html", {"username": "admin", "password": "secret"})
            self.assertEqual(r.status, 500)
            self.assertEqual(r.text, html_escape(message))
            self.assertNotIn("hunter2xyz", r.text)
            r = srv.get(ENDPOINT + "?PARAMETER=" + Codec(srv).encode("pc;u;Alpha"))
            self.assertEqual((r.status, r.body), (200, b""))

    def test_tables_created_later_are_used_without_a_restart(self):
        conninfo = new_database()
        with instance(conninfo) as srv:
            message = wait_for(lambda: errors(srv))[0]
            self.assertIn("has no table LICENSES", message)
            r = srv.post("/login.html", {"username": "admin", "password": "secret"})
            self.assertEqual(r.status, 500)
            srv.lsctl("init-db", "--postgres", conninfo, "--password", "secret")
            cookies = srv.login()
            self.assertEqual(srv.get("/index.html", cookies=cookies).status, 200)


def sqlite_rows(path):
    con = sqlite3.connect(path)
    try:
        out = {}
        for table in ("LICENSES", "LICENSE_ALLOCATION", "COMPUTERS", "USERS", "ID_GENERATOR"):
            out[table] = con.execute("SELECT rowid, * FROM %s ORDER BY rowid" % table).fetchall()
        return out
    finally:
        con.close()


class Migration(unittest.TestCase):
    def make_sqlite_installation(self):
        """A database as the SQLite tests make it: licences, sign-ins, requests
        through the real server, an edited and a deleted row."""
        srv = lsharness.Server()
        self.addCleanup(srv.close)
        codec = Codec(srv)
        for product, lid in LICENCES.items():
            srv.execute(
                "INSERT INTO LICENSES (LICENSE_ID, PRODUCT_NAME, REGISTRATION_NAME, VALID_TO,"
                " LICENSE_KEY, CONTROL, NOTES) VALUES (?, ?, ?, ?, ?, ?, ?)",
                (lid, product, "Reg " + product, "2999-01-01 00:00:00.000",
                 codec.encode("key " + product), codec.encode("control " + product),
                 "Notizen: école, Ωmega\nzweite Zeile"))
        srv.execute("INSERT INTO COMPUTERS (COMPUTER_NAME, COMPUTER_DISABLED, NUMBER_OF_REQUESTS)"
                    " VALUES ('PC-OFF', 1, 3)")
        srv.login()
        for i in range(30):
            srv.get(ENDPOINT + "?PARAMETER=" + codec.encode(
                "pc-%d;user;%s" % (i % 7, ("Alpha", "Beta", "none")[i % 3])))
        srv.execute("DELETE FROM COMPUTERS WHERE COMPUTER_NAME = 'pc-3'")
        srv.stop()
        return srv

    def test_round_trip_keeps_every_value_and_the_servers_carry_on(self):
        srv = self.make_sqlite_installation()
        conninfo = new_database()
        r = srv.lsctl("migrate", "--from", srv.db_path, "--to", conninfo)
        # Read after the copy: opening the file gives rows that another
        # program wrote their lookup keys, and those are copied too.
        before = sqlite_rows(srv.db_path)
        self.assertEqual(len(before["LICENSE_ALLOCATION"]), 20)
        self.assertNotIn(None, [row[-1] for row in before["COMPUTERS"]])
        out = r.stdout.decode()
        self.assertIn("LICENSE_ALLOCATION: 20 rows", out)
        self.assertIn("every table's count matches", out)
        self.assertNotIn(PG.password, out)
        back = os.path.join(srv.tmp, "back.db")
        srv.lsctl("migrate", "--from", conninfo, "--to", back)
        self.assertEqual(sqlite_rows(back), before)

        # Into a target that has the tables: refused, and the target is kept.
        r = srv.lsctl("migrate", "--from", srv.db_path, "--to", conninfo, check=False)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("already has tables", r.stderr.decode())
        r = srv.lsctl("migrate", "--from", conninfo, "--to", back, check=False)
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(sqlite_rows(back), before)

        # A server over the migrated database carries on where the file ended.
        with instance(conninfo) as pg_srv:
            pg_srv.login()
            codec = Codec(pg_srv)
            r = pg_srv.get(ENDPOINT + "?PARAMETER=" + codec.encode("PC-1;user;alpha"))
            self.assertNotEqual(r.body, b"")
            dbname = conninfo.split("dbname=")[1].split()[0]
            self.assertEqual(PG.psql("SELECT max(LICENSE_ALOCATION_ID), count(*) FROM"
                                     " LICENSE_ALLOCATION", dbname), [["21", "21"]])
            self.assertEqual(PG.psql("SELECT NUMBER_OF_REQUESTS FROM COMPUTERS WHERE"
                                     " COMPUTER_NAME = 'PC-1'", dbname), [["6"]])

    def test_a_value_postgresql_cannot_hold_stops_the_copy_and_leaves_nothing(self):
        srv = self.make_sqlite_installation()
        srv.execute("UPDATE COMPUTERS SET COMPUTER_DISABLED = 'yes' WHERE COMPUTER_NAME = 'pc-5'")
        conninfo = new_database()
        r = srv.lsctl("migrate", "--from", srv.db_path, "--to", conninfo, check=False)
        self.assertEqual(r.returncode, 1)
        self.assertIn("COMPUTER_DISABLED holds 'yes'", r.stderr.decode())
        dbname = conninfo.split("dbname=")[1].split()[0]
        self.assertEqual(PG.psql("SELECT count(*) FROM information_schema.tables WHERE"
                                 " table_schema = 'public'", dbname), [["0"]])


if __name__ == "__main__":
    unittest.main()
