"""testssl.sh's verdict on the HTTPS listener: no weak protocol or cipher."""
import unittest

import tls_verdict
from httpslib import https_server

TESTSSL = tls_verdict.TESTSSL


@unittest.skipUnless(TESTSSL, "testssl.sh (Debian's testssl.sh package) is not installed")
class TestsslVerdict(unittest.TestCase):
    def test_no_weak_protocol_or_cipher(self):
        srv = https_server()
        self.addCleanup(srv.close)
        tls_verdict.check_no_weak_protocol_or_cipher(self, srv.https_port)


if __name__ == "__main__":
    unittest.main()
