"""The file dialog tools on the desktop's file chooser, under Xvfb with a window manager: a file
typed into the chooser comes back as the result, Cancel gives null, a save dialog proposes the
default path, Ctrl-C closes an open dialog, and without a display the tools say so."""

from __future__ import annotations

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from veltra_e2e import veltra_bin

WAIT = 60  # generous: the machine is shared


def wait_for(what, fn, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = fn()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


class FileDialogTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="veltra-dialog-")
        cls.procs = []
        display = f":{500 + os.getpid() % 400}"
        cls.env = {**os.environ, "DISPLAY": display, "VELTRA_HOME": os.path.join(cls.tmp, "home"),
                   "XDG_CACHE_HOME": os.path.join(cls.tmp, "cache"), "NO_AT_BRIDGE": "1",
                   "XDG_DATA_HOME": os.path.join(cls.tmp, "data"),
                   "XDG_CONFIG_HOME": os.path.join(cls.tmp, "config")}
        cls.spawn(["Xvfb", display, "-screen", "0", "1280x900x24", "-nolisten", "tcp"])
        wait_for("Xvfb", lambda: os.path.exists(f"/tmp/.X11-unix/X{display[1:]}"))
        cls.spawn(["openbox", "--sm-disable"])
        time.sleep(0.5)
        cls.files = os.path.join(cls.tmp, "files")
        os.makedirs(cls.files)
        with open(os.path.join(cls.files, "report.txt"), "w") as f:
            f.write("numbers\n")

    @classmethod
    def tearDownClass(cls):
        for p in reversed(cls.procs):
            p.terminate()
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def spawn(cls, argv):
        p = subprocess.Popen(argv, env=cls.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.procs.append(p)
        return p

    def xdotool(self, *args):
        r = subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True, timeout=30)
        return r.stdout.strip() if r.returncode == 0 else ""

    def dialog(self, tool, args, command="tool", title=None):
        """Starts the tool (or bridge command); returns the process and the dialog's window once
        it is shown."""
        p = subprocess.Popen([veltra_bin(), command, tool, json.dumps(args)], env=self.env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        title = title or args["title"]
        window = wait_for("the dialog", lambda: self.xdotool(
            "search", "--onlyvisible", "--name", f"^{title}$").split("\n")[0])
        self.xdotool("windowactivate", "--sync", window)
        time.sleep(0.5)  # the chooser takes the focus once it is mapped
        return p, window

    def result(self, p):
        try:
            out, err = p.communicate(timeout=WAIT)
        except subprocess.TimeoutExpired:
            if os.environ.get("VELTRA_SCREENSHOTS"):
                subprocess.run(["import", "-window", "root", os.path.join(
                    os.environ["VELTRA_SCREENSHOTS"], "dialog-timeout.png")], env=self.env)
            raise
        return p.returncode, json.loads(out), err.decode()

    def test_a_typed_file_is_the_answer_and_cancel_is_null(self):
        path = os.path.join(self.files, "report.txt")
        p, _ = self.dialog("open_file_dialog", {
            "title": "Pick a report", "filters": [{"name": "Text", "extensions": ["txt"]}]})
        self.xdotool("key", "ctrl+l")
        self.xdotool("type", "--delay", "20", path)
        time.sleep(0.5)
        self.xdotool("key", "alt+o")  # the Open button (Return may only close the completion)
        code, out, err = self.result(p)
        self.assertEqual((code, out["result"]), (0, path), err)

        p, _ = self.dialog("open_file_dialog", {"title": "Pick several", "multiple": True})
        self.xdotool("key", "ctrl+l")
        self.xdotool("type", "--delay", "20", path)
        time.sleep(0.5)
        self.xdotool("key", "alt+o")  # the Open button (Return may only close the completion)
        code, out, err = self.result(p)
        self.assertEqual((code, out["result"]), (0, [path]), err)

        p, _ = self.dialog("open_file_dialog", {"title": "Pick nothing"})
        self.xdotool("key", "Escape")
        code, out, err = self.result(p)
        self.assertEqual((code, out["result"]), (0, None), err)
        self.assertNotIn("error", out)

    def test_the_composer_attaches_chosen_files_and_a_folder(self):
        path = os.path.join(self.files, "report.txt")
        p, _ = self.dialog("chat_pick_attachments", {"kind": "files"}, "invoke", "Attach files")
        self.xdotool("key", "ctrl+l")
        self.xdotool("type", "--delay", "20", path)
        time.sleep(0.5)
        self.xdotool("key", "alt+o")
        code, out, err = self.result(p)
        self.assertEqual(code, 0, err)
        self.assertTrue(out["available"])
        [a] = out["attachments"]
        self.assertEqual((a["type"], a["name"], a["path"]), ("file", "report.txt", path))
        self.assertIn("numbers", a["preview"])

        p, _ = self.dialog("chat_pick_attachments", {"kind": "folder"}, "invoke", "Attach a folder")
        self.xdotool("key", "ctrl+l")
        self.xdotool("type", "--delay", "20", self.files)
        time.sleep(0.5)
        self.xdotool("key", "alt+s")
        code, out, err = self.result(p)
        self.assertEqual(code, 0, err)
        [a] = out["attachments"]
        self.assertEqual((a["type"], a["path"].rstrip("/")), ("directory", self.files))
        self.assertIn("report.txt", a["directoryStructure"])

        p, _ = self.dialog("chat_pick_attachments", {"kind": "folder"}, "invoke", "Attach a folder")
        self.xdotool("key", "Escape")
        code, out, err = self.result(p)
        self.assertEqual((code, out["attachments"], out["available"]), (0, [], True), err)

    def test_save_proposes_the_default_path(self):
        target = os.path.join(self.files, "summary.md")
        p, _ = self.dialog("save_file_dialog", {"title": "Save the summary", "defaultPath": target})
        self.xdotool("key", "Return")
        code, out, err = self.result(p)
        self.assertEqual((code, out["result"]), (0, target), err)
        self.assertFalse(os.path.exists(target), "the dialog only chooses; it writes nothing")

    def test_ctrl_c_closes_an_open_dialog(self):
        p, _ = self.dialog("open_file_dialog", {"title": "Left open"})
        p.send_signal(signal.SIGINT)
        p.communicate(timeout=WAIT)
        self.assertEqual(p.returncode, 130)
        time.sleep(0.5)
        self.assertEqual(self.xdotool("search", "--onlyvisible", "--name", "^Left open$"), "")

    def test_without_a_display_the_tools_say_so(self):
        env = {k: v for k, v in self.env.items() if k != "DISPLAY"}
        for tool in ("open_file_dialog", "save_file_dialog"):
            r = subprocess.run([veltra_bin(), "tool", tool, "{}"], env=env, capture_output=True,
                               timeout=WAIT)
            out = json.loads(r.stdout)
            self.assertIsNone(out["result"])
            self.assertTrue(out["error"].startswith("Dialog not available"), out["error"])
        r = subprocess.run([veltra_bin(), "invoke", "chat_pick_attachments", '{"kind":"files"}'],
                           env=env, capture_output=True, timeout=WAIT)
        self.assertEqual(json.loads(r.stdout)["available"], False, r.stderr)


if __name__ == "__main__":
    unittest.main()
