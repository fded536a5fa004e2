/*
 * Tests for tool-argument validation, run against a registry built from the fixture declarations
 * below under a chosen profile, so that no real tool family is needed. Each test passes raw model
 * arguments to validateToolArguments and checks the resulting errors, warnings and suggestions,
 * and checks correctedArgs when keys were renamed or values coerced. Later tests also feed results
 * to formatValidationError and check the exact text the model would receive. Every case builds its
 * own registry, so no state carries from one test to the next.
 */
#include "tools/validation.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "tools/registry.h"

namespace veltra::tools {
namespace {

using platform::Profile;

// Validation never runs a tool, so an execute body that returns an empty result is enough for the
// declarations.
base::Task<ToolResult> noop(Json, ToolExecutionContext) {
  co_return ToolResult{};
}

// Builds a tool from a name and its parameters only; everything else in AgentTool keeps its
// default.
AgentTool declared(std::string name, std::vector<ToolParameter> params) {
  AgentTool t;
  t.name = std::move(name);
  t.parameters = std::move(params);
  t.execute = noop;
  return t;
}

// Declarations shaped like the file and git families' tools, so that validation can be checked
// before those families exist.
std::vector<AgentTool> fixtureTools() {
  // Parameters given `false` are optional. The read_file and edit_file line numbers are declared
  // as "number" so string coercion can be checked, and "opts" holds one parameter for each of the
  // array, object and boolean types.
  return {
      declared(
          "read_file",
          {param("path", "string", "File path"), param("startLine", "number", "First line", false),
           param("endLine", "number", "Last line", false),
           param("showLineNumbers", "boolean", "Number lines", false, Json(true))}),
      declared("git", {param("action", "string", "Action"),
                       param("file", "string", "Limit to a file", false)}),
      declared(
          "edit_file",
          {param("path", "string", "File path"), param("find", "string", "Find", false),
           param("replace", "string", "Replace", false), param("startLine", "number", "S", false),
           param("endLine", "number", "E", false), param("edits", "array", "Edits", false)}),
      declared("write_file",
               {param("path", "string", "File path"), param("content", "string", "Content")}),
      declared("opts",
               {param("list", "array", "A list", false), param("map", "object", "A map", false),
                param("flag", "boolean", "A flag", false)}),
  };
}

// Aliases and type coercion work together in one call: "file_path" becomes "path", and
// "start_line" becomes "startLine" with its text "10" turned into the number 10.
TEST(Validation, AliasesAndCoercionCorrectTheArguments) {
  ToolRegistry reg(Profile::Windows, fixtureTools());
  auto r =
      validateToolArguments(reg, "read_file", Json{{"file_path", "a.txt"}, {"start_line", "10"}});
  EXPECT_TRUE(r.valid);
  ASSERT_TRUE(r.correctedArgs);
  EXPECT_EQ(*r.correctedArgs, Json({{"path", "a.txt"}, {"startLine", 10}}));

  // A key already in canonical form wins over its alias.
  r = validateToolArguments(reg, "read_file", Json{{"path", "keep.txt"}, {"filePath", "drop.txt"}});
  EXPECT_EQ(*r.correctedArgs, Json({{"path", "keep.txt"}}));

  // The tool declares `file` itself: no rename.
  r = validateToolArguments(reg, "git", Json{{"action", "log"}, {"file", "src/a.cpp"}});
  EXPECT_TRUE(r.valid);
  EXPECT_FALSE(r.correctedArgs);

  // Each row gives the input, the expected arguments after validation, and whether the call is
  // valid. Boolean words are trimmed and case-insensitive (" YES " gives true). A JSON text counts
  // only when it parses to the declared kind, so an object text given for "list" stays unchanged
  // and fails.
  struct Coercion {
    Json in;
    Json out;
    bool valid;
  } cases[] = {
      {Json{{"flag", "off"}}, Json{{"flag", false}}, true},
      {Json{{"flag", " YES "}}, Json{{"flag", true}}, true},
      {Json{{"flag", "maybe"}}, Json{{"flag", "maybe"}}, false},
      {Json{{"list", "[1,2]"}}, Json{{"list", {1, 2}}}, true},
      {Json{{"list", " {\"a\":1}"}}, Json{{"list", " {\"a\":1}"}}, false},
      {Json{{"map", "{\"a\":1}"}}, Json{{"map", {{"a", 1}}}}, true},
      {Json{{"list", "[broken"}}, Json{{"list", "[broken"}}, false},
  };
  for (auto& c : cases) {
    auto v = validateToolArguments(reg, "opts", c.in);
    EXPECT_EQ(v.valid, c.valid) << c.in;
    // When nothing was corrected, correctedArgs is empty and the input itself is what runs, so the
    // input stands in for it in the comparison.
    EXPECT_EQ(v.correctedArgs.value_or(c.in), c.out) << c.in;
  }
  // Number texts are trimmed and may use exponent or hex notation (" 1e3 " gives 1000, "0x10"
  // gives 16). Trailing junk or a blank leaves the original string in place.
  struct Number {
    const char* text;
    Json out;
  } numbers[] = {{"10", 10},   {" 1e3 ", 1000},    {"2.5", 2.5},
                 {"0x10", 16}, {"10abc", "10abc"}, {" ", " "}};
  for (auto& n : numbers) {
    auto v = validateToolArguments(reg, "read_file", Json{{"path", "a"}, {"startLine", n.text}});
    EXPECT_EQ(v.correctedArgs.value_or(Json{{"startLine", n.text}})["startLine"], n.out) << n.text;
  }
  // An uncoerced string for a number parameter is reported as a type error, naming the parameter
  // and both types.
  auto bad = validateToolArguments(reg, "read_file", Json{{"path", "a"}, {"startLine", "10abc"}});
  ASSERT_EQ(bad.errors.size(), 1u);
  EXPECT_EQ(bad.errors[0].message, "Invalid type for startLine: expected number, got string");
  // A missing required parameter uses the parameter's declared description as its suggestion.
  auto missing = validateToolArguments(reg, "read_file", Json::object());
  ASSERT_EQ(missing.errors.size(), 1u);
  EXPECT_EQ(missing.errors[0].message, "Missing required parameter: path");
  EXPECT_EQ(missing.errors[0].suggestion, "File path");

  // Unknown tools (MCP ones included) pass unchanged.
  auto unknown = validateToolArguments(reg, "mcp_srv_tool", Json{{"file_path", "x"}});
  EXPECT_TRUE(unknown.valid);
  EXPECT_FALSE(unknown.correctedArgs);
}

// With "find" present, a stray "content" is taken as the replacement text.
TEST(Validation, EditFileModes) {
  ToolRegistry reg(Profile::Windows, fixtureTools());
  auto r =
      validateToolArguments(reg, "edit_file", Json{{"path", "a"}, {"find", "x"}, {"content", "y"}});
  EXPECT_TRUE(r.valid);
  EXPECT_EQ((*r.correctedArgs)["replace"], "y");

  // A line range running backwards is one error, even though "replace" is given.
  r = validateToolArguments(
      reg, "edit_file", Json{{"path", "a"}, {"startLine", 20}, {"endLine", 10}, {"replace", ""}});
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].message, "startLine cannot be greater than endLine");

