/*
 * Checks parseToolArguments and repairJsonText against broken argument texts. Table-driven cases
 * must still yield an object, with wasRepaired reporting whether any repair ran. Further tests
 * cover the file-tool and exec extractors, and refusals that leave args as an empty object with a
 * parseError. The last test checks single steps of the text repair. Each test swaps in a silent
 * log sink in SetUp and clears it in TearDown.
 */
#include "engine/tool_args_repair.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"

namespace veltra::engine {
namespace {

class ToolArgsRepair : public ::testing::Test {
 protected:
  // The no-op sink drops every log line written during a test, so expected warnings do not clutter
  // the output.
  void SetUp() override { base::setLogSinkForTesting([](base::LogLevel, const std::string&) {}); }
  void TearDown() override { base::setLogSinkForTesting(nullptr); }
};

// One table row; the tool name matters because the file tools and the command tools take their own
// reading paths.
struct RepairCase {
  const char* label;
  const char* tool;
  const char* raw;
  const char* expected;  // JSON of the expected args
  // The expected wasRepaired. The entity rows expect false, so decoding HTML entities alone does
  // not count as a repair.
  bool repaired;
};

TEST_F(ToolArgsRepair, ReadsBrokenArgumentTexts) {
  // In the write_file entity row, `path` is decoded but `content` keeps `&amp;`: file content is
  // written exactly as sent.
  const RepairCase cases[] = {
      {"blank", "read_file", "  ", "{}", false},
      {"strict", "read_file", R"({"path":"a.txt","startLine":3})", R"({"path":"a.txt","startLine":3})", false},
      {"single quotes and bare key", "read_file", "{path: 'a.txt'}", R"({"path":"a.txt"})", true},
      {"trailing commas", "list_directory", R"({"path":"/x","recursive":true,})",
       R"({"path":"/x","recursive":true})", true},
      {"trailing comma in array", "web_search", R"({"query":"q","sites":["a","b",],})",
       R"({"query":"q","sites":["a","b"]})", true},
      {"raw newline and tab in string", "web_search", "{\"query\":\"a\nb\tc\"}",
       R"({"query":"a\nb\tc"})", true},
      {"unescaped inner quotes", "web_search", R"({"query":"say "hi" now","n":2})",
       R"({"query":"say \"hi\" now","n":2})", true},
      {"cut off inside a string", "web_search", R"({"query":"abc)", R"({"query":"abc"})", true},
      {"cut off after a backslash", "web_search", R"({"query":"abc\)", R"({"query":"abc"})", true},
      {"unclosed nesting", "web_search", R"({"a":{"b":[1,2)", R"({"a":{"b":[1,2]}})", true},
      {"prose around the object", "web_search", R"(Here you go: {"query":"x"} done)",
       R"({"query":"x"})", true},
      {"bare key text inside a string is kept", "web_search", R"({query: 'a, b: c,}'})",
       R"({"query":"a, b: c,}"})", true},
      {"entities decoded outside content", "write_file",
       R"({"path":"a&amp;b.txt","content":"x &amp; y"})", R"({"path":"a&b.txt","content":"x &amp; y"})",
       false},
      {"entities decoded in order", "web_search", R"({"query":"&lt;a&gt; &quot;q&quot; &#39;s&#x27;"})",
       R"({"query":"<a> \"q\" 's'"})", false},
      {"entities in command", "exec", R"({"command":"ls &amp;&amp; pwd"})", R"({"command":"ls && pwd"})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = parseToolArguments(c.raw, c.tool);
    EXPECT_FALSE(r.parseError) << *r.parseError;
    // Compares parsed Json values, so key order and spacing in the expected text do not matter.
    EXPECT_EQ(r.args, Json::parse(c.expected));
    EXPECT_EQ(r.wasRepaired, c.repaired);
  }
}

