// The application store: the one container of application state on the core loop. It owns the
// preferences (with defaults, keys in the credential store), tool settings, MCP servers, the
// model catalogues and their caches, usage statistics, projects, the conversations with their
// folders, and the start-up load; every change is persisted through the delayed writers below.
//
// Core loop only; actions change state synchronously and never wait for the database.
// Persistence rules:
//  - Nothing is written before initializeFromDatabase() has succeeded; a failed start-up load
//    leaves the store uninitialised (and writing nothing), so defaults never replace stored data.
//  - Conversations are written 500 ms after their last change (one write per burst); settings,
//    caches and usage statistics likewise, each with its own timer. Folders are written at once.
//  - A conversation whose messages are not in memory is only ever written metadata-only; its
//    stored messages (and agent history, unless set since) are never overwritten. A failed load
//    of messages leaves it "not loaded" (a later call tries again), and adding a message to it is
//    refused.
//  - A write changes only what changed: the columns (and metadata fields) that differ from what
//    this store last read or wrote. Message lists carry a revision; when another writer (another
//    process, another store) stored the list since, the lists are merged by message id. A row
//    deleted elsewhere is never brought back.
//  - Preference writes apply the changed fields to the record as stored, inside the writing
//    transaction; key fields are never written there (keys change only through saveApiKey).
//  - flush() writes everything pending at once and waits for the database; call it before the
//    program exits (quit, Ctrl-C, end of a command). save() does the same and throws when a write
//    since the last save() failed.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/runtime.h"
#include "engine/messages.h"
#include "engine/models.h"
#include "state/keys.h"
#include "state/legacy_import.h"
#include "state/records.h"

namespace veltra::platform {
class SecretStore;
}
namespace veltra::host {
class ImageStore;
}

namespace veltra::state {

class Database;
struct ConversationWriteResult;
struct MessageSync;

struct StoreOptions {
  std::string databasePath;  // the database file; ":memory:" for a private one (tests)
  std::string configDir;     // where the earlier files of the legacy import are; empty: none
  std::shared_ptr<platform::SecretStore> secrets;  // null: no credential store
  std::shared_ptr<host::ImageStore> images;        // null: images are not deleted
  // OPENROUTER_API_KEY of the environment: used (read-only) when the credential store holds no
  // OpenRouter key; never written anywhere.
  std::string environmentOpenRouterKey;
  // False: the start-up load never asks the credential store (a command that needs no key does
  // not wait for a slow keyring); keys left in clear by earlier versions then move on a later run.
  bool loadKeys = true;
  // True: the conversation list reads every conversation's metadata at start. False (the
  // default): the list reads only what its covering index holds, and a conversation's metadata
  // loads with its messages (reading it for the list would read through every stored message
  // list, which sits before it in the row).
  bool listMetadata = false;
};

// Options for the user's real data: VELTRA_HOME or the XDG folders (created when missing), the
// system credential store, the image store, OPENROUTER_API_KEY. Throws when no folder resolves.
StoreOptions defaultStoreOptions();

class ConversationNotLoaded : public base::Error {
 public:
  explicit ConversationNotLoaded(const std::string& id)
      : base::Error("The messages of conversation " + id +
                        " are not loaded; they must be loaded before the conversation changes",
                    "ConversationNotLoaded") {}
};

// Result of `buildChatOrganizationView`.
struct FolderGroup {
  const ChatFolder* folder = nullptr;
  std::vector<const Conversation*> conversations;  // matching, unpinned
  int totalConversationCount = 0;
  int pinnedConversationCount = 0;
  std::optional<std::int64_t> latestActivityAt;
};
struct ChatOrganizationView {
  std::string query;
  std::vector<const Conversation*> pinnedConversations;
  std::vector<FolderGroup> folderGroups;
  std::vector<const Conversation*> uncategorizedConversations;
  int totalChats = 0, matchingChats = 0, pinnedChats = 0, folderCount = 0, organizedChats = 0,
      uncategorizedChats = 0, orphanedChats = 0;
  bool hasResults = false;
};
// Pointers refer into the given lists, which must outlive the view.
ChatOrganizationView buildChatOrganizationView(const std::vector<Conversation>& conversations,
                                               const std::vector<ChatFolder>& folders,
                                               std::string_view query);
// "No activity", "Just now", "{m}m ago", "{h}h ago", "{d}d ago", or "Mon 5" / "Mon 5, 2024".
std::string formatChatActivityLabel(std::optional<std::int64_t> time, std::int64_t now);

class AppStore {
 public:
  explicit AppStore(StoreOptions options);
  // Pending writes that were not flushed are issued now and run by the database worker before it
  // stops; nothing reports their outcome (call flush() to wait for it).
  ~AppStore();
  AppStore(const AppStore&) = delete;
  AppStore& operator=(const AppStore&) = delete;

