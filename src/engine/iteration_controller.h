// The iteration controller of one run: owns the iteration budget (a limit that grows or shrinks
// with observed progress, a soft limit with grace iterations) and the corrective notices that keep
// a model working (context pressure, large files, learned errors, weak or empty replies, the
// remaining-iterations notice). Methods that add a notice append a `user` message to the history
// they are given. Created by the executor for each run; core loop only.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/messages.h"

namespace veltra::engine {

class FailureTracker;

using StreamEventSink = std::function<void(StreamEvent&& event)>;

struct TruncatedCallSplit {
  std::vector<WireToolCall> salvageable;
  std::vector<WireToolCall> broken;
  bool allBroken = false;  // at least one broken and none salvageable
};

class IterationController {
 public:
  static constexpr int MAX_PLANNING_NUDGES = 2;
  static constexpr int MAX_POST_TOOL_SUMMARY_NUDGES = 3;
  static constexpr int BASE_SOFT_LIMIT_GRACE_ITERATIONS = 3;
  static constexpr int MAX_SOFT_LIMIT_GRACE_ITERATIONS = 8;

  IterationController(int baseMaxIterations, std::int64_t contextLimit);

  // The limit for a run that has done `current` iterations.
  int calculateDynamicMaxIterations(int current) const;
  // Asked before every iteration; false ends the run. Reaching the limit appends the soft-limit
  // notice and grants the grace iterations.
  bool checkSoftLimit(int current, std::vector<AgentMessage>& messages);
  void recordProgress(bool hadToolCalls, std::size_t contentLength, const FailureTracker& tracker);
  bool hasRecentGoodProgress() const;
  void updateContextUtilization(double ratio) { currentContextUtilization_ = ratio; }
  // After every reply: a notice when the context crossed a higher level than any given before.
  void checkContextWarnings(std::vector<AgentMessage>& messages, const TokenUsage& usage,
                            const StreamEventSink& emit);
  void injectLargeFileGuidance(std::vector<AgentMessage>& messages, int iteration);
  void injectProactiveGuidance(std::vector<AgentMessage>& messages,
                               const std::vector<std::string>& toolNames, bool enabled);
  static bool hadRecentToolMessages(const std::vector<AgentMessage>& messages,
                                    std::size_t window = 20);

  // The weak-answer nudges, asked in this order after a reply without tool calls that is not a
  // substantive answer; each returns whether it appended a nudge.
  bool checkWeakPostToolResponse(std::vector<AgentMessage>& messages, int iteration,
                                 bool replyIsPlanningOnly);
  bool checkPlanningWithoutAction(std::vector<AgentMessage>& messages, int iteration,
                                  bool modelSupportsTools, bool shouldContinueForToolAction);
  bool checkEmptyResponse(std::vector<AgentMessage>& messages, int iteration,
                          const std::string& content, const std::string& reasoning);
  // A reply with tool calls: both nudge counters start again.
  void resetPlanningNudges();

  // For a reply cut by the output limit.
  static TruncatedCallSplit handleTruncatedToolCalls(const std::vector<WireToolCall>& calls);
  // After each dispatch: the once-per-run remaining-iterations notice.
  void checkIterationWarning(std::vector<AgentMessage>& messages, int iteration,
                             const FailureTracker& tracker, const StreamEventSink& emit);

  // State, for the executor and tests.
  int baseMaxIterations() const { return base_; }
  const std::vector<double>& iterationProgress() const { return progress_; }
  int contextWarningLevel() const { return contextWarningLevel_; }
  bool softLimitReached() const { return softLimitReached_; }
  int softLimitIterationsRemaining() const { return softLimitIterationsRemaining_; }
  int planningNudgeCount() const { return planningNudgeCount_; }
  int postToolSummaryNudgeCount() const { return postToolSummaryNudgeCount_; }
  double currentContextUtilization() const { return currentContextUtilization_; }

 private:
  double recentMean() const;

  int base_;
  std::int64_t contextLimit_;
  std::vector<double> progress_;
  bool iterationWarningIssued_ = false;
  int contextWarningLevel_ = 0;
  int planningNudgeCount_ = 0;
  int postToolSummaryNudgeCount_ = 0;
  std::set<std::string> largeFileGuidanceSeen_;
  std::set<std::string> proactiveGuidanceSeen_;
  bool softLimitReached_ = false;
  int softLimitIterationsRemaining_ = 0;
  double currentContextUtilization_ = 0;
};

}  // namespace veltra::engine
