/*
 * Reads a web page as text by up to three routes and keeps the first that yields enough words.
 * readWithJina asks the reader service for markdown, taking the title from its first "# " heading.
 * readWebCache and readDirect fetch HTML and pass the body to base::offload, where
 * extractWebCachePage or extractDirectPage parse it, strip clutter and take the text of the first
 * sufficiently long content container. readWithFallbacks runs the routes in a fixed order, logs
 * failures and rethrows only once the call's abort signal is set. Every route counts words with
 * countWords.
 */
#include "tools/page_reader.h"

#include <functional>

#include "base/log.h"
#include "base/regex.h"
#include "base/text.h"
#include "tools/html_dom.h"
#include "tools/web_text.h"

namespace veltra::tools {

// Counts changes from whitespace to non-whitespace over decoded code points, so " ab  c" gives 2
// and an empty or all-space text gives 0. Whitespace follows the JavaScript definition.
std::int64_t countWords(std::string_view text) {
  std::int64_t n = 0;
  bool inWord = false;
  std::size_t i = 0;
  while (i < text.size()) {
    auto step = base::decodeUtf8Step(text, i);
    bool space = base::isJsWhitespace(step.cp);
    if (!space && !inWord) ++n;
    inWord = !space;
    i += step.length;
  }
  return n;
}

base::Task<std::optional<ReadResult>> readWithJina(std::string url, std::string selector,
                                                   std::string apiKey, WebCall call) {
  WebRequest req;
  req.service = "Reader";
  // The target URL is appended unencoded to the configured service prefix.
  req.url = webServiceConfig().jinaReader + url;
  req.headers = {{"Accept", "text/markdown"}};
  // Both values are checked before they go into headers; a bad value throws instead of being sent.
  if (!apiKey.empty()) {
    checkHeaderValue("API key", apiKey);
    req.headers.emplace_back("Authorization", "Bearer " + apiKey);
  }
  if (!selector.empty()) {
    checkHeaderValue("selector", selector);
    req.headers.emplace_back("X-Target-Selector", selector);
  }
  auto r = co_await webFetch(std::move(req), std::move(call));
  // 429 is checked before the general status test so it gets its own message.
  if (r.status == 429) throw base::Error("Rate limited - try again later");
  if (!r.ok()) throw base::Error("HTTP " + std::to_string(r.status));
  // A short body is "no result" rather than an error, so readWithFallbacks moves on to its next
  // route. Length is in UTF-16 units.
  if (base::utf16Length(r.body) < 100) co_return std::nullopt;

  ReadResult out;
  out.url = url;
  // Compiled once. The "m" flag makes ^ and $ match at each line, so the first "# " heading
  // anywhere gives the title; without one the title stays empty.
  static const base::Regex heading(R"(^# (.+)$)", "m");
  if (auto m = heading.exec(r.body)) out.title = base::jsTrim(m->group(1));
  out.content = r.body;
  // Counted over the whole markdown, so markup tokens count as words.
  out.wordCount = countWords(r.body);
  co_return out;
}

namespace {

// Tries the selectors in order, looking only at the first match of each, and returns that text if
// it is longer than minLength UTF-16 units. For example, with minLength 200, a 150-unit article is
// passed over for main. If none qualifies, it returns the whole body's text.
std::string firstLongText(html::Node* root, std::initializer_list<const char*> selectors,
                          std::size_t minLength, html::Node* body) {
  for (const char* sel : selectors) {
    if (auto* n = html::querySelector(root, sel)) {
      auto text = html::textContent(n);
      if (base::utf16Length(text) > minLength) return text;
    }
  }
  return html::textContent(body);
}

}  // namespace

std::optional<ReadResult> extractWebCachePage(const std::string& page, const std::string& url) {
  // Short pages and the cache's no-result page give nothing, so no parse is done.
  if (base::utf16Length(page) < 500 || base::contains(page, "did not match any documents"))
    return std::nullopt;
  auto doc = html::Document::parse(page);
  // Drops the cache's own banner block before any text is read, so it cannot count as page
  // content.
  html::removeAll(doc->root(), R"(div[style*="background:#f5f5f5"])");
  ReadResult out;
  out.url = url;
  out.title = base::jsTrim(base::replaceAll(doc->title(), " - Google Cache", ""));
  out.content = collapseWhitespace(firstLongText(
      doc->root(), {"article", "main", "[role=\"main\"]", ".content", "#content", "body"}, 200,
      doc->body()));
  // This is checked after whitespace is collapsed, so a body made mostly of spaces is rejected.
  if (base::utf16Length(out.content) < 100) return std::nullopt;
  out.wordCount = countWords(out.content);
  out.source = "google_webcache";
  return out;
}

std::optional<ReadResult> extractDirectPage(const std::string& page, const std::string& url) {
  if (base::utf16Length(page) < 200) return std::nullopt;
  auto doc = html::Document::parse(page);
  ReadResult out;
  out.url = url;
  // The title is read before clutter is removed, so an h1 inside a header or nav can still supply
  // it when <title> is empty.
  out.title = collapseWhitespace(doc->title());
  if (out.title.empty())
    if (auto* h1 = html::querySelector(doc->root(), "h1"))
      out.title = collapseWhitespace(html::textContent(h1));
  html::removeAll(doc->root(),
                  "script, style, nav, header, footer, aside, .ad, .ads, .advertisement, "
                  "[role=\"banner\"], [role=\"navigation\"]");
  // The container threshold here is 300, above the cache path's 200. Short containers fall back to
  // the already cleaned body.
  out.content = collapseWhitespace(
      firstLongText(doc->root(),
                    {"article", "main", "[role=\"main\"]", ".post-content", ".article-content",
                     ".entry-content", "#content", ".content"},
                    300, doc->body()));
  if (base::utf16Length(out.content) < 100) return std::nullopt;
  out.wordCount = countWords(out.content);
  out.source = "direct_fetch";
  return out;
}

namespace {

base::Task<std::optional<ReadResult>> readWebCache(std::string url, WebCall call) {
  WebRequest req;
  req.service = "Web cache";
  // Here the target URL is percent-encoded because it becomes part of the query.
  req.url = webServiceConfig().webCache + "/search?q=cache:" + encodeURIComponent(url) + "&strip=1";
  req.headers = {{"User-Agent", kDesktopUserAgent}, {"Accept", "text/html,application/xhtml+xml"}};
  auto r = co_await webFetch(std::move(req), std::move(call));
  if (!r.ok()) throw base::Error("HTTP " + std::to_string(r.status));
  // The closure owns the moved body and a copy of the URL, so the parse does not depend on this
  // coroutine's locals while base::offload runs it.
  std::function<std::optional<ReadResult>()> extract = [body = std::move(r.body), url] {
    return extractWebCachePage(body, url);
  };
  co_return co_await base::offload(std::move(extract));
}

base::Task<std::optional<ReadResult>> readDirect(std::string url, WebCall call) {
  WebRequest req;
  req.service = "Page";
  req.url = url;
  req.headers = {{"User-Agent", kDesktopUserAgent},
                 {"Accept", kHtmlAccept},
                 {"Accept-Language", kAcceptLanguage}};
  auto r = co_await webFetch(std::move(req), std::move(call));
  if (!r.ok()) throw base::Error("HTTP " + std::to_string(r.status));
  std::function<std::optional<ReadResult>()> extract = [body = std::move(r.body), url] {
    return extractDirectPage(body, url);
  };
  co_return co_await base::offload(std::move(extract));
}

}  // namespace

base::Task<std::optional<ReadResult>> readWithFallbacks(std::string url, WebCall call) {
  for (int step = 0; step < 3; ++step) {
    std::optional<ReadResult> r;
    const char* label = step == 0 ? "free reader" : step == 1 ? "web cache" : "direct fetch";
    try {
      if (step == 0) {
        // An empty selector and key add no extra headers. The result is tagged as the free reader
        // so it differs from keyed calls.
        r = co_await readWithJina(url, "", "", call);
        if (r) r->source = "jina_reader_free";
      } else if (step == 1) {
        r = co_await readWebCache(url, call);
      } else {
        r = co_await readDirect(url, call);
      }
    } catch (const std::exception& e) {
      // Only a set abort signal stops the chain. Any other exception is logged and the next route
      // is tried.
      if (call.signal && call.signal->aborted()) throw;
      base::logWarn(std::string("[WebReader] ") + label + " failed: " + e.what());
      continue;
    }
    // The result needs more than kMinReadWords words; one with exactly 50 falls through to the
    // next route, and after the third it is discarded.
    if (r && r->wordCount > kMinReadWords) co_return r;
  }
  co_return std::nullopt;
}

}  // namespace veltra::tools
