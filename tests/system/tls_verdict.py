"""testssl.sh's verdict on an HTTPS port: the checks the Linux listener's test
and the Windows build's test under Wine share (both must find nothing weak)."""
import json
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import warnings

TESTSSL = shutil.which("testssl") or shutil.which("testssl.sh")

# testssl.sh 3.0 rates a server that leaves the cipher choice to the client
# as HIGH; Mozilla's "intermediate" does so on purpose (every cipher offered
# is strong, and the client knows whether it has AES in hardware). It rates
# no protocol or cipher.
ALLOWED = {"cipher_order"}
# Findings about testssl.sh's own openssl, not about the server: Debian's
# openssl comes without the GOST engine.
SCANNER = {"engine_problem"}


def check_no_weak_protocol_or_cipher(test, port):
    """Runs testssl.sh against 127.0.0.1:port; fails `test` on any finding."""
    out = tempfile.mkdtemp(prefix="testssl-")
    test.addCleanup(shutil.rmtree, out, True)
    report = os.path.join(out, "report.json")
    # Protocols, cipher categories, forward secrecy, server preferences,
    # every cipher per protocol, renegotiation and compression (CRIME).
    r = subprocess.run(
        [TESTSSL, "--quiet", "--warnings", "off", "--color", "0", "--ip", "one", "--fast",
         "-p", "-s", "-f", "-P", "-E", "-R", "-C", "--jsonfile", report,
         "127.0.0.1:%d" % port],
        capture_output=True, timeout=240, cwd=out)
    test.assertTrue(os.path.exists(report), r.stdout.decode(errors="replace")[-2000:])
    with open(report) as f:
        findings = json.load(f)
    by_id = {}
    for f in findings:
        by_id.setdefault(f["id"], []).append(f)
    rated = [(f["id"], f["severity"], f["finding"]) for f in findings
             if f["severity"] in ("LOW", "MEDIUM", "HIGH", "CRITICAL", "WARN", "FATAL")
             and f["id"] not in ALLOWED | SCANNER]
    test.assertEqual(rated, [])
    for protocol in ("SSLv2", "SSLv3", "TLS1", "TLS1_1"):
        test.assertEqual(by_id[protocol][0]["finding"], "not offered", protocol)
    for protocol in ("TLS1_2", "TLS1_3"):
        test.assertTrue(by_id[protocol][0]["finding"].startswith("offered"), protocol)
    for category in ("NULL", "aNULL", "EXPORT", "LOW", "3DES_IDEA", "AVERAGE"):
        test.assertEqual(by_id["cipherlist_" + category][0]["finding"], "not offered", category)
    test.assertEqual(by_id["CRIME_TLS"][0]["severity"], "OK")
    test.assertEqual(by_id["secure_client_renego"][0]["severity"], "OK")
    ciphers = [f["finding"] for k, v in by_id.items() if k.startswith("cipher-tls") for f in v]
    test.assertTrue(ciphers)
    for c in ciphers:
        test.assertRegex(c, r"TLS 1\.[23] .*(GCM|CHACHA20)", c)
    return by_id


def accepted_ciphers(port):
    """What a server on 127.0.0.1:port agrees to: the TLS 1.2 ciphers among
    all this client's OpenSSL knows (one handshake each), and the TLS 1.3
    suite it picks for this client, to compare two servers by."""
    probe = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    probe.set_ciphers("ALL:@SECLEVEL=0")
    names = sorted({c["name"] for c in probe.get_ciphers() if c["protocol"] != "TLSv1.3"})

    def handshake(version, cipher=None):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            ctx.minimum_version = ctx.maximum_version = version
            if cipher:
                ctx.set_ciphers(cipher + ":@SECLEVEL=0")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                with ctx.wrap_socket(s) as t:
                    return t.cipher()[0]
        except (ssl.SSLError, OSError):
            return None

    tls12 = {name for name in names if handshake(ssl.TLSVersion.TLSv1_2, name)}
    return tls12, handshake(ssl.TLSVersion.TLSv1_3)
