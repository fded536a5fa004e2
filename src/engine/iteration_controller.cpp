/*
 * Tracks how productive each model reply was, turns that into an iteration budget, and appends
 * corrective `user` notices to the caller's message history. recordProgress pushes one score per
 * reply into progress_. calculateDynamicMaxIterations reads the mean of the newest five scores,
 * together with the utilization set by updateContextUtilization, to raise or lower the limit that
 * checkSoftLimit and checkIterationWarning enforce. Per-run state keeps each notice from
 * repeating: a highest context level, dedupe key sets, nudge counters and one-shot flags. The
 * planning and empty-reply nudges share one counter, which resetPlanningNudges clears.
 */
#include "engine/iteration_controller.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "base/regex.h"
#include "base/text.h"
#include "engine/error_learning.h"
#include "engine/failure_tracker.h"
#include "engine/tool_args_repair.h"

namespace veltra::engine {

namespace {

// Rounds through base::mathRound and narrows to int, so the limit arithmetic below can mix rounded
// doubles with int iteration counts.
int jsRound(double v) {
  return static_cast<int>(base::mathRound(v));
}

}  // namespace

// A non-positive context limit falls back to 200000 tokens, which keeps the ratio in
// checkContextWarnings from dividing by zero.
IterationController::IterationController(int baseMaxIterations, std::int64_t contextLimit)
    : base_(baseMaxIterations), contextLimit_(contextLimit > 0 ? contextLimit : 200000) {}

// Averages at most the five newest progress scores. With three scores it divides by 3, and with
// none it returns 0 instead of dividing by zero.
double IterationController::recentMean() const {
  if (progress_.empty()) return 0;
  std::size_t n = std::min<std::size_t>(5, progress_.size());
  double sum = 0;
  for (std::size_t i = progress_.size() - n; i < progress_.size(); ++i) sum += progress_[i];
  return sum / static_cast<double>(n);
}

// Below four scores the base is returned unchanged. Otherwise the recent mean picks a band: above
// 0.5 the limit is at least triple the base, above 0.3 at least double, and above 0.15 at least
// one and a half times, each also at least current plus a margin. Below 0.1 it can drop under the
// base, and 0.1 to 0.15 gives the base. Example with base 20, current 10, mean 0.9 and utilization
// 0.2: max(60, 35) × 1.2 = 72.
int IterationController::calculateDynamicMaxIterations(int current) const {
  if (progress_.size() < 4) return base_;
  double a = recentMean();
  // The 1.2 stretch applies only to the two highest bands, and only while less than 60% of the
  // context is used.
  double f = currentContextUtilization_ < 0.6 ? 1.2 : 1.0;
  if (a > 0.5) return jsRound(std::max(3.0 * base_, current + 25.0) * f);
  if (a > 0.3) return jsRound(std::max(2.0 * base_, current + 15.0) * f);
  // This band ignores the utilization factor: base 20 and current 10 give max(30, 20) = 30.
  if (a > 0.15) return std::max(jsRound(1.5 * base_), current + 10);
  // Poor progress pulls the limit toward current + 8, so at current 5 with base 20 the limit is
  // 13. A mean of exactly 0.1 falls through to the base.
  if (a < 0.1) return std::min(base_, current + 8);
  return base_;
}

// Needs at least three scores, so a single strong reply cannot earn the extra soft-limit grace.
bool IterationController::hasRecentGoodProgress() const {
  return progress_.size() >= 3 && recentMean() > 0.5;
}

// The limit is recomputed on every call, so if progress later lifts it above current the run
// continues without spending grace. The first call at or over the limit grants grace and itself
// counts as one grace iteration. Each later call over the limit spends one, and the call that
// spends the last returns false. Example with base 5, utilization 0.7 and no scores: iterations
// 0–4 pass, 5 grants 4, then 6, 7 and 8 pass, and 9 returns false.
bool IterationController::checkSoftLimit(int current, std::vector<AgentMessage>& messages) {
  int limit = calculateDynamicMaxIterations(current);
  if (current < limit) return true;
  if (softLimitReached_) {
    softLimitIterationsRemaining_ -= 1;
    return softLimitIterationsRemaining_ > 0;
  }
  softLimitReached_ = true;
  // Grace is 3, plus one per sixth of context still free, plus 2 for good recent progress, capped
  // at 8. The free-context term is never negative, even when utilization exceeds 1. Utilization
  // 0.7 without good progress gives 3 + floor(1.8) = 4; utilization 0 with good progress gives 11,
  // capped to 8.
  int grace = BASE_SOFT_LIMIT_GRACE_ITERATIONS +
              std::max(0, static_cast<int>(std::floor((1 - currentContextUtilization_) * 6))) +
              (hasRecentGoodProgress() ? 2 : 0);
  grace = std::min(grace, MAX_SOFT_LIMIT_GRACE_ITERATIONS);
  softLimitIterationsRemaining_ = grace;
  // The longer wording is chosen whenever grace exceeds 3, whichever term raised it.
  std::string graceText =
      grace > 3 ? "You have " + std::to_string(grace) +
                      " more iterations (extended due to healthy context and good progress)"
                : "You have " + std::to_string(grace) + " more iterations";
  messages.push_back(AgentMessage::user(
      "[SOFT LIMIT REACHED: You have reached the dynamic iteration limit (" +
      std::to_string(limit) + "). " + graceText +
      " to summarize your progress and finish cleanly. Focus on completing the most critical parts "
      "of "
      "your current task. If you're mid-edit, finish the current file before stopping.]"));
  return true;
}

// Scores one reply. With tool calls it scores 0.9 when there are no failures and 0.8 otherwise.
// Without tool calls it scores 0.65, 0.5 or 0.3 by reply length: over 200, over 50, else. The
// tracker's total failure count then caps the score at 0.3 from three failures and at 0.1 from
// five, whatever the reply was.
void IterationController::recordProgress(bool hadToolCalls, std::size_t contentLength,
                                         const FailureTracker& tracker) {
  double score;
  int failures = tracker.getTotalFailureCount();
  if (hadToolCalls)
    score = failures == 0 ? 0.9 : 0.8;
  else
    score = contentLength > 200 ? 0.65 : contentLength > 50 ? 0.5 : 0.3;
  if (failures >= 5)
    score = std::min(score, 0.1);
  else if (failures >= 3)
    score = std::min(score, 0.3);
  progress_.push_back(score);
}

void IterationController::checkContextWarnings(std::vector<AgentMessage>& messages,
                                               const TokenUsage& usage,
                                               const StreamEventSink& emit) {
  // Example: 184000 of 200000 tokens is 0.92, level 3, reported as 92% with 16,000 tokens left.
  double ratio =
      static_cast<double>(usage.currentContextTokens) / static_cast<double>(contextLimit_);
  int level = ratio >= 0.9 ? 3 : ratio >= 0.8 ? 2 : ratio >= 0.65 ? 1 : 0;
  // contextWarningLevel_ only rises, so each level is announced at most once and falling below a
  // level never re-arms it. Jumping from 0 straight to 3 yields one notice, not three.
  if (level <= contextWarningLevel_) return;
  contextWarningLevel_ = level;
  auto p = base::formatNumber(base::mathRound(100 * ratio));
  auto left = base::formatGrouped(
      static_cast<std::int64_t>(base::mathRound((1 - ratio) * static_cast<double>(contextLimit_))));
  std::string head = "Context is at " + p + "% (" + left + " tokens left). ";
  std::string text =
      level == 3
          ? head + "HIGH: prefer targeted reads over full file dumps. Keep working but be concise."
      : level == 2
          ? head + "Prefer targeted reads and concise outputs. Continue working on the task."
          : head + "Noted for your awareness — keep working normally.";
  messages.push_back(AgentMessage::user("[SYSTEM CONTEXT NOTICE: " + text + "]"));
  // The chat-stream line is optional; the history notice is appended even without a sink.
  if (emit)
    emit(StreamEvent::content("\n\n📊 *Context " + p + "% full (" + left + " tokens remaining)" +
                              (level == 3 ? " — switching to concise mode" : "") + ".*\n\n"));
}

// From iteration 2 on, scans the last 15 messages for tool results that mention a count of 1000 or
// more lines together with a path that has an extension. It appends one notice naming every such
// path. Only the first match of each pattern in a message is considered.
void IterationController::injectLargeFileGuidance(std::vector<AgentMessage>& messages,
                                                  int iteration) {
  if (iteration < 2) return;
  static const base::Regex lines("(\\d+)\\s*(?:lines|of\\s+\\d+)", "i");
  static const base::Regex path("(?:path|file)['\":\\s]+([^\\s'\"}{,]+\\.\\w+)", "i");
  std::set<std::string> found;
  std::size_t start = messages.size() > 15 ? messages.size() - 15 : 0;
  for (std::size_t i = start; i < messages.size(); ++i) {
    if (messages[i].role != "tool") continue;
    auto text = getTextContent(messages[i].content);
    auto m = lines.exec(text);
    if (!m) continue;
    auto digits = m->group(1);
    if (digits.size() < 4) continue;  // below 1000 (leading zeros aside)
    double n = 0;
    for (char c : digits) n = n * 10 + (c - '0');
    // The digit-count check above is only a quick filter. The parsed value still rejects
    // zero-padded counts such as 0999, and parsing into a double avoids overflow on long digit
    // runs.
    if (n < 1000) continue;
    if (auto p = path.exec(text)) found.insert(p->group(1));
  }
  if (found.empty()) return;
  std::string key, list;
  for (auto& p : found) {
    key += (key.empty() ? "" : "|") + p;
    list += (list.empty() ? "" : ", ") + p;
  }
  // The key is the sorted, '|'-joined set of paths, so the same set is announced once per run. A
  // set that gains or loses a file triggers a new notice listing all of its paths.
  if (!largeFileGuidanceSeen_.insert(key).second) return;
  messages.push_back(AgentMessage::user(
      "[LARGE FILE] " + list +
      " (1000+ lines). For targeted changes: use edit_file with multi-edit (edits array) to batch "
      "changes. For full rewrites: write_file works but keep content concise."));
}

// Tool names are deduplicated and sorted, so the same tools in any order produce no second
// guidance. An empty or absent result from the error learning manager appends nothing, but the key
// still counts as seen.
void IterationController::injectProactiveGuidance(std::vector<AgentMessage>& messages,
                                                  const std::vector<std::string>& toolNames,
                                                  bool enabled) {
  if (!enabled || toolNames.empty()) return;
  std::set<std::string> names(toolNames.begin(), toolNames.end());
  std::string key;
  for (auto& n : names) key += (key.empty() ? "" : "|") + n;
  if (!proactiveGuidanceSeen_.insert(key).second) return;
  auto guidance = getErrorLearningManager().generateProactiveGuidance(
      std::vector<std::string>(names.begin(), names.end()));
  if (guidance && !guidance->empty()) messages.push_back(AgentMessage::user(*guidance));
}

// Looks only at the last `window` messages (20 by default), or at all of them when the history is
// shorter.
bool IterationController::hadRecentToolMessages(const std::vector<AgentMessage>& messages,
                                                std::size_t window) {
  std::size_t start = messages.size() > window ? messages.size() - window : 0;
  for (std::size_t i = start; i < messages.size(); ++i)
    if (messages[i].role == "tool") return true;
  return false;
}

bool IterationController::checkWeakPostToolResponse(std::vector<AgentMessage>& messages,
                                                    int iteration, bool replyIsPlanningOnly) {
  // Fires from iteration 2 on, at most three times between calls to resetPlanningNudges. It also
  // needs a tool message among the last 20 and a reply the caller judged to be planning only.
  if (iteration < 2 || postToolSummaryNudgeCount_ >= MAX_POST_TOOL_SUMMARY_NUDGES) return false;
  if (!hadRecentToolMessages(messages) || !replyIsPlanningOnly) return false;
  ++postToolSummaryNudgeCount_;
  base::logWarn(
      "[Stream] Weak post-tool response detected (nudge #" +
      std::to_string(postToolSummaryNudgeCount_) +
      "): model ended with progress text instead of a summary or immediate follow-up tool "
      "call.");
  messages.push_back(AgentMessage::user(
      "[SYSTEM: You just finished tool calls. Do NOT stop with a progress update like \"let me "
      "check\" "
      "or \"now I will\". If you still need more information, call the next tool immediately in "
      "this "
      "same response. Otherwise summarize what the tool results showed for the user now.]"));
  return true;
}

// Shares planningNudgeCount_ with checkEmptyResponse, so the two together give at most two nudges
// between resets.
bool IterationController::checkPlanningWithoutAction(std::vector<AgentMessage>& messages,
                                                     int iteration, bool modelSupportsTools,
                                                     bool shouldContinueForToolAction) {
  if (!modelSupportsTools || iteration < 2 || planningNudgeCount_ >= MAX_PLANNING_NUDGES ||
      !shouldContinueForToolAction)
    return false;
  ++planningNudgeCount_;
  messages.push_back(AgentMessage::user(
      "[SYSTEM: You described what you plan to do but did not call any tools. Do NOT describe "
      "actions "
      "— EXECUTE them by calling the appropriate tool NOW. Use exec, read_file, list_directory, "
      "search_files, or other tools directly.]"));
  return true;
}

// A reply counts as empty only when content and reasoning are both blank, so whitespace-only
// reasoning still qualifies. It nudges on iterations 1 and 2, or later when tool messages are
// recent. In that later case the wording asks for a summary of the tool results.
bool IterationController::checkEmptyResponse(std::vector<AgentMessage>& messages, int iteration,
                                             const std::string& content,
                                             const std::string& reasoning) {
  if (!base::isBlank(content) || !base::isBlank(reasoning)) return false;
  if (planningNudgeCount_ >= MAX_PLANNING_NUDGES) return false;
  bool afterTools = hadRecentToolMessages(messages);
  if (!(iteration == 1 || iteration == 2 || afterTools)) return false;
  ++planningNudgeCount_;
  base::logWarn("[Stream] Empty response detected " +
                (afterTools ? std::string("after processing tool results")
                            : "at iteration " + std::to_string(iteration)) +
                " (nudge #" + std::to_string(planningNudgeCount_) +
                "): model returned no content, reasoning, or tool calls. Retrying.");
  messages.push_back(AgentMessage::user(
      afterTools
          ? "[SYSTEM: Your previous response was empty — the user saw nothing. You just executed "
            "tools "
            "and received results. You MUST now respond with a summary of what you found and your "
            "next "
            "steps. Analyze the tool results and provide a helpful response.]"
          : "[SYSTEM: Your previous response was empty — the user saw nothing. You MUST respond "
            "with "
            "either: (1) useful text content answering the user, or (2) tool calls to gather "
            "information. Do NOT return an empty response.]"));
  return true;
}

void IterationController::resetPlanningNudges() {
  planningNudgeCount_ = 0;
  postToolSummaryNudgeCount_ = 0;
}

// Sorts the calls of a cut-off reply into two lists, keeping input order within each. A file write
// is salvageable only with a non-empty path and content longer than 100 UTF-16 units. Any other
// tool only needs parseToolArguments to recover at least one argument.
TruncatedCallSplit IterationController::handleTruncatedToolCalls(
    const std::vector<WireToolCall>& calls) {
  TruncatedCallSplit out;
  for (const auto& call : calls) {
    auto parsed = parseToolArguments(call.arguments, call.name);
    bool ok;
    if (call.name == "write_file" || call.name == "create_file") {
      auto path = base::getString(parsed.args, "path");
      auto content = base::getString(parsed.args, "content");
      ok = path && !path->empty() && content && base::utf16Length(*content) > 100;
    } else {
      ok = !parsed.args.empty();
    }
    (ok ? out.salvageable : out.broken).push_back(call);
  }
  // An empty input yields false, since nothing is broken.
  out.allBroken = !out.broken.empty() && out.salvageable.empty();
  return out;
}

void IterationController::checkIterationWarning(std::vector<AgentMessage>& messages, int iteration,
                                                const FailureTracker& tracker,
                                                const StreamEventSink& emit) {
  // The notice is issued once per run, from the first iteration at or beyond floor(0.9 × base);
  // with base 10 that is iteration 9. Remaining counts against the dynamic limit, so with no
  // progress scores iteration 9 of 10 reports 1.
  if (iterationWarningIssued_) return;
  if (iteration < static_cast<int>(std::floor(0.9 * base_))) return;
  iterationWarningIssued_ = true;
  int remaining = calculateDynamicMaxIterations(iteration) - iteration;
  // Three or more shell failures in the tracker add advice to change approach.
  std::string extra =
      tracker.getShellFailureCount() >= 3
          ? " Shell/WSL commands have been failing — try a different approach or use "
            "ask_human."
          : "";
  messages.push_back(AgentMessage::user("[SYSTEM NOTICE: " + std::to_string(remaining) +
                                        " iterations remaining. Prioritize completing the most "
                                        "important parts of the task." +
                                        extra + "]"));
  if (emit)
    emit(StreamEvent::content("\n\n📋 *" + std::to_string(remaining) +
                              " iterations remaining — focusing on essential work...*\n\n"));
}

}  // namespace veltra::engine
