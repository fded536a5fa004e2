/*
 * Google Test cases for usage accounting. A fixture pins the runtime clock to a fixed value that
 * tests advance by hand, so record timestamps and UTC-day sums are predictable. The cases cover
 * accumulating and replacing usage, recording usage through a dedicated tracker, prices and
 * formatting, budget status texts across a day change, tracker queries with export and import,
 * cache statistics, and tool listings.
 */
#include "engine/usage.h"

#include <gtest/gtest.h>

#include "base/runtime.h"
#include "engine/context_budget.h"
#include "engine/tokenizer.h"

namespace veltra::engine {
namespace {

// Milliseconds in one day, used to move the clock past UTC midnight.
constexpr std::int64_t kDay = 24 * 3600 * 1000LL;
constexpr std::int64_t kNoon = 1781179200000LL;  // 2026-06-11T12:00:00Z

// Every clock read returns now_, so a test moves time by assigning to it. TearDown removes the
// override.
class UsageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    now_ = kNoon;
    base::setClockForTesting([this] { return now_; });
  }
  void TearDown() override { base::setClockForTesting(nullptr); }
  std::int64_t now_;
};

TEST_F(UsageTest, AccumulatingAndReplacingUsage) {
  CostTracker tracker;
  TokenUsageManager m("s1", &tracker);
  std::vector<TokenUsage> reported;
  m.setOnChange([&](const TokenUsage& u) { reported.push_back(u); });

  // The first update is not estimated, but the second uses the default isEstimated = true, so the
  // record ends up estimated.
  m.updateTokenUsage(1000, 50, {.contextLimit = 128000, .isEstimated = false, .cacheTokens = 10});
  // Cache tokens add up to 10 + 5 = 15, and currentContextTokens becomes this call's 1200.
  m.updateTokenUsage(1200, 70, {.cacheTokens = 5});
  TokenUsage u = m.getTokenUsage();
  EXPECT_EQ(u.promptTokens, 2200);
  EXPECT_EQ(u.completionTokens, 120);
  EXPECT_EQ(u.totalTokens, 2320);
  EXPECT_EQ(u.currentContextTokens, 1200);
  EXPECT_EQ(u.cacheTokens, 15);
  EXPECT_EQ(u.contextLimit, 128000);
  EXPECT_TRUE(u.isEstimated);
  EXPECT_EQ(reported.size(), 2u);
  EXPECT_TRUE(tracker.getRecords().empty());  // no model id yet: nothing recorded

  // No cacheTokens are given in replace mode, so the cache count is cleared. The context limit of
  // 128000 survives.
  m.updateTokenUsage(300, 20, {.replace = true});
  u = m.getTokenUsage();
  EXPECT_EQ(u.promptTokens, 300);
  EXPECT_EQ(u.totalTokens, 320);
  EXPECT_FALSE(u.cacheTokens.has_value());
  EXPECT_FALSE(u.isEstimated);

  // BYOK upstream cost counts only for BYOK requests; provider cost always adds.
  m.updateTokenUsage(10, 1, {.actualCost = 0, .upstreamCost = 0.002, .isByok = true});
  // Not BYOK, so the upstream cost is dropped while the provider cost of 0.001 is added.
  m.updateTokenUsage(10, 1, {.actualCost = 0.001, .upstreamCost = 0.002, .isByok = false});
  // The BYOK upstream cost of -5 is clamped to 0, leaving the upstream total at 0.002.
  m.updateTokenUsage(10, 1, {.upstreamCost = -5, .isByok = true});
  u = m.getTokenUsage();
  EXPECT_DOUBLE_EQ(*u.upstreamCost, 0.002);
  EXPECT_DOUBLE_EQ(*u.actualCost, 0.001);
  EXPECT_EQ(u.isByok, true);
  EXPECT_EQ(u.lastRequestByok, true);

  // One image for 0.04, then two for 0.08: totals 0.12 and 3.
  m.addImageCost(0.04);
  m.addImageCost(0.08, 2);
  EXPECT_DOUBLE_EQ(*m.getTokenUsage().imageCost, 0.12);
  EXPECT_EQ(m.getTokenUsage().imageCount, 3);

  TokenUsage saved = m.getTokenUsage();
  saved.modelId = "openai/gpt-4o";
  m.setTokenUsage(saved);
  m.resetTokenUsage();
  u = m.getTokenUsage();
  EXPECT_EQ(u.promptTokens, 0);
  EXPECT_EQ(u.modelId, "openai/gpt-4o");
  EXPECT_EQ(u.contextLimit, 128000);
  EXPECT_TRUE(u.isEstimated);
  EXPECT_FALSE(u.imageCost.has_value());
  // Ten notifications: two accumulating updates, one replace, three cost updates, two image costs,
  // one set and one reset.
  EXPECT_EQ(reported.size(), 10u);
}

