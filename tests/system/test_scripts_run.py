"""scripts/run as a developer uses it: the port from LS_PORT, and a start-up
the server refuses reported with the event log's words and a failing exit."""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from lsharness import free_port

CHECKOUT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
RUN = os.path.join(CHECKOUT, "scripts", "run")
BUILT = os.path.join(CHECKOUT, "build", "bin", "lsserver")


@unittest.skipUnless(os.path.exists(BUILT), "scripts/run runs build/bin of the checkout")
class ScriptsRunTest(unittest.TestCase):
    def setUp(self):
        self.var = tempfile.mkdtemp(prefix="lsrun-")
        self.tracked = open(os.path.join(CHECKOUT, "Settings", "port.ini"), "rb").read()
        self.built = open(os.path.join(CHECKOUT, "build", "bin", "Settings", "port.ini"), "rb").read()

    def tearDown(self):
        shutil.rmtree(self.var, ignore_errors=True)
        # Neither port file was touched.
        self.assertEqual(open(os.path.join(CHECKOUT, "Settings", "port.ini"), "rb").read(), self.tracked)
        self.assertEqual(open(os.path.join(CHECKOUT, "build", "bin", "Settings", "port.ini"), "rb").read(),
                         self.built)

    def start(self, port_text):
        env = dict(os.environ, LS_PORT=port_text, LS_VAR_DIR=self.var, LC_ALL="C")
        env.pop("NOTIFY_SOCKET", None)
        return subprocess.Popen([RUN, "--no-build"], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)

    def finish(self, proc, timeout=60):
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            out, err = proc.communicate()
            self.fail("scripts/run did not end: %s %s" % (out, err))
        return proc.returncode, out.decode(), err.decode()

    def test_serves_on_the_port_of_ls_port_and_stops_on_ctrl_c(self):
        port = free_port()
        proc = self.start(str(port))
        lines = []
        while len(lines) < 10:
            lines.append(proc.stdout.readline().decode())
            if "serving on" in lines[-1] or not lines[-1]:
                break
        self.assertIn("serving on http://localhost:%d/" % port, lines[-1], lines)
        with socket.create_connection(("127.0.0.1", port), timeout=5):
            pass
        os.killpg(proc.pid, signal.SIGINT)
        code, _, err = self.finish(proc)
        self.assertEqual(code, 0, err)

    def test_a_refused_start_is_reported_and_fails(self):
        holder = socket.socket()
        holder.bind(("0.0.0.0", 0))
        holder.listen(1)
        busy = holder.getsockname()[1]
        try:
            cases = [("trailing line break", "%d\n" % free_port(), "is not a valid integer value"),
                     ("port in use", str(busy),
                      "Could not bind socket. Address and port are already in use.")]
            for label, text, message in cases:
                with self.subTest(label):
                    code, out, err = self.finish(self.start(text))
                    self.assertNotEqual(code, 0)
                    self.assertNotIn("serving on", out)
                    self.assertIn(message, err)
        finally:
            holder.close()


if __name__ == "__main__":
    unittest.main()
