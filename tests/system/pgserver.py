"""A throw-away PostgreSQL server for the tests: Debian's initdb and postgres
into a temporary folder, listening on a free port of 127.0.0.1 (and a socket in
that folder), password authentication, run as an unprivileged account (the
system account "ls-pgtest", created when the tests run as root, since
PostgreSQL refuses to run as root).

start(primary=other) makes a streaming replica of another such server
(pg_basebackup -R), which promote() turns into a primary.

Nothing is left running: postgres gets SIGQUIT when the process that started
it dies (setpriv --pdeathsig), and stop() ends it and removes the folder.

As a program (the C++ storage tests use it): starts a server, prints its
connection string on one line, and stops it when standard input closes.
"""
import glob
import os
import pwd
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from lsharness import free_port

ACCOUNT = "ls-pgtest"


def pg_bin():
    """The folder of Debian's PostgreSQL server binaries (newest version)."""
    if os.environ.get("LS_PG_BIN"):
        return os.environ["LS_PG_BIN"]
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/postgres"),
                   key=lambda p: int(p.split("/")[4]) if p.split("/")[4].isdigit() else 0)
    return os.path.dirname(found[-1]) if found else None


def available():
    b = pg_bin()
    return bool(b) and os.path.exists(os.path.join(b, "initdb")) and shutil.which("setpriv")


def _account():
    """(uid, gid) to run postgres as; creates the system account as root."""
    if os.geteuid() != 0:
        return None
    try:
        p = pwd.getpwnam(ACCOUNT)
    except KeyError:
        subprocess.run(["useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent",
                        "--shell", "/usr/sbin/nologin", ACCOUNT], check=True,
                       capture_output=True)
        p = pwd.getpwnam(ACCOUNT)
    return p.pw_uid, p.pw_gid


