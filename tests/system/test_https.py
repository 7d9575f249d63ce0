"""HTTPS for the console: lsctl make-certificate, the TLS listener beside the
plain one, the redirect of console requests from plain HTTP, Secure cookies
and HSTS, the licence endpoint on both, refused configurations and old
protocols refused. The slow peers are in test_https_peers, testssl.sh's
verdict in test_https_testssl."""
import http.client
import os
import shutil
import socket
import ssl
import stat
import subprocess
import time
import unittest

from lsharness import Server, can_connect, free_port, wait_for
from httpslib import (certificate_names, client_context, errors, forced_version_context,
                      https_request, https_server, read, settings_dir, write_settings)


class MakeCertificate(unittest.TestCase):
    def setUp(self):
        self.srv = Server(start=False, with_db=False)
        self.crt = os.path.join(settings_dir(self.srv), "lsserver.crt")
        self.key = os.path.join(settings_dir(self.srv), "lsserver.key")

    def tearDown(self):
        self.srv.close()

    def test_writes_certificate_for_the_hosts_names_and_a_private_key(self):
        r = self.srv.lsctl("make-certificate")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(stat.S_IMODE(os.stat(self.key).st_mode), 0o600)
        self.assertEqual(os.stat(self.key).st_uid, os.geteuid())
        self.assertEqual(stat.S_IMODE(os.stat(self.crt).st_mode) & 0o077, 0o044)
        names = certificate_names(self.crt)
        for expected in (("DNS", socket.gethostname()), ("DNS", "localhost"),
                         ("IP Address", "127.0.0.1")):
            self.assertIn(expected, names)
        fqdn = socket.getfqdn()
        if "." in fqdn and fqdn != socket.gethostname():
            self.assertIn(("DNS", fqdn), names)
        with open(self.key) as f:
            self.assertIn("PRIVATE KEY", f.read())
        # The key is the certificate's: OpenSSL loads them as a pair.
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.crt, self.key)

    def test_extra_names_and_validity(self):
        r = self.srv.lsctl("make-certificate", "--name", "licensing.example.net",
                           "--name=10.1.2.3", "--days", "30")
        self.assertEqual(r.returncode, 0, r.stderr)
        names = certificate_names(self.crt)
        self.assertIn(("DNS", "licensing.example.net"), names)
        self.assertIn(("IP Address", "10.1.2.3"), names)
        not_after = ssl.cert_time_to_seconds(ssl._ssl._test_decode_cert(self.crt)["notAfter"])
        self.assertAlmostEqual(not_after - time.time(), 30 * 86400, delta=2 * 3600)

    def test_existing_files_are_kept_without_force(self):
        self.assertEqual(self.srv.lsctl("make-certificate").returncode, 0)
        before = [read(p) for p in (self.crt, self.key)]
        for remove in (None, self.crt, self.key):
            # Either file existing is enough to refuse, and nothing is written.
            if remove:
                os.rename(remove, remove + ".away")
            r = self.srv.lsctl("make-certificate", check=False)
            self.assertEqual(r.returncode, 1, remove)
            self.assertIn("already exists", r.stderr.decode())
            self.assertIn("--force", r.stderr.decode())
            if remove:
                self.assertFalse(os.path.exists(remove))
                os.rename(remove + ".away", remove)
        self.assertEqual([read(p) for p in (self.crt, self.key)], before)
        os.chmod(self.key, 0o644)
        r = self.srv.lsctl("make-certificate", "--force")
        self.assertEqual(r.returncode, 0, r.stderr)
        after = [read(p) for p in (self.crt, self.key)]
        self.assertNotEqual(after[0], before[0])
        self.assertNotEqual(after[1], before[1])
        self.assertEqual(stat.S_IMODE(os.stat(self.key).st_mode), 0o600)

    def test_paths_from_the_settings_and_options(self):
        write_settings(self.srv, "[https]\ncertificate = tls/site.pem\nkey = /%s/k.pem\n"
                       % self.srv.tmp.strip("/"))
        os.makedirs(os.path.join(settings_dir(self.srv), "tls"))
        r = self.srv.lsctl("make-certificate")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.exists(os.path.join(settings_dir(self.srv), "tls", "site.pem")))
        self.assertTrue(os.path.exists(os.path.join(self.srv.tmp, "k.pem")))
        other = os.path.join(self.srv.tmp, "other")
        os.makedirs(other)
        r = self.srv.lsctl("make-certificate", "--certificate", other + "/c.pem",
                           "--key", other + "/k.pem")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(os.listdir(other)), ["c.pem", "k.pem"])

    def test_bad_options(self):
        for args in (["--name", "bad name"], ["--name", "a,DNS:evil"], ["--days", "0"],
                     ["--days", "x"], ["--days", "3651"], ["--owner", "no-such-account-x"],
                     ["--bogus"], ["--key"], ["--certificate", "same", "--key", "same"]):
            r = self.srv.lsctl("make-certificate", *args, check=False)
            self.assertEqual(r.returncode, 2, (args, r.stderr))
        self.assertFalse(os.path.exists(self.crt))
        self.assertFalse(os.path.exists(self.key))

    @unittest.skipUnless(os.geteuid() == 0, "giving files to another account needs root")
    def test_owner_gets_both_files(self):
        import pwd
        nobody = pwd.getpwnam("nobody")
        r = self.srv.lsctl("make-certificate", "--owner", "nobody")
        self.assertEqual(r.returncode, 0, r.stderr)
        for p in (self.crt, self.key):
            self.assertEqual(os.stat(p).st_uid, nobody.pw_uid, p)
        self.assertEqual(stat.S_IMODE(os.stat(self.key).st_mode), 0o600)


