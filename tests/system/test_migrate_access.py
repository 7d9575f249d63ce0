"""lsctl migrate from the old Windows server's Access database: both kinds of
LS.mdb (long texts as OLE Object or as Memo) into a SQLite file and into a
PostgreSQL database, compared value by value with what the import must give;
the server on the result (old passwords, a licence, the next hand-out
number); the files of a long-used installation (rows that moved, rows
deleted either way, rows older than columns added since); and the refusals
(a damaged file or long value, a file that is no Access database, a missing
table, a target that holds data, a lock file beside it), which leave no
target behind."""
import json
import os
import shutil
import struct
import tempfile
import unittest

import lsharness
import pgserver
from test_getlicense import ENDPOINT, Codec

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "access")
KINDS = ("ole", "memo")
# Files as years of use leave them; their expected rows have a key column.
WELL_USED = ("churn-movedel", "churn-grow-0x8000", "added-columns")
PAGE = 4096


def fixture(kind):
    return os.path.join(FIXTURES, "LS-%s.mdb" % kind)


def expected(kind):
    with open(os.path.join(FIXTURES, "LS-%s.expected.json" % kind), encoding="utf-8") as f:
        return json.load(f)


def as_stored(table, column, value, scaled=True):
    """The expected value as the server's tables keep it: datetimes with
    milliseconds, the counters scaled by 10,000 (unless the expected file
    has them so already)."""
    if value is None:
        return None
    if table == "ID_GENERATOR" and scaled:
        return round(value * 10000)
    if isinstance(value, str) and column != "LAST_LOGGED_IN" and len(value) == 19 and \
            value[4] == "-" and value[10] == " " and value[13] == ":":
        return value + ".000"
    return value


def set_counter(data, old, new):
    """Overwrites the one Currency value `old` (an ID_GENERATOR counter:
    eight bytes, the value times 10,000) with `new`."""
    before, after = struct.pack("<q", old * 10000), struct.pack("<q", new * 10000)
    assert data.count(before) == 1
    at = data.find(before)
    data[at:at + 8] = after


def variant(kind, folder, edit):
    """A copy of a fixture with edit(bytearray) applied."""
    with open(fixture(kind), "rb") as f:
        data = bytearray(f.read())
    edit(data)
    path = os.path.join(folder, "variant.mdb")
    with open(path, "wb") as f:
        f.write(data)
    return path


def rename_name(data, name, new_name):
    """Overwrites the name of a table (in the catalog) or of a column (in its
    table's definition); Jet 4 keeps both as UTF-16."""
    old, new = name.encode("utf-16-le"), new_name.encode("utf-16-le")
    assert len(old) == len(new) and data.count(old) == 1
    at = data.find(old)
    data[at:at + len(old)] = new


