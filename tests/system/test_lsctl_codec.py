"""lsctl encode / decode over standard input and output, checked against an
independent computation of the transport codec with Python's bz2 module (the
same bzip2 streams at block size 5)."""
import bz2
import os
import subprocess
import tempfile
import unittest

from lsharness import BIN_DIR

LSCTL = os.path.join(BIN_DIR, "lsctl")


def reverse_units(text):
    """Reverses a text by UTF-16 code units, as the codec does."""
    units = text.encode("utf-16-le", "surrogatepass")
    pairs = [units[i:i + 2] for i in range(0, len(units), 2)]
    return b"".join(reversed(pairs)).decode("utf-16-le", "surrogatepass")


def utf8(text):
    # Unpaired surrogates become U+FFFD.
    return text.encode("utf-16-le", "surrogatepass").decode("utf-16-le", "replace").encode()


def reference_encode(text, level=5):
    s = reverse_units(text)
    for _ in range(4):
        s = reverse_units(bz2.compress(utf8(s), level).hex())
    return s


def lsctl(command, data, stdout=subprocess.PIPE, stdin=None):
    return subprocess.run([LSCTL, command], input=data if stdin is None else None, stdin=stdin,
                          stdout=stdout, stderr=subprocess.PIPE, timeout=60)


class LsctlCodecTest(unittest.TestCase):
    TEXTS = [
        ("abc", "abc"),
        ("empty", ""),
        ("request", "WS-0042;jdoe;Kestrix Studio"),
        ("umlauts_euro", "Lizenz f\u00fcr M\u00fcller & S\u00f6hne \u20ac"),
        ("cjk", "\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8"),
        ("trailing_newline", "line one\nline two\n"),
        ("crlf_and_tab", "a\r\n\tb"),
        ("long", "Corvane licence key 0123456789 " * 3000),
    ]

    def test_encode_matches_reference_and_round_trips(self):
        for name, text in self.TEXTS:
            with self.subTest(name):
                enc = lsctl("encode", text.encode())
                self.assertEqual(enc.returncode, 0, enc.stderr)
                self.assertEqual(enc.stdout.decode("ascii"), reference_encode(text))
                dec = lsctl("decode", enc.stdout)
                self.assertEqual(dec.returncode, 0, dec.stderr)
                self.assertEqual(dec.stdout, text.encode())

    def test_known_lengths_and_suffix_nothing_added(self):
        for text, length in (("abc", 396), ("", 328)):
            with self.subTest(text=text):
                out = lsctl("encode", text.encode()).stdout
                self.assertEqual(len(out), length)
                self.assertTrue(out.endswith(b"9535629514135386a524"))

    def test_character_outside_bmp(self):
        enc = lsctl("encode", "a\U0001F600b".encode()).stdout
        self.assertEqual(enc.decode(), reference_encode("a\U0001F600b"))
        self.assertEqual(lsctl("decode", enc).stdout.decode(), "a\ufffd\ufffdb")

    def test_decode_accepts_streams_of_any_block_size(self):
        for level in (1, 9):
            with self.subTest(level=level):
                enc = reference_encode("made elsewhere", level)
                self.assertEqual(lsctl("decode", enc.encode()).stdout, b"made elsewhere")

    def test_decode_tolerates_what_the_wire_tolerates(self):
        enc = reference_encode("abc")
        cases = [
            ("upper_case", enc.upper(), b"abc"),
            ("wrapped_lines", "\n".join(enc[i:i + 64] for i in range(0, len(enc), 64)) + "\n",
             b"abc"),
            ("stray_char_at_start", "q" + enc, b"abc"),
            ("stray_char_at_end", enc + "q", b""),
            ("extra_digit_at_start", "0" + enc, b""),
            ("not_encoded", "this is no licence", b""),
            ("empty", "", b""),
            ("invalid_utf8", "\xff\xfe", b""),
        ]
        for name, data, expected in cases:
            with self.subTest(name):
                raw = data.encode("latin-1") if name == "invalid_utf8" else data.encode()
                dec = lsctl("decode", raw)
                # A text that does not decode is the empty text, no error.
                self.assertEqual(dec.returncode, 0, dec.stderr)
                self.assertEqual(dec.stdout, expected)
                self.assertEqual(dec.stderr, b"")

    def test_read_and_write_errors_exit_non_zero_with_a_message(self):
        with tempfile.TemporaryDirectory() as d:
            fd = os.open(d, os.O_RDONLY)  # reading a directory fails
            try:
                res = lsctl("encode", None, stdin=fd)
            finally:
                os.close(fd)
            self.assertNotEqual(res.returncode, 0)
            self.assertIn(b"cannot read standard input", res.stderr)
        if os.path.exists("/dev/full"):
            with open("/dev/full", "wb") as full:
                res = lsctl("encode", b"abc", stdout=full)
            self.assertNotEqual(res.returncode, 0)
            self.assertIn(b"cannot write standard output", res.stderr)

    def test_extra_arguments_are_refused(self):
        res = subprocess.run([LSCTL, "decode", "abc"], input=b"", capture_output=True, timeout=60)
        self.assertEqual(res.returncode, 2)
        self.assertIn(b"usage", res.stderr)


if __name__ == "__main__":
    unittest.main()
