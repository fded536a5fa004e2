/*
 * Runs HTTP for the web tools under a process-wide service configuration. A configuration is
 * parsed from "name=value" overrides and installed with setWebServiceConfig. Each tool call then
 * creates a WebCall, whose deadline is the configured budget counted from steady-clock time.
 * webFetch caps every request at the lesser of the per-request timeout and that call's remaining
 * time, cancels it when the call aborts, and returns a bounded, UTF-8-repaired body. The remaining
 * helpers encode and decode URI components, supply reason phrases for status codes, and refuse
 * header values containing line breaks or NUL.
 */
#include "tools/web_http.h"

#include <chrono>
#include <cstdlib>
#include <map>

#include "base/json.h"
#include "base/text.h"
#include "platform/http.h"

namespace veltra::tools {

namespace {
// A function-local static is created on first use, so reading or setting the config never depends
// on static initialisation order.
WebServiceConfig& configSlot() {
  static WebServiceConfig c;
  return c;
}
}  // namespace

const WebServiceConfig& webServiceConfig() {
  return configSlot();
}
void setWebServiceConfig(WebServiceConfig config) {
  configSlot() = std::move(config);
}

WebServiceConfig parseWebServiceOverrides(std::string_view text, WebServiceConfig c) {
  // Maps each override name to the string field it replaces, so one code path handles every
  // service address.
  const std::map<std::string, std::string WebServiceConfig::*, std::less<>> bases = {
      {"duckduckgoHtml", &WebServiceConfig::duckduckgoHtml},
      {"duckduckgoLite", &WebServiceConfig::duckduckgoLite},
      {"google", &WebServiceConfig::google},
      {"bing", &WebServiceConfig::bing},
      {"serper", &WebServiceConfig::serper},
      {"tavily", &WebServiceConfig::tavily},
      {"firecrawl", &WebServiceConfig::firecrawl},
      {"brave", &WebServiceConfig::brave},
      {"jinaReader", &WebServiceConfig::jinaReader},
      {"webCache", &WebServiceConfig::webCache},
      {"googleSearchPage", &WebServiceConfig::googleSearchPage},
      {"bingSearchPage", &WebServiceConfig::bingSearchPage},
      {"duckduckgoSearchPage", &WebServiceConfig::duckduckgoSearchPage},
  };
  std::size_t at = 0;
  // Using "<=" lets the last item, which has no comma after it, be read. Empty text gives a single
  // empty item, which is skipped.
  while (at <= text.size()) {
    auto end = text.find(',', at);
    if (end == std::string_view::npos) end = text.size();
    auto item = base::jsTrim(text.substr(at, end - at));
    at = end + 1;
    if (item.empty()) continue;
    auto eq = item.find('=');
    std::string name = eq == std::string::npos ? item : item.substr(0, eq);
    // A name with no "=" gets an empty value, which then fails every check below.
    std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
    if (auto it = bases.find(name); it != bases.end()) {
      bool http = base::startsWith(value, "http://") || base::startsWith(value, "https://");
      if (!http) throw base::Error("VELTRA_WEB_SERVICES: " + name + " needs an http(s) address");
      // jinaReader is a prefix that the page URL is appended to, so its trailing "/" must stay.
      // Every other base is a host that paths get appended to.
      if (name != "jinaReader")
        while (base::endsWith(value, "/")) value.pop_back();
      c.*(it->second) = value;
    } else if (name == "requestTimeoutMs" || name == "callBudgetMs") {
      char* stop = nullptr;
      // The number must fill the whole value and be above zero: "10abc" leaves `stop` on 'a', and
      // "0" fails the range check. Both throw.
      long long ms = std::strtoll(value.c_str(), &stop, 10);
      if (value.empty() || *stop || ms <= 0)
        throw base::Error("VELTRA_WEB_SERVICES: " + name + " needs a positive number");
      (name == "requestTimeoutMs" ? c.requestTimeoutMs : c.callBudgetMs) = ms;
    } else {
      throw base::Error("VELTRA_WEB_SERVICES: unknown name \"" + name + "\"");
    }
  }
  return c;
}

// Uses the steady clock so that changes to the wall clock cannot move a call's deadline.
std::int64_t steadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

WebCall WebCall::start(base::SignalPtr signal) {
  // With the default 27000 ms budget, a call started at steady time T must finish every request by
  // T+27000.
  return WebCall{std::move(signal), steadyNowMs() + webServiceConfig().callBudgetMs};
}

// Used when the server sends no status text. Unknown codes such as 299 give "".
std::string reasonPhrase(int status) {
  static const std::map<int, const char*> phrases = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {206, "Partial Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {418, "I'm a Teapot"},
      {422, "Unprocessable Content"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {507, "Insufficient Storage"},
      {511, "Network Authentication Required"},
  };
  auto it = phrases.find(status);
  return it == phrases.end() ? "" : it->second;
}

void checkHeaderValue(std::string_view name, std::string_view value) {
  // The explicit length of 3 puts the NUL into the set. Without it, the literal would end at the
  // embedded "\0".
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    throw base::Error("Invalid " + std::string(name) +
                      ": line breaks are not allowed in a header value");
}

base::Task<WebResponse> webFetch(WebRequest request, WebCall call) {
  // An already-aborted call sends nothing and throws its abort reason.
  if (call.signal) call.signal->throwIfAborted();
  std::int64_t left = call.deadlineMs - steadyNowMs();
  // Example: with 5000 ms left in the call, a request gets 5000 ms instead of the 8000 ms default.
  std::int64_t limit = std::min(webServiceConfig().requestTimeoutMs, left);
  std::string service = request.service.empty() ? "Web" : request.service;
  // The message is built from the limit in seconds (8000 gives "8s") and names the service, never
  // the URL.
  std::string message =
      service + " request timed out after " + base::formatNumber(limit / 1000.0) + "s";
  // A call whose budget is already spent fails at once, without touching the network.
  if (limit <= 0)
    throw base::TimeoutError(service +
                             " request not sent: the time for this call ran out (timeout)");

  platform::HttpRequest http;
  http.method = request.method;
  http.url = request.url;
  http.headers = request.headers;
  http.body = request.body;
  // The work owns the request; when the time-out wins it runs on until it sees its signal.
  std::function<base::Task<WebResponse>(base::SignalPtr)> work =
      [http](base::SignalPtr signal) -> base::Task<WebResponse> {
    // The lambda holds its own copy of the request and receives the signal from withTimeout, which
    // is how a timed-out fetch is told to stop.
    auto response = co_await platform::httpClient().fetch(http, signal);
    WebResponse out;
    out.status = response->status;
    out.statusText =
        response->statusText.empty() ? reasonPhrase(response->status) : response->statusText;
    out.contentType = response->header("content-type").value_or("");
    std::string raw;
    for (;;) {
      auto chunk = co_await response->read();
      if (!chunk) break;
      raw += *chunk;
      // Once the body passes the cap, it is cut to exactly kMaxWebBodyBytes and the rest of the
      // transfer is cancelled, not read.
      if (raw.size() > kMaxWebBodyBytes) {
        raw.resize(kMaxWebBodyBytes);
        response->cancel();
        break;
      }
    }
    // Invalid bytes are repaired here, including a multibyte character split by the cap.
    out.body = base::repairUtf8(raw);
    co_return out;
  };
  co_return co_await base::withTimeout(std::move(work), limit, message, call.signal);
}

// ---------------------------------------------------------------------------------------------
// URI encoding.

std::string encodeURIComponent(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The input is repaired to valid UTF-8 first, and then each byte is handled separately: "é"
  // becomes "%C3%A9", and a space becomes "%20".
  for (unsigned char c : base::repairUtf8(s)) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high nibble, then the low nibble, as uppercase hex.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string formEncode(std::string_view s) {
  // A literal '+' was already encoded as "%2B", so every "+" in the output stands for a space.
  return base::replaceAll(encodeURIComponent(s), "%20", "+");
}

std::optional<std::string> decodeURIComponent(std::string_view s) {
  auto hexValue = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Needs two characters after the '%': "%4" at the end of the text is malformed.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // A '+' is not turned into a space here; only percent escapes are decoded.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Escapes that decode to bytes which are not valid UTF-8, such as "%FF", are refused as a whole.
  if (!base::isValidUtf8(out)) return std::nullopt;
  return out;
}

}  // namespace veltra::tools
