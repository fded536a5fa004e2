// The dispatcher's tables: which calls have side effects (and may therefore not run beside
// calls they could disturb), how one reply's calls form batches, the activity texts shown while a
// tool runs, and the registry of running calls that the view can cancel. Core loop only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace veltra::engine {

struct ToolSideEffects {
  bool sideEffects = false;
  std::set<std::string> writes;  // "filesystem", "system", "screen"
  std::set<std::string> reads;
  bool confirmation = false;
};
// The tool's row; a tool without a row has no side effects, reads and writes nothing and needs no
// confirmation. Commands, process control, MCP tools and the other tools that act on files, the
// system or the screen count as having side effects, so that they run in the order the model gave
// them and never beside a call they could disturb.
ToolSideEffects toolSideEffects(const std::string& toolName);

struct ToolBatch {
  std::vector<std::size_t> indices;  // into the reply's calls, in their order
  bool needsConfirmation = false;
};
// Groups calls into batches run one after another. A call needing confirmation runs alone; other
// calls share a batch when they are compatible; a call with side effects never overtakes an earlier
// one that was left for a later batch. `needsConfirmation(i)` tells whether call i needs it.
std::vector<ToolBatch> formToolBatches(const std::vector<std::string>& toolNames,
                                       const std::function<bool(std::size_t)>& needsConfirmation);

// Tool name to the activity text shown while it runs ("Reading file...").
extern const std::map<std::string, std::string> TOOL_TASK_DESCRIPTIONS;

// --- running calls ------------------------------------------------------------------------------

struct ToolExecutionRecord {
  std::string toolCallId;
  std::string toolName;
  std::string sessionId;
  std::int64_t startedAt = 0;
  std::function<void(const std::string& reason)> cancel;
};
// Registers a running call; the returned function removes it again (only while it is still the
// registered record for that id).
std::function<void()> registerToolExecution(ToolExecutionRecord record);
// True when a registered call was cancelled.
bool cancelToolExecution(const std::string& toolCallId,
                         const std::string& reason = "Tool execution cancelled by user");
// Cancels every registered call of the conversation; returns how many.
int cancelToolExecutionsForSession(const std::string& sessionId,
                                   const std::string& reason = "Tool execution cancelled");
bool isToolExecutionRegistered(const std::string& toolCallId);

}  // namespace veltra::engine
