// `veltra tool-calls [FILE] [--yes] [--json] [--truncated] [--disable NAME]...`: dispatches the
// tool calls of one model reply, read as a JSON array of { "id", "name", "arguments" } (arguments
// as the model's raw text, or an object) from FILE or standard input, exactly as a conversation
// would: argument repair, loop and cut-write checks, confirmation, batches run together or in
// order, result compaction. Prints the events as they happen (one JSON object per line with
// --json), then the `tool` messages the model would read. Without --yes nothing that needs
// confirmation runs. Exit 0 when every call was answered, 1 on bad input, 130 on Ctrl-C.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>

#include "app/cli.h"
#include "base/ids.h"
#include "base/json.h"
#include "engine/failure_tracker.h"
#include "engine/tool_dispatch.h"
#include "tools/command_tools.h"
#include "tools/registry.h"
#include "tools/registry_tool_runner.h"

namespace veltra::app {
namespace {

struct ToolCallsArgs {
  std::string file = "-";
  bool yes = false;
  bool json = false;
  bool truncated = false;
  std::vector<std::string> disabled;
};

// Tool calls, results and questions get a bracketed label. Every other event type prints its text
// as it is.
std::string describe(const engine::StreamEvent& e) {
  using T = engine::StreamEvent::Type;
  switch (e.type) {
    case T::ToolCall:
      return "[" + e.toolCall->status + "] " + e.toolCall->name + " " + e.toolCall->id + " " +
             base::jsonStringify(e.toolCall->arguments);
    case T::ToolResult:
      return "[result] " + e.toolResult->name + " " + e.toolResult->toolCallId + ": " +
             (e.toolResult->error ? "error: " + *e.toolResult->error
                                  : base::jsonStringify(e.toolResult->result));
    case T::HumanInputNeeded:
      return "[question] " + e.text;
    default:
      return e.text;
  }
}

base::Task<int> runToolCalls(ToolCallsArgs args) {
  std::string text;
  // The file defaults to "-". A file that cannot be opened is a usage error, the same as malformed
  // input.
  if (args.file == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream in(args.file, std::ios::binary);
    if (!in) {
      std::cerr << "Cannot read " << args.file << "\n";
      co_return kExitUsage;
    }
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  auto parsed = base::jsonParse(text);
  if (!parsed || !parsed->is_array()) {
    std::cerr << "The input must be a JSON array of {\"name\", \"arguments\"} objects\n";
    co_return kExitUsage;
  }
  std::vector<engine::WireToolCall> calls;
  for (auto& c : *parsed) {
    // One entry that is not an object, or that has no string "name", stops the whole run before
    // any call is dispatched.
    auto name = c.is_object() ? base::getString(c, "name") : std::nullopt;
    if (!name) {
      std::cerr << "Every call needs a \"name\"\n";
      co_return kExitUsage;
    }
    engine::WireToolCall w;
    // A call without an "id" gets "call_" followed by a generated id, so every call has an id that
    // its result can refer to.
    w.id = base::getString(c, "id").value_or("call_" + base::generateId(12));
    w.name = *name;
    // A string is kept as the model's raw text, so argument repair sees it unchanged. Any other
    // value is stringified: {"a":1} becomes the text {"a":1}. A missing field becomes "{}".
    auto a = c.value("arguments", base::Json("{}"));
    w.arguments = a.is_string() ? a.get<std::string>() : base::jsonStringify(a);
    calls.push_back(std::move(w));
  }

  auto& reg = tools::toolRegistry();
  auto env = std::make_shared<engine::ToolEnvironment>();
  // Enabled tools are every registered name except those given with `--disable`. A name given
  // there that is not registered changes nothing.
  std::vector<std::string> enabled;
  for (auto& n : reg.getAllToolNames())
    if (std::find(args.disabled.begin(), args.disabled.end(), n) == args.disabled.end())
      enabled.push_back(n);
  env->enabledToolNames = enabled;

  std::vector<engine::AgentMessage> history = {
      engine::AgentMessage::user("(tool-calls)"),
      engine::AgentMessage::assistant(std::nullopt, calls)};
  engine::FailureTracker tracker;
  engine::RunToolState run;
  engine::DispatchContext ctx;
  ctx.sessionId = "cli";
  ctx.messages = &history;
  ctx.signal = interruptSignal();
  ctx.tools = std::make_shared<tools::RegistryToolRunner>(reg);
  ctx.environment = env;
  ctx.failureTracker = &tracker;
  ctx.run = &run;
  ctx.outputTruncated = args.truncated;
  // Reliability telemetry is accepted and discarded.
  ctx.emitReliabilityTelemetry = [](const base::Json&) {};
  // Without `--yes`, confirmAction is left unset.
  if (args.yes)
    ctx.confirmAction = [](const engine::ToolCall& call) -> base::Task<bool> {
      std::cerr << "[Tool] confirmed by --yes: " << call.name << "\n";
      co_return true;
    };
  bool json = args.json;
  // Each event is printed and flushed as soon as it arrives, so the output follows the dispatch as
  // it goes.
  engine::StreamEventSink sink = [json](engine::StreamEvent&& e) {
    if (json)
      std::cout << base::jsonStringify(engine::toJson(e)) << "\n";
    else
      std::cout << describe(e) << "\n";
    std::cout.flush();
  };
  bool stopped = false;
  try {
    co_await engine::dispatchToolCalls(calls, ctx, sink);
  } catch (const base::AbortError&) {
    stopped = true;
  }
  // Background processes started by the tools are killed before the output is written, so none of
  // them outlive the command.
  tools::killAllBackgroundProcesses();
  base::Json messages = base::Json::array();
  for (std::size_t i = 2; i < history.size(); ++i) messages.push_back(engine::toWire(history[i]));
  if (json)
    std::cout << base::jsonStringify(base::Json{{"type", "messages"}, {"messages", messages}})
              << "\n";
  else
    std::cout << base::jsonStringify(messages, 2) << "\n";
  // Both an abort caught above and an interrupt noticed afterwards give the interrupted exit code.
  co_return stopped || interrupted() ? kExitInterrupted : kExitOk;
}

VELTRA_COMMAND("tool-calls", [](CLI::App& root, CommandContext& ctx) {
  auto args = std::make_shared<ToolCallsArgs>();
  auto* cmd =
      root.add_subcommand("tool-calls", "Dispatch one reply's tool calls as a conversation would");
  cmd->add_option("file", args->file, "JSON array of {id, name, arguments}; - for standard input");
  cmd->add_flag("--yes", args->yes, "Answer confirmations for the user");
  cmd->add_flag("--json", args->json, "Print one JSON object per event");
  cmd->add_flag("--truncated", args->truncated, "The reply was cut by the output limit");
  // Each `--disable` takes exactly one name, so it cannot swallow the file positional that follows
  // it.
  cmd->add_option("--disable", args->disabled, "Treat this tool as switched off (repeatable)")
      ->allow_extra_args(false);
  cmd->callback(
      [args, &ctx] { ctx.exitCode = runCommand([args] { return runToolCalls(*args); }); });
});

}  // namespace
}  // namespace veltra::app
