"""The desktop window under Xvfb with a window manager (openbox): it maps with its title and size,
the close button hides it, the global shortcut toggles it, the window commands act on it, and files
dragged from another window produce the drag events. xdotool only observes and plays the user.

VELTRA_SCREENSHOTS names a folder to keep a screenshot of the window in."""

from __future__ import annotations

import http.client
import json
import os
import queue
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from veltra_e2e import veltra_bin

import fake_model_service as fms  # noqa: E402 - on the path once veltra_e2e is imported

HERE = os.path.dirname(os.path.abspath(__file__))
WAIT = 60  # generous: the machine is shared and WebKit is slow to start


def wait_for(what, fn, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = fn()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


class EventReader(threading.Thread):
    """Reads the bridge's event stream into a queue of (name, payload), keeping the events whose
    names start with `only` (the page's own traffic, a pong or a catalogue update, is left out)."""

    def __init__(self, origin, token, only=""):
        super().__init__(daemon=True)
        self.only = only
        host, port = origin.removeprefix("http://").split(":")
        self.conn = http.client.HTTPConnection(host, int(port), timeout=WAIT * 3)
        self.conn.request("GET", "/api/events", headers={"Authorization": f"Bearer {token}"})
        self.resp = self.conn.getresponse()
        assert self.resp.status == 200, self.resp.status
        self.events: queue.Queue = queue.Queue()
        self.start()

    def run(self):
        buf = b""
        try:
            while True:
                chunk = self.resp.read1(4096)
                if not chunk:
                    return
                buf += chunk
                while b"\n\n" in buf:
                    block, buf = buf.split(b"\n\n", 1)
                    fields = dict(l.split(": ", 1) for l in block.decode().split("\n") if not l.startswith(":") and ": " in l)
                    if "event" in fields and fields["event"].startswith(self.only):
                        self.events.put((fields["event"], json.loads(fields["data"])))
        except (OSError, http.client.HTTPException):
            return  # the program ended the stream at exit

    def take(self, until, timeout=WAIT):
        """Events up to and including the first named `until`."""
        got = []
        deadline = time.monotonic() + timeout
        while True:
            name, payload = self.events.get(timeout=max(0.1, deadline - time.monotonic()))
            got.append((name, payload))
            if name == until:
                return got

    def drain(self, seconds):
        got = []
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                got.append(self.events.get(timeout=0.1))
            except queue.Empty:
                pass
        return got


class DesktopWindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="veltra-desktop-")
        cls.procs = []
        cls.fake = fms.FakeModelService().start()
        display = f":{100 + os.getpid() % 400}"
        cls.env = {**os.environ, "DISPLAY": display, "VELTRA_HOME": os.path.join(cls.tmp, "home"),
                   "VELTRA_BRIDGE_INFO": os.path.join(cls.tmp, "bridge.json"),
                   "XDG_CACHE_HOME": os.path.join(cls.tmp, "cache"), "NO_AT_BRIDGE": "1",
                   "VELTRA_API_BASE": cls.fake.base_url, "OPENROUTER_API_KEY": "sk-or-desktop-test"}
        cls.spawn(["Xvfb", display, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"])
        wait_for("Xvfb", lambda: os.path.exists(f"/tmp/.X11-unix/X{display[1:]}"))
        cls.spawn(["openbox", "--sm-disable"])
        time.sleep(0.5)
        cls.veltra = cls.spawn(["dbus-run-session", "--", veltra_bin()], stderr=open(os.path.join(cls.tmp, "veltra.log"), "w"))
        info_path = cls.env["VELTRA_BRIDGE_INFO"]
        wait_for("the bridge", lambda: os.path.exists(info_path) and os.path.getsize(info_path) > 0)
        with open(info_path) as f:
            cls.info = json.load(f)
        cls.window = wait_for("the window", lambda: cls.visible_window())

    @classmethod
    def tearDownClass(cls):
        for p in reversed(cls.procs):
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
        cls.fake.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def spawn(cls, argv, **kw):
        p = subprocess.Popen(argv, env=cls.env, stdout=subprocess.DEVNULL,
                             stderr=kw.pop("stderr", subprocess.DEVNULL), **kw)
        cls.procs.append(p)
        return p

    @classmethod
    def xdotool(cls, *args):
        r = subprocess.run(["xdotool", *args], env=cls.env, capture_output=True, text=True, timeout=30)
        return r.stdout.strip() if r.returncode == 0 else ""

    @classmethod
    def visible_window(cls):
        return cls.xdotool("search", "--onlyvisible", "--name", "^Veltra$").split("\n")[0]

    def invoke(self, command, args=None):
        host, port = self.info["origin"].removeprefix("http://").split(":")
        conn = http.client.HTTPConnection(host, int(port), timeout=WAIT)
        conn.request("POST", f"/api/invoke/{command}", body=json.dumps(args or {}),
                     headers={"Authorization": f"Bearer {self.info['token']}"})
        r = conn.getresponse()
        return r.status, r.read()

    def test_1_maps_with_title_and_size(self):
        geometry = self.xdotool("getwindowgeometry", self.window)
        self.assertIn("Geometry: 1200x800", geometry)
        self.assertEqual(self.xdotool("getwindowname", self.window), "Veltra")
        # The page inside talks to the bridge (its event stream is open).
        wait_for("the page", lambda: self.invoke("app_info")[0] == 200)
        shots = os.environ.get("VELTRA_SCREENSHOTS")
        if shots:
            time.sleep(8)  # let WebKit paint on a loaded machine
            subprocess.run(["import", "-window", "root", os.path.join(shots, "desktop.png")], env=self.env, check=False)

    def test_2_close_hides_and_the_shortcut_toggles(self):
        self.xdotool("windowactivate", "--sync", self.window)
        self.xdotool("key", "--clearmodifiers", "alt+F4")  # openbox's close, as the close button does
        wait_for("hidden", lambda: not self.visible_window())
        self.assertIsNone(self.veltra.poll(), "closing must not end the program")
        self.xdotool("key", "ctrl+shift+space")
        wait_for("shown by the shortcut", self.visible_window)
        self.xdotool("key", "ctrl+shift+space")
        wait_for("hidden by the shortcut", lambda: not self.visible_window())
        # The window manager maps and unmaps a moment after the command has asked for it.
        self.assertEqual(self.invoke("show_from_tray"), (200, b"null"))
        wait_for("shown by show_from_tray", self.visible_window, timeout=10)
        self.assertEqual(self.invoke("minimize_to_tray"), (200, b"null"))
        wait_for("hidden by minimize_to_tray", lambda: not self.visible_window(), timeout=10)
        self.invoke("show_from_tray")

    def test_3_dropped_files_become_drag_events(self):
        win = wait_for("window", self.visible_window)
        self.xdotool("windowmove", "--sync", win, "0", "0")
        files = [os.path.join(self.tmp, n) for n in ("a.txt", "b c.png")]
        for p in files:
            open(p, "w").close()
        src = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "drag_source.py"), "1350", "100", *files],
                               env=self.env, stdout=subprocess.PIPE, text=True)
        self.procs.append(src)
        self.assertEqual(src.stdout.readline().strip(), "ready")
        source = wait_for("drag source", lambda: self.xdotool("search", "--onlyvisible", "--name", "^drag-source$"))
        self.xdotool("windowmove", "--sync", source, "1350", "100")
        events = EventReader(self.info["origin"], self.info["token"], only="veltra-drag-")

        def drag(to_x, to_y, back=False):
            self.xdotool("mousemove", "--sync", "1450", "200")
            self.xdotool("mousedown", "1")
            path = [(1440 - i * 20, 200) for i in range(5)] + [(to_x + 200 - i * 20, to_y) for i in range(11)]
            if back:
                path += [(1300 + i * 30, 200) for i in range(6)]
            for x, y in path:
                self.xdotool("mousemove", str(x), str(y))
                time.sleep(0.05)
            time.sleep(0.5)
            self.xdotool("mouseup", "1")

        drag(600, 400)
        got = events.take("veltra-drag-drop")
        names = [n for n, _ in got]
        self.assertEqual(names[0], "veltra-drag-enter", names)
        self.assertEqual(got[0][1]["paths"], files)
        self.assertIn("veltra-drag-over", names)
        self.assertNotIn("veltra-drag-leave", names)
        drop = got[-1][1]
        self.assertEqual(drop["paths"], files)
        self.assertAlmostEqual(drop["position"]["x"], 600, delta=40)
        self.assertEqual(events.drain(1.0), [], "no leave after a drop")

        drag(600, 400, back=True)
        got = events.take("veltra-drag-leave")
        self.assertEqual(got[0][0], "veltra-drag-enter")
        self.assertEqual(got[-1], ("veltra-drag-leave", None))
        self.assertNotIn("veltra-drag-drop", [n for n, _ in got])


    def test_4_holds_a_conversation_typed_into_its_composer(self):
        win = wait_for("window", self.visible_window)
        self.xdotool("windowactivate", "--sync", win)
        wait_for("the page", lambda: self.invoke("app_info")[0] == 200)
        time.sleep(3)  # the page reads the store once it is connected
        # A click into the composer (bottom centre of the chat area), then Ctrl+L (the in-window
        # shortcut that focuses it); Enter sends.
        self.xdotool("mousemove", "--window", win, "740", "730", "click", "1")
        self.xdotool("key", "--clearmodifiers", "ctrl+l")
        self.xdotool("type", "--delay", "30", "Hello from the desktop window")
        self.xdotool("key", "Return")

        def finished():
            status, body = self.invoke("conversations_list", {})
            if status != 200:
                return None
            for c in json.loads(body)["uncategorized"]:
                if c["title"] == "Hello from the desktop window" and c["messageCount"] == 2 and not c["streaming"]:
                    return c
            return None
        try:
            conv = wait_for("the answered conversation", finished)
        except AssertionError:
            if os.environ.get("VELTRA_SCREENSHOTS"):
                subprocess.run(["import", "-window", "root", os.path.join(os.environ["VELTRA_SCREENSHOTS"], "desktop-chat-failed.png")],
                               env=self.env, check=False)
            raise
        status, body = self.invoke("conversation_get", {"id": conv["id"]})
        messages = json.loads(body)["messages"]
        self.assertEqual(messages[-1]["content"], "Hello from the fake model service.")
        shots = os.environ.get("VELTRA_SCREENSHOTS")
        if shots:
            time.sleep(3)
            subprocess.run(["import", "-window", "root", os.path.join(shots, "desktop-chat.png")], env=self.env, check=False)

if __name__ == "__main__":
    unittest.main()
