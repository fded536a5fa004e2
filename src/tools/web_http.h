// HTTP for the web tools: where each outside service lives (WebServiceConfig, the real services by
// default; the command line lays VELTRA_WEB_SERVICES over it), and one request helper that gives
// every request its own time limit inside the tool's budget and stops it when the call's signal
// aborts, so one hanging service cannot use up a whole search and a stopped run leaves no request
// behind.
//
// Request URLs may carry keys (Google's `key` query): they are never logged or put into errors.
//
// Core loop only (the config may be set before the loop runs).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/runtime.h"

namespace veltra::tools {

struct WebServiceConfig {
  // Scheme and host of each service (no trailing "/"), except `jinaReader`, which is a prefix the
  // page URL is appended to.
  std::string duckduckgoHtml = "https://html.duckduckgo.com";
  std::string duckduckgoLite = "https://lite.duckduckgo.com";
  std::string google = "https://www.googleapis.com";
  std::string bing = "https://api.bing.microsoft.com";
  std::string serper = "https://google.serper.dev";
  std::string tavily = "https://api.tavily.com";
  std::string firecrawl = "https://api.firecrawl.dev";
  std::string brave = "https://api.search.brave.com";
  std::string jinaReader = "https://r.jina.ai/";
  std::string webCache = "https://webcache.googleusercontent.com";
  // The search pages `open_web_search` opens.
  std::string googleSearchPage = "https://www.google.com";
  std::string bingSearchPage = "https://www.bing.com";
  std::string duckduckgoSearchPage = "https://duckduckgo.com";
  // Limit of one request (headers and body), and the time a whole tool call may spend on
  // requests; both stay below the registry's 30 s limit so a tool always answers itself.
  std::int64_t requestTimeoutMs = 8000;
  std::int64_t callBudgetMs = 27000;
};

const WebServiceConfig& webServiceConfig();
void setWebServiceConfig(WebServiceConfig config);

// Lays "name=value,name=value" over `base` (names are the fields above; the timeouts take
// milliseconds). Throws base::Error naming the first unknown name or bad value.
WebServiceConfig parseWebServiceOverrides(std::string_view text, WebServiceConfig base);

// The request budget of one tool call: its signal and the time by which every request must end.
struct WebCall {
  base::SignalPtr signal;
  std::int64_t deadlineMs = 0;  // steady milliseconds (steadyNowMs)

  // A call starting now with the configured budget.
  static WebCall start(base::SignalPtr signal);
};
std::int64_t steadyNowMs();

struct WebRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Names the service in time-out errors ("DuckDuckGo"); the URL never appears in them.
  std::string service;
};

struct WebResponse {
  int status = 0;
  std::string statusText;  // the protocol's reason phrase, else the standard one for the code
  std::string contentType;
  std::string body;  // at most kMaxWebBodyBytes; repaired UTF-8
  bool ok() const { return status >= 200 && status < 300; }
};

inline constexpr std::size_t kMaxWebBodyBytes = 8u << 20;

// Sends one request under min(requestTimeoutMs, time left in the call) and reads the whole body.
// Throws the call's abort reason when it aborts, base::TimeoutError("{service} request timed out
// after {s}s") when the limit passes first, platform::NetworkError for transport failures. Never
// throws for an HTTP status.
base::Task<WebResponse> webFetch(WebRequest request, WebCall call);

// The standard reason phrase of a status code ("Not Found"); "" when unknown.
std::string reasonPhrase(int status);

// A header value that came from the model: refused (base::Error) when it holds CR, LF or NUL.
void checkHeaderValue(std::string_view name, std::string_view value);

// encodeURIComponent / decodeURIComponent (nullopt for a malformed escape or invalid UTF-8).
std::string encodeURIComponent(std::string_view s);
std::optional<std::string> decodeURIComponent(std::string_view s);
// application/x-www-form-urlencoded value (blanks as "+").
std::string formEncode(std::string_view s);

// The desktop browser identification of the direct fetch.
inline constexpr const char* kDesktopUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";
inline constexpr const char* kHtmlAccept =
    "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
inline constexpr const char* kAcceptLanguage = "en-US,en;q=0.5";

}  // namespace veltra::tools
