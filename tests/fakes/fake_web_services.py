#!/usr/bin/env python3
"""Scripted fakes of the web search services, the page reader and the web cache, on loopback, plus
a plain web server for saved pages.

One server answers for every service under its own path prefix, so that the program's base
addresses point at it (VELTRA_WEB_SERVICES, see `services_env`):

    /ddg        DuckDuckGo's HTML page (POST /ddg/html/, GET /ddg/html/?q=)
    /ddglite    DuckDuckGo's lite page (GET /ddglite/lite/?q=)
    /google     Google Custom Search (GET /google/customsearch/v1)
    /bing       Bing Web Search (GET /bing/v7.0/search)
    /serper     Serper (POST /serper/search)
    /tavily     Tavily (POST /tavily/search)
    /firecrawl  FireCrawl (POST /firecrawl/v1/search)
    /brave      Brave Search (GET /brave/res/v1/web/search)
    /reader/    the page reader (GET /reader/<page url>)
    /cache      the web cache (GET /cache/search?q=cache:<url>&strip=1)

Replies are scripted per service, first in first out (`enqueue`); an unscripted request gets the
service's realistic default: DuckDuckGo and the reader answer "nothing found", the keyed APIs
answer their own "invalid key" error. `Hang()` keeps the connection open without answering until
the client gives up. Bodies use the services' real JSON shapes (see the helpers below).

`PageServer` serves files of a folder (the saved pages of tests/fixtures/web) and scripted
statuses on its own port, so its links are never on the search engine's own address.

Python 3 standard library only.
"""

from __future__ import annotations

import collections
import html
import http.server
import json
import os
import threading
import time
import urllib.parse
from dataclasses import dataclass, field
from typing import Any

SERVICES = ["ddg", "ddglite", "google", "bing", "serper", "tavily", "firecrawl", "brave",
            "reader", "cache"]


@dataclass
class Reply:
    status: int = 200
    body: Any = b""  # bytes, str, or a JSON value
    headers: dict = field(default_factory=dict)
    delay: float = 0.0

    def encoded(self) -> tuple[bytes, str]:
        if isinstance(self.body, bytes):
            return self.body, "application/octet-stream"
        if isinstance(self.body, str):
            return self.body.encode("utf-8"), "text/html; charset=utf-8"
        return json.dumps(self.body).encode("utf-8"), "application/json"


class Hang:
    """Answer nothing; keep the connection until the client closes it or the fake stops."""


def json_reply(obj, status=200) -> Reply:
    return Reply(status, obj)


def html_reply(text, status=200) -> Reply:
    return Reply(status, text, {"Content-Type": "text/html; charset=utf-8"})


def markdown_reply(text, status=200) -> Reply:
    return Reply(status, text, {"Content-Type": "text/markdown; charset=utf-8"})


@dataclass
class Recorded:
    service: str
    method: str
    path: str  # below the service prefix
    query: dict
    headers: dict
    body: bytes

    @property
    def json(self):
        return json.loads(self.body)

    @property
    def form(self) -> dict:
        return {k: v[0] for k, v in urllib.parse.parse_qs(self.body.decode(), keep_blank_values=True).items()}

    def header(self, name):
        for k, v in self.headers.items():
            if k.lower() == name.lower():
                return v
        return None


# ---------------------------------------------------------------------------------------------
# The services' shapes.

def ddg_html_page(results) -> str:
    """DuckDuckGo's HTML results page; results: (title, url, snippet). Links go through the
    engine's redirect with the real target in "uddg"."""
    blocks = []
    for title, url, snippet in results:
        href = "//duckduckgo.com/l/?uddg=" + urllib.parse.quote(url, safe="") + "&rut=abc123"
        blocks.append(
            '<div class="result results_links results_links_deep web-result ">'
            '<div class="links_main links_deep result__body">'
            f'<h2 class="result__title"><a rel="nofollow" class="result__a" href="{html.escape(href)}">'
            f'{html.escape(title)}</a></h2>'
            f'<a class="result__snippet" href="{html.escape(href)}">{html.escape(snippet)}</a>'
            '</div></div>')
    return ('<!DOCTYPE html><html><head><title>DuckDuckGo</title></head><body>'
            '<div id="links" class="results">' + "".join(blocks) + '</div>'
            '<div class="nav-link"><form action="/html/" method="post">'
            '<input type="submit" class="btn btn--alt" value="Next"></form></div>'
            '</body></html>')


def ddg_lite_page(results) -> str:
    rows = []
    for i, (title, url, snippet) in enumerate(results, 1):
        rows.append(
            f'<tr><td valign="top">{i}.&nbsp;</td><td><a rel="nofollow" href="{html.escape(url)}" '
            f'class="result-link">{html.escape(title)}</a></td></tr>'
            f'<tr><td>&nbsp;&nbsp;&nbsp;</td><td class="result-snippet">{html.escape(snippet)}</td></tr>'
            f'<tr><td>&nbsp;&nbsp;&nbsp;</td><td><span class="link-text">{html.escape(url)}</span></td></tr>'
            '<tr><td>&nbsp;</td><td>&nbsp;</td></tr>')
    return ('<html><head><title>DuckDuckGo Lite</title></head><body>'
            '<form action="/lite/" method="post"><input name="q"></form>'
            '<table border="0">' + "".join(rows) + '</table>'
            '<table><tr><td><a href="https://duckduckgo.com/about">About</a></td></tr></table>'
            '</body></html>')