  // Only startLine, with no endLine: the missing edit mode is reported first, then the range
  // error.
  r = validateToolArguments(reg, "edit_file", Json{{"path", "a"}, {"startLine", 3}});
  ASSERT_EQ(r.errors.size(), 2u);
  EXPECT_EQ(r.errors[0].message,
            "Must provide one edit mode: \"find\", \"startLine/endLine\", or \"edits\"");
  EXPECT_EQ(r.errors[1].message, "startLine and endLine must both be positive numbers");

  r = validateToolArguments(
      reg, "edit_file", Json{{"path", "a"}, {"startLine", "2.7"}, {"endLine", 4}, {"text", "z"}});
  EXPECT_TRUE(r.valid);
  EXPECT_EQ((*r.correctedArgs)["startLine"], 2);
  EXPECT_EQ((*r.correctedArgs)["replace"], "z");

  // The suggestion repeats the model's own path ("a.txt") in its example.
  r = validateToolArguments(reg, "edit_file", Json{{"path", "a.txt"}, {"find", "x"}});
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].suggestion,
            "Provide the replacement text as \"replace\". Example: { \"path\": \"a.txt\", "
            "\"find\": \"old text\", \"replace\": \"new text\" }");
  // The "edits" mode is enough by itself; its entries are not checked for "replace" here.
  EXPECT_TRUE(
      validateToolArguments(reg, "edit_file", Json{{"path", "a"}, {"edits", {{{"find", "a"}}}}})
          .valid);
}

