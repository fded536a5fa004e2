#include "state/store.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>

#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time_format.h"
#include "host/image_store.h"
#include "platform/paths.h"
#include "platform/secrets.h"
#include "state/database.h"
#include "state/preferences.h"

namespace veltra::state {

namespace {

constexpr std::int64_t kModelsFreshMs = 86'400'000;
const char* const kInterruptedContent =
    "*[Generation interrupted \u2014 please resend your message]*";

std::string firstMessageTitle(const std::string& content) {
  if (base::utf16Length(content) > 50) return base::utf16Prefix(content, 50) + "...";
  return content;
}

double num(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  double v = it->get<double>();
  return std::isfinite(v) ? v : 0;
}

// The retry rule of the catalogue fetches.
bool isRetryable(const std::string& message) {
  static const char* const kMarks[] = {"network",
                                       "fetch",
                                       "timeout",
                                       "timed out",
                                       "econnrefused",
                                       "econnreset",
                                       "socket hang up",
                                       "rate limit",
                                       "too many requests",
                                       "429",
                                       "500",
                                       "502",
                                       "503",
                                       "504",
                                       "internal server error",
                                       "bad gateway",
                                       "service unavailable",
                                       "overloaded",
                                       "capacity"};
  auto lower = base::jsToLowerCase(message);
  for (auto* m : kMarks)
    if (base::contains(lower, m)) return true;
  return false;
}

double jitterUnit() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(-1.0, 1.0)(rng);
}

base::Task<Json> withRetry(std::function<base::Task<Json>()> fn, int attempts,
                           std::int64_t firstDelayMs,
                           std::function<void(int, std::int64_t, const std::string&)> onRetry) {
  for (int n = 1;; ++n) {
    std::string message;
    try {
      co_return co_await fn();
    } catch (const std::exception& e) {
      message = e.what();
      if (!isRetryable(message) || n >= attempts) throw;
    }
    double base = std::min(static_cast<double>(firstDelayMs) * std::pow(2.0, n - 1), 60000.0);
    auto delay = static_cast<std::int64_t>(std::max(0.0, base + jitterUnit() * 0.2 * base));
    if (onRetry) onRetry(n, delay, message);
    co_await base::sleep(delay);
  }
}

bool folderLess(const ChatFolder& a, const ChatFolder& b) {
  if (a.sortOrder != b.sortOrder) return a.sortOrder < b.sortOrder;
  if (a.createdAt != b.createdAt) return a.createdAt < b.createdAt;
  return a.name < b.name;
}

// Gives each folder of `ordered` its index as sortOrder; folders in `changedIds` also get
// updatedAt now. Returns the folders that changed.
std::vector<ChatFolder> renumber(std::vector<ChatFolder>& ordered,
                                 const std::set<std::string>& changedIds) {
  std::vector<ChatFolder> changed;
  auto now = base::nowMs();
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    auto& f = ordered[i];
    bool marked = changedIds.count(f.id) > 0;
    if (f.sortOrder == static_cast<std::int64_t>(i) && !marked) continue;
    f.sortOrder = static_cast<std::int64_t>(i);
    if (marked) f.updatedAt = now;
    changed.push_back(f);
  }
  return changed;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

StoreOptions defaultStoreOptions() {
  StoreOptions o;
  o.configDir = platform::configDir();
  std::error_code ec;
  std::filesystem::create_directories(o.configDir, ec);
  if (ec) throw base::Error("Cannot create the folder " + o.configDir + ": " + ec.message());
  o.databasePath = platform::databasePath();
  o.secrets = platform::makeSystemSecretStore();
  o.images = std::make_shared<host::ImageStore>();
  if (const char* k = std::getenv("OPENROUTER_API_KEY")) o.environmentOpenRouterKey = k;
  return o;
}

namespace {
// Delayed write-back: (re)starts the timer of `key` in `timers`; when it fires while the store is
// alive and it is still the key's current timer, it is removed and `write` runs.
template <class Key>
void debounceWrite(std::map<Key, std::shared_ptr<asio::steady_timer>>& timers, const Key& key,
                   const std::shared_ptr<bool>& aliveFlag, std::function<void()> write) {
  auto& slot = timers[key];
  if (slot) slot->cancel();
  auto t = std::make_shared<asio::steady_timer>(
      base::coreLoop(), std::chrono::milliseconds(base::durations().writeBackMs));
  slot = t;
  std::weak_ptr<bool> alive = aliveFlag;
  t->async_wait([&timers, alive, key, t, write = std::move(write)](const asio::error_code& ec) {
    if (ec || !alive.lock()) return;
    auto it = timers.find(key);
    if (it == timers.end() || it->second != t) return;
    timers.erase(it);
    write();
  });
}
}  // namespace

struct AppStore::Timers {
  std::map<std::string, std::shared_ptr<asio::steady_timer>> conversations;
  std::map<Setting, std::shared_ptr<asio::steady_timer>> settings;
};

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
  alive_.reset();
  for (auto& [id, t] : timers_->conversations) t->cancel();
  for (auto& [s, t] : timers_->settings) t->cancel();
}

// ---------------------------------------------------------------------------------------------
// Persistence plumbing

void AppStore::track(base::Task<void> task, std::string failureLog,
                     std::function<void()> onFailure) {
  std::erase_if(inflight_, [](const base::Promise<void>& p) { return p.settled(); });
  std::weak_ptr<bool> alive = alive_;
  inflight_.push_back(
      base::spawn([](base::Task<void> t, std::string msg, std::function<void()> onFailure,
                     std::weak_ptr<bool> alive,
                     std::shared_ptr<std::vector<std::string>> failures) -> base::Task<void> {
        bool failed = false;
        try {
          co_await std::move(t);
        } catch (const std::exception& e) {
          base::logError(msg + " " + e.what());
          failures->push_back(e.what());
          failed = true;
        }
        if (failed && onFailure && alive.lock()) onFailure();
      }(std::move(task), std::move(failureLog), std::move(onFailure), alive, failures_)));
}

void AppStore::scheduleConversationWrite(const std::string& id) {
  if (!initialized_) return;
  debounceWrite(timers_->conversations, id, alive_, [this, id] { writeConversation(id); });
}

