"""Sign-in with directory accounts ([ldap]) against a real slapd started by
the test (tests/system/slapdserver.py): an Active Directory-like tree found
by a service account's search with membership through memberOf, and a plain
OpenLDAP tree bound through a DN template with membership through a group
search; names full of filter and DN metacharacters; the USERS table first;
the directory stopped, hung, or presenting a certificate nobody trusts, at
sign-in and in the middle of a session, while local users go on signing in."""
import os
import socket
import threading
import time
import unittest
import urllib.parse

import slapdserver
from lsharness import ADMIN_PASSWORD, Server, password_hash, request_from, wait_for

# No directory answer takes longer than this in these tests; the replies
# below wait for a hung directory no longer than a few of them.
TIMEOUT_SECONDS = 2


def corp_settings(d, **extra):
    """The AD-like tree: a search by sAMAccountName as the service account."""
    env = {"LS_LDAP_URL": d.url(), "LS_LDAP_CA_FILE": d.ca_file,
           "LS_LDAP_BIND_DN": d.corp_service_dn,
           "LS_LDAP_BIND_PASSWORD_FILE": "Settings/ldap.password",
           "LS_LDAP_BASE": slapdserver.CORP, "LS_LDAP_FILTER": "(sAMAccountName={user})",
           "LS_LDAP_ADMIN_GROUP": d.corp_admin_group, "LS_LDAP_VIEWER_GROUP": d.corp_viewer_group,
           "LS_LDAP_MEMBERSHIP": "memberof", "LS_LDAP_TIMEOUT": str(TIMEOUT_SECONDS),
           "LS_LDAP_RECHECK": "0"}
    env.update(extra)
    return env


def plain_settings(d, **extra):
    """The plain tree: a DN template, groups found by a search."""
    env = {"LS_LDAP_URL": d.url(), "LS_LDAP_CA_FILE": d.ca_file,
           "LS_LDAP_USER_DN": "uid={user},ou=people," + slapdserver.PLAIN,
           "LS_LDAP_ADMIN_GROUP": d.plain_admin_group, "LS_LDAP_VIEWER_GROUP": d.plain_viewer_group,
           "LS_LDAP_MEMBERSHIP": "search", "LS_LDAP_GROUP_BASE": "ou=groups," + slapdserver.PLAIN,
           "LS_LDAP_TIMEOUT": str(TIMEOUT_SECONDS)}
    env.update(extra)
    return env


def start_server(d, env):
    srv = Server(env=env, start=False)
    path = os.path.join(srv.bin, "Settings", "ldap.password")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(d.service_password + "\n")
    srv.start()
    return srv


def sign_in(srv, user, password, source="127.0.0.1"):
    """(cookies when signed in else None, the LS_Message code of a refusal)."""
    r = request_from(srv.port, source, "POST", "/login.html",
                     {"username": user, "password": password})
    c = r.cookies()
    if r.status == 302 and r.header("Location") == "/index.html":
        return {"LoginName": c["LoginName"], "SessionToken": c["SessionToken"]}, None
    message = urllib.parse.unquote(c.get("LS_Message", "")).split(":")[0] or None
    return None, message


def passes(srv, cookies):
    """(passed the gate, LS_Message code of the redirect)."""
    r = srv.get("/index.html", cookies=cookies)
    if r.status == 200:
        return True, None
    assert (r.status, r.header("Location")) == (302, "/login.html"), (r.status, r.text)
    return False, urllib.parse.unquote(r.cookies().get("LS_Message", "")).split(":")[0] or None


def can_change(srv, cookies, computer):
    """Whether the session may save a computer: 302 for an administrator,
    403 for a viewer."""
    status = srv.post("/computer_save.html", {"COMPUTER_NAME": computer}, cookies=cookies).status
    assert status in (302, 403), status
    return status == 302


def errors_logged(srv, text):
    return [e[-1] for e in srv.event_log() if e[2] in ("Error", "Warning") and text in e[-1]]


