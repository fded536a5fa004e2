/*
 * Opens the app store just long enough to read the stored MCP server configs. It then connects the
 * enabled servers in parallel through the shared manager and collects their tool names, leaving
 * out tools switched off in the settings. The returned holder's destructor calls the manager's
 * disconnectAllNow.
 */
#include "app/mcp_support.h"

#include <nlohmann/json.hpp>

#include "app/console.h"
#include "state/mcp_servers.h"
#include "state/store.h"
#include "tools/mcp_manager.h"

namespace veltra::app {

ChatMcpServers::~ChatMcpServers() {
  tools::getMCPServerManager().disconnectAllNow();
}

base::Task<std::unique_ptr<ChatMcpServers>> connectChatMcpServers(
    bool noTools, const base::Json& toolSettings, std::vector<std::string>& enabledNames) {
  auto holder = std::make_unique<ChatMcpServers>();
  // Even with noTools a holder is returned, and its destructor still calls the manager.
  if (noTools) co_return holder;
  std::vector<tools::McpServerConfig> configs;
  {
    // The store is opened without keys only to read configs; it is flushed and destroyed at the
    // end of this block, before any server connects.
    auto options = state::defaultStoreOptions();
    options.loadKeys = false;
    auto store = std::make_unique<state::AppStore>(std::move(options));
    co_await store->initializeFromDatabase();
    configs = co_await state::loadMcpServerConfigs(*store);
    co_await store->flush();
  }
  auto& manager = tools::getMCPServerManager();
  std::vector<base::Task<void>> connects;
  for (auto& c : configs) {
    if (!c.enabled) continue;
    connects.push_back(
        [](tools::MCPServerManager& m, tools::McpServerConfig c) -> base::Task<void> {
          try {
            co_await m.connect(c);
          } catch (const std::exception& e) {
            writeErr("Failed to connect to MCP server " + c.name + ": " + e.what() + "\n");
          }
        }(manager, c));
  }
  co_await base::whenAll(std::move(connects));
  for (auto& name : manager.getToolNames()) {
    // A tool is dropped only when its entry is an object with "enabled": false. For example,
    // {"x":{"enabled":false}} removes x, while a missing entry or a non-object value keeps the
    // tool.
    bool off = toolSettings.is_object() && toolSettings.contains(name) &&
               toolSettings[name].is_object() && toolSettings[name].value("enabled", true) == false;
    if (!off) enabledNames.push_back(name);
  }
  co_return holder;
}

}  // namespace veltra::app
