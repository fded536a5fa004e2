#!/usr/bin/env python3
"""A scripted fake of an OpenRouter-compatible model service, served on loopback.

It speaks the real wire format (HTTP/1.1, JSON bodies, server-sent events) so that the built
program can be driven end to end without the real service:

    fake = FakeModelService()
    fake.start()
    fake.enqueue("chat/completions", StreamReply([sse(content("Hi")), b"data: [DONE]\\n\\n"]))
    ... run veltra with VELTRA_API_BASE=fake.base_url ...
    fake.requests("chat/completions")[0].json["model"]
    fake.stop()

Scripted replies are consumed first-in first-out per endpoint; when nothing is scripted an endpoint
answers with a realistic default. Streamed replies are written part by part with real socket
writes (TCP_NODELAY, one HTTP chunk per part), so a cut in the script is a cut on the wire.

Run as a script for manual use: `python3 fake_model_service.py [--port N] [--key KEY]` prints
the base URL and serves default replies until interrupted.

Python 3 standard library only.
"""

from __future__ import annotations

import argparse
import collections
import http.server
import json
import select
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from dataclasses import dataclass, field
from typing import Any, Iterable

API_PREFIX = "/api/v1"
DEFAULT_GEN_ID = "gen-1700000000-FakeGenerationId01"
DEFAULT_MODEL = "anthropic/claude-sonnet-4"
KEEPALIVE = b": OPENROUTER PROCESSING\n\n"
DONE = b"data: [DONE]\n\n"
CONTROL_PREFIX = "/__control/"


# ---------------------------------------------------------------------------------------------
# Script steps and replies.


@dataclass
class Pause:
    """Sleep this many seconds before the next write of a streamed reply."""

    seconds: float


class _Stall:
    """Write nothing more and keep the connection open until the client closes it (or stop())."""

    def __repr__(self) -> str:
        return "STALL"


STALL = _Stall()


@dataclass
class StreamReply:
    """A streamed reply: status line and headers, then each part written on its own.

    parts: bytes or str (one socket write each; str is UTF-8 encoded), Pause(seconds), or STALL.
    framing: "chunked" (each write is one HTTP chunk; the terminating chunk is sent at the end)
             or "close" (no length; the end of the body is the server closing the connection).
    gap: seconds to sleep between two writes when the script gives no Pause.
    """

    parts: list
    status: int = 200
    headers: dict = field(default_factory=dict)
    framing: str = "chunked"
    gap: float = 0.01
    reason: str | None = None


@dataclass
class Reply:
    """A whole reply with a Content-Length. body: dict/list (sent as JSON), str or bytes."""

    status: int = 200
    body: Any = None
    headers: dict = field(default_factory=dict)
    reason: str | None = None


@dataclass
class Hang:
    """Read the request, then never answer (no status line) until the client gives up."""


@dataclass
class RecordedRequest:
    method: str
    path: str  # path without the query, e.g. /api/v1/chat/completions
    query: dict  # name -> first value
    headers: dict  # lower-cased name -> value
    body: bytes
    json: Any  # parsed body, or None when it is not JSON
    closed: threading.Event = field(default_factory=threading.Event, repr=False)

    def header(self, name: str) -> str | None:
        return self.headers.get(name.lower())

    @property
    def endpoint(self) -> str:
        """The path relative to the API prefix, e.g. "chat/completions"."""
        p = self.path
        if p.startswith(API_PREFIX):
            p = p[len(API_PREFIX):]
        return p.strip("/")


# ---------------------------------------------------------------------------------------------
# Builders of realistic stream chunks (the provider's chat.completion.chunk shape).


def _dumps(obj: Any) -> str:
    # Non-ASCII stays raw UTF-8 on the wire, so a script can cut inside a multi-byte character.
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":"))


def chunk(delta: dict | None = None, *, finish_reason: str | None = None, usage: dict | None = None,
          gen_id: str = DEFAULT_GEN_ID, model: str = DEFAULT_MODEL, provider: str = "Anthropic",
          no_choices: bool = False) -> dict:
    """One chunk object. delta defaults to an empty assistant delta."""
    obj: dict = {
        "id": gen_id,
        "provider": provider,
        "model": model,
        "object": "chat.completion.chunk",
        "created": 1700000000,
    }
    if no_choices:
        obj["choices"] = []
    else:
        obj["choices"] = [{
            "index": 0,
            "delta": delta if delta is not None else {"role": "assistant", "content": ""},
            "finish_reason": finish_reason,
            "native_finish_reason": finish_reason,
            "logprobs": None,
        }]
    if usage is not None:
        obj["usage"] = usage
    return obj


