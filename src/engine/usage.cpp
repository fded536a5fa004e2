/*
 * Prices model usage from a static table and turns it into cost estimates and dollar texts. It
 * keeps an in-memory ledger of cost records with per-session and per-UTC-day sums, which budget
 * checks, summaries and export/import read. It counts prompt-cache hits and misses and gives
 * advice from them. It renders tool definitions as compact text. It keeps one conversation's
 * running token usage. Each usage update notifies a listener and, when a model id is set and cost
 * tracking is on, adds a record to a cost tracker. All lookups are linear scans over small
 * vectors, and every sum only grows until it is cleared.
 */
#include "engine/usage.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "base/json.h"
#include "base/runtime.h"
#include "base/text.h"
#include "base/time_format.h"
#include "engine/context_budget.h"
#include "engine/tokenizer.h"

namespace veltra::engine {

namespace {

// One table row. The id is compared by exact string equality in findPrice.
struct PriceRow {
  const char* modelId;
  ModelPrice price;
};

// Each row holds dollars per million tokens for input, output and cached input, in that order. An
// empty cached price means cached tokens are billed at the input price and no savings are
// reported.
const PriceRow MODEL_PRICES[] = {
    {"openai/gpt-4o", {2.5, 10, 1.25}},
    {"openai/gpt-4o-mini", {0.15, 0.6, 0.075}},
    {"openai/gpt-4-turbo", {10, 30, std::nullopt}},
    {"openai/o1", {15, 60, 7.5}},
    {"openai/o1-mini", {3, 12, 1.5}},
    {"openai/o3-mini", {1.1, 4.4, 0.55}},
    {"anthropic/claude-sonnet-4", {3, 15, 0.3}},
    {"anthropic/claude-3.5-sonnet", {3, 15, 0.3}},
    {"anthropic/claude-3-opus", {15, 75, 1.5}},
    {"anthropic/claude-3-haiku", {0.25, 1.25, 0.03}},
    {"google/gemini-2.0-flash-001", {0.1, 0.4, std::nullopt}},
    {"google/gemini-1.5-pro", {1.25, 5, std::nullopt}},
    {"google/gemini-1.5-flash", {0.075, 0.3, std::nullopt}},
    {"deepseek/deepseek-r1", {0.55, 2.19, 0.14}},
    {"deepseek/deepseek-chat", {0.27, 1.1, 0.07}},
};

// Returns a pointer into the static table, so it stays valid for the whole program, or nullptr
// when no id matches exactly.
const ModelPrice* findPrice(std::string_view id) {
  for (const PriceRow& r : MODEL_PRICES) {
    if (id == r.modelId) return &r.price;
  }
  return nullptr;
}

// Uses the first ten characters of the ISO text as the key for the day sums, so records are
// grouped by UTC calendar day.
std::string utcDay(std::int64_t epochMs) {
  return base::toIsoString(epochMs).substr(0, 10);
}

// Returns a reference to the sum for key and appends a zero entry when the key is new. The
// reference is valid only until the next append, because emplace_back may reallocate the vector.
double& sumFor(std::vector<std::pair<std::string, double>>& sums, const std::string& key) {
  for (auto& [k, v] : sums) {
    if (k == key) return v;
  }
  sums.emplace_back(key, 0.0);
  return sums.back().second;
}

// Read-only counterpart of sumFor: an unknown key yields 0 and inserts nothing.
double sumOf(const std::vector<std::pair<std::string, double>>& sums, const std::string& key) {
  for (const auto& [k, v] : sums) {
    if (k == key) return v;
  }
  return 0;
}

}  // namespace

// Only the first colon splits the id: "a:b:c" falls back to "a". An unknown or empty id gets the
// ModelPrice defaults.
ModelPrice modelPrice(std::string_view modelId) {
  if (const ModelPrice* p = findPrice(modelId)) return *p;
  const std::size_t colon = modelId.find(':');
  if (colon != std::string_view::npos) {
    if (const ModelPrice* p = findPrice(modelId.substr(0, colon))) return *p;
  }
  return ModelPrice{};
}

// Tokens are converted to double before dividing, so large counts don't truncate. No token count
// is checked for being negative.
CostEstimate estimateCost(std::int64_t promptTokens, std::int64_t completionTokens,
                          std::string_view modelId, std::int64_t cachedTokens) {
  const ModelPrice p = modelPrice(modelId);
  const double prompt = static_cast<double>(promptTokens);
  const double cached = static_cast<double>(cachedTokens);
  CostEstimate e;
  // Uncached prompt tokens pay the input price and cached ones pay the cached price. With
  // 1,000,000 prompt tokens, 400,000 of them cached, input 3 and cached 0.3, the cost is 0.6·3 +
  // 0.4·0.3 = 1.92. If cached exceeds prompt, the uncached part clamps to 0 but every cached token
  // is still billed.
  e.inputCost = std::max(0.0, prompt - cached) / 1e6 * p.input +
                cached / 1e6 * p.cachedInput.value_or(p.input);
  e.outputCost = static_cast<double>(completionTokens) / 1e6 * p.output;
  // Savings are what the whole prompt would cost at the input price minus the actual input cost;
  // in the example above, 3 − 1.92 = 1.08.
  e.cacheSavings = p.cachedInput ? prompt / 1e6 * p.input - e.inputCost : 0;
  e.totalCost = e.inputCost + e.outputCost;
  return e;
}

// Each band's boundary value belongs to the next band up: 0.0001 prints as "$0.0001" and 1 prints
// as "$1.00". A negative amount falls below 0.0001 and prints as "<$0.0001". Rounding is done by
// toFixed, so 0.00125 gives "$0.0013".
std::string formatCost(double dollars) {
  if (dollars == 0) return "$0.00";
  if (dollars < 0.0001) return "<$0.0001";
  if (dollars < 0.01) return "$" + base::toFixed(dollars, 4);
  if (dollars < 1) return "$" + base::toFixed(dollars, 3);
  return "$" + base::toFixed(dollars, 2);
}

// ---------------------------------------------------------------------------------------------

Json toJson(const CostRecord& r) {
  // The keys match the names costRecordFromJson reads, so exportRecords output can be read back
  // with every field kept.
  Json j = Json::object();
  j["modelId"] = r.modelId;
  j["promptTokens"] = r.promptTokens;
  j["completionTokens"] = r.completionTokens;
  j["cachedTokens"] = r.cachedTokens;
  j["inputCost"] = r.inputCost;
  j["outputCost"] = r.outputCost;
  j["totalCost"] = r.totalCost;
  j["sessionId"] = r.sessionId;
  j["taskDescription"] = r.taskDescription;
  j["timestamp"] = r.timestamp;
  return j;
}

// Numeric fields are read as doubles and truncated to int64. A non-object yields a default record.
CostRecord costRecordFromJson(const Json& j) {
  CostRecord r;
  if (!j.is_object()) return r;
  r.modelId = base::getString(j, "modelId").value_or("");
  r.promptTokens = static_cast<std::int64_t>(base::getNumber(j, "promptTokens").value_or(0));
  r.completionTokens =
      static_cast<std::int64_t>(base::getNumber(j, "completionTokens").value_or(0));
  r.cachedTokens = static_cast<std::int64_t>(base::getNumber(j, "cachedTokens").value_or(0));
  r.inputCost = base::getNumber(j, "inputCost").value_or(0);
  r.outputCost = base::getNumber(j, "outputCost").value_or(0);
  r.totalCost = base::getNumber(j, "totalCost").value_or(0);
  r.sessionId = base::getString(j, "sessionId").value_or("");
  r.taskDescription = base::getString(j, "taskDescription").value_or("");
  r.timestamp = static_cast<std::int64_t>(base::getNumber(j, "timestamp").value_or(0));
  return r;
}

CostTracker::CostTracker(BudgetConfig config) : config_(config) {}

// A record with an empty session id still counts toward its day. The day comes from the record's
// own timestamp, so imported older records land in their original day, not today.
void CostTracker::addToSums(const CostRecord& r) {
  if (!r.sessionId.empty()) sumFor(sessionSums_, r.sessionId) += r.totalCost;
  sumFor(daySums_, utcDay(r.timestamp)) += r.totalCost;
}

// Overwrites any timestamp the caller set with the current clock. The sums are updated before the
// record is stored.
void CostTracker::recordCost(CostRecord record) {
  record.timestamp = base::nowMs();
  addToSums(record);
  records_.push_back(std::move(record));
}

// Builds the record from estimateCost for the given model and stores it through recordCost.
CostRecord CostTracker::recordFromUsage(const UsageForCost& usage, const std::string& modelId,
                                        const std::string& sessionId,
                                        const std::string& taskDescription) {
  const CostEstimate e =
      estimateCost(usage.promptTokens, usage.completionTokens, modelId, usage.cachedTokens);
  CostRecord r;
  r.modelId = modelId;
  r.promptTokens = usage.promptTokens;
  r.completionTokens = usage.completionTokens;
  r.cachedTokens = usage.cachedTokens;
  r.inputCost = e.inputCost;
  r.outputCost = e.outputCost;
  r.totalCost = e.totalCost;
  r.sessionId = sessionId;
  r.taskDescription = taskDescription;
  recordCost(r);
  // Returns the stored copy rather than r, because only the stored one carries the timestamp
  // recordCost set.
  return records_.back();
}

double CostTracker::getSessionCost(const std::string& sessionId) const {
  return sumOf(sessionSums_, sessionId);
}
// The day key is recomputed from the current clock on each call, so just after UTC midnight it
// reads a fresh key worth 0.
double CostTracker::getTodayCost() const {
  return sumOf(daySums_, utcDay(base::nowMs()));
}
// Summed from records_ on each call rather than cached, so the total always matches the stored
// records.
double CostTracker::getTotalCost() const {
  double total = 0;
  for (const CostRecord& r : records_) total += r.totalCost;
  return total;
}

// Checks the daily limit before the session limit and returns the first status that is
// "approaching" or "exceeded". A session that is over its limit therefore goes unreported while
// the daily limit is itself approaching.
BudgetStatus CostTracker::checkBudget(const std::optional<std::string>& sessionId) const {
  const auto check = [&](double spend, double limit,
                         const char* kind) -> std::optional<BudgetStatus> {
    const double ratio = spend / limit;
    BudgetStatus s;
    s.currentSpend = spend;
    // Reaching the limit exactly already counts as exceeded. withinBudget turns false only under
    // hardStop, and the remaining budget is clamped to 0. The first letter of kind picks the
    // capitalised word for the message.
    if (ratio >= 1) {
      s.withinBudget = !config_.hardStop;
      s.remainingBudget = std::max(0.0, limit - spend);
      s.warningLevel = "exceeded";
      s.message = std::string(kind[0] == 'd' ? "Daily" : "Session") + " budget of " +
                  formatCost(limit) + " exceeded.";
      return s;
    }
    // For example, 1.7 spent of a 2 limit gives a ratio of 0.85, which meets the default 0.8
    // threshold; the remaining 0.3 prints as "$0.300".
    if (ratio >= config_.warningThreshold) {
      s.withinBudget = true;
      s.remainingBudget = limit - spend;
      s.warningLevel = "approaching";
      s.message = std::string("Approaching ") + kind + " budget limit. " +
                  formatCost(limit - spend) + " remaining.";
      return s;
    }
    return std::nullopt;
  };
  const double today = getTodayCost();
  if (config_.dailyLimit) {
    if (auto s = check(today, *config_.dailyLimit, "daily")) return *s;
  }
  // The session limit applies only when both a limit and a session id are given.
  if (config_.sessionLimit && sessionId) {
    if (auto s = check(getSessionCost(*sessionId), *config_.sessionLimit, "session")) return *s;
  }
  // When nothing triggered, currentSpend is today's spend even for a session query, and
  // remainingBudget is set only from the daily limit.
  BudgetStatus s;
  s.currentSpend = today;
  if (config_.dailyLimit) s.remainingBudget = *config_.dailyLimit - today;
  return s;
}

// Checks the budget without a session, so only the daily limit can block. The estimate counts no
// cached tokens.
UpcomingCost CostTracker::estimateUpcomingCost(const std::vector<AgentMessage>& messages,
                                               const std::string& modelId,
                                               std::int64_t expectedCompletionTokens) const {
  UpcomingCost u;
  u.promptTokens = countMessageTokens(messages);
  u.completionTokens = expectedCompletionTokens;
  u.estimate = estimateCost(u.promptTokens, expectedCompletionTokens, modelId);
  u.budget = checkBudget();
  // With no remaining figure (no daily limit), only withinBudget decides. Otherwise the remaining
  // budget must cover the whole estimate, so a remaining 0 blocks any request with a positive
  // estimate.
  u.canProceed = u.budget.withinBudget &&
                 (!u.budget.remainingBudget || *u.budget.remainingBudget >= u.estimate.totalCost);
  return u;
}

std::vector<ModelCost> CostTracker::getCostByModel() const {
  std::vector<ModelCost> out;
  for (const CostRecord& r : records_) {
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const ModelCost& m) { return m.modelId == r.modelId; });
    if (it == out.end()) {
      out.push_back({r.modelId});
      // Re-points the iterator after push_back, because growing the vector may invalidate it.
      it = out.end() - 1;
    }
    it->cost += r.totalCost;
    it->requests += 1;
    // Token totals add prompt and completion only. Cached tokens are already part of the prompt
    // count.
    it->tokens += r.promptTokens + r.completionTokens;
  }
  return out;
}

