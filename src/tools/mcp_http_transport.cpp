// The HTTP transport: every request is one POST of a JSON-RPC message; the answer is its JSON body
// (an answer sent as a server-sent event stream is read for the message with our id).
#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/http.h"
#include "tools/mcp_config.h"
#include "tools/mcp_framing.h"
#include "tools/mcp_transport.h"

namespace veltra::tools {

namespace {

// The JSON-RPC message answering `idKey` in an event-stream body.
std::optional<Json> mcpHttpFindInEventStream(const std::string& body, const std::string& idKey) {
  // data collects the data: lines of one event. A blank line ends the event and flush parses it,
  // keeping it only when it is a response to idKey, so notifications and other responses in the
  // stream are skipped.
  std::string data;
  auto flush = [&]() -> std::optional<Json> {
    if (data.empty()) return std::nullopt;
    auto in = parseMcpLine(data);
    data.clear();
    if (in.kind == McpMessageKind::Response && in.idKey == idKey) return in.message;
    return std::nullopt;
  };
  std::size_t start = 0;
  // The <= bound reads a last line that has no newline, and the flush after the loop handles a
  // final event not followed by a blank line.
  while (start <= body.size()) {
    auto nl = body.find('\n', start);
    if (nl == std::string::npos) nl = body.size();
    std::string line = body.substr(start, nl - start);
    start = nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      if (auto m = flush()) return m;
    } else if (base::startsWith(line, "data:")) {
      // One space after "data:" is dropped. Several data: lines of one event are joined with "\n"
      // before parsing.
      std::string part = line.substr(5);
      if (!part.empty() && part[0] == ' ') part.erase(0, 1);
      data += (data.empty() ? "" : "\n") + part;
    }
  }
  return flush();
}

class HttpTransport : public McpTransport, public std::enable_shared_from_this<HttpTransport> {
 public:
  explicit HttpTransport(const McpServerConfig& c) : id_(c.id), url_(c.url), headers_(c.headers) {}

  // Starting sends nothing. It marks the transport connected and draws a new client session id,
  // sent as X-Session-ID with each POST.
  base::Task<void> start() override {
    connected_ = true;
    sessionId_ = base::generateId();
    co_return;
  }

  base::Task<Json> request(std::string method, Json params, base::SignalPtr signal) override {
    if (!connected_) throw base::Error("Transport not connected");
    auto self = shared_from_this();
    // A fresh id per request serves as the JSON-RPC id and as the key for finding the answer in an
    // event-stream body.
    std::string id = base::generateId();
    Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) message["params"] = std::move(params);
    platform::HttpRequest req = buildPost(message);
    std::function<base::Task<Json>(base::SignalPtr)> run =
        [self, req, id](base::SignalPtr s) -> base::Task<Json> {
      auto res = co_await platform::httpClient().fetch(req, s);
      if (!res->ok())
        throw base::Error("HTTP error: " + std::to_string(res->status) + " " + res->statusText);
      // A non-empty mcp-session-id header replaces the stored server session, which later POSTs
      // send back as Mcp-Session-Id.
      if (auto sid = res->header("mcp-session-id"); sid && !sid->empty())
        self->serverSession_ = *sid;
      std::string body = co_await res->text();
      std::string type = base::asciiLower(res->header("content-type").value_or(""));
      std::optional<Json> answer;
      // The content type decides parsing: an event-stream body is searched for our id, and
      // anything else is parsed as a single JSON value.
      if (type.find("text/event-stream") != std::string::npos)
        answer = mcpHttpFindInEventStream(body, id);
      else
        answer = base::jsonParse(body);
      if (!answer || !answer->is_object()) throw base::Error("Invalid response from MCP server");
      auto err = answer->find("error");
      // A non-null error becomes an exception carrying its message, or "Unknown error" when the
      // message is missing or empty. An answer without a result yields null.
      if (err != answer->end() && !err->is_null()) {
        std::string m = err->is_object() ? base::getString(*err, "message").value_or("") : "";
        throw base::Error(m.empty() ? "Unknown error" : m);
      }
      co_return answer->value("result", Json(nullptr));
    };
    // The whole round trip, including reading the body, runs under timeoutMs_ and the caller's
    // signal.
    co_return co_await base::withTimeout<Json>(std::move(run), timeoutMs_,
                                               "Request timed out: " + method, signal);
  }

  void notify(std::string method, Json params) override {
    if (!connected_) {
      base::logWarn("[MCP] " + id_ + ": not connected; notification dropped: " + method);
      return;
    }
    Json message = {{"jsonrpc", "2.0"}, {"method", method}};
    if (!params.is_null()) message["params"] = std::move(params);
    auto req = buildPost(message);
    std::string id = id_;
    std::int64_t ms = timeoutMs_;
    // The detached coroutine receives copies of the request, the id and the timeout rather than
    // this, so it does not keep the transport alive. Failures and non-2xx statuses are only
    // logged, never thrown to the caller.
    base::detach(
        [](platform::HttpRequest req, std::string id, std::int64_t ms) -> base::Task<void> {
          try {
            std::function<base::Task<int>(base::SignalPtr)> send =
                [req](base::SignalPtr s) -> base::Task<int> {
              auto res = co_await platform::httpClient().fetch(req, s);
              // The body is read and discarded before the status is returned.
              co_await res->text();
              co_return res->status;
            };
            int status =
                co_await base::withTimeout<int>(std::move(send), ms, "Notification timed out");
            if (status < 200 || status >= 300)
              base::logWarn("[MCP] " + id + ": notification refused with HTTP " +
                            std::to_string(status));
          } catch (const std::exception& e) {
            base::logWarn("[MCP] " + id + ": notification failed: " + e.what());
          }
        }(std::move(req), std::move(id), ms),
        "MCP notification");
  }

  // Both session ids are cleared, so a later start begins without the server's earlier session.
  // Resetting events_ drops the callbacks the client installed.
  void stop() override {
    connected_ = false;
    sessionId_.clear();
    serverSession_.clear();
    events_ = {};
  }

  bool connected() const override { return connected_; }

 private:
  platform::HttpRequest buildPost(const Json& message) const {
    platform::HttpRequest req;
    req.method = "POST";
    req.url = url_;
    req.headers = {{"Content-Type", "application/json"},
                   {"Accept", "application/json, text/event-stream"},
                   {"X-Session-ID", sessionId_}};
    // Mcp-Session-Id is added only once the server has assigned one. Configured headers are
    // appended last, after the built-in ones.
    if (!serverSession_.empty()) req.headers.emplace_back("Mcp-Session-Id", serverSession_);
    for (auto& [k, v] : headers_) req.headers.emplace_back(k, v);
    req.body = base::jsonStringify(message);
    return req;
  }

  std::string id_;
  std::string url_;
  std::map<std::string, std::string> headers_;
  bool connected_ = false;
  std::string sessionId_;
  std::string serverSession_;  // the session the server assigned, when it does
};

}  // namespace

McpTransportPtr createHttpTransport(const McpServerConfig& config) {
  return std::make_shared<HttpTransport>(config);
}

}  // namespace veltra::tools
