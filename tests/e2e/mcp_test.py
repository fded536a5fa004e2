"""`veltra mcp ...` and MCP tools in `veltra chat`, against the real reference servers (installed
pinned in npm/) spawned over stdio, and against the scripted MCP server of tests/fakes."""

import json
import os
import shutil
import sqlite3
import sys
import tempfile
import time
import unittest

from veltra_e2e import VeltraTestCase, HERE

from fake_model_service import StreamReply, chunk, content, every, finish, sse_stream, tool_call, usage

CHAT = "chat/completions"
NPM = os.path.normpath(os.path.join(HERE, "..", "..", "npm", "node_modules", "@modelcontextprotocol"))
FS_SERVER = os.path.join(NPM, "server-filesystem", "dist", "index.js")
EVERYTHING = os.path.join(NPM, "server-everything", "dist", "index.js")
FAKE_MCP = os.path.normpath(os.path.join(HERE, "..", "fakes", "fake_mcp_server.py"))
HAVE_NODE = shutil.which("node") is not None


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, IndexError):
        return False
    return state not in ("Z", "X")


def processes_running(path_part):
    """Pids of live processes whose command line mentions path_part."""
    out = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmd = f.read().decode("utf-8", "replace")
        except OSError:
            continue
        if path_part in cmd and alive(int(pid)):
            out.append(int(pid))
    return out


def call_reply(call_id, name, args):
    return StreamReply(every(sse_stream(chunk(), tool_call(0, call_id=call_id, name=name, arguments=args),
                                        finish("tool_calls"), usage(100, 20)), 40))


def answer_reply(text):
    return StreamReply([sse_stream(chunk(), content(text), finish("stop"), usage(200, 10))])