// Both date bounds are inclusive, and every filter that is set must match for a record to be kept.
std::vector<CostRecord> CostTracker::getRecords(const CostRecordFilter& f) const {
  std::vector<CostRecord> out;
  for (const CostRecord& r : records_) {
    if (f.startDate && r.timestamp < *f.startDate) continue;
    if (f.endDate && r.timestamp > *f.endDate) continue;
    if (f.sessionId && r.sessionId != *f.sessionId) continue;
    if (f.modelId && r.modelId != *f.modelId) continue;
    out.push_back(r);
  }
  return out;
}

// stable_sort keeps first-use order among models with equal cost. At most five models are listed,
// and each share is 0 when the total cost is 0.
CostSummary CostTracker::getSummary() const {
  CostSummary s;
  s.totalCost = getTotalCost();
  s.todayCost = getTodayCost();
  s.totalRequests = static_cast<std::int64_t>(records_.size());
  for (const CostRecord& r : records_) s.totalTokens += r.promptTokens + r.completionTokens;
  s.averageCostPerRequest =
      records_.empty() ? 0 : s.totalCost / static_cast<double>(records_.size());
  std::vector<ModelCost> byModel = getCostByModel();
  std::stable_sort(byModel.begin(), byModel.end(),
                   [](const ModelCost& a, const ModelCost& b) { return a.cost > b.cost; });
  for (std::size_t i = 0; i < byModel.size() && i < 5; ++i) {
    s.topModels.push_back({byModel[i].modelId, byModel[i].cost,
                           s.totalCost > 0 ? byModel[i].cost / s.totalCost * 100 : 0});
  }
  return s;
}

