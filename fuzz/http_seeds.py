#!/usr/bin/env python3
"""Writes a seed corpus for http_request_fuzz: requests for every kind of
route (public, gated with the fuzz target's cookies, static, traversal),
with query and form parameters, keep-alive pairs and malformed forms.
Usage: fuzz/http_seeds.py [DIR]   (default fuzz/corpus/http)"""
import os
import sys

COOKIES = "Cookie: LoginName=admin; SessionToken=tok\r\n"


def req(method, target, headers="", body=b"", cookies=True):
    head = "%s %s HTTP/1.1\r\nHost: x\r\n%s%s" % (method, target, COOKIES if cookies else "", headers)
    if body:
        head += "Content-Length: %d\r\n" % len(body)
    return head.encode("latin-1") + b"\r\n" + body


def repeat(unit, count):
    """The fuzz target's repeat mark: unit (at most 255 bytes) count times."""
    return b"\xff\xff" + bytes([count >> 8, count & 0xFF, len(unit)]) + unit


def form(target, body):
    return req("POST", target, "Content-Type: application/x-www-form-urlencoded\r\n", body)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "corpus", "http")
    os.makedirs(out, exist_ok=True)
    seeds = {
        "root": req("GET", "/", cookies=False),
        "index": req("GET", "/index.html"),
        "login_page": req("GET", "/login.html", cookies=False),
        "login_post": form("/login.html", b"username=admin&password=secret"),
        "login_half": form("/login.html?password=x", b"username=J%C3%BCrgen&password="),
        "logout": req("GET", "/logout.html"),
        "logo": req("GET", "/images/logo.png", cookies=False),
        "css": req("GET", "/styles/site.css"),
        "js": req("GET", "/app.js"),
        "zip": req("GET", "/setup.zip"),
        "zip_case": req("GET", "/setup.ZIP"),
        "zip_symlink": req("GET", "/secret.zip"),
        "symlink_out": req("GET", "/link.txt"),
        "dotdot": req("GET", "/../Settings/port.ini"),
        "dotdot_encoded": req("GET", "/%2e%2e/Settings/port.ini"),
        "backslash": req("GET", "/..%5cSettings%5cport.ini"),
        "nul": req("GET", "/login.html%00.png"),
        "missing": req("GET", "/missing.html"),
        "page": req("GET", "/licenses.html?id=7"),
        "getlicense": form("/getlicense.html", b"PARAMETER=abc"),
        "head": req("HEAD", "/index.html"),
        "put": req("PUT", "/index.html", body=b"x"),
        "pipelined": req("GET", "/index.html") + req("GET", "/styles/site.css"),
        "chunked": req("POST", "/login.html",
                       "Content-Type: application/x-www-form-urlencoded\r\n"
                       "Transfer-Encoding: chunked\r\n") + b"8\r\nusername\r\n0\r\n\r\n",
        "expect": req("POST", "/login.html", "Expect: 100-continue\r\n", b"a=1"),
        "absolute": req("GET", "http://x/index.html?a=1"),
        "http10": b"GET /login.html HTTP/1.0\r\n\r\n",
        "garbage": b"\x00\x01GET / HTTP/1.1\r\n\r\n",
        "cookies": req("GET", "/", "Cookie: a=\"b\"; LoginName=%41dmin; ; =x\r\n", cookies=False),
        # Oversized and many fields, through the target's repeat mark.
        "field_64k": req("GET", "/index.html")[:-2] + b"X-Big: " + repeat(b"a", 65534) + b"\r\n\r\n",
        "name_64k": req("GET", "/health")[:-2] + repeat(b"N", 65534) + b": v\r\n\r\n",
        "field_8k": req("GET", "/login.html")[:-2] + b"X-Pad: " + repeat(b"ab", 4100) + b"\r\n\r\n",
        "many_fields": req("GET", "/index.html")[:-2] + repeat(b"X-F: v\r\n", 3000) + b"\r\n",
        "long_target_and_field": b"GET /getlicense.html?PARAMETER=" + repeat(b"7", 40000)
                                 + b" HTTP/1.1\r\nHost: x\r\nX-Big: " + repeat(b"a", 65534)
                                 + b"\r\n\r\n",
        "no_host": b"GET /login.html HTTP/1.1\r\n\r\n",
        "two_hosts": b"GET /login.html HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
        "empty_line_first": b"\r\n" + req("GET", "/login.html"),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
