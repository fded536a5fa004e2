// The stdio transport: the server is our child (argument list, its own process group), requests
// and answers are lines of JSON on its standard input and output.
#include <nlohmann/json.hpp>

#include <deque>
#include <map>

#include "base/errors.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/process.h"
#include "tools/mcp_config.h"
#include "tools/mcp_framing.h"
#include "tools/mcp_transport.h"

namespace veltra::tools {

namespace {

// Lines of the server's error output kept for failure messages.
constexpr std::size_t kStdioStderrLines = 12;
// Each kept or logged stderr line is cut to this many UTF-16 units.
constexpr std::size_t kStdioStderrLineMax = 500;

// Owns the child process and the table of requests waiting for an answer, keyed by generated id.
// Process callbacks hold a weak pointer, so output that arrives after destruction is dropped,
// while detached writes hold a shared pointer until they finish.
class StdioTransport : public McpTransport, public std::enable_shared_from_this<StdioTransport> {
 public:
  explicit StdioTransport(const McpServerConfig& c)
      : id_(c.id), command_(c.command), args_(c.args), env_(c.env) {}
  ~StdioTransport() override {
    if (process_) process_->kill();
  }

  base::Task<void> start() override;
  base::Task<Json> request(std::string method, Json params, base::SignalPtr signal) override;
  void notify(std::string method, Json params) override;
  void stop() override;
  bool connected() const override { return connected_; }
  std::string stderrTail() const override;
  // 0 after the process exits or stop runs, since both clear connected_.
  int pid() const override { return connected_ && process_ ? process_->pid() : 0; }

 private:
  struct Pending {
    std::string method;
    base::Promise<Json> promise;
  };

  void onOutput(platform::OutputStream stream, const std::string& text);
  void onStderr(const std::string& text);
  void onExit();
  void handleLine(const std::string& line);
  void answerServerRequest(const McpIncoming& in);
  void failPending(const std::string& message);
  // Writes one message as a line; throws when the write fails.
  base::Task<void> writeMessage(Json message);
  void cancelAtServer(const std::string& id, const std::string& reason);

