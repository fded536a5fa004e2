/*
 * Keeps MCP server configurations in the app store and keeps their secret environment values in
 * the credential store. withoutSecrets decides the split: each env entry for which isSecretEnvName
 * holds moves out of env, and its name goes into secretEnv. addMcpServerConfig saves those values
 * to the key store before storing the stripped JSON. loadMcpServerConfigs reads them back by
 * mcpSecretEntryName(id, name), and removeMcpServerConfig empties them before dropping the row, so
 * that entry name links the two sides.
 */
#include "state/mcp_servers.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/log.h"
#include "state/keys.h"
#include "state/store.h"

namespace veltra::state {

// Takes the config by value and returns the changed copy. A name already in secretEnv is not added
// again, so running it on a config that is already stripped adds nothing.
tools::McpServerConfig withoutSecrets(tools::McpServerConfig config) {
  for (auto it = config.env.begin(); it != config.env.end();) {
    if (tools::isSecretEnvName(it->first)) {
      if (std::find(config.secretEnv.begin(), config.secretEnv.end(), it->first) ==
          config.secretEnv.end())
        config.secretEnv.push_back(it->first);
      // erase returns the iterator after the removed entry, which is why the loop advances only in
      // the else branch.
      it = config.env.erase(it);
    } else {
      ++it;
    }
  }
  return config;
}

base::Task<std::vector<tools::McpServerConfig>> loadMcpServerConfigs(AppStore& store) {
  std::vector<tools::McpServerConfig> out;
  bool needSecrets = false;
  for (auto& j : store.mcpServers()) {
    out.push_back(tools::mcpServerConfigFromJson(j));
    needSecrets = needSecrets || !out.back().secretEnv.empty();
  }
  // The key store is read only when at least one configuration lists secret names.
  if (!needSecrets) co_return out;
  auto secrets = co_await store.keyStore().loadAll();
  for (auto& c : out)
    for (auto& name : c.secretEnv) {
      auto it = secrets.find(tools::mcpSecretEntryName(c.id, name));
      if (it != secrets.end())
        c.env[name] = it->second;
      else
        base::logWarn("[MCP] The value of " + name + " for the server " + c.name +
                      " is not in the credential store; the server starts without it");
    }
  co_return out;
}

std::optional<tools::McpServerConfig> findMcpServerConfig(const AppStore& store,
                                                          const std::string& nameOrId) {
  for (auto& j : store.mcpServers())
    if (base::getString(j, "id") == nameOrId) return tools::mcpServerConfigFromJson(j);
  for (auto& j : store.mcpServers())
    if (base::getString(j, "name") == nameOrId) return tools::mcpServerConfigFromJson(j);
  return std::nullopt;
}

base::Task<std::string> addMcpServerConfig(AppStore& store, tools::McpServerConfig config) {
  std::string message;
  for (auto& [name, value] : config.env) {
    if (!tools::isSecretEnvName(name)) continue;
    auto r = co_await store.keyStore().save(tools::mcpSecretEntryName(config.id, name), value);
    // Only the first failure message is kept. Later saves still run, and the config is stored
    // either way.
    if (!r.persisted && message.empty()) message = r.message;
  }
  store.addMCPServer(tools::toJson(withoutSecrets(std::move(config))));
  co_return message;
}

base::Task<void> removeMcpServerConfig(AppStore& store, const std::string& id) {
  // The lookup also matches by name, so the secrets and the row removed are those of the id it
  // resolves to.
  auto config = findMcpServerConfig(store, id);
  if (!config) co_return;
  for (auto& name : config->secretEnv)
    co_await store.keyStore().save(tools::mcpSecretEntryName(config->id, name), "");
  store.removeMCPServer(config->id);
}

}  // namespace veltra::state
