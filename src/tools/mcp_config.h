// MCP server configurations: the stored record, the quick-add catalogue, the custom-server form,
// and which environment variables count as secrets (kept in the credential store, never in the
// database row). Plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace veltra::tools {

using base::Json;

struct McpServerConfig {
  std::string id;              // "custom-{ms}" or a catalogue id; never contains "_"
  std::string name;            // display name
  std::string type = "stdio";  // "stdio", "http" or "websocket"
  std::string command;         // stdio: the program
  std::vector<std::string> args;
  std::string url;  // http: the endpoint
  std::map<std::string, std::string> env;
  // Extra HTTP headers sent with every request (http).
  std::map<std::string, std::string> headers;
  bool enabled = true;
  bool autoConnect = false;
  std::optional<std::string> description;
  // Names of `env` entries whose values live in the credential store (the stored row keeps only
  // the names).
  std::vector<std::string> secretEnv;
};

// The record as JSON (fields in the order of the table above; `env`, `headers`, `secretEnv` and
// `description` only when set).
Json toJson(const McpServerConfig& c);
// Tolerant reader: missing or mistyped fields keep their defaults.
McpServerConfig mcpServerConfigFromJson(const Json& j);

// An environment variable whose value is treated as a secret: its name holds KEY, TOKEN, SECRET,
// PASSWORD, PASSWD, CREDENTIAL, AUTH, COOKIE or PRIVATE (any case).
bool isSecretEnvName(const std::string& name);
// The credential-store entry holding a secret environment value of a server.
std::string mcpSecretEntryName(const std::string& serverId, const std::string& variable);

// ---------------------------------------------------------------------------------------------
// Quick-add catalogue.

struct McpCatalogueEntry {
  std::string id;
  std::string name;
  std::string description;
  std::string package;
  std::string version;                     // the pinned version that is run
  std::optional<std::string> keyVariable;  // the environment variable of its key
};

const std::vector<McpCatalogueEntry>& MCP_QUICK_ADD_SERVERS();
const McpCatalogueEntry* findCatalogueEntry(const std::string& id);
// The entry as a stdio server started with "npx" "-y" "{package}@{version}" (the user confirmed
// the download when adding it), enabled, not auto-connected, with the entry's description;
// `extraArgs` follow the package.
McpServerConfig catalogueServerConfig(const McpCatalogueEntry& entry,
                                      const std::vector<std::string>& extraArgs = {});

// ---------------------------------------------------------------------------------------------
// The custom-server form.

struct CustomServerForm {
  std::string transport = "stdio";  // "stdio" or "http"
  std::string name;
  std::string command;
  std::string arguments;  // split at blanks
  std::string url;
  std::string envText;  // "KEY=value" lines
  bool autoConnect = false;
};

// "KEY=value" lines: split at the first "=", key and value trimmed; lines without "=" or with an
// empty key are dropped.
std::map<std::string, std::string> parseEnvText(const std::string& text);
// The new configuration ("custom-{nowMs}"). Throws base::Error "Command is required" / "URL is
// required" when the form lacks them.
McpServerConfig customServerConfig(const CustomServerForm& form, std::int64_t nowMs);

// "{command} {args joined with blanks}" for stdio servers, the URL for HTTP ones.
std::string serverCommandLine(const McpServerConfig& c);

}  // namespace veltra::tools
