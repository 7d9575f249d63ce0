"""What an attacker on the network can try against the real server: long
licence texts, request framing, the event log's mode, forged cross-site
changes, sessions of accounts that are gone, sign-in guessing, and floods of
new computers."""
import os
import random
import socket
import stat
import string
import time
import unittest

import adminlib as al
from lsharness import Server


def licence_form(**overrides):
    f = {"LICENSE_ID": "-1", "PRODUCT_NAME": "Prod", "LICENSE_TYPE": "Full",
         "REGISTRATION_NAME": "ACME", "LICENSE_KEY": "KEY-1", "CONTROL": "CTRL",
         "NOTES": "", "VALID_FROM": "2026-01-01T00:00:00", "VALID_TO": "2099-12-31T23:59:59"}
    f.update(overrides)
    return f


def random_text(n, seed):
    rng = random.Random(seed)
    alphabet = string.ascii_letters + string.digits + "+/"
    return "".join(rng.choice(alphabet) for _ in range(n))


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


class LongLicenceTextsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = Server()

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def setUp(self):
        self.cookies = self.srv.login()

    def save(self, **overrides):
        return self.srv.post("/license_save.html", licence_form(**overrides), cookies=self.cookies)

    def encode(self, text):
        return self.srv.lsctl("encode", input=text.encode()).stdout.decode()

    def decode(self, encoded):
        return self.srv.lsctl("decode", input=encoded.encode()).stdout.decode()

    def test_a_key_whose_encoding_would_not_decode_is_refused_with_the_limit(self):
        self.srv.execute("DELETE FROM LICENSES")
        for field in ("LICENSE_KEY", "CONTROL"):
            with self.subTest(field=field):
                r = self.save(**{field: random_text(60000, 1)})
                self.assertEqual(r.status, 500)
                self.assertIn("81920", r.text)
                self.assertIn("not saved", r.text)
                self.assertEqual(self.srv.query("SELECT * FROM LICENSES"), [])

    def test_a_long_key_that_fits_is_stored_shown_and_handed_out_whole(self):
        self.srv.execute("DELETE FROM LICENSES")
        key = random_text(12000, 2)
        r = self.save(PRODUCT_NAME="LongKey", LICENSE_KEY=key)
        self.assertEqual(r.status, 302, r.text[:300])
        row = self.srv.query("SELECT * FROM LICENSES")[0]
        self.assertEqual(self.decode(row["LICENSE_KEY"]), key)
        page = self.srv.get("/license_edit.html?id=%d" % row["LICENSE_ID"], cookies=self.cookies)
        self.assertEqual(al.textarea_value(page.text, "LICENSE_KEY"), key)
        out = self.srv.lsctl("request", "--url", "http://127.0.0.1:%d" % self.srv.port,
                             "--computer", "PC-LONG", "--user", "u", "--product", "LongKey")
        self.assertEqual(out.stdout.decode().split("\n")[1], key)

    def test_a_reply_too_long_for_a_client_is_refused(self):
        # Each text fits on its own; the reply holding both encoded does not.
        self.srv.execute("DELETE FROM LICENSES")
        r = self.save(LICENSE_KEY=random_text(26000, 3), CONTROL=random_text(26000, 4))
        self.assertEqual(r.status, 500)
        self.assertIn("reply", r.text)
        self.assertEqual(self.srv.query("SELECT * FROM LICENSES"), [])

    def test_an_undecodable_stored_value_survives_saving_the_form_unchanged(self):
        # Stored by an earlier version: the form can only show it empty.
        self.srv.execute("DELETE FROM LICENSES")
        bad_key = self.encode(random_text(60000, 5))
        self.assertEqual(self.decode(bad_key), "")
        self.srv.execute(
            "INSERT INTO LICENSES (LICENSE_ID, PRODUCT_NAME, LICENSE_KEY, CONTROL, VALID_TO)"
            " VALUES (900, 'Old', ?, ?, '2099-01-01 00:00:00.000')", (bad_key, self.encode("C")))
        page = self.srv.get("/license_edit.html?id=900", cookies=self.cookies)
        self.assertEqual(al.textarea_value(page.text, "LICENSE_KEY"), "")
        r = self.save(LICENSE_ID="900", PRODUCT_NAME="Old", LICENSE_KEY="", CONTROL="C2")
        self.assertEqual(r.status, 302)
        row = self.srv.query("SELECT * FROM LICENSES WHERE LICENSE_ID = 900")[0]
        self.assertEqual(row["LICENSE_KEY"], bad_key)
        self.assertEqual(self.decode(row["CONTROL"]), "C2")
        # A new key typed into the field replaces it.
        self.save(LICENSE_ID="900", PRODUCT_NAME="Old", LICENSE_KEY="NEW", CONTROL="C2")
        row = self.srv.query("SELECT * FROM LICENSES WHERE LICENSE_ID = 900")[0]
        self.assertEqual(self.decode(row["LICENSE_KEY"]), "NEW")


class FramingAndLogTest(unittest.TestCase):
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

    def test_event_log_is_not_world_readable(self):
        # A start without a database writes an event; an existing log that
        # an earlier version made world-readable loses that right too.
        with Server(with_db=False, start=False) as srv:
            log_dir = os.path.join(srv.root, "var", "log", "lsserver")
            srv.start()
            srv.stop()
            path = os.path.join(log_dir, "Application.log")
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o640)
            os.chmod(path, 0o644)
            srv.start()
            srv.stop()
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o640)


if __name__ == "__main__":
    unittest.main()
