/*
 * Tests searchCodebase on a fixed temporary tree built in the fixture's SetUp. It compares the
 * search's hits with what the rg binary reports under equivalent filters, then checks filters,
 * counts, the plain-text fallback, ranking, ignore files, symbolic links, unreadable folders and
 * cancellation. search fills a request, hitsOf flattens the results into (file, line) pairs, and
 * ripgrep parses rg's "file:line:" output into the same shape, so the two sets compare directly.
 * Each TEST_F gets its own fixture and so its own TempTree, which means files written inside one
 * test are not seen by another.
 */
#include "tools/code_search.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>

#include "base/errors.h"
#include "tools/file_test_support.h"

namespace veltra::tools {
namespace {

using test_support::TempTree;

// The defaults give a case-insensitive search with no file filter and a limit of 50; a test passes
// 0 or nullopt in max to send exactly that value.
base::Json search(const std::string& root, const std::string& pattern,
                  std::optional<std::string> filePattern = {}, bool caseSensitive = false,
                  std::optional<std::int64_t> max = 50) {
  CodeSearchRequest r;
  r.path = root;
  r.pattern = pattern;
  r.filePattern = std::move(filePattern);
  r.caseSensitive = caseSensitive;
  r.maxResults = max;
  return searchCodebase(r);
}

// A set of (file, line) pairs, so the order of results and of hits does not affect comparisons.
std::set<std::pair<std::string, std::int64_t>> hitsOf(const base::Json& r) {
  std::set<std::pair<std::string, std::int64_t>> out;
  for (auto& f : r["results"])
    for (auto& h : f["hits"])
      out.emplace(f["file"].get<std::string>(), h["line"].get<std::int64_t>());
  return out;
}

// ripgrep's hits on the same tree: "file:line:" per matching line.
std::set<std::pair<std::string, std::int64_t>> ripgrep(const std::string& args) {
  std::set<std::pair<std::string, std::int64_t>> out;
  // If rg is absent or prints nothing, the set comes back empty; the first test's
  // EXPECT_FALSE(theirs.empty()) catches that instead of comparing two empty sets.
  FILE* p = ::popen(("rg --no-heading -n --no-messages " + args).c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) {
    std::string line = buf;
    auto a = line.find(':');
    auto b = line.find(':', a + 1);
    // Lines without two colons are skipped; for "/tmp/t/src/app.ts:2:const ..." the file is
    // "/tmp/t/src/app.ts" and the line is 2.
    if (a == std::string::npos || b == std::string::npos) continue;
    out.emplace(line.substr(0, a), std::stoll(line.substr(a + 1, b - a - 1)));
  }
  ::pclose(p);
  return out;
}

class CodeSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each file exercises one rule: CRLF endings, depth, dependency/build/hidden folders, the
    // .github exception, .ignore, a non-text extension, a NUL byte and an extension-less
    // Dockerfile.
    tree.write("src/app.ts", "import x from 'y';\nconst FOO_bar1 = 1;\n// foo_BAR2 again\n");
    tree.write("src/win.cpp", "int a;\r\nint foo_bar3 = 0;\r\n");
    tree.write("src/deep/a/b/c/note.md", "foo_bar4 at depth five\n");
    // note.md lies within rg's --max-depth 6 from the root and too_deep.md lies beyond it, so only
    // note.md is expected on both sides.
    tree.write("src/deep/a/b/c/d/e/too_deep.md", "foo_bar5 below six levels\n");
    // Two matches on one line count as one hit line.
    tree.write("docs/readme.txt", "nothing here\nFoo_Bar6 and foo_bar7 on one line\n");
    tree.write("node_modules/pkg/index.js", "foo_bar8\n");
    tree.write("build/out.js", "foo_bar9\n");
    tree.write(".hidden/x.ts", "foo_bar10\n");
    tree.write(".github/ci.yml", "run: foo_bar11\n");
    tree.write("skipped/x.ts", "foo_bar12\n");
    tree.write("image.png", "foo_bar13\n");  // not a text extension
    // The explicit length 11 keeps the embedded NUL, which a C string literal alone would cut off.
    tree.write("bin.c", std::string("foo_bar14\0\n", 11));
    tree.write("Dockerfile", "RUN foo_bar15\n");
    tree.write(".ignore", "skipped/\n");
  }
  TempTree tree;
};

TEST_F(CodeSearch, FindsWhatRipgrepFindsOnTheSameFiles) {
  // ripgrep with the same file set: text extensions, no dependency/build/hidden folders, depth 6.
  std::string same =
      "-g '*.{ts,cpp,md,txt,yml}' -g Dockerfile -g '!node_modules/' -g '!build/' -g '!.hidden/' "
      "--hidden --max-depth 6 ";
  // A regular expression with a quantifier and \d, then a plain word; rgPattern is shell-quoted
  // where needed, and -i mirrors the default case-insensitive search.
  for (auto [pattern, rgPattern] :
       {std::pair{"fo+_bar\\d", "'fo+_bar\\d'"}, {"foo_bar", "foo_bar"}}) {
    SCOPED_TRACE(pattern);
    auto ours = hitsOf(search(tree.path(), pattern));
    auto theirs = ripgrep("-i " + same + rgPattern + " " + tree.path());
    EXPECT_FALSE(theirs.empty());
    EXPECT_EQ(ours, theirs);
  }
  // No file holds FOO_BAR in exactly that case, so both sides are expected to be empty while the
  // case-insensitive runs above found hits.
  auto r = search(tree.path(), "FOO_BAR", {}, true);
  EXPECT_EQ(hitsOf(r), ripgrep("-s " + same + "FOO_BAR " + tree.path()));
  EXPECT_EQ(r["backend"], "native");
}