namespace {

// Top-level fields of a stored message that this version writes itself.
bool isKnownMessageField(const std::string& key) {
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

std::string serializeWithExtras(const engine::ChatMessage& m, const Json* extras) {
  if (!extras || extras->empty()) return serializeMessageForStorage(m);
  std::vector<engine::ChatMessage> one{m};
  stripImagesForStorage(one);
  Json j = engine::toJson(one.front());
  for (auto it = extras->begin(); it != extras->end(); ++it)
    if (!j.contains(it.key())) j[it.key()] = it.value();
  return base::jsonStringify(j);
}

}  // namespace

void AppStore::writeConversation(const std::string& id) {
  if (!initialized_) return;
  auto* c = find(id);
  if (!c) return;
  ConversationWrite w;
  w.id = id;
  bool agentChanged = agentDirty_.erase(id) > 0;
  bool inserting = created_.erase(id) > 0;
  bool messagesChanged = messagesDirty_.erase(id) > 0 || inserting;
  if (!loaded_.count(id)) messagesChanged = false;  // never write a list that was not read
  std::optional<Written> before;
  if (auto b = written_.find(id); b != written_.end()) before = b->second;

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
      if (o == old.end() || *o != it.value()) w.metadata.emplace_back(it.key(), it.value());
    }
    for (auto it = old.begin(); it != old.end(); ++it)
      if (!c->metadata.contains(it.key())) w.metadata.emplace_back(it.key(), std::nullopt);
  }
  if (agentChanged && !inserting)
    w.agentMessages =
        c->agentMessages
            ? c->agentMessages
            : std::optional<std::vector<engine::AgentMessage>>(std::vector<engine::AgentMessage>{});
  if (messagesChanged) {
    auto& texts = messageTexts_[id];
    if (texts.size() != c->messages.size()) texts.assign(c->messages.size(), nullptr);
    auto& extras = extras_[id];
    std::vector<MessageText> list;
    list.reserve(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      auto& m = c->messages[i];
      bool changed = !texts[i];
      if (changed) {
        auto e = extras.find(m.id);
        texts[i] = std::make_shared<const std::string>(
            serializeWithExtras(m, e == extras.end() ? nullptr : &e->second));
      }
      list.push_back({m.id, texts[i], changed});
    }
    extras_.erase(id);
    w.messages = std::move(list);
    w.opaque = opaque_[id];
    auto& sync = syncs_[id];
    if (!sync) sync = std::make_shared<MessageSync>();
    w.sync = sync;
  }
  // What this write stores becomes the base of the next comparison.
  written_[id] = Written{c->title, c->pinned, c->folderId, c->updatedAt, c->metadata};
  bool nothing = !w.insert && !w.title && !w.pinned && !w.folderId && !w.updatedAt &&
                 !w.agentMessages && w.metadata.empty() && !w.messages;
  if (nothing) return;

  // A failed write is retried whole by the next one: its base and marks come back.
  std::function<void()> onFailure = [this, id, before, agentChanged, inserting, messagesChanged] {
    if (!find(id)) return;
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
  auto write = db_->writeConversation(std::move(w));
  track(
      [](base::Task<ConversationWriteResult> write, std::string id, std::weak_ptr<bool> alive,
         AppStore* self) -> base::Task<void> {
        auto r = co_await std::move(write);
        if (alive.lock()) self->afterConversationWrite(id, r);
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
    std::erase_if(conversations_, [&](const Conversation& c) { return c.id == id; });
    if (currentId_ == id)
      currentId_ = conversations_.empty() ? std::nullopt : std::optional(conversations_.front().id);
    return;
  }
  if (!r.merged) return;
  auto* c = find(id);
  // The merged list is what is stored now; take it unless the list changed again meanwhile (the
  // next write merges that change in turn).
  if (!c || messagesDirty_.count(id)) return;
  StoredMessages m = *r.merged;
  c->messages = std::move(m.messages);
  messageTexts_[id] = std::move(m.messageTexts);
  opaque_[id] = std::move(m.opaque);
  c->metadata["messageCount"] = c->messages.size();
  if (auto b = written_.find(id); b != written_.end())
    b->second.metadata["messageCount"] = c->messages.size();
}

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

void AppStore::messageChanged(const std::string& id, std::size_t index) {
  messagesDirty_.insert(id);
  auto it = messageTexts_.find(id);
  if (it == messageTexts_.end() || index >= it->second.size() || !it->second[index]) return;
  // Keep the fields this version does not know before the stored text is dropped.
  auto* c = find(id);
  if (c && index < c->messages.size()) {
    auto j = base::jsonParse(*it->second[index]);
    if (j && j->is_object()) {
      Json extras = Json::object();
      for (auto f = j->begin(); f != j->end(); ++f)
        if (!isKnownMessageField(f.key())) extras[f.key()] = f.value();
      if (!extras.empty()) extras_[id][c->messages[index].id] = std::move(extras);
    }
  }
  it->second[index] = nullptr;
}

void AppStore::scheduleSetting(Setting s) {
  if (!initialized_) return;
  debounceWrite(timers_->settings, s, alive_, [this, s] { writeSetting(s); });
}

void AppStore::writeSetting(Setting s) {
  if (!initialized_) return;
  switch (s) {
    case Setting::Preferences: {
      // The changed fields only, applied to the record as stored; never a key.
      Json record = withoutApiKeys(preferences_);
      std::vector<std::pair<std::string, std::optional<Json>>> changes;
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
      auto paths = std::move(preferencePaths_);
      preferencePaths_.clear();
      auto moved = std::move(movedKeys_);
      movedKeys_.clear();
      std::function<void()> onFailure = [this, paths, moved] {
        preferencePaths_.insert(preferencePaths_.begin(), paths.begin(), paths.end());
        movedKeys_.insert(movedKeys_.end(), moved.begin(), moved.end());
      };
      track(db_->updatePreferences(std::move(changes), moved),
            "Failed to save preferences to database:", std::move(onFailure));
      break;
    }
    case Setting::ToolSettings:
      track(db_->saveToolSettings(toolSettings_), "Failed to save tool settings to database:");
      break;
    case Setting::McpServers:
      track(db_->saveMcpServers(mcpServers_), "Failed to save MCP servers to database:");
      break;
    case Setting::UsageStats:
      track(db_->saveUsageStats(usageStats_), "Failed to save usage stats to database:");
      break;
    case Setting::ModelsCache:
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
    auto pending = std::move(inflight_);
    inflight_.clear();
    for (auto& p : pending) co_await p.get();
  }
  co_await db_->drain();
}

base::Task<void> AppStore::save() {
  co_await flush();
  if (failures_->empty()) co_return;
  auto first = failures_->front();
  failures_->clear();
  throw base::Error("The change was not saved: " + first);
}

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
  if (!keys_->available()) {
    // Nowhere to move them: they stay where they are and are used for this run.
    bool any = false;
    for (auto& [name, value] : rows)
      if (!value.empty() && !stored.count(name)) stored[name] = value, any = true;
    if (storedPrefs)
      for (auto& [name, value] : apiKeysOf(*storedPrefs))
        if (!value.empty() && !stored.count(name)) {
          stored[name] = value;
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
    if (value.empty() || (stored.count(name) && !stored[name].empty())) {
      moved.push_back(name);
      continue;
    }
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
      unmovedKeys_[name] = value;
    }
  }
  co_return rewrite;
}

