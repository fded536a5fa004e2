// The tool registry: the one place where tools are declared, offered to the model, looked up and
// executed. Tool families are assembled on first use in a fixed order; a fixed set of tools is
// kept out of what the model is offered while staying executable by name; descriptions are
// compacted before they are sent; every execution runs under a time limit and a cancellation
// signal linked to the caller's, and ends in a ToolResult, never an exception.
//
// Beyond plain lookup, execution holds the user's switches: a tool the user disabled cannot run by
// naming it (a hidden tool counts as enabled only when its visible successor is), and a tool that
// needs confirmation runs only when the call was confirmed.
//
// Core loop only (the registry itself, its caches and every execution).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/profile.h"
#include "tools/tool_types.h"

namespace veltra::tools {

// ---------------------------------------------------------------------------------------------
// Catalogue constants.

// Registered but never offered to the model (still executable by name).
extern const std::set<std::string> LLM_HIDDEN_TOOLS;
// Tools whose default limit is 600,000 ms instead of 30,000.
extern const std::set<std::string> LONG_RUNNING_TOOLS;
// Parameters whose descriptions may keep 140 characters instead of 90.
extern const std::set<std::string> KEY_PARAMETER_NAMES;
// Short fixed descriptions sent instead of the tools' own (the windows profile's texts).
extern const std::map<std::string, std::string> COMPACT_TOOL_DESCRIPTIONS;
// The visible tool whose switch also governs a hidden one.
extern const std::map<std::string, std::string> HIDDEN_TOOL_SUCCESSORS;
// The answer of a tool that needs the desktop host when there is none.
extern const char* const HOST_REQUIRED_ERROR;

inline constexpr std::int64_t kDefaultToolLimitMs = 30000;
inline constexpr std::int64_t kLongRunningToolLimitMs = 600000;
inline constexpr std::int64_t kMcpToolLimitMs = 600000;

// COMPACT_TOOL_DESCRIPTIONS with the texts that name the platform taken from `profile`.
const std::map<std::string, std::string>& compactToolDescriptions(platform::Profile profile);

// Description compaction (pure).
std::string compactParameterDescription(const std::string& paramName,
                                        const std::string& description);
std::string compactToolDescription(const std::string& description);

// ---------------------------------------------------------------------------------------------
// MCP tools come from the MCP server manager, which installs itself here when it exists.

class McpToolSource {
 public:
  virtual ~McpToolSource() = default;
  // The connected servers' tools as chat-completion entries (fresh on every call).
  virtual Json getOpenAITools() = 0;
  // Exposed names ("mcp_{server}_{tool}") of the connected tools.
  virtual std::vector<std::string> getToolNames() = 0;
  virtual base::Task<ToolResult> executeTool(std::string name, Json args,
                                             ToolExecutionContext ctx) = 0;
};

// ---------------------------------------------------------------------------------------------

class ToolRegistry {
 public:
  // The built-in families of `profile`, assembled on first use.
  explicit ToolRegistry(platform::Profile profile);
  // A registry over given tools (tests and embedders), in this order.
  ToolRegistry(platform::Profile profile, std::vector<AgentTool> tools);
  ~ToolRegistry();

  platform::Profile profile() const { return profile_; }

  void initializeTools();
  // The tool, hidden ones included; nullptr when unknown.
  const AgentTool* getTool(const std::string& name);
  // All tools in registration order.
  const std::vector<const AgentTool*>& getAllTools();
  std::vector<const AgentTool*> getToolsByCategory(ToolCategory category);
  // All tools except LLM_HIDDEN_TOOLS.
  const std::vector<const AgentTool*>& getLLMVisibleTools();
  std::vector<std::string> getAllToolNames();
  std::vector<std::string> getAllToolNamesWithMCP();

  Json toolToChatCompletionTool(const AgentTool& tool, bool compact = true);
  Json getBuiltInAgentTools();
  Json getMCPAgentTools();
  // Visible built-in entries, then MCP entries. (Also known as getToolDefinitions.)
  Json getAgentTools();
  Json getToolDefinitions() { return getAgentTools(); }
  // The entries of getAgentTools whose names are listed; hidden and unknown names yield nothing.
  Json getAgentToolsByNames(const std::vector<std::string>& names);
  void invalidateToolCache();

  // The execution limit of a call (depends on `args` for the waiting tools).
  std::int64_t toolTimeLimitMs(const std::string& name, const Json& args);
  // Whether `name` may run under `enabledNames`: listed itself, or, for a hidden tool, its visible
  // successor is listed.
  bool isToolEnabled(const std::string& name, const std::vector<std::string>& enabledNames);

  // Runs one call. Never throws: unknown, disabled, unconfirmed, timed-out, cancelled and failed
  // calls all come back as a ToolResult with `error`.
  base::Task<ToolResult> executeTool(std::string name, Json args, bool confirmed = false,
                                     ToolExecutionContext ctx = {});
  // The dispatcher's confirmation rule: a tool that needs confirmation is asked about through
  // `ctx.confirmAction` and refused when there is none ("This action requires user confirmation")
  // or when the user declines ("Action cancelled by user"); then executeTool with confirmed=true.
  base::Task<ToolResult> confirmAndExecuteTool(std::string name, Json args,
                                               ToolExecutionContext ctx);

  // Not owned; nullptr removes it.
  void setMcpToolSource(McpToolSource* source) { mcp_ = source; }

 private:
  std::optional<ToolResult> preflight(const std::string& name, const ToolExecutionContext& ctx);

  platform::Profile profile_;
  bool initialized_ = false;
  bool custom_ = false;
  std::vector<AgentTool> records_;
  std::map<std::string, std::size_t> byName_;
  std::optional<std::vector<const AgentTool*>> all_;
  std::optional<std::vector<const AgentTool*>> visible_;
  std::map<std::string, Json> converted_;
  std::optional<Json> builtInArray_;
  McpToolSource* mcp_ = nullptr;
};

// The process-wide registry (the active profile), created on first use.
ToolRegistry& toolRegistry();

// Runs `fn` under a cancellation source linked to `outer` and a timer of `limitMs`. The first of
// the result, the time-out ("Tool \"{name}\" timed out after {seconds}s") and the outer abort wins;
// on abort or time-out the source is aborted, so the losing execution sees its signal (the command
// tools kill their processes on it). Throws the abort reason (or "Tool \"{name}\" was cancelled").
base::Task<ToolResult> runWithToolTimeout(std::function<base::Task<ToolResult>(base::SignalPtr)> fn,
                                          std::int64_t limitMs, std::string toolName,
                                          base::SignalPtr outer);

}  // namespace veltra::tools
