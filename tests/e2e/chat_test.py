"""`veltra chat` end to end against the fake model service: stream reading, reasoning separation,
tool-call fragments, retries, failures, timeouts, the request it sends, and Ctrl-C."""

import itertools
import signal
import unittest

from veltra_e2e import AnyId, VeltraTestCase, ev_content, ev_reasoning, ev_tool, TEST_KEY

from fake_model_service import (DONE, KEEPALIVE, STALL, Hang, Reply, StreamReply, chunk, content,
                                cut, error_body, every, finish, reasoning, reasoning_details, sse,
                                sse_stream, tool_call, usage)

CHAT = "chat/completions"

# A plain answer with multi-byte characters, opened by the service's usual empty role delta.
HELLO = [chunk(), content("Hello"), content(" wörld"), content("! 🎉 ✓"), finish("stop"),
         usage(321, 87, cost=0.00042)]
HELLO_EVENTS = [ev_content("Hello"), ev_content(" wörld"), ev_content("! 🎉 ✓")]
HELLO_TEXT = "Hello wörld! 🎉 ✓"

TIMEOUT_MSG = "Network timeout: no response within {n}s — connection may be stale after idle"


def hello_reply() -> StreamReply:
    return StreamReply(every(sse_stream(*HELLO), 90))


def wire_cases():
    """The same reply cut on the wire in awkward ways: (name, reply)."""
    body = sse_stream(*HELLO)
    o = body.index("ö".encode())
    e = body.index("🎉".encode())
    mid = cut(body, 3, ("Hello", 2), o + 1, e + 1, e + 3, (b"\n\n", 1), ('"usage"', 4))

    noisy = (KEEPALIVE + sse(HELLO[0]) + b": OPENROUTER PROCESSING\r\n\r\n"
             + b"event: message\nid: 1\n" + sse(HELLO[1]).replace(b"\n", b"\r\n")
             + b'data: {"id":"gen-x","choices":[{"delta":{"content":"LOST\n\n' + KEEPALIVE
             + sse(HELLO[2]) + b"retry: 1000\n" + sse(HELLO[3]) + KEEPALIVE
             + sse(HELLO[4]) + sse(HELLO[5]) + DONE)

    unterminated = sse_stream(*HELLO, done=False).rstrip(b"\n")

    first3 = sse(HELLO[0]) + sse(HELLO[1]) + sse(HELLO[2])
    rest = b"".join(sse(c) for c in HELLO[3:])
    after_done = [first3[:-20], first3[-20:] + rest + DONE + sse(content("AFTER"))
                  + sse(usage(999, 1, cost=9.0)), STALL]

    return [
        ("cut mid-line, mid-character, between the two newlines", StreamReply(mid)),
        ("one byte per write", StreamReply(every(body, 1), gap=0)),
        ("keep-alive comments, other fields, CRLF lines, a bad JSON line",
         StreamReply(every(noisy, 97))),
        ("last line without newline and no [DONE] (chunked)", StreamReply(every(unterminated, 70))),
        ("last line without newline and no [DONE] (connection close)",
         StreamReply(every(unterminated, 70), framing="close")),
        ("[DONE] in the middle of a write, more bytes after, connection left open",
         StreamReply(after_done)),
    ]


