"""Shared fixture of the black-box tests: a temporary copy of build/bin with
its own port file, system root and documents folder, the real lsserver -RUN on
a free port, plain HTTP over a real socket, and the real SQLite file."""
import hashlib
import http.client
import os
import random
import resource
import shutil
import socket
import sqlite3
import subprocess
import tempfile
import time
import urllib.parse

BIN_DIR = os.environ.get(
    "LS_BIN_DIR",
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "bin"))

ADMIN_PASSWORD = "secret"

# A load test's clients all come from 127.0.0.1, where in the field they are
# as many machines: the cap of connections per address is lifted for them.
MANY_CLIENTS_ENV = {"LS_HTTP_MAX_CONNECTIONS_PER_ADDRESS": "0"}


def wait_for(predicate, timeout=15.0):
    """The first true value of predicate() within timeout seconds, else its last value."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    return predicate()


def _ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(x) for x in f.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


def free_port():
    """A free port below the ephemeral range. A port the kernel hands out with
    bind(0) is one it also hands to outgoing connections, so another test's
    client socket can take it before the server binds; the server then runs
    without a listener (it keeps running after a failed bind) and the test
    waits in vain."""
    low, _ = _ephemeral_range()
    top = min(low, 65536)
    bottom = max(1024, top - 12000)
    for _ in range(200):
        port = random.randrange(bottom, top)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def can_connect(port):
    """Whether 127.0.0.1:port accepts a connection now."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def password_hash(password):
    return hashlib.md5(password.encode("cp1252", errors="replace")).hexdigest()


def _nocase(a, b):
    a, b = a.casefold(), b.casefold()
    return (a > b) - (a < b)


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # list of (name, value)
        self.body = body        # bytes

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def headers_named(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]

    @property
    def text(self):
        return self.body.decode("latin-1")

    def cookies(self):
        out = {}
        for v in self.headers_named("Set-Cookie"):
            pair = v.split(";", 1)[0]
            k, _, val = pair.partition("=")
            out[k.strip()] = val.strip()
        return out


def request_from(port, source, method, path, params=None, headers=None, cookies=None):
    """One request on a fresh connection from the given local address."""
    hdrs = dict(headers or {})
    body = None
    if params is not None:
        body = urllib.parse.urlencode(params).encode()
        hdrs["Content-Type"] = "application/x-www-form-urlencoded"
    if cookies:
        hdrs["Cookie"] = "; ".join("%s=%s" % kv for kv in cookies.items())
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=(source, 0))
    try:
        conn.request(method, path, body=body, headers=hdrs)
        r = conn.getresponse()
        return Response(r.status, r.getheaders(), r.read())
    finally:
        conn.close()


