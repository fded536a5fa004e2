// Error analysis: a tool's error text classified into one of eleven categories (or "unknown")
// with a likely cause, a suggestion, an example call and alternative tools; the text the model
// reads; the recovery action; and a short in-memory record of recent errors per tool.
//
// Never fails. Core loop (the tracker is one shared list); the pure functions on any thread.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace veltra::tools {

using base::Json;

struct ErrorAnalysis {
  // file_not_found, permission_denied, content_mismatch, command_not_found, shell_mismatch,
  // missing_parameter, invalid_parameter, timeout, network_error, rate_limit, resource_busy,
  // unknown
  std::string category = "unknown";
  std::string severity = "recoverable";  // or "blocking"
  std::string likelyCause = "An error occurred";
  std::string suggestion = "Review the error and adjust parameters";
  std::optional<std::string> example;
  std::vector<std::string> alternativeTools;
  std::vector<std::string> relatedDocs;
};
Json toJson(const ErrorAnalysis& a);

ErrorAnalysis analyzeError(const std::string& error, const std::string& tool, const Json& args);
// "ERROR: ...", "SUGGESTION: ...", "EXAMPLE:" with the example, "ALTERNATIVE TOOLS: ..."; one item
// per line, each ending with a line break.
std::string formatErrorForAI(const ErrorAnalysis& a);
bool isRecoverable(const ErrorAnalysis& a);

struct RecoveryAction {
  std::string tool;
  Json args = Json::object();
};
std::optional<RecoveryAction> getRecoveryAction(const ErrorAnalysis& a, const std::string& tool);

// The last 50 errors of tool calls, kept in memory for the life of the process.
class ErrorTracker {
 public:
  void record(const std::string& tool, const std::string& category);
  // Marks the newest unresolved occurrence of this tool and category.
  void markResolved(const std::string& tool, const std::string& category);
  // The categories of the tool's last 5 unresolved occurrences (oldest first).
  std::vector<std::string> getRecentErrors(const std::string& tool) const;
  // The tool has this category at least twice (among the kept occurrences).
  bool isRepeatedError(const std::string& tool, const std::string& category) const;
  std::optional<std::string> getProactiveWarning(const std::string& tool) const;
  void clear() { entries_.clear(); }

 private:
  struct Entry {
    std::string tool, category;
    std::int64_t time = 0;
    bool resolved = false;
  };
  std::deque<Entry> entries_;
};

// The shared tracker.
ErrorTracker& errorTracker();

}  // namespace veltra::tools
