// DuckDuckGo through its HTML and lite pages (no key): the form POST, the lite page, the HTML page.
#include <nlohmann/json.hpp>

#include <random>

#include "base/log.h"
#include "base/text.h"
#include "tools/html_dom.h"
#include "tools/search_providers.h"
#include "tools/web_text.h"

namespace veltra::tools {

namespace {

// These User-Agent strings are used for both requests to the HTML endpoint. kLiteAgents serves the
// lite GET.
const char* const kPostAgents[] = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.1 Safari/605.1.15",
    "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
};
const char* const kLiteAgents[] = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36",
};

// Picks one entry uniformly at random. The engine is seeded once per thread from random_device and
// then reused.
template <std::size_t N>
const char* pick(const char* const (&list)[N]) {
  static thread_local std::mt19937 rng{std::random_device{}()};
  return list[std::uniform_int_distribution<std::size_t>(0, N - 1)(rng)];
}

// Holds the host parts of a URL, used to recognise links that point back at the search engine.
struct UrlParts {
  std::string host;       // lower-case, without port
  std::string authority;  // lower-case host[:port]
};

std::optional<UrlParts> partsOf(std::string_view url) {
  auto scheme = url.find("://");
  std::string_view rest;
  if (scheme != std::string_view::npos)
    rest = url.substr(scheme + 3);
  else if (base::startsWith(url, "//"))
    rest = url.substr(2);
  else
    return std::nullopt;
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  UrlParts p;
  p.authority = base::asciiLower(authority);
  p.host = p.authority.substr(0, p.authority.find(':'));
  return p;
}

// A URL is on the engine when its authority or host equals an entry, or its host is a subdomain of
// one, e.g. "html.duckduckgo.com" against "duckduckgo.com". A URL that cannot be parsed never
// counts.
bool onEngine(std::string_view url, const std::vector<std::string>& engineHosts) {
  auto p = partsOf(url);
  if (!p) return false;
  for (auto& e : engineHosts)
    if (e == p->authority || e == p->host || base::endsWith(p->host, "." + e)) return true;
  return false;
}

std::string textOf(const html::Node* n) {
  return collapseWhitespace(html::textContent(n));
}

std::string hostAuthority(const std::string& base) {
  auto p = partsOf(base);
  return p ? p->authority : std::string();
}

// Returns duckduckgo.com plus the authorities of both configured base URLs. A base that does not
// parse adds nothing, and repeated entries change no result.
std::vector<std::string> engineHosts() {
  std::vector<std::string> hosts = {"duckduckgo.com"};
  for (auto* b : {&webServiceConfig().duckduckgoHtml, &webServiceConfig().duckduckgoLite})
    if (auto a = hostAuthority(*b); !a.empty()) hosts.push_back(a);
  return hosts;
}

}  // namespace

std::optional<std::string> decodeResultLink(const std::string& href,
                                            const std::vector<std::string>& engineHosts) {
  auto at = href.find("uddg=");
  if (at != std::string::npos) {
    auto value = href.substr(at + 5);
    value = value.substr(0, value.find('&'));
    return decodeURIComponent(value);
  }
  if (base::startsWith(href, "http") && !onEngine(href, engineHosts)) return href;
  return std::nullopt;
}

// Returns at most count items, each with a title, url and snippet. A count of zero or less yields
// an empty array, because full() is true from the start.
Json parseDuckDuckGoHtml(const std::string& page, int count,
                         const std::vector<std::string>& engineHosts) {
  auto doc = html::Document::parse(page);
  Json items = Json::array();
  auto full = [&] { return items.size() >= static_cast<std::size_t>(count); };

  auto links = html::querySelectorAll(doc->root(), "a.result__a");
  // Snippets are paired with links by position: the i-th snippet goes with the i-th link.
  auto snippets = html::querySelectorAll(doc->root(), ".result__snippet");
  for (std::size_t i = 0; i < links.size() && !full(); ++i) {
    auto url = decodeResultLink(links[i]->attr("href").value_or(""), engineHosts);
    auto title = textOf(links[i]);
    // Links that decode to nothing or have no visible title are dropped without using up a slot.
    if (!url || url->empty() || title.empty()) continue;
    items.push_back(Json{{"title", title},
                         {"url", *url},
                         {"snippet", i < snippets.size() ? textOf(snippets[i]) : std::string()}});
  }
  if (!items.empty()) return items;

  // This fallback runs only when the class-based pass found nothing. For each result block it
  // takes the block's first link and the first snippet-like element inside that same block.
  html::Selector firstLink("a[href]");
  html::Selector snippetSel(".result__snippet, .snippet, .desc");
  for (auto* block :
       html::querySelectorAll(doc->root(), ".result, .results_links_deep, .web-result")) {
    if (full()) break;
    auto* link = html::querySelector(block, firstLink);
    if (!link) continue;
    auto url = decodeResultLink(link->attr("href").value_or(""), engineHosts);
    auto title = textOf(link);
    if (!url || url->empty() || title.empty()) continue;
    auto* snippet = html::querySelector(block, snippetSel);
    items.push_back(
        Json{{"title", title}, {"url", *url}, {"snippet", snippet ? textOf(snippet) : ""}});
  }
  return items;
}

