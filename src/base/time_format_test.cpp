/*
 * Checks ISO formatting against parsing for one instant, rejection out of range and after trailing
 * text, and nowIso under a fixed clock.
 */
#include "base/time_format.h"

#include <gtest/gtest.h>

#include "base/runtime.h"

namespace veltra::base {
namespace {

TEST(TimeFormat, IsoRoundTripAndNow) {
  EXPECT_EQ(toIsoString(1781594944123), "2026-06-16T07:29:04.123Z");
  EXPECT_EQ(parseIso("2026-06-16T07:29:04.123Z"), std::optional<std::int64_t>(1781594944123));
  EXPECT_EQ(toIsoString(8'640'000'000'000'001), "");
  EXPECT_FALSE(parseIso("2026-06-16T07:29:04.123Zjunk").has_value());
  setClockForTesting([] { return std::int64_t{86'400'000}; });
  EXPECT_EQ(nowIso(), "1970-01-02T00:00:00.000Z");
  // Restores the normal clock for later tests.
  setClockForTesting(nullptr);
}

}  // namespace
}  // namespace veltra::base
