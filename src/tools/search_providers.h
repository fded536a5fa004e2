// The web search providers (DuckDuckGo's pages, Google Custom Search, Bing, Serper, Tavily,
// FireCrawl, Brave), the normalisation of their answers, and the provider chain: primary, then
// fallback, then DuckDuckGo as the last resort.
//
// Result items and responses are JSON records: an item has `title`, `url`, `snippet` and optional
// `content`, `score`, `publishedDate`; a response has `query`, `results`, `provider`,
// `resultCount` and optional `answer` and `images`.
//
// Core loop only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/runtime.h"
#include "tools/web_http.h"

namespace veltra::tools {

using base::Json;

struct SearchProviderConfig {
  std::string type;
  bool includeContent = true;
  bool includeAnswer = false;
  std::string searchDepth = "advanced";
  std::string apiKey;
  std::string googleSearchEngineId;
};

// `keys` is the `apiKeys` map of the web search settings (provider type to key; Google's engine
// id under "googleSearchEngineId").
SearchProviderConfig getProviderConfig(const std::string& type, const Json& keys);

// A provider's search: a list of items or a whole response. Throws with the service's message.
using SearchFn = std::function<base::Task<Json>(std::string query, int count,
                                                SearchProviderConfig config, WebCall call)>;

struct SearchProvider {
  std::string type;
  std::string name;
  bool requiresApiKey = true;
  std::string description;
  SearchFn search;
};

// Keyed by type, in the order of the table: duckduckgo, google, bing, serper, tavily, firecrawl,
// brave.
const std::vector<SearchProvider>& searchProviders();
const SearchProvider* getProvider(const std::string& type);
// The list the web settings view shows: { type, name, description, tier, keyUrl?, extraField? }.
Json searchProviderInfo();

// A raw value that already has `provider` and `resultCount` is kept; a list of items becomes
// { query "", results, provider, resultCount }.
Json normalizeSearchResponse(Json raw, const std::string& providerType);

// Primary, then the fallback when the primary gave nothing, then DuckDuckGo when neither of them
// is DuckDuckGo. Provider failures are logged, never thrown; an abort of the call's signal is
// thrown. Returns a normalised response (`query` not yet set).
base::Task<Json> runProviderChain(std::string query, int count, std::string primary,
                                  std::string fallback, Json keys, WebCall call);

// DuckDuckGo: the HTML form by POST, then the lite page, then the HTML page by GET. Never fails
// (an empty list when nothing worked), except for an abort of the call's signal.
base::Task<Json> searchDuckDuckGo(std::string query, int count, WebCall call);

// Page parsers of DuckDuckGo (pure; `engineHosts` are the hosts whose links are the engine's own).
Json parseDuckDuckGoHtml(const std::string& html, int count,
                         const std::vector<std::string>& engineHosts);
Json parseDuckDuckGoLite(const std::string& html, int count,
                         const std::vector<std::string>& engineHosts);
// The real target of a result link: the decoded "uddg=" parameter, else the link itself when it
// starts with "http" and is not on the engine's hosts; else nothing.
std::optional<std::string> decodeResultLink(const std::string& href,
                                            const std::vector<std::string>& engineHosts);

}  // namespace veltra::tools