// The nested optional lets a caller clear a limit: a set-but-empty value assigns nullopt to the
// config.
void CostTracker::updateBudgetConfig(const BudgetConfigUpdate& u) {
  if (u.dailyLimit) config_.dailyLimit = *u.dailyLimit;
  if (u.sessionLimit) config_.sessionLimit = *u.sessionLimit;
  if (u.warningThreshold) config_.warningThreshold = *u.warningThreshold;
  if (u.hardStop) config_.hardStop = *u.hardStop;
}

// Clears the sums together with the records so they stay in step. The budget config is kept.
void CostTracker::clearRecords() {
  records_.clear();
  sessionSums_.clear();
  daySums_.clear();
}

Json CostTracker::exportRecords() const {
  Json out = Json::array();
  for (const CostRecord& r : records_) out.push_back(toJson(r));
  return out;
}

// Records are appended as given, with no duplicate check, so importing the same records twice
// doubles every sum.
void CostTracker::importRecords(const std::vector<CostRecord>& records) {
  for (const CostRecord& r : records) {
    addToSums(r);
    records_.push_back(r);
  }
}

// A function-local static, built on the first call. A config passed on any later call is ignored.
CostTracker& getCostTracker(const std::optional<BudgetConfig>& config) {
  static CostTracker tracker(config.value_or(BudgetConfig{}));
  return tracker;
}

