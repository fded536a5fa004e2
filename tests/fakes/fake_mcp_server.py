#!/usr/bin/env python3
"""A scripted MCP server for tests, speaking JSON-RPC 2.0 over stdio (newline-delimited) or HTTP.

    fake_mcp_server.py [--behaviour B]... [--log FILE] [--http PORT_FILE]

Behaviours (combine several):
  paged        tools/list answers in three pages (cursor "p2", then "p3")
  noise        writes a banner line that is not JSON and blank lines before its answers
  split        writes each answer in two pieces with a pause between them
  merged       writes the answer to initialize together with a notification in one write
  silent       never answers anything
  exit-start   writes two lines to stderr and exits with status 3 before answering
  ping-first   before answering tools/call, asks the client "ping" and "roots/list" and an
               unknown method, and puts the answers into the result
Tools: echo (text), add (integer arguments), picture (an image and a text item), fail (isError
with an empty and a non-empty text), hang (never answers), die (exits while the call runs), env (a variable of its environment).
Every message received is appended to --log as one JSON line.

Python 3 standard library only.
"""

import argparse
import http.server
import json
import os
import sys
import threading
import time

PNG_1PX = ("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==")

TOOLS = [
    {"name": "echo", "description": "Echo the text back",
     "inputSchema": {"type": "object", "properties": {"text": {"type": "string", "description": "What to echo"}},
                     "required": ["text"]}},
    {"name": "add", "description": "Add two integers",
     "inputSchema": {"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "integer", "default": 1}},
                     "required": ["a"]}},
    {"name": "picture", "description": "",
     "inputSchema": {"type": "object", "properties": {}}},
    {"name": "fail", "description": "Always fails", "inputSchema": {"type": "object", "properties": {}}},
    {"name": "hang", "description": "Never answers", "inputSchema": {"type": "object", "properties": {}}},
    {"name": "die", "description": "Exits during the call", "inputSchema": {"type": "object", "properties": {}}},
    {"name": "env", "description": "The value of an environment variable",
     "inputSchema": {"type": "object", "properties": {"name": {"type": "string"}}, "required": ["name"]}},
]


