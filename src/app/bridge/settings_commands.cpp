#include "app/bridge/settings_commands.h"

#include <nlohmann/json.hpp>

#include "app/bridge/events.h"
#include "base/text.h"
#include "engine/provider.h"
#include "state/preferences.h"
#include "state/store.h"

namespace veltra::app::bridge {

namespace {

using base::Json;

// A key shorter than this is saved without being checked.
constexpr std::size_t kCheckedKeyLength = 10;

// The key in use under `name` (the OpenRouter key may come from the environment), masked.
Json keyStatus(const state::AppStore& store, const std::string& name) {
  std::string value;
  if (name == "openRouterApiKey") {
    value = store.preferences().value("openRouterApiKey", std::string());
  } else {
    auto keys = store.apiKeys();
    if (auto it = keys.find(name); it != keys.end()) value = it->second;
  }
  return {{"set", !value.empty()},
          {"masked", value.empty() ? Json(nullptr) : Json(state::maskKey(value))},
          {"fromEnvironment", name == "openRouterApiKey" && store.openRouterKeyFromEnvironment()}};
}

}  // namespace

void registerSettingsCommands(CommandTable& table, EventHub& events, state::AppStore& store,
                              base::Promise<void> ready) {
  // Whether the OpenRouter key is set, masked; the value itself never leaves the core.
  table.addAfter(ready, {"settings_api_key",
                         kMainOnly,
                         {},
                         false,
                         [&store](Json, CallContext) -> base::Task<Json> {
                           co_return keyStatus(store, "openRouterApiKey");
                         }});
  // Saves a key in the credential store (an empty value removes it). An OpenRouter key of at
  // least 10 characters is checked by fetching the model catalogue with it: `valid` is true or
  // false then, null when the key was not checked. `persisted` false: the credential store
  // refused it (`saveError`), the key is used until the program ends.
  table.addAfter(
      ready, {"settings_save_api_key",
              kMainOnly,
              {{"name"}, {"value"}},
              true,
              [&store, &events](Json args, CallContext) -> base::Task<Json> {
                std::string name = args.at("name").get<std::string>();
                if (!state::isApiKeyName(name))
                  throw ArgumentError("Invalid arguments for settings_save_api_key: unknown key " +
                                      name);
                std::string value = base::jsTrim(args.at("value").get<std::string>());
                // A credential store that refuses the key leaves it in use for this run; the
                // answer says why it was not kept.
                auto saved = co_await store.saveApiKey(name, value);
                events.emit("chat-settings", Json::object(), Role::Main);
                Json out = keyStatus(store, name);
                out["persisted"] = saved.persisted;
                if (!saved.persisted) out["saveError"] = saved.message;
                out["valid"] = nullptr;
                if (name != "openRouterApiKey" || value.size() < kCheckedKeyLength) co_return out;
                state::AppStore::ModelsFetcher fetch = [](std::string key) {
                  return engine::fetchModelsFromOpenRouter(std::move(key));
                };
                co_await store.fetchModels(value, true, std::move(fetch));
                out["valid"] = !store.modelsError().has_value();
                if (store.modelsError()) out["error"] = *store.modelsError();
                events.emit("models-changed", Json::object(), Role::Main);
                co_return out;
              }});
}

}  // namespace veltra::app::bridge
