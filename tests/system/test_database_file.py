"""The SQLite file under the running server: removed, replaced, restored, its
-wal file deleted, its disk full. Whatever happens to the file, every reply
that carried a licence has its LICENSE_ALLOCATION row in the file at the
database's path afterwards (after a SIGKILL too). Black box: the real
lsserver, real sockets, the real file."""
import concurrent.futures
import json
import os
import pty
import shutil
import sqlite3
import subprocess
import tempfile
import threading
import time
import unittest

import lsharness

ENDPOINT = "/getlicense.html"
PRODUCT = "Prod"


def add_licence(srv):
    # Empty key and control: the reply is "Acme;;", no codec needed here.
    srv.execute("INSERT INTO LICENSES (LICENSE_ID, PRODUCT_NAME, REGISTRATION_NAME, VALID_FROM, "
                "VALID_TO, LICENSE_KEY, CONTROL, USERS) VALUES (7, ?, 'Acme', "
                "'2020-01-01 00:00:00.000', '2999-12-31 00:00:00.000', '', '', 0)", (PRODUCT,))


def encode_parameters(srv, count, prefix):
    """Licence requests of one computer, each with its own OS user name, so
    that a reply can be matched with its row."""
    users = ["%s%d" % (prefix, i) for i in range(count)]
    texts = ["PC1;%s;%s" % (u, PRODUCT) for u in users]
    # One lsctl run per text: the codec takes the whole input as one text.
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        encoded = list(pool.map(
            lambda t: srv.lsctl("encode", input=t.encode()).stdout.decode(), texts))
    return list(zip(users, encoded))


class Clients:
    """Clients that ask for licences from a list, several at a time. Each
    result notes whether its request was sent after `mark` was set."""

    def __init__(self, srv, parameters, threads=6):
        self.srv = srv
        self.parameters = parameters
        self.mark = threading.Event()
        self.results = []  # (user, sent after mark, got a licence)
        self.lock = threading.Lock()
        self.next = 0
        self.threads = [threading.Thread(target=self.run) for _ in range(threads)]

    def run(self):
        while True:
            with self.lock:
                if self.next >= len(self.parameters):
                    return
                user, parameter = self.parameters[self.next]
                self.next += 1
            after = self.mark.is_set()
            try:
                r = self.srv.request("GET", ENDPOINT, query={"PARAMETER": parameter})
                licence = r.status == 200 and r.body != b""
            except OSError:
                licence = False
            with self.lock:
                self.results.append((user, after, licence))

    def start(self):
        for t in self.threads:
            t.start()

    def answered(self):
        with self.lock:
            return sum(1 for r in self.results if r[2])

    def join(self):
        for t in self.threads:
            t.join(timeout=120)

    @classmethod
    def all_done(cls, srv, parameters):
        """Clients that have asked with every parameter."""
        clients = cls(srv, parameters)
        clients.start()
        clients.join()
        return clients

    def served(self, after_only=False):
        with self.lock:
            return {u for u, after, licence in self.results if licence and (after or not after_only)}


def stored_users(path):
    con = sqlite3.connect(path, timeout=10)
    try:
        return {row[0] for row in con.execute("SELECT OS_USER FROM LICENSE_ALLOCATION")}
    finally:
        con.close()


def integrity(path):
    con = sqlite3.connect(path, timeout=10)
    try:
        return con.execute("PRAGMA integrity_check").fetchone()[0]
    finally:
        con.close()


def health(srv):
    r = srv.get("/health")
    return r.status, json.loads(r.body)


def failures(srv):
    return [f[5] for f in srv.event_log() if len(f) == 6 and f[2] == "Error"]


class FileCase(unittest.TestCase):
    def setUp(self):
        self.srv = lsharness.Server()
        add_licence(self.srv)

    def tearDown(self):
        self.srv.close()

    def assertKept(self, served, path=None):
        missing = served - stored_users(path or self.srv.db_path)
        self.assertEqual(missing, set(), "answered hand-outs missing from the file")


class RemovedFile(FileCase):
    def test_removed_database_gives_empty_replies_until_it_is_created_again(self):
        srv = self.srv
        parameters = encode_parameters(srv, 260, "a")
        clients = Clients(srv, parameters[:200])
        clients.start()
        self.assertTrue(lsharness.wait_for(lambda: clients.answered() >= 40))
        os.remove(srv.db_path)
        clients.mark.set()
        clients.join()
        # Nothing was answered into a file nobody can see any more.
        self.assertEqual(clients.served(after_only=True), set())
        self.assertTrue(any("Could not find file '%s'." % srv.db_path in text
                            for text in failures(srv)), failures(srv))
        self.assertEqual(health(srv)[0], 503)
        self.assertEqual(health(srv)[1]["database"], "missing")
        # A database created again at its place is used from the next request on.
        srv.init_db()
        add_licence(srv)
        rest = Clients.all_done(srv, parameters[200:])
        self.assertEqual(len(rest.served()), 60)
        srv.kill()
        self.assertKept(rest.served())
        self.assertEqual(integrity(srv.db_path), "ok")


