// The store: its start-up from the database and the delayed writes that keep the database in step.
#include "state/store.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "base/log.h"
#include "base/text.h"
#include "host/image_store.h"
#include "platform/paths.h"
#include "platform/secrets.h"
#include "state/database.h"
#include "state/preferences.h"

namespace veltra::state {

StoreOptions defaultStoreOptions() {
  StoreOptions o;
  o.configDir = platform::configDir();
  std::error_code ec;
  // The error_code overload reports a failure through `ec` instead of throwing a filesystem error,
  // and a folder that already exists is not a failure; the failure is rethrown as base::Error with
  // the folder in the message.
  std::filesystem::create_directories(o.configDir, ec);
  if (ec) throw base::Error("Cannot create the folder " + o.configDir + ": " + ec.message());
  o.databasePath = platform::databasePath();
  o.secrets = platform::makeSystemSecretStore();
  o.images = std::make_shared<host::ImageStore>();
  // getenv returns null when the variable is unset, and the field then stays empty. An empty value
  // also leaves it empty, and initializeFromDatabase treats an empty value as no environment key.
  if (const char* k = std::getenv("OPENROUTER_API_KEY")) o.environmentOpenRouterKey = k;
  return o;
}

namespace {
// Delayed write-back: (re)starts the timer of `key` in `timers`; when it fires while the store is
// alive and it is still the key's current timer, it is removed and `write` runs.
template <class Key>
void debounceWrite(std::map<Key, std::shared_ptr<asio::steady_timer>>& timers, const Key& key,
                   const std::shared_ptr<bool>& aliveFlag, std::function<void()> write) {
  // operator[] inserts an empty slot for a new key. Any earlier timer is cancelled, so a burst of
  // changes yields one write: with writeBackMs at 500, changes at 0 ms and 300 ms give a single
  // write at about 800 ms.
  auto& slot = timers[key];
  if (slot) slot->cancel();
  auto t = std::make_shared<asio::steady_timer>(
      base::coreLoop(), std::chrono::milliseconds(base::durations().writeBackMs));
  slot = t;
  // The handler holds only a weak reference, so it does not keep the flag alive. Once the
  // destructor resets `alive_`, the handler returns without touching `timers`, which it captures
  // by reference.
  std::weak_ptr<bool> alive = aliveFlag;
  // `t` is captured so the timer object lives until its handler runs, even after the slot is
  // replaced by a newer timer.
  t->async_wait([&timers, alive, key, t, write = std::move(write)](const asio::error_code& ec) {
    if (ec || !alive.lock()) return;
    auto it = timers.find(key);
    // This catches a handler whose timer was already replaced or removed, even when its completion
    // was queued before the cancel took effect.
    if (it == timers.end() || it->second != t) return;
    // The entry is erased before `write` runs, so the write sees no pending timer and
    // pendingWriteCount no longer counts it.
    timers.erase(it);
    write();
  });
}
}  // namespace

// Each map keeps at most one pending timer for each conversation id and for each setting.
struct AppStore::Timers {
  std::map<std::string, std::shared_ptr<asio::steady_timer>> conversations;
  std::map<Setting, std::shared_ptr<asio::steady_timer>> settings;
};

// The constructor does not touch the database. Preferences and usage statistics hold their
// defaults until initializeFromDatabase succeeds, and until then every schedule or write call
// returns at once.
AppStore::AppStore(StoreOptions options)
    : options_(std::move(options)),
      db_(std::make_unique<Database>(options_.databasePath)),
      keys_(std::make_unique<KeyStore>(options_.secrets)),
      timers_(std::make_unique<Timers>()),
      alive_(std::make_shared<bool>(true)),
      preferences_(defaultPreferences()),
      usageStats_(emptyUsageStats()) {}

AppStore::~AppStore() {
  // Writes still waiting for their timer are issued now; the database worker runs every queued
  // job before it stops, so they reach the file even though nobody awaits them.
  if (initialized_) {
    // The map is moved out and then cleared, because a moved-from map is valid but its contents
    // are unspecified. Each pending conversation is then written synchronously into the database
    // queue.
    auto convs = std::move(timers_->conversations);
    timers_->conversations.clear();
    for (auto& [id, t] : convs) {
      t->cancel();
      writeConversation(id);
    }
    auto settings = std::move(timers_->settings);
    timers_->settings.clear();
    for (auto& [s, t] : settings) {
      t->cancel();
      writeSetting(s);
    }
  }
  // The flag is dropped before the last cancels. Any timer handler or write result that still runs
  // then sees an expired flag and never touches this object.
  alive_.reset();
  // Any timer still in the maps is cancelled, so its handler ends with an error code.
  for (auto& [id, t] : timers_->conversations) t->cancel();
  for (auto& [s, t] : timers_->settings) t->cancel();
}

// ---------------------------------------------------------------------------------------------
// Persistence plumbing

void AppStore::track(base::Task<void> task, std::string failureLog,
                     std::function<void()> onFailure) {
  // Settled promises are pruned on each call so `inflight_` does not grow over a long run.
  // Unsettled ones stay for flush() to await.
  std::erase_if(inflight_, [](const base::Promise<void>& p) { return p.settled(); });
  std::weak_ptr<bool> alive = alive_;
  // The coroutine lambda has no captures. Everything it needs is passed as parameters, which are
  // copied into the coroutine frame. `failures_` is shared, so the vector outlives the store if
  // the write finishes later.
  inflight_.push_back(
      base::spawn([](base::Task<void> t, std::string msg, std::function<void()> onFailure,
                     std::weak_ptr<bool> alive,
                     std::shared_ptr<std::vector<std::string>> failures) -> base::Task<void> {
        bool failed = false;
        try {
          // An exception derived from std::exception is caught here and not rethrown. The tracked
          // promise therefore settles normally, and flush() does not throw for a failed write.
          co_await std::move(t);
        } catch (const std::exception& e) {
          base::logError(msg + " " + e.what());
          // save() reports the first entry of this shared list.
          failures->push_back(e.what());
          failed = true;
        }
        // `onFailure` captures the store's `this`, so it runs only while the store is still alive.
        if (failed && onFailure && alive.lock()) onFailure();
      }(std::move(task), std::move(failureLog), std::move(onFailure), alive, failures_)));
}

// Before start-up has succeeded, a change schedules nothing, so defaults never overwrite stored
// rows.
void AppStore::scheduleConversationWrite(const std::string& id) {
  if (!initialized_) return;
  debounceWrite(timers_->conversations, id, alive_, [this, id] { writeConversation(id); });
}

namespace {

// Top-level fields of a stored message that this version writes itself.
bool isKnownMessageField(const std::string& key) {
  // Built once, on the first call. Any top-level field outside this set counts as an extra that
  // messageChanged preserves.
  static const std::set<std::string> kKnown = {"id",
                                               "role",
                                               "content",
                                               "timestamp",
                                               "isStreaming",
                                               "attachments",
                                               "toolCalls",
                                               "toolResults",
                                               "reasoning",
                                               "reasoningSegments",
                                               "contentSegments",
                                               "metadata"};
  return kKnown.count(key) > 0;
}

// With no extras, the plain storage form is used. Otherwise extras are added only under keys that
// toJson did not emit. For example, extras {"flag":1,"role":"x"} add "flag" but leave the real
// "role" in place.
std::string serializeWithExtras(const engine::ChatMessage& m, const Json* extras) {
  if (!extras || extras->empty()) return serializeMessageForStorage(m);
  // A one-element copy is made because stripImagesForStorage works on a vector. The caller's
  // message keeps its images.
  std::vector<engine::ChatMessage> one{m};
  stripImagesForStorage(one);
  Json j = engine::toJson(one.front());
  for (auto it = extras->begin(); it != extras->end(); ++it)
    if (!j.contains(it.key())) j[it.key()] = it.value();
  return base::jsonStringify(j);
}

}  // namespace

// Builds one ConversationWrite holding only what differs from `written_`, and consumes the dirty
// marks. onFailure puts the base and the marks back if the database write fails.
void AppStore::writeConversation(const std::string& id) {
  if (!initialized_) return;
  auto* c = find(id);
  if (!c) return;
  ConversationWrite w;
  w.id = id;
  // erase returns 1 when the mark was set, so reading a mark also clears it.
  bool agentChanged = agentDirty_.erase(id) > 0;
  bool inserting = created_.erase(id) > 0;
  // A first insert always carries the full message list.
  bool messagesChanged = messagesDirty_.erase(id) > 0 || inserting;
  if (!loaded_.count(id)) messagesChanged = false;  // never write a list that was not read
  std::optional<Written> before;
  if (auto b = written_.find(id); b != written_.end()) before = b->second;

  // An insert sends every column. An update compares each column with the base. With neither an
  // insert nor a base, no column is sent, only agent history or messages.
  if (inserting) {
    w.insert = true;
    w.createdAt = c->createdAt;
    w.title = c->title;
    w.pinned = c->pinned;
    w.folderId = c->folderId;
    w.updatedAt = c->updatedAt;
    for (auto it = c->metadata.begin(); it != c->metadata.end(); ++it)
      w.metadata.emplace_back(it.key(), it.value());
    if (c->agentMessages) w.agentMessages = c->agentMessages;
  } else if (before) {
    if (c->title != before->title) w.title = c->title;
    if (c->pinned != before->pinned) w.pinned = c->pinned;
    if (c->folderId != before->folderId) w.folderId = c->folderId;
    if (c->updatedAt != before->updatedAt) w.updatedAt = c->updatedAt;
    const Json& old = before->metadata;
    for (auto it = c->metadata.begin(); it != c->metadata.end(); ++it) {
      auto o = old.find(it.key());
      // Sends metadata fields that were added or whose value changed since the base.
      if (o == old.end() || *o != it.value()) w.metadata.emplace_back(it.key(), it.value());
    }
    // A field that is in the base but no longer in memory is sent as nullopt, which removes it.
    for (auto it = old.begin(); it != old.end(); ++it)
      if (!c->metadata.contains(it.key())) w.metadata.emplace_back(it.key(), std::nullopt);
  }
  // An agent history set to nothing is sent as an empty list, so the stored history is cleared
  // rather than left as it was.
  if (agentChanged && !inserting)
    w.agentMessages =
        c->agentMessages
            ? c->agentMessages
            : std::optional<std::vector<engine::AgentMessage>>(std::vector<engine::AgentMessage>{});
  if (messagesChanged) {
    auto& texts = messageTexts_[id];
    // A length mismatch drops every cached text, so all messages are serialised again. For
    // example, 3 cached texts for 4 messages become 4 nulls and 4 fresh texts.
    if (texts.size() != c->messages.size()) texts.assign(c->messages.size(), nullptr);
    auto& extras = extras_[id];
    std::vector<MessageText> list;
    list.reserve(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      auto& m = c->messages[i];
      // A null entry is a message changed since its last serialisation. `changed` tells the
      // database which texts are new.
      bool changed = !texts[i];
      if (changed) {
        auto e = extras.find(m.id);
        texts[i] = std::make_shared<const std::string>(
            serializeWithExtras(m, e == extras.end() ? nullptr : &e->second));
      }
      list.push_back({m.id, texts[i], changed});
    }
    // The extras are consumed once they are folded into the new texts.
    extras_.erase(id);
    w.messages = std::move(list);
    // operator[] creates an empty opaque list when the conversation has none.
    w.opaque = opaque_[id];
    // The same MessageSync object goes with every write of this conversation until
    // forgetConversation or a reload drops it.
    auto& sync = syncs_[id];
    if (!sync) sync = std::make_shared<MessageSync>();
    w.sync = sync;
  }
  // What this write stores becomes the base of the next comparison.
  written_[id] = Written{c->title, c->pinned, c->folderId, c->updatedAt, c->metadata};
  // The base is already updated when nothing differs, so a write that carries no change is
  // skipped.
  bool nothing = !w.insert && !w.title && !w.pinned && !w.folderId && !w.updatedAt &&
                 !w.agentMessages && w.metadata.empty() && !w.messages;
  if (nothing) return;

  // A failed write is retried whole by the next one: its base and marks come back.
  std::function<void()> onFailure = [this, id, before, agentChanged, inserting, messagesChanged] {
    // A conversation that has since been removed has nothing to restore.
    if (!find(id)) return;
    // Restoring the earlier base makes the next write compare against what the database still
    // holds.
    if (before)
      written_[id] = *before;
    else
      written_.erase(id);
    if (agentChanged) agentDirty_.insert(id);
    if (inserting) created_.insert(id);
    if (messagesChanged) messagesDirty_.insert(id);
  };
  // Queued now (in call order, even from the destructor); the result is handled when it arrives.
  std::weak_ptr<bool> alive = alive_;
  // The write is queued synchronously, so database writes keep call order. Only its result is
  // awaited later.
  auto write = db_->writeConversation(std::move(w));
  track(
      [](base::Task<ConversationWriteResult> write, std::string id, std::weak_ptr<bool> alive,
         AppStore* self) -> base::Task<void> {
        auto r = co_await std::move(write);
        if (alive.lock()) self->afterConversationWrite(id, r);
        // The throw comes after afterConversationWrite has removed the conversation. The failure
        // is logged and recorded, and onFailure then finds no conversation and does nothing.
        if (r.gone)
          throw base::Error("The conversation " + id +
                            " no longer exists (it was deleted by another window or command)");
      }(std::move(write), id, alive, this),
      "Failed to save conversation to database:", std::move(onFailure));
}

void AppStore::afterConversationWrite(const std::string& id, const ConversationWriteResult& r) {
  if (r.gone) {
    // Deleted elsewhere: it stays deleted, here too.
    forgetConversation(id);
    // The conversation is dropped from memory as well, so no later write inserts it again.
    std::erase_if(conversations_, [&](const Conversation& c) { return c.id == id; });
    // The current conversation falls to the front entry, which is the most recently active one, or
    // to none when the list is empty.
    if (currentId_ == id)
      currentId_ = conversations_.empty() ? std::nullopt : std::optional(conversations_.front().id);
    return;
  }
  if (!r.merged) return;
  auto* c = find(id);
  // The merged list is what is stored now; take it unless the list changed again meanwhile (the
  // next write merges that change in turn).
  if (!c || messagesDirty_.count(id)) return;
  // `r` is const, so the merged lists are copied before they are moved into place.
  StoredMessages m = *r.merged;
  c->messages = std::move(m.messages);
  messageTexts_[id] = std::move(m.messageTexts);
  opaque_[id] = std::move(m.opaque);
  // messageCount is set in both memory and the base, so the next write does not send it as a
  // changed field.
  c->metadata["messageCount"] = c->messages.size();
  if (auto b = written_.find(id); b != written_.end())
    b->second.metadata["messageCount"] = c->messages.size();
}

// Drops every piece of per-conversation tracking, along with its pending timer, so nothing about
// this id is written again.
void AppStore::forgetConversation(const std::string& id) {
  loaded_.erase(id);
  agentDirty_.erase(id);
  messageTexts_.erase(id);
  written_.erase(id);
  created_.erase(id);
  messagesDirty_.erase(id);
  syncs_.erase(id);
  extras_.erase(id);
  opaque_.erase(id);
  auto t = timers_->conversations.find(id);
  if (t != timers_->conversations.end()) {
    t->second->cancel();
    timers_->conversations.erase(t);
  }
  usageBaselines_.erase(id);
  streaming_.erase(id);
}

// The message list is marked dirty even when no cached text exists, for example because the
// message is new.
void AppStore::messageChanged(const std::string& id, std::size_t index) {
  messagesDirty_.insert(id);
  auto it = messageTexts_.find(id);
  if (it == messageTexts_.end() || index >= it->second.size() || !it->second[index]) return;
  // Keep the fields this version does not know before the stored text is dropped.
  auto* c = find(id);
  if (c && index < c->messages.size()) {
    // Text that fails to parse or is not an object is dropped without keeping extras.
    auto j = base::jsonParse(*it->second[index]);
    if (j && j->is_object()) {
      Json extras = Json::object();
      for (auto f = j->begin(); f != j->end(); ++f)
        if (!isKnownMessageField(f.key())) extras[f.key()] = f.value();
      // Extras are keyed by message id, not by index, and writeConversation consumes them at its
      // next message write.
      if (!extras.empty()) extras_[id][c->messages[index].id] = std::move(extras);
    }
  }
  // A null entry makes the next write serialise this message again.
  it->second[index] = nullptr;
}

void AppStore::scheduleSetting(Setting s) {
  if (!initialized_) return;
  debounceWrite(timers_->settings, s, alive_, [this, s] { writeSetting(s); });
}

// Only a write still waiting for its timer is dropped. A write already issued is not affected.
void AppStore::cancelSettingWrite(Setting s) {
  auto it = timers_->settings.find(s);
  if (it == timers_->settings.end()) return;
  it->second->cancel();
  timers_->settings.erase(it);
}

void AppStore::cancelConversationWrites() {
  for (auto& [id, t] : timers_->conversations) t->cancel();
  timers_->conversations.clear();
}

void AppStore::writeSetting(Setting s) {
  if (!initialized_) return;
  switch (s) {
    case Setting::Preferences: {
      // The changed fields only, applied to the record as stored; never a key.
      Json record = withoutApiKeys(preferences_);
      std::vector<std::pair<std::string, std::optional<Json>>> changes;
      // Each changed dotted path is looked up in the record. For example,
      // "webSearchSettings.enabled" walks "webSearchSettings" and then "enabled". A missing step
      // sends nullopt, which removes the field.
      for (auto& path : preferencePaths_) {
        const Json* node = &record;
        std::size_t start = 0;
        bool found = true;
        for (;;) {
          auto dot = path.find('.', start);
          auto part =
              path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
          if (!node->is_object() || !node->contains(part)) {
            found = false;
            break;
          }
          node = &(*node)[part];
          if (dot == std::string::npos) break;
          start = dot + 1;
        }
        changes.emplace_back(path, found ? std::optional<Json>(*node) : std::nullopt);
      }
      // The pending paths and moved keys are taken now. Changes made after this point collect for
      // the next write.
      auto paths = std::move(preferencePaths_);
      preferencePaths_.clear();
      auto moved = std::move(movedKeys_);
      movedKeys_.clear();
      std::function<void()> onFailure = [this, paths, moved] {
        // After a failure, the paths are put back ahead of any recorded since, so the next write
        // retries them.
        preferencePaths_.insert(preferencePaths_.begin(), paths.begin(), paths.end());
        movedKeys_.insert(movedKeys_.end(), moved.begin(), moved.end());
      };
      track(db_->updatePreferences(std::move(changes), moved),
            "Failed to save preferences to database:", std::move(onFailure));
      break;
    }
    case Setting::ToolSettings:
      // These settings are written whole and have no onFailure. A failure is only logged and
      // recorded for save().
      track(db_->saveToolSettings(toolSettings_), "Failed to save tool settings to database:");
      break;
    case Setting::McpServers:
      track(db_->saveMcpServers(mcpServers_), "Failed to save MCP servers to database:");
      break;
    case Setting::UsageStats:
      track(db_->saveUsageStats(usageStats_), "Failed to save usage stats to database:");
      break;
    case Setting::ModelsCache:
      // A cache is written only when it has a fetch time.
      if (modelsLastFetched_)
        track(db_->saveModelsCache(models_, *modelsLastFetched_),
              "Failed to save models cache to database:");
      break;
    case Setting::ImageModelsCache:
      if (imageModelsLastFetched_)
        track(db_->saveImageModelsCache(imageModels_, *imageModelsLastFetched_),
              "Failed to save image models cache to database:");
      break;
  }
}

base::Task<void> AppStore::flush() {
  if (initialized_) {
    // The same steps as the destructor, but here the results are awaited below.
    auto convs = std::move(timers_->conversations);
    timers_->conversations.clear();
    for (auto& [id, t] : convs) {
      t->cancel();
      writeConversation(id);
    }
    auto settings = std::move(timers_->settings);
    timers_->settings.clear();
    for (auto& [s, t] : settings) {
      t->cancel();
      writeSetting(s);
    }
  }
  // Writes issued while waiting (none are expected) are picked up by the loop.
  while (!inflight_.empty()) {
    // The list is moved out because track() pushes to and prunes `inflight_` while the loop is
    // waiting.
    auto pending = std::move(inflight_);
    inflight_.clear();
    for (auto& p : pending) co_await p.get();
  }
  // Waits for the database worker to finish everything queued, including writes that are not
  // tracked.
  co_await db_->drain();
}

base::Task<void> AppStore::save() {
  co_await flush();
  // The failure list is cleared before the throw, so the next save() reports only newer failures.
  // Only the first message is reported.
  if (failures_->empty()) co_return;
  auto first = failures_->front();
  failures_->clear();
  throw base::Error("The change was not saved: " + first);
}

// Counts only writes still waiting for their timer, not writes already queued in the database.
std::size_t AppStore::pendingWriteCount() const {
  return timers_->conversations.size() + timers_->settings.size();
}

// ---------------------------------------------------------------------------------------------
// Start-up

base::Task<bool> AppStore::moveLegacyKeys(std::map<std::string, std::string>& stored,
                                          const std::optional<Json>& storedPrefs) {
  // Rows of the old `api_keys` table: moved to the credential store, then deleted. A row whose
  // key cannot be moved (no credential store) stays, and its key is used for this run.
  auto rows = co_await db_->loadLegacyApiKeys();
  // Without a credential store, keys live only in `stored` for this run, and the earlier rows and
  // record stay untouched.
  if (!keys_->available()) {
    // Nowhere to move them: they stay where they are and are used for this run.
    bool any = false;
    // A key already in the credential store wins over a stored row. The comma expression sets both
    // `stored` and `any`.
    for (auto& [name, value] : rows)
      if (!value.empty() && !stored.count(name)) stored[name] = value, any = true;
    if (storedPrefs)
      for (auto& [name, value] : apiKeysOf(*storedPrefs))
        if (!value.empty() && !stored.count(name)) {
          stored[name] = value;
          // Only keys from the preferences record are tracked as unmoved. Rows stay in their own
          // table.
          unmovedKeys_[name] = value;
          any = true;
        }
    if (any)
      base::logWarn(
          "[Keys] Keys stored by an earlier version stay in place until a credential "
          "store is available: " +
          keys_->lastError());
    co_return false;
  }
  std::vector<std::string> moved;
  for (auto& [name, value] : rows) {
    // An empty row, or a name already held with a value, needs no save, so the row is only
    // deleted.
    if (value.empty() || (stored.count(name) && !stored[name].empty())) {
      moved.push_back(name);
      continue;
    }
    // The key is used for this run even when saving failed. Only rows that were persisted are
    // deleted.
    auto r = co_await keys_->save(name, value);
    stored[name] = value;
    if (r.persisted) moved.push_back(name);
  }
  if (!moved.empty()) co_await db_->deleteLegacyApiKeys(moved);

  // Keys inside an old preferences record: the same, then the record is rewritten without them.
  if (!storedPrefs) co_return false;
  bool rewrite = false;
  for (auto& [name, value] : apiKeysOf(*storedPrefs)) {
    if (value.empty()) continue;
    // A key already held is only cleared from the record. It is not saved again.
    if (stored.count(name) && !stored[name].empty()) {
      rewrite = true;
      movedKeys_.push_back(name);
      continue;
    }
    auto r = co_await keys_->save(name, value);
    stored[name] = value;
    if (r.persisted) {
      rewrite = true;
      movedKeys_.push_back(name);
    } else {
      // An unsaved key stays in the record as it is, through `unmovedKeys_`, and is tried again on
      // a later run.
      unmovedKeys_[name] = value;
    }
  }
  co_return rewrite;
}

base::Task<void> AppStore::initializeFromDatabase() {
  // A second call made while loading is under way returns at once, without waiting for the first.
  if (initialized_ || initializing_) co_return;
  initializing_ = true;
  std::exception_ptr failure;
  try {
    co_await db_->open();
    co_await migrateLegacyStorage(*db_, *keys_, options_.configDir, options_.loadKeys);
    // Every read is queued at once; the worker runs them in this order.
    auto tPrefs = db_->loadPreferences();
    auto tConvs = db_->listConversations(options_.listMetadata);
    auto tModels = db_->loadModelsCache();
    auto tImages = db_->loadImageModelsCache();
    auto tTools = db_->loadToolSettings();
    auto tMcp = db_->loadMcpServers();
    auto tProjects = db_->listProjects();
    auto tUsage = db_->loadUsageStats();
    auto tFolders = db_->listChatFolders();
    std::optional<Json> storedPrefs;
    preferencesProblem_.clear();
    // Only PreferencesDamaged is tolerated here. Any other read error reaches the outer catch and
    // fails the start-up.
    try {
      storedPrefs = co_await std::move(tPrefs);
    } catch (const PreferencesDamaged& e) {
      // Not fatal: the defaults are used, and the next preference written replaces the record.
      preferencesProblem_ = e.what();
      base::logWarn(std::string("[Database] ") + e.what());
    }
    auto convs = co_await std::move(tConvs);
    auto models = co_await std::move(tModels);
    auto images = co_await std::move(tImages);
    auto tools = co_await std::move(tTools);
    auto mcp = co_await std::move(tMcp);
    auto projects = co_await std::move(tProjects);
    auto usage = co_await std::move(tUsage);
    auto folders = co_await std::move(tFolders);
    std::map<std::string, std::string> storedKeys;
    unmovedKeys_.clear();
    movedKeys_.clear();
    bool rewritePrefs = false;
    // With loadKeys false, storedKeys stays empty and the record is never rewritten.
    if (options_.loadKeys) {
      storedKeys = co_await keys_->loadAll();
      rewritePrefs = co_await moveLegacyKeys(storedKeys, storedPrefs);
    }
    // Defaults are deep-merged under the stored record and every key field is stripped. Keys come
    // back only from `storedKeys`.
    Json prefs = withoutApiKeys(
        deepMerge(defaultPreferences(), storedPrefs ? *storedPrefs : Json::object()));
    for (auto& [name, value] : storedKeys)
      if (!value.empty()) setApiKeyField(prefs, name, value);
    envKeyInUse_ = false;
    // The environment key is used only when no OpenRouter key was found.
    if (prefs.value("openRouterApiKey", std::string()).empty() &&
        !options_.environmentOpenRouterKey.empty()) {
      prefs["openRouterApiKey"] = options_.environmentOpenRouterKey;
      envKeyInUse_ = true;
    }

    for (auto& c : convs) {
      if (!c.metadata.contains("messageCount")) c.metadata["messageCount"] = 0;
    }
    for (auto& p : projects) {
      // An empty stats record gets zero counters, so readers always find these fields.
      if (p.stats.empty())
        p.stats = {{"totalFiles", 0},     {"totalDirectories", 0},
                   {"totalSize", 0},      {"indexedFiles", 0},
                   {"embeddedChunks", 0}, {"languageBreakdown", Json::object()}};
    }

    preferences_ = std::move(prefs);
    // Stored tool settings that are not an object are replaced by an empty object.
    toolSettings_ = tools.is_object() ? std::move(tools) : Json::object();
    mcpServers_ = std::move(mcp);
    usageStats_ =
        usage && usage->is_object() ? deepMerge(emptyUsageStats(), *usage) : emptyUsageStats();
    conversations_ = std::move(convs);
    // Per-conversation tracking starts empty, so every conversation counts as not loaded and
    // unchanged.
    written_.clear();
    created_.clear();
    messagesDirty_.clear();
    syncs_.clear();
    extras_.clear();
    opaque_.clear();
    loaded_.clear();
    agentDirty_.clear();
    messageTexts_.clear();
    folders_ = std::move(folders);
    sortFolders();
    models_ = std::move(models.models);
    modelsLastFetched_ = models.cachedAt;
    imageModels_ = std::move(images.models);
    imageModelsLastFetched_ = images.cachedAt;
    projects_ = std::move(projects);
    // This is set before the rewrite below, because writeSetting does nothing while the store is
    // uninitialised.
    initialized_ = true;
    initializing_ = false;
    // The rewrite runs immediately, not after a delay. With no changed paths it sends only the
    // moved key fields to clear.
    if (rewritePrefs && !movedKeys_.empty()) writeSetting(Setting::Preferences);
  } catch (...) {
    failure = std::current_exception();
  }
  // `initializing_` is reset so a later call can try again, and the exception is rethrown to the
  // caller.
  if (failure) {
    base::logError("Failed to initialize from database: " + base::errorMessage(failure));
    initializing_ = false;
    std::rethrow_exception(failure);
  }
}

}  // namespace veltra::state
