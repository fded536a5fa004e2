// Data access: every read and write of the application's tables, run in issue order on the
// database worker (one thread owning the SQLite connection); each call resumes on the core loop.
//
// Core loop only. Each method queues its job when it is called (not when the returned task is
// first awaited), so operations run in the order they were called; awaiting gives the result.
// Values are bound as parameters, never spliced into SQL. Failures are thrown (SqliteError,
// base::Error) to the awaiting caller; the store catches and logs them. Writes that replace a set
// of rows run in one transaction.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "engine/models.h"
#include "state/records.h"

namespace veltra::state {

class DbWorker;

// The stored messages of one conversation.
struct StoredMessages {
  bool found = false;  // false when there is no such row
  std::vector<engine::ChatMessage> messages;
  // serializeMessageForStorage of each message (the store's cache), made on the worker.
  std::vector<std::shared_ptr<const std::string>> messageTexts;
  std::optional<std::vector<engine::AgentMessage>> agentMessages;
};

// The columns a metadata-only write changes. `agentMessages` is written only when set
// (a history that is not in memory is never overwritten).
struct ConversationMeta {
  std::string id;
  std::string title;
  std::optional<std::vector<engine::AgentMessage>> agentMessages;
  Json metadata = Json::object();
  std::optional<std::string> folderId;
  bool pinned = false;
  std::optional<std::int64_t> updatedAt;  // now when absent
};

// One conversation row as the store writes it. Message texts are the stored JSON of each message
// (serializeMessageForStorage), shared with the store's cache so that a message is serialised once
// per change rather than on every write.
struct ConversationRow {
  std::string id;
  std::string title;
  std::vector<std::shared_ptr<const std::string>> messageTexts;
  // nullopt: keep the stored agent history (it did not change); a value: write it (null when the
  // inner optional is empty).
  std::optional<std::optional<std::vector<engine::AgentMessage>>> agentMessages;
  Json metadata = Json::object();
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
  std::optional<std::string> folderId;
  bool pinned = false;
};

// The stored JSON text of one message: images stripped (below), then JSON.stringify.
std::string serializeMessageForStorage(const engine::ChatMessage& m);

// Strips image payloads from messages before they are stored: `_imageData` of tool results
// (null entries dropped), `dataUrl` and `preview` of image attachments that have an `_imageRef`,
// `dataUrl` of non-image attachments. Image attachments without a reference keep their data.
void stripImagesForStorage(std::vector<engine::ChatMessage>& messages);

class Database {
 public:
  // `path`: the database file; ":memory:" for a private in-memory one (tests). The file is opened
  // and upgraded by the first operation.
  explicit Database(std::string path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& path() const;
  DbWorker& worker() { return *worker_; }

  // Opens and upgrades the file now; throws when that fails (the next call tries again).
  base::Task<void> open();
  // Resumes once every operation issued before has finished.
  base::Task<void> drain();

  base::Task<void> savePreferences(Json prefs);
  base::Task<std::optional<Json>> loadPreferences();

  // Full row (all columns). Images are stripped and `message_count` computed on the worker.
  base::Task<void> saveConversation(Conversation c);
  // The store's full write of one row (INSERT OR REPLACE of every column).
  base::Task<void> saveConversationRow(ConversationRow row);
  // Many rows in one transaction, 50 rows per statement; nothing for an empty list.
  base::Task<void> saveConversations(std::vector<Conversation> cs);
  // Summaries ordered by updated_at descending: no messages, no agent history (they load with
  // loadConversationMessages); metadata.messageCount set from the stored array's length.
  base::Task<std::vector<Conversation>> listConversations();
  base::Task<StoredMessages> loadConversationMessages(std::string id);
  base::Task<void> updateConversationMeta(ConversationMeta m);
  base::Task<void> deleteConversations(std::vector<std::string> ids);
  base::Task<void> clearConversations();

  base::Task<void> saveChatFolder(ChatFolder f);
  // Several folders in one transaction (renumbering).
  base::Task<void> saveChatFolders(std::vector<ChatFolder> fs);
  base::Task<std::vector<ChatFolder>> listChatFolders();
  // Clears folder_id of its conversations and deletes the folder, in one transaction.
  base::Task<void> deleteChatFolder(std::string id);

  // Replace-all caches: nothing for an empty list; else delete + chunked insert in a transaction.
  base::Task<void> saveModelsCache(std::vector<engine::ModelInfo> models, std::int64_t at);
  base::Task<CacheRead<engine::ModelInfo>> loadModelsCache();
  base::Task<void> saveImageModelsCache(std::vector<Json> models, std::int64_t at);
  base::Task<CacheRead<Json>> loadImageModelsCache();

  // Keys that earlier versions kept in clear in `api_keys`: read them, then delete the moved ones.
  base::Task<std::map<std::string, std::string>> loadLegacyApiKeys();
  base::Task<void> deleteLegacyApiKeys(std::vector<std::string> names);

  // Tool name to settings entry. Nothing for an empty map; else replace-all in a transaction.
  base::Task<void> saveToolSettings(Json settings);
  base::Task<Json> loadToolSettings();  // object
  // Replace-all in a transaction (an empty list empties the table).
  base::Task<void> saveMcpServers(std::vector<Json> servers);
  base::Task<std::vector<Json>> loadMcpServers();

  base::Task<void> saveProject(Project p);
  base::Task<std::vector<Project>> listProjects();
  // Deletes the project with its tasks, indexed files and embeddings, in one transaction.
  base::Task<void> deleteProject(std::string id);

  base::Task<void> saveUsageStats(Json stats);
  base::Task<std::optional<Json>> loadUsageStats();
  base::Task<void> clearUsageStats();

  base::Task<bool> isMigrationApplied(std::string name);
  base::Task<void> recordMigration(std::string name);

 private:
  std::unique_ptr<DbWorker> worker_;
};

}  // namespace veltra::state
