"""`veltra serve` and `veltra invoke` from the outside: the printed address, the served page, a
command and an event over real HTTP, and one command run in-process from the terminal."""

from __future__ import annotations

import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import unittest

from veltra_e2e import veltra_bin

PNG_B64 = "data:image/png;base64,iVBORw0KGgo="


class BridgeCommandLineTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="veltra-bridge-")
        self.env = {**os.environ, "VELTRA_HOME": self.home}
        self.env.pop("DISPLAY", None)

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def veltra(self, *args, env=None):
        return subprocess.run([veltra_bin(), *args], capture_output=True, text=True, timeout=60,
                              env=env or self.env)

    def test_invoke_runs_commands_in_process(self):
        saved = self.veltra("invoke", "save_image",
                            json.dumps({"conversationId": "conv1", "imageId": "img1", "base64Data": PNG_B64}))
        self.assertEqual(saved.returncode, 0, saved.stderr)
        self.assertEqual(json.loads(saved.stdout),
                         {"id": "img1", "conversationId": "conv1", "filename": "img1.png"})
        listed = self.veltra("invoke", "list_conversation_images", '{"conversationId":"conv1"}')
        self.assertEqual([i["id"] for i in json.loads(listed.stdout)], ["img1"])
        info = self.veltra("invoke", "get_images_storage_info")
        self.assertEqual(json.loads(info.stdout), [8, 1])

        cases = [
            (["invoke", "load_image", '{"conversationId":"../x","filename":"a.png"}'], 1, 'Invalid conversationId: "../x"'),
            (["invoke", "load_image", '{"conversationId":"conv1"}'], 1, "missing required argument filename"),
            (["invoke", "no_such_command"], 1, "Unknown command: no_such_command"),
            (["invoke", "show_from_tray"], 1, "There is no desktop window in this run"),
            (["invoke", "app_info", "{not json"], 2, "The arguments are not valid JSON"),
        ]
        for args, code, text in cases:
            r = self.veltra(*args)
            self.assertEqual(r.returncode, code, f"{args}: {r.stderr}")
            self.assertIn(text, r.stderr, args)
            self.assertEqual(r.stdout, "", args)

        listing = json.loads(self.veltra("invoke", "--list").stdout)
        names = [c["name"] for c in listing]
        self.assertIn("save_image", names)
        self.assertEqual(next(c for c in listing if c["name"] == "delete_image")["roles"], ["main"])

    def test_no_display_points_to_serve(self):
        r = self.veltra()
        self.assertEqual(r.returncode, 1)
        self.assertIn("veltra serve", r.stderr)

    def test_serve_prints_its_address_and_serves_the_bridge(self):
        proc = subprocess.Popen([veltra_bin(), "serve"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, env=self.env)
        try:
            line = proc.stdout.readline()
            m = re.fullmatch(r"Veltra is at http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64})\n", line)
            self.assertIsNotNone(m, line)
            port, token = int(m.group(1)), m.group(2)
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            conn.request("GET", "/")
            page = conn.getresponse()
            body = page.read().decode()
            self.assertEqual(page.status, 200)
            self.assertIn("default-src 'none'", page.getheader("Content-Security-Policy"))
            self.assertIn('<script type="module" src="app.js">', body)
            self.assertNotIn(token, body)

            conn.request("POST", "/api/invoke/bridge_ping", body='{"nonce":"n1"}',
                         headers={"Authorization": f"Bearer {token}"})
            pong = conn.getresponse()
            self.assertEqual(pong.status, 200)
            seq = json.loads(pong.read())["seq"]
            # The event is kept for a client that (re)connects after it: ask from just before it.
            events = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            events.request("GET", "/api/events", headers={"Authorization": f"Bearer {token}",
                                                          "Last-Event-ID": str(seq - 1)})
            stream = events.getresponse()
            self.assertEqual(stream.status, 200)
            got = b""
            while b'"nonce":"n1"' not in got:
                got += stream.read1(4096)
            self.assertIn(f"id: {seq}\nevent: bridge-pong\ndata: {{\"nonce\":\"n1\"}}\n\n".encode(), got)
            events.close()

            conn.request("POST", "/api/invoke/app_info", headers={"Authorization": f"Bearer {token}",
                                                                  "Origin": "http://evil.example"})
            refused = conn.getresponse()
            self.assertEqual((refused.status, refused.read()), (403, b""))
        finally:
            proc.send_signal(signal.SIGINT)
            self.assertEqual(proc.wait(timeout=30), 0, proc.stderr.read())

    def test_serve_on_a_busy_port_says_so(self):
        first = subprocess.Popen([veltra_bin(), "serve"], stdout=subprocess.PIPE, text=True, env=self.env)
        try:
            port = re.search(r":(\d+)/", first.stdout.readline()).group(1)
            r = self.veltra("serve", "--port", port)
            self.assertEqual(r.returncode, 1)
            self.assertIn(f"Cannot listen on 127.0.0.1:{port}", r.stderr)
        finally:
            first.terminate()
            first.wait(timeout=30)


if __name__ == "__main__":
    unittest.main()
