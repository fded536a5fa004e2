// The per-conversation search cache: a new query that is the same as, or lexically close to, one
// searched in the same conversation within 5 minutes is answered from the cache instead of asking
// a provider again. Closeness: the same normalised words, or a cosine similarity of at least 0.85
// between hashed n-gram vectors.
//
// Module state, core loop only (the cache and the vector memo). Nothing is persisted.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace veltra::tools {

using base::Json;

inline constexpr std::int64_t kSearchCacheTtlMs = 300000;
inline constexpr std::size_t kSearchCacheEntriesPerSession = 20;
inline constexpr std::size_t kSearchCacheMaxSessions = 50;
inline constexpr std::size_t kSearchCacheSessionsAfterPrune = 40;
inline constexpr double kSearchCacheSimilarity = 0.85;
inline constexpr std::size_t kQueryVectorSize = 256;

using QueryVector = std::array<double, kQueryVectorSize>;

struct SearchCacheEntry {
  std::string query;
  std::string normalizedQuery;
  QueryVector embedding{};
  Json results;  // array of result items
  std::optional<std::string> answer;
  std::string provider;
  std::int64_t timestamp = 0;  // epoch ms (base::nowMs)
};

// Lower-case, trimmed, white space collapsed, words longer than 2 characters, sorted, joined.
std::string normalizeQuery(std::string_view query);
// The unit-length 256-bucket vector of 3-character windows (weight 1) and words longer than 2
// characters (weight 2), memoised per query text (at most 1000).
QueryVector queryVector(std::string_view query);
double cosineSimilarity(const QueryVector& a, const QueryVector& b);

// The closest fresh entry of the session, or nothing. A query whose normalised form is empty
// never matches (short queries such as "AI" and "Go" would otherwise all look the same).
std::optional<SearchCacheEntry> findCachedSearch(const std::string& sessionId,
                                                 const std::string& query);
void cacheSearchResult(const std::string& sessionId, const std::string& query, Json results,
                       const std::string& provider, std::optional<std::string> answer);
// Forgets a conversation's entries (the chat view calls it when the user switches away).
void clearConversationCache(const std::string& sessionId);
// Number of conversations with cached entries (diagnostics, tests).
std::size_t cachedSessionCount();
// Empties the cache and the vector memo. Tests only.
void resetSearchCacheForTesting();

}  // namespace veltra::tools
