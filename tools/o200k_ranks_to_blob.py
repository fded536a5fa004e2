#!/usr/bin/env python3
"""Converts the o200k_base rank file shipped in the npm package `tiktoken` into the compact blob
the tokenizer embeds.

Input: tiktoken/encoders/o200k_base.json, whose `bpe_ranks` text holds lines of
"<tag> <first rank> <base64 token> <base64 token> ...", ranks counting up from <first rank>.

Output (little endian):
  magic "O2KR", u32 format version (1), u32 token count N, u32 byte total B,
  u32 offsets[N + 1] (token r is bytes[offsets[r] : offsets[r + 1]]), then B token bytes.
Ranks must run 0..N-1 without gaps and every single byte must be a token; anything else means
the package changed its format and the build stops.
"""
import base64
import json
import struct
import sys


def main() -> int:
    if len(sys.argv) != 3:
        print("usage: o200k_ranks_to_blob.py o200k_base.json out.bin", file=sys.stderr)
        return 2
    src, out = sys.argv[1], sys.argv[2]
    with open(src, "rb") as f:
        data = json.load(f)
    ranks = {}
    for line in data["bpe_ranks"].split("\n"):
        if not line.strip():
            continue
        parts = line.split(" ")
        first = int(parts[1])
        for i, tok in enumerate(parts[2:]):
            if tok:
                ranks[first + i] = base64.b64decode(tok, validate=True)
    n = len(ranks)
    if n == 0 or sorted(ranks) != list(range(n)):
        print(f"{src}: ranks are not 0..{n - 1} without gaps", file=sys.stderr)
        return 1
    singles = {t[0] for t in ranks.values() if len(t) == 1}
    if len(singles) != 256:
        print(f"{src}: not every byte is a token", file=sys.stderr)
        return 1
    if len(set(ranks.values())) != n:
        print(f"{src}: duplicate token bytes", file=sys.stderr)
        return 1
    offsets = [0]
    body = bytearray()
    for r in range(n):
        body += ranks[r]
        offsets.append(len(body))
    with open(out, "wb") as f:
        f.write(b"O2KR")
        f.write(struct.pack("<III", 1, n, len(body)))
        f.write(struct.pack(f"<{n + 1}I", *offsets))
        f.write(body)
    return 0


if __name__ == "__main__":
    sys.exit(main())
