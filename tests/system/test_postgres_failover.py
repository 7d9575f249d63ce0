"""Failover over PostgreSQL as the README describes it: a primary and its
streaming replica (pg_basebackup -R), both the test's own (pgserver.py); two
lsserver instances with the multi-host connection string
host=a,b target_session_attrs=read-write; load over both; the primary stopped
and the replica promoted (pg_ctl promote) while the load goes on."""
import collections
import http.client
import os
import re
import threading
import time
import unittest

import lsharness
import pgserver
from test_getlicense import ENDPOINT, Codec
from test_server_startup import wait_for

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
LICENCES = {"Alpha": 601, "Beta": 602}
CLIENTS_PER_INSTANCE = 4
MAX_REQUESTS_PER_CLIENT = 3000


def readme_conninfo(primary, replica, dbname):
    """The setting of the README's failover recipe, its hosts, database,
    account and password replaced by the test's."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    section = text.split("### Failover to a standby", 1)[1]
    line = re.search(r"^postgres = (.*)$", section, re.M).group(1)
    line = line.replace("host=db1,db2", "host=127.0.0.1,127.0.0.1 port=%d,%d" % (
        primary.port, replica.port))
    line = line.replace("dbname=ls", "dbname=" + dbname).replace("user=ls", "user=" + primary.user)
    line = line.replace("password=...", "password=" + primary.password)
    assert "127.0.0.1" in line and primary.password in line, line
    return line


class Clients:
    """Clients on keep-alive connections asking until told to stop (or at
    MAX_REQUESTS_PER_CLIENT). Each reply is kept with the instance, the
    (computer, product) asked for and the time it arrived."""

    def __init__(self, instances, parameters):
        self.instances = instances        # [(name, port)]
        self.parameters = parameters      # [((computer, product), PARAMETER)]
        self.replies = []                 # (instance, key, status, body, time)
        self.errors = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self.client, args=(name, port, i))
                        for name, port in instances for i in range(CLIENTS_PER_INSTANCE)]

    def client(self, name, port, index):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        try:
            for n in range(MAX_REQUESTS_PER_CLIENT):
                if self.stopping.is_set():
                    break
                key, parameter = self.parameters[(index * 7 + n) % len(self.parameters)]
                conn.request("GET", ENDPOINT + "?PARAMETER=" + parameter)
                r = conn.getresponse()
                body = r.read()
                with self.lock:
                    self.replies.append((name, key, r.status, body, time.monotonic()))
        except (OSError, http.client.HTTPException) as e:
            with self.lock:
                self.errors.append((name, repr(e)))
        finally:
            conn.close()

    def start(self):
        for t in self.threads:
            t.start()

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join(60)
            assert not t.is_alive()

    def licensed(self, since=0.0, instance=None):
        with self.lock:
            return sum(1 for name, _k, _s, body, at in self.replies
                       if body and at >= since and instance in (None, name))

    def empty(self, since=0.0):
        with self.lock:
            return sum(1 for _n, _k, _s, body, at in self.replies if not body and at >= since)


@unittest.skipUnless(pgserver.available(), "no PostgreSQL server binaries (postgresql-15)")
class Failover(unittest.TestCase):
    def setUp(self):
        self.primary = pgserver.PgServer().start()
        self.addCleanup(self.primary.stop)
        conninfo = self.primary.create_database("ls_failover")
        self.dbname = "ls_failover"
        # The tables and the licences exist before the replica is copied.
        setup = lsharness.Server(with_db=False, start=False)
        self.addCleanup(setup.close)
        setup.lsctl("init-db", "--postgres", conninfo, "--password", "secret")
        codec = Codec(setup)
        for product, lid in LICENCES.items():
            self.primary.psql(
                "INSERT INTO LICENSES (LICENSE_ID, PRODUCT_NAME, REGISTRATION_NAME, VALID_TO,"
                " LICENSE_KEY, CONTROL, USERS) VALUES (%d, '%s', 'Reg %s',"
                " '2999-01-01 00:00:00.000', '%s', '%s', 0)" % (
                    lid, product, product, codec.encode("key " + product),
                    codec.encode("control " + product)), self.dbname)
        self.replica = pgserver.PgServer().start(primary=self.primary)
        self.addCleanup(self.replica.stop)
        self.assertEqual(wait_for(lambda: self.replica.psql(
            "SELECT count(*) FROM LICENSES", self.dbname) == [["2"]]), True)
        # The README's setting: both hosts, the one that takes writes used.
        both = readme_conninfo(self.primary, self.replica, self.dbname)
        self.servers = []
        for _ in range(2):
            srv = lsharness.Server(with_db=False, env={
                "LS_DATABASE_POSTGRES": both, **lsharness.MANY_CLIENTS_ENV})
            self.addCleanup(srv.close)
            self.servers.append(srv)
        self.parameters = [
            (("fo-%02d" % c, product), codec.encode("fo-%02d;user;%s" % (c, product)))
            for c in range(10) for product in ("Alpha", "beta")]

    def sql(self, text):
        return self.replica.psql(text, self.dbname)

    def test_replica_promoted_under_load_loses_no_answered_hand_out(self):
        """The primary stops under load over two instances and its replica is
        promoted: meanwhile the clients get the empty reply, then both
        instances hand out licences again by themselves, every licence
        answered has its LICENSE_ALLOCATION row on the new primary, the
        identifiers are unique and consecutive, and USERS and
        NUMBER_OF_REQUESTS count the rows."""
        clients = Clients([("a", self.servers[0].port), ("b", self.servers[1].port)],
                          self.parameters)
        clients.start()
        self.addCleanup(clients.stop)
        self.assertTrue(wait_for(lambda: clients.licensed(instance="a") >= 50 and
                                 clients.licensed(instance="b") >= 50, timeout=60))
        self.primary.shutdown()
        stopped = time.monotonic()
        # What the clients see while no database takes writes: the empty reply.
        self.assertTrue(wait_for(lambda: clients.empty(since=stopped) >= 20, timeout=30))
        self.assertEqual(clients.licensed(since=stopped + 0.5), 0)
        self.replica.promote()
        promoted = time.monotonic()
        self.assertTrue(wait_for(lambda: clients.licensed(since=promoted, instance="a") >= 50 and
                                 clients.licensed(since=promoted, instance="b") >= 50, timeout=60),
                        "an instance did not serve again by itself")
        clients.stop()
        self.assertEqual(clients.errors, [])
        self.assertEqual({r[2] for r in clients.replies}, {200})

        # Every licence answered is stored on the new primary.
        answered = collections.Counter(
            (key[0].lower(), key[1].lower()) for _n, key, _s, body, _t in clients.replies if body)
        stored = collections.Counter(
            (computer.lower(), product.lower()) for computer, product in self.sql(
                "SELECT a.COMPUTER_NAME, l.PRODUCT_NAME FROM LICENSE_ALLOCATION a"
                " JOIN LICENSES l ON l.LICENSE_ID = a.LICENSE_ID"))
        for key, count in answered.items():
            self.assertGreaterEqual(stored[key], count, key)
        # A request in flight when the primary stopped may be stored without
        # its licence reaching the client: at most one per client.
        self.assertLessEqual(sum(stored.values()) - sum(answered.values()),
                             2 * CLIENTS_PER_INSTANCE)

        n = sum(stored.values())
        self.assertEqual(self.sql("SELECT count(DISTINCT LICENSE_ALOCATION_ID),"
                                  " min(LICENSE_ALOCATION_ID), max(LICENSE_ALOCATION_ID)"
                                  " FROM LICENSE_ALLOCATION"), [[str(n), "1", str(n)]])
        self.assertEqual(self.sql("SELECT ID FROM ID_GENERATOR WHERE ID_TYPE = 10000"),
                         [[str(n * 10000)]])
        for lid in LICENCES.values():
            self.assertEqual(
                self.sql("SELECT USERS FROM LICENSES WHERE LICENSE_ID = %d" % lid),
                self.sql("SELECT count(*) FROM LICENSE_ALLOCATION WHERE LICENSE_ID = %d" % lid))
        # Every request asked for a licensed product: NUMBER_OF_REQUESTS is
        # the hand-out rows of each computer.
        self.assertEqual(self.sql(
            "SELECT c.COMPUTER_NAME, c.NUMBER_OF_REQUESTS, count(a.LICENSE_ALOCATION_ID)"
            " FROM COMPUTERS c LEFT JOIN LICENSE_ALLOCATION a"
            " ON a.COMPUTER_NAME = c.COMPUTER_NAME"
            " GROUP BY 1, 2 HAVING c.NUMBER_OF_REQUESTS <> count(a.LICENSE_ALOCATION_ID)"), [])
        self.assertEqual(self.sql("SELECT count(*) FROM COMPUTERS"), [["10"]])


if __name__ == "__main__":
    unittest.main()