def shape_cases():
    """Replies of different shapes: (name, chunks, expected events)."""
    gen = AnyId()
    return [
        ("thinking tags split across chunks after an empty role delta",
         [chunk(), content("<thi"), content("nk>Let me "), content("reason</th"),
          content("ink>The answer"), content(" is 42."), finish()],
         [ev_reasoning("Let me "), ev_reasoning("reason"), ev_content("The answer"),
          ev_content(" is 42.")]),
        ("upper-case thinking tag",
         [content("<THINKING>"), content("plan</THINKING>\n\nDone.")],
         [ev_reasoning("plan"), ev_content("\n\nDone.")]),
        ("a leading HTML-like tag is shown unchanged once 8 characters are known",
         [content("<b>"), content("bold</b> text"), content("!")],
         [ev_content("<b>bold</b> text"), ev_content("!")]),
        ("a short reply starting with < is emitted at the end",
         [content("<3")],
         [ev_content("<3")]),
        ("reasoning fields: reasoning, reasoning_content, thinking details; empty ones dropped",
         [reasoning("Considering", with_details=True),
          reasoning(" options", field_name="reasoning_content"),
          chunk({"role": "assistant", "content": "", "reasoning_content": "A", "reasoning": "B"}),
          reasoning("None"), reasoning("n/a."), reasoning("  'undefined' "),
          reasoning_details("Deep thought"), reasoning("No."), content("Answer.")],
         [ev_reasoning("Considering"), ev_reasoning(" options"), ev_reasoning("A"),
          ev_reasoning("Deep thought"), ev_reasoning("No."), ev_content("Answer.")]),
        ("tool-call fragments",
         [chunk(), content("Let me look."),
          tool_call(0, call_id="call_0", name="read_file", arguments=""),
          tool_call(0, arguments='{"path":'),
          tool_call(0, arguments='"/tmp/ä.txt"}'),
          tool_call(1, call_id="call_1", name="list_directory", arguments='{"path":"."}'),
          tool_call(None, arguments="ignored: no index"),
          tool_call(1, name="list_dir"),
          finish("tool_calls")],
         [ev_content("Let me look."),
          ev_tool("call_0", "read_file", ""),
          ev_tool("call_0", "read_file", '{"path":'),
          ev_tool("call_0", "read_file", '"/tmp/ä.txt"}'),
          ev_tool("call_1", "list_directory", '{"path":"."}'),
          ev_tool("call_1", "list_dir", "")]),
        ("a tool call releases content held back by the probe",
         [content("<tool>"), tool_call(0, call_id="call_x", name="exec", arguments="{}")],
         [ev_content("<tool>"), ev_tool("call_x", "exec", "{}")]),
        ("a tool call without an id gets a generated one",
         [tool_call(0, name="exec", arguments='{"a":'), tool_call(0, arguments="1}")],
         [ev_tool(gen, "exec", '{"a":'), ev_tool(gen, "exec", "1}")]),
    ]


class ChatStreamTest(VeltraTestCase):

    def test_cut_streams_give_exact_events_and_usage(self):
        for name, reply in wire_cases():
            with self.subTest(name):
                self.fake.reset()
                self.fake.enqueue(CHAT, reply)
                run, events = self.chat()
                u = self.assert_done(run, events, HELLO_EVENTS)
                self.assert_usage(u, 321, 87, 0.00042)
                self.assertEqual(len(self.fake.requests(CHAT)), 1)

    def test_reply_shapes_give_exact_events(self):
        for name, chunks, expected in shape_cases():
            with self.subTest(name):
                self.fake.reset()
                body = sse_stream(*chunks, usage(50, 20, cost=0.001))
                self.fake.enqueue(CHAT, StreamReply(every(body, 23)))
                run, events = self.chat("Say hello", "--no-tools")
                streamed = list(itertools.takewhile(lambda e: e["type"] != "tool_call", events))
                if len(streamed) < len(events):
                    # The reply called tools: the agent answered them and asked again.
                    self.assertEqual(run.code, 0, run.describe())
                    self.assertEqual(streamed, expected, run.describe())
                    self.assertEqual(len(self.fake.requests(CHAT)), 2)
                else:
                    u = self.assert_done(run, events, expected)
                    self.assert_usage(u, 50, 20, 0.001)

    def test_bring_your_own_key_usage(self):
        cases = [
            ("is_byok with upstream cost, usage chunk without choices",
             usage(100, 10, cost=0.0, is_byok=True, upstream_cost=0.002, no_choices=True),
             0.0, 0.002),
            ("upstream cost alone marks the request as BYOK",
             usage(100, 10, cost=0.0005, is_byok=None, upstream_cost=0.003), 0.0005, 0.003),
        ]
        for name, usage_chunk, cost, upstream in cases:
            with self.subTest(name):
                self.fake.reset()
                self.fake.enqueue(CHAT, StreamReply([sse_stream(content("Hi"), usage_chunk)]))
                run, events = self.chat()
                u = self.assert_done(run, events, [ev_content("Hi")])
                self.assert_usage(u, 100, 10, cost, upstreamCost=upstream, isByok=True,
                                  lastRequestByok=True)

    def test_plain_output_has_answer_on_stdout_and_usage_line_on_stderr(self):
        self.fake.enqueue(CHAT, hello_reply())
        run = self.run_veltra("chat", "Say hello")
        self.assertEqual(run.code, 0, run.describe())
        self.assertEqual(run.stdout.strip(), HELLO_TEXT, run.describe())
        usage_lines = [l for l in run.stderr.splitlines() if "321" in l and "87" in l]
        self.assertEqual(len(usage_lines), 1, run.describe())


