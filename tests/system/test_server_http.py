"""The router and the HTTP front end over a real socket: the gate, public and
static files (a folder swapped for a link outside included), the not-found and
error replies, HEAD and other methods, requests that are too big, malformed,
framed to smuggle or too slow. More connections than the server has
descriptors or one address may hold: test_server_connections.py."""
import http.client
import os
import shutil
import socket
import threading
import time
import unittest

from lsharness import Server

LOGO = b"\x89PNG\r\n\x1a\nTEST-LOGO\x00\xff"
EXE_ZIP = b"PK\x03\x04 from the executable's folder"
HTML_ZIP = b"PK\x03\x04 from the HTML folder"
SITE_CSS = "p::after { content: \"\u20ac \u00e9\"; }\n".encode("utf-8")
TIMEOUT = 2  # LS_HTTP_TIMEOUT of the server under test, seconds


def not_found_text(document):
    return "The requested URL %s was not found on this server." % document


class Raw:
    """One client connection speaking bytes."""

    def __init__(self, port, host="127.0.0.1", family=socket.AF_INET):
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.settimeout(10)
        self.sock.connect((host, port))

    def send(self, data):
        self.sock.sendall(data)

    def read_all(self, timeout=10):
        """Everything until the server closes; (bytes, closed_by_server)."""
        self.sock.settimeout(timeout)
        chunks = []
        try:
            while True:
                c = self.sock.recv(65536)
                if not c:
                    return b"".join(chunks), True
                chunks.append(c)
        except ConnectionResetError:
            return b"".join(chunks), True
        except socket.timeout:
            return b"".join(chunks), False

    def read_reply(self, head=False):
        """One reply: (status, headers dict lower-case, body)."""
        data = b""
        while b"\r\n\r\n" not in data:
            c = self.sock.recv(65536)
            if not c:
                raise AssertionError("closed before a reply: %r" % data)
            data += c
        head_block, _, rest = data.partition(b"\r\n\r\n")
        lines = head_block.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        length = 0 if head else int(headers.get("content-length", "0"))
        while len(rest) < length:
            c = self.sock.recv(65536)
            if not c:
                break
            rest += c
        self.leftover = rest[length:]
        return status, headers, rest[:length]

    def close(self):
        self.sock.close()


def request_bytes(method, target, cookies=None, extra=b""):
    lines = ["%s %s HTTP/1.1" % (method, target), "Host: localhost"]
    if cookies:
        lines.append("Cookie: " + "; ".join("%s=%s" % kv for kv in cookies.items()))
    return ("\r\n".join(lines) + "\r\n").encode("latin-1") + extra + b"\r\n"


class HttpFrontEndTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = Server(start=False, env={"LS_HTTP_TIMEOUT": str(TIMEOUT)})
        html = os.path.join(cls.srv.bin, "HTML")
        cls.html = html
        os.makedirs(os.path.join(html, "images"), exist_ok=True)
        os.makedirs(os.path.join(html, "styles"), exist_ok=True)
        with open(os.path.join(html, "images", "logo.png"), "wb") as f:
            f.write(LOGO)
        with open(os.path.join(html, "images", "other.png"), "wb") as f:
            f.write(b"other")
        with open(os.path.join(html, "styles", "site.css"), "wb") as f:
            f.write(SITE_CSS)
        with open(os.path.join(cls.srv.bin, "setup.zip"), "wb") as f:
            f.write(EXE_ZIP)
        with open(os.path.join(html, "setup.ZIP"), "wb") as f:
            f.write(HTML_ZIP)
        os.symlink(os.path.join("..", "Settings", "port.ini"), os.path.join(html, "escape.txt"))
        os.symlink(os.path.join(cls.srv.bin, "lsctl"), os.path.join(cls.srv.bin, "tool.zip"))
        with open(os.path.join(html, "login.html"), "rb") as f:
            cls.login_page = f.read()
        cls.srv.start()
        cls.cookies = cls.srv.login()

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def signed_in(self, path, **kw):
        return self.srv.get(path, cookies=self.cookies, **kw)

    def assert_redirect_to_login(self, r):
        self.assertEqual((r.status, r.header("Location")), (302, "/login.html"))
        self.assertEqual(r.body, b"")

    # --- the gate and the public files ---------------------------------
    def test_without_cookies_only_the_login_page_and_public_files(self):
        for path in ("/", "/index.html", "/Login.html", "/images/other.png", "/missing.html",
                     "/setup.zip", "/styles/site.css", "/licenses.html"):
            with self.subTest(path):
                self.assert_redirect_to_login(self.srv.get(path))
        r = self.srv.get("/login.html")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, self.login_page)
        self.assertEqual(r.header("Cache-Control"), "no-cache")
        self.assertEqual(r.header("Content-Type"), "text/html; charset=ISO-8859-1")
        r = self.srv.get("/images/logo.png")
        self.assertEqual((r.status, r.body), (200, LOGO))
        self.assertEqual(r.header("Content-Type"), "text/html; charset=ISO-8859-1")
        r = self.srv.get("/bootstrap/css/bootstrap.min.css")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Type"), "text/css; charset=UTF-8")
        # A user name without its password shows the page, no sign-in.
        r = self.srv.post("/login.html", {"username": "admin", "password": ""})
        self.assertEqual((r.status, r.body), (200, self.login_page))

    def test_getlicense_has_no_gate_and_no_cache_header(self):
        r = self.srv.get("/getlicense.html")
        self.assertEqual(r.status, 200)
        self.assertIsNone(r.header("Cache-Control"))
        self.assertIsNone(r.header("Location"))

    def test_start_page_behind_the_gate(self):
        for path in ("/", "/index.html"):
            with self.subTest(path):
                r = self.signed_in(path)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.header("Cache-Control"), "no-cache")
                self.assertEqual(r.header("Content-Type"), "text/html; charset=ISO-8859-1")
                self.assertIn("admin", r.text)
                self.assertNotIn("#USERNAME#", r.text)
                self.assertIn("LoginName=admin; Path=/; HttpOnly; SameSite=Strict",
                              r.headers_named("Set-Cookie"))
        self.assert_redirect_to_login(self.srv.get("/", cookies={"LoginName": "admin"}))

    # --- static files -----------------------------------------------------
    def test_zip_documents_come_from_the_executable_folder(self):
        r = self.signed_in("/setup.zip")
        self.assertEqual((r.status, r.body), (200, EXE_ZIP))
        self.assertEqual(r.header("Cache-Control"), "no-cache")
        r = self.signed_in("/setup.ZIP")
        self.assertEqual((r.status, r.body), (200, HTML_ZIP))

    def test_style_sheet_is_utf8_text(self):
        r = self.signed_in("/styles/site.css")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Type"), "text/css; charset=UTF-8")
        self.assertEqual(r.body, SITE_CSS)

    def test_not_found_reply_closes_the_connection(self):
        c = Raw(self.srv.port)
        try:
            # Two pipelined requests: only the first is answered.
            c.send(request_bytes("GET", "/missing.html", self.cookies) +
                   request_bytes("GET", "/login.html", self.cookies))
            data, closed = c.read_all()
        finally:
            c.close()
        self.assertTrue(closed)
        self.assertEqual(data.count(b"HTTP/1.1 "), 1)
        self.assertTrue(data.startswith(b"HTTP/1.1 404 "))
        self.assertTrue(data.endswith(not_found_text("/missing.html").encode()))
        self.assertIn(b"Connection: close", data)
        self.assertIn(b"Content-Type: text/html; charset=ISO-8859-1", data)

    def test_nothing_outside_the_folders_is_served(self):
        for target, shown in [
                ("/../Settings/port.ini", "/../Settings/port.ini"),
                ("/%2e%2e/Settings/port.ini", "/../Settings/port.ini"),
                ("/%2E%2E%2FSettings%2Fport.ini", "/../Settings/port.ini"),
                ("/..%5cSettings%5cport.ini", "/..\\Settings\\port.ini"),
                ("/images/..%2f..%2fSettings/port.ini", "/images/../../Settings/port.ini"),
                ("/../lsctl.zip", "/../lsctl.zip"),
                ("/escape.txt", "/escape.txt"),
                ("/tool.zip", "/tool.zip"),
                ("/login.html%00.png", None),
                ("/%3Cscript%3E.html", "/&lt;script&gt;.html")]:
            with self.subTest(target):
                r = self.signed_in(target)
                self.assertEqual(r.status, 404)
                if shown is not None:
                    self.assertEqual(r.text, not_found_text(shown))
                self.assertNotIn(str(self.srv.port).encode(), r.body)

    # --- methods ------------------------------------------------------------
    def test_head_is_get_without_the_body(self):
        for path in ("/login.html", "/index.html", "/styles/site.css", "/missing.html"):
            with self.subTest(path):
                get = self.signed_in(path)
                c = Raw(self.srv.port)
                try:
                    # A GET after the HEAD on the same connection: its reply must
                    # follow the HEAD's header directly.
                    c.send(request_bytes("HEAD", path, self.cookies) +
                           request_bytes("GET", "/login.html", self.cookies))
                    status, headers, body = c.read_reply(head=True)
                    self.assertEqual(status, get.status)
                    self.assertEqual(body, b"")
                    self.assertEqual(int(headers["content-length"]), len(get.body))
                    self.assertEqual(headers.get("content-type"), get.header("Content-Type"))
                    if status != 404:
                        rest = c.leftover
                        while b"\r\n\r\n" not in rest:
                            rest += c.sock.recv(65536)
                        self.assertTrue(rest.startswith(b"HTTP/1.1 200 "), rest[:40])
                finally:
                    c.close()

    def test_other_methods_get_405_on_the_console_and_an_empty_200_at_the_endpoint(self):
        # The console's pages, files and unknown documents say which methods
        # they take; client installations keep the endpoint's empty reply.
        cases = [
            ("/index.html", 405), ("/users.html", 405), ("/license_edit.html?id=1", 405),
            ("/login.html", 405), ("/images/logo.png", 405), ("/no-such-file.html", 405),
            ("//users.html", 405), ("/getlicense.html", 200), ("/getlicense.html?PARAMETER=x", 200),
        ]
        for method in ("PUT", "DELETE", "OPTIONS", "PATCH", "TRACE"):
            for path, status in cases:
                with self.subTest(method=method, path=path):
                    r = self.srv.request(method, path, body=b"", cookies=self.cookies)
                    self.assertEqual(r.status, status)
                    self.assertIsNone(r.header("Location"))
                    self.assertIsNone(r.header("Set-Cookie"))
                    if status == 405:
                        self.assertEqual(r.header("Allow"), "GET, HEAD, POST")
                        self.assertIn(b"not allowed", r.body)
                    else:
                        self.assertEqual(r.body, b"")
                        self.assertIsNone(r.header("Content-Type"))

    # --- failures -------------------------------------------------------------
    def test_a_failing_page_gives_500_with_the_message(self):
        index = os.path.join(self.html, "index.html")
        shutil.move(index, index + ".away")
        try:
            r = self.signed_in("/index.html")
        finally:
            shutil.move(index + ".away", index)
        self.assertEqual(r.status, 500)
        # The message goes into an HTML page, so its quotes are escaped.
        self.assertEqual(r.text, 'Cannot open file &quot;%s&quot;. No such file or directory' % index)
        self.assertEqual(r.header("Cache-Control"), "no-cache")
        self.assertTrue(r.headers_named("Set-Cookie"))

    # --- bad input --------------------------------------------------------
    def assert_answered_or_closed(self, data, expect_status):
        c = Raw(self.srv.port)
        try:
            try:
                c.send(data)
            except (BrokenPipeError, ConnectionResetError):
                pass
            reply, closed = c.read_all()
        finally:
            c.close()
        self.assertTrue(closed, "the connection must end")
        if reply:
            self.assertTrue(reply.startswith(b"HTTP/1.1 %d " % expect_status), reply[:60])
        # The server goes on serving.
        self.assertEqual(self.srv.get("/login.html").status, 200)

    def test_oversized_or_malformed_requests(self):
        cases = [
            ("header over 8 KiB", request_bytes("GET", "/login.html",
                                                extra=b"X-Pad: " + b"a" * 9000 + b"\r\n"), 431),
            ("body over 1 MiB", b"POST /login.html HTTP/1.1\r\nHost: x\r\nContent-Type: "
                                b"application/x-www-form-urlencoded\r\nContent-Length: 2097152\r\n\r\n"
                                + b"a" * 2097152, 413),
            ("chunked body over 1 MiB", b"POST /login.html HTTP/1.1\r\nHost: x\r\n"
                                        b"Transfer-Encoding: chunked\r\n\r\n"
                                        + (b"10000\r\n" + b"b" * 0x10000 + b"\r\n") * 20, 413),
            ("request line that does not parse", b"GET\x01 / HTTP/1.1\r\n\r\n", 400),
            ("header that does not parse", b"GET / HTTP/1.1\r\nNo colon here\r\n\r\n", 400),
            ("bad content length", b"POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400),
        ]
        for label, data, status in cases:
            with self.subTest(label):
                self.assert_answered_or_closed(data, status)

    def test_a_header_field_of_64_kib_is_refused_with_431_and_the_server_keeps_serving(self):
        # Beast keeps a field's offsets in 16 bits: a name or value of
        # 65,534 bytes or more, still within the parser's limit for the
        # header with the long target, used to end the process.
        many = b"".join(b"X-F%d: v\r\n" % i for i in range(3000))
        cases = [
            ("value of 65,534 bytes", b"X-Big: " + b"a" * 65534 + b"\r\n"),
            ("value of 100 KiB", b"X-Big: " + b"a" * (100 * 1024) + b"\r\n"),
            ("name of 65,534 bytes", b"X" * 65534 + b": v\r\n"),
            ("many small fields", many),
        ]
        for label, field in cases:
            for document in ("/health", "/login.html", "/getlicense.html?PARAMETER=1"):
                with self.subTest(label, document=document):
                    c = Raw(self.srv.port)
                    try:
                        c.send(request_bytes("GET", document, extra=field))
                        reply, closed = c.read_all()
                    finally:
                        c.close()
                    self.assertTrue(reply.startswith(b"HTTP/1.1 431 "), reply[:60])
                    self.assertTrue(closed)
                    self.assertEqual(self.srv.get("/health").status, 200)
        # The licence endpoint's long target is still served beside ordinary fields.
        r = self.srv.get("/getlicense.html?PARAMETER=" + "7" * 81920,
                         headers={"X-Pad": "a" * 4000})
        self.assertEqual((r.status, r.body), (200, b""))
        self.assertEqual(self.srv.proc.poll(), None, "the server must still run")

    def test_missing_or_doubled_host_gets_400_and_empty_lines_before_a_request_are_ignored(self):
        refused = [
            ("HTTP/1.1 without Host", b"GET /login.html HTTP/1.1\r\n\r\n"),
            ("two Host fields", b"GET /login.html HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n"),
            ("two Host fields in HTTP/1.0",
             b"GET /login.html HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n"),
            ("licence request without Host", b"GET /getlicense.html?PARAMETER=1 HTTP/1.1\r\n\r\n"),
        ]
        for label, data in refused:
            with self.subTest(label):
                c = Raw(self.srv.port)
                try:
                    c.send(data)
                    reply, closed = c.read_all()
                finally:
                    c.close()
                self.assertRegex(reply[:13], rb"\AHTTP/1\.[01] 400 ", reply[:60])
                self.assertTrue(closed)
        served = [
            ("HTTP/1.0 without Host", b"GET /login.html HTTP/1.0\r\n\r\n"),
            ("an empty line first", b"\r\n" + request_bytes("GET", "/login.html")),
            ("two empty lines first", b"\r\n\r\n" + request_bytes("GET", "/login.html")),
        ]
        for label, data in served:
            with self.subTest(label):
                c = Raw(self.srv.port)
                try:
                    c.send(data)
                    status, _, body = c.read_reply()
                finally:
                    c.close()
                self.assertEqual((status, body), (200, self.login_page))
        # A POST body followed by an extra CRLF, then the next request on the
        # same connection: both answered.
        c = Raw(self.srv.port)
        try:
            c.send(b"POST /login.html HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
                   b"Content-Type: application/x-www-form-urlencoded\r\n\r\na=1\r\n")
            c.send(request_bytes("GET", "/images/logo.png"))
            first = c.read_reply()
            c.sock.settimeout(10)
            rest = c.leftover
            while b"\r\n\r\n" not in rest or not rest.endswith(LOGO):
                chunk = c.sock.recv(65536)
                if not chunk:
                    break
                rest += chunk
        finally:
            c.close()
        self.assertEqual(first[0], 200)
        self.assertTrue(rest.startswith(b"HTTP/1.1 200 "), rest[:60])
        self.assertTrue(rest.endswith(LOGO))

    def test_a_nul_in_a_parameter_does_not_cut_the_failure_message(self):
        r = self.signed_in("/license_edit.html?id=%00x")
        self.assertEqual(r.status, 500)
        self.assertIn(b"x' is not a valid integer value", r.body)
        self.assertTrue(r.body.startswith(b"'\x00x'"), r.body[:40])

    def test_console_replies_forbid_framing_and_sniffing_and_the_licence_endpoint_is_unchanged(self):
        replies = [
            ("sign-in page", self.srv.get("/login.html")),
            ("public file", self.srv.get("/images/logo.png")),
            ("redirect to the sign-in", self.srv.get("/index.html")),
            ("start page", self.signed_in("/index.html")),
            ("list page built outside the lock", self.signed_in("/licenses.html")),
            ("not found", self.signed_in("/nothing-here.html")),
            ("failure", self.signed_in("/license_edit.html?id=x")),
        ]
        for label, r in replies:
            with self.subTest(label, status=r.status):
                policy = r.header("Content-Security-Policy") or ""
                self.assertIn("frame-ancestors 'none'", policy)
                self.assertIn("script-src 'self'", policy)
                self.assertEqual(len(r.headers_named("Content-Security-Policy")), 1)
                self.assertEqual(r.header("X-Frame-Options"), "DENY")
                self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")
                self.assertEqual(r.header("Referrer-Policy"), "same-origin")
        # The licence endpoint's reply, byte for byte as before.
        c = Raw(self.srv.port)
        try:
            c.send(request_bytes("GET", "/getlicense.html?PARAMETER=1"))
            reply, _ = c.read_all(timeout=3)
        finally:
            c.close()
        self.assertEqual(reply, b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")

    def test_slow_clients_are_cut_off_while_others_are_served(self):
        silent = Raw(self.srv.port)
        drip = Raw(self.srv.port)
        stop = threading.Event()

        def dripping():
            # One byte every 0.2 s: never idle for long, but the request
            # read as a whole must end within the deadline.
            for b in request_bytes("GET", "/login.html") * 10:
                if stop.is_set():
                    return
                try:
                    drip.send(bytes([b]))
                except OSError:
                    return
                time.sleep(0.2)

        t = threading.Thread(target=dripping)
        start = time.time()
        try:
            silent.send(b"GET /login.html HTTP/1.1\r\nHo")
            t.start()
            # Normal clients are served meanwhile.
            for _ in range(5):
                self.assertEqual(self.srv.get("/login.html").status, 200)
            data, closed = silent.read_all(timeout=TIMEOUT * 4)
            self.assertTrue(closed, "a silent client must be cut off")
            self.assertEqual(data, b"")
            data, closed = drip.read_all(timeout=TIMEOUT * 4)
            self.assertTrue(closed, "a dripping client must be cut off")
            self.assertLess(time.time() - start, TIMEOUT * 4)
        finally:
            stop.set()
            t.join()
            silent.close()
            drip.close()

    def test_idle_keep_alive_connection_is_closed(self):
        c = Raw(self.srv.port)
        try:
            c.send(request_bytes("GET", "/login.html"))
            status, _, _ = c.read_reply()
            self.assertEqual(status, 200)
            data, closed = c.read_all(timeout=TIMEOUT * 4)
            self.assertTrue(closed)
            self.assertEqual(c.leftover + data, b"")
        finally:
            c.close()

    # --- concurrency and addresses ----------------------------------------
    def test_parallel_clients_all_get_their_own_answers(self):
        failures = []

        def client(n):
            for i in range(15):
                path = "/index.html" if (n + i) % 2 else "/styles/site.css"
                r = self.signed_in(path)
                if r.status != 200 or (path.endswith(".css") and r.body != SITE_CSS) or \
                        (path.endswith(".html") and b"admin" not in r.body):
                    failures.append((n, i, path, r.status))

        threads = [threading.Thread(target=client, args=(n,)) for n in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])

    def test_ipv6_loopback_is_served(self):
        c = Raw(self.srv.port, host="::1", family=socket.AF_INET6)
        try:
            c.send(request_bytes("GET", "/login.html"))
            status, _, body = c.read_reply()
        finally:
            c.close()
        self.assertEqual((status, body), (200, self.login_page))


def raw_exchange(port, data, timeout=5):
    """Sends bytes on one connection and returns all the server sends until
    it closes (or the time-out passes)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        out = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                out += chunk
        except socket.timeout:
            pass
        return out


class FramingTest(unittest.TestCase):
    def test_transfer_encoding_other_than_chunked_gets_400_and_nothing_smuggled(self):
        with Server() as srv:
            body = b"3\r\nv=1\r\n0\r\n\r\nGET /images/logo.png HTTP/1.1\r\nHost: x\r\n\r\n"
            for coding in (b"chunked, identity", b"identity", b"gzip, chunked"):
                with self.subTest(coding=coding):
                    out = raw_exchange(srv.port, b"POST /login.html HTTP/1.1\r\nHost: x\r\n"
                                       b"Transfer-Encoding: " + coding + b"\r\n\r\n" + body)
                    self.assertTrue(out.startswith(b"HTTP/1.1 400 "), out[:100])
                    self.assertEqual(out.count(b"HTTP/1.1 "), 1, out)
                    self.assertIn(b"Connection: close", out)


class SwappedFolderTest(unittest.TestCase):
    def test_a_folder_swapped_for_a_link_outside_never_serves_an_outside_file(self):
        # A folder of HTML/ that is replaced, again and again, by a symbolic
        # link to a folder outside (someone with write access to HTML/): the
        # check that a file is inside and the read that follows must concern
        # the same file, so no reply ever carries the outside file's bytes.
        with Server() as srv:
            html = os.path.join(srv.bin, "HTML")
            inside = os.path.join(html, "race")
            moved = os.path.join(html, "race-moved")
            outside = os.path.join(srv.tmp, "outside")
            os.makedirs(inside)
            os.makedirs(outside)
            for folder, text in ((inside, "inside"), (outside, "SECRET")):
                with open(os.path.join(folder, "a.css"), "w") as f:
                    f.write(text + " " * 100)
                os.utime(os.path.join(folder, "a.css"), (time.time() - 60,) * 2)
            stop = threading.Event()

            def swap():
                while not stop.is_set():
                    os.rename(inside, moved)
                    os.symlink(outside, inside)
                    time.sleep(0.0005)
                    os.remove(inside)
                    os.rename(moved, inside)
                    time.sleep(0.0005)

            cookie = "; ".join("%s=%s" % kv for kv in srv.login().items())
            swapper = threading.Thread(target=swap)
            swapper.start()
            bodies = {}
            try:
                conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=10)
                deadline = time.time() + 8
                for _ in range(4000):
                    if time.time() > deadline:
                        break
                    conn.request("GET", "/race/a.css", headers={"Cookie": cookie})
                    r = conn.getresponse()
                    body = r.read().strip()
                    key = (r.status, body[:10])
                    bodies[key] = bodies.get(key, 0) + 1
                    if r.will_close:
                        conn.close()
                        conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=10)
                conn.close()
            finally:
                stop.set()
                swapper.join()
            self.assertFalse([k for k in bodies if b"SECRET" in k[1]], bodies)
            self.assertGreater(bodies.get((200, b"inside"), 0), 0, bodies)


if __name__ == "__main__":
    unittest.main()
