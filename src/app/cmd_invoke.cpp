// veltra invoke COMMAND [ARGS_JSON] | veltra invoke --list: one bridge command, run in-process as
// the main window would call it.
#include <CLI/CLI.hpp>

#include <iostream>

#include "app/bridge_run.h"
#include "app/cli.h"
#include "app/store_command.h"

namespace veltra::app {
namespace {

struct InvokeArgs {
  std::string command;
  std::string args = "{}";
  bool list = false;
};

int invoke(const InvokeArgs& a) {
  auto run = std::make_shared<BridgeRun>();
  bridge::registerBridgeCommands(run->table, run->events, nullptr);
  if (a.list) {
    printJson(run->table.describe());
    return kExitOk;
  }
  if (a.command.empty()) {
    std::cerr << "Name a command (veltra invoke --list shows them).\n";
    return kExitUsage;
  }
  auto parsed = base::jsonParse(a.args);
  if (!parsed) {
    std::cerr << "The arguments are not valid JSON: " << a.args << "\n";
    return kExitUsage;
  }
  std::string name = a.command;
  base::Json args = std::move(*parsed);
  return runCommand([run, name, args]() -> base::Task<int> {
    bridge::CallContext ctx{bridge::Role::Main};
    base::Json value = co_await run->table.invoke(name, args, ctx);
    printJson(value);
    co_return kExitOk;
  });
}

void setupInvoke(CLI::App& root, CommandContext& ctx) {
  auto a = std::make_shared<InvokeArgs>();
  auto* cmd = root.add_subcommand(
      "invoke", "Run one bridge command as the main window would and print its JSON answer");
  cmd->add_option("command", a->command, "Command name (see --list)");
  cmd->add_option("args", a->args, "Arguments as one JSON object (default {})");
  cmd->add_flag("--list", a->list, "List the commands with their arguments and window roles");
  cmd->callback([&ctx, a] { ctx.exitCode = invoke(*a); });
}

}  // namespace

VELTRA_COMMAND("invoke", setupInvoke);

}  // namespace veltra::app
