"""`veltra chat` as the agent, end to end against the fake model service: real tool round trips
through bash, the requests the model receives, confirmations, continuation, the run's own retries,
iteration limits, stops, and the faults of independent OpenAI-compatible servers."""

import json
import os
import signal
import subprocess
import tempfile
import time
import unittest

from veltra_e2e import VeltraTestCase

from fake_model_service import (StreamReply, Reply, chunk, content, error_body, every, finish,
                                sse, sse_stream, tool_call, usage)

CHAT = "chat/completions"
WIRE_FIELDS = {"role", "content", "tool_calls", "tool_call_id"}
MAX_ITER = "⚠️ **Reached maximum iterations.**"


def calls_reply(*calls, text=None) -> StreamReply:
    """One turn that calls tools: [(id, name, raw arguments text)]."""
    parts = [chunk()]
    if text:
        parts.append(content(text))
    for i, (cid, name, args) in enumerate(calls):
        parts.append(tool_call(i, call_id=cid, name=name, arguments=args[:7]))
        if args[7:]:
            parts.append(tool_call(i, arguments=args[7:]))
    parts += [finish("tool_calls"), usage(100, 20, cost=0.001)]
    return StreamReply(every(sse_stream(*parts), 40))


def answer_reply(text, reason="stop", prompt=200) -> StreamReply:
    return StreamReply([sse_stream(chunk(), content(text), finish(reason), usage(prompt, 10))])


