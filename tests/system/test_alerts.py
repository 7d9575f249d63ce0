"""Alerts: the real server sends its events to webhook receivers (plain HTTP,
and HTTPS with a test CA made here with openssl) and to an SMTP server
(aiosmtpd with STARTTLS and AUTH), all started by the test on free ports of
127.0.0.1. Each event arrives once with a valid signature; a receiver that
is down gets it once it is back, from a server started again after it was
killed too; one that never comes back costs the licence requests nothing
and its queue stays bounded; a slow one gets its retries with one delivery
id; two servers over one database tell a denial once; a wrong certificate
is refused; the daily summary comes at its time, on a clock the test
moves."""
import datetime
import email
import email.header
import hashlib
import hmac
import http.server
import json
import logging
import os
import re
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import warnings

import lsharness
import pgserver
from test_getlicense import ENDPOINT, Codec, stamp

try:
    import aiosmtpd  # noqa: F401
except ImportError:  # an interpreter beside Debian's, which has python3-aiosmtpd
    sys.path.append("/usr/lib/python3/dist-packages")
from aiosmtpd.controller import Controller  # noqa: E402
from aiosmtpd.smtp import AuthResult, LoginPassword  # noqa: E402

# aiosmtpd warns of its own deprecated attribute on every AUTH.
logging.getLogger("mail.log").setLevel(logging.ERROR)

SECRET = "webhook-secret-of-the-test"
SMTP_USER, SMTP_PASSWORD = "alerts", "mail-password-of-the-test"


def openssl(folder, *args):
    subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True, timeout=60)


class Certificates:
    """A test CA with a certificate for 127.0.0.1, and a self-signed one for
    the same address that no CA vouches for."""

    def __init__(self, folder):
        self.folder = folder
        key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        openssl(folder, "req", "-x509", *key, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
                "-subj", "/CN=Alerts test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        openssl(folder, "req", *key, "-keyout", "server.key", "-out", "server.csr",
                "-subj", "/CN=127.0.0.1")
        with open(os.path.join(folder, "server.ext"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                    "extendedKeyUsage=serverAuth\n")
        openssl(folder, "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
        openssl(folder, "req", "-x509", *key, "-keyout", "rogue.key", "-out", "rogue.pem",
                "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1")
        self.ca = os.path.join(folder, "ca.pem")

    def context(self, name="server"):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(self.folder, name + ".pem"),
                            os.path.join(self.folder, name + ".key"))
        return ctx


class Hooks:
    """A webhook receiver: every POST's headers and body, answered 200;
    delays: the seconds it waits before answering each of the first POSTs."""

    def __init__(self, tls=None, port=None, delays=()):
        self.received = []
        self.lock = threading.Lock()
        delays = list(delays)
        hooks = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                with hooks.lock:
                    hooks.received.append((dict(self.headers.items()), body))
                    delay = delays.pop(0) if delays else 0
                time.sleep(delay)
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.port = port or lsharness.free_port()
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        if tls:
            self.httpd.socket = tls.wrap_socket(self.httpd.socket, server_side=True)
        self.scheme = "https" if tls else "http"
        self.thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.1},
                                       daemon=True)
        self.thread.start()

    @property
    def url(self):
        return "%s://127.0.0.1:%d/alerts?token=in-the-query" % (self.scheme, self.port)

    def deliveries(self, name):
        """The X-LS-Delivery header and the body's delivery of each POST of the event."""
        with self.lock:
            received = list(self.received)
        return [(h.get("X-LS-Delivery"), json.loads(b).get("delivery")) for h, b in received
                if json.loads(b)["event"] == name]

    def events(self, name=None):
        with self.lock:
            bodies = [json.loads(b) for _h, b in self.received]
        return [e for e in bodies if name is None or e["event"] == name]

    def about(self, name, licence):
        return [e for e in self.events(name) if e.get("licence_id") == licence]

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Mailbox:
    """An SMTP server that takes mail only after STARTTLS and AUTH (tls), over
    TLS from the first byte with AUTH (implicit), or plain without AUTH."""

    def __init__(self, tls=None, implicit=None):
        self.messages = []
        self.lock = threading.Lock()
        box = self

        class Handler:
            async def handle_DATA(self, server, session, envelope):
                with box.lock:
                    box.messages.append((envelope.rcpt_tos,
                                         email.message_from_bytes(envelope.original_content)))
                return "250 OK"

        def authenticate(server, session, envelope, mechanism, data):
            return AuthResult(success=isinstance(data, LoginPassword)
                              and data.login == SMTP_USER.encode()
                              and data.password == SMTP_PASSWORD.encode())

        self.port = lsharness.free_port()
        if tls:
            options = {"tls_context": tls, "require_starttls": True}
        elif implicit:
            options = {"ssl_context": implicit}
        else:
            options = {}
        if tls or implicit:
            # aiosmtpd counts only STARTTLS as TLS for AUTH: over implicit TLS
            # the whole session is encrypted anyway.
            options.update(authenticator=authenticate, auth_required=True,
                           auth_require_tls=bool(tls))
        self.controller = Controller(Handler(), hostname="127.0.0.1", port=self.port, **options)
        self.controller.start()

    def of(self, event):
        with self.lock:
            return [(to, m) for to, m in self.messages if m["X-LS-Event"] == event]

    def close(self):
        self.controller.stop()