class ReplacedFile(FileCase):
    """A backup put in place of the database while the server serves."""

    def replace_while_serving(self, replace, count=300):
        srv = self.srv
        backup = os.path.join(srv.tmp, "copy.db")
        srv.lsctl("backup", "--db", srv.db_path, backup)
        # The live file moves on from the backup and is checkpointed, so that
        # its -wal holds pages that do not fit the backup.
        con = sqlite3.connect(srv.db_path, timeout=10)
        con.executemany("INSERT INTO LICENSE_ALLOCATION (LICENSE_ID, LICENSE_ALOCATION_ID, "
                        "COMPUTER_NAME, OS_USER) VALUES (7, ?, 'OLD', ?)",
                        [(-i, "n" * 30) for i in range(1, 4000)])
        con.commit()
        con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        con.close()
        parameters = encode_parameters(srv, count + 30, "r")
        clients = Clients(srv, parameters[:count])
        clients.start()
        self.assertTrue(lsharness.wait_for(lambda: clients.answered() >= 40))
        replace(backup)
        clients.mark.set()
        clients.join()
        # However long the replacement took, the server serves on afterwards.
        later = Clients(srv, parameters[count:])
        later.mark.set()
        later.start()
        later.join()
        self.assertEqual(len(later.served()), 30, failures(srv)[-5:])
        after = clients.served(after_only=True) | later.served()
        srv.kill()
        self.assertEqual(integrity(srv.db_path), "ok")
        self.assertKept(after)
        # The restored state is the one served on: the backup's counter went on.
        con = sqlite3.connect(srv.db_path)
        try:
            ids = [r[0] for r in con.execute(
                "SELECT LICENSE_ALOCATION_ID FROM LICENSE_ALLOCATION ORDER BY 1")]
        finally:
            con.close()
        self.assertEqual(len(ids), len(set(ids)))

    def test_backup_renamed_over_the_database(self):
        self.replace_while_serving(lambda backup: os.rename(backup, self.srv.db_path))

    def test_readme_restore_steps_without_stopping(self):
        def restore(backup):
            for suffix in ("-wal", "-shm"):
                if os.path.exists(self.srv.db_path + suffix):
                    os.remove(self.srv.db_path + suffix)
            # install(1) removes the destination and writes a new file.
            subprocess.run(["install", "-m", "0600", backup, self.srv.db_path], check=True)
        self.replace_while_serving(restore)

    def test_lsctl_restore_while_serving(self):
        srv = self.srv
        self.replace_while_serving(
            lambda backup: srv.lsctl("restore", "--yes", "--db", srv.db_path, backup))


class RestoreCommand(FileCase):
    def test_restore_puts_the_backup_in_place_running_or_stopped(self):
        srv = self.srv
        backup = os.path.join(srv.tmp, "copy.db")
        srv.lsctl("backup", "--db", srv.db_path, backup)
        # A backup of another page size too (a database in WAL mode keeps its own).
        other = os.path.join(srv.tmp, "pages.db")
        shutil.copy(backup, other)
        con = sqlite3.connect(other)
        con.execute("PRAGMA page_size=8192")
        con.execute("VACUUM")
        con.close()
        for running, backup in ((True, backup), (True, other), (False, backup)):
            with self.subTest(running=running, backup=backup):
                if not running:
                    srv.stop()
                srv.execute("DELETE FROM LICENSES")
                r = srv.lsctl("restore", "--db", srv.db_path, backup)
                self.assertIn("Restored '%s' from '%s'" % (srv.db_path, backup), r.stdout.decode())
                self.assertEqual(len(srv.query("SELECT * FROM LICENSES")), 1)
                self.assertEqual(integrity(srv.db_path), "ok")
                self.assertTrue(os.path.exists(backup))  # the backup stays as it was
        srv.start()
        self.assertEqual(health(srv)[0], 200)

    def test_refusals(self):
        srv = self.srv
        text = os.path.join(srv.tmp, "text.db")
        with open(text, "w") as f:
            f.write("no database" * 100)
        empty = os.path.join(srv.tmp, "empty.db")
        sqlite3.connect(empty).execute("CREATE TABLE T (A)").connection.close()
        before = srv.query("SELECT LICENSE_ID, PRODUCT_NAME, VALID_TO FROM LICENSES")
        for args, code, message in [
            ([], 2, "the backup file is missing"),
            (["--db"], 2, "option --db needs a value"),
            (["--bogus", text], 2, "unknown option '--bogus'"),
            ([text, text], 2, "more than one backup file"),
            ([os.path.join(srv.tmp, "none.db")], 1, "Could not find file"),
            ([text], 1, "Could not restore"),
            ([empty], 1, "has no table"),
            (["--db", os.path.join(srv.tmp, "nothing", "LS.db"), empty], 1,
             "there is no database at"),
        ]:
            with self.subTest(args=args):
                full = args if "--db" in args else ["--db", srv.db_path, *args]
                r = srv.lsctl("restore", *full, check=False)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(message, r.stderr.decode())
        self.assertEqual(srv.query("SELECT LICENSE_ID, PRODUCT_NAME, VALID_TO FROM LICENSES"), before)
        r = srv.lsctl("restore", "--help")
        self.assertIn("usage: lsctl restore", r.stdout.decode())


