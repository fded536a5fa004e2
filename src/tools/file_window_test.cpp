/*
 * Tests the window reader on temporary files: header lines, the above/below/capped/refreshed
 * notes, number padding, whole-file and overview answers, error texts, empty files and a byte
 * order mark. Each parameterized case runs twice, once with the line index threshold too high for
 * these small files and once at one byte so every non-empty file is indexed, so both read paths
 * must produce the same text. A last, unparameterized test checks that a window after the first
 * full read reads only one chunk of a large file.
 */
#include "tools/file_window.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "tools/file_test_support.h"

namespace veltra::tools {
namespace {

using test_support::numberedLines;
using test_support::TempTree;

// Builds a request from the optional range and the caller's known line count; `numbered` false
// turns off the "N| " prefixes.
base::Json window(const std::string& path, std::optional<std::int64_t> start,
                  std::optional<std::int64_t> end, std::optional<std::int64_t> known = {},
                  bool numbered = true) {
  FileWindowRequest r;
  r.path = path;
  r.showLineNumbers = numbered;
  r.startLine = start;
  r.endLine = end;
  r.knownTotalLines = known;
  return readFileWindow(r);
}

// Every window case runs twice: reading the file, and through a line index.
class FileWindow : public ::testing::TestWithParam<bool> {
 protected:
  // The cache is process-wide, so it is cleared first; a 1-byte threshold indexes every non-empty
  // file, while 8 MiB indexes none of the files written here.
  void SetUp() override {
    clearLineIndexCache();
    setLineIndexThresholdForTesting(GetParam() ? 1 : (8u << 20));
  }
  // Puts the default threshold back and empties the cache so no index or lowered threshold reaches
  // tests in other suites.
  void TearDown() override {
    setLineIndexThresholdForTesting(8u << 20);
    clearLineIndexCache();
  }
  TempTree tree;
};

// Each case names the header expected on the first content line, notes that must and must not
// appear, and the inclusive line range expected in the body.
TEST_P(FileWindow, WindowsAndNotes) {
  auto f2000 = tree.write("a.txt", numberedLines(2000));
  auto f30 = tree.write("b.txt", numberedLines(30, "\r\n"));
  struct Case {
    std::string path;
    std::optional<std::int64_t> start, end, known;
    std::string header;
    std::vector<std::string> notes;
    std::vector<std::string> absent;
    std::int64_t first, last;
  } cases[] = {
      {f2000,
       10,
       {},
       {},
       "[Lines 10-10 of 2000]",
       {"[... 1990 lines below]", "[... 9 lines above]"},
       {"capped"},
       10,
       10},
      {f2000,
       1,
       1000,
       {},
       "[Lines 1-400 of 2000]",
       {"[... 1600 lines below]", "[... requested range capped to 400 lines to save context]"},
       {"above"},
       1,
       400},
      {f30, 1, 50, {}, "[Lines 1-30 of 30]", {}, {"capped", "below"}, 1, 30},
      {f2000, 0, 3, {}, "[Lines 1-3 of 2000]", {"[... 1997 lines below]"}, {"above"}, 1, 3},
      // The caller's count reaches the window: reading stops there.
      {f2000,
       1990,
       2000,
       2000,
       "[Lines 1990-2000 of 2000]",
       {"[... 1989 lines above]"},
       {"refreshed"},
       1990,
       2000},
      // The caller's count was too small: the whole file is counted and the note says so.
      {f30,
       20,
       28,
       25,
       "[Lines 20-28 of 30]",
       {"[... file metadata refreshed during this read]", "[... 2 lines below]"},
       {},
       20,
       28},
      // Past the end.
      {f30, 40, 45, {}, "[Lines 40-40 of 30]", {"[... 39 lines above]"}, {"below"}, 0, -1},
  };
  // SCOPED_TRACE tags each failure with the case's header, since all cases share one loop.
  for (auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto r = window(c.path, c.start, c.end, c.known);
    auto content = r["content"].get<std::string>();
    EXPECT_EQ(content.substr(0, content.find('\n')), c.header);
    // The last window line has no trailing newline; appending one lets "| line N\n" match it like
    // every other line.
    content += "\n";  // the last line of the window ends the text
    for (auto& n : c.notes) EXPECT_NE(content.find(n), std::string::npos) << content;
    for (auto& n : c.absent) EXPECT_EQ(content.find(n), std::string::npos) << content;
    for (auto k = c.first; k <= c.last && k > 0; ++k)
      EXPECT_NE(content.find("| line " + std::to_string(k) + "\n"), std::string::npos) << k;
    if (c.first > 1)
      EXPECT_EQ(content.find("| line " + std::to_string(c.first - 1) + "\n"), std::string::npos);
    EXPECT_TRUE(r["isPartialRead"].get<bool>());
    // The CRLF file's carriage returns must be stripped from every window line.
    EXPECT_EQ(content.find('\r'), std::string::npos);
  }
}

// The last number, 12, has two digits, so single-digit numbers get one leading blank; the "below"
// note comes before the "above" note.
TEST_P(FileWindow, NumbersArePaddedToTheLastNumber) {
  auto f = tree.write("a.txt", numberedLines(20));
  auto r = window(f, 8, 12);
  EXPECT_EQ(r["content"],
            "[Lines 8-12 of 20]\n 8| line 8\n 9| line 9\n10| line 10\n11| line 11\n12| line "
            "12\n[... 8 lines below]\n[... 7 lines above]");
  EXPECT_EQ(r["range"], (base::Json{{"start", 8}, {"end", 12}}));
  auto plain = window(f, 8, 9, {}, false);
  EXPECT_EQ(plain["content"],
            "[Lines 8-9 of 20]\nline 8\nline 9\n[... 11 lines below]\n[... 7 lines above]");
}

TEST_P(FileWindow, WholeFileAndOverview) {
  auto f1000 = tree.write("a.txt", numberedLines(1000));
  auto whole = window(f1000, {}, {});
  EXPECT_FALSE(whole["isOverview"].get<bool>());
  EXPECT_EQ(whole["range"], nullptr);
  EXPECT_EQ(whole["content"].get<std::string>().substr(0, 14), "   1| line 1\n ");
  EXPECT_EQ(whole["totalLines"], 1000);

  // Three definition lines plus 998 numbered lines make 1001, one over the limit, so an overview
  // is answered.
  std::string text =
      "export function alpha() {}\nclass Beta:\n  def gamma(self):\n" + numberedLines(998);
  auto f = tree.write("b.ts", text);
  auto o = window(f, {}, {});
  auto content = o["content"].get<std::string>();
  EXPECT_TRUE(o["isOverview"].get<bool>());
  EXPECT_EQ(o["hint"], "Use read_file with startLine/endLine for specific sections.");
  EXPECT_EQ(content.substr(0, content.find('\n')),
            "[File overview: 1001 lines, " + std::to_string(text.size()) + " bytes]");
  EXPECT_NE(content.find("[Outline: 3 definitions]\n  L1: export function alpha() {}\n  L2: class "
                         "Beta:\n  L3: def gamma(self):\n\n  1| export"),
            std::string::npos);
  EXPECT_NE(content.find("120| line 117\n\n[... 821 lines omitted ...]\n\n 942| line 939"),
            std::string::npos);
  EXPECT_EQ(content.substr(content.size() - 14), "1001| line 998");
}

TEST_P(FileWindow, FailuresAreTheSystemsText) {
  auto bad = tree.write("bad.txt", "ok\n\xff\xfe broken\nok\n");
  EXPECT_THROW(
      {
        try {
          window(bad, 1, 3);
        } catch (const base::Error& e) {
          EXPECT_EQ(std::string(e.what()),
                    "Failed reading " + bad + ": stream did not contain valid UTF-8");
          throw;
        }
      },
      base::Error);
  EXPECT_THROW(window(bad, {}, {}), base::Error);
  // A window that stops before the bad line is answered.
  EXPECT_EQ(window(bad, 1, 1, 3)["content"], "[Lines 1-1 of 3]\n1| ok\n[... 2 lines below]");
  try {
    window(tree.path("missing.txt"), 1, 2);
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to read metadata for " + tree.path("missing.txt") +
                                         ": No such file or directory");
  }
}

// An empty file still gets a header; with a known count of 7 the test expects that count to be
// reported.
TEST_P(FileWindow, EmptyFileAndByteOrderMark) {
  auto empty = tree.write("e.txt", "");
  EXPECT_EQ(window(empty, 1, 5)["content"], "[Lines 1-1 of 0]\n");
  EXPECT_EQ(window(empty, 1, 5, 7)["totalLines"], 7);
  // The leading byte order mark is dropped, and two lines fit the whole-file answer.
  auto bom = tree.write("bom.txt", "\xEF\xBB\xBFhello\nworld");
  EXPECT_EQ(window(bom, {}, {})["content"], "1| hello\n2| world");
}

// Instantiates every FileWindow test with false (plain read) and true (indexed).
INSTANTIATE_TEST_SUITE_P(ReadOrIndex, FileWindow, ::testing::Bool());

// 50000 lines; the first window builds the index by reading the whole file, so bytesRead is at
// least the file size.
TEST(FileWindowIndex, AWindowAfterTheIndexReadsOnlyItsLines) {
  TempTree tree;
  clearLineIndexCache();
  setLineIndexThresholdForTesting(1);
  auto f = tree.write("big.txt", numberedLines(50000));
  auto first = window(f, 25000, 25199);
  EXPECT_GE(first["bytesRead"].get<std::uint64_t>(), std::filesystem::file_size(f));
  // The second window seeks through the index and must read under 2 MiB.
  auto second = window(f, 30000, 30199);
  EXPECT_LT(second["bytesRead"].get<std::uint64_t>(), 2u << 20);  // one read chunk at most
  EXPECT_NE(second["content"].get<std::string>().find("30000| line 30000\n"), std::string::npos);
  // A changed file gets a new index.
  tree.write("big.txt", numberedLines(10));
  EXPECT_EQ(window(f, 5, 6)["totalLines"], 10);
  // Restores the default state by hand, as this test has no fixture teardown.
  setLineIndexThresholdForTesting(8u << 20);
  clearLineIndexCache();
}

}  // namespace
}  // namespace veltra::tools
