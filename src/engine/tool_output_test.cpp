/*
 * Tests the compaction of tool results: shapeToolResult alone for each tool's field selection and
 * text cuts, and applyToolOutputStrategy for the whole path of shaping, compact JSON and the final
 * size check. Texts are cut at 4 characters per token, so each character bound below is a token
 * budget times four. A cut may end up to a fifth early when it moves back to a line break. The
 * truncation metrics are process-wide, so the test that counts them resets them first.
 */
#include "engine/tool_output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace veltra::engine {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds n lines, each "i│ " followed by `width` x's, joined by line breaks with none after the
// last; for n = 2 and width 1 it gives "1│ x\n2│ x".
std::string numberedLines(int n, int width) {
  std::string s;
  for (int i = 1; i <= n; ++i) {
    std::string line = std::to_string(i) + "│ ";
    line += std::string(width, 'x');
    s += line + (i < n ? "\n" : "");
  }
  return s;
}

TEST(ToolOutput, ReadFileIsCleanedAndCutToItsLineBudget) {
  // Clears the process-wide counters so that the checks below see only this test's single cut.
  resetToolTruncationMetricsForTesting();
  // 450 lines of ~100 characters: more than the 8000-token budget of a file under 500 lines.
  std::string content =
      "[Lines 1-450 of 900]\n" + numberedLines(450, 96) + "\n[... 450 lines below]";
  Json result = {{"path", "/p/a.txt"}, {"content", content}, {"totalLines", 900}};
  auto shaped = shapeToolResult("read_file", result);
  EXPECT_EQ(shaped["lines"], 450);
  auto text = shaped["content"].get<std::string>();
  EXPECT_THAT(text, StartsWith("1│ "));
  auto cut = text.substr(0, text.find("\n[..."));
  // 32000 is 4 × 8000, so the budget follows the 450 lines shown and not totalLines 900, which
  // would give 12000 tokens.
  EXPECT_LE(base::utf16Length(cut), 32000u);
  // The lower bound is four fifths of the limit, because a cut moves back to a line break only
  // within the last fifth.
  EXPECT_GT(base::utf16Length(cut), 32000u * 8 / 10);
  // Every line ends in 96 x's, so ending in them shows that the cut fell at a line break and not
  // inside a line.
  EXPECT_THAT(cut, EndsWith(std::string(96, 'x')));  // cut at a line break
  EXPECT_THAT(
      text,
      EndsWith(
          " tokens truncated — Use read_file with startLine/endLine to read specific sections.]"));
  auto m = toolTruncationMetrics();
  EXPECT_EQ(m.operations, 1);
  EXPECT_EQ(m.byTool.at("read_file").first, 1);
  EXPECT_GT(m.tokensTruncated, 0);
  // The whole text passes the final check (the larger budgets are allowed through).
  // The final check passes the text on (at most with its notice in front).
  auto out = applyToolOutputStrategy("read_file", result);
  // The final check may put a notice in front of the JSON, so parsing starts at the first brace.
  EXPECT_EQ(Json::parse(out.substr(out.find('{')))["lines"], 450);
}