base::Task<void> AppStore::initializeFromDatabase() {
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
    if (options_.loadKeys) {
      storedKeys = co_await keys_->loadAll();
      rewritePrefs = co_await moveLegacyKeys(storedKeys, storedPrefs);
    }
    Json prefs = withoutApiKeys(
        deepMerge(defaultPreferences(), storedPrefs ? *storedPrefs : Json::object()));
    for (auto& [name, value] : storedKeys)
      if (!value.empty()) setApiKeyField(prefs, name, value);
    envKeyInUse_ = false;
    if (prefs.value("openRouterApiKey", std::string()).empty() &&
        !options_.environmentOpenRouterKey.empty()) {
      prefs["openRouterApiKey"] = options_.environmentOpenRouterKey;
      envKeyInUse_ = true;
    }

    for (auto& c : convs) {
      if (!c.metadata.contains("messageCount")) c.metadata["messageCount"] = 0;
    }
    for (auto& p : projects) {
      if (p.stats.empty())
        p.stats = {{"totalFiles", 0},     {"totalDirectories", 0},
                   {"totalSize", 0},      {"indexedFiles", 0},
                   {"embeddedChunks", 0}, {"languageBreakdown", Json::object()}};
    }

    preferences_ = std::move(prefs);
    toolSettings_ = tools.is_object() ? std::move(tools) : Json::object();
    mcpServers_ = std::move(mcp);
    usageStats_ =
        usage && usage->is_object() ? deepMerge(emptyUsageStats(), *usage) : emptyUsageStats();
    conversations_ = std::move(convs);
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
    initialized_ = true;
    initializing_ = false;
    if (rewritePrefs && !movedKeys_.empty()) writeSetting(Setting::Preferences);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    base::logError("Failed to initialize from database: " + base::errorMessage(failure));
    initializing_ = false;
    std::rethrow_exception(failure);
  }
}

// ---------------------------------------------------------------------------------------------
// Preferences and keys

void AppStore::keepKeyFields(const Json& before) {
  // Keys change only through saveApiKey: whatever the change said about them, they stay.
  std::map<std::string, std::string> was;
  for (auto& [n, v] : apiKeysOf(before)) was[n] = v;
  for (auto& [n, v] : apiKeysOf(preferences_))
    if (!was.count(n)) setApiKeyField(preferences_, n, "");
  for (auto& [n, v] : was) setApiKeyField(preferences_, n, v);
}

void AppStore::preferenceChanged(const std::string& path) {
  // A path already covered by a changed parent (or equal) needs no entry of its own.
  for (auto& p : preferencePaths_)
    if (p == path || base::startsWith(path, p + ".")) return;
  std::erase_if(preferencePaths_,
                [&](const std::string& p) { return base::startsWith(p, path + "."); });
  preferencePaths_.push_back(path);
}

void AppStore::updatePreferences(const Json& partial) {
  if (!partial.is_object()) return;
  Json before = preferences_;
  for (auto it = partial.begin(); it != partial.end(); ++it) {
    preferences_[it.key()] = it.value();
    preferenceChanged(it.key());
  }
  keepKeyFields(before);
  scheduleSetting(Setting::Preferences);
  std::vector<std::string> changed;
  for (auto it = partial.begin(); it != partial.end(); ++it) {
    auto b = before.find(it.key());
    if (b == before.end() || *b != preferences_[it.key()]) changed.push_back(it.key());
  }
  notifySettings(changed);
}

void AppStore::setPreference(const std::string& path, const Json& value) {
  Json next = setPreferenceByPath(preferences_, path, value);
  Json before = preferences_;
  preferences_ = std::move(next);
  keepKeyFields(before);
  preferenceChanged(path);
  scheduleSetting(Setting::Preferences);
  std::string top = path.substr(0, path.find('.'));
  if (before.value(top, Json()) != preferences_.value(top, Json())) notifySettings({top});
}

void AppStore::recordImageModelCost(const std::string& modelId, double cost, double count) {
  if (modelId.empty() || !(cost > 0) || !(count > 0) || !std::isfinite(cost) ||
      !std::isfinite(count))
    return;
  Json settings = preferences_.value("openRouterSettings", Json());
  if (!settings.is_object()) settings = DEFAULT_OPENROUTER_SETTINGS();
  Json& gen = settings["imageGeneration"];
  if (!gen.is_object())
    gen = DEFAULT_OPENROUTER_SETTINGS().value("imageGeneration", Json::object());
  Json& costs = gen["actualModelCosts"];
  if (!costs.is_object()) costs = Json::object();
  costs[modelId] = {{"costPerImage", cost / count}, {"lastUsed", base::nowMs()}};
  preferences_["openRouterSettings"] = std::move(settings);
  // Model ids hold dots: the whole cost table is the changed path.
  preferenceChanged("openRouterSettings.imageGeneration.actualModelCosts");
  scheduleSetting(Setting::Preferences);
  notifySettings({"openRouterSettings"});
}