class ChatFailureTest(VeltraTestCase):

    def test_transient_failures_are_retried_then_succeed(self):
        cases = [
            ("429 with retry-after 1",
             Reply(429, error_body(429, "Rate limit exceeded: limit_rpm/anthropic"),
                   {"retry-after": "1"})),
            ("429 without retry-after", Reply(429, error_body(429, "Rate limit exceeded"))),
            ("429 with a date in Retry-After",
             Reply(429, error_body(429, "Rate limit exceeded"),
                   {"Retry-After": "Wed, 21 Oct 2015 07:28:00 GMT"})),
            ("500 from a provider", Reply(500, error_body(500, "Internal error", "Together"))),
            ("502", Reply(502, error_body(502, "Bad gateway"))),
            ("503", Reply(503, error_body(503, "Service unavailable"))),
            ("504", Reply(504, error_body(504, "Gateway timeout"))),
            ("529", Reply(529, error_body(529, "Overloaded", "Anthropic"), reason="Overloaded")),
        ]
        for name, failure in cases:
            with self.subTest(name):
                self.fake.reset()
                self.fake.enqueue(CHAT, failure, hello_reply())
                run, events = self.chat()
                self.assert_done(run, events, HELLO_EVENTS)
                reqs = self.fake.requests(CHAT)
                self.assertEqual(len(reqs), 2, run.describe())
                self.assertEqual(reqs[1].json, reqs[0].json)

    def test_failures_give_one_error_event_and_exit_1(self):
        def times(n, reply):
            return [reply] * n

        cases = [
            ("401", [Reply(401, error_body(401, "No auth credentials found"))],
             "Invalid API key. Please check your OpenRouter API key in Settings.", 1),
            ("400 model does not support tools",
             [Reply(400, error_body(400, "This model does not support tools"))],
             "This model does not support function calling. Please switch to a model that "
             "supports tools (like Claude, GPT-4o, or Gemini) or disable tools.", 1),
            ("404 tool_choice not supported",
             [Reply(404, error_body(404, "tool_choice is not supported by any provider"))],
             "This model does not support function calling. Please switch to a model that "
             "supports tools (like Claude, GPT-4o, or Gemini) or disable tools.", 1),
            ("other 400", [Reply(400, error_body(400, "max_tokens is too large"))],
             "Chat request failed: Bad Request", 1),
            ("402", [Reply(402, error_body(402, "Insufficient credits"))],
             "Chat request failed: Payment Required", 1),
            # Not among the run's transient failures: the message names neither a code nor the
            # provider.
            ("five 500 naming the provider",
             times(5, Reply(500, error_body(500, "Internal error", "Together"))),
             "Together is experiencing issues. Please try again or switch to a different model.",
             5),
            ("five 504", times(5, Reply(504, error_body(504, "Gateway timeout"))),
             "The request timed out. Please try again with a shorter message or switch models.",
             5),
        ]
        for name, replies, message, count in cases:
            with self.subTest(name):
                self.fake.reset()
                # One success more than needed: another attempt would show up as a done event.
                self.fake.enqueue(CHAT, *replies, hello_reply())
                run, events = self.chat()
                self.assert_failed(run, events, message)
                self.assertEqual(len(self.fake.requests(CHAT)), count, run.describe())

    def test_transient_failures_after_the_clients_retries_are_retried_by_the_run(self):
        def times(n, reply):
            return [reply] * n

        cases = [
            ("five 429", times(5, Reply(429, error_body(429, "Rate limit exceeded"))),
             "⏱️ Rate limit reached."),
            ("five 500 without a provider",
             times(5, Reply(500, error_body(500, "Internal Server Error"))), "⚠️ Temporary error."),
            ("five 500 with a body that is not JSON",
             times(5, Reply(500, "upstream connect error", {"Content-Type": "text/plain"})),
             "⚠️ Temporary error."),
            ("five 503", times(5, Reply(503, error_body(503, "Service unavailable"))),
             "⚠️ Temporary error."),
            ("five 529", times(5, Reply(529, error_body(529, "Overloaded"))),
             "🔧 AI provider is overloaded."),
        ]
        for name, replies, label in cases:
            with self.subTest(name):
                self.fake.reset()
                self.fake.enqueue(CHAT, *replies, hello_reply())
                run, events = self.chat()
                u = self.assert_done(run, events, [ev_content(
                    f"\n\n⏳ *{label} Retrying in 0s...*\n\n")] + HELLO_EVENTS)
                self.assert_usage(u, 321, 87, 0.00042)
                self.assertEqual(len(self.fake.requests(CHAT)), 6, run.describe())

    def test_stalls_end_with_the_network_timeout_and_the_run_goes_on(self):
        cases = [
            ("stall after the first chunk: continued where it stopped",
             StreamReply([sse(content("Hello")), STALL]), {"readMs": 1500},
             [ev_content("Hello")]),
            ("stall after the headers: sent again",
             StreamReply([STALL]), {"readMs": 1500},
             [ev_content("\n\n⏳ *⏱️ Request timed out. Retrying in 0s...*\n\n")]),
            ("no headers at all: sent again", Hang(), {"connectMs": 2600, "readMs": 1000},
             [ev_content("\n\n⏳ *⏱️ Request timed out. Retrying in 0s...*\n\n")]),
        ]
        for name, reply, durations, before in cases:
            with self.subTest(name):
                self.fake.reset()
                self.fake.enqueue(CHAT, reply, hello_reply())
                run, events = self.chat(durations=durations)
                self.assert_done(run, events, before + HELLO_EVENTS)
                reqs = self.fake.requests(CHAT)
                self.assertEqual(len(reqs), 2, run.describe())
                self.assertTrue(reqs[0].closed.wait(10), "the stalled connection stays open")
                if before == [ev_content("Hello")]:
                    self.assertEqual(reqs[1].json["messages"][-2],
                                     {"role": "assistant", "content": "Hello"})

    def test_missing_key_fails_without_a_request(self):
        for name, key in [("unset", None), ("empty", "")]:
            with self.subTest(name):
                self.fake.reset()
                run, events = self.chat(key=key)
                self.assertEqual(run.code, 1, run.describe())
                self.assertTrue(run.stderr.strip(), "a clear message on stderr")
                self.assertNotIn("done", [e["type"] for e in events], run.describe())
                self.assertEqual(self.fake.requests(), [])

    def test_ctrl_c_during_a_stalled_stream_exits_130_and_closes_the_connection(self):
        self.fake.enqueue(CHAT, StreamReply([sse(chunk()) + sse(content("Hello")), STALL]))
        p = self.start_veltra("chat", "--json", "Say hello", durations={"readMs": 60000})
        first = self.read_line(p, timeout=30)
        self.assertIn(b'"content"', first, "the first event is printed before the stall")
        p.send_signal(signal.SIGINT)
        try:
            code = p.wait(timeout=15)
        except Exception:
            self.fail("veltra did not end after Ctrl-C")
        self.assertEqual(code, 130, p.stderr.read().decode("utf-8", "replace"))
        req = self.fake.requests(CHAT)[0]
        self.assertTrue(req.closed.wait(10), "the fake never saw the connection close")


