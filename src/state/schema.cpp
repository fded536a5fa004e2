#include "state/schema.h"

#include <algorithm>
#include <functional>

#include "base/log.h"
#include "state/sqlite.h"

namespace veltra::state {

const char* const SCHEMA_SQL = R"SQL(
CREATE TABLE IF NOT EXISTS preferences (
  id INTEGER PRIMARY KEY DEFAULT 1,
  data TEXT NOT NULL,
  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS conversations (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  messages TEXT NOT NULL,
  agent_messages TEXT,
  metadata TEXT,
  created_at DATETIME NOT NULL,
  updated_at DATETIME NOT NULL,
  folder_id TEXT,
  pinned INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS models_cache (
  id TEXT PRIMARY KEY,
  data TEXT NOT NULL,
  provider TEXT NOT NULL,
  cached_at DATETIME NOT NULL
);
CREATE TABLE IF NOT EXISTS image_models_cache (
  id TEXT PRIMARY KEY,
  data TEXT NOT NULL,
  cached_at DATETIME NOT NULL
);
CREATE TABLE IF NOT EXISTS api_keys (
  key_name TEXT PRIMARY KEY,
  key_value TEXT NOT NULL,
  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS tool_settings (
  tool_id TEXT PRIMARY KEY,
  settings TEXT NOT NULL,
  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS mcp_servers (
  id TEXT PRIMARY KEY,
  config TEXT NOT NULL,
  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS migrations (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  applied_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS usage_stats (
  id INTEGER PRIMARY KEY DEFAULT 1,
  data TEXT NOT NULL,
  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS chat_folders (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  color TEXT,
  sort_order INTEGER NOT NULL DEFAULT 0,
  collapsed INTEGER NOT NULL DEFAULT 0,
  default_project_id TEXT,
  created_at DATETIME NOT NULL,
  updated_at DATETIME NOT NULL,
  default_model TEXT,
  description TEXT,
  icon TEXT
);
CREATE INDEX IF NOT EXISTS idx_conversations_updated ON conversations(updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_models_provider ON models_cache(provider);
CREATE INDEX IF NOT EXISTS idx_chat_folders_sort ON chat_folders(sort_order);
CREATE TABLE IF NOT EXISTS projects (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT,
  root_path TEXT NOT NULL,
  type TEXT NOT NULL DEFAULT 'code',
  settings TEXT NOT NULL,
  metadata TEXT,
  stats TEXT,
  indexing_status TEXT DEFAULT 'idle',
  last_indexed_at DATETIME,
  created_at DATETIME NOT NULL,
  updated_at DATETIME NOT NULL
);
CREATE TABLE IF NOT EXISTS tasks (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  parent_id TEXT REFERENCES tasks(id) ON DELETE SET NULL,
  title TEXT NOT NULL,
  description TEXT,
  status TEXT NOT NULL DEFAULT 'todo',
  priority TEXT NOT NULL DEFAULT 'medium',
  assigned_to TEXT,
  due_date DATETIME,
  completed_at DATETIME,
  estimated_hours REAL,
  actual_hours REAL,
  related_files TEXT,
  related_symbols TEXT,
  blocked_by TEXT,
  blocks TEXT,
  tags TEXT,
  notes TEXT,
  created_at DATETIME NOT NULL,
  updated_at DATETIME NOT NULL
);
CREATE TABLE IF NOT EXISTS indexed_files (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  relative_path TEXT NOT NULL,
  hash TEXT NOT NULL,
  language TEXT,
  size INTEGER,
  content TEXT,
  symbols TEXT,
  imports TEXT,
  exports TEXT,
  chunks TEXT,
  last_modified DATETIME,
  last_indexed DATETIME NOT NULL
);
CREATE TABLE IF NOT EXISTS embeddings (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  file_id TEXT NOT NULL REFERENCES indexed_files(id) ON DELETE CASCADE,
  chunk_id TEXT NOT NULL,
  vector BLOB NOT NULL,
  metadata TEXT,
  created_at DATETIME NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_projects_updated ON projects(updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_tasks_project ON tasks(project_id);
CREATE INDEX IF NOT EXISTS idx_tasks_status ON tasks(status);
CREATE INDEX IF NOT EXISTS idx_tasks_priority ON tasks(priority);
CREATE INDEX IF NOT EXISTS idx_indexed_files_project ON indexed_files(project_id);
CREATE INDEX IF NOT EXISTS idx_indexed_files_path ON indexed_files(path);
CREATE INDEX IF NOT EXISTS idx_embeddings_project ON embeddings(project_id);
CREATE INDEX IF NOT EXISTS idx_embeddings_file ON embeddings(file_id);
)SQL";

namespace {
// Each row carries its message count (-1 when the stored list is damaged), kept by the writer and,
// for rows written by earlier versions, by triggers; the list index covers every column the list
// reads except the metadata, which only the full list reads. Our own list writes set the count and
// step the revision, so the update trigger (which parses the whole list) skips them.
// The sidebar's model and project come from the metadata, which sits after the message list in
// the row: `list_model` and `list_project_id` copy them, kept by triggers for every writer (the
// update trigger fires only when a value really changes), so the list never reads the metadata.
const char* const CONVERSATION_COUNT_SQL = R"SQL(
DROP TRIGGER IF EXISTS trg_conversations_count_insert;
DROP TRIGGER IF EXISTS trg_conversations_count_update;
UPDATE conversations SET message_count =
  CASE WHEN (CASE WHEN json_valid(messages) THEN json_type(messages) = 'array' ELSE 0 END)
       THEN json_array_length(messages) ELSE -1 END
  WHERE message_count IS NULL OR message_count = 0;
CREATE TRIGGER IF NOT EXISTS trg_conversations_count_insert AFTER INSERT ON conversations
  WHEN NEW.message_count IS NULL
BEGIN
  UPDATE conversations SET message_count =
    CASE WHEN (CASE WHEN json_valid(NEW.messages) THEN json_type(NEW.messages) = 'array' ELSE 0 END)
         THEN json_array_length(NEW.messages) ELSE -1 END
    WHERE id = NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS trg_conversations_count_update AFTER UPDATE OF messages ON conversations
  WHEN NEW.message_count IS OLD.message_count AND NEW.revision IS OLD.revision
BEGIN
  UPDATE conversations SET message_count =
    CASE WHEN (CASE WHEN json_valid(NEW.messages) THEN json_type(NEW.messages) = 'array' ELSE 0 END)
         THEN json_array_length(NEW.messages) ELSE -1 END
    WHERE id = NEW.id;
END;
DROP INDEX IF EXISTS idx_conversations_list;
)SQL";

// `field` of the row's metadata (`row` is "metadata" or "NEW.metadata"); NULL when the text is not
// a JSON object. The CASEs keep json_type and json_extract away from a damaged text.
std::string metadataFieldSql(const std::string& row, const std::string& field) {
  return "(CASE WHEN json_valid(" + row + ") THEN (CASE WHEN json_type(" + row +
         ") = 'object' THEN json_extract(" + row + ", '$." + field + "') END) END)";
}

// The list's model and project columns: filled once, then kept by triggers; the list index
// covers them.
std::string conversationListSql() {
  auto set = [](const std::string& row) {
    return "list_model = " + metadataFieldSql(row, "model") +
           ", list_project_id = " + metadataFieldSql(row, "selectedProjectId");
  };
  return "UPDATE conversations SET " + set("metadata") +
         " WHERE metadata IS NOT NULL;\n"
         "CREATE TRIGGER IF NOT EXISTS trg_conversations_list_insert AFTER INSERT ON "
         "conversations WHEN NEW.metadata IS NOT NULL BEGIN UPDATE conversations SET " +
         set("NEW.metadata") +
         " WHERE id = NEW.id; END;\n"
         "CREATE TRIGGER IF NOT EXISTS trg_conversations_list_update AFTER UPDATE OF metadata ON "
         "conversations WHEN NEW.list_model IS NOT " +
         metadataFieldSql("NEW.metadata", "model") + " OR NEW.list_project_id IS NOT " +
         metadataFieldSql("NEW.metadata", "selectedProjectId") +
         " BEGIN UPDATE conversations SET " + set("NEW.metadata") +
         " WHERE id = NEW.id; END;\n"
         "DROP INDEX IF EXISTS idx_conversations_summary;\n"
         "CREATE INDEX IF NOT EXISTS idx_conversations_summary ON conversations(updated_at DESC, "
         "id, title, created_at, folder_id, pinned, message_count, list_model, list_project_id);";
}
}  // namespace

std::vector<std::string> tableColumns(sqlite::Connection& db, const std::string& table) {
  // PRAGMA arguments cannot be bound; the table-valued form takes the name as a parameter.
  auto st = db.prepare("SELECT name FROM pragma_table_info(?1)");
  st.bind(1, table);
  std::vector<std::string> out;
  while (st.step()) out.push_back(st.getText(0));
  return out;
}

namespace {

bool hasColumn(const std::vector<std::string>& cols, const char* name) {
  return std::find(cols.begin(), cols.end(), name) != cols.end();
}

// Adds each missing column of `table` (definitions are our own constants, never outside input).
void addMissingColumns(sqlite::Connection& db, const char* table,
                       const std::vector<std::pair<const char*, const char*>>& columns) {
  auto cols = tableColumns(db, table);
  for (auto& [name, type] : columns) {
    if (hasColumn(cols, name)) continue;
    db.exec(std::string("ALTER TABLE ") + table + " ADD COLUMN " + name + " " + type);
  }
}

void upgradeStep(const char* warning, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    base::logWarn(std::string(warning) + " " + e.what());
  }
}

}  // namespace

std::string newerSchemaMessage(int version) {
  return "veltra.db was written by a newer version of Veltra (schema version " +
         std::to_string(version) + "; this version knows up to " + std::to_string(kSchemaVersion) +
         "). It is open read-only: update Veltra to change your data.";
}

namespace {

int userVersion(sqlite::Connection& db) {
  auto st = db.prepare("PRAGMA user_version");
  int v = st.step() ? static_cast<int>(st.getInt(0)) : 0;
  st.reset();
  return v;
}

void upgrade(sqlite::Connection& db) {
  db.exec(SCHEMA_SQL);
  upgradeStep("[Database] Schema migration warning:", [&] {
    addMissingColumns(db, "indexed_files", {{"content", "TEXT"}});
  });
  upgradeStep("[Database] Conversations migration warning:", [&] {
    addMissingColumns(db, "conversations",
                      {{"folder_id", "TEXT"}, {"pinned", "INTEGER DEFAULT 0"}});
    db.exec("CREATE INDEX IF NOT EXISTS idx_conversations_folder ON conversations(folder_id)");
  });
  upgradeStep("[Database] Chat folders migration warning:", [&] {
    addMissingColumns(db, "chat_folders", {{"collapsed", "INTEGER DEFAULT 0"}});
  });
  upgradeStep("[Database] Chat folders default_project_id migration warning:", [&] {
    addMissingColumns(db, "chat_folders", {{"default_project_id", "TEXT"}});
  });
  upgradeStep("[Database] Chat folders settings migration warning:", [&] {
    addMissingColumns(db, "chat_folders",
                      {{"default_model", "TEXT"}, {"description", "TEXT"}, {"icon", "TEXT"}});
  });
  // `revision` counts the writes of a row's message list, so that a writer holding an older copy
  // merges instead of overwriting what another writer added.
  upgradeStep("[Database] Conversations list migration warning:", [&] {
    addMissingColumns(db, "conversations",
                      {{"message_count", "INTEGER"},
                       {"revision", "INTEGER NOT NULL DEFAULT 0"},
                       {"list_model", "TEXT"},
                       {"list_project_id", "TEXT"}});
    db.exec(CONVERSATION_COUNT_SQL);
    db.exec(conversationListSql());
  });
}

}  // namespace

void applySchema(sqlite::Connection& db) {
  // Reading the version takes no write lock: a file already up to date is used as it is.
  int version = userVersion(db);
  if (version == kSchemaVersion) return;
  if (version > kSchemaVersion) {
    base::logWarn("[Database] " + newerSchemaMessage(version));
    db.setReadOnly(newerSchemaMessage(version));
    return;
  }
  sqlite::Transaction tx(db);
  version = userVersion(db);  // another process may have upgraded it meanwhile
  if (version > kSchemaVersion) {
    tx.commit();
    base::logWarn("[Database] " + newerSchemaMessage(version));
    db.setReadOnly(newerSchemaMessage(version));
    return;
  }
  if (version < kSchemaVersion) {
    upgrade(db);
    db.exec("PRAGMA user_version = " + std::to_string(kSchemaVersion));
  }
  tx.commit();
}

}  // namespace veltra::state