// An empty content is only a warning: the call stays valid.
TEST(Validation, WriteFileWarningsFollowTheProfile) {
  ToolRegistry windows(Profile::Windows, fixtureTools());
  auto r =
      validateToolArguments(windows, "write_file", Json{{"path", "notes.txt"}, {"content", ""}});
  EXPECT_TRUE(r.valid);
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0].message,
            "Content is empty - are you sure you want to create an empty file?");

  // The reserved-name check looks at the file's base name without its extension and ignores case,
  // so "con.txt" reports "CON".
  r = validateToolArguments(windows, "write_file",
                            Json{{"path", "C:\\tmp\\con.txt"}, {"content", "x"}});
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0].message, "\"CON\" is a reserved Windows filename");
  r = validateToolArguments(windows, "write_file",
                            Json{{"path", "C:\\tmp\\a?b.txt"}, {"content", "x"}});
  EXPECT_EQ(r.warnings.at(0).message,
            "Path contains characters invalid on Windows: < > : \" | ? *");
  // "C:\\" adds 3 characters to the 300 'a's, giving 303, which is over the 260 limit.
  r = validateToolArguments(windows, "write_file",
                            Json{{"path", "C:\\" + std::string(300, 'a')}, {"content", "x"}});
  EXPECT_EQ(r.warnings.at(0).message, "Path length (303) exceeds Windows MAX_PATH (260)");

  // The same fixture under the linux profile raises no Windows path warnings.
  ToolRegistry onLinux(Profile::Linux, fixtureTools());
  EXPECT_TRUE(
      validateToolArguments(onLinux, "write_file", Json{{"path", "/tmp/con.txt"}, {"content", "x"}})
          .warnings.empty());

  // The example in the suggestion reuses the given path "x.txt".
  r = validateToolArguments(windows, "write_file", Json{{"path", "x.txt"}});
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].suggestion,
            "Example: {\"path\": \"x.txt\", \"content\": \"your file content here\"}");
}