// On the lite page, a link is kept when its decoded href, or the raw href if decoding gives
// nothing, starts with http and is off the engine.
Json parseDuckDuckGoLite(const std::string& page, int count,
                         const std::vector<std::string>& engineHosts) {
  auto doc = html::Document::parse(page);
  Json items = Json::array();
  auto full = [&] { return items.size() >= static_cast<std::size_t>(count); };

  html::Selector snippetSel("td.result-snippet");
  for (auto* link : html::querySelectorAll(doc->root(), "a.result-link")) {
    if (full()) break;
    auto href = link->attr("href").value_or("");
    auto url = decodeResultLink(href, engineHosts).value_or(href);
    if (!base::startsWith(url, "http") || onEngine(url, engineHosts)) continue;
    std::string snippet;
    // The snippet is in the row after the link's row. The code climbs to the enclosing tr and
    // looks only at the next element sibling. If that sibling is a row, it uses that row or the
    // first td.result-snippet inside it.
    html::Node* row = link->parent;
    while (row && row->tag != "tr") row = row->parent;
    if (row && row->parent) {
      auto& siblings = row->parent->children;
      bool after = false;
      for (auto* s : siblings) {
        if (s == row) {
          after = true;
        } else if (after && s->isElement()) {
          if (s->tag == "tr") {
            if (auto* cell = snippetSel.matches(*s) ? s : html::querySelector(s, snippetSel))
              snippet = textOf(cell);
          }
          break;
        }
      }
    }
    items.push_back(Json{{"title", textOf(link)}, {"url", url}, {"snippet", snippet}});
  }
  if (!items.empty()) return items;

  // Looser fallback: takes every link inside a table, except relative, fragment and engine links,
  // and gives each an empty snippet.
  for (auto* link : html::querySelectorAll(doc->root(), "table a[href]")) {
    if (full()) break;
    auto href = link->attr("href").value_or("");
    if (href.empty() || base::startsWith(href, "/") || base::startsWith(href, "#") ||
        onEngine(href, engineHosts))
      continue;
    items.push_back(Json{{"title", textOf(link)}, {"url", href}, {"snippet", ""}});
  }
  return items;
}

// Tries three requests in order: a form POST to the HTML endpoint, a GET of the lite page, then a
// GET of the HTML page. It returns the first non-empty list. The last attempt's list is returned
// even when empty. Errors, bad statuses and empty results move on to the next attempt.
base::Task<Json> searchDuckDuckGo(std::string query, int count, WebCall call) {
  const auto& cfg = webServiceConfig();
  const auto hosts = engineHosts();
  auto failed = [&](const char* step, const std::exception& e) {
    // After an abort, the bare throw rethrows the exception currently being handled, since failed
    // is only called inside a catch block. Cancellation therefore ends the whole search instead of
    // trying the next step.
    if (call.signal && call.signal->aborted()) throw;
    base::logWarn(std::string("[WebSearch] DuckDuckGo ") + step + " failed: " + e.what());
  };

  try {
    WebRequest req;
    req.service = "DuckDuckGo";
    req.method = "POST";
    req.url = cfg.duckduckgoHtml + "/html/";
    // The form carries the query and an empty b field.
    req.body = "q=" + formEncode(query) + "&b=";
    req.headers = {
        {"User-Agent", pick(kPostAgents)},    {"Accept", kHtmlAccept},
        {"Accept-Language", kAcceptLanguage}, {"Content-Type", "application/x-www-form-urlencoded"},
        {"Origin", cfg.duckduckgoHtml},       {"Referer", cfg.duckduckgoHtml + "/"}};
    auto r = co_await webFetch(std::move(req), call);
    if (!r.ok()) throw base::Error("DuckDuckGo POST HTTP " + std::to_string(r.status));
    // Parsing runs through base::offload. The body is moved into the closure and the host list is
    // copied, so the parse does not depend on this coroutine frame.
    std::function<Json()> parse = [body = std::move(r.body), count, hosts] {
      return parseDuckDuckGoHtml(body, count, hosts);
    };
    auto items = co_await base::offload(std::move(parse));
    if (!items.empty()) co_return items;
  } catch (const std::exception& e) {
    failed("POST", e);
  }

  try {
    WebRequest req;
    req.service = "DuckDuckGo";
    req.url = cfg.duckduckgoLite + "/lite/?q=" + encodeURIComponent(query);
    req.headers = {{"User-Agent", pick(kLiteAgents)},
                   {"Accept", kHtmlAccept},
                   {"Accept-Language", kAcceptLanguage}};
    auto r = co_await webFetch(std::move(req), call);
    if (!r.ok()) throw base::Error("DuckDuckGo lite HTTP " + std::to_string(r.status));
    std::function<Json()> parse = [body = std::move(r.body), count, hosts] {
      auto items = parseDuckDuckGoLite(body, count, hosts);
      // If the lite parser yields nothing, the same body is parsed again as the HTML layout.
      return items.empty() ? parseDuckDuckGoHtml(body, count, hosts) : items;
    };
    auto items = co_await base::offload(std::move(parse));
    if (!items.empty()) co_return items;
  } catch (const std::exception& e) {
    failed("lite GET", e);
  }

  try {
    WebRequest req;
    req.service = "DuckDuckGo";
    req.url = cfg.duckduckgoHtml + "/html/?q=" + encodeURIComponent(query);
    req.headers = {{"User-Agent", pick(kPostAgents)},
                   {"Accept", kHtmlAccept},
                   {"Accept-Language", kAcceptLanguage}};
    auto r = co_await webFetch(std::move(req), call);
    if (!r.ok()) throw base::Error("DuckDuckGo GET HTTP " + std::to_string(r.status));
    std::function<Json()> parse = [body = std::move(r.body), count, hosts] {
      return parseDuckDuckGoHtml(body, count, hosts);
    };
    co_return co_await base::offload(std::move(parse));
  } catch (const std::exception& e) {
    failed("GET", e);
  }
  // Reached only when the last attempt threw and the search was not aborted.
  co_return Json::array();
}

}  // namespace veltra::tools