TEST_F(UsageTest, UsageWithAModelIsRecordedWithTheCostTracker) {
  CostTracker tracker;
  TokenUsageManager m("conv-1", &tracker);
  TokenUsage u;
  u.modelId = "anthropic/claude-sonnet-4";
  m.setTokenUsage(u);
  // Input is 600,000 uncached tokens at 3 plus 400,000 cached at 0.3 = 1.92. Output is 100,000 at
  // 15 = 1.5. The record's total is 3.42.
  m.updateTokenUsage(1000000, 100000, {.cacheTokens = 400000});
  ASSERT_EQ(tracker.getRecords().size(), 1u);
  const CostRecord r = tracker.getRecords()[0];
  EXPECT_EQ(r.sessionId, "conv-1");
  EXPECT_EQ(r.cachedTokens, 400000);
  EXPECT_NEAR(r.inputCost, 1.92, 1e-9);
  EXPECT_NEAR(r.outputCost, 1.5, 1e-9);
  EXPECT_EQ(r.timestamp, kNoon);
  EXPECT_NEAR(tracker.getSessionCost("conv-1"), 3.42, 1e-9);
  const auto summary = m.getCostSummary("conv-1");
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->sessionCost, "$3.42");
  EXPECT_EQ(summary->todayCost, "$3.42");
  EXPECT_EQ(summary->totalCost, "$3.42");

  // With tracking off, the update leaves the tracker unchanged and the summary becomes nullopt.
  m.setCostTrackingEnabled(false);
  m.updateTokenUsage(1000, 10);
  EXPECT_EQ(tracker.getRecords().size(), 1u);
  EXPECT_FALSE(m.getCostSummary("conv-1").has_value());
}

TEST_F(UsageTest, PricesEstimatesAndFormatting) {
  const CostEstimate sonnet = estimateCost(1000000, 0, "anthropic/claude-sonnet-4", 400000);
  EXPECT_NEAR(sonnet.inputCost, 1.8 + 0.12, 1e-12);
  EXPECT_NEAR(sonnet.cacheSavings, 3.0 - 1.92, 1e-12);
  EXPECT_NEAR(sonnet.totalCost, 1.92, 1e-12);
  // An id not in the table uses the defaults, 1 input and 3 output, with no cache savings.
  const CostEstimate unknown = estimateCost(1000000, 1000000, "someone/new-model");
  EXPECT_DOUBLE_EQ(unknown.inputCost, 1);
  EXPECT_DOUBLE_EQ(unknown.outputCost, 3);
  EXPECT_DOUBLE_EQ(unknown.cacheSavings, 0);
  // A variant suffix prices as its base id; a model without a cached price bills cache at input.
  EXPECT_DOUBLE_EQ(estimateCost(1000000, 0, "openai/gpt-4o:extended").inputCost, 2.5);
  // This model has no cached price, so 500,000 cached tokens still cost the full 1.25 and save
  // nothing.
  EXPECT_DOUBLE_EQ(estimateCost(1000000, 0, "google/gemini-1.5-pro", 500000).inputCost, 1.25);
  EXPECT_DOUBLE_EQ(estimateCost(1000000, 0, "google/gemini-1.5-pro", 500000).cacheSavings, 0);

  struct Case {
    double dollars;
    const char* text;
  };
  // The cases sit on both sides of each band boundary, plus rounding inside each band.
  for (const Case& c : {Case{0, "$0.00"}, Case{0.00005, "<$0.0001"}, Case{0.0001, "$0.0001"},
                        Case{0.00125, "$0.0013"}, Case{0.0125, "$0.013"}, Case{0.5, "$0.500"},
                        Case{1, "$1.00"}, Case{12.345, "$12.35"}, Case{1234.5, "$1234.50"}}) {
    EXPECT_EQ(formatCost(c.dollars), c.text) << c.dollars;
  }
}

