"""Black-box tests of the workspace: `veltra tool write_to_memory / create_daily_log` write the
files a user opens, `veltra workspace` shows what the next run sees (files, notes, git, identity),
and two programs writing at once lose nothing."""

import datetime
import json
import os
import pwd
import subprocess
import tempfile
import threading
import unittest

VELTRA = os.environ.get("VELTRA_BIN", "build/veltra")


def today_utc():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")


class WorkspaceTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        root = self.dir.name
        self.data = os.path.join(root, "veltra-home")
        self.home = os.path.join(root, "user-home")
        self.cwd = os.path.join(root, "cwd")
        os.makedirs(os.path.join(self.home, ".config"))
        os.makedirs(self.cwd)
        with open(os.path.join(self.home, ".config", "user-dirs.dirs"), "w") as f:
            f.write('XDG_DESKTOP_DIR="$HOME/Desk"\nXDG_DOCUMENTS_DIR="$HOME/Docs"\n'
                    'XDG_DOWNLOAD_DIR="/srv/downloads"\n')
        self.env = dict(os.environ, VELTRA_HOME=self.data, HOME=self.home,
                        XDG_CONFIG_HOME=os.path.join(self.home, ".config"))
        self.workspace = os.path.join(self.data, "workspace")

    def tearDown(self):
        self.dir.cleanup()

    def run_veltra(self, *args):
        return subprocess.run([VELTRA, *args], capture_output=True, text=True, env=self.env,
                              cwd=self.cwd, stdin=subprocess.DEVNULL, timeout=120)

    def tool(self, name, args):
        p = self.run_veltra("tool", name, json.dumps(args))
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        return json.loads(p.stdout)["result"]

    def read(self, *parts):
        with open(os.path.join(self.workspace, *parts), encoding="utf-8") as f:
            return f.read()

    def test_memory_tools_write_files_that_the_workspace_command_shows(self):
        p = self.run_veltra("workspace", "--json")
        self.assertEqual(p.returncode, 0, p.stderr)
        empty = json.loads(p.stdout)
        self.assertEqual(empty["storage"], "appData")
        self.assertEqual(empty["workspaceRootPath"], self.workspace)
        self.assertFalse(any(empty["files"].values()))
        self.assertNotIn("recentNotes", empty["context"])

        today = today_utc()
        result = self.tool("create_daily_log", {"entry": "Started the release.", "type": "event"})
        self.assertEqual(result, f"📌 Logged to today's daily log ({today}):\n\nStarted the release.")
        result = self.tool("write_to_memory", {"title": "Editor", "content": "Prefers vim.",
                                               "category": "preference"})
        self.assertTrue(result.startswith("✅ Wrote to MEMORY.md:\n**Editor** (preference)"))
        note = self.read("memory", f"{today}.md")
        self.assertTrue(note.startswith(f"# Daily Log - {today}\n\n## "))
        self.assertIn("📌 Event\n\nStarted the release.\n", note)
        self.assertIn("### 🎯 Editor\n\nPrefers vim.\n\n*Added: ", self.read("MEMORY.md"))

        p = self.run_veltra("workspace", "--json")
        shown = json.loads(p.stdout)
        self.assertTrue(shown["files"]["MEMORY.md"])
        self.assertFalse(shown["files"]["SOUL.md"])
        self.assertIn("Prefers vim.", shown["context"]["memory"])
        self.assertTrue(shown["context"]["recentNotes"].startswith(f"## Today ({today})\n# Daily Log"))
        identity = shown["identity"]
        self.assertEqual(identity["environmentUserName"], pwd.getpwuid(os.getuid()).pw_name)
        self.assertEqual(identity["environmentHomeDir"], self.home)
        self.assertEqual(identity["environmentDesktopDir"], os.path.join(self.home, "Desk"))
        self.assertEqual(identity["environmentDocumentDir"], os.path.join(self.home, "Docs"))
        self.assertEqual(identity["environmentDownloadDir"], "/srv/downloads")

        p = self.run_veltra("workspace")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn(f"Workspace: {self.workspace} (appData)", p.stdout)
        self.assertIn("MEMORY.md: found", p.stdout)
        self.assertIn("SOUL.md: not found", p.stdout)
        self.assertIn(f"## Today ({today})", p.stdout)
        self.assertIn("not a git repository", p.stdout)
        self.assertIn(f"Desktop: {self.home}/Desk", p.stdout)

        p = self.run_veltra("tool", "write_to_memory", json.dumps({"title": "x", "content": "y", "category": "notes"}))
        self.assertEqual(p.returncode, 1)
        self.assertIn('Invalid category \\"notes\\"', p.stdout)

    def test_two_programs_writing_at_once_lose_nothing(self):
        errors = []

        def writer(tag):
            for i in range(6):
                for name, args in (("create_daily_log", {"entry": f"{tag} log {i}"}),
                                   ("write_to_memory", {"title": f"{tag} memory {i}", "content": "c"})):
                    p = self.run_veltra("tool", name, json.dumps(args))
                    if p.returncode != 0:
                        errors.append(p.stdout + p.stderr)

        threads = [threading.Thread(target=writer, args=(t,)) for t in ("A", "B")]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        memory = self.read("MEMORY.md")
        notes = "".join(self.read("memory", n) for n in sorted(os.listdir(os.path.join(self.workspace, "memory"))))
        for tag in ("A", "B"):
            for i in range(6):
                self.assertIn(f"{tag} memory {i}\n", memory)
                self.assertIn(f"{tag} log {i}\n", notes)
        self.assertEqual(len([n for n in os.listdir(self.workspace) if n.startswith(".")]), 0)

    def test_a_workspace_in_the_working_directory_and_its_git_state(self):
        ws = os.path.join(self.cwd, "workspace")
        os.makedirs(ws)
        git_env = dict(self.env, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@t", GIT_COMMITTER_NAME="t",
                       GIT_COMMITTER_EMAIL="t@t", GIT_CONFIG_GLOBAL="/dev/null")

        def git(*args):
            subprocess.run(["git", *args], cwd=ws, env=git_env, check=True, capture_output=True)

        with open(os.path.join(ws, "SOUL.md"), "w") as f:
            f.write("I am a careful assistant.\n")
        git("init", "-q", "-b", "trunk")
        git("add", "SOUL.md")
        git("commit", "-qm", "persona")
        with open(os.path.join(ws, "notes.txt"), "w") as f:
            f.write("untracked\n")

        self.tool("create_daily_log", {"entry": "In the working directory."})
        self.assertTrue(os.path.exists(os.path.join(ws, "memory", f"{today_utc()}.md")))
        self.assertFalse(os.path.exists(self.workspace))

        shown = json.loads(self.run_veltra("workspace", "--json").stdout)
        self.assertEqual(shown["storage"], "relative")
        self.assertEqual(shown["workspaceRootPath"], "workspace")
        self.assertEqual(shown["context"]["soul"], "I am a careful assistant.\n")
        g = shown["context"]["gitContext"]
        self.assertEqual(g["branch"], "trunk")
        self.assertEqual(g["untrackedCount"], 2)  # notes.txt and the memory folder
        self.assertFalse(g["isClean"])
        self.assertEqual(g["lastCommit"]["message"], "persona")


if __name__ == "__main__":
    unittest.main()