def subject(message):
    return str(email.header.make_header(email.header.decode_header(message["Subject"])))


def write_private(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o600)


class AlertServer(lsharness.Server):
    """A server whose [alerts] are the given keys, its clock moved by the
    seconds in a file the test writes."""

    def __init__(self, alerts, licences=(), pg=None, create=True):
        """pg: (PgServer, database name) to keep the data in instead of the file;
        create: False for a second server over a database another made."""
        self.pg = pg
        env = {"LS_DATABASE_POSTGRES": pg[0].conninfo(pg[1])} if pg else None
        super().__init__(start=False, with_db=not pg, env=env)
        if pg and create:
            self.lsctl("init-db", "--postgres", pg[0].conninfo(pg[1]), "--password", "secret")
        self.clock = os.path.join(self.tmp, "clock-offset")
        self.move_clock(0)
        self.env["LS_TEST_CLOCK_OFFSET_FILE"] = self.clock
        write_private(os.path.join(self.bin, "Settings", "webhook.secret"), SECRET + "\n")
        write_private(os.path.join(self.bin, "Settings", "smtp.password"), SMTP_PASSWORD)
        with open(os.path.join(self.bin, "Settings", "lsserver.ini"), "w") as f:
            f.write("[alerts]\n" + "".join("%s = %s\n" % kv for kv in alerts.items()))
        self.codec = Codec(self)
        for licence in licences:
            self.add_licence(*licence)
        self.start()

    def move_clock(self, seconds):
        with open(self.clock, "w") as f:
            f.write(str(int(seconds)))

    def sql(self, sql):
        """Runs SQL (the test's own text) on the file or on PostgreSQL; the rows as text."""
        if self.pg:
            return self.pg[0].psql(sql, self.pg[1])
        con = self.db()
        try:
            rows = [[str(v) for v in tuple(r)] for r in con.execute(sql).fetchall()]
            con.commit()
            return rows
        finally:
            con.close()

    def add_licence(self, lid, product, valid_to, seats=None):
        self.sql("INSERT INTO LICENSES (LICENSE_ID, PRODUCT_NAME, REGISTRATION_NAME, VALID_FROM,"
                 " VALID_TO, LICENSE_KEY, CONTROL, USERS) VALUES (%d, '%s', 'Reg %d',"
                 " '2000-01-01 00:00:00.000', '%s', '%s', '%s', 0)"
                 % (lid, product, lid, stamp(valid_to), self.codec.encode("key %d" % lid),
                    self.codec.encode("control %d" % lid)))
        if seats is not None:
            self.sql("INSERT INTO LICENSE_SEATS (LICENSE_ID, SEATS, LEASE_DAYS) VALUES (%d, %d, 30)"
                     % (lid, seats))

    def ask(self, computer, product):
        """The body of a licence request (b"" for the empty reply)."""
        r = self.get(ENDPOINT, query={"PARAMETER": self.codec.encode("%s;user;%s" % (computer,
                                                                                      product))})
        return r.body

    def log_text(self):
        return "\n".join("\t".join(row) for row in self.event_log())

    def outbox(self, event):
        """The outbox's rows of the event: delivery id, receiver, state, attempts."""
        return self.sql("SELECT DELIVERY_ID, RECEIVER, STATE, ATTEMPTS FROM ALERT_OUTBOX"
                        " WHERE EVENT = '%s' ORDER BY CREATED" % event)