// ---------------------------------------------------------------------------------------------

PromptCacheManager::PromptCacheManager(PromptCacheConfig config) : config_(std::move(config)) {}

// Replacing an existing name keeps its original position, so recommendations keep registration
// order.
void PromptCacheManager::registerStaticPrompt(const std::string& name, const std::string& text) {
  for (auto& [n, t] : staticPrompts_) {
    if (n == name) {
      t = text;
      return;
    }
  }
  staticPrompts_.emplace_back(name, text);
}

std::optional<std::string> PromptCacheManager::getStaticPrompt(const std::string& name) const {
  for (const auto& [n, t] : staticPrompts_) {
    if (n == name) return t;
  }
  return std::nullopt;
}

// A request with any cache-read tokens counts as a hit even if it also created cache entries. A
// request with neither kind of token only raises totalRequests, which lowers hitRate. For example,
// 1,500 read tokens add 1500 / 1e6 · 1.5 = 0.00225 to the savings.
void PromptCacheManager::recordCacheUsage(const CacheUsage& usage) {
  ++stats_.totalRequests;
  if (usage.cacheReadInputTokens > 0) {
    ++stats_.cacheHits;
    stats_.tokensSaved += usage.cacheReadInputTokens;
    stats_.estimatedSavings += static_cast<double>(usage.cacheReadInputTokens) / 1e6 * 1.5;
  } else if (usage.cacheCreationInputTokens > 0) {
    ++stats_.cacheMisses;
  }
  stats_.hitRate =
      static_cast<double>(stats_.cacheHits) / static_cast<double>(stats_.totalRequests);
}

