/*
 * Exercises IterationController through its public methods. Covered are the progress-driven limit,
 * the soft-limit grace count, context notices, guidance dedupe, the nudge counters, truncated-call
 * sorting and the remaining-iterations notice. Each test builds a fresh controller and feeds it
 * scores or messages. It then checks the exact text appended to a local history, plus any text
 * sent to a capturing StreamEventSink.
 */
#include "engine/iteration_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "engine/failure_tracker.h"

namespace veltra::engine {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Pulls out the text of each message so that a whole history can be compared with one EXPECT_EQ.
std::vector<std::string> messageTexts(const std::vector<AgentMessage>& ms) {
  std::vector<std::string> out;
  for (auto& m : ms) out.push_back(getTextContent(m.content));
  return out;
}

// Each case records the same score four times, so the recent mean equals that score. The fourth
// call crosses the four-score threshold and switches from the base to the banded limit.
TEST(IterationController, DynamicLimitFollowsProgress) {
  // Trackers with three and five failures cap every score at 0.3 and 0.1, regardless of tool
  // calls.
  FailureTracker clean, three, five;
  for (int i = 0; i < 3; ++i) three.recordFailure("exec", std::to_string(i), "x");
  for (int i = 0; i < 5; ++i) five.recordFailure("exec", std::to_string(i), "x");
  struct Case {
    const char* label;
    bool tools;
    std::size_t content;
    FailureTracker* tracker;
    double utilization;
    int current;
    int expected;
  };
  // Long answers score 0.65 and medium ones 0.5. A mean of exactly 0.5 is not above 0.5, so it
  // lands in the doubling band, and utilization 0.7 leaves the factor at 1. A mean of exactly 0.1
  // sits between bands and gives the base of 20.
  const Case cases[] = {
      {"tool calls, roomy context: x1.2", true, 0, &clean, 0.2, 10,
       72},                                                           // round(max(60, 35) × 1.2)
      {"tool calls, full context", true, 0, &clean, 0.7, 10, 60},     // max(3 × 20, 35)
      {"tool calls, late in the run", true, 0, &clean, 0.7, 50, 75},  // 50 + 25
      {"long answers (0.65)", false, 300, &clean, 0.7, 10, 60},
      {"medium answers (0.5)", false, 100, &clean, 0.7, 10, 40},  // max(2 × 20, 25)
      {"three failures (0.3)", true, 0, &three, 0.2, 10, 30},     // max(round(1.5 × 20), 20)
      {"three failures, late", true, 0, &three, 0.2, 40, 50},     // 40 + 10
      {"five failures (0.1)", true, 0, &five, 0.2, 10, 20},       // the base
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new controller per case keeps scores from earlier cases out of the mean.
    IterationController ic(20, 100000);
    ic.updateContextUtilization(c.utilization);
    for (int i = 0; i < 3; ++i) ic.recordProgress(c.tools, c.content, *c.tracker);
    EXPECT_EQ(ic.calculateDynamicMaxIterations(c.current), 20);  // fewer than 4 scores: the base
    ic.recordProgress(c.tools, c.content, *c.tracker);
    EXPECT_EQ(ic.calculateDynamicMaxIterations(c.current), c.expected);
  }
}

TEST(IterationController, SoftLimitGivesExactlyTheGraceIterations) {
  // No scores are recorded, so the limit stays at the base of 5 and grace gets no progress bonus.
  IterationController ic(5, 100000);
  ic.updateContextUtilization(0.7);  // grace = 3 + floor(0.3 × 6) = 4
  std::vector<AgentMessage> history;
  int done = 0;
  while (ic.checkSoftLimit(done, history)) ++done;
  // Iterations 0 to 4 run under the limit. Iterations 5 to 8 are the four grace iterations, the
  // first of which is granted at 5.
  EXPECT_EQ(done, 5 + 4);
  ASSERT_EQ(history.size(), 1u);
  // The extended wording appears because grace 4 exceeds 3, even without good progress.
  EXPECT_EQ(
      getTextContent(history[0].content),
      "[SOFT LIMIT REACHED: You have reached the dynamic iteration limit (5). You have 4 more "
      "iterations (extended due to healthy context and good progress) to summarize your progress "
      "and finish cleanly. Focus on completing the most critical parts of your current task. If "
      "you're mid-edit, finish the current file before stopping.]");
}

// The ratios are 0.5 (level 0), 0.92 (level 3), 0.6 (level 0) and 0.85 (level 2). Only the second
// call raises the stored level, so there is one notice and one stream line.
TEST(IterationController, ContextNoticeOnlyWhenTheLevelRises) {
  IterationController ic(20, 200000);
  std::vector<AgentMessage> history;
  std::vector<std::string> shown;
  StreamEventSink sink = [&](StreamEvent&& e) { shown.push_back(e.text); };
  TokenUsage u;
  u.currentContextTokens = 100000;
  ic.checkContextWarnings(history, u, sink);
  u.currentContextTokens = 184000;
  ic.checkContextWarnings(history, u, sink);
  u.currentContextTokens = 120000;
  ic.checkContextWarnings(history, u, sink);
  u.currentContextTokens = 170000;
  ic.checkContextWarnings(history, u, sink);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(getTextContent(history[0].content),
            "[SYSTEM CONTEXT NOTICE: Context is at 92% (16,000 tokens left). HIGH: prefer targeted "
            "reads over full file dumps. Keep working but be concise.]");
  EXPECT_EQ(
      shown,
      std::vector<std::string>{
          "\n\n📊 *Context 92% full (16,000 tokens remaining) — switching to concise mode.*\n\n"});
}

TEST(IterationController, GuidanceAndNudges) {
  // The log sink is silenced because the nudges write warnings.
  base::setLogSinkForTesting([](base::LogLevel, const std::string&) {});
  IterationController ic(20, 100000);
  // The tool result holds both a path key and a 2400-line count, matching the two patterns the
  // large-file scan looks for.
  std::vector<AgentMessage> h = {
      AgentMessage::user("do it"), AgentMessage::assistant(std::nullopt),
      AgentMessage::tool("c1", R"({"path":"src/big.cpp","content":"[File overview: 2400 lines, 80000 bytes]\n1│ int main"})")};
  // Iteration 1 is below the scan's start, so nothing is appended.
  ic.injectLargeFileGuidance(h, 1);
  EXPECT_EQ(h.size(), 3u);
  ic.injectLargeFileGuidance(h, 2);
  ic.injectLargeFileGuidance(h, 3);  // same key: once
  ASSERT_EQ(h.size(), 4u);
  EXPECT_THAT(getTextContent(h[3].content), StartsWith("[LARGE FILE] src/big.cpp (1000+ lines)."));

  // Iteration 1 is too early; at 2 the tool message in the history makes the weak-reply nudge
  // fire.
  EXPECT_FALSE(ic.checkWeakPostToolResponse(h, 1, true));
  EXPECT_TRUE(ic.checkWeakPostToolResponse(h, 2, true));
  // A model without tool support gets no planning nudge. The second call spends the first of the
  // two shared planning nudges.
  EXPECT_FALSE(ic.checkPlanningWithoutAction(h, 2, false, true));
  EXPECT_TRUE(ic.checkPlanningWithoutAction(h, 2, true, true));
  // Blank reasoning counts as empty, and the recent tool message selects the after-tools wording;
  // this spends the second shared nudge.
  EXPECT_TRUE(ic.checkEmptyResponse(h, 5, "", " "));
  EXPECT_THAT(getTextContent(h.back().content), HasSubstr("You just executed tools"));
  EXPECT_FALSE(ic.checkEmptyResponse(h, 5, "", ""));  // two planning nudges given
  // After the reset, a history without tool messages is nudged only on iterations 1 and 2.
  ic.resetPlanningNudges();
  std::vector<AgentMessage> quiet = {AgentMessage::user("hi")};
  EXPECT_FALSE(ic.checkEmptyResponse(quiet, 4, "", ""));
  EXPECT_TRUE(ic.checkEmptyResponse(quiet, 1, "", ""));
  EXPECT_THAT(getTextContent(quiet.back().content), HasSubstr("(1) useful text content"));
  base::setLogSinkForTesting(nullptr);
}

// For call a, parseToolArguments still recovers a path and over 100 characters of content, so it
// is salvageable. Call b's content is too short. Call c is a read whose truncated arguments still
// yield a path. Call d has no recoverable arguments.
TEST(IterationController, TruncatedCallsAndRemainingNotice) {
  base::setLogSinkForTesting([](base::LogLevel, const std::string&) {});
  std::string longContent(150, 'x');
  std::vector<WireToolCall> calls = {
      {"a", "function", "write_file", R"({"path":"a.txt","content":")" + longContent},
      {"b", "function", "write_file", R"({"path":"b.txt","content":"short)"},
      {"c", "function", "read_file", R"({"path":"c.txt")"},
      {"d", "function", "read_file", R"(garbage)"}};
  auto split = IterationController::handleTruncatedToolCalls(calls);
  ASSERT_EQ(split.salvageable.size(), 2u);
  EXPECT_EQ(split.salvageable[0].id, "a");
  EXPECT_EQ(split.salvageable[1].id, "c");
  EXPECT_FALSE(split.allBroken);
  // A batch of only broken calls makes allBroken true.
  EXPECT_TRUE(IterationController::handleTruncatedToolCalls({calls[1], calls[3]}).allBroken);

  // With base 10, the notice threshold is floor(9.0) = 9.
  IterationController ic(10, 100000);
  FailureTracker t;
  // Three run_wsl failures reach the shell-failure count that adds the extra advice.
  for (int i = 0; i < 3; ++i) t.recordFailure("run_wsl", std::to_string(i), "x");
  std::vector<AgentMessage> h;
  std::vector<std::string> shown;
  StreamEventSink sink = [&](StreamEvent&& e) { shown.push_back(e.text); };
  // Iteration 8 is below the threshold. Iteration 9 issues the notice, and 10 is ignored as
  // already issued.
  ic.checkIterationWarning(h, 8, t, sink);
  EXPECT_TRUE(h.empty());
  ic.checkIterationWarning(h, 9, t, sink);
  ic.checkIterationWarning(h, 10, t, sink);
  EXPECT_EQ(messageTexts(h),
            std::vector<std::string>{
                "[SYSTEM NOTICE: 1 iterations remaining. Prioritize completing the most "
                "important parts of the task. Shell/WSL commands have been failing — try a "
                "different approach or use ask_human.]"});
  EXPECT_EQ(shown, std::vector<std::string>{
                       "\n\n📋 *1 iterations remaining — focusing on essential work...*\n\n"});
  base::setLogSinkForTesting(nullptr);
}

}  // namespace
}  // namespace veltra::engine
