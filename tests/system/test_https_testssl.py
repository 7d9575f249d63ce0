"""testssl.sh's verdict on the HTTPS listener: no weak protocol or cipher."""
import http.client
import os
import shutil
import socket
import ssl
import stat
import subprocess
import time
import unittest
import warnings
import lsharness
import tls_verdict
from lsharness import Server, can_connect, free_port, wait_for
from httpslib import (certificate_names, client_context, errors, forced_version_context,
                      https_request, https_server, read, settings_dir, write_settings)


@unittest.skipUnless(TESTSSL, "testssl.sh (Debian's testssl.sh package) is not installed")
class TestsslVerdict(unittest.TestCase):
    def test_no_weak_protocol_or_cipher(self):
        srv = https_server()
        self.addCleanup(srv.close)
        tls_verdict.check_no_weak_protocol_or_cipher(self, srv.https_port)


if __name__ == "__main__":
    unittest.main()
