"""Black-box tests of the stored data under several writers and failing disks: processes that
change one conversation or the preferences at the same moment, a database of a newer version,
rows and metadata this version does not understand, a read-only file, a full disk (a small tmpfs),
a database locked by another writer, planted links in the images folder, a legacy file that does
not parse, and a credential store that never answers (gnome-keyring-daemon stopped with SIGSTOP
inside a private dbus-run-session).
"""
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from persistence_test import BIN, HERE, IN_BUS, Home

STALLED_BUS = os.environ.get("VELTRA_E2E_STALLED_BUS") == "1"


def start_all(cmds, env):
    """Starts every command at (nearly) the same moment and answers their results."""
    gate = threading.Barrier(len(cmds))
    results = [None] * len(cmds)

    def run(i, args):
        gate.wait()
        results[i] = subprocess.run([BIN, *args], env=env, capture_output=True, text=True,
                                    timeout=120)

    threads = [threading.Thread(target=run, args=(i, c)) for i, c in enumerate(cmds)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


@unittest.skipIf(IN_BUS or STALLED_BUS, "runs outside the session bus")
class SeveralWriters(Home):
    def test_rename_and_pin_of_one_conversation_at_once_keep_both(self):
        self.make_fixture()
        self.run_cli("conversations", check=0)
        pinned = False
        for i in range(12):
            results = start_all([["conversation", "rename", "conv_0000", "Title %d" % i],
                                 ["conversation", "pin", "conv_0000"],
                                 ["folder", "move", "conv_0000", "fold_work" if i % 2 == 0 else "none"]],
                                self.env)
            for r in results:
                self.assertEqual(r.returncode, 0, r.stderr)
            pinned = not pinned
            row = self.query("SELECT title, pinned, folder_id FROM conversations WHERE id = 'conv_0000'")[0]
            self.assertEqual(row, ("Title %d" % i, int(pinned), "fold_work" if i % 2 == 0 else None),
                             "round %d" % i)
        # The stored messages were never touched.
        listed = {c["id"]: c for c in self.json_cli("conversations")}
        self.assertEqual(listed["conv_0000"]["messageCount"], 12)

    def test_preference_changes_at_once_keep_every_one(self):
        for i in range(8):
            results = start_all([["prefs", "set", "theme", '"light"' if i % 2 else '"system"'],
                                 ["prefs", "set", "denseMode", "true" if i % 2 else "false"],
                                 ["prefs", "set", "personalization.userName", '"User %d"' % i],
                                 ["prefs", "set", "openRouterSettings.thinking.effort",
                                  '"high"' if i % 2 else '"low"']], self.env)
            for r in results:
                self.assertEqual(r.returncode, 0, r.stderr)
            prefs = json.loads(self.query("SELECT data FROM preferences")[0][0])
            self.assertEqual((prefs["theme"], prefs["denseMode"], prefs["personalization"]["userName"],
                              prefs["openRouterSettings"]["thinking"]["effort"]),
                             ("light" if i % 2 else "system", bool(i % 2), "User %d" % i,
                              "high" if i % 2 else "low"), "round %d" % i)

    def test_a_deleted_conversation_stays_deleted(self):
        self.make_fixture("--conversations", "8")
        self.run_cli("conversations", check=0)
        for i in range(8):
            cid = "conv_%04d" % i
            rename, delete = start_all([["conversation", "rename", cid, "Back again?"],
                                        ["conversation", "delete", cid]], self.env)
            self.assertEqual(delete.returncode, 0, delete.stderr)
            # The rename either came first or fails clearly; it never brings the row back.
            if rename.returncode != 0:
                self.assertEqual(rename.returncode, 1)
                self.assertRegex(rename.stderr, "No conversation|no longer exists")
            self.assertEqual(self.query("SELECT count(*) FROM conversations WHERE id = ?", cid)[0][0], 0)

    def test_reading_commands_run_while_another_process_holds_the_write_lock(self):
        self.make_fixture()
        self.run_cli("conversations", check=0)
        db = sqlite3.connect(self.db_path, timeout=0, isolation_level=None)
        try:
            db.execute("BEGIN IMMEDIATE")
            db.execute("UPDATE conversations SET title = 'held' WHERE id = 'conv_0001'")
            start = time.monotonic()
            listed = self.json_cli("conversations")
            self.assertEqual(len(listed), 6)
            self.json_cli("folders")
            self.json_cli("conversation", "show", "conv_0000")
            # Without a lock to take, nothing waited for the busy timeout.
            self.assertLess(time.monotonic() - start, 15)
        finally:
            db.execute("ROLLBACK")
            db.close()


@unittest.skipIf(IN_BUS or STALLED_BUS, "runs outside the session bus")
class UnderstoodOrLeftAlone(Home):
    def test_a_newer_schema_is_opened_read_only(self):
        self.make_fixture()
        self.run_cli("conversations", check=0)
        self.query_write("PRAGMA user_version = 99")
        p = self.run_cli("conversations", "--json", check=0)
        self.assertIn("newer version of Veltra", p.stderr)
        self.assertEqual(len(json.loads(p.stdout)), 6)
        for args in (("conversation", "rename", "conv_0000", "x"), ("prefs", "set", "theme", '"light"'),
                     ("folder", "create", "New")):
            p = self.run_cli(*args, check=1)
            self.assertIn("newer version of Veltra", p.stderr.splitlines()[-1])
        self.assertEqual(self.query("SELECT title FROM conversations WHERE id='conv_0000'")[0][0], "Chat 0")
        self.assertEqual(self.query("SELECT count(*) FROM chat_folders")[0][0], 1)
        self.assertEqual(self.query("PRAGMA user_version")[0][0], 99)

    def test_columns_child_rows_and_metadata_it_does_not_understand_survive(self):
        self.make_fixture()
        self.run_cli("conversations", check=0)
        damaged = {
            "conv_0000": '{"model": "a", "messageCount": 12, "x": 1e400}',
            "conv_0001": '{"truncated": ',
            "conv_0002": '[1, 2, 3]',
            "conv_0003": '{"big": 12345678901234567890123, "s": "\\ud800"}',
        }
        db = sqlite3.connect(self.db_path)
        db.execute("ALTER TABLE conversations ADD COLUMN color TEXT")
        db.execute("CREATE TABLE notes (id INTEGER PRIMARY KEY, conversation_id TEXT "
                   "REFERENCES conversations(id) ON DELETE CASCADE, body TEXT)")
        for cid, meta in damaged.items():
            db.execute("UPDATE conversations SET metadata = ?, color = 'teal', created_at = 1700000000000 "
                       "WHERE id = ?", (meta, cid))
            db.execute("INSERT INTO notes (conversation_id, body) VALUES (?, 'kept')", (cid,))
        db.commit()
        db.close()
        for cid in damaged:
            self.run_cli("conversation", "rename", cid, "Renamed " + cid, check=0)
            self.run_cli("conversation", "pin", cid, check=0)
            self.run_cli("folder", "move", cid, "fold_work", check=0)
        rows = {r[0]: r[1:] for r in self.query(
            "SELECT id, metadata, color, created_at, typeof(created_at), title, pinned FROM conversations")}
        for cid, meta in damaged.items():
            self.assertEqual(rows[cid], (meta, "teal", 1700000000000, "integer", "Renamed " + cid, 1), cid)
        self.assertEqual(self.query("SELECT count(*) FROM notes")[0][0], 4)
        listed = {c["id"]: c for c in self.json_cli("conversations")}
        self.assertEqual(listed["conv_0000"]["messageCount"], 12)
        shown = self.json_cli("conversation", "show", "conv_0000")
        self.assertTrue(shown["createdAt"].startswith("2023-11-14"), shown["createdAt"])

    def test_damaged_records_give_clear_repairable_errors(self):
        self.make_fixture()
        self.query_write("UPDATE preferences SET data = '[\"not\", \"an object\"]'")
        self.query_write("UPDATE conversations SET messages = '[{\"id\": broken' WHERE id = 'conv_0002'")
        p = self.run_cli("conversations", "--json", check=0)
        self.assertIn("preferences are damaged", p.stderr)
        listed = {c["id"]: c for c in json.loads(p.stdout)}
        self.assertIsNone(listed["conv_0002"]["messageCount"])
        self.assertTrue(listed["conv_0002"]["messagesDamaged"])
        self.assertIn("damaged messages", self.run_cli("conversations", check=0).stdout)
        p = self.run_cli("conversation", "show", "conv_0002", check=1)
        self.assertIn("damaged", p.stderr)
        self.assertEqual(self.json_cli("prefs")["theme"], "dark")  # the defaults, usable
        self.run_cli("prefs", "set", "theme", '"light"', check=0)  # and repairable
        self.assertEqual(json.loads(self.query("SELECT data FROM preferences")[0][0]), {"theme": "light"})
        self.assertNotIn("damaged", self.run_cli("prefs", check=0).stderr)
        # What was typed is never echoed back: it may be a key pasted into the wrong field.
        p = self.run_cli("prefs", "set", "theme", "sk-or-v1-PASTEDBYMISTAKE", check=2)
        self.assertIn("Invalid JSON value for theme", p.stderr)
        self.assertNotIn("PASTEDBYMISTAKE", p.stderr + p.stdout)

    def test_a_record_without_its_key_fields_keeps_the_stored_keys(self):
        summary = self.make_fixture()
        brave = summary["keys"]["webSearch_brave"]
        self.run_cli("prefs", "set", "webSearchSettings", '{"provider": "tavily"}', check=0)
        stored = json.loads(self.query("SELECT data FROM preferences")[0][0])
        # No credential store: the old record holds the only copy, and it stays.
        self.assertEqual(stored["webSearchSettings"]["apiKeys"], {"brave": brave})
        self.assertEqual(stored["webSearchSettings"]["provider"], "tavily")

    def test_a_legacy_file_that_does_not_parse_is_imported_once_repaired(self):
        path = os.path.join(self.home, "veltra-storage.json")
        state = {"state": {"conversations": [{"id": "old1", "title": "Old", "messages": []}]}}
        with open(path, "w") as f:
            f.write(json.dumps(state)[:-5])
        self.assertEqual(self.json_cli("conversations"), [])
        self.assertEqual(self.query("SELECT count(*) FROM migrations")[0][0], 0)
        with open(path, "w") as f:
            json.dump(state, f)
        self.assertEqual([c["id"] for c in self.json_cli("conversations")], ["old1"])

    def test_links_planted_in_the_images_folder_are_never_crossed(self):
        self.make_fixture()
        images = os.path.join(self.home, "images")
        victim = os.path.join(self.tmp, "outside")
        os.makedirs(victim)
        with open(os.path.join(victim, "keep.png"), "wb") as f:
            f.write(b"outside")
        os.makedirs(os.path.join(images, "conv_0001"))
        with open(os.path.join(images, "conv_0001", "a.png"), "wb") as f:
            f.write(b"\x89PNG")
        os.symlink(os.path.join(images, "conv_0001"), os.path.join(images, "conv_0003"))
        os.symlink(victim, os.path.join(images, "conv_0004"))
        self.run_cli("conversation", "delete", "conv_0003", check=0)
        self.run_cli("conversation", "delete", "conv_0004", check=0)
        self.assertTrue(os.path.exists(os.path.join(images, "conv_0001", "a.png")))
        self.assertTrue(os.path.exists(os.path.join(victim, "keep.png")))
        self.assertFalse(os.path.lexists(os.path.join(images, "conv_0003")))
        # A conversation id that is not id-shaped still takes its images with it.
        self.query_write("UPDATE conversations SET id = 'chat 5.old' WHERE id = 'conv_0005'")
        os.makedirs(os.path.join(images, "chat 5.old"))
        with open(os.path.join(images, "chat 5.old", "b.png"), "wb") as f:
            f.write(b"\x89PNG")
        self.run_cli("conversation", "delete", "chat 5.old", check=0)
        self.assertFalse(os.path.exists(os.path.join(images, "chat 5.old")))

    def query_write(self, sql, *params):
        db = sqlite3.connect(self.db_path)
        try:
            db.execute(sql, params)
            db.commit()
        finally:
            db.close()


@unittest.skipIf(IN_BUS or STALLED_BUS, "runs outside the session bus")
class FailingDisk(Home):
    def assert_fails_cleanly(self, args, pattern):
        p = self.run_cli(*args)
        self.assertEqual(p.returncode, 1, "%s\n%s%s" % (args, p.stdout, p.stderr))
        self.assertRegex(p.stderr.splitlines()[-1], pattern)
        self.assertNotRegex(p.stdout, "Renamed|Set |Deleted|Moved|Pinned")

    def test_a_read_only_file(self):
        self.make_fixture()
        self.run_cli("conversations", check=0)
        images = os.path.join(self.home, "images", "conv_0003")
        os.makedirs(images)
        with open(os.path.join(images, "a.png"), "wb") as f:
            f.write(b"\x89PNG")
        os.chmod(self.db_path, 0o444)
        for suffix in ("-wal", "-shm"):
            if os.path.exists(self.db_path + suffix):
                os.chmod(self.db_path + suffix, 0o666)
        if os.geteuid() == 0:
            # root writes any file: run the program as nobody, with the folders open to it.
            for d in (self.tmp, self.home, self.env["HOME"], os.path.join(self.home, "images"), images):
                os.chmod(d, 0o777)
            runner = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]
        else:
            runner = []
        saved = self.run_cli

        def run_as(*args, check=None):
            p = subprocess.run([*runner, BIN, *args], env=self.env, capture_output=True, text=True,
                               timeout=60)
            if check is not None:
                self.assertEqual(p.returncode, check, p.stderr)
            return p

        self.run_cli = run_as
        try:
            self.assertEqual(len(json.loads(run_as("conversations", "--json", check=0).stdout)), 6)
            pattern = "readonly|read-only|not saved"
            self.assert_fails_cleanly(("prefs", "set", "theme", '"light"'), pattern)
            self.assert_fails_cleanly(("folder", "create", "New"), pattern)
            self.assert_fails_cleanly(("conversation", "rename", "conv_0000", "New title"), pattern)
            self.assert_fails_cleanly(("conversation", "delete", "conv_0003"), pattern)
        finally:
            self.run_cli = saved
        self.assertEqual(self.query("SELECT count(*) FROM conversations WHERE id = 'conv_0003'")[0][0], 1)
        self.assertTrue(os.path.exists(os.path.join(images, "a.png")))  # images go after the row only
        self.assertEqual(self.query("SELECT title FROM conversations WHERE id='conv_0000'")[0][0], "Chat 0")

    def test_a_full_disk(self):
        disk = os.path.join(self.tmp, "disk")
        os.makedirs(disk)
        p = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=6m", "tmpfs", disk],
                           capture_output=True, text=True)
        if p.returncode != 0:
            self.skipTest("cannot mount a small tmpfs here (%s)" % p.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", "-l", disk], capture_output=True)
        self.home = os.path.join(disk, "veltra")
        os.makedirs(self.home)
        self.env["VELTRA_HOME"] = self.home
        self.make_fixture()
        self.run_cli("conversations", check=0)
        # Fill the disk, then leave a little room: enough to open the file, not to write much.
        with open(os.path.join(disk, "spare"), "wb") as f:
            f.write(b"\0" * 64 * 1024)
        with open(os.path.join(disk, "filler"), "wb") as f:
            try:
                while True:
                    f.write(b"\0" * 65536)
                    f.flush()
            except OSError:
                pass
        os.remove(os.path.join(disk, "spare"))
        big = "x" * 120_000  # below the limit of one command-line argument
        self.assert_fails_cleanly(("conversation", "rename", "conv_0000", big), "full|not saved")
        self.assert_fails_cleanly(("prefs", "set", "personalization.userBio", json.dumps(big)),
                                  "full|not saved")
        self.assert_fails_cleanly(("folder", "create", big), "full|not saved")
        os.remove(os.path.join(disk, "filler"))
        self.assertEqual(self.query("SELECT title FROM conversations WHERE id='conv_0000'")[0][0], "Chat 0")
        self.assertEqual(self.query("PRAGMA integrity_check")[0][0], "ok")
        self.run_cli("conversation", "rename", "conv_0000", "Room again", check=0)


@unittest.skipIf(IN_BUS or STALLED_BUS, "starts its own session bus")
class StalledKeyring(unittest.TestCase):
    @unittest.skipUnless(shutil.which("dbus-run-session") and shutil.which("gnome-keyring-daemon"),
                         "needs dbus-run-session and gnome-keyring-daemon")
    def test_a_keyring_that_never_answers(self):
        env = dict(os.environ, VELTRA_E2E_STALLED_BUS="1", PYTHONDONTWRITEBYTECODE="1")
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        p = subprocess.run(["dbus-run-session", "--", sys.executable, "-m", "unittest", "-v",
                            "stored_data_test.InStalledBus"],
                           cwd=HERE, env=env, capture_output=True, text=True, timeout=300)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertIn("Ran 1 test", p.stderr)
        self.assertNotIn("skipped", p.stderr)


@unittest.skipUnless(STALLED_BUS, "runs inside dbus-run-session (started by StalledKeyring)")
class InStalledBus(Home):
    """A gnome-keyring-daemon of our own owns the Secret Service name, then stops answering."""

    def setUp(self):
        super().setUp()
        self.env["DBUS_SESSION_BUS_ADDRESS"] = os.environ["DBUS_SESSION_BUS_ADDRESS"]
        self.env["XDG_DATA_HOME"] = os.path.join(self.tmp, "data")
        self.env["XDG_RUNTIME_DIR"] = os.path.join(self.tmp, "run")
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700)
        self.keyring = subprocess.Popen(
            ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
            env=self.env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop_keyring)  # also when the rest of setUp fails
        self.keyring.stdin.write(b"test-password")
        self.keyring.stdin.close()
        self.env.pop("XDG_DATA_HOME")
        deadline = time.time() + 20
        while True:
            owned = subprocess.run(
                ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                 "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"],
                capture_output=True, text=True).stdout
            if "boolean true" in owned:
                break
            self.assertIsNone(self.keyring.poll(), "gnome-keyring-daemon exited")
            self.assertLess(time.time(), deadline, "gnome-keyring-daemon did not start")
            time.sleep(0.1)
        os.kill(self.keyring.pid, signal.SIGSTOP)
        self.env["VELTRA_DURATIONS"] = "keyringMs=1500"

    def stop_keyring(self):
        if self.keyring.poll() is not None:
            return
        os.kill(self.keyring.pid, signal.SIGCONT)
        self.keyring.terminate()
        try:
            self.keyring.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.keyring.kill()
            self.keyring.wait()

    def test_commands_do_not_wait_for_it(self):
        self.make_fixture()
        # Commands that need no key never ask the keyring (D-Bus alone would wait 25 s a call).
        start = time.monotonic()
        self.assertEqual(len(self.json_cli("conversations")), 6)
        self.run_cli("conversation", "rename", "conv_0000", "Still works", check=0)
        self.run_cli("prefs", "set", "theme", '"light"', check=0)
        self.assertLess(time.monotonic() - start, 20)
        # Those that need one give up after the time limit with a clear message.
        p = self.run_cli("keys", "--json", check=0)
        self.assertIn("did not answer within 1500 ms", p.stderr)
        p = self.run_cli("keys", "set", "jinaApiKey", stdin="jina-STALLED-0123456789", check=1)
        self.assertIn("did not answer", p.stderr)
        self.assertNotIn("STALLED", p.stdout + p.stderr)


if __name__ == "__main__":
    unittest.main()
