"""What every black-box test relies on once lsharness.Server has started the
server: it answers, and its database has been opened and brought to the
current schema (the port accepts earlier than that)."""
import sqlite3
import threading
import time
import unittest

import lsharness


class StartWaitsForTheDatabase(unittest.TestCase):
    def test_an_older_database_is_up_to_date_when_start_returns(self):
        srv = lsharness.Server(start=False)
        self.addCleanup(srv.close)
        current = srv.query("SELECT VERSION FROM SCHEMA_VERSION")
        srv.execute("DROP TABLE API_TOKENS")
        srv.execute("UPDATE SCHEMA_VERSION SET VERSION=2")
        # Another program holds the file's write lock while the server starts
        # and lets go a while after the port accepts: the upgrade comes late,
        # as on a loaded machine. The hold stays well inside the server's
        # busy time-out, and whatever its length, a start that waits for the
        # database sees the upgrade.
        holder = sqlite3.connect(srv.db_path, isolation_level=None, check_same_thread=False)
        self.addCleanup(holder.close)
        holder.execute("BEGIN IMMEDIATE")
        released = threading.Event()

        def release():
            try:
                lsharness.wait_for(lambda: lsharness.can_connect(srv.port), timeout=60)
                time.sleep(1.5)
            finally:
                holder.execute("COMMIT")
                released.set()

        thread = threading.Thread(target=release)
        thread.start()
        try:
            srv.start()
            self.assertEqual(srv.query("SELECT VERSION FROM SCHEMA_VERSION"), current)
            self.assertEqual(srv.query("SELECT count(*) AS n FROM sqlite_master"
                                       " WHERE name = 'API_TOKENS'"), [{"n": 1}])
        finally:
            thread.join(timeout=90)
        self.assertTrue(released.is_set())
        self.assertEqual(srv.health_status(), 200)

    def test_a_server_without_its_database_counts_as_started(self):
        # /health answers 503 then; tests of a missing database need the
        # server running all the same.
        with lsharness.Server(with_db=False) as srv:
            self.assertEqual(srv.health_status(), 503)
            self.assertEqual(srv.get("/login.html").status, 200)


if __name__ == "__main__":
    unittest.main()