TEST_F(CodeSearch, FiltersPatternsAndCounts) {
  auto r = search(tree.path(), "foo_bar");
  // bin.c is read (counted) but has a NUL byte in its first 1024 bytes.
  std::set<std::string> files;
  for (auto& f : r["results"]) files.insert(f["file"].get<std::string>());
  EXPECT_FALSE(files.count(tree.path("bin.c")));
  EXPECT_TRUE(files.count(tree.path("Dockerfile")));
  EXPECT_TRUE(files.count(tree.path(".github/ci.yml")));
  // The 7 files read are app.ts, win.cpp, note.md, readme.txt, ci.yml, bin.c and Dockerfile; 6
  // remain without bin.c, and the hit lines are 2 + 1 + 1 + 1 + 1 + 1 = 7.
  EXPECT_EQ(r["filesScanned"], 7);
  EXPECT_EQ(r["fileCount"], 6);
  EXPECT_EQ(r["totalHits"], 7);

  // "*.TS" is an extension filter in any case; a plain name filters by name.
  tree.write("src/Upper.Ts", "foo_bar16\n");
  // Matches app.ts and Upper.Ts; the .ts files under .hidden and skipped stay excluded.
  EXPECT_EQ(search(tree.path(), "foo_bar", "*.TS")["fileCount"], 2);
  EXPECT_EQ(search(tree.path(), "foo_bar", "dockerfile")["fileCount"], 1);
  // Not a valid expression: searched as text.
  tree.write("src/call.ts", "call(foo(\n");
  // "foo(" has an unbalanced parenthesis, so it is matched literally and only call.ts contains it.
  auto lit = search(tree.path(), "foo(");
  ASSERT_EQ(lit["fileCount"], 1);
  EXPECT_EQ(lit["results"][0]["hits"][0]["content"], "call(foo(");
  // Matches the empty text: searched as text too.
  EXPECT_EQ(search(tree.path(), ".*")["fileCount"], 0);
  // A limit of 0 still answers one file.
  EXPECT_EQ(search(tree.path(), "foo_bar", {}, false, 0)["fileCount"], 1);
  EXPECT_THROW(search(tree.path(), "   "), base::Error);
  EXPECT_EQ(search(tree.path("missing"), "x")["fileCount"], 0);
}

TEST_F(CodeSearch, RanksAndTrimsHits) {
  tree.write("z/many.ts", "  hit\nhit\nhit\nhit\nhit\nhit\nhit\nhit\nhit\nhit\n");
  tree.write("z/hit.ts", "hit once\n");
  auto r = search(tree.path(), "hit");
  ASSERT_GE(r["fileCount"].get<int>(), 2);
  EXPECT_EQ(r["results"][0]["file"], tree.path("z/many.ts"));
  // Ten lines match, but matchCount stops at 8, and the first hit's leading spaces are trimmed.
  EXPECT_EQ(r["results"][0]["matchCount"], 8);  // at most 8 hits per file
  EXPECT_EQ(r["results"][0]["hits"][0]["content"], "hit");
  EXPECT_EQ(r["results"][1]["file"], tree.path("z/hit.ts"));
}

TEST_F(CodeSearch, GitIgnoreLinksAndUnreadableFolders) {
  // The .git folder is what makes repo a repository, so that repo/.gitignore is honoured.
  std::filesystem::create_directories(tree.path("repo/.git"));
  tree.write("repo/.gitignore", "*.gen.ts\n!keep.gen.ts\n/gen/\n");
  tree.write("repo/a.gen.ts", "needle\n");
  tree.write("repo/keep.gen.ts", "needle\n");
  tree.write("repo/gen/x.ts", "needle\n");
  tree.write("repo/src/gen/y.ts", "needle\n");  // "/gen/" is anchored to the repository root
  // The link points back at repo; following it would bring keep.gen.ts in again under a second
  // path.
  std::filesystem::create_directory_symlink(tree.path("repo"), tree.path("repo/src/loop"));
  tree.write("locked/z.ts", "needle\n");
  ::chmod(tree.path("locked").c_str(), 0);
  auto r = search(tree.path(), "needle");
  std::set<std::string> files;
  for (auto& f : r["results"]) files.insert(f["file"].get<std::string>());
  std::set<std::string> expected = {tree.path("repo/keep.gen.ts"), tree.path("repo/src/gen/y.ts")};
  if (::geteuid() == 0) expected.insert(tree.path("locked/z.ts"));  // root reads anything
  EXPECT_EQ(files, expected);
}

TEST_F(CodeSearch, StopsWhenCancelled) {
  // The flag is already set before the call, so the walk stops before it answers any file.
  std::atomic<bool> cancelled{true};
  CodeSearchRequest r;
  r.path = tree.path();
  r.pattern = "foo_bar";
  auto res = searchCodebase(r, &cancelled);
  EXPECT_EQ(res["fileCount"], 0);
}

}  // namespace
}  // namespace veltra::tools