class ServedOverHttps(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = https_server(extra_settings="host_names = licensing.example.net, ls.example.org\n")
        cls.codec_param = cls.srv.lsctl("encode", input=b"PC-1;anna;Alpha").stdout.decode()

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def test_pages_over_https_with_a_verified_certificate(self):
        for host in ("127.0.0.1", "localhost"):
            r = https_request(self.srv, "GET", "/login.html", host=host)
            self.assertEqual(r.status, 200, host)
            self.assertIn('name="password"', r.text)
            self.assertEqual(r.header("Strict-Transport-Security"), "max-age=63072000")

    def test_public_files_over_https_come_whole(self):
        # Larger than one TLS record, served from disk and then from memory.
        for path in ("/bootstrap/css/bootstrap.min.css", "/jquery/jquery-3.2.1.min.js",
                     "/images/logo.png"):
            with open(os.path.join(self.srv.bin, "HTML", path.lstrip("/")), "rb") as f:
                expected = f.read()
            for attempt in range(2):
                r = https_request(self.srv, "GET", path)
                self.assertEqual((r.status, len(r.body)), (200, len(expected)), (path, attempt))
                self.assertEqual(r.body, expected, (path, attempt))

    def test_console_on_plain_http_redirects_to_https(self):
        p = self.srv.https_port
        cases = [
            ("GET", "/", None, 301, "https://127.0.0.1:%d/" % p),
            ("GET", "/login.html", None, 301, "https://127.0.0.1:%d/login.html" % p),
            ("HEAD", "/licenses.html?sort=a&x=%C3%A9", None, 301,
             "https://127.0.0.1:%d/licenses.html?sort=a&x=%%C3%%A9" % p),
            ("GET", "/images/logo.png", None, 301, "https://127.0.0.1:%d/images/logo.png" % p),
            ("GET", "/nothing-here.html", None, 301,
             "https://127.0.0.1:%d/nothing-here.html" % p),
            ("POST", "/login.html", {"username": "admin", "password": "secret"}, 308,
             "https://127.0.0.1:%d/login.html" % p),
            ("POST", "/user_save.html?id=1", {"x": "1"}, 308,
             "https://127.0.0.1:%d/user_save.html?id=1" % p),
        ]
        for method, path, params, status, location in cases:
            r = self.srv.request(method, path, params=params)
            self.assertEqual((r.status, r.header("Location")), (status, location), (method, path))
            # Nothing of the console goes out in the clear.
            self.assertEqual(r.headers_named("Set-Cookie"), [], path)
            self.assertEqual(r.body, b"", path)
            self.assertIsNone(r.header("Strict-Transport-Security"))
        # A sign-in sent over plain HTTP is not carried out there.
        self.assertEqual(self.srv.query("SELECT LAST_LOGGED_IN FROM USERS")[0]["LAST_LOGGED_IN"],
                         None)

    def test_redirect_keeps_a_host_of_this_server_and_no_other(self):
        p = self.srv.https_port
        cases = [
            # Names of [https] host_names, of the certificate, and loopback.
            ("licensing.example.net:8080", "https://licensing.example.net:%d/users.html" % p),
            ("licensing.example.net", "https://licensing.example.net:%d/users.html" % p),
            ("LS.example.org", "https://LS.example.org:%d/users.html" % p),
            ("localhost:8080", "https://localhost:%d/users.html" % p),
            ("[::1]:8080", "https://[::1]:%d/users.html" % p),
            # Any other host is not copied into the Location.
            ("evil.example", "https://127.0.0.1:%d/users.html" % p),
            ("evil.example:%d" % self.srv.port, "https://127.0.0.1:%d/users.html" % p),
            ("licensing.example.net.evil.example", "https://127.0.0.1:%d/users.html" % p),
            # No host name: the address the connection came to.
            ("evil.example/x", "https://127.0.0.1:%d/users.html" % p),
            ("a b", "https://127.0.0.1:%d/users.html" % p),
            ("user@evil.example", "https://127.0.0.1:%d/users.html" % p),
        ]
        for host, location in cases:
            r = self.srv.get("/users.html", headers={"Host": host})
            self.assertEqual((r.status, r.header("Location")), (301, location), host)
        # HTTP/1.0 without a Host field.
        with socket.create_connection(("127.0.0.1", self.srv.port), timeout=10) as s:
            s.sendall(b"GET /users.html HTTP/1.0\r\n\r\n")
            reply = b""
            while chunk := s.recv(4096):
                reply += chunk
        self.assertIn(b"\r\nLocation: https://127.0.0.1:%d/users.html\r\n" % p, reply)

    def test_licence_endpoint_and_monitoring_stay_on_plain_http_and_answer_on_https(self):
        self.srv.execute(
            "INSERT INTO LICENSES (LICENSE_ID, PRODUCT_NAME, REGISTRATION_NAME, VALID_FROM,"
            " VALID_TO, CREATED, CREATED_BY) VALUES (1, 'Alpha', 'Acme Ltd',"
            " '2020-01-01 00:00:00.000', '2999-12-31 00:00:00.000', '2024-01-01 10:00:00.000',"
            " 'admin')")
        target = "/getlicense.html?PARAMETER=" + self.codec_param
        plain = self.srv.get(target)
        tls = https_request(self.srv, "GET", target)
        for r in (plain, tls):
            self.assertEqual(r.status, 200)
            self.assertRegex(r.body.decode("ascii"), r"\A[0-9a-f]+\Z")
            self.assertEqual(r.headers_named("Set-Cookie"), [])
        decoded = [self.srv.lsctl("decode", input=r.body).stdout.decode() for r in (plain, tls)]
        self.assertEqual(decoded[0], decoded[1])
        self.assertTrue(decoded[0].startswith("Acme Ltd;"), decoded[0])
        self.assertEqual(self.srv.query("SELECT USERS FROM LICENSES")[0]["USERS"], 2)
        self.assertIsNone(plain.header("Strict-Transport-Security"))
        self.assertEqual(tls.header("Strict-Transport-Security"), "max-age=63072000")
        for path in ("/health", "/metrics"):
            self.assertEqual(self.srv.get(path).status, 200, path)
            self.assertEqual(https_request(self.srv, "GET", path).status, 200, path)

    def test_sign_in_over_https_gives_secure_cookies_that_work(self):
        r = https_request(self.srv, "POST", "/login.html", body="username=admin&password=secret")
        self.assertEqual((r.status, r.header("Location")), (302, "/index.html"))
        cookies = r.headers_named("Set-Cookie")
        self.assertEqual(sorted(c.split("=", 1)[0] for c in cookies),
                         ["LoginDevice", "LoginName", "SessionToken"], cookies)
        for c in cookies:
            attributes = [a.strip() for a in c.split(";")[1:]]
            self.assertIn("Secure", attributes, c)
            self.assertIn("HttpOnly", attributes, c)
        self.assertEqual(r.header("Strict-Transport-Security"), "max-age=63072000")
        session = r.cookies()
        page = https_request(self.srv, "GET", "/licenses.html", cookies=session)
        self.assertEqual(page.status, 200)
        self.assertTrue(all("Secure" in c for c in page.headers_named("Set-Cookie")))
        # The session cookie is no key to the plain port either.
        self.assertEqual(self.srv.get("/licenses.html", cookies=session).status, 301)
        out = https_request(self.srv, "GET", "/logout.html", cookies=session)
        self.assertEqual(out.status, 302)
        self.assertTrue(out.headers_named("Set-Cookie"))
        self.assertTrue(all("Secure" in c for c in out.headers_named("Set-Cookie")))

    def test_only_tls_1_2_and_1_3(self):
        for version in (ssl.TLSVersion.TLSv1, ssl.TLSVersion.TLSv1_1):
            with self.assertRaises(ssl.SSLError) as caught:
                with socket.create_connection(("127.0.0.1", self.srv.https_port), timeout=10) as s:
                    forced_version_context(version).wrap_socket(s, server_hostname="localhost")
            # The server refused it (the client did offer that version).
            self.assertEqual(caught.exception.reason, "TLSV1_ALERT_PROTOCOL_VERSION", version)
        for version, cipher in ((ssl.TLSVersion.TLSv1_2, "ECDHE-"), (ssl.TLSVersion.TLSv1_3, "TLS_")):
            with socket.create_connection(("127.0.0.1", self.srv.https_port), timeout=10) as s:
                with forced_version_context(version).wrap_socket(s, server_hostname="localhost") as t:
                    self.assertEqual(t.version(), version.name.replace("_", "."))
                    self.assertTrue(t.cipher()[0].startswith(cipher), t.cipher())
                    self.assertRegex(t.cipher()[0], "GCM|CHACHA20")
                    self.assertIsNone(t.compression())

    def test_weak_tls_1_2_ciphers_are_refused(self):
        # CBC ciphers that a default OpenSSL server with this (ECDSA) key
        # would accept.
        for ciphers in ("ECDHE-ECDSA-AES128-SHA", "ECDHE-ECDSA-AES256-SHA",
                        "ECDHE-ECDSA-AES128-SHA256", "ECDHE-ECDSA-AES256-SHA384"):
            ctx = forced_version_context(ssl.TLSVersion.TLSv1_2)
            ctx.set_ciphers(ciphers + ":@SECLEVEL=0")
            with self.assertRaises(ssl.SSLError, msg=ciphers):
                with socket.create_connection(("127.0.0.1", self.srv.https_port), timeout=10) as s:
                    ctx.wrap_socket(s, server_hostname="localhost")

    def test_a_header_field_of_64_kib_over_tls_is_refused_with_431(self):
        ctx = client_context(self.srv)
        for port in (self.srv.https_port, self.srv.port):
            with self.subTest(port=port):
                with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
                    with ctx.wrap_socket(raw, server_hostname="127.0.0.1") as s:
                        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 65534
                                  + b"\r\n\r\n")
                        reply = b""
                        try:
                            while chunk := s.recv(4096):
                                reply += chunk
                        except (ssl.SSLError, ConnectionResetError):
                            pass
                self.assertTrue(reply.startswith(b"HTTP/1.1 431 "), reply[:60])
                self.assertEqual(https_request(self.srv, "GET", "/health").status, 200)

    def test_tls_on_the_plain_port_serves_the_console_too(self):
        # What a browser does for an http:// address once it has seen HSTS.
        ctx = client_context(self.srv)
        conn = http.client.HTTPSConnection("127.0.0.1", self.srv.port, timeout=30, context=ctx)
        try:
            conn.request("POST", "/login.html", body="username=admin&password=secret",
                         headers={"Content-Type": "application/x-www-form-urlencoded"})
            r = conn.getresponse()
            r.read()
            self.assertEqual((r.status, r.getheader("Location")), (302, "/index.html"))
            self.assertEqual(r.getheader("Strict-Transport-Security"), "max-age=63072000")
            self.assertTrue(all("Secure" in v for k, v in r.getheaders() if k == "Set-Cookie"))
            # Kept alive: the next request on the same TLS connection.
            conn.request("GET", "/login.html")
            r = conn.getresponse()
            self.assertEqual(r.status, 200)
            self.assertIn(b'name="password"', r.read())
        finally:
            conn.close()
        # And plain HTTP on that port is still plain HTTP.
        self.assertEqual(self.srv.get("/login.html").status, 301)

    def test_plain_http_on_the_https_port_gets_nothing_served(self):
        r = None
        with socket.create_connection(("127.0.0.1", self.srv.https_port), timeout=10) as s:
            s.sendall(b"GET /login.html HTTP/1.1\r\nHost: x\r\n\r\n")
            r = s.recv(4096)
        self.assertNotIn(b"password", r)


