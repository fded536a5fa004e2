#!/usr/bin/env python3
"""Writes a deterministic mixed text for the token counting benchmark: English prose with
contractions, code with tabs and CRLF line ends, JSON, Chinese/Japanese/Korean, Cyrillic, emoji
with skin tones and ZWJ sequences, numbers. Same seed and size, same bytes.

usage: make_token_corpus.py OUT [SIZE_MB=20] [SEED=7]
"""
import json
import random
import sys

WORDS = """the of and to in is you that it he was for on are as with his they at be this have from
or one had by word but not what all were we when your can said there use an each which she do how
their if will up other about out many then them these so some her would make like him into time has
look two more write go see number no way could people my than first water been call who oil its now
find long down day did get come made may part over new sound take only little work know place year
live me back give most very after thing our just name good sentence man think say great where help
through much before line right too mean old any same tell boy follow came want show also around form
three small set put end does another well large must big even such because turn here why ask went
men read need land different home us move try kind hand picture again change off play spell air away
animal house point page letter mother answer found study still learn should world high every near
add food between own below country plant last school father keep tree never start city earth eye
light thought head under story saw left few while along might close something seem next hard open
example begin life always those both paper together got group often run important until children
side feet car mile night walk white sea began grow took river four carry state once book hear stop
without second later miss idea enough eat face watch far really almost let above girl sometimes
mountain cut young talk soon list song being leave family""".split()
CONTRACTIONS = ["don't", "it's", "I'm", "we're", "they've", "you'll", "she'd", "can't", "won't",
                "isn't", "That's", "He'll", "WE'RE", "y'all", "o'clock"]
NAMES = ["Alice", "Bob", "McDonald", "iPhone", "NASA", "OpenGL", "JSONParser", "São Paulo",
         "Zürich", "naïve", "café", "Ångström", "Straße"]
HAN = [chr(c) for c in range(0x4E00, 0x4E00 + 3000)]
KANA = [chr(c) for c in range(0x3041, 0x3097)] + [chr(c) for c in range(0x30A1, 0x30FB)]
HANGUL = [chr(c) for c in range(0xAC00, 0xAC00 + 2000)]
CYRILLIC = "привет мир это проверка текста на русском языке с разными словами и знаками".split()
EMOJI_BASE = ["😀", "😂", "🚀", "🎉", "❤️", "👍", "🔥", "✨", "🙈", "🌍", "🍕", "⚽"]
SKIN = ["", "🏻", "🏼", "🏽", "🏾", "🏿"]
ZWJ = ["👨‍👩‍👧‍👦", "👩‍💻", "🧑🏽‍🚀", "🏳️‍🌈", "👨🏿‍🔬", "🤷‍♀️"]
CODE_LINES = [
    "int main(int argc, char** argv) {", "\treturn compute(argc, argv) + 0x1F;", "}",
    "def handle(request, *args, **kwargs):", "    if not request.user.is_authenticated:",
    "        raise PermissionError(f\"denied: {request.path!r}\")",
    "for (size_t i = 0; i < items.size(); ++i) total += items[i].weight * 1.5;",
    "const result = await fetch(`${base}/api/v1/items?id=${id}`);",
    "#include <unordered_map>", "\t\tstd::vector<std::string> parts;", "// TODO(bob): handle CRLF",
    "SELECT id, name FROM users WHERE created_at > '2024-01-01' ORDER BY id;",
]


def prose(rng):
    out = []
    for _ in range(rng.randint(3, 8)):
        words = []
        for i in range(rng.randint(6, 22)):
            r = rng.random()
            if r < 0.08:
                words.append(rng.choice(CONTRACTIONS))
            elif r < 0.12:
                words.append(rng.choice(NAMES))
            elif r < 0.15:
                words.append(str(rng.randint(0, 100000)))
            else:
                words.append(rng.choice(WORDS))
        s = " ".join(words)
        s = s[0].upper() + s[1:] + rng.choice([".", ".", "!", "?", "...", ";"])
        out.append(s)
    return " ".join(out) + "\n\n"


def code(rng):
    eol = "\r\n" if rng.random() < 0.3 else "\n"
    return eol.join(rng.choice(CODE_LINES) for _ in range(rng.randint(4, 16))) + eol + eol


def json_block(rng):
    obj = {
        "id": rng.randint(1, 10**9),
        "name": " ".join(rng.choice(WORDS) for _ in range(3)),
        "tags": [rng.choice(WORDS) for _ in range(rng.randint(0, 5))],
        "score": round(rng.random() * 100, 3),
        "active": rng.random() < 0.5,
        "nested": {"path": "/usr/local/share/" + rng.choice(WORDS), "count": rng.randint(0, 999)},
    }
    indent = 2 if rng.random() < 0.5 else None
    return json.dumps(obj, indent=indent, ensure_ascii=False) + "\n"


def cjk(rng):
    parts = []
    for _ in range(rng.randint(2, 6)):
        pool = rng.choice([HAN, HAN, KANA, HANGUL])
        n = rng.randint(4, 30)
        if pool is HANGUL:
            parts.append(" ".join("".join(rng.choice(pool) for _ in range(rng.randint(1, 4)))
                                  for _ in range(n // 3 + 1)))
        else:
            parts.append("".join(rng.choice(pool) for _ in range(n)))
        parts.append(rng.choice(["。", "、", "！", "？", "，"]))
    return "".join(parts) + "\n"


def other_scripts(rng):
    return " ".join(rng.choice(CYRILLIC) for _ in range(rng.randint(5, 15))) + ".\n"


def emoji(rng):
    out = []
    for _ in range(rng.randint(3, 12)):
        r = rng.random()
        if r < 0.3:
            out.append(rng.choice(ZWJ))
        elif r < 0.6:
            out.append(rng.choice(EMOJI_BASE[:8]) + rng.choice(SKIN))
        else:
            out.append(rng.choice(WORDS) + " " + rng.choice(EMOJI_BASE))
    return " ".join(out) + "\n"


def main():
    out_path = sys.argv[1]
    size = int(float(sys.argv[2]) * 1_000_000) if len(sys.argv) > 2 else 20_000_000
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 7)
    kinds = [(prose, 45), (code, 20), (json_block, 15), (cjk, 10), (other_scripts, 4), (emoji, 6)]
    fns = [k for k, _ in kinds]
    weights = [w for _, w in kinds]
    chunks, total = [], 0
    while total < size:
        s = rng.choices(fns, weights)[0](rng)
        chunks.append(s)
        total += len(s.encode("utf-8"))
    with open(out_path, "w", encoding="utf-8", newline="") as f:
        f.write("".join(chunks))


if __name__ == "__main__":
    main()
