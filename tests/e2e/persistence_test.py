"""Black-box tests of the stored data: the database under VELTRA_HOME, its upgrade from the
earliest schema, the legacy import, the command line over conversations, folders, preferences and
keys, a process killed while writing, several processes writing at once, and the credential store
against a real Secret Service (gnome-keyring-daemon inside dbus-run-session).
"""
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
FIXTURE = os.path.join(ROOT, "tests", "fixtures", "make_earliest_db.py")
BIN = os.environ.get("VELTRA_BIN", os.path.join(ROOT, "build", "veltra"))
IN_BUS = os.environ.get("VELTRA_E2E_IN_BUS") == "1"


class Home(unittest.TestCase):
    """Each test gets its own VELTRA_HOME and HOME; no credential service unless one is started."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="veltra-e2e-")
        self.home = os.path.join(self.tmp, "veltra")
        os.makedirs(self.home)
        self.env = dict(os.environ)
        for k in ("OPENROUTER_API_KEY", "XDG_CONFIG_HOME", "XDG_DATA_HOME"):
            self.env.pop(k, None)
        if not IN_BUS:
            self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
            self.env.pop("DISPLAY", None)
        self.env["VELTRA_HOME"] = self.home
        self.env["HOME"] = os.path.join(self.tmp, "home")
        os.makedirs(self.env["HOME"], exist_ok=True)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    @property
    def db_path(self):
        return os.path.join(self.home, "veltra.db")

    def run_cli(self, *args, stdin=None, check=None, timeout=60):
        p = subprocess.run([BIN, *args], env=self.env, input=stdin, capture_output=True, text=True,
                           timeout=timeout)
        if check is not None:
            self.assertEqual(p.returncode, check, "%s\nstdout: %s\nstderr: %s" % (args, p.stdout, p.stderr))
        return p

    def json_cli(self, *args, timeout=60):
        return json.loads(self.run_cli(*args, "--json", check=0, timeout=timeout).stdout)

    def make_fixture(self, *extra):
        out = subprocess.run([sys.executable, FIXTURE, self.db_path, *extra], check=True,
                             capture_output=True, text=True)
        return json.loads(out.stdout)

    def query(self, sql, *params):
        db = sqlite3.connect(self.db_path)
        try:
            return db.execute(sql, params).fetchall()
        finally:
            db.close()

    def table_counts(self):
        tables = [r[0] for r in self.query(
            "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'")]
        return {t: self.query("SELECT count(*) FROM %s" % t)[0][0] for t in tables}

    def file_bytes(self):
        data = b""
        for suffix in ("", "-wal", "-shm", "-journal"):
            p = self.db_path + suffix
            if os.path.exists(p):
                with open(p, "rb") as f:
                    data += f.read()
        return data

    def assert_not_in_files(self, secret):
        self.assertNotIn(secret.encode(), self.file_bytes())
        for suffix in ("", "-wal"):
            p = self.db_path + suffix
            if os.path.exists(p):
                out = subprocess.run(["strings", p], capture_output=True, text=True).stdout
                self.assertNotIn(secret, out)


@unittest.skipIf(IN_BUS, "runs outside the session bus")
class FreshHome(Home):
    def test_commands_on_a_fresh_database(self):
        self.assertEqual(self.run_cli("conversations", check=0).stdout, "No conversations.\n")
        self.assertEqual(self.json_cli("conversations"), [])
        self.assertTrue(os.path.exists(self.db_path))
        self.assertEqual(self.query("PRAGMA journal_mode")[0][0], "wal")

        fid = self.run_cli("folder", "create", "  Work  ", "--color", "Blue", check=0).stdout.strip()
        self.run_cli("folder", "create", "Home", check=0)
        folders = self.json_cli("folders")
        self.assertEqual([(f["id"], f["name"], f["color"], f["sortOrder"]) for f in folders][0],
                         (fid, "Work", "blue", 0))
        self.assertEqual(folders[1]["color"], "purple")  # the palette colour at index 1
        for bad, message in ((["folder", "create", "  "], "The folder name must not be empty"),
                             (["folder", "create", "X", "--color", "pink"], "Unknown colour: pink")):
            p = self.run_cli(*bad, check=2)
            self.assertIn(message, p.stderr)
        self.assertEqual(len(self.json_cli("folders")), 2)

    def test_preferences_are_validated_and_keys_never_set_on_the_command_line(self):
        self.assertEqual(self.json_cli("prefs")["theme"], "dark")
        self.run_cli("prefs", "set", "theme", '"light"', check=0)
        self.run_cli("prefs", "set", "openRouterSettings.thinking.maxTokens", "8000", check=0)
        prefs = self.json_cli("prefs")
        self.assertEqual(prefs["theme"], "light")
        self.assertEqual(prefs["openRouterSettings"]["thinking"], {"enabled": False, "effort": "medium", "maxTokens": 8000})
        cases = [
            (("colour", '"x"'), "Unknown preference: colour"),
            (("theme", "7"), "Invalid value for theme: expected a string, got a number"),
            (("theme", '"blue"'), 'Invalid value for theme: "blue"'),
            (("theme", "light"), "Invalid JSON value for theme"),
            (("openRouterSettings.webSearch.maxResults", "50"), "(expected 1 to 10)"),
            (("openRouterSettings.thinking.effort", "true"), "expected a string, got a boolean"),
        ]
        for args, message in cases:
            p = self.run_cli("prefs", "set", *args, check=2)
            self.assertIn(message, p.stderr)
        for path in ("openRouterApiKey", "webSearchSettings.apiKeys.tavily"):
            p = self.run_cli("prefs", "set", path, "sk-or-SHOULDNOTLEAK", check=2)
            self.assertIn("veltra keys set", p.stderr)
            self.assertNotIn("SHOULDNOTLEAK", p.stderr + p.stdout)
        self.assertEqual(self.json_cli("prefs")["theme"], "light")
        self.assert_not_in_files("SHOULDNOTLEAK")

    def test_without_a_credential_service_a_key_cannot_be_saved(self):
        p = self.run_cli("keys", "set", "openRouterApiKey", stdin="sk-or-v1-NOSERVICE12345\n", check=1)
        self.assertIn("kept in memory for this run only and cannot be saved", p.stderr)
        self.assertNotIn("NOSERVICE", p.stderr + p.stdout)
        self.assert_not_in_files("NOSERVICE12345")
        p = self.run_cli("keys", "set", "openRouterApiKey", stdin="", check=2)
        self.assertIn("No key given on standard input", p.stderr)
        self.run_cli("keys", "set", "madeUpKey", stdin="x", check=2)
        # The environment's key is shown (masked) as such, and is never stored.
        self.env["OPENROUTER_API_KEY"] = "sk-or-v1-FROMENVIRONMENT99"
        masked = "sk-or-" + "\u2022" * 8 + "NT99"
        self.assertEqual(self.json_cli("keys"),
                         [{"name": "openRouterApiKey", "value": masked, "source": "environment"}])
        self.assertEqual(self.json_cli("prefs")["openRouterApiKey"], masked)
        self.assert_not_in_files("FROMENVIRONMENT99")


@unittest.skipIf(IN_BUS, "runs outside the session bus")
class EarliestSchema(Home):
    def test_upgrade_in_place_keeps_every_row(self):
        summary = self.make_fixture()
        before = self.table_counts()
        listed = self.json_cli("conversations")
        self.assertEqual({c["id"]: c["messageCount"] for c in listed}, summary["conversations"])
        self.assertTrue(all(c["pinned"] is False and c["folderId"] is None for c in listed))
        after = self.table_counts()
        for table, n in before.items():
            self.assertEqual(after[table], n, table)  # nothing lost (keys stay: no credential store)
        cols = {r[1] for r in self.query("PRAGMA table_info(conversations)")}
        self.assertTrue({"folder_id", "pinned"} <= cols)
        cols = {r[1] for r in self.query("PRAGMA table_info(chat_folders)")}
        self.assertTrue({"collapsed", "default_project_id", "default_model", "description", "icon"} <= cols)
        self.assertIn("content", {r[1] for r in self.query("PRAGMA table_info(indexed_files)")})
        self.assertIn(("idx_conversations_folder",),
                      self.query("SELECT name FROM sqlite_master WHERE type='index'"))
        shown = self.json_cli("conversation", "show", "conv_0000")
        self.assertEqual(len(shown["messages"]), 12)
        self.assertEqual(shown["messages"][1]["toolCalls"][0]["name"], "read_file")
        self.assertEqual(self.json_cli("folders")[0]["color"], "green")
        prefs = self.json_cli("prefs")
        self.assertEqual((prefs["theme"], prefs["defaultModel"]), ("light", "openai/gpt-4o"))
        self.assertEqual(self.query("PRAGMA integrity_check")[0][0], "ok")

        # Opening the upgraded file again changes nothing.
        schema = self.query("SELECT type, name, sql FROM sqlite_master ORDER BY name")
        self.run_cli("conversations", check=0)
        self.assertEqual(self.query("SELECT type, name, sql FROM sqlite_master ORDER BY name"), schema)

    def test_conversation_commands(self):
        self.make_fixture()
        images = os.path.join(self.home, "images", "conv_0003")
        os.makedirs(images)
        for name in ("a.png", "b.jpg"):
            with open(os.path.join(images, name), "wb") as f:
                f.write(b"\x89PNG")
        stored = self.query("SELECT messages FROM conversations WHERE id='conv_0000'")[0][0]

        self.run_cli("conversation", "rename", "conv_0000", "Renamed chat", check=0)
        self.assertIn("Pinned", self.run_cli("conversation", "pin", "conv_0000", check=0).stdout)
        self.run_cli("folder", "move", "conv_0000", "fold_work", check=0)
        self.run_cli("folder", "move", "conv_0002", "fold_work", check=0)
        # Rename, pin and move of a chat whose messages were never loaded keep its messages.
        self.assertEqual(self.query("SELECT messages FROM conversations WHERE id='conv_0000'")[0][0], stored)
        listed = {c["id"]: c for c in self.json_cli("conversations")}
        c0 = listed["conv_0000"]
        self.assertEqual((c0["title"], c0["pinned"], c0["folder"], c0["messageCount"]),
                         ("Renamed chat", True, "Work", 12))
        # Rename and pin do not reorder; the list stays most recent first.
        self.assertEqual(list(listed)[0], "conv_0005")
        self.assertEqual([c["id"] for c in self.json_cli("conversations", "--search", "WORK")],
                         ["conv_0002", "conv_0000"])  # the folder's name matches its chats
        self.assertEqual([c["id"] for c in self.json_cli("conversations", "--search", "renamed")],
                         ["conv_0000"])
        self.assertEqual(self.json_cli("folders")[0]["conversationCount"], 2)
        self.run_cli("folder", "move", "conv_0002", "none", check=0)
        self.assertIsNone({c["id"]: c for c in self.json_cli("conversations")}["conv_0002"]["folderId"])
        self.assertIn("Unpinned", self.run_cli("conversation", "pin", "conv_0000", check=0).stdout)

        human = self.run_cli("conversation", "show", "conv_0001", check=0).stdout
        self.assertIn("Title:    Chat 1", human)
        self.assertIn("conv_0001 message 0", human)

        self.run_cli("conversation", "delete", "conv_0003", check=0)
        self.assertFalse(os.path.exists(images))
        self.assertNotIn("conv_0003", [c["id"] for c in self.json_cli("conversations")])
        for args in (("conversation", "show", "nope"), ("conversation", "rename", "nope", "x"),
                     ("conversation", "delete", "conv_0003"), ("folder", "move", "conv_0001", "nofolder")):
            p = self.run_cli(*args, check=1)
            self.assertTrue(p.stderr.splitlines()[-1].startswith("No "), p.stderr)
        self.run_cli("conversation", "rename", "conv_0001", "   ", check=2)

    def test_several_processes_writing_at_once(self):
        self.make_fixture("--conversations", "12")
        self.run_cli("conversations", check=0)  # upgrade once first
        procs = [subprocess.Popen([BIN, "conversation", "rename", "conv_%04d" % i, "Parallel %d" % i],
                                  env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                 for i in range(12)]
        procs += [subprocess.Popen([BIN, "folder", "create", "F%d" % i], env=self.env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE) for i in range(4)]
        for p in procs:
            out, err = p.communicate(timeout=60)
            self.assertEqual(p.returncode, 0, err)
        titles = {c["id"]: c["title"] for c in self.json_cli("conversations")}
        self.assertEqual(titles, {"conv_%04d" % i: "Parallel %d" % i for i in range(12)})
        self.assertEqual(len(self.json_cli("folders")), 5)
        self.assertEqual(self.query("PRAGMA integrity_check")[0][0], "ok")


@unittest.skipIf(IN_BUS, "runs outside the session bus")
class LegacyImport(Home):
    def write_legacy(self, conversations, messages=2, settings=True):
        convs = [{"id": "old%05d" % i, "title": "Old %d" % i, "createdAt": 1704067200000 + i,
                  "updatedAt": 1704067200000 + i,
                  "messages": [{"id": "m%d" % j, "role": "user" if j % 2 == 0 else "assistant",
                                "content": "legacy text %d %s" % (j, "x" * 200), "timestamp": 1704067200000}
                               for j in range(messages)]}
                 for i in range(conversations)]
        with open(os.path.join(self.home, "veltra-storage.json"), "w") as f:
            json.dump({"state": {"preferences": {"theme": "system"}, "conversations": convs}}, f)
        if settings:
            with open(os.path.join(self.home, "settings.json"), "w") as f:
                json.dump({"toolSettings": {"run_command": {"toolId": "run_command", "enabled": False}},
                           "mcpServers": [{"id": "fs", "name": "files"}]}, f)

    def test_import_runs_once(self):
        self.write_legacy(3)
        listed = self.json_cli("conversations")
        self.assertEqual([c["id"] for c in listed], ["old00002", "old00001", "old00000"])
        self.assertEqual(self.json_cli("prefs")["theme"], "system")
        self.assertEqual(self.query("SELECT count(*) FROM mcp_servers")[0][0], 1)
        self.run_cli("conversation", "rename", "old00001", "Mine now", check=0)
        self.write_legacy(5)  # changed files are not imported again
        listed = self.json_cli("conversations")
        self.assertEqual(len(listed), 3)
        self.assertIn("Mine now", [c["title"] for c in listed])

    def test_import_of_nothing_is_recorded(self):
        self.run_cli("conversations", check=0)
        self.assertEqual(self.query("SELECT name FROM migrations"), [("localStorage_to_sqlite_v1",)])
        self.write_legacy(2)
        self.assertEqual(self.json_cli("conversations"), [])

    def test_a_process_killed_while_writing_leaves_a_consistent_file(self):
        n = 1500
        self.write_legacy(n, messages=20, settings=False)
        interrupted = 0
        for delay in (0.05, 0.1, 0.2, 0.3, 0.45, 0.6, 0.8, 1.2):
            p = subprocess.Popen([BIN, "conversations", "--json"], env=self.env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(delay)
            p.send_signal(signal.SIGKILL)
            p.wait()
            if not os.path.exists(self.db_path):
                continue
            self.assertEqual(self.query("PRAGMA integrity_check")[0][0], "ok")
            if not self.query("SELECT name FROM sqlite_master WHERE name = 'migrations'"):
                continue  # killed before the schema's transaction committed: an empty file
            count = self.query("SELECT count(*) FROM conversations")[0][0]
            recorded = self.query("SELECT count(*) FROM migrations")[0][0]
            # The import is one transaction: all of it with its record, or none of it.
            self.assertIn((count, recorded), ((0, 0), (n, 1)))
            if count == n:
                break
            interrupted += 1
        self.assertGreater(interrupted, 0, "no kill landed during the write")
        # The whole import (about 40 s in the unoptimised sanitizer build, a second otherwise).
        listed = self.json_cli("conversations", timeout=600)
        self.assertEqual(len(listed), n)
        self.assertTrue(all(c["messageCount"] == 20 for c in listed))
        self.assertEqual(self.query("PRAGMA integrity_check")[0][0], "ok")


@unittest.skipIf(IN_BUS, "starts its own session bus")
class SecretService(unittest.TestCase):
    @unittest.skipUnless(shutil.which("dbus-run-session") and shutil.which("gnome-keyring-daemon"),
                         "needs dbus-run-session and gnome-keyring-daemon")
    def test_keys_in_a_real_secret_service(self):
        env = dict(os.environ, VELTRA_E2E_IN_BUS="1", PYTHONDONTWRITEBYTECODE="1")
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        p = subprocess.run(["dbus-run-session", "--", sys.executable, "-m", "unittest", "-v",
                            "persistence_test.InSessionBus"],
                           cwd=HERE, env=env, capture_output=True, text=True, timeout=300)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertIn("Ran 7 tests", p.stderr)
        self.assertNotIn("skipped", p.stderr)


@unittest.skipUnless(IN_BUS, "runs inside dbus-run-session (started by SecretService)")
class InSessionBus(Home):
    """Inside a private session bus with a gnome-keyring-daemon of our own, unlocked."""

    def setUp(self):
        super().setUp()
        self.env["XDG_DATA_HOME"] = os.path.join(self.tmp, "data")  # the keyring's files
        self.env["XDG_RUNTIME_DIR"] = os.path.join(self.tmp, "run")
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700)
        self.keyring = subprocess.Popen(
            ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
            env=self.env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.keyring.stdin.write(b"test-password")
        self.keyring.stdin.close()
        self.env.pop("XDG_DATA_HOME")  # VELTRA_HOME decides our folders
        # Nothing may ask for the service before our daemon owns its name: the bus would start
        # another (locked) one by activation.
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

    def tearDown(self):
        self.keyring.terminate()
        try:
            self.keyring.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.keyring.kill()
            self.keyring.wait()
        super().tearDown()

    def test_keys_set_list_delete(self):
        secret = "sk-or-v1-REALKEYRING0123456789"
        out = self.run_cli("keys", "set", "openRouterApiKey", stdin=secret + "\n", check=0).stdout
        self.assertIn("Saved openRouterApiKey (sk-or-\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u20226789)", out)
        self.run_cli("keys", "set", "webSearch_tavily", stdin="tvly-REALKEYRING42", check=0)
        self.assertEqual(self.json_cli("keys"), [
            {"name": "openRouterApiKey", "value": "sk-or-\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u20226789",
             "source": "credential store"},
            {"name": "webSearch_tavily", "value": "tvly-R\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022NG42",
             "source": "credential store"}])
        prefs = self.json_cli("prefs")
        self.assertEqual(prefs["webSearchSettings"]["apiKeys"], {"tavily": "tvly-R\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022NG42"})
        self.assertNotIn("REALKEYRING", json.dumps(prefs))
        self.assert_not_in_files("REALKEYRING")
        self.run_cli("keys", "delete", "webSearch_tavily", check=0)
        self.assertEqual([k["name"] for k in self.json_cli("keys")], ["openRouterApiKey"])
        self.run_cli("keys", "delete", "webSearch_tavily", check=1)
        # The environment's key wins for a chat but is never stored over the saved one.
        self.env["OPENROUTER_API_KEY"] = "sk-or-ENVONLY"
        self.assertEqual([k["source"] for k in self.json_cli("keys")], ["credential store"])

    def test_mcp_server_secrets_live_in_the_keyring(self):
        fake = os.path.join(ROOT, "tests", "fakes", "fake_mcp_server.py")
        self.run_cli("mcp", "add", "scripted", "--env", "SERVICE_TOKEN=tok-REALKEYRING-mcp",
                     "--env", "MODE=plain", "--", sys.executable, fake, check=0)
        self.assert_not_in_files("REALKEYRING")
        call = lambda name: json.loads(self.run_cli(
            "mcp", "call", "scripted", "env", json.dumps({"name": name}), check=0).stdout)["result"]
        self.assertEqual(call("SERVICE_TOKEN"), "tok-REALKEYRING-mcp")
        self.assertEqual(call("MODE"), "plain")
        self.assertEqual([k["name"] for k in self.json_cli("keys")], [])
        self.run_cli("mcp", "remove", "scripted", check=0)
        # Added again under a new id, the old secret does not come back.
        self.run_cli("mcp", "add", "scripted", "--", sys.executable, fake, check=0)
        self.assertEqual(call("SERVICE_TOKEN"), "(unset)")

    def test_chat_takes_the_stored_key_and_the_default_model(self):
        sys.path.insert(0, os.path.join(ROOT, "tests", "fakes"))
        import fake_model_service as fms
        secret = "sk-or-v1-STOREDKEY0123456789"
        self.run_cli("keys", "set", "openRouterApiKey", stdin=secret + "\n", check=0)
        self.run_cli("prefs", "set", "defaultModel", '"openai/gpt-4o-mini"', check=0)
        with fms.FakeModelService() as fake:
            self.env["VELTRA_API_BASE"] = fake.base_url
            p = self.run_cli("chat", "--json", "hello", check=0)
            self.assertEqual(json.loads(p.stdout.splitlines()[-1])["type"], "done")
            req = fake.requests("chat/completions")[-1]
            self.assertEqual(req.header("authorization"), "Bearer " + secret)
            self.assertEqual(req.json["model"], "openai/gpt-4o-mini")
            # The environment's key wins over the stored one.
            self.env["OPENROUTER_API_KEY"] = "sk-or-ENVONLY"
            self.run_cli("chat", "--json", "hello", check=0)
            self.assertEqual(fake.requests("chat/completions")[-1].header("authorization"),
                             "Bearer sk-or-ENVONLY")
        self.assert_not_in_files("STOREDKEY")

    def test_a_key_saved_from_the_settings_is_checked_and_kept(self):
        sys.path.insert(0, os.path.join(ROOT, "tests", "fakes"))
        import fake_model_service as fms
        secret = "sk-or-v1-FROMSETTINGS0123456789"
        with fms.FakeModelService(api_key=secret) as fake:
            self.env["VELTRA_API_BASE"] = fake.base_url
            save = lambda value: json.loads(self.run_cli(
                "invoke", "settings_save_api_key",
                json.dumps({"name": "openRouterApiKey", "value": value}), check=0).stdout)
            out = save("sk-or-v1-WRONGKEY000")
            self.assertEqual((out["persisted"], out["valid"]), (True, False), out)
            self.assertIn("Invalid API key", out["error"])
            out = save(secret)
            self.assertEqual((out["persisted"], out["valid"], out["set"]), (True, True, True), out)
            self.assertNotIn("FROMSETTINGS", json.dumps(out))
            self.assertEqual(fake.requests("models")[-1].header("authorization"), "Bearer " + secret)
        self.assertEqual(self.json_cli("keys")[0]["source"], "credential store")
        self.assert_not_in_files("FROMSETTINGS")

    def test_keys_left_in_clear_by_an_earlier_version_move_out_of_the_file(self):
        summary = self.make_fixture()
        keys = {k["name"]: k for k in self.json_cli("keys")}
        self.assertEqual(sorted(keys), sorted(summary["keys"]))
        self.assertEqual(self.query("SELECT count(*) FROM api_keys")[0][0], 0)
        prefs = json.loads(self.query("SELECT data FROM preferences")[0][0])
        self.assertEqual(prefs["webSearchSettings"]["apiKeys"], {})
        self.assertEqual(prefs["theme"], "light")
        for value in summary["keys"].values():
            self.assert_not_in_files(value)
        self.assertEqual(len(self.json_cli("conversations")), len(summary["conversations"]))

    def test_a_record_written_without_its_key_fields_keeps_the_stored_keys(self):
        self.run_cli("keys", "set", "webSearch_tavily", stdin="tvly-KEEPME0123456789", check=0)
        self.run_cli("keys", "set", "jinaApiKey", stdin="jina-KEEPME0123456789", check=0)
        self.run_cli("prefs", "set", "webSearchSettings", '{"provider": "tavily"}', check=0)
        self.run_cli("prefs", "set", "webSearchSettings.fallbackProvider", '"brave"', check=0)
        self.assertEqual(sorted(k["name"] for k in self.json_cli("keys")),
                         ["jinaApiKey", "webSearch_tavily"])
        prefs = self.json_cli("prefs")
        self.assertEqual(prefs["webSearchSettings"]["provider"], "tavily")
        self.assertEqual(list(prefs["webSearchSettings"]["apiKeys"]), ["tavily"])
        self.assert_not_in_files("KEEPME0123456789")

    def test_a_moved_key_leaves_no_byte_in_the_file(self):
        self.make_fixture()
        # A key long enough to sit on an overflow page of the fixture's 4 KiB pages, and a copy of
        # it inside the old preferences record.
        secret = "sk-or-v1-" + "".join("OVERFLOW%05d" % i for i in range(500))
        db = sqlite3.connect(self.db_path)
        self.assertEqual(db.execute("PRAGMA page_size").fetchone()[0], 4096)
        db.execute("UPDATE api_keys SET key_value = ? WHERE key_name = 'openRouterApiKey'", (secret,))
        prefs = json.loads(db.execute("SELECT data FROM preferences").fetchone()[0])
        prefs["jinaApiKey"] = "jina-" + secret[9:]
        db.execute("UPDATE preferences SET data = ?", (json.dumps(prefs),))
        db.execute("DELETE FROM api_keys WHERE key_name = 'jinaApiKey'")
        db.commit()
        db.close()
        self.assertEqual(len(self.json_cli("keys")), 3)
        self.assertEqual(self.query("SELECT count(*) FROM api_keys")[0][0], 0)
        for marker in ("OVERFLOW00250", "OVERFLOW00499", "OVERFLOW00001"):
            self.assert_not_in_files(marker)


if __name__ == "__main__":
    unittest.main()
