#!/usr/bin/env python3
"""Holds many slow connections open against a server on loopback, for
bench/slow_connections.sh.

    slow_clients.py PORT COUNT SECONDS [--mode slow|idle] [--addresses N]

slow: each connection sends the start of a request header and then one more
header line every 5 s, never the blank line that ends it (a slow-header
attack); the server closes it when its request deadline passes. idle: each
sends one whole request, reads the reply and then stays open, idle (a
kept-alive client that went quiet). The connections come from N source
addresses (127.0.0.2 and on), so that the cap per address does not refuse
them.

A connection the server closes is opened again after a pause of 1 s, and at
most 200 connections are opened per second in all: a client that the server
turns away must not come back in a tight loop. Everything ends after SECONDS
(at most 300). Prints "ready" once COUNT connections are open (or after 30 s),
then every 5 s the number open, and at the end (or on SIGTERM) a summary line.
"""
import argparse
import errno
import selectors
import signal
import socket
import sys
import time

HEAD = b"GET /login.html HTTP/1.1\r\nHost: bench\r\nUser-Agent: slow\r\n"
WHOLE = b"GET /login.html HTTP/1.1\r\nHost: bench\r\n\r\n"
DRIP_EVERY = 5.0
REOPEN_PAUSE = 1.0
OPENS_PER_SECOND = 200


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("port", type=int)
    ap.add_argument("count", type=int)
    ap.add_argument("seconds", type=float)
    ap.add_argument("--mode", choices=("slow", "idle"), default="slow")
    ap.add_argument("--addresses", type=int, default=20)
    a = ap.parse_args()
    end = [time.monotonic() + min(a.seconds, 300)]
    # SIGTERM ends the run with its summary.
    signal.signal(signal.SIGTERM, lambda *_: end.__setitem__(0, 0))
    sel = selectors.DefaultSelector()
    # slot -> state; a slot is one of the COUNT connections, open or waiting to reopen.
    conns = {}
    reopen_at = {i: 0.0 for i in range(a.count)}
    stats = {"opened": 0, "closed_by_server": 0, "open_failed": 0, "replies": 0}
    budget = OPENS_PER_SECOND
    budget_at = time.monotonic()
    ready = False
    started = time.monotonic()
    next_report = started + 5

    def close(slot, by_server):
        c = conns.pop(slot)
        try:
            sel.unregister(c["sock"])
        except (KeyError, ValueError):
            pass
        c["sock"].close()
        if by_server:
            stats["closed_by_server"] += 1
        reopen_at[slot] = time.monotonic() + REOPEN_PAUSE

    def open_one(slot, now):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.bind(("127.0.0.%d" % (2 + slot % a.addresses), 0))
            rc = s.connect_ex(("127.0.0.1", a.port))
        except OSError:
            s.close()
            stats["open_failed"] += 1
            reopen_at[slot] = now + REOPEN_PAUSE
            return
        if rc not in (0, errno.EINPROGRESS):
            s.close()
            stats["open_failed"] += 1
            reopen_at[slot] = now + REOPEN_PAUSE
            return
        conns[slot] = {"sock": s, "sent": False, "drip": now + DRIP_EVERY, "n": 0, "got": b""}
        sel.register(s, selectors.EVENT_WRITE, slot)
        stats["opened"] += 1

    while True:
        now = time.monotonic()
        if now >= end[0]:
            break
        if now - budget_at >= 1:
            budget, budget_at = OPENS_PER_SECOND, now
        for slot, at in list(reopen_at.items()):
            if budget <= 0:
                break
            if at <= now:
                del reopen_at[slot]
                budget -= 1
                open_one(slot, now)
        for key, events in sel.select(timeout=0.2):
            slot = key.data
            c = conns.get(slot)
            if c is None:
                continue
            s = c["sock"]
            if events & selectors.EVENT_WRITE and not c["sent"]:
                try:
                    s.send(HEAD if a.mode == "slow" else WHOLE)
                except OSError:
                    close(slot, True)
                    continue
                c["sent"] = True
                sel.modify(s, selectors.EVENT_READ, slot)
                continue
            if events & selectors.EVENT_READ:
                try:
                    data = s.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    close(slot, True)
                    continue
                c["got"] += data
                if b"</html>" in c["got"]:
                    stats["replies"] += 1
                    c["got"] = b""
        if a.mode == "slow":
            for slot, c in list(conns.items()):
                if c["sent"] and now >= c["drip"]:
                    c["drip"] = now + DRIP_EVERY
                    c["n"] += 1
                    try:
                        c["sock"].send(b"X-Slow-%d: 1\r\n" % c["n"])
                    except OSError:
                        close(slot, True)
        open_now = sum(1 for c in conns.values() if c["sent"])
        if not ready and (open_now >= a.count or now - started > 30):
            ready = True
            print("ready %d open" % open_now, flush=True)
        if now >= next_report:
            next_report = now + 5
            print("open %d" % open_now, flush=True)
    print("summary: opened %(opened)d, closed by the server %(closed_by_server)d, "
          "failed to open %(open_failed)d, replies %(replies)d" % stats, flush=True)
    for c in conns.values():
        c["sock"].close()


if __name__ == "__main__":
    sys.exit(main())
