"""A throw-away LDAP directory for the tests: Debian's slapd in a temporary
folder, listening on free ports of 127.0.0.1 (ldap:// with StartTLS and
ldaps://) and on a socket in that folder for the test's own changes, with a
certificate of a CA made for the test (openssl) and the memberof overlay.

Two trees: dc=corp,dc=test laid out like Active Directory (users with
sAMAccountName and userPrincipalName, nested groups, memberOf kept by the
overlay) and dc=plain,dc=test like a plain OpenLDAP (uid=...,ou=people,
groupOfNames under ou=groups). Simple binds are refused by the server itself
without TLS, so a client that sent a password in the clear fails.

slapd gets SIGKILL when the process that started it dies (setpriv
--pdeathsig); stop() ends it by its pid; close() also removes the folder.
"""
import base64
import os
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.parse

from lsharness import free_port

SLAPD = "/usr/sbin/slapd"
SCHEMA_DIR = "/etc/ldap/schema"
MODULE_DIR = "/usr/lib/ldap"

CORP = "dc=corp,dc=test"
PLAIN = "dc=plain,dc=test"

# Active Directory's two naming attributes, under AD's own OIDs.
AD_SCHEMA = """
attributetype ( 1.2.840.113556.1.4.221 NAME 'sAMAccountName'
  EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( 1.2.840.113556.1.4.656 NAME 'userPrincipalName'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
objectclass ( 1.3.6.1.4.1.99999.1.1 NAME 'lsTestAdAccount' SUP top AUXILIARY
  MAY ( sAMAccountName $ userPrincipalName ) )
"""


def available():
    return os.path.exists(SLAPD) and shutil.which("ldapadd") and shutil.which("openssl") \
        and os.path.exists(os.path.join(MODULE_DIR, "memberof.so")) and shutil.which("setpriv")


def _run(*args, input=None):
    return subprocess.run(list(args), input=input, capture_output=True, check=True, timeout=60)


def make_ca(folder, name):
    """A CA key and certificate in folder: (key path, certificate path)."""
    key, cert = os.path.join(folder, name + ".key"), os.path.join(folder, name + ".pem")
    _run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
         "-days", "2", "-subj", "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return key, cert


