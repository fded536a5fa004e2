/*
 * Counts failed tool calls per normalized call and per tool, and decides when a failure earns a
 * hint for the model. recordFailure updates the counters first, then checks for a repeated call or
 * a fourth failure of the tool and for the per-iteration cap, and only then asks buildHint for
 * text; recordSuccess undoes a call's run. buildHint picks a fixed message by tool family and
 * error words, falls back to the process-wide error learning manager for other tools, and appends
 * a stop sentence from the third consecutive failure on. The cap set here is cleared only by
 * resetIterationCap.
 */
#include "engine/failure_tracker.h"

#include <nlohmann/json.hpp>

#include "base/regex.h"
#include "base/text.h"
#include "engine/error_learning.h"

namespace veltra::engine {

namespace {

// Appended from the third consecutive failure of one call; its leading space separates it from the
// hint before it.
const char* const kStopRetrying =
    " Stop retrying this exact call — try a different approach or ask_human.";

// The same four tools are summed by getShellFailureCount, so both lists must stay in step.
bool isShellTool(const std::string& t) {
  return t == "exec" || t == "run_cmd" || t == "run_command" || t == "run_wsl";
}

// Lowercased text of the tool result for substring checks: empty for null, the string itself for
// strings, the serialized JSON for anything else.
std::string resultText(const Json& result) {
  if (result.is_null()) return "";
  if (result.is_string()) return base::jsToLowerCase(result.get<std::string>());
  return base::jsToLowerCase(base::jsonStringify(result));
}

}  // namespace

// Removing all white space before cutting to 120 UTF-16 units makes calls that differ only in
// spacing share one entry, e.g. {"path": "a"} and {"path":"a"}; arguments that differ only after
// the first 120 units also share one.
std::string FailureTracker::buildKey(const std::string& toolName, const std::string& rawArgs) {
  static const base::Regex ws("\\s+", "g");
  return toolName + "::" + base::utf16Prefix(ws.replace(rawArgs, ""), 120);
}

// Tools that never failed count as zero; find keeps this const method from inserting into the map.
int FailureTracker::getToolTotal(const std::string& toolName) const {
  auto it = toolTotals_.find(toolName);
  return it == toolTotals_.end() ? 0 : it->second;
}

int FailureTracker::getShellFailureCount() const {
  return getToolTotal("exec") + getToolTotal("run_cmd") + getToolTotal("run_command") +
         getToolTotal("run_wsl");
}

int FailureTracker::getConsecutiveFailures(const std::string& toolName,
                                           const std::string& rawArgs) const {
  auto it = consecutive_.find(buildKey(toolName, rawArgs));
  return it == consecutive_.end() ? 0 : it->second.count;
}

FailureGuidance FailureTracker::recordFailure(const std::string& toolName,
                                              const std::string& rawArgs, const std::string& error,
                                              const Json& result) {
  // operator[] creates a zero entry on the first failure of this call.
  auto& entry = consecutive_[buildKey(toolName, rawArgs)];
  // Captured before it is overwritten: the arguments of the previous failure in this run, or empty
  // on the first, used by the WSL path check.
  std::string previousArgs = entry.count > 0 ? entry.args : "";
  entry.count += 1;
  entry.lastError = error;
  entry.args = base::utf16Prefix(rawArgs, 200);
  // Both counters grow even when no hint follows, so blocked or hintless failures still count
  // toward the thresholds.
  totalFailures_ += 1;
  int toolTotal = ++toolTotals_[toolName];

  // A hint needs the second failure of this call or the fourth of this tool: three different exec
  // commands failing give tool totals 1, 2, 3 and nothing, and the fourth reaches 4. Once this
  // iteration had a hint, nothing more is built.
  if ((entry.count < 2 && toolTotal < 4) || guidanceInjectedThisIteration_) return {};
  auto hint = base::jsTrim(buildHint(toolName, error, result, entry.count, previousArgs));
  // An empty hint leaves the cap unset, so a later failure in the same iteration may still get
  // one.
  if (hint.empty()) return {};
  guidanceInjectedThisIteration_ = true;
  return {hint, true};
}

void FailureTracker::recordSuccess(const std::string& toolName, const std::string& rawArgs) {
  auto it = consecutive_.find(buildKey(toolName, rawArgs));
  if (it != consecutive_.end()) {
    // A success removes the whole run of this call from the total, clamped at zero.
    totalFailures_ = std::max(0, totalFailures_ - it->second.count);
    consecutive_.erase(it);
  }
  auto t = toolTotals_.find(toolName);
  // The tool total drops by one only, not by the run length: three failures then a success leave
  // 2.
  if (t != toolTotals_.end() && t->second > 0) t->second -= 1;
}

std::string FailureTracker::buildHint(const std::string& tool, const std::string& errorText,
                                      const Json& result, int consecutive,
                                      const std::string& previousArgs) {
  // Both texts are lowercased so the lowercase needles below match any case.
  const std::string e = base::jsToLowerCase(errorText);
  const std::string r = resultText(result);
  auto has = [](const std::string& s, const char* needle) {
    return s.find(needle) != std::string::npos;
  };
  std::string hint;
  // Set when the tool family is recognized; those tools never get the fallback, so an unmatched
  // error there yields no text apart from a possible stop sentence.
  bool handled = false;

  if (tool == "edit_file") {
    handled = true;
    if (has(e, "text not found") || has(e, "not found in file"))
      hint =
          "[HINT] edit_file: Text not found. You MUST read_file first and copy the find text "
          "EXACTLY "
          "(character-for-character, including whitespace). Try read_file then retry with verbatim "
          "text.";
    else if (has(e, "invalid line range"))
      hint =
          "[HINT] edit_file: Invalid line range. Use read_file to check the actual line count, "
          "then "
          "use valid 1-based line numbers.";
    else if (has(e, "missing") && has(e, "replace"))
      hint =
          "[HINT] edit_file: Missing \"replace\" parameter. Format: {\"path\":\"...\", "
          "\"find\":\"old "
          "text\", \"replace\":\"new text\"}";
    else if (has(e, "missing edit mode"))
      hint =
          "[HINT] edit_file: Must provide \"find\"+\"replace\", or "
          "\"startLine\"+\"endLine\"+\"replace\", "
          "or \"edits\" array.";
  } else if ((tool == "write_file" || tool == "create_file") &&
             (has(e, "content") || has(e, "missing required"))) {
    handled = true;
    hint = "[HINT] " + tool + " requires \"content\" parameter with the actual file text.";
  } else if (isShellTool(tool)) {
    handled = true;
    // Matches a drive letter, a colon and a backslash, as in C:\.
    static const base::Regex drivePath("[A-Za-z]:\\\\");
    // Order matters: an install problem is checked before timeouts, paths and unknown commands.
    // The path branch tests the previous failure's arguments, so a first failure can never reach
    // it through a drive path.
    if (has(e, "wsl is not installed") || has(e, "no installed distributions") ||
        has(r, "wsl --install"))
      hint =
          "[HINT] WSL not installed. Install: exec {\"command\":\"wsl --install -d Ubuntu\"} "
          "(restart "
          "required).";
    else if (has(e, "timed out") || has(e, "timeout"))
      hint =
          "[HINT] Command timed out. Use {\"background\":true} then process({\"action\":\"wait\"}) "
          "for "
          "long operations.";
    else if (has(e, "windows-style path") ||
             (has(e, "no such file") && drivePath.test(previousArgs)))
      hint =
          "[HINT] WSL uses Linux paths (/home/... or /mnt/c/...). Do NOT pass Windows paths like "
          "C:\\Users\\.";
    else if (has(e, "not recognized") || has(e, "not found") || has(r, "not recognized"))
      hint =
          tool == "exec"
              ? "[HINT] Command not recognized. Check the shell param — use \"shell\":\"cmd\" for "
                "CMD syntax, \"shell\":\"wsl\" for Linux commands."
              : "[HINT] Use exec tool instead: exec "
                "{\"command\":\"...\",\"shell\":\"powershell|cmd|wsl\"}.";
  } else if (tool == "git") {
    handled = true;
    // The broad "conflict" needle comes last so the more specific git messages win.
    if (has(e, "nothing to commit"))
      hint =
          "[HINT] git commit: Nothing to commit. Stage files first with git "
          "{\"action\":\"add\",\"files\":\"all\"}.";
    else if (has(e, "not a git repository"))
      hint =
          "[HINT] Not a Git repo. Provide cwd parameter pointing to the repo root, or run git init "
          "first.";
    else if (has(e, "failed to push") || has(e, "rejected"))
      hint =
          "[HINT] git push rejected. Try git {\"action\":\"pull\",\"rebase\":true} first, then "
          "push "
          "again.";
    else if (has(e, "commit message is required"))
      hint =
          "[HINT] git commit requires a message: git {\"action\":\"commit\",\"message\":\"your "
          "commit "
          "message\"}.";
    else if (has(e, "merge conflict") || has(e, "conflict"))
      hint =
          "[HINT] Merge conflict detected. Use git {\"action\":\"status\"} to see conflicting "
          "files, "
          "resolve them with edit_file, then git add + commit.";
  }
  // Unrecognized tools, and write_file or create_file errors without the content words, get the
  // error learning manager's immediate guidance, but only on a repeated call; a failure let
  // through by the tool total alone gets nothing here.
  if (!handled && consecutive >= 2)
    hint = "[HINT] " + tool + ": " +
           getErrorLearningManager().getImmediateErrorGuidance(tool, errorText);
  // From the third consecutive failure the stop sentence is added even to an empty hint, which
  // recordFailure's trim then turns into the stop sentence alone.
  if (consecutive >= 3) hint += kStopRetrying;
  return hint;
}

}  // namespace veltra::engine