class ChatRequestTest(VeltraTestCase):

    def test_request_body_and_headers(self):
        prompt = 'Say "hi" — ünïcode ✓\nsecond line'
        cases = [
            ("defaults", [], "anthropic/claude-sonnet-4", {"exclude": True}),
            ("--thinking", ["--thinking"], "anthropic/claude-sonnet-4", {"enabled": True}),
            ("--thinking --effort high", ["--thinking", "--effort", "high"],
             "anthropic/claude-sonnet-4", {"effort": "high"}),
            ("--model", ["--model", "openai/gpt-4o-mini"], "openai/gpt-4o-mini",
             {"exclude": True}),
        ]
        for name, flags, model, reasoning_field in cases:
            with self.subTest(name):
                self.fake.reset()
                self.fake.enqueue(CHAT, hello_reply())
                run, events = self.chat(prompt, *flags)
                self.assert_done(run, events, HELLO_EVENTS)
                [req] = self.fake.requests(CHAT)
                self.assertEqual(req.method, "POST")
                self.assertEqual(req.path, "/api/v1/chat/completions")
                body = req.json
                self.assertIsInstance(body, dict, req.body)
                self.assertEqual(body.get("model"), model)
                self.assertIs(body.get("stream"), True)
                self.assertEqual(body.get("transforms"), ["middle-out"])
                self.assertEqual(body.get("reasoning"), reasoning_field)
                self.assertEqual(body.get("max_tokens"), 16384)
                self.assertEqual(body.get("temperature"), 0.7)
                self.assertIn("exec", [t["function"]["name"] for t in body["tools"]])
                self.assertEqual(body["messages"][0]["role"], "system")
                self.assertEqual(body["messages"][-1], {"role": "user", "content": prompt})
                self.assertEqual(req.header("authorization"), f"Bearer {TEST_KEY}")
                self.assertEqual(req.header("x-title"), "Veltra")
                self.assertTrue(req.header("http-referer"), "HTTP-Referer is sent")
                self.assertEqual(req.header("content-type"), "application/json")


if __name__ == "__main__":
    unittest.main()
