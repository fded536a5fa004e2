"""Stopping and stalling end to end: Ctrl-C and SIGTERM whatever the program waits on, HTTPS
through a CONNECT proxy, and a terminal that stops reading."""

import base64
import os
import select
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

from veltra_e2e import VeltraTestCase, signal

from fake_model_service import (STALL, FakeModelService, Hang, Reply, StreamReply, chunk, content,
                                finish, sse, sse_stream)

CHAT = "chat/completions"
TIMEOUT_MSG = "Network timeout: no response within {n}s — connection may be stale after idle"


class ConnectProxy:
    """A tiny HTTP proxy that only tunnels (CONNECT host:port), as HTTPS goes through proxies."""

    def __init__(self):
        self.connects = []
        self._sock = socket.create_server(("127.0.0.1", 0))
        self._stop = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self._sock.getsockname()[1]}"

    def close(self):
        self._stop.set()
        self._sock.close()

    def _serve(self):
        while not self._stop.is_set():
            try:
                client, _ = self._sock.accept()
            except OSError:
                return
            threading.Thread(target=self._tunnel, args=(client,), daemon=True).start()

    def _tunnel(self, client: socket.socket):
        with client:
            head = b""
            while b"\r\n\r\n" not in head:
                data = client.recv(4096)
                if not data:
                    return
                head += data
            line = head.split(b"\r\n", 1)[0].decode("latin-1").split()
            if len(line) < 2 or line[0] != "CONNECT":
                client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
                return
            self.connects.append(line[1])
            host, port = line[1].rsplit(":", 1)
            with socket.create_connection((host, int(port))) as upstream:
                client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                self._pipe(client, upstream)

    def _pipe(self, a: socket.socket, b: socket.socket):
        peers = {a: b, b: a}
        while not self._stop.is_set():
            ready = select.select(list(peers), [], [], 0.1)[0]
            for s in ready:
                try:
                    data = s.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    return
                peers[s].sendall(data)