@unittest.skipUnless(slapdserver.available(), "slapd, ldap-utils or openssl is not installed")
class DirectoryAccountsTest(unittest.TestCase):
    """Who signs in and who does not, in both layouts."""

    @classmethod
    def setUpClass(cls):
        cls.dir = slapdserver.Slapd()
        # Many refusals come from one address here: the throttle has its own tests.
        lenient = {"LS_SIGNIN_FREE_FAILURES": "1000"}
        cls.corp = start_server(cls.dir, corp_settings(cls.dir, **lenient))
        cls.plain = start_server(cls.dir, plain_settings(cls.dir, **lenient))

    @classmethod
    def tearDownClass(cls):
        cls.corp.close()
        cls.plain.close()
        cls.dir.close()

    def layouts(self):
        return (("corp", self.corp), ("plain", self.plain))

    def password(self, layout, name):
        return self.dir.passwords["%s:%s" % (layout, name)]

    def test_group_members_sign_in_and_pass_the_gate(self):
        admins = {"corp": ["aadmin", "nnested"], "plain": ["alice"]}
        for layout, srv in self.layouts():
            # Directly, through nested groups, and with names that mean
            # something in a filter or a DN.
            for name in admins[layout] + self.dir.odd_names:
                with self.subTest(layout=layout, name=name):
                    cookies, message = sign_in(srv, name, self.password(layout, name))
                    self.assertIsNotNone(cookies, message)
                    self.assertEqual(urllib.parse.unquote(cookies["LoginName"]), name)
                    self.assertEqual(passes(srv, cookies), (True, None))

    def test_each_group_gives_its_role(self):
        cases = [("corp", self.corp, "aadmin", True), ("corp", self.corp, "vviewer", False),
                 ("plain", self.plain, "alice", True), ("plain", self.plain, "victor", False)]
        for layout, srv, name, admin in cases:
            with self.subTest(layout=layout, name=name):
                cookies, message = sign_in(srv, name, self.password(layout, name))
                self.assertIsNotNone(cookies, message)
                # Every list is open to both; changes and the user pages to
                # administrators only.
                self.assertEqual(srv.get("/computers.html", cookies=cookies).status, 200)
                self.assertEqual(srv.get("/licenses.html", cookies=cookies).status, 200)
                self.assertEqual(srv.get("/users.html", cookies=cookies).status,
                                 200 if admin else 403)
                self.assertEqual(can_change(srv, cookies, "ROLE-" + name), admin)

    def test_refused(self):
        cases = [
            # (name, password's account, why)
            ("ooutsider", "ooutsider", "in neither group"),
            ("aadmin", None, "wrong password"),
            ("nobody", "aadmin", "no such account"),
            # Unescaped, these would find aadmin's entry (a wildcard), or end
            # the name at the NUL in the C library: with aadmin's password
            # they must still be refused.
            ("aad*", "aadmin", "wildcard"),
            ("*", "aadmin", "star"),
            ("aadmin\0x", "aadmin", "NUL"),
            ("x)(sAMAccountName=aadmin", "aadmin", "filter injection"),
            (")(", "aadmin", "close-open"),
            ("aadmin\\", "aadmin", "backslash"),
            ("Jos\u00e9x", "Jos\u00e9", "non-ASCII, another name"),
        ]
        plain = [("oscar", "oscar", "in neither group"), ("alice", None, "wrong password"),
                 ("alic*", "alice", "wildcard"), ("alice\0x", "alice", "NUL"),
                 ("alice,ou=people", "alice", "DN injection"),
                 ("we*", "we*ird", "wildcard in a DN")]
        for layout, srv, table in (("corp", self.corp, cases), ("plain", self.plain, plain)):
            for name, account, why in table:
                with self.subTest(layout=layout, why=why):
                    password = self.password(layout, account) if account else "wrong-password"
                    cookies, message = sign_in(srv, name, password)
                    self.assertIsNone(cookies)
                    self.assertEqual(message, "signin-refused")
        # Why an account outside the groups is refused is the operator's to see.
        self.assertTrue(wait_for(lambda: [e for e in self.corp.event_log()
                                          if '"ooutsider"' in e[-1] and "neither" in e[-1]]))

    def test_empty_password_never_binds(self):
        # To slapd an empty password is an unauthenticated bind, which
        # succeeds: it must never get that far.
        for layout, srv in self.layouts():
            with self.subTest(layout=layout):
                r = srv.post("/login.html", {"username": "aadmin" if layout == "corp" else "alice",
                                             "password": ""})
                self.assertNotIn("SessionToken", r.cookies())
                self.assertNotEqual(r.header("Location"), "/index.html")

    def test_local_users_come_first(self):
        srv = self.corp
        # An enabled USERS row decides alone: the directory's password does
        # not sign its name in...
        srv.execute("INSERT INTO USERS (USER_ID, USER_NAME, USER_PASSWORD, USER_DISABLED) "
                    "VALUES (700, 'vviewer', ?, 0)", (password_hash("local-pw"),))
        # ...while a disabled row leaves the name to the directory.
        srv.execute("INSERT INTO USERS (USER_ID, USER_NAME, USER_PASSWORD, USER_DISABLED) "
                    "VALUES (701, 'nnested', ?, 1)", (password_hash("local-pw"),))
        try:
            self.assertIsNotNone(sign_in(srv, "vviewer", "local-pw")[0])
            self.assertEqual(sign_in(srv, "vviewer", self.password("corp", "vviewer")),
                             (None, "signin-refused"))
            self.assertIsNotNone(sign_in(srv, "nnested", self.password("corp", "nnested"))[0])
            self.assertEqual(sign_in(srv, "nnested", "local-pw"), (None, "signin-refused"))
            self.assertIsNotNone(sign_in(srv, "admin", ADMIN_PASSWORD)[0])
        finally:
            srv.execute("DELETE FROM USERS WHERE USER_ID IN (700, 701)")

    def test_directory_name_is_the_author_of_changes_and_in_the_audit_trail(self):
        srv = self.plain
        name = "Jos\u00e9"
        cookies, message = sign_in(srv, name, self.password("plain", name))
        self.assertIsNotNone(cookies, message)
        r = srv.post("/computer_save.html", {"COMPUTER_NAME": "DIR-PC1", "NOTES": "n"},
                     cookies=cookies)
        self.assertEqual(r.status, 302, r.text)
        row = srv.query("SELECT CREATED_BY, CHANGED_BY FROM COMPUTERS WHERE COMPUTER_NAME = ?",
                        ("DIR-PC1",))
        self.assertEqual(row, [{"CREATED_BY": name, "CHANGED_BY": name}])
        audit = lambda: [e[-1] for e in srv.event_log()  # noqa: E731
                         if e[-1].startswith("audit: ") and name in e[-1]]
        entries = wait_for(lambda: len(audit()) >= 2 and audit())
        self.assertTrue(any("DIR-PC1" in t for t in entries), entries)
        # The password is nowhere: not in the database, not in the log.
        password = self.password("plain", name)
        with open(srv.db_path, "rb") as f:
            self.assertNotIn(password.encode(), f.read())
        self.assertFalse([e for e in srv.event_log() if password in e[-1]])


    def test_the_directory_spelling_of_the_name_is_recorded(self):
        # However the name is typed, the session, CREATED_BY, CHANGED_BY and
        # the audit trail get the entry's own spelling: the search's
        # attribute (corp) or the DN template's (plain).
        cases = [("corp", self.corp, "aadmin", typed) for typed in ("AADMIN", " aadmin", "aadmin ")]
        cases += [("plain", self.plain, "alice", typed) for typed in ("ALICE", "Alice ", " alice")]
        for n, (layout, srv, name, typed) in enumerate(cases):
            with self.subTest(layout=layout, typed=typed):
                cookies, message = sign_in(srv, typed, self.password(layout, name))
                self.assertIsNotNone(cookies, message)
                self.assertEqual(urllib.parse.unquote(cookies["LoginName"]), name)
                self.assertEqual(passes(srv, cookies), (True, None))
                computer = "SPELL-PC%d" % n
                r = srv.post("/computer_save.html", {"COMPUTER_NAME": computer}, cookies=cookies)
                self.assertEqual(r.status, 302, r.text)
                row = srv.query("SELECT CREATED_BY, CHANGED_BY FROM COMPUTERS "
                                "WHERE COMPUTER_NAME = ?", (computer,))
                self.assertEqual(row, [{"CREATED_BY": name, "CHANGED_BY": name}])
                audit = lambda: [e[-1] for e in srv.event_log()  # noqa: E731
                                 if e[-1].startswith("audit: ") and computer in e[-1]]
                entries = wait_for(audit)
                self.assertTrue(entries)
                self.assertFalse([t for t in entries if typed in t and typed != name], entries)


