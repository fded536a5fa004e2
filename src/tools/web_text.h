// Text work of the web tools: noise removal from page text, the content type of a search result,
// shortening a text to a token budget, and the `<search_results>` block the model reads.
//
// Pure functions; any thread. Tokens are counted with the o200k_base encoder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace veltra::tools {

using base::Json;

// Budgets of the formatted block.
inline constexpr std::int64_t kSearchBlockTokenBudget = 8000;
inline constexpr std::int64_t kSearchResultTokenBudget = 1500;

// Tokens of a text with the o200k_base encoding (exact, whatever the encoder's warm-up state).
std::int64_t webTokenCount(std::string_view text);

// Runs of white space to one blank, trimmed.
std::string collapseWhitespace(std::string_view text);

// Drops navigation words, legal and sharing tails, ad markers, "related"/"next" lines, comment
// counters and decoration-only lines; collapses blank runs; trims.
std::string removeNoise(std::string_view text);

// "documentation", "news", "forum", "blog", "product", "reference", "article" or "unknown", from
// the result's URL and its content (else snippet).
std::string classifyContentType(std::string_view url, std::string_view text);

// Keeps the start of `text` within `maxTokens`: whole paragraphs, then the sentences of the first
// paragraph that does not fit (when it is longer than 50 tokens), then a blank line and "[...]".
std::string truncateToTokenBudget(std::string_view text, std::int64_t maxTokens);

// The `<search_results query="...">` block for `results` (items with title, url, snippet and
// optional content, publishedDate and contentType), within kSearchBlockTokenBudget.
std::string formatSearchResults(const std::string& query, const Json& results,
                                const std::optional<std::string>& answer);

}  // namespace veltra::tools