  Database& database() { return *db_; }
  KeyStore& keyStore() { return *keys_; }

  // ---- Start-up
  // Opens and upgrades the database, runs the legacy import, moves keys left in clear to the
  // credential store, and loads everything. Throws (after logging "Failed to initialize from
  // database:") when it fails; the store then stays uninitialised and may try again.
  base::Task<void> initializeFromDatabase();
  bool initialized() const { return initialized_; }

  // ---- Preferences
  const Json& preferences() const { return preferences_; }
  // Shallow merge (a nested record given replaces the whole nested record). Key fields are not
  // changed here (saveApiKey does that): a record given without them keeps the keys.
  void updatePreferences(const Json& partial);
  // Validated change of one field by path; throws PreferenceError.
  void setPreference(const std::string& path, const Json& value);
  // Stores the key and sets its preferences field. `persisted` false (with a message) when it
  // could only be kept for this run.
  base::Task<KeySaveResult> saveApiKey(std::string name, std::string value);
  // Every key known (credential store, this run's keys), by name; values unmasked.
  std::map<std::string, std::string> apiKeys() const;
  // True when the OpenRouter key in use came from OPENROUTER_API_KEY.
  bool openRouterKeyFromEnvironment() const { return envKeyInUse_; }
  // Sets the cost per image (cost / count) and the time of use of one image model in
  // openRouterSettings.imageGeneration.actualModelCosts. Ignored unless `modelId` is non-empty and
  // both numbers are above 0.
  void recordImageModelCost(const std::string& modelId, double cost, double count);

  // ---- Settings observers
  // Called after a change, with what changed: top-level preference fields ("defaultModel",
  // "openRouterApiKey", "webSearchSettings", ...), "toolSettings", or "models" (a new chat-model
  // catalogue). Only real changes are reported. Handlers run on the core loop inside the
  // changing call; they may read the store and change conversations, not settings.
  using SettingsObserver = std::function<void(const std::vector<std::string>& changed)>;
  int addSettingsObserver(SettingsObserver fn);
  void removeSettingsObserver(int id);

  // ---- Tool settings and MCP servers
  const Json& toolSettings() const { return toolSettings_; }
  void updateToolSettings(const std::string& tool, const Json& partial);
  void setToolEnabled(const std::string& tool, bool enabled);
  const std::vector<Json>& mcpServers() const { return mcpServers_; }
  void addMCPServer(Json config);
  void updateMCPServer(const std::string& id, const Json& partial);
  void removeMCPServer(const std::string& id);
  // Writes tool settings and MCP servers now (no delay).
  base::Task<void> saveToolSettings();

  // ---- Model catalogues
  const std::vector<engine::ModelInfo>& models() const { return models_; }
  std::optional<std::int64_t> modelsLastFetched() const { return modelsLastFetched_; }
  const std::optional<std::string>& modelsError() const { return modelsError_; }
  // `models`, or FALLBACK_MODELS when empty.
  const std::vector<engine::ModelInfo>& getModelsForSelection() const;
  // The catalogue request: answers the service's reply ({ data: [...] }) or throws.
  using ModelsFetcher = std::function<base::Task<Json>(std::string apiKey)>;
  // Fetches unless the catalogue is younger than 24 h (or `force`), with 3 attempts; on failure
  // keeps the list, or puts FALLBACK_MODELS there when it was empty.
  base::Task<void> fetchModels(std::string apiKey, bool force, ModelsFetcher fetch);
  const std::vector<Json>& imageModels() const { return imageModels_; }
  std::optional<std::int64_t> imageModelsLastFetched() const { return imageModelsLastFetched_; }
  // Replaces the image catalogue (non-empty) and schedules its cache write.
  void setImageModels(std::vector<Json> models, std::int64_t at);