  std::string id_;
  std::string command_;
  std::vector<std::string> args_;
  std::map<std::string, std::string> env_;
  std::shared_ptr<platform::Process> process_;
  bool connected_ = false;
  McpLineFramer framer_;
  std::string stderrPartial_;
  std::deque<std::string> stderrLines_;
  // Keyed by the id string sent in each request, which handleLine matches against in.idKey.
  std::map<std::string, Pending> pending_;
};

base::Task<void> StdioTransport::start() {
  // A second start on a running transport does nothing.
  if (connected_) co_return;
  platform::SpawnOptions o;
  o.argv.push_back(command_);
  o.argv.insert(o.argv.end(), args_.begin(), args_.end());
  // Laid over our own environment, so PATH, HOME and the like stay what the user has.
  o.env = env_;
  o.pipeStdin = true;
  // Requires that the transport is owned by a shared_ptr, as createStdioTransport makes it.
  std::weak_ptr<StdioTransport> weak = weak_from_this();
  platform::ProcessCallbacks cb;
  cb.onOutput = [weak](platform::OutputStream s, const std::string& text) {
    if (auto self = weak.lock()) self->onOutput(s, text);
  };
  cb.onExit = [weak](const platform::ProcessExit&) {
    if (auto self = weak.lock()) self->onExit();
  };
  auto proc = platform::processLauncher().spawn(o, std::move(cb));
  // pid 0 means the spawn failed; the exit record is awaited to obtain the launcher's reason.
  if (proc->pid() == 0) {
    auto exit = co_await proc->wait();
    std::string why = exit.spawnError.empty() ? "Unknown error" : exit.spawnError;
    throw base::Error("Failed to start MCP server: " + why);
  }
  process_ = std::move(proc);
  connected_ = true;
}

void StdioTransport::onOutput(platform::OutputStream stream, const std::string& text) {
  if (stream == platform::OutputStream::Stderr) return onStderr(text);
  // framer_ buffers incomplete stdout and returns only whole lines, so a message split across
  // chunks is parsed once it is complete.
  for (auto& line : framer_.push(text)) handleLine(line);
}

void StdioTransport::onStderr(const std::string& text) {
  // Lines can span chunks: each finished line is trimmed at the end, blank lines are dropped, and
  // the rest are cut, logged and kept in a window of the last kStdioStderrLines.
  stderrPartial_ += text;
  std::size_t start = 0;
  for (;;) {
    auto nl = stderrPartial_.find('\n', start);
    if (nl == std::string::npos) break;
    std::string line = base::jsTrimEnd(stderrPartial_.substr(start, nl - start));
    start = nl + 1;
    if (line.empty()) continue;
    line = base::utf16Prefix(line, kStdioStderrLineMax);
    base::logWarn("[MCP] " + id_ + ": " + line);
    stderrLines_.push_back(std::move(line));
    if (stderrLines_.size() > kStdioStderrLines) stderrLines_.pop_front();
  }
  // Finished lines are removed in one erase after the loop, and the unfinished tail waits for the
  // next chunk.
  stderrPartial_.erase(0, start);
  // A line that never ends is still kept within bounds.
  if (stderrPartial_.size() > 64 * kStdioStderrLineMax)
    stderrPartial_ = base::utf16Suffix(stderrPartial_, kStdioStderrLineMax);
}

std::string StdioTransport::stderrTail() const {
  std::string out;
  // Kept lines joined by newlines, followed by the trimmed unfinished tail, also cut to the line
  // limit.
  for (auto& l : stderrLines_) out += (out.empty() ? "" : "\n") + l;
  std::string rest = base::jsTrim(stderrPartial_);
  if (!rest.empty())
    out += (out.empty() ? "" : "\n") + base::utf16Prefix(rest, kStdioStderrLineMax);
  return out;
}

void StdioTransport::onExit() {
  if (!connected_) return;
  connected_ = false;
  // Keeps the transport alive through onClose, which may release the last other owner.
  auto self = shared_from_this();
  failPending("Process closed");
  if (events_.onClose) events_.onClose();
}

void StdioTransport::failPending(const std::string& message) {
  // Moved out first, so a rejection handler that starts a new request adds to an empty map instead
  // of the one being walked.
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [id, p] : pending) p.promise.reject(std::make_exception_ptr(base::Error(message)));
}

void StdioTransport::handleLine(const std::string& line) {
  McpIncoming in = parseMcpLine(line);
  switch (in.kind) {
    case McpMessageKind::Response: {
      auto it = pending_.find(in.idKey);
      if (it == pending_.end()) return;  // late answer to a request that timed out
      auto promise = it->second.promise;
      pending_.erase(it);
      auto err = in.message.find("error");
      // A null error counts as success. An error that is not an object, or that has no message, is
      // rejected as "Unknown error".
      if (err != in.message.end() && !err->is_null()) {
        std::string message =
            err->is_object() ? base::getString(*err, "message").value_or("") : std::string();
        promise.reject(
            std::make_exception_ptr(base::Error(message.empty() ? "Unknown error" : message)));
      } else {
        // An answer without result resolves with null.
        promise.resolve(in.message.value("result", Json(nullptr)));
      }
      return;
    }
    case McpMessageKind::Request:
      return answerServerRequest(in);
    case McpMessageKind::Notification:
      if (events_.onNotification) events_.onNotification(in.message);
      return;
    case McpMessageKind::Invalid:
      base::logWarn("[MCP] " + id_ + ": skipped a line that is not a JSON-RPC message: " +
                    base::utf16Prefix(line, 200));
      return;
  }
}

void StdioTransport::answerServerRequest(const McpIncoming& in) {
  // ping and roots/list get fixed answers, with no roots offered; every other server request gets
  // the JSON-RPC error -32601.
  const std::string method = in.message["method"].get<std::string>();
  Json answer = {{"jsonrpc", "2.0"}, {"id", in.message["id"]}};
  if (method == "ping")
    answer["result"] = Json::object();
  else if (method == "roots/list")
    answer["result"] = {{"roots", Json::array()}};
  else
    answer["error"] = {{"code", -32601}, {"message", "Method not found: " + method}};
  // Written detached so parsing output never waits on stdin; the shared pointer keeps the
  // transport alive until the write ends.
  base::detach(
      [](std::shared_ptr<StdioTransport> self, Json answer) -> base::Task<void> {
        try {
          co_await self->writeMessage(std::move(answer));
        } catch (const std::exception& e) {
          base::logWarn("[MCP] " + self->id_ + ": could not answer the server: " + e.what());
        }
      }(shared_from_this(), std::move(answer)),
      "MCP answer");
}

base::Task<void> StdioTransport::writeMessage(Json message) {
  if (!connected_ || !process_) throw base::Error("Transport not connected");
  auto proc = process_;
  co_await proc->writeStdin(base::jsonStringify(message) + "\n");
}

void StdioTransport::cancelAtServer(const std::string& id, const std::string& reason) {
  notify("notifications/cancelled", {{"requestId", id}, {"reason", reason}});
}

base::Task<Json> StdioTransport::request(std::string method, Json params, base::SignalPtr signal) {
  if (!connected_) throw base::Error("Transport not connected");
  if (signal) signal->throwIfAborted();
  auto self = shared_from_this();
  std::string id = base::generateId();
  base::Promise<Json> promise;
  // Registered before the write, so an answer that arrives while the write is still awaited finds
  // its entry.
  pending_.emplace(id, Pending{method, promise});
  Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) message["params"] = std::move(params);
  try {
    co_await writeMessage(std::move(message));
  } catch (...) {
    // A failed write removes the entry, so no timer or answer later looks for it.
    pending_.erase(id);
    throw;
  }
  // The server may not cancel its initialisation; everything else it is told to drop.
  bool cancellable = method != "initialize";
  std::weak_ptr<StdioTransport> weak = self;
  auto timer =
      std::make_shared<asio::steady_timer>(base::coreLoop(), std::chrono::milliseconds(timeoutMs_));
  timer->async_wait([weak, id, method, cancellable](const asio::error_code& ec) {
    auto t = weak.lock();
    // ec is set when Cleanup cancels the timer after an answer.
    if (ec || !t) return;
    auto it = t->pending_.find(id);
    // A missing entry means the answer or an abort settled the request first.
    if (it == t->pending_.end()) return;
    auto p = it->second.promise;
    t->pending_.erase(it);
    p.reject(std::make_exception_ptr(base::TimeoutError("Request timed out: " + method)));
    // Tells the server to drop the work; initialize is excepted, as above.
    if (cancellable) t->cancelAtServer(id, "Request timed out");
  });
  base::AbortSignal::ListenerId listener = 0;
  if (signal)
    listener = signal->onAbort([weak, id, signal, cancellable] {
      auto t = weak.lock();
      if (!t) return;
      auto it = t->pending_.find(id);
      if (it == t->pending_.end()) return;
      auto p = it->second.promise;
      t->pending_.erase(it);
      p.reject(signal->reason());
      if (cancellable) t->cancelAtServer(id, signal->reasonMessage());
    });
  // Its destructor runs however the coroutine ends, including the rejection thrown from
  // promise.get, so the timer and the abort listener go away with the request.
  struct Cleanup {
    std::shared_ptr<asio::steady_timer> timer;
    base::SignalPtr signal;
    base::AbortSignal::ListenerId listener;
    ~Cleanup() {
      timer->cancel();
      // listener is 0 when no signal was given.
      if (signal && listener) signal->removeListener(listener);
    }
  } cleanup{timer, signal, listener};
  co_return co_await promise.get();
}

