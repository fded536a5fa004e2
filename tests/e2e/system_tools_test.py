"""The system tools for real: the clipboard under Xvfb (observed and fed with xclip), desktop
notifications on a private session bus with a notification server (observed with dbus-monitor),
and the system information, all through `veltra tool NAME ARGS`."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from veltra_e2e import veltra_bin

HERE = os.path.dirname(os.path.abspath(__file__))
FAKES = os.path.normpath(os.path.join(HERE, "..", "fakes"))
NEEDED = ["Xvfb", "xclip", "dbus-daemon", "dbus-monitor"]


def read(path):
    if not os.path.exists(path):
        return ""
    with open(path) as f:
        return f.read()


def wait_for(what, check, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


@unittest.skipUnless(all(shutil.which(p) for p in NEEDED) and os.path.exists("/usr/bin/python3"),
                     "needs " + ", ".join(NEEDED))
class SystemTools(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="veltra-system-")
        cls.procs = []
        display = f":{500 + os.getpid() % 400}"
        cls.env = {**os.environ, "DISPLAY": display, "VELTRA_HOME": os.path.join(cls.tmp, "home")}
        cls.spawn(["Xvfb", display, "-screen", "0", "800x600x24", "-nolisten", "tcp"])
        wait_for("Xvfb", lambda: os.path.exists(f"/tmp/.X11-unix/X{display[1:]}"))
        # A private session bus with a notification server and an observer on it.
        bus = cls.spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                        stdout=subprocess.PIPE)
        cls.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()
        cls.monitor_log = os.path.join(cls.tmp, "monitor.log")
        cls.spawn(["dbus-monitor", "--address", cls.env["DBUS_SESSION_BUS_ADDRESS"],
                   "interface='org.freedesktop.Notifications',member='Notify'"],
                  stdout=open(cls.monitor_log, "w"))
        cls.notify_log = os.path.join(cls.tmp, "notify.log")
        server = cls.spawn(["/usr/bin/python3", os.path.join(FAKES, "fake_notification_server.py"),
                            cls.notify_log], stdout=subprocess.PIPE)
        assert server.stdout.readline().decode().strip() == "ready"

    @classmethod
    def tearDownClass(cls):
        for p in reversed(cls.procs):
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
            if p.stdout:
                p.stdout.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def spawn(cls, argv, stdout=subprocess.DEVNULL):
        p = subprocess.Popen(argv, env=cls.env, stdout=stdout, stderr=subprocess.DEVNULL)
        cls.procs.append(p)
        return p

    def tool(self, name, args=None, env=None, *extra):
        cmd = [veltra_bin(), "tool", name, json.dumps(args or {}), *extra]
        p = subprocess.run(cmd, capture_output=True, text=True, stdin=subprocess.DEVNULL,
                           env=env or self.env, timeout=60)
        return p.returncode, json.loads(p.stdout) if p.stdout.strip() else None

    def xclip_in(self, text):
        # xclip keeps serving the text from a process of its own until it is replaced.
        subprocess.run(["xclip", "-selection", "clipboard", "-i"], input=text.encode(),
                       env=self.env, check=True, timeout=30)

    def xclip_out(self):
        p = subprocess.run(["xclip", "-selection", "clipboard", "-o"], capture_output=True,
                           env=self.env, timeout=30)
        return p.stdout.decode() if p.returncode == 0 else None

    def test_clipboard_both_ways(self):
        self.xclip_in("héllo from xclip")
        code, r = self.tool("read_clipboard")
        self.assertEqual((code, r["result"]), (0, "héllo from xclip"))

        # What veltra copies outlives the `veltra tool` process that copied it.
        code, r = self.tool("write_clipboard", {"text": "from veltra ✓\nsecond line"})
        self.assertEqual((code, r["result"]), (0, {"success": True}))
        self.assertEqual(self.xclip_out(), "from veltra ✓\nsecond line")
        code, r = self.tool("read_clipboard")
        self.assertEqual(r["result"], "from veltra ✓\nsecond line")

        # Another program takes the clipboard over.
        self.xclip_in("replaced")
        self.assertEqual(self.tool("read_clipboard")[1]["result"], "replaced")

        # Large text arrives in pieces (INCR) and whole.
        big = "0123456789abcdef" * 200000
        self.xclip_in(big)
        self.assertEqual(self.tool("read_clipboard")[1]["result"], big)

    def test_clipboard_without_a_display(self):
        env = {k: v for k, v in self.env.items() if k != "DISPLAY"}
        code, r = self.tool("read_clipboard", env=env)
        self.assertEqual((code, r["error"]), (1, "Clipboard not available"))
        code, r = self.tool("write_clipboard", {"text": "x"}, env=env)
        self.assertEqual(r["error"], "Clipboard not available")

    def test_notification_reaches_the_server(self):
        code, r = self.tool("send_notification", {"title": "Build done", "body": "All 12 tests passed"})
        self.assertEqual((code, r["result"]), (0, {"success": True}))
        sent = wait_for("the notification", lambda: read(self.notify_log).strip())
        got = json.loads(sent.splitlines()[-1])
        self.assertEqual((got["app_name"], got["summary"], got["body"]),
                         ("Veltra", "Build done", "All 12 tests passed"))
        wait_for("dbus-monitor", lambda: "Build done" in read(self.monitor_log))

        # A bus without a notification server: a failure, never a success.
        env = {**self.env, "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(self.tmp, "none")}
        code, r = self.tool("send_notification", {"title": "t", "body": "b"}, env)
        self.assertEqual(code, 1)
        self.assertTrue(r["error"])

    def test_system_info_and_application_queries(self):
        code, r = self.tool("get_system_info")
        self.assertEqual(code, 0)
        info = r["result"]
        self.assertEqual(info["platform"], "linux")
        self.assertEqual(info["arch"], os.uname().machine)
        self.assertEqual(info["hostname"], os.uname().nodename)
        self.assertEqual(info["homeDir"], os.environ["HOME"].rstrip("/"))
        self.assertEqual(info["userName"], os.path.basename(os.environ["HOME"].rstrip("/")))
        for key in ("desktopDir", "documentDir", "downloadDir", "pictureDir", "videoDir"):
            self.assertIn(key, info)
        # Until the host's application queries exist here, a clear error, never a made-up answer.
        code, r = self.tool("get_active_window")
        self.assertEqual(code, 1)
        self.assertIn("not available", r["error"])
        code, r = self.tool("launch_application", {"path": "xterm"}, None, "--yes")
        self.assertIn("not available", r["error"])


if __name__ == "__main__":
    unittest.main()
