"""The licence endpoint under many simultaneous clients, and after the server
was killed in the middle of such a load: what is stored stays consistent."""
import collections
import http.client
import threading
import time
import unittest

import lsharness
from test_getlicense import ENDPOINT, Codec

LICENCES = {"Alpha": 501, "Beta": 502}
ENABLED = ["PC-%02d" % i for i in range(6)]
DISABLED = "PC-OFF"


class Load:
    """Clients on their own keep-alive connections, started together."""

    def __init__(self, port, plans):
        self.port = port
        self.plans = plans  # one list of (key, parameter) per client
        self.results = [[] for _ in plans]  # (key, status, body) per answered request
        self.errors = [None] * len(plans)
        self.answered = 0
        self.lock = threading.Lock()
        self.barrier = threading.Barrier(len(plans))

    def client(self, index):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        self.barrier.wait()
        try:
            for key, parameter in self.plans[index]:
                conn.request("GET", ENDPOINT + "?PARAMETER=" + parameter)
                r = conn.getresponse()
                body = r.read()
                self.results[index].append((key, r.status, body))
                with self.lock:
                    self.answered += 1
        except (OSError, http.client.HTTPException) as e:
            self.errors[index] = e
        finally:
            conn.close()

    def start(self):
        self.threads = [threading.Thread(target=self.client, args=(i,))
                        for i in range(len(self.plans))]
        for t in self.threads:
            t.start()

    def join(self):
        for t in self.threads:
            t.join(60)
            assert not t.is_alive()


class LoadCase(unittest.TestCase):
    def setUp(self):
        self.server = lsharness.Server(env=lsharness.MANY_CLIENTS_ENV)
        self.addCleanup(self.server.close)
        self.codec = Codec(self.server)
        for product, lid in LICENCES.items():
            self.server.execute(
                "INSERT INTO LICENSES (LICENSE_ID, PRODUCT_NAME, REGISTRATION_NAME, VALID_TO,"
                " LICENSE_KEY, CONTROL) VALUES (?, ?, ?, ?, ?, ?)",
                (lid, product, "Reg " + product, "2999-01-01 00:00:00.000",
                 self.codec.encode("key " + product), self.codec.encode("control " + product)))
        self.server.execute("INSERT INTO COMPUTERS (COMPUTER_NAME, COMPUTER_DISABLED,"
                            " NUMBER_OF_REQUESTS) VALUES (?, 1, 3)", (DISABLED,))
        self.id_start = self.server.query(
            "SELECT ID FROM ID_GENERATOR WHERE ID_TYPE = 10000")[0]["ID"] // 10000

    def parameter(self, computer, product):
        return self.codec.encode("%s;user;%s" % (computer, product))

    def start_load(self, computers, answered):
        """One client per computer, asking 400 times for Alpha or Beta in
        turn; returns once `answered` replies arrived (or 60 s passed)."""
        plans = []
        for i, computer in enumerate(computers):
            parameter = self.parameter(computer, ("Alpha", "Beta")[i % 2])
            plans.append([((computer, i % 2), parameter)] * 400)
        load = Load(self.server.port, plans)
        load.start()
        deadline = time.time() + 60
        while load.answered < answered and time.time() < deadline:
            time.sleep(0.005)
        return load, plans

    def assertStoredConsistent(self):
        """USERS equals the hand-out rows of each licence, NUMBER_OF_REQUESTS
        the hand-outs of each computer (every request asks for a licensed
        product), and the identifiers run on without a gap or a repeat.
        Returns the hand-out rows per (computer, licence)."""
        rows = self.server.query("SELECT * FROM LICENSE_ALLOCATION")
        per_licence = collections.Counter(r["LICENSE_ID"] for r in rows)
        for product, lid in LICENCES.items():
            users = self.server.query("SELECT USERS FROM LICENSES WHERE LICENSE_ID = ?",
                                      (lid,))[0]["USERS"] or 0
            self.assertEqual(users, per_licence[lid], product)
        ids = sorted(r["LICENSE_ALOCATION_ID"] for r in rows)
        self.assertEqual(ids, list(range(self.id_start + 1, self.id_start + 1 + len(rows))))
        counter = self.server.query("SELECT ID FROM ID_GENERATOR WHERE ID_TYPE = 10000")[0]["ID"]
        self.assertEqual(counter, (self.id_start + len(rows)) * 10000)
        self.assertEqual(self.server.query("PRAGMA integrity_check")[0]["integrity_check"], "ok")
        return collections.Counter((r["COMPUTER_NAME"], r["LICENSE_ID"]) for r in rows)

    def requests_of(self, computer):
        rows = self.server.query(
            "SELECT NUMBER_OF_REQUESTS FROM COMPUTERS WHERE COMPUTER_NAME = ?", (computer,))
        self.assertLessEqual(len(rows), 1, computer)
        return rows[0]["NUMBER_OF_REQUESTS"] if rows else 0


