/*
 * Converts MCP server configurations to and from JSON, and builds new ones from the quick-add
 * catalogue or the custom-server form. The JSON reader never fails: a non-object gives a default
 * record, and mistyped fields or non-string array and map entries are skipped. Catalogue servers
 * become npx commands with a pinned version, and custom servers take their id from the caller's
 * millisecond clock. Both builders check their required field and throw base::Error when it is
 * missing. For secrets this file only classifies variable names and forms credential-store entry
 * names.
 */
#include "tools/mcp_config.h"

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "base/text.h"

namespace veltra::tools {

namespace {

// Splits at spaces, tabs and line breaks and drops empty pieces: " a  b\t" gives ["a","b"]. There
// is no quoting, so one argument cannot contain a blank.
std::vector<std::string> mcpConfigSplitBlanks(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char ch : text) {
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += ch;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Keeps only string values: {"A":"x","B":1} gives {A: "x"}. A non-object gives an empty map.
std::map<std::string, std::string> mcpConfigStringMap(const Json& j) {
  std::map<std::string, std::string> out;
  if (!j.is_object()) return out;
  for (auto it = j.begin(); it != j.end(); ++it)
    if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  return out;
}

}  // namespace

Json toJson(const McpServerConfig& c) {
  Json j = {{"id", c.id}, {"name", c.name}, {"type", c.type}};
  // command and args are written for every stdio server even when empty, and for any other type
  // that has a command.
  if (c.type == "stdio" || !c.command.empty()) {
    j["command"] = c.command;
    j["args"] = c.args;
  }
  if (!c.url.empty()) j["url"] = c.url;
  // Empty maps and lists are omitted. The reader below takes their absence as empty, so a round
  // trip keeps them.
  if (!c.env.empty()) j["env"] = c.env;
  if (!c.headers.empty()) j["headers"] = c.headers;
  j["enabled"] = c.enabled;
  j["autoConnect"] = c.autoConnect;
  if (c.description) j["description"] = *c.description;
  if (!c.secretEnv.empty()) j["secretEnv"] = c.secretEnv;
  return j;
}

McpServerConfig mcpServerConfigFromJson(const Json& j) {
  McpServerConfig c;
  if (!j.is_object()) return c;
  c.id = base::getString(j, "id").value_or("");
  // name falls back to the id, which itself falls back to "", so a record holding only an id shows
  // that id as its name.
  c.name = base::getString(j, "name").value_or(c.id);
  c.type = base::getString(j, "type").value_or("stdio");
  c.command = base::getString(j, "command").value_or("");
  if (auto a = j.find("args"); a != j.end() && a->is_array())
    for (auto& v : *a)
      if (v.is_string()) c.args.push_back(v.get<std::string>());
  c.url = base::getString(j, "url").value_or("");
  if (auto e = j.find("env"); e != j.end()) c.env = mcpConfigStringMap(*e);
  if (auto h = j.find("headers"); h != j.end()) c.headers = mcpConfigStringMap(*h);
  // A missing enabled reads as true and a missing autoConnect as false, matching the struct's
  // defaults.
  c.enabled = base::getBool(j, "enabled").value_or(true);
  c.autoConnect = base::getBool(j, "autoConnect").value_or(false);
  c.description = base::getString(j, "description");
  if (auto s = j.find("secretEnv"); s != j.end() && s->is_array())
    for (auto& v : *s)
      if (v.is_string()) c.secretEnv.push_back(v.get<std::string>());
  return c;
}

bool isSecretEnvName(const std::string& name) {
  // Substring match on the upper-cased name: API_TOKEN and db_password both match, PATH does not.
  std::string upper = base::jsToUpperCase(name);
  for (const char* word :
       {"KEY", "TOKEN", "SECRET", "PASSWORD", "PASSWD", "CREDENTIAL", "AUTH", "COOKIE", "PRIVATE"})
    if (upper.find(word) != std::string::npos) return true;
  return false;
}

std::string mcpSecretEntryName(const std::string& serverId, const std::string& variable) {
  // Example: server "custom-5" and variable "API_KEY" give "mcpServer:custom-5:API_KEY".
  return "mcpServer:" + serverId + ":" + variable;
}

const std::vector<McpCatalogueEntry>& MCP_QUICK_ADD_SERVERS() {
  // Versions are pinned: a quick-added server runs exactly the package the user agreed to. The two
  // entries without a version are not published on the npm registry and cannot be added.
  static const std::vector<McpCatalogueEntry> entries = {
      {"mcp-filesystem", "Filesystem", "Enhanced file operations with search and glob patterns",
       "@modelcontextprotocol/server-filesystem", "2026.8.31", std::nullopt},
      {"mcp-github", "GitHub", "GitHub API integration for repos, issues, PRs",
       "@modelcontextprotocol/server-github", "2025.4.8", "GITHUB_TOKEN"},
      {"mcp-postgres", "PostgreSQL", "PostgreSQL database access and queries",
       "@modelcontextprotocol/server-postgres", "0.6.2", std::nullopt},
      {"mcp-slack", "Slack", "Slack messaging and channel access",
       "@modelcontextprotocol/server-slack", "2025.4.25", "SLACK_TOKEN"},
      {"mcp-brave-search", "Brave Search", "Web search via Brave Search API",
       "@anthropics/mcp-server-brave-search", "", "BRAVE_API_KEY"},
      {"mcp-google-drive", "Google Drive", "Google Drive file access and search",
       "@anthropics/mcp-server-gdrive", "", std::nullopt},
  };
  // A function-local static is built once on first call, so the returned reference and the
  // pointers from findCatalogueEntry stay valid for the program's lifetime.
  return entries;
}

const McpCatalogueEntry* findCatalogueEntry(const std::string& id) {
  // Linear search by id; nullptr when no entry matches.
  for (auto& e : MCP_QUICK_ADD_SERVERS())
    if (e.id == id) return &e;
  return nullptr;
}

McpServerConfig catalogueServerConfig(const McpCatalogueEntry& entry,
                                      const std::vector<std::string>& extraArgs) {
  // Refusing an empty version here means an unpinned package is never turned into a command line.
  if (entry.version.empty())
    throw base::Error("The package " + entry.package +
                      " is not available at a pinned version, so it cannot be added");
  McpServerConfig c;
  c.id = entry.id;
  c.name = entry.name;
  c.type = "stdio";
  c.command = "npx";
  c.args = {"-y", entry.package + "@" + entry.version};
  c.args.insert(c.args.end(), extraArgs.begin(), extraArgs.end());
  c.enabled = true;
  c.autoConnect = false;
  c.description = entry.description;
  return c;
}

std::map<std::string, std::string> parseEnvText(const std::string& text) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  // The <= bound reads a last line that has no newline. A trailing newline yields one empty line,
  // which is skipped. "A=b=c" gives A -> "b=c", and a repeated key keeps its last value.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = base::jsTrim(line.substr(0, eq));
    if (key.empty()) continue;
    out[key] = base::jsTrim(line.substr(eq + 1));
  }
  return out;
}

