// `veltra tools [--json]`: the tools offered to the model.
// `veltra tool NAME [ARGS_JSON] [--yes] [--disable NAME...]`: runs one tool with the checks of a
// conversation (enabled set, argument validation, confirmation, time limit) and prints its
// ToolResult as JSON. The confirmation is asked on the terminal; --yes answers it for the user;
// with neither a terminal nor --yes a tool that needs confirmation is refused. Ctrl-C stops the
// tool (its processes are killed) and exits 130. Background processes end with the command: no
// later call of this program could read or stop them.
#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "app/cli.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/text.h"
#include "engine/messages.h"
#include "state/preferences.h"
#include "state/store.h"
#include "tools/command_tools.h"
#include "tools/registry.h"
#include "tools/validation.h"
#include "tools/web_http.h"

namespace veltra::app {
namespace {

struct ToolsArgs {
  bool json = false;
};

std::string limitText(std::int64_t ms) {
  return base::formatNumber(static_cast<double>(ms) / 1000) + "s";
}

base::Task<int> runTools(ToolsArgs args) {
  auto& reg = tools::toolRegistry();
  if (args.json) {
    base::Json arr = base::Json::array();
    for (auto* t : reg.getLLMVisibleTools()) {
      base::Json j = base::Json::object();
      j["name"] = t->name;
      j["category"] = tools::toolCategoryValue(t->category);
      j["requiresConfirmation"] = t->requiresConfirmation;
      j["timeLimitMs"] = reg.toolTimeLimitMs(t->name, base::Json::object());
      arr.push_back(j);
    }
    std::cout << base::jsonStringify(arr, 2) << "\n";
    co_return kExitOk;
  }
  for (auto* t : reg.getLLMVisibleTools()) {
    char line[256];
    std::snprintf(line, sizeof line, "%-22s %-20s %-14s limit %s", t->name.c_str(),
                  tools::toolCategoryValue(t->category),
                  t->requiresConfirmation ? "confirmation" : "-",
                  limitText(reg.toolTimeLimitMs(t->name, base::Json::object())).c_str());
    std::cout << line << "\n";
  }
  co_return kExitOk;
}

struct ToolArgs {
  std::string name;
  std::string argsJson = "{}";
  bool yes = false;
  std::vector<std::string> disabled;
};

// Reads one answer line from the user's terminal (on a worker: it blocks).
bool askOnTerminal(const std::string& question) {
  int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  std::string prompt = question + " [y/N] ";
  if (write(fd, prompt.data(), prompt.size()) < 0) {
    close(fd);
    return false;
  }
  std::string answer;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') answer += c;
  close(fd);
  auto a = base::asciiLower(base::jsTrim(answer));
  return a == "y" || a == "yes";
}

bool haveTerminal() {
  if (!isatty(STDIN_FILENO)) return false;
  int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// The web tools read the user's search settings and keys as a conversation passes them: from the
// stored preferences (keys from the credential store), OPENROUTER_API_KEY first for the model
// service. Where the services live comes from VELTRA_WEB_SERVICES.
base::Task<void> loadWebToolContext(tools::ToolExecutionContext& ctx) {
  if (const char* env = std::getenv("VELTRA_WEB_SERVICES"))
    tools::setWebServiceConfig(tools::parseWebServiceOverrides(env, tools::webServiceConfig()));
  base::Json prefs = state::defaultPreferences();
  try {
    auto store = std::make_unique<state::AppStore>(state::defaultStoreOptions());
    co_await store->initializeFromDatabase();
    prefs = store->preferences();
    co_await store->flush();
  } catch (const std::exception& e) {
    std::cerr << "[Tool] stored settings could not be read; using the defaults: " << e.what()
              << "\n";
  }
  ctx.webSearchMode = prefs.value("webSearchMode", std::string("custom"));
  ctx.webSearchSettings = prefs.value("webSearchSettings", base::Json::object());
  if (auto key = base::getString(prefs, "jinaApiKey"); key && !key->empty()) ctx.jinaApiKey = *key;
  const char* envKey = std::getenv("OPENROUTER_API_KEY");
  std::string apiKey = envKey && *envKey ? envKey : prefs.value("openRouterApiKey", std::string());
  if (!apiKey.empty()) ctx.apiKey = apiKey;
  auto orSettings = prefs.value("openRouterSettings", base::Json::object());
  ctx.openRouterWebSearch = orSettings.value("webSearch", base::Json::object());
}

void printResult(const engine::ToolResult& r) {
  std::cout << base::jsonStringify(engine::toJson(r), 2) << "\n";
  std::cout.flush();
}

base::Task<int> runTool(ToolArgs args) {
  auto& reg = tools::toolRegistry();
  engine::ToolResult refused;
  refused.toolCallId = "cli_" + base::generateId(12);
  refused.name = args.name;

  auto parsed = base::jsonParse(args.argsJson);
  if (!parsed || !parsed->is_object()) {
    std::cerr << "ARGS_JSON must be a JSON object, e.g. '{\"command\":\"echo hi\"}'\n";
    co_return kExitUsage;
  }
  base::Json toolArgs = *parsed;

  tools::ToolExecutionContext ctx;
  ctx.toolCallId = refused.toolCallId;
  ctx.sessionId = "cli";
  ctx.signal = interruptSignal();
  // The user's switches as the settings would give them: every tool is on unless named (a hidden
  // tool still follows its visible successor's switch when that one is registered).
  std::vector<std::string> enabled;
  for (const auto* t : reg.getAllTools())
    if (std::find(args.disabled.begin(), args.disabled.end(), t->name) == args.disabled.end())
      enabled.push_back(t->name);
  ctx.enabledToolNames = enabled;
  if (auto* tool = reg.getTool(args.name);
      tool && tool->category == tools::ToolCategory::WebAutomation) {
    try {
      co_await loadWebToolContext(ctx);
    } catch (const std::exception& e) {
      std::cerr << e.what() << "\n";
      co_return kExitUsage;
    }
  }

  if (args.yes) {
    ctx.confirmAction = [](const engine::ToolCall& call) -> base::Task<bool> {
      std::cerr << "[Tool] confirmed by --yes: " << call.name << " "
                << base::jsonStringify(call.arguments) << "\n";
      co_return true;
    };
  } else if (haveTerminal()) {
    ctx.confirmAction = [](const engine::ToolCall& call) -> base::Task<bool> {
      std::string question = "Allow " + call.name + " " + base::jsonStringify(call.arguments) + "?";
      // The answer is read on a worker; Ctrl-C ends the wait (the read dies with the process).
      base::Promise<bool> answer;
      base::detach([](std::string q, base::Promise<bool> answer) -> base::Task<void> {
        std::function<bool()> ask = [q] { return askOnTerminal(q); };
        bool yes = co_await base::offload(std::move(ask));
        answer.resolve(yes);
      }(question, answer));
      auto signal = interruptSignal();
      auto id = signal->onAbort([answer]() mutable { answer.resolve(false); });
      bool ok = co_await answer.get();
      signal->removeListener(id);
      co_return ok && !signal->aborted();
    };
  }

  auto validation = tools::validateToolArguments(reg, args.name, toolArgs);
  for (auto& w : validation.warnings) std::cerr << "[Tool] warning: " << w.message << "\n";
  if (!validation.valid) {
    refused.error = tools::formatValidationError(validation);
    printResult(refused);
    co_return kExitFailure;
  }
  if (validation.correctedArgs) toolArgs = *validation.correctedArgs;

  auto result = co_await reg.confirmAndExecuteTool(args.name, toolArgs, ctx);
  result.toolCallId = refused.toolCallId;
  tools::killAllBackgroundProcesses();
  printResult(result);
  co_return result.error ? kExitFailure : kExitOk;
}

VELTRA_COMMAND("tools", [](CLI::App& root, CommandContext& ctx) {
  auto args = std::make_shared<ToolsArgs>();
  auto* cmd = root.add_subcommand("tools", "List the tools offered to the model");
  cmd->add_flag("--json", args->json, "Print the list as JSON");
  cmd->callback([args, &ctx] { ctx.exitCode = runCommand([args] { return runTools(*args); }); });
});

VELTRA_COMMAND("tool", [](CLI::App& root, CommandContext& ctx) {
  auto args = std::make_shared<ToolArgs>();
  auto* cmd = root.add_subcommand("tool", "Run one tool and print its result as JSON");
  cmd->add_option("name", args->name, "Tool name (hidden tools too, e.g. run_command)")->required();
  cmd->add_option("args", args->argsJson, "Arguments as a JSON object (default {})");
  cmd->add_flag("--yes", args->yes, "Answer the confirmation for the user");
  // One name per --disable, so that the positionals after it stay positionals.
  cmd->add_option("--disable", args->disabled,
                  "Treat this tool as switched off in the settings (repeatable)")
      ->allow_extra_args(false);
  cmd->callback([args, &ctx] { ctx.exitCode = runCommand([args] { return runTool(*args); }); });
});

}  // namespace
}  // namespace veltra::app
