// The failure tracker of an executor: notices repeated failures of the same call or the same tool
// and hands out at most one targeted hint per iteration. Lives as long as its executor (across
// runs); never persisted. Core loop only.
#pragma once

#include <map>
#include <string>

#include "base/json.h"

namespace veltra::engine {

using base::Json;

struct FailureGuidance {
  std::string guidanceMessage;  // "" when there is no hint
  bool wasInjected = false;
};

class FailureTracker {
 public:
  // Counts the failure; gives a hint when the same call failed twice in a row or the tool failed
  // four times in all, unless this iteration already had its hint.
  FailureGuidance recordFailure(const std::string& toolName, const std::string& rawArgs,
                                const std::string& error, const Json& result = nullptr);
  // Forgets the call's run of failures.
  void recordSuccess(const std::string& toolName, const std::string& rawArgs);
  // Called after every dispatch: the next iteration may have a hint again.
  void resetIterationCap() { guidanceInjectedThisIteration_ = false; }
  int getTotalFailureCount() const { return totalFailures_; }
  int getToolTotal(const std::string& toolName) const;
  // The totals of exec, run_cmd, run_command and run_wsl added.
  int getShellFailureCount() const;
  int getConsecutiveFailures(const std::string& toolName, const std::string& rawArgs) const;
  // "{tool}::{the first 120 characters of the raw arguments without white space}".
  static std::string buildKey(const std::string& toolName, const std::string& rawArgs);

 private:
  struct Entry {
    int count = 0;
    std::string lastError;
    std::string args;  // first 200 characters of the raw arguments
  };
  std::string buildHint(const std::string& toolName, const std::string& error, const Json& result,
                        int consecutive, const std::string& previousArgs);

  std::map<std::string, Entry> consecutive_;
  std::map<std::string, int> toolTotals_;
  bool guidanceInjectedThisIteration_ = false;
  int totalFailures_ = 0;
};

}  // namespace veltra::engine