class Server:
    """One server installation in a temporary folder.

    with_db: create the database with lsctl init-db (admin/secret) first.
    port_text: the exact content of Settings/port.ini (default: a free port).
    prefix: the start of the temporary folder's name (the executable's path).
    nofile: (soft, hard) open-file limit the server starts with.
    """

    def __init__(self, with_db=True, port_text=None, env=None, start=True, command_prefix=(),
                 prefix="lstest-", nofile=None):
        self.tmp = tempfile.mkdtemp(prefix=prefix)
        self.bin = os.path.join(self.tmp, "bin")
        os.makedirs(self.bin)
        for name in ("lsserver", "lsctl"):
            shutil.copy2(os.path.join(BIN_DIR, name), self.bin)
        shutil.copytree(os.path.join(BIN_DIR, "HTML"), os.path.join(self.bin, "HTML"))
        os.makedirs(os.path.join(self.bin, "Settings"))
        self.port = free_port()
        with open(os.path.join(self.bin, "Settings", "port.ini"), "w") as f:
            f.write(str(self.port) if port_text is None else port_text)
        self.docs = os.path.join(self.tmp, "documents")
        self.appdata = os.path.join(self.tmp, "appdata")
        self.root = os.path.join(self.tmp, "root")
        for d in (self.docs, self.appdata, self.root):
            os.makedirs(d)
        self.env = dict(os.environ)
        self.env.update({
            "LS_COMMON_DOCUMENTS": self.docs,
            "LS_COMMON_APPDATA": self.appdata,
            "LS_SYSTEM_ROOT": self.root,
            "LC_ALL": "C",
        })
        self.env.pop("NOTIFY_SOCKET", None)
        if env:
            self.env.update(env)
        self.db_path = os.path.join(self.docs, "Kestrix", "LicensingServer", "LS.db")
        self.proc = None
        # Put before the server's command line (e.g. nsenter into a network namespace).
        self.command_prefix = list(command_prefix)
        self.nofile = nofile
        if with_db:
            self.init_db()
        if start:
            self.start()

    # --- processes -------------------------------------------------------
    def lsctl(self, *args, input=None, check=True):
        return subprocess.run([os.path.join(self.bin, "lsctl"), *args], env=self.env,
                              input=input, capture_output=True, check=check, timeout=60)

    def lsserver(self, *args, timeout=60):
        return subprocess.run([os.path.join(self.bin, "lsserver"), *args], env=self.env,
                              capture_output=True, timeout=timeout)

    def init_db(self, user="admin", password=ADMIN_PASSWORD):
        self.lsctl("init-db", "--db", self.db_path, "--user", user, "--password", password)

    def start(self, wait=True):
        limit = None
        if self.nofile:
            limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, self.nofile)  # noqa: E731
        self.proc = subprocess.Popen([*self.command_prefix, os.path.join(self.bin, "lsserver"), "-RUN"],
                                     env=self.env, preexec_fn=limit,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if wait:
            self.wait_listening()

    def wait_listening(self, timeout=60):
        """Returns once the server answers /health: its port accepts before
        the database is opened and brought to the current schema, and /health
        answers only after that attempt has ended (200, or 503 with the
        database's problem when it has none)."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc is not None and self.proc.poll() is not None:
                raise RuntimeError("lsserver exited with %s: %s" % (
                    self.proc.returncode, self.proc.stderr.read().decode(errors="replace")))
            if self.health_status(timeout=max(0.5, min(10.0, deadline - time.time()))):
                return
            time.sleep(0.05)
        raise RuntimeError("lsserver did not answer /health on port %d within %d s"
                           % (self.port, timeout))

    def health_status(self, timeout=10.0):
        """The status of GET /health, None when the port does not answer it."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request("GET", "/health")
            r = conn.getresponse()
            r.read()
            return r.status
        except (OSError, http.client.HTTPException):
            return None
        finally:
            conn.close()

    def stop(self, timeout=20):
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        code = self.proc.returncode
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.proc = None
        return code

    def kill(self):
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait()
            self.proc.stdout.close()
            self.proc.stderr.close()
            self.proc = None

    def close(self):
        self.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def event_log(self):
        path = os.path.join(self.root, "var", "log", "lsserver", "Application.log")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8", errors="replace") as f:
            return [line.rstrip("\n").split("\t") for line in f]

    # --- HTTP ------------------------------------------------------------
    def request(self, method, path, params=None, body=None, headers=None, cookies=None,
                query=None):
        """One request on a fresh connection; redirects are not followed.
        params: dict or list of pairs sent as an urlencoded body (POST) ;
        query: dict or list of pairs appended to the path."""
        if query:
            path = path + ("&" if "?" in path else "?") + urllib.parse.urlencode(query)
        hdrs = dict(headers or {})
        if params is not None:
            body = urllib.parse.urlencode(params).encode()
            hdrs.setdefault("Content-Type", "application/x-www-form-urlencoded")
        if cookies:
            hdrs["Cookie"] = "; ".join("%s=%s" % kv for kv in cookies.items())
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            conn.request(method, path, body=body, headers=hdrs)
            r = conn.getresponse()
            data = r.read()
            return Response(r.status, r.getheaders(), data)
        finally:
            conn.close()

    def metric(self, sample, source="127.0.0.1"):
        """The value of one sample of /metrics ('name' or 'name{label="x"}'),
        asked from the given loopback address; None when it is absent."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30,
                                          source_address=(source, 0))
        try:
            conn.request("GET", "/metrics")
            text = conn.getresponse().read().decode()
        finally:
            conn.close()
        for row in text.splitlines():
            if row.startswith(sample + " "):
                return float(row.split()[-1])
        return None

    def settle_connections(self, count, source="127.0.0.2", timeout=15.0):
        """Waits until the server has count connections open besides the one
        that asks (earlier ones of the client may still be closing there)."""
        return wait_for(lambda: self.metric("lsserver_http_open_connections", source) == count + 1,
                        timeout=timeout)

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post(self, path, params=None, **kw):
        return self.request("POST", path, params=params or {}, **kw)

    def login(self, user="admin", password=ADMIN_PASSWORD):
        """Signs in and returns the cookies {LoginName, SessionToken}."""
        r = self.post("/login.html", {"username": user, "password": password})
        if r.status != 302 or r.header("Location") != "/index.html":
            raise AssertionError("sign-in failed: %s %s" % (r.status, r.header("Location")))
        c = r.cookies()
        return {"LoginName": c["LoginName"], "SessionToken": c["SessionToken"]}

    # --- database --------------------------------------------------------
    def db(self):
        con = sqlite3.connect(self.db_path, timeout=10)
        con.create_collation("LS_NOCASE", _nocase)
        con.row_factory = sqlite3.Row
        return con

    def query(self, sql, args=()):
        con = self.db()
        try:
            return [dict(r) for r in con.execute(sql, args).fetchall()]
        finally:
            con.close()

    def execute(self, sql, args=()):
        con = self.db()
        try:
            con.execute(sql, args)
            con.commit()
        finally:
            con.close()
