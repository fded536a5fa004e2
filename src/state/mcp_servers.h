// The stored MCP server configurations with their secrets: values of environment variables that
// look secret (isSecretEnvName) live in the credential store under mcpSecretEntryName; the
// database row keeps their names in `secretEnv` and never the values.
//
// Core loop only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "tools/mcp_config.h"

namespace veltra::state {

class AppStore;

// The store's configurations in order, secrets filled in from the credential store. A secret that
// cannot be found is left out of `env` (with a warning).
base::Task<std::vector<tools::McpServerConfig>> loadMcpServerConfigs(AppStore& store);

// The configuration whose id or name is `nameOrId` (id first); nullopt when none.
std::optional<tools::McpServerConfig> findMcpServerConfig(const AppStore& store,
                                                          const std::string& nameOrId);

// Adds a configuration: secret environment values go to the credential store, the rest to the
// store's list (written with the next save). Answers a message for the user when a secret could
// only be kept for this run ("" when all went well).
base::Task<std::string> addMcpServerConfig(AppStore& store, tools::McpServerConfig config);

// Removes the configuration and its secrets.
base::Task<void> removeMcpServerConfig(AppStore& store, const std::string& id);

// The configuration as the database row keeps it: secret values removed, their names listed.
tools::McpServerConfig withoutSecrets(tools::McpServerConfig config);

}  // namespace veltra::state