// 41 entries against a limit of 40: "total" keeps the real count, and the first entry, a
// directory, appears as its name with a trailing slash. The listing parses as it stands, so the
// final check put nothing in front of it.
TEST(ToolOutput, ListingSearchAndWebResultsAreBounded) {
  Json entries = Json::array();
  for (int i = 0; i < 41; ++i)
    entries.push_back({{"name", "f" + std::to_string(i)}, {"isDirectory", i == 0}, {"size", 1}});
  auto listing = Json::parse(
      applyToolOutputStrategy("list_directory", {{"path", "/p"}, {"entries", entries}}));
  EXPECT_EQ(listing["total"], 41);
  EXPECT_EQ(listing["items"].size(), 40u);
  EXPECT_EQ(listing["items"][0], "f0/");
  EXPECT_EQ(
      listing["hint"],
      "Showing 40 of 41 entries. Use search_files to find specific files, or list_directory on "
      "a subdirectory for a focused listing.");

  // Seven results are cut to five; each 400-character content becomes a 250-character snippet and
  // the score is dropped.
  Json results = Json::array();
  for (int i = 0; i < 7; ++i)
    results.push_back({{"title", "t"},
                       {"url", "https://e/" + std::to_string(i)},
                       {"content", std::string(400, 'c')},
                       {"score", 0.5}});
  auto web =
      Json::parse(applyToolOutputStrategy("web_search", {{"answer", "A"}, {"results", results}}));
  EXPECT_EQ(web["results"].size(), 5u);
  EXPECT_EQ(web["results"][0]["snippet"].get<std::string>().size(), 250u);
  EXPECT_FALSE(web["results"][0].contains("score"));
  EXPECT_THAT(web["hint"].get<std::string>(), StartsWith("Showing 5 of 7 results."));

  // Twenty files with one hit each become 15 matches; "path" comes from "file" and each
  // 300-character hit becomes a 120-character preview.
  Json files = Json::array();
  for (int i = 0; i < 20; ++i)
    files.push_back(
        {{"file", "/p/f" + std::to_string(i)},
         {"hits", Json::array({{{"line", i}, {"content", std::string(300, 'm')}}})}});
  auto search =
      Json::parse(applyToolOutputStrategy("search_files", {{"totalHits", 20}, {"results", files}}));
  EXPECT_EQ(search["total"], 20);
  EXPECT_EQ(search["matches"].size(), 15u);
  EXPECT_EQ(search["matches"][3]["path"], "/p/f3");
  EXPECT_EQ(search["matches"][3]["preview"].get<std::string>().size(), 120u);
  EXPECT_THAT(search["hint"].get<std::string>(), StartsWith("Showing 15 of 20 matches."));
}

// Builds about 20000 characters of stdout. The kept body must lie between 7200 and 9000
// characters, the last fifth of a 9000-character limit. "exitCode" comes back as "code", and the
// empty stderr leaves no "err" field.
TEST(ToolOutput, CommandOutputKeepsItsShareOfTheBudget) {
  std::string out;
  while (out.size() < 20000) out += "line of build output " + std::to_string(out.size()) + "\n";
  auto text = applyToolOutputStrategy(
      "exec", {{"stdout", out}, {"stderr", ""}, {"exitCode", 2}, {"shell", "bash"}});
  auto j = Json::parse(text.substr(text.find('{')));
  EXPECT_EQ(j["code"], 2);
  EXPECT_FALSE(j.contains("err"));
  auto kept = j["out"].get<std::string>();
  auto body = kept.substr(0, kept.find("\n[..."));
  EXPECT_LE(body.size(), 9000u);
  EXPECT_GT(body.size(), 7200u);
  EXPECT_THAT(kept, HasSubstr("tokens truncated — Narrow the command output"));

  // A background start keeps its handle fields.
  auto bg = Json::parse(applyToolOutputStrategy(
      "exec",
      {{"id", "bg_1"}, {"status", "running"}, {"pid", 42}, {"hint", "h"}, {"preview", "p"}}));
  // A background-start result passes through with all five fields unchanged.
  EXPECT_EQ(bg,
            Json::parse(R"({"id":"bg_1","status":"running","pid":42,"hint":"h","preview":"p"})"));
}

