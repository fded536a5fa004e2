/*
 * Implements the web agent tools and builds their descriptors in two families. read_webpage and
 * read_webpage_dynamic call readWithJina, then readWithFallbacks. fetch_webpage does one webFetch
 * and returns JSON, raw HTML or cleaned text. open_url and open_web_search pass addresses to the
 * platform opener; the Windows profile uses PowerShell Start-Process for local files and as a
 * retry. Every executor rethrows an exception caught while its cancel signal is aborted and turns
 * other failures into error results.
 */
#include "tools/web_tools.h"

#include <nlohmann/json.hpp>

#include "base/regex.h"
#include "base/text.h"
#include "platform/opener.h"
#include "platform/process.h"
#include "tools/html_dom.h"
#include "tools/page_reader.h"
#include "tools/web_http.h"
#include "tools/web_text.h"
#include "tools/web_tools_internal.h"

namespace veltra::tools {

namespace {

// Added to every successful read_webpage_dynamic result.
constexpr const char* kDynamicNote =
    "Consider using read_webpage instead - it has automatic fallback.";

bool isHttpUrl(const std::string& url) {
  auto lower = base::asciiLower(url.substr(0, 8));
  return base::startsWith(lower, "http://") || base::startsWith(lower, "https://");
}

std::string urlArgument(const Json& args) {
  // A missing url reads as "", which callers report as required.
  return base::jsTrim(base::getString(args, "url").value_or(""));
}

const char* const kHttpOnly = "Only http:// and https:// URLs can be fetched";

// Shared result shape of both read tools; "source" is set only when the reader filled it.
Json readResultJson(const ReadResult& r) {
  Json out = {
      {"url", r.url}, {"title", r.title}, {"content", r.content}, {"wordCount", r.wordCount}};
  if (!r.source.empty()) out["source"] = r.source;
  return out;
}

// ---------------------------------------------------------------------------------------------
// read_webpage, read_webpage_dynamic

base::Task<ToolResult> executeReadWebpage(Json args, ToolExecutionContext ctx) {
  const std::string name = "read_webpage";
  std::string url = urlArgument(args);
  if (url.empty()) co_return createErrorResult(name, "URL is required");
  if (!isHttpUrl(url)) co_return createErrorResult(name, kHttpOnly);
  std::string selector = base::jsTrim(base::getString(args, "selector").value_or(""));
  try {
    // The selector is checked as a header value, and any error text it throws becomes the result.
    checkHeaderValue("selector", selector);
  } catch (const std::exception& e) {
    co_return createErrorResult(name, e.what());
  }
  auto call = WebCall::start(ctx.signal);

  std::optional<std::string> failure;
  try {
    // Jina is tried first without a key. No result, or too few words (at most kMinReadWords),
    // moves on to the fallback chain inside the same try.
    auto r = co_await readWithJina(url, selector, "", call);
    if (!r || r->wordCount <= kMinReadWords) r = co_await readWithFallbacks(url, call);
    if (!r) co_return createErrorResult(name, "Failed to read webpage using all available methods");
    Json out = readResultJson(*r);
    out["contentType"] = "article";
    out["truncated"] = false;
    co_return createSuccessResult(name, out);
  } catch (const std::exception& e) {
    // Cancellation propagates. Any other failure is kept, and the fallback runs below, because
    // co_await is not allowed inside a catch handler.
    if (call.signal && call.signal->aborted()) throw;
    failure = *e.what() ? e.what() : "Failed to read webpage";
  }
  auto r = co_await readWithFallbacks(url, call);
  // If the fallback also fails, the first exception's text is reported.
  if (!r) co_return createErrorResult(name, *failure);
  Json out = readResultJson(*r);
  out["contentType"] = "article";
  out["truncated"] = false;
  // fallbackUsed is set only on this exception path, not when Jina returned too few words.
  out["fallbackUsed"] = true;
  co_return createSuccessResult(name, out);
}

base::Task<ToolResult> executeReadWebpageDynamic(Json args, ToolExecutionContext ctx) {
  const std::string name = "read_webpage_dynamic";
  std::string url = urlArgument(args);
  if (url.empty()) co_return createErrorResult(name, "URL is required");
  if (!isHttpUrl(url)) co_return createErrorResult(name, kHttpOnly);
  std::string selector = base::jsTrim(base::getString(args, "targetSelector").value_or(""));
  auto call = WebCall::start(ctx.signal);
  std::optional<ReadResult> r;
  try {
    // Unlike read_webpage, this passes the context's Jina key, and a Jina exception ends the call
    // with an error and no fallback.
    r = co_await readWithJina(url, selector, ctx.jinaApiKey.value_or(""), call);
  } catch (const std::exception& e) {
    if (call.signal && call.signal->aborted()) throw;
    co_return createErrorResult(name, e.what());
  }
  if (r && r->wordCount > kMinReadWords) {
    // Only a Jina success is relabelled; a fallback result keeps its own source.
    r->source = "jina_reader";
  } else {
    r = co_await readWithFallbacks(url, call);
    if (!r)
      co_return createErrorResult(name,
                                  "All dynamic reading methods failed. The page may be heavily "
                                  "protected or the URL may be invalid.");
  }
  Json out = readResultJson(*r);
  out["note"] = kDynamicNote;
  co_return createSuccessResult(name, out);
}

// ---------------------------------------------------------------------------------------------
// fetch_webpage

// The text of a document with a blank wherever a tag was, as stripping the tags would give.
std::string textWithBlanks(const html::Node* root) {
  std::string out;
  // An explicit stack replaces recursion. Each non-text node is pushed twice, opening and closing,
  // and writes one blank each time; for example <p>a<b>c</b></p> gives " a c  ". Children are
  // pushed in reverse so the first child pops first.
  std::vector<std::pair<const html::Node*, bool>> stack;  // node, closing
  for (auto it = root->children.rbegin(); it != root->children.rend(); ++it)
    stack.emplace_back(*it, false);
  while (!stack.empty()) {
    auto [n, closing] = stack.back();
    stack.pop_back();
    if (n->kind == html::Node::Kind::Text) {
      out += n->text;
      continue;
    }
    out += ' ';
    if (closing) continue;
    stack.emplace_back(n, true);
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it)
      stack.emplace_back(*it, false);
  }
  return out;
}

// A hint is appended only for these five statuses; any other status gets the bare HTTP line.
std::string statusHint(int status) {
  switch (status) {
    case 403:
      return "Access forbidden. Site may block automated requests. Try read_webpage instead.";
    case 404:
      return "Page not found. Check the URL.";
    case 429:
      return "Rate limited. Wait and try again later.";
    case 500:
      return "Server error. The website may be down.";
    case 503:
      return "Service unavailable. The website may be overloaded.";
    default:
      return "";
  }
}

base::Task<ToolResult> executeFetchWebpage(Json args, ToolExecutionContext ctx) {
  const std::string name = "fetch_webpage";
  std::string url = urlArgument(args);
  if (url.empty()) co_return createErrorResult(name, "URL is required");
  if (!isHttpUrl(url)) co_return createErrorResult(name, kHttpOnly);
  std::string format = base::asciiLower(base::getString(args, "format").value_or("text"));
  // Matching ignores case, and anything other than json or html falls back to text.
  if (format != "json" && format != "html") format = "text";
  auto call = WebCall::start(ctx.signal);
  try {
    WebRequest req;
    req.service = "Page";
    req.url = url;
    req.headers = {{"User-Agent", kDesktopUserAgent},
                   {"Accept", format == "json" ? "application/json" : kHtmlAccept},
                   {"Accept-Language", kAcceptLanguage}};
    auto r = co_await webFetch(std::move(req), call);
    // A failed status reads like "HTTP 404: Not Found. Page not found. Check the URL."
    if (!r.ok()) {
      std::string text = "HTTP " + std::to_string(r.status) + ": " + r.statusText;
      if (auto hint = statusHint(r.status); !hint.empty()) text += ". " + hint;
      co_return createErrorResult(name, text);
    }
    Json content;
    if (format == "json") {
      auto parsed = base::jsonParse(r.body);
      // Thrown into the catch below, which returns the message as an error result.
      if (!parsed) throw base::Error("The response is not valid JSON");
      content = *parsed;
    } else if (format == "html") {
      content = r.body;
    } else {
      // The lambda owns the body, and base::offload runs the parse-and-clean work. Listed elements
      // are removed, tags become blanks, then white space is collapsed. removeNoise therefore sees
      // a single line: its ^ patterns can match only at the very start, and its $ patterns cut to
      // the end of the text.
      std::function<std::string()> clean = [body = std::move(r.body)] {
        auto doc = html::Document::parse(body);
        html::removeAll(doc->root(), "script, style, nav, footer, header, aside");
        return removeNoise(collapseWhitespace(textWithBlanks(doc->root())));
      };
      content = co_await base::offload(std::move(clean));
    }
    // contentType is the one the response reported, not a classification.
    Json out = {{"url", url}, {"content", content}, {"contentType", r.contentType}};
    co_return createSuccessResult(name, out);
  } catch (const std::exception& e) {
    if (call.signal && call.signal->aborted()) throw;
    std::string text = e.what();
    // Hints are chosen by substrings of the exception message.
    if (base::contains(text, "Failed to fetch") || base::contains(text, "NetworkError"))
      text += " This may be a CORS issue or the site blocks requests. Try read_webpage instead.";
    else if (base::contains(text, "TypeError"))
      text += " The URL may be malformed or the site returned unexpected content.";
    co_return createErrorResult(name, text);
  }
}

// ---------------------------------------------------------------------------------------------
// open_url, open_web_search

bool isLocalTarget(const std::string& target) {
  static const base::Regex drive(R"(^[A-Za-z]:[\\/])");
  return base::startsWith(target, "file://") || drive.test(target) || base::startsWith(target, "/");
}

// The scheme of an address, lower-cased ("" when it has none).
std::string schemeOf(const std::string& url) {
  // Scheme syntax of a letter followed by letters, digits, "+", "." or "-": "mailto:a@b" gives
  // "mailto".
  static const base::Regex scheme(R"(^([A-Za-z][A-Za-z0-9+.-]*):)");
  auto m = scheme.exec(url);
  return m ? base::asciiLower(m->group(1)) : "";
}

// Asks the user through the conversation's confirmation function; refused when there is none.
base::Task<std::optional<std::string>> confirmOpen(const ToolExecutionContext& ctx,
                                                   const std::string& target) {
  if (!ctx.confirmAction) co_return std::string("This action requires user confirmation");
  // The request is shown as an open_url call with the original target, reusing this tool call's
  // id; nullopt means approved.
  engine::ToolCall call;
  call.id = ctx.toolCallId;
  call.name = "open_url";
  call.arguments = Json{{"url", target}};
  bool ok = co_await ctx.confirmAction(call);
  if (!ok) co_return std::string("Action cancelled by user");
  co_return std::nullopt;
}

// Runs PowerShell's Start-Process on `path` (windows profile); the error text, or nothing.
base::Task<std::optional<std::string>> startProcess(std::string path, WebCall call) {
  platform::SpawnOptions spawn;
  spawn.argv = startProcessArguments(path);
  platform::RunOptions options;
  options.signal = call.signal;
  // The timeout is what remains of the call's deadline, at least 1 ms once the deadline has
  // passed.
  options.timeoutMs = std::max<std::int64_t>(call.deadlineMs - steadyNowMs(), 1);
  options.maxCapturedBytes = 64 * 1024;
  auto r = co_await platform::runToCompletion(std::move(spawn), std::move(options));
  // Checked after the process returns, so a cancelled run throws instead of reporting an outcome.
  if (call.signal) call.signal->throwIfAborted();
  if (r.outcome == platform::RunOutcome::SpawnFailed) co_return r.exit.spawnError;
  if (r.outcome == platform::RunOutcome::TimedOut) co_return std::string("Start-Process timed out");
  if (r.exit.code && *r.exit.code != 0) {
    auto err = base::jsTrim(r.stderrText);
    // A nonzero exit reports trimmed stderr, or "exit code N" when stderr is empty.
    co_return err.empty() ? "exit code " + std::to_string(*r.exit.code) : err;
  }
  co_return std::nullopt;
}

base::Task<ToolResult> executeOpenUrl(Json args, ToolExecutionContext ctx,
                                      platform::Profile profile) {
  const std::string name = "open_url";
  std::string url = urlArgument(args);
  if (url.empty()) co_return createErrorResult(name, "URL is required");
  auto call = WebCall::start(ctx.signal);

  if (isLocalTarget(url)) {
    // A local file or program runs with the user's rights: the user says yes first, as for
    // launching an application.
    std::string path = url;
    if (base::startsWith(path, "file://")) {
      path = path.substr(7);  // "file:///home/a" keeps its leading slash
      // Percent-escapes are decoded; a decoding failure is reported before any confirmation.
      auto decoded = decodeURIComponent(path);
      if (!decoded)
        co_return createErrorResult(name, "Failed to open local file: malformed file URL");
      path = *decoded;
      static const base::Regex slashDrive(R"(^/[A-Za-z]:[\\/])");
      if (profile == platform::Profile::Windows && slashDrive.test(path)) path = path.substr(1);
    }
    // Confirmation shows the original url, not the decoded path, and comes before anything runs.
    if (auto refused = co_await confirmOpen(ctx, url)) co_return createErrorResult(name, *refused);
    try {
      if (profile == platform::Profile::Windows) {
        if (auto err = co_await startProcess(path, call))
          co_return createErrorResult(name, "Failed to open: " + *err);
        co_return createSuccessResult(
            name, Json{{"success", true}, {"url", url}, {"method", "powershell"}});
      }
      // Profiles other than Windows hand the path to the desktop opener.
      co_await platform::opener().openPath(path);
      co_return createSuccessResult(name,
                                    Json{{"success", true}, {"url", url}, {"method", "desktop"}});
    } catch (const std::exception& e) {
      if (call.signal && call.signal->aborted()) throw;
      co_return createErrorResult(name, std::string("Failed to open local file: ") + e.what());
    }
  }

  auto scheme = schemeOf(url);
  // Other schemes, such as ftp:, are rejected here.
  if (scheme != "http" && scheme != "https" && scheme != "mailto")
    co_return createErrorResult(
        name,
        "Only http://, https:// and mailto: addresses open in the default handler; a local "
        "file needs its path or a file:// URL.");
  std::string firstError;
  try {
    // A failure is retried below with Start-Process on Windows, outside the catch because a
    // handler cannot co_await.
    co_await platform::opener().openUri(url);
    co_return createSuccessResult(name, Json{{"success", true}, {"url", url}});
  } catch (const std::exception& e) {
    if (call.signal && call.signal->aborted()) throw;
    firstError = e.what();
  }
  if (profile != platform::Profile::Windows)
    co_return createErrorResult(name, "Failed to open URL: " + firstError);
  auto second = co_await startProcess(url, call);
  if (!second)
    co_return createSuccessResult(
        name, Json{{"success", true}, {"url", url}, {"method", "powershell_fallback"}});
  co_return createErrorResult(
      name, "Failed to open URL: " + firstError + ". Fallback also failed: " + *second);
}

base::Task<ToolResult> executeOpenWebSearch(Json args, ToolExecutionContext ctx) {
  const std::string name = "open_web_search";
  std::string query = base::getString(args, "query").value_or("");
  if (base::isBlank(query)) co_return createErrorResult(name, "Search query is required");
  // The engine name ignores case, and any unknown engine means google.
  std::string engine = base::asciiLower(base::getString(args, "engine").value_or("google"));
  const auto& cfg = webServiceConfig();
  std::string url;
  if (engine == "bing")
    url = cfg.bingSearchPage + "/search?q=" + encodeURIComponent(query);
  else if (engine == "duckduckgo")
    url = cfg.duckduckgoSearchPage + "/?q=" + encodeURIComponent(query);
  else
    url = cfg.googleSearchPage + "/search?q=" + encodeURIComponent(query);
  try {
    co_await platform::opener().openUri(url);
  } catch (const std::exception& e) {
    // No WebCall exists here, so the context signal is checked directly.
    if (ctx.signal && ctx.signal->aborted()) throw;
    co_return createErrorResult(name, e.what());
  }
  co_return createSuccessResult(name, Json{{"success", true}, {"url", url}, {"query", query}});
}

}  // namespace