// These registries get only a profile and no fixture tools, yet the command checks below still run
// for run_cmd, run_command and run_wsl.
TEST(Validation, CommandToolsUnderBothProfiles) {
  ToolRegistry windows(Profile::Windows), onLinux(Profile::Linux);
  // Under windows, run_cmd treats a Unix first word as an error and suggests the table's Windows
  // command and its description.
  auto cmd = validateToolArguments(windows, "run_cmd", Json{{"command", "cat x.txt"}});
  EXPECT_FALSE(cmd.valid);
  EXPECT_EQ(cmd.errors.at(0).message, "\"cat\" is a Unix command that does not exist on Windows");
  EXPECT_EQ(cmd.errors.at(0).suggestion, "Use: Get-Content (Read file contents)");
  // echo, mkdir and sort are CMD's own commands as well.
  for (auto* c : {"echo hi", "mkdir build", "sort names.txt"})
    EXPECT_TRUE(validateToolArguments(windows, "run_cmd", Json{{"command", c}}).valid) << c;
  // A cmdlet-style word in run_cmd is an error, because CMD cannot run it.
  auto ps = validateToolArguments(windows, "run_cmd",
                                  Json{{"command", "Get-Process | Select-Object Name"}});
  EXPECT_EQ(ps.errors.at(0).message,
            "This is a PowerShell cmdlet, but run_cmd executes in CMD where it will fail.");

  // run_command only warns about the same Unix command and adds a longer suggestion; the call
  // stays valid.
  auto run = validateToolArguments(windows, "run_command", Json{{"command", "cat x.txt"}});
  EXPECT_TRUE(run.valid);
  EXPECT_EQ(run.warnings.at(0).message, "\"cat\" is a Unix command that may not work on Windows");
  EXPECT_EQ(run.suggestions.at(0),
            "The command \"cat\" is Unix-specific. On Windows, use: Get-Content\nDescription: Read "
            "file contents");
  // CMD syntax under run_command is one of its warnings; the test takes the last one.
  auto ctx = validateToolArguments(windows, "run_command", Json{{"command", "echo %PATH%"}});
  EXPECT_EQ(
      ctx.warnings.back().message,
      "CMD-specific syntax detected (e.g. %VAR%, >nul, | findstr). run_command uses PowerShell.");

  // On Linux bash runs them all: nothing to warn about.
  EXPECT_TRUE(validateToolArguments(onLinux, "run_cmd", Json{{"command", "cat x.txt"}}).valid);
  EXPECT_TRUE(validateToolArguments(onLinux, "run_command", Json{{"command", "cat x.txt"}})
                  .warnings.empty());

  // run_wsl warns about a PowerShell-looking command and also about the Windows-style cwd; only
  // the first warning's text is checked.
  auto wsl = validateToolArguments(windows, "run_wsl",
                                   Json{{"command", "Get-ChildItem"}, {"cwd", "C:\\x"}});
  EXPECT_TRUE(wsl.valid);
  ASSERT_EQ(wsl.warnings.size(), 2u);
  EXPECT_EQ(
      wsl.warnings[0].message,
      "This looks like a PowerShell command. run_wsl executes in Linux/Bash, not PowerShell.");
  // The error line is followed by its suggestion, indented by three spaces.
  auto noCommand = validateToolArguments(windows, "run_wsl", Json::object());
  EXPECT_EQ(formatValidationError(noCommand),
            "TOOL ARGUMENT VALIDATION FAILED:\n❌ Missing required parameter: command\n   Provide a "
            "Linux/Bash "
            "command. Example: {\"command\": \"apt-get install -y default-jre\", \"distro\": "
            "\"Ubuntu\"}");
  // A result with warnings but no errors still formats to "".
  EXPECT_EQ(formatValidationError(wsl), "");

  // One command can break two rules; both errors appear in the order they were found, each with
  // its suggestion.
  auto both =
      validateToolArguments(windows, "run_cmd", Json{{"command", "cat x | Where-Object { $_ }"}});
  EXPECT_EQ(formatValidationError(both),
            "TOOL ARGUMENT VALIDATION FAILED:\n❌ \"cat\" is a Unix command that does not exist on "
            "Windows\n   Use: "
            "Get-Content (Read file contents)\n❌ This is a PowerShell cmdlet, but run_cmd executes "
            "in CMD where it "
            "will fail.\n   Use run_command for PowerShell cmdlets (Get-*, Set-*, Format-*, "
            "Select-*, Where-Object, "
            "etc.)");

  // The first word is lowercased before lookup ("Grep" becomes "grep"). Words missing from the
  // table, or the linux profile, give nothing.
  EXPECT_EQ(getWindowsCommandSuggestion("Grep -r x .", Profile::Windows),
            "Command \"grep\" is not available on Windows. Use: Select-String");
  EXPECT_FALSE(getWindowsCommandSuggestion("git status", Profile::Windows));
  EXPECT_FALSE(getWindowsCommandSuggestion("grep x", Profile::Linux));
}

// Only the first warning is shown, after all the errors; issues without a suggestion get no
// indented line.
TEST(Validation, FormatShowsFirstWarningAfterErrors) {
  ValidationResult r;
  r.valid = false;
  r.errors.push_back(
      {"missing_required", "a", "Missing a", std::nullopt, std::nullopt, std::nullopt});
  r.warnings.push_back(
      {"platform", "b", "first warning", std::nullopt, std::nullopt, std::nullopt});
  r.warnings.push_back(
      {"platform", "c", "second warning", std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(formatValidationError(r),
            "TOOL ARGUMENT VALIDATION FAILED:\n❌ Missing a\n⚠️ first warning");
}

}  // namespace
}  // namespace veltra::tools
