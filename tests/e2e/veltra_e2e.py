"""Shared fixture of the black-box tests: the built program run against the fake model service.

Each test gets a fresh fake service, a fresh VELTRA_HOME, and an environment with short timeouts
and retry delays. VELTRA_BIN names the program (default: build/veltra of this checkout).
"""

from __future__ import annotations

import json
import math
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from dataclasses import dataclass

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.normpath(os.path.join(HERE, "..", "fakes")))

import fake_model_service as fms  # noqa: E402

TEST_KEY = "sk-or-v1-e2e-test-key-0123456789abcdef"
# Short enough that retries take milliseconds; long enough that a loaded machine never trips the
# connect or read timeout by accident.
DURATIONS = {
    "connectMs": 10000,
    "readMs": 10000,
    "retryBaseMs": 10,
    "retryJitterMs": 5,
    "byokFirstWaitMs": 10,
    "byokSecondWaitMs": 10,
    # The agent run's own back-off after a transient failure.
    "agentRateLimitBackoffMs": 10,
    "agentBackoffMs": 10,
    "agentBackoffJitterMs": 0,
}
RUN_TIMEOUT = 60  # a hung program fails the test instead of hanging the suite


def veltra_bin() -> str:
    path = os.environ.get("VELTRA_BIN") or os.path.join(HERE, "..", "..", "build", "veltra")
    path = os.path.abspath(path)
    if not os.access(path, os.X_OK):
        raise RuntimeError(f"veltra program not found at {path} (set VELTRA_BIN)")
    return path


@dataclass
class Run:
    code: int
    stdout: str
    stderr: str

    @property
    def lines(self) -> list[str]:
        return [l for l in self.stdout.splitlines() if l.strip()]

    def describe(self) -> str:
        return f"exit {self.code}\n--- stdout ---\n{self.stdout}\n--- stderr ---\n{self.stderr}"


class AnyId:
    """Equals any 21-character id over the URL-safe alphabet; remembers the first one it saw so
    that later fragments of the same call must carry the same id."""

    def __init__(self):
        self.value = None

    def __eq__(self, other):
        if not isinstance(other, str) or not re.fullmatch(r"[A-Za-z0-9_-]{21}", other):
            return False
        if self.value is None:
            self.value = other
        return other == self.value

    def __repr__(self):
        return f"<any 21-char id{'=' + self.value if self.value else ''}>"


# Expected stream events, in the shapes the program prints with --json.
def ev_content(text):
    return {"type": "content", "content": text}


def ev_reasoning(text):
    return {"type": "reasoning", "reasoning": text}


def ev_tool(call_id, name, delta):
    return {"type": "tool_call_streaming", "toolCall": {
        "id": call_id, "name": name, "arguments": {}, "status": "pending", "isStreaming": True,
        "rawArgumentsDelta": delta}}


