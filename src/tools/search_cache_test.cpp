/*
 * Exercises the search cache: normalisation and vector hashing as pure functions, then hits,
 * misses, expiry and pruning through the fixture. The fixture replaces the clock with now_, so
 * each test moves time by adding to it and starts from an empty cache.
 */
#include "tools/search_cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <nlohmann/json.hpp>

#include "base/runtime.h"

namespace veltra::tools {
namespace {

class SearchCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cache and memo are process-wide statics, so each test empties them on entry and exit.
    resetSearchCacheForTesting();
    // The lambda reads now_ at each call, so later changes to now_ move the clock seen by the
    // cache.
    base::setClockForTesting([this] { return now_; });
  }
  void TearDown() override {
    // Passing nullptr restores the normal clock for later tests.
    base::setClockForTesting(nullptr);
    resetSearchCacheForTesting();
  }
  static Json results(int n) {
    Json r = Json::array();
    for (int i = 0; i < n; ++i)
      r.push_back(
          Json{{"title", "T" + std::to_string(i)}, {"url", "https://e.com/" + std::to_string(i)}});
    return r;
  }
  std::int64_t now_ = 1'700'000'000'000;
};

TEST(QueryNormalisation, WordsLongerThanTwoSortedAndLowerCased) {
  EXPECT_EQ(normalizeQuery("  Solar   panel EFFICIENCY "), "efficiency panel solar");
  EXPECT_EQ(normalizeQuery("efficiency solar panel"), "efficiency panel solar");
  // Every word has at most two letters, so nothing is kept.
  EXPECT_EQ(normalizeQuery("AI is ok"), "");
  // Sorting by UTF-16 units puts 's' (0x73) before 'ü' (0xFC).
  EXPECT_EQ(normalizeQuery("Über straße"), "straße über");
}

TEST(QueryVector, HashesWindowsAndWordsAsTheReferenceDoes) {
  // "abc": one window and one word in bucket |96354| % 256 = 98.
  auto abc = queryVector("abc");
  EXPECT_DOUBLE_EQ(abc[98], 1.0);
  // "efficiency": the word's hash wraps past 32 bits; buckets computed with the reference formula.
  auto v = queryVector("  Efficiency ");
  const std::map<int, double> want = {{0, 1},   {100, 1}, {105, 2}, {143, 1}, {169, 1},
                                      {191, 1}, {210, 1}, {218, 1}, {229, 1}};
  // Eight windows at weight 1 plus the word at weight 2 give 8*1 + 2*2 = 12 as the squared length
  // before normalising.
  const double norm = std::sqrt(12.0);
  for (int i = 0; i < 256; ++i) {
    auto it = want.find(i);
    EXPECT_NEAR(v[i], it == want.end() ? 0.0 : it->second / norm, 1e-12) << i;
  }
  EXPECT_EQ(cosineSimilarity(queryVector("ab"), queryVector("ab")), 0.0);  // zero vectors
}

TEST_F(SearchCacheTest, SameWordsHitWithinFiveMinutesOnly) {
  cacheSearchResult("c1", "solar panel efficiency", results(3), "brave", std::string("sunny"));
  now_ += 60'000;
  auto hit = findCachedSearch("c1", "efficiency solar panel");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->provider, "brave");
  EXPECT_EQ(hit->answer, "sunny");
  EXPECT_EQ(hit->results.size(), 3u);
  EXPECT_FALSE(findCachedSearch("c2", "efficiency solar panel")) << "per conversation";
  // 60000 + 240001 = 300001 ms since caching, one past the TTL.
  now_ += 240'001;
  EXPECT_FALSE(findCachedSearch("c1", "efficiency solar panel"));
}

TEST_F(SearchCacheTest, CloseQueriesHitAndDistantOnesDoNot) {
  cacheSearchResult("c", "rust async runtime comparison", results(3), "tavily", std::nullopt);
  // The normalised forms differ (runtime against runtimes), so this hit can only come from the
  // cosine score.
  EXPECT_TRUE(findCachedSearch("c", "rust async runtimes comparison"));
  EXPECT_FALSE(findCachedSearch("c", "python web framework"));
}

TEST_F(SearchCacheTest, QueriesWithoutLongWordsNeverMatch) {
  // Both normalise to "": they must not answer each other (nor themselves).
  cacheSearchResult("c", "AI", results(3), "brave", std::nullopt);
  EXPECT_FALSE(findCachedSearch("c", "ML"));
  EXPECT_FALSE(findCachedSearch("c", "AI"));
  // This entry also normalises to empty, so lookup skips it whatever the new query.
  cacheSearchResult("c", "go vs c", results(3), "brave", std::nullopt);
  EXPECT_FALSE(findCachedSearch("c", "go vs js"));
}

TEST_F(SearchCacheTest, KeepsTwentyEntriesAndPrunesOldConversations) {
  for (int i = 0; i < 25; ++i) {
    // Distinct timestamps fix the order that pruning uses.
    now_ += 1;
    cacheSearchResult("c", std::string(8, static_cast<char>('a' + i)), results(1), "duckduckgo",
                      std::nullopt);
  }
  EXPECT_FALSE(findCachedSearch("c", "aaaaaaaa")) << "the oldest of 25 dropped";
  EXPECT_TRUE(findCachedSearch("c", "yyyyyyyy"));

  resetSearchCacheForTesting();
  for (int i = 0; i < 51; ++i) {
    now_ += 1;
    cacheSearchResult("s" + std::to_string(i), "some query", results(1), "duckduckgo",
                      std::nullopt);
  }
  // When the 51st is added only 50 exist, which is not more than 50, so nothing is pruned yet.
  EXPECT_EQ(cachedSessionCount(), 51u);
  cacheSearchResult("new", "some query", results(1), "duckduckgo", std::nullopt);
  // The new id finds 51 present, drops s0 to s10 to reach 40, then adds itself.
  EXPECT_EQ(cachedSessionCount(), 41u);
  EXPECT_FALSE(findCachedSearch("s0", "some query")) << "oldest conversation dropped";
  EXPECT_TRUE(findCachedSearch("s50", "some query"));
  clearConversationCache("s50");
  EXPECT_FALSE(findCachedSearch("s50", "some query"));
}

}  // namespace
}  // namespace veltra::tools
