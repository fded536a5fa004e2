/*
 * Tests the web tool families end to end through a ToolRegistry, against one loopback httplib
 * server that every service address in WebServiceConfig points at. SetUp starts the server on its
 * own thread, points the config at it, clears the search cache and installs a recording opener and
 * log sink. Each test then registers handlers and calls run(), which blocks until the tool
 * finishes on the core loop. Handlers and the test thread share hits_, logs_ and released_ under
 * mu_. TearDown releases any handler parked in hang() before stopping the server. The free tests
 * at the end call the parsers, encoders, result counting and providers directly.
 */
#include "tools/web_tools.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/runtime.h"
#include "platform/fake/fake_process.h"
#include "platform/opener.h"
#include "tools/registry.h"
#include "tools/search_cache.h"
#include "tools/search_providers.h"
#include "tools/web_http.h"

namespace veltra::tools {
namespace {

std::string ddgPage(const std::vector<std::pair<std::string, std::string>>& results) {
  std::string out = "<html><body><div class=\"results\">";
  for (auto& [title, url] : results) {
    std::string href = "//duckduckgo.com/l/?uddg=" + encodeURIComponent(url) + "&amp;rut=x";
    out += "<div class=\"result\"><h2><a class=\"result__a\" href=\"" + href + "\">" + title +
           "</a></h2><a class=\"result__snippet\" href=\"" + href + "\">About " + title +
           "</a></div>";
  }
  return out + "</div></body></html>";
}

// Replaces the platform opener so nothing is actually launched. Every call is appended to opened
// with a uri: or path: prefix, which lets tests check both the order and the kind of each open.
class RecordingOpener : public platform::Opener {
 public:
  base::Task<void> openUri(std::string uri) override {
    opened.push_back("uri:" + uri);
    // The call is recorded before the throw, so a failed open still shows in opened.
    if (!failWith.empty()) throw base::Error(failWith);
    co_return;
  }
  base::Task<void> openPath(std::string path) override {
    opened.push_back("path:" + path);
    co_return;
  }
  std::vector<std::string> opened;
  std::string failWith;
};

// The search services, the reader, the web cache and a page on one loopback server.
class WebToolsTest : public ::testing::Test {
 protected:
  // Binds to a port the OS picks and listens on a separate thread. The loop waits until the server
  // runs, so the first request cannot arrive before it accepts.
  void SetUp() override {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    WebServiceConfig c;
    // Points every service at the one server. Tavily and Serper then get their own prefixes,
    // because their handlers post to /search paths of their own.
    for (auto* field : {&c.duckduckgoHtml, &c.duckduckgoLite, &c.google, &c.bing, &c.serper,
                        &c.tavily, &c.firecrawl, &c.brave, &c.webCache})
      *field = base_;
    c.tavily = base_ + "/tavily";
    c.serper = base_ + "/serper";
    // Ends with a slash because the page URL is appended to it, which is why the reader handlers
    // capture everything after /reader/.
    c.jinaReader = base_ + "/reader/";
    // These addresses are only put into links handed to the opener and are never fetched, so they
    // need not resolve.
    c.googleSearchPage = "https://g.test";
    c.bingSearchPage = "https://b.test";
    c.duckduckgoSearchPage = "https://d.test";
    setWebServiceConfig(c);
    // The search cache is process-wide, so it is cleared here; otherwise one test's answers could
    // satisfy another test's query.
    resetSearchCacheForTesting();
    platform::setOpenerForTesting(&opener_);
    // Log lines are stored under mu_, like every other field that logged() reads from the test
    // thread.
    base::setLogSinkForTesting([this](base::LogLevel, const std::string& l) {
      std::lock_guard<std::mutex> lock(mu_);
      logs_.push_back(l);
    });
  }
  // Sets released_ and wakes hang() first, so a handler blocked there returns before the server is
  // stopped and its thread joined.
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
    // Restores the default config, opener and log sink so that later tests start from the normal
    // state.
    setWebServiceConfig(WebServiceConfig{});
    platform::setOpenerForTesting(nullptr);
    base::setLogSinkForTesting(nullptr);
    resetSearchCacheForTesting();
  }

  // A handler that answers nothing until the test ends.
  void hang(const httplib::Request&, httplib::Response& res) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
    res.status = 504;
  }

  // Builds a fresh registry from both families under the given profile for each call. Only the
  // process-wide config and search cache carry over between calls. runOnCore blocks the test
  // thread until the task's ToolResult is ready.
  ToolResult run(const std::string& name, Json args, ToolExecutionContext ctx = {},
                 platform::Profile profile = platform::Profile::Linux) {
    std::vector<AgentTool> tools = webTools(profile);
    for (auto& t : readerTools(profile)) tools.push_back(std::move(t));
    ToolRegistry reg(profile, std::move(tools));
    // Calls that leave sessionId empty all share conv-1.
    if (ctx.sessionId.empty()) ctx.sessionId = "conv-1";
    return base::runOnCore<ToolResult>(
        reg.executeTool(name, std::move(args), true, std::move(ctx)));
  }

