// `veltra chat [--model ID] [--json] [--thinking] [--effort LEVEL] [--yes] [--max-iterations N]
// [--no-tools] PROMPT`: runs one request through the agent executor with the registered tools, to
// a final answer. Answer text goes to stdout as it streams, reasoning and tool activity to stderr
// (reasoning dimmed on a terminal), and a one-line usage summary to stderr. With --json, stdout
// carries every stream event of the run, one per line.
//
// Tool calls that need confirmation are asked on the terminal; --yes answers them for the user;
// without a terminal and without --yes they are refused (the model is told). ask_human asks on
// the terminal, and without one the model reads an error text. Ctrl-C stops the run as the Stop
// button would. Exit 0 after a final answer, 1 after an error or the iteration limit, 130 on stop.
#include <CLI/CLI.hpp>

#include <unistd.h>

#include "app/cli.h"
#include "app/console.h"
#include "app/mcp_support.h"
#include "app/terminal.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "engine/agent_executor.h"
#include "engine/messages.h"
#include "engine/models.h"
#include "services/environment_identity.h"
#include "services/workspace_context.h"
#include "state/chat_defaults.h"
#include "tools/command_tools.h"
#include "tools/registry.h"
#include "tools/registry_tool_runner.h"

namespace veltra::app {
namespace {

struct ChatArgs {
  std::string model;
  bool json = false;
  bool thinking = false;
  std::string effort;
  bool yes = false;
  int maxIterations = 35;
  bool noTools = false;
  std::vector<std::string> prompt;
};

constexpr const char* kDim = "\x1b[2m";
constexpr const char* kReset = "\x1b[0m";

std::string shorten(const std::string& s, std::size_t n) {
  return base::utf16Length(s) <= n ? s : base::utf16Prefix(s, n) + "…";
}

// Prints events as they happen, in plain or JSON form, through the console writer (the core loop
// never waits on the terminal).
class EventPrinter {
 public:
  explicit EventPrinter(bool json) : json_(json), ttyErr_(isatty(STDERR_FILENO)) {}

  void operator()(const engine::StreamEvent& e) {
    using T = engine::StreamEvent::Type;
    if (json_) {
      writeOut(base::jsonStringify(engine::toJson(e)) + "\n");
      return;
    }
    switch (e.type) {
      case T::Content:
        endReasoning();
        writeOut(e.text);
        wroteContent_ = !e.text.empty() || wroteContent_;
        lastChar_ = e.text.empty() ? lastChar_ : e.text.back();
        break;
      case T::ContentReplace:
        endReasoning();
        // Text already printed cannot be taken back: set the corrected answer apart below it.
        writeOut(std::string(wroteContent_ && lastChar_ != '\n' ? "\n" : "") +
                 "--- corrected answer ---\n" + e.text);
        wroteContent_ = true;
        lastChar_ = e.text.empty() ? '\n' : e.text.back();
        break;
      case T::Reasoning:
        if (!inReasoning_) {
          if (ttyErr_) writeErr(kDim);
          inReasoning_ = true;
        }
        writeErr(e.text);
        break;
      case T::ToolCall:
        endReasoning();
        if (e.toolCall && e.toolCall->status != "completed")
          writeErr("[tool " + e.toolCall->status + "] " + e.toolCall->name + " " +
                   shorten(base::jsonStringify(e.toolCall->arguments), 200) + "\n");
        break;
      case T::ToolResult:
        if (e.toolResult)
          writeErr("[tool result] " + e.toolResult->name + ": " +
                   (e.toolResult->error ? "error: " + shorten(*e.toolResult->error, 300)
                                        : shorten(base::jsonStringify(e.toolResult->result), 300)) +
                   "\n");
        break;
      case T::HumanInputNeeded:
        endReasoning();
        writeErr("[question] " + e.text + "\n");
        break;
      case T::Error:
        endReasoning();
        break;
      default:
        break;
    }
  }

