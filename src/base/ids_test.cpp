/*
 * Tests the identifier helpers statistically. It checks the length and alphabet of ids, uniqueness
 * over 2000 draws, that every symbol appears, the 128-character limit of isIdShaped, and the range
 * of secureRandom.
 */
#include "base/ids.h"

#include <gtest/gtest.h>

#include <array>
#include <set>

namespace veltra::base {
namespace {

TEST(Ids, GeneratedIdsUseTheUrlSafeAlphabetAndDiffer) {
  std::set<std::string> seen;
  std::array<int, 64> hits{};
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
  for (int i = 0; i < 2000; ++i) {
    std::string id = generateId();
    ASSERT_EQ(id.size(), 21u);
    ASSERT_TRUE(isIdShaped(id)) << id;
    for (char c : id) ++hits[alphabet.find(c)];
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
  // 42000 characters over 64 symbols: every symbol shows up (expected ~656 each).
  for (int h : hits) EXPECT_GT(h, 300);
  EXPECT_EQ(generateId(5).size(), 5u);
  EXPECT_EQ(generateId(0), "");
}

TEST(Ids, IdShape) {
  EXPECT_TRUE(isIdShaped("V1StGXR8_Z5jdHi6B-myT"));
  EXPECT_FALSE(isIdShaped(""));
  EXPECT_FALSE(isIdShaped("has space"));
  EXPECT_FALSE(isIdShaped("dot.ted"));
  EXPECT_FALSE(isIdShaped("../etc"));
  EXPECT_TRUE(isIdShaped(std::string(128, 'a')));
  EXPECT_FALSE(isIdShaped(std::string(129, 'a')));
}

TEST(Ids, SecureRandomStaysInRangeAndCoversIt) {
  std::array<int, 3> hits{};
  for (int i = 0; i < 3000; ++i) {
    auto r = secureRandom(3);
    ASSERT_LT(r, 3u);
    ++hits[r];
  }
  // 3000 draws over 3 values give about 1000 each, so 800 leaves wide room for chance.
  for (int h : hits) EXPECT_GT(h, 800);
  EXPECT_EQ(secureRandom(1), 0u);
  // At this bound the rejection threshold (0 - bound) % bound is 1, so only r = 0 is drawn again.
  EXPECT_LT(secureRandom(UINT64_MAX), UINT64_MAX);
}

}  // namespace
}  // namespace veltra::base
