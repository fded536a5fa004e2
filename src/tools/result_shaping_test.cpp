// Tool guidance, result shaping and error analysis.
#include "tools/result_shaping.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "tools/error_analysis.h"
#include "tools/tool_guidance.h"

namespace veltra::tools {
namespace {

// Builds a failed ToolResult with only a name, an error and a fixed duration of 12, which the last
// check in Shapers expects back as metrics.duration.
engine::ToolResult failed(const std::string& tool, const std::string& error) {
  engine::ToolResult r;
  r.name = tool;
  r.error = error;
  r.duration = 12;
  return r;
}

// Builds a successful ToolResult; the default duration of 5 is what Shapers expects as the only
// metric for a tool whose shaper adds none.
engine::ToolResult succeeded(const std::string& tool, Json result, std::int64_t duration = 5) {
  engine::ToolResult r;
  r.name = tool;
  r.result = std::move(result);
  r.duration = duration;
  return r;
}

// Checks the tool metadata table and its lookups: the entry count, the visualization kind and
// streaming flag per tool, prerequisites, intent grouping and the confirmation and destructive
// flags.
TEST(ToolGuidance, TableAndAccessors) {
  EXPECT_EQ(ENHANCED_TOOL_META.size(), 22u);
  EXPECT_EQ(getVisualizationType("git"), "simple");
  EXPECT_EQ(getVisualizationType("edit_file"), "diff");
  EXPECT_TRUE(isStreamable("exec"));
  EXPECT_FALSE(isStreamable("git"));
  // An unknown tool name yields an empty description rather than a failure.
  EXPECT_EQ(buildAIDescription("not_a_tool"), "");
  EXPECT_TRUE(getToolPitfalls("git").empty());
  EXPECT_EQ(getPrerequisites("edit_file"), std::vector<std::string>{"read_file"});
  EXPECT_EQ(getToolsByIntent("generation").size(), 1u);
  auto* del = getEnhancedToolMeta("delete_file");
  ASSERT_NE(del, nullptr);
  EXPECT_TRUE(del->requiresConfirmation && del->isDestructive);
  // Every entry in the table must carry at least one example; the streamed name points to the
  // entry that lacks one.
  for (auto& [name, m] : ENHANCED_TOOL_META) EXPECT_FALSE(m.examples.empty()) << name;

  // Only pitfalls that make calls fail are critical.
  auto d = buildAIDescription("write_file");
  // The description starts with the detailed description, a blank line and a bulleted USE WHEN
  // section, then has a DO NOT USE WHEN section and ends with a CRITICAL section.
  EXPECT_TRUE(base::startsWith(
      d, getEnhancedToolMeta("write_file")->detailedDescription + "\n\nUSE WHEN:\n• "));
  EXPECT_NE(d.find("DO NOT USE WHEN:\n• "), std::string::npos);
  EXPECT_TRUE(base::endsWith(d,
                             "CRITICAL:\n• Omitting the content parameter → ALWAYS provide "
                             "content parameter - cannot be empty for write_file"));
  // web_search has no pitfall that makes a call fail, so its description has no CRITICAL section
  // at all.
  EXPECT_EQ(buildAIDescription("web_search").find("CRITICAL:"), std::string::npos);
}

// Each case pairs an error text and tool with the expected category and severity; isRecoverable
// must agree with the severity string.
TEST(ErrorAnalysis, Categories) {
  struct Case {
    std::string error, tool, category, severity;
  } cases[] = {
      {"EBUSY: resource busy or locked", "write_file", "resource_busy", "recoverable"},
      {"Request failed with status 429", "web_search", "rate_limit", "recoverable"},
      {"something odd happened", "frobnicate", "unknown", "blocking"},
      {"ENOENT: no such file or directory, open 'x'", "read_file", "file_not_found", "recoverable"},
      {"EACCES: permission denied", "write_file", "permission_denied", "blocking"},
      {"Find text not found in file", "edit_file", "content_mismatch", "recoverable"},
      {"'foo' is not recognized as an internal or external command", "run_cmd", "command_not_found",
       "recoverable"},
      {"bash: syntax error near unexpected token `('", "exec", "shell_mismatch", "recoverable"},
      {"Missing required parameter: command", "exec", "missing_parameter", "recoverable"},
      {"Expected number but got string", "read_file", "invalid_parameter", "recoverable"},
      {"Tool \"exec\" timed out after 600s", "exec", "timeout", "recoverable"},
      {"connect ECONNREFUSED 127.0.0.1:80", "read_webpage", "network_error", "recoverable"},
      // Whole words and codes only.
      {"Wrote 14290 bytes, then the writer stopped", "frobnicate", "unknown", "blocking"},
      {"INTERACTIVE_COMMAND_BLOCKED", "frobnicate", "unknown", "blocking"},
      {"Tool \"read_file\" not found", "frobnicate", "unknown", "blocking"},
      {"The file is locked", "frobnicate", "resource_busy", "recoverable"},
      // A pitfall's consequence in the text.
      {"Process hangs forever — BLOCKED", "exec", "unknown", "recoverable"},
      // Related tools give an alternative.
      {"weird failure", "web_search", "unknown", "recoverable"},
  };
  // Every case passes empty args, so the category and severity come from the error text and the
  // tool alone.
  for (auto& c : cases) {
    auto a = analyzeError(c.error, c.tool, Json::object());
    EXPECT_EQ(a.category, c.category) << c.error;
    EXPECT_EQ(a.severity, c.severity) << c.error;
    EXPECT_EQ(isRecoverable(a), c.severity == "recoverable") << c.error;
  }
}

// Checks the text fields of analyses: the cause quotes the path from args, and formatErrorForAI
// prints ERROR, SUGGESTION, EXAMPLE on its own line, then comma-separated ALTERNATIVE TOOLS.
TEST(ErrorAnalysis, AnalysesAndTheirText) {
  auto nf = analyzeError("ENOENT: no such file", "edit_file", {{"path", "src/app/main.ts"}});
  EXPECT_EQ(nf.likelyCause, "The file \"src/app/main.ts\" does not exist");
  EXPECT_EQ(formatErrorForAI(nf),
            "ERROR: The file \"src/app/main.ts\" does not exist\n"
            "SUGGESTION: Use create_file to create it first, or use list_directory to verify the "
            "path\n"
            "EXAMPLE:\nlist_directory({ path: \"src/app\" })\n"
            "ALTERNATIVE TOOLS: create_file, list_directory, search_files\n");
  // The recovery action for this missing-file analysis points at list_directory, matching the
  // example, which lists the parent "src/app" of the given path.
  EXPECT_EQ(getRecoveryAction(nf, "edit_file")->tool, "list_directory");

  // The cmdlet name is taken from the quoted text in the error, and the example reruns the whole
  // command from args through exec.
  auto cmdlet = analyzeError("'Get-Process' is not recognized", "run_cmd",
                             {{"command", "Get-Process -Name x"}});
  EXPECT_EQ(cmdlet.likelyCause, "PowerShell cmdlet \"Get-Process\" cannot run in CMD");
  EXPECT_EQ(cmdlet.example, "exec({ command: \"Get-Process -Name x\" })");

  // The missing parameter is named from the error text, and the example keeps the given path and
  // adds a placeholder for the missing content.
  auto missing = analyzeError("content is required", "write_file", {{"path", "a.txt"}});
  EXPECT_EQ(missing.likelyCause, "Required parameter \"content\" was not provided");
  EXPECT_EQ(missing.example,
            "write_file({\n  \"path\": \"a.txt\",\n  \"content\": \"<your complete file content "
            "here>\"\n})");
  // When the error names no parameter and args are empty, write_file's missing parameter is taken
  // to be "path".
  auto noPath = analyzeError("Missing required parameter", "write_file", Json::object());
  EXPECT_EQ(noPath.likelyCause, "Required parameter \"path\" was not provided");
  auto cmd = analyzeError("parameter command is required", "exec", Json::object());
  EXPECT_EQ(cmd.suggestion, "Add the \"command\" parameter to your exec call");
  // Only the start of the example is checked, so the placeholder after "command" may change
  // without breaking this test.
  EXPECT_TRUE(base::startsWith(*cmd.example, "exec({\n  \"command\": "));

  auto mismatch = analyzeError("find text not found", "edit_file", {{"path", "a.ts"}});
  EXPECT_EQ(getRecoveryAction(mismatch, "edit_file")->tool, "read_file");
  // The same content-mismatch analysis gives no recovery action when asked for write_file, so the
  // optional must be empty.
  EXPECT_FALSE(getRecoveryAction(mismatch, "write_file"));
  auto shell = analyzeError("syntax error", "exec", Json::object());
  EXPECT_EQ(getRecoveryAction(shell, "exec")->tool, "exec");

  // An unrecognized error longer than 200 characters is cut to its first 200 plus "...", e.g. 300
  // z's become 200 z's and "...".
  auto unknown = analyzeError(std::string(300, 'z'), "frobnicate", Json::object());
  EXPECT_EQ(unknown.likelyCause, std::string(200, 'z') + "...");
  // With no example or alternatives, formatErrorForAI prints only the ERROR and SUGGESTION lines.
  EXPECT_EQ(formatErrorForAI(unknown), "ERROR: " + unknown.likelyCause +
                                           "\nSUGGESTION: Review the error and adjust your "
                                           "approach\n");
  // For an unrecognized error the suggestion names a related tool together with its when-to-use
  // text.
  auto related = analyzeError("weird failure", "web_search", Json::object());
  EXPECT_EQ(related.suggestion,
            "Try an alternative: read_webpage - A result looks relevant and you need its content");
}

// Checks the ErrorTracker: repetition needs two records of the same tool and category, and
// proactive warnings depend on tool and category.
TEST(ErrorAnalysis, Tracker) {
  ErrorTracker t;
  EXPECT_FALSE(t.getProactiveWarning("edit_file"));
  t.record("edit_file", "content_mismatch");
  // One record is not yet a repeat; the second identical record below makes it one.
  EXPECT_FALSE(t.isRepeatedError("edit_file", "content_mismatch"));
  t.record("edit_file", "content_mismatch");
  // After the repeat, edit_file gets a reminder to read before editing.
  EXPECT_TRUE(t.isRepeatedError("edit_file", "content_mismatch"));
  EXPECT_EQ(t.getProactiveWarning("edit_file"),
            "REMINDER: Use read_file BEFORE edit_file to see current content");
  // Resolving the same pair twice is harmless, and afterwards edit_file has no recent errors and
  // no warning.
  t.markResolved("edit_file", "content_mismatch");
  t.markResolved("edit_file", "content_mismatch");
  EXPECT_TRUE(t.getRecentErrors("edit_file").empty());
  EXPECT_FALSE(t.getProactiveWarning("edit_file"));
  // A single shell_mismatch on run_cmd is enough for a warning, while the same category on
  // write_file gives none.
  t.record("run_cmd", "shell_mismatch");
  EXPECT_EQ(t.getProactiveWarning("run_cmd"),
            "REMINDER: Use exec (default shell is PowerShell) for PowerShell cmdlets");
  t.record("write_file", "shell_mismatch");
  EXPECT_FALSE(t.getProactiveWarning("write_file"));
  // The last 5 unresolved, of the last 50 kept.
  for (int i = 0; i < 60; ++i) t.record("read_file", i < 55 ? "timeout" : "file_not_found");
  // Of 60 records, 55 timeouts then 5 file_not_found, the five most recent come back.
  EXPECT_EQ(t.getRecentErrors("read_file"), std::vector<std::string>(5, "file_not_found"));
  // The earlier run_cmd record is gone because the 60 read_file records exceed the 50 kept.
  EXPECT_TRUE(t.getRecentErrors("run_cmd").empty());  // pushed out
}

// Each case fixes the cause chosen for an error; where several rules match, the case shows which
// one wins.
TEST(ResultShaping, SelfCorrectionRulePrecedence) {
  struct Case {
    std::string tool;
    Json args;
    std::string error, cause;
  } cases[] = {
      {"read_file", {{"path", "docs/a.md"}}, "File not found", "The file path does not exist"},
      // A later rule among the first five replaces an earlier one.
      {"edit_file",
       {{"path", "a.ts"}},
       "Find text not found in file",
       "The search text does not match actual file content (whitespace, indentation, or content "
       "mismatch)"},
      {"read_file", {}, "path not found: required", "Required parameter \"path\" was not provided"},
      {"run_command",
       {{"command", "foo --x"}},
       "Permission denied: foo is not recognized",
       "Insufficient permissions to access this resource"},
      {"run_cmd",
       {{"command", "Get-Date"}},
       "'Get-Date' is not recognized",
       "PowerShell cmdlet used in CMD shell"},
      // Rules 6 to 10 only when none of the first five chose.
      {"exec",
       {{"command", "npm run build"}},
       "Command timed out after 60s",
       "Command exceeded the timeout limit"},
      {"exec",
       {{"command", "cp a b"}},
       "Permission denied: timed out",
       "Insufficient permissions to access this resource"},
      {"run_command",
       {{"command", "rm -rf x"}},
       "Blocked: destructive command",
       "Command flagged as potentially destructive (delete, format, remove)"},
      {"run_wsl",
       {{"command", "ls"}},
       "WSL is not installed",
       "WSL is not installed or the requested distro is missing"},
      {"run_cmd",
       {{"command", "dir C:\\Program Files\\App"}},
       "The system cannot find path",
       "Path contains spaces but is not quoted"},
      {"exec",
       {{"command", "bash"}},
       "Process hangs forever — BLOCKED",
       "Running interactive commands (bare bash, auth flows)"},
      {"web_search", {}, "boom", "boom"},
  };
  // For every case the visualization is "simple", its message is the raw error and its details
  // repeat the suggestion.
  for (auto& c : cases) {
    auto p = formatErrorWithCorrection(c.tool, c.args, c.error);
    EXPECT_EQ(p.selfCorrection["likelyCause"], c.cause) << c.tool << ": " << c.error;
    EXPECT_EQ(p.visualization["type"], "simple");
    EXPECT_EQ(p.visualization["data"]["message"], c.error);
    EXPECT_EQ(p.visualization["data"]["details"], p.selfCorrection["suggestion"]);
  }
  // This producer's content placeholder differs from the one analyzeError uses, so both expected
  // strings must be kept apart.
  auto missing = formatErrorWithCorrection("write_file", {{"path", "a.txt"}}, "content is missing");
  EXPECT_EQ(missing.selfCorrection["example"],
            "write_file({\n  \"path\": \"a.txt\",\n  \"content\": \"// Your content here\"\n})");
  auto named =
      formatErrorWithCorrection("web_search", Json::object(), "Parameter 'query' is required");
  EXPECT_EQ(named.selfCorrection["likelyCause"], "Required parameter \"query\" was not provided");
  // An unquoted path with spaces is quoted in the example, with the trailing "/b" switch left
  // outside the quotes.
  auto spaces = formatErrorWithCorrection("run_cmd", {{"command", "dir C:\\Program Files\\App /b"}},
                                          "The syntax is incorrect");
  EXPECT_EQ(spaces.selfCorrection["example"], "dir \"C:\\Program Files\\App\" /b");
  // The model is told to ask the user, never to confirm for them.
  auto destructive = formatErrorWithCorrection("run_command", Json::object(), "destructive");
  // The destructive-command suggestion must not contain the text confirmDestructive, so the model
  // is never told how to confirm on the user's behalf.
  EXPECT_EQ(destructive.selfCorrection["suggestion"].get<std::string>().find("confirmDestructive"),
            std::string::npos);
  // The fallback suggestions differ by tool: web_search lists its alternatives, edit_file
  // describes a read-then-edit path, and an unknown tool gets generic advice.
  auto fallback = formatErrorWithCorrection("web_search", Json::object(), "boom");
  EXPECT_EQ(fallback.selfCorrection["suggestion"],
            "Try an alternative approach using: read_webpage, fetch_webpage");
  EXPECT_EQ(
      formatErrorWithCorrection("edit_file", Json::object(), "boom").selfCorrection["suggestion"],
      "Try an alternative approach using: read_file (to see current content), then edit_file "
      "with find/replace mode");
  EXPECT_EQ(
      formatErrorWithCorrection("frobnicate", Json::object(), "boom").selfCorrection["suggestion"],
      "Review the error message and adjust parameters");
}

// Checks enhanceToolResult for each shaper kind: visualization, guidance and metrics built from
// the result and the call args.
TEST(ResultShaping, Shapers) {
  // Default: the tool's kind with the result as a message.
  auto git = enhanceToolResult(succeeded("git", {{"summary", "ok"}}), Json::object());
  EXPECT_EQ(git["visualization"]["type"], "simple");
  // A tool without its own shaper shows the result JSON, pretty-printed with two-space
  // indentation, as the message.
  EXPECT_EQ(git["visualization"]["data"]["message"], "{\n  \"summary\": \"ok\"\n}");
  // Without shaper metrics, only the duration copied from the ToolResult appears.
  EXPECT_EQ(git["metrics"], Json({{"duration", 5}}));
  EXPECT_FALSE(shouldSelfCorrect(git));

  // The ".TSX" extension maps to "tsx", so the extension match ignores case; an overview of 900
  // lines suggests reading sections.
  auto read = enhanceToolResult(
      succeeded(
          "read_file",
          {{"path", "src/x.TSX"}, {"content", "c"}, {"totalLines", 900}, {"isOverview", true}}),
      Json::object());
  EXPECT_EQ(read["visualization"]["data"]["language"], "tsx");
  EXPECT_EQ(read["visualization"]["data"]["lineNumbers"], true);
  EXPECT_EQ(getSuggestedNextSteps(read),
            std::vector<std::string>{"Use startLine/endLine to read specific sections"});

  // 10005 lines ending in newlines split into 10006 pieces counting the empty tail, which is the
  // linesChanged expected below.
  std::string big;
  for (int i = 0; i < 10005; ++i) big += "line\n";
  auto write = enhanceToolResult(succeeded("write_file", {{"path", "a.py"}, {"size", 7}}),
                                 {{"path", "a.py"}, {"content", big}});
  EXPECT_EQ(write["visualization"]["streamable"], true);
  // The preview is cut at 10000 lines with a warning, and streaming is on for write_file.
  EXPECT_EQ(write["guidance"]["warnings"][0],
            "Preview truncated for performance (10000 lines shown).");
  // bytesProcessed comes from the result's size of 7, not from the length of the content in args.
  EXPECT_EQ(write["metrics"]["linesChanged"], 10006);
  EXPECT_EQ(write["metrics"]["bytesProcessed"], 7);

  // A find-replace edit with change analysis and fuzzy match info is shown as a command-style
  // block.
  auto edit = enhanceToolResult(
      succeeded("edit_file", {{"path", "a.ts"},
                              {"editMode", "find_replace"},
                              {"changeAnalysis",
                               {{"linesAdded", 2},
                                {"linesRemoved", 1},
                                {"linesChanged", 2},
                                {"isDestructive", false}}},
                              {"matchInfo", {{"matchType", "fuzzy"}, {"similarity", 0.92}}},
                              {"explanation", "rename"}}),
      Json::object());
  EXPECT_EQ(edit["visualization"]["data"]["command"], "edit_file \"a.ts\"");
  // The similarity 0.92 is printed as 92%, and the changes as +added −removed with the affected
  // line count.
  EXPECT_EQ(
      edit["visualization"]["data"]["output"],
      "✏️ Edited a.ts\nMode: find_replace\nChanges: +2 −1 (2 lines affected)\nMatch: fuzzy "
      "(92% similarity)\nExplanation: rename");

  // The exit code 1 sets isError and the non-zero warning; cwd comes from args, not from the
  // result.
  auto cmd = enhanceToolResult(
      succeeded("exec", {{"stdout", "out"}, {"stderr", "'x' is not recognized"}, {"code", 1}}),
      {{"command", "x"}, {"cwd", "/tmp"}});
  auto& t = cmd["visualization"]["data"];
  // Stderr follows stdout after a blank line and a "STDERR:" header.
  EXPECT_EQ(t["output"], "out\n\nSTDERR:\n'x' is not recognized");
  EXPECT_EQ(t["isError"], true);
  EXPECT_EQ(t["cwd"], "/tmp");
  EXPECT_EQ(cmd["guidance"]["warnings"][0], "Command exited with non-zero status");
  EXPECT_EQ(cmd["guidance"]["alternatives"].size(), 2u);

  // A background-process result with id, label and status but no code is shown as those three
  // lines with exit code 0.
  auto bg = enhanceToolResult(
      succeeded("exec", {{"id", "bg_1"}, {"label", "dev"}, {"status", "running"}}), Json::object());
  EXPECT_EQ(bg["visualization"]["data"]["output"], "Process ID: bg_1\nLabel: dev\nStatus: running");
  EXPECT_EQ(bg["visualization"]["data"]["exitCode"], 0);

  // Each directory entry becomes an item with type "directory" and depth 0.
  auto dir = enhanceToolResult(
      succeeded("list_directory",
                {{"path", "."},
                 {"entries", Json::array({{{"name", "src"}, {"isDirectory", true}}})},
                 {"totalFiles", 0},
                 {"totalDirectories", 1}}),
      Json::object());
  EXPECT_EQ(dir["visualization"]["data"]["items"][0],
            Json({{"name", "src"}, {"type", "directory"}, {"depth", 0}}));
  EXPECT_EQ(dir["guidance"]["nextSteps"].size(), 3u);

  // A screenshot action reports the capture and the display size joined with "×".
  auto shot = enhanceToolResult(
      succeeded("computer_control", {{"display", {{"width", 1600}, {"height", 1000}}}}),
      {{"action", "screenshot"}});
  EXPECT_EQ(shot["visualization"]["data"]["message"], "Desktop screenshot captured.");
  EXPECT_EQ(shot["visualization"]["data"]["details"], "Display: 1600×1000");

  // A failed call gets a self-correction whose example lists the parent "a" of "a/b.txt", and its
  // suggestion is preferred over guidance as the next step.
  auto err =
      enhanceToolResult(failed("read_file", "ENOENT: file not found"), {{"path", "a/b.txt"}});
  EXPECT_TRUE(shouldSelfCorrect(err));
  EXPECT_EQ(err["selfCorrection"]["example"], "list_directory({ path: \"a\" })");
  EXPECT_EQ(getSuggestedNextSteps(err),
            std::vector<std::string>{
                "Use list_directory to verify the path, or create_file to create it"});
  EXPECT_EQ(err["metrics"]["duration"], 12);
}

}  // namespace
}  // namespace veltra::tools
