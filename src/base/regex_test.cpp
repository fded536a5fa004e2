/*
 * Tests Regex behaviour: the backtracking limit, rejected patterns and flags, start offsets that
 * still see earlier text, groups and names, and replacement. It also covers sharing one compiled
 * pattern across copies and threads, invalid UTF-8 subjects, and regexEscape.
 */
#include "base/regex.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/text.h"

namespace veltra::base {
namespace {

TEST(Regex, CatastrophicPatternEndsAsNoMatch) {
  // Nested quantifiers against 40 a's and a final '!' backtrack far past the match budget, so
  // tryExec gives up with hitLimit. Without the '!', the match succeeds at once.
  Regex re("^(a+)+$");
  std::string subject(40, 'a');
  subject += '!';
  auto r = re.tryExec(subject);
  EXPECT_FALSE(r.match.has_value());
  EXPECT_TRUE(r.hitLimit());
  EXPECT_FALSE(re.test(subject));
  EXPECT_TRUE(re.test(std::string(40, 'a')));
  // A plain failure to match is not a limit hit.
  EXPECT_FALSE(re.tryExec("b").hitLimit());
}

TEST(Regex, RejectsBadPatternsAndFlags) {
  EXPECT_THROW(Regex("a", "y"), RegexError);
  EXPECT_THROW(Regex("a", "x"), RegexError);
  // An unclosed group passes the translator and is rejected by pcre2_compile.
  EXPECT_THROW(Regex("(?<n>a"), RegexError);
  EXPECT_NO_THROW(Regex("a", "gimsu"));
}

TEST(Regex, ExecFromOffsetSeesTextBeforeIt) {
  Regex re("\\bfoo");
  EXPECT_FALSE(re.exec("xfoo", 1).has_value());  // \b looks at the 'x' before the offset
  auto m = Regex("(?<=a)b").exec("abab", 2);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->position, 3u);
  // A start offset past the end of the subject yields no match rather than an error.
  EXPECT_FALSE(re.exec("foo", 4).has_value());
}

TEST(Regex, GroupsAndNamesAndPositions) {
  Regex re("(?<key>\\w+)=(\\d+)?");
  auto m = re.exec("  a=");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->position, 2u);
  EXPECT_EQ(m->length, 2u);
  EXPECT_EQ(m->str(), "a=");
  EXPECT_TRUE(m->has(1));
  // The optional second group takes no part in "a=", so it is unset, reads as "" and has position
  // kNpos.
  EXPECT_FALSE(m->has(2));
  EXPECT_EQ(m->group(2), "");
  EXPECT_EQ(m->groupPositions[1], 2u);
  EXPECT_EQ(m->groupPositions[2], kNpos);
  EXPECT_EQ(re.groupIndex("key"), std::optional<std::size_t>(1));
  EXPECT_FALSE(re.groupIndex("nope").has_value());
}

TEST(Regex, FunctionReplacementFollowsTheGlobalFlag) {
  auto upper = [](const RegexMatch& m) { return "<" + m.group(1) + ">"; };
  EXPECT_EQ(Regex("(\\w)", "g").replace("ab c", upper), "<a><b> <c>");
  EXPECT_EQ(Regex("(\\w)").replace("ab c", upper), "<a>b c");
  EXPECT_EQ(Regex("(\\w)").replaceAll("ab", "[$1]"), "[a][b]");
}

TEST(Regex, CopiesShareTheCompiledPattern) {
  Regex a("x+", "gi");
  Regex b = a;
  Regex c(std::move(a));
  EXPECT_EQ(b.source(), "x+");
  EXPECT_EQ(c.flags(), "gi");
  EXPECT_TRUE(c.global());
  EXPECT_EQ(b.replace("aXxb", "-"), "a-b");
}

TEST(Regex, InvalidUtf8SubjectIsSearchedNotRejected) {
  Regex re("b+");
  auto m = re.exec(
      "a\xFF"
      "bb");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->position, 2u);
  // The 0xFF byte is not a code point, so '.' with g matches only the 'a' and the 'b'.
  EXPECT_EQ(Regex(".", "g")
                .matchAll("a\xFF"
                          "b")
                .size(),
            2u);
}

TEST(Regex, OneCompiledPatternServesSeveralThreads) {
  // Four threads each run 2000 replacements on one const Regex, and any wrong result is counted as
  // bad for that thread.
  const Regex re("(\\w+)@(\\w+)", "g");
  const std::string subject = "a@b c@d e@f";
  std::vector<std::thread> threads;
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (re.replace(subject, "$2@$1") != "b@a d@c f@e") ++bad[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
}

TEST(Regex, EscapedTextMatchesItself) {
  const std::string text = "a.b*c(d)[e]{f}|g\\h^$+?/";
  Regex re("^" + regexEscape(text) + "$");
  EXPECT_TRUE(re.test(text));
  // The escaped text is anchored at both ends, so dropping the final '/' makes the match fail.
  EXPECT_FALSE(re.test("a.b*c(d)[e]{f}|g\\h^$+?"));
}

}  // namespace
}  // namespace veltra::base