class AgentTest(VeltraTestCase):

    def chat_json(self, *args, **kw):
        run, events = self.chat(*args, **kw)
        return run, events

    def tool_messages(self, body):
        return [m for m in body["messages"] if m["role"] == "tool"]

    def test_exec_round_trip_to_a_final_answer(self):
        raw = '{"command":  "echo veltra-$((6*7))" }'
        self.fake.enqueue(CHAT, calls_reply(("call_a", "exec", raw), text="Let me run it."),
                          answer_reply("The command printed veltra-42."))
        run, events = self.chat("run the echo command", "--yes")
        self.assertEqual(run.code, 0, run.describe())
        types = [e["type"] for e in events]
        self.assertIn("tool_call", types, run.describe())
        results = [e for e in events if e["type"] == "tool_result"]
        self.assertEqual(len(results), 1, run.describe())
        self.assertIn("veltra-42", json.dumps(results[0]), run.describe())
        self.assertEqual(events[-1]["type"], "done")
        usage_rec = events[-1]["tokenUsage"]
        self.assertEqual(usage_rec["promptTokens"], 300, usage_rec)
        self.assertEqual(usage_rec["completionTokens"], 30, usage_rec)

        first, second = [r.json for r in self.fake.requests(CHAT)]
        # The model is told the truth about this machine, and is offered the tools.
        system = first["messages"][0]
        self.assertEqual(system["role"], "system")
        self.assertIn("AI assistant on user's Linux PC with tool access.", system["content"])
        for windows_only in ("Windows", "PowerShell", "WSL"):
            self.assertNotIn(windows_only, system["content"])
        self.assertIn("exec", [t["function"]["name"] for t in first["tools"]])
        self.assertEqual(first["max_tokens"], 16384)
        # Only the four wire fields; the assistant's argument text byte for byte; the answer.
        for m in second["messages"]:
            self.assertLessEqual(set(m), WIRE_FIELDS, m)
        assistant = [m for m in second["messages"] if m.get("tool_calls")][0]
        self.assertEqual(assistant["content"], "Let me run it.")
        self.assertEqual(assistant["tool_calls"][0]["function"]["arguments"], raw)
        [tool] = self.tool_messages(second)
        self.assertEqual(tool["tool_call_id"], "call_a")
        self.assertIn("veltra-42", tool["content"])

    def test_two_calls_in_one_turn_and_repaired_arguments(self):
        self.fake.enqueue(CHAT, calls_reply(("c1", "exec", '{"command": "echo first"}'),
                                            ("c2", "exec", "{'command': 'echo second',}")),
                          answer_reply("Both ran."))
        run, events = self.chat("run two commands", "--yes")
        self.assertEqual(run.code, 0, run.describe())
        second = self.fake.requests(CHAT)[1].json
        tools = self.tool_messages(second)
        self.assertEqual([t["tool_call_id"] for t in tools], ["c1", "c2"])
        self.assertIn("first", tools[0]["content"])
        self.assertIn("second", tools[1]["content"], "the repaired call ran")

    def test_confirmation_without_a_terminal_is_refused_and_the_model_told(self):
        victim = tempfile.mkdtemp(prefix="veltra-keep-")
        self.addCleanup(lambda: os.path.isdir(victim) and os.rmdir(victim))
        self.fake.enqueue(CHAT, calls_reply(("c1", "exec", json.dumps({"command": f"rm -rf {victim}"}))),
                          answer_reply("I could not delete it."))
        run, events = self.chat("delete that folder")
        self.assertEqual(run.code, 0, run.describe())
        self.assertTrue(os.path.isdir(victim), "nothing ran without a confirmation")
        [tool] = self.tool_messages(self.fake.requests(CHAT)[1].json)
        self.assertIn("confirmation", tool["content"].lower())

    def test_continuation_after_length_and_after_a_cut_connection(self):
        cut = StreamReply([sse(chunk()) + sse(content("Hello, the first half"))], framing="close")
        cases = [
            ("finish reason length", answer_reply("Hello, the first half", reason="length")),
            ("connection closed before the end", cut),
        ]
        for name, first in cases:
            with self.subTest(name):
                self.fake.reset()
                self.fake.enqueue(CHAT, first, answer_reply(" and the second half."))
                run, events = self.chat("tell me a story")
                self.assertEqual(run.code, 0, run.describe())
                text = "".join(e["content"] for e in events if e["type"] == "content")
                self.assertEqual(text, "Hello, the first half and the second half.")
                second = self.fake.requests(CHAT)[1].json["messages"]
                self.assertEqual(second[-2], {"role": "assistant",
                                              "content": "Hello, the first half"})
                self.assertTrue(second[-1]["content"].startswith("[SYSTEM: Your previous response "
                                                                 "was cut off"))

    def test_transient_failures_are_retried_by_the_run(self):
        cases = [
            ("429", Reply(429, error_body(429, "Rate limit exceeded")), "⏱️ Rate limit reached."),
            ("503", Reply(503, error_body(503, "Service unavailable")), "⚠️ Temporary error."),
        ]
        for name, failure, label in cases:
            with self.subTest(name):
                self.fake.reset()
                # The client's own five attempts fail, then the run waits and sends again.
                self.fake.enqueue(CHAT, *([failure] * 5), answer_reply("Finally."))
                run, events = self.chat("hello there")
                self.assertEqual(run.code, 0, run.describe())
                text = "".join(e["content"] for e in events if e["type"] == "content")
                self.assertIn(label + " Retrying in 0s...", text)
                self.assertTrue(text.endswith("Finally."))
                self.assertEqual(len(self.fake.requests(CHAT)), 6)

    def test_iteration_limit_with_a_model_that_always_calls_a_tool(self):
        # Every call fails (the tool does not exist), so the budget does not grow with progress.
        self.fake.enqueue(CHAT, *[calls_reply((f"c{i}", "no_such_tool", json.dumps({"n": i})))
                                  for i in range(60)])
        run, events = self.chat("keep going", "--yes", "--max-iterations", "2")
        self.assertEqual(run.code, 1, run.describe())
        text = "".join(e["content"] for e in events if e["type"] == "content")
        self.assertIn(MAX_ITER, text)
        self.assertEqual(events[-1]["type"], "done")
        self.assertLess(len(self.fake.requests(CHAT)), 60)

    def test_no_tools_sends_none(self):
        self.fake.enqueue(CHAT, answer_reply("Plain."))
        run, events = self.chat("hello", "--no-tools")
        self.assertEqual(run.code, 0, run.describe())
        body = self.fake.requests(CHAT)[0].json
        self.assertNotIn("tools", body)
        self.assertTrue(body["messages"][0]["content"].endswith(
            "\nNote: No tools enabled. Enable in Settings."))

    def test_ctrl_c_during_a_parallel_batch_kills_the_processes(self):
        marker = f"veltra-stop-{os.getpid()}-{time.monotonic_ns()}"
        cmd = json.dumps({"command": f"sleep 300; echo {marker}"})
        self.fake.enqueue(CHAT, calls_reply(("c1", "exec", cmd), ("c2", "exec", cmd)))
        p = self.start_veltra("chat", "--json", "--yes", "wait a while")
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if subprocess.run(["pgrep", "-f", marker], capture_output=True).returncode == 0:
                break
            time.sleep(0.1)
        else:
            self.fail("the tool processes never started")
        time.sleep(0.3)
        p.send_signal(signal.SIGINT)
        self.assertEqual(p.wait(timeout=15), 130)
        time.sleep(0.5)
        self.assertNotEqual(subprocess.run(["pgrep", "-f", marker], capture_output=True).returncode,
                            0, "the tool processes outlived the stop")

    def test_ctrl_c_during_the_back_off_wait(self):
        self.fake.enqueue(CHAT, *([Reply(429, error_body(429, "Rate limit exceeded"))] * 5))
        p = self.start_veltra("chat", "--json", "hello there",
                              durations={"agentRateLimitBackoffMs": 600000})
        line = self.read_line(p, timeout=30)
        self.assertIn("Rate limit reached".encode(), line)
        p.send_signal(signal.SIGINT)
        self.assertEqual(p.wait(timeout=15), 130)
        self.assertEqual(len(self.fake.requests(CHAT)), 5)


