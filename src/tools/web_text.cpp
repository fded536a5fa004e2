/*
 * Cleans and sizes web text for the model: it counts o200k tokens, strips white space and
 * boilerplate with regexes, guesses a page's kind from its URL and text, and cuts text to a token
 * budget by paragraphs, then sentences. formatSearchResults ties these together. It splits the
 * block budget among the results and runs each result's content through removeNoise and
 * truncateToTokenBudget. It stops adding results once the running token total would pass
 * kSearchBlockTokenBudget. Every regex is a function-local static, built once on first use.
 */
#include "tools/web_text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

#include "base/regex.h"
#include "base/text.h"
#include "engine/tokenizer.h"

namespace veltra::tools {

using base::Regex;

std::int64_t webTokenCount(std::string_view text) {
  // Empty text returns 0 without touching the tokenizer.
  if (text.empty()) return 0;
  return static_cast<std::int64_t>(engine::o200kTokenizer().count(text));
}

std::string collapseWhitespace(std::string_view text) {
  // With "g", every run of spaces, tabs or newlines becomes one blank; jsTrim then drops the blank
  // left by leading or trailing white space.
  static const Regex ws(R"(\s+)", "g");
  return base::jsTrim(ws.replace(text, " "));
}

std::string removeNoise(std::string_view text) {
  // Each match is deleted outright. With "m", ^ and $ anchor at every line, so the first pattern
  // removes only a line-leading navigation word plus the newline or pipe after it: "MENU |
  // Search\nBody text" keeps "Search", since ^ no longer matches mid-line.
  static const std::vector<Regex> patterns = {
      Regex(R"(^(home|about|contact|login|sign up|subscribe|menu|search)\s*[\n|])", "gim"),
      Regex(R"((cookie policy|privacy policy|terms of service|all rights reserved).*$)", "gim"),
      Regex(R"((share on|follow us|subscribe to|sign up for).*$)", "gim"),
      Regex(R"(\[(advertisement|sponsored|ad)\])", "gi"),
      Regex(R"(^(previous|next|related articles?|you may also like|recommended):?\s*$)", "gim"),
      Regex(R"(^\d+\s*(comments?|replies|views|shares|likes)\s*$)", "gim"),
  };
  // Runs after the pattern pass, because deleted lines leave extra newlines behind; three or more
  // become one blank line.
  static const Regex manyBreaks(R"(\n{3,})", "g");
  // Lines of only white space, bullets and arrows become empty; "A\n  •  →\nB" ends as "A\n\nB".
  static const Regex decoration(R"(^[\s•→←↑↓►▶◀▼▲]+$)", "gm");
  std::string out(text);
  for (auto& re : patterns) out = re.replace(out, "");
  out = manyBreaks.replace(out, "\n\n");
  out = decoration.replace(out, "");
  return base::jsTrim(out);
}

namespace {

// Plain substring test; an empty needle list gives false.
bool anyOf(std::string_view s, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (base::contains(s, n)) return true;
  return false;
}

// The host of a lower-cased URL ("" when it has none).
std::string hostOf(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  // Skips past "://"; without it the URL has no host.
  auto rest = url.substr(scheme + 3);
  // The host ends at the first path, query or fragment character, or runs to the end when there is
  // none.
  auto end = rest.find_first_of("/?#");
  auto host = rest.substr(0, end);
  if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  if (auto colon = host.find(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  return std::string(host);
}

// Matches a domain exactly or as a dot-led suffix, so "sub.reddit.com" matches "reddit.com" but
// "notreddit.com" does not.
bool onDomain(const std::string& host, std::initializer_list<std::string_view> domains) {
  for (auto d : domains)
    if (host == d || base::endsWith(host, "." + std::string(d))) return true;
  return false;
}

}  // namespace

// Rules run in a fixed order and the first hit wins, so a "/docs/" URL on reddit is
// "documentation". Both inputs are lower-cased. Most text checks see only the first 2000 UTF-16
// units, while the news-agency names are searched in the whole text.
std::string classifyContentType(std::string_view rawUrl, std::string_view rawText) {
  std::string url = base::jsToLowerCase(rawUrl);
  std::string full = base::jsToLowerCase(rawText);
  std::string text = base::utf16Prefix(full, 2000);
  std::string host = hostOf(url);

  if (anyOf(url, {"/docs/", "/documentation/", "/api/", "/reference/", "readme"}) ||
      (base::contains(url, ".io/") && anyOf(text, {"installation", "getting started"})))
    return "documentation";
  if (anyOf(url, {"/news/", "/article/"}) || anyOf(text, {"breaking news", "reported today"}) ||
      anyOf(full, {"reuters", "associated press", "ap news"}))
    return "news";
  if (onDomain(host, {"reddit.com", "stackoverflow.com", "stackexchange.com", "superuser.com",
                      "serverfault.com", "askubuntu.com", "quora.com", "news.ycombinator.com",
                      "discourse.org"}) ||
      anyOf(url, {"/forum/", "/discuss"}) ||
      (base::contains(text, "reply") && base::contains(text, "posted")))
    return "forum";
  if (base::contains(url, "/blog/") ||
      onDomain(host, {"medium.com", "substack.com", "dev.to", "wordpress.com", "blogspot.com",
                      "hashnode.dev", "tumblr.com", "ghost.io"}))
    return "blog";
  if (anyOf(url, {"/product/", "/shop/"}) || anyOf(text, {"add to cart", "buy now"}))
    return "product";
  if (onDomain(host, {"wikipedia.org", "wikimedia.org", "britannica.com"}) ||
      base::contains(url, "/wiki/"))
    return "reference";
  // The length fallback measures the 2000-unit prefix: 600 characters give "article", "short"
  // gives "unknown".
  if (base::utf16Length(text) > 500) return "article";
  return "unknown";
}

std::string truncateToTokenBudget(std::string_view text, std::int64_t maxTokens) {
  // Text that already fits is returned unchanged, with no marker.
  if (webTokenCount(text) <= maxTokens) return std::string(text);
  static const Regex paragraphBreak(R"(\n\s*\n)");
  static const Regex sentenceBreak(R"((?<=[.!?])\s+)");
  // Holds 20 tokens back for the "\n\n" joins and the trailing marker, which the per-piece counts
  // leave out. If maxTokens is below 20, nothing is kept and the output is just "\n\n[...]".
  const std::int64_t limit = maxTokens - 20;
  std::vector<std::string> kept;
  std::int64_t total = 0;
  // Blank-line separators, even ones holding spaces, are dropped here and rebuilt as "\n\n" below.
  for (auto& paragraph : paragraphBreak.split(text)) {
    auto tokens = webTokenCount(paragraph);
    if (total + tokens <= limit) {
      kept.push_back(paragraph);
      total += tokens;
      continue;
    }
    // Only a paragraph of more than 50 tokens is split. Its sentences are kept until the first
    // that overflows; the lookbehind split keeps each sentence's end mark.
    if (tokens > 50) {
      for (auto& sentence : sentenceBreak.split(paragraph)) {
        auto st = webTokenCount(sentence);
        if (total + st > limit) break;
        kept.push_back(sentence);
        total += st;
      }
    }
    // The first paragraph that does not fit whole ends the scan, so shorter paragraphs after it
    // are never tried.
    break;
  }
  std::string out;
  for (auto& k : kept) {
    // Sentences of a split paragraph are also joined by blank lines, not by their original spaces.
    if (!out.empty()) out += "\n\n";
    out += k;
  }
  return out + "\n\n[...]";
}

namespace {
// Empty when getString yields no value for the key.
std::string stringField(const Json& item, const char* key) {
  auto v = base::getString(item, key);
  return v ? *v : std::string();
}
}  // namespace

std::string formatSearchResults(const std::string& query, const Json& results,
                                const std::optional<std::string>& answer) {
  std::string out = "<search_results query=\"" + query + "\">\n\n";
  if (answer && !answer->empty()) out += "<answer>\n" + *answer + "\n</answer>\n\n";
  // The header and answer count against the block budget before any result.
  std::int64_t used = webTokenCount(out);
  const std::size_t n = results.is_array() ? results.size() : 0;
  std::int64_t perResult = kSearchResultTokenBudget;
  // Per-result share example: with a 20-token header and 10 results, (8000-20-50)/10 = 793; with 3
  // results, 2643 is capped at 1500. Non-array results give n = 0 and an empty block.
  if (n > 0)
    perResult =
        std::min<std::int64_t>(kSearchResultTokenBudget, (kSearchBlockTokenBudget - used - 50) /
                                                             static_cast<std::int64_t>(n));

  for (std::size_t i = 0; i < n; ++i) {
    const Json& r = results[i];
    std::string block = "<result index=\"" + std::to_string(i + 1) + "\">\n";
    block += "  <title>" + stringField(r, "title") + "</title>\n";
    block += "  <url>" + stringField(r, "url") + "</url>\n";
    auto type = stringField(r, "contentType");
    block += "  <type>" + (type.empty() ? std::string("unknown") : type) + "</type>\n";
    if (auto date = base::getString(r, "publishedDate"); date && !date->empty())
      block += "  <date>" + *date + "</date>\n";
    std::string body = stringField(r, "content");
    // Content is preferred; the snippet is used only when content is missing or empty.
    if (body.empty()) body = stringField(r, "snippet");
    if (!body.empty()) {
      // 150 tokens of each share are left for the tags, title and URL; the rest, never below 0,
      // goes to the cleaned body.
      auto budget = std::max<std::int64_t>(perResult - 150, 0);
      block +=
          "  <content>\n" + truncateToTokenBudget(removeNoise(body), budget) + "\n  </content>\n";
    }
    block += "</result>\n\n";
    auto tokens = webTokenCount(block);
    // A result that would overflow is not added. The note counts it and every later one (n - i),
    // and the loop ends. The note's own tokens are not counted against the budget.
    if (used + tokens > kSearchBlockTokenBudget) {
      out += "<!-- " + std::to_string(n - i) + " more results omitted due to token limit -->\n";
      break;
    }
    out += block;
    used += tokens;
  }
  return out + "</search_results>";
}

}  // namespace veltra::tools
