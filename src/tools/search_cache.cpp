/*
 * Keeps recent search results per conversation in process memory and answers a new query from them
 * when its normalised words equal a cached entry's or its hashed vector is close enough.
 * cacheSearchResult stores each entry with both keys and prunes expired entries, excess entries
 * and, when too many conversations exist, the least recently active ones. findCachedSearch
 * compares a query against the same two keys. queryVector memoises vectors in a shared table so a
 * repeated query skips rehashing. All state lives in two function-local statics that
 * resetSearchCacheForTesting empties.
 */
#include "tools/search_cache.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <unordered_map>
#include <vector>

#include "base/regex.h"
#include "base/runtime.h"
#include "base/text.h"

namespace veltra::tools {

namespace {

// When the memo holds 1000 vectors, the 100 oldest by insertion are dropped before the next one is
// added.
constexpr std::size_t kVectorMemoMax = 1000;
constexpr std::size_t kVectorMemoDrop = 100;

// Splits on runs of white space and discards the empty pieces that leading or trailing space
// yields.
std::vector<std::string> words(const std::string& text) {
  static const base::Regex ws(R"(\s+)");
  std::vector<std::string> out;
  for (auto& w : ws.split(text))
    if (!w.empty()) out.push_back(w);
  return out;
}

// JavaScript's `h = (h << 5) - h + charCode` over UTF-16 units, wrapped to a signed 32-bit value;
// the bucket is |h| mod 256.
std::size_t bucketOf(std::u16string_view s) {
  // Multiplying as unsigned 32-bit wraps without signed overflow; for example "ai" gives 97*31+105
  // = 3112, and 3112 % 256 = 40.
  std::int32_t h = 0;
  for (char16_t c : s)
    h = static_cast<std::int32_t>(static_cast<std::uint32_t>(h) * 31u +
                                  static_cast<std::uint32_t>(c));
  // Widening to 64 bits before llabs lets the most negative 32-bit hash become positive instead of
  // overflowing.
  std::int64_t a = std::llabs(static_cast<std::int64_t>(h));
  return static_cast<std::size_t>(a % static_cast<std::int64_t>(kQueryVectorSize));
}

// vectors and order always hold the same keys; order decides eviction and is not refreshed on a
// hit, so eviction is first in, first out.
struct VectorMemo {
  std::unordered_map<std::string, QueryVector> vectors;
  std::deque<std::string> order;  // insertion order, oldest first
};
VectorMemo& memo() {
  static VectorMemo m;
  return m;
}

// Conversation id to its entries, oldest first, since entries are only appended at the end and
// removed from the front or by age.
std::map<std::string, std::vector<SearchCacheEntry>>& sessions() {
  static std::map<std::string, std::vector<SearchCacheEntry>> s;
  return s;
}

}  // namespace

std::string normalizeQuery(std::string_view query) {
  auto lower = base::jsTrim(base::jsToLowerCase(query));
  std::vector<std::u16string> kept;
  // Length counts UTF-16 units, so a two-letter word is dropped even when it takes more bytes in
  // UTF-8.
  for (auto& w : words(lower))
    if (base::utf16Length(w) > 2) kept.push_back(base::toUtf16(w));
  std::sort(kept.begin(), kept.end());  // JavaScript's sort: by UTF-16 units
  std::string out;
  for (auto& w : kept) {
    if (!out.empty()) out += ' ';
    out += base::fromUtf16(w);
  }
  return out;
}

QueryVector queryVector(std::string_view query) {
  auto& m = memo();
  std::string key(query);
  // The memo key is the raw query, so "AI" and "ai" are memoised separately though they hash
  // alike.
  if (auto it = m.vectors.find(key); it != m.vectors.end()) return it->second;

  QueryVector v{};
  auto text = base::jsTrim(base::jsToLowerCase(query));
  auto units = base::toUtf16(text);
  // Windows slide over UTF-16 units of the trimmed, lower-cased text, spaces included; a text
  // under 3 units has none.
  for (std::size_t i = 0; i + 3 <= units.size(); ++i)
    v[bucketOf(std::u16string_view(units).substr(i, 3))] += 1;
  for (auto& w : words(text)) {
    // For "abc" the one window and the word land in one bucket, giving 3 before normalising and
    // 1.0 after.
    auto wu = base::toUtf16(w);
    if (wu.size() > 2) v[bucketOf(wu)] += 2;
  }
  double norm = 0;
  for (double x : v) norm += x * x;
  norm = std::sqrt(norm);
  // A query with no window and no long word stays all zero.
  if (norm > 0)
    for (double& x : v) x /= norm;

  if (m.vectors.size() >= kVectorMemoMax) {
    for (std::size_t i = 0; i < kVectorMemoDrop && !m.order.empty(); ++i) {
      m.vectors.erase(m.order.front());
      m.order.pop_front();
    }
  }
  m.vectors.emplace(key, v);
  m.order.push_back(key);
  return v;
}

double cosineSimilarity(const QueryVector& a, const QueryVector& b) {
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < kQueryVectorSize; ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  // Guards the division; an all-zero vector never matches anything, itself included.
  if (na == 0 || nb == 0) return 0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

std::optional<SearchCacheEntry> findCachedSearch(const std::string& sessionId,
                                                 const std::string& query) {
  auto it = sessions().find(sessionId);
  // An unknown conversation misses without hashing the query.
  if (it == sessions().end()) return std::nullopt;
  auto normalized = normalizeQuery(query);
  if (normalized.empty()) return std::nullopt;
  auto now = base::nowMs();
  auto vector = queryVector(query);
  const SearchCacheEntry* best = nullptr;
  double bestScore = kSearchCacheSimilarity;
  bool found = false;
  for (auto& e : it->second) {
    // Expired entries are skipped here but only removed by cacheSearchResult; an entry exactly
    // 300000 ms old still counts as fresh.
    if (now - e.timestamp > kSearchCacheTtlMs || e.normalizedQuery.empty()) continue;
    // An exact normalised match returns at once, even if a later entry would score higher.
    if (e.normalizedQuery == normalized) return e;
    double score = cosineSimilarity(vector, e.embedding);
    // Strict > keeps the earliest of equally scored entries.
    if (score >= kSearchCacheSimilarity && (!found || score > bestScore)) {
      best = &e;
      bestScore = score;
      found = true;
    }
  }
  if (best) return *best;
  return std::nullopt;
}

void cacheSearchResult(const std::string& sessionId, const std::string& query, Json results,
                       const std::string& provider, std::optional<std::string> answer) {
  auto& all = sessions();
  auto now = base::nowMs();
  // Pruning runs only for a new conversation when more than 50 already exist; it drops the least
  // recently active until 40 remain, so the new one makes 41.
  if (!all.count(sessionId) && all.size() > kSearchCacheMaxSessions) {
    // Drop the conversations whose newest entry is oldest.
    std::vector<std::pair<std::int64_t, std::string>> byNewest;
    for (auto& [id, entries] : all) {
      std::int64_t newest = std::numeric_limits<std::int64_t>::min();
      for (auto& e : entries) newest = std::max(newest, e.timestamp);
      byNewest.emplace_back(newest, id);
    }
    // Pairs sort by newest timestamp, then by id, so conversations with equal timestamps go in id
    // order.
    std::sort(byNewest.begin(), byNewest.end());
    for (std::size_t i = 0; all.size() > kSearchCacheSessionsAfterPrune && i < byNewest.size(); ++i)
      all.erase(byNewest[i].second);
  }
  auto& entries = all[sessionId];
  // Only this conversation's expired entries are removed; others keep theirs until pruned or
  // cleared.
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [&](const SearchCacheEntry& e) {
                                 return now - e.timestamp > kSearchCacheTtlMs;
                               }),
                entries.end());
  // Entries are not merged: caching the same query twice stores two entries, and a query that
  // normalises to empty is still stored though lookups skip it.
  SearchCacheEntry e;
  e.query = query;
  e.normalizedQuery = normalizeQuery(query);
  e.embedding = queryVector(query);
  e.results = std::move(results);
  e.answer = std::move(answer);
  e.provider = provider;
  e.timestamp = now;
  entries.push_back(std::move(e));
  // Only the 20 newest survive; with 21 the single oldest is erased.
  if (entries.size() > kSearchCacheEntriesPerSession)
    entries.erase(entries.begin(),
                  entries.begin() +
                      static_cast<std::ptrdiff_t>(entries.size() - kSearchCacheEntriesPerSession));
}

void clearConversationCache(const std::string& sessionId) {
  sessions().erase(sessionId);
}

std::size_t cachedSessionCount() {
  return sessions().size();
}

void resetSearchCacheForTesting() {
  sessions().clear();
  memo().vectors.clear();
  memo().order.clear();
}

}  // namespace veltra::tools