class Concurrency(LoadCase):
    def test_many_clients_at_once(self):
        clients, per_client = 64, 20
        # Computers and products rotate so that clients meet on the same
        # computer and licence rows at the same time.
        kinds = [(c, p) for c in ENABLED + [DISABLED] for p in ("Alpha", "beta", "Nothing")]
        params = {k: self.parameter(*k) for k in kinds}
        plans = [[(kinds[(i * 7 + n) % len(kinds)], params[kinds[(i * 7 + n) % len(kinds)]])
                  for n in range(per_client)] for i in range(clients)]
        load = Load(self.server.port, plans)
        load.start()
        load.join()
        self.assertEqual(load.errors, [None] * clients)

        expected = {"alpha": "Reg Alpha;%s;%s" % (self.codec.encode("key Alpha"),
                                                   self.codec.encode("control Alpha")),
                    "beta": "Reg Beta;%s;%s" % (self.codec.encode("key Beta"),
                                                 self.codec.encode("control Beta"))}
        decoded = {}
        sent = collections.Counter()
        served = collections.Counter()
        for results in load.results:
            self.assertEqual(len(results), per_client)
            for (computer, product), status, body in results:
                self.assertEqual(status, 200)
                sent[computer] += 1
                if computer == DISABLED or product == "Nothing":
                    self.assertEqual(body, b"")
                    continue
                self.assertNotEqual(body, b"", (computer, product))
                if body not in decoded:
                    decoded[body] = self.codec.decode(body.decode())
                self.assertEqual(decoded[body], expected[product.lower()])
                served[(computer, LICENCES[product.capitalize()])] += 1

        # Every licence sent has exactly its hand-out row, and nothing more.
        self.assertEqual(self.assertStoredConsistent(), served)
        for computer in ENABLED:
            self.assertEqual(self.requests_of(computer), sent[computer], computer)
        self.assertEqual(self.requests_of(DISABLED), 3)


class AdminChange(LoadCase):
    def test_saved_licence_is_in_every_later_reply(self):
        # Clients ask for Alpha without pause while the licence is edited on
        # its admin page: every request sent after the save returned gets the
        # new text, none gets anything but the old or the new one.
        cookies = self.server.login()
        old = "Reg Alpha;%s;%s" % (self.codec.encode("key Alpha"), self.codec.encode("control Alpha"))
        new = "Reg Alpha 2;%s;%s" % (self.codec.encode("key Alpha 2"),
                                     self.codec.encode("control Alpha 2"))
        stop = threading.Event()
        results = [[] for _ in range(8)]  # (sent, received, body) per client
        errors = []

        def client(index):
            parameter = self.parameter("EDIT-%d" % index, "alpha")
            conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
            try:
                while not stop.is_set():
                    sent = time.monotonic()
                    conn.request("GET", ENDPOINT + "?PARAMETER=" + parameter)
                    body = conn.getresponse().read()
                    results[index].append((sent, time.monotonic(), body))
            except (OSError, http.client.HTTPException) as e:
                errors.append(e)
            finally:
                conn.close()

        threads = [threading.Thread(target=client, args=(i,)) for i in range(len(results))]
        for t in threads:
            t.start()
        try:
            deadline = time.time() + 30
            while sum(map(len, results)) < 100 and time.time() < deadline:
                time.sleep(0.01)
            save_started = time.monotonic()
            r = self.server.post("/license_save.html", {
                "LICENSE_ID": "501", "PRODUCT_NAME": "Alpha", "LICENSE_TYPE": "Full",
                "REGISTRATION_NAME": "Reg Alpha 2", "LICENSE_KEY": "key Alpha 2",
                "CONTROL": "control Alpha 2", "NOTES": "", "VALID_FROM": "2020-01-01T00:00:00",
                "VALID_TO": "2999-01-01T00:00:00"}, cookies=cookies)
            saved = time.monotonic()
            self.assertEqual(r.status, 302, r.text)
            count_at_save = sum(map(len, results))
            while sum(map(len, results)) < count_at_save + 100 and time.time() < deadline:
                time.sleep(0.01)
        finally:
            stop.set()
            for t in threads:
                t.join(30)
        self.assertEqual(errors, [])

        decoded = {}
        before = after = 0
        for client_results in results:
            for sent, received, body in client_results:
                if body not in decoded:
                    decoded[body] = self.codec.decode(body.decode())
                text = decoded[body]
                self.assertIn(text, (old, new))
                if sent > saved:
                    self.assertEqual(text, new)
                    after += 1
                elif received < save_started:
                    self.assertEqual(text, old)
                    before += 1
        self.assertGreater(before, 0)
        self.assertGreater(after, 0)
        # The bytes are those of a fresh encoding of the new text.
        self.assertIn(self.codec.encode(new).encode(), decoded)
        self.assertStoredConsistent()


