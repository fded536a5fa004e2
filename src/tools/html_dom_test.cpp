/*
 * Checks the selector grammar against a fixed page, that unsupported selectors throw, title, text
 * and removal, the nesting cutoff and UTF-8 repair. Results are compared as lists of id labels in
 * document order.
 */
#include "tools/html_dom.h"

#include <gtest/gtest.h>

namespace veltra::tools::html {
namespace {

const char* kPage = R"(<!DOCTYPE html>
<html><head><title> Guide  </title><style>p{}</style></head>
<body>
  <nav id="top" role="navigation"><a href="/">Home</a></nav>
  <div id="content" class="content main-col">
    <article class="post">
      <h1 id="t">Title</h1>
      <p class="lead intro">First <b>bold</b> text.</p>
      <a id="l1" href="https://example.com/a">A</a>
      <a id="l2" name="x">no href</a>
      <div id="banner" style="padding:0;background:#f5f5f5;color:red">cached</div>
    </article>
  </div>
  <table><tr><td class="result-snippet" id="c1"><a id="l3" href="/rel">rel</a></td></tr></table>
</body></html>)";

// Labels each node by its id, or by its tag when it has none, so results compare as string lists.
std::vector<std::string> ids(const std::vector<Node*>& nodes) {
  std::vector<std::string> out;
  for (auto* n : nodes) out.push_back(n->attr("id").value_or(n->tag));
  return out;
}

TEST(HtmlSelectors, MatchWhatThePageReadersAsk) {
  auto doc = Document::parse(kPage);
  struct Case {
    const char* selector;
    std::vector<std::string> want;
  };
  // The "a" in the a[href] result is the navigation link, which has no id.
  const Case cases[] = {
      {"h1", {"t"}},
      {"#content", {"content"}},
      {".lead", {"p"}},
      {"p.intro.lead", {"p"}},
      {"div.content", {"content"}},
      {"a[href]", {"a", "l1", "l3"}},
      {"[role=\"navigation\"]", {"top"}},
      {"[role=navigation]", {"top"}},
      {R"(div[style*="background:#f5f5f5"])", {"banner"}},
      {"a[href^='https:']", {"l1"}},
      {"a[href$=\"rel\"]", {"l3"}},
      {"[class~=main-col]", {"content"}},
      {"table a[href]", {"l3"}},
      {"td.result-snippet", {"c1"}},
      {"#content article a", {"l1", "l2"}},
      {"article, nav", {"top", "article"}},  // document order, whichever alternative matched
      {"*#t", {"t"}},
      {"section a", {}},
      {".lea", {}},
  };
  for (auto& c : cases) {
    EXPECT_EQ(ids(querySelectorAll(doc->root(), c.selector)), c.want) << c.selector;
  }
}

TEST(HtmlSelectors, RefuseWhatTheyDoNotCover) {
  // Each text lies outside the grammar: combinators other than white space, pseudo-classes,
  // unclosed brackets, and empty compounds.
  for (const char* bad : {"a > b", "a:hover", "[x", "a + b", "", ".", "#", "a,"})
    EXPECT_THROW(Selector{bad}, SelectorError) << bad;
}

TEST(HtmlDocument, TextTitleAndRemoval) {
  auto doc = Document::parse(kPage);
  // The title keeps its surrounding white space.
  EXPECT_EQ(doc->title(), " Guide  ");
  auto* p = querySelector(doc->root(), "p");
  EXPECT_EQ(textContent(p), "First bold text.");
  // Removing both leaves the table link, so "rel" stays in the body text while "Home" goes.
  removeAll(doc->root(), "nav, article");
  EXPECT_EQ(querySelector(doc->root(), "#l1"), nullptr);
  auto body = textContent(doc->body());
  EXPECT_EQ(body.find("Home"), std::string::npos);
  EXPECT_NE(body.find("rel"), std::string::npos);
}

TEST(HtmlDocument, NestingBeyondAnyRealPageIsCutOff) {
  // gumbo's time grows with the square of the nesting: a hostile page must not hold a worker.
  std::string page;
  // The cut falls at the start tag that would open div number kMaxNesting, so 1023 divs remain and
  // "deep" is cut off with the rest.
  for (int i = 0; i < 300000; ++i) page += "<div>";
  page += "deep";
  auto doc = Document::parse(page);
  auto divs = querySelectorAll(doc->root(), "div").size();
  EXPECT_EQ(divs, static_cast<std::size_t>(kMaxNesting - 1));
  EXPECT_EQ(textContent(doc->body()), "");

  // Tags that close themselves or are closed by their siblings do not count.
  std::string list = "<ul>";
  // Each repetition opens li, p, br, img and a self-closing input, none of which counts, so only
  // ul stays open. Markup inside the script and the comment is skipped as well.
  for (int i = 0; i < 3000; ++i) list += "<li><p>item<br><img src=x><input/>";
  list += "</ul><script>if (a<b) { x = '<div><div>'; }</script><!-- <div> --><p>end";
  EXPECT_EQ(nestingCut(list, 8), std::string::npos);
  EXPECT_EQ(nestingCut("<b><i><span>x", 3), 6u);
  auto listDoc = Document::parse(list);
  EXPECT_NE(textContent(listDoc->body()).find("end"), std::string::npos);
}

TEST(HtmlDocument, InvalidUtf8IsRepairedBeforeParsing) {
  // Checks that the paragraph text equals the expected bytes between "a" and "b" after repair.
  auto doc = Document::parse(std::string("<p>a\xff") + "b</p>");
  EXPECT_EQ(textContent(querySelector(doc->root(), "p")),
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace veltra::tools::html