  // ---- Usage statistics
  const Json& persistentUsageStats() const { return usageStats_; }
  // Adds a delta (openRouterCost, byokCost, imageCost, imageCount, promptTokens,
  // completionTokens, totalTokens, assistantResponses, modelId).
  void accumulateUsageStats(const Json& delta);
  void clearPersistentUsageStats();

  // ---- Projects (loaded at start-up)
  const std::vector<Project>& projects() const { return projects_; }

  // ---- Conversations (most recently active first)
  const std::vector<Conversation>& conversations() const { return conversations_; }
  const Conversation* findConversation(const std::string& id) const;
  const std::optional<std::string>& currentConversationId() const { return currentId_; }
  void setCurrentConversation(std::optional<std::string> id);

  std::string createConversation(std::optional<std::string> folderId = std::nullopt,
                                 std::optional<std::string> projectId = std::nullopt);
  void renameConversation(const std::string& id, const std::string& title);
  void togglePinConversation(const std::string& id);
  void moveConversationsToFolder(const std::vector<std::string>& ids,
                                 std::optional<std::string> folderId);
  // Throws ConversationNotLoaded unless the conversation was created in this run or its messages
  // were loaded (ensureMessagesLoaded).
  void addMessage(const std::string& id, engine::ChatMessage message);
  // Applies `patch` to the message. Finishing a message (isStreaming true to false) sets
  // updatedAt and schedules the write; any change to a message that is not streaming (image
  // references set afterwards, for instance) schedules the write without touching updatedAt;
  // changes while streaming write nothing.
  void updateMessage(const std::string& id, const std::string& messageId,
                     const std::function<void(engine::ChatMessage&)>& patch);
  void deleteMessage(const std::string& id, const std::string& messageId);
  void deleteConversations(const std::vector<std::string>& ids);
  void clearConversations();
  // Loads the messages (and agent history) once. False when the conversation is unknown or the
  // read failed (logged; it stays not loaded and the next call tries again).
  base::Task<bool> ensureMessagesLoaded(std::string id);
  bool messagesLoaded(const std::string& id) const { return loaded_.count(id) > 0; }

  void updateConversationAgentMessages(const std::string& id,
                                       std::vector<engine::AgentMessage> history);
  void updateConversationModel(const std::string& id, const std::string& model);
  void updateConversationProject(const std::string& id, std::optional<std::string> projectId);
  void updateConversationContextItems(const std::string& id, Json items);
  void updateConversationTokenUsage(const std::string& id, const engine::TokenUsage& usage);
  void setConversationStreaming(const std::string& id, bool streaming);
  bool isConversationStreaming(const std::string& id) const { return streaming_.count(id) > 0; }
  void clearStuckStreamingMessages(const std::string& id);

  // Checkpoints of a conversation: it is left (another one becomes current) with at least 3
  // messages, or a message brings its count to a multiple of 10. The conversation logger listens
  // here; the handler must not change the store. One handler; nullptr removes it.
  using CheckpointFn = std::function<void(const Conversation&)>;
  void setConversationCheckpointHandler(CheckpointFn fn) { checkpoint_ = std::move(fn); }

  // ---- Chat folders (kept sorted by sortOrder, createdAt, name; saved at once)
  const std::vector<ChatFolder>& chatFolders() const { return folders_; }
  const ChatFolder* findFolder(const std::string& id) const;
  std::string createChatFolder(const std::string& name, std::optional<std::string> color);
  void renameChatFolder(const std::string& id, const std::string& name);
  void updateChatFolder(const std::string& id, const std::function<void(ChatFolder&)>& patch);
  void toggleChatFolderCollapsed(const std::string& id);
  void setChatFolderColor(const std::string& id, std::optional<std::string> color);
  void deleteChatFolder(const std::string& id);
  // `position`: "before" or "after".
  void reorderChatFolders(const std::string& dragged, const std::string& target,
                          const std::string& position);

  // ---- Persistence
  // Writes every pending change now and waits until the database has finished all of them.
  base::Task<void> flush();
  // flush(), then throws base::Error with the first failure of a write issued since the last
  // save() (a full disk, a read-only file, a conversation deleted elsewhere).
  base::Task<void> save();
  // Set when the start-up load found the stored preferences damaged (the defaults are in use).
  const std::string& preferencesProblem() const { return preferencesProblem_; }
  // Number of delayed writes waiting for their timer (tests, diagnostics).
  std::size_t pendingWriteCount() const;

