"""lsserver under a service manager: the test plays systemd. It opens the
notification socket, starts the executable with NOTIFY_SOCKET pointing at it,
waits for READY=1, uses the server, then stops it with `lsserver -STOP`."""
import os
import signal
import socket
import subprocess
import time
import unittest

import lsharness


class ServiceManager(unittest.TestCase):
    def setUp(self):
        self.srv = lsharness.Server(with_db=False, start=False)
        self.exe = os.path.join(self.srv.bin, "lsserver")
        self.sock_path = os.path.join(self.srv.tmp, "notify.sock")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.sock_path)
        self.proc = None
        self.others = []
        r = self.lsserver("-INSTALL", "-SILENT")
        self.assertEqual(r.returncode, 0)

    def tearDown(self):
        for p in [self.proc] + self.others:
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()
        if self.proc is not None:
            self.proc.stdout.close()
            self.proc.stderr.close()
        self.sock.close()
        self.srv.close()

    def lsserver(self, *args):
        return subprocess.run([self.exe, *args], env=self.srv.env, capture_output=True,
                              timeout=120)

    def run_path(self, ext):
        return os.path.join(self.srv.root, "run", "LSSERVER32." + ext)

    def read_unit(self):
        with open(os.path.join(self.srv.root, "etc", "systemd", "system",
                               "LSSERVER32.service")) as f:
            return f.read()

    def status(self):
        with open(self.run_path("status")) as f:
            return dict(line.split("=", 1) for line in f.read().splitlines())

    def start_service(self):
        env = dict(self.srv.env, NOTIFY_SOCKET=self.sock_path)
        self.proc = subprocess.Popen([self.exe], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        return self.notifications_until("READY=1")

    def notifications_until(self, wanted, timeout=30):
        """The notifications received until one holds `wanted`, each a dict."""
        got = []
        deadline = time.time() + timeout
        while time.time() < deadline:
            self.sock.settimeout(max(0.1, deadline - time.time()))
            try:
                data = self.sock.recv(4096).decode()
            except socket.timeout:
                break
            got.append(dict(line.split("=", 1) for line in data.split("\n") if line))
            if wanted in data.split("\n"):
                return got
        self.fail("no %s from the service; got %r" % (wanted, got))

    def port_free(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("0.0.0.0", self.srv.port))
                return True
            except OSError:
                return False

    def test_start_serve_and_stop(self):
        for stop_args in (("-STOP",), ("/install", "/stop")):
            with self.subTest(stop_args=stop_args):
                unit = self.read_unit()
                started = self.start_service()
                self.assertEqual(started[0]["STATUS"], "Start pending")
                self.assertEqual(started[-1].get("STATUS"), "Running")
                with open(self.run_path("pid")) as f:
                    self.assertEqual(f.read().strip(), str(self.proc.pid))
                self.assertEqual(self.status(),
                                 {"state": "running", "checkpoint": "0", "wait_hint": "5000"})
                r = self.srv.get("/login.html")
                self.assertEqual(r.status, 200)
                self.assertFalse(self.port_free())

                r = self.lsserver(*stop_args)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
                # -STOP returns once the service reports stopped: the process is
                # on its way out and the port is already released.
                self.assertEqual(self.proc.wait(timeout=20), 0)
                stopping = self.notifications_until("STATUS=Stopped", timeout=5)
                self.assertEqual(stopping[0].get("STOPPING"), "1")
                self.assertEqual(stopping[0]["STATUS"], "Stop pending")
                self.assertEqual(self.status()["state"], "stopped")
                self.assertFalse(os.path.exists(self.run_path("pid")))
                self.assertTrue(self.port_free())
                # The /install beside /stop installed nothing anew.
                self.assertEqual(self.read_unit(), unit)
                self.assertEqual(
                    [e for e in self.srv.event_log() if e[2] == "Success"][1:], [])
                self.proc.stdout.close()
                self.proc.stderr.close()
                self.proc = None

    def test_sigterm_from_the_manager(self):
        self.start_service()
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=20), 0)
        self.notifications_until("STATUS=Stopped", timeout=5)
        self.assertTrue(self.port_free())

    def test_stale_pid_file_is_not_signalled(self):
        # A process that is not this service holds the recorded pid (a crash
        # and pid reuse): -STOP must neither signal it nor wait for it.
        other = subprocess.Popen(["sleep", "60"])
        self.others.append(other)
        os.makedirs(os.path.join(self.srv.root, "run"), exist_ok=True)
        with open(self.run_path("pid"), "w") as f:
            f.write("%d\n" % other.pid)
        with open(self.run_path("status"), "w") as f:
            f.write("state=running\ncheckpoint=0\nwait_hint=5000\n")
        # Taken for running, it would be polled for ever: the time-out would end the test.
        r = subprocess.run([self.exe, "-STOP"], env=self.srv.env, capture_output=True,
                           timeout=30)
        self.assertEqual(r.returncode, 0)
        self.assertIsNone(other.poll())


if __name__ == "__main__":
    unittest.main()