McpServerConfig customServerConfig(const CustomServerForm& form, std::int64_t nowMs) {
  McpServerConfig c;
  // The id comes from the caller's clock: nowMs 1234 gives "custom-1234".
  c.id = "custom-" + std::to_string(nowMs);
  // Any transport value other than "http" becomes stdio.
  c.type = form.transport == "http" ? "http" : "stdio";
  std::string name = base::jsTrim(form.name);
  if (c.type == "stdio") {
    c.command = base::jsTrim(form.command);
    if (c.command.empty()) throw base::Error("Command is required");
    c.args = mcpConfigSplitBlanks(form.arguments);
    c.name = name.empty() ? c.command : name;
  } else {
    c.url = base::jsTrim(form.url);
    if (c.url.empty()) throw base::Error("URL is required");
    c.name = name.empty() ? c.url : name;
  }
  // A blank env text leaves env empty without parsing. A blank name was replaced above by the
  // command or the URL.
  if (!base::jsTrim(form.envText).empty()) c.env = parseEnvText(form.envText);
  c.enabled = true;
  c.autoConnect = form.autoConnect;
  return c;
}

std::string serverCommandLine(const McpServerConfig& c) {
  // Non-stdio servers show only their URL. Args are joined unquoted, so an argument containing a
  // blank reads as two.
  if (c.type != "stdio") return c.url;
  std::string line = c.command;
  for (auto& a : c.args) line += " " + a;
  return line;
}

}  // namespace veltra::tools