void PromptCacheManager::resetStats() {
  stats_ = PromptCacheStats{};
}

// The threshold is inclusive: exactly minTokensForCache tokens qualifies.
bool PromptCacheManager::meetsMinTokenThreshold(std::string_view text) const {
  return countTokens(text) >= config_.minTokensForCache;
}

// Lists one line per static prompt below the threshold, then hit-rate advice once at least 10
// requests have a hit rate under 50%.
std::vector<std::string> PromptCacheManager::getOptimizationRecommendations() const {
  std::vector<std::string> out;
  for (const auto& [name, text] : staticPrompts_) {
    const std::int64_t n = countTokens(text);
    if (n < config_.minTokensForCache) {
      out.push_back("Static prompt \"" + name + "\" has " + std::to_string(n) +
                    " tokens. Consider combining with other static content to reach the " +
                    std::to_string(config_.minTokensForCache) + "-token caching threshold.");
    }
  }
  if (stats_.totalRequests >= 10 && stats_.hitRate < 0.5) {
    out.push_back("Cache hit rate is " + base::toFixed(stats_.hitRate * 100, 1) +
                  "%. Consider restructuring prompts to maximize static content at the beginning.");
  }
  return out;
}

// The same first-call-wins rule as getCostTracker.
PromptCacheManager& getPromptCacheManager(const std::optional<PromptCacheConfig>& config) {
  static PromptCacheManager manager(config.value_or(PromptCacheConfig{}));
  return manager;
}