TEST_F(UsageTest, BudgetChecksWithTheirTexts) {
  CostTracker none;
  // A tracker without limits reports no remaining budget and today's 100 as its spend.
  none.recordCost({.modelId = "m", .totalCost = 100, .sessionId = "s"});
  BudgetStatus s = none.checkBudget("s");
  EXPECT_TRUE(s.withinBudget);
  EXPECT_EQ(s.warningLevel, "none");
  EXPECT_FALSE(s.remainingBudget.has_value());
  EXPECT_FALSE(s.message.has_value());
  EXPECT_DOUBLE_EQ(s.currentSpend, 100);

  // With a daily limit of 10 and a session limit of 2, spending 1 leaves today at 0.1 and the
  // session at 0.5, both below 0.8; 10 − 1 = 9 remains.
  CostTracker t(BudgetConfig{.dailyLimit = 10, .sessionLimit = 2});
  t.recordCost({.modelId = "m", .totalCost = 1, .sessionId = "a"});
  s = t.checkBudget("a");
  EXPECT_EQ(s.warningLevel, "none");
  EXPECT_DOUBLE_EQ(*s.remainingBudget, 9);

  // The session reaches 1.7 / 2 = 0.85, at or above the threshold, while today's 0.17 stays below
  // it.
  t.recordCost({.modelId = "m", .totalCost = 0.7, .sessionId = "a"});
  s = t.checkBudget("a");
  EXPECT_EQ(s.warningLevel, "approaching");
  EXPECT_TRUE(s.withinBudget);
  EXPECT_EQ(*s.message, "Approaching session budget limit. $0.300 remaining.");
  EXPECT_NEAR(*s.remainingBudget, 0.3, 1e-12);
  EXPECT_EQ(t.checkBudget().warningLevel, "none");  // without a session only the daily limit counts

  // The session reaches 2.2, so the remaining budget clamps to 0.
  t.recordCost({.modelId = "m", .totalCost = 0.5, .sessionId = "a"});
  s = t.checkBudget("a");
  EXPECT_EQ(s.warningLevel, "exceeded");
  EXPECT_TRUE(s.withinBudget);  // no hard stop
  EXPECT_EQ(*s.message, "Session budget of $2.00 exceeded.");
  EXPECT_DOUBLE_EQ(*s.remainingBudget, 0);

  // Today reaches 8.2 / 10 = 0.82, so the daily warning wins with 1.8 left even though session "a"
  // is over its limit.
  t.recordCost({.modelId = "m", .totalCost = 6, .sessionId = "b"});
  s = t.checkBudget("a");  // the daily limit is checked first
  EXPECT_EQ(s.warningLevel, "approaching");
  EXPECT_EQ(*s.message, "Approaching daily budget limit. $1.80 remaining.");

  t.updateBudgetConfig({.hardStop = true});
  // Today reaches 13.2. With hardStop on, exceeding the limit also sets withinBudget to false.
  t.recordCost({.modelId = "m", .totalCost = 5, .sessionId = "b"});
  s = t.checkBudget("b");
  EXPECT_FALSE(s.withinBudget);
  EXPECT_EQ(*s.message, "Daily budget of $10.00 exceeded.");
  EXPECT_NEAR(s.currentSpend, 13.2, 1e-9);

  // The next UTC day starts from zero; the session sum stays.
  now_ += kDay;
  // Today's key now holds 0, while session "b" keeps 6 + 5 = 11 against its limit of 2.
  s = t.checkBudget("b");
  EXPECT_EQ(s.warningLevel, "exceeded");
  EXPECT_EQ(*s.message, "Session budget of $2.00 exceeded.");
  // A set-but-empty sessionLimit removes the session limit, leaving only the daily limit, with all
  // 10 remaining.
  t.updateBudgetConfig({.sessionLimit = std::optional<double>()});
  EXPECT_EQ(t.checkBudget("b").warningLevel, "none");
  EXPECT_DOUBLE_EQ(*t.checkBudget("b").remainingBudget, 10);
}