class PgServer:
    def __init__(self):
        self.bin = pg_bin()
        if not self.bin:
            raise RuntimeError("no PostgreSQL server binaries under /usr/lib/postgresql")
        self.password = secrets.token_hex(12)
        self.user = "lstest"
        self.port = None
        self.proc = None
        self.dir = tempfile.mkdtemp(prefix="ls-pg-")

    def _as_account(self, argv, pdeathsig=False):
        prefix = ["setpriv"]
        acct = _account()
        if acct:
            prefix += ["--reuid=%d" % acct[0], "--regid=%d" % acct[1], "--clear-groups"]
        if pdeathsig:
            prefix += ["--pdeathsig", "SIGQUIT"]
        return prefix + argv

    def start(self, primary=None):
        """primary: a running PgServer whose streaming replica (a hot standby)
        this one becomes, copied with pg_basebackup -R, with its account and
        password."""
        acct = _account()
        self.data = data = os.path.join(self.dir, "data")
        env = dict(os.environ, LC_ALL="C.UTF-8")
        if acct:
            os.chown(self.dir, *acct)
        if primary is not None:
            self.user, self.password = primary.user, primary.password
            # The connection string, password included, becomes the replica's
            # primary_conninfo. initdb's pg_hba.conf lets replication in from
            # 127.0.0.1.
            r = subprocess.run(self._as_account([
                os.path.join(self.bin, "pg_basebackup"), "-D", data, "-R", "-X", "stream",
                "-c", "fast", "--no-sync", "-d", primary.conninfo()]),
                capture_output=True, env=env, timeout=120)
            if r.returncode != 0:
                raise RuntimeError("pg_basebackup failed: %s" % r.stderr.decode(errors="replace"))
        else:
            pwfile = os.path.join(self.dir, "pw")
            with open(pwfile, "w") as f:
                f.write(self.password + "\n")
            os.chmod(pwfile, 0o600)
            if acct:
                os.chown(pwfile, *acct)
            r = subprocess.run(self._as_account([
                os.path.join(self.bin, "initdb"), "-D", data, "-U", self.user,
                "--auth=scram-sha-256", "--pwfile=" + pwfile, "-E", "UTF8",
                "--locale=C.UTF-8", "--no-sync"]), capture_output=True, env=env, timeout=120)
            if r.returncode != 0:
                raise RuntimeError("initdb failed: %s" % r.stderr.decode(errors="replace"))
            os.remove(pwfile)
        for attempt in range(5):
            self.port = free_port()
            self.log = open(os.path.join(self.dir, "postgres.log"), "ab")
            # Durability is not under test; the server may lose it all. The
            # benchmark (LS_PG_DURABLE=1) keeps PostgreSQL's durable defaults.
            fast = [] if os.environ.get("LS_PG_DURABLE") == "1" else [
                "-c", "fsync=off", "-c", "synchronous_commit=off", "-c", "full_page_writes=off"]
            self.proc = subprocess.Popen(self._as_account([
                os.path.join(self.bin, "postgres"), "-D", data, "-h", "127.0.0.1",
                "-p", str(self.port), "-k", self.dir, *fast,
                "-c", "max_connections=200"], pdeathsig=True),
                stdout=self.log, stderr=subprocess.STDOUT, env=env, start_new_session=True)
            if self._wait_ready():
                return self
            self._end()
        raise RuntimeError("postgres did not start: %s" % self.log_text())

    def _wait_ready(self, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                return False
            r = subprocess.run([os.path.join(self.bin, "pg_isready"), "-q", "-h", "127.0.0.1",
                                "-p", str(self.port)], capture_output=True)
            if r.returncode == 0:
                return True
            time.sleep(0.1)
        return False

    def log_text(self):
        try:
            with open(os.path.join(self.dir, "postgres.log"), errors="replace") as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    def conninfo(self, dbname="postgres"):
        return "host=127.0.0.1 port=%d dbname=%s user=%s password=%s" % (
            self.port, dbname, self.user, self.password)

    def psql(self, sql, dbname="postgres"):
        """Runs SQL; returns the rows as lists of text ('' for NULL)."""
        r = subprocess.run([os.path.join(self.bin, "psql"), "-X", "-q", "-A", "-t", "-F", "\t",
                            "-v", "ON_ERROR_STOP=1", "-d", self.conninfo(dbname), "-c", sql],
                           capture_output=True, timeout=120)
        if r.returncode != 0:
            raise RuntimeError("psql failed: %s" % r.stderr.decode(errors="replace"))
        out = r.stdout.decode()
        return [line.split("\t") for line in out.splitlines() if line != ""]

    def create_database(self, name):
        self.psql('CREATE DATABASE "%s"' % name)
        return self.conninfo(name)

    def _end(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                # SIGINT: fast shutdown; the clients are ended, nothing waits.
                self.proc.send_signal(signal.SIGINT)
                try:
                    self.proc.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                    self.proc.wait()
            self.proc = None
        if getattr(self, "log", None):
            self.log.close()
            self.log = None

    def shutdown(self):
        """Stops the server (fast shutdown: sessions are ended, a replica gets
        every committed transaction first) and keeps its folder."""
        self._end()

    def promote(self):
        """Makes a replica the primary (pg_ctl promote), waiting until it takes writes."""
        r = subprocess.run(self._as_account([
            os.path.join(self.bin, "pg_ctl"), "promote", "-w", "-t", "60", "-D", self.data]),
            capture_output=True, timeout=120)
        if r.returncode != 0:
            raise RuntimeError("pg_ctl promote failed: %s" % r.stderr.decode(errors="replace"))

    def stop(self):
        self._end()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def main():
    server = PgServer()
    try:
        signal.signal(signal.SIGTERM, lambda *a: sys.exit(1))
        server.start()
        sys.stdout.write(server.conninfo() + "\n")
        sys.stdout.flush()
        # Runs until the test program closes our input (or dies).
        sys.stdin.read()
    finally:
        server.stop()


if __name__ == "__main__":
    main()
