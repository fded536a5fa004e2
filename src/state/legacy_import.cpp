/*
 * Imports the earlier JSON storage (veltra-storage.json and settings.json in the config directory)
 * into the database once, guarded by a migration record. The files are parsed on a worker into
 * LegacyData, API keys go to the KeyStore, and everything else is written by one database job
 * inside a single transaction, together with the migration record. When not every key reached the
 * credential store, a second record marks the keys as pending, and later starts retry only the key
 * step until it succeeds. A damaged file stops the import before anything is recorded.
 */
#include "state/legacy_import.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/ids.h"
#include "base/log.h"
#include "base/time_format.h"
#include "state/database.h"
#include "state/db_ops.h"
#include "state/db_worker.h"
#include "state/keys.h"
#include "state/preferences.h"
#include "state/sqlite.h"

namespace veltra::state {

namespace fs = std::filesystem;

namespace {

struct FileRead {
  bool exists = false;
  std::optional<Json> json;  // nullopt when missing or not JSON
};

// Returns exists=false for an empty dir or a missing file; a file that exists but cannot be opened
// or parsed gives exists=true with no json, which readLegacy treats as damaged.
FileRead readJsonFile(const std::string& dir, const char* name) {
  FileRead r;
  if (dir.empty()) return r;
  fs::path p = fs::path(dir) / name;
  std::error_code ec;
  if (!fs::exists(p, ec)) return r;
  r.exists = true;
  std::ifstream in(p, std::ios::binary);
  if (!in) return r;
  std::stringstream ss;
  ss << in.rdbuf();
  r.json = base::jsonParse(ss.str());
  return r;
}

// A time value of the earlier storage: epoch milliseconds or date text.
std::optional<std::int64_t> timeOf(const Json& v) {
  // Any other value, such as the null Json that callers pass for an absent field, gives nullopt so
  // that the caller's fallback applies.
  if (v.is_number()) return v.get<std::int64_t>();
  if (v.is_string()) return base::parseIso(v.get<std::string>());
  return std::nullopt;
}

// Date text that cannot be parsed, or a value that is neither a number nor text, becomes the
// fallback time (the import time in readLegacy).
std::string isoTimeOf(const Json& v, std::int64_t fallback) {
  return base::toIsoString(timeOf(v).value_or(fallback));
}

// What the earlier files hold, read on a worker.
struct LegacyData {
  std::optional<Json> preferences;
  std::vector<Conversation> conversations;
  std::vector<engine::ModelInfo> models;
  std::optional<std::int64_t> modelsAt;
  std::vector<Json> imageModels;
  std::optional<std::int64_t> imageModelsAt;
  std::vector<std::pair<std::string, std::string>> keys;  // name, value (non-empty)
  Json toolSettings = Json::object();
  std::vector<Json> mcpServers;
  std::string damaged;  // an earlier file that exists but could not be read: its name
};

// The storage file holds either {"state": {...}} or the state object itself; anything that is not
// an object yields null, and readLegacy then skips every state-based import.
Json legacyState(const FileRead& item) {
  if (!item.exists) return nullptr;
  if (!item.json) {
    base::logError("[Database] Failed to parse legacy storage item veltra-storage");
    return nullptr;
  }
  const Json& j = *item.json;
  if (j.is_object() && j.contains("state") && j["state"].is_object()) return j["state"];
  return j.is_object() ? j : Json(nullptr);
}

void addKey(LegacyData& d, const std::string& name, const Json& v) {
  // Only non-empty strings are taken, so a blank field never produces a key entry.
  if (!v.is_string() || v.get<std::string>().empty()) return;
  for (auto& [n, _] : d.keys)
    if (n == name) return;  // the first source wins (settings.json before the old preferences)
  d.keys.emplace_back(name, v.get<std::string>());
}

void readSettingsKeys(LegacyData& d, const Json& settings) {
  if (!settings.is_object()) return;
  if (settings.contains("openRouterApiKey"))
    addKey(d, "openRouterApiKey", settings["openRouterApiKey"]);
  if (settings.contains("jinaApiKey")) addKey(d, "jinaApiKey", settings["jinaApiKey"]);
  auto ws = settings.find("webSearchApiKeys");
  // Each provider entry is stored under a prefixed name, e.g. {"webSearchApiKeys": {"p": "k"}}
  // adds webSearch_p with value k.
  if (ws != settings.end() && ws->is_object())
    for (auto it = ws->begin(); it != ws->end(); ++it)
      addKey(d, "webSearch_" + it.key(), it.value());
}

void readPreferenceKeys(LegacyData& d, const Json& prefs) {
  for (auto& [name, value] : apiKeysOf(prefs)) addKey(d, name, Json(value));
}

// keysOnly reads both files but returns once the keys are collected; the pending-key retry uses
// it. Settings keys are read before preference keys, so settings.json wins on duplicate names.
LegacyData readLegacy(const std::string& configDir, bool keysOnly) {
  LegacyData d;
  std::int64_t now = base::nowMs();
  FileRead storageFile = readJsonFile(configDir, "veltra-storage.json");
  Json state = legacyState(storageFile);
  if (storageFile.exists && !storageFile.json) d.damaged = "veltra-storage.json";
  FileRead settingsFile = readJsonFile(configDir, "settings.json");
  if (settingsFile.exists && !settingsFile.json) {
    base::logError("[Database] Failed to read legacy settings.json: not valid JSON");
    // Only the first damaged file is named; storage is checked first.
    if (d.damaged.empty()) d.damaged = "settings.json";
  }
  Json settings = settingsFile.json ? *settingsFile.json : Json(nullptr);

  readSettingsKeys(d, settings);
  if (state.is_object() && state.contains("preferences") && state["preferences"].is_object())
    readPreferenceKeys(d, state["preferences"]);
  if (keysOnly) return d;

  if (state.is_object()) {
    if (state.contains("preferences") && state["preferences"].is_object()) {
      Json prefs = state["preferences"];
      Json favs = Json::array();
      if (prefs.contains("favoriteModels") && prefs["favoriteModels"].is_array()) {
        for (auto f : prefs["favoriteModels"]) {
          // A millisecond value becomes date text; an unreadable value becomes the import time.
          if (f.is_object() && f.contains("addedAt")) f["addedAt"] = isoTimeOf(f["addedAt"], now);
          favs.push_back(std::move(f));
        }
      }
      // Always set to an array, even when the field was missing or not an array.
      prefs["favoriteModels"] = std::move(favs);
      // Keys are stripped here so they are never written to the database.
      d.preferences = withoutApiKeys(prefs);
    }
    if (state.contains("conversations") && state["conversations"].is_array()) {
      for (auto& cj : state["conversations"]) {
        if (!cj.is_object()) continue;
        Conversation c;
        // A conversation with no usable id gets a new one, so it is never dropped.
        c.id = cj.contains("id") && cj["id"].is_string() ? cj["id"].get<std::string>()
                                                         : base::generateId();
        c.title = cj.contains("title") && cj["title"].is_string() ? cj["title"].get<std::string>()
                                                                  : "New Conversation";
        if (cj.contains("messages") && cj["messages"].is_array()) {
          for (auto m : cj["messages"]) {
            // Only non-string timestamps are converted; string ones pass through unchanged.
            if (m.is_object() && m.contains("timestamp") && !m["timestamp"].is_string())
              m["timestamp"] = isoTimeOf(m["timestamp"], now);
            c.messages.push_back(engine::chatMessageFromJson(m));
          }
        }
        if (cj.contains("agentMessages") && cj["agentMessages"].is_array())
          c.agentMessages = engine::agentMessagesFromJson(cj["agentMessages"]);
        if (cj.contains("metadata") && cj["metadata"].is_object()) c.metadata = cj["metadata"];
        // Overwrites any count carried in the old metadata with the number of messages actually
        // imported.
        c.metadata["messageCount"] = c.messages.size();
        c.createdAt = timeOf(cj.value("createdAt", Json())).value_or(now);
        // An absent or unreadable updatedAt takes createdAt, which itself falls back to the import
        // time.
        c.updatedAt = timeOf(cj.value("updatedAt", Json())).value_or(c.createdAt);
        if (cj.contains("folderId") && cj["folderId"].is_string())
          c.folderId = cj["folderId"].get<std::string>();
        c.pinned = base::getBool(cj, "pinned").value_or(false);
        d.conversations.push_back(std::move(c));
      }
    }
    if (state.contains("models") && state["models"].is_array() && !state["models"].empty()) {
      // Without a readable fetch time the models are not imported and no cache row is written.
      if (auto at = timeOf(state.value("modelsLastFetched", Json()))) {
        for (auto& m : state["models"])
          if (m.is_object()) d.models.push_back(engine::modelInfoFromJson(m));
        d.modelsAt = at;
      }
    }
    if (state.contains("imageModels") && state["imageModels"].is_array() &&
        !state["imageModels"].empty()) {
      if (auto at = timeOf(state.value("imageModelsLastFetched", Json()))) {
        for (auto& m : state["imageModels"])
          if (m.is_object()) d.imageModels.push_back(m);
        d.imageModelsAt = at;
      }
    }
  }
  if (settings.is_object()) {
    if (settings.contains("toolSettings") && settings["toolSettings"].is_object())
      d.toolSettings = settings["toolSettings"];
    if (settings.contains("mcpServers") && settings["mcpServers"].is_array())
      for (auto& s : settings["mcpServers"])
        if (s.is_object()) d.mcpServers.push_back(s);
  }
  return d;
}

// Saves the keys; true when every one reached the credential store.
base::Task<bool> saveKeys(KeyStore& keys, const LegacyData& d, bool onlyMissing) {
  // loadAll overlays this run's keys, so a name already held either in the store or for this run
  // is skipped below.
  std::map<std::string, std::string> existing;
  if (onlyMissing) existing = co_await keys.loadAll();
  // With no working store, every key is kept in memory for this run; the step counts as done only
  // when there were no keys at all.
  if (!keys.available()) {
    for (auto& [name, value] : d.keys) keys.keepForRun(name, value);
    co_return d.keys.empty();
  }
  bool all = true;
  for (auto& [name, value] : d.keys) {
    if (onlyMissing && existing.count(name) && !existing[name].empty()) continue;
    auto r = co_await keys.save(name, value);
    // A failed save does not stop the loop; the remaining keys are still tried.
    all = all && r.persisted;
  }
  co_return all;
}

}  // namespace

base::Task<LegacyImportResult> migrateLegacyStorage(Database& db, KeyStore& keys,
                                                    std::string configDir, bool withKeys) {
  LegacyImportResult result;
  co_await db.open();
  if (co_await db.isMigrationApplied(kLegacyMigrationName)) {
    bool pendingKeys = withKeys;
    // The keys-pending record is consulted only when keys are part of this call.
    if (pendingKeys) pendingKeys = co_await db.isMigrationApplied(kLegacyKeysPendingName);
    if (pendingKeys) {
      // Closures are named before a co_await: GCC 12 destroys a closure temporary in a co_await
      // expression twice.
      auto read = [configDir] { return readLegacy(configDir, true); };
      auto d = co_await base::offload(std::move(read));
      // The pending record is removed only when every missing key was stored; otherwise it stays
      // and the next start tries again.
      if (co_await saveKeys(keys, d, true)) {
        auto done = [](sqlite::Connection& c) {
          c.run("DELETE FROM migrations WHERE name = ?1", {kLegacyKeysPendingName});
        };
        co_await db.worker().run(std::move(done));
      }
    }
    co_return result;
  }

  auto readAll = [configDir] { return readLegacy(configDir, false); };
  // Held by shared_ptr so the write closure shares the data rather than copying it;
  // saveConversations also modifies the conversations in place (it strips images).
  auto data = std::make_shared<LegacyData>(co_await base::offload(std::move(readAll)));
  if (!data->damaged.empty()) {
    // Recording the import now would skip the file for good once it is repaired.
    base::logError("[Database] The earlier file " + data->damaged +
                   " could not be read; its import is not recorded and runs again at the next "
                   "start once the file is repaired");
    co_return result;
  }
  // Without withKeys, any keys leave keysSaved false, so the pending record is written and a later
  // call with withKeys saves them.
  bool keysSaved = data->keys.empty();
  if (withKeys) keysSaved = co_await saveKeys(keys, *data, true);

  // These counts describe what was read; if the write job throws, the exception reaches the
  // awaiting caller instead of this result.
  result.migrated = true;
  result.hasPreferences = data->preferences.has_value();
  result.conversationCount = static_cast<int>(data->conversations.size());
  result.hasApiKeys = !data->keys.empty();
  bool pending = !keysSaved;
  auto write = [data, pending](sqlite::Connection& c) {
    // Nothing is committed unless every step below succeeds, so a failed write leaves the import
    // unrecorded and it runs again.
    sqlite::Transaction tx(c);
    if (data->preferences) ops::savePreferences(c, *data->preferences);
    ops::saveConversations(c, data->conversations);
    if (data->modelsAt) ops::saveModelsCache(c, data->models, *data->modelsAt);
    if (data->imageModelsAt) ops::saveImageModelsCache(c, data->imageModels, *data->imageModelsAt);
    ops::saveToolSettings(c, data->toolSettings);
    if (!data->mcpServers.empty()) ops::saveMcpServers(c, data->mcpServers);
    // Written in the same transaction as the main record, so the import is never recorded as done
    // while the key step is forgotten.
    if (pending) ops::recordMigration(c, kLegacyKeysPendingName);
    ops::recordMigration(c, kLegacyMigrationName);
    tx.commit();
  };
  co_await db.worker().run(std::move(write));
  co_return result;
}

}  // namespace veltra::state
