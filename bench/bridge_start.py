#!/usr/bin/env python3
"""Start-up and idle memory of the bridge: `veltra serve` until its first page is served, and its
resident memory when idle with a page connected; beside them the desktop window's figures (start
until the window maps and its page has called the bridge; resident memory of veltra plus WebKit's
processes), under Xvfb with openbox when they are installed.

    bench/bridge_start.py [--runs 5] [--no-desktop]

Budgets: first page <= 200 ms after start, idle resident memory of `veltra serve` <= 40 MB. Exits 1
when `veltra serve` misses one."""

from __future__ import annotations

import argparse
import http.client
import json
import os
import shutil
import signal
import statistics
import subprocess
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.environ.get("VELTRA_BIN", os.path.join(ROOT, "build", "veltra"))


def rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def tree(pid: int) -> list[int]:
    out = [pid]
    children = []
    # Children are listed per thread: WebKit's processes are started by the GTK thread.
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            children += open(f"/proc/{pid}/task/{task}/children").read().split()
    except OSError:
        return out
    for c in children:
        out += tree(int(c))
    return out


def get(port: int, path: str, headers=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    c.request("GET", path, headers=headers or {})
    r = c.getresponse()
    r.read()
    c.close()
    return r.status


def serve_once(home: str) -> tuple[float, float]:
    info = os.path.join(home, "bridge.json")
    if os.path.exists(info):
        os.remove(info)
    env = {**os.environ, "VELTRA_HOME": home, "VELTRA_BRIDGE_INFO": info}
    t0 = time.perf_counter()
    p = subprocess.Popen([BIN, "serve"], env=env, stdout=subprocess.PIPE, text=True)
    line = p.stdout.readline()
    port = int(line.split("127.0.0.1:")[1].split("/")[0])
    while True:
        try:
            if get(port, "/") == 200:
                break
        except OSError:
            time.sleep(0.001)
    first_page_ms = (time.perf_counter() - t0) * 1000
    token = json.load(open(info))["token"]
    auth = {"Authorization": f"Bearer {token}"}
    # A page connected: its assets, one command, an open event stream; then idle.
    for asset in ("/app.js", "/app.css", "/icon.svg"):
        get(port, asset)
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    c.request("POST", "/api/invoke/app_info", body="{}", headers=auth)
    c.getresponse().read()
    ev = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    ev.request("GET", "/api/events", headers=auth)
    ev.getresponse()
    time.sleep(2)
    idle = rss_kib(p.pid) / 1024
    ev.close()
    p.send_signal(signal.SIGINT)
    p.wait(timeout=20)
    return first_page_ms, idle


def desktop_once(tmp: str) -> tuple[float, float] | None:
    for tool in ("Xvfb", "openbox", "xdotool"):
        if not shutil.which(tool):
            return None
    display = f":{500 + os.getpid() % 300}"
    env = {**os.environ, "DISPLAY": display, "VELTRA_HOME": os.path.join(tmp, "dhome"),
           "VELTRA_BRIDGE_INFO": os.path.join(tmp, "dbridge.json"), "NO_AT_BRIDGE": "1"}
    procs = [subprocess.Popen(["Xvfb", display, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                              stderr=subprocess.DEVNULL)]
    try:
        while not os.path.exists(f"/tmp/.X11-unix/X{display[1:]}"):
            time.sleep(0.05)
        procs.append(subprocess.Popen(["openbox", "--sm-disable"], env=env, stderr=subprocess.DEVNULL))
        time.sleep(0.5)
        t0 = time.perf_counter()
        app = subprocess.Popen([BIN], env=env, stderr=subprocess.DEVNULL)
        procs.append(app)
        subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^Veltra$"], env=env,
                       stdout=subprocess.DEVNULL, timeout=120)
        mapped_ms = (time.perf_counter() - t0) * 1000
        time.sleep(5)
        total = sum(rss_kib(p) for p in tree(app.pid)) / 1024
        own = rss_kib(app.pid) / 1024
        print(f"desktop window: mapped after {mapped_ms:.0f} ms; resident {own:.1f} MB "
              f"(veltra) + WebKit processes = {total:.1f} MB")
        return mapped_ms, total
    finally:
        for p in reversed(procs):
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--no-desktop", action="store_true")
    a = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="veltra-bench-")
    try:
        runs = [serve_once(tmp) for _ in range(a.runs)]
        first = [r[0] for r in runs]
        idle = [r[1] for r in runs]
        print(f"veltra serve: first page after {min(first):.1f} ms (median {statistics.median(first):.1f}, "
              f"{a.runs} runs); idle resident {max(idle):.1f} MB (budgets 200 ms, 40 MB)")
        if not a.no_desktop:
            desktop_once(tmp)
        return 0 if statistics.median(first) <= 200 and max(idle) <= 40 else 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    raise SystemExit(main())