def content(text: str, **kw) -> dict:
    return chunk({"role": "assistant", "content": text}, **kw)


def reasoning(text: str, *, field_name: str = "reasoning", with_details: bool = False,
              **kw) -> dict:
    """A reasoning delta as the service sends it: empty content beside the reasoning text.

    with_details adds the same text as a `reasoning.text` entry of reasoning_details, as the
    service does for many models (a reader must not count it twice).
    """
    delta: dict = {"role": "assistant", "content": "", field_name: text}
    if with_details:
        delta["reasoning_details"] = [
            {"type": "reasoning.text", "text": text, "format": "unknown", "index": 0}]
    return chunk(delta, **kw)


def reasoning_details(*texts: str, entry_type: str = "thinking", **kw) -> dict:
    """A delta whose reasoning arrives only as reasoning_details entries."""
    entries = []
    for t in texts:
        if entry_type == "thinking":
            entries.append({"type": "thinking", "thinking": t})
        else:
            entries.append({"type": entry_type, "text": t})
    return chunk({"role": "assistant", "content": "", "reasoning_details": entries}, **kw)


def tool_call(index: int | None, *, call_id: str | None = None, name: str | None = None,
              arguments: str | None = None, **kw) -> dict:
    """One tool-call fragment. The first fragment of a call carries id, type and name."""
    frag: dict = {}
    if index is not None:
        frag["index"] = index
    if call_id is not None:
        frag["id"] = call_id
        frag["type"] = "function"
    fn: dict = {}
    if name is not None:
        fn["name"] = name
    fn["arguments"] = arguments if arguments is not None else ""
    frag["function"] = fn
    return chunk({"role": "assistant", "content": None, "tool_calls": [frag]}, **kw)


def finish(reason: str = "stop", **kw) -> dict:
    return chunk({"role": "assistant", "content": ""}, finish_reason=reason, **kw)


def usage(prompt_tokens: int, completion_tokens: int, *, cost: float = 0.0,
          is_byok: bool | None = False, upstream_cost: float | None = None,
          cached_tokens: int = 0, reasoning_tokens: int = 0, no_choices: bool = False,
          **kw) -> dict:
    """The final usage chunk, with cost and the bring-your-own-key fields."""
    u: dict = {
        "prompt_tokens": prompt_tokens,
        "completion_tokens": completion_tokens,
        "total_tokens": prompt_tokens + completion_tokens,
        "cost": cost,
        "prompt_tokens_details": {"cached_tokens": cached_tokens},
        "cost_details": {"upstream_inference_cost": upstream_cost},
        "completion_tokens_details": {"reasoning_tokens": reasoning_tokens},
    }
    if is_byok is not None:
        u["is_byok"] = is_byok
    return chunk({"role": "assistant", "content": ""}, usage=u, no_choices=no_choices, **kw)


def sse(obj: Any) -> bytes:
    """One SSE event line for a chunk object (or a raw payload text)."""
    payload = obj if isinstance(obj, str) else _dumps(obj)
    return b"data: " + payload.encode("utf-8") + b"\n\n"


def sse_stream(*objs: Any, done: bool = True) -> bytes:
    """The whole body of a stream: one event per object, then [DONE]."""
    return b"".join(sse(o) for o in objs) + (DONE if done else b"")


def cut(data: bytes, *points) -> list[bytes]:
    """Splits data at the given points, each an int offset or (needle, delta): the offset of the
    first occurrence of needle (bytes or str, searched after the previous point) plus delta."""
    offsets = []
    start = 0
    for p in points:
        if isinstance(p, int):
            off = p
        else:
            needle, delta = p
            if isinstance(needle, str):
                needle = needle.encode("utf-8")
            idx = data.find(needle, start)
            if idx < 0:
                raise ValueError(f"cut point {needle!r} not found")
            off = idx + delta
        if not start <= off <= len(data):
            raise ValueError(f"cut point {p!r} out of order")
        offsets.append(off)
        start = off
    pieces, prev = [], 0
    for off in offsets:
        pieces.append(data[prev:off])
        prev = off
    pieces.append(data[prev:])
    return [p for p in pieces if p]