def tavily_results(results, answer=None, images=None):
    return {"query": "q", "follow_up_questions": None, "answer": answer, "images": images or [],
            "results": [{"title": t, "url": u, "content": s, "score": 0.9 - i * 0.1,
                         "raw_content": None, "published_date": None}
                        for i, (t, u, s) in enumerate(results)],
            "response_time": 0.42}


TAVILY_BAD_KEY = {"detail": {"error": "Unauthorized: missing or invalid API key."}}


def brave_results(results, **extra):
    return {"type": "search", "query": {"original": "q", "more_results_available": True},
            "mixed": {"type": "mixed", "main": []},
            "web": {"type": "search", "family_friendly": True,
                    "results": [{"type": "search_result", "title": t, "url": u, "description": s,
                                 "age": "2 days ago", "language": "en", "family_friendly": True,
                                 "extra_snippets": [s + " More."]}
                                for t, u, s in results]},
            **extra}


BRAVE_BAD_KEY = {"type": "ErrorResponse",
                 "error": {"id": "c6a3a5b1", "status": 422, "code": "SUBSCRIPTION_TOKEN_INVALID",
                           "detail": "The provided subscription token is invalid.", "meta": {}},
                 "time": 1700000000}


def serper_results(results, answer=None):
    body = {"searchParameters": {"q": "q", "type": "search", "engine": "google"},
            "organic": [{"title": t, "link": u, "snippet": s, "position": i + 1, "date": "Jan 2, 2024"}
                        for i, (t, u, s) in enumerate(results)],
            "credits": 1}
    if answer:
        body["answerBox"] = {"title": "Answer", "answer": answer}
    return body


SERPER_BAD_KEY = {"message": "Unauthorized.", "statusCode": 403}


def google_results(results):
    return {"kind": "customsearch#search",
            "items": [{"kind": "customsearch#result", "title": t, "link": u, "snippet": s,
                       "displayLink": urllib.parse.urlsplit(u).netloc} for t, u, s in results]}


GOOGLE_BAD_KEY = {"error": {"code": 400, "message": "API key not valid. Please pass a valid API key.",
                            "errors": [{"message": "API key not valid.", "domain": "global",
                                        "reason": "badRequest"}],
                            "status": "INVALID_ARGUMENT"}}


def bing_results(results):
    return {"_type": "SearchResponse", "queryContext": {"originalQuery": "q"},
            "webPages": {"totalEstimatedMatches": len(results),
                         "value": [{"id": f"r{i}", "name": t, "url": u, "snippet": s}
                                   for i, (t, u, s) in enumerate(results)]}}


BING_BAD_KEY = {"error": {"code": "401", "message": "Access denied due to invalid subscription key."}}


def firecrawl_results(results):
    return {"success": True,
            "data": [{"url": u, "title": t, "description": s, "markdown": f"# {t}\n\n{s}",
                      "metadata": {"title": t, "description": s, "sourceURL": u, "statusCode": 200}}
                     for t, u, s in results]}


FIRECRAWL_BAD_KEY = {"success": False, "error": "Unauthorized: Invalid token"}


def reader_markdown(title, url, body) -> str:
    return f"Title: {title}\n\nURL Source: {url}\n\nMarkdown Content:\n# {title}\n\n{body}\n"


READER_RATE_LIMITED = {"data": None, "code": 429, "name": "RateLimitTriggeredError", "status": 42903,
                       "message": "Per IP rate limit exceeded", "readableMessage": "RateLimitTriggeredError"}


DEFAULTS = {
    "ddg": lambda: html_reply(ddg_html_page([])),
    "ddglite": lambda: html_reply(ddg_lite_page([])),
    "google": lambda: json_reply(GOOGLE_BAD_KEY, 400),
    "bing": lambda: json_reply(BING_BAD_KEY, 401),
    "serper": lambda: json_reply(SERPER_BAD_KEY, 403),
    "tavily": lambda: json_reply(TAVILY_BAD_KEY, 401),
    "firecrawl": lambda: json_reply(FIRECRAWL_BAD_KEY, 401),
    "brave": lambda: json_reply(BRAVE_BAD_KEY, 422),
    "reader": lambda: json_reply({"data": None, "code": 422, "name": "AssertionFailureError",
                                  "message": "Failed to goto the page"}, 422),
    "cache": lambda: html_reply("<html><body>Your search - cache - did not match any documents."
                                "</body></html>", 404),
}


# ---------------------------------------------------------------------------------------------
# The server.