std::vector<std::string> startProcessArguments(const std::string& path) {
  return {"powershell", "-NoProfile", "-NonInteractive", "-Command",
          "Start-Process -FilePath '" + base::replaceAll(path, "'", "''") + "' -ErrorAction Stop"};
}

// ---------------------------------------------------------------------------------------------
// Families.

std::vector<AgentTool> webTools(platform::Profile profile) {
  // Four tools in order: web_search, open_url, open_web_search, fetch_webpage.
  std::vector<AgentTool> tools;

  AgentTool search;
  search.name = "web_search";
  search.description =
      "Search the web through the configured search provider and return the top results with "
      "titles, URLs and snippets, plus a formatted summary block. Use for current events, "
      "documentation and facts you are unsure about; then use read_webpage on the most relevant "
      "URL for full content.";
  search.category = ToolCategory::WebAutomation;
  search.parameters = {
      param("query", "string", "The search query"),
      param("maxResults", "number", "Maximum number of results to return (default: 3, max: 10)",
            false, 3)};
  search.execute = executeWebSearch;
  tools.push_back(std::move(search));

  AgentTool open;
  open.name = "open_url";
  open.description =
      "Open a URL in the user's default browser or mail program, or a local file in its default "
      "application (local files need the user's confirmation).";
  open.category = ToolCategory::WebAutomation;
  open.parameters = {
      param("url", "string", "The URL or file path to open (http://, https://, or file://)")};
  // AgentTool's execute takes only args and context, so the profile is captured here.
  open.execute = [profile](Json args, ToolExecutionContext ctx) {
    return executeOpenUrl(std::move(args), std::move(ctx), profile);
  };
  tools.push_back(std::move(open));

  AgentTool openSearch;
  openSearch.name = "open_web_search";
  openSearch.description = "Open a web search for a query in the user's browser.";
  openSearch.category = ToolCategory::WebAutomation;
  openSearch.parameters = {
      param("query", "string", "The search query"),
      param("engine", "string", "Search engine (google, bing, duckduckgo)", false, "google")};
  openSearch.execute = executeOpenWebSearch;
  tools.push_back(std::move(openSearch));

  AgentTool fetch;
  fetch.name = "fetch_webpage";
  fetch.description =
      "Fetch a web page raw: its visible text (scripts, navigation and boilerplate removed), its "
      "HTML, or its JSON.";
  fetch.category = ToolCategory::WebAutomation;
  fetch.parameters = {
      param("url", "string", "The URL to fetch"),
      param("format", "string", "Return format: text, html, or json", false, "text")};
  fetch.execute = executeFetchWebpage;
  tools.push_back(std::move(fetch));
  return tools;
}

