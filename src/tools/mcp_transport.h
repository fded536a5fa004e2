// The two ways to reach an MCP server: a local program started as our child and spoken to over
// its standard input and output (newline-delimited JSON-RPC 2.0), and a remote endpoint reached by
// HTTP POST. Requests carry a fresh random id and are matched to their answers by it; every
// request has a limit (kMcpRequestTimeoutMs), after which it fails with "Request timed out:
// {method}" and the server is told to stop working on it ("notifications/cancelled").
//
// Core loop only. Transports are owned by shared pointers: callbacks of the child process and
// requests in flight keep them alive.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/json.h"
#include "base/runtime.h"

namespace veltra::tools {

using base::Json;
struct McpServerConfig;

inline constexpr std::int64_t kMcpRequestTimeoutMs = 30000;

struct McpTransportEvents {
  // A notification from the server (a message with a method and no id).
  std::function<void(const Json&)> onNotification;
  // The connection ended without stop() (the server's process exited).
  std::function<void()> onClose;
  // A failure reported while connected (the connection stays up).
  std::function<void(const std::string&)> onError;
};

class McpTransport {
 public:
  virtual ~McpTransport() = default;
  // Throws the start failure ("Failed to start MCP server: {message}" for stdio).
  virtual base::Task<void> start() = 0;
  // Sends a request and waits for its result. Throws "Transport not connected", "Request timed
  // out: {method}", the server's error message, "Process closed" / "Transport stopped" when the
  // connection ends first, or the signal's reason (the server is then told to cancel).
  virtual base::Task<Json> request(std::string method, Json params,
                                   base::SignalPtr signal = nullptr) = 0;
  // Sends a notification without waiting; dropped with a warning when not connected.
  virtual void notify(std::string method, Json params) = 0;
  // Ends the connection (kills a stdio server's process group); pending requests fail with
  // "Transport stopped"; the events are forgotten. Idempotent.
  virtual void stop() = 0;
  virtual bool connected() const = 0;
  // The last lines the server wrote to its error output (stdio; empty otherwise).
  virtual std::string stderrTail() const { return {}; }
  // The child's pid while it runs (stdio; 0 otherwise).
  virtual int pid() const { return 0; }

  void setEvents(McpTransportEvents events) { events_ = std::move(events); }
  void setRequestTimeoutMs(std::int64_t ms) { timeoutMs_ = ms; }
  std::int64_t requestTimeoutMs() const { return timeoutMs_; }

 protected:
  McpTransportEvents events_;
  std::int64_t timeoutMs_ = kMcpRequestTimeoutMs;
};

using McpTransportPtr = std::shared_ptr<McpTransport>;

// The transport of a configuration. Throws "Command is required for stdio transport", "URL is
// required for HTTP transport", "WebSocket transport not yet implemented" or "Unknown transport
// type: {type}".
McpTransportPtr createMcpTransport(const McpServerConfig& config);

McpTransportPtr createStdioTransport(const McpServerConfig& config);
McpTransportPtr createHttpTransport(const McpServerConfig& config);

}  // namespace veltra::tools