def on_terminal(srv, args, answer):
    """lsctl with a terminal as standard input, where `answer` is typed."""
    controller, terminal = pty.openpty()
    try:
        p = subprocess.Popen([os.path.join(srv.bin, "lsctl"), *args], env=srv.env, stdin=terminal,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.close(terminal)
        terminal = None
        os.write(controller, answer)
        out, err = p.communicate(timeout=60)
        return subprocess.CompletedProcess(p.args, p.returncode, out, err)
    finally:
        if terminal is not None:
            os.close(terminal)
        os.close(controller)


class RestoreDiscards(FileCase):
    """A restore over a live database that has moved on since the backup:
    it never hands out an identifier again (each counter keeps the larger
    value), and it says what it discards before it does, going on only when
    told to."""

    def setUp(self):
        super().setUp()
        self.srv.execute("INSERT INTO LICENSE_SEATS (LICENSE_ID, SEATS, LEASE_DAYS) VALUES (7, 50, 30)")

    def ask(self, *computers):
        for computer in computers:
            parameter = self.srv.lsctl("encode", input=("%s;u;%s" % (computer, PRODUCT)).encode())
            r = self.srv.get(ENDPOINT, query={"PARAMETER": parameter.stdout.decode()})
            self.assertNotEqual(r.body, b"", computer)

    def handouts(self):
        return self.srv.query("SELECT LICENSE_ALOCATION_ID, COMPUTER_NAME FROM LICENSE_ALLOCATION")

    def counters(self):
        return {r["ID_TYPE"]: r["ID"] for r in self.srv.query("SELECT * FROM ID_GENERATOR")}

    def state(self):
        return (sorted(map(sorted, (r.items() for r in self.handouts()))), self.counters(),
                self.srv.query("SELECT LICENSE_ID, COMPUTER_NAME FROM SEAT_HOLDERS ORDER BY 2"))

    def restore(self, backup, *options, answer=None):
        args = ["restore", "--db", self.srv.db_path, *options, backup]
        if answer is None:
            return self.srv.lsctl(*args, input=b"", check=False)  # no terminal
        return on_terminal(self.srv, args, answer)

    def test_restore_keeps_counters_and_asks_before_it_discards(self):
        srv = self.srv
        self.ask("A1", "A2")
        backup = os.path.join(srv.tmp, "minute-ago.db")
        srv.lsctl("backup", "--db", srv.db_path, backup)
        self.ask("B1", "B2", "B3")
        # A licence made since, as the console does: the shared counter moves.
        srv.execute("UPDATE ID_GENERATOR SET ID = ID + 50000 WHERE ID_TYPE = 40000")
        warning = "holds 3 hand-out(s) and 3 seat holder(s) that the backup lacks"

        before = self.state()
        for name, options, answer, words in [
            ("no terminal, no --yes", [], None, [warning, "nothing was changed", "--yes"]),
            ("terminal, answered no", [], b"n\n", [warning, "Restore anyway? [y/N]",
                                                   "nothing was changed"]),
            ("terminal, no answer", [], b"\x04", [warning, "nothing was changed"]),
        ]:
            with self.subTest(name):
                r = self.restore(backup, *options, answer=answer)
                self.assertEqual(r.returncode, 1, r.stdout)
                for word in words:
                    self.assertIn(word, r.stderr.decode())
                self.assertEqual(self.state(), before)

        live = self.counters()
        for name, options, answer, computers in [
            ("terminal, answered yes", [], b"y\n", ("B1", "B2", "B3")),
            ("unattended with --yes", ["--yes"], None, ("C1", "C2")),
        ]:
            with self.subTest(name):
                if name != "terminal, answered yes":
                    self.ask(*computers)
                    live = self.counters()
                r = self.restore(backup, *options, answer=answer)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("discarded %d hand-out(s) and %d seat holder(s)" % (
                    len(computers), len(computers)), r.stdout.decode())
                self.assertEqual({h["COMPUTER_NAME"] for h in self.handouts()}, {"A1", "A2"})
                # No counter went back; the next hand-out's number is new.
                self.assertEqual(self.counters(), live)
                self.ask("NEXT-" + name[:4])
                newest = max(h["LICENSE_ALOCATION_ID"] for h in self.handouts())
                self.assertEqual(newest, live[10000] // 10000 + 1)
                srv.execute("DELETE FROM LICENSE_ALLOCATION WHERE COMPUTER_NAME LIKE 'NEXT-%'")
                srv.execute("DELETE FROM SEAT_HOLDERS WHERE COMPUTER_NAME LIKE 'NEXT-%'")

        # Nothing to discard: no question, also without a terminal.
        r = self.restore(backup)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("discarded 0 hand-out(s) and 0 seat holder(s)", r.stdout.decode())
        self.assertNotIn("anyway", r.stderr.decode())


class DeletedLog(FileCase):
    def test_deleted_wal_file_loses_nothing_and_pages_keep_working(self):
        srv = self.srv
        parameters = encode_parameters(srv, 200, "w")
        first = Clients.all_done(srv, parameters[:100])
        self.assertEqual(len(first.served()), 100)
        os.remove(srv.db_path + "-wal")
        rest = Clients.all_done(srv, parameters[100:])
        self.assertEqual(len(rest.served()), 100)
        self.assertEqual(health(srv)[0], 200)
        cookies = srv.login()
        self.assertEqual(srv.get("/license_usage.html", cookies=cookies,
                                 query={"id": "7"}).status, 200)
        self.assertEqual(srv.get("/computers.html", cookies=cookies).status, 200)
        # An outside reader sees every hand-out while the server runs ...
        self.assertKept(first.served() | rest.served())
        # ... and so does anyone after the process was killed.
        srv.kill()
        self.assertKept(first.served() | rest.served())
        self.assertEqual(integrity(srv.db_path), "ok")


class FullDisk(unittest.TestCase):
    """The database's folder on a small tmpfs that is then filled up. Small,
    but above what the WAL grows to before SQLite checkpoints it (1,000
    pages), so that the space a freed disk gives back always suffices."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to mount a small tmpfs")
        self.srv = lsharness.Server(with_db=False, start=False)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", self.srv.docs],
                       check=True)
        self.addCleanup(self.srv.close)
        self.addCleanup(subprocess.run, ["umount", "-l", self.srv.docs])
        self.srv.init_db()
        add_licence(self.srv)
        self.srv.start()

    def fill(self):
        path = os.path.join(self.srv.docs, "filler")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while os.write(fd, b"x" * 4096) > 0:
                pass
        except OSError:
            pass  # full
        finally:
            os.close(fd)
        return path

    def test_health_says_unavailable_while_commits_fail_and_ok_once_one_succeeds(self):
        srv = self.srv
        parameters = encode_parameters(srv, 400, "f")
        first = Clients.all_done(srv, parameters[:50])
        self.assertEqual(len(first.served()), 50)
        self.assertEqual(health(srv)[0], 200)
        filler = self.fill()
        full = Clients.all_done(srv, parameters[50:300])
        self.assertLess(len(full.served()), 250)  # the disk is full
        # Right after a request that failed (a lucky one may still fit).
        for user, parameter in parameters[380:]:
            if srv.request("GET", ENDPOINT, query={"PARAMETER": parameter}).body == b"":
                break
        status, body = health(srv)
        self.assertEqual((status, body["status"], body["database"]), (503, "unavailable", "disk full"))
        self.assertEqual(set(body), {"status", "database", "version"})
        os.remove(filler)
        # /health tries a write by itself once no request came for a while:
        # a balancer that took the server out need not send one first.
        self.assertTrue(lsharness.wait_for(lambda: health(srv)[0] == 200, timeout=20))
        again = Clients.all_done(srv, parameters[300:])
        self.assertEqual(len(again.served()), 100)
        self.assertEqual(health(srv)[0], 200)
        srv.kill()
        self.assertEqual(integrity(srv.db_path), "ok")
        missing = (first.served() | full.served() | again.served()) - stored_users(srv.db_path)
        self.assertEqual(missing, set())


if __name__ == "__main__":
    unittest.main()
