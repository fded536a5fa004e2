/*
 * Registers the model picker's commands, each queued behind the ready promise through addAfter.
 * models_list answers at once from the store's cached catalogue and may start one detached
 * background fetch. That fetch is tracked in a ModelFetchState shared between the command and the
 * fetch coroutine. The fetch clears the running flag and emits "models-changed" to the main window
 * whether it succeeded or failed. The other commands each rewrite one preference (the favourites
 * list, the sort mode or the default model), and the last one also tells the chat session.
 */
#include "app/bridge/model_commands.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

#include "app/bridge/events.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time_format.h"
#include "engine/models.h"
#include "engine/provider.h"
#include "services/chat_session.h"
#include "state/preferences.h"
#include "state/store.h"

namespace veltra::app::bridge {

namespace {

using base::Json;

// One catalogue fetch at a time; the picker is told when it ends. After an attempt the next one
// waits kModelRefetchAfterMs, so a service that keeps failing is not asked on every look.
struct ModelFetchState {
  // Set by models_list before a fetch is detached and cleared by that fetch, so at most one fetch
  // runs at a time.
  bool running = false;
  // When the last fetch began, in base::nowMs units; empty until the first attempt.
  std::optional<std::int64_t> lastAttempt;
};
// Five minutes between attempts; the catalogue itself counts as stale after one day.
constexpr std::int64_t kModelRefetchAfterMs = 5 * 60 * 1000;
constexpr std::int64_t kModelCatalogueFreshMs = 24 * 60 * 60 * 1000;

base::Task<void> fetchCatalogueInBackground(state::AppStore& store, EventHub& events,
                                            std::shared_ptr<ModelFetchState> fetching,
                                            std::string key) {
  state::AppStore::ModelsFetcher fetch = [](std::string apiKey) {
    return engine::fetchModelsFromOpenRouter(std::move(apiKey));
  };
  try {
    // Errors are logged and swallowed so the flag below is always reset and the picker is always
    // told. A throw here would leave running true and block every later fetch.
    co_await store.fetchModels(std::move(key), false, std::move(fetch));
  } catch (const std::exception& e) {
    base::logError("[Models] catalogue fetch failed: " + std::string(e.what()));
  }
  fetching->running = false;
  events.emit("models-changed", Json::object(), Role::Main);
}

Json modelListView(const state::AppStore& store, bool loading) {
  const Json& p = store.preferences();
  Json models = Json::array();
  for (const auto& m : store.getModelsForSelection()) models.push_back(engine::toJson(m));
  // A missing or null preference falls back to the given default, so the picker always gets a
  // value of the expected shape.
  auto field = [&p](const char* key, Json fallback) {
    auto it = p.find(key);
    return it != p.end() && !it->is_null() ? *it : fallback;
  };
  return {{"models", std::move(models)},
          {"fallback", store.models().empty()},
          {"loading", loading},
          {"error", store.modelsError() ? Json(*store.modelsError()) : Json(nullptr)},
          {"defaultModel", field("defaultModel", "")},
          {"favoriteModels", field("favoriteModels", Json::array())},
          {"modelSelectorSortMode", field("modelSelectorSortMode", "current")},
          {"modelPreferences", field("modelPreferences", Json::object())}};
}

std::string modelArg(const Json& args, const char* key) {
  // The value is trimmed first, so "  " counts as empty and is refused as an ArgumentError, which
  // the bridge answers with 400.
  std::string v = base::jsTrim(args.at(key).get<std::string>());
  if (v.empty()) throw ArgumentError(std::string("Invalid arguments: ") + key + " is empty");
  return v;
}

}  // namespace

void registerModelCommands(CommandTable& table, EventHub& events, state::AppStore& store,
                           services::ChatSession& session, base::Promise<void> ready) {
  // ready is copied into each registration so every command waits for the store's start-up load.
  auto add = [&table, ready](CommandSpec spec) { table.addAfter(ready, std::move(spec)); };
  auto fetching = std::make_shared<ModelFetchState>();

  // The catalogue as it is now; with a key, a fetch starts in the background when the cached
  // catalogue is missing or a day old ("models-changed" follows when it ends).
  add({"models_list",
       kMainOnly,
       {},
       false,
       [&store, &events, fetching](Json, CallContext) -> base::Task<Json> {
         std::string key = store.preferences().value("openRouterApiKey", std::string());
         auto now = base::nowMs();
         // Example: with kModelCatalogueFreshMs of 86,400,000, a catalogue fetched at t=1,000 is
         // stale from t=86,401,000 on. An empty catalogue, or one never fetched, is always stale.
         bool stale = store.models().empty() || !store.modelsLastFetched() ||
                      now - *store.modelsLastFetched() >= kModelCatalogueFreshMs;
         bool mayTry =
             !fetching->lastAttempt || now - *fetching->lastAttempt >= kModelRefetchAfterMs;
         // A fetch needs a key, a stale catalogue, five minutes since the last attempt and no
         // fetch running. The flag and the time are set before detaching, so a second call
         // arriving meanwhile starts nothing.
         if (!key.empty() && stale && mayTry && !fetching->running) {
           fetching->running = true;
           fetching->lastAttempt = now;
           base::detach(fetchCatalogueInBackground(store, events, fetching, key),
                        "model catalogue fetch");
         }
         // loading reports whether a fetch is in flight, including one started by this very call.
         co_return modelListView(store, fetching->running);
       }});

  // Adds (ignored when already there) or removes a favourite model.
  add({"models_favorite",
       kMainOnly,
       {{"modelId"},
        {"favorite", ArgType::Boolean},
        {"category", ArgType::String, true},
        {"note", ArgType::String, true}},
       false,
       [&store](Json args, CallContext) -> base::Task<Json> {
         std::string id = modelArg(args, "modelId");
         bool favorite = args.at("favorite").get<bool>();
         // A stored value that is not an array is replaced by an empty list rather than refused.
         Json list = store.preferences().value("favoriteModels", Json::array());
         if (!list.is_array()) list = Json::array();
         auto has = [&id](const Json& e) {
           return e.is_object() && e.value("modelId", std::string()) == id;
         };
         bool present = std::any_of(list.begin(), list.end(), has);
         // Adding an id that is already present, or removing one that is absent, leaves the list
         // unchanged, yet the list is still written back and returned.
         if (favorite && !present) {
           auto text = [&args](const char* k) {
             return args.contains(k) && args[k].is_string() ? args[k].get<std::string>() : "";
           };
           list.push_back({{"modelId", id},
                           {"category", text("category")},
                           {"note", text("note")},
                           {"addedAt", base::nowIso()}});
         } else if (!favorite && present) {
           Json kept = Json::array();
           for (auto& e : list)
             if (!has(e)) kept.push_back(e);
           list = std::move(kept);
         }
         store.updatePreferences({{"favoriteModels", list}});
         co_return list;
       }});

  add({"models_sort_mode",
       kMainOnly,
       {{"mode"}},
       false,
       [&store](Json args, CallContext) -> base::Task<Json> {
         try {
           // The store validates the mode; its PreferenceError is rethrown as an ArgumentError so
           // the caller gets 400 rather than 500.
           store.setPreference("modelSelectorSortMode", args.at("mode"));
         } catch (const state::PreferenceError& e) {
           throw ArgumentError(e.what());
         }
         co_return store.preferences().at("modelSelectorSortMode");
       }});

  // The model new conversations use; executors take it with the other preferences.
  add({"models_set_default",
       kMainOnly,
       {{"model"}},
       false,
       [&store, &session](Json args, CallContext) -> base::Task<Json> {
         std::string model = modelArg(args, "model");
         store.setPreference("defaultModel", model);
         // The session is told only after the preference is stored, so it reads the new default.
         session.preferencesChanged();
         co_return model;
       }});
}

}  // namespace veltra::app::bridge
