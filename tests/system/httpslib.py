"""What the HTTPS tests share: a server with a certificate from
make-certificate on an [https] port, a client that trusts it, and one request
over it."""
import http.client
import os
import ssl
import warnings

import lsharness
import tls_verdict
from lsharness import Server, can_connect, free_port, wait_for

TESTSSL = tls_verdict.TESTSSL


def errors(srv):
    return [e[5] for e in srv.event_log() if len(e) >= 6 and e[2] == "Error"]


def settings_dir(srv):
    return os.path.join(srv.bin, "Settings")


def write_settings(srv, text):
    with open(os.path.join(settings_dir(srv), "lsserver.ini"), "w") as f:
        f.write(text)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def certificate_names(path):
    """The subject alternative names of a PEM certificate, as (kind, value)."""
    return ssl._ssl._test_decode_cert(path).get("subjectAltName", ())


def https_server(env=None, extra_settings=""):
    """A server with a certificate from make-certificate and [https] port set."""
    srv = Server(start=False, env=env)
    srv.lsctl("make-certificate")
    srv.https_port = free_port()
    write_settings(srv, "[https]\nport = %d\n%s" % (srv.https_port, extra_settings))
    srv.start()
    if not wait_for(lambda: can_connect(srv.https_port)):
        srv.close()
        raise RuntimeError("no HTTPS listener: %s" % errors(srv))
    return srv


def client_context(srv):
    """Verifies the server's certificate against the one make-certificate wrote."""
    ctx = ssl.create_default_context(cafile=os.path.join(settings_dir(srv), "lsserver.crt"))
    return ctx


def https_request(srv, method, path, body=None, headers=None, cookies=None, context=None,
                  host="127.0.0.1"):
    hdrs = dict(headers or {})
    if cookies:
        hdrs["Cookie"] = "; ".join("%s=%s" % kv for kv in cookies.items())
    if body is not None:
        hdrs.setdefault("Content-Type", "application/x-www-form-urlencoded")
    conn = http.client.HTTPSConnection(host, srv.https_port, timeout=30,
                                       context=context or client_context(srv))
    try:
        conn.request(method, path, body=body, headers=hdrs)
        r = conn.getresponse()
        return lsharness.Response(r.status, r.getheaders(), r.read())
    finally:
        conn.close()


def forced_version_context(version):
    """A client that offers exactly one protocol version (old ones included:
    security level 0 lets OpenSSL offer them at all)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_ciphers("ALL:@SECLEVEL=0")
        ctx.minimum_version = version
        ctx.maximum_version = version
    return ctx