void StdioTransport::notify(std::string method, Json params) {
  if (!connected_) {
    base::logWarn("[MCP] " + id_ + ": not connected; notification dropped: " + method);
    return;
  }
  Json message = {{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) message["params"] = std::move(params);
  base::detach(
      [](std::shared_ptr<StdioTransport> self, Json message) -> base::Task<void> {
        try {
          co_await self->writeMessage(std::move(message));
        } catch (const std::exception& e) {
          base::logWarn("[MCP] " + self->id_ + ": notification not sent: " + e.what());
        }
      }(shared_from_this(), std::move(message)),
      "MCP notification");
}

// Kills the child, rejects every waiting request with "Transport stopped" and empties events_, so
// no close or notification callback runs afterwards. Since connected_ is already false, a later
// onExit returns early.
void StdioTransport::stop() {
  if (process_) process_->kill();
  connected_ = false;
  failPending("Transport stopped");
  events_ = {};
}

}  // namespace

McpTransportPtr createStdioTransport(const McpServerConfig& config) {
  return std::make_shared<StdioTransport>(config);
}

McpTransportPtr createMcpTransport(const McpServerConfig& config) {
  // "stdio" needs a command and "http" a URL; the checks run before any transport is built.
  if (config.type == "stdio") {
    if (config.command.empty()) throw base::Error("Command is required for stdio transport");
    return createStdioTransport(config);
  }
  if (config.type == "http") {
    if (config.url.empty()) throw base::Error("URL is required for HTTP transport");
    return createHttpTransport(config);
  }
  if (config.type == "websocket") throw base::Error("WebSocket transport not yet implemented");
  throw base::Error("Unknown transport type: " + config.type);
}

}  // namespace veltra::tools
