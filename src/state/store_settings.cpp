// The store's settings side: preferences and keys, tool settings and MCP servers, the model
// catalogues and the usage statistics.
#include "state/store.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "base/log.h"
#include "base/text.h"
#include "platform/secrets.h"
#include "state/database.h"
#include "state/preferences.h"

namespace veltra::state {

namespace {

constexpr std::int64_t kModelsFreshMs = 86'400'000;

// A missing key, a value that is not a number and a non-finite number all read as 0.
double usageNumber(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  double v = it->get<double>();
  return std::isfinite(v) ? v : 0;
}

// The retry rule of the catalogue fetches.
bool isRetryable(const std::string& message) {
  // Matching is case-insensitive and by substring anywhere in the message. For example, "HTTP 503
  // Service Unavailable" is retried.
  static const char* const kMarks[] = {"network",
                                       "fetch",
                                       "timeout",
                                       "timed out",
                                       "econnrefused",
                                       "econnreset",
                                       "socket hang up",
                                       "rate limit",
                                       "too many requests",
                                       "429",
                                       "500",
                                       "502",
                                       "503",
                                       "504",
                                       "internal server error",
                                       "bad gateway",
                                       "service unavailable",
                                       "overloaded",
                                       "capacity"};
  auto lower = base::jsToLowerCase(message);
  for (auto* m : kMarks)
    if (base::contains(lower, m)) return true;
  return false;
}

double jitterUnit() {
  // There is one generator per thread, seeded once. Values are uniform in [-1, 1).
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(-1.0, 1.0)(rng);
}

base::Task<Json> withRetry(std::function<base::Task<Json>()> fn, int attempts,
                           std::int64_t firstDelayMs,
                           std::function<void(int, std::int64_t, const std::string&)> onRetry) {
  // Example with attempts 3 and a first delay of 1000: the first failure waits 800–1200 ms, the
  // second 1600–2400 ms, and the third rethrows. A message that is not retryable rethrows at once.
  for (int n = 1;; ++n) {
    std::string message;
    try {
      co_return co_await fn();
    } catch (const std::exception& e) {
      message = e.what();
      if (!isRetryable(message) || n >= attempts) throw;
    }
    // The base delay doubles per attempt and is capped at 60 s; jitter then moves it by up to
    // ±20%.
    double base = std::min(static_cast<double>(firstDelayMs) * std::pow(2.0, n - 1), 60000.0);
    auto delay = static_cast<std::int64_t>(std::max(0.0, base + jitterUnit() * 0.2 * base));
    if (onRetry) onRetry(n, delay, message);
    co_await base::sleep(delay);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Preferences and keys

void AppStore::keepKeyFields(const Json& before) {
  // Keys change only through saveApiKey: whatever the change said about them, they stay.
  std::map<std::string, std::string> was;
  // Keys present before are restored to their earlier values. Keys the change introduced are
  // blanked.
  for (auto& [n, v] : apiKeysOf(before)) was[n] = v;
  for (auto& [n, v] : apiKeysOf(preferences_))
    if (!was.count(n)) setApiKeyField(preferences_, n, "");
  for (auto& [n, v] : was) setApiKeyField(preferences_, n, v);
}

// Example: with "a.b" recorded, "a.b.c" is skipped, while "a" replaces "a.b". The "." suffix keeps
// "ab" from counting as covered by "a".
void AppStore::preferenceChanged(const std::string& path) {
  // A path already covered by a changed parent (or equal) needs no entry of its own.
  for (auto& p : preferencePaths_)
    if (p == path || base::startsWith(path, p + ".")) return;
  std::erase_if(preferencePaths_,
                [&](const std::string& p) { return base::startsWith(p, path + "."); });
  preferencePaths_.push_back(path);
}

void AppStore::updatePreferences(const Json& partial) {
  if (!partial.is_object()) return;
  Json before = preferences_;
  // Top-level keys are replaced whole; nested objects are not merged.
  for (auto it = partial.begin(); it != partial.end(); ++it) {
    preferences_[it.key()] = it.value();
    preferenceChanged(it.key());
  }
  keepKeyFields(before);
  scheduleSetting(Setting::Preferences);
  std::vector<std::string> changed;
  // Changes are compared after the key fields were restored, so keys that were reverted are not
  // reported. Keys whose value stayed the same are not reported either.
  for (auto it = partial.begin(); it != partial.end(); ++it) {
    auto b = before.find(it.key());
    if (b == before.end() || *b != preferences_[it.key()]) changed.push_back(it.key());
  }
  notifySettings(changed);
}

void AppStore::setPreference(const std::string& path, const Json& value) {
  Json next = setPreferenceByPath(preferences_, path, value);
  Json before = preferences_;
  preferences_ = std::move(next);
  keepKeyFields(before);
  preferenceChanged(path);
  scheduleSetting(Setting::Preferences);
  // Observers hear about the top-level field, the text before the first dot, and only if its value
  // changed.
  std::string top = path.substr(0, path.find('.'));
  if (before.value(top, Json()) != preferences_.value(top, Json())) notifySettings({top});
}

void AppStore::recordImageModelCost(const std::string& modelId, double cost, double count) {
  // The check !(x > 0) also rejects NaN.
  if (modelId.empty() || !(cost > 0) || !(count > 0) || !std::isfinite(cost) ||
      !std::isfinite(count))
    return;
  Json settings = preferences_.value("openRouterSettings", Json());
  // Missing or malformed levels of the settings tree are filled from the defaults before the cost
  // is stored.
  if (!settings.is_object()) settings = DEFAULT_OPENROUTER_SETTINGS();
  Json& gen = settings["imageGeneration"];
  if (!gen.is_object())
    gen = DEFAULT_OPENROUTER_SETTINGS().value("imageGeneration", Json::object());
  Json& costs = gen["actualModelCosts"];
  if (!costs.is_object()) costs = Json::object();
  // The stored cost is per image. For example, 0.12 spent on 3 images stores 0.04.
  costs[modelId] = {{"costPerImage", cost / count}, {"lastUsed", base::nowMs()}};
  preferences_["openRouterSettings"] = std::move(settings);
  // Model ids hold dots: the whole cost table is the changed path.
  preferenceChanged("openRouterSettings.imageGeneration.actualModelCosts");
  scheduleSetting(Setting::Preferences);
  notifySettings({"openRouterSettings"});
}

int AppStore::addSettingsObserver(SettingsObserver fn) {
  // The pre-increment gives each registration its own id.
  int id = ++nextObserverId_;
  settingsObservers_[id] = std::move(fn);
  return id;
}

void AppStore::removeSettingsObserver(int id) {
  settingsObservers_.erase(id);
}

void AppStore::notifySettings(const std::vector<std::string>& changed) {
  if (changed.empty()) return;
  // A copy: a handler may remove itself.
  auto observers = settingsObservers_;
  for (auto& [id, fn] : observers)
    if (fn) fn(changed);
}

base::Task<KeySaveResult> AppStore::saveApiKey(std::string name, std::string value) {
  // The name is checked before the initialized state, so an unknown name always throws the same
  // error.
  if (!isApiKeyName(name))
    throw base::Error("Unknown key name: " + name +
                      " (expected openRouterApiKey, jinaApiKey or webSearch_<provider>)");
  if (!initialized_) throw base::Error("The application store is not loaded");
  auto r = co_await keys_->save(name, value);
  unmovedKeys_.erase(name);
  Json keysBefore = preferences_;
  setApiKeyField(preferences_, name, value);
  // An old record's copy of a key that is now in the credential store (or deleted) goes.
  if (r.persisted) movedKeys_.push_back(name);
  // Clearing the stored OpenRouter key falls back to the environment key when one is set.
  // envKeyInUse_ keeps apiKeys() from reporting it.
  if (name == "openRouterApiKey") {
    envKeyInUse_ = false;
    if (value.empty() && !options_.environmentOpenRouterKey.empty()) {
      preferences_["openRouterApiKey"] = options_.environmentOpenRouterKey;
      envKeyInUse_ = true;
    }
  }
  // A preferences write is scheduled only when there are copies to drop.
  if (!movedKeys_.empty()) scheduleSetting(Setting::Preferences);
  std::vector<std::string> changedKeys;
  // Only these three fields are compared, and only the ones that differ are reported.
  for (const char* field : {"openRouterApiKey", "jinaApiKey", "webSearchSettings"})
    if (keysBefore.value(field, Json()) != preferences_.value(field, Json()))
      changedKeys.push_back(field);
  notifySettings(changedKeys);
  co_return r;
}

std::map<std::string, std::string> AppStore::apiKeys() const {
  std::map<std::string, std::string> out;
  for (auto& [n, v] : apiKeysOf(preferences_)) {
    if (v.empty()) continue;
    if (n == "openRouterApiKey" && envKeyInUse_) continue;
    out[n] = v;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Tool settings and MCP servers

void AppStore::updateToolSettings(const std::string& tool, const Json& partial) {
  // A missing or non-object entry starts empty. enabled defaults to true unless a boolean is
  // already stored.
  Json entry = toolSettings_.contains(tool) && toolSettings_[tool].is_object() ? toolSettings_[tool]
                                                                               : Json::object();
  bool enabled = entry.contains("enabled") && entry["enabled"].is_boolean()
                     ? entry["enabled"].get<bool>()
                     : true;
  entry["toolId"] = tool;
  entry["enabled"] = enabled;
  // partial is merged last, so it can override toolId and enabled as well.
  if (partial.is_object())
    for (auto it = partial.begin(); it != partial.end(); ++it) entry[it.key()] = it.value();
  // The write is scheduled even when nothing changed; only the notification depends on a
  // difference.
  bool same = toolSettings_.contains(tool) && toolSettings_[tool] == entry;
  toolSettings_[tool] = std::move(entry);
  scheduleSetting(Setting::ToolSettings);
  if (!same) notifySettings({"toolSettings"});
}

void AppStore::setToolEnabled(const std::string& tool, bool enabled) {
  Json entry = toolSettings_.contains(tool) && toolSettings_[tool].is_object() ? toolSettings_[tool]
                                                                               : Json::object();
  entry["toolId"] = tool;
  entry["enabled"] = enabled;
  bool same = toolSettings_.contains(tool) && toolSettings_[tool] == entry;
  toolSettings_[tool] = std::move(entry);
  scheduleSetting(Setting::ToolSettings);
  if (!same) notifySettings({"toolSettings"});
}

void AppStore::addMCPServer(Json config) {
  mcpServers_.push_back(std::move(config));
  scheduleSetting(Setting::McpServers);
}

void AppStore::updateMCPServer(const std::string& id, const Json& partial) {
  // Every server with a matching id is patched. The write is scheduled even when no server
  // matched.
  for (auto& s : mcpServers_) {
    if (base::getString(s, "id") != id) continue;
    if (partial.is_object())
      for (auto it = partial.begin(); it != partial.end(); ++it) s[it.key()] = it.value();
  }
  scheduleSetting(Setting::McpServers);
}

void AppStore::removeMCPServer(const std::string& id) {
  std::erase_if(mcpServers_, [&](const Json& s) { return base::getString(s, "id") == id; });
  scheduleSetting(Setting::McpServers);
}

base::Task<void> AppStore::saveToolSettings() {
  if (!initialized_) co_return;
  for (auto s : {Setting::ToolSettings, Setting::McpServers}) {
    // Pending scheduled writes of both settings are cancelled, because this call writes both now.
    cancelSettingWrite(s);
  }
  // Both saves start before either is awaited. Each failure is logged on its own, so one failing
  // does not stop the other.
  auto t1 = db_->saveToolSettings(toolSettings_);
  auto t2 = db_->saveMcpServers(mcpServers_);
  try {
    co_await std::move(t1);
  } catch (const std::exception& e) {
    base::logError(std::string("Failed to save tool settings to database: ") + e.what());
  }
  try {
    co_await std::move(t2);
  } catch (const std::exception& e) {
    base::logError(std::string("Failed to save MCP servers to database: ") + e.what());
  }
}

// ---------------------------------------------------------------------------------------------
// Model catalogues

const std::vector<engine::ModelInfo>& AppStore::getModelsForSelection() const {
  // An empty catalogue is shown as the fallback list.
  return models_.empty() ? engine::FALLBACK_MODELS() : models_;
}

base::Task<void> AppStore::fetchModels(std::string apiKey, bool force, ModelsFetcher fetch) {
  auto now = base::nowMs();
  // A catalogue fetched under a day ago is kept unless force is set. A failed fetch never sets
  // modelsLastFetched_, so the next call tries again.
  if (!force && !models_.empty() && modelsLastFetched_ &&
      now - *modelsLastFetched_ < kModelsFreshMs)
    co_return;
  modelsLoading_ = true;
  modelsError_.reset();
  std::string failure;
  try {
    // Closures are named before the co_await (GCC 12 destroys closure temporaries there twice).
    std::function<base::Task<Json>()> attempt = [fetch, apiKey]() { return fetch(apiKey); };
    std::function<void(int, std::int64_t, const std::string&)> onRetry =
        [](int n, std::int64_t delay, const std::string& msg) {
          base::logWarn("Model fetch retry " + std::to_string(n) + " after " +
                        std::to_string(delay) + "ms: " + msg);
        };
    Json reply = co_await withRetry(std::move(attempt), 3, 1000, std::move(onRetry));
    std::vector<engine::ModelInfo> list;
    // A reply without a data array gives an empty list. It is stored and cached, but observers are
    // not told.
    if (reply.contains("data") && reply["data"].is_array())
      for (auto& e : reply["data"]) list.push_back(engine::normalizeModel(e));
    // Sorted by provider, then by name, both case-insensitive.
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
      auto pa = base::jsToLowerCase(a.provider), pb = base::jsToLowerCase(b.provider);
      if (pa != pb) return pa < pb;
      return base::jsToLowerCase(a.name) < base::jsToLowerCase(b.name);
    });
    models_ = std::move(list);
    modelsLastFetched_ = base::nowMs();
    modelsLoading_ = false;
    scheduleSetting(Setting::ModelsCache);
    if (!models_.empty()) notifySettings({"models"});
    co_return;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  base::logError("Failed to fetch models: " + failure);
  modelsLoading_ = false;
  modelsError_ = failure.empty() ? std::string("Failed to fetch models") : failure;
  // Models fetched earlier stay after a failure; only an empty catalogue becomes the fallback
  // list.
  if (models_.empty()) models_ = engine::FALLBACK_MODELS();
}

void AppStore::setImageModels(std::vector<Json> models, std::int64_t at) {
  imageModels_ = std::move(models);
  imageModelsLastFetched_ = at;
  // An empty list is kept in memory but never cached.
  if (!imageModels_.empty()) scheduleSetting(Setting::ImageModelsCache);
}

// ---------------------------------------------------------------------------------------------
// Usage statistics

void AppStore::accumulateUsageStats(const Json& d) {
  // The eight counters are summed field by field. A missing or non-numeric value on either side
  // counts as 0.
  auto add = [&](const char* key) { usageStats_[key] = usageNumber(usageStats_, key) + usageNumber(d, key); };
  for (auto* k : {"totalTokens", "promptTokens", "completionTokens", "openRouterCost", "byokCost",
                  "imageCost", "imageCount", "assistantResponses"})
    add(k);
  auto now = base::nowMs();
  // firstUsageAt is set only while it is null; lastUsageAt is set on every call.
  if (usageStats_["firstUsageAt"].is_null()) usageStats_["firstUsageAt"] = now;
  usageStats_["lastUsageAt"] = now;
  auto model = base::getString(d, "modelId");
  if (model && !model->empty()) {
    Json& mb = usageStats_["modelBreakdown"];
    if (!mb.is_object()) mb = Json::object();
    Json& e = mb[*model];
    if (!e.is_object()) e = {{"requests", 0}, {"tokens", 0}, {"cost", 0}};
    // Per model, requests adds assistantResponses, tokens adds totalTokens, and cost adds both
    // cost fields.
    e["requests"] = usageNumber(e, "requests") + usageNumber(d, "assistantResponses");
    e["tokens"] = usageNumber(e, "tokens") + usageNumber(d, "totalTokens");
    e["cost"] = usageNumber(e, "cost") + usageNumber(d, "openRouterCost") + usageNumber(d, "byokCost");
  }
  scheduleSetting(Setting::UsageStats);
}

void AppStore::clearPersistentUsageStats() {
  usageStats_ = emptyUsageStats();
  // The pending write is cancelled so the old totals cannot be written back after the database is
  // cleared.
  cancelSettingWrite(Setting::UsageStats);
  if (initialized_) track(db_->clearUsageStats(), "Failed to clear usage stats from database:");
}

}  // namespace veltra::state
