// How the engine runs tools without knowing the tool registry: the dispatcher (and the executor)
// take a ToolRunner, which the tools layer implements over its registry
// (tools/registry_tool_runner.h). The engine stays below the tools in the dependency order, and
// tests can run the dispatcher against any runner.
//
// Core loop only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/runtime.h"
#include "engine/messages.h"

namespace veltra::engine {

using base::Json;

// One chunk of a tool's streamed output.
struct ToolOutputChunk {
  std::string toolName;
  std::string toolCallId;
  std::string type;  // "stdout" or "stderr"
  std::string content;
  std::int64_t timestamp = 0;  // epoch ms
};
using ToolOutputFn = std::function<void(const ToolOutputChunk&)>;

// The conversation's confirmation function: true lets the call run.
using ConfirmActionFn = std::function<base::Task<bool>(const ToolCall&)>;

// What every tool call of a run carries through to the tools (filled by the executor).
struct ToolEnvironment {
  std::optional<std::string> apiKey;
  std::optional<std::string> currentModel;
  Json models = nullptr;
  Json modelPreferences = nullptr;
  Json teamModels = nullptr;
  Json openRouterSettings = nullptr;
  Json personalization = nullptr;
  // The tools the user left switched on; absent means all.
  std::optional<std::vector<std::string>> enabledToolNames;
  std::optional<std::string> visionModel;
  std::optional<std::string> jinaApiKey;
  std::optional<std::string> webSearchMode;
  Json webSearchSettings = nullptr;
  Json openRouterWebSearch = nullptr;
  std::optional<std::string> imageGenModel;
  Json imageGenSettings = nullptr;
  // The user switched destructive-action confirmation off.
  bool skipDestructiveCheck = false;
  ToolOutputFn onStreamingOutput;
  std::function<void(const Json&)> onSubAgentComplete;
  std::function<void(const Json&)> onAggregatedUsage;
  std::optional<TokenUsage> mainTokenUsage;
};

// One call as the dispatcher hands it to the runner.
struct ToolInvocation {
  std::string name;
  Json args = Json::object();
  std::string toolCallId;
  std::string sessionId;
  base::SignalPtr signal;  // the call's own, linked to the run's
  Json recentImageAttachments = nullptr;
  // Asks the user (for the command tools' destructive check and the team tools' specialists);
  // empty when no one can confirm.
  ConfirmActionFn confirmAction;
  std::shared_ptr<const ToolEnvironment> environment;  // never null
};

struct ToolArgumentCheck {
  bool valid = true;
  std::optional<Json> correctedArgs;  // run with these instead (set when anything was corrected)
  std::string errorText;              // the formatted validation error when not valid
  std::vector<std::string> warnings;
};

class ToolRunner {
 public:
  virtual ~ToolRunner() = default;
  // Whether the call needs the user's confirmation: the tool's own record asks for it, or the
  // call runs a command the shell layer reads as destructive (unless `skipDestructiveCheck`).
  virtual bool requiresConfirmation(const std::string& name, const Json& args,
                                    bool skipDestructiveCheck) = 0;
  virtual ToolArgumentCheck validateArguments(const std::string& name, const Json& args) = 0;
  // A note about a command that will not work on this platform (logged only).
  virtual std::optional<std::string> commandSuggestion(const std::string& name,
                                                       const Json& args) = 0;
  // Runs the call as confirmed, with every check of the registry (enabled, time limit,
  // cancellation). Never throws: failures come back as a result with `error`.
  virtual base::Task<ToolResult> execute(ToolInvocation call) = 0;
  // Schedules the release of the call's streamed-output buffer.
  virtual void releaseStreamedOutput(const std::string& name, const std::string& sessionId) = 0;
  // The display record of a finished call for the tool-call view (visualization, guidance,
  // metrics, and for a failure the self-correction and error analysis); null when the runner
  // shapes nothing. Never throws.
  virtual Json shapeResult(const ToolResult& result, const Json& args) { return nullptr; }
};

}  // namespace veltra::engine