TEST(ToolOutput, EditsWritesErrorsAndOtherObjects) {
  // A plain text result comes back as a JSON string, quotes included.
  EXPECT_EQ(applyToolOutputStrategy("write_file", "Permission denied!"), "\"Permission denied!\"");
  // backupPath is dropped, "ok":true is added, and changeAnalysis.linesChanged becomes "lines".
  EXPECT_EQ(applyToolOutputStrategy(
                "write_file",
                {{"path", "/a"}, {"backupPath", "/b"}, {"changeAnalysis", {{"linesChanged", 4}}}}),
            R"({"ok":true,"path":"/a","lines":4})");
  Json edit = {
      {"path", "/a.js"},
      {"editMode", "find_replace"},
      {"backupPath", "/bk"},
      {"changeAnalysis", {{"linesAdded", 2}, {"linesRemoved", 1}}},
      {"replacements", 1},
      {"matchInfo", {{"similarity", 0.934}, {"matchType", "line_fuzzy"}, {"lineNumber", 12}}},
      {"newFileLines", 40},
      {"contextPreview", "  11│ a\n> 12│ b"}};
  // With the final check off, the output is the shaped value alone. Similarity 0.934 is shown as
  // 93%, and the fuzzy match type adds the warning.
  EXPECT_EQ(Json::parse(applyToolOutputStrategy("edit_file", edit, false)),
            Json::parse(
                R"({"ok":true,"path":"/a.js","mode":"find_replace","linesAdded":2,"linesRemoved":1,
              "replacements":1,"matchedAtLine":12,
              "warning":"FUZZY MATCH (line_fuzzy, 93% similar) — verify the edit hit the right target",
              "newFileLines":40,"preview":"  11│ a\n> 12│ b"})"));
  Json other = {
      {"ok", true}, {"metadata", {{"x", 1}}}, {"debug", "d"}, {"long", std::string(2000, 'a')}};
  // For a tool without its own shaping, "metadata" and "debug" are dropped and long texts are
  // still cut.
  auto shaped = shapeToolResult("get_active_window", other);
  EXPECT_FALSE(shaped.contains("metadata"));
  EXPECT_FALSE(shaped.contains("debug"));
  // 2000 a's are cut at 1200 characters (4 × 300 tokens); with no line break in the text the cut
  // is exact, and the note carries no hint.
  EXPECT_EQ(shaped["long"].get<std::string>().find("\n[..."), 1200u);
  EXPECT_THAT(shaped["long"].get<std::string>(), EndsWith("tokens truncated]"));
}

TEST(ToolOutput, FinalCheckCutsOversizedTexts) {
  // An array result of a structured tool keeps the first 30% of its items.
  Json items = Json::array();
  for (int i = 0; i < 200; ++i)
    items.push_back("item number " + std::to_string(i) + " with some words");
  // Of 200 items, 60 (30%) are kept, and the notice counts the 140 that were dropped.
  auto text = applyToolOutputStrategy("get_running_apps", items);
  EXPECT_THAT(text, EndsWith("\n\n[... 140 more items truncated ...]"));
  EXPECT_EQ(Json::parse(text.substr(0, text.find("\n\n[..."))).size(), 60u);
  // Disabled: the shaped value as it is.
  EXPECT_EQ(applyToolOutputStrategy("get_running_apps", items, false), base::jsonStringify(items));
  // A one-line text over the maximum gets the notice in front of it.
  Json big = Json::object();
  // Thirty values of at least 450 characters each, with no line breaks, make one compact line over
  // the maximum. The whole line stays after a notice that counts 1 line.
  for (int i = 0; i < 30; ++i) {
    std::string words;
    while (words.size() < 450)
      words += "alpha beta gamma delta " + std::to_string(words.size()) + " ";
    big["k" + std::to_string(i)] = words;
  }
  auto compact = base::jsonStringify(shapeToolResult("write_clipboard", big));
  EXPECT_EQ(applyToolOutputStrategy("write_clipboard", big),
            "\n[... 1 lines truncated ...]\n\n" + compact);
  // These are the edges: 199 is the last count under the 200-line step, and 200 and 500 are the
  // first counts at 8000 and 12000.
  EXPECT_EQ(getReadFileTokenBudget(199), 6000);
  EXPECT_EQ(getReadFileTokenBudget(200), 8000);
  EXPECT_EQ(getReadFileTokenBudget(500), 12000);
  // A tool without its own entry falls back to the "default" budget of 1500 tokens.
  EXPECT_EQ(getToolTokenBudget("nope"), 1500);
}

}  // namespace
}  // namespace veltra::engine