class McpTest(VeltraTestCase):

    def setUp(self):
        super().setUp()
        self.dir = tempfile.mkdtemp(prefix="veltra-mcp-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def servers(self):
        run = self.run_veltra("mcp", "list", "--json")
        self.assertEqual(run.code, 0, run.describe())
        return json.loads(run.stdout)

    def add(self, *args):
        run = self.run_veltra("mcp", "add", *args)
        self.assertEqual(run.code, 0, run.describe())
        return run

    def server_id(self, name):
        return next(s["id"] for s in self.servers() if s["name"] == name)

    # ---- the real reference servers

    @unittest.skipUnless(HAVE_NODE and os.path.exists(FS_SERVER), "needs node and server-filesystem")
    def test_chat_reads_a_file_through_the_filesystem_server(self):
        with open(os.path.join(self.dir, "notes.txt"), "w") as f:
            f.write("The launch code is veltra-7731.\n")
        self.add("fs", "--", "node", FS_SERVER, self.dir)
        sid = self.server_id("fs")
        self.assertTrue(sid.startswith("custom-"), sid)
        tool = f"mcp_{sid}_read_file"
        path = os.path.join(self.dir, "notes.txt")
        outside = "/etc/hostname"
        self.fake.enqueue(CHAT,
                          call_reply("call_1", tool, json.dumps({"path": path})),
                          call_reply("call_2", tool, json.dumps({"path": outside})),
                          answer_reply("The code is veltra-7731."))
        run, events = self.chat("What is the launch code in notes.txt?", "--yes")
        self.assertEqual(run.code, 0, run.describe())
        first = self.fake.requests(CHAT)[0].json
        offered = [t["function"]["name"] for t in first["tools"]]
        self.assertIn(tool, offered)
        self.assertIn("read_file", offered)  # the built-in tools stay
        tool_msgs = [m for m in self.fake.requests(CHAT)[2].json["messages"] if m["role"] == "tool"]
        self.assertEqual(len(tool_msgs), 2, run.describe())
        self.assertIn("veltra-7731", tool_msgs[0]["content"])
        # The server's own refusal reaches the model as the call's error.
        self.assertIn("Access denied", tool_msgs[1]["content"])
        self.assertIn("outside allowed directories", tool_msgs[1]["content"])
        self.assertEqual(processes_running(FS_SERVER), [], "the server outlived the chat")

    @unittest.skipUnless(HAVE_NODE and os.path.exists(EVERYTHING), "needs node and server-everything")
    def test_everything_server_lists_and_calls_text_and_image_tools(self):
        self.add("everything", "--env", "EVERYTHING_NOTE=plain", "--", "node", EVERYTHING, "stdio")
        run = self.run_veltra("mcp", "tools", "everything", "--json")
        self.assertEqual(run.code, 0, run.describe())
        names = [t["name"] for t in json.loads(run.stdout)]
        for n in ("echo", "get-sum", "get-tiny-image"):
            self.assertIn(n, names)
        run = self.run_veltra("mcp", "call", "everything", "echo", '{"message": "ping from veltra"}')
        self.assertEqual(run.code, 0, run.describe())
        self.assertIn("ping from veltra", json.loads(run.stdout)["result"])
        run = self.run_veltra("mcp", "call", "everything", "get-tiny-image")
        self.assertEqual(run.code, 0, run.describe())
        items = json.loads(run.stdout)["result"]
        self.assertIsInstance(items, list)
        self.assertIn("image", [i["type"] for i in items])
        image = next(i for i in items if i["type"] == "image")
        self.assertEqual(image["mimeType"], "image/png")
        self.assertTrue(image["data"])
        listed = self.servers()
        self.assertEqual(listed[0]["status"], "connected", listed)
        self.assertIn("get-sum", listed[0]["tools"])
        self.assertEqual(processes_running(EVERYTHING), [], "the server outlived the command")

    # ---- configurations

    def test_add_list_remove_and_secrets_stay_out_of_the_database(self):
        self.add("scripted", "--env", "MODE=quiet", "--env", "SERVICE_API_KEY=sk-very-secret-123",
                 "--", sys.executable, FAKE_MCP, "--behaviour", "paged")
        run = self.run_veltra("mcp", "add", "scripted", "--", "true")
        self.assertEqual(run.code, 2, run.describe())
        self.assertIn("already exists", run.stderr)
        listed = self.servers()
        self.assertEqual(len(listed), 1)
        s = listed[0]
        self.assertEqual(s["status"], "connected", s)
        self.assertEqual(len(s["tools"]), 7)
        self.assertEqual(s["args"], [FAKE_MCP, "--behaviour", "paged"])
        self.assertEqual(s["env"], {"MODE": "quiet"})
        self.assertEqual(s["secretEnv"], ["SERVICE_API_KEY"])
        with sqlite3.connect(os.path.join(self.home, "veltra.db")) as db:
            rows = db.execute("SELECT config FROM mcp_servers").fetchall()
        self.assertEqual(len(rows), 1)
        self.assertNotIn("sk-very-secret-123", rows[0][0])
        self.assertIn("MODE", rows[0][0])

        run = self.run_veltra("mcp", "call", "scripted", "fail")
        self.assertEqual(run.code, 1, run.describe())
        self.assertEqual(json.loads(run.stdout)["error"], "the disk is on fire")

        run = self.run_veltra("mcp", "remove", "scripted")
        self.assertEqual(run.code, 0, run.describe())
        self.assertEqual(self.servers(), [])
        run = self.run_veltra("mcp", "tools", "scripted")
        self.assertEqual(run.code, 2, run.describe())

    def test_a_server_failing_at_start_shows_its_error_output_and_chat_goes_on(self):
        self.add("broken", "--", sys.executable, FAKE_MCP, "--behaviour", "exit-start")
        listed = self.servers()
        self.assertEqual(listed[0]["status"], "error")
        self.assertIn("Process closed", listed[0]["error"])
        self.assertIn("permission denied", listed[0]["error"])
        self.fake.enqueue(CHAT, answer_reply("Hello."))
        run, events = self.chat("Say hello", "--yes")
        self.assertEqual(run.code, 0, run.describe())
        self.assertIn("Failed to connect to MCP server broken", run.stderr)

    def test_http_server_and_bad_input(self):
        for args, message in [((), "A name is required"),
                              (("x",), "A command is required"),
                              (("x", "--url", "http://127.0.0.1:1/", "--", "cmd"), "either --url"),
                              (("--catalogue", "mcp-nope"), "No catalogue entry")]:
            run = self.run_veltra("mcp", "add", *args)
            self.assertEqual(run.code, 2, run.describe())
            self.assertIn(message, run.stderr)
        run = self.run_veltra("mcp", "add", "--catalogue", "mcp-filesystem", self.dir)
        self.assertEqual(run.code, 1, run.describe())  # no terminal to confirm the download
        self.assertEqual(self.servers(), [])
        self.add("remote", "--url", "http://127.0.0.1:9/mcp")
        listed = self.servers()
        self.assertEqual(listed[0]["type"], "http")
        self.assertEqual(listed[0]["status"], "error")
        self.assertIn("fetch failed", listed[0]["error"])


if __name__ == "__main__":
    unittest.main()
