/*
 * Runs a web search through one of several external services and maps each service's JSON to
 * shared items with title, url and snippet, plus content, publishedDate or score where given. Each
 * search function checks its key, builds a WebRequest, awaits webFetch with the caller's WebCall,
 * turns a failed status into a base::Error carrying the service's own message, then maps the body.
 * Some return a bare item array, others a full object with query, results, provider, resultCount
 * and perhaps answer or images; normalizeSearchResponse brings both to the object form.
 * runProviderChain tries primary, fallback and DuckDuckGo in turn through trySearch.
 */
#include "tools/search_providers.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/log.h"
#include "base/text.h"

namespace veltra::tools {

namespace {

// Yields an empty string whenever base::getString has no value, so callers test emptiness instead
// of presence.
std::string stringMember(const Json& obj, const char* key) {
  auto v = base::getString(obj, key);
  return v ? *v : std::string();
}

// Returns a reference to one static null value when obj is not an object or lacks key, so lookups
// chain on any input without throwing and the reference stays valid after the call.
const Json& member(const Json& obj, const char* key) {
  static const Json none;
  if (!obj.is_object()) return none;
  auto it = obj.find(key);
  return it == obj.end() ? none : *it;
}

// The static empty array makes range loops over an absent or non-array member run zero times.
const Json& arrayMember(const Json& obj, const char* key) {
  static const Json empty = Json::array();
  const Json& v = member(obj, key);
  return v.is_array() ? v : empty;
}

// The service's error text from a body that may or may not be JSON; `fallback` when it has none.
std::string errorFrom(const WebResponse& r, std::initializer_list<const char*> path,
                      const std::string& fallback) {
  // Each step goes through member, so a non-object, missing key or null ends the walk with
  // fallback, and the final value counts only as a non-empty string. A body
  // {"error":{"message":"bad key"}} with path error, message yields "bad key"; a non-JSON body
  // yields fallback.
  auto body = base::jsonParse(r.body);
  if (!body) return fallback;
  const Json* at = &*body;
  for (const char* key : path) {
    at = &member(*at, key);
    if (at->is_null()) return fallback;
  }
  if (at->is_string() && !at->get<std::string>().empty()) return at->get<std::string>();
  return fallback;
}

// ("Bing API", 401) gives "Bing API HTTP 401".
std::string statusFallback(const char* label, int status) {
  return std::string(label) + " HTTP " + std::to_string(status);
}

// Called only after a successful status, so a malformed success body surfaces as an error instead
// of empty results.
Json parseBody(const WebResponse& r) {
  auto body = base::jsonParse(r.body);
  if (!body) throw base::Error("The search service answered with something other than JSON");
  return *body;
}

// The first pair is joined with '?' and the rest with '&', so base and path must carry no query
// string. Only values are encoded; keys go in as written.
std::string withQuery(const std::string& base, const std::string& path,
                      const std::vector<std::pair<std::string, std::string>>& query) {
  std::string url = base + path;
  char sep = '?';
  for (auto& [k, v] : query) {
    url += sep + k + "=" + encodeURIComponent(v);
    sep = '&';
  }
  return url;
}

// ---------------------------------------------------------------------------------------------

base::Task<Json> searchDuckDuckGoProvider(std::string query, int count, SearchProviderConfig,
                                          WebCall call) {
  // The configuration is ignored, since this provider needs no key.
  co_return co_await searchDuckDuckGo(std::move(query), count, std::move(call));
}

base::Task<Json> searchGoogle(std::string query, int count, SearchProviderConfig config,
                              WebCall call) {
  // Both values are checked before any request; trySearch catches this like any other failure.
  if (config.apiKey.empty() || config.googleSearchEngineId.empty())
    throw base::Error("Google Search requires API key and Search Engine ID");
  WebRequest req;
  req.service = "Google Custom Search";
  // count is capped at 10 here, at 50 for Bing, 100 for Serper, 20 for Tavily and Brave and 500
  // for FireCrawl.
  req.url = withQuery(webServiceConfig().google, "/customsearch/v1",
                      {{"key", config.apiKey},
                       {"cx", config.googleSearchEngineId},
                       {"q", query},
                       {"num", std::to_string(std::min(count, 10))}});
  auto r = co_await webFetch(std::move(req), std::move(call));
  if (!r.ok())
    throw base::Error(errorFrom(r, {"error", "message"}, statusFallback("Google API", r.status)));
  // Returns a bare array with no query or provider; normalizeSearchResponse wraps it later.
  Json data = parseBody(r);
  Json items = Json::array();
  for (auto& it : arrayMember(data, "items"))
    items.push_back(Json{
        {"title", stringMember(it, "title")}, {"url", stringMember(it, "link")}, {"snippet", stringMember(it, "snippet")}});
  co_return items;
}

base::Task<Json> searchBing(std::string query, int count, SearchProviderConfig config,
                            WebCall call) {
  if (config.apiKey.empty()) throw base::Error("Bing Search requires an API key");
  WebRequest req;
  req.service = "Bing Web Search";
  req.url = withQuery(webServiceConfig().bing, "/v7.0/search",
                      {{"q", query}, {"count", std::to_string(std::min(count, 50))}});
  // The key travels in a header here, whereas Google's goes in the query string.
  req.headers = {{"Ocp-Apim-Subscription-Key", config.apiKey}};
  auto r = co_await webFetch(std::move(req), std::move(call));
  if (!r.ok())
    throw base::Error(errorFrom(r, {"error", "message"}, statusFallback("Bing API", r.status)));
  Json data = parseBody(r);
  Json items = Json::array();
  // Results sit under webPages then value; either level missing gives no items.
  for (auto& it : arrayMember(member(data, "webPages"), "value"))
    items.push_back(
        Json{{"title", stringMember(it, "name")}, {"url", stringMember(it, "url")}, {"snippet", stringMember(it, "snippet")}});
  co_return items;
}

base::Task<Json> searchSerper(std::string query, int count, SearchProviderConfig config,
                              WebCall call) {
  if (config.apiKey.empty()) throw base::Error("Serper requires an API key");
  WebRequest req;
  req.service = "Serper";
  req.method = "POST";
  req.url = webServiceConfig().serper + "/search";
  req.headers = {{"X-API-KEY", config.apiKey}, {"Content-Type", "application/json"}};
  // Sent as a POST with a JSON body, so num is a JSON number rather than URL text.
  req.body = base::jsonStringify(Json{{"q", query}, {"num", std::min(count, 100)}});
  auto r = co_await webFetch(std::move(req), std::move(call));
  if (!r.ok()) throw base::Error(errorFrom(r, {"message"}, statusFallback("Serper API", r.status)));
  Json data = parseBody(r);
  Json items = Json::array();
  for (auto& it : arrayMember(data, "organic")) {
    // Only a snippet is read, so content repeats it.
    Json item = {{"title", stringMember(it, "title")},
                 {"url", stringMember(it, "link")},
                 {"snippet", stringMember(it, "snippet")},
                 {"content", stringMember(it, "snippet")}};
    if (auto d = base::getString(it, "date")) item["publishedDate"] = *d;
    items.push_back(item);
  }
  Json out = {
      {"query", query}, {"results", items}, {"provider", "serper"}, {"resultCount", items.size()}};
  // The answer falls back from answerBox.answer to answerBox.snippet to knowledgeGraph.description
  // and is left out when all three are empty.
  const Json& box = member(data, "answerBox");
  std::string answer = stringMember(box, "answer");
  if (answer.empty()) answer = stringMember(box, "snippet");
  if (answer.empty()) answer = stringMember(member(data, "knowledgeGraph"), "description");
  if (!answer.empty()) out["answer"] = answer;
  co_return out;
}

base::Task<Json> searchTavily(std::string query, int count, SearchProviderConfig config,
                              WebCall call) {
  if (config.apiKey.empty()) throw base::Error("Tavily requires an API key");
  WebRequest req;
  req.service = "Tavily";
  req.method = "POST";
  req.url = webServiceConfig().tavily + "/search";
  req.headers = {{"Content-Type", "application/json"}};
  // The key goes in the JSON body; searchDepth is passed through from the configuration unchanged.
  req.body = base::jsonStringify(Json{{"api_key", config.apiKey},
                                      {"query", query},
                                      {"max_results", std::min(count, 20)},
                                      {"search_depth", config.searchDepth},
                                      {"include_answer", true},
                                      {"include_raw_content", false}});
  auto r = co_await webFetch(std::move(req), std::move(call));
  if (!r.ok()) {
    // The service puts its text in `detail`, itself a text or { error }.
    auto message = errorFrom(r, {"detail"}, "");
    if (message.empty())
      message = errorFrom(r, {"detail", "error"}, statusFallback("Tavily API", r.status));
    throw base::Error(message);
  }
  Json data = parseBody(r);
  Json items = Json::array();
  for (auto& it : arrayMember(data, "results")) {
    // raw_content is preferred when present and non-empty; otherwise content is used, which is
    // also the snippet.
    std::string content = stringMember(it, "raw_content");
    if (content.empty()) content = stringMember(it, "content");
    Json item = {{"title", stringMember(it, "title")},
                 {"url", stringMember(it, "url")},
                 {"snippet", stringMember(it, "content")},
                 {"content", content}};
    // score is copied only when base::getNumber finds a number.
    if (auto s = base::getNumber(it, "score")) item["score"] = *s;
    if (auto d = base::getString(it, "published_date")) item["publishedDate"] = *d;
    items.push_back(item);
  }
  Json out = {
      {"query", query}, {"results", items}, {"provider", "tavily"}, {"resultCount", items.size()}};
  if (auto a = base::getString(data, "answer"); a && !a->empty()) out["answer"] = *a;
  // member confirms images exists before data["images"] is read, so the index adds no key; the
  // array is copied as received.
  if (member(data, "images").is_array()) out["images"] = data["images"];
  co_return out;
}

base::Task<Json> searchFirecrawl(std::string query, int count, SearchProviderConfig config,
                                 WebCall call) {
  if (config.apiKey.empty()) throw base::Error("FireCrawl requires an API key");
  WebRequest req;
  req.service = "FireCrawl";
  req.method = "POST";
  req.url = webServiceConfig().firecrawl + "/v1/search";
  req.headers = {{"Authorization", "Bearer " + config.apiKey},
                 {"Content-Type", "application/json"}};
  Json body = {{"query", query}, {"limit", std::min(count, 500)}};
  // With includeContent the body asks for markdown; an item's markdown field, when present,
  // becomes its content.
  if (config.includeContent) body["scrapeOptions"] = Json{{"formats", Json::array({"markdown"})}};
  req.body = base::jsonStringify(body);
  auto r = co_await webFetch(std::move(req), std::move(call));
  if (!r.ok()) {
    // The error text may sit at error or at message; an empty first lookup falls through to the
    // second, then to the status text.
    auto message = errorFrom(r, {"error"}, "");
    if (message.empty())
      message = errorFrom(r, {"message"}, statusFallback("FireCrawl API", r.status));
    throw base::Error(message);
  }
  Json data = parseBody(r);
  // A body reporting success false fails despite the good status; a missing success field counts
  // as success.
  if (auto ok = base::getBool(data, "success"); ok && !*ok) {
    auto e = stringMember(data, "error");
    throw base::Error(e.empty() ? "FireCrawl search failed" : e);
  }
  Json items = Json::array();
  Json images = Json::array();
  const Json& d = member(data, "data");
  // data is either an array of pages or an object grouping web, news and images; any other shape
  // gives no items.
  if (d.is_array()) {
    for (auto& it : d) {
      const Json& meta = member(it, "metadata");
      std::string title = stringMember(it, "title");
      // Title falls back to metadata.title, then to the url, so an item has a label whenever it
      // has a url.
      if (title.empty()) title = stringMember(meta, "title");
      if (title.empty()) title = stringMember(it, "url");
      std::string description = stringMember(it, "description");
      if (description.empty()) description = stringMember(meta, "description");
      Json item = {{"title", title}, {"url", stringMember(it, "url")}, {"snippet", description}};
      if (auto md = base::getString(it, "markdown")) item["content"] = *md;
      items.push_back(item);
    }
  } else if (d.is_object()) {
    for (auto& it : arrayMember(d, "web")) {
      std::string title = stringMember(it, "title");
      if (title.empty()) title = stringMember(it, "url");
      items.push_back(Json{{"title", title},
                           {"url", stringMember(it, "url")},
                           {"snippet", stringMember(it, "description")},
                           {"content", stringMember(it, "description")}});
    }
    for (auto& it : arrayMember(d, "news")) {
      Json item = {
          {"title", stringMember(it, "title")}, {"url", stringMember(it, "url")}, {"snippet", stringMember(it, "snippet")}};
      if (auto date = base::getString(it, "date")) item["publishedDate"] = *date;
      items.push_back(item);
    }
    // Images are gathered only from the object shape.
    for (auto& it : arrayMember(d, "images"))
      images.push_back(Json{{"url", stringMember(it, "imageUrl")}, {"description", stringMember(it, "title")}});
  }
  Json kept = Json::array();
  // Only the first count items are kept, yet resultCount reports all of them: 7 items with count 5
  // give 5 results and resultCount 7.
  for (std::size_t i = 0; i < items.size() && i < static_cast<std::size_t>(count); ++i)
    kept.push_back(items[i]);
  Json out = {{"query", query},
              {"results", kept},
              {"provider", "firecrawl"},
              {"resultCount", items.size()}};
  if (!images.empty()) out["images"] = images;
  co_return out;
}

// The parts of Brave's answer: summary, infobox, FAQs, discussions, news, videos.
std::string braveAnswer(const Json& data) {
  std::vector<std::string> parts;
  const Json& summarizer = member(data, "summarizer");
  std::string summary = stringMember(summarizer, "text");
  if (summary.empty()) summary = stringMember(summarizer, "summary");
  if (!summary.empty()) parts.push_back("**Summary:** " + summary);

  const Json& infoboxRoot = member(data, "infobox");
  const Json* infobox = &infoboxRoot;
  // When infobox has a non-empty results array its first element is read; otherwise the infobox
  // itself is.
  if (!arrayMember(infoboxRoot, "results").empty()) infobox = &arrayMember(infoboxRoot, "results")[0];
  // A card without a title is left out entirely, whatever else it holds.
  if (infobox->is_object() && !stringMember(*infobox, "title").empty()) {
    std::string text = "**" + stringMember(*infobox, "title") + "**";
    if (auto d = stringMember(*infobox, "description"); !d.empty()) text += "\n" + d;
    if (auto d = stringMember(*infobox, "long_desc"); !d.empty()) text += "\n" + d;
    std::string rows;
    // Only rows whose first two cells are strings become "- label: value" lines; other rows are
    // skipped.
    for (auto& row : arrayMember(*infobox, "attributes"))
      if (row.is_array() && row.size() >= 2 && row[0].is_string() && row[1].is_string())
        rows += "\n- " + row[0].get<std::string>() + ": " + row[1].get<std::string>();
    if (!rows.empty()) text += "\n" + rows;
    parts.push_back(base::jsTrim(text));
  }

  // Adds one part per non-empty section: the heading, then up to max lines, the first after a
  // newline and the rest after sep. Two FAQs give "**FAQs:**\n<first>\n\n<second>".
  auto section = [&](const char* key, const char* heading, std::size_t max, const char* sep,
                     const std::function<std::string(const Json&)>& line) {
    const Json& results = arrayMember(member(data, key), "results");
    if (results.empty()) return;
    std::string text = heading;
    for (std::size_t i = 0; i < results.size() && i < max; ++i)
      text += (i ? sep : "\n") + line(results[i]);
    parts.push_back(text);
  };
  section("faq", "**FAQs:**", 3, "\n\n", [](const Json& f) {
    return "**Q: " + stringMember(f, "question") + "**\nA: " + stringMember(f, "answer");
  });
  section("discussions", "**Discussions:**", 2, "\n", [](const Json& d) {
    return "- **" + stringMember(d, "title") + "**: " + stringMember(d, "description") + " (" + stringMember(d, "url") + ")";
  });
  section("news", "**Recent News:**", 3, "\n", [](const Json& n) {
    std::string age = stringMember(n, "age");
    return "- **" + stringMember(n, "title") + "** (" + (age.empty() ? "recent" : age) +
           "): " + stringMember(n, "description");
  });
  section("videos", "**Videos:**", 2, "\n", [](const Json& v) {
    return "- **" + stringMember(v, "title") + "**: " + stringMember(v, "description") + " (" + stringMember(v, "url") + ")";
  });

  std::string out;
  for (auto& p : parts) {
    // Parts are separated by a rule line; with no parts the answer is empty and searchBrave leaves
    // it out.
    if (!out.empty()) out += "\n\n---\n\n";
    out += p;
  }
  return out;
}

base::Task<Json> searchBrave(std::string query, int count, SearchProviderConfig config,
                             WebCall call) {
  if (config.apiKey.empty()) throw base::Error("Brave Search requires an API key");
  WebRequest req;
  req.service = "Brave Search";
  // count is capped at 20; the other flags are sent as the literal text true or false.
  req.url = withQuery(webServiceConfig().brave, "/res/v1/web/search",
                      {{"q", query},
                       {"count", std::to_string(std::min(count, 20))},
                       {"extra_snippets", "true"},
                       {"summary", "true"},
                       {"text_decorations", "false"}});
  req.headers = {{"X-Subscription-Token", config.apiKey}, {"Accept", "application/json"}};
  auto r = co_await webFetch(std::move(req), std::move(call));
  if (!r.ok()) throw base::Error(errorFrom(r, {"message"}, statusFallback("Brave API", r.status)));
  Json data = parseBody(r);
  Json items = Json::array();
  for (auto& it : arrayMember(member(data, "web"), "results")) {
    std::string description = stringMember(it, "description");
    // content builds on the description with extra excerpts and related links, each block added
    // only when it has entries; snippet stays the plain description.
    std::string content = description;
    std::vector<std::string> extras;
    for (auto& e : arrayMember(it, "extra_snippets"))
      if (e.is_string()) extras.push_back(e.get<std::string>());
    if (!extras.empty()) {
      content += "\n\n**Additional excerpts:**";
      for (auto& e : extras) content += "\n\n" + e;
    }
    const Json& buttons = arrayMember(member(it, "deep_results"), "buttons");
    if (!buttons.empty()) {
      content += "\n\n**Related links:**";
      for (auto& b : buttons) content += "\n- " + stringMember(b, "title") + ": " + stringMember(b, "url");
    }
    Json item = {{"title", stringMember(it, "title")},
                 {"url", stringMember(it, "url")},
                 {"snippet", description},
                 {"content", content}};
    // age is stored as publishedDate as received.
    if (auto age = base::getString(it, "age")) item["publishedDate"] = *age;
    items.push_back(item);
  }
  Json out = {
      {"query", query}, {"results", items}, {"provider", "brave"}, {"resultCount", items.size()}};
  if (auto answer = braveAnswer(data); !answer.empty()) out["answer"] = answer;
  co_return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

SearchProviderConfig getProviderConfig(const std::string& type, const Json& keys) {
  // apiKey is read from keys under the provider's type: keys {"brave": "k"} with type brave gives
  // "k". Other fields keep their defaults.
  SearchProviderConfig c;
  c.type = type;
  c.apiKey = stringMember(keys, type.c_str());
  if (type == "google") c.googleSearchEngineId = stringMember(keys, "googleSearchEngineId");
  return c;
}

const std::vector<SearchProvider>& searchProviders() {
  // Built once; getProvider hands out pointers into this vector, valid for the rest of the
  // program. The third field marks whether a key is required, false only for duckduckgo.
  static const std::vector<SearchProvider> providers = {
      {"duckduckgo", "DuckDuckGo", false,
       "Free search with no API key required. Uses HTML scraping.", searchDuckDuckGoProvider},
      {"google", "Google Custom Search", true, "Official Google Search API. 100 free queries/day.",
       searchGoogle},
      {"bing", "Bing Web Search", true, "Microsoft Bing Search API. 1000 free transactions/month.",
       searchBing},
      {"serper", "Serper", true, "Fast Google Search API. 2500 free queries to start.",
       searchSerper},
      {"tavily", "Tavily", true, "AI-optimized search API built for LLMs. 1000 free queries/month.",
       searchTavily},
      {"firecrawl", "FireCrawl", true, "Web scraping and search API. 500 free credits to start.",
       searchFirecrawl},
      {"brave", "Brave Search", true, "Privacy-focused search API. 2000 free queries/month.",
       searchBrave},
  };
  return providers;
}

const SearchProvider* getProvider(const std::string& type) {
  // A linear scan; nullptr for an unknown type.
  for (auto& p : searchProviders())
    if (p.type == type) return &p;
  return nullptr;
}

Json searchProviderInfo() {
  // An entry is "freemium" and carries keyUrl when a key page is given, and "free" without keyUrl
  // otherwise.
  auto entry = [](const char* type, const char* name, const char* description, const char* keyUrl) {
    Json e = {{"type", type},
              {"name", name},
              {"description", description},
              {"tier", keyUrl ? "freemium" : "free"}};
    if (keyUrl) e["keyUrl"] = keyUrl;
    return e;
  };
  Json google = entry("google", "Google Custom Search", "Official Google API, 100 free/day",
                      "https://developers.google.com/custom-search/v1/overview");
  // Google alone needs a second value, so its entry names the keys field, googleSearchEngineId,
  // that getProviderConfig reads.
  google["extraField"] = Json{{"key", "googleSearchEngineId"},
                              {"label", "Search Engine ID"},
                              {"placeholder", "Your CSE ID"}};
  // This display order differs from the order of searchProviders.
  return Json::array({
      entry("duckduckgo", "DuckDuckGo", "Free search, no API key required", nullptr),
      entry("brave", "Brave Search", "Privacy-focused, 2000 free queries/month",
            "https://brave.com/search/api/"),
      entry("serper", "Serper", "Fast Google results, 2500 free queries",
            "https://serper.dev/api-key"),
      entry("tavily", "Tavily", "AI-optimized search, 1000 free/month", "https://app.tavily.com/"),
      entry("firecrawl", "FireCrawl", "Search + scraping, 500 free credits",
            "https://www.firecrawl.dev/app/api-keys"),
      google,
      entry("bing", "Bing Web Search", "Microsoft API, 1000 free/month",
            "https://www.microsoft.com/en-us/bing/apis/bing-web-search-api"),
  });
}

Json normalizeSearchResponse(Json raw, const std::string& providerType) {
  // An object already holding provider and resultCount is taken as normalised and returned
  // unchanged.
  if (raw.is_object() && raw.contains("provider") && raw.contains("resultCount")) return raw;
  // A bare array becomes the results with an empty query; any other value, null or an object
  // without those fields, gives zero results.
  Json results = raw.is_array() ? std::move(raw) : Json::array();
  auto n = results.size();
  return Json{{"query", ""},
              {"results", std::move(results)},
              {"provider", providerType},
              {"resultCount", n}};
}

namespace {

bool hasResults(const std::optional<Json>& r) {
  // True only when results is a non-empty array.
  return r && r->contains("results") && (*r)["results"].is_array() && !(*r)["results"].empty();
}

// One provider's search, normalised; nothing when it failed (logged). The call's abort is thrown.
base::Task<std::optional<Json>> trySearch(const SearchProvider& provider, const std::string& query,
                                          int count, const Json& keys, WebCall call,
                                          const char* role) {
  std::optional<Json> out;
  try {
    auto config = getProviderConfig(provider.type, keys);
    // A missing key fails before any request and is logged like a service error.
    if (provider.requiresApiKey && config.apiKey.empty())
      throw base::Error(provider.name + " requires an API key");
    auto raw = co_await provider.search(query, count, config, call);
    out = normalizeSearchResponse(std::move(raw), provider.type);
  } catch (const std::exception& e) {
    // A cancelled call rethrows so runProviderChain stops instead of trying the next provider;
    // every other failure is logged with role and yields nothing.
    if (call.signal && call.signal->aborted()) throw;
    base::logWarn(std::string("[WebSearch] ") + role + " provider " + provider.type +
                  " failed: " + e.what());
  }
  co_return out;
}

}  // namespace

base::Task<Json> runProviderChain(std::string query, int count, std::string primary,
                                  std::string fallback, Json keys, WebCall call) {
  std::optional<Json> response;
  // reported names the provider credited in the final response; it stays primary unless a later
  // try returns a response.
  std::string reported = primary;
  if (const SearchProvider* p = getProvider(primary)) {
    response = co_await trySearch(*p, query, count, keys, call, "Primary");
  } else {
    base::logWarn("[WebSearch] Primary provider failed: Unknown provider: " + primary);
  }
  if (response) reported = primary;

  // The fallback runs only when the primary gave no results, differs from it, exists and has a key
  // if it needs one; a fallback lacking its key is skipped without a log line.
  if (!hasResults(response) && fallback != primary) {
    const SearchProvider* f = getProvider(fallback);
    if (f && (!f->requiresApiKey || !getProviderConfig(fallback, keys).apiKey.empty())) {
      auto r = co_await trySearch(*f, query, count, keys, call, "Fallback");
      // A fallback response replaces the primary's even when it has no results itself.
      if (r) {
        response = std::move(r);
        reported = fallback;
      }
    }
  }

  // DuckDuckGo is tried last only when neither earlier choice was it, so it never runs twice.
  if (!hasResults(response) && primary != "duckduckgo" && fallback != "duckduckgo") {
    // searchProviders always contains duckduckgo, so this pointer is non-null.
    auto r =
        co_await trySearch(*getProvider("duckduckgo"), query, count, keys, call, "Last-resort");
    if (r) {
      response = std::move(r);
      reported = "duckduckgo";
    }
  }

  // Reached only when no attempt returned anything; reported is then still primary. When brave
  // gives no results, tavily fails and duckduckgo returns 4 items, the answer names duckduckgo.
  if (!response)
    co_return Json{
        {"query", query}, {"results", Json::array()}, {"provider", reported}, {"resultCount", 0}};
  (*response)["provider"] = reported;
  // Overwrites any provider the service's own object named, so the field always matches the
  // chain's choice.
  co_return *response;
}

}  // namespace veltra::tools
