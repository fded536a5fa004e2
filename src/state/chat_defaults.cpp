/*
 * Builds the settings a one-shot chat needs. chatDefaultsOf reads them from a loaded store, and
 * loadChatDefaults opens a store, loads it and flushes it around that call. If that fails, it
 * answers built-in defaults with the OPENROUTER_API_KEY value, when one is set.
 */
#include "state/chat_defaults.h"

#include <cstdlib>

#include "base/log.h"
#include "state/preferences.h"
#include "state/store.h"

namespace veltra::state {

ChatDefaults chatDefaultsOf(const AppStore& store, const std::string& environmentKey) {
  ChatDefaults d;
  const Json& p = store.preferences();
  // A missing defaultModel falls back to the built-in default.
  d.model = p.value("defaultModel", defaultPreferences()["defaultModel"].get<std::string>());
  d.preferences = p;
  d.toolSettings = store.toolSettings();
  // A non-empty environment key wins, and the store's key is not read.
  if (!environmentKey.empty()) {
    d.apiKey = environmentKey;
    d.keyFromEnvironment = true;
  } else {
    d.apiKey = p.value("openRouterApiKey", std::string());
  }
  return d;
}

base::Task<ChatDefaults> loadChatDefaults() {
  std::string env;
  if (const char* k = std::getenv("OPENROUTER_API_KEY")) env = k;
  std::exception_ptr failure;
  try {
    auto options = defaultStoreOptions();
    // The environment's key wins: with one, the credential store is not asked at all.
    options.loadKeys = env.empty();
    // Only the settings are needed here, so conversation metadata is not listed.
    options.listMetadata = false;
    auto store = std::make_unique<AppStore>(std::move(options));
    co_await store->initializeFromDatabase();
    auto d = chatDefaultsOf(*store, env);
    co_await store->flush();
    co_return d;
  } catch (...) {
    failure = std::current_exception();
  }
  // Without an environment key there is nothing to fall back on, so the original error is
  // rethrown.
  if (env.empty()) std::rethrow_exception(failure);
  base::logWarn(
      "[Database] Stored settings could not be read; using OPENROUTER_API_KEY and the "
      "default model: " +
      base::errorMessage(failure));
  ChatDefaults d;
  d.apiKey = env;
  d.keyFromEnvironment = true;
  d.model = defaultPreferences()["defaultModel"].get<std::string>();
  d.preferences = defaultPreferences();
  // No stored switches: an empty object.
  d.toolSettings = Json::object();
  co_return d;
}

}  // namespace veltra::state
