"""Black-box tests of the file tools through `veltra tool`: real files in a temporary folder,
backups beside them, a download from a loopback HTTP server, and the search compared with
ripgrep."""

import http.server
import json
import os
import shutil
import subprocess
import tempfile
import threading
import unittest

VELTRA = os.environ.get("VELTRA_BIN", "build/veltra")


class FileToolsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="veltra-files-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.env = dict(os.environ, VELTRA_HOME=os.path.join(self.dir, "home"))

    def tool(self, name, args, yes=True):
        cmd = [VELTRA, "tool", name, json.dumps(args)] + (["--yes"] if yes else [])
        p = subprocess.run(cmd, capture_output=True, text=True, env=self.env, cwd=self.dir,
                           timeout=60, stdin=subprocess.DEVNULL)
        return json.loads(p.stdout)

    def path(self, rel):
        return os.path.join(self.dir, rel)

    def test_write_edit_read_restore(self):
        f = self.path("notes/a.txt")
        r = self.tool("write_file", {"path": f, "content": "alpha\nbeta\ngamma\n"})
        self.assertTrue(r["result"]["isNewFile"], r)
        r = self.tool("edit_file", {"path": f, "find": "beta", "replace": "BETA"})
        self.assertEqual(r["result"]["replacements"], 1, r)
        with open(f) as fh:
            self.assertEqual(fh.read(), "alpha\nBETA\ngamma\n")
        r = self.tool("read_file", {"path": f, "startLine": 2, "endLine": 2})
        self.assertEqual(r["result"]["content"], "[Lines 2-2 of 3]\n2| BETA\n[... 1 lines below]\n[... 1 lines above]")
        r = self.tool("restore_file", {"path": f})
        self.assertIsNone(r.get("error"), r)
        with open(f) as fh:
            self.assertEqual(fh.read(), "alpha\nbeta\ngamma\n")
        backups = os.listdir(self.path("notes/.veltra-backups"))
        self.assertEqual(len(backups), 2)
        # Without --yes and without a terminal the edit is refused and nothing changes.
        r = self.tool("edit_file", {"path": f, "find": "alpha", "replace": "x"}, yes=False)
        self.assertIn("confirmation", r["error"])

    def test_binary_file_is_not_text(self):
        f = self.path("blob.bin")
        with open(f, "wb") as fh:
            fh.write(b"\x00\x01\x02binary\xff")
        r = self.tool("read_file", {"path": f})
        self.assertIn("[FILE_READ_ERROR]", r["error"])
        r = self.tool("edit_file", {"path": f, "find": "binary", "replace": "text"})
        self.assertIn("not UTF-8 text", r["error"])
        with open(f, "rb") as fh:
            self.assertEqual(fh.read(), b"\x00\x01\x02binary\xff")

    def test_download_keeps_what_it_replaces(self):
        body = b"downloaded bytes\x00\x01"

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path != "/f.bin":
                    self.send_error(404, "Not Found")
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.shutdown)
        url = f"http://127.0.0.1:{server.server_port}"
        target = self.path("dl/f.bin")
        os.makedirs(self.path("dl"))
        with open(target, "w") as fh:
            fh.write("older file")
        r = self.tool("download_file", {"url": url + "/f.bin", "savePath": target})
        self.assertEqual(r["result"]["size"], len(body), r)
        with open(target, "rb") as fh:
            self.assertEqual(fh.read(), body)
        with open(r["result"]["backupPath"]) as fh:
            self.assertEqual(fh.read(), "older file")
        r = self.tool("download_file", {"url": url + "/missing", "savePath": self.path("dl/g")})
        self.assertEqual(r["error"], "HTTP 404: Not Found")

    @unittest.skipUnless(shutil.which("rg"), "ripgrep is not installed")
    def test_search_matches_ripgrep(self):
        for i in range(30):
            sub = self.path(f"src/m{i % 4}")
            os.makedirs(sub, exist_ok=True)
            with open(os.path.join(sub, f"f{i}.py"), "w") as fh:
                fh.write("".join(f"value_{i}_{k} = {k}\n" for k in range(20)) +
                         ("def needle_func():\n    pass\n" if i % 3 == 0 else ""))
        r = self.tool("search_files", {"path": self.path("src"), "pattern": r"needle_\w+\("})
        ours = sorted((x["file"], h["line"]) for x in r["result"]["results"] for h in x["hits"])
        out = subprocess.run(["rg", "-n", "--no-heading", "-i", r"needle_\w+\(", self.path("src")],
                             capture_output=True, text=True).stdout
        theirs = sorted((l.split(":")[0], int(l.split(":")[1])) for l in out.splitlines())
        self.assertEqual(ours, theirs)
        self.assertEqual(len(ours), 10)


if __name__ == "__main__":
    unittest.main()
