// The records of a registered tool: its declaration (AgentTool, ToolParameter, ToolCategory), the
// context a call runs with (ToolExecutionContext), validation issues, and the helpers tool
// families build results with. Plain values; any thread may build or copy them. Tools themselves
// run on the core loop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/runtime.h"
#include "engine/messages.h"
#include "tools/output_buffers.h"

namespace veltra::tools {

using base::Json;
using engine::ToolResult;

// ---------------------------------------------------------------------------------------------
// Categories.

enum class ToolCategory {
  FileManagement,
  ApplicationControl,
  WebAutomation,
  Communication,
  ContentCreation,
  SystemManagement,
  DataAnalysis,
  Development,
  Research,
  Productivity,
  ScreenControl,
};

struct ToolCategoryInfo {
  ToolCategory category;
  const char* value;        // "file_management"
  const char* label;        // "File Management"
  const char* description;  // "Read, write, and organize files"
};

// All categories in declaration order, with the labels the tool settings view shows.
const std::vector<ToolCategoryInfo>& toolCategories();
const char* toolCategoryValue(ToolCategory c);
std::optional<ToolCategory> parseToolCategory(std::string_view value);

// ---------------------------------------------------------------------------------------------
// Declarations.

struct ToolParameter {
  std::string name;
  std::string type;  // "string", "number", "boolean", "array" or "object"
  std::string description;
  bool required = true;
  std::optional<Json> defaultValue;
  // Array element schema: { "type", optional "properties", optional "required" }.
  std::optional<Json> items;
  // Object member schemas (name to schema).
  std::optional<Json> properties;
};

// The families' parameter helper: required by default, the default stored only when given.
ToolParameter param(std::string name, std::string type, std::string description,
                    bool required = true, std::optional<Json> defaultValue = std::nullopt);

// The conversation's confirmation function: true lets the call run. Core loop.
using ConfirmFn = std::function<base::Task<bool>(const engine::ToolCall&)>;

// What a call runs with; the dispatcher fills it per call and the registry sets `signal`.
struct ToolExecutionContext {
  std::optional<std::string> apiKey;
  std::optional<std::string> currentModel;
  Json models = nullptr;
  Json modelPreferences = nullptr;
  Json teamModels = nullptr;
  Json openRouterSettings = nullptr;
  Json personalization = nullptr;
  // The tools the user left switched on (visible names and MCP names); absent means all.
  std::optional<std::vector<std::string>> enabledToolNames;
  std::optional<std::string> visionModel;
  std::optional<std::string> jinaApiKey;
  std::optional<std::string> webSearchMode;
  Json webSearchSettings = nullptr;
  Json openRouterWebSearch = nullptr;
  std::optional<std::string> imageGenModel;
  Json imageGenSettings = nullptr;
  Json recentImageAttachments = nullptr;
  std::string sessionId;
  std::string toolCallId;
  base::SignalPtr signal;
  // True when the user switched destructive-action confirmation off.
  bool skipDestructiveCheck = false;
  ConfirmFn confirmAction;
  ProgressFn onProgress;
  std::function<void(const Json&)> onSubAgentComplete;
  std::function<void(const Json&)> onAggregatedUsage;
  std::optional<engine::TokenUsage> mainTokenUsage;
  // True when the call's arguments were cut off (the reply hit the output limit): tools that
  // write content refuse it instead of writing a truncated file.
  bool argumentsTruncated = false;
};

// A tool's implementation. Reports failures through `error`; anything it throws is caught by
// executeTool. Core loop.
using ToolExecuteFn = std::function<base::Task<ToolResult>(Json args, ToolExecutionContext ctx)>;

struct AgentTool {
  std::string name;
  std::string description;
  ToolCategory category = ToolCategory::SystemManagement;
  bool requiresConfirmation = false;
  std::vector<ToolParameter> parameters;
  ToolExecuteFn execute;
  std::optional<std::int64_t> timeoutMs;
};

// ---------------------------------------------------------------------------------------------
// Validation issues (also accepted by createErrorResult).

struct ValidationIssue {
  // "missing_required", "invalid_type", "invalid_value", "suspicious_value", "platform" or
  // "windows_incompatible"
  std::string type;
  std::string parameter;
  std::string message;
  std::optional<std::string> suggestion;
  std::optional<std::string> expectedType;
  std::optional<std::string> receivedType;
};

// ---------------------------------------------------------------------------------------------
// Results.

// A success. With warnings, an object result gains `_warnings`; another value is wrapped as
// { "data": value, "_warnings": [...] }.
ToolResult createSuccessResult(const std::string& name, Json result,
                               const std::vector<std::string>& warnings = {});
ToolResult createErrorResult(const std::string& name, const std::string& error);
// "VALIDATION ERROR:" and one "• {message}" block per issue.
ToolResult createErrorResult(const std::string& name, const std::vector<ValidationIssue>& issues);
// The issue's message, plus a blank line and "→ {suggestion}" when it has one.
ToolResult createErrorResult(const std::string& name, const ValidationIssue& issue);

}  // namespace veltra::tools
