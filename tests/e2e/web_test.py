"""Black-box tests of the web tools: `veltra tool web_search | read_webpage | fetch_webpage` against
scripted fakes of the search services, the page reader and the web cache, and a local web server
serving saved documentation pages. Keyed providers read their keys from a real Secret Service
(gnome-keyring-daemon inside dbus-run-session), as the program stores them."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "fakes"))

import fake_web_services as fws  # noqa: E402

BIN = os.environ.get("VELTRA_BIN", os.path.join(ROOT, "build", "veltra"))
PAGES = os.path.join(ROOT, "tests", "fixtures", "web")
IN_BUS = os.environ.get("VELTRA_E2E_IN_BUS") == "1"
RESULTS = [("Tide tables for today", "https://tides.example/today", "High and low water times."),
           ("How tides work", "https://science.example/tides", "The moon pulls the oceans."),
           ("Tide clock", "https://shop.example/product/clock", "Buy now: a tide clock.")]


class WebTools(unittest.TestCase):
    request_timeout_ms = 5000

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="veltra-web-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.fake = fws.FakeWebServices().start()
        self.addCleanup(self.fake.stop)
        self.pages = fws.PageServer(PAGES).start()
        self.addCleanup(self.pages.stop)
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith("VELTRA_") and k != "OPENROUTER_API_KEY"}
        if not IN_BUS:
            self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.env.update({"VELTRA_HOME": os.path.join(self.tmp, "home"), "HOME": self.tmp,
                         "VELTRA_WEB_SERVICES": self.fake.services_env(self.request_timeout_ms)})

    def tool(self, name, args, code=0, timeout=60):
        p = subprocess.run([BIN, "tool", name, json.dumps(args)], env=self.env, capture_output=True,
                           text=True, timeout=timeout, stdin=subprocess.DEVNULL)
        self.assertEqual(p.returncode, code, f"stdout: {p.stdout}\nstderr: {p.stderr}")
        out = json.loads(p.stdout)
        out["_stderr"] = p.stderr
        return out

    def cli(self, *args, stdin=None):
        p = subprocess.run([BIN, *args], env=self.env, capture_output=True, text=True, timeout=60,
                           input=stdin)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        return p.stdout


class Search(WebTools):
    def test_duckduckgo_by_default_with_the_formatted_block(self):
        self.fake.enqueue("ddg", fws.html_reply(fws.ddg_html_page(RESULTS)))
        out = self.tool("web_search", {"query": "tide times"})
        result = out["result"]
        self.assertEqual(result["provider"], "duckduckgo")
        self.assertEqual([r["url"] for r in result["results"]], [r[1] for r in RESULTS])
        self.assertEqual([r["contentType"] for r in result["results"]], ["unknown", "unknown", "product"])
        block = result["formatted"]
        self.assertTrue(block.startswith('<search_results query="tide times">\n\n<result index="1">'), block)
        self.assertIn("  <content>\nThe moon pulls the oceans.\n  </content>", block)
        self.assertTrue(block.endswith("</search_results>"))
        [post] = self.fake.requests("ddg")
        self.assertEqual((post.method, post.path), ("POST", "/html/"))
        self.assertEqual(post.form, {"q": "tide times", "b": ""})
        self.assertEqual(post.header("Content-Type"), "application/x-www-form-urlencoded")
        self.assertEqual(post.header("Referer"), self.fake.base_url + "/ddg/")
        self.assertIn("Mozilla/5.0", post.header("User-Agent"))

    def test_duckduckgo_falls_back_to_the_lite_page(self):
        self.fake.enqueue("ddg", fws.html_reply("<html><body>blocked</body></html>", 403))
        self.fake.enqueue("ddglite", fws.html_reply(fws.ddg_lite_page(RESULTS[:2])))
        result = self.tool("web_search", {"query": "tides", "maxResults": 1})["result"]
        self.assertEqual(result["results"], [{"title": RESULTS[0][0], "url": RESULTS[0][1],
                                              "snippet": RESULTS[0][2], "contentType": "unknown"}])
        self.assertEqual(self.fake.requests("ddglite")[0].query, {"q": "tides"})

    def test_nothing_found_anywhere_is_a_warning(self):
        out = self.tool("web_search", {"query": "qqqq zzzz"})
        self.assertEqual(out["result"]["resultCount"], 0)
        self.assertTrue(out["result"]["warning"].startswith("No results found."))
        self.assertEqual([r.path for r in self.fake.requests()], ["/html/", "/lite/", "/html/"])


class Hanging(WebTools):
    request_timeout_ms = 800

    def test_a_hanging_service_costs_one_request_limit(self):
        self.fake.enqueue("ddg", fws.Hang())
        self.fake.enqueue("ddglite", fws.html_reply(fws.ddg_lite_page(RESULTS)))
        start = time.monotonic()
        out = self.tool("web_search", {"query": "tides"})
        self.assertLess(time.monotonic() - start, 20)
        self.assertEqual(len(out["result"]["results"]), 3)
        self.assertIn("DuckDuckGo request timed out after 0.8s", out["_stderr"])
        self.assertTrue(self.fake.wait_closed_hangs(1), "the timed-out request was left open")

    def test_ctrl_c_stops_the_search_and_its_request(self):
        self.fake.enqueue("ddg", fws.Hang())
        self.env["VELTRA_WEB_SERVICES"] = self.fake.services_env(20000)
        p = subprocess.Popen([BIN, "tool", "web_search", '{"query": "tides"}'], env=self.env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while not self.fake.requests("ddg") and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertTrue(self.fake.requests("ddg"), "no request arrived")
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=10)
        self.assertEqual(p.returncode, 130, out + err)
        self.assertTrue(self.fake.wait_closed_hangs(1, 5), "the request outlived the stop")


class Reading(WebTools):
    def test_reader_markdown_is_answered_as_it_comes(self):
        url = self.pages.url("rustdoc-what-is-rustdoc.html")
        body = " ".join(f"word{i}" for i in range(80))
        self.fake.enqueue("reader", fws.markdown_reply(fws.reader_markdown("What is rustdoc?", url, body)))
        out = self.tool("read_webpage", {"url": url, "selector": "main"})
        result = out["result"]
        self.assertEqual(result["title"], "What is rustdoc?")
        self.assertNotIn("source", result)
        self.assertEqual(result["contentType"], "article")
        [req] = self.fake.requests("reader")
        self.assertEqual(req.path, "/" + url)
        self.assertEqual(req.header("X-Target-Selector"), "main")
        self.assertEqual(req.header("Accept"), "text/markdown")

    def test_saved_pages_are_read_directly_without_their_chrome(self):
        cases = {
            "rustdoc-what-is-rustdoc.html": ("What is rustdoc? - The rustdoc book",
                                             "The standard Rust distribution ships with a tool called rustdoc",
                                             ["Keyboard shortcuts", "window.playground_copyable",
                                              "localStorage.getItem"]),
            "libxslt-templates.html": ("Module templates from libxslt",
                                       "xsltTemplateProcess", ["Up: API documentation"]),
            "underscore-index.html": ("Underscore.js", "Underscore is a JavaScript library",
                                      ['document.getElementById("myNav")']),
        }
        for name, (title, present, absent) in cases.items():
            with self.subTest(name):
                out = self.tool("read_webpage", {"url": self.pages.url(name)})
                result = out["result"]
                self.assertEqual(result["source"], "direct_fetch")
                self.assertEqual(result["title"], title)
                self.assertIn(present, result["content"])
                for noise in absent:
                    self.assertNotIn(noise, result["content"])
                self.assertGreater(result["wordCount"], 50)
        # Each read asked the reader (its default: it cannot load the page) and the cache first.
        self.assertEqual(len(self.fake.requests("reader")), 6)
        self.assertEqual(len(self.fake.requests("cache")), 3)

    def test_a_page_nobody_can_read(self):
        # The reader answers too little; every fallback fails.
        self.fake.enqueue("reader", fws.markdown_reply("# Missing\n\n" + "xxxxxxxx " * 20))
        out = self.tool("read_webpage", {"url": self.pages.url("missing.html")}, code=1)
        self.assertEqual(out["error"], "Failed to read webpage using all available methods")
        # A reader failure is reported as such when the fallbacks fail too.
        out = self.tool("read_webpage", {"url": self.pages.url("missing.html")}, code=1)
        self.assertEqual(out["error"], "HTTP 422")

    def test_fetch_webpage_text_and_status_errors(self):
        out = self.tool("fetch_webpage", {"url": self.pages.url("libxslt-templates.html")})
        text = out["result"]["content"]
        self.assertIn("xsltTemplateProcess", text)
        self.assertNotIn("<table", text)
        out = self.tool("fetch_webpage", {"url": self.pages.url("missing.html")}, code=1)
        self.assertEqual(out["error"], "HTTP 404: Not Found. Page not found. Check the URL.")


class Opening(WebTools):
    """The desktop's default handlers (GIO, configured with a mimeapps.list of our own) start a
    recording stand-in for the browser."""

    def setUp(self):
        super().setUp()
        self.record = os.path.join(self.tmp, "opened.txt")
        apps = os.path.join(self.tmp, "xdg-data", "applications")
        os.makedirs(apps)
        script = os.path.join(self.tmp, "browser.py")
        with open(script, "w") as f:
            f.write("import sys\nwith open(%r, 'a') as f:\n    f.write(sys.argv[1] + '\\n')\n" % self.record)
        with open(os.path.join(apps, "fake-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Fake Browser\n"
                    f"Exec={sys.executable} {script} %u\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;text/plain;\n")
        config = os.path.join(self.tmp, "xdg-config")
        os.makedirs(config)
        with open(os.path.join(config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n"
                    "x-scheme-handler/http=fake-browser.desktop\ntext/plain=fake-browser.desktop\n")
        self.env.update({"XDG_DATA_HOME": os.path.join(self.tmp, "xdg-data"),
                         "XDG_CONFIG_HOME": config, "XDG_DATA_DIRS": "/nonexistent"})
        self.env.pop("DISPLAY", None)

    def opened(self, count=1, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(self.record):
                with open(self.record) as f:
                    lines = f.read().splitlines()
                if len(lines) >= count:
                    return lines
            time.sleep(0.05)
        self.fail("the browser was not started")

    def test_web_search_page_and_local_files(self):
        out = self.tool("open_web_search", {"query": "tides & moon", "engine": "duckduckgo"})
        self.assertEqual(out["result"]["url"], "https://duckduckgo.com/?q=tides%20%26%20moon")
        self.assertEqual(self.opened(), ["https://duckduckgo.com/?q=tides%20%26%20moon"])
        note = os.path.join(self.tmp, "my note.txt")
        with open(note, "w") as f:
            f.write("hello\n")
        # Without anyone to confirm, a local file is not opened.
        out = self.tool("open_url", {"url": note}, code=1)
        self.assertEqual(out["error"], "This action requires user confirmation")
        p = subprocess.run([BIN, "tool", "open_url", json.dumps({"url": "file://" + note.replace(" ", "%20")}),
                            "--yes"], env=self.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertEqual(self.opened(2)[1], note)  # GIO hands a local file over by path
        out = self.tool("open_url", {"url": "javascript:alert(1)"}, code=1)
        self.assertIn("Only http://, https:// and mailto:", out["error"])


@unittest.skipIf(IN_BUS, "starts its own session bus")
class KeyedProvidersInASessionBus(unittest.TestCase):
    @unittest.skipUnless(shutil.which("dbus-run-session") and shutil.which("gnome-keyring-daemon"),
                         "needs dbus-run-session and gnome-keyring-daemon")
    def test_keyed_providers(self):
        env = dict(os.environ, VELTRA_E2E_IN_BUS="1", PYTHONDONTWRITEBYTECODE="1")
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        p = subprocess.run(["dbus-run-session", "--", sys.executable, "-m", "unittest", "-v",
                            "web_test.KeyedProviders"],
                           cwd=HERE, env=env, capture_output=True, text=True, timeout=300)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertNotIn("skipped", p.stderr)


@unittest.skipUnless(IN_BUS, "runs inside dbus-run-session (started by KeyedProvidersInASessionBus)")
class KeyedProviders(WebTools):
    def setUp(self):
        super().setUp()
        self.env["XDG_DATA_HOME"] = os.path.join(self.tmp, "data")
        self.env["XDG_RUNTIME_DIR"] = os.path.join(self.tmp, "run")
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700)
        keyring = subprocess.Popen(
            ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
            env=self.env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        keyring.stdin.write(b"test-password")
        keyring.stdin.close()

        def stop():
            keyring.terminate()
            try:
                keyring.wait(timeout=10)
            except subprocess.TimeoutExpired:
                keyring.kill()
                keyring.wait()
        self.addCleanup(stop)
        deadline = time.time() + 20
        while True:
            owned = subprocess.run(
                ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                 "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"],
                capture_output=True, text=True).stdout
            if "boolean true" in owned:
                break
            self.assertIsNone(keyring.poll(), "gnome-keyring-daemon exited")
            self.assertLess(time.time(), deadline, "gnome-keyring-daemon did not start")
            time.sleep(0.1)
        self.env.pop("XDG_DATA_HOME")

    def test_primary_fails_fallback_answers_and_keys_stay_out_of_logs(self):
        self.cli("keys", "set", "webSearch_tavily", stdin="tvly-SECRET-1")
        self.cli("keys", "set", "webSearch_brave", stdin="BSA-SECRET-2")
        self.cli("prefs", "set", "webSearchSettings.provider", '"tavily"')
        self.cli("prefs", "set", "webSearchSettings.fallbackProvider", '"brave"')
        self.fake.enqueue("tavily", fws.json_reply(fws.TAVILY_BAD_KEY, 401))
        self.fake.enqueue("brave", fws.json_reply(fws.brave_results(RESULTS[:2])))
        out = self.tool("web_search", {"query": "tides", "maxResults": 2})
        self.assertEqual(out["result"]["provider"], "brave")
        self.assertEqual(len(out["result"]["results"]), 2)
        self.assertIn("Unauthorized: missing or invalid API key.", out["_stderr"])
        [tavily] = self.fake.requests("tavily")
        self.assertEqual(tavily.json["api_key"], "tvly-SECRET-1")
        self.assertEqual(tavily.json["max_results"], 2)
        [brave] = self.fake.requests("brave")
        self.assertEqual(brave.header("X-Subscription-Token"), "BSA-SECRET-2")
        self.assertEqual(brave.query["count"], "2")
        self.assertEqual(self.fake.requests("ddg"), [])

        # Google carries its key in the address: a failure is logged without it.
        self.cli("keys", "set", "webSearch_google", stdin="AIza-SECRET-3")
        self.cli("keys", "set", "webSearch_googleSearchEngineId", stdin="cx-77")
        self.cli("prefs", "set", "webSearchSettings.provider", '"google"')
        self.fake.enqueue("google", fws.json_reply(fws.GOOGLE_BAD_KEY, 400))
        self.fake.enqueue("brave", fws.json_reply(fws.brave_results(RESULTS[:1])))
        out = self.tool("web_search", {"query": "moon tides"})
        self.assertEqual(out["result"]["provider"], "brave")
        self.assertIn("API key not valid. Please pass a valid API key.", out["_stderr"])
        self.assertNotIn("SECRET", out["_stderr"])
        self.assertEqual(self.fake.requests("google")[0].query,
                         {"key": "AIza-SECRET-3", "cx": "cx-77", "q": "moon tides", "num": "5"})


if __name__ == "__main__":
    unittest.main()
