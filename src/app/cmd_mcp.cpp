// veltra mcp list [--json] | mcp add NAME [--env K=V]... [--auto-connect] -- COMMAND [ARGS...]
// | mcp add NAME --url URL | mcp add --catalogue ID [--yes] [-- ARGS...] | mcp remove NAME
// | mcp tools NAME [--json] | mcp call NAME TOOL [JSON] | mcp catalogue
//
// MCP servers are configured here and stored with the user's data; connections live only as long
// as the command (the chat connects the enabled servers itself).
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <iostream>

#include "app/cli.h"
#include "app/store_command.h"
#include "app/terminal.h"
#include "base/text.h"
#include "state/mcp_servers.h"
#include "state/store.h"
#include "tools/mcp_manager.h"
#include "tools/mcp_schema.h"

namespace veltra::app {
namespace {

using base::Json;
using state::AppStore;

// One McpArgs instance is shared by every `mcp` subcommand. Each subcommand reads only the fields
// its own options fill, and the rest keep their defaults.
struct McpArgs {
  bool json = false;
  std::string name;
  std::vector<std::string> command;
  std::string url;
  std::vector<std::string> env;
  bool autoConnect = false;
  std::string description;
  std::string catalogue;
  bool yes = false;
  std::string tool;
  std::string arguments;
};

// Returns a copy of the configuration found through findMcpServerConfig. An unknown name is a
// usage error that points to `veltra mcp list`.
tools::McpServerConfig requireServer(const AppStore& s, const std::string& name) {
  auto c = state::findMcpServerConfig(s, name);
  if (!c) throw UsageError("No MCP server named " + name + " (see `veltra mcp list`)");
  return *c;
}

// Connects one stored server (secrets filled in) for this command.
base::Task<tools::McpServerConfig> connectStored(AppStore& s, const std::string& name) {
  // requireServer is used only to validate the name and get the id. The configuration actually
  // connected is the matching entry of a fresh loadMcpServerConfigs.
  auto wanted = requireServer(s, name);
  tools::McpServerConfig config;
  for (auto& c : co_await state::loadMcpServerConfigs(s))
    if (c.id == wanted.id) config = c;
  co_await tools::getMCPServerManager().connect(config);
  co_return config;
}

// Ends what this command started, whatever happened.
struct McpDisconnectAtEnd {
  // The destructor runs on normal return, on an early co_return and on an exception alike. Every
  // connection made by list, tools or call is therefore dropped when the command ends.
  ~McpDisconnectAtEnd() { tools::getMCPServerManager().disconnectAllNow(); }
};

std::string firstLine(const std::string& text) {
  // Example: "Reads a file\nArgs: path" gives "Reads a file". Text with no newline comes back
  // whole.
  auto nl = text.find('\n');
  return nl == std::string::npos ? text : text.substr(0, nl);
}

base::Task<int> listServers(AppStore& s, bool json) {
  McpDisconnectAtEnd guard;
  // The configurations are loaded once. The same list drives both the connections and the rows
  // printed below.
  auto configs = co_await state::loadMcpServerConfigs(s);
  auto& manager = tools::getMCPServerManager();
  // The enabled servers are connected (in parallel) so that the list shows their real state.
  std::vector<base::Task<void>> connects;
  for (auto& c : configs)
    if (c.enabled)
      connects.push_back(
          [](tools::MCPServerManager& m, tools::McpServerConfig c) -> base::Task<void> {
            try {
              co_await m.connect(c);
            } catch (...) {
              // The state carries the error.
            }
          }(manager, c));
  co_await base::whenAll(std::move(connects));
  Json out = Json::array();
  for (auto& c : configs) {
    // The status, tools and any error come from the manager's state. For a server whose connect
    // failed, that state is the only place its error shows.
    auto st = manager.getState(c.id);
    // The row is built from the configuration with its secrets removed. A disabled server is shown
    // as "disabled" whatever state the manager reports for it.
    Json row = tools::toJson(state::withoutSecrets(c));
    row["status"] = c.enabled ? st.status : "disabled";
    row["tools"] = st.tools;
    if (st.error) row["error"] = *st.error;
    out.push_back(row);
  }
  if (json) {
    printJson(out);
    co_return kExitOk;
  }
  if (out.empty()) std::cout << "No MCP servers configured. Add one with `veltra mcp add`.\n";
  for (auto& r : out) {
    // The command line is rebuilt from the secret-free row, not from the loaded configuration, so
    // secrets are not printed in it either.
    std::cout << r["name"].get<std::string>() << " (" << r["id"].get<std::string>() << ")  "
              << r["type"].get<std::string>() << "  " << r["status"].get<std::string>() << "\n"
              << "  " << tools::serverCommandLine(tools::mcpServerConfigFromJson(r)) << "\n";
    if (r.contains("error")) std::cout << "  error: " << r["error"].get<std::string>() << "\n";
    if (!r["tools"].empty()) {
      std::string names;
      // Tool names are joined with ", ". For example, ["read", "write"] prints as "read, write".
      for (auto& t : r["tools"]) names += (names.empty() ? "" : ", ") + t.get<std::string>();
      std::cout << "  tools (" << r["tools"].size() << "): " << names << "\n";
    }
  }
  co_return kExitOk;
}

base::Task<int> addServer(AppStore& s, McpArgs a) {
  tools::McpServerConfig config;
  if (!a.catalogue.empty()) {
    const auto* entry = tools::findCatalogueEntry(a.catalogue);
    if (!entry)
      throw UsageError("No catalogue entry " + a.catalogue + " (see `veltra mcp catalogue`)");
    if (state::findMcpServerConfig(s, entry->id))
      throw UsageError(entry->name + " is already configured");
    // For a catalogue entry, the positionals after `--` are passed as extra arguments to the
    // entry's package.
    config = tools::catalogueServerConfig(*entry, a.command);
    if (!a.yes) {
      std::string q = "Adding " + entry->name + " downloads " + entry->package + "@" +
                      entry->version +
                      " from the npm registry and runs it when connected. Continue?";
      std::function<bool()> ask = [q] { return askOnTerminal(q); };
      // The yes/no question blocks on the terminal, so it runs through offload instead of on the
      // task's own thread. A "no" returns before anything is added or saved.
      if (!co_await base::offload(std::move(ask))) {
        std::cerr << "Not added (confirm with --yes when no terminal is available).\n";
        co_return kExitFailure;
      }
    }
  } else {
    if (a.name.empty()) throw UsageError("A name is required: veltra mcp add NAME -- COMMAND");
    if (state::findMcpServerConfig(s, a.name))
      throw UsageError("An MCP server named " + a.name + " already exists");
    tools::CustomServerForm form;
    form.name = a.name;
    if (!a.url.empty()) {
      if (!a.command.empty()) throw UsageError("Give either --url or a command, not both");
      form.transport = "http";
      form.url = a.url;
    } else {
      if (a.command.empty())
        throw UsageError("A command is required: veltra mcp add NAME -- COMMAND [ARGS...]");
      form.transport = "stdio";
      form.command = a.command.front();
    }
    form.autoConnect = a.autoConnect;
    config = tools::customServerConfig(form, base::nowMs());
    if (form.transport == "stdio") {
      // Arguments given on the command line are kept as they are (blanks included).
      config.command = a.command.front();
      config.args.assign(a.command.begin() + 1, a.command.end());
    }
    for (auto& kv : a.env) {
      auto eq = kv.find('=');
      // Only the first '=' splits the pair. The key is trimmed but the value is kept as typed: "A
      // = x=1" gives key "A" and value "x=1". "=v" and "novalue" both give an empty key and are
      // refused.
      std::string key = eq == std::string::npos ? "" : base::jsTrim(kv.substr(0, eq));
      if (key.empty()) throw UsageError("--env takes KEY=VALUE, not " + kv);
      config.env[key] = kv.substr(eq + 1);
    }
  }
  if (!a.description.empty()) config.description = a.description;
  if (a.autoConnect) config.autoConnect = true;
  // The warning from addMcpServerConfig does not stop the add. It is printed to standard error
  // after the server was saved and reported.
  std::string warning = co_await state::addMcpServerConfig(s, config);
  co_await s.save();
  std::cout << "Added MCP server " << config.name << " (" << config.id
            << "): " << tools::serverCommandLine(config) << "\n";
  if (!warning.empty()) std::cerr << warning << "\n";
  co_return kExitOk;
}

base::Task<int> removeServer(AppStore& s, std::string name) {
  // The server is disconnected before its configuration is removed and the store saved.
  auto c = requireServer(s, name);
  // A connected server stops being offered the moment it is removed.
  co_await tools::getMCPServerManager().disconnect(c.id);
  co_await state::removeMcpServerConfig(s, c.id);
  co_await s.save();
  std::cout << "Removed MCP server " << c.name << " (" << c.id << ")\n";
  co_return kExitOk;
}

base::Task<int> listTools(AppStore& s, std::string name, bool json) {
  McpDisconnectAtEnd guard;
  // The server is connected only for this listing. The guard above disconnects it when the listing
  // ends.
  auto config = co_await connectStored(s, name);
  auto list = tools::getMCPServerManager().getServerTools(config.id);
  if (json) {
    printJson(list);
    co_return kExitOk;
  }
  std::cout << config.name << ": " << list.size() << " tools\n";
  for (auto& t : list) {
    std::string tn = base::getString(t, "name").value_or("");
    // Each tool is printed under the name built by mcpExposedName from the server id and the
    // tool's own name. Only the first line of its description is shown.
    std::cout << "  " << tools::mcpExposedName(config.id, tn) << "\n";
    if (auto d = base::getString(t, "description"); d && !d->empty())
      std::cout << "      " << firstLine(*d) << "\n";
  }
  co_return kExitOk;
}

base::Task<int> callTool(AppStore& s, McpArgs a) {
  McpDisconnectAtEnd guard;
  Json args = Json::object();
  // The arguments are parsed before any connection is made, so bad JSON fails without starting the
  // server. An empty argument string means {}, and JSON that is not an object is refused.
  if (!a.arguments.empty()) {
    auto parsed = base::jsonParse(a.arguments);
    if (!parsed || !parsed->is_object()) throw UsageError("The arguments must be a JSON object");
    args = *parsed;
  }
  auto config = co_await connectStored(s, a.name);
  tools::ToolExecutionContext ctx;
  // With the interrupt signal in the context, Ctrl-C can cut a running tool call short.
  ctx.signal = interruptSignal();
  // The call goes through the same exposed name that `mcp tools` prints, built from the server id
  // and the tool's own name.
  auto r = co_await tools::getMCPServerManager().executeTool(
      tools::mcpExposedName(config.id, a.tool), args, ctx);
  Json out = {{"result", r.result}};
  if (r.error) out["error"] = *r.error;
  printJson(out);
  // A tool error is still printed in the JSON. It only changes the exit code to failure.
  co_return r.error ? kExitFailure : kExitOk;
}

void setupMcpCommand(CLI::App& root, CommandContext& ctx) {
  auto a = std::make_shared<McpArgs>();
  auto* cmd = root.add_subcommand("mcp", "Configure MCP servers and look at their tools");
  // A bare `veltra mcp` is a usage error: exactly one subcommand is required.
  cmd->require_subcommand(1);

  auto* list = cmd->add_subcommand("list", "The configured servers, their state and tools");
  list->add_flag("--json", a->json, "Print JSON");
  list->callback([&ctx, a] {
    ctx.exitCode = runWithStore([a](AppStore& s) { return listServers(s, a->json); });
  });

  auto* add = cmd->add_subcommand(
      "add", "Add a server: NAME -- COMMAND [ARGS...] (stdio) or NAME --url URL (HTTP)");
  add->add_option("name", a->name, "Display name");
  add->add_option("command", a->command, "The program and its arguments (after --)");
  add->add_option("--url", a->url, "Endpoint of an HTTP server");
  // With extra arguments disabled, each `--env` takes exactly one KEY=VALUE, so the positionals
  // that follow are not taken as more environment entries.
  add->add_option("--env", a->env, "KEY=VALUE for the server's environment (repeatable)")
      ->allow_extra_args(false);
  add->add_flag("--auto-connect", a->autoConnect, "Connect on start-up");
  add->add_option("--description", a->description, "Shown with the server");
  add->add_option("--catalogue", a->catalogue, "Quick-add an entry of `veltra mcp catalogue`");
  add->add_flag("--yes", a->yes, "Confirm the package download of a catalogue entry");
  add->callback([&ctx, a] {
    // With --catalogue there is no NAME: every positional is an extra argument.
    if (!a->catalogue.empty() && !a->name.empty()) {
      // Example: with `add --catalogue X foo -- bar`, "foo" fills the name positional and is moved
      // to the front, giving the extra arguments ["foo", "bar"].
      a->command.insert(a->command.begin(), a->name);
      a->name.clear();
    }
    // add and remove ask runWithStore for keys, while list, tools and call use the default needs.
    ctx.exitCode = runWithStore([a](AppStore& s) { return addServer(s, *a); }, {.keys = true});
  });

  auto* remove = cmd->add_subcommand("remove", "Remove a server (by name or id)");
  remove->add_option("name", a->name, "Name or id")->required();
  remove->callback([&ctx, a] {
    ctx.exitCode =
        runWithStore([a](AppStore& s) { return removeServer(s, a->name); }, {.keys = true});
  });

  auto* toolsCmd = cmd->add_subcommand("tools", "Connect a server and list its tools");
  toolsCmd->add_option("name", a->name, "Name or id")->required();
  toolsCmd->add_flag("--json", a->json, "Print the tools as the server describes them");
  toolsCmd->callback([&ctx, a] {
    ctx.exitCode = runWithStore([a](AppStore& s) { return listTools(s, a->name, a->json); });
  });

  auto* call = cmd->add_subcommand("call", "Connect a server and call one of its tools");
  call->add_option("name", a->name, "Name or id")->required();
  call->add_option("tool", a->tool, "The tool's own name")->required();
  call->add_option("arguments", a->arguments, "Arguments as a JSON object");
  call->callback(
      [&ctx, a] { ctx.exitCode = runWithStore([a](AppStore& s) { return callTool(s, *a); }); });

  auto* cat = cmd->add_subcommand("catalogue", "Servers that can be quick-added");
  cat->callback([] {
    // The catalogue is printed without opening the store. An entry with an empty version is listed
    // as "(not available)".
    for (auto& e : tools::MCP_QUICK_ADD_SERVERS()) {
      std::cout << e.id << "  " << e.name << " - " << e.description << "\n      " << e.package
                << (e.version.empty() ? " (not available)" : "@" + e.version)
                << (e.keyVariable ? "  Requires API key (" + *e.keyVariable + ")" : "") << "\n";
    }
  });
}

VELTRA_COMMAND("mcp", setupMcpCommand);

}  // namespace
}  // namespace veltra::app
