// `veltra chat [--model ID] [--json] [--thinking] [--effort LEVEL] [--yes] [--max-iterations N]
// [--no-tools] [--conversation ID] PROMPT`: runs one request through the chat session (the agent
// executor with the registered tools), to a final answer. The chat is a stored conversation: a new
// one, or with --conversation the one named, its history restored; its id goes to stderr. Answer
// text goes to stdout as it streams, reasoning and tool activity to stderr (reasoning dimmed on a
// terminal), and a one-line usage summary to stderr. With --json, stdout carries every stream event
// of the run, one per line.
//
// Tool calls that need confirmation are asked on the terminal; --yes answers them for the user;
// without a terminal and without --yes they are refused (the model is told). ask_human asks on
// the terminal, and without one the model reads an error text. Ctrl-C stops the run as the Stop
// button would. Exit 0 after a final answer, 1 after an error or the iteration limit, 130 on stop.
#include <CLI/CLI.hpp>

#include <unistd.h>

#include "app/chat_backend.h"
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
  std::string conversation;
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

// The run's outcome, gathered from its events.
struct ChatOutcome {
  bool failed = false, limit = false;
  std::string failure;
  engine::TokenUsage usage;
};

base::Task<int> runChat(ChatArgs args) {
  std::string prompt;
  for (auto& p : args.prompt) prompt += (prompt.empty() ? "" : " ") + p;
  if (args.maxIterations < 1) {
    writeErr("--max-iterations must be at least 1\n");
    co_return kExitUsage;
  }
  // The key: OPENROUTER_API_KEY, else the credential store; the model: --model, else the
  // conversation's, else the preferences' default; the tool switches from the settings.
  std::string envKey;
  if (const char* k = std::getenv("OPENROUTER_API_KEY")) envKey = k;
  EventPrinter print(args.json);
  auto outcome = std::make_shared<ChatOutcome>();
  services::ChatSessionOptions so;
  // Without a terminal and without --yes no one can confirm: such calls are refused.
  so.canConfirm = args.yes || haveTerminal();
  if (args.yes)
    so.confirm = [](const std::string&, const engine::ToolCall& call) -> base::Task<bool> {
      writeErr("[Tool] confirmed by --yes: " + call.name + "\n");
      co_return true;
    };
  else
    so.confirm = [](const std::string&, const engine::ToolCall& call) {
      return confirmOnTerminal(call);
    };
  so.humanInput = [](const std::string&, const engine::HumanInputRequest& r) {
    answerOnTerminal(r);
  };
  so.onEvent = [&print, outcome](const std::string&, const engine::StreamEvent& e) {
    using T = engine::StreamEvent::Type;
    if (e.type == T::Error) {
      outcome->failed = true;
      outcome->failure = e.text;
    }
    if (e.type == T::Content && e.text == engine::agent_texts::MAX_ITERATIONS)
      outcome->limit = true;
    if (e.type == T::Done && e.tokenUsage) outcome->usage = *e.tokenUsage;
    print(e);
  };
  ChatBackend* backendPtr = nullptr;
  std::vector<std::string> mcpToolNames;
  so.baseExecutorOptions = [&args, &backendPtr, &mcpToolNames, envKey] {
    auto& store = backendPtr->store();
    auto o = baseAgentOptions(store, args.noTools);
    if (o.enabledToolNames)
      o.enabledToolNames->insert(o.enabledToolNames->end(), mcpToolNames.begin(),
                                 mcpToolNames.end());
    o.maxIterations = args.maxIterations;
    if (!envKey.empty()) o.apiKey = envKey;
    const base::Json& prefs = store.preferences();
    base::Json orSettings = prefs.value("openRouterSettings", base::Json::object());
    if (!orSettings.is_object()) orSettings = base::Json::object();
    base::Json thinking = {{"enabled", args.thinking || !args.effort.empty()}};
    if (!args.effort.empty()) thinking["effort"] = args.effort;
    orSettings["thinking"] = thinking;
    o.openRouterSettings = orSettings;
    return o;
  };
  // The environment's key wins: with one, the credential store is not asked at all.
  ChatBackend backend(nullptr, std::move(so), envKey.empty());
  backendPtr = &backend;
  try {
    co_await backend.start();
  } catch (const std::exception& e) {
    writeErr(std::string("Could not read the stored data: ") + e.what() + "\n");
    co_return kExitFailure;
  }
  auto& store = backend.store();
  std::string key =
      envKey.empty() ? store.preferences().value("openRouterApiKey", std::string()) : envKey;
  if (key.empty()) {
    writeErr(
        "No OpenRouter API key: set OPENROUTER_API_KEY, or save one with "
        "`veltra keys set openRouterApiKey` (it reads the key from standard input).\n");
    co_return kExitFailure;
  }
  // A chat from the terminal is a stored conversation: a new one, or the one named.
  std::string conversationId = args.conversation;
  if (!conversationId.empty()) {
    if (!store.findConversation(conversationId)) {
      writeErr("No conversation with id " + conversationId + "\n");
      co_return kExitUsage;
    }
  } else {
    conversationId = store.createConversation();
  }
  std::string model = args.model;
  if (model.empty())
    model = base::getString(store.findConversation(conversationId)->metadata, "model").value_or("");
  if (model.empty()) model = store.preferences().value("defaultModel", std::string());
  if (model.empty()) model = engine::FALLBACK_MODELS().front().id;
  store.updateConversationModel(conversationId, model);
  co_await backend.session().setCurrentConversation(conversationId);
  writeErr("Conversation: " + conversationId + "\n");
  // The user's enabled MCP servers serve this run; they are disconnected when it ends.
  auto mcpServers =
      co_await connectChatMcpServers(args.noTools, store.toolSettings(), mcpToolNames);

  services::SendRequest req;
  req.conversationId = conversationId;
  req.text = prompt;
  // Ctrl-C is the Stop button: the run ends at its next check, tool processes are killed.
  auto* session = &backend.session();
  auto stop = interruptSignal()->onAbort(
      [session, conversationId] { session->handleStop(conversationId); });
  std::exception_ptr sendFailure;
  try {
    auto sent = co_await session->handleSend(std::move(req));
    if (sent.done) co_await sent.done->get();
  } catch (...) {
    sendFailure = std::current_exception();
  }
  interruptSignal()->removeListener(stop);
  co_await backend.stop();
  print.finishAnswer();
  if (sendFailure) {
    writeErr(base::errorMessage(sendFailure) + "\n");
    co_return kExitFailure;
  }
  if (interrupted()) {
    writeErr("Interrupted\n");
    co_return kExitInterrupted;
  }
  if (outcome->failed) {
    writeErr(outcome->failure + "\n");
    co_return kExitFailure;
  }
  writeErr(usageLine(outcome->usage) + "\n");
  co_return outcome->limit ? kExitFailure : kExitOk;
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
  cmd->add_option("--conversation", args->conversation,
                  "Continue this stored conversation (its history restored)");
  cmd->add_option("prompt", args->prompt, "The prompt")->required();
  cmd->callback([args, &ctx] { ctx.exitCode = runCommand([args] { return runChat(*args); }); });
});

}  // namespace
}  // namespace veltra::app