class Server:
    def __init__(self, behaviours, log):
        self.b = set(behaviours)
        self.log = log
        self.write_lock = threading.Lock()
        self.waiting = {}  # id of our request -> event, answer
        self.next_id = 1

    def record(self, msg):
        if self.log:
            with open(self.log, "a") as f:
                f.write(json.dumps(msg) + "\n")

    # stdio output
    def write(self, text):
        with self.write_lock:
            if "split" in self.b and len(text) > 4:
                half = len(text) // 2
                sys.stdout.write(text[:half])
                sys.stdout.flush()
                time.sleep(0.05)
                sys.stdout.write(text[half:])
            else:
                sys.stdout.write(text)
            sys.stdout.flush()

    def send(self, msg):
        if "noise" in self.b:
            self.write("\n  \nnot json at all\n")
        self.write(json.dumps(msg) + "\n")

    def ask_client(self, method):
        ev = threading.Event()
        rid = f"srv-{self.next_id}"
        self.next_id += 1
        self.waiting[rid] = [ev, None]
        self.write(json.dumps({"jsonrpc": "2.0", "id": rid, "method": method}) + "\n")
        ev.wait(10)
        return self.waiting.pop(rid)[1]

    def result_for(self, msg):
        """The answer to a request (None: no answer)."""
        method = msg.get("method")
        params = msg.get("params") or {}
        if method == "initialize":
            return {"protocolVersion": "2024-11-05", "capabilities": {"tools": {"listChanged": True}},
                    "serverInfo": {"name": "fake-mcp", "version": "0.1"}}
        if method == "tools/list":
            if "paged" not in self.b:
                return {"tools": TOOLS}
            cursor = params.get("cursor")
            if cursor is None:
                return {"tools": TOOLS[:2], "nextCursor": "p2"}
            if cursor == "p2":
                return {"tools": TOOLS[2:4], "nextCursor": "p3"}
            return {"tools": TOOLS[4:]}
        if method == "tools/call":
            name = params.get("name")
            args = params.get("arguments") or {}
            if name == "echo":
                text = args.get("text", "")
                if "ping-first" in self.b:
                    answers = [self.ask_client(m) for m in ("ping", "roots/list", "sampling/createMessage")]
                    text += " " + json.dumps(answers)
                return {"content": [{"type": "text", "text": text}]}
            if name == "add":
                return {"content": [{"type": "text", "text": str(args.get("a", 0) + args.get("b", 1))}]}
            if name == "picture":
                return {"content": [{"type": "image", "data": PNG_1PX, "mimeType": "image/png"},
                                    {"type": "text", "text": "a tiny picture"}]}
            if name == "fail":
                return {"content": [{"type": "text", "text": ""}, {"type": "text", "text": "the disk is on fire"}],
                        "isError": True}
            if name == "env":
                return {"content": [{"type": "text", "text": os.environ.get(args.get("name", ""), "(unset)")}]}
            if name == "hang":
                return None
            if name == "die":
                sys.stdout.flush()
                os._exit(5)
            return {"error": {"code": -32602, "message": f"Unknown tool: {name}"}}
        if method == "ping":
            return {}
        return {"error": {"code": -32601, "message": f"Method not found: {method}"}}

    def handle(self, msg):
        self.record(msg)
        if "id" not in msg or msg.get("id") is None:
            return None  # a notification
        if "method" not in msg:
            # an answer to one of our requests
            w = self.waiting.get(msg["id"])
            if w:
                w[1] = msg
                w[0].set()
            return None
        if "silent" in self.b:
            return None
        result = self.result_for(msg)
        if result is None:
            return None
        if "error" in result and len(result) == 1:
            return {"jsonrpc": "2.0", "id": msg["id"], "error": result["error"]}
        return {"jsonrpc": "2.0", "id": msg["id"], "result": result}

    def serve_stdio(self):
        if "exit-start" in self.b:
            sys.stderr.write("fake-mcp: starting\nfake-mcp: cannot open the database: permission denied\n")
            sys.stderr.flush()
            sys.exit(3)
        sys.stderr.write("fake-mcp: ready on stdio\n")
        sys.stderr.flush()
        for line in sys.stdin:
            line = line.strip()
            if not line:
                continue
            msg = json.loads(line)

            def work(msg=msg):
                answer = self.handle(msg)
                if answer is None:
                    return
                if "merged" in self.b and msg.get("method") == "initialize":
                    note = {"jsonrpc": "2.0", "method": "notifications/message",
                            "params": {"level": "info", "data": "hello"}}
                    self.write(json.dumps(answer) + "\n" + json.dumps(note) + "\n")
                else:
                    self.send(answer)
            # Calls run on their own threads so that a server request can be answered meanwhile.
            if msg.get("method") == "tools/call":
                threading.Thread(target=work, daemon=True).start()
            else:
                work()

    def serve_http(self, port_file):
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                msg = json.loads(body)
                msg["_headers"] = {k.lower(): v for k, v in self.headers.items()}
                answer = server.handle(msg)
                if msg.get("params", {}).get("name") == "status500":
                    answer = None
                    self.send_response(500, "Internal Server Error")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if answer is None:
                    self.send_response(202)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                data = json.dumps(answer).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        with open(port_file + ".tmp", "w") as f:
            f.write(str(httpd.server_address[1]))
        os.rename(port_file + ".tmp", port_file)
        httpd.serve_forever()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--behaviour", action="append", default=[])
    ap.add_argument("--log")
    ap.add_argument("--http")
    a = ap.parse_args()
    s = Server(a.behaviour, a.log)
    if a.http:
        s.serve_http(a.http)
    else:
        s.serve_stdio()


if __name__ == "__main__":
    main()
