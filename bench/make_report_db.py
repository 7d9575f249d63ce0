#!/usr/bin/env python3
"""Fills a database made by `lsctl init-db` with a year of use for the
report benchmarks: hand-outs of a few licences spread over the last DAYS
days (working hours, local time), the computers that asked, and denials.

    build/bin/lsctl init-db --db /tmp/year.db --password x
    bench/make_report_db.py /tmp/year.db --handouts 1000000 --computers 100000 --denials 50000

Rows are written straight into the SQLite file (the server fills the
lookup keys of COMPUTERS at its next start). Deterministic (seeded)."""
import argparse
import datetime
import random
import sqlite3


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("db")
    ap.add_argument("--handouts", type=int, default=1_000_000)
    ap.add_argument("--computers", type=int, default=100_000)
    ap.add_argument("--denials", type=int, default=50_000)
    ap.add_argument("--days", type=int, default=365)
    ap.add_argument("--users", type=int, default=20_000)
    ap.add_argument("--seed", type=int, default=26)
    a = ap.parse_args()
    rnd = random.Random(a.seed)
    db = sqlite3.connect(a.db)
    today = datetime.date.today()
    first = today - datetime.timedelta(days=a.days - 1)
    stamp = datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S.000")
    # One big licence (the "one licence") and two small ones.
    licences = [(9001, "Studio Pro"), (9002, "Studio Lite"), (9003, "Viewer")]
    for lid, product in licences:
        db.execute(
            "INSERT INTO LICENSES (LICENSE_ID, PRODUCT_NAME, REGISTRATION_NAME, VALID_FROM, VALID_TO,"
            " USERS, CREATED, CREATED_BY) VALUES (?,?,?,?,?,0,?,'bench')",
            (lid, product, "Bench Ltd", first.isoformat() + " 00:00:00.000",
             (today + datetime.timedelta(days=365)).isoformat() + " 00:00:00.000", stamp))
    db.execute("INSERT INTO LICENSE_SEATS (LICENSE_ID, SEATS, LEASE_DAYS) VALUES (9001, 3000, 30)")
    computers = [f"WS-{i:06d}" for i in range(a.computers)]
    users = [f"user{i:05d}" for i in range(a.users)]

    def moment(day):
        t = datetime.datetime.combine(first + datetime.timedelta(days=day), datetime.time(7))
        t += datetime.timedelta(seconds=rnd.randrange(11 * 3600), milliseconds=rnd.randrange(1000))
        return t.strftime("%Y-%m-%d %H:%M:%S.") + f"{t.microsecond // 1000:03d}"

    rows = []
    for n in range(a.handouts):
        r = rnd.random()
        lid = 9001 if r < 0.9 else 9002 if r < 0.97 else 9003
        rows.append((lid, n + 1, rnd.choice(computers), rnd.choice(users),
                     moment(rnd.randrange(a.days))))
    rows.sort(key=lambda row: row[4])  # inserted in time order, as the endpoint does
    db.executemany("INSERT INTO LICENSE_ALLOCATION (LICENSE_ID, LICENSE_ALOCATION_ID, COMPUTER_NAME,"
                   " OS_USER, REQUEST_DATE) VALUES (?,?,?,?,?)", rows)
    db.execute("UPDATE ID_GENERATOR SET ID=? WHERE ID_TYPE=10000", ((a.handouts + 1) * 10000,))
    db.executemany("INSERT INTO COMPUTERS (COMPUTER_NAME, COMPUTER_DISABLED, NUMBER_OF_REQUESTS,"
                   " CREATED, CREATED_BY) VALUES (?,0,0,?,'bench')",
                   [(c, stamp) for c in computers])
    denials = sorted(((moment(rnd.randrange(a.days)), rnd.choice(computers), rnd.choice(users),
                       "Studio Pro", 9001, "every seat taken") for _ in range(a.denials)))
    db.executemany("INSERT INTO DENIALS (DENIAL_DATE, COMPUTER_NAME, OS_USER, PRODUCT_NAME,"
                   " LICENSE_ID, REASON) VALUES (?,?,?,?,?,?)", denials)
    db.commit()
    db.close()


if __name__ == "__main__":
    main()