 private:
  struct Timers;
  Conversation* find(const std::string& id);
  // Applies `fn` to one conversation; moves it to the front when updatedAt changed; schedules
  // its write unless `write` is false.
  void change(const std::string& id, const std::function<void(Conversation&)>& fn,
              bool write = true);
  void scheduleConversationWrite(const std::string& id);
  void writeConversation(const std::string& id);
  enum class Setting {
    Preferences,
    ToolSettings,
    McpServers,
    UsageStats,
    ModelsCache,
    ImageModelsCache
  };
  void scheduleSetting(Setting s);
  void writeSetting(Setting s);
  // Drops a delayed write that has not run yet (its data is saved or cleared another way).
  void cancelSettingWrite(Setting s);
  void cancelConversationWrites();
  // Keeps the write's outcome for flush(); a failure is logged and runs `onFailure`.
  void track(base::Task<void> task, std::string failureLog,
             std::function<void()> onFailure = nullptr);
  // Drops the cached stored text of one message after it changed.
  void messageChanged(const std::string& id, std::size_t index);
  void saveFolders(const std::vector<ChatFolder>& changed);
  void sortFolders();
  void keepKeyFields(const Json& before);
  void preferenceChanged(const std::string& path);
  void notifySettings(const std::vector<std::string>& changed);
  void afterConversationWrite(const std::string& id, const ConversationWriteResult& r);
  void forgetConversation(const std::string& id);
  // Moves keys left in clear (api_keys rows, an old preferences record) to the credential store;
  // true when the stored preferences record must be rewritten without them.
  base::Task<bool> moveLegacyKeys(std::map<std::string, std::string>& stored,
                                  const std::optional<Json>& storedPrefs);

  StoreOptions options_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<KeyStore> keys_;
  std::unique_ptr<Timers> timers_;
  std::shared_ptr<bool> alive_;

  bool initialized_ = false;
  bool initializing_ = false;
  bool envKeyInUse_ = false;
  // Keys found in clear (old preferences record) that could not be moved yet: the record keeps
  // them as it had them until they can be (never any new ones).
  std::map<std::string, std::string> unmovedKeys_;

  Json preferences_;
  Json toolSettings_ = Json::object();
  std::vector<Json> mcpServers_;
  std::vector<engine::ModelInfo> models_;
  std::optional<std::int64_t> modelsLastFetched_;
  std::optional<std::string> modelsError_;
  bool modelsLoading_ = false;
  std::vector<Json> imageModels_;
  std::optional<std::int64_t> imageModelsLastFetched_;
  Json usageStats_;
  std::vector<Project> projects_;

  std::vector<Conversation> conversations_;
  std::optional<std::string> currentId_;
  CheckpointFn checkpoint_;
  std::map<int, SettingsObserver> settingsObservers_;
  int nextObserverId_ = 0;
  std::vector<ChatFolder> folders_;
  std::set<std::string> streaming_;
  std::set<std::string> loaded_;      // messages in memory
  std::set<std::string> agentDirty_;  // agent history changed since it was last written
  // Per conversation, the stored JSON text of each message (null: changed, not serialised yet).
  std::map<std::string, std::vector<std::shared_ptr<const std::string>>> messageTexts_;
  // What this store last read or wrote of a conversation it has changed since (the base of the
  // next write's comparison).
  struct Written {
    std::string title;
    bool pinned = false;
    std::optional<std::string> folderId;
    std::int64_t updatedAt = 0;
    Json metadata;
  };
  std::map<std::string, Written> written_;
  std::set<std::string> created_;        // created in this run, not inserted yet
  std::set<std::string> messagesDirty_;  // message list changed since it was last written
  std::map<std::string, std::shared_ptr<MessageSync>> syncs_;
  // Fields of stored messages that this version does not know, kept for messages that changed.
  std::map<std::string, std::map<std::string, Json>> extras_;
  // Entries of stored lists that are not messages, kept as stored (see StoredMessages).
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> opaque_;
  std::vector<std::string> preferencePaths_;  // changed since the last preferences write
  std::vector<std::string> movedKeys_;        // key fields to clear from an old stored record
  std::string preferencesProblem_;
  std::shared_ptr<std::vector<std::string>> failures_ =
      std::make_shared<std::vector<std::string>>();
  std::map<std::string, engine::TokenUsage> usageBaselines_;
  std::vector<base::Promise<void>> inflight_;
};

}  // namespace veltra::state
