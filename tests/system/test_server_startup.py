"""Start-up of the server module: the port file, a port in use, a missing
database, and the foreground run's stop on a signal."""
import os
import signal
import socket
import unittest

from lsharness import Server, wait_for


def errors(srv):
    """Texts of the error entries in the event log, under lsserver's source."""
    return [e[5] for e in srv.event_log() if len(e) >= 6 and e[1] == "lsserver" and e[2] == "Error"]


def html_escape(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;"))


def listening(port):
    for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        with socket.socket(family, socket.SOCK_STREAM) as s:
            s.settimeout(1)
            try:
                s.connect((host, port))
                return True
            except OSError:
                pass
    return False


def open_files(pid):
    fd_dir = "/proc/%d/fd" % pid
    out = []
    for name in os.listdir(fd_dir):
        try:
            out.append(os.readlink(os.path.join(fd_dir, name)))
        except OSError:
            pass
    return out


def port_file(srv):
    return os.path.join(srv.bin, "Settings", "port.ini")


class PortFileTest(unittest.TestCase):
    def test_accepted_forms_listen_on_the_port(self):
        for label, form in [("leading blank", " {dec}"), ("dollar hex", "${hex}"),
                            ("0x hex", "0x{hex}"), ("plain", "{dec}")]:
            with self.subTest(label), Server(with_db=False, start=False) as srv:
                with open(port_file(srv), "w") as f:
                    f.write(form.format(dec=srv.port, hex="%X" % srv.port))
                srv.start()
                self.assertTrue(listening(srv.port))
                self.assertEqual(srv.get("/login.html").status, 200)

    def test_refused_contents_leave_the_service_running_without_a_listener(self):
        for label, content, message in [
                ("trailing line break", "{dec}\n", "'{dec}\\n' is not a valid integer value"),
                ("trailing blank", "{dec} ", "'{dec} ' is not a valid integer value"),
                ("empty", "", "'' is not a valid integer value"),
                ("out of range", "70000", "'70000' is not a valid port number (1 to 65535)"),
                ("missing file", None,
                 'Cannot open file "{file}". No such file or directory')]:
            with self.subTest(label), Server(with_db=True, start=False) as srv:
                if content is None:
                    os.remove(port_file(srv))
                else:
                    with open(port_file(srv), "w") as f:
                        f.write(content.format(dec=srv.port))
                srv.start(wait=False)
                logged = wait_for(lambda: errors(srv))
                self.assertEqual(logged, [message.format(dec=srv.port, file=port_file(srv))])
                self.assertIsNone(srv.proc.poll(), "the process must keep running")
                self.assertFalse(listening(srv.port))
                # Nothing after the port was attempted: no database connection.
                self.assertFalse(any(p.endswith("LS.db") for p in open_files(srv.proc.pid)))
                self.assertEqual(srv.stop(), 0)


class PortInUseTest(unittest.TestCase):
    def test_bind_failure_is_logged_and_the_database_not_connected(self):
        # The executable's path changes the heap layout, which once decided
        # whether a use after free on this path hung the start-up: try
        # several lengths (and the sanitizer build runs this too).
        cases = [("IPv4", socket.AF_INET, "0.0.0.0", "lstest-"),
                 ("IPv6", socket.AF_INET6, "::1", "lstest-")]
        cases += [("IPv4, path +%d" % n, socket.AF_INET, "0.0.0.0", "lstest-" + "p" * n + "-")
                  for n in (3, 17, 40, 90)]
        for label, family, host, prefix in cases:
            with self.subTest(label), Server(with_db=True, start=False, prefix=prefix) as srv:
                holder = socket.socket(family, socket.SOCK_STREAM)
                try:
                    holder.bind((host, srv.port))
                    holder.listen(1)
                    srv.start(wait=False)
                    logged = wait_for(lambda: errors(srv))
                    self.assertEqual(
                        logged, ["Could not bind socket. Address and port are already in use."])
                    self.assertIsNone(srv.proc.poll())
                    self.assertFalse(any(p.endswith("LS.db") for p in open_files(srv.proc.pid)))
                finally:
                    holder.close()
                self.assertEqual(srv.stop(), 0)

    def test_a_normal_start_holds_the_database_open(self):
        # The counterpart of the check above: the database file shows up in
        # the process's open files once connected.
        with Server(with_db=True) as srv:
            self.assertTrue(wait_for(lambda: any(p.endswith("LS.db") for p in open_files(srv.proc.pid))))
            self.assertEqual(errors(srv), [])


class MissingDatabaseTest(unittest.TestCase):
    def test_files_are_served_and_database_pages_fail_until_it_exists(self):
        with Server(with_db=False) as srv:
            logged = wait_for(lambda: errors(srv))
            self.assertEqual(len(logged), 1)
            message = logged[0]
            self.assertTrue(message)
            # The listener runs: the sign-in page and the public files.
            for document in ("/login.html", "/bootstrap/css/bootstrap.min.css", "/images/logo.png"):
                with self.subTest(document):
                    self.assertEqual(srv.get(document).status, 200)
            # The sign-in touches the database: the error reply with its message.
            r = srv.post("/login.html", {"username": "admin", "password": "secret"})
            self.assertEqual(r.status, 500)
            self.assertEqual(r.text, html_escape(message))
            # A database created later is used without a restart.
            srv.init_db()
            cookies = srv.login()
            self.assertEqual(srv.get("/index.html", cookies=cookies).status, 200)


class ForegroundRunTest(unittest.TestCase):
    def test_stops_on_sigint_and_sigterm_with_exit_code_0(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal.Signals(sig).name), Server(with_db=True) as srv:
                # A connection left open does not hold up the stop.
                idle = socket.create_connection(("127.0.0.1", srv.port))
                try:
                    srv.proc.send_signal(sig)
                    srv.proc.wait(timeout=15)
                    self.assertEqual(srv.proc.returncode, 0)
                    idle.settimeout(5)
                    try:
                        # Closed, or reset when it was still in the listen queue.
                        self.assertEqual(idle.recv(1), b"")
                    except ConnectionResetError:
                        pass
                finally:
                    idle.close()
                self.assertFalse(listening(srv.port))


if __name__ == "__main__":
    unittest.main()
