/*
 * Adapts the tool registry to the engine's tool runner interface. It decides whether a call needs
 * confirmation, checks and repairs arguments, suggests commands, builds the execution context from
 * the engine's invocation, runs the call through the registry, releases streamed output buffers
 * and turns results into their display form. Confirmation is decided in requiresConfirmation, and
 * execute always passes confirmed=true, so the registry never refuses a call for lack of
 * confirmation on this path.
 */
#include "tools/registry_tool_runner.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
#include "engine/tool_args_repair.h"
#include "engine/tool_output.h"
#include "tools/error_analysis.h"
#include "tools/output_buffers.h"
#include "tools/posix_command.h"
#include "tools/result_shaping.h"
#include "tools/shell.h"
#include "tools/validation.h"

namespace veltra::tools {

RegistryToolRunner::RegistryToolRunner(ToolRegistry& registry) : registry_(registry) {
  // Hands the engine cleanCommandOutput as its command output cleaner when the runner is built.
  engine::setCommandOutputCleaner([](std::string_view s) { return cleanCommandOutput(s); });
}

bool RegistryToolRunner::requiresConfirmation(const std::string& name, const Json& args,
                                              bool skipDestructiveCheck) {
  // A tool marked for confirmation always needs it, even when skipDestructiveCheck is set. Only
  // command tools whose "command" is a non-blank string are checked further.
  if (auto* tool = registry_.getTool(name); tool && tool->requiresConfirmation) return true;
  if (skipDestructiveCheck || !engine::isCommandTool(name) || !args.is_object()) return false;
  auto command = base::getString(args, "command");
  if (!command || base::isBlank(*command)) return false;
  // Either reading of the command (the platform's shell, or bash for WSL runs) counts.
  return isDestructiveCommandFor(registry_.profile(), *command) ||
         isDestructivePosixCommand(*command);
}

engine::ToolArgumentCheck RegistryToolRunner::validateArguments(const std::string& name,
                                                                const Json& args) {
  // Corrected arguments and warning messages are passed on even for a valid call. Error text is
  // filled in only when the call is invalid.
  auto v = validateToolArguments(registry_, name, args);
  engine::ToolArgumentCheck out;
  out.valid = v.valid;
  out.correctedArgs = v.correctedArgs;
  if (!v.valid) out.errorText = formatValidationError(v);
  for (auto& w : v.warnings) out.warnings.push_back(w.message);
  return out;
}

std::optional<std::string> RegistryToolRunner::commandSuggestion(const std::string&,
                                                                 const Json& args) {
  // The tool name is ignored. Only object arguments with a string "command" can get a suggestion.
  auto command = args.is_object() ? base::getString(args, "command") : std::nullopt;
  if (!command) return std::nullopt;
  return getWindowsCommandSuggestion(*command, registry_.profile());
}

ToolExecutionContext toToolExecutionContext(const engine::ToolInvocation& call) {
  ToolExecutionContext ctx;
  // Session fields are copied only when an environment is present. Without one, enabledToolNames
  // stays unset, which the registry treats as every tool enabled.
  if (call.environment) {
    const auto& e = *call.environment;
    ctx.apiKey = e.apiKey;
    ctx.currentModel = e.currentModel;
    ctx.models = e.models;
    ctx.modelPreferences = e.modelPreferences;
    ctx.teamModels = e.teamModels;
    ctx.openRouterSettings = e.openRouterSettings;
    ctx.personalization = e.personalization;
    ctx.enabledToolNames = e.enabledToolNames;
    ctx.visionModel = e.visionModel;
    ctx.jinaApiKey = e.jinaApiKey;
    ctx.webSearchMode = e.webSearchMode;
    ctx.webSearchSettings = e.webSearchSettings;
    ctx.openRouterWebSearch = e.openRouterWebSearch;
    ctx.imageGenModel = e.imageGenModel;
    ctx.imageGenSettings = e.imageGenSettings;
    ctx.skipDestructiveCheck = e.skipDestructiveCheck;
    if (e.onStreamingOutput) {
      auto forward = e.onStreamingOutput;
      // Re-emits each ToolProgress as an engine ToolOutputChunk, so tools report progress without
      // depending on the engine's type.
      ctx.onProgress = [forward](const ToolProgress& p) {
        forward(engine::ToolOutputChunk{p.toolName, p.toolCallId, p.type, p.content, p.timestamp});
      };
    }
    ctx.onSubAgentComplete = e.onSubAgentComplete;
    ctx.onAggregatedUsage = e.onAggregatedUsage;
    ctx.mainTokenUsage = e.mainTokenUsage;
  }
  // Per-call fields, including the cancellation signal and the confirm callback, are copied
  // whether or not an environment is present.
  ctx.recentImageAttachments = call.recentImageAttachments;
  ctx.sessionId = call.sessionId;
  ctx.toolCallId = call.toolCallId;
  ctx.signal = call.signal;
  ctx.confirmAction = call.confirmAction;
  return ctx;
}

base::Task<ToolResult> RegistryToolRunner::execute(engine::ToolInvocation call) {
  auto ctx = toToolExecutionContext(call);
  auto name = call.name;
  auto args = call.args;
  // Passing true skips the registry's confirmation refusal. Enabled-tool checks, time limits and
  // cancellation still apply.
  co_return co_await registry_.executeTool(std::move(name), std::move(args), true, std::move(ctx));
}

void RegistryToolRunner::releaseStreamedOutput(const std::string& name,
                                               const std::string& sessionId) {
  scheduleBufferCleanup(name, sessionId);
}

Json RegistryToolRunner::shapeResult(const ToolResult& result, const Json& args) {
  try {
    // Non-object arguments are replaced by an empty object before shaping. Any exception thrown
    // while shaping is logged, and null is returned.
    auto shaped = enhanceToolResult(result, args.is_object() ? args : Json::object());
    if (result.error) {
      // Errors are analysed for the view and remembered, so repeated mistakes can be named.
      auto analysis = analyzeError(*result.error, result.name, args);
      // Records each error's category under the tool's name, so repeated mistakes of the same kind
      // can be recognised later.
      errorTracker().record(result.name, analysis.category);
      shaped["errorAnalysis"] = toJson(analysis);
    }
    return shaped;
  } catch (const std::exception& e) {
    base::logWarn(std::string("[Tool Execution] Could not shape a tool result: ") + e.what());
    return nullptr;
  }
}

}  // namespace veltra::tools