class StopSignalTest(VeltraTestCase):

    def stop_with(self, p: subprocess.Popen, signo: int) -> int:
        p.send_signal(signo)
        try:
            return p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.fail(f"veltra did not end after signal {signo}")

    @staticmethod
    def rss_kib(pid):
        with open(f"/proc/{pid}/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))

    def test_stop_signals_end_every_wait(self):
        cases = [
            ("models, the service never answers, Ctrl-C", ["models"], Hang(), signal.SIGINT, 130),
            ("models, the service never answers, SIGTERM", ["models"], Hang(), signal.SIGTERM, 143),
            ("chat, a stalled stream, SIGTERM", ["chat", "--json", "hi"],
             StreamReply([sse(chunk()), STALL]), signal.SIGTERM, 143),
            ("chat, waiting out a long retry-after, Ctrl-C", ["chat", "--json", "hi"],
             Reply(429, {"error": {"message": "slow down"}}, headers={"Retry-After": "3600"}),
             signal.SIGINT, 130),
        ]
        for name, args, reply, signo, code in cases:
            with self.subTest(name):
                self.fake.reset()
                endpoint = "models" if args[0] == "models" else CHAT
                self.fake.enqueue(endpoint, reply)
                p = self.start_veltra(*args, durations={"connectMs": 60000, "readMs": 60000})
                self.fake.wait_for_requests(endpoint, 1, timeout=30)
                time.sleep(0.2)  # the request is in flight (or its retry wait has begun)
                self.assertEqual(self.stop_with(p, signo), code, p.stderr.read().decode())

    @staticmethod
    def answer_parts(count, size=65000):
        # Text that does not repeat itself: a repeated pattern would end the reply at the
        # repetition guard long before the terminal's buffers fill.
        raw = base64.b64encode(os.urandom(count * size * 3 // 4 + 3)).decode()
        return [content(raw[i * size:(i + 1) * size]) for i in range(count)]

    def test_a_stalled_terminal_neither_blocks_stopping_nor_grows_the_process(self):
        # What the program needs while it waits on a request, for comparison: the desktop
        # libraries it links make that baseline vary between builds.
        self.fake.enqueue("models", Hang())
        idle = self.start_veltra("models", durations={"connectMs": 60000, "readMs": 60000})
        self.fake.wait_for_requests("models", 1, timeout=30)
        time.sleep(1)
        base_kib = self.rss_kib(idle.pid)
        self.assertEqual(self.stop_with(idle, signal.SIGINT), 130)
        self.fake.reset()
        # 64 MiB of answer while nobody reads standard output.
        body = sse(chunk()) + b"".join(sse(part) for part in self.answer_parts(1000))
        self.fake.enqueue(CHAT, StreamReply([body[i:i + (1 << 20)]
                                             for i in range(0, len(body), 1 << 20)], gap=0))
        p = self.start_veltra("chat", "--json", "hi")
        self.fake.wait_for_requests(CHAT, 1, timeout=30)
        time.sleep(2)
        self.assertIsNone(p.poll(), "the reply ended early")
        grown_kib = self.rss_kib(p.pid) - base_kib
        # A sanitizer keeps freed memory in quarantine, so the figure says nothing there.
        if not os.environ.get("VELTRA_E2E_SANITIZED"):
            self.assertLess(grown_kib, 32 * 1024, "the unread answer piled up in memory")
        self.assertEqual(self.stop_with(p, signal.SIGINT), 130)

    def test_a_finished_answer_waiting_for_the_terminal_still_stops(self):
        # More than the pipe holds, less than the program queues: the answer is complete and
        # only its printing waits.
        body = sse(chunk()) + b"".join(sse(part) for part in self.answer_parts(3))
        body += sse(chunk(finish_reason="stop")) + b"data: [DONE]\n\n"
        self.fake.enqueue(CHAT, StreamReply([body], gap=0))
        for signo, code in ((signal.SIGINT, 130), (signal.SIGTERM, 143)):
            with self.subTest(signal=signo):
                p = self.start_veltra("chat", "hi")
                self.fake.wait_for_requests(CHAT, 1, timeout=30)
                time.sleep(1.5)
                self.assertIsNone(p.poll())
                self.assertEqual(self.stop_with(p, signo), code)
                self.fake.reset()
                self.fake.enqueue(CHAT, StreamReply([body], gap=0))


class TlsCase(VeltraTestCase):
    """The fake service over HTTPS with a throw-away certificate, reached through a proxy."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="veltra-tls-")
        cls.cert = os.path.join(cls.tmp, "cert.pem")
        key = os.path.join(cls.tmp, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                        "-out", cls.cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1"],
                       check=True, capture_output=True)
        cls.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        cls.tls.load_cert_chain(cls.cert, key)

    def setUp(self):
        super().setUp()
        self.fake.stop()
        self.fake = FakeModelService(tls=self.tls).start()
        self.addCleanup(self.fake.stop)
        self.proxy = ConnectProxy()
        self.addCleanup(self.proxy.close)

    def env(self, *args, **kw):
        env = super().env(*args, **kw)
        for k in ("no_proxy", "NO_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"):
            env.pop(k, None)
        env["https_proxy"] = env["HTTPS_PROXY"] = self.proxy.url
        env["SSL_CERT_FILE"] = self.cert
        return env


class ProxyTest(TlsCase):

    def test_the_services_own_status_counts_not_the_proxys(self):
        self.fake.enqueue("models", Reply(401, {"error": {"message": "No auth credentials"}}))
        run = self.run_veltra("models", "--json")
        self.assertEqual(run.code, 1, run.describe())
        self.assertIn("Invalid API key. Please check your OpenRouter API key.", run.stderr)
        self.assertTrue(self.proxy.connects, "the request did not go through the proxy")

        self.fake.enqueue(CHAT, StreamReply([sse_stream(chunk(), content("Hi"), finish())]))
        run, events = self.chat()
        self.assertEqual(run.code, 0, run.describe())
        self.assertEqual([e["type"] for e in events], ["content", "done"], run.describe())

    def test_connect_timeout_runs_until_the_services_headers(self):
        # The request times out at the connect timeout; the run then sends it again.
        self.fake.enqueue(CHAT, Hang(), StreamReply([sse_stream(chunk(), content("Hi"), finish())]))
        run, events = self.chat(durations={"connectMs": 1000, "readMs": 120000})
        self.assertEqual(run.code, 0, run.describe())
        self.assertEqual(events[0], {"type": "content",
                                     "content": "\n\n⏳ *⏱️ Request timed out. Retrying in 0s...*\n\n"})
        self.assertIn(TIMEOUT_MSG.format(n=1), run.stderr)

    def test_ctrl_c_during_tls_work_always_exits_130(self):
        for i in range(5):
            with self.subTest(run=i):
                self.fake.reset()
                self.fake.enqueue(CHAT, StreamReply([sse(chunk()) + sse(content("Hello")), STALL]))
                p = self.start_veltra("chat", "--json", "hi", durations={"readMs": 60000})
                self.read_line(p, timeout=30)
                p.send_signal(signal.SIGINT)
                try:
                    code = p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    self.fail("veltra did not end after Ctrl-C")
                self.assertEqual(code, 130, p.stderr.read().decode("utf-8", "replace"))


if __name__ == "__main__":
    unittest.main()