// Two tools, read_webpage and read_webpage_dynamic; the profile is ignored.
std::vector<AgentTool> readerTools(platform::Profile) {
  std::vector<AgentTool> tools;

  AgentTool read;
  read.name = "read_webpage";
  read.description =
      "Read a web page as clean, readable text (markdown). Falls back automatically to other "
      "reading methods when the page cannot be rendered. Use after web_search to read a result in "
      "full.";
  read.category = ToolCategory::WebAutomation;
  read.parameters = {
      param("url", "string", "The URL of the webpage to read"),
      param("selector", "string",
            "Optional CSS selector to extract specific content (e.g., \"article\", "
            "\"#main-content\")",
            false),
      param("includeMetadata", "boolean",
            "Include title, author, and site info in output (default: true)", false, true),
      param("maxTokens", "number",
            "Maximum tokens for content (default: 6000). Larger pages are smartly truncated.",
            false, 6000)};
  read.execute = executeReadWebpage;
  tools.push_back(std::move(read));

  AgentTool dynamic;
  dynamic.name = "read_webpage_dynamic";
  dynamic.description =
      "[DEPRECATED] Use read_webpage instead - it now automatically falls back to dynamic "
      "methods. Reads a JavaScript-rendered page through the reader service.";
  dynamic.category = ToolCategory::WebAutomation;
  dynamic.parameters = {
      param("url", "string", "The URL of the webpage to read"),
      param("targetSelector", "string", "CSS selector to extract specific content", false)};
  dynamic.execute = executeReadWebpageDynamic;
  tools.push_back(std::move(dynamic));
  return tools;
}

}  // namespace veltra::tools
