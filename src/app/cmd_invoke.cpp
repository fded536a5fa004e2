// veltra invoke COMMAND [ARGS_JSON] | veltra invoke --list: one bridge command, run in-process as
// the main window would call it (with the stored data loaded for the commands that use it).
#include <CLI/CLI.hpp>

#include <iostream>

#include "app/bridge_run.h"
#include "app/chat_backend.h"
#include "app/cli.h"
#include "app/store_command.h"

namespace veltra::app {
namespace {

struct InvokeArgs {
  std::string command;
  std::string args = "{}";
  bool list = false;
};

base::Task<int> invokeOnce(BridgeRun& run, ChatBackend* backend, std::string name, base::Json args) {
  if (backend) {
    try {
      co_await backend->start();
    } catch (const std::exception& e) {
      std::cerr << "Could not read the stored data: " << e.what() << "\n";
      co_return kExitFailure;
    }
  }
  std::exception_ptr failed;
  try {
    bridge::CallContext ctx{bridge::Role::Main};
    base::Json value = co_await run.table.invoke(std::move(name), std::move(args), ctx);
    printJson(value);
  } catch (...) {
    failed = std::current_exception();
  }
  // What the command changed is written before the answer counts.
  if (backend) co_await backend->stop();
  if (failed) std::rethrow_exception(failed);
  co_return kExitOk;
}

int invoke(const InvokeArgs& a) {
  BridgeRun run;
  bridge::registerBridgeCommands(run.table, run.events, nullptr);
  // The host's own commands need no stored data; the conversation, model and settings commands
  // load the store first.
  const bool hostCommand = run.table.contains(a.command);
  ChatBackend backend(&run.events);
  backend.registerCommands(run.table, run.events);
  if (a.list) {
    printJson(run.table.describe());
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
  ChatBackend* withStore = hostCommand ? nullptr : &backend;
  return runCommand([&run, withStore, name = a.command, args = std::move(*parsed)] {
    return invokeOnce(run, withStore, name, args);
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
