/*
 * Reads and writes the app's stored records through SQLite: preferences, chat folders, model
 * caches, legacy API keys, tool settings, MCP servers, projects, usage statistics and migration
 * names. Every operation takes an open Connection and uses its cached prepared statements, so a
 * statement that is stepped only partway is reset before the next use of the same SQL. JSON values
 * are stored as text by text() and read back either by parseStored, which throws, or by
 * parseLenient, which falls back to an empty object. Single records such as preferences and usage
 * statistics live in the row with id 1 and are written by upsert. Cache and settings tables are
 * rewritten whole: the old rows are deleted, then the new ones are inserted in chunks.
 */
#include "state/db_ops.h"

#include <algorithm>

#include "base/errors.h"
#include "base/ids.h"
#include "base/time_format.h"
#include "state/db_ops_support.h"
#include "state/preferences.h"
#include "state/sqlite.h"

namespace veltra::state::ops {

using sqlite::Connection;
using sqlite::Value;

namespace support {

std::string text(const Json& j) {
  return base::jsonStringify(j);
}

// Used where a damaged value must stop the caller: the error names the value through `what`, for
// example "Stored usage statistics is not valid JSON".
Json parseStored(std::string_view s, const char* what) {
  auto j = base::jsonParse(s);
  if (!j) throw base::Error(std::string("Stored ") + what + " is not valid JSON");
  return std::move(*j);
}

// Never fails. Invalid JSON and valid non-objects such as `[1]` or `"x"` both come back as `{}`.
Json parseLenient(std::string_view s) {
  auto j = base::jsonParse(s);
  return j && j->is_object() ? std::move(*j) : Json::object();
}

// Builds one "(?,?,...)" group per row, joined by commas. For example, rows=2 and cols=3 give
// "(?,?,?),(?,?,?)". Zero rows give an empty string, so callers must not build a statement for
// them.
std::string placeholders(std::size_t rows, std::size_t cols) {
  std::string row = "(";
  for (std::size_t c = 0; c < cols; ++c) row += c ? ",?" : "?";
  row += ")";
  std::string out;
  for (std::size_t r = 0; r < rows; ++r) {
    if (r) out += ",";
    out += row;
  }
  return out;
}

// Binds parameters in row order, so each row must hold exactly `cols` values. With 250 rows and
// perStatement 100, it runs statements of 100, 100 and 50 rows, each cached by its own SQL text.
// An empty `rows` runs nothing.
void insertChunked(Connection& db, const std::string& prefix, std::size_t cols,
                   const std::vector<std::vector<Value>>& rows, std::size_t perStatement) {
  for (std::size_t i = 0; i < rows.size(); i += perStatement) {
    std::size_t n = std::min(perStatement, rows.size() - i);
    auto& st = db.cached(prefix + " VALUES " + placeholders(n, cols));
    int k = 1;
    for (std::size_t r = i; r < i + n; ++r)
      for (auto& v : rows[r]) st.bind(k++, v);
    st.run();
  }
}

// An absent string is bound as SQL NULL, not as an empty string.
Value optText(const std::optional<std::string>& v) {
  return v ? Value(*v) : Value();
}

}  // namespace support

using namespace support;

// ---------------------------------------------------------------------------------------------

void savePreferences(Connection& db, const Json& prefs) {
  // An upsert of the record's own columns: a newer version's columns stay as they are.
  auto& st = db.cached(
      "INSERT INTO preferences (id, data, updated_at) VALUES (1, ?1, ?2) "
      "ON CONFLICT(id) DO UPDATE SET data = excluded.data, updated_at = excluded.updated_at");
  st.bind(1, text(prefs)).bind(2, base::nowIso());
  st.run();
}

namespace {

// Sets (or with nullopt removes) the field at a dotted path, creating records on the way.
void applyAtPath(Json& record, const std::string& path, const std::optional<Json>& value) {
  // Walks the path one dotted segment at a time. For "a.b.c", it descends through record["a"] and
  // then ["b"], and sets or erases "c" on the last node.
  Json* node = &record;
  std::size_t start = 0;
  for (;;) {
    auto dot = path.find('.', start);
    std::string part =
        path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (dot == std::string::npos) {
      if (value)
        (*node)[part] = *value;
      else
        node->erase(part);
      return;
    }
    Json& next = (*node)[part];
    // A segment that holds a non-object, such as a number, is overwritten with `{}` so the walk
    // can go on. This also happens when the final value is being removed.
    if (!next.is_object()) next = Json::object();
    node = &next;
    start = dot + 1;
  }
}

}  // namespace

void updatePreferences(Connection& db,
                       const std::vector<std::pair<std::string, std::optional<Json>>>& changes,
                       const std::vector<std::string>& clearKeys) {
  // Stays empty when there is no row yet, so the changes are then applied to a fresh object.
  std::optional<Json> stored;
  {
    auto& st = db.cached("SELECT data FROM preferences WHERE id = 1");
    if (st.step()) {
      auto j = base::jsonParse(st.getTextView(0));
      if (j && j->is_object())
        stored = std::move(*j);
      else
        stored = Json::object();  // damaged: replaced by the changes (it could not be read)
    }
    st.reset();
  }
  Json record = stored ? std::move(*stored) : Json::object();
  // The key fields as stored (an old record's keys that could not be moved yet): kept exactly.
  auto keysBefore = apiKeysOf(record);
  bool hadWebKeys = record.contains("webSearchSettings") &&
                    record["webSearchSettings"].is_object() &&
                    record["webSearchSettings"].contains("apiKeys");
  Json webKeys = hadWebKeys ? record["webSearchSettings"]["apiKeys"] : Json();
  // The changes are applied first. The key fields are then put back from the values read before
  // the changes, so a change path can never alter a stored key.
  for (auto& [path, value] : changes) applyAtPath(record, path, value);
  // A key field is written back with its earlier value, which may be "". It is written only when
  // the record has the field or when the earlier value is non-empty, so an absent field is not
  // created empty.
  for (const char* k : {"openRouterApiKey", "jinaApiKey"}) {
    std::string v;
    for (auto& [n, val] : keysBefore)
      if (n == k) v = val;
    if (record.contains(k) || !v.empty()) record[k] = v;
  }
  // Earlier web search keys are restored as they were. If the changes brought in an apiKeys field
  // that was not there before, it is reset to `{}`.
  if (record.contains("webSearchSettings") && record["webSearchSettings"].is_object()) {
    if (hadWebKeys)
      record["webSearchSettings"]["apiKeys"] = webKeys;
    else if (record["webSearchSettings"].contains("apiKeys"))
      record["webSearchSettings"]["apiKeys"] = Json::object();
  }
  // Each named key is cleared on a copy of the record, and that copy then replaces the record.
  // This runs after the restore above, so clearing wins over restoring.
  for (auto& name : clearKeys) {
    Json copy = record;
    setApiKeyField(copy, name, "");
    record = std::move(copy);
  }
  savePreferences(db, record);
}

std::optional<Json> loadPreferences(Connection& db) {
  auto& st = db.cached("SELECT data FROM preferences WHERE id = 1");
  // No row means nothing has been saved yet: the result is nullopt and no error is raised. A row
  // that is not an object raises the error below instead.
  if (!st.step()) return std::nullopt;
  auto j = base::jsonParse(st.getTextView(0));
  st.reset();
  if (!j || !j->is_object())
    throw PreferencesDamaged(
        "The stored preferences are damaged (not a JSON object); the defaults are used until a "
        "preference is set again (veltra prefs set PATH JSON)");
  return j;
}

// ---------------------------------------------------------------------------------------------
// Chat folders

void saveChatFolder(Connection& db, const ChatFolder& f) {
  // An upsert: a newer version's columns of the row stay as they are.
  auto& st = db.cached(
      "INSERT INTO chat_folders (id, name, color, sort_order, collapsed, "
      "default_project_id, created_at, updated_at, default_model, description, icon) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) ON CONFLICT(id) DO UPDATE SET "
      "name = excluded.name, color = excluded.color, sort_order = excluded.sort_order, "
      "collapsed = excluded.collapsed, default_project_id = excluded.default_project_id, "
      "updated_at = excluded.updated_at, default_model = excluded.default_model, "
      "description = excluded.description, icon = excluded.icon");
  // The conflict branch does not set created_at, so re-saving a folder keeps its first creation
  // time.
  st.bindAll({f.id, f.name, optText(f.color), f.sortOrder, f.collapsed, optText(f.defaultProjectId),
              isoOf(f.createdAt), isoOf(f.updatedAt), optText(f.defaultModel),
              optText(f.description), optText(f.icon)});
  st.run();
}

std::vector<ChatFolder> listChatFolders(Connection& db) {
  auto& st = db.cached(
      "SELECT id, name, color, sort_order, collapsed, default_project_id, created_at, updated_at, "
      "default_model, description, icon FROM chat_folders ORDER BY sort_order ASC, created_at ASC");
  std::vector<ChatFolder> out;
  while (st.step()) {
    ChatFolder f;
    f.id = st.getText(0);
    f.name = st.getText(1);
    // A stored colour goes through resolveChatFolderColor rather than being copied as it stands. A
    // NULL colour leaves the field unset.
    if (!st.isNull(2)) f.color = resolveChatFolderColor(st.getTextView(2));
    f.sortOrder = st.getInt(3);
    f.collapsed = !st.isNull(4) && st.getInt(4) != 0;
    f.defaultProjectId = st.getOptText(5);
    f.createdAt = msOf(st.getTextView(6));
    f.updatedAt = msOf(st.getTextView(7));
    f.defaultModel = st.getOptText(8);
    f.description = st.getOptText(9);
    f.icon = st.getOptText(10);
    out.push_back(std::move(f));
  }
  return out;
}

void deleteChatFolder(Connection& db, const std::string& id) {
  // Conversations are detached before the folder row is deleted, so none is left with a folder_id
  // that names no folder.
  db.run("UPDATE conversations SET folder_id = NULL WHERE folder_id = ?1", {id});
  db.run("DELETE FROM chat_folders WHERE id = ?1", {id});
}

// ---------------------------------------------------------------------------------------------
// Model caches

void saveModelsCache(Connection& db, const std::vector<engine::ModelInfo>& models,
                     std::int64_t at) {
  // An empty list returns before the DELETE, so the previous cache survives a fetch that found
  // nothing.
  if (models.empty()) return;
  db.run("DELETE FROM models_cache");
  std::string when = isoOf(at);
  std::vector<std::vector<Value>> rows;
  rows.reserve(models.size());
  // Each row carries the same cached_at value, so any single row can tell when the whole cache was
  // written.
  for (auto& m : models) rows.push_back({m.id, text(engine::toJson(m)), m.provider, when});
  // Chunks of 100 rows with 4 columns bind 400 parameters per statement. INSERT OR REPLACE means
  // that a repeated model id keeps only its last entry.
  insertChunked(db, "INSERT OR REPLACE INTO models_cache (id, data, provider, cached_at)", 4, rows,
                100);
}

CacheRead<engine::ModelInfo> loadModelsCache(Connection& db) {
  auto& st = db.cached("SELECT data, cached_at FROM models_cache ORDER BY provider, id");
  CacheRead<engine::ModelInfo> out;
  while (st.step()) {
    // The time is taken from the first row only, since every row was written with the same time.
    // Rows whose data is not a JSON object are skipped.
    if (!out.cachedAt) out.cachedAt = msOf(st.getTextView(1));
    auto j = base::jsonParse(st.getTextView(0));
    if (j && j->is_object()) out.models.push_back(engine::modelInfoFromJson(*j));
  }
  return out;
}

void saveImageModelsCache(Connection& db, const std::vector<Json>& models, std::int64_t at) {
  if (models.empty()) return;
  db.run("DELETE FROM image_models_cache");
  std::string when = isoOf(at);
  std::vector<std::vector<Value>> rows;
  for (auto& m : models) {
    auto id = base::getString(m, "id");
    // Entries without a string id are dropped. If every entry is dropped, the table has already
    // been emptied and stays empty.
    if (!id) continue;
    rows.push_back({*id, text(m), when});
  }
  insertChunked(db, "INSERT OR REPLACE INTO image_models_cache (id, data, cached_at)", 3, rows,
                100);
}

CacheRead<Json> loadImageModelsCache(Connection& db) {
  auto& st = db.cached("SELECT data, cached_at FROM image_models_cache ORDER BY id");
  CacheRead<Json> out;
  while (st.step()) {
    if (!out.cachedAt) out.cachedAt = msOf(st.getTextView(1));
    auto j = base::jsonParse(st.getTextView(0));
    if (j && j->is_object()) out.models.push_back(std::move(*j));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Keys left in clear by earlier versions

std::map<std::string, std::string> loadLegacyApiKeys(Connection& db) {
  auto& st = db.cached("SELECT key_name, key_value FROM api_keys");
  std::map<std::string, std::string> out;
  while (st.step()) out[st.getText(0)] = st.getText(1);
  return out;
}

void deleteLegacyApiKeys(Connection& db, const std::vector<std::string>& names) {
  for (auto& n : names) db.run("DELETE FROM api_keys WHERE key_name = ?1", {n});
}

// ---------------------------------------------------------------------------------------------
// Tool settings and MCP servers

void saveToolSettings(Connection& db, const Json& settings) {
  // Anything but a non-empty object leaves the existing rows untouched.
  if (!settings.is_object() || settings.empty()) return;
  db.run("DELETE FROM tool_settings");
  std::string now = base::nowIso();
  std::vector<std::vector<Value>> rows;
  for (auto it = settings.begin(); it != settings.end(); ++it)
    rows.push_back({it.key(), text(it.value()), now});
  // One statement for the whole map, as the rows belong together; chunked only past SQLite's
  // parameter limit.
  insertChunked(db, "INSERT OR REPLACE INTO tool_settings (tool_id, settings, updated_at)", 3, rows,
                10000);
}

Json loadToolSettings(Connection& db) {
  auto& st = db.cached("SELECT tool_id, settings FROM tool_settings");
  Json out = Json::object();
  while (st.step()) {
    auto j = base::jsonParse(st.getTextView(1));
    // Values of any JSON type are kept. Only rows whose text does not parse are left out of the
    // result.
    if (j) out[st.getText(0)] = std::move(*j);
  }
  return out;
}

void saveMcpServers(Connection& db, const std::vector<Json>& servers) {
  // The DELETE runs even for an empty list, so passing no servers removes them all.
  db.run("DELETE FROM mcp_servers");
  std::string now = base::nowIso();
  for (auto& s : servers) {
    Json cfg = s;
    auto id = base::getString(cfg, "id");
    if (!id || id->empty()) {
      // A configuration without an id would collide with the next one; give it one to keep it.
      id = base::generateId();
      cfg["id"] = *id;
    }
    auto& st = db.cached(
        "INSERT OR REPLACE INTO mcp_servers (id, config, updated_at) VALUES (?1, ?2, ?3)");
    // The id that was bound is also written into the stored config, so the two always match when
    // the config is read back.
    st.bindAll({*id, text(cfg), now});
    st.run();
  }
}

std::vector<Json> loadMcpServers(Connection& db) {
  auto& st = db.cached("SELECT config FROM mcp_servers");
  std::vector<Json> out;
  while (st.step()) {
    auto j = base::jsonParse(st.getTextView(0));
    if (j && j->is_object()) out.push_back(std::move(*j));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Projects

void saveProject(Connection& db, const Project& p) {
  auto& st = db.cached(
      "INSERT INTO projects (id, name, description, root_path, type, settings, metadata, stats, "
      "indexing_status, last_indexed_at, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
      "ON CONFLICT(id) DO UPDATE SET name = excluded.name, description = excluded.description, "
      "root_path = excluded.root_path, type = excluded.type, settings = excluded.settings, "
      "metadata = excluded.metadata, stats = excluded.stats, "
      "indexing_status = excluded.indexing_status, last_indexed_at = excluded.last_indexed_at, "
      "updated_at = excluded.updated_at");
  std::string now = base::nowIso();
  // The conflict branch does not set created_at, so the first creation time stays. updated_at is
  // always the current time, whatever p.updatedAt holds.
  st.bindAll({p.id, p.name, optText(p.description), p.rootPath, p.type, text(p.settings),
              text(p.metadata), text(p.stats), p.indexingStatus,
              p.lastIndexedAt ? Value(isoOf(*p.lastIndexedAt)) : Value(), isoOf(p.createdAt), now});
  st.run();
}

std::vector<Project> listProjects(Connection& db) {
  auto& st = db.cached(
      "SELECT id, name, description, root_path, type, settings, metadata, stats, indexing_status, "
      "last_indexed_at, created_at, updated_at FROM projects ORDER BY updated_at DESC");
  std::vector<Project> out;
  while (st.step()) {
    Project p;
    p.id = st.getText(0);
    p.name = st.getText(1);
    auto d = st.getOptText(2);
    // An empty description is read back as absent, the same as NULL.
    if (d && !d->empty()) p.description = d;
    p.rootPath = st.getText(3);
    p.type = st.getText(4);
    p.settings = parseLenient(st.getTextView(5));
    p.metadata = st.isNull(6) ? Json::object() : parseLenient(st.getTextView(6));
    p.stats = st.isNull(7) ? Json::object() : parseLenient(st.getTextView(7));
    // A NULL status reads as "idle".
    p.indexingStatus = st.isNull(8) ? "idle" : st.getText(8);
    if (!st.isNull(9)) p.lastIndexedAt = msOf(st.getTextView(9));
    p.createdAt = msOf(st.getTextView(10));
    p.updatedAt = msOf(st.getTextView(11));
    out.push_back(std::move(p));
  }
  return out;
}

void deleteProject(Connection& db, const std::string& id) {
  // Rows in tasks, embeddings and indexed_files are matched by project_id, which takes each
  // table's rows for the project along with it.
  db.run("DELETE FROM projects WHERE id = ?1", {id});
  db.run("DELETE FROM tasks WHERE project_id = ?1", {id});
  db.run("DELETE FROM embeddings WHERE project_id = ?1", {id});
  db.run("DELETE FROM indexed_files WHERE project_id = ?1", {id});
}

// ---------------------------------------------------------------------------------------------
// Usage statistics and migrations

void saveUsageStats(Connection& db, const Json& stats) {
  auto& st = db.cached(
      "INSERT INTO usage_stats (id, data, updated_at) VALUES (1, ?1, ?2) "
      "ON CONFLICT(id) DO UPDATE SET data = excluded.data, updated_at = excluded.updated_at");
  st.bind(1, text(stats)).bind(2, base::nowIso());
  st.run();
}

std::optional<Json> loadUsageStats(Connection& db) {
  auto& st = db.cached("SELECT data FROM usage_stats WHERE id = 1");
  if (!st.step()) return std::nullopt;
  // Unlike preferences, damaged usage statistics throw the generic error from parseStored.
  auto j = parseStored(st.getTextView(0), "usage statistics");
  st.reset();
  return j;
}

bool isMigrationApplied(Connection& db, const std::string& name) {
  auto& st = db.cached("SELECT 1 FROM migrations WHERE name = ?1");
  st.bind(1, name);
  bool found = st.step();
  // The statement is reset so it can be run again from the cache. Only the existence of a row
  // counts.
  st.reset();
  return found;
}

void recordMigration(Connection& db, const std::string& name) {
  // Recording the same name twice keeps the first applied_at.
  auto& st = db.cached("INSERT OR IGNORE INTO migrations (name, applied_at) VALUES (?1, ?2)");
  st.bind(1, name).bind(2, base::nowIso());
  st.run();
}

}  // namespace veltra::state::ops
