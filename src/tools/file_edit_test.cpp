/*
 * Exercises fuzzyFind, similarity and reindentReplacement directly, then editFile through a
 * fixture that aims every request at one temporary file. The fuzzy cases cover the three match
 * kinds and check that the reported index, line and text point at the file's own bytes. The edit
 * cases check that line endings, a byte order mark and permission bits survive a rewrite, that a
 * successful edit leaves one backup, and that every refused edit leaves the file and its backup
 * count untouched.
 */
#include "tools/file_edit.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/file_test_support.h"

namespace veltra::tools {
namespace {

using test_support::numberedLines;
using test_support::TempTree;

// Each case gives the file text, the search text, the expected match kind, the file text to be
// reported as matched, and the 1-based line where that match starts.
TEST(FuzzyFind, MatchKinds) {
  struct Case {
    std::string content, find, type, matched;
    std::int64_t line;
  } cases[] = {
      {"a\nfoo();\nb\n", "foo();", "exact", "foo();", 2},
      // Tabs against two blanks, and CRLF against LF: the file's own text is what matched.
      {"x\n\tif (a) {\n\t\tgo();\n\t}\n", "  if (a) {\n    go();\n  }", "normalized",
       "\tif (a) {\n\t\tgo();\n\t}", 2},
      {"one\r\ntwo\r\nthree\r\n", "one\ntwo", "normalized", "one\r\ntwo", 1},
      // Trailing blanks and a small edit inside a line.
      {"int main() {  \n  return 0;\n}\n", "int main() {\n  return 1;\n}", "line_fuzzy",
       "int main() {  \n  return 0;\n}", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.find);
    auto m = fuzzyFind(c.content, c.find);
    ASSERT_TRUE(m.found);
    EXPECT_EQ(m.matchType, c.type);
    EXPECT_EQ(m.matchedText, c.matched);
    EXPECT_EQ(m.lineNumber, c.line);
    // Slicing the original content at index for matchedText's length must give the expected text
    // back, so index is an offset into the file, not into a normalized copy.
    EXPECT_EQ(c.content.substr(m.index, m.matchedText.size()), c.matched);
  }
  EXPECT_FALSE(fuzzyFind("alpha\nbeta\n", "completely different text").found);
  // Smart quotes are not the same text; a long line with one changed quote still matches fuzzily.
  auto q = fuzzyFind("const s = \"a fairly long string value here\";\n",
                     "const s = \u201ca fairly long string value here\u201d;");
  EXPECT_EQ(q.matchType, "line_fuzzy");
  EXPECT_DOUBLE_EQ(similarity("abc", "abc"), 1);
  EXPECT_DOUBLE_EQ(similarity("", "abc"), 0);
  // Three of the four characters agree here and the expected score is 0.75; an empty side scores
  // 0.
  EXPECT_DOUBLE_EQ(similarity("abcd", "abce"), 0.75);
}

TEST(FuzzyFind, ReindentsToTheMatchedText) {
  // The matched text sits 4 blanks deeper than the find text, so each replacement line gains 4: 4
  // becomes 8 and 6 becomes 10, while the empty line stays empty.
  EXPECT_EQ(reindentReplacement("        x = 1", "    x = 1", "    x = 2\n\n      y = 3"),
            "        x = 2\n\n          y = 3");
  // Here the shift runs the other way: the file has 4 blanks fewer than the find text, so 6
  // becomes 2 and 8 becomes 4.
  EXPECT_EQ(reindentReplacement("  x", "      x", "      y\n        z"), "  y\n    z");
  EXPECT_EQ(reindentReplacement("\t\tx", "x", "y"), "\t\ty");  // 4 columns, written as tabs
  // When find and matched text agree, the replacement keeps its own indentation.
  EXPECT_EQ(reindentReplacement("x", "x", "  y"), "  y");
}

// edit sets path on every request, so a test switches files just by assigning path; backups counts
// the backups held for the current path.
class EditFile : public ::testing::Test {
 protected:
  FileOpResult edit(EditRequest r) {
    r.path = path;
    return editFile(r);
  }
  std::string content() const { return TempTree::read(path); }
  std::size_t backups() const { return listBackups(path).size(); }
  TempTree tree;
  std::string path;
};

TEST_F(EditFile, FindReplaceKeepsLineEndingsAndByteOrderMark) {
  // A byte order mark, CRLF endings and mode 0750 are set up so each can be seen to survive the
  // edit.
  path = tree.write("a.txt", "\xEF\xBB\xBFone\r\n    two\r\nthree\r\n");
  ::chmod(path.c_str(), 0750);
  EditRequest r;
  r.find = "two\nthree";  // LF against the file's CRLF
  r.replace = "TWO\nTHREE\nFOUR";
  auto res = edit(r);
  ASSERT_FALSE(res.error) << formatFileOpError(*res.error);
  // The BOM stays, the replacement's LF breaks come out as CRLF, and the four blanks before "two"
  // stay, since the match begins after them.
  EXPECT_EQ(content(), "\xEF\xBB\xBFone\r\n    TWO\r\nTHREE\r\nFOUR\r\n");
  EXPECT_EQ(res.data["matchInfo"]["matchType"], "normalized");
  EXPECT_EQ(res.data["editMode"], "find_replace");
  struct stat st {};
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(backups(), 1u);
  EXPECT_NE(res.data["contextPreview"].get<std::string>().find(">2│     TWO"), std::string::npos);
}

TEST_F(EditFile, ReplaceAllAndIndentation) {
  path = tree.write("a.py", "x = 1\nx = 1\nx = 1\n");
  EditRequest r;
  r.find = "x = 1";
  r.replace = "x = 2";
  r.replaceAll = true;
  auto res = edit(r);
  ASSERT_FALSE(res.error);
  EXPECT_EQ(content(), "x = 2\nx = 2\nx = 2\n");
  EXPECT_EQ(res.data["replacements"], 3);
  EXPECT_EQ(res.data["totalOccurrences"], 3);

  // The find text below has 4 blanks fewer than the file, so the replacement comes out shifted by
  // 4: 4 blanks become 8 and 8 become 12.
  path = tree.write("b.py",
                    "def f():\n        if account_balance_is_positive(user):\n            "
                    "process_the_payment(user, amount)\n");
  EditRequest r2;
  // 4 blanks less than the file.
  r2.find = "    if account_balance_is_positive(user):\n        process_the_payment(user, amount)";
  r2.replace = "    if b:\n        stop()";
  ASSERT_FALSE(edit(r2).error);
  EXPECT_EQ(content(), "def f():\n        if b:\n            stop()\n");
}

// Each case builds one request that must be refused; afterwards the text must be unchanged and no
// backup may exist.
TEST_F(EditFile, RefusalsLeaveTheFileAndTakeNoBackupSlot) {
  path = tree.write("a.txt", numberedLines(100));
  std::string before = content();
  struct Case {
    std::function<void(EditRequest&)> set;
    std::string code, text;
  } cases[] = {
      {[](EditRequest& r) {
         r.find = "no such words anywhere";
         r.replace = "x";
       },
       "TEXT_NOT_FOUND", "Text not found in file (101 lines)"},
      // Mass deletion: 40 of 101 lines.
      {[](EditRequest& r) {
         r.startLine = 10;
         r.endLine = 50;
         r.replace = "gone";
       },
       "DESTRUCTIVE_EDIT", "Edit would DELETE 40 of 101 lines (40% of file)"},
      {[](EditRequest& r) {
         r.startLine = 150;
         r.endLine = 160;
         r.replace = "x";
       },
       "INVALID_LINE_RANGE", "Invalid line range: 150-160"},
      {[](EditRequest& r) {
         // The second find starts inside the region the first one matched.
         r.edits = {{"line 5\n", "five\n"}, {"line 5\nline 6", "x"}};
       },
       "TEXT_NOT_FOUND", "Edit 2: Overlaps with edit 1 — edits must target distinct regions"},
      {[](EditRequest& r) {
         // One unmatched edit among three refuses all three, including the two that match.
         r.edits = {{"line 7\n", "a"}, {"nothing like it", "b"}, {"line 9\n", "c"}};
       },
       "TEXT_NOT_FOUND", "  ✗ Edit 2: Could not find \"nothing like it\""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    EditRequest r;
    c.set(r);
    auto res = edit(r);
    ASSERT_TRUE(res.error);
    EXPECT_EQ(res.error->code, c.code);
    EXPECT_NE(formatFileOpError(*res.error).find(c.text), std::string::npos)
        << formatFileOpError(*res.error);
    EXPECT_EQ(content(), before);
    EXPECT_EQ(backups(), 0u);
  }
  // The same deletion through edits is not refused by the guard.
  std::string block;
  for (int i = 10; i <= 50; ++i) block += "line " + std::to_string(i) + "\n";
  EditRequest r;
  r.edits = {{block, "gone\n"}};
  ASSERT_FALSE(edit(r).error);
  EXPECT_EQ(backups(), 1u);
}

TEST_F(EditFile, LineRangeAndLongBlockConfidence) {
  path = tree.write("a.txt", "a\r\nb\r\nc\r\nd\r\n");
  EditRequest r;
  r.startLine = 2;
  r.endLine = 3;
  r.replace = "B\nC\nC2";
  auto res = edit(r);
  ASSERT_FALSE(res.error);
  EXPECT_EQ(content(), "a\r\nB\r\nC\r\nC2\r\nd\r\n");
  EXPECT_EQ(res.data["linesReplaced"], (base::Json{{"start", 2}, {"end", 3}}));

  // A 10-line find block that matches only approximately is refused.
  path = tree.write("b.txt", numberedLines(40, "\n", "value_number_"));
  std::string find;
  for (int i = 11; i <= 20; ++i)
    find += "value_number_" + std::to_string(i) + (i == 15 ? "x" : "") + "\n";
  EditRequest r2;
  r2.find = find.substr(0, find.size() - 1) + "zzzzzzzz";
  r2.replace = "x";
  auto res2 = edit(r2);
  ASSERT_TRUE(res2.error);
  EXPECT_NE(res2.error->message.find("Low-confidence line_fuzzy match"), std::string::npos);
}

TEST_F(EditFile, BinaryAndMissingFiles) {
  // The PNG signature is followed by NUL bytes, so the edit must refuse to treat the file as text.
  path = tree.write("a.bin", std::string("\x89PNG\r\n\x1a\n\0\0\0", 11));
  EditRequest r;
  r.find = "PNG";
  r.replace = "JPG";
  auto res = edit(r);
  ASSERT_TRUE(res.error);
  EXPECT_EQ(res.error->code, "FILE_READ_ERROR");
  EXPECT_NE(res.error->message.find("not UTF-8 text"), std::string::npos);
  // A missing file is reported as not found, and the failed edit must not create it.
  path = tree.path("missing.txt");
  res = edit(r);
  EXPECT_EQ(res.error->code, "FILE_NOT_FOUND");
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace veltra::tools
