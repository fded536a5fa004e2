// Usage and cost accounting: the per-conversation token usage record and its update rules, cost
// estimates from a price table, the process-wide cost tracker with optional budgets, and prompt
// cache statistics.
//
// Everything here belongs to the core loop (the process-wide instances are plain objects without
// locks). Failures: none of these functions throw for ordinary input.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "engine/messages.h"

namespace veltra::engine {

// ---------------------------------------------------------------------------------------------
// Prices and estimates.

// US dollars per million tokens.
struct ModelPrice {
  double input = 1;
  double output = 3;
  std::optional<double> cachedInput;  // set when the provider gives a cache discount
};
// The price of a model id: the id as it is, then its part before the first ":", else 1 and 3.
ModelPrice modelPrice(std::string_view modelId);

struct CostEstimate {
  double inputCost = 0;
  double outputCost = 0;
  double cacheSavings = 0;
  double totalCost = 0;
};
CostEstimate estimateCost(std::int64_t promptTokens, std::int64_t completionTokens,
                          std::string_view modelId, std::int64_t cachedTokens = 0);

// "$0.00" for 0, "<$0.0001" below 0.0001, then "$" with 4 decimals below 0.01, 3 below 1, else 2.
std::string formatCost(double dollars);

// ---------------------------------------------------------------------------------------------
// Cost tracker.

struct CostRecord {
  std::string modelId;
  std::int64_t promptTokens = 0;
  std::int64_t completionTokens = 0;
  std::int64_t cachedTokens = 0;
  double inputCost = 0;
  double outputCost = 0;
  double totalCost = 0;
  std::string sessionId;  // "" when none
  std::string taskDescription;
  std::int64_t timestamp = 0;  // epoch ms
};
Json toJson(const CostRecord& r);
// Missing or mistyped fields take their defaults; never throws.
CostRecord costRecordFromJson(const Json& j);

struct BudgetConfig {
  std::optional<double> dailyLimit;
  std::optional<double> sessionLimit;
  double warningThreshold = 0.8;
  bool hardStop = false;
};
// Fields that are set replace the current ones (a set-but-empty limit removes the limit).
struct BudgetConfigUpdate {
  std::optional<std::optional<double>> dailyLimit;
  std::optional<std::optional<double>> sessionLimit;
  std::optional<double> warningThreshold;
  std::optional<bool> hardStop;
};

struct BudgetStatus {
  bool withinBudget = true;
  double currentSpend = 0;
  std::optional<double> remainingBudget;  // null when no limit applies
  std::string warningLevel = "none";      // "none", "approaching" or "exceeded"
  std::optional<std::string> message;
};

struct UsageForCost {
  std::int64_t promptTokens = 0;
  std::int64_t completionTokens = 0;
  std::int64_t cachedTokens = 0;
};

struct UpcomingCost {
  std::int64_t promptTokens = 0;
  std::int64_t completionTokens = 0;
  CostEstimate estimate;
  bool canProceed = true;
  BudgetStatus budget;
};

struct ModelCost {
  std::string modelId;
  double cost = 0;
  std::int64_t requests = 0;
  std::int64_t tokens = 0;
};

struct ModelShare {
  std::string modelId;
  double cost = 0;
  double percentage = 0;  // share of the total cost in percent
};

struct CostSummary {
  double totalCost = 0;
  double todayCost = 0;
  std::int64_t totalRequests = 0;
  std::int64_t totalTokens = 0;
  double averageCostPerRequest = 0;
  std::vector<ModelShare> topModels;  // the five most expensive
};

struct CostRecordFilter {
  std::optional<std::int64_t> startDate;  // epoch ms, inclusive
  std::optional<std::int64_t> endDate;    // epoch ms, inclusive
  std::optional<std::string> sessionId;
  std::optional<std::string> modelId;
};

// Records live in memory only.
class CostTracker {
 public:
  explicit CostTracker(BudgetConfig config = {});

  // Stamps the record with the current time and adds it to its session's and today's sums.
  void recordCost(CostRecord record);
  CostRecord recordFromUsage(const UsageForCost& usage, const std::string& modelId,
                             const std::string& sessionId = "",
                             const std::string& taskDescription = "");
  double getSessionCost(const std::string& sessionId) const;
  double getTodayCost() const;  // the current UTC day
  double getTotalCost() const;
  BudgetStatus checkBudget(const std::optional<std::string>& sessionId = std::nullopt) const;
  UpcomingCost estimateUpcomingCost(const std::vector<AgentMessage>& messages,
                                    const std::string& modelId,
                                    std::int64_t expectedCompletionTokens = 1000) const;
  std::vector<ModelCost> getCostByModel() const;  // in order of first use
  std::vector<CostRecord> getRecords(const CostRecordFilter& filter = {}) const;
  CostSummary getSummary() const;
  void updateBudgetConfig(const BudgetConfigUpdate& update);
  const BudgetConfig& budgetConfig() const { return config_; }
  void clearRecords();
  Json exportRecords() const;
  // Adds records as they are (their own timestamps) to the sums.
  void importRecords(const std::vector<CostRecord>& records);

