"""The fake model service itself: what the end-to-end tests rely on (cuts land on the wire,
requests are recorded, defaults are well-formed, stalls notice the client leaving)."""

import http.client
import json
import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

import fake_model_service as fms  # noqa: E402
from fake_model_service import STALL, Hang, Reply, StreamReply  # noqa: E402


def raw_request(port: int, method: str, path: str, body: bytes = b"", headers=None):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {len(body)}\r\n"
    for k, v in (headers or {}).items():
        head += f"{k}: {v}\r\n"
    s.sendall(head.encode() + b"\r\n" + body)
    return s


def read_until_closed_or(s: socket.socket, marker: bytes) -> bytes:
    data = b""
    while marker not in data:
        got = s.recv(65536)
        if not got:
            break
        data += got
    return data


def parse_chunked(raw: bytes) -> tuple[bytes, list[bytes]]:
    head, _, rest = raw.partition(b"\r\n\r\n")
    chunks = []
    while True:
        size_line, _, rest = rest.partition(b"\r\n")
        size = int(size_line, 16)
        if size == 0:
            return head, chunks
        chunks.append(rest[:size])
        assert rest[size:size + 2] == b"\r\n"
        rest = rest[size + 2:]


class FakeModelServiceTest(unittest.TestCase):

    def setUp(self):
        self.fake = fms.FakeModelService().start()
        self.addCleanup(self.fake.stop)

    def get(self, path, headers=None):
        c = http.client.HTTPConnection("127.0.0.1", self.fake.port, timeout=10)
        c.request("GET", "/api/v1/" + path, headers=headers or {})
        r = c.getresponse()
        body = r.read()
        c.close()
        return r, json.loads(body)

    def test_each_scripted_write_is_one_chunk_on_the_wire(self):
        euro = "€".encode()
        parts = [b"data: {\"a\":", euro[:1], euro[1:] + b"\n", b"\n"]
        self.fake.enqueue("chat/completions", StreamReply(parts, gap=0.02))
        body = json.dumps({"model": "m", "stream": True}).encode()
        s = raw_request(self.fake.port, "POST", "/api/v1/chat/completions", body,
                        {"Authorization": "Bearer k", "X-Title": "Veltra"})
        head, chunks = parse_chunked(read_until_closed_or(s, b"\r\n0\r\n\r\n"))
        s.close()
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK"), head)
        self.assertIn(b"Transfer-Encoding: chunked", head)
        self.assertIn(b"Content-Type: text/event-stream", head)
        self.assertEqual(chunks, parts)

        [rec] = self.fake.requests("chat/completions")
        self.assertEqual((rec.method, rec.path, rec.json), ("POST", "/api/v1/chat/completions",
                                                           {"model": "m", "stream": True}))
        self.assertEqual(rec.header("Authorization"), "Bearer k")

    def test_close_framing_ends_the_body_by_closing(self):
        self.fake.enqueue("chat/completions",
                          StreamReply([b"data: 1\n", b"data: 2"], framing="close"))
        s = raw_request(self.fake.port, "POST", "/api/v1/chat/completions", b"{}")
        raw = read_until_closed_or(s, b"\x00never")
        s.close()
        head, _, body = raw.partition(b"\r\n\r\n")
        self.assertIn(b"Connection: close", head)
        self.assertNotIn(b"chunked", head)
        self.assertEqual(body, b"data: 1\ndata: 2")

    def test_whole_replies_defaults_and_key_check(self):
        self.fake.enqueue("models", Reply(429, fms.error_body(429, "slow down"),
                                          {"retry-after": "7"}))
        r, body = self.get("models")
        self.assertEqual((r.status, r.reason, r.getheader("retry-after")),
                         (429, "Too Many Requests", "7"))
        self.assertEqual(body["error"]["message"], "slow down")

        r, body = self.get("models")
        self.assertEqual(r.status, 200)
        self.assertEqual(len(body["data"]), len(fms.DEFAULT_MODELS["data"]))
        for name in ("key", "credits"):
            r, body = self.get(name)
            self.assertEqual(r.status, 200)
            self.assertIsInstance(body["data"], dict)

        # The generation record agrees with the usage a stream reported.
        stream = fms.sse_stream(fms.content("x", gen_id="gen-42"),
                                fms.usage(5, 1, cost=0, is_byok=True, upstream_cost=0.002,
                                          gen_id="gen-42"))
        self.fake.enqueue("chat/completions", StreamReply(fms.every(stream, 50)))
        s = raw_request(self.fake.port, "POST", "/api/v1/chat/completions", b"{}")
        read_until_closed_or(s, b"\r\n0\r\n\r\n")
        s.close()
        r, body = self.get("generation?id=gen-42")
        self.assertEqual((r.status, body["data"]["is_byok"],
                          body["data"]["upstream_inference_cost"]), (200, True, 0.002))
        r, _ = self.get("generation?id=unknown")
        self.assertEqual(r.status, 404)

        self.fake.api_key = "right"
        r, _ = self.get("key", {"Authorization": "Bearer wrong"})
        self.assertEqual(r.status, 401)
        r, _ = self.get("key", {"Authorization": "Bearer right"})
        self.assertEqual(r.status, 200)

    def test_stall_and_hang_notice_the_client_leaving(self):
        for name, reply in [("stall", StreamReply([b"data: x\n\n", STALL])), ("hang", Hang())]:
            with self.subTest(name):
                self.fake.reset()
                self.fake.enqueue("chat/completions", reply)
                s = raw_request(self.fake.port, "POST", "/api/v1/chat/completions", b"{}")
                if name == "stall":
                    read_until_closed_or(s, b"data: x\n\n")
                else:
                    s.settimeout(0.3)
                    with self.assertRaises(socket.timeout):
                        s.recv(1)
                [rec] = self.fake.wait_for_requests("chat/completions")
                self.assertFalse(rec.closed.is_set())
                s.close()
                self.assertTrue(rec.closed.wait(10))

    def test_cut_points(self):
        data = "aé|b|c".encode()
        self.assertEqual(fms.cut(data, 2, ("|", 0), ("c", 0)),
                         [b"a\xc3", b"\xa9", b"|b|", b"c"])
        with self.assertRaises(ValueError):
            fms.cut(data, 3, 1)


if __name__ == "__main__":
    unittest.main()
