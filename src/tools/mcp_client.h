// The MCP protocol client of one server: the initialisation handshake, paged listings of tools,
// resources and prompts, tool calls and resource reads over a transport.
//
// Core loop only. Any call before the handshake has completed fails with "MCP client is not
// connected".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/runtime.h"
#include "tools/mcp_transport.h"

namespace veltra::tools {

using base::Json;

class McpClient : public std::enable_shared_from_this<McpClient> {
 public:
  explicit McpClient(McpTransportPtr transport);
  ~McpClient();

  // Starts the transport, sends "initialize" and, once answered, "notifications/initialized".
  // On failure the transport is stopped and the error rethrown; a server whose process exited
  // meanwhile has the last lines of its error output added to the message.
  base::Task<void> connect();
  // Stops a connected transport and forgets the handshake's values.
  void disconnect();
  bool isConnected() const;
  std::optional<Json> getCapabilities() const { return capabilities_; }
  std::optional<Json> getServerInfo() const { return serverInfo_; }

  // One page: { tools, nextCursor? }.
  base::Task<Json> listTools(std::optional<std::string> cursor = std::nullopt);
  // Every page, while the answer has a nextCursor.
  base::Task<Json> getAllTools();
  // "tools/call" with { name, arguments }: the server's answer as it is.
  base::Task<Json> callTool(std::string name, Json arguments, base::SignalPtr signal = nullptr);
  base::Task<Json> listResources(std::optional<std::string> cursor = std::nullopt);
  base::Task<Json> getAllResources();
  base::Task<Json> readResource(std::string uri);
  base::Task<Json> listPrompts(std::optional<std::string> cursor = std::nullopt);
  base::Task<Json> getAllPrompts();

  // Called when the connection ends by itself (the server's process exited).
  std::function<void()> onClose;
  // Errors the transport reports while connected.
  std::function<void(const std::string&)> onError;
  // Notifications from the server.
  std::function<void(const Json&)> onNotification;

  McpTransport& transport() { return *transport_; }

 private:
  void requireConnected() const;
  base::Task<Json> listPage(std::string method, std::optional<std::string> cursor);
  base::Task<Json> listAll(std::string method, std::string field);

  McpTransportPtr transport_;
  bool initialized_ = false;
  std::optional<Json> capabilities_;
  std::optional<Json> serverInfo_;
};

using McpClientPtr = std::shared_ptr<McpClient>;

}  // namespace veltra::tools
