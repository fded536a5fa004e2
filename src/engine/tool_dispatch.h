// Dispatch of one model reply's tool calls: parses and repairs the arguments, stops repeated
// identical calls, answers `ask_human`, asks for confirmation, runs independent calls together in
// batches through a ToolRunner with cancellation, serves cheap reads from the result cache, guards
// file edits, and appends every result to the agent history in compacted form.
//
// The history stays valid whatever happens: every call of the reply gets exactly one `tool`
// answer, also when the run is stopped during a batch or while `ask_human` waits.
//
// Core loop only. The context and everything it points to must outlive the dispatch.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/runtime.h"
#include "engine/iteration_controller.h"
#include "engine/messages.h"
#include "engine/tool_runner.h"

namespace veltra::engine {

class FailureTracker;

// What the dispatcher remembers across the dispatches of one run; the executor clears it at the
// start of every run (resetForRun) while the failure tracker and the result cache live on.
struct RunToolState {
  struct LoopEntry {
    int lastIteration = -99;
    int count = 0;
  };
  std::set<std::string> editedFiles;    // normalised paths edited in this run
  std::set<std::string> readSinceEdit;  // normalised paths read since
  std::map<std::string, LoopEntry> recentToolCallHashes;
  int parseAttemptsThisStream = 0;
  int parseFailuresThisStream = 0;
  void resetForRun() { *this = RunToolState(); }
};

// A question of `ask_human` waiting for the user. `answer` and `fail` settle it (the first call
// wins; later calls do nothing).
struct HumanInputRequest {
  std::string toolCallId;
  std::string question;
  std::function<void(std::string answer)> answer;
  std::function<void(std::string errorMessage)> fail;
};

struct DispatchContext {
  std::string sessionId;
  std::vector<AgentMessage>* messages = nullptr;  // the agent history, appended in place
  base::SignalPtr signal;                         // the run's cancellation
  std::string input;                              // the user's request
  std::shared_ptr<ToolRunner> tools;  // kept alive by calls still finishing after a stop
  std::shared_ptr<const ToolEnvironment> environment;  // null: defaults
  FailureTracker* failureTracker = nullptr;
  RunToolState* run = nullptr;
  int currentIteration = 1;

  bool enableToolCaching = true;
  bool enableErrorLearning = true;
  bool enableToolOutputStrategies = true;
  // The reply ended because it reached the output limit: arguments that needed repair were cut.
  bool outputTruncated = false;

  // Asks the user about a call; empty when no one can confirm (calls that need it are refused).
  ConfirmActionFn confirmAction;
  // Shows a question of ask_human; the answer comes through the request's functions.
  std::function<void(const HumanInputRequest&)> onHumanInputNeeded;
  // Hands the pending question to the executor (for its provideHumanInput); nullopt clears it.
  std::function<void(std::optional<HumanInputRequest>)> setHumanInputRequest;
  std::function<void(const AgentState&)> updateState;
  std::function<void(const ToolCall&)> onToolCall;
  std::function<void(const ToolResult&)> onToolResult;
  // Default: recordReliabilityTelemetry.
  std::function<void(const Json&)> emitReliabilityTelemetry;
  // Default: applyToolOutputStrategy(name, value, enableToolOutputStrategies).
  std::function<std::string(const std::string& toolName, const Json& value)>
      applyToolOutputStrategy;
  std::function<void(double cost, int images)> addImageCost;
  std::function<base::Task<void>()> reloadWorkspace;
};

// Runs the calls and yields "tool_call", "tool_result", "content" and "human_input_needed" events
// through `emit`. Returns normally when every call was answered or the run was stopped during a
// batch (the unfinished calls are answered with a cancellation error and their processes are
// stopped through their signals); throws base::AbortError ("Agent aborted while waiting for human
// input") when the run is stopped while ask_human waits, after answering every call.
base::Task<void> dispatchToolCalls(std::vector<WireToolCall> calls, DispatchContext& ctx,
                                   StreamEventSink emit);

// The normalised form of a path for the edit guards (backslashes to "/", trimmed; lower-cased
// under the Windows rules).
std::string normalizeEditPath(const std::string& path);

}  // namespace veltra::engine