def set_row_count(data, columns, rows, new_rows):
    """Changes the row count in the definition of the one table that has
    that many columns and rows (Jet 4: rows at offset 16, columns at 45)."""
    pages = [p for p in range(len(data) // PAGE)
             if data[p * PAGE] == 2 and data[p * PAGE + 1] == 1
             and struct.unpack_from("<H", data, p * PAGE + 45)[0] == columns
             and struct.unpack_from("<I", data, p * PAGE + 16)[0] == rows]
    assert len(pages) == 1, pages
    struct.pack_into("<I", data, pages[0] * PAGE + 16, new_rows)


def long_value_page(data, kind, column):
    """The page and offset of a piece from the middle of the file's longest
    LICENSES value of the column (LS-churn-movedel's longest NOTES runs
    over a chain of long-value pages; LS-memo's LICENSE_KEY fills one)."""
    content = expected(kind)["tables"]["LICENSES"]
    at = content["columns"].index(column)
    value = max((row[at] for row in content["rows"] if row[at]), key=len)
    piece = value[len(value) // 2:len(value) // 2 + 24]
    for encoding in ("utf-16-le", "latin-1"):
        found = data.find(piece.encode(encoding, "ignore"))
        if found >= 0:
            page = found // PAGE
            assert data[page * PAGE] == 1 and data[page * PAGE + 4:page * PAGE + 8] == b"LVAL"
            return page, found % PAGE
    raise AssertionError("the long value is not in the file")


def zero_long_value_page(data, kind, column):
    page, _ = long_value_page(data, kind, column)
    data[page * PAGE:(page + 1) * PAGE] = bytes(PAGE)


def drop_long_value_rows(data, kind, column):
    """The page says it holds no rows."""
    page, _ = long_value_page(data, kind, column)
    struct.pack_into("<H", data, page * PAGE + 12, 0)


def cut_long_value_chain(data, kind, column):
    """The chain ends at the piece: the value has fewer bytes than its
    header says."""
    page, offset = long_value_page(data, kind, column)
    base = page * PAGE
    starts = [struct.unpack_from("<H", data, base + 14 + 2 * r)[0] & 0x1fff
              for r in range(struct.unpack_from("<H", data, base + 12)[0])]
    start = max(s for s in starts if s <= offset)  # the piece's row
    assert struct.unpack_from("<I", data, base + start)[0] != 0
    struct.pack_into("<I", data, base + start, 0)


class Fixture(unittest.TestCase):
    def assertImported(self, kind, rows_of):
        """rows_of(table, columns) gives the target's rows in their order."""
        for table, content in expected(kind)["tables"].items():
            got = rows_of(table, content["columns"])
            self.assertEqual(len(got), len(content["rows"]), table)
            for number, (row, want) in enumerate(zip(got, content["rows"]), 1):
                for column, value, wanted in zip(content["columns"], row, want):
                    self.assertEqual(value, as_stored(table, column, wanted),
                                     "%s row %d %s" % (table, number, column))

    def assertSummary(self, kind, result):
        out = result.stdout.decode()
        self.assertIn("Format: Jet 4", out)
        for table, content in expected(kind)["tables"].items():
            n = len(content["rows"])
            self.assertIn("  %s: %d / %d\n" % (table, n, n), out)
        self.assertIn("every table's count matches the file", out)


class IntoSqlite(Fixture):
    def test_every_value_and_the_server_on_it(self):
        for kind in KINDS:
            with self.subTest(kind=kind), lsharness.Server(with_db=False, start=False) as server:
                r = server.lsctl("migrate", "--from", fixture(kind), "--to", server.db_path)
                self.assertSummary(kind, r)
                self.assertImported(kind, lambda t, cols: [
                    tuple(row[c] for c in cols)
                    for row in server.query("SELECT * FROM %s ORDER BY rowid" % t)])
                # The keys the server looks rows up by, filled as it fills them.
                for table, source in (("LICENSES", "PRODUCT_NAME"), ("COMPUTERS", "COMPUTER_NAME")):
                    rows = server.query("SELECT %s, %s_KEY FROM %s" % (source, source, table))
                    self.assertTrue(all(row[source + "_KEY"] for row in rows if row[source]))
                self.check_server(server, kind)

    def check_server(self, server, kind):
        exp = expected(kind)
        server.start()
        users = exp["users"]
        self.assertEqual(set(users), {"admin", "jörg", "gone", "nobody"})
        for name in ("admin", "jörg"):
            server.login(name, users[name])
        for name in ("gone", "nobody"):
            r = server.post("/login.html", {"username": name, "password": users[name]})
            self.assertNotEqual(r.header("Location"), "/index.html", name)
        # A licence request: the first current licence of a product, as stored.
        licences = exp["tables"]["LICENSES"]
        cols = licences["columns"]
        current = [dict(zip(cols, row)) for row in licences["rows"]
                   if row[cols.index("VALID_TO")] and row[cols.index("VALID_TO")] >= "2030"]
        licence = current[0]
        codec = Codec(server)
        query = {"PARAMETER": codec.encode("PC-NEW;anna;%s" % licence["PRODUCT_NAME"])}
        reply = server.request("GET", ENDPOINT, query=query)
        self.assertEqual(reply.status, 200)
        self.assertEqual(codec.decode(reply.body.decode("ascii")), "%s;%s;%s" % (
            licence["REGISTRATION_NAME"], licence["LICENSE_KEY"], licence["CONTROL"]))
        counter = [row for row in exp["tables"]["ID_GENERATOR"]["rows"] if row[1] == 1][0][0]
        newest = server.query("SELECT LICENSE_ALOCATION_ID, LICENSE_ID FROM LICENSE_ALLOCATION"
                              " ORDER BY rowid DESC LIMIT 1")[0]
        self.assertEqual(newest, {"LICENSE_ALOCATION_ID": counter + 1,
                                  "LICENSE_ID": licence["LICENSE_ID"]})
        server.stop()


class WellUsedFiles(Fixture):
    """Rows that moved (their old place points to the new one), moved rows
    deleted afterwards, deletions flagged either way, and rows written
    before columns were added: every value as the file holds it."""

    def test_every_value(self):
        for kind in WELL_USED:
            with self.subTest(kind=kind), lsharness.Server(with_db=False, start=False) as server:
                r = server.lsctl("migrate", "--from", fixture(kind), "--to", server.db_path,
                                 check=False)
                self.assertEqual(r.returncode, 0, r.stderr.decode())
                self.assertSummary(kind, r)
                for table, content in expected(kind)["tables"].items():
                    columns, key = content["columns"], content["key"]
                    at = columns.index(key)
                    got = {row[key]: row for row in server.query("SELECT * FROM %s" % table)}
                    self.assertEqual(len(got), len(content["rows"]), table)
                    for want in content["rows"]:
                        row = got.get(want[at])
                        self.assertIsNotNone(row, "%s %s=%r" % (table, key, want[at]))
                        for column, wanted in zip(columns, want):
                            # These files' counters are Long Integers that
                            # expected.json gives as the server keeps them.
                            self.assertEqual(row[column],
                                             as_stored(table, column, wanted, scaled=False),
                                             "%s %s=%r %s" % (table, key, want[at], column))


@unittest.skipUnless(pgserver.available(), "PostgreSQL server binaries are not installed")
class InstallerImport(Fixture):
    """lsctl init-db --keep-existing --import-from LS.mdb, as the Windows
    installer runs it on its first installation: the old server's file
    imported instead of a new administrator (the old ones sign in), the
    counts on standard output and in the event log; a damaged file leaves
    neither database nor password file and says why in both; without the
    file, or with a database already there, init-db does what it always
    did. The file itself is never changed."""

    def setUp(self):
        self.server = lsharness.Server(with_db=False, start=False)
        self.addCleanup(self.server.close)
        self.folder = os.path.dirname(self.server.db_path)
        os.makedirs(self.folder)
        self.mdb = os.path.join(self.folder, "LS.mdb")
        self.password_file = os.path.join(self.folder, "initial-admin-password.txt")

    def init_db(self):
        return self.server.lsctl("init-db", "--keep-existing", "--db", self.server.db_path,
                                 "--password-file", self.password_file,
                                 "--import-from", self.mdb, check=False)

    def put(self, content):
        with open(self.mdb, "wb") as f:
            f.write(content)

    def test_the_old_file_imported_once(self):
        with open(fixture("memo"), "rb") as f:
            content = f.read()
        self.put(content)
        r = self.init_db()
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        out = r.stdout.decode()
        tables = expected("memo")["tables"]
        for table, rows in tables.items():
            self.assertIn("  %s: %d rows\n" % (table, len(rows["rows"])), out)
        self.assertFalse(os.path.exists(self.password_file))
        self.assertImported("memo", lambda t, cols: [
            tuple(row[c] for c in cols)
            for row in self.server.query("SELECT * FROM %s ORDER BY rowid" % t)])
        events = [e for e in self.server.event_log() if "old server's database" in e[-1]]
        self.assertEqual(len(events), 1, self.server.event_log())
        self.assertEqual(events[0][1:3], ["LSSERVER32", "Information"])
        for table, rows in tables.items():
            self.assertIn("%s %d" % (table, len(rows["rows"])), events[0][-1])
        with open(self.mdb, "rb") as f:
            self.assertTrue(f.read() == content, "LS.mdb was changed")
        # The next installation keeps the database as it is.
        self.server.execute("DELETE FROM LICENSE_ALLOCATION")
        r = self.init_db()
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertIn("exists and is kept", r.stdout.decode())
        self.assertEqual(self.server.query("SELECT COUNT(*) AS n FROM LICENSE_ALLOCATION"),
                         [{"n": 0}])
        self.server.start()
        self.server.login("jörg", expected("memo")["users"]["jörg"])

    def test_a_damaged_file_leaves_nothing(self):
        with open(fixture("memo"), "rb") as f:
            content = f.read()[:20 * PAGE + 100]
        self.put(content)
        r = self.init_db()
        self.assertEqual(r.returncode, 1)
        message = r.stderr.decode()
        self.assertIn("The import of the old server's database '%s' failed" % self.mdb, message)
        self.assertIn("damaged", message)
        self.assertIn("IMPORT=skip", message)
        self.assertEqual(sorted(os.listdir(self.folder)), ["LS.mdb"])
        events = [e for e in self.server.event_log() if "old server's database" in e[-1]]
        self.assertEqual([e[2] for e in events], ["Error"])
        self.assertIn("damaged", events[0][-1])
        with open(self.mdb, "rb") as f:
            self.assertTrue(f.read() == content, "LS.mdb was changed")

    def test_without_the_file_a_new_database(self):
        r = self.init_db()
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertTrue(os.path.isfile(self.password_file))
        self.assertEqual([u["USER_NAME"] for u in self.server.query("SELECT USER_NAME FROM USERS")],
                         ["admin"])


class IntoPostgres(Fixture):
    @classmethod
    def setUpClass(cls):
        cls.pg = pgserver.PgServer().start()
        cls.databases = 0

    @classmethod
    def tearDownClass(cls):
        cls.pg.stop()

    def new_database(self):
        IntoPostgres.databases += 1
        name = "ls_access_%d_%d" % (os.getpid(), IntoPostgres.databases)
        return name, self.pg.create_database(name)

    def test_every_value_and_the_server_on_it(self):
        for kind in KINDS:
            with self.subTest(kind=kind), lsharness.Server(with_db=False, start=False) as tool:
                name, conninfo = self.new_database()
                r = tool.lsctl("migrate", "--from", fixture(kind), "--to", conninfo)
                self.assertSummary(kind, r)

                def rows_of(table, cols):
                    text = self.pg.psql("SELECT json_agg(json_build_array(%s) ORDER BY ls_rowid)"
                                        " FROM %s" % (", ".join(cols), table), name)[0][0]
                    return [tuple(row) for row in json.loads(text)]
                self.assertImported(kind, rows_of)
                # Refused a second time: the database holds the tables now.
                again = tool.lsctl("migrate", "--from", fixture(kind), "--to", conninfo,
                                   check=False)
                self.assertEqual(again.returncode, 1)
                self.assertIn("already has tables", again.stderr.decode())
                with lsharness.Server(with_db=False, env={"LS_DATABASE_POSTGRES": conninfo}) as s:
                    users = expected(kind)["users"]
                    s.login("jörg", users["jörg"])
                    r = s.post("/login.html", {"username": "gone", "password": users["gone"]})
                    self.assertNotEqual(r.header("Location"), "/index.html")


class Refusals(unittest.TestCase):
    def setUp(self):
        self.server = lsharness.Server(with_db=False, start=False)
        self.addCleanup(self.server.close)
        self.folder = tempfile.mkdtemp(prefix="lsaccess-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def refused(self, source, target=None):
        target = target or self.server.db_path
        r = self.server.lsctl("migrate", "--from", source, "--to", target, check=False)
        self.assertEqual(r.returncode, 1, r.stdout)
        message = r.stderr.decode()
        # Every line is lsctl's own: no library's words without a source.
        for line in message.splitlines():
            self.assertTrue(line.startswith("lsctl"), message)
        return message

    def assertNoTarget(self):
        folder = os.path.dirname(self.server.db_path)
        self.assertEqual(os.listdir(folder) if os.path.isdir(folder) else [], [])

    def test_a_file_that_cannot_be_imported_leaves_no_target(self):
        cases = [
            # Cut after the catalog's first pages, or in the middle of a page.
            ("cut to pages", lambda d: d.__delitem__(slice(6 * PAGE, None)),
             ["cannot be read", "damaged"]),
            ("cut in a page", lambda d: d.__delitem__(slice(20 * PAGE + 100, None)),
             ["cut short", "damaged"]),
            # The catalog's first data page overwritten.
            ("catalog overwritten", lambda d: d.__setitem__(slice(2 * PAGE, 3 * PAGE), b"\xee" * PAGE),
             ["cannot be read", "damaged"]),
            # What the file has instead is listed beside what it lacks.
            ("missing table", lambda d: rename_name(d, "ID_GENERATOR", "ID_GENERATOX"),
             ["lacks table ID_GENERATOR", "table ID_GENERATOX"]),
            ("missing column", lambda d: rename_name(d, "USER_DISABLED", "USER_DISABLEX"),
             ["lacks column USERS.USER_DISABLED", "column USERS.USER_DISABLEX"]),
            # ID_GENERATOR (2 columns, 2 rows) said to hold 3: found only after
            # the rows of every table were written, which go again.
            ("count", lambda d: set_row_count(d, 2, 2, 3),
             ["ID_GENERATOR", "the file counts 3 rows, 2 could be read"]),
            # Licences and users are addressed by 32-bit numbers: a counter
            # past them could give out no more of either.
            ("licence and user counter past 32 bits", lambda d: set_counter(d, 11, 3000000000),
             ["counter of type 4 (licences and users) is 3000000000, past 2147483647",
              "nothing was imported"]),
        ]
        for name, edit, words in cases:
            with self.subTest(name):
                message = self.refused(variant("ole", self.folder, edit))
                for word in words:
                    self.assertIn(word, message)
                self.assertNoTarget()

    def test_a_damaged_long_value_leaves_no_target(self):
        cases = [
            ("memo", "LICENSE_KEY", zero_long_value_page, "which holds no long values"),
            ("memo", "LICENSE_KEY", drop_long_value_rows, "is not on its page"),
            ("churn-movedel", "NOTES", zero_long_value_page, "which holds no long values"),
            ("churn-movedel", "NOTES", drop_long_value_rows, "is not on its page"),
            ("churn-movedel", "NOTES", cut_long_value_chain, "bytes on its pages, its header says"),
        ]
        for kind, column, edit, words in cases:
            with self.subTest(kind=kind, column=column, edit=edit.__name__):
                message = self.refused(variant(kind, self.folder,
                                               lambda d: edit(d, kind, column)))
                # What is wrong, and where: the table, the row and the column.
                self.assertRegex(message, r"table LICENSES of .* at row \d+: the long value of "
                                 + column + " ")
                self.assertIn(words, message)
                self.assertIn("damaged", message)
                self.assertNoTarget()

    def test_a_lock_file_beside_the_database(self):
        # The old server (or Access) may have the file open: refused unless
        # --force, and a warning either way.
        for lock in ("LS.ldb", "LS.LDB"):
            with self.subTest(lock=lock):
                folder = tempfile.mkdtemp(dir=self.folder)
                source = os.path.join(folder, "LS.mdb")
                shutil.copy(fixture("memo"), source)
                with open(os.path.join(folder, lock), "wb") as f:
                    f.write(b"PC-OLD\0" * 8)
                message = self.refused(source)
                self.assertIn(lock, message)
                self.assertIn("--force", message)
                self.assertNoTarget()
                r = self.server.lsctl("migrate", "--from", source, "--to", self.server.db_path,
                                      "--force")
                self.assertIn("warning", r.stderr.decode())
                self.assertIn(lock, r.stderr.decode())
                self.assertIn("every table's count matches the file", r.stdout.decode())
                os.remove(self.server.db_path)

    def test_a_hand_out_counter_past_32_bits_goes_on(self):
        # The hand-outs' identifiers are 64-bit, as their column.
        path = variant("ole", self.folder, lambda d: set_counter(d, 300, 3000000000))
        self.server.lsctl("migrate", "--from", path, "--to", self.server.db_path)
        self.server.start()
        licence = self.server.query("SELECT PRODUCT_NAME FROM LICENSES WHERE VALID_TO >= '2030'"
                                    " ORDER BY rowid LIMIT 1")[0]["PRODUCT_NAME"]
        codec = Codec(self.server)
        reply = self.server.request("GET", ENDPOINT, query={
            "PARAMETER": codec.encode("PC-NEW;anna;%s" % licence)})
        self.assertNotEqual(reply.body, b"")
        newest = self.server.query("SELECT max(LICENSE_ALOCATION_ID) AS id FROM LICENSE_ALLOCATION")
        self.assertEqual(newest[0]["id"], 3000000001)

    def test_a_file_that_is_no_access_database(self):
        path = os.path.join(self.folder, "LS.mdb")
        with open(path, "wb") as f:
            f.write(b"Standard text, no database\n" * 200)
        self.assertIn("is no Access database", self.refused(path))
        self.assertFalse(os.path.exists(self.server.db_path))

    def test_an_access_file_under_any_name(self):
        path = os.path.join(self.folder, "backup.bin")
        shutil.copy(fixture("memo"), path)
        r = self.server.lsctl("migrate", "--from", path, "--to", self.server.db_path)
        self.assertIn("Importing the Access database", r.stdout.decode())

    def test_a_target_that_holds_data(self):
        self.server.init_db()
        with open(self.server.db_path, "rb") as f:
            before = f.read()
        self.assertIn("already exists", self.refused(fixture("ole")))
        with open(self.server.db_path, "rb") as f:
            self.assertEqual(f.read(), before)


if __name__ == "__main__":
    unittest.main()
