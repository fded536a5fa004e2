#!/usr/bin/env python3
"""Measures how long each source of a build takes to compile on its own and writes the table that
cmake/unity.cmake cuts the unity groups by (cmake/unity_costs.txt).

    scripts/unity_costs.py [BUILD_DIR]    (default: build; configure and build it first)

Each source is compiled with the flags of the group it belongs to, two at a time, and timed in CPU
seconds. Run it on an otherwise idle machine after a change that moves the costs a lot (a new heavy
file, a header that many files include); the table only has to be roughly right. The budgets of
cmake/unity.cmake were chosen with the table as it stands, and this machine's speed drifts by a
tenth or more over a day, which moves every cost alike: compare the new total with the old one
before keeping it. A source that does not compile on its own leans on what an earlier file of its
group included: the script names it and stops, because a regrouping would break it.
"""
import concurrent.futures
import json
import os
import re
import subprocess
import sys

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build"))
commands = json.load(open(os.path.join(build, "compile_commands.json")))

jobs = []
for entry in commands:
    command = entry["command"].split(" -o ")[0]
    # Targets the build leaves out (the threaded tests, whose sources the unit tests share) have
    # no precompiled header to compile with.
    pch = re.search(r"-include-pch -Xclang (\S+)", command)
    if pch and not os.path.exists(os.path.join(entry["directory"], pch.group(1))):
        continue
    if re.search(r"/Unity/unity_[^/]*_cxx\.cxx$", entry["file"]):
        sources = re.findall(r'#include "([^"]+)"', open(entry["file"]).read())
    elif entry["file"].endswith(".cpp"):
        sources = [entry["file"]]
    else:
        continue
    for source in sources:
        jobs.append((os.path.relpath(source, root), command, entry["directory"]))


def measure(job):
    source, command, directory = job
    run = subprocess.run(f"/usr/bin/time -f %U {command} -o /dev/null -c {root}/{source}",
                         shell=True, cwd=directory, capture_output=True, text=True)
    if run.returncode != 0:
        return source, None, run.stderr
    return source, float(run.stderr.strip().splitlines()[-1]), ""


costs = {}
failed = []
with concurrent.futures.ThreadPoolExecutor(2) as pool:
    for done, (source, seconds, errors) in enumerate(pool.map(measure, jobs), 1):
        if seconds is None:
            failed.append(source)
            print(f"{source} does not compile on its own:\n{errors}", file=sys.stderr)
        else:
            # A source in two targets (the threaded tests) keeps its higher cost.
            costs[source] = max(seconds, costs.get(source, 0.0))
        print(f"\r[{done}/{len(jobs)}] {source:70}", end="", file=sys.stderr, flush=True)
print(file=sys.stderr)
if failed:
    sys.exit(f"{len(failed)} sources do not compile on their own; nothing written")

with open(os.path.join(root, "cmake", "unity_costs.txt"), "w") as out:
    out.write("# Seconds (CPU) each source takes to compile on its own, with its target's flags; written\n"
              "# by scripts/unity_costs.py and read by cmake/unity.cmake to cut the unity groups.\n")
    for source in sorted(costs):
        out.write(f"{source} {costs[source]:.1f}\n")
print(f"wrote cmake/unity_costs.txt ({len(costs)} sources)")