class ServerFaultTest(VeltraTestCase):

    def test_an_error_object_inside_the_stream_is_a_failure(self):
        def failing(code, message):
            err = {"id": "gen-x", "object": "chat.completion.chunk",
                   "error": {"code": code, "message": message},
                   "choices": [{"index": 0, "delta": {"content": ""}, "finish_reason": "error"}]}
            return StreamReply([sse(chunk()) + sse(err) + b"data: [DONE]\n\n"])

        self.fake.enqueue(CHAT, failing(400, "Context length exceeded for this model"))
        run, events = self.chat("hello there")
        self.assertEqual(run.code, 1, run.describe())
        self.assertEqual(events[-1], {"type": "error",
                                      "error": "Context length exceeded for this model"})
        # A passing upstream failure is retried like any transient one.
        self.fake.reset()
        self.fake.enqueue(CHAT, failing(502, "Upstream error"), answer_reply("Recovered."))
        run, events = self.chat("hello there")
        self.assertEqual(run.code, 0, run.describe())
        self.assertEqual(events[-2], {"type": "content", "content": "Recovered."})

    def test_surrogate_halves_split_across_chunks_are_rejoined(self):
        def raw(field, text):
            return ('{"id":"gen-s","choices":[{"index":0,"delta":{"%s":"%s"}}]}'
                    % (field, text)).encode()
        body = (b"data: " + raw("content", "Hi \\ud83d") + b"\n\n"
                + b"data: " + raw("content", "\\udc69 there \\ud83d") + b"\n\n"
                + b"data: " + raw("content", " end") + b"\n\n"
                + sse(finish("stop")) + sse(usage(10, 5)) + b"data: [DONE]\n\n")
        self.fake.enqueue(CHAT, StreamReply([body]))
        run, events = self.chat("hello there")
        self.assertEqual(run.code, 0, run.describe())
        text = "".join(e["content"] for e in events if e["type"] == "content")
        self.assertEqual(text, "Hi 👩 there \ufffd end")


if __name__ == "__main__":
    unittest.main()
