"""More connections than the server has descriptors, or than one address may
hold: idle keep-alive connections make way, a capped address is refused while
others are served. (Apart from test_server_http.py, which also runs against
the sanitizer build: these tests cut the process's descriptor limit.)"""

import http.client
import resource
import select
import socket
import time
import unittest

from adminlib import licence_form
from lsharness import Server, request_from, wait_for


def open_file_limits(pid):
    """(soft, hard) of the process's open-file limit, as /proc shows it."""
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    return None


def kept_alive(port, source="127.0.0.1", path="/login.html"):
    """A connection whose request has been answered and that stays open, idle."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10, source_address=(source, 0))
    conn.request("GET", path)
    r = conn.getresponse()
    r.read()
    return conn, r.status


def closed_by_server(sock):
    """Whether the server has closed the (idle) connection."""
    if sock is None:
        return True
    readable, _, _ = select.select([sock], [], [], 0)
    if not readable:
        return False
    try:
        return sock.recv(1) == b""
    except OSError:
        return True


def refused(port, source="127.0.0.1"):
    """Sends a whole request on a new connection: what comes back before the
    server closes it (b"" for a connection closed without a reply)."""
    with socket.socket() as s:
        s.settimeout(10)
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        try:
            s.sendall(b"GET /login.html HTTP/1.1\r\nHost: x\r\n\r\n")
            return s.recv(65536)
        except OSError:
            return b""


class DescriptorsTest(unittest.TestCase):
    """More connections than the open-file limit has descriptors for."""

    def test_the_soft_open_file_limit_is_raised_to_the_hard_one(self):
        with Server(nofile=(256, 4096)) as srv:
            self.assertEqual(open_file_limits(srv.proc.pid), (4096, 4096))

    def test_idle_connections_make_way_so_new_requests_are_served(self):
        # Started with 128 descriptors, or with more and cut to 128 while it
        # runs (its accept then fails for want of descriptors). No cap per
        # address: the descriptors are the limit here.
        for case, start_limit in (("limit at start", (128, 128)),
                                  ("limit cut while running", (4096, 4096))):
            with self.subTest(case=case), Server(
                    nofile=start_limit, env={"LS_HTTP_MAX_CONNECTIONS_PER_ADDRESS": "0"}) as srv:
                cookies = srv.login()
                srv.post("/license_save.html", licence_form(PRODUCT_NAME="P"), cookies=cookies)
                if start_limit[0] != 128:
                    resource.prlimit(srv.proc.pid, resource.RLIMIT_NOFILE, (128, 128))
                conns = []
                try:
                    for i in range(200):
                        conn, status = kept_alive(srv.port)
                        conns.append(conn)
                        self.assertEqual(status, 200, "connection %d" % i)
                    # The oldest went first; the youngest are still open.
                    self.assertTrue(wait_for(
                        lambda: all(closed_by_server(c.sock) for c in conns[:50]), 10))
                    self.assertFalse(any(closed_by_server(c.sock) for c in conns[-10:]))
                    # New requests are served: a page and a licence.
                    self.assertEqual(srv.get("/login.html").status, 200)
                    param = srv.lsctl("encode", input=b"PC-1;u;P").stdout.decode()
                    r = srv.post("/getlicense.html", {"PARAMETER": param})
                    self.assertEqual(r.status, 200)
                    self.assertTrue(srv.lsctl("decode", input=r.body).stdout.decode()
                                    .startswith("ACME;"), r.body)
                    closed = srv.metric(
                        'lsserver_http_idle_connections_closed_total{reason="descriptors"}')
                    self.assertGreaterEqual(closed, 100)
                finally:
                    for c in conns:
                        c.close()


    def test_slow_clients_still_sending_their_headers_make_way_too(self):
        # 200 clients that never finish their header, against 128
        # descriptors and the default 30 s time-out: the oldest of them are
        # closed so that a normal client is served long before they would
        # have timed out.
        with Server(nofile=(128, 128), env={"LS_HTTP_MAX_CONNECTIONS_PER_ADDRESS": "0"}) as srv:
            slow = []
            try:
                for _ in range(200):
                    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                    s.settimeout(10)
                    s.connect(("127.0.0.1", srv.port))
                    s.sendall(b"GET /login.html HTTP/1.1\r\nHost: x\r\n")
                    slow.append(s)
                time.sleep(1.5)  # they have been arriving for a while now
                started = time.monotonic()
                conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=15)
                try:
                    conn.request("GET", "/login.html")
                    self.assertEqual(conn.getresponse().status, 200)
                finally:
                    conn.close()
                self.assertLess(time.monotonic() - started, 15)
                self.assertTrue(wait_for(lambda: closed_by_server(slow[0]), 5))
                self.assertGreaterEqual(srv.metric(
                    'lsserver_http_idle_connections_closed_total{reason="incomplete_request"}'), 1)
            finally:
                for s in slow:
                    s.close()


class ConnectionsPerAddressTest(unittest.TestCase):
    def test_an_address_over_its_cap_is_refused_while_others_are_served(self):
        with Server(env={"LS_HTTP_MAX_CONNECTIONS_PER_ADDRESS": "4"}) as srv:
            self.assertTrue(srv.settle_connections(0))
            # Four connections in the middle of their requests.
            busy = []
            for _ in range(4):
                s = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
                s.sendall(b"GET /login.html HTTP/1.1\r\nHost: x\r\n")
                busy.append(s)
            try:
                self.assertTrue(srv.settle_connections(4))
                # The fifth is closed at once, as often as it tries.
                for _ in range(3):
                    self.assertEqual(refused(srv.port), b"")
                # Other addresses are served.
                self.assertEqual(request_from(srv.port, "127.0.0.2", "GET", "/login.html").status,
                                 200)
                # The busy ones finish their requests; one that is then idle
                # gives way to a new connection of its address.
                busy[0].sendall(b"\r\n")
                reply = b""
                while b"</html>" not in reply:
                    chunk = busy[0].recv(65536)
                    self.assertTrue(chunk, reply)
                    reply += chunk
                self.assertTrue(reply.startswith(b"HTTP/1.1 200"), reply[:100])
                time.sleep(0.3)  # the server marks it idle once its reply is written
                conn, status = kept_alive(srv.port)
                conn.close()
                self.assertEqual(status, 200)
                self.assertTrue(wait_for(lambda: closed_by_server(busy[0]), 5))

                self.assertEqual(srv.metric("lsserver_http_connections_refused_total",
                                            source="127.0.0.3"), 3)
                self.assertEqual(srv.metric(
                    'lsserver_http_idle_connections_closed_total{reason="address_cap"}',
                    source="127.0.0.3"), 1)
                # One entry in the event log, however often it was refused.
                warnings = [e[-1] for e in srv.event_log()
                            if e[2] == "Warning" and "127.0.0.1" in e[-1]]
                self.assertEqual(len(warnings), 1, warnings)
                self.assertIn("max_connections_per_address", warnings[0])
            finally:
                for s in busy:
                    s.close()


def failed_sign_in(port, source="127.0.0.1"):
    """A socket that has sent a sign-in with a wrong password, its reply not read."""
    body = b"username=admin&password=wrong"
    s = socket.create_connection(("127.0.0.1", port), timeout=60, source_address=(source, 0))
    s.sendall(b"POST /login.html HTTP/1.1\r\nHost: x\r\n"
              b"Content-Type: application/x-www-form-urlencoded\r\n"
              b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
    return s


class ThrottledSignInsTest(unittest.TestCase):
    """Failed sign-ins waiting out their throttle delay hold no connection
    slot that the address's licence requests need."""

    CAP = 8

    def test_licence_requests_are_served_beside_throttled_sign_ins(self):
        # (what the waiting clients do, connections open once they have done
        # it, earlier failures: each doubles the delay, 16 s after the fifth)
        cases = [("close after 0.2 s", 0, 6), ("wait for the reply", self.CAP, 0)]
        for behaviour, left_open, earlier in cases:
            with self.subTest(behaviour), Server(env={
                    "LS_HTTP_MAX_CONNECTIONS_PER_ADDRESS": str(self.CAP),
                    "LS_SIGNIN_FREE_FAILURES": "1",
                    "LS_SIGNIN_MAX_DELAY_SECONDS": "60"}) as srv:
                self.assertTrue(srv.settle_connections(0))
                for _ in range(earlier):
                    with failed_sign_in(srv.port) as s:
                        self.assertTrue(s.recv(65536).startswith(b"HTTP/1.1 302"))
                # Closed at once, the connections are gone long before the
                # delay of 32 s is over.
                settle = 20 if earlier else 30
                waiting = []
                try:
                    # More than the cap, each answered only after its delay.
                    for _ in range(self.CAP + 4):
                        s = failed_sign_in(srv.port)
                        if left_open:
                            waiting.append(s)
                        else:
                            time.sleep(0.2)
                            s.close()
                    self.assertTrue(srv.settle_connections(left_open, timeout=settle))
                    # The address's licence request is answered, not refused.
                    r = request_from(srv.port, "127.0.0.1", "GET", "/getlicense.html")
                    self.assertEqual(r.status, 200)
                finally:
                    for s in waiting:
                        s.close()

if __name__ == "__main__":
    unittest.main()
