#!/usr/bin/env python3
"""The usage reports at a year of use: the time of each report request
(first use, which counts and keeps the completed days and weeks, then
warm), of each report query on its own with its query plan, and of the
reports page in Chromium.

    build/bin/lsctl init-db --db /tmp/year.db --password benchpass
    bench/make_report_db.py /tmp/year.db
    bench/report_bench.py /tmp/year.db --password benchpass [--postgres CONNINFO]

With --postgres the file is first copied into that (empty) PostgreSQL
database with lsctl migrate and the server runs over it. The SQL below is
the text storage/usage_report.cpp sends (keep the two in step)."""
import argparse
import datetime
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
import lsharness  # noqa: E402

RANGE = "REQUEST_DATE>=? and REQUEST_DATE<?"
QUERIES = {
    "hand-outs, computers, users per day": (
        "select substr(REQUEST_DATE, 1, 10) as NAME, count(*) as N, count(distinct COMPUTER_NAME)"
        " as C, count(distinct OS_USER) as U from LICENSE_ALLOCATION where " + RANGE +
        " group by substr(REQUEST_DATE, 1, 10)"),
    "one week's hand-outs, computers, users": (
        "select count(*) as N, count(distinct COMPUTER_NAME) as C, count(distinct OS_USER) as U"
        " from LICENSE_ALLOCATION where " + RANGE),
    "denials per day": (
        "select substr(DENIAL_DATE, 1, 10) as NAME, count(*) as N from DENIALS where"
        " DENIAL_DATE>=? and DENIAL_DATE<? group by substr(DENIAL_DATE, 1, 10)"),
    "top computers with distinct count": (
        "select NAME, N, count(*) over () as TOTAL from (select COMPUTER_NAME as NAME, count(*) as N"
        " from LICENSE_ALLOCATION where " + RANGE + " and COMPUTER_NAME is not null group by"
        " COMPUTER_NAME) g order by N desc, NAME limit 10"),
    "top users with distinct count": (
        "select NAME, N, count(*) over () as TOTAL from (select OS_USER as NAME, count(*) as N"
        " from LICENSE_ALLOCATION where " + RANGE + " and OS_USER is not null group by OS_USER) g"
        " order by N desc, NAME limit 10"),
    "kept days of a year": (
        "select * from USAGE_SUMMARY where STEP=? and SCOPE=? and PERIOD_START>=? and"
        " PERIOD_START<?"),
}


def ms(seconds):
    return "%.0f ms" % (seconds * 1000)


def sqlite_queries(path, first, end, week):
    con = sqlite3.connect(path)
    out = []
    for what, sql in QUERIES.items():
        args = (week if what.startswith("one week") else (first, end))
        if what.startswith("kept"):
            args = ("day", "*", first, end)
        plan = [r[3] for r in con.execute("EXPLAIN QUERY PLAN " + sql, args)]
        times = []
        for _ in range(3):
            t = time.perf_counter()
            con.execute(sql, args).fetchall()
            times.append(time.perf_counter() - t)
        out.append((what, min(times), plan))
    con.close()
    return out


def pg_queries(conninfo, first, end, week):
    out = []
    for what, sql in QUERIES.items():
        args = (week if what.startswith("one week") else (first, end))
        if what.startswith("kept"):
            args = ("day", "*", first, end)
        text = sql
        for a in args:
            text = text.replace("?", "'%s'" % a, 1)
        times, plan = [], []
        for _ in range(3):
            r = subprocess.run(["psql", "-X", "-q", "-A", "-t", "-d", conninfo, "-c",
                                "EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY ON) " + text],
                               capture_output=True, text=True, check=True, timeout=300)
            plan = r.stdout.splitlines()
            times.append(float([ln for ln in plan if ln.startswith("Execution Time")][0].split()[2]) / 1000)
        out.append((what, min(times), plan))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("db")
    ap.add_argument("--password", required=True)
    ap.add_argument("--postgres")
    ap.add_argument("--repeats", type=int, default=5)
    a = ap.parse_args()
    env = {"LS_DATABASE_POSTGRES": a.postgres} if a.postgres else {}
    srv = lsharness.Server(with_db=False, start=False, env=env)
    try:
        if a.postgres:
            srv.lsctl("migrate", "--from", a.db, "--to", a.postgres)
        else:
            os.makedirs(os.path.dirname(srv.db_path))
            shutil.copy(a.db, srv.db_path)
        # An older big file gets the current schema's tables and indexes
        # at start, which may take minutes; /health answers after that.
        srv.start(wait=False)
        srv.wait_listening(600)
        cookies = srv.login(password=a.password)
        today = datetime.date.today()
        year = (today - datetime.timedelta(days=364)).isoformat()
        cases = [("30 days, all products", {}),
                 ("12 months, all products, per week", {"from": year}),
                 ("12 months, all products, per month", {"from": year, "step": "month"}),
                 ("12 months, all products, per day", {"from": year, "step": "day"}),
                 ("12 months, Studio Pro", {"from": year, "product": "Studio Pro"}),
                 ("12 months, Viewer (3 % of the hand-outs)", {"from": year, "product": "Viewer"})]
        print("| report request | first use | warm, min | warm, median |")
        print("|---|---|---|---|")
        for what, query in cases:
            times = []
            for _ in range(1 + a.repeats):
                t = time.perf_counter()
                r = srv.get("/api/v1/reports/usage", query=query, cookies=cookies)
                times.append(time.perf_counter() - t)
                assert r.status == 200, r.body
            print("| %s | %s | %s | %s |" % (what, ms(times[0]), ms(min(times[1:])),
                                             ms(statistics.median(times[1:]))))
        page = subprocess.run(["node", os.path.join(HERE, "report_page.mjs"),
                               "http://127.0.0.1:%d" % srv.port, "admin", a.password, "3"],
                              capture_output=True, text=True, timeout=600)
        print()
        print("reports page in Chromium (ms):", page.stdout.strip() or page.stderr[-2000:])
        first = year + " 00:00:00.000"
        end = (today + datetime.timedelta(days=1)).isoformat() + " 00:00:00.000"
        monday = today - datetime.timedelta(days=today.weekday() + 7)
        week = (monday.isoformat() + " 00:00:00.000",
                (monday + datetime.timedelta(days=7)).isoformat() + " 00:00:00.000")
        srv.stop()
        results = (pg_queries(a.postgres, first, end, week) if a.postgres
                   else sqlite_queries(srv.db_path, first, end, week))
        print()
        for what, seconds, plan in results:
            print("### %s: %s" % (what, ms(seconds)))
            print("    " + "\n    ".join(plan))
    finally:
        srv.close()


if __name__ == "__main__":
    main()