class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-web/1.0"

    def log_message(self, format, *args):  # noqa: A002 - quiet
        pass

    def do_GET(self):
        self.server.owner._serve(self)

    def do_POST(self):
        self.server.owner._serve(self)

    def send(self, reply: Reply):
        body, ctype = reply.encoded()
        self.send_response(reply.status)
        headers = {"Content-Type": ctype, **reply.headers, "Content-Length": str(len(body))}
        for k, v in headers.items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def hang(self, stop: threading.Event):
        # Wait until the client closes the connection (it reads as end of file) or the fake stops.
        self.connection.settimeout(0.05)
        while not stop.is_set():
            try:
                if self.connection.recv(1) == b"":
                    break
            except TimeoutError:
                continue
            except OSError:
                break
        self.close_connection = True


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class _Base:
    def __init__(self):
        self._srv = _Server(("127.0.0.1", 0), _Handler)
        self._srv.owner = self
        self._thread = None
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)

    def start(self):
        self._thread = threading.Thread(target=self._srv.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._srv.shutdown()
        self._srv.server_close()

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self._srv.server_address[1]}"

    def _read_body(self, h) -> bytes:
        n = int(h.headers.get("Content-Length") or 0)
        return h.rfile.read(n) if n else b""


class FakeWebServices(_Base):
    def __init__(self):
        super().__init__()
        self._queues = collections.defaultdict(collections.deque)
        self._requests: list[Recorded] = []
        self.closed_hangs = 0  # hung requests whose client went away

    def services_env(self, request_timeout_ms: int | None = None, **extra) -> str:
        """The VELTRA_WEB_SERVICES value that points every service here."""
        b = self.base_url
        items = {"duckduckgoHtml": b + "/ddg", "duckduckgoLite": b + "/ddglite",
                 "google": b + "/google", "bing": b + "/bing", "serper": b + "/serper",
                 "tavily": b + "/tavily", "firecrawl": b + "/firecrawl", "brave": b + "/brave",
                 "jinaReader": b + "/reader/", "webCache": b + "/cache"}
        if request_timeout_ms:
            items["requestTimeoutMs"] = str(request_timeout_ms)
        items.update({k: str(v) for k, v in extra.items()})
        return ",".join(f"{k}={v}" for k, v in items.items())

    def enqueue(self, service: str, *replies):
        assert service in SERVICES, service
        with self._lock:
            self._queues[service].extend(replies)

    def requests(self, service: str | None = None) -> list[Recorded]:
        with self._lock:
            return [r for r in self._requests if service is None or r.service == service]

    def wait_closed_hangs(self, count: int, timeout: float = 10) -> bool:
        deadline = time.monotonic() + timeout
        with self._cond:
            while self.closed_hangs < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(left)
        return True

    def _serve(self, h: _Handler):
        parts = urllib.parse.urlsplit(h.path)
        path = parts.path
        service = path.strip("/").split("/", 1)[0]
        if service not in SERVICES:
            h.send(Reply(404, {"error": "no such service"}))
            return
        rest = h.path[len("/" + service):]
        body = self._read_body(h)
        rec = Recorded(service, h.command, urllib.parse.urlsplit(rest).path if service != "reader" else rest,
                       {k: v[0] for k, v in urllib.parse.parse_qs(parts.query, keep_blank_values=True).items()},
                       dict(h.headers.items()), body)
        with self._lock:
            self._requests.append(rec)
            reply = self._queues[service].popleft() if self._queues[service] else DEFAULTS[service]()
        if isinstance(reply, Hang):
            h.hang(self._stop)
            with self._cond:
                self.closed_hangs += 1
                self._cond.notify_all()
            return
        if reply.delay:
            time.sleep(reply.delay)
        h.send(reply)


class PageServer(_Base):
    """Serves the files of `folder` by name; `script(path, Reply)` overrides a path."""

    def __init__(self, folder: str):
        super().__init__()
        self.folder = folder
        self._scripted = {}
        self.paths: list[str] = []

    def url(self, name: str) -> str:
        return self.base_url + "/" + name

    def script(self, path: str, reply):
        with self._lock:
            self._scripted[path] = reply

    def _serve(self, h: _Handler):
        path = urllib.parse.urlsplit(h.path).path
        self._read_body(h)
        with self._lock:
            self.paths.append(path)
            reply = self._scripted.get(path)
        if isinstance(reply, Hang):
            h.hang(self._stop)
            return
        if reply is None:
            name = os.path.basename(path)
            file = os.path.join(self.folder, name)
            if name and os.path.isfile(file):
                with open(file, "rb") as f:
                    reply = Reply(200, f.read(), {"Content-Type": "text/html; charset=utf-8"})
            else:
                reply = html_reply("<html><body><h1>Not Found</h1></body></html>", 404)
        h.send(reply)


if __name__ == "__main__":
    fake = FakeWebServices().start()
    print("VELTRA_WEB_SERVICES=" + fake.services_env(), flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        fake.stop()
