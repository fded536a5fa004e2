#!/usr/bin/env python3
"""Code search speed against ripgrep, side by side in one run.

Runs `veltra tool search_files` and `rg` on the same trees (default /usr/include and
/usr/share/doc), the same file set (the search's text extensions and names, its skipped folders,
6 levels deep) and the same pattern, case-insensitive, each as a whole process, best of N runs with
a warm file cache. The patterns have few matches so that both scan every file. Prints the seconds,
the ratio veltra / ripgrep, checks that both found the same files (when the search was not cut
short), and exits 1 when a ratio is above 1.5.

    bench/code_search_bench.py [--runs 5] [--root DIR]... [--veltra build/veltra]
"""
import argparse
import json
import os
import subprocess
import sys
import time

EXTS = ["c", "h", "ts", "js", "md", "py", "rs", "go", "cs", "sh", "tf", "tsx", "jsx", "mjs", "cjs",
        "txt", "yml", "css", "htm", "vue", "cpp", "zsh", "xml", "sql", "hcl", "json", "yaml", "toml",
        "scss", "less", "html", "java", "bash", "svelte"]
NAMES = [".env", ".config", ".eslintrc", ".gitignore", "dockerfile"]
SKIPPED = ["node_modules", ".git", ".next", "dist", "build", "target", "__pycache__", ".cache",
           "out", ".turbo", ".vercel", "coverage"]

PATTERNS = [
    ("literal", "xq_no_such_symbol_zz"),
    ("regex", r"veltra_[a-z]+_\d{3}_bench"),
]


def rg_args(pattern, root):
    args = ["rg", "-i", "-l", "--no-messages", "--max-depth", "6", "--hidden",
            "-g", "!.*/"]
    args += ["--iglob", "*.{%s}" % ",".join(EXTS)]
    for n in NAMES:
        args += ["--iglob", n]
    args += ["-g", "!{%s}/" % ",".join(SKIPPED)]
    return args + ["-e", pattern, root]


def veltra_args(exe, pattern, root):
    return [exe, "tool", "search_files",
            json.dumps({"path": root, "pattern": pattern, "maxResults": 50})]


def best_time(cmd, runs):
    best, out = None, None
    for _ in range(runs):
        t = time.perf_counter()
        p = subprocess.run(cmd, capture_output=True, text=True)
        dt = time.perf_counter() - t
        out = p.stdout
        best = dt if best is None else min(best, dt)
    return best, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--root", action="append")
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--veltra", default=os.path.join(here, "..", "build", "veltra"))
    a = ap.parse_args()
    roots = a.root or ["/usr/include", "/usr/share/doc"]
    env_ok = True
    print(f"{'pattern':<8} {'root':<18} {'veltra s':>9} {'rg s':>8} {'ratio':>6} files scanned")
    worst = 0.0
    for kind, pattern in PATTERNS:
        tv_total = tr_total = 0.0
        for root in roots:
            tv, vout = best_time(veltra_args(a.veltra, pattern, root), a.runs)
            tr, rout = best_time(rg_args(pattern, root), a.runs)
            tv_total += tv
            tr_total += tr
            result = json.loads(vout)["result"]
            ours = sorted(f["file"] for f in result["results"])
            theirs = sorted(l for l in rout.splitlines() if l)
            if not result["truncated"] and len(theirs) <= 50 and ours != theirs:
                print(f"  different files for {pattern!r} in {root}: veltra {ours} rg {theirs}")
                env_ok = False
            print(f"{kind:<8} {root:<18} {tv:>9.3f} {tr:>8.3f} {tv / tr:>6.2f} {result['filesScanned']}")
        ratio = tv_total / tr_total
        worst = max(worst, ratio)
        print(f"{kind:<8} {'(all roots)':<18} {tv_total:>9.3f} {tr_total:>8.3f} {ratio:>6.2f}")
    print(f"worst ratio veltra/ripgrep: {worst:.2f} (budget 1.50)")
    sys.exit(0 if worst <= 1.5 and env_ok else 1)


if __name__ == "__main__":
    main()
