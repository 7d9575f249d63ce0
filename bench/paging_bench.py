#!/usr/bin/env python3
"""The paged lists at a year of use: server CPU per JSON page, the CSV
export's rate and memory, and (with --pages) the first rows, a search and a
sort of the usage and computers pages in Chromium (bench/paging_pages.mjs).

    bench/paging_bench.py [--build build] [--db YEAR.db] [--repeat 20] [--pages]

--db: a database made by bench/make_year_db.py (made in the installation
when not given; takes some 20 s). The server runs in a throw-away
installation of the build (tests/system/lsharness.py) on a free port of
127.0.0.1. CPU is the server process's utime+stime from /proc over REPEAT
requests of each kind, one after the other on fresh connections (and for
two of them with a licence request before each); the export's memory is the server's VmRSS, sampled every 20 ms, above what it
was before."""
import argparse
import http.client
import json
import os
import shutil
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
import lsharness  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")

JSON_CASES = [
    ("usage, first page", "/license_usage.json", {"id": "1", "offset": "0", "limit": "10"}),
    ("usage, page 50,000 of 10", "/license_usage.json", {"id": "1", "offset": "500000", "limit": "10"}),
    ("usage, sorted by date, newest first", "/license_usage.json",
     {"id": "1", "sort": "REQUEST_DATE", "order": "desc", "limit": "10"}),
    ("usage, sorted by computer", "/license_usage.json",
     {"id": "1", "sort": "COMPUTER_NAME", "order": "asc", "limit": "10"}),
    ("usage, search 'WS-000123'", "/license_usage.json", {"id": "1", "search": "WS-000123", "limit": "10"}),
    ("usage, filter computer", "/license_usage.json",
     {"id": "1", "filter": json.dumps({"COMPUTER_NAME": "WS-000123"}), "limit": "10"}),
    ("computers, first page", "/computers.json", {"offset": "0", "limit": "10"}),
    ("computers, sorted by requests", "/computers.json",
     {"sort": "NUMBER_OF_REQUESTS", "order": "desc", "limit": "10"}),
    ("computers, search 'WS-0999'", "/computers.json", {"search": "WS-0999", "limit": "10"}),
    ("denials, first page", "/denials.json", {"limit": "10"}),
    ("API hand-outs, 1,000 rows", "/api/v1/licenses/1/handouts", {"offset": "100000", "limit": "1000"}),
]


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--db")
    ap.add_argument("--repeat", type=int, default=20)
    ap.add_argument("--pages", action="store_true")
    args = ap.parse_args()
    lsharness.BIN_DIR = os.path.join(os.path.abspath(args.build), "bin")
    srv = lsharness.Server(with_db=False, start=False)
    try:
        os.makedirs(os.path.dirname(srv.db_path), exist_ok=True)
        if args.db:
            shutil.copyfile(args.db, srv.db_path)
        else:
            subprocess.run([sys.executable, os.path.join(HERE, "make_year_db.py"), srv.db_path,
                            "--lsctl", os.path.join(srv.bin, "lsctl")], check=True, env=srv.env)
        srv.start()
        pid = srv.proc.pid
        cookies = srv.login(password="secret")
        print("lsserver pid %d on port %d, %d cores" % (pid, srv.port, os.cpu_count()))
        print("%-40s %10s %10s %10s %8s" % ("JSON request", "first CPU", "wall ms", "CPU ms", "total"))
        for name, doc, query in JSON_CASES:
            # The first request counts the rows; the ones after it find the
            # total kept (nothing was written meanwhile).
            before = cpu_seconds(pid)
            srv.get(doc, query=query, cookies=cookies)
            first = cpu_seconds(pid) - before
            before = cpu_seconds(pid)
            start = time.perf_counter()
            for _ in range(args.repeat):
                r = srv.get(doc, query=query, cookies=cookies)
                assert r.status == 200, (doc, r.status, r.body[:200])
            wall = (time.perf_counter() - start) / args.repeat
            cpu = (cpu_seconds(pid) - before) / args.repeat
            print("%-40s %10.0f %10.1f %10.1f %8d" % (name, first * 1000, wall * 1000, cpu * 1000,
                                                     json.loads(r.body)["total"]))

        # A hand-out before each page: the kept total of the hand-outs is
        # counted on from the rows added since (the other lists count again).
        parameter = srv.lsctl("encode", input=b"WS-000001;bench;Kestrix Studio Pro").stdout.decode().strip()
        for name, doc, query in (JSON_CASES[0], JSON_CASES[6]):
            before = cpu_seconds(pid)
            start = time.perf_counter()
            for _ in range(args.repeat):
                h = srv.get("/getlicense.html", query={"PARAMETER": parameter})
                assert h.status == 200 and h.body, h.status
                r = srv.get(doc, query=query, cookies=cookies)
                assert r.status == 200, (doc, r.status)
            wall = (time.perf_counter() - start) / args.repeat
            cpu = (cpu_seconds(pid) - before) / args.repeat
            print("%-40s %10s %10.1f %10.1f %8d" % (name + ", after a hand-out", "", wall * 1000, cpu * 1000,
                                                   json.loads(r.body)["total"]))

        # The export: every hand-out of the licence, read as fast as it comes.
        base = rss_kib(pid)
        peak = [base]
        done = threading.Event()

        def sample():
            while not done.is_set():
                peak[0] = max(peak[0], rss_kib(pid))
                time.sleep(0.02)
        sampler = threading.Thread(target=sample)
        sampler.start()
        conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=120)
        cookie = "; ".join("%s=%s" % kv for kv in cookies.items())
        before = cpu_seconds(pid)
        start = time.perf_counter()
        conn.request("GET", "/license_usage.csv?id=1", headers={"Cookie": cookie})
        r = conn.getresponse()
        size = lines = 0
        while True:
            block = r.read(1 << 20)
            if not block:
                break
            size += len(block)
            lines += block.count(b"\n")
        seconds = time.perf_counter() - start
        cpu = cpu_seconds(pid) - before
        done.set()
        sampler.join()
        rows = lines - 1
        print("export: %d rows, %.1f MB in %.2f s: %.0f rows/s; server CPU %.2f s; RSS %.1f MB before,"
              " at most %.1f MB above it during the export"
              % (rows, size / 1e6, seconds, rows / seconds, cpu, base / 1024, (peak[0] - base) / 1024))
        if args.pages:
            subprocess.run(["node", os.path.join(HERE, "paging_pages.mjs"), "http://127.0.0.1:%d" % srv.port,
                            cookies["LoginName"], cookies["SessionToken"]], check=True)
    finally:
        srv.close()


if __name__ == "__main__":
    main()