TEST_F(UsageTest, TrackerQueriesAndUpcomingCost) {
  o200kTokenizer();
  CostTracker t(BudgetConfig{.dailyLimit = 1});
  // Costs are 1M prompt tokens at 2.5 = 2.5, 1M completion tokens at 0.6 = 0.6, and 100k + 100k at
  // 2.5 and 10 = 1.25; the total is 4.35. Records are one second apart.
  t.recordFromUsage({1000000, 0, 0}, "openai/gpt-4o", "s1", "first");
  now_ += 1000;
  t.recordFromUsage({0, 1000000, 0}, "openai/gpt-4o-mini", "s2");
  now_ += 1000;
  t.recordFromUsage({100000, 100000, 0}, "openai/gpt-4o", "s1");
  EXPECT_NEAR(t.getTotalCost(), 2.5 + 0.6 + 0.25 + 1.0, 1e-9);
  const auto byModel = t.getCostByModel();
  ASSERT_EQ(byModel.size(), 2u);
  EXPECT_EQ(byModel[0].modelId, "openai/gpt-4o");
  EXPECT_EQ(byModel[0].requests, 2);
  EXPECT_EQ(byModel[0].tokens, 1200000);
  // The start bound skips only the first record, stamped at kNoon.
  EXPECT_EQ(t.getRecords({.startDate = kNoon + 500}).size(), 2u);
  // Both filters must hold: only the second record is in session "s2" and stamped by kNoon + 1000.
  EXPECT_EQ(t.getRecords({.endDate = kNoon + 1000, .sessionId = "s2"}).size(), 1u);
  EXPECT_EQ(t.getRecords({.modelId = "openai/gpt-4o"}).size(), 2u);
  const CostSummary sum = t.getSummary();
  EXPECT_EQ(sum.totalRequests, 3);
  EXPECT_EQ(sum.totalTokens, 2200000);
  ASSERT_EQ(sum.topModels.size(), 2u);
  // The first model's share is (2.5 + 1.25) / 4.35 of the total.
  EXPECT_NEAR(sum.topModels[0].percentage, 3.75 / 4.35 * 100, 1e-9);
  EXPECT_NEAR(sum.averageCostPerRequest, 4.35 / 3, 1e-9);

  // Over the daily limit already: no room for another request.
  const std::vector<AgentMessage> ms = {AgentMessage::user("Hello world")};
  // Today's 4.35 is over the daily limit of 1, so the remaining budget clamps to 0 and no positive
  // estimate fits.
  const UpcomingCost up = t.estimateUpcomingCost(ms, "openai/gpt-4o");
  EXPECT_EQ(up.promptTokens, countMessageTokens(ms));
  EXPECT_NEAR(up.estimate.totalCost,
              static_cast<double>(up.promptTokens) / 1e6 * 2.5 + 1000 / 1e6 * 10, 1e-12);
  EXPECT_FALSE(up.canProceed);  // within budget (no hard stop) but nothing remains
  EXPECT_DOUBLE_EQ(*up.budget.remainingBudget, 0);
  // With a daily limit of 100, today is at 4.35% and plenty remains for the estimate.
  t.updateBudgetConfig({.dailyLimit = std::optional<double>(100)});
  EXPECT_TRUE(t.estimateUpcomingCost(ms, "openai/gpt-4o").canProceed);

  // Round-trips through JSON. importRecords keeps the original timestamps and session ids.
  const Json exported = t.exportRecords();
  CostTracker copy;
  std::vector<CostRecord> records;
  for (const Json& j : exported) records.push_back(costRecordFromJson(j));
  copy.importRecords(records);
  EXPECT_NEAR(copy.getSessionCost("s1"), t.getSessionCost("s1"), 1e-12);
  EXPECT_EQ(copy.getRecords()[0].taskDescription, "first");
  // Clearing also empties the session sums.
  copy.clearRecords();
  EXPECT_EQ(copy.getTotalCost(), 0);
  EXPECT_EQ(copy.getSessionCost("s1"), 0);
}

