// The guidance table ENHANCED_TOOL_META: for the main file, command, screen, web and image tools
// (and four older screen tool names that only shape the display of calls carrying them) the
// tool's intent, risk, expected duration, display kind, examples, related tools and known
// pitfalls. It guides result shaping and error analysis, never execution: the
// `requiresConfirmation` of the registered tool is the one that counts.
//
// Constant; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "tools/tool_types.h"

namespace veltra::tools {

struct ToolExample {
  std::string description;
  Json input;  // the call's arguments
  std::optional<std::string> expectedOutput;
};

struct ToolPitfall {
  std::string mistake;
  std::string consequence;
  std::string solution;
};

struct RelatedTool {
  std::string name;
  std::string useWhen;
};

struct EnhancedToolMeta {
  std::string name;
  // "exploration", "modification", "execution", "interaction", "verification" or "generation"
  std::string intent;
  ToolCategory category = ToolCategory::SystemManagement;
  std::string shortDescription;
  std::string detailedDescription;
  std::vector<std::string> whenToUse;
  std::vector<std::string> whenNotToUse;
  std::vector<ToolExample> examples;
  std::vector<ToolPitfall> pitfalls;
  std::vector<RelatedTool> relatedTools;
  std::vector<std::string> prerequisites;
  std::vector<std::string> followUpTools;
  bool requiresConfirmation = false;
  bool isDestructive = false;
  std::string estimatedDuration;  // "instant", "fast", "medium" or "slow"
  // "code", "file-tree", "table", "diff", "simple", "terminal", "action-overlay" or "image"
  std::string visualizationType;
  bool streamable = false;
};

// The 22 entries, keyed by tool name.
extern const std::map<std::string, EnhancedToolMeta>& ENHANCED_TOOL_META;

// The entry, or nullptr.
const EnhancedToolMeta* getEnhancedToolMeta(const std::string& name);
// The entries with this intent (in name order).
std::vector<const EnhancedToolMeta*> getToolsByIntent(const std::string& intent);
// Empty when the tool has no entry.
std::vector<RelatedTool> getRelatedTools(const std::string& name);
std::vector<std::string> getPrerequisites(const std::string& name);
std::vector<ToolPitfall> getToolPitfalls(const std::string& name);
// "simple" when the tool has no entry.
std::string getVisualizationType(const std::string& name);
// False when the tool has no entry.
bool isStreamable(const std::string& name);
// The detailed description with its use lists and the pitfalls that make calls fail; "" for a
// tool without entry.
std::string buildAIDescription(const std::string& name);

}  // namespace veltra::tools
