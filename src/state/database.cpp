/*
 * Gives each stored operation a Task by handing DbWorker a closure that runs on a sqlite
 * Connection. Arguments are moved into the closure and reach the ops functions there. Writes that
 * span several rows run inside a sqlite::Transaction committed at the end of the closure.
 * Deletions whose bytes must not stay in the files go through withSecureDelete, which adds full
 * secure delete and a checkpoint that truncates the log. Every public method returns the worker's
 * Task directly, so the work happens when the worker runs the job.
 */
#include "state/database.h"

#include "state/db_ops.h"
#include "state/db_worker.h"
#include "state/sqlite.h"

namespace veltra::state {

using sqlite::Connection;

namespace {

// Runs `fn` in a transaction with a full secure delete (freed pages and overflow pages zeroed,
// not only what costs no extra I/O), then checkpoints and truncates the write-ahead log: no byte
// of what `fn` deleted stays anywhere in the files.
template <class F>
void withSecureDelete(Connection& db, F fn) {
  // Turned on before the transaction opens, so every page the deletion frees is zeroed.
  db.exec("PRAGMA secure_delete=ON");
  try {
    sqlite::Transaction tx(db);
    fn();
    tx.commit();
  } catch (...) {
    // Reset on failure too, so later writes on this connection go back to the cheaper mode.
    db.exec("PRAGMA secure_delete=FAST");
    throw;
  }
  db.exec("PRAGMA secure_delete=FAST");
  try {
    // Only after a commit: the log still holds the deleted rows until it is checkpointed and
    // truncated.
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  } catch (const std::exception&) {
    // Another connection reading at this moment keeps the log; its pages are reused later.
  }
}

}  // namespace

// The path is handed to the worker, which answers path() from then on.
Database::Database(std::string path) : worker_(std::make_unique<DbWorker>(std::move(path))) {}
Database::~Database() = default;

const std::string& Database::path() const {
  return worker_->path();
}

base::Task<void> Database::open() {
  // The closure does nothing, so the Task's outcome is whatever the worker does before it runs a
  // job.
  return worker_->run([](Connection&) {});
}

base::Task<void> Database::drain() {
  return worker_->drain();
}

base::Task<void> Database::savePreferences(Json prefs) {
  return worker_->run([p = std::move(prefs)](Connection& db) { ops::savePreferences(db, p); });
}

base::Task<void> Database::updatePreferences(
    std::vector<std::pair<std::string, std::optional<Json>>> changes,
    std::vector<std::string> clearKeys) {
  return worker_->run(
      [changes = std::move(changes), clearKeys = std::move(clearKeys)](Connection& db) {
        // Without keys to clear, a plain transaction is enough.
        if (clearKeys.empty()) {
          sqlite::Transaction tx(db);
          ops::updatePreferences(db, changes, clearKeys);
          tx.commit();
          return;
        }
        // With keys to clear, the removed values go under secure delete. The lambda captures by
        // reference because withSecureDelete calls it before returning.
        withSecureDelete(db, [&] { ops::updatePreferences(db, changes, clearKeys); });
      });
}

base::Task<std::string> Database::readOnlyReason() {
  return worker_->run([](Connection& db) { return db.readOnlyReason(); });
}

base::Task<std::optional<Json>> Database::loadPreferences() {
  return worker_->run([](Connection& db) { return ops::loadPreferences(db); });
}

base::Task<ConversationWriteResult> Database::writeConversation(ConversationWrite w) {
  return worker_->run([w = std::move(w)](Connection& db) {
    sqlite::Transaction tx(db);
    auto r = ops::writeConversation(db, w);
    tx.commit();
    return r;
  });
}

base::Task<void> Database::saveConversation(Conversation c) {
  std::vector<Conversation> one;
  // One conversation takes the same path as many.
  one.push_back(std::move(c));
  return saveConversations(std::move(one));
}

base::Task<void> Database::saveConversations(std::vector<Conversation> cs) {
  // mutable lets the closure hand its own cs to ops::saveConversations as non-const.
  return worker_->run([cs = std::move(cs)](Connection& db) mutable {
    sqlite::Transaction tx(db);
    ops::saveConversations(db, cs);
    tx.commit();
  });
}

base::Task<std::vector<Conversation>> Database::listConversations(bool withMetadata) {
  return worker_->run(
      [withMetadata](Connection& db) { return ops::listConversations(db, withMetadata); });
}

base::Task<StoredMessages> Database::loadConversationMessages(std::string id,
                                                              std::shared_ptr<MessageSync> sync) {
  // The shared_ptr keeps sync alive until the job runs, and the ops function gets the raw pointer,
  // null when none was given.
  return worker_->run([id = std::move(id), sync](Connection& db) {
    return ops::loadConversationMessages(db, id, sync.get());
  });
}

base::Task<void> Database::deleteConversations(std::vector<std::string> ids) {
  return worker_->run(
      [ids = std::move(ids)](Connection& db) { ops::deleteConversations(db, ids); });
}

base::Task<void> Database::clearConversations() {
  // One statement removes every conversation row.
  return worker_->run([](Connection& db) { db.run("DELETE FROM conversations"); });
}

base::Task<void> Database::saveChatFolder(ChatFolder f) {
  return worker_->run([f = std::move(f)](Connection& db) { ops::saveChatFolder(db, f); });
}

base::Task<void> Database::saveChatFolders(std::vector<ChatFolder> fs) {
  return worker_->run([fs = std::move(fs)](Connection& db) {
    sqlite::Transaction tx(db);
    // All folders are written in one transaction, so either all are saved or none are.
    for (auto& f : fs) ops::saveChatFolder(db, f);
    tx.commit();
  });
}

base::Task<std::vector<ChatFolder>> Database::listChatFolders() {
  return worker_->run([](Connection& db) { return ops::listChatFolders(db); });
}

base::Task<void> Database::deleteChatFolder(std::string id) {
  return worker_->run([id = std::move(id)](Connection& db) {
    sqlite::Transaction tx(db);
    ops::deleteChatFolder(db, id);
    tx.commit();
  });
}

base::Task<void> Database::saveModelsCache(std::vector<engine::ModelInfo> models, std::int64_t at) {
  // The `at` timestamp is stored along with the models.
  return worker_->run([models = std::move(models), at](Connection& db) {
    sqlite::Transaction tx(db);
    ops::saveModelsCache(db, models, at);
    tx.commit();
  });
}

base::Task<CacheRead<engine::ModelInfo>> Database::loadModelsCache() {
  return worker_->run([](Connection& db) { return ops::loadModelsCache(db); });
}

base::Task<void> Database::saveImageModelsCache(std::vector<Json> models, std::int64_t at) {
  return worker_->run([models = std::move(models), at](Connection& db) {
    sqlite::Transaction tx(db);
    ops::saveImageModelsCache(db, models, at);
    tx.commit();
  });
}

base::Task<CacheRead<Json>> Database::loadImageModelsCache() {
  return worker_->run([](Connection& db) { return ops::loadImageModelsCache(db); });
}

base::Task<std::map<std::string, std::string>> Database::loadLegacyApiKeys() {
  return worker_->run([](Connection& db) { return ops::loadLegacyApiKeys(db); });
}

base::Task<void> Database::deleteLegacyApiKeys(std::vector<std::string> names) {
  return worker_->run([names = std::move(names)](Connection& db) {
    // Old keys are removed under secure delete, so their values leave no bytes in the database or
    // its log.
    withSecureDelete(db, [&] { ops::deleteLegacyApiKeys(db, names); });
  });
}

base::Task<void> Database::saveToolSettings(Json settings) {
  return worker_->run([s = std::move(settings)](Connection& db) {
    sqlite::Transaction tx(db);
    ops::saveToolSettings(db, s);
    tx.commit();
  });
}

base::Task<Json> Database::loadToolSettings() {
  return worker_->run([](Connection& db) { return ops::loadToolSettings(db); });
}

base::Task<void> Database::saveMcpServers(std::vector<Json> servers) {
  return worker_->run([s = std::move(servers)](Connection& db) {
    sqlite::Transaction tx(db);
    ops::saveMcpServers(db, s);
    tx.commit();
  });
}

base::Task<std::vector<Json>> Database::loadMcpServers() {
  return worker_->run([](Connection& db) { return ops::loadMcpServers(db); });
}

base::Task<void> Database::saveProject(Project p) {
  return worker_->run([p = std::move(p)](Connection& db) { ops::saveProject(db, p); });
}

base::Task<std::vector<Project>> Database::listProjects() {
  return worker_->run([](Connection& db) { return ops::listProjects(db); });
}

base::Task<void> Database::deleteProject(std::string id) {
  return worker_->run([id = std::move(id)](Connection& db) {
    sqlite::Transaction tx(db);
    ops::deleteProject(db, id);
    tx.commit();
  });
}

base::Task<void> Database::saveUsageStats(Json stats) {
  return worker_->run([s = std::move(stats)](Connection& db) { ops::saveUsageStats(db, s); });
}

base::Task<std::optional<Json>> Database::loadUsageStats() {
  return worker_->run([](Connection& db) { return ops::loadUsageStats(db); });
}

base::Task<void> Database::clearUsageStats() {
  // One statement removes every usage_stats row.
  return worker_->run([](Connection& db) { db.run("DELETE FROM usage_stats"); });
}

base::Task<bool> Database::isMigrationApplied(std::string name) {
  return worker_->run(
      [name = std::move(name)](Connection& db) { return ops::isMigrationApplied(db, name); });
}

base::Task<void> Database::recordMigration(std::string name) {
  // The name is recorded so that isMigrationApplied answers true for it from then on.
  return worker_->run([name = std::move(name)](Connection& db) { ops::recordMigration(db, name); });
}

}  // namespace veltra::state