TEST_F(UsageTest, PromptCacheStatisticsAndRecommendations) {
  o200kTokenizer();
  PromptCacheManager m;
  m.registerStaticPrompt("system", "You are a helpful assistant.");
  std::string tools;
  // A repeated word, long enough that only the short "system" prompt falls below the 1024-token
  // threshold.
  for (int i = 0; i < 1500; ++i) tools += " tool";
  m.registerStaticPrompt("tools", tools);
  // Re-registering "system" replaces its text in place.
  m.registerStaticPrompt("system", "You are Veltra.");
  EXPECT_EQ(m.getStaticPrompt("system"), "You are Veltra.");
  EXPECT_FALSE(m.getStaticPrompt("other").has_value());
  EXPECT_FALSE(m.meetsMinTokenThreshold("short"));

  // One hit, one miss, and one request with neither kind of token, which counts only toward the
  // total.
  m.recordCacheUsage({2000, 1500, 0});
  m.recordCacheUsage({2000, 0, 1800});
  m.recordCacheUsage({2000, 0, 0});
  const PromptCacheStats& s = m.getStats();
  EXPECT_EQ(s.totalRequests, 3);
  EXPECT_EQ(s.cacheHits, 1);
  EXPECT_EQ(s.cacheMisses, 1);
  EXPECT_DOUBLE_EQ(s.hitRate, 1.0 / 3);
  EXPECT_EQ(s.tokensSaved, 1500);
  EXPECT_DOUBLE_EQ(s.estimatedSavings, 1500 / 1e6 * 1.5);

  const std::string systemTokens = std::to_string(countTokens("You are Veltra."));
  std::vector<std::string> recs = m.getOptimizationRecommendations();
  ASSERT_EQ(recs.size(), 1u);  // fewer than 10 requests: no hit-rate advice yet
  EXPECT_EQ(recs[0], "Static prompt \"system\" has " + systemTokens +
                         " tokens. Consider combining with other static content to reach the "
                         "1024-token caching threshold.");
  // Seven more misses bring the total to 10 requests with 1 hit, a 10% hit rate, so the hit-rate
  // advice now appears.
  for (int i = 0; i < 7; ++i) m.recordCacheUsage({2000, 0, 100});
  recs = m.getOptimizationRecommendations();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1],
            "Cache hit rate is 10.0%. Consider restructuring prompts to maximize static content at "
            "the beginning.");
  m.resetStats();
  EXPECT_EQ(m.getStats().totalRequests, 0);
}

TEST_F(UsageTest, CacheableToolListing) {
  const Json tools = Json::parse(R"([
    {"type": "function", "function": {"name": "read_file",
      "description": "Read a file from disk. Returns its text.",
      "parameters": {"type": "object", "properties": {"path": {"type": "string"}, "limit": {"type": "number"}},
                     "required": ["path"]}}},
    {"type": "function", "function": {"name": "get_time", "description": "Current time",
      "parameters": {"type": "object", "properties": {}}}},
    {"type": "function", "function": {"name": "long_one",
      "description": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}}
  ])");
  // "read_file" is cut at its first period and marks "limit" optional with "?". "get_time" has no
  // sentence end and no properties, so it has no bracket. "long_one" exceeds 100 units and is cut
  // to 97 plus "...".
  EXPECT_EQ(createCacheableToolSchemas(tools),
            "## Tools (3)\n"
            "\u2022 read_file: Read a file from disk [path(string), limit(number?)]\n"
            "\u2022 get_time: Current time\n"
            "\u2022 long_one: " +
                std::string(97, 'a') + "...");
  // Non-compact mode prints the heading and the definitions as indented JSON.
  EXPECT_EQ(createCacheableToolSchemas(Json::array({tools[1]}), false),
            "## Available Tools\n[\n  {\n    \"type\": \"function\",\n    \"function\": {\n      "
            "\"name\": \"get_time\",\n"
            "      \"description\": \"Current time\",\n      \"parameters\": {\n        \"type\": "
            "\"object\",\n"
            "        \"properties\": {}\n      }\n    }\n  }\n]");
}

}  // namespace
}  // namespace veltra::engine
