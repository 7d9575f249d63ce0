#!/usr/bin/env python3
"""Replays a fuzz target's seeds through its build with the normal compiler
(the ctest entries fuzz.replay_*): the seed script writes the corpus into a
fresh folder, the replay program runs the target's entry on every file, and
a crash, a sanitizer report or a fired oracle fails the test.

Usage: fuzz/replay_seeds.py REPLAY_PROGRAM SEED_SCRIPT"""
import os
import subprocess
import sys
import tempfile


def main():
    program, seeds = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="lsfuzzseeds") as corpus:
        subprocess.run([sys.executable, seeds, corpus], check=True, stdout=subprocess.DEVNULL)
        files = sorted(os.path.join(corpus, f) for f in os.listdir(corpus))
        if not files:
            sys.exit("no seeds were written by %s" % seeds)
        r = subprocess.run([program, *files], capture_output=True, text=True, timeout=600)
        sys.stdout.write(r.stdout)
        sys.stderr.write(r.stderr[-4000:])
        if r.returncode != 0:
            sys.exit("%s ended with %d" % (os.path.basename(program), r.returncode))
        if "replayed %d inputs" % len(files) not in r.stdout:
            sys.exit("not every seed was replayed")
        print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