def every(data: bytes, n: int) -> list[bytes]:
    """Splits data into writes of n bytes."""
    return [data[i:i + n] for i in range(0, len(data), n)]


def error_body(status: int, message: str, provider_name: str | None = None) -> dict:
    err: dict = {"code": status, "message": message}
    if provider_name is not None:
        err["metadata"] = {"provider_name": provider_name, "raw": message}
    return {"error": err}


# ---------------------------------------------------------------------------------------------
# Default bodies.


def _model(mid, name, prompt, completion, ctx, max_out, *, modality="text->text",
           inputs=("text",), params=None, moderated=False, description=""):
    entry = {
        "id": mid,
        "canonical_slug": mid,
        "name": name,
        "created": 1747000000,
        "description": description or f"{name} served by the fake model service.",
        "context_length": ctx,
        "architecture": {
            "modality": modality,
            "input_modalities": list(inputs),
            "output_modalities": ["text"],
            "tokenizer": "Other",
            "instruct_type": None,
        },
        "pricing": {"prompt": prompt, "completion": completion, "request": "0", "image": "0",
                    "web_search": "0", "internal_reasoning": "0"},
        "top_provider": {"context_length": ctx, "max_completion_tokens": max_out,
                         "is_moderated": moderated},
        "per_request_limits": None,
    }
    if params is not None:
        entry["supported_parameters"] = list(params)
    return entry


_TOOL_PARAMS = ["tools", "tool_choice", "max_tokens", "temperature", "top_p", "reasoning",
                "include_reasoning", "stop"]

DEFAULT_MODELS = {"data": [
    _model("anthropic/claude-sonnet-4", "Anthropic: Claude Sonnet 4", "0.000003", "0.000015",
           200000, 64000, modality="text+image->text", inputs=("image", "text", "file"),
           params=_TOOL_PARAMS, moderated=True),
    _model("openai/gpt-4o-mini", "OpenAI: GPT-4o-mini", "0.00000015", "0.0000006", 128000, 16384,
           modality="text+image->text", inputs=("text", "image", "file"), params=_TOOL_PARAMS,
           moderated=True),
    _model("deepseek/deepseek-r1-0528", "DeepSeek: R1 0528", "0.0000005", "0.00000215", 163840,
           None, params=_TOOL_PARAMS),
    _model("meta-llama/llama-3.2-3b-instruct", "Meta: Llama 3.2 3B Instruct", "0.00000002",
           "0.00000002", 131072, 0, params=["max_tokens", "temperature"]),
    _model("x-ai/grok-4", "xAI: Grok 4", "0.000003", "0.000015", 256000, None,
           modality="text+image->text", inputs=("image", "text"), params=_TOOL_PARAMS),
    _model("liquid/lfm-7b", "Liquid: LFM 7B", "0.00000001", "0.00000001", 32768, None),
]}

DEFAULT_KEY = {"data": {
    "label": "sk-or-v1-fak...e00",
    "usage": 1.2345,
    "usage_daily": 0.12,
    "usage_weekly": 0.5,
    "usage_monthly": 1.2345,
    "byok_usage": 0.01,
    "byok_usage_daily": 0.0,
    "byok_usage_weekly": 0.0,
    "byok_usage_monthly": 0.01,
    "limit": 25,
    "limit_remaining": 23.7655,
    "limit_reset": None,
    "include_byok_in_limit": False,
    "is_free_tier": False,
    "is_provisioning_key": False,
    "rate_limit": {"requests": -1, "interval": "10s"},
    "expires_at": None,
}}

DEFAULT_CREDITS = {"data": {"total_credits": 30.0, "total_usage": 12.5}}


def default_chat_stream(text: str = "Hello from the fake model service.") -> StreamReply:
    words = text.split(" ")
    pieces = [w + (" " if i < len(words) - 1 else "") for i, w in enumerate(words)]
    body = sse_stream(*[content(p) for p in pieces], finish("stop"),
                      usage(10, len(pieces), cost=0.0001))
    return StreamReply([KEEPALIVE] + every(body, 64))