// The first case ends right after the content's closing quote with no brace, so wasCut is set
// although the content reads complete; the doubled backslashes in the path decode to single ones.
TEST_F(ToolArgsRepair, FileToolExtractor) {
  // Raw line breaks and unescaped quotes in a long content, cut before the closing brace.
  auto r = parseToolArguments("{\"path\": \"C:\\\\x\\\\a.py\", \"content\": \"print(\"hi\")\nx = 'a'\n\"",
                              "write_file");
  ASSERT_FALSE(r.parseError);
  EXPECT_TRUE(r.wasRepaired);
  EXPECT_TRUE(r.wasCut);
  EXPECT_EQ(r.args["path"], "C:\\x\\a.py");
  EXPECT_EQ(r.args["content"], "print(\"hi\")\nx = 'a'\n");

  // A complete object that only had unescaped quotes is not cut.
  r = parseToolArguments(R"({"path":"a.md","content":"He said "yes"."})", "create_file");
  EXPECT_EQ(r.args["content"], "He said \"yes\".");
  EXPECT_FALSE(r.wasCut);

  // A closing quote preceded by an odd number of backslashes is escaped: the end moves back.
  r = parseToolArguments(R"({"path":"a.txt","content":"one "two" \"})", "write_file");
  // Trace: the last quote before `}` follows one backslash, so it counts as escaped, and the quote
  // after `two` becomes the end, giving `one "two`.
  EXPECT_EQ(r.args["content"], "one \"two");

  // edit_file: find/replace with raw quotes, and the line-range form.
  r = parseToolArguments(R"({"path":"a.js","find":"x = "a"","replace":"x = "b"","replaceAll":TRUE})",
                         "edit_file");
  // The bare `TRUE` is read as the boolean true.
  EXPECT_EQ(r.args, Json::parse(R"({"path":"a.js","find":"x = \"a\"","replace":"x = \"b\"","replaceAll":true})"));
  // In the line-range form, `replace` ends at the last quote before the closing brace.
  r = parseToolArguments(R"({"path":"a.js","startLine":3,"endLine":5,"replace":"a\nb "c"})", "edit_file");
  EXPECT_EQ(r.args, Json::parse(R"({"path":"a.js","startLine":3,"endLine":5,"replace":"a\nb \"c"})"));
  // An edits array is not extracted; the path alone comes back (validation tells the model).
  r = parseToolArguments(R"({"path":"a.js","edits":[{"search":"a" "with":"b"}]})", "edit_file");
  EXPECT_EQ(r.args, Json::parse(R"({"path":"a.js"})"));
}

TEST_F(ToolArgsRepair, ExecExtractorKeepsTheCommand) {
  // The Python-style `False` becomes false, the negative float stays a number, and the inner
  // quotes of the command are kept.
  auto r = parseToolArguments(R"({"command": "echo "a, b" | grep "a"", "cwd": "/tmp", "timeout": -2.5, "background": False})",
                              "exec");
  ASSERT_FALSE(r.parseError);
  EXPECT_EQ(r.args["command"], "echo \"a, b\" | grep \"a\"");
  EXPECT_EQ(r.args["cwd"], "/tmp");
  EXPECT_EQ(r.args["timeout"], -2.5);
  EXPECT_EQ(r.args["background"], false);
  // An `env` key makes the exec extractor give up entirely.
  EXPECT_EQ(extractExecArguments(R"({"command":"x "y"", "env": {"A":"1"}})"), std::nullopt);
}

TEST_F(ToolArgsRepair, RefusesWhatItCannotReadExactly) {
  struct Case {
    const char* label;
    const char* tool;
    const char* raw;
  };
  // Each row must end in a refusal: parseError set and args an empty object, never a partial
  // object.
  const Case refused[] = {
      {"plain garbage", "read_file", "not json at all"},
      {"array instead of object", "read_file", "[1,2,3]"},
      {"command cut off: would run a shorter command", "exec", R"({"command":"rm -rf /tmp/build/ca)"},
      {"run_command cut off", "run_command", R"({"command":"Remove-Item C:\\data\\old)"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.label);
    auto r = parseToolArguments(c.raw, c.tool);
    EXPECT_TRUE(r.parseError);
    EXPECT_TRUE(r.args.is_object() && r.args.empty());
  }
  auto r = parseToolArguments(R"({"command":"rm -rf /tmp/build/ca)", "exec");
  // The cut command has no closing quote, so any repair would run a shorter command; the refusal
  // text is the shared constant.
  EXPECT_EQ(*r.parseError, COMMAND_REPAIR_REFUSAL);
  // 5000 unclosed brackets are refused rather than closed by the repair.
  const std::string deep = "{\"a\":" + std::string(5000, '[');
  EXPECT_TRUE(parseToolArguments(deep, "web_search").parseError);

  // A repaired command that stands complete in the text is kept.
  r = parseToolArguments(R"({'command': 'ls -la', cwd: '/'})", "exec");
  EXPECT_FALSE(r.parseError);
  EXPECT_EQ(r.args["command"], "ls -la");
  // The object is cut only after the command's closing quote, so the command is complete and kept.
  r = parseToolArguments(R"({"command":"ls -la")", "run_command");
  EXPECT_EQ(r.args["command"], "ls -la");
}

TEST_F(ToolArgsRepair, RepairTextSteps) {
  EXPECT_EQ(repairJsonText(""), "{}");
  EXPECT_EQ(repairJsonText("{'a': 'it\"s'}"), R"({"a": "it\"s"})");
  // Trace: the open string is closed first, then the inner object, then the array, then the outer
  // object, in reverse order of opening.
  EXPECT_EQ(repairJsonText(R"({"a": [1, {"b": "c)"), R"({"a": [1, {"b": "c"}]})");
  // A stray closer does not pop a different opener.
  EXPECT_EQ(repairJsonText(R"({"a": [1}, 2)"), R"({"a": [1}, 2]})");
}

}  // namespace
}  // namespace veltra::engine
