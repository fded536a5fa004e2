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
#include <set>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "engine/models.h"
#include "state/records.h"

namespace veltra::state {

class DbWorker;

// A stored preferences record that cannot be read (not JSON, or not an object).
class PreferencesDamaged : public base::Error {
 public:
  explicit PreferencesDamaged(const std::string& m) : base::Error(m, "PreferencesDamaged") {}
};

// Worker-side state of one conversation's stored message list, shared by the load and write jobs
// of one store. Only the database worker touches it (the jobs of one store run in order there).
struct MessageSync {
  bool known = false;         // false until a load or a write filled it
  std::int64_t revision = 0;  // the row's `revision` when this store last read or wrote the list
  std::set<std::string> ids;  // message ids of the list at that revision
};

// The stored messages of one conversation.
struct StoredMessages {
  bool found = false;  // false when there is no such row
  std::vector<engine::ChatMessage> messages;
  // The stored JSON text of each message, exactly as stored (the store's cache): a message that
  // does not change is written back byte for byte, with fields this version does not know.
  std::vector<std::shared_ptr<const std::string>> messageTexts;
  // Entries of the stored list that are not message objects, kept as stored: (id of the message
  // they follow, "" at the start; their JSON text).
  std::vector<std::pair<std::string, std::string>> opaque;
  std::optional<std::vector<engine::AgentMessage>> agentMessages;
  Json metadata = Json::object();  // the row's metadata (empty object when absent or damaged)
};

// One message of a list write: its id, its stored text, and whether it changed since this store
// last read or wrote the list.
struct MessageText {
  std::string id;
  std::shared_ptr<const std::string> text;
  bool changed = false;
};

// A write of one conversation row that touches only what changed. A row created in this run is
// inserted whole (`insert`); any other write updates the given columns of an existing row and
// never brings back a row that another writer deleted.
struct ConversationWrite {
  std::string id;
  bool insert = false;
  std::int64_t createdAt = 0;  // insert only
  std::optional<std::string> title;
  std::optional<bool> pinned;
  std::optional<std::optional<std::string>> folderId;
  std::optional<std::int64_t> updatedAt;
  // Set: write the agent history (null when the inner optional is empty).
  std::optional<std::optional<std::vector<engine::AgentMessage>>> agentMessages;
  // Changed metadata fields (nullopt: removed), applied to the stored object field by field; a
  // stored metadata text that is not a JSON object is left as it is. On insert: every field.
  std::vector<std::pair<std::string, std::optional<Json>>> metadata;
  // Set: write the message list. When another writer changed the stored list since this store
  // read it, the two are merged by message id (see ConversationWriteResult::merged).
  std::optional<std::vector<MessageText>> messages;
  std::vector<std::pair<std::string, std::string>> opaque;  // as in StoredMessages
  std::shared_ptr<MessageSync> sync;                        // required when `messages` is set
};

struct ConversationWriteResult {
  bool gone = false;  // the row no longer exists (deleted by another writer): nothing written
  // Set when the stored list had changed and the written list is a merge: the list as written.
  std::optional<StoredMessages> merged;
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
  // Why writes fail ("" while the file is writable), once the file is open.
  base::Task<std::string> readOnlyReason();
  DbWorker& worker() { return *worker_; }

  // Opens and upgrades the file now; throws when that fails (the next call tries again).
  base::Task<void> open();
  // Resumes once every operation issued before has finished.
  base::Task<void> drain();

  // Replaces the whole record (the legacy import; tests).
  base::Task<void> savePreferences(Json prefs);
  // Applies changes to the record as it is stored, inside one write transaction: each (path,
  // value) sets that field (a nullopt value removes it). The key-bearing fields are never
  // written here: they keep what the stored record holds. A stored record that is not a JSON
  // object is replaced by one holding only the changes. `clearKeys` empties the named key fields
  // (keys moved to the credential store) with a full secure delete of the old text.
  base::Task<void> updatePreferences(
      std::vector<std::pair<std::string, std::optional<Json>>> changes,
      std::vector<std::string> clearKeys = {});
  // nullopt when there is no row; throws PreferencesDamaged when the stored text is not a JSON
  // object.
  base::Task<std::optional<Json>> loadPreferences();

  // Full row (all columns; on conflict every column this version knows is replaced, newer columns
  // are kept). Images are stripped and `message_count` computed on the worker.
  base::Task<void> saveConversation(Conversation c);
  // Many rows in one transaction, 50 rows per statement; nothing for an empty list.
  base::Task<void> saveConversations(std::vector<Conversation> cs);
  // The store's write of one row, in one transaction (see ConversationWrite).
  base::Task<ConversationWriteResult> writeConversation(ConversationWrite w);
  // Summaries ordered by updated_at descending: no messages, no agent history (they load with
  // loadConversationMessages); metadata.messageCount set from the stored count (-1 when the
  // stored list is damaged). Without `withMetadata` the metadata is not read (only messageCount;
  // it loads with loadConversationMessages): reading it reads through the stored message list.
  base::Task<std::vector<Conversation>> listConversations(bool withMetadata = false);
  // Throws when the stored list is damaged (never reads it as empty). `sync`, when given, is
  // filled for later writes of this list.
  base::Task<StoredMessages> loadConversationMessages(std::string id,
                                                      std::shared_ptr<MessageSync> sync = nullptr);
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

  // Keys that earlier versions kept in clear in `api_keys`: read them, then delete the moved ones
  // (with a full secure delete, so that no byte of a key stays in the file's free pages).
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