_REASONS = http.server.BaseHTTPRequestHandler.responses


# ---------------------------------------------------------------------------------------------
# The server.


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 60  # an idle keep-alive connection is dropped after this
    server_version = "FakeModelService/1.0"

    def setup(self):
        super().setup()
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._record: RecordedRequest | None = None

    def log_message(self, format, *args):  # noqa: A002 - quiet by default
        if self.server.fake.verbose:
            super().log_message(format, *args)

    def finish(self):
        try:
            super().finish()
        finally:
            if self._record is not None:
                self._record.closed.set()

    def do_GET(self):
        self._serve()

    def do_POST(self):
        self._serve()

    def do_PUT(self):
        self._serve()

    def do_DELETE(self):
        self._serve()

    def _read_body(self) -> bytes:
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _serve(self):
        fake: FakeModelService = self.server.fake
        parsed = urllib.parse.urlsplit(self.path)
        body = self._read_body()
        try:
            parsed_json = json.loads(body) if body else None
        except ValueError:
            parsed_json = None
        query = {k: v[0] for k, v in urllib.parse.parse_qs(parsed.query).items()}
        if parsed.path.startswith(CONTROL_PREFIX):
            self._send_whole(fake._control(parsed.path[len(CONTROL_PREFIX):], query, parsed_json))
            return
        if self._record is not None:
            # A keep-alive connection carries a new request; the previous one is over.
            self._record.closed.set()
        rec = RecordedRequest(self.command, parsed.path, query,
                              {k.lower(): v for k, v in self.headers.items()}, body, parsed_json)
        self._record = rec
        reply = fake._take_reply(rec)
        try:
            if isinstance(reply, Hang):
                self._stall()
                self.close_connection = True
            elif isinstance(reply, StreamReply):
                self._send_stream(reply)
            else:
                self._send_whole(reply)
        except (BrokenPipeError, ConnectionResetError, ConnectionAbortedError):
            self.close_connection = True
            rec.closed.set()

    def _status_line(self, status: int, reason: str | None) -> bytes:
        if reason is None:
            reason = _REASONS.get(status, ("Unknown",))[0]
        return f"HTTP/1.1 {status} {reason}\r\n".encode("latin-1")

    def _head(self, status, reason, headers: dict, extra: dict) -> bytes:
        out = self._status_line(status, reason)
        merged = {"Date": self.date_time_string(), "Server": self.server_version}
        merged.update(extra)
        merged.update(headers)
        for k, v in merged.items():
            out += f"{k}: {v}\r\n".encode("latin-1")
        return out + b"\r\n"

    def _send_whole(self, reply: Reply):
        body = reply.body
        if body is None:
            body = b""
        elif isinstance(body, (dict, list)):
            body = _dumps(body).encode("utf-8")
        elif isinstance(body, str):
            body = body.encode("utf-8")
        extra = {"Content-Type": "application/json", "Content-Length": str(len(body))}
        self.connection.sendall(self._head(reply.status, reply.reason, reply.headers, extra) + body)

    def _send_stream(self, reply: StreamReply):
        fake: FakeModelService = self.server.fake
        chunked = reply.framing == "chunked"
        extra = {"Content-Type": "text/event-stream", "Cache-Control": "no-cache",
                 "X-Accel-Buffering": "no"}
        if chunked:
            extra["Transfer-Encoding"] = "chunked"
        else:
            extra["Connection"] = "close"
            self.close_connection = True
        self.connection.sendall(self._head(reply.status, reply.reason, reply.headers, extra))
        first = True
        for part in reply.parts:
            if fake._stopping.is_set():
                self.close_connection = True
                return
            if isinstance(part, Pause):
                time.sleep(part.seconds)
                first = True  # the script chose the pause; no extra gap
                continue
            if part is STALL:
                self._stall()
                self.close_connection = True
                return
            data = part.encode("utf-8") if isinstance(part, str) else bytes(part)
            if not data:
                continue  # an empty chunk would end a chunked body
            if not first and reply.gap > 0:
                time.sleep(reply.gap)
            first = False
            self.connection.sendall(b"%x\r\n%s\r\n" % (len(data), data) if chunked else data)
        if chunked:
            self.connection.sendall(b"0\r\n\r\n")
        else:
            self.connection.shutdown(socket.SHUT_WR)

    def _stall(self):
        """Holds the connection open, sending nothing, until the peer closes it or the fake
        stops. Marks the request closed when the peer goes away."""
        fake: FakeModelService = self.server.fake
        conn = self.connection
        while not fake._stopping.is_set():
            readable, _, _ = select.select([conn], [], [], 0.05)
            if not readable:
                continue
            try:
                data = conn.recv(4096)
            except OSError:
                data = b""
            if not data:
                self._record.closed.set()
                return


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def get_request(self):
        conn, addr = super().get_request()
        if self.fake.tls is not None:
            # The handshake runs on the handler's thread, at its first read.
            conn = self.fake.tls.wrap_socket(conn, server_side=True, do_handshake_on_connect=False)
        return conn, addr

    def handle_error(self, request, client_address):
        # A client dropping a kept-alive connection (e.g. after aborting) is normal here.
        if (isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError, ssl.SSLError))
                and not self.fake.verbose):
            return
        super().handle_error(request, client_address)


