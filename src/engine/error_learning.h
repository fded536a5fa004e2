// The error-learning manager: classifies tool error texts against a fixed table of Windows and
// tool error patterns, remembers what failed (in memory only) and turns it into guidance for the
// model. One instance per process (getErrorLearningManager). Core loop only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace veltra::engine {

using base::Json;

struct ErrorPatternRow {
  const char* pattern;  // ECMAScript, matched case-insensitively
  const char* category;
  const char* severity;
  std::vector<std::string> tools;  // "*" for every tool
  std::vector<std::string> causes;
  std::vector<std::string> fixes;
};
// The table in the order rows are tried.
const std::vector<ErrorPatternRow>& errorPatternTable();

struct ErrorClassification {
  const ErrorPatternRow* row = nullptr;  // nullptr: "unknown"
  std::string category = "unknown";
  std::string severity = "medium";
};
// The first row whose pattern matches and whose tools include `toolName` or "*".
ErrorClassification classifyToolError(const std::string& toolName, const std::string& message);

struct ErrorRecord {
  std::string id;
  std::string toolName;
  Json args;
  std::string errorMessage;
  std::string category;
  std::string severity;
  std::int64_t timestamp = 0;
  std::string context;
  std::optional<std::string> preventionHint;
  std::optional<std::string> resolution;
};

struct ErrorPatternEntry {
  std::string category;
  std::string toolName;
  std::string pattern;
  int count = 0;
  std::int64_t lastSeen = 0;
  std::vector<std::string> commonCauses;
  std::vector<std::string> suggestedFixes;
};

struct PreventionHint {
  std::string text;
  int priority = 0;
};

class ErrorLearningManager {
 public:
  static constexpr std::size_t maxErrors = 200;
  static constexpr std::size_t maxPatterns = 50;

  ErrorRecord recordError(const std::string& toolName, const Json& args, const std::string& message,
                          const std::string& context = "");
  // "[{tool} x{count}] {first fix}" for up to three patterns seen twice or more (most frequent
  // first), joined with " | "; nothing when there is none. Empty `toolNames`: every tool.
  std::optional<std::string> generateProactiveGuidance(
      const std::vector<std::string>& toolNames = {});
  std::string getImmediateErrorGuidance(const std::string& toolName, const std::string& message);
  std::string generateErrorContext(const std::string& toolName = "");
  std::vector<PreventionHint> getPreventionHints(const std::string& toolName, const Json& args);
  std::vector<ErrorRecord> getRecentErrors(const std::string& toolName = "",
                                           std::size_t limit = 10);
  std::vector<ErrorPatternEntry> getFrequentPatterns(int minCount = 2);
  bool hasRecentError(const std::string& toolName, const std::string& category,
                      std::int64_t withinMs = 60000);
  void markResolved(const std::string& id, const std::string& resolution);
  void recordPrevention() { ++preventedErrors_; }
  // { totalErrors, preventedErrors, hintsGenerated, preventionRate, topCategories[{category,count}]
  // }
  Json getStats() const;
  void clear();
  // { errors: [...], patterns: [...], stats: {...} }; import reads the same shape (bad entries
  // are skipped).
  Json exportData() const;
  void importData(const Json& data);

 private:
  std::vector<ErrorRecord> errors_;  // oldest first
  std::map<std::string, ErrorPatternEntry> patterns_;
  std::int64_t totalErrors_ = 0, preventedErrors_ = 0, hintsGenerated_ = 0;
};

ErrorLearningManager& getErrorLearningManager();

}  // namespace veltra::engine
