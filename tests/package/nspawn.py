"""A Debian root for systemd-nspawn, made once with debootstrap and kept
between runs on the same machine, and a throw-away container booted from it
with a real systemd as its PID 1, without network (--private-network) and
without registering with the host (--register=no). systemd is only ever
booted inside that container's own root.

Throw-away: --volatile=overlay mounts the cached root read-only under a
tmpfs that takes every write, so nothing of a run reaches the cache. It does
what --ephemeral does without copying the whole root at each boot and
deleting it again at the end (half a minute on a slow shared disk, and a
killed run left the copy behind)."""
import ctypes
import fcntl
import hashlib
import os
import re
import shutil
import signal
import subprocess
import time

SUITE = "bookworm"
# What the container needs beyond minbase: systemd to boot, the libraries the
# package depends on (installed offline with dpkg -i), sqlite3 to read the
# database from inside.
PACKAGES = ["systemd", "systemd-sysv", "dbus", "adduser", "init-system-helpers",
            "libbz2-1.0", "libsqlite3-0", "libicu72", "libssl3", "libsystemd0", "libodbc2",
            "libldap-2.5-0", "libcurl4",
            "sqlite3", "procps"]
CACHE = os.environ.get("LS_CONTAINER_CACHE", "/var/cache/lsserver-test")


def _mirror():
    """The machine's own Debian mirror, from its apt sources."""
    candidates = ["/etc/apt/sources.list.d/debian.sources", "/etc/apt/sources.list"]
    for path in candidates:
        try:
            with open(path) as f:
                text = f.read()
        except OSError:
            continue
        for m in re.finditer(r"^\s*URIs:\s*(\S+)", text, re.M):
            if "security" not in m.group(1):
                return m.group(1)
        for m in re.finditer(r"^\s*deb\s+(?:\[[^\]]*\]\s+)?(\S+)\s+" + SUITE + r"\s", text, re.M):
            return m.group(1)
    return "http://deb.debian.org/debian"


def root_dir():
    key = hashlib.sha256((SUITE + " " + " ".join(PACKAGES)).encode()).hexdigest()[:12]
    return os.path.join(CACHE, "root-" + SUITE + "-" + key)


def _remove_stale_copies(max_age=2 * 3600):
    """Throw-away copies that nspawn could not remove (a killed run). Its lock
    file is made at boot and never touched again; no run lasts two hours."""
    now = time.time()
    for name in os.listdir(CACHE):
        if not (name.startswith(".#.#machine.") and name.endswith(".lck")):
            continue
        lck = os.path.join(CACHE, name)
        try:
            if now - os.stat(lck).st_mtime < max_age:
                continue
        except OSError:
            continue
        shutil.rmtree(os.path.join(CACHE, name[2:-4]), ignore_errors=True)
        try:
            os.remove(lck)
        except OSError:
            pass


def ensure_root(log=print):
    """The cached root, made when it is missing (a few minutes on a fresh
    machine). A lock keeps two test runs from building it at once. Roots for
    another package list are left alone: another checkout on this machine
    may be using one."""
    os.makedirs(CACHE, mode=0o700, exist_ok=True)
    root = root_dir()
    ready = os.path.join(root, ".lsserver-test-ready")
    with open(os.path.join(CACHE, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        _remove_stale_copies()
        if os.path.exists(ready):
            return root
        # Only a root that never got its stamp (a killed build) is in the way.
        shutil.rmtree(root, ignore_errors=True)
        tmp = os.path.join(CACHE, ".build-" + os.path.basename(root))
        shutil.rmtree(tmp, ignore_errors=True)
        log("container: debootstrap %s into %s (once per machine)" % (SUITE, root))
        started = time.time()
        subprocess.run(["debootstrap", "--variant=minbase", "--include=" + ",".join(PACKAGES),
                        SUITE, tmp, _mirror()], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["chroot", tmp, "apt-get", "clean"], check=True)
        with open(os.path.join(tmp, os.path.basename(ready)), "w") as f:
            f.write("%s\n" % " ".join(PACKAGES))
        os.rename(tmp, root)
        log("container: root ready in %.0f s" % (time.time() - started))
        return root


def _end_with_parent():
    """In the nspawn child: SIGTERM (an orderly power-off of the container)
    when the test process dies, killed by a time-out say, so that no
    container outlives its test."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


class Container:
    """One booted throw-away container. binds: {host_dir: container_dir},
    read-only."""

    def __init__(self, root, binds=None, boot_timeout=120):
        self.root = root
        cmd = ["systemd-nspawn", "-q", "--register=no", "--keep-unit",
               "--private-network", "--console=pipe", "--volatile=overlay", "-D", root]
        for host, inside in (binds or {}).items():
            cmd.append("--bind-ro=%s:%s" % (host, inside))
        cmd.append("-b")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, preexec_fn=_end_with_parent)
        self.pid = None
        try:
            self._wait_booted(boot_timeout)
        except Exception:
            self.close()
            raise

    def _find_pid1(self):
        """The container's systemd: the nspawn process's child once it runs
        systemd (before that the child is nspawn's own helper)."""
        out = subprocess.run(["ps", "--ppid", str(self.proc.pid), "-o", "pid=,comm="],
                             capture_output=True, text=True).stdout.split("\n")
        for line in out:
            parts = line.split()
            if len(parts) == 2 and parts[1] == "systemd":
                return int(parts[0])
        return None

    def _wait_booted(self, timeout):
        deadline = time.time() + timeout
        state = ""
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError("systemd-nspawn ended: " + self.proc.stderr.read().decode())
            self.pid = self.pid or self._find_pid1()
            if self.pid is not None:
                state = self.run("systemctl", "is-system-running", check=False).stdout.strip()
                if state in ("running", "degraded"):
                    return
            if time.time() > deadline:
                raise RuntimeError("the container did not finish booting: %r" % state)
            time.sleep(0.3)

    def run(self, *args, check=True, input=None, timeout=120):
        """A command inside the container (all its namespaces, its root)."""
        r = subprocess.run(["nsenter", "-t", str(self.pid), "-a", *args], input=input,
                           capture_output=True, text=True, timeout=timeout)
        if check and r.returncode != 0:
            raise AssertionError("%s failed (%d):\n%s%s" % (" ".join(args), r.returncode,
                                                            r.stdout, r.stderr))
        return r

    def sh(self, script, check=True, timeout=120):
        return self.run("sh", "-c", script, check=check, timeout=timeout)

    def run_in_netns(self, *args, timeout=60):
        """A host program inside the container's network only (its 127.0.0.1)."""
        return subprocess.run(["nsenter", "-t", str(self.pid), "-n", *args],
                              capture_output=True, text=True, timeout=timeout)

    def close(self):
        """Powers the container off and waits for nspawn to end."""
        if self.proc.poll() is None:
            # SIGTERM makes nspawn ask the container's systemd to power off.
            self.proc.terminate()
            try:
                self.proc.wait(timeout=240)
            except subprocess.TimeoutExpired:
                # Killing the container's PID 1 ends everything inside it, and
                # nspawn still cleans up; only then nspawn itself.
                if self.pid is not None:
                    try:
                        os.kill(self.pid, signal.SIGKILL)
                    except OSError:
                        pass
                try:
                    self.proc.wait(timeout=120)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
        self.proc.stderr.close()