def make_server_certificate(folder, ca_key, ca_cert, names="IP:127.0.0.1"):
    """A key and a certificate for the server, signed by the CA."""
    key, csr, cert = (os.path.join(folder, "server" + s) for s in (".key", ".csr", ".pem"))
    ext = os.path.join(folder, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=%s\nextendedKeyUsage=serverAuth\n" % names)
    _run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
         "-subj", "/CN=directory.test")
    _run("openssl", "x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key,
         "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext)
    return key, cert


def _ldif_entry(dn, attrs):
    """One LDIF entry, every value base64 so that any byte goes through."""
    def line(name, value):
        data = value.encode() if isinstance(value, str) else value
        return "%s:: %s" % (name, base64.b64encode(data).decode())
    rows = [line("dn", dn)]
    for name, values in attrs:
        for v in (values if isinstance(values, list) else [values]):
            rows.append(line(name, v))
    return "\n".join(rows) + "\n\n"


def _dn_value(value):
    """A user name as an RDN value (RFC 4514), independently of the server's code."""
    out = []
    for i, ch in enumerate(value):
        if ch in '"+,;<=>\\' or (i == 0 and ch in "# ") or (i == len(value) - 1 and ch == " "):
            out.append("\\" + ch)
        else:
            out.append(ch)
    return "".join(out)


class Slapd:
    """One directory server with both trees. users: the password of every
    account ("name" -> password), chosen at random."""

    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="lsslapd-")
        self.proc = None
        self.port, self.ldaps_port = free_port(), free_port()
        while self.ldaps_port == self.port:
            self.ldaps_port = free_port()
        self.socket = os.path.join(self.tmp, "ldapi")
        self.ca_key, self.ca_file = make_ca(self.tmp, "test-ca")
        self.key, self.cert = make_server_certificate(self.tmp, self.ca_key, self.ca_file)
        other = os.path.join(self.tmp, "other")
        os.makedirs(other)
        # A CA that signed nothing of this server: trusting it must fail.
        self.other_ca_file = make_ca(other, "other-ca")[1]
        self.root_password = secrets.token_urlsafe(16)
        self.service_password = secrets.token_urlsafe(16)
        self.passwords = {}
        self._write_config()
        self.start()
        self._load()

    # --- addresses -----------------------------------------------------
    def url(self):
        return "ldap://127.0.0.1:%d" % self.port

    def ldaps_url(self):
        return "ldaps://127.0.0.1:%d" % self.ldaps_port

    def ldapi_url(self):
        return "ldapi://" + urllib.parse.quote(self.socket, safe="")

    # --- process -------------------------------------------------------
    def _write_config(self):
        schema = os.path.join(self.tmp, "ad.schema")
        with open(schema, "w") as f:
            f.write(AD_SCHEMA)
        dbs = []
        for suffix, folder in ((CORP, "corp"), (PLAIN, "plain")):
            path = os.path.join(self.tmp, folder)
            os.makedirs(path)
            dbs.append("""
database mdb
maxsize 33554432
suffix "%s"
rootdn "cn=root,%s"
rootpw %s
directory %s
index objectClass eq
overlay memberof
memberof-group-oc groupOfNames
memberof-member-ad member
memberof-memberof-ad memberOf
memberof-refint TRUE
""" % (suffix, suffix, self.root_password, path))
        conf = """
include %(schema)s/core.schema
include %(schema)s/cosine.schema
include %(schema)s/inetorgperson.schema
include %(ad)s
modulepath %(modules)s
moduleload back_mdb
moduleload memberof
pidfile %(tmp)s/slapd.pid
TLSCACertificateFile %(ca)s
TLSCertificateFile %(cert)s
TLSCertificateKeyFile %(key)s
# A simple bind needs TLS (or the local socket, where the test makes changes).
security simple_bind=56
access to attrs=userPassword by self =xw by anonymous auth by * none
access to * by * read
%(dbs)s
""" % {"schema": SCHEMA_DIR, "ad": schema, "modules": MODULE_DIR, "tmp": self.tmp,
       "ca": self.ca_file, "cert": self.cert, "key": self.key, "dbs": "".join(dbs)}
        self.conf = os.path.join(self.tmp, "slapd.conf")
        with open(self.conf, "w") as f:
            f.write(conf)

    def start(self):
        urls = "%s %s %s" % (self.url(), self.ldaps_url(), self.ldapi_url())
        log = open(os.path.join(self.tmp, "slapd.log"), "ab")
        # -d 0: stays in the foreground (so its pid is ours) without a debug log.
        self.proc = subprocess.Popen(
            ["setpriv", "--pdeathsig", "KILL", "--", SLAPD, "-f", self.conf, "-h", urls, "-d", "0"],
            stdout=log, stderr=log)
        log.close()
        deadline = time.time() + 20
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("slapd exited with %s: %s" % (self.proc.returncode, self.log()))
            if os.path.exists(self.socket):
                try:
                    with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                        return
                except OSError:
                    pass
            time.sleep(0.05)
        raise RuntimeError("slapd did not listen: " + self.log())

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None
        if os.path.exists(self.socket):
            os.unlink(self.socket)

    def pause(self):
        """Stops slapd answering while its sockets stay open (SIGSTOP)."""
        self.proc.send_signal(signal.SIGSTOP)

    def resume(self):
        self.proc.send_signal(signal.SIGCONT)

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            self.resume()
        self.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def log(self):
        try:
            with open(os.path.join(self.tmp, "slapd.log"), errors="replace") as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    # --- content -------------------------------------------------------
    def _ldap(self, tool, suffix, ldif):
        _run(tool, "-x", "-H", self.ldapi_url(), "-D", "cn=root," + suffix,
             "-w", self.root_password, input=ldif.encode())

    def add(self, suffix, entries):
        self._ldap("ldapadd", suffix, "".join(_ldif_entry(dn, a) for dn, a in entries))

    def modify(self, suffix, dn, change, attribute, value):
        """change: add, delete or replace one value of one attribute."""
        ldif = "dn:: %s\nchangetype: modify\n%s: %s\n%s:: %s\n-\n" % (
            base64.b64encode(dn.encode()).decode(), change, attribute, attribute,
            base64.b64encode(value.encode()).decode())
        self._ldap("ldapmodify", suffix, ldif)

    def _password(self, name):
        self.passwords[name] = secrets.token_urlsafe(12)
        return self.passwords[name]

    def corp_user_dn(self, name):
        return "cn=%s,ou=users,%s" % (_dn_value(name), CORP)

    def plain_user_dn(self, name):
        return "uid=%s,ou=people,%s" % (_dn_value(name), PLAIN)

    def _load(self):
        # Every name the tests sign in with, in both trees; the odd ones
        # (filter and DN metacharacters, non-ASCII) sit in the admin groups.
        odd = ["we*ird", "par)(en", "back\\slash", "Jos\u00e9", "a,b+c"]
        self.odd_names = odd
        ou = lambda name, suffix: ("ou=%s,%s" % (name, suffix),  # noqa: E731
                                   [("objectClass", "organizationalUnit"), ("ou", name)])
        corp = [(CORP, [("objectClass", ["dcObject", "organization"]), ("dc", "corp"),
                        ("o", "Corp")]),
                ou("users", CORP), ou("groups", CORP), ou("services", CORP),
                ("cn=svc-ls,ou=services," + CORP,
                 [("objectClass", "inetOrgPerson"), ("cn", "svc-ls"), ("sn", "svc"),
                  ("userPassword", self.service_password)])]
        for name in ["aadmin", "vviewer", "ooutsider", "nnested"] + odd:
            corp.append((self.corp_user_dn(name),
                         [("objectClass", ["inetOrgPerson", "lsTestAdAccount"]), ("cn", name),
                          ("sn", "x"), ("sAMAccountName", name),
                          ("userPrincipalName", name + "@corp.test"),
                          ("userPassword", self._password("corp:" + name))]))
        # Groups are added inner first, so that the overlay gives the inner
        # groups their memberOf too.
        g = lambda cn, suffix: "cn=%s,ou=groups,%s" % (cn, suffix)  # noqa: E731
        corp += [
            # A group keeps at least one member (groupOfNames): the test
            # can take aadmin out of it.
            (g("IT Operations", CORP), [("objectClass", "groupOfNames"), ("cn", "IT Operations"),
                                        ("member", [self.corp_user_dn("aadmin"),
                                                    "cn=vacancy,ou=groups," + CORP])]),
            (g("Night Shift", CORP), [("objectClass", "groupOfNames"), ("cn", "Night Shift"),
                                      ("member", [self.corp_user_dn("nnested")])]),
            # Night Shift is two levels below the admin group.
            (g("Support", CORP), [("objectClass", "groupOfNames"), ("cn", "Support"),
                                  ("member", [g("Night Shift", CORP)])]),
            (g("License Admins", CORP),
             [("objectClass", "groupOfNames"), ("cn", "License Admins"),
              ("member", [g("IT Operations", CORP), g("Support", CORP)] +
               [self.corp_user_dn(n) for n in odd])]),
            (g("License Viewers", CORP), [("objectClass", "groupOfNames"),
                                          ("cn", "License Viewers"),
                                          ("member", [self.corp_user_dn("vviewer")])]),
            (g("Staff", CORP), [("objectClass", "groupOfNames"), ("cn", "Staff"),
                                ("member", [self.corp_user_dn("ooutsider")])]),
        ]
        self.add(CORP, corp)
        self.corp_admin_group, self.corp_viewer_group = g("License Admins", CORP), \
            g("License Viewers", CORP)
        self.corp_service_dn = "cn=svc-ls,ou=services," + CORP

        plain = [(PLAIN, [("objectClass", ["dcObject", "organization"]), ("dc", "plain"),
                          ("o", "Plain")]),
                 ou("people", PLAIN), ou("groups", PLAIN)]
        for name in ["alice", "victor", "oscar"] + odd:
            plain.append((self.plain_user_dn(name),
                          [("objectClass", "inetOrgPerson"), ("uid", name), ("cn", name),
                           ("sn", "x"), ("userPassword", self._password("plain:" + name))]))
        plain += [
            (g("ops", PLAIN), [("objectClass", "groupOfNames"), ("cn", "ops"),
                               ("member", [self.plain_user_dn("alice")])]),
            (g("console-admins", PLAIN),
             [("objectClass", "groupOfNames"), ("cn", "console-admins"),
              ("member", [g("ops", PLAIN)] + [self.plain_user_dn(n) for n in odd])]),
            (g("console-viewers", PLAIN), [("objectClass", "groupOfNames"),
                                           ("cn", "console-viewers"),
                                           ("member", [self.plain_user_dn("victor")])]),
        ]
        self.add(PLAIN, plain)
        self.plain_admin_group, self.plain_viewer_group = g("console-admins", PLAIN), \
            g("console-viewers", PLAIN)