class SilentListener:
    """A TCP listener on 127.0.0.1 that accepts every connection and never
    sends a byte (a balancer before a directory that is down)."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(128)
        self.port = self.sock.getsockname()[1]
        self.held = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.held.append(conn)

    def accepted(self):
        with self.lock:
            return len(self.held)

    def close(self):
        self.sock.close()
        with self.lock:
            for c in self.held:
                c.close()


class SilentDirectoryTest(unittest.TestCase):
    """A directory that accepts connections and never answers: only the
    sign-ins that ask it wait, and no longer than [ldap] timeout in all."""

    SIGN_INS = 20

    def server(self, scheme, timeout):
        listener = SilentListener()
        self.addCleanup(listener.close)
        srv = Server(env={
            "LS_LDAP_URL": "%s://127.0.0.1:%d" % (scheme, listener.port),
            "LS_LDAP_USER_DN": "uid={user},ou=people,dc=example,dc=com",
            "LS_LDAP_ADMIN_GROUP": "cn=admins,dc=example,dc=com",
            "LS_LDAP_TIMEOUT": str(timeout), "LS_SIGNIN_FREE_FAILURES": "1000"})
        self.addCleanup(srv.close)
        return srv, listener

    def start_sign_ins(self, srv, listener):
        results = []

        def one(i):
            try:
                results.append(sign_in(srv, "nobody%d" % i, "secret-%d" % i)[1])
            except OSError as e:
                results.append(repr(e))
        threads = [threading.Thread(target=one, args=(i,)) for i in range(self.SIGN_INS)]
        for t in threads:
            t.start()
        # Every sign-in is in its directory conversation.
        self.assertTrue(wait_for(lambda: listener.accepted() >= self.SIGN_INS, 60),
                        listener.accepted())
        return threads, results

    def test_other_requests_are_answered_while_sign_ins_wait(self):
        for scheme in ("ldaps", "ldap"):
            with self.subTest(scheme=scheme):
                # Long enough that the answers below come while they wait,
                # however slow the machine.
                srv, listener = self.server(scheme, 12)
                threads, results = self.start_sign_ins(srv, listener)
                self.assertEqual(srv.get("/health").status, 200)
                self.assertEqual(srv.get("/getlicense.html").status, 200)
                self.assertEqual(srv.get("/login.html").status, 200)
                self.assert_local_admin_signs_in(srv)
                self.assertTrue(any(t.is_alive() for t in threads))
                # Each is refused once its time-out is over, as unreachable.
                for t in threads:
                    t.join(120)
                self.assertEqual(results, ["directory-unavailable"] * self.SIGN_INS)
                self.assertTrue(errors_logged(srv, "no answer within the time-out"))

    def assert_local_admin_signs_in(self, srv):
        cookies, message = sign_in(srv, "admin", ADMIN_PASSWORD)
        self.assertIsNotNone(cookies, message)

    def test_a_stop_does_not_wait_for_the_directory(self):
        srv, listener = self.server("ldaps", 120)
        threads, results = self.start_sign_ins(srv, listener)
        # The usual stop takes seconds, the directory's time-out 120: a stop
        # that waited for it would be killed after 60 (and not give 0).
        self.assertEqual(srv.stop(timeout=60), 0)
        for t in threads:
            t.join(60)
        self.assertFalse(any(t.is_alive() for t in threads))


@unittest.skipUnless(slapdserver.available(), "slapd, ldap-utils or openssl is not installed")
class DirectoryTroubleTest(unittest.TestCase):
    """The directory gone, hung, failing over, untrusted, or the account
    leaving its group: directory sign-ins refused or ended, local ones not."""

    @classmethod
    def setUpClass(cls):
        cls.dir = slapdserver.Slapd()

    @classmethod
    def tearDownClass(cls):
        cls.dir.close()

    def setUp(self):
        if self.dir.proc is None:
            self.dir.start()

    def server(self, **extra):
        srv = start_server(self.dir, corp_settings(self.dir, **extra))
        self.addCleanup(srv.close)
        return srv

    def assert_local_admin_signs_in(self, srv):
        cookies, message = sign_in(srv, "admin", ADMIN_PASSWORD)
        self.assertIsNotNone(cookies, message)
        self.assertEqual(passes(srv, cookies), (True, None))

    def test_stopped_at_sign_in_and_mid_session(self):
        srv = self.server()
        password = self.dir.passwords["corp:aadmin"]
        cookies, _ = sign_in(srv, "aadmin", password)
        self.assertEqual(passes(srv, cookies), (True, None))
        self.dir.stop()
        # The membership cannot be asked at the next request: the session ends.
        self.assertEqual(passes(srv, cookies), (False, "directory-unavailable"))
        self.assertEqual(sign_in(srv, "aadmin", password), (None, "directory-unavailable"))
        self.assertTrue(wait_for(
            lambda: errors_logged(srv, "No directory server could be reached")))
        self.assert_local_admin_signs_in(srv)
        # An unreachable directory counts as no failed guess: once it is
        # back, the name signs in at once.
        self.dir.start()
        self.assertIsNotNone(sign_in(srv, "aadmin", password)[0])

    def test_hung_directory_is_waited_for_a_bounded_time(self):
        srv = self.server()
        self.dir.pause()
        try:
            # The reply comes (the HTTP client gives up after 30 s), refused.
            self.assertEqual(sign_in(srv, "aadmin", self.dir.passwords["corp:aadmin"]),
                             (None, "directory-unavailable"))
            self.assert_local_admin_signs_in(srv)
        finally:
            self.dir.resume()
        self.assertIsNotNone(sign_in(srv, "aadmin", self.dir.passwords["corp:aadmin"])[0])

    def test_leaving_the_group_ends_the_session_at_the_next_request(self):
        srv = self.server()
        group = "cn=IT Operations,ou=groups," + slapdserver.CORP
        member = self.dir.corp_user_dn("aadmin")
        cookies, _ = sign_in(srv, "aadmin", self.dir.passwords["corp:aadmin"])
        self.assertEqual(passes(srv, cookies), (True, None))
        self.dir.modify(slapdserver.CORP, group, "delete", "member", member)
        try:
            self.assertEqual(passes(srv, cookies), (False, "directory-ended"))
            self.assertEqual(sign_in(srv, "aadmin", self.dir.passwords["corp:aadmin"]),
                             (None, "signin-refused"))
        finally:
            self.dir.modify(slapdserver.CORP, group, "add", "member", member)

    def test_leaving_the_group_ends_every_session_of_the_account(self):
        srv = self.server(LS_SESSION_CONCURRENT="true")
        group = "cn=IT Operations,ou=groups," + slapdserver.CORP
        member = self.dir.corp_user_dn("aadmin")
        first, _ = sign_in(srv, "aadmin", self.dir.passwords["corp:aadmin"])
        second, _ = sign_in(srv, "aadmin", self.dir.passwords["corp:aadmin"], "127.0.0.2")
        local, _ = sign_in(srv, "admin", ADMIN_PASSWORD)
        for cookies in (first, second, local):
            self.assertEqual(passes(srv, cookies), (True, None))
        self.dir.modify(slapdserver.CORP, group, "delete", "member", member)
        try:
            self.assertEqual(passes(srv, first), (False, "directory-ended"))
            # The other browser's session ended with it, not at its own check.
            self.assertEqual(passes(srv, second), (False, None))
            self.assertEqual(passes(srv, local), (True, None))
        finally:
            self.dir.modify(slapdserver.CORP, group, "add", "member", member)

    def test_a_new_group_gives_its_role_at_the_next_request(self):
        srv = self.server()
        admins = self.dir.corp_admin_group
        member = self.dir.corp_user_dn("vviewer")
        cookies, _ = sign_in(srv, "vviewer", self.dir.passwords["corp:vviewer"])
        self.assertFalse(can_change(srv, cookies, "PC-A"))
        self.dir.modify(slapdserver.CORP, admins, "add", "member", member)
        try:
            self.assertTrue(can_change(srv, cookies, "PC-B"))
        finally:
            self.dir.modify(slapdserver.CORP, admins, "delete", "member", member)
        self.assertFalse(can_change(srv, cookies, "PC-C"))
        self.assertEqual(passes(srv, cookies), (True, None))

    def test_without_a_service_account_a_sign_in_lasts_recheck_seconds(self):
        srv = start_server(self.dir, plain_settings(self.dir, LS_LDAP_RECHECK="1"))
        self.addCleanup(srv.close)
        cookies, message = sign_in(srv, "alice", self.dir.passwords["plain:alice"])
        self.assertIsNotNone(cookies, message)
        time.sleep(1.1)  # past recheck: its membership cannot be asked without bind_dn
        self.assertEqual(passes(srv, cookies), (False, "directory-again"))
        self.assertIsNotNone(sign_in(srv, "alice", self.dir.passwords["plain:alice"])[0])

    def test_failover_and_ldaps(self):
        dead = "ldap://127.0.0.1:%d" % slapdserver.free_port()
        for url in ("%s %s" % (dead, self.dir.url()), self.dir.ldaps_url()):
            with self.subTest(url=url):
                srv = self.server(LS_LDAP_URL=url)
                self.assertIsNotNone(sign_in(srv, "aadmin", self.dir.passwords["corp:aadmin"])[0])

    def test_untrusted_certificate_is_refused(self):
        cases = [("another CA", {"LS_LDAP_CA_FILE": self.dir.other_ca_file}),
                 ("another CA, ldaps", {"LS_LDAP_CA_FILE": self.dir.other_ca_file,
                                        "LS_LDAP_URL": self.dir.ldaps_url()}),
                 # The certificate names 127.0.0.1 only.
                 ("another host name", {"LS_LDAP_URL": "ldap://localhost:%d" % self.dir.port})]
        for why, extra in cases:
            with self.subTest(why=why):
                srv = self.server(**extra)
                self.assertEqual(sign_in(srv, "aadmin", self.dir.passwords["corp:aadmin"]),
                                 (None, "directory-unavailable"))
                self.assertTrue(wait_for(lambda: errors_logged(srv, "directory")))
                self.assert_local_admin_signs_in(srv)

    def test_service_password_file_others_may_read_is_refused(self):
        srv = self.server()
        os.chmod(os.path.join(srv.bin, "Settings", "ldap.password"), 0o640)
        self.assertEqual(sign_in(srv, "aadmin", self.dir.passwords["corp:aadmin"]),
                         (None, "directory-unavailable"))
        self.assertTrue(wait_for(lambda: errors_logged(srv, "bind_password_file")))

    def test_unencrypted_url_is_refused(self):
        srv = self.server(LS_LDAP_URL="http://127.0.0.1:%d" % self.dir.port)
        self.assertEqual(sign_in(srv, "aadmin", self.dir.passwords["corp:aadmin"]),
                         (None, "directory-unavailable"))
        self.assertTrue(wait_for(lambda: errors_logged(srv, "Directory sign-in is off")))
        self.assert_local_admin_signs_in(srv)

    def test_throttling_counts_directory_failures(self):
        srv = self.server(LS_SIGNIN_FREE_FAILURES="2", LS_SIGNIN_MAX_DELAY_SECONDS="2")
        password = self.dir.passwords["corp:aadmin"]
        self.assertEqual(sign_in(srv, "aadmin", "wrong", "127.0.0.10")[1], "signin-refused")
        # The second failure's reply waits; meanwhile the name is not checked
        # at all, not even with the right password from elsewhere.
        t = threading.Thread(target=sign_in, args=(srv, "aadmin", "wrong", "127.0.0.11"))
        t.start()
        time.sleep(0.3)
        self.assertEqual(sign_in(srv, "aadmin", password, "127.0.0.12"), (None, "signin-refused"))
        t.join()
        self.assertIsNotNone(sign_in(srv, "aadmin", password, "127.0.0.12")[0])


if __name__ == "__main__":
    unittest.main()
