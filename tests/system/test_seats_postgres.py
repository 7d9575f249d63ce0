"""The seat cases of test_seats over PostgreSQL, with two instances sharing
the database: the count stays exact across them."""
import os
import unittest

import lsharness
import pgserver
from test_getlicense import Codec
from test_seats import PgDb, SeatCases


@unittest.skipUnless(pgserver.available(), "no PostgreSQL server binaries")
class OverPostgresTwoInstances(SeatCases, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pg = pgserver.PgServer().start()
        cls.count = 0

    @classmethod
    def tearDownClass(cls):
        cls.pg.stop()

    def setUp(self):
        type(self).count += 1
        name = "ls_seats_%d_%d" % (os.getpid(), self.count)
        conninfo = self.pg.create_database(name)
        env = {"LS_DATABASE_POSTGRES": conninfo, **lsharness.MANY_CLIENTS_ENV}
        a = lsharness.Server(with_db=False, env=env)
        self.addCleanup(a.close)
        a.lsctl("init-db", "--postgres", conninfo, "--password", "secret")
        b = lsharness.Server(with_db=False, env=env)
        self.addCleanup(b.close)
        self.codec = Codec(a)
        self.db = PgDb(self.pg, name)
        self.ports = [a.port, b.port]


if __name__ == "__main__":
    unittest.main()
