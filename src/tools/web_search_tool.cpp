// `web_search`: the per-conversation cache, the model service's own search ("openrouter" mode),
// then the provider chain; results are classified and formatted into the block the model reads.
#include <nlohmann/json.hpp>

#include <cmath>

#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "engine/provider.h"
#include "tools/search_cache.h"
#include "tools/search_providers.h"
#include "tools/web_text.h"
#include "tools/web_tools.h"
#include "tools/web_tools_internal.h"

namespace veltra::tools {

namespace {

// Returned in place of results when every provider found nothing.
constexpr const char* kNoResultsWarning =
    "No results found. Try: (1) rephrasing your query, (2) using more specific or general terms, "
    "or (3) using read_webpage directly if you have a specific URL.";
constexpr const char* kOpenRouterSearchModel = "google/gemini-2.0-flash-001";
// The model service's search may take longer than one plain request, but never the whole budget.
constexpr std::int64_t kOpenRouterSearchMs = 15000;

// Treats zero, NaN and infinities as unset. A negative value passes through and is later clamped
// to 1 by searchResultCount.
std::optional<double> positiveNumber(const Json& obj, const char* key) {
  auto v = base::getNumber(obj, key);
  if (!v || !std::isfinite(*v) || *v == 0) return std::nullopt;
  return v;
}

// Produces "anon_" plus the current milliseconds and seven random base-36 characters. A new key is
// made on every call.
std::string anonymousSessionKey() {
  static const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string suffix;
  for (int i = 0; i < 7; ++i) suffix += digits[base::secureRandom(36)];
  return "anon_" + std::to_string(base::nowMs()) + "_" + suffix;
}

// An age of 4600 ms rounds to "5s ago". Entries are numbered from 1 and separated by blank lines,
// and each uses its snippet, falling back to its content.
std::string cachedResultsText(const Json& results, std::int64_t ageMs) {
  std::string out =
      "[Cached result from " + base::formatNumber(base::mathRound(ageMs / 1000.0)) + "s ago]\n\n";
  for (std::size_t i = 0; i < results.size(); ++i) {
    const Json& r = results[i];
    std::string body = base::getString(r, "snippet").value_or("");
    if (body.empty()) body = base::getString(r, "content").value_or("");
    if (i) out += "\n\n";
    out += std::to_string(i + 1) + ". " + base::getString(r, "title").value_or("") + "\n" +
           base::getString(r, "url").value_or("") + "\n" + body;
  }
  return out;
}

// Anything that is not an array gives an empty array, so callers can index the result without
// checking its type.
Json firstN(const Json& list, std::size_t n) {
  Json out = Json::array();
  if (!list.is_array()) return out;
  for (std::size_t i = 0; i < list.size() && i < n; ++i) out.push_back(list[i]);
  return out;
}

// The model service's web plugin; nothing when it failed (logged). The call's abort is thrown.
base::Task<std::optional<Json>> searchThroughModelService(std::string query, int count,
                                                          Json settings, std::string apiKey,
                                                          WebCall call) {
  engine::WebSearchChatOptions options;
  options.model = kOpenRouterSearchModel;
  engine::WebSearchOptions web;
  // Uses the "exa" engine unless the settings name another one, and adds the custom prompt only
  // when it is non-empty.
  web.engine = base::getString(settings, "engine").value_or("exa");
  web.maxResults = count;
  if (auto prompt = base::getString(settings, "customSearchPrompt"); prompt && !prompt->empty())
    web.searchPrompt = *prompt;
  options.webSearch = web;
  options.temperature = 0.3;
  options.maxTokens = 2048;
  Json messages = Json::array({Json{{"role", "user"}, {"content", query}}});
  engine::ProviderConfig config{apiKey};

  std::optional<Json> out;
  try {
    std::int64_t left = call.deadlineMs - steadyNowMs();
    std::function<base::Task<Json>(base::SignalPtr)> work =
        [config, messages, options](base::SignalPtr signal) mutable -> base::Task<Json> {
      options.signal = signal;
      co_return co_await engine::chatWithWebSearch(config, messages, options);
    };
    // Takes the lesser of the search's own cap and what is left of the call's budget.
    std::int64_t limit = std::min(kOpenRouterSearchMs, left);
    std::string timeoutMessage = "The model service's web search timed out";
    Json reply = co_await base::withTimeout(std::move(work), limit, timeoutMessage, call.signal);
    const Json& message = reply["message"];
    std::string text = base::getString(message, "content").value_or("");
    Json results = Json::array();
    if (message.contains("annotations") && message["annotations"].is_array()) {
      // Only url_citation annotations become results. One without a title is named by its
      // position, for example "Result 2", and its content fills both "content" and "snippet".
      for (auto& a : message["annotations"]) {
        if (!a.is_object() || !a.contains("url_citation") || !a["url_citation"].is_object())
          continue;
        const Json& c = a["url_citation"];
        std::string title = base::getString(c, "title").value_or("");
        if (title.empty()) title = "Result " + std::to_string(results.size() + 1);
        std::string content = base::getString(c, "content").value_or("");
        results.push_back(Json{{"title", title},
                               {"url", base::getString(c, "url").value_or("")},
                               {"content", content},
                               {"snippet", content}});
      }
    }
    out = Json{{"results", results}, {"text", text}};
  } catch (const std::exception& e) {
    // An abort must reach the caller. Any other failure is logged and gives nullopt, so web_search
    // goes on to the provider chain.
    if (call.signal && call.signal->aborted()) throw;
    base::logWarn(std::string("[WebSearch] The model service's search failed: ") + e.what());
  }
  co_return out;
}

std::string searchFailure(const std::string& error) {
  std::string text = "Search failed: " + error;
  auto lower = base::jsToLowerCase(error);
  // The network check comes first, so an error containing both "fetch" and "timeout" gets only the
  // connection hint.
  if (base::contains(lower, "network") || base::contains(lower, "fetch"))
    text += " Check your internet connection.";
  else if (base::contains(lower, "timeout"))
    text += " The search timed out. Try a simpler query.";
  return text;
}

}  // namespace

// Chooses the count from the arguments first, then from the settings for the current mode, and
// finally uses 3. The value is clamped to 1..10 and floored: 12.7 gives 10, 2.9 gives 2, and -4
// gives 1.
int searchResultCount(const Json& args, const std::string& mode, const Json& webSearchSettings,
                      const Json& openRouterWebSearch) {
  std::optional<double> m = positiveNumber(args, "maxResults");
  if (!m && mode == "openrouter") m = positiveNumber(openRouterWebSearch, "maxResults");
  if (!m && mode != "openrouter") m = positiveNumber(webSearchSettings, "defaultMaxResults");
  double v = m.value_or(3);
  v = std::floor(std::min(std::max(v, 1.0), 10.0));
  return static_cast<int>(v);
}

base::Task<ToolResult> executeWebSearch(Json args, ToolExecutionContext ctx) {
  const std::string name = "web_search";
  std::string query = base::jsTrim(base::getString(args, "query").value_or(""));
  // A blank query fails before the call's budget starts.
  if (query.empty()) co_return createErrorResult(name, "Search query is required");
  auto call = WebCall::start(ctx.signal);
  try {
    std::string mode = ctx.webSearchMode.value_or("custom");
    std::string session = ctx.sessionId.empty() ? anonymousSessionKey() : ctx.sessionId;
    const Json& settings = ctx.webSearchSettings;
    int m = searchResultCount(args, mode, settings, ctx.openRouterWebSearch);

    // A cached entry counts only if it holds at least m results. With 3 cached and m = 5, the
    // query is searched again.
    if (auto entry = findCachedSearch(session, query);
        entry && entry->results.size() >= static_cast<std::size_t>(m)) {
      Json results = firstN(entry->results, m);
      Json out = {{"query", query},
                  {"results", results},
                  {"resultCount", results.size()},
                  {"formatted", cachedResultsText(results, base::nowMs() - entry->timestamp)},
                  {"provider", entry->provider + " (cached)"}};
      if (entry->answer) out["answer"] = *entry->answer;
      out["cached"] = true;
      co_return createSuccessResult(name, out);
    }

    // Used only in "openrouter" mode with a non-empty key. If it finds nothing, the provider chain
    // runs on whatever budget is left.
    if (mode == "openrouter" && ctx.apiKey && !ctx.apiKey->empty()) {
      auto found =
          co_await searchThroughModelService(query, m, ctx.openRouterWebSearch, *ctx.apiKey, call);
      if (found) {
        Json results = (*found)["results"];
        std::string text = (*found)["text"].get<std::string>();
        cacheSearchResult(session, query, results, "openrouter", text);
        Json out = {{"query", query},    {"resultCount", results.size()}, {"results", results},
                    {"formatted", text}, {"provider", "openrouter"},      {"answer", text}};
        co_return createSuccessResult(name, out);
      }
    }

    std::string primary = base::getString(settings, "provider").value_or("");
    if (primary.empty()) primary = "duckduckgo";
    std::string fallback = base::getString(settings, "fallbackProvider").value_or("");
    if (fallback.empty()) fallback = "duckduckgo";
    // Keys are used only when "apiKeys" is an object; anything else gives an empty set.
    Json keys =
        settings.is_object() && settings.contains("apiKeys") && settings["apiKeys"].is_object()
            ? settings["apiKeys"]
            : Json::object();

    Json response = co_await runProviderChain(query, m, primary, fallback, keys, call);
    // Falls back to the primary name when the chain's reply does not say which provider answered.
    std::string provider = response.value("provider", primary);
    Json results = firstN(response["results"], m);
    std::optional<std::string> answer;
    if (auto a = base::getString(response, "answer"); a && !a->empty()) answer = *a;

    // An empty outcome is still a success, carrying a warning, and it is not cached.
    if (results.empty()) {
      Json out = {{"query", query},
                  {"resultCount", 0},
                  {"results", Json::array()},
                  {"provider", provider},
                  {"warning", kNoResultsWarning}};
      co_return createSuccessResult(name, out);
    }
    for (auto& r : results) {
      // Classification prefers the page content and falls back to the snippet when the content is
      // empty.
      std::string text = base::getString(r, "content").value_or("");
      if (text.empty()) text = base::getString(r, "snippet").value_or("");
      r["contentType"] = classifyContentType(base::getString(r, "url").value_or(""), text);
    }
    // Counting tokens of long page texts is CPU work: a worker does it.
    std::function<std::string()> format = [query, results, answer] {
      return formatSearchResults(query, results, answer);
    };
    std::string formatted = co_await base::offload(std::move(format));
    // Results are cached only after they have been classified and formatted, so a later cache hit
    // returns them with their contentType.
    cacheSearchResult(session, query, results, provider, answer);
    Json out = {{"query", query},
                {"resultCount", results.size()},
                {"results", results},
                {"formatted", formatted},
                {"provider", provider}};
    if (answer) out["answer"] = *answer;
    co_return createSuccessResult(name, out);
  } catch (const std::exception& e) {
    // An abort is rethrown so that the stop reaches the caller. Other failures become an error
    // result with a hint based on the error text.
    if (call.signal && call.signal->aborted()) throw;
    co_return createErrorResult(name, searchFailure(e.what()));
  }
}

}  // namespace veltra::tools
