#include "state/db_ops.h"

#include <algorithm>
#include <set>

#include "base/errors.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/time_format.h"
#include "state/sqlite.h"

namespace veltra::state {

void stripImagesForStorage(std::vector<engine::ChatMessage>& messages) {
  for (auto& m : messages) {
    for (auto& r : m.toolResults) r.imageData = nullptr;
    for (auto& a : m.attachments) {
      if (a.type == "image") {
        // Without a reference the image's storing is still under way or failed: keep its data.
        if (!a.imageRef.is_null()) {
          a.dataUrl.reset();
          a.preview.reset();
        }
      } else {
        a.dataUrl.reset();
      }
    }
  }
}

std::string serializeMessageForStorage(const engine::ChatMessage& m) {
  std::vector<engine::ChatMessage> one{m};
  stripImagesForStorage(one);
  return base::jsonStringify(engine::toJson(one.front()));
}

namespace ops {

using sqlite::Connection;
using sqlite::Value;

namespace {

std::string text(const Json& j) {
  return base::jsonStringify(j);
}

// Parses stored JSON text; throws when the stored text is damaged so that a caller never takes
// "unreadable" for "empty" (and later writes an empty value over it).
Json parseStored(std::string_view s, const char* what) {
  auto j = base::jsonParse(s);
  if (!j) throw base::Error(std::string("Stored ") + what + " is not valid JSON");
  return std::move(*j);
}

// Parses JSON text where damage can be tolerated (a record that is replaced whole on the next
// write anyway): an empty object instead.
Json parseLenient(std::string_view s) {
  auto j = base::jsonParse(s);
  return j && j->is_object() ? std::move(*j) : Json::object();
}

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

// Runs `prefix VALUES (...),(...)` over `rows` (each a vector of `cols` values), `perStatement`
// rows per statement.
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

Value optText(const std::optional<std::string>& v) {
  return v ? Value(*v) : Value();
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void savePreferences(Connection& db, const Json& prefs) {
  auto& st =
      db.cached("INSERT OR REPLACE INTO preferences (id, data, updated_at) VALUES (1, ?1, ?2)");
  st.bind(1, text(prefs)).bind(2, base::nowIso());
  st.run();
}

std::optional<Json> loadPreferences(Connection& db) {
  auto& st = db.cached("SELECT data FROM preferences WHERE id = 1");
  if (!st.step()) return std::nullopt;
  auto j = parseStored(st.getTextView(0), "preferences");
  st.reset();
  return j;
}

// ---------------------------------------------------------------------------------------------
// Conversations

namespace {
std::vector<Value> conversationRow(Conversation& c) {
  stripImagesForStorage(c.messages);
  Json ms = Json::array();
  for (auto& m : c.messages) ms.push_back(engine::toJson(m));
  Value agent;
  if (c.agentMessages) {
    Json as = Json::array();
    for (auto& m : *c.agentMessages) as.push_back(engine::toJson(m));
    agent = Value(text(as));
  }
  return {Value(c.id),
          Value(c.title),
          Value(text(ms)),
          agent,
          Value(text(c.metadata.is_object() ? c.metadata : Json::object())),
          Value(isoOf(c.createdAt)),
          Value(isoOf(c.updatedAt)),
          optText(c.folderId),
          Value(c.pinned),
          Value(static_cast<std::int64_t>(c.messages.size()))};
}
}  // namespace

void saveConversations(Connection& db, std::vector<Conversation>& cs) {
  if (cs.empty()) return;
  std::vector<std::vector<Value>> rows;
  rows.reserve(cs.size());
  for (auto& c : cs) rows.push_back(conversationRow(c));
  insertChunked(db,
                "INSERT OR REPLACE INTO conversations (id, title, messages, agent_messages, "
                "metadata, created_at, updated_at, folder_id, pinned, message_count)",
                10, rows, 50);
}

void saveConversationRow(Connection& db, const ConversationRow& row) {
  std::size_t size = 2;
  for (auto& t : row.messageTexts) size += t->size() + 1;
  std::string messages;
  messages.reserve(size);
  messages += '[';
  for (std::size_t i = 0; i < row.messageTexts.size(); ++i) {
    if (i) messages += ',';
    messages += *row.messageTexts[i];
  }
  messages += ']';
  const bool keepAgent = !row.agentMessages.has_value();
  auto& st = db.cached(
      keepAgent
          ? "INSERT OR REPLACE INTO conversations (id, title, messages, agent_messages, metadata, "
            "created_at, updated_at, folder_id, pinned, message_count) VALUES (?1, ?2, ?3, "
            "(SELECT agent_messages FROM conversations WHERE id = ?1), ?5, ?6, ?7, ?8, ?9, ?10)"
          : "INSERT OR REPLACE INTO conversations (id, title, messages, agent_messages, metadata, "
            "created_at, updated_at, folder_id, pinned, message_count) VALUES (?1, ?2, ?3, ?4, ?5, "
            "?6, ?7, ?8, ?9, ?10)");
  st.bind(1, row.id).bind(2, row.title).bind(3, messages);
  if (!keepAgent) {
    if (*row.agentMessages) {
      Json as = Json::array();
      for (auto& m : **row.agentMessages) as.push_back(engine::toJson(m));
      st.bind(4, text(as));
    } else {
      st.bind(4, Value());
    }
  }
  st.bind(5, text(row.metadata.is_object() ? row.metadata : Json::object()))
      .bind(6, isoOf(row.createdAt))
      .bind(7, isoOf(row.updatedAt))
      .bind(8, optText(row.folderId))
      .bind(9, row.pinned)
      .bind(10, static_cast<std::int64_t>(row.messageTexts.size()));
  st.run();
}

std::vector<Conversation> listConversations(Connection& db) {
  auto& st = db.cached(
      "SELECT id, title, created_at, updated_at, folder_id, pinned, message_count, metadata "
      "FROM conversations ORDER BY updated_at DESC");
  std::vector<Conversation> out;
  while (st.step()) {
    Conversation c;
    c.id = st.getText(0);
    c.title = st.getText(1);
    c.createdAt = msOf(st.getTextView(2));
    c.updatedAt = msOf(st.getTextView(3));
    c.folderId = st.getOptText(4);
    c.pinned = !st.isNull(5) && st.getInt(5) != 0;
    c.metadata = st.isNull(7) ? Json::object() : parseLenient(st.getTextView(7));
    c.metadata["messageCount"] = st.isNull(6) ? 0 : st.getInt(6);
    out.push_back(std::move(c));
  }
  return out;
}

StoredMessages loadConversationMessages(Connection& db, const std::string& id) {
  auto& st = db.cached("SELECT messages, agent_messages FROM conversations WHERE id = ?1");
  st.bind(1, id);
  StoredMessages out;
  if (!st.step()) return out;
  out.found = true;
  Json ms = parseStored(st.getTextView(0), "messages");
  std::optional<Json> agent;
  if (!st.isNull(1)) agent = parseStored(st.getTextView(1), "agent history");
  st.reset();
  if (!ms.is_array()) throw base::Error("Stored messages are not a list");
  out.messages.reserve(ms.size());
  out.messageTexts.reserve(ms.size());
  for (auto& m : ms) {
    out.messages.push_back(engine::chatMessageFromJson(m));
    out.messageTexts.push_back(
        std::make_shared<const std::string>(serializeMessageForStorage(out.messages.back())));
  }
  if (agent && agent->is_array()) out.agentMessages = engine::agentMessagesFromJson(*agent);
  return out;
}

void updateConversationMeta(Connection& db, const ConversationMeta& m) {
  std::string sql =
      "UPDATE conversations SET title = ?2, metadata = ?3, folder_id = ?4, pinned = ?5, "
      "updated_at = ?6";
  if (m.agentMessages) sql += ", agent_messages = ?7";
  sql += " WHERE id = ?1";
  auto& st = db.cached(sql);
  st.bind(1, m.id)
      .bind(2, m.title)
      .bind(3, text(m.metadata.is_object() ? m.metadata : Json::object()))
      .bind(4, optText(m.folderId))
      .bind(5, m.pinned)
      .bind(6, isoOf(m.updatedAt.value_or(base::nowMs())));
  if (m.agentMessages) {
    Json as = Json::array();
    for (auto& a : *m.agentMessages) as.push_back(engine::toJson(a));
    st.bind(7, text(as));
  }
  st.run();
}

void deleteConversations(Connection& db, std::vector<std::string> ids) {
  std::set<std::string> seen;
  Json list = Json::array();
  for (auto& id : ids)
    if (seen.insert(id).second) list.push_back(id);
  if (list.empty()) return;
  auto& st = db.cached("DELETE FROM conversations WHERE id IN (SELECT value FROM json_each(?1))");
  st.bind(1, text(list));
  st.run();
}

// ---------------------------------------------------------------------------------------------
// Chat folders

void saveChatFolder(Connection& db, const ChatFolder& f) {
  auto& st = db.cached(
      "INSERT OR REPLACE INTO chat_folders (id, name, color, sort_order, collapsed, "
      "default_project_id, created_at, updated_at, default_model, description, icon) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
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
  db.run("UPDATE conversations SET folder_id = NULL WHERE folder_id = ?1", {id});
  db.run("DELETE FROM chat_folders WHERE id = ?1", {id});
}

// ---------------------------------------------------------------------------------------------
// Model caches

void saveModelsCache(Connection& db, const std::vector<engine::ModelInfo>& models,
                     std::int64_t at) {
  if (models.empty()) return;
  db.run("DELETE FROM models_cache");
  std::string when = isoOf(at);
  std::vector<std::vector<Value>> rows;
  rows.reserve(models.size());
  for (auto& m : models) rows.push_back({m.id, text(engine::toJson(m)), m.provider, when});
  insertChunked(db, "INSERT OR REPLACE INTO models_cache (id, data, provider, cached_at)", 4, rows,
                100);
}

CacheRead<engine::ModelInfo> loadModelsCache(Connection& db) {
  auto& st = db.cached("SELECT data, cached_at FROM models_cache ORDER BY provider, id");
  CacheRead<engine::ModelInfo> out;
  while (st.step()) {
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
    if (j) out[st.getText(0)] = std::move(*j);
  }
  return out;
}

void saveMcpServers(Connection& db, const std::vector<Json>& servers) {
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
    if (d && !d->empty()) p.description = d;
    p.rootPath = st.getText(3);
    p.type = st.getText(4);
    p.settings = parseLenient(st.getTextView(5));
    p.metadata = st.isNull(6) ? Json::object() : parseLenient(st.getTextView(6));
    p.stats = st.isNull(7) ? Json::object() : parseLenient(st.getTextView(7));
    p.indexingStatus = st.isNull(8) ? "idle" : st.getText(8);
    if (!st.isNull(9)) p.lastIndexedAt = msOf(st.getTextView(9));
    p.createdAt = msOf(st.getTextView(10));
    p.updatedAt = msOf(st.getTextView(11));
    out.push_back(std::move(p));
  }
  return out;
}

void deleteProject(Connection& db, const std::string& id) {
  db.run("DELETE FROM projects WHERE id = ?1", {id});
  db.run("DELETE FROM tasks WHERE project_id = ?1", {id});
  db.run("DELETE FROM embeddings WHERE project_id = ?1", {id});
  db.run("DELETE FROM indexed_files WHERE project_id = ?1", {id});
}

// ---------------------------------------------------------------------------------------------
// Usage statistics and migrations

void saveUsageStats(Connection& db, const Json& stats) {
  auto& st =
      db.cached("INSERT OR REPLACE INTO usage_stats (id, data, updated_at) VALUES (1, ?1, ?2)");
  st.bind(1, text(stats)).bind(2, base::nowIso());
  st.run();
}

std::optional<Json> loadUsageStats(Connection& db) {
  auto& st = db.cached("SELECT data FROM usage_stats WHERE id = 1");
  if (!st.step()) return std::nullopt;
  auto j = parseStored(st.getTextView(0), "usage statistics");
  st.reset();
  return j;
}

bool isMigrationApplied(Connection& db, const std::string& name) {
  auto& st = db.cached("SELECT 1 FROM migrations WHERE name = ?1");
  st.bind(1, name);
  bool found = st.step();
  st.reset();
  return found;
}

void recordMigration(Connection& db, const std::string& name) {
  auto& st = db.cached("INSERT OR IGNORE INTO migrations (name, applied_at) VALUES (?1, ?2)");
  st.bind(1, name).bind(2, base::nowIso());
  st.run();
}

}  // namespace ops
}  // namespace veltra::state
