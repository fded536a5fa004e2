/*
 * Tests the failure tracker's thresholds, per-iteration cap, key normalization and hint texts, and
 * the error learning manager's classification, guidance, limits and export round trip. Each case
 * builds its own tracker or manager, but hints for tools outside the fixed families come from the
 * process-wide manager.
 */
#include "engine/failure_tracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/error_learning.h"

namespace veltra::engine {
namespace {

using ::testing::HasSubstr;

// Must equal buildHint's edit_file text exactly, since the checks below compare whole strings.
const std::string kReadFirst =
    "[HINT] edit_file: Text not found. You MUST read_file first and copy the find text EXACTLY "
    "(character-for-character, including whitespace). Try read_file then retry with verbatim text.";
// Same text as kStopRetrying, leading space included, because it is appended to a hint.
const std::string kStop = " Stop retrying this exact call — try a different approach or ask_human.";

TEST(FailureTracker, RepeatedCallGetsHintThenStopSentenceAndSuccessClears) {
  FailureTracker t;
  const std::string args = R"({"path":"a.txt", "find":"x","replace":"y"})";
  // First failure of the call: count 1 and tool total 1, below both thresholds.
  EXPECT_FALSE(t.recordFailure("edit_file", args, "Text not found in file").wasInjected);
  auto g = t.recordFailure("edit_file", args, "Text not found in file");
  EXPECT_TRUE(g.wasInjected);
  EXPECT_EQ(g.guidanceMessage, kReadFirst);
  t.resetIterationCap();
  // White space does not make a different call.
  g = t.recordFailure("edit_file", R"({"path": "a.txt","find": "x", "replace": "y"})",
                      "Text not found in file");
  // The respaced arguments hit the same key, now at count 3, so the stop sentence is appended.
  EXPECT_EQ(g.guidanceMessage, kReadFirst + kStop);
  EXPECT_EQ(t.getTotalFailureCount(), 3);
  t.recordSuccess("edit_file", args);
  // The success subtracts the run of 3 from the total.
  EXPECT_EQ(t.getTotalFailureCount(), 0);
  EXPECT_EQ(t.getConsecutiveFailures("edit_file", args), 0);
  // The tool total drops from 3 by one only.
  EXPECT_EQ(t.getToolTotal("edit_file"), 2);
}

TEST(FailureTracker, ToolTotalsAndOneHintPerIteration) {
  FailureTracker t;
  // Distinct commands make distinct keys, so each stays at count 1 while the exec total climbs to
  // 3.
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(t.recordFailure("exec", "{\"command\":\"c" + std::to_string(i) + "\"}",
                                 "'foo' is not recognized as a command")
                     .wasInjected);
  // The fourth exec failure brings the tool total to 4.
  auto g = t.recordFailure("exec", R"({"command":"c3"})", "'foo' is not recognized as a command");
  EXPECT_TRUE(g.wasInjected);
  EXPECT_THAT(g.guidanceMessage, HasSubstr("[HINT] Command not recognized."));
  // The same iteration gets no second hint, even for a qualifying failure.
  EXPECT_FALSE(t.recordFailure("exec", R"({"command":"c3"})", "timed out").wasInjected);
  t.resetIterationCap();
  // run_command keeps its own total, now 1, and the call is new, so nothing passes the check even
  // with the cap reset.
  EXPECT_EQ(t.recordFailure("run_command", R"({"command":"x"})", "x").guidanceMessage, "");
  // exec has 5 failures and run_command 1.
  EXPECT_EQ(t.getShellFailureCount(), 6);

  // An unclassified shell error gives no hint text on a tool total alone.
  FailureTracker u;
  // The fourth failure passes the tool-total check, but a shell error with no known words leaves
  // the hint empty, and at count 1 no stop sentence is added.
  for (int i = 0; i < 4; ++i)
    EXPECT_FALSE(u.recordFailure("exec", std::to_string(i), "exit code 3").wasInjected);
}

TEST(FailureTracker, HintTextsByTool) {
  struct Case {
    const char* tool;
    const char* error;
    const char* expected;
  };
  // read_file and web_search fall outside the fixed families, so their text after "[HINT] tool: "
  // comes from the process-wide manager's immediate guidance.
  const Case cases[] = {
      {"write_file", "Missing required parameter: content",
       "[HINT] write_file requires \"content\" parameter with the actual file text."},
      {"git", "fatal: not a git repository (or any parent)",
       "[HINT] Not a Git repo. Provide cwd parameter pointing to the repo root, or run git init "
       "first."},
      {"run_wsl", "Command timed out after 30s",
       "[HINT] Command timed out. Use {\"background\":true} then process({\"action\":\"wait\"}) "
       "for "
       "long operations."},
      {"run_cmd", "'ls' is not recognized",
       "[HINT] Use exec tool instead: exec "
       "{\"command\":\"...\",\"shell\":\"powershell|cmd|wsl\"}."},
      {"read_file", "ENOENT: no such file",
       "[HINT] read_file: file_not_found: File path is incorrect. Fix: Use list_directory to "
       "verify "
       "file exists first"},
      {"web_search", "boom",
       "[HINT] web_search: web_search failed (unknown). Try a different approach."},
  };
  // Two identical failures give count 2, so the second call passes the check.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    FailureTracker t;
    t.recordFailure(c.tool, "{}", c.error);
    EXPECT_EQ(t.recordFailure(c.tool, "{}", c.error).guidanceMessage, c.expected);
  }
  // A Windows path given to WSL, judged by the previous failure's arguments.
  FailureTracker t;
  // The raw string holds a backslash after C:, which the drive path pattern needs; the second
  // failure sees these arguments as previousArgs.
  const std::string args = R"({"command":"cat C:\\Users\\me\\a.txt"})";
  t.recordFailure("run_wsl", args, "cat: No such file or directory");
  EXPECT_THAT(t.recordFailure("run_wsl", args, "cat: No such file or directory").guidanceMessage,
              HasSubstr("WSL uses Linux paths"));
}

TEST(ErrorLearning, ClassifiesLearnsAndGuides) {
  ErrorLearningManager m;
  EXPECT_EQ(
      classifyToolError("exec", "'Get-Volume' is not recognized as an internal or external command")
          .category,
      "invalid_arguments");
  // A row applies only to its tools: the same text from read_file falls through to "*" rows.
  EXPECT_EQ(classifyToolError("read_file", "EACCES: permission denied").category,
            "permission_denied");
  // The denial text finds no row that applies to list_directory, leaving the default category.
  EXPECT_EQ(classifyToolError("list_directory", "Access is denied").category, "unknown");
  EXPECT_EQ(classifyToolError("list_directory", "Unexpected token } in JSON").category,
            "parse_error");

  // Nothing recorded yet, so there is no guidance.
  EXPECT_EQ(m.generateProactiveGuidance({"read_file"}), std::nullopt);
  auto rec =
      m.recordError("read_file", Json{{"path", "C:/a/b.txt"}}, "ENOENT: file not found", "ctx");
  EXPECT_EQ(rec.id.size(), 21u);
  EXPECT_EQ(rec.preventionHint, "Use list_directory to verify file exists first");
  m.recordError("read_file", Json{{"path", "C:/a/c.txt"}}, "cannot find the file", "ctx");
  m.recordError("exec", Json{{"command", "x"}}, "timed out", "ctx");
  // read_file has two errors of one category and exec only one, so only read_file reaches the
  // minimum of two.
  EXPECT_EQ(*m.generateProactiveGuidance({"read_file", "exec"}),
            "[read_file x2] Use list_directory to verify file exists first");
  EXPECT_EQ(m.generateErrorContext("read_file"),
            "[Common Error Patterns to Avoid]\n- read_file: file_not_found (2x)\n  Fix: Use "
            "list_directory to verify file exists first");
  auto hints = m.getPreventionHints("read_file", Json{{"path", "c:/a/b.txt"}});
  ASSERT_EQ(hints.size(), 3u);
  EXPECT_EQ(hints[0].priority, 4);
  EXPECT_EQ(hints[0].text,
            "Previous similar call failed: Use list_directory to verify file exists first");
  // "timed out" was classified as timeout within the default 60 second window.
  EXPECT_TRUE(m.hasRecentError("exec", "timeout"));
  auto stats = m.getStats();
  EXPECT_EQ(stats["totalErrors"], 3);
  // file_not_found leads with 2 of the 3 errors.
  EXPECT_EQ(stats["topCategories"][0]["category"], "file_not_found");

  ErrorLearningManager copy;
  copy.importData(m.exportData());
  EXPECT_EQ(copy.getRecentErrors().size(), 3u);
  // Only the read_file pattern was seen twice, the minimum getFrequentPatterns uses by default.
  EXPECT_EQ(copy.getFrequentPatterns().size(), 1u);
}

TEST(ErrorLearning, KeepsAtMost200ErrorsAnd50Patterns) {
  ErrorLearningManager m;
  // 260 errors spread over 60 tool names exceed both limits, 200 errors and 50 patterns.
  for (int i = 0; i < 260; ++i)
    m.recordError("tool" + std::to_string(i % 60), Json::object(), "boom");
  EXPECT_EQ(m.getRecentErrors("", 1000).size(), 200u);
  EXPECT_EQ(m.exportData()["patterns"].size(), 50u);
}

}  // namespace
}  // namespace veltra::engine