  // Custom mode with a primary provider, a fallback and keys. The defaultMaxResults of 5 is the
  // count used when the arguments carry no usable maxResults.
  static ToolExecutionContext searchContext(const std::string& primary, const std::string& fallback,
                                            Json keys = Json::object()) {
    ToolExecutionContext ctx;
    ctx.webSearchMode = "custom";
    ctx.webSearchSettings = Json{{"provider", primary},
                                 {"fallbackProvider", fallback},
                                 {"apiKeys", keys},
                                 {"defaultMaxResults", 5}};
    return ctx;
  }

  // A label never hit reads as 0, because map operator[] inserts a zero.
  int count(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu_);
    return hits_[what];
  }
  void hit(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu_);
    ++hits_[what];
  }
  // Matches a substring anywhere in any recorded line.
  bool logged(const std::string& part) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& l : logs_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  httplib::Server server_;
  int port_ = 0;
  std::string base_;
  std::thread thread_;
  RecordingOpener opener_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::map<std::string, int> hits_;
  std::vector<std::string> logs_;
};

TEST_F(WebToolsTest, ChainGoesFromPrimaryToFallbackToDuckDuckGo) {
  // These locals are written by the handler and read after run() returns; runOnCore has already
  // waited for the call by then.
  std::string braveKey, braveCount;
  bool braveEmpty = false;
  server_.Get("/res/v1/web/search", [&](const httplib::Request& req, httplib::Response& res) {
    hit("brave");
    braveKey = req.get_header_value("X-Subscription-Token");
    braveCount = req.get_param_value("count");
    Json body = {{"web", {{"results", Json::array()}}}};
    if (!braveEmpty)
      body["web"]["results"].push_back(Json{{"title", "Tide tables"},
                                            {"url", "https://tides.example/docs/"},
                                            {"description", "Daily tides"},
                                            {"age", "1 day ago"},
                                            {"extra_snippets", {"More tides"}}});
    // The FAQ block is sent even when the web results are empty.
    body["faq"] = {{"results", {{{"question", "When?"}, {"answer", "Twice a day"}}}}};
    res.set_content(base::jsonStringify(body), "application/json");
  });
  server_.Post("/html/", [&](const httplib::Request& req, httplib::Response& res) {
    hit("ddg");
    // The HTML endpoint receives a form body: spaces become +, & becomes %26, and an empty b
    // parameter follows.
    EXPECT_EQ(req.body, "q=tide+times+%26+heights&b=");
    res.set_content(ddgPage({{"Tides", "https://t.example/a?x=1&y=2"}}), "text/html");
  });

  // Tavily has no key: Brave (the fallback, with its key) answers.
  auto r = run("web_search", {{"query", "tide times & heights"}, {"maxResults", 25}},
               searchContext("tavily", "brave", {{"brave", "BSA-key"}}));
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.result["provider"], "brave");
  EXPECT_EQ(braveKey, "BSA-key");
  // Brave receives the clamped count, not the 25 from the arguments.
  EXPECT_EQ(braveCount, "10");  // 25 clamped to 10
  EXPECT_EQ(r.result["results"][0]["contentType"], "documentation");
  // The description and extra_snippets are joined under a bold heading, separated by blank lines.
  EXPECT_EQ(r.result["results"][0]["content"],
            "Daily tides\n\n**Additional excerpts:**\n\nMore tides");
  // Each FAQ entry becomes a bold question line followed by an A: line, under a **FAQs:** heading.
  EXPECT_EQ(r.result["answer"], "**FAQs:**\n**Q: When?**\nA: Twice a day");
  EXPECT_NE(r.result["formatted"].get<std::string>().find("<answer>\n**FAQs:**"),
            std::string::npos);
  EXPECT_TRUE(logged("Tavily requires an API key"));
  // DuckDuckGo is not asked while the fallback returns results.
  EXPECT_EQ(count("ddg"), 0);

  // Brave finds nothing: DuckDuckGo is asked last and reported, its redirect links decoded.
  braveEmpty = true;
  r = run("web_search", {{"query", "tide times & heights"}},
          searchContext("tavily", "brave", {{"brave", "k"}}));
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.result["provider"], "duckduckgo");
  // The redirect is decoded back to the target, with its query string intact.
  EXPECT_EQ(r.result["results"][0]["url"], "https://t.example/a?x=1&y=2");
  // The count is 1 because the first run never reached DuckDuckGo.
  EXPECT_EQ(count("ddg"), 1);
}

TEST_F(WebToolsTest, NoResultsAnywhereIsAWarningNotAnError) {
  // The POST page has no results, the lite table has no links, and the GET to /html/ fails with
  // 503. Every DuckDuckGo route comes back empty or failing.
  server_.Post("/html/", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><body>No results.</body></html>", "text/html");
  });
  server_.Get("/lite/", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><body><table><tr><td>none</td></tr></table></body></html>", "text/html");
  });
  server_.Get("/html/", [&](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  auto r =
      run("web_search", {{"query", "zxqv nothing"}}, searchContext("duckduckgo", "duckduckgo"));
  // An empty search sets no error. It reports zero results and a warning instead.
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.result["resultCount"], 0);
  EXPECT_EQ(r.result["provider"], "duckduckgo");
  EXPECT_EQ(r.result["warning"].get<std::string>().rfind("No results found. Try: (1)", 0), 0u);
  // The 503 only shows up in the log; it does not become the call's error.
  EXPECT_TRUE(logged("DuckDuckGo GET HTTP 503"));
}