// Each entry may wrap its fields in "function" or carry them directly. A non-array input yields a
// count of 0 and, in compact mode, the heading alone.
std::string createCacheableToolSchemas(const Json& tools, bool compact) {
  if (!compact) return "## Available Tools\n" + base::jsonStringify(tools, 2);
  const std::size_t count = tools.is_array() ? tools.size() : 0;
  std::string out = "## Tools (" + std::to_string(count) + ")";
  if (!tools.is_array()) return out;
  for (const Json& tool : tools) {
    const Json& fn = tool.is_object() && tool.contains("function") ? tool["function"] : tool;
    const std::string name = base::getString(fn, "name").value_or("");
    const std::string desc = base::getString(fn, "description").value_or("");
    // The first sentence when that is shorter than the whole, else a cut at 97 characters.
    std::string shortDesc = desc;
    // Cuts at the first '.', '!' or '?', whichever comes first: "Read a file from disk. Returns
    // its text." becomes "Read a file from disk". Lengths are measured in UTF-16 units, so the
    // 97-unit cut doesn't split a surrogate pair.
    const std::size_t stop = desc.find_first_of(".!?");
    if (stop != std::string::npos && stop < desc.size()) {
      shortDesc = desc.substr(0, stop);
    } else if (base::utf16Length(desc) > 100) {
      shortDesc = base::utf16Prefix(desc, 97) + "...";
    }
    std::string params;
    // Properties appear in the order the JSON library iterates them. A missing or non-string type
    // shows as "any", and a name not listed in "required" gets "?".
    if (fn.is_object() && fn.contains("parameters") && fn["parameters"].is_object()) {
      const Json& schema = fn["parameters"];
      std::vector<std::string> required;
      if (schema.contains("required") && schema["required"].is_array()) {
        for (const Json& r : schema["required"]) {
          if (r.is_string()) required.push_back(r.get<std::string>());
        }
      }
      if (schema.contains("properties") && schema["properties"].is_object()) {
        for (const auto& [pname, prop] : schema["properties"].items()) {
          std::string type = "any";
          if (prop.is_object() && prop.contains("type")) {
            if (prop["type"].is_string()) {
              type = prop["type"].get<std::string>();
            } else if (prop["type"].is_array()) {
              // A type array joins its string members with "|". An array with no strings leaves
              // the type empty, giving "name()".
              type.clear();
              for (const Json& t : prop["type"]) {
                if (!t.is_string()) continue;
                if (!type.empty()) type += "|";
                type += t.get<std::string>();
              }
            }
          }
          const bool req = std::find(required.begin(), required.end(), pname) != required.end();
          if (!params.empty()) params += ", ";
          params += pname + "(" + type + (req ? ")" : "?)");
        }
      }
    }
    // The parameter bracket is omitted when a tool has no properties.
    out += "\n\u2022 " + name + ": " + shortDesc + (params.empty() ? "" : " [" + params + "]");
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

TokenUsageManager::TokenUsageManager(std::string sessionId, CostTracker* tracker)
    : sessionId_(std::move(sessionId)), tracker_(tracker) {}

// Falls back to the process-wide tracker when none was passed to the constructor.
CostTracker& TokenUsageManager::tracker() const {
  return tracker_ ? *tracker_ : getCostTracker();
}

void TokenUsageManager::changed() {
  if (onChange_) onChange_(usage_);
}

// Upstream cost is kept only when isByok is set, and negative values are clamped to 0: an upstream
// cost of -5 adds 0.
void TokenUsageManager::updateTokenUsage(std::int64_t promptTokens, std::int64_t completionTokens,
                                         const UsageUpdateOptions& o) {
  // Upstream cost counts only for requests billed to the user's own provider key.
  const std::optional<double> upstream = o.isByok && o.upstreamCost
                                             ? std::optional<double>(std::max(0.0, *o.upstreamCost))
                                             : std::nullopt;
  // Replace mode sets the token counts outright. cacheTokens becomes exactly the option (cleared
  // when it is absent), isEstimated becomes false whatever the option says, and contextLimit is
  // left as it was.
  if (o.replace) {
    usage_.promptTokens = promptTokens;
    usage_.completionTokens = completionTokens;
    usage_.totalTokens = promptTokens + completionTokens;
    usage_.cacheTokens = o.cacheTokens;
    usage_.isEstimated = false;
  } else {
    // Accumulate mode adds to the counts. isEstimated takes this call's option (true by default),
    // so one estimated update marks the whole record as estimated.
    usage_.promptTokens += promptTokens;
    usage_.completionTokens += completionTokens;
    usage_.totalTokens = usage_.promptTokens + usage_.completionTokens;
    if (o.cacheTokens) usage_.cacheTokens = usage_.cacheTokens.value_or(0) + *o.cacheTokens;
    usage_.isEstimated = o.isEstimated;
    if (o.contextLimit) usage_.contextLimit = *o.contextLimit;
  }
  // Provider and upstream costs accumulate in both modes.
  if (o.actualCost) usage_.actualCost = usage_.actualCost.value_or(0) + *o.actualCost;
  if (upstream) usage_.upstreamCost = usage_.upstreamCost.value_or(0) + *upstream;
  // isByok stays true once any request was BYOK, while lastRequestByok follows the latest call.
  if (o.isByok) usage_.isByok = true;
  usage_.lastRequestByok = o.isByok;
  // Holds the latest request's prompt size, not the running total.
  usage_.currentContextTokens = promptTokens;
  // Records this call's own token counts, not the accumulated totals, under the manager's session
  // id. Without a model id or with tracking off, nothing is recorded.
  if (costTracking_ && usage_.modelId && !usage_.modelId->empty()) {
    tracker().recordFromUsage({promptTokens, completionTokens, o.cacheTokens.value_or(0)},
                              *usage_.modelId, sessionId_);
  }
  // The listener runs last, so it sees the fully updated record.
  changed();
}

void TokenUsageManager::addImageCost(double cost, std::int64_t count) {
  usage_.imageCost = usage_.imageCost.value_or(0) + cost;
  usage_.imageCount = usage_.imageCount.value_or(0) + count;
  changed();
}

// Replaces everything, model id included, without creating a cost record.
void TokenUsageManager::setTokenUsage(const TokenUsage& usage) {
  usage_ = usage;
  changed();
}

// isEstimated is set to true again and the listener is notified.
void TokenUsageManager::resetTokenUsage() {
  TokenUsage fresh;
  fresh.modelId = usage_.modelId;
  fresh.contextLimit = usage_.contextLimit;
  fresh.isEstimated = true;
  usage_ = fresh;
  changed();
}

// Uses the session id passed in, not the one stored in the manager.
std::optional<FormattedCostSummary> TokenUsageManager::getCostSummary(
    const std::string& sessionId) const {
  if (!costTracking_) return std::nullopt;
  const CostTracker& t = tracker();
  return FormattedCostSummary{formatCost(t.getSessionCost(sessionId)), formatCost(t.getTodayCost()),
                              formatCost(t.getTotalCost())};
}

}  // namespace veltra::engine