int AppStore::addSettingsObserver(SettingsObserver fn) {
  int id = ++nextObserverId_;
  settingsObservers_[id] = std::move(fn);
  return id;
}

void AppStore::removeSettingsObserver(int id) {
  settingsObservers_.erase(id);
}

void AppStore::notifySettings(const std::vector<std::string>& changed) {
  if (changed.empty()) return;
  // A copy: a handler may remove itself.
  auto observers = settingsObservers_;
  for (auto& [id, fn] : observers)
    if (fn) fn(changed);
}

base::Task<KeySaveResult> AppStore::saveApiKey(std::string name, std::string value) {
  if (!isApiKeyName(name))
    throw base::Error("Unknown key name: " + name +
                      " (expected openRouterApiKey, jinaApiKey or webSearch_<provider>)");
  if (!initialized_) throw base::Error("The application store is not loaded");
  auto r = co_await keys_->save(name, value);
  unmovedKeys_.erase(name);
  Json keysBefore = preferences_;
  setApiKeyField(preferences_, name, value);
  // An old record's copy of a key that is now in the credential store (or deleted) goes.
  if (r.persisted) movedKeys_.push_back(name);
  if (name == "openRouterApiKey") {
    envKeyInUse_ = false;
    if (value.empty() && !options_.environmentOpenRouterKey.empty()) {
      preferences_["openRouterApiKey"] = options_.environmentOpenRouterKey;
      envKeyInUse_ = true;
    }
  }
  if (!movedKeys_.empty()) scheduleSetting(Setting::Preferences);
  std::vector<std::string> changedKeys;
  for (const char* field : {"openRouterApiKey", "jinaApiKey", "webSearchSettings"})
    if (keysBefore.value(field, Json()) != preferences_.value(field, Json()))
      changedKeys.push_back(field);
  notifySettings(changedKeys);
  co_return r;
}