def days(n):
    return datetime.datetime.now() + datetime.timedelta(days=n)


def wait(predicate, timeout=30):
    return lsharness.wait_for(predicate, timeout=timeout)


class DeliveryTest(unittest.TestCase):
    """Two webhooks (HTTP and HTTPS) and a mailbox that all work; each case
    with receivers and a server of its own, so no case sees another's alerts."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="lsalerts-")
        cls.certs = Certificates(cls.tmp)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["rm", "-rf", cls.tmp], check=False)

    def setUp(self):
        self.http = Hooks()
        self.addCleanup(self.http.close)
        self.https = Hooks(tls=self.certs.context())
        self.addCleanup(self.https.close)
        self.mail = Mailbox(self.certs.context())
        self.addCleanup(self.mail.close)
        # The summary two hours from now, local time, as the server reads it.
        summary = time.strftime("%H:%M", time.localtime(time.time() + 7200))
        self.srv = AlertServer({
            "webhook_url": "%s, %s" % (self.http.url, self.https.url),
            "webhook_secret_file": "Settings/webhook.secret",
            "ca_file": self.certs.ca,
            "smtp_url": "smtp://127.0.0.1:%d" % self.mail.port,
            "smtp_starttls": "true",
            "smtp_user": SMTP_USER,
            "smtp_password_file": "Settings/smtp.password",
            "mail_from": "lsserver@example.test",
            "mail_to": "admin@example.test, second@example.test",
            "daily_summary": summary,
            "service_events": "true",
            "server_name": "licences-test",
        }, licences=[(21, "Writer", days(5)), (22, "Painter", days(-2)),
                     (23, "Seated", days(400), 1), (25, "Marker", days(400), 1),
                     (26, "Far", days(200))])
        self.addCleanup(self.srv.close)

    def assertSigned(self, hooks):
        with hooks.lock:
            received = list(hooks.received)
        self.assertTrue(received)
        for headers, body in received:
            expected = "sha256=" + hmac.new(SECRET.encode(), body, hashlib.sha256).hexdigest()
            self.assertEqual(headers["X-LS-Signature"], expected)
            self.assertEqual(headers["Content-Type"], "application/json")

    def test_expiry_alerts_arrive_once_at_every_receiver_and_not_again_after_a_restart(self):
        srv = self.srv
        for hooks in (self.http, self.https):
            self.assertTrue(wait(lambda: hooks.about("licence.expiring", 21)), hooks.events())
            (e,) = hooks.about("licence.expiring", 21)
            self.assertEqual(e["severity"], "critical")
            self.assertEqual(e["server"], "licences-test")
            self.assertEqual(e["product"], "Writer")
            self.assertEqual(e["threshold_days"], 7)
            self.assertIn(e["days_left"], (5, 6))
            self.assertRegex(e["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
            self.assertIn("Licence 21", e["text"])
        # One alert, one delivery id: in the header and the body, the same at
        # every receiver and in the outbox, where it is marked sent.
        ids = self.http.deliveries("licence.expiring") + self.https.deliveries("licence.expiring")
        self.assertEqual(len({i for pair in ids for i in pair}), 1, ids)
        self.assertRegex(ids[0][0], r"^[0-9a-f]{32}$")
        self.assertTrue(wait(lambda: [r[2] for r in srv.outbox("licence.expiring")]
                             == ["sent"] * 3), srv.outbox("licence.expiring"))
        self.assertEqual({r[0] for r in srv.outbox("licence.expiring")}, {ids[0][0]})
        self.assertTrue(wait(lambda: self.mail.of("licence.expiring")))
        to, message = self.mail.of("licence.expiring")[0]
        self.assertEqual(sorted(to), ["admin@example.test", "second@example.test"])
        self.assertIn("[licences-test] critical: Licence 21", subject(message))
        self.assertIn("licence_id: 21", message.get_payload())
        self.assertEqual(message["X-LS-Delivery"], ids[0][0])
        # A licence far from its end and one whose end nobody met are not told.
        self.assertEqual(self.http.about("licence.expiring", 26), [])
        self.assertEqual(self.http.about("licence.expired", 22), [])
        self.assertSigned(self.http)
        self.assertSigned(self.https)
        self.assertEqual(srv.metric('lsserver_alerts_sent_total{event="licence.expiring",'
                                    'receiver="webhook2"}'), 1)
        sent = "alert sent event=\"licence.expiring\" receiver=\"mail (smtp://127.0.0.1:%d)\"" % (
            self.mail.port)
        # The audit trail is written by its own thread, after the delivery.
        self.assertTrue(wait(lambda: sent in srv.log_text()))

        # Stopped, given a licence that clients used until it expired and
        # one more that ends soon, started again: only the new ones are told.
        srv.stop()
        srv.execute("INSERT INTO LICENSE_ALLOCATION (LICENSE_ID, LICENSE_ALOCATION_ID,"
                    " COMPUTER_NAME, OS_USER, REQUEST_DATE) VALUES (22, 900, 'PC', 'u', ?)",
                    (stamp(days(-10)),))
        srv.add_licence(24, "Reader", days(20))
        srv.start()
        self.assertTrue(wait(lambda: self.http.about("licence.expiring", 24)))
        self.assertTrue(wait(lambda: self.http.about("licence.expired", 22)))
        (e,) = self.http.about("licence.expired", 22)
        self.assertEqual(e["handouts_last_30_days"], 1)
        self.assertEqual(self.http.about("licence.expiring", 24)[0]["threshold_days"], 30)
        self.assertEqual(len(self.http.about("licence.expiring", 21)), 1)
        self.assertEqual(len(self.https.about("licence.expiring", 21)), 1)
        self.assertEqual(srv.sql("SELECT count(*) FROM ALERTS_SENT WHERE LICENSE_ID = 21"), [["1"]])
        # The stop and the start were told (service_events = true).
        self.assertTrue(wait(lambda: self.http.events("service.started")))
        self.assertTrue(self.http.events("service.stopping"))

    def test_a_full_licence_and_its_denials_are_told_at_most_once_per_repeat_time(self):
        srv = self.srv
        self.assertNotEqual(srv.ask("PC-A", "Seated"), b"")
        self.assertTrue(wait(lambda: self.http.about("seats.exhausted", 23)))
        self.assertEqual(srv.ask("PC-B", "Seated"), b"")
        self.assertTrue(wait(lambda: self.http.about("seats.denied", 23)))
        self.assertEqual(self.http.about("seats.denied", 23)[0]["denials"], 1)
        self.assertEqual(srv.ask("PC-C", "Seated"), b"")
        # The next event of the queue comes after any second denial alert.
        self.assertNotEqual(srv.ask("PC-D", "Marker"), b"")
        self.assertTrue(wait(lambda: self.http.about("seats.exhausted", 25)))
        self.assertEqual(len(self.http.about("seats.denied", 23)), 1)
        self.assertEqual(len(self.http.about("seats.exhausted", 23)), 1)
        # Once the repeat time is over, the denial held back is told with its count.
        srv.move_clock(3700)
        self.assertTrue(wait(lambda: len(self.http.about("seats.denied", 23)) == 2))
        self.assertEqual(self.http.about("seats.denied", 23)[1]["denials"], 1)

    def test_failing_licence_requests_are_told_when_they_begin_and_end(self):
        srv = self.srv
        away = srv.db_path + ".away"
        os.rename(srv.db_path, away)
        try:
            self.assertEqual(srv.ask("PC-F", "Far"), b"")
            self.assertTrue(wait(lambda: self.http.events("service.failing")))
        finally:
            os.rename(away, srv.db_path)
        self.assertTrue(wait(lambda: srv.ask("PC-F", "Far") != b""))
        self.assertTrue(wait(lambda: self.http.events("service.recovered")))
        (failing,) = self.http.events("service.failing")
        self.assertEqual(failing["severity"], "critical")
        self.assertTrue(failing["reason"])

    def test_the_daily_summary_comes_by_mail_at_its_time(self):
        srv = self.srv
        self.assertTrue(wait(lambda: self.mail.of("licence.expiring")))
        self.assertEqual(self.mail.of("summary.daily"), [])
        srv.move_clock(7200 + 90)
        self.assertTrue(wait(lambda: self.mail.of("summary.daily")))
        (_to, message), = self.mail.of("summary.daily")
        text = message.get_payload()
        self.assertIn("Licences expiring within 30 days:", text)
        self.assertIn("licence 21 \"Writer\"", text)
        self.assertIn("Denials in the last day:", text)
        self.assertEqual(self.http.events("summary.daily"), [])

    def test_alert_test_sends_to_every_receiver_and_the_start_page_lists_the_outcomes(self):
        srv = self.srv
        out = srv.lsctl("alert-test", check=False)
        self.assertEqual(out.returncode, 0, out.stderr)
        lines = out.stdout.decode().splitlines()
        self.assertEqual(lines, [
            "webhook1 (http://127.0.0.1:%d): sent" % self.http.port,
            "webhook2 (https://127.0.0.1:%d): sent" % self.https.port,
            "mail (smtp://127.0.0.1:%d): sent" % self.mail.port,
        ])
        self.assertTrue(wait(lambda: self.mail.of("alert.test")))
        self.assertTrue(self.https.events("alert.test"))
        self.assertTrue(wait(lambda: self.http.events("licence.expiring")))
        page = srv.get("/index.html", cookies=srv.login()).text
        self.assertIn('id="alertsRecent"', page)
        self.assertIn("licence.expiring to webhook1: <span class=\"alert-sent\">sent", page)

    def test_no_secret_reaches_the_log_or_the_metrics(self):
        self.assertTrue(wait(lambda: self.mail.of("licence.expiring")))
        text = self.srv.log_text() + self.srv.get("/metrics").text
        for secret in (SECRET, SMTP_PASSWORD, "in-the-query", "/alerts"):
            self.assertNotIn(secret, text)


class UnreachableTest(unittest.TestCase):
    """webhook1 is down at the start and comes back; webhook2 never does.
    Five alerts at once into queues of three."""

    @classmethod
    def setUpClass(cls):
        cls.back_port = lsharness.free_port()
        cls.never_port = lsharness.free_port()
        cls.srv = AlertServer({
            "webhook_url": "http://127.0.0.1:%d/a http://127.0.0.1:%d/b" % (cls.back_port,
                                                                            cls.never_port),
            "queue_size": "3",
            "retry_seconds": "20",
        }, licences=[(30 + i, "Soon", days(1.5 + i)) for i in range(1, 6)])

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def failed(self, receiver):
        return self.srv.metric('lsserver_alerts_failed_total{event="licence.expiring",receiver="%s"}'
                               % receiver) or 0

    def test_a_receiver_that_comes_back_gets_the_newest_and_one_that_never_does_costs_nothing(self):
        srv = self.srv
        # The licences are served while no receiver answers.
        self.assertNotEqual(srv.ask("PC-1", "Soon"), b"")
        hooks = Hooks(port=self.back_port)
        try:
            self.assertTrue(wait(lambda: hooks.about("licence.expiring", 35), timeout=40))
            got = sorted(e["licence_id"] for e in hooks.events("licence.expiring"))
            self.assertEqual(len(got), len(set(got)))
            # The queue held three; what it dropped is counted as failed.
            self.assertTrue(wait(lambda: len(got) + self.failed("webhook1") == 5))
            self.assertLessEqual(len(got), 4)
            self.assertIn(34, got)
        finally:
            hooks.close()
        # The receiver that never came back: every alert failed, dropped or
        # given up after the retry time.
        self.assertTrue(wait(lambda: self.failed("webhook2") == 5, timeout=40))
        self.assertTrue(wait(lambda: "gave up after" in srv.log_text()))
        self.assertIn("dropped: the queue was full", srv.log_text())
        self.assertNotEqual(srv.ask("PC-2", "Soon"), b"")


class OutboxTest(unittest.TestCase):
    """Alerts wait in the database until they are delivered."""

    def test_a_killed_servers_queued_alert_is_delivered_after_its_restart(self):
        port = lsharness.free_port()
        srv = AlertServer({"webhook_url": "http://127.0.0.1:%d/a" % port},
                          licences=[(61, "Soon", days(3))])
        self.addCleanup(srv.close)
        # Queued and tried while nobody answers; killed before any delivery.
        self.assertTrue(wait(lambda: [r[3] != "0" for r in srv.outbox("licence.expiring")]
                             == [True]), srv.outbox("licence.expiring"))
        srv.kill()
        hooks = Hooks(port=port)
        self.addCleanup(hooks.close)
        srv.start()
        self.assertTrue(wait(lambda: [r[2] for r in srv.outbox("licence.expiring")] == ["sent"],
                             timeout=90), srv.outbox("licence.expiring"))
        (delivery, _receiver, _state, _attempts), = srv.outbox("licence.expiring")
        self.assertEqual(hooks.deliveries("licence.expiring"), [(delivery, delivery)])
        self.assertEqual(len(hooks.about("licence.expiring", 61)), 1)

    def test_a_receiver_slower_than_the_time_out_gets_the_retries_with_one_delivery_id(self):
        hooks = Hooks(delays=(4, 4))
        self.addCleanup(hooks.close)
        srv = AlertServer({"webhook_url": hooks.url, "timeout_seconds": "1"},
                          licences=[(62, "Soon", days(3))])
        self.addCleanup(srv.close)
        self.assertTrue(wait(lambda: [r[2] for r in srv.outbox("licence.expiring")] == ["sent"],
                             timeout=60), srv.outbox("licence.expiring"))
        (delivery, _receiver, _state, attempts), = srv.outbox("licence.expiring")
        # Two timed out, the third was answered in time; all were one alert.
        self.assertEqual(attempts, "3")
        self.assertEqual(hooks.deliveries("licence.expiring"), [(delivery, delivery)] * 3)


class WrongCertificateTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="lsalerts-")
        cls.certs = Certificates(cls.tmp)
        cls.rogue = Hooks(tls=cls.certs.context("rogue"))
        cls.srv = AlertServer({"webhook_url": cls.rogue.url, "ca_file": cls.certs.ca},
                              licences=[(41, "Soon", days(3))])

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()
        cls.rogue.close()
        subprocess.run(["rm", "-rf", cls.tmp], check=False)

    def test_a_certificate_the_ca_did_not_sign_is_refused_at_once(self):
        srv = self.srv
        self.assertTrue(wait(lambda: srv.metric('lsserver_alerts_failed_total{event="licence.expiring",'
                                                'receiver="webhook1"}') == 1))
        self.assertEqual(self.rogue.events(), [])
        # The audit trail is written by its own thread, after the count.
        failed = (r"alert failed event=\"licence.expiring\" "
                  r"receiver=\"webhook1 \(https://127.0.0.1:\d+\)\" "
                  r"reason=\"[^\"]*(certificate|SSL)")
        wait(lambda: re.search(failed, srv.log_text()))
        self.assertRegex(srv.log_text(), failed)
        out = srv.lsctl("alert-test", check=False)
        self.assertEqual(out.returncode, 1)
        self.assertRegex(out.stdout.decode(), r"^webhook1 \(https://127.0.0.1:\d+\): failed: ")
        page = srv.get("/index.html", cookies=srv.login()).text
        self.assertIn('<span class="alert-failed text-danger">failed</span>', page)


class MailTransportTest(unittest.TestCase):
    """lsctl alert-test through a mail server over implicit TLS with AUTH,
    and through a plain relay on the loopback address."""

    def test_each_way_of_sending_mail(self):
        # aiosmtpd warns of AUTH without STARTTLS, which implicit TLS is.
        warnings.filterwarnings("ignore", message="Requiring AUTH while not requiring TLS")
        tmp = tempfile.mkdtemp(prefix="lsalerts-")
        self.addCleanup(subprocess.run, ["rm", "-rf", tmp], check=False)
        certs = Certificates(tmp)
        cases = [
            ("implicit TLS and AUTH", {"implicit": certs.context()}, "smtps",
             {"smtp_user": SMTP_USER, "smtp_password_file": "Settings/smtp.password",
              "ca_file": certs.ca}),
            ("a plain relay on loopback", {}, "smtp", {}),
        ]
        for name, server_options, scheme, keys in cases:
            with self.subTest(name):
                box = Mailbox(**server_options)
                self.addCleanup(box.close)
                srv = lsharness.Server(start=False)
                self.addCleanup(srv.close)
                write_private(os.path.join(srv.bin, "Settings", "smtp.password"), SMTP_PASSWORD)
                keys = dict(keys, smtp_url="%s://127.0.0.1:%d" % (scheme, box.port),
                            mail_from="lsserver@example.test", mail_to="admin@example.test")
                with open(os.path.join(srv.bin, "Settings", "lsserver.ini"), "w") as f:
                    f.write("[alerts]\n" + "".join("%s = %s\n" % kv for kv in keys.items()))
                out = srv.lsctl("alert-test", check=False)
                self.assertEqual(out.stdout.decode(),
                                 "mail (%s://127.0.0.1:%d): sent\n" % (scheme, box.port),
                                 out.stderr.decode())
                self.assertEqual(len(box.of("alert.test")), 1)


@unittest.skipUnless(pgserver.available(), "no PostgreSQL server binaries")
class OverPostgresTest(unittest.TestCase):
    def setUp(self):
        self.pg = pgserver.PgServer().start()
        self.addCleanup(self.pg.stop)
        self.name = "ls_alerts_%d" % os.getpid()
        self.pg.create_database(self.name)

    def test_two_servers_tell_a_denial_once_per_repeat_time_and_a_killed_ones_later(self):
        hooks = Hooks()
        self.addCleanup(hooks.close)
        keys = {"webhook_url": hooks.url}
        a = AlertServer(keys, licences=[(71, "Seated", days(400), 1)], pg=(self.pg, self.name))
        self.addCleanup(a.close)
        b = AlertServer(keys, pg=(self.pg, self.name), create=False)
        self.addCleanup(b.close)
        self.assertNotEqual(a.ask("PC-A", "Seated"), b"")
        self.assertEqual(a.ask("PC-B", "Seated"), b"")
        self.assertTrue(wait(lambda: hooks.about("seats.denied", 71)))
        # Within the repeat time of a's alert, b's two denials are held back,
        # and b is killed before it could tell them.
        self.assertEqual(b.ask("PC-C", "Seated"), b"")
        self.assertEqual(b.ask("PC-D", "Seated"), b"")
        b.kill()
        a.move_clock(3700)
        self.assertTrue(wait(lambda: len(hooks.about("seats.denied", 71)) == 2),
                        hooks.about("seats.denied", 71))
        self.assertEqual([e["denials"] for e in hooks.about("seats.denied", 71)], [1, 2])
        self.assertEqual(len({e["delivery"] for e in hooks.about("seats.denied", 71)}), 2)
        self.assertTrue(wait(lambda: [r[2:] for r in a.outbox("seats.denied")]
                             == [["sent", "1"]] * 2), a.outbox("seats.denied"))

    def test_a_database_server_that_does_not_answer_is_unreachable_not_missing(self):
        hooks = Hooks()
        self.addCleanup(hooks.close)
        srv = AlertServer({"webhook_url": hooks.url}, pg=(self.pg, self.name))
        self.addCleanup(srv.close)
        self.pg.shutdown()
        health = lambda: json.loads(srv.get("/health").body).get("database")  # noqa: E731
        self.assertTrue(wait(lambda: health() == "unreachable"), health())
        # Told while the outbox's database is away too.
        self.assertTrue(wait(lambda: hooks.events("service.failing"), timeout=60))
        (failing,) = hooks.events("service.failing")
        self.assertEqual(failing["reason"], "unreachable")
        self.assertIn("database unreachable", failing["text"])

    def test_an_alert_is_remembered_in_the_database_across_a_restart(self):
        pg, name = self.pg, self.name
        hooks = Hooks()
        self.addCleanup(hooks.close)
        srv = AlertServer({"webhook_url": hooks.url}, licences=[(51, "Pg", days(3))],
                          pg=(pg, name))
        self.addCleanup(srv.close)
        self.assertTrue(wait(lambda: hooks.about("licence.expiring", 51)))
        srv.stop()
        srv.add_licence(52, "Pg", days(4))
        srv.start()
        self.assertTrue(wait(lambda: hooks.about("licence.expiring", 52)))
        self.assertEqual(len(hooks.about("licence.expiring", 51)), 1)
        self.assertEqual(srv.sql("SELECT LICENSE_ID, EVENT, THRESHOLD FROM ALERTS_SENT"
                                 " ORDER BY LICENSE_ID"),
                         [["51", "licence.expiring", "7"], ["52", "licence.expiring", "7"]])


class RefusedSettingsTest(unittest.TestCase):
    """Settings that cannot work are refused with the key that is wrong."""

    CASES = [
        ({"smtp_url": "smtp://mail.example.test:25", "smtp_starttls": "false",
          "mail_from": "a@example.test", "mail_to": "b@example.test"},
         "[alerts] smtp_starttls: plain SMTP without TLS is only for a relay on 127.0.0.1"),
        ({"webhook_url": "ftp://127.0.0.1/x"}, "[alerts] webhook_url: expected http:// or https://"),
        ({"webhook_url": "http://127.0.0.1:9/x", "webhook_secret_file": "Settings/open.secret"},
         "[alerts] webhook_secret_file: "),
        ({"smtp_url": "smtp://127.0.0.1:25", "mail_to": "b@example.test"},
         "[alerts] mail_from: needed with smtp_url"),
        ({"daily_summary": "25:00", "webhook_url": "http://127.0.0.1:9/x"},
         "[alerts] daily_summary: expected a time HH:MM"),
    ]

    def test_refused(self):
        with lsharness.Server(with_db=False, start=False) as srv:
            secret = os.path.join(srv.bin, "Settings", "open.secret")
            with open(secret, "w") as f:
                f.write("readable by others")
            os.chmod(secret, 0o644)
            for keys, message in self.CASES:
                with self.subTest(keys=keys):
                    with open(os.path.join(srv.bin, "Settings", "lsserver.ini"), "w") as f:
                        f.write("[alerts]\n" + "".join("%s = %s\n" % kv for kv in keys.items()))
                    out = srv.lsctl("alert-test", check=False)
                    self.assertEqual(out.returncode, 1)
                    self.assertIn(message, out.stderr.decode())
            # The server does not start on them either, and says why.
            srv.start(wait=False)
            self.assertTrue(wait(lambda: any(message in "\t".join(row)
                                             for row in srv.event_log())))
            with self.assertRaises(OSError):
                socket.create_connection(("127.0.0.1", srv.port), timeout=2).close()

if __name__ == "__main__":
    unittest.main()