class Crash(LoadCase):
    def test_kill_in_the_middle_of_a_load(self):
        # 200 clients, one computer each, so that at most one request of a
        # computer is in flight when the server dies; their requests are
        # recorded in groups, many to one durable commit.
        clients = 200
        computers = ["CRASH-%d" % i for i in range(clients)]
        load, plans = self.start_load(computers, 1500)
        self.server.kill()  # SIGKILL
        load.join()
        self.assertTrue(all(e is not None for e in load.errors), "the load outlived the server")

        received = collections.Counter()
        for results in load.results:
            for (computer, _), status, body in results:
                self.assertEqual(status, 200)
                self.assertNotEqual(body, b"")
                received[computer] += 1
        self.assertGreaterEqual(sum(received.values()), 1500)

        self.server.start()
        stored = self.assertStoredConsistent()
        for i, computer in enumerate(computers):
            lid = LICENCES[("Alpha", "Beta")[i % 2]]
            rows = stored[(computer, lid)]
            # Every licence a client received is stored; at most the one
            # request in flight was stored without its reply arriving.
            self.assertIn(rows - received[computer], (0, 1), computer)
            self.assertEqual(self.requests_of(computer), rows, computer)

        # The restarted server carries on from the stored state.
        r = self.server.get(ENDPOINT + "?PARAMETER=" + plans[0][0][1])
        self.assertNotEqual(r.body, b"")
        self.assertStoredConsistent()


class Stop(LoadCase):
    def stop_under_load(self, clients, rounds):
        """Rounds of `clients` clients, one computer each, stopped by SIGTERM
        in the middle: every hand-out stored was received by its client (the
        groups in flight commit and their replies go out before the
        connections close); a client whose connection was closed instead has
        nothing stored for that request; and no client is told "no licence"
        (every request asks for a licence with no seat count, so the empty
        reply would be a refusal the stop made up)."""
        for round_ in range(rounds):
            computers = ["STOP-%d-%d-%d" % (clients, round_, i) for i in range(clients)]
            load, _ = self.start_load(computers, 500)
            started = time.monotonic()
            code = self.server.stop()  # SIGTERM
            stopped = time.monotonic() - started
            load.join()
            self.assertEqual(code, 0)
            # Within the wait hint (5 s) the service reports while it stops.
            self.assertLess(stopped, 5, round_)
            self.assertTrue(all(e is not None for e in load.errors), "the load outlived the server")

            received = collections.Counter()
            empty = []
            for results in load.results:
                for (computer, _), status, body in results:
                    self.assertEqual(status, 200)
                    if body:
                        received[computer] += 1
                    else:
                        empty.append(computer)
            self.assertGreaterEqual(sum(received.values()), 500)

            self.server.start()
            self.assertEqual(self.server.query("SELECT count(*) AS n FROM DENIALS")[0]["n"], 0)
            self.assertEqual(empty, [], "round %d: empty replies at the stop" % round_)
            stored = self.assertStoredConsistent()
            lost = []
            for i, computer in enumerate(computers):
                rows = stored[(computer, LICENCES[("Alpha", "Beta")[i % 2]])]
                if rows != received[computer]:
                    lost.append((computer, rows, received[computer]))
                self.assertEqual(self.requests_of(computer), rows, computer)
            self.assertEqual(lost, [], "stored hand-outs whose reply never arrived")

    def test_sigterm_in_the_middle_of_a_load_drops_no_committed_reply(self):
        self.stop_under_load(clients=100, rounds=3)

    def test_sigterm_under_many_clients_never_gives_the_empty_reply(self):
        # Requests that reach the group commit once its stop began are
        # closed without a reply, so that their clients ask again.
        self.stop_under_load(clients=200, rounds=8)


if __name__ == "__main__":
    unittest.main()