std::map<std::string, std::string> AppStore::apiKeys() const {
  std::map<std::string, std::string> out;
  for (auto& [n, v] : apiKeysOf(preferences_)) {
    if (v.empty()) continue;
    if (n == "openRouterApiKey" && envKeyInUse_) continue;
    out[n] = v;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Tool settings and MCP servers

void AppStore::updateToolSettings(const std::string& tool, const Json& partial) {
  Json entry = toolSettings_.contains(tool) && toolSettings_[tool].is_object() ? toolSettings_[tool]
                                                                               : Json::object();
  bool enabled = entry.contains("enabled") && entry["enabled"].is_boolean()
                     ? entry["enabled"].get<bool>()
                     : true;
  entry["toolId"] = tool;
  entry["enabled"] = enabled;
  if (partial.is_object())
    for (auto it = partial.begin(); it != partial.end(); ++it) entry[it.key()] = it.value();
  bool same = toolSettings_.contains(tool) && toolSettings_[tool] == entry;
  toolSettings_[tool] = std::move(entry);
  scheduleSetting(Setting::ToolSettings);
  if (!same) notifySettings({"toolSettings"});
}

void AppStore::setToolEnabled(const std::string& tool, bool enabled) {
  Json entry = toolSettings_.contains(tool) && toolSettings_[tool].is_object() ? toolSettings_[tool]
                                                                               : Json::object();
  entry["toolId"] = tool;
  entry["enabled"] = enabled;
  bool same = toolSettings_.contains(tool) && toolSettings_[tool] == entry;
  toolSettings_[tool] = std::move(entry);
  scheduleSetting(Setting::ToolSettings);
  if (!same) notifySettings({"toolSettings"});
}

void AppStore::addMCPServer(Json config) {
  mcpServers_.push_back(std::move(config));
  scheduleSetting(Setting::McpServers);
}

void AppStore::updateMCPServer(const std::string& id, const Json& partial) {
  for (auto& s : mcpServers_) {
    if (base::getString(s, "id") != id) continue;
    if (partial.is_object())
      for (auto it = partial.begin(); it != partial.end(); ++it) s[it.key()] = it.value();
  }
  scheduleSetting(Setting::McpServers);
}

void AppStore::removeMCPServer(const std::string& id) {
  std::erase_if(mcpServers_, [&](const Json& s) { return base::getString(s, "id") == id; });
  scheduleSetting(Setting::McpServers);
}

base::Task<void> AppStore::saveToolSettings() {
  if (!initialized_) co_return;
  for (auto s : {Setting::ToolSettings, Setting::McpServers}) {
    auto it = timers_->settings.find(s);
    if (it != timers_->settings.end()) {
      it->second->cancel();
      timers_->settings.erase(it);
    }
  }
  auto t1 = db_->saveToolSettings(toolSettings_);
  auto t2 = db_->saveMcpServers(mcpServers_);
  try {
    co_await std::move(t1);
  } catch (const std::exception& e) {
    base::logError(std::string("Failed to save tool settings to database: ") + e.what());
  }
  try {
    co_await std::move(t2);
  } catch (const std::exception& e) {
    base::logError(std::string("Failed to save MCP servers to database: ") + e.what());
  }
}

// ---------------------------------------------------------------------------------------------
// Model catalogues

const std::vector<engine::ModelInfo>& AppStore::getModelsForSelection() const {
  return models_.empty() ? engine::FALLBACK_MODELS() : models_;
}

base::Task<void> AppStore::fetchModels(std::string apiKey, bool force, ModelsFetcher fetch) {
  auto now = base::nowMs();
  if (!force && !models_.empty() && modelsLastFetched_ &&
      now - *modelsLastFetched_ < kModelsFreshMs)
    co_return;
  modelsLoading_ = true;
  modelsError_.reset();
  std::string failure;
  try {
    // Closures are named before the co_await (GCC 12 destroys closure temporaries there twice).
    std::function<base::Task<Json>()> attempt = [fetch, apiKey]() { return fetch(apiKey); };
    std::function<void(int, std::int64_t, const std::string&)> onRetry =
        [](int n, std::int64_t delay, const std::string& msg) {
          base::logWarn("Model fetch retry " + std::to_string(n) + " after " +
                        std::to_string(delay) + "ms: " + msg);
        };
    Json reply = co_await withRetry(std::move(attempt), 3, 1000, std::move(onRetry));
    std::vector<engine::ModelInfo> list;
    if (reply.contains("data") && reply["data"].is_array())
      for (auto& e : reply["data"]) list.push_back(engine::normalizeModel(e));
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
      auto pa = base::jsToLowerCase(a.provider), pb = base::jsToLowerCase(b.provider);
      if (pa != pb) return pa < pb;
      return base::jsToLowerCase(a.name) < base::jsToLowerCase(b.name);
    });
    models_ = std::move(list);
    modelsLastFetched_ = base::nowMs();
    modelsLoading_ = false;
    scheduleSetting(Setting::ModelsCache);
    if (!models_.empty()) notifySettings({"models"});
    co_return;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  base::logError("Failed to fetch models: " + failure);
  modelsLoading_ = false;
  modelsError_ = failure.empty() ? std::string("Failed to fetch models") : failure;
  if (models_.empty()) models_ = engine::FALLBACK_MODELS();
}

void AppStore::setImageModels(std::vector<Json> models, std::int64_t at) {
  imageModels_ = std::move(models);
  imageModelsLastFetched_ = at;
  if (!imageModels_.empty()) scheduleSetting(Setting::ImageModelsCache);
}

// ---------------------------------------------------------------------------------------------
// Usage statistics

void AppStore::accumulateUsageStats(const Json& d) {
  auto add = [&](const char* key) { usageStats_[key] = num(usageStats_, key) + num(d, key); };
  for (auto* k : {"totalTokens", "promptTokens", "completionTokens", "openRouterCost", "byokCost",
                  "imageCost", "imageCount", "assistantResponses"})
    add(k);
  auto now = base::nowMs();
  if (usageStats_["firstUsageAt"].is_null()) usageStats_["firstUsageAt"] = now;
  usageStats_["lastUsageAt"] = now;
  auto model = base::getString(d, "modelId");
  if (model && !model->empty()) {
    Json& mb = usageStats_["modelBreakdown"];
    if (!mb.is_object()) mb = Json::object();
    Json& e = mb[*model];
    if (!e.is_object()) e = {{"requests", 0}, {"tokens", 0}, {"cost", 0}};
    e["requests"] = num(e, "requests") + num(d, "assistantResponses");
    e["tokens"] = num(e, "tokens") + num(d, "totalTokens");
    e["cost"] = num(e, "cost") + num(d, "openRouterCost") + num(d, "byokCost");
  }
  scheduleSetting(Setting::UsageStats);
}

void AppStore::clearPersistentUsageStats() {
  usageStats_ = emptyUsageStats();
  auto it = timers_->settings.find(Setting::UsageStats);
  if (it != timers_->settings.end()) {
    it->second->cancel();
    timers_->settings.erase(it);
  }
  if (initialized_) track(db_->clearUsageStats(), "Failed to clear usage stats from database:");
}

// ---------------------------------------------------------------------------------------------
// Conversations

Conversation* AppStore::find(const std::string& id) {
  for (auto& c : conversations_)
    if (c.id == id) return &c;
  return nullptr;
}

const Conversation* AppStore::findConversation(const std::string& id) const {
  for (auto& c : conversations_)
    if (c.id == id) return &c;
  return nullptr;
}

void AppStore::change(const std::string& id, const std::function<void(Conversation&)>& fn,
                      bool write) {
  auto it = std::find_if(conversations_.begin(), conversations_.end(),
                         [&](const Conversation& c) { return c.id == id; });
  if (it == conversations_.end()) return;
  if (!written_.count(id) && !created_.count(id))
    written_[id] = Written{it->title, it->pinned, it->folderId, it->updatedAt, it->metadata};
  auto before = it->updatedAt;
  fn(*it);
  if (it->updatedAt != before && it != conversations_.begin())
    std::rotate(conversations_.begin(), it, it + 1);
  if (write) scheduleConversationWrite(id);
}

namespace {
void runCheckpoint(const AppStore::CheckpointFn& fn, const Conversation& c) {
  if (!fn) return;
  try {
    fn(c);
  } catch (const std::exception& e) {
    base::logError(std::string("[Store] Failed to log conversation checkpoint: ") + e.what());
  }
}
}  // namespace

void AppStore::setCurrentConversation(std::optional<std::string> id) {
  if (currentId_ && currentId_ != id) {
    if (auto* left = find(*currentId_); left && left->messages.size() >= 3)
      runCheckpoint(checkpoint_, *left);
  }
  currentId_ = std::move(id);
}

std::string AppStore::createConversation(std::optional<std::string> folderId,
                                         std::optional<std::string> projectId) {
  Conversation c;
  c.id = base::generateId();
  const ChatFolder* folder = folderId ? findFolder(*folderId) : nullptr;
  std::optional<std::string> project = projectId;
  if (!project && folder) project = folder->defaultProjectId;
  std::optional<std::string> model = folder ? folder->defaultModel : std::nullopt;
  c.createdAt = c.updatedAt = base::nowMs();
  c.metadata = {{"messageCount", 0}};
  if (project) c.metadata["selectedProjectId"] = *project;
  if (model) c.metadata["model"] = *model;
  c.folderId = folderId;
  loaded_.insert(c.id);
  created_.insert(c.id);
  messageTexts_[c.id].clear();
  std::string id = c.id;
  conversations_.insert(conversations_.begin(), std::move(c));
  currentId_ = id;
  scheduleConversationWrite(id);
  return id;
}

void AppStore::renameConversation(const std::string& id, const std::string& title) {
  change(id, [&](Conversation& c) { c.title = title; });
}

void AppStore::togglePinConversation(const std::string& id) {
  change(id, [](Conversation& c) { c.pinned = !c.pinned; });
}

void AppStore::moveConversationsToFolder(const std::vector<std::string>& ids,
                                         std::optional<std::string> folderId) {
  std::set<std::string> seen;
  for (auto& id : ids) {
    if (!seen.insert(id).second) continue;
    auto* c = find(id);
    if (!c || c->folderId == folderId) continue;
    change(id, [&](Conversation& x) { x.folderId = folderId; });
  }
}

void AppStore::addMessage(const std::string& id, engine::ChatMessage message) {
  auto* c = find(id);
  if (!c) return;
  // Appending to a list that was never read would write a shortened history over the stored one.
  // Even a listed count of 0 is not trusted: a damaged row counts as 0 but still holds data.
  if (!loaded_.count(id)) throw ConversationNotLoaded(id);
  change(id, [&](Conversation& x) {
    if (x.messages.empty() && message.role == "user") x.title = firstMessageTitle(message.content);
    x.messages.push_back(std::move(message));
    messageTexts_[id].resize(x.messages.size());
    messagesDirty_.insert(id);
    x.metadata["messageCount"] = x.messages.size();
    x.updatedAt = std::max(base::nowMs(), x.updatedAt + 1);
  });
  if (auto* now = find(id); now && now->messages.size() % 10 == 0) runCheckpoint(checkpoint_, *now);
}

void AppStore::updateMessage(const std::string& id, const std::string& messageId,
                             const std::function<void(engine::ChatMessage&)>& patch) {
  auto* c = find(id);
  if (!c) return;
  auto m = std::find_if(c->messages.begin(), c->messages.end(),
                        [&](const engine::ChatMessage& x) { return x.id == messageId; });
  if (m == c->messages.end()) return;
  bool wasStreaming = m->isStreaming;
  bool write = false;
  change(
      id,
      [&](Conversation& x) {
        patch(*m);
        messageChanged(id, static_cast<std::size_t>(m - x.messages.begin()));
        if (wasStreaming && !m->isStreaming) x.updatedAt = std::max(base::nowMs(), x.updatedAt + 1);
        write = !m->isStreaming;
      },
      false);
  if (write) scheduleConversationWrite(id);
}

void AppStore::deleteMessage(const std::string& id, const std::string& messageId) {
  auto* c = find(id);
  if (!c) return;
  auto m = std::find_if(c->messages.begin(), c->messages.end(),
                        [&](const engine::ChatMessage& x) { return x.id == messageId; });
  if (m == c->messages.end()) return;
  change(id, [&](Conversation& x) {
    auto at = std::find_if(x.messages.begin(), x.messages.end(),
                           [&](const engine::ChatMessage& y) { return y.id == messageId; });
    auto& texts = messageTexts_[id];
    auto index = static_cast<std::size_t>(at - x.messages.begin());
    if (index < texts.size()) texts.erase(texts.begin() + static_cast<std::ptrdiff_t>(index));
    x.messages.erase(at);
    messagesDirty_.insert(id);
    x.metadata["messageCount"] = x.messages.size();
    x.updatedAt = std::max(base::nowMs(), x.updatedAt + 1);
  });
}

void AppStore::deleteConversations(const std::vector<std::string>& ids) {
  std::vector<std::string> unique;
  std::set<std::string> seen;
  for (auto& id : ids)
    if (seen.insert(id).second) unique.push_back(id);
  if (unique.empty()) return;
  for (auto& id : unique) forgetConversation(id);
  std::erase_if(conversations_, [&](const Conversation& c) { return seen.count(c.id) > 0; });
  if (currentId_ && seen.count(*currentId_))
    currentId_ = conversations_.empty() ? std::nullopt : std::optional(conversations_.front().id);
  if (!initialized_) return;
  // The images go only once the rows are gone: a failed deletion keeps both.
  auto deletion = db_->deleteConversations(unique);
  track(
      [](base::Task<void> deletion, std::vector<std::string> ids,
         std::shared_ptr<host::ImageStore> images) -> base::Task<void> {
        co_await std::move(deletion);
        if (!images) co_return;
        for (auto& id : ids) {
          auto job = [images, id] { images->deleteConversationImages(id); };
          try {
            co_await base::offload(std::move(job));
          } catch (const std::exception& e) {
            base::logError("Failed to delete images of conversation " + id + ": " + e.what());
          }
        }
      }(std::move(deletion), unique, options_.images),
      "Failed to delete conversations from database:");
}

void AppStore::clearConversations() {
  for (auto& c : conversations_) forgetConversation(c.id);
  loaded_.clear();
  agentDirty_.clear();
  messageTexts_.clear();
  for (auto& [id, t] : timers_->conversations) t->cancel();
  timers_->conversations.clear();
  usageBaselines_.clear();
  conversations_.clear();
  currentId_.reset();
  if (initialized_)
    track(db_->clearConversations(), "Failed to clear conversations from database:");
}

base::Task<bool> AppStore::ensureMessagesLoaded(std::string id) {
  if (loaded_.count(id)) co_return true;
  if (!find(id)) co_return false;
  // Always read, even when the listed count is 0: only what was read may later be written back.
  StoredMessages stored;
  try {
    auto& sync = syncs_[id];
    if (!sync) sync = std::make_shared<MessageSync>();
    stored = co_await db_->loadConversationMessages(id, sync);
  } catch (const std::exception& e) {
    base::logError("[Conversations] Failed to load messages for " + id + ": " + e.what());
    co_return false;  // stays not loaded: nothing may be written over what is stored
  }
  if (loaded_.count(id)) co_return true;  // another call got here first
  auto* c = find(id);
  if (!c) co_return false;
  auto& texts = messageTexts_[id];
  texts = std::move(stored.messageTexts);
  texts.resize(stored.messages.size());
  for (std::size_t i = 0; i < stored.messages.size(); ++i) {
    if (!stored.messages[i].isStreaming) continue;
    stored.messages[i].isStreaming = false;  // its producer is gone
    texts[i] = nullptr;
    messagesDirty_.insert(id);
  }
  c->messages = std::move(stored.messages);
  c->agentMessages = std::move(stored.agentMessages);
  opaque_[id] = std::move(stored.opaque);
  // Metadata fields the list did not read (or that another writer set since) join the record;
  // fields changed here and not written yet keep their new values.
  auto base = written_.find(id);
  for (auto it = stored.metadata.begin(); it != stored.metadata.end(); ++it) {
    if (it.key() == "messageCount") continue;
    if (base != written_.end()) {
      if (!base->second.metadata.contains(it.key())) {
        base->second.metadata[it.key()] = it.value();
        if (!c->metadata.contains(it.key())) c->metadata[it.key()] = it.value();
      }
    } else {
      c->metadata[it.key()] = it.value();
    }
  }
  c->metadata["messageCount"] = c->messages.size();
  if (base != written_.end()) base->second.metadata["messageCount"] = c->messages.size();
  loaded_.insert(id);
  co_return true;
}

void AppStore::updateConversationAgentMessages(const std::string& id,
                                               std::vector<engine::AgentMessage> history) {
  if (!find(id)) return;
  agentDirty_.insert(id);
  change(id, [&](Conversation& c) { c.agentMessages = std::move(history); });
}

void AppStore::updateConversationModel(const std::string& id, const std::string& model) {
  change(id, [&](Conversation& c) { c.metadata["model"] = model; });
}

void AppStore::updateConversationProject(const std::string& id,
                                         std::optional<std::string> projectId) {
  change(id, [&](Conversation& c) {
    if (projectId)
      c.metadata["selectedProjectId"] = *projectId;
    else
      c.metadata.erase("selectedProjectId");
  });
}

void AppStore::updateConversationContextItems(const std::string& id, Json items) {
  change(id, [&](Conversation& c) { c.metadata["contextItems"] = std::move(items); });
}

void AppStore::updateConversationTokenUsage(const std::string& id,
                                            const engine::TokenUsage& usage) {
  auto* c = find(id);
  if (!c) return;
  engine::TokenUsage baseline;
  auto b = usageBaselines_.find(id);
  if (b != usageBaselines_.end()) {
    baseline = b->second;
  } else if (c->metadata.contains("tokenUsage") && c->metadata["tokenUsage"].is_object()) {
    baseline = engine::tokenUsageFromJson(c->metadata["tokenUsage"]);
  } else {
    baseline = engine::TokenUsage{};
    baseline.promptTokens = baseline.completionTokens = baseline.totalTokens = 0;
  }
  auto fin = [](double v) { return std::isfinite(v) ? v : 0.0; };
  double cost = fin(usage.actualCost.value_or(0)) - fin(baseline.actualCost.value_or(0));
  double upstream = fin(usage.upstreamCost.value_or(0)) - fin(baseline.upstreamCost.value_or(0));
  double imageCost = fin(usage.imageCost.value_or(0)) - fin(baseline.imageCost.value_or(0));
  double imageCount = double(usage.imageCount.value_or(0) - baseline.imageCount.value_or(0));
  double prompt = double(usage.promptTokens - baseline.promptTokens);
  double completion = double(usage.completionTokens - baseline.completionTokens);
  double total = double(usage.totalTokens - baseline.totalTokens);
  if (cost > 0 || upstream > 0 || imageCost > 0 || total > 0) {
    Json d = {
        {"openRouterCost", std::max(0.0, cost)}, {"byokCost", std::max(0.0, upstream)},
        {"imageCost", std::max(0.0, imageCost)}, {"imageCount", std::max(0.0, imageCount)},
        {"promptTokens", std::max(0.0, prompt)}, {"completionTokens", std::max(0.0, completion)},
        {"totalTokens", std::max(0.0, total)},   {"assistantResponses", 1}};
    if (usage.modelId) d["modelId"] = *usage.modelId;
    accumulateUsageStats(d);
  }
  usageBaselines_[id] = usage;
  change(id, [&](Conversation& x) {
    x.metadata["tokenUsage"] = engine::toJson(usage);
    x.metadata["promptTokens"] = usage.promptTokens;
    x.metadata["completionTokens"] = usage.completionTokens;
    x.metadata["totalTokens"] = usage.totalTokens;
    x.metadata["contextLimit"] = usage.contextLimit;
  });
}

void AppStore::setConversationStreaming(const std::string& id, bool streaming) {
  if (streaming)
    streaming_.insert(id);
  else
    streaming_.erase(id);
}

void AppStore::clearStuckStreamingMessages(const std::string& id) {
  if (streaming_.count(id)) return;
  auto* c = find(id);
  if (!c) return;
  bool any = std::any_of(c->messages.begin(), c->messages.end(),
                         [](const engine::ChatMessage& m) { return m.isStreaming; });
  if (!any) return;
  change(id, [&](Conversation& x) {
    for (std::size_t i = 0; i < x.messages.size(); ++i) {
      auto& m = x.messages[i];
      if (!m.isStreaming) continue;
      m.isStreaming = false;
      if (m.content.empty()) m.content = kInterruptedContent;
      messageChanged(id, i);
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Chat folders

void AppStore::sortFolders() {
  std::stable_sort(folders_.begin(), folders_.end(), folderLess);
}

const ChatFolder* AppStore::findFolder(const std::string& id) const {
  for (auto& f : folders_)
    if (f.id == id) return &f;
  return nullptr;
}

void AppStore::saveFolders(const std::vector<ChatFolder>& changed) {
  if (!initialized_ || changed.empty()) return;
  if (changed.size() == 1)
    track(db_->saveChatFolder(changed.front()), "Failed to save chat folder:");
  else
    track(db_->saveChatFolders(changed), "Failed to save chat folder:");
}

std::string AppStore::createChatFolder(const std::string& name, std::optional<std::string> color) {
  ChatFolder f;
  f.id = base::generateId();
  f.name = name;
  if (color) f.color = resolveChatFolderColor(*color);
  if (!f.color) f.color = CHAT_FOLDER_COLORS[folders_.size() % 6];
  std::int64_t maxOrder = -1;
  for (auto& x : folders_) maxOrder = std::max(maxOrder, x.sortOrder);
  f.sortOrder = maxOrder + 1;
  f.createdAt = f.updatedAt = base::nowMs();
  folders_.push_back(f);
  sortFolders();
  saveFolders({f});
  return f.id;
}

void AppStore::updateChatFolder(const std::string& id,
                                const std::function<void(ChatFolder&)>& patch) {
  for (auto& f : folders_) {
    if (f.id != id) continue;
    patch(f);
    f.updatedAt = base::nowMs();
    ChatFolder copy = f;
    sortFolders();
    saveFolders({copy});
    return;
  }
}

void AppStore::renameChatFolder(const std::string& id, const std::string& name) {
  updateChatFolder(id, [&](ChatFolder& f) { f.name = name; });
}

void AppStore::toggleChatFolderCollapsed(const std::string& id) {
  updateChatFolder(id, [](ChatFolder& f) { f.collapsed = !f.collapsed; });
}

void AppStore::setChatFolderColor(const std::string& id, std::optional<std::string> color) {
  updateChatFolder(
      id, [&](ChatFolder& f) { f.color = color ? resolveChatFolderColor(*color) : std::nullopt; });
}

void AppStore::deleteChatFolder(const std::string& id) {
  auto it = std::find_if(folders_.begin(), folders_.end(),
                         [&](const ChatFolder& f) { return f.id == id; });
  if (it == folders_.end()) return;
  folders_.erase(it);
  sortFolders();
  auto changed = renumber(folders_, {});
  for (auto& c : conversations_)
    if (c.folderId == id) c.folderId.reset();
  // Renumbered folders and the deletion go in issue order: the deletion (with the clearing of
  // the conversations' folder) after the renumbering.
  saveFolders(changed);
  if (initialized_) track(db_->deleteChatFolder(id), "Failed to delete chat folder:");
}

void AppStore::reorderChatFolders(const std::string& dragged, const std::string& target,
                                  const std::string& position) {
  std::vector<ChatFolder> ordered = folders_;
  std::stable_sort(ordered.begin(), ordered.end(), folderLess);
  auto idx = [&](const std::string& id) -> long {
    for (std::size_t i = 0; i < ordered.size(); ++i)
      if (ordered[i].id == id) return static_cast<long>(i);
    return -1;
  };
  long from = idx(dragged), to = idx(target);
  if (from < 0 || to < 0 || from == to) return;
  ChatFolder moving = ordered[from];
  ordered.erase(ordered.begin() + from);
  long insertAt = to + (position == "after" ? 1 : 0);
  if (from < insertAt) insertAt -= 1;
  insertAt = std::clamp<long>(insertAt, 0, static_cast<long>(ordered.size()));
  ordered.insert(ordered.begin() + insertAt, moving);
  auto changed = renumber(ordered, {dragged});
  if (changed.empty()) return;
  folders_ = std::move(ordered);
  saveFolders(changed);
}

// ---------------------------------------------------------------------------------------------
// Organisation view and labels

ChatOrganizationView buildChatOrganizationView(const std::vector<Conversation>& conversations,
                                               const std::vector<ChatFolder>& folders,
                                               std::string_view query) {
  ChatOrganizationView v;
  v.query = base::jsToLowerCase(base::jsTrim(query));
  std::vector<const ChatFolder*> fs;
  for (auto& f : folders) fs.push_back(&f);
  std::stable_sort(fs.begin(), fs.end(),
                   [](const ChatFolder* a, const ChatFolder* b) { return folderLess(*a, *b); });
  std::map<std::string, std::size_t> groupOf;
  for (auto* f : fs) {
    groupOf[f->id] = v.folderGroups.size();
    FolderGroup g;
    g.folder = f;
    v.folderGroups.push_back(std::move(g));
  }
  std::vector<const Conversation*> cs;
  for (auto& c : conversations) cs.push_back(&c);
  std::stable_sort(cs.begin(), cs.end(), [](const Conversation* a, const Conversation* b) {
    if (a->updatedAt != b->updatedAt) return a->updatedAt > b->updatedAt;
    if (a->createdAt != b->createdAt) return a->createdAt > b->createdAt;
    return a->title < b->title;
  });
  v.totalChats = static_cast<int>(cs.size());
  v.folderCount = static_cast<int>(fs.size());
  for (auto* c : cs) {
    FolderGroup* g = nullptr;
    if (c->folderId) {
      auto it = groupOf.find(*c->folderId);
      if (it != groupOf.end()) g = &v.folderGroups[it->second];
    }
    if (g) {
      g->totalConversationCount++;
      if (c->pinned) g->pinnedConversationCount++;
      if (!g->latestActivityAt) g->latestActivityAt = c->updatedAt;
      v.organizedChats++;
    } else {
      v.uncategorizedChats++;
      if (c->folderId) v.orphanedChats++;
    }
    if (c->pinned) v.pinnedChats++;
    bool matches = v.query.empty() || base::contains(base::jsToLowerCase(c->title), v.query) ||
                   (g && base::contains(base::jsToLowerCase(g->folder->name), v.query));
    if (!matches) continue;
    v.matchingChats++;
    if (c->pinned)
      v.pinnedConversations.push_back(c);
    else if (g)
      g->conversations.push_back(c);
    else
      v.uncategorizedConversations.push_back(c);
  }
  v.hasResults = v.matchingChats > 0;
  return v;
}

std::string formatChatActivityLabel(std::optional<std::int64_t> time, std::int64_t now) {
  if (!time) return "No activity";
  std::int64_t age = std::max<std::int64_t>(0, now - *time);
  if (age < 60000) return "Just now";
  if (age < 3600000) return std::to_string(age / 60000) + "m ago";
  if (age < 86400000) return std::to_string(age / 3600000) + "h ago";
  if (age < 604800000) return std::to_string(age / 86400000) + "d ago";
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(*time / 1000);
  std::time_t n = static_cast<std::time_t>(now / 1000);
  std::tm tm{}, nm{};
  localtime_r(&t, &tm);
  localtime_r(&n, &nm);
  std::string out = std::string(kMonths[tm.tm_mon]) + " " + std::to_string(tm.tm_mday);
  if (tm.tm_year != nm.tm_year) out += ", " + std::to_string(tm.tm_year + 1900);
  return out;
}

}  // namespace veltra::state
