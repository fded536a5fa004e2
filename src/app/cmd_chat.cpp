// `veltra chat [--model ID] [--json] [--thinking] [--effort LEVEL] PROMPT`: one streamed request.
// Answer text goes to stdout as it streams, reasoning is set apart (dimmed on a terminal), and a
// one-line usage summary goes to stderr. With --json, stdout carries one stream event per line.
#include <CLI/CLI.hpp>

#include <unistd.h>


#include "app/cli.h"
#include "app/console.h"
#include "base/json.h"
#include "base/log.h"
#include "engine/messages.h"
#include "engine/models.h"
#include "engine/provider.h"
#include "engine/stream_processor.h"
#include "state/chat_defaults.h"

namespace veltra::app {
namespace {

struct ChatArgs {
  std::string model;
  bool json = false;
  bool thinking = false;
  std::string effort;
  std::vector<std::string> prompt;
};

constexpr const char* kDim = "\x1b[2m";
constexpr const char* kReset = "\x1b[0m";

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
      case T::ToolCallStreaming:
        if (e.toolCall && e.toolCall->id != lastToolCallId_ && !e.toolCall->name.empty()) {
          endReasoning();
          lastToolCallId_ = e.toolCall->id;
          writeErr("[tool call: " + e.toolCall->name + "]\n");
        }
        break;
      case T::Error:
        endReasoning();
        break;
      default: break;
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
  std::string lastToolCallId_;
};

std::string usageLine(const engine::TokenUsage& u) {
  std::string line = "Tokens: " + base::formatGrouped(u.promptTokens) + " prompt + " +
                     base::formatGrouped(u.completionTokens) + " completion = " +
                     base::formatGrouped(u.totalTokens) + " total";
  if (u.isEstimated) line += " (estimated)";
  if (u.actualCost || u.upstreamCost)
    line += " · cost $" + base::toFixed(u.actualCost.value_or(0) + u.upstreamCost.value_or(0), 6);
  if (u.isByok.value_or(false)) line += " (your provider key)";
  if (u.modelId) line += " · " + *u.modelId;
  return line;
}

base::Task<int> runChat(ChatArgs args) {
  std::string prompt;
  for (auto& p : args.prompt) prompt += (prompt.empty() ? "" : " ") + p;
  // The key: OPENROUTER_API_KEY, else the credential store; the model: --model, else the
  // preferences' default.
  state::ChatDefaults defaults = co_await state::loadChatDefaults();
  const std::string key = defaults.apiKey;
  if (key.empty()) {
    writeErr("No OpenRouter API key: set OPENROUTER_API_KEY, or save one with "
             "`veltra keys set openRouterApiKey` (it reads the key from standard input).\n");
    co_return kExitFailure;
  }
  std::string model = args.model;
  if (model.empty()) model = defaults.model;
  if (model.empty()) model = engine::FALLBACK_MODELS().front().id;
  const engine::ModelInfo* info = engine::findModel(engine::FALLBACK_MODELS(), model);

  engine::StreamOptions options;
  options.model = model;
  options.signal = interruptSignal();
  // A slow terminal holds the reading back (and so pauses the transfer) instead of piling up.
  options.waitForConsumer = consoleDrained;
  const bool thinkingEnabled = args.thinking || !args.effort.empty();
  base::Json thinking = {{"enabled", thinkingEnabled}};
  if (!args.effort.empty()) thinking["effort"] = args.effort;
  options.reasoning = engine::buildReasoningConfig(thinking);

  base::Json messages = engine::toWire(std::vector<engine::AgentMessage>{engine::AgentMessage::user(prompt)});
  EventPrinter print(args.json);
  engine::StreamingProcessorConfig processorConfig{model, thinkingEnabled, false};
  engine::StreamingProcessor processor(processorConfig);
  auto sink = [&print](const engine::StreamEvent& e) { print(e); };

  std::string failure;
  try {
    // Arguments are named locals: GCC 12 destroys temporaries of a co_await expression twice.
    const engine::ProviderConfig config{key};
    const engine::ChunkSink onChunk = [&](const base::Json& chunk) {
      if (interrupted()) return false;
      return processor.processChunk(chunk, sink);
    };
    co_await engine::streamChatCompletion(config, messages, options, onChunk);
    if (interrupted()) interruptSignal()->throwIfAborted();
    processor.finish(sink);
  } catch (const std::exception& e) {
    if (interrupted()) {
      print.finishAnswer();
      writeErr("Interrupted\n");
      co_return kExitInterrupted;
    }
    failure = e.what();
  }
  if (!failure.empty()) {
    print(engine::StreamEvent::error(failure));
    print.finishAnswer();
    writeErr(failure + "\n");
    co_return kExitFailure;
  }

  auto result = processor.getResult();
  engine::TokenUsage usage;
  usage.modelId = model;
  if (info) usage.contextLimit = info->contextLength;
  if (result.actualUsage) {
    auto& u = *result.actualUsage;
    usage.promptTokens = u.promptTokens.value_or(0);
    usage.completionTokens = u.completionTokens.value_or(0);
    usage.totalTokens = u.totalTokens.value_or(usage.promptTokens + usage.completionTokens);
    usage.currentContextTokens = usage.promptTokens;
    usage.isEstimated = false;
    if (u.cost) usage.actualCost = *u.cost;
    if (u.cacheReadInputTokens) usage.cacheTokens = *u.cacheReadInputTokens;
    usage.isByok = u.isByok;
    usage.lastRequestByok = u.isByok;
    if (u.isByok && u.upstreamInferenceCost) usage.upstreamCost = *u.upstreamInferenceCost;
  }
  print(engine::StreamEvent::done(usage));
  print.finishAnswer();
  writeErr(usageLine(usage) + "\n");
  co_return kExitOk;
}

VELTRA_COMMAND("chat", [](CLI::App& root, CommandContext& ctx) {
  auto args = std::make_shared<ChatArgs>();
  auto* cmd = root.add_subcommand("chat", "Send one prompt and stream the reply");
  cmd->add_option("--model", args->model, "Model id (default: the first of the catalogue)");
  cmd->add_flag("--json", args->json, "Print one stream event per line as JSON");
  cmd->add_flag("--thinking", args->thinking, "Ask the model to reason before answering");
  cmd->add_option("--effort", args->effort, "Reasoning effort (e.g. low, medium, high)");
  cmd->add_option("prompt", args->prompt, "The prompt")->required();
  cmd->callback([args, &ctx] { ctx.exitCode = runCommand([args] { return runChat(*args); }); });
});

}  // namespace
}  // namespace veltra::app
