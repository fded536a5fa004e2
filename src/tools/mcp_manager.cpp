/*
 * Keeps the connected MCP servers in connection order, a display state per server and a set of
 * event listeners, and turns each server's tools into registry tools. connect lets only one
 * attempt per id run at a time through connecting_. doConnect builds the transport and client,
 * lists the tools, wires the close, error and tool-list callbacks, and only then records the
 * server in servers_. Every state change goes through setState, which merges partial JSON into
 * states_ and forwards it to the state callback, while emit tells the listeners. Tool calls arrive
 * by exposed name, are split back into server id and tool name, and go to that server's client.
 */
#include "tools/mcp_manager.h"

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "base/log.h"
#include "base/time_format.h"
#include "tools/mcp_schema.h"

namespace veltra::tools {

// connectedAt and error are written only when set, so a server without them is serialised without
// those keys.
Json toJson(const McpServerState& s) {
  Json j = {{"id", s.id}, {"status", s.status}, {"tools", s.tools}};
  if (s.connectedAt) j["connectedAt"] = *s.connectedAt;
  if (s.error) j["error"] = *s.error;
  return j;
}

Json toJson(const McpManagerEvent& e) {
  Json j = {{"type", e.type}, {"serverId", e.serverId}};
  // tools stays null unless the event carried a list, which doConnect and refreshTools set for
  // server_connected and tools_changed.
  if (!e.tools.is_null()) j["tools"] = e.tools;
  // The key depends on the type, not the text, so a server_error with an empty message still
  // carries "error": "".
  if (e.type == "server_error") j["error"] = e.error;
  return j;
}

namespace {
// Entries for which getString yields no name are skipped, so the result can be shorter than the
// tool list.
std::vector<std::string> mcpManagerToolNames(const Json& tools) {
  std::vector<std::string> out;
  for (auto& t : tools)
    if (auto n = base::getString(t, "name")) out.push_back(*n);
  return out;
}
}  // namespace

MCPServerManager::MCPServerManager() = default;

MCPServerManager::~MCPServerManager() {
  *alive_ = false;
  for (auto& s : servers_) s.client->disconnect();
}

int MCPServerManager::addListener(Listener l) {
  // Ids start at 1 and only grow, so a removed id is not handed out again.
  int id = nextListener_++;
  listeners_[id] = std::move(l);
  return id;
}

void MCPServerManager::removeListener(int id) {
  listeners_.erase(id);
}

void MCPServerManager::emit(const McpManagerEvent& e) {
  // Listeners are called on a copy, so one that adds or removes listeners during the event cannot
  // break the loop; a listener removed mid-event still gets this event.
  auto copy = listeners_;
  for (auto& [id, l] : copy) {
    try {
      l(e);
    } catch (const std::exception& ex) {
      base::logWarn(std::string("[MCP] listener failed: ") + ex.what());
    }
  }
}

// Merges a partial update in which only the keys present change. A tools value that is not an
// array empties the list, and a connectedAt that is not a number or an error that is not a string
// clears that field. For example {"status":"connected","error":null} sets the status and clears
// the error, and leaves tools and connectedAt as they were.
void MCPServerManager::setState(const std::string& id, const Json& partial) {
  // operator[] creates the entry on the first update, so getState knows every server that was ever
  // touched.
  auto& s = states_[id];
  s.id = id;
  if (auto v = base::getString(partial, "status")) s.status = *v;
  if (partial.contains("tools"))
    s.tools = partial["tools"].is_array() ? partial["tools"].get<std::vector<std::string>>()
                                          : std::vector<std::string>{};
  if (partial.contains("connectedAt"))
    s.connectedAt = partial["connectedAt"].is_number()
                        ? std::optional<std::int64_t>(partial["connectedAt"].get<std::int64_t>())
                        : std::nullopt;
  if (partial.contains("error"))
    s.error = partial["error"].is_string() ? base::getString(partial, "error") : std::nullopt;
  // The callback receives the partial, not the merged state.
  if (stateCallback_) stateCallback_(id, partial);
}

// Linear search in connection order. The pointer is valid only until servers_ changes, which is
// why callers look it up again after an await.
MCPServerManager::Connected* MCPServerManager::find(const std::string& id) {
  for (auto& s : servers_)
    if (s.config.id == id) return &s;
  return nullptr;
}
const MCPServerManager::Connected* MCPServerManager::find(const std::string& id) const {
  for (auto& s : servers_)
    if (s.config.id == id) return &s;
  return nullptr;
}

base::Task<void> MCPServerManager::connect(McpServerConfig config) {
  const std::string id = config.id;
  if (find(id)) {
    base::logWarn("[MCP] Server " + id + " is already connected");
    co_return;
  }
  if (auto it = connecting_.find(id); it != connecting_.end()) {
    // One process per server: the second caller shares the first one's outcome.
    auto pending = it->second;
    co_await pending.get();
    co_return;
  }
  // Registered before doConnect first suspends, so a connect for the same id that arrives during
  // the attempt joins it.
  base::Promise<void> mine;
  connecting_.emplace(id, mine);
  std::exception_ptr failure;
  try {
    co_await doConnect(std::move(config));
  } catch (...) {
    failure = std::current_exception();
  }
  // Erased before settling, so waiters woken by the promise, or a retry they start, find no stale
  // connecting entry.
  connecting_.erase(id);
  if (failure) {
    // Every waiter gets the same exception, and the first caller gets it rethrown.
    mine.reject(failure);
    std::rethrow_exception(failure);
  }
  mine.resolve();
}

void MCPServerManager::setRequestTimeoutMs(std::int64_t ms) {
  requestTimeoutMs_ = ms;
  // Stored for later connections and also applied to each live transport.
  for (auto& s : servers_) s.client->transport().setRequestTimeoutMs(ms);
}

base::Task<void> MCPServerManager::doConnect(McpServerConfig config) {
  const std::string id = config.id;
  emit({"server_connecting", id});
  setState(id, {{"status", "connecting"}});
  McpClientPtr client;
  std::string failure;
  try {
    // Throws for a missing command or URL or an unsupported type; the catch below turns that into
    // an error state.
    auto transport = createMcpTransport(config);
    transport->setRequestTimeoutMs(requestTimeoutMs_);
    client = std::make_shared<McpClient>(transport);
    co_await client->connect();
    Json tools = co_await client->getAllTools();
    // The callbacks capture a raw this guarded by a weak copy of alive_. They act only while the
    // manager exists and its destructor has not begun.
    std::weak_ptr<bool> alive = alive_;
    client->onClose = [this, alive, id] {
      if (alive.lock() && *alive.lock()) handleDisconnect(id);
    };
    client->onError = [this, alive, id](const std::string& message) {
      if (!alive.lock() || !*alive.lock()) return;
      setState(id, {{"status", "error"}, {"error", message}});
      McpManagerEvent e{"server_error", id};
      e.error = message;
      emit(e);
    };
    client->onNotification = [this, alive, id](const Json& m) {
      if (!alive.lock() || !*alive.lock()) return;
      // Only the tools list_changed notification is handled; every other notification is ignored.
      if (m.value("method", "") != "notifications/tools/list_changed") return;
      // The refresh is detached, so the handler returns at once. Its failures, such as the server
      // disconnecting meanwhile, are logged instead of propagated.
      base::detach(
          [](MCPServerManager* self, std::shared_ptr<bool> alive,
             std::string id) -> base::Task<void> {
            try {
              if (*alive) co_await self->refreshTools(id);
            } catch (const std::exception& e) {
              base::logWarn("[MCP] Refreshing the tools of " + id + " failed: " + e.what());
            }
          }(this, alive.lock(), id),
          "MCP tool refresh");
    };
    // Recorded only after connecting, listing and wiring succeeded, so find never sees a
    // half-set-up server.
    servers_.push_back({config, client, tools});
    auto names = mcpManagerToolNames(tools);
    // error null clears a message left by an earlier failed attempt.
    setState(id, {{"status", "connected"},
                  {"tools", names},
                  {"connectedAt", base::nowMs()},
                  {"error", nullptr}});
    McpManagerEvent e{"server_connected", id};
    e.tools = tools;
    emit(e);
    co_return;
  } catch (const std::exception& e) {
    // An exception with an empty message becomes "Connection failed".
    failure = *e.what() ? e.what() : "Connection failed";
  }
  // A client created before the failure is disconnected here, because it never reached servers_.
  if (client) client->disconnect();
  setState(id, {{"status", "error"}, {"error", failure}});
  McpManagerEvent e{"server_error", id};
  e.error = failure;
  emit(e);
  // Rethrown as base::Error carrying only the message, so the original exception type is not kept.
  throw base::Error(failure);
}

void MCPServerManager::handleDisconnect(const std::string& id) {
  // Removes the id from servers_ and then resets all four state fields. An id that is not in
  // servers_ is still reported as disconnected.
  std::erase_if(servers_, [&](const Connected& s) { return s.config.id == id; });
  setState(id, {{"status", "disconnected"},
                {"tools", Json::array()},
                {"connectedAt", nullptr},
                {"error", nullptr}});
  emit({"server_disconnected", id});
}

void MCPServerManager::disconnectNow(const std::string& id) {
  auto* s = find(id);
  if (!s) return;
  // A copy of the client's shared pointer, so the client stays alive while disconnecting, apart
  // from the servers_ entry s points into.
  auto client = s->client;
  try {
    client->disconnect();
  } catch (const std::exception& e) {
    base::logWarn("[MCP] Disconnecting " + id + " failed: " + e.what());
  }
  // Runs even when disconnect threw, so the server leaves servers_ either way.
  handleDisconnect(id);
}

base::Task<void> MCPServerManager::disconnect(std::string id) {
  disconnectNow(id);
  co_return;
}

base::Task<void> MCPServerManager::disconnectAll() {
  disconnectAllNow();
  co_return;
}

void MCPServerManager::disconnectAllNow() {
  // Iterates over a copy of the ids, because each disconnectNow erases from servers_.
  for (auto& id : getConnectedServerIds()) {
    try {
      disconnectNow(id);
    } catch (...) {
    }
  }
}

base::Task<Json> MCPServerManager::refreshTools(std::string id) {
  auto* s = find(id);
  if (!s) throw base::Error("Server " + id + " is not connected");
  // Holds the client across the await, during which the servers_ entry may be erased.
  auto client = s->client;
  Json tools = co_await client->getAllTools();
  // servers_ may have changed during the await, so the entry is looked up again. A server that
  // disconnected meanwhile makes the refresh fail rather than writing through a stale pointer.
  s = find(id);
  if (!s) throw base::Error("Server " + id + " is not connected");
  s->tools = tools;
  setState(id, {{"tools", mcpManagerToolNames(tools)}});
  McpManagerEvent e{"tools_changed", id};
  e.tools = tools;
  emit(e);
  co_return tools;
}

base::Task<void> MCPServerManager::connectEnabledServers(std::vector<McpServerConfig> configs) {
  std::vector<base::Task<void>> tasks;
  for (auto& c : configs) {
    if (!c.enabled || !c.autoConnect) continue;
    // Each attempt is wrapped so that its failure is logged and does not reject whenAll. The whole
    // completes once every attempt has settled.
    tasks.push_back([](MCPServerManager* self, McpServerConfig c) -> base::Task<void> {
      try {
        co_await self->connect(c);
      } catch (const std::exception& e) {
        base::logError("Failed to connect to MCP server " + c.name + ": " + e.what());
      }
    }(this, c));
  }
  co_await base::whenAll(std::move(tasks));
}

std::string MCPServerManager::getStatus(const std::string& id) const {
  // Read from the live client, not from states_, so a server in the connecting or error state
  // reports "disconnected".
  return isConnected(id) ? "connected" : "disconnected";
}

bool MCPServerManager::isConnected(const std::string& id) const {
  auto* s = find(id);
  return s && s->client->isConnected();
}

Json MCPServerManager::getServerTools(const std::string& id) const {
  auto* s = find(id);
  return s ? s->tools : Json::array();
}

std::map<std::string, Json> MCPServerManager::getAllMCPTools() const {
  std::map<std::string, Json> out;
  for (auto& s : servers_) out[s.config.id] = s.tools;
  return out;
}

std::optional<Json> MCPServerManager::getServerInfo(const std::string& id) const {
  auto* s = find(id);
  return s ? s->client->getServerInfo() : std::nullopt;
}

std::optional<Json> MCPServerManager::getServerCapabilities(const std::string& id) const {
  auto* s = find(id);
  return s ? s->client->getCapabilities() : std::nullopt;
}

std::vector<std::string> MCPServerManager::getConnectedServerIds() const {
  std::vector<std::string> out;
  for (auto& s : servers_) out.push_back(s.config.id);
  return out;
}

McpServerState MCPServerManager::getState(const std::string& id) const {
  auto it = states_.find(id);
  // An unknown id yields a default state with status "disconnected".
  if (it != states_.end()) return it->second;
  McpServerState s;
  s.id = id;
  return s;
}

int MCPServerManager::serverPid(const std::string& id) const {
  auto* s = find(id);
  return s ? s->client->transport().pid() : 0;
}

// One chat-completion entry per tool, with servers in connection order.
Json MCPServerManager::getOpenAITools() {
  Json out = Json::array();
  for (auto& s : servers_)
    for (auto& t : s.tools) out.push_back(mcpToolToChatCompletionTool(s.config.id, t));
  return out;
}

std::vector<std::string> MCPServerManager::getToolNames() {
  std::vector<std::string> out;
  for (auto& s : servers_)
    for (auto& n : mcpManagerToolNames(s.tools)) out.push_back(mcpExposedName(s.config.id, n));
  return out;
}

std::vector<AgentTool> MCPServerManager::getInternalTools() {
  std::vector<AgentTool> out;
  for (auto& s : servers_)
    for (auto& t : s.tools) {
      AgentTool tool = mcpToolToAgentTool(s.config.id, t);
      std::string exposed = tool.name;
      // execute captures only the exposed name and dispatches through executeTool, so the call
      // goes to whatever server holds that id when it runs. After the manager is gone it returns
      // an error result instead.
      tool.execute = [this, alive = std::weak_ptr<bool>(alive_), exposed](
                         Json args, ToolExecutionContext ctx) -> base::Task<ToolResult> {
        if (!alive.lock() || !*alive.lock())
          co_return createErrorResult(exposed, "MCP tool execution failed");
        co_return co_await executeTool(exposed, std::move(args), std::move(ctx));
      };
      out.push_back(std::move(tool));
    }
  return out;
}

base::Task<ToolResult> MCPServerManager::executeTool(std::string name, Json args,
                                                     ToolExecutionContext ctx) {
  // The split is at the first underscore after "mcp_": "mcp_files_read_dir" gives server "files"
  // and tool "read_dir".
  auto parsed = parseMcpExposedName(name);
  if (!parsed) co_return createErrorResult(name, "Invalid MCP tool name: " + name);
  auto& [serverId, toolName] = *parsed;
  auto* s = find(serverId);
  if (!s || !s->client->isConnected())
    co_return createErrorResult(name, "MCP server \"" + serverId + "\" is not connected");
  // Holds the client across the call, so a disconnect meanwhile cannot free it.
  auto client = s->client;
  std::string error;
  try {
    Json answer = co_await client->callTool(toolName, std::move(args), ctx.signal);
    co_return mcpCallAnswerToToolResult(name, answer);
  } catch (const std::exception& e) {
    // An exception with an empty message falls back to "MCP tool execution failed", as other
    // thrown types do below.
    error = *e.what() ? e.what() : "MCP tool execution failed";
  } catch (...) {
    error = "MCP tool execution failed";
  }
  co_return createErrorResult(name, error);
}

MCPServerManager& getMCPServerManager() {
  // Never destroyed: its clients' promises and timers belong to the core loop, which outlives
  // every command. Servers are disconnected explicitly when a command ends.
  static MCPServerManager* manager = [] {
    auto* m = new MCPServerManager();
    // Runs inside the one-time initialiser, so the registry gets this source once, on first use.
    toolRegistry().setMcpToolSource(m);
    return m;
  }();
  return *manager;
}

}  // namespace veltra::tools