class FakeModelService:
    """The fake service. start() binds 127.0.0.1 on an OS-chosen port (or the given one). With
    `tls` (a server-side ssl.SSLContext) it speaks HTTPS."""

    def __init__(self, port: int = 0, api_key: str | None = None, verbose: bool = False,
                 tls=None):
        self.api_key = api_key  # when set, other keys get the service's 401 reply
        self.verbose = verbose
        self.tls = tls
        self._port = port
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        self._queues: dict[str, collections.deque] = collections.defaultdict(collections.deque)
        self._requests: list[RecordedRequest] = []
        self._generations: dict[str, dict] = {}
        self._stopping = threading.Event()
        self._server: _Server | None = None
        self._thread: threading.Thread | None = None

    # Life cycle.

    def start(self) -> "FakeModelService":
        self._server = _Server(("127.0.0.1", self._port), _Handler)
        self._server.fake = self
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stopping.set()
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._server = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def port(self) -> int:
        return self._server.server_address[1]

    @property
    def base_url(self) -> str:
        scheme = "https" if self.tls is not None else "http"
        return f"{scheme}://127.0.0.1:{self.port}{API_PREFIX}"

    # Scripting.

    def enqueue(self, endpoint: str, *replies) -> None:
        """Queues replies for the next requests to endpoint ("chat/completions", "models", "key",
        "credits", "generation"), consumed in order."""
        with self._lock:
            self._queues[endpoint.strip("/")].extend(replies)

    def reset(self) -> None:
        """Forgets scripted replies, recorded requests and remembered generations."""
        with self._lock:
            self._queues.clear()
            self._requests.clear()
            self._generations.clear()

    def pending(self, endpoint: str) -> int:
        with self._lock:
            return len(self._queues[endpoint.strip("/")])

    # Observation.

    def requests(self, endpoint: str | None = None) -> list[RecordedRequest]:
        with self._lock:
            return [r for r in self._requests if endpoint is None or r.endpoint == endpoint]

    def wait_for_requests(self, endpoint: str, count: int = 1, timeout: float = 10.0
                          ) -> list[RecordedRequest]:
        """Waits until count requests to endpoint have arrived; raises TimeoutError otherwise."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                got = [r for r in self._requests if r.endpoint == endpoint]
                if len(got) >= count:
                    return got
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"{len(got)} of {count} requests to {endpoint}")
                self._cond.wait(left)

    # Scripting from another process (the page tests drive the fake from node).

    def _control(self, action: str, query: dict, body: Any) -> "Reply":
        """POST /__control/enqueue {endpoint, replies: [{parts, gap, status}]}: parts are chunk
        objects (sent as SSE events), "DONE", "STALL" or {"pause": seconds}.
        GET /__control/requests?endpoint=E: the JSON bodies of the requests to E so far."""
        if action == "enqueue" and isinstance(body, dict):
            replies = []
            for r in body.get("replies", []):
                parts = []
                for p in r.get("parts", []):
                    if p == "DONE":
                        parts.append(DONE)
                    elif p == "STALL":
                        parts.append(STALL)
                    elif isinstance(p, dict) and set(p) == {"pause"}:
                        parts.append(Pause(float(p["pause"])))
                    else:
                        parts.append(sse(p))
                replies.append(StreamReply(parts, status=int(r.get("status", 200)),
                                           gap=float(r.get("gap", 0.01))))
            self.enqueue(str(body.get("endpoint", "chat/completions")), *replies)
            return Reply(200, {"queued": len(replies)})
        if action == "requests":
            return Reply(200, [r.json for r in self.requests(query.get("endpoint"))])
        return Reply(404, error_body(404, "Unknown control action"))

    # Internals.

    def _take_reply(self, rec: RecordedRequest):
        with self._cond:
            self._requests.append(rec)
            self._cond.notify_all()
            queue = self._queues.get(rec.endpoint)
            scripted = queue.popleft() if queue else None
        if scripted is None and self.api_key is not None:
            if rec.header("authorization") != f"Bearer {self.api_key}":
                return Reply(401, error_body(401, "No auth credentials found"))
        reply = scripted if scripted is not None else self._default_reply(rec)
        if isinstance(reply, StreamReply):
            self._remember_generations(reply)
        return reply

    def _default_reply(self, rec: RecordedRequest):
        ep = rec.endpoint
        if ep == "chat/completions" and rec.method == "POST":
            if isinstance(rec.json, dict) and rec.json.get("stream") is False:
                return Reply(200, {
                    "id": DEFAULT_GEN_ID, "object": "chat.completion", "created": 1700000000,
                    "model": rec.json.get("model", DEFAULT_MODEL), "provider": "Anthropic",
                    "choices": [{"index": 0, "finish_reason": "stop",
                                 "message": {"role": "assistant",
                                             "content": "Hello from the fake model service."}}],
                    "usage": {"prompt_tokens": 10, "completion_tokens": 6, "total_tokens": 16,
                              "cost": 0.0001, "is_byok": False}})
            return default_chat_stream()
        if rec.method != "GET":
            return Reply(405, error_body(405, "Method not allowed"))
        if ep == "models":
            return Reply(200, DEFAULT_MODELS)
        if ep == "key":
            return Reply(200, DEFAULT_KEY)
        if ep == "credits":
            return Reply(200, DEFAULT_CREDITS)
        if ep == "generation":
            gen = self._generations.get(rec.query.get("id", ""))
            if gen is None:
                return Reply(404, error_body(404, "Generation not found"))
            return Reply(200, {"data": gen})
        return Reply(404, error_body(404, "Not Found"))

    def _remember_generations(self, reply: StreamReply):
        """Keeps, per generation id, the usage a streamed reply reported, so that the default
        /generation answer agrees with the stream (as the real service's record does)."""
        raw = b"".join(p if isinstance(p, bytes) else p.encode("utf-8")
                       for p in reply.parts if isinstance(p, (bytes, str)))
        for line in raw.split(b"\n"):
            line = line.strip()
            if not line.startswith(b"data: "):
                continue
            try:
                obj = json.loads(line[6:])
            except ValueError:
                continue
            if not isinstance(obj, dict) or not isinstance(obj.get("usage"), dict):
                continue
            u = obj["usage"]
            upstream = (u.get("cost_details") or {}).get("upstream_inference_cost")
            with self._lock:
                self._generations[str(obj.get("id"))] = {
                    "id": obj.get("id"),
                    "model": obj.get("model"),
                    "provider_name": obj.get("provider"),
                    "streamed": True,
                    "tokens_prompt": u.get("prompt_tokens"),
                    "tokens_completion": u.get("completion_tokens"),
                    "native_tokens_prompt": u.get("prompt_tokens"),
                    "native_tokens_completion": u.get("completion_tokens"),
                    "total_cost": u.get("cost"),
                    "usage": u.get("cost"),
                    "is_byok": bool(u.get("is_byok")),
                    "upstream_inference_cost": upstream if upstream is not None else 0,
                    "finish_reason": "stop",
                }


def main(argv: Iterable[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description="Serve the fake model service on loopback.")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--key", default=None, help="only accept this API key")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args(argv)
    fake = FakeModelService(port=args.port, api_key=args.key, verbose=args.verbose).start()
    print(fake.base_url, flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
    finally:
        fake.stop()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