class RefusedConfigurations(unittest.TestCase):
    """A configuration whose HTTPS cannot work stops the start-up with a clear
    error in the event log: neither port listens (nothing half-way on plain
    HTTP)."""

    def start_refused(self, prepare, settings):
        srv = Server(start=False)
        self.addCleanup(srv.close)
        prepare(srv)
        https_port = free_port()
        write_settings(srv, settings.replace("PORT", str(https_port)).replace("HTTP", str(srv.port)))
        srv.start(wait=False)
        found = wait_for(lambda: errors(srv))
        self.assertTrue(found, "no error in the event log")
        self.assertFalse(can_connect(srv.port))
        self.assertFalse(can_connect(https_port))
        return found[0], srv

    def test_bad_certificate_or_key(self):
        def certificate(srv):
            srv.lsctl("make-certificate")

        def other_key(srv):
            certificate(srv)
            d = settings_dir(srv)
            srv.lsctl("make-certificate", "--certificate", d + "/other.crt", "--key", d + "/other.key")

        def garbage(srv):
            certificate(srv)
            with open(os.path.join(settings_dir(srv), "garbage.pem"), "w") as f:
                f.write("this is no certificate\n")

        cases = [
            ("no certificate file", lambda srv: None, "", "lsserver.crt", "cannot be read"),
            ("no key file", certificate, "key = none.key\n", "none.key", "cannot be read"),
            ("certificate not PEM", garbage, "certificate = garbage.pem\n", "garbage.pem",
             "holds no PEM certificate"),
            ("key not PEM", garbage, "key = garbage.pem\n", "garbage.pem", "holds no PEM private key"),
            ("key of another certificate", other_key, "key = other.key\n", "other.key",
             "does not belong to the certificate"),
            ("the certificate as key", certificate, "key = lsserver.crt\n", "lsserver.crt",
             "holds no PEM private key"),
        ]
        for name, prepare, extra, file, reason in cases:
            with self.subTest(name):
                text, srv = self.start_refused(prepare, "[https]\nport = PORT\n" + extra)
                self.assertIn(file, text)
                self.assertIn(reason, text)
                self.assertIn("[https]", text)
                self.assertIn("lsserver.ini", text)

    @unittest.skipUnless(shutil.which("openssl"), "needs the openssl command to protect a key")
    def test_key_with_a_passphrase(self):
        def protected(srv):
            srv.lsctl("make-certificate")
            key = os.path.join(settings_dir(srv), "lsserver.key")
            subprocess.run(["openssl", "pkey", "-in", key, "-out", key + ".enc", "-aes256",
                            "-passout", "pass:secret"], check=True, capture_output=True)
        text, _ = self.start_refused(protected, "[https]\nport = PORT\nkey = lsserver.key.enc\n")
        self.assertIn("passphrase", text)

    def test_bad_port_settings(self):
        make = lambda srv: srv.lsctl("make-certificate")
        text, _ = self.start_refused(make, "[https]\nport = HTTP\n")
        self.assertIn("port of its own", text)
        text, _ = self.start_refused(make, "[https]\nport = 99999\n")
        self.assertIn("[https] port", text)
        self.assertIn("0 to 65535", text)
        text, _ = self.start_refused(make, "[https]\nport = PORT\nhost_names = a.example, x/y\n")
        self.assertIn("[https] host_names", text)
        self.assertIn('"x/y"', text)

    def test_https_port_in_use(self):
        blocker = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        self.addCleanup(blocker.close)
        blocker.bind(("::", 0))
        blocker.listen(1)
        port = blocker.getsockname()[1]
        text, _ = self.start_refused(lambda srv: srv.lsctl("make-certificate"),
                                     "[https]\nport = %d\n" % port)
        self.assertIn("HTTPS port %d" % port, text)
        self.assertIn("already in use", text)

    def test_without_https_port_nothing_changes(self):
        srv = Server(start=False)
        self.addCleanup(srv.close)
        srv.lsctl("make-certificate")
        srv.start()
        r = srv.get("/login.html")
        self.assertEqual(r.status, 200)
        self.assertIsNone(r.header("Strict-Transport-Security"))
        login = srv.post("/login.html", {"username": "admin", "password": "secret"})
        self.assertTrue(login.headers_named("Set-Cookie"))
        self.assertFalse(any("Secure" in c for c in login.headers_named("Set-Cookie")))


if __name__ == "__main__":
    unittest.main()