  void endReasoning() {
    if (!inReasoning_) return;
    writeErr(std::string(ttyErr_ ? kReset : "") + "\n");
    inReasoning_ = false;
  }

  void finishAnswer() {
    endReasoning();
    if (!json_ && wroteContent_ && lastChar_ != '\n') writeOut("\n");
  }

 private:
  bool json_;
  bool ttyErr_;
  bool inReasoning_ = false;
  bool wroteContent_ = false;
  char lastChar_ = '\n';
};

std::string usageLine(const engine::TokenUsage& u) {
  std::string line = "Tokens: " + base::formatGrouped(u.promptTokens) + " prompt + " +
                     base::formatGrouped(u.completionTokens) +
                     " completion = " + base::formatGrouped(u.totalTokens) + " total";
  if (u.isEstimated) line += " (estimated)";
  if (u.actualCost || u.upstreamCost)
    line += " · cost $" + base::toFixed(u.actualCost.value_or(0) + u.upstreamCost.value_or(0), 6);
  if (u.isByok.value_or(false)) line += " (your provider key)";
  if (u.modelId) line += " · " + *u.modelId;
  return line;
}

// Asks on the terminal from a worker; a stop ends the wait with "no".
base::Task<bool> confirmOnTerminal(engine::ToolCall call) {
  std::string question = "Allow " + call.name + " " + base::jsonStringify(call.arguments) + "?";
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
}

void answerOnTerminal(const engine::HumanInputRequest& request) {
  if (!haveTerminal()) {
    request.fail(
        "No terminal is available to answer questions in this run; continue without "
        "the user's answer.");
    return;
  }
  base::detach([](engine::HumanInputRequest r) -> base::Task<void> {
    std::string prompt = r.question + "\n> ";
    std::function<std::optional<std::string>()> ask = [prompt] {
      return readLineOnTerminal(prompt);
    };
    auto line = co_await base::offload(std::move(ask));
    if (line)
      r.answer(*line);
    else
      r.fail("The user gave no answer.");
  }(request));
}

base::Task<int> runChat(ChatArgs args) {
  std::string prompt;
  for (auto& p : args.prompt) prompt += (prompt.empty() ? "" : " ") + p;
  if (args.maxIterations < 1) {
    writeErr("--max-iterations must be at least 1\n");
    co_return kExitUsage;
  }
  // The key: OPENROUTER_API_KEY, else the credential store; the model: --model, else the
  // preferences' default; the tool switches from the settings.
  state::ChatDefaults defaults = co_await state::loadChatDefaults();
  if (defaults.apiKey.empty()) {
    writeErr(
        "No OpenRouter API key: set OPENROUTER_API_KEY, or save one with "
        "`veltra keys set openRouterApiKey` (it reads the key from standard input).\n");
    co_return kExitFailure;
  }
  std::string model = args.model;
  if (model.empty()) model = defaults.model;
  if (model.empty()) model = engine::FALLBACK_MODELS().front().id;
  const base::Json& prefs = defaults.preferences;

  auto& registry = tools::toolRegistry();
  engine::AgentExecutorOptions o;
  o.sessionId = "cli-" + base::generateId(12);
  o.model = model;
  o.apiKey = defaults.apiKey;
  o.maxIterations = args.maxIterations;
  o.personalization = engine::personalizationFromJson(prefs.value("personalization", base::Json()));
  o.modelPreferences = prefs.value("modelPreferences", base::Json(nullptr));
  o.webSearchMode = prefs.value("webSearchMode", std::string("custom"));
  o.webSearchSettings = prefs.value("webSearchSettings", base::Json::object());
  if (auto k = base::getString(prefs, "jinaApiKey"); k && !k->empty()) o.jinaApiKey = *k;
  o.skipDestructiveCheck = !prefs.value("confirmDestructiveActions", true);
  base::Json orSettings = prefs.value("openRouterSettings", base::Json::object());
  if (!orSettings.is_object()) orSettings = base::Json::object();
  base::Json thinking = {{"enabled", args.thinking || !args.effort.empty()}};
  if (!args.effort.empty()) thinking["effort"] = args.effort;
  orSettings["thinking"] = thinking;
  o.openRouterSettings = orSettings;
  std::vector<std::string> enabled;
  if (!args.noTools) {
    for (const auto* t : registry.getAllTools()) {
      const auto& ts = defaults.toolSettings;
      bool off = ts.is_object() && ts.contains(t->name) && ts[t->name].is_object() &&
                 ts[t->name].value("enabled", true) == false;
      if (!off) enabled.push_back(t->name);
    }
  }
  auto mcpServers = co_await connectChatMcpServers(args.noTools, defaults.toolSettings, enabled);
  o.enabledToolNames = enabled;
  o.tools = std::make_shared<tools::RegistryToolRunner>(registry);
  o.toolDefinitions = [&registry](const std::optional<std::vector<std::string>>& names) {
    return names ? registry.getAgentToolsByNames(*names) : registry.getAgentTools();
  };
  o.loadWorkspaceContext = []() -> base::Task<std::optional<engine::WorkspaceContext>> {
    co_return co_await services::loadWorkspaceContext();
  };
  o.loadEnvironmentIdentity = services::loadEnvironmentIdentityContext;
  if (args.yes)
    o.confirmAction = [](const engine::ToolCall& call) -> base::Task<bool> {
      writeErr("[Tool] confirmed by --yes: " + call.name + "\n");
      co_return true;
    };
  else if (haveTerminal())
    o.confirmAction = [](const engine::ToolCall& call) { return confirmOnTerminal(call); };
  o.onHumanInputNeeded = answerOnTerminal;

  auto executor = engine::createAgent(std::move(o));
  EventPrinter print(args.json);
  bool failed = false, limit = false;
  std::string failure;
  engine::TokenUsage usage;
  engine::StreamEventSink sink = [&](engine::StreamEvent&& e) {
    using T = engine::StreamEvent::Type;
    if (e.type == T::Error) {
      failed = true;
      failure = e.text;
    }
    if (e.type == T::Content && e.text == engine::agent_texts::MAX_ITERATIONS) limit = true;
    if (e.type == T::Done && e.tokenUsage) usage = *e.tokenUsage;
    print(e);
  };
  // Ctrl-C is the Stop button: the run ends at its next check, tool processes are killed.
  auto stop = interruptSignal()->onAbort([executor] { executor->abort(); });
  engine::RunOptions runOptions;
  co_await executor->run(prompt, {}, runOptions, sink);
  interruptSignal()->removeListener(stop);
  tools::killAllBackgroundProcesses();
  print.finishAnswer();
  if (interrupted()) {
    writeErr("Interrupted\n");
    co_return kExitInterrupted;
  }
  if (failed) {
    writeErr(failure + "\n");
    co_return kExitFailure;
  }
  writeErr(usageLine(usage) + "\n");
  co_return limit ? kExitFailure : kExitOk;
}

VELTRA_COMMAND("chat", [](CLI::App& root, CommandContext& ctx) {
  auto args = std::make_shared<ChatArgs>();
  auto* cmd = root.add_subcommand("chat", "Run one request through the agent, to a final answer");
  cmd->add_option("--model", args->model, "Model id (default: the preferences' default model)");
  cmd->add_flag("--json", args->json, "Print one stream event per line as JSON");
  cmd->add_flag("--thinking", args->thinking, "Ask the model to reason before answering");
  cmd->add_option("--effort", args->effort, "Reasoning effort (e.g. low, medium, high)");
  cmd->add_flag("--yes", args->yes, "Answer every tool confirmation for the user");
  cmd->add_option("--max-iterations", args->maxIterations, "Base iteration budget (default 35)");
  cmd->add_flag("--no-tools", args->noTools, "Offer no tools (a plain chat)");
  cmd->add_option("prompt", args->prompt, "The prompt")->required();
  cmd->callback([args, &ctx] { ctx.exitCode = runCommand([args] { return runChat(*args); }); });
});

}  // namespace
}  // namespace veltra::app
