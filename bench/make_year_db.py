#!/usr/bin/env python3
"""Makes a SQLite database of a site after a year of use, for the list,
export, API and report benchmarks: by default 1,000,000 hand-outs of one
licence over the last 365 days, 100,000 computers and 50,000 denials.

    bench/make_year_db.py OUT.db [--lsctl build/bin/lsctl] [--handouts N]
        [--computers N] [--denials N] [--users N] [--days N] [--seed N]

The file is made by `lsctl init-db` (so it has exactly the server's schema,
signed-in account admin / secret), then filled directly through sqlite3 in
one transaction with the journal off, which takes seconds rather than the
hours the licence endpoint would. The key columns (COMPUTER_NAME_KEY, ...)
stay empty: the server fills them in at start-up, as for any row another
program wrote. Licence 1 ("Kestrix Studio Pro") gets the hand-outs; licences
2 and 3 (two more products) get a few hundred each, so a report over all
products has more than one product. Hand-outs arrive in time order, as the
endpoint writes them, spread evenly over the days."""
import argparse
import os
import random
import sqlite3
import subprocess
import sys
from datetime import datetime, timedelta

PRODUCTS = [
    (1, "Kestrix Studio Pro"),
    (2, "Kestrix Viewer"),
    (3, "Kestrix Render Node"),
]


def stamp(t):
    return t.strftime("%Y-%m-%d %H:%M:%S.") + "%03d" % (t.microsecond // 1000)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("out")
    ap.add_argument("--lsctl", default=os.path.join(os.path.dirname(__file__), "..", "build", "bin", "lsctl"))
    ap.add_argument("--handouts", type=int, default=1_000_000)
    ap.add_argument("--computers", type=int, default=100_000)
    ap.add_argument("--denials", type=int, default=50_000)
    ap.add_argument("--users", type=int, default=20_000)
    ap.add_argument("--days", type=int, default=365)
    ap.add_argument("--seed", type=int, default=26)
    args = ap.parse_args()
    if os.path.exists(args.out):
        sys.exit(args.out + " exists; give a new file")
    subprocess.run([args.lsctl, "init-db", "--db", args.out, "--user", "admin", "--password", "secret"],
                   check=True, stdout=subprocess.DEVNULL)
    rnd = random.Random(args.seed)
    now = datetime.now().replace(microsecond=0)
    start = now - timedelta(days=args.days)
    computers = ["WS-%06d" % i for i in range(args.computers)]
    users = ["user%05d" % i for i in range(max(1, args.users))]

    con = sqlite3.connect(args.out, isolation_level=None)
    con.execute("PRAGMA journal_mode=OFF")
    con.execute("PRAGMA synchronous=OFF")
    con.execute("BEGIN")
    for lid, product in PRODUCTS:
        con.execute(
            "INSERT INTO LICENSES (LICENSE_ID, PRODUCT_NAME, REGISTRATION_NAME, VALID_FROM, VALID_TO, USERS,"
            " CREATED, CREATED_BY, LICENSE_TYPE, CHANGED, CHANGED_BY) VALUES (?,?,?,?,?,0,?,?,?,?,?)",
            (lid, product, "Bench Site", stamp(start), stamp(now + timedelta(days=365)), stamp(start),
             "admin", "Site", stamp(start), "admin"))

    latest = {}
    counts = {}

    def handouts(lid, n):
        step = (now - start) / max(1, n)
        for i in range(n):
            t = start + step * i + timedelta(milliseconds=rnd.randrange(1000))
            c = computers[rnd.randrange(len(computers))]
            latest[c] = t
            counts[c] = counts.get(c, 0) + 1
            yield (lid, lid * 10_000_000 + i + 1, c, users[rnd.randrange(len(users))], stamp(t))

    sql = ("INSERT INTO LICENSE_ALLOCATION (LICENSE_ID, LICENSE_ALOCATION_ID, COMPUTER_NAME, OS_USER,"
           " REQUEST_DATE) VALUES (?,?,?,?,?)")
    con.executemany(sql, handouts(1, args.handouts))
    for lid, _ in PRODUCTS[1:]:
        con.executemany(sql, handouts(lid, 300))
    for lid, _ in PRODUCTS:
        con.execute("UPDATE LICENSES SET USERS=(SELECT count(*) FROM LICENSE_ALLOCATION WHERE LICENSE_ID=?)"
                    " WHERE LICENSE_ID=?", (lid, lid))

    def computer_rows():
        for c in computers:
            made = latest.get(c, now) - timedelta(days=rnd.randrange(30))
            yield (c, 1 if rnd.random() < 0.01 else 0, counts.get(c, 0),
                   stamp(latest[c]) if c in latest else None, stamp(made), "lsserver")

    con.executemany("INSERT INTO COMPUTERS (COMPUTER_NAME, COMPUTER_DISABLED, NUMBER_OF_REQUESTS,"
                    " LATEST_REQUEST_DATE, CREATED, CREATED_BY) VALUES (?,?,?,?,?,?)", computer_rows())

    def denial_rows():
        step = (now - start) / max(1, args.denials)
        for i in range(args.denials):
            lid, product = PRODUCTS[0] if rnd.random() < 0.8 else PRODUCTS[rnd.randrange(1, len(PRODUCTS))]
            yield (stamp(start + step * i), computers[rnd.randrange(len(computers))],
                   users[rnd.randrange(len(users))], product, lid, "every seat taken")

    con.executemany("INSERT INTO DENIALS (DENIAL_DATE, COMPUTER_NAME, OS_USER, PRODUCT_NAME, LICENSE_ID, REASON)"
                    " VALUES (?,?,?,?,?,?)", denial_rows())
    # The next hand-out identifier continues after the ones written here
    # (ID_GENERATOR keeps its counters times 10,000).
    top = con.execute("SELECT max(LICENSE_ALOCATION_ID) FROM LICENSE_ALLOCATION").fetchone()[0] or 0
    con.execute("UPDATE ID_GENERATOR SET ID=? WHERE ID_TYPE=10000", ((top + 1) * 10000,))
    con.execute("COMMIT")
    con.execute("PRAGMA journal_mode=WAL")
    con.close()
    print("%s: %d hand-outs, %d computers, %d denials" % (args.out, args.handouts + 600, len(computers),
                                                           args.denials))


if __name__ == "__main__":
    main()
