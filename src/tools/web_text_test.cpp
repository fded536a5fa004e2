/*
 * Unit tests for the web text helpers. removeNoise and classifyContentType are checked with
 * input/output tables. Budget tests build texts from repeated words with `words`, and ASSERTs
 * first check the tokenizer facts that each case needs. The search-block tests check one exact
 * layout and the token limits for long and oversized results.
 */
#include "tools/web_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace veltra::tools {
namespace {

TEST(NoiseRemoval, DropsBoilerplateAndKeepsProse) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"Home\nThe tide comes in twice a day.", "The tide comes in twice a day."},
      {"MENU | Search\nBody text", "Search\nBody text"},
      {"Body. Cookie Policy and more words\nNext line", "Body. \nNext line"},
      {"Read this. Share on Twitter Facebook", "Read this."},
      {"Before [Advertisement] after [ad] end", "Before  after  end"},
      {"Text\nRelated Articles:\nMore text", "Text\n\nMore text"},
      {"Text\n12 comments\nMore", "Text\n\nMore"},
      {"A\n\n\n\n\nB", "A\n\nB"},
      {"A\n  •  →\nB", "A\n\nB"},
      {"Keep the homepage link and the menu items", "Keep the homepage link and the menu items"},
  };
  for (auto& c : cases) EXPECT_EQ(removeNoise(c.in), c.want) << c.in;
}

TEST(ContentType, FromAddressThenText) {
  std::string longText(600, 'x');
  struct Case {
    const char* url;
    std::string text;
    const char* want;
  };
  const Case cases[] = {
      {"https://example.com/docs/intro", "", "documentation"},
      {"https://lib.github.io/x", "Installation is easy", "documentation"},
      {"https://lib.github.io/x", "nothing special", "unknown"},
      {"https://site.com/news/today", "", "news"},
      {"https://site.com/x", "... (Reuters) - Markets rose", "news"},
      {"https://stackoverflow.com/questions/1", "", "forum"},
      {"https://sub.reddit.com/r/cpp", "", "forum"},
      {"https://notreddit.com/r/cpp", "", "unknown"},
      {"https://x.com/t", "posted by bob, reply below", "forum"},
      {"https://someone.medium.com/story", "", "blog"},
      {"https://shop.com/product/42", "", "product"},
      {"https://x.com/p", "Add to cart now", "product"},
      {"https://en.wikipedia.org/wiki/Tide", "", "reference"},
      {"https://x.com/a", longText, "article"},
      {"https://x.com/a", "short", "unknown"},
  };
  for (auto& c : cases)
    EXPECT_EQ(classifyContentType(c.url, c.text), c.want) << c.url << " " << c.text;
}

// Joins n copies with single blanks and no trailing blank; n = 0 gives "".
std::string words(int n, const std::string& word = "cat") {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? " " : "") + word;
  return out;
}

TEST(TokenBudget, KeepsWholeParagraphsThenSentencesOfTheFirstThatDoesNotFit) {
  EXPECT_EQ(truncateToTokenBudget("short text", 100), "short text");

  std::string p1 = words(20) + ".";
  std::string p2 = words(20, "dog") + ". " + words(20, "sun") + "! " + words(200, "red") + ".";
  std::string p3 = words(10, "tail");
  // Both "\n\n" and "\n  \n" count as paragraph breaks. p1 fits whole, and p2 is over 50 tokens,
  // so it is split. Its 200-word sentence overflows the 100-token working limit, so that sentence
  // and p3 are dropped.
  auto out = truncateToTokenBudget(p1 + "\n\n" + p2 + "\n  \n" + p3, 120);
  EXPECT_EQ(out, p1 + "\n\n" + words(20, "dog") + ".\n\n" + words(20, "sun") + "!\n\n[...]");
  EXPECT_LE(webTokenCount(out), 120);

  // A paragraph of 50 tokens or fewer that does not fit is not split.
  std::string small = words(30) + ".";
  std::string next = words(40, "dog") + ". " + words(5, "sun") + ".";
  // These guard the premises: the whole text overflows 60, yet `next` is at most 50 tokens, so it
  // is dropped rather than split.
  ASSERT_GT(webTokenCount(small + "\n\n" + next), 60);
  ASSERT_LE(webTokenCount(next), 50);
  EXPECT_EQ(truncateToTokenBudget(small + "\n\n" + next, 60), small + "\n\n[...]");
}

// The URL is built from the title, so each test result has a distinct address.
Json result(const std::string& title, const std::string& content, const char* type = "article") {
  return Json{{"title", title},
              {"url", "https://e.com/" + title},
              {"snippet", "snip"},
              {"content", content},
              {"contentType", type}};
}

// The second item has no content, so its snippet "Beta" becomes the body. It also shows the date
// line, which the first item lacks.
TEST(SearchBlock, LayoutOfASmallBlock) {
  Json results = Json::array({result("A", "Alpha text."), Json{{"title", "B"},
                                                               {"url", "u"},
                                                               {"snippet", "Beta"},
                                                               {"publishedDate", "2 days ago"},
                                                               {"contentType", "news"}}});
  EXPECT_EQ(formatSearchResults("tides", results, std::string("High at noon.")),
            "<search_results query=\"tides\">\n\n"
            "<answer>\nHigh at noon.\n</answer>\n\n"
            "<result index=\"1\">\n  <title>A</title>\n  <url>https://e.com/A</url>\n"
            "  <type>article</type>\n  <content>\nAlpha text.\n  </content>\n</result>\n\n"
            "<result index=\"2\">\n  <title>B</title>\n  <url>u</url>\n  <type>news</type>\n"
            "  <date>2 days ago</date>\n  <content>\nBeta\n  </content>\n</result>\n\n"
            "</search_results>");
}

TEST(SearchBlock, StaysWithinTheBudgets) {
  // Ten long results: each content is cut to its share, the whole block stays within 8000.
  Json results = Json::array();
  for (int i = 0; i < 10; ++i) {
    std::string content;
    // Each content is about 30 paragraphs of 60 words, far above any share. All ten results are
    // therefore cut, yet all must appear with no omission note.
    for (int p = 0; p < 30; ++p) content += words(60, "w" + std::to_string(p)) + ".\n\n";
    results.push_back(result("R" + std::to_string(i), content));
  }
  auto block = formatSearchResults("q", results, std::nullopt);
  EXPECT_LE(webTokenCount(block), kSearchBlockTokenBudget);
  EXPECT_NE(block.find("<result index=\"10\">"), std::string::npos);
  EXPECT_EQ(block.find("omitted"), std::string::npos);

  // Results whose own fields are huge: the ones that no longer fit are counted, not added.
  Json huge =
      Json::array({result(words(2500), "x"), result(words(2500), "y"), result(words(2500), "z")});
  auto cut = formatSearchResults("q", huge, std::nullopt);
  std::size_t added = 0;
  for (auto at = cut.find("<result "); at != std::string::npos; at = cut.find("<result ", at + 1))
    ++added;
  ASSERT_GE(added, 1u);
  ASSERT_LT(added, 3u);
  // The note names how many were left out and sits right before the closing tag.
  EXPECT_NE(cut.find("<!-- " + std::to_string(3 - added) +
                     " more results omitted due to token limit -->\n</search_results>"),
            std::string::npos);
  // The 20 extra tokens allow for the omission note, which is not charged to the budget.
  EXPECT_LE(webTokenCount(cut), kSearchBlockTokenBudget + 20);
}

}  // namespace
}  // namespace veltra::tools