TEST_F(WebToolsTest, AHangingServiceCostsOneRequestLimitNotTheWholeCall) {
  auto c = webServiceConfig();
  // Each request gets 300 ms, which the log prints as 0.3s.
  c.requestTimeoutMs = 300;
  setWebServiceConfig(c);
  server_.Post("/serper/search",
               [&](const httplib::Request& req, httplib::Response& res) { hang(req, res); });
  server_.Post("/html/", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(ddgPage({{"A", "https://a.example/"}}), "text/html");
  });
  auto start = std::chrono::steady_clock::now();
  auto r = run("web_search", {{"query", "hanging serper"}},
               searchContext("serper", "duckduckgo", {{"serper", "k"}}));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.result["provider"], "duckduckgo");
  EXPECT_TRUE(logged("Serper request timed out after 0.3s"));
  // Well under the 30 seconds hang() would hold, showing that only Serper's own request limit was
  // spent before the fallback ran.
  EXPECT_LT(took, std::chrono::seconds(15));
}

// The abort reason comes back verbatim as the tool's error, while the DuckDuckGo request is still
// parked in hang().
TEST_F(WebToolsTest, StoppingASearchEndsItAtOnce) {
  server_.Post("/html/",
               [&](const httplib::Request& req, httplib::Response& res) { hang(req, res); });
  auto controller = std::make_shared<base::AbortController>();
  ToolExecutionContext ctx = searchContext("duckduckgo", "duckduckgo");
  ctx.signal = controller->signal();
  auto start = std::chrono::steady_clock::now();
  // The abort is scheduled on the core loop before run() blocks the test thread, so it fires 200
  // ms into the running search.
  base::postToCore([controller] {
    // The controller is passed as a parameter rather than captured. A coroutine frame copies its
    // by-value parameters, but not the lambda's captures, so this keeps the controller alive while
    // the coroutine sleeps.
    base::detach([](std::shared_ptr<base::AbortController> c) -> base::Task<void> {
      co_await base::sleep(200);
      c->abort("Tool execution cancelled by user");
    }(controller));
  });
  auto r = run("web_search", {{"query", "stop me"}}, ctx);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(*r.error, "Tool execution cancelled by user");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(WebToolsTest, TheCacheAnswersTheSameQuestionOnce) {
  server_.Post("/tavily/search", [&](const httplib::Request& req, httplib::Response& res) {
    hit("tavily");
    auto body = base::jsonParse(req.body).value();
    EXPECT_EQ(body["api_key"], "tvly-k");
    EXPECT_EQ(body["search_depth"], "advanced");
    Json results = Json::array();
    // The handler returns exactly max_results items, so resultCount reflects how many were asked
    // for.
    for (int i = 0; i < body["max_results"].get<int>(); ++i)
      results.push_back(Json{{"title", "R" + std::to_string(i)},
                             {"url", "https://r.example/" + std::to_string(i)},
                             {"content", "snippet " + std::to_string(i)},
                             {"score", 0.5},
                             {"raw_content", nullptr}});
    res.set_content(base::jsonStringify(
                        Json{{"answer", "Yes"}, {"images", Json::array()}, {"results", results}}),
                    "application/json");
  });
  auto ctx = searchContext("tavily", "duckduckgo", {{"tavily", "tvly-k"}});
  auto first = run("web_search", {{"query", "solar panel efficiency"}, {"maxResults", 3}}, ctx);
  ASSERT_FALSE(first.error) << *first.error;
  EXPECT_EQ(first.result["provider"], "tavily");
  // The query differs from the first in word order, letter case and spacing, yet Tavily still sees
  // one request. The cache lookup therefore treats these queries as the same.
  auto second = run("web_search", {{"query", "Efficiency solar  panel"}, {"maxResults", 3}}, ctx);
  ASSERT_FALSE(second.error);
  EXPECT_EQ(count("tavily"), 1);
  EXPECT_EQ(second.result["provider"], "tavily (cached)");
  EXPECT_EQ(second.result["cached"], true);
  EXPECT_EQ(second.result["answer"], "Yes");
  // The cached answer is formatted as a numbered list of title, URL and snippet with blank lines
  // between entries, prefixed with the cache entry's age.
  EXPECT_EQ(second.result["formatted"],
            "[Cached result from 0s ago]\n\n1. R0\nhttps://r.example/0\nsnippet 0\n\n"
            "2. R1\nhttps://r.example/1\nsnippet 1\n\n3. R2\nhttps://r.example/2\nsnippet 2");
  // Three cached results do not answer a request for five.
  auto third = run("web_search", {{"query", "solar panel efficiency"}, {"maxResults", 5}}, ctx);
  // The second request to Tavily, for five results.
  EXPECT_EQ(count("tavily"), 2);
  EXPECT_EQ(third.result["resultCount"], 5);
}

TEST_F(WebToolsTest, ModelServiceModeUsesTheWebPluginAndFallsBackWithoutAKey) {
  Json seen;
  server_.Post(
      "/api/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
        seen = base::jsonParse(req.body).value();
        Json message = {
            {"role", "assistant"},
            {"content", "Tides follow the moon."},
            {"annotations",
             {{{"type", "url_citation"},
               {"url_citation",
                {{"url", "https://moon.example"}, {"title", ""}, {"content", "Moon text"}}}}}}};
        res.set_content(base::jsonStringify(Json{{"choices", {{{"message", message}}}}}),
                        "application/json");
      });
  server_.Post("/html/", [&](const httplib::Request&, httplib::Response& res) {
    hit("ddg");
    res.set_content(ddgPage({{"A", "https://a.example/"}}), "text/html");
  });
  // The environment is process-wide, so the variable is set just for these runs and unset right
  // after.
  setenv("VELTRA_API_BASE", (base_ + "/api/v1").c_str(), 1);
  ToolExecutionContext ctx;
  ctx.webSearchMode = "openrouter";
  ctx.openRouterWebSearch =
      Json{{"engine", "exa"}, {"maxResults", 4}, {"customSearchPrompt", "Be brief"}};
  // Without an API key, this mode falls back to the regular chain, which ends at DuckDuckGo.
  auto noKey = run("web_search", {{"query", "why tides"}}, ctx);
  EXPECT_EQ(noKey.result["provider"], "duckduckgo");
  EXPECT_EQ(count("ddg"), 1);

  ctx.apiKey = "sk-or-k";
  ctx.sessionId = "conv-2";
  auto r = run("web_search", {{"query", "why tides"}}, ctx);
  unsetenv("VELTRA_API_BASE");
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.result["provider"], "openrouter");
  EXPECT_EQ(r.result["answer"], "Tides follow the moon.");
  // A citation with an empty title is given a numbered title, "Result 1".
  EXPECT_EQ(r.result["results"][0]["title"], "Result 1");
  // The citation's content becomes the snippet, and the assistant message becomes the answer.
  EXPECT_EQ(r.result["results"][0]["snippet"], "Moon text");
  // The model, temperature and token limit are set by the tool, since the context supplies none of
  // them.
  EXPECT_EQ(seen["model"], "google/gemini-2.0-flash-001");
  EXPECT_EQ(
      seen["plugins"],
      Json::parse(R"([{"id":"web","engine":"exa","max_results":4,"search_prompt":"Be brief"}])"));
  EXPECT_EQ(seen["temperature"], 0.3);
  EXPECT_EQ(seen["max_tokens"], 2048);
}