 private:
  void addToSums(const CostRecord& r);
  BudgetConfig config_;
  std::vector<CostRecord> records_;
  std::vector<std::pair<std::string, double>> sessionSums_;
  std::vector<std::pair<std::string, double>> daySums_;  // "YYYY-MM-DD" (UTC)
};

// The process-wide tracker; `config` is used only when it is first created. Core loop only.
CostTracker& getCostTracker(const std::optional<BudgetConfig>& config = std::nullopt);

// ---------------------------------------------------------------------------------------------
// Prompt cache statistics.

struct PromptCacheConfig {
  std::string provider = "openrouter";
  bool enableCaching = true;
  std::int64_t minTokensForCache = 1024;
};

// What the provider reported about its prompt cache for one request.
struct CacheUsage {
  std::int64_t promptTokens = 0;
  std::int64_t cacheReadInputTokens = 0;
  std::int64_t cacheCreationInputTokens = 0;
};

struct PromptCacheStats {
  std::int64_t totalRequests = 0;
  std::int64_t cacheHits = 0;
  std::int64_t cacheMisses = 0;
  double hitRate = 0;
  std::int64_t tokensSaved = 0;
  double estimatedSavings = 0;  // dollars
};

class PromptCacheManager {
 public:
  explicit PromptCacheManager(PromptCacheConfig config = {});
  const PromptCacheConfig& config() const { return config_; }

  void registerStaticPrompt(const std::string& name, const std::string& text);
  std::optional<std::string> getStaticPrompt(const std::string& name) const;
  void recordCacheUsage(const CacheUsage& usage);
  const PromptCacheStats& getStats() const { return stats_; }
  void resetStats();
  bool meetsMinTokenThreshold(std::string_view text) const;
  std::vector<std::string> getOptimizationRecommendations() const;

 private:
  PromptCacheConfig config_;
  PromptCacheStats stats_;
  std::vector<std::pair<std::string, std::string>> staticPrompts_;  // in order of registration
};

// The process-wide manager; `config` is used only when it is first created. Core loop only.
PromptCacheManager& getPromptCacheManager(
    const std::optional<PromptCacheConfig>& config = std::nullopt);

// A text listing of tool definitions ({type, function: {name, description, parameters}}): with
// `compact`, "## Tools ({count})" and one line per tool; else "## Available Tools\n" and the
// definitions as JSON with 2-space indentation.
std::string createCacheableToolSchemas(const Json& tools, bool compact = true);

// ---------------------------------------------------------------------------------------------
// Token usage of one conversation.

struct UsageUpdateOptions {
  std::optional<std::int64_t> contextLimit;
  bool isEstimated = true;
  bool replace = false;
  std::optional<std::int64_t> cacheTokens;
  std::optional<double> actualCost;
  std::optional<double> upstreamCost;
  bool isByok = false;
};

struct FormattedCostSummary {
  std::string sessionCost;
  std::string todayCost;
  std::string totalCost;
};

// Keeps a TokenUsage record and reports every change. Records costs with a cost tracker (the
// process-wide one unless another is given; it must outlive the manager).
class TokenUsageManager {
 public:
  explicit TokenUsageManager(std::string sessionId = "", CostTracker* tracker = nullptr);

  void updateTokenUsage(std::int64_t promptTokens, std::int64_t completionTokens,
                        const UsageUpdateOptions& options = {});
  void addImageCost(double cost, std::int64_t count = 1);
  const TokenUsage& getTokenUsage() const { return usage_; }
  void setTokenUsage(const TokenUsage& usage);
  // Zeroes the record but keeps the model id and context limit.
  void resetTokenUsage();
  void setCostTrackingEnabled(bool enabled) { costTracking_ = enabled; }
  bool costTrackingEnabled() const { return costTracking_; }
  void setOnChange(std::function<void(const TokenUsage&)> fn) { onChange_ = std::move(fn); }
  void setSessionId(std::string id) { sessionId_ = std::move(id); }
  // The session's, today's and all costs as formatted texts; nullopt when cost tracking is off.
  std::optional<FormattedCostSummary> getCostSummary(const std::string& sessionId) const;

 private:
  void changed();
  CostTracker& tracker() const;
  TokenUsage usage_;
  std::string sessionId_;
  CostTracker* tracker_;
  bool costTracking_ = true;
  std::function<void(const TokenUsage&)> onChange_;
};

}  // namespace veltra::engine
