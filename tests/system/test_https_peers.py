"""HTTPS against peers that take their time: a stalled handshake closed by the
time-out, a slow reader that still gets a large file whole, and the cap of
connections per address."""
import http.client
import os
import socket
import ssl
import time
import unittest

from lsharness import Server
from httpslib import client_context, https_request, https_server


class StalledHandshake(unittest.TestCase):
    def test_a_stalled_handshake_is_closed_by_the_timeout(self):
        srv = https_server(env={"LS_HTTP_TIMEOUT": "2"})
        try:
            # Nothing; half a ClientHello; on both ports (the plain one waits
            # for the first bytes to tell TLS from HTTP).
            for port, sent in ((srv.https_port, b""), (srv.https_port, b"\x16\x03\x01\x00\xc8\x01"),
                               (srv.port, b""), (srv.port, b"\x16\x03\x01\x00\xc8\x01"),
                               (srv.port, b"GET / HT")):
                with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
                    start = time.time()
                    s.sendall(sent)
                    try:
                        data = s.recv(4096)
                    except ConnectionResetError:
                        data = b""
                    self.assertEqual(data, b"", (port, sent))
                    self.assertLess(time.time() - start, 10, (port, sent))
            # The server still serves.
            self.assertEqual(https_request(srv, "GET", "/login.html").status, 200)
        finally:
            srv.close()


class SlowReader(unittest.TestCase):
    """A large file read slowly takes many time-outs to arrive: it comes whole
    over HTTP and HTTPS as long as the client keeps reading."""

    SIZE = 8 << 20

    @classmethod
    def setUpClass(cls):
        # With HTTPS on, the plain port only redirects: one server of each.
        cls.plain = Server(env={"LS_HTTP_TIMEOUT": "1"})
        cls.srv = https_server(env={"LS_HTTP_TIMEOUT": "1"})
        cls.body = os.urandom(1 << 16) * (cls.SIZE >> 16)
        # A file served without a sign-in, made large (streamed from disk).
        for srv in (cls.plain, cls.srv):
            with open(os.path.join(srv.bin, "HTML", "images", "logo.png"), "wb") as f:
                f.write(cls.body)

    @classmethod
    def tearDownClass(cls):
        cls.plain.close()
        cls.srv.close()

    def read_slowly(self, port, tls):
        raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # A small window: the server's writes wait for these reads.
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        raw.settimeout(20)
        raw.connect(("127.0.0.1", port))
        s = raw
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            s = ctx.wrap_socket(raw)
        try:
            s.sendall(b"GET /images/logo.png HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            got = b""
            deadline = time.time() + 60
            # A small window and short pauses: many time-outs long, never a pause of one.
            while time.time() < deadline:
                try:
                    chunk = s.recv(32 * 1024)
                except (ConnectionResetError, ssl.SSLError):
                    break
                if not chunk:
                    break
                got += chunk
                end = got.find(b"\r\n\r\n")
                if end >= 0 and len(got) >= end + 4 + self.SIZE:
                    break
                time.sleep(0.01)
            return got
        finally:
            s.close()

    def test_a_slowly_read_large_file_comes_whole(self):
        for port, tls in ((self.plain.port, False), (self.srv.https_port, True)):
            got = self.read_slowly(port, tls)
            head, _, body = got.partition(b"\r\n\r\n")
            self.assertTrue(head.startswith(b"HTTP/1.1 200"), (tls, head[:100]))
            self.assertEqual(len(body), self.SIZE, "cut %s" % ("over HTTPS" if tls else "over HTTP"))
            self.assertEqual(body, self.body)


class CapPerAddress(unittest.TestCase):
    def test_both_ports_count_against_the_cap_of_an_address(self):
        srv = https_server(env={"LS_HTTP_MAX_CONNECTIONS_PER_ADDRESS": "3"})
        held = []
        try:
            # The start-up's probes have gone.
            self.assertTrue(srv.settle_connections(0))
            # Busy: a request header on the plain port, a handshake not begun
            # on the HTTPS port.
            for port, sent in ((srv.port, b"GET / HTTP/1.1\r\n"), (srv.https_port, b""),
                               (srv.https_port, b"")):
                s = socket.create_connection(("127.0.0.1", port), timeout=5)
                s.sendall(sent)
                held.append(s)
            # An instrumented build beside other tests accepts slowly.
            self.assertTrue(srv.settle_connections(3, timeout=60),
                            srv.metric("lsserver_http_open_connections", "127.0.0.2"))
            for port in (srv.https_port, srv.port):
                with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                    try:
                        data = s.recv(4096)  # closed at once, not after the time-out
                    except ConnectionResetError:
                        data = b""
                    self.assertEqual(data, b"", port)
            # Another address is served over HTTPS.
            conn = http.client.HTTPSConnection("127.0.0.1", srv.https_port, timeout=30,
                                               context=client_context(srv),
                                               source_address=("127.0.0.2", 0))
            try:
                conn.request("GET", "/login.html")
                self.assertEqual(conn.getresponse().status, 200)
            finally:
                conn.close()
        finally:
            for s in held:
                s.close()
            srv.close()


if __name__ == "__main__":
    unittest.main()