TEST(WebSearchCount, ArgumentThenModeSettingThenThree) {
  // Custom mode reads defaultMaxResults and openrouter mode reads maxResults from their own
  // settings objects. A maxResults of 0 or the string "9" falls back to the mode's setting, and 25
  // is clamped to 10.
  Json custom = {{"defaultMaxResults", 5}};
  Json openrouter = {{"maxResults", 7}};
  struct Case {
    Json args;
    const char* mode;
    int want;
  };
  const Case cases[] = {
      {Json::object(), "custom", 5},        {{{"maxResults", 0}}, "custom", 5},
      {{{"maxResults", 25}}, "custom", 10}, {{{"maxResults", -4}}, "custom", 1},
      {Json::object(), "openrouter", 7},    {{{"maxResults", 2}}, "openrouter", 2},
      {{{"maxResults", "9"}}, "custom", 5},
  };
  for (auto& c : cases)
    EXPECT_EQ(searchResultCount(c.args, c.mode, custom, openrouter), c.want) << c.args;
  // With neither settings object present, the count is 3.
  EXPECT_EQ(searchResultCount(Json::object(), "custom", nullptr, nullptr), 3);
}

TEST(DuckDuckGoPages, DecodeRedirectsAndDropTheEnginesOwnLinks) {
  std::vector<std::string> engine = {"duckduckgo.com"};
  // The uddg parameter of a protocol-relative redirect is percent-decoded into the target URL. The
  // rut parameter after it is dropped.
  EXPECT_EQ(decodeResultLink("//duckduckgo.com/l/?uddg=https%3A%2F%2Fa.example%2Fx%3Fq%3D1&rut=z",
                             engine),
            "https://a.example/x?q=1");
  // A percent sequence that does not form complete UTF-8 yields no link, as decodeURIComponent
  // rejects %C3 further down.
  EXPECT_FALSE(decodeResultLink("/l/?uddg=%E0%A4", engine));  // undecodable
  EXPECT_FALSE(decodeResultLink("https://duckduckgo.com/settings", engine));
  // Subdomains of an engine host are dropped as well.
  EXPECT_FALSE(decodeResultLink("https://help.duckduckgo.com/x", engine));
  // An absolute link to another host is returned unchanged.
  EXPECT_EQ(decodeResultLink("https://b.example/", engine), "https://b.example/");

  // Each result-link anchor gives the title and URL, and the result-snippet cell in the row after
  // it gives the snippet. The engine's own link in the last row is dropped.
  std::string lite =
      "<table><tr><td>1.</td><td><a class=\"result-link\" "
      "href=\"https://c.example/\">C</a></td></tr>"
      "<tr><td></td><td class=\"result-snippet\">About C</td></tr>"
      "<tr><td><a class=\"result-link\" "
      "href=\"https://duckduckgo.com/about\">Own</a></td></tr></table>";
  EXPECT_EQ(parseDuckDuckGoLite(lite, 5, engine),
            Json::parse(R"([{"title":"C","url":"https://c.example/","snippet":"About C"}])"));
  // Without result-link anchors, any table link that is not the engine's or relative.
  std::string plain =
      "<table><tr><td><a href=\"/next\">n</a><a href=\"https://d.example\">D</a>"
      "<a href=\"https://duckduckgo.com/\">x</a></td></tr></table>";
  EXPECT_EQ(parseDuckDuckGoLite(plain, 5, engine),
            Json::parse(R"([{"title":"D","url":"https://d.example","snippet":""}])"));
  // HTML page without result__a links: the result blocks' first links.
  std::string blocks =
      "<div class=\"web-result\"><a href=\"https://e.example\">E</a><div class=\"snippet\">About "
      "E</div></div>"
      "<div class=\"result\"><a href=\"https://duckduckgo.com/y\">own</a></div>";
  EXPECT_EQ(parseDuckDuckGoHtml(blocks, 5, engine),
            Json::parse(R"([{"title":"E","url":"https://e.example","snippet":"About E"}])"));
}

// ---------------------------------------------------------------------------------------------
// Page reading.

std::string article(int words) {
  // A page whose only content is an h1 plus the given number of words inside <article>. The title,
  // script, nav, ads div and footer around it are what extraction must drop. For 120 words the
  // expected word count is 121, the heading included.
  std::string body;
  for (int i = 0; i < words; ++i) body += "word" + std::to_string(i) + " ";
  return "<html><head><title>Saved page</title><script>var tracking = 1;</script></head><body>"
         "<nav><a href=\"/\">Home</a> <a href=\"/docs\">Docs</a></nav>"
         "<div class=\"ads\">Buy things now</div>"
         "<article><h1>Heading</h1>\n<p>" +
         body +
         "</p></article>"
         "<footer>All rights reserved</footer></body></html>";
}

TEST_F(WebToolsTest, ReadWebpageFallsBackWhenTheReaderGivesLittle) {
  std::string pageUrl = base_ + "/page";
  server_.Get("/page", [&](const httplib::Request& req, httplib::Response& res) {
    // The direct fetch sends the desktop User-Agent.
    EXPECT_EQ(req.get_header_value("User-Agent"), kDesktopUserAgent);
    res.set_content(article(120), "text/html");
  });
  server_.Get(R"(/reader/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
    hit("reader");
    // The full page URL appears unencoded after the reader prefix.
    EXPECT_EQ(req.matches[1], pageUrl);
    EXPECT_EQ(req.get_header_value("Accept"), "text/markdown");
    std::string thirty;
    for (int i = 0; i < 30; ++i) thirty += "short ";
    // Thirty words plus padding spaces make the body longer without adding words, and the tool
    // treats this reply as too little content.
    res.set_content("Title: x\n\n# Short\n\n" + thirty + "\n" + std::string(100, ' '),
                    "text/markdown");
  });
  server_.Get("/search", [&](const httplib::Request& req, httplib::Response& res) {
    hit("cache");
    // After the reader, the web cache is asked with a cache: query. Its 404 leads on to the direct
    // fetch.
    EXPECT_EQ(req.get_param_value("q"), "cache:" + pageUrl);
    res.status = 404;
  });
  auto r = run("read_webpage", {{"url", pageUrl}, {"selector", "article"}});
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(count("reader"), 2);  // with the selector, then the free reader without
  EXPECT_EQ(count("cache"), 1);
  EXPECT_EQ(r.result["source"], "direct_fetch");
  EXPECT_EQ(r.result["title"], "Saved page");
  EXPECT_EQ(r.result["contentType"], "article");
  EXPECT_EQ(r.result["truncated"], false);
  auto content = r.result["content"].get<std::string>();
  EXPECT_EQ(content.rfind("Heading word0 word1", 0), 0u) << content;
  for (const char* noise : {"tracking", "Home", "Buy things", "rights reserved"})
    EXPECT_EQ(content.find(noise), std::string::npos) << noise;
  // 120 article words plus the heading.
  EXPECT_EQ(r.result["wordCount"], 121);
}

TEST_F(WebToolsTest, ARateLimitedReaderFallsBackButEndsTheOlderTool) {
  server_.Get(R"(/reader/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
    hit("reader");
    // hit() has already counted this request, so the check applies only to the first one, which
    // carries no key.
    if (count("reader") == 1) EXPECT_EQ(req.get_header_value("Authorization"), "");
    res.status = 429;
    res.set_content(R"({"code":429,"name":"RateLimitTriggeredError"})", "application/json");
  });
  server_.Get("/page", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(article(80), "text/html");
  });
  auto r = run("read_webpage", {{"url", base_ + "/page"}});
  ASSERT_FALSE(r.error) << *r.error;
  // read_webpage treats the 429 as a reason to fall back to a direct fetch and reports that it
  // did.
  EXPECT_EQ(r.result["fallbackUsed"], true);
  EXPECT_EQ(r.result["source"], "direct_fetch");

  ToolExecutionContext ctx;
  ctx.jinaApiKey = "jina_k";
  auto d = run("read_webpage_dynamic", {{"url", base_ + "/page"}}, ctx);
  ASSERT_TRUE(d.error);
  // The older tool, given a key, stops at the rate limit and returns it as an error.
  EXPECT_EQ(*d.error, "Rate limited - try again later");
}

TEST_F(WebToolsTest, ReaderInputThatCouldBreakTheRequestIsRefused) {
  server_.Get(R"(/reader/(.*))",
              [&](const httplib::Request&, httplib::Response& res) { hit("reader"); });
  // A CR LF inside the selector is refused before any request is made, because the selector would
  // go into a header value.
  auto r = run("read_webpage", {{"url", base_ + "/page"}, {"selector", "main\r\nX-Injected: 1"}});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(*r.error, "Invalid selector: line breaks are not allowed in a header value");
  // A file: URL is refused as well, again without reaching the reader.
  auto f = run("read_webpage", {{"url", "file:///etc/passwd"}});
  ASSERT_TRUE(f.error);
  EXPECT_EQ(count("reader"), 0);
}

TEST_F(WebToolsTest, FetchWebpageFormatsAndFailures) {
  server_.Get("/missing",
              [&](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  server_.Get("/data", [&](const httplib::Request& req, httplib::Response& res) {
    // The json format asks for JSON and returns the parsed body, not text.
    EXPECT_EQ(req.get_header_value("Accept"), "application/json");
    res.set_content(R"({"a":[1,2]})", "application/json");
  });
  server_.Get("/page", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "<html><head><style>p{}</style></head><body><header>Top</header><p>One</p><p>Two</p>"
        "<script>x()</script><aside>Side</aside></body></html>",
        "text/html; charset=utf-8");
  });
  auto missing = run("fetch_webpage", {{"url", base_ + "/missing"}});
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(*missing.error, "HTTP 404: Not Found. Page not found. Check the URL.");
  auto data = run("fetch_webpage", {{"url", base_ + "/data"}, {"format", "json"}});
  EXPECT_EQ(data.result["content"], Json::parse(R"({"a":[1,2]})"));
  auto text = run("fetch_webpage", {{"url", base_ + "/page"}});
  // The default format drops style, header, script and aside, joining the paragraph texts with a
  // space.
  EXPECT_EQ(text.result["content"], "One Two");
  // contentType is the response header, copied verbatim.
  EXPECT_EQ(text.result["contentType"], "text/html; charset=utf-8");
  // The html format returns the body untouched, scripts included.
  auto raw = run("fetch_webpage", {{"url", base_ + "/page"}, {"format", "html"}});
  EXPECT_NE(raw.result["content"].get<std::string>().find("<script>x()</script>"),
            std::string::npos);
  EXPECT_EQ(reasonPhrase(404), "Not Found");  // used when the protocol carries no reason (HTTP/2)
}

// ---------------------------------------------------------------------------------------------
// Opening things.

TEST_F(WebToolsTest, OpenUrlOpensWebAddressesAndAsksBeforeLocalFiles) {
  // The space in the address is kept as given and passed to openUri unchanged.
  auto ok = run("open_url", {{"url", "https://example.com/a b"}});
  ASSERT_FALSE(ok.error);
  EXPECT_EQ(ok.result, Json::parse(R"({"success":true,"url":"https://example.com/a b"})"));

  // Only http, https and mailto are opened directly. Other schemes and a bare host without a
  // scheme are refused.
  for (const char* refused : {"javascript:alert(1)", "smb://host/share", "example.com"}) {
    auto r = run("open_url", {{"url", refused}});
    ASSERT_TRUE(r.error) << refused;
    EXPECT_NE(r.error->find("Only http://, https:// and mailto:"), std::string::npos);
  }
  // A local file needs the user: refused without anyone to ask, opened once confirmed, with the
  // path's leading slash kept.
  auto noOne = run("open_url", {{"url", "file:///tmp/My%20File.txt"}});
  ASSERT_TRUE(noOne.error);
  EXPECT_EQ(*noOne.error, "This action requires user confirmation");
  ToolExecutionContext ctx;
  std::vector<std::string> asked;
  // confirmAction receives the call with its original url argument and approves everything except
  // the xterm path. A bare absolute path also goes through confirmation.
  ctx.confirmAction = [&asked](const engine::ToolCall& call) -> base::Task<bool> {
    asked.push_back(call.arguments["url"].get<std::string>());
    co_return call.arguments["url"] != "/usr/bin/xterm";
  };
  auto yes = run("open_url", {{"url", "file:///tmp/My%20File.txt"}}, ctx);
  ASSERT_FALSE(yes.error) << *yes.error;
  auto no = run("open_url", {{"url", "/usr/bin/xterm"}}, ctx);
  ASSERT_TRUE(no.error);
  EXPECT_EQ(*no.error, "Action cancelled by user");
  // Both local targets were asked about. The refused one never reaches the opener.
  EXPECT_EQ(asked, (std::vector<std::string>{"file:///tmp/My%20File.txt", "/usr/bin/xterm"}));
  // The file URL is percent-decoded into a path that keeps its leading slash.
  EXPECT_EQ(opener_.opened,
            (std::vector<std::string>{"uri:https://example.com/a b", "path:/tmp/My File.txt"}));
}

TEST_F(WebToolsTest, OpenUrlUnderTheWindowsProfileUsesStartProcess) {
  // ScopedFakeLauncher records spawned processes instead of running them, so argv can be checked.
  platform::ScopedFakeLauncher fake;
  ToolExecutionContext ctx;
  ctx.confirmAction = [](const engine::ToolCall&) -> base::Task<bool> { co_return true; };
  // The apostrophe is doubled inside PowerShell's single-quoted literal, giving it''s.
  auto r = run("open_url", {{"url", "C:\\Users\\me\\it's.txt"}}, ctx, platform::Profile::Windows);
  auto f =
      run("open_url", {{"url", "file:///C:/Users/me/a%20b.txt"}}, ctx, platform::Profile::Windows);
  ASSERT_FALSE(r.error) << *r.error;
  ASSERT_FALSE(f.error) << *f.error;
  EXPECT_EQ(r.result["method"], "powershell");
  ASSERT_EQ(fake.launcher.spawned.size(), 2u);
  EXPECT_EQ(fake.launcher.spawned[0].argv,
            (std::vector<std::string>{
                "powershell", "-NoProfile", "-NonInteractive", "-Command",
                "Start-Process -FilePath 'C:\\Users\\me\\it''s.txt' -ErrorAction Stop"}));
  // The file URL becomes a drive path with forward slashes, and %20 is decoded to a space.
  EXPECT_EQ(fake.launcher.spawned[1].argv.back(),
            "Start-Process -FilePath 'C:/Users/me/a b.txt' -ErrorAction Stop");
  // Under this profile local files go through Start-Process, never through the opener.
  EXPECT_TRUE(opener_.opened.empty());
}

TEST_F(WebToolsTest, OpenWebSearchBuildsTheEnginesAddress) {
  struct Case {
    const char* engine;
    const char* want;
  };
  // The query is encoded with %20 and %26, not form encoding. An engine name the tool does not
  // know gets the Google address.
  const Case cases[] = {{"google", "https://g.test/search?q=tides%20%26%20moon"},
                        {"bing", "https://b.test/search?q=tides%20%26%20moon"},
                        {"duckduckgo", "https://d.test/?q=tides%20%26%20moon"},
                        {"altavista", "https://g.test/search?q=tides%20%26%20moon"}};
  for (auto& c : cases) {
    auto r = run("open_web_search", {{"query", "tides & moon"}, {"engine", c.engine}});
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.result["url"], c.want);
    EXPECT_EQ(opener_.opened.back(), std::string("uri:") + c.want);
  }
  // The opener's exception text becomes the tool's error verbatim.
  opener_.failWith = "No application is registered as handling this file";
  auto r = run("open_web_search", {{"query", "x"}});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(*r.error, "No application is registered as handling this file");
}

}  // namespace
}  // namespace veltra::tools

namespace veltra::tools {
namespace {

TEST(WebServiceSettings, OverridesAreCheckedByName) {
  // Entries are comma-separated name=value pairs with whitespace trimmed. The trailing slash is
  // removed from tavily but kept on jinaReader. Fields not named keep the values from the config
  // passed in.
  auto c = parseWebServiceOverrides(
      " tavily=http://127.0.0.1:9/t/ , jinaReader=http://127.0.0.1:9/r/,requestTimeoutMs=250",
      WebServiceConfig{});
  EXPECT_EQ(c.tavily, "http://127.0.0.1:9/t");
  EXPECT_EQ(c.jinaReader, "http://127.0.0.1:9/r/");  // a prefix the page URL is appended to
  EXPECT_EQ(c.requestTimeoutMs, 250);
  EXPECT_EQ(c.brave, WebServiceConfig{}.brave);
  // An unknown name, a non-http address, a zero timeout and a non-integer budget each throw
  // base::Error.
  for (const char* bad :
       {"tavlly=http://x", "tavily=file:///etc", "requestTimeoutMs=0", "callBudgetMs=12s"})
    EXPECT_THROW(parseWebServiceOverrides(bad, WebServiceConfig{}), base::Error) << bad;
}

TEST(UriEncoding, MatchesTheBrowserFunctions) {
  // encodeURIComponent leaves ~ and * as they are and encodes é as two UTF-8 bytes. formEncode
  // turns a space into + and + into %2B.
  EXPECT_EQ(encodeURIComponent("a b&c/é~*"), "a%20b%26c%2F%C3%A9~*");
  EXPECT_EQ(formEncode("a b+c"), "a+b%2Bc");
  EXPECT_EQ(decodeURIComponent("a%20b%2Fc%C3%A9"), "a b/c\xC3\xA9");
  // Truncated escapes, non-hex digits and an incomplete UTF-8 sequence each give no result.
  for (const char* bad : {"%", "%2", "%zz", "%C3"}) EXPECT_FALSE(decodeURIComponent(bad)) << bad;
}

}  // namespace
}  // namespace veltra::tools

namespace veltra::tools {
namespace {

// Each keyed service's real answer and error shapes, through its provider.
TEST_F(WebToolsTest, KeyedProvidersReadTheirServicesShapes) {
  // Set on each pass of the error loop to choose which service replies with its error shape.
  std::string failing;  // the service that answers with its error shape
  // Makes a handler that copies its strings and reads failing by reference. The hit label joins
  // the four places a key can travel, the Authorization, X-API-KEY and Ocp-Apim-Subscription-Key
  // headers and the key parameter. A label such as google:gk therefore shows that the key arrived
  // in one place only.
  auto reply = [&](const std::string& service, int errorStatus, const std::string& error,
                   const std::string& ok) {
    return
        [&, service, errorStatus, error, ok](const httplib::Request& req, httplib::Response& res) {
          hit(service + ":" + req.get_header_value("Authorization") +
              req.get_header_value("X-API-KEY") +
              req.get_header_value("Ocp-Apim-Subscription-Key") + req.get_param_value("key"));
          if (failing == service) {
            res.status = errorStatus;
            res.set_content(error, "application/json");
          } else {
            res.set_content(ok, "application/json");
          }
        };
  };
  server_.Get(
      "/customsearch/v1",
      reply(
          "google", 400,
          R"({"error":{"code":400,"message":"API key not valid.","status":"INVALID_ARGUMENT"}})",
          R"({"kind":"customsearch#search","items":[{"title":"G","link":"https://g.example","snippet":"gs"}]})"));
  server_.Get(
      "/v7.0/search",
      reply(
          "bing", 401,
          R"({"error":{"code":"401","message":"Access denied due to invalid subscription key."}})",
          R"({"_type":"SearchResponse","webPages":{"value":[{"name":"B","url":"https://b.example","snippet":"bs"}]}})"));
  server_.Post(
      "/serper/search",
      reply(
          "serper", 403, R"({"message":"Unauthorized.","statusCode":403})",
          R"({"organic":[{"title":"S","link":"https://s.example","snippet":"ss","date":"Jan 2, 2024"}],)"
          R"("knowledgeGraph":{"description":"KG text"}})"));
  server_.Post(
      "/v1/search",
      reply("firecrawl", 401, R"({"success":false,"error":"Unauthorized: Invalid token"})",
            R"({"success":true,"data":{"web":[{"url":"https://f.example","description":"fd"}],)"
            R"("news":[{"title":"N","url":"https://n.example","snippet":"ns","date":"today"}],)"
            R"("images":[{"imageUrl":"https://i.example/x.png","title":"I"}]}})"));
  server_.Post(
      "/tavily/search",
      reply("tavily", 401, R"({"detail":{"error":"Unauthorized: missing or invalid API key."}})",
            R"({"answer":null,"results":[]})"));
  server_.Get("/res/v1/web/search",
              reply("brave", 422,
                    R"({"type":"ErrorResponse","error":{"code":"SUBSCRIPTION_TOKEN_INVALID"}})",
                    R"({"web":{"results":[]}})"));

  Json keys = {{"google", "gk"},    {"googleSearchEngineId", "cx1"},
               {"bing", "bk"},      {"serper", "sk"},
               {"firecrawl", "fk"}, {"tavily", "tk"},
               {"brave", "bk2"}};
  // Calls a provider directly, skipping the registry and the fallback chain, then maps its raw
  // reply to the common result shape.
  auto search = [&](const std::string& type, int n = 2) {
    const SearchProvider* p = getProvider(type);
    auto config = getProviderConfig(type, keys);
    auto task = p->search("q", n, config, WebCall::start(nullptr));
    return normalizeSearchResponse(base::runOnCore<Json>(std::move(task)), type);
  };
  auto r = search("google");
  EXPECT_EQ(r["results"],
            Json::parse(R"([{"title":"G","url":"https://g.example","snippet":"gs"}])"));
  EXPECT_EQ(count("google:gk"), 1);
  r = search("bing");
  EXPECT_EQ(r["results"],
            Json::parse(R"([{"title":"B","url":"https://b.example","snippet":"bs"}])"));
  EXPECT_EQ(count("bing:bk"), 1);
  r = search("serper");
  EXPECT_EQ(
      r["results"],
      Json::parse(
          R"([{"title":"S","url":"https://s.example","snippet":"ss","content":"ss","publishedDate":"Jan 2, 2024"}])"));
  EXPECT_EQ(r["answer"], "KG text");
  EXPECT_EQ(count("serper:sk"), 1);
  // With n = 1, Firecrawl's web and news entries are both counted, but only the first is kept. Its
  // missing title is replaced by its URL.
  r = search("firecrawl", 1);
  EXPECT_EQ(
      r["results"],
      Json::parse(
          R"([{"title":"https://f.example","url":"https://f.example","snippet":"fd","content":"fd"}])"));
  EXPECT_EQ(r["resultCount"], 2) << "counts all, keeps the first n";
  // Image entries map imageUrl to url and title to description.
  EXPECT_EQ(r["images"], Json::parse(R"([{"url":"https://i.example/x.png","description":"I"}])"));
  EXPECT_EQ(count("firecrawl:Bearer fk"), 1);

  // Each message is read from that service's own error body. Brave's body has no message, so the
  // HTTP status is used instead.
  const std::pair<const char*, const char*> errors[] = {
      {"google", "API key not valid."},
      {"bing", "Access denied due to invalid subscription key."},
      {"serper", "Unauthorized."},
      {"firecrawl", "Unauthorized: Invalid token"},
      {"tavily", "Unauthorized: missing or invalid API key."},
      {"brave", "Brave API HTTP 422"},
  };
  for (auto& [type, message] : errors) {
    failing = type;
    try {
      search(type);
      // Reached only if search returned, meaning the error reply was not turned into an exception.
      ADD_FAILURE() << type << " did not fail";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), message) << type;
    }
  }
  keys["google"] = "";
  // An empty Google key makes the search throw base::Error.
  EXPECT_THROW(search("google"), base::Error);
}

}  // namespace
}  // namespace veltra::tools
