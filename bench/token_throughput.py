#!/usr/bin/env python3
"""Token counting throughput, whole process, on the same ~20 MB mixed text: `veltra tokens`
against the npm packages gpt-tokenizer and tiktoken (WASM), in one run.

usage: bench/token_throughput.py [--size-mb 20] [--runs 3] [--veltra build/veltra]

Each program is started --runs times; the fastest wall time counts (the machine is shared).
Exits 1 when the counts differ or veltra is below 3x the speed of gpt-tokenizer.
"""
import argparse
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUDGET = 3.0


def run(cmd):
    best, out = None, None
    for _ in range(ARGS.runs):
        start = time.perf_counter()
        r = subprocess.run(cmd, capture_output=True, text=True)
        elapsed = time.perf_counter() - start
        if r.returncode != 0:
            sys.exit(f"{' '.join(cmd)} failed: {r.stderr}")
        best = elapsed if best is None else min(best, elapsed)
        out = r.stdout.strip()
    return int(out), best


def main():
    corpus = ROOT / "build" / "bench" / f"token_corpus_{ARGS.size_mb:g}mb.txt"
    if not corpus.exists():
        corpus.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run([sys.executable, str(ROOT / "bench" / "make_token_corpus.py"), str(corpus),
                        str(ARGS.size_mb)], check=True)
    size = corpus.stat().st_size
    node_script = str(ROOT / "bench" / "token_count_node.js")
    results = {
        "veltra tokens": run([ARGS.veltra, "tokens", str(corpus)]),
        "gpt-tokenizer": run(["node", node_script, "gpt-tokenizer", str(corpus)]),
        "tiktoken (WASM)": run(["node", node_script, "tiktoken", str(corpus)]),
    }
    print(f"corpus: {corpus} ({size / 1e6:.1f} MB), best of {ARGS.runs} runs, whole process")
    print(f"{'program':<18}{'tokens':>12}{'seconds':>10}{'MB/s':>9}{'vs gpt-tok':>12}{'vs tiktoken':>13}")
    gpt_s = results["gpt-tokenizer"][1]
    tik_s = results["tiktoken (WASM)"][1]
    for name, (count, secs) in results.items():
        print(f"{name:<18}{count:>12}{secs:>10.3f}{size / 1e6 / secs:>9.1f}"
              f"{gpt_s / secs:>11.2f}x{tik_s / secs:>12.2f}x")
    counts = {c for c, _ in results.values()}
    ok = True
    if len(counts) != 1:
        print("COUNTS DIFFER")
        ok = False
    ratio = gpt_s / results["veltra tokens"][1]
    print(f"budget: >= {BUDGET:g}x gpt-tokenizer: {'met' if ratio >= BUDGET else 'MISSED'} ({ratio:.2f}x)")
    return 0 if ok and ratio >= BUDGET else 1


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--size-mb", type=float, default=20)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--veltra", default=str(ROOT / "build" / "veltra"))
    ARGS = p.parse_args()
    sys.exit(main())
