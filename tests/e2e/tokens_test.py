"""`veltra tokens`: o200k_base ids and counts compared with the npm reference packages.

Expected ids come from node (tests/e2e/token_reference.js) over the pinned `tiktoken` and
`gpt-tokenizer` packages in npm/, on the fixture corpus in tests/fixtures/tokenizer and on
random Unicode texts generated here with fixed seeds.
"""
import json
import os
import random
import subprocess
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
FIXTURES = ROOT / "tests" / "fixtures" / "tokenizer"
VELTRA = os.environ.get("VELTRA_BIN", str(ROOT / "build" / "veltra"))
ENDOFTEXT = 199999

# JavaScript's \s differs from Unicode White_Space (U+0085, U+FEFF), and gpt-tokenizer runs the
# pattern with JavaScript's regular expressions and the Unicode version of the running node, so
# on these texts only tiktoken (the package the ranks come from) is the reference.
TIKTOKEN_ONLY = {"js_whitespace.txt"}


def reference(paths):
    out = subprocess.run(["node", str(HERE / "token_reference.js"), *map(str, paths)],
                         check=True, capture_output=True, timeout=300)
    return json.loads(out.stdout)


def veltra(*args, stdin=b""):
    return subprocess.run([VELTRA, "tokens", *args], input=stdin, capture_output=True, timeout=120)


def veltra_ids(path):
    r = veltra("--ids", str(path))
    if r.returncode != 0:
        raise AssertionError(f"veltra tokens --ids {path} failed: {r.stderr.decode()}")
    return json.loads(r.stdout)


def all_ids(paths):
    with ThreadPoolExecutor(max_workers=2) as pool:
        return list(pool.map(veltra_ids, paths))


WHITE = ["\t", "\n", "\r", "\r\n", "\x0b", "\x0c", " ", "  ", "\x85", "\xa0", "\u1680", "\u2003",
         "\u2028", "\u2029", "\u202f", "\u205f", "\u3000", "\ufeff", "\u200b"]
PIECES = ["'s", "'T", "'re", "'VE", "'m", "'ll", "'D", "'\u017f", "'", "'x", "'Re", "/", "//", "\r\n/",
          "A", "a", "Zz", "\u01c5", "\u02b0", "\xaa", "\xc9t\xe9", "\xdf", "\u03a9\u03c9", "\u0416\u0436",
          "\u0301", "\u0903", "\u20dd", "e\u0301", "A\u0301B", "7", "123", "\u0663", "\u216b", "\xbd",
          "\xb2", "\u2460", "\u4e2d\u6587", "\u3042\u30a2", "\ud55c", "\U0001f44d\U0001f3fd",
          "\U0001f468\u200d\U0001f469\u200d\U0001f467", "\u2764\ufe0f", "\U0001f1fa\U0001f1f8", "<|endoftext|>"]


def random_text(rng):
    parts = []
    for _ in range(rng.randint(1, 60)):
        r = rng.random()
        if r < 0.25:
            parts.append(chr(rng.randint(0x20, 0x7E)))
        elif r < 0.4:
            parts.append(rng.choice(WHITE))
        elif r < 0.65:
            parts.append(rng.choice(PIECES))
        elif r < 0.85:
            cp = rng.randint(0x80, 0xFFFF)
            parts.append(chr(cp if not 0xD800 <= cp < 0xE000 else 0x41))
        else:
            cp = rng.randint(0x80, 0x10FFFF)
            parts.append(chr(cp if not 0xD800 <= cp < 0xE000 else 0x42))
    return "".join(parts)


def long_texts(rng):
    cjk = "".join(chr(rng.randint(0x4E00, 0x9FFF)) for _ in range(700))
    mixed = "".join(rng.choice(["a", "B", "\xe9", "\u0416", "\u0301", "\u05d0", "\u3042"])
                    for _ in range(900))
    b64 = "".join(rng.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+/")
                  for _ in range(4000))
    return ["a" * 3000, "ab" * 1500 + " " + "xyz" * 700, cjk, mixed, b64, "=" * 5000 + "\n",
            "\U0001f600" * 500, "1" * 3001, " " * 4000 + "x", "\n" * 300 + " " * 300,
            "Mississippi" * 300]


class TokensCommandTest(unittest.TestCase):
    def compare(self, paths, expected, packages):
        actual = all_ids(paths)
        for path, ids, ref in zip(paths, actual, expected):
            for package in packages:
                if package == "gptTokenizer" and Path(path).name in TIKTOKEN_ONLY:
                    continue
                self.assertEqual(ids, ref[package], f"{path}: ids differ from {package}")

    def test_fixture_corpus_matches_reference_packages(self):
        paths = sorted(p for p in FIXTURES.iterdir() if p.is_file() and not p.name.startswith("."))
        self.assertGreaterEqual(len(paths), 10)
        self.compare(paths, reference(paths), ["tiktoken", "gptTokenizer"])

    def test_random_unicode_and_long_pieces_match_tiktoken(self):
        rng = random.Random(20240611)
        texts = [random_text(rng) for _ in range(150)] + long_texts(rng)
        with tempfile.TemporaryDirectory() as tmp:
            paths = []
            for i, t in enumerate(texts):
                p = Path(tmp) / f"text{i:03}.txt"
                p.write_bytes(t.encode("utf-8"))
                paths.append(p)
            self.compare(paths, reference(paths), ["tiktoken"])

    def test_invalid_utf8_reads_as_replacement_characters(self):
        data = (b"ok \xff\xfe bad \xc3( \xe2\x82 end \xed\xa0\x80 surrogate \xc0\xaf overlong"
                b" \xf4\x90\x80\x80 big \xf0\x9f\x98")
        with tempfile.TemporaryDirectory() as tmp:
            p = Path(tmp) / "invalid.txt"
            p.write_bytes(data)
            q = Path(tmp) / "repaired.txt"
            q.write_bytes(data.decode("utf-8", errors="replace").encode("utf-8"))
            ref = reference([p])[0]["tiktoken"]
            self.assertEqual(veltra_ids(p), ref)
            self.assertEqual(veltra_ids(q), ref)

    def test_count_reads_stdin_or_file(self):
        english = FIXTURES / "english.txt"
        expected = len(reference([english])[0]["tiktoken"])
        for args, stdin in [([], english.read_bytes()), ([str(english)], b""), (["-"], english.read_bytes())]:
            r = veltra(*args, stdin=stdin)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout, f"{expected}\n".encode())
        self.assertEqual(veltra(stdin=b"").stdout, b"0\n")
        self.assertEqual(veltra("--ids", stdin=b"").stdout, b"[]\n")

    def test_special_token_literals_count_as_text(self):
        r = veltra("--ids", stdin=b"<|endoftext|>")
        ids = json.loads(r.stdout)
        self.assertGreater(len(ids), 1)
        self.assertNotIn(ENDOFTEXT, ids)
        self.assertEqual(veltra(stdin=b"<|endoftext|>").stdout, f"{len(ids)}\n".encode())

    def test_unreadable_input_fails(self):
        with tempfile.TemporaryDirectory() as tmp:
            missing = Path(tmp) / "missing.txt"
            for path in [missing, Path(tmp)]:
                r = veltra(str(path))
                self.assertEqual(r.returncode, 1)
                self.assertIn(str(path), r.stderr.decode())
                self.assertEqual(r.stdout, b"")


if __name__ == "__main__":
    unittest.main()
