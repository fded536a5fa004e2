// MCPServerManager: the one object that holds the connected MCP servers, reports their state,
// exposes their tools to the registry under "mcp_{server id}_{tool}" names and executes calls to
// them.
//
// Core loop only. The manager owns its clients; a stdio server's process lives until it is
// disconnected, exits, or the manager is destroyed (which kills it).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/runtime.h"
#include "tools/mcp_client.h"
#include "tools/mcp_config.h"
#include "tools/registry.h"

namespace veltra::tools {

using base::Json;

// What the settings view shows of a server (fields set by the manager; partial updates).
struct McpServerState {
  std::string id;
  std::string status = "disconnected";  // "disconnected", "connecting", "connected", "error"
  std::vector<std::string> tools;
  std::optional<std::int64_t> connectedAt;
  std::optional<std::string> error;
};
Json toJson(const McpServerState& s);

struct McpManagerEvent {
  std::string type;  // server_connecting, server_connected, server_error, server_disconnected,
                     // tools_changed
  std::string serverId;
  Json tools = nullptr;  // server_connected, tools_changed
  std::string error;     // server_error
};
Json toJson(const McpManagerEvent& e);

class MCPServerManager : public McpToolSource {
 public:
  using StateCallback = std::function<void(const std::string& id, const Json& partialState)>;
  using Listener = std::function<void(const McpManagerEvent&)>;

  MCPServerManager();
  ~MCPServerManager() override;

  void setStateCallback(StateCallback cb) { stateCallback_ = std::move(cb); }
  // Returns an id for removeListener.
  int addListener(Listener l);
  void removeListener(int id);

  // Connects and lists the tools. A server already connected is left alone; a connect while the
  // same server is connecting waits for that one (no second process). Throws the connection error.
  base::Task<void> connect(McpServerConfig config);
  base::Task<void> disconnect(std::string id);
  base::Task<void> disconnectAll();
  // The same at once (a stdio server's process group is killed before this returns).
  void disconnectAllNow();
  // Fails with "Server {id} is not connected".
  base::Task<Json> refreshTools(std::string id);
  // Connects every configuration with `enabled` and `autoConnect`, in parallel; failures are
  // logged ("Failed to connect to MCP server {name}:").
  base::Task<void> connectEnabledServers(std::vector<McpServerConfig> configs);

  std::string getStatus(const std::string& id) const;
  bool isConnected(const std::string& id) const;
  Json getServerTools(const std::string& id) const;
  std::map<std::string, Json> getAllMCPTools() const;
  std::vector<AgentTool> getInternalTools();
  std::optional<Json> getServerInfo(const std::string& id) const;
  std::optional<Json> getServerCapabilities(const std::string& id) const;
  std::vector<std::string> getConnectedServerIds() const;
  // The last state set for a server ("disconnected" when unknown).
  McpServerState getState(const std::string& id) const;
  // The child's pid of a connected stdio server (0 otherwise).
  int serverPid(const std::string& id) const;

  // McpToolSource (the registry).
  Json getOpenAITools() override;
  std::vector<std::string> getToolNames() override;
  base::Task<ToolResult> executeTool(std::string name, Json args,
                                     ToolExecutionContext ctx) override;

  // Request limit of every server, connected or to come (tests shorten it).
  void setRequestTimeoutMs(std::int64_t ms);

 private:
  struct Connected {
    McpServerConfig config;
    McpClientPtr client;
    Json tools = Json::array();
  };

  base::Task<void> doConnect(McpServerConfig config);
  void handleDisconnect(const std::string& id);
  void disconnectNow(const std::string& id);
  void setState(const std::string& id, const Json& partial);
  void emit(const McpManagerEvent& e);
  Connected* find(const std::string& id);
  const Connected* find(const std::string& id) const;

  StateCallback stateCallback_;
  std::map<int, Listener> listeners_;
  int nextListener_ = 1;
  std::vector<Connected> servers_;  // in connection order
  std::map<std::string, base::Promise<void>> connecting_;
  std::map<std::string, McpServerState> states_;
  std::int64_t requestTimeoutMs_ = kMcpRequestTimeoutMs;
  // Guards callbacks that outlive the manager.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The process-wide manager, created on first use and installed as the registry's MCP source.
MCPServerManager& getMCPServerManager();

}  // namespace veltra::tools
