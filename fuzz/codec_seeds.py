#!/usr/bin/env python3
"""Writes a seed corpus for codec_fuzz: encoded texts (computed here with
Python's bz2 module, the codec's own streams) and decorated variants of them.
Usage: fuzz/codec_seeds.py [DIR]   (default fuzz/corpus/codec)"""
import bz2
import os
import sys


def reverse_units(text):
    units = text.encode("utf-16-le", "surrogatepass")
    pairs = [units[i:i + 2] for i in range(0, len(units), 2)]
    return b"".join(reversed(pairs)).decode("utf-16-le", "surrogatepass")


def encode(text, level=5):
    s = reverse_units(text)
    for _ in range(4):
        s = reverse_units(bz2.compress(
            s.encode("utf-16-le", "surrogatepass").decode("utf-16-le", "replace").encode(),
            level).hex())
    return s


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "corpus", "codec")
    os.makedirs(out, exist_ok=True)
    abc = encode("abc")
    seeds = {
        "empty_text": encode(""),
        "abc": abc,
        "request": encode("WS-0042;jdoe;Kestrix Studio"),
        "reply": encode("Corvane GmbH;" + encode("K3Y-ABCD") + ";" + encode("c0ntr0l")),
        "umlauts": encode("Lizenz f\u00fcr M\u00fcller \u20ac \ufeff"),
        "astral": encode("a\U0001F600\U0001F601b"),
        "level1": encode("block size one", 1),
        "level9": encode("block size nine", 9),
        "upper": abc.upper(),
        "wrapped": "\r\n".join(abc[i:i + 76] for i in range(0, len(abc), 76)),
        "stray_start": "q" + abc,
        "extra_digit": "0" + abc,
        "cut": abc[40:],
    }
    for name, text in seeds.items():
        with open(os.path.join(out, name), "w", encoding="utf-8") as f:
            f.write(text)
    print(f"{len(seeds)} seeds in {out}")


if __name__ == "__main__":
    main()