class VeltraTestCase(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.bin = veltra_bin()
        self.fake = fms.FakeModelService().start()
        self.addCleanup(self.fake.stop)
        self.home = tempfile.mkdtemp(prefix="veltra-e2e-")
        self.addCleanup(shutil.rmtree, self.home, True)

    # Running the program.

    def env(self, key: str | None = TEST_KEY, durations: dict | None = None) -> dict:
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("VELTRA_") and k != "OPENROUTER_API_KEY"}
        d = dict(DURATIONS)
        d.update(durations or {})
        env.update({
            "VELTRA_HOME": self.home,
            "VELTRA_API_BASE": self.fake.base_url,
            "VELTRA_DURATIONS": ",".join(f"{k}={v}" for k, v in d.items()),
            "NO_COLOR": "1",
        })
        if key is not None:
            env["OPENROUTER_API_KEY"] = key
        return env

    def run_veltra(self, *args, key: str | None = TEST_KEY, durations: dict | None = None,
                   timeout: float = RUN_TIMEOUT) -> Run:
        try:
            p = subprocess.run([self.bin, *args], env=self.env(key, durations),
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        except subprocess.TimeoutExpired as e:
            self.fail(f"veltra {' '.join(args)} did not finish within {timeout}s; "
                      f"stdout so far: {e.stdout!r}")
        return Run(p.returncode, p.stdout.decode("utf-8", "replace"),
                   p.stderr.decode("utf-8", "replace"))

    def start_veltra(self, *args, key: str | None = TEST_KEY, durations: dict | None = None
                     ) -> subprocess.Popen:
        p = subprocess.Popen([self.bin, *args], env=self.env(key, durations),
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)

        def reap():
            if p.poll() is None:
                p.kill()
            p.wait()
            p.stdout.close()
            p.stderr.close()
        self.addCleanup(reap)
        return p

    def read_line(self, p: subprocess.Popen, timeout: float) -> bytes:
        """One line of a running program's stdout; fails the test when none comes in time."""
        buf = b""
        deadline = time.monotonic() + timeout
        fd = p.stdout.fileno()
        while not buf.endswith(b"\n"):
            left = deadline - time.monotonic()
            ready = select.select([fd], [], [], max(left, 0))[0] if left > 0 else []
            if not ready:
                self.fail(f"no line on stdout within {timeout}s (got {buf!r})")
            byte = os.read(fd, 1)
            if not byte:
                self.fail(f"stdout ended before a full line (got {buf!r})")
            buf += byte
        return buf

    def chat(self, prompt: str = "Say hello", *flags: str, **kw) -> tuple[Run, list[dict]]:
        """veltra chat --json; returns the run and its events (every stdout line must be one
        JSON object)."""
        run = self.run_veltra("chat", "--json", *flags, prompt, **kw)
        return run, self.events_of(run)

    def events_of(self, run: Run) -> list[dict]:
        events = []
        for line in run.lines:
            try:
                obj = json.loads(line)
            except ValueError:
                self.fail(f"stdout line is not JSON: {line!r}\n{run.describe()}")
            self.assertIsInstance(obj, dict, run.describe())
            self.assertIn("type", obj, run.describe())
            events.append(obj)
        return events

    # Assertions.

    def assert_done(self, run: Run, events: list[dict], expected: list[dict]) -> dict:
        """Exit 0, exactly the expected events, then one done event; returns its tokenUsage."""
        self.assertEqual(run.code, 0, run.describe())
        self.assertTrue(events and events[-1]["type"] == "done", run.describe())
        self.assertEqual(events[:-1], expected, run.describe())
        usage = events[-1].get("tokenUsage")
        self.assertIsInstance(usage, dict, run.describe())
        return usage

    def assert_failed(self, run: Run, events: list[dict], message: str,
                      before: list[dict] | None = None):
        """Exit 1, the expected events, then one error event with the message, also on stderr."""
        self.assertEqual(run.code, 1, run.describe())
        self.assertEqual(events, (before or []) + [{"type": "error", "error": message}],
                         run.describe())
        self.assertIn(message, run.stderr, run.describe())

    def assert_usage(self, usage: dict, prompt: int, completion: int, cost: float, **extra):
        self.assertEqual(usage.get("promptTokens"), prompt, usage)
        self.assertEqual(usage.get("completionTokens"), completion, usage)
        self.assertEqual(usage.get("totalTokens"), prompt + completion, usage)
        self.assertIs(usage.get("isEstimated"), False, usage)
        self.assert_close(usage.get("actualCost"), cost, usage)
        for name, want in extra.items():
            if isinstance(want, float):
                self.assert_close(usage.get(name), want, usage)
            else:
                self.assertEqual(usage.get(name), want, f"{name} in {usage}")

    def assert_close(self, got, want: float, context=None):
        self.assertIsInstance(got, (int, float), context)
        self.assertTrue(math.isclose(got, want, rel_tol=1e-9, abs_tol=1e-12),
                        f"{got} != {want} in {context}")


__all__ = ["fms", "VeltraTestCase", "Run", "AnyId", "ev_content", "ev_reasoning", "ev_tool",
           "TEST_KEY", "DURATIONS", "signal"]
