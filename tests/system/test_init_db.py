"""lsctl init-db: the database the server opens, created once, owner-only."""
import os
import re
import sqlite3
import stat
import unittest

import lsharness


class InitDbTest(unittest.TestCase):
    def setUp(self):
        self.server = lsharness.Server(with_db=False, start=False)

    def tearDown(self):
        self.server.close()

    def test_default_path_and_generated_password(self):
        r = self.server.lsctl("init-db")
        out = r.stdout.decode()
        m = re.search(r"Administrator 'admin' password: (\S+)", out)
        self.assertIsNotNone(m, out)
        password = m.group(1)
        self.assertGreaterEqual(len(password), 16)
        self.assertEqual(out.count(password), 1)
        self.assertTrue(os.path.isfile(self.server.db_path))
        self.assertEqual(stat.S_IMODE(os.stat(self.server.db_path).st_mode), 0o600)
        users = self.server.query("select * from USERS")
        self.assertEqual(len(users), 1)
        self.assertEqual(users[0]["USER_NAME"], "admin")
        self.assertEqual(users[0]["USER_PASSWORD"], lsharness.password_hash(password))
        self.assertEqual(users[0]["USER_DISABLED"], 0)
        self.assertRegex(users[0]["CREATED"], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}$")
        # A second run generates a different password (and is refused anyway).
        again = self.server.lsctl("init-db", check=False)
        self.assertNotIn(password, again.stdout.decode())

    def test_given_user_and_password(self):
        self.server.lsctl("init-db", "--db", self.server.db_path, "--user", "Chef",
                          "--password", "p€ss")
        users = self.server.query("select USER_NAME, USER_PASSWORD from USERS")
        self.assertEqual(users, [{"USER_NAME": "Chef",
                                  "USER_PASSWORD": lsharness.password_hash("p€ss")}])
        counters = self.server.query("select ID, ID_TYPE from ID_GENERATOR order by ID_TYPE")
        self.assertEqual(counters, [{"ID": 0, "ID_TYPE": 10000},
                                    {"ID": 10000, "ID_TYPE": 40000}])
        self.assertEqual(self.server.query("pragma journal_mode"), [{"journal_mode": "wal"}])

    def test_refuses_an_existing_file(self):
        os.makedirs(os.path.dirname(self.server.db_path))
        with open(self.server.db_path, "wb") as f:
            f.write(b"precious")
        r = self.server.lsctl("init-db", "--password", "x", check=False)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("already exists", r.stderr.decode())
        self.assertIn(self.server.db_path, r.stderr.decode())
        with open(self.server.db_path, "rb") as f:
            self.assertEqual(f.read(), b"precious")

    def test_password_file_and_keep_existing(self):
        # What the Windows installer runs at every installation: the first
        # makes the database with its password in a private file, the next
        # keep both as they are.
        secret = os.path.join(self.server.tmp, "private", "admin-password.txt")
        r = self.server.lsctl("init-db", "--keep-existing", "--password-file", secret)
        self.assertNotRegex(r.stdout.decode(), r"password: (?!in ')")
        with open(secret) as f:
            text = f.read()
        password = re.fullmatch(r"Administrator 'admin' password: (\S+)\n", text).group(1)
        self.assertNotIn(password, r.stdout.decode() + r.stderr.decode())
        self.assertEqual(stat.S_IMODE(os.stat(secret).st_mode), 0o600)
        self.assertEqual(self.server.query("select USER_PASSWORD from USERS"),
                         [{"USER_PASSWORD": lsharness.password_hash(password)}])
        before = os.stat(self.server.db_path).st_mtime_ns
        again = self.server.lsctl("init-db", "--keep-existing", "--password-file", secret)
        self.assertIn("exists and is kept", again.stdout.decode())
        self.assertEqual(os.stat(self.server.db_path).st_mtime_ns, before)
        with open(secret) as f:
            self.assertEqual(f.read(), text)
        # Without --keep-existing an existing password file is refused, and
        # no database is made whose password nobody has.
        other = os.path.join(self.server.tmp, "other.db")
        r = self.server.lsctl("init-db", "--db", other, "--password-file", secret, check=False)
        self.assertEqual(r.returncode, 1)
        self.assertIn("already exists", r.stderr.decode())
        self.assertFalse(os.path.exists(other))
        with open(secret) as f:
            self.assertEqual(f.read(), text)
        # With --keep-existing a password file whose database is gone is
        # replaced by the new one's.
        r = self.server.lsctl("init-db", "--db", other, "--keep-existing",
                              "--password-file", secret)
        with open(secret) as f:
            new = re.fullmatch(r"Administrator 'admin' password: (\S+)\n", f.read()).group(1)
        self.assertNotEqual(new, password)
        self.assertEqual(stat.S_IMODE(os.stat(secret).st_mode), 0o600)
        db = sqlite3.connect(other)
        self.addCleanup(db.close)
        self.assertEqual(db.execute("select USER_PASSWORD from USERS").fetchall(),
                         [(lsharness.password_hash(new),)])

    def test_password_file_is_dropped_when_the_database_fails(self):
        blocker = os.path.join(self.server.tmp, "file")
        with open(blocker, "w") as f:
            f.write("not a folder")
        secret = os.path.join(self.server.tmp, "admin-password.txt")
        r = self.server.lsctl("init-db", "--db", os.path.join(blocker, "LS.db"),
                              "--password-file", secret, check=False)
        self.assertEqual(r.returncode, 1)
        self.assertFalse(os.path.exists(secret))

    def test_bad_arguments(self):
        cases = [
            (["--password", ""], "password must not be empty"),
            (["--password-file", ""], "password file must not be empty"),
            (["--password-file", "f", "--password", "x"], "not with --password"),
            (["--keep-existing", "--postgres", "host=x"], "--keep-existing is for a database file"),
            (["--user", ""], "user name must not be empty"),
            (["--user", "x" * 101], "longer than 100"),
            (["--db"], "needs a value"),
            (["--colour", "red"], "unknown option"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = self.server.lsctl("init-db", *args, check=False)
                self.assertEqual(r.returncode, 2)
                self.assertIn(message, r.stderr.decode())
                self.assertFalse(os.path.exists(self.server.db_path))

    def test_unwritable_folder_leaves_nothing(self):
        blocker = os.path.join(self.server.tmp, "file")
        with open(blocker, "w") as f:
            f.write("not a folder")
        path = os.path.join(blocker, "LS.db")
        r = self.server.lsctl("init-db", "--db", path, "--password", "x", check=False)
        self.assertEqual(r.returncode, 1)
        self.assertIn(blocker, r.stderr.decode())


if __name__ == "__main__":
    unittest.main()
