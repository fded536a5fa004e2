// The store's conversations and chat folders, and the organisation view built from them.
#include "state/store.h"

#include <algorithm>

#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "host/image_store.h"
#include "state/database.h"

namespace veltra::state {

namespace {

const char* const kInterruptedContent =
    "*[Generation interrupted \u2014 please resend your message]*";

// Titles longer than 50 UTF-16 units are cut to the first 50 and get "..." appended, so the result
// is at most 53 units; a 50-unit message is kept as it is.
std::string firstMessageTitle(const std::string& content) {
  if (base::utf16Length(content) > 50) return base::utf16Prefix(content, 50) + "...";
  return content;
}

// Orders folders by sortOrder, then by createdAt, then by name, so folders with equal sortOrder
// still get a stable, repeatable order.
bool folderLess(const ChatFolder& a, const ChatFolder& b) {
  if (a.sortOrder != b.sortOrder) return a.sortOrder < b.sortOrder;
  if (a.createdAt != b.createdAt) return a.createdAt < b.createdAt;
  return a.name < b.name;
}

// Gives each folder of `ordered` its index as sortOrder; folders in `changedIds` also get
// updatedAt now. Returns the folders that changed.
std::vector<ChatFolder> renumber(std::vector<ChatFolder>& ordered,
                                 const std::set<std::string>& changedIds) {
  // Example: sortOrders [0, 2, 5] with no marked ids give changed entries for the second and third
  // folders, now 1 and 2, and their updatedAt stays as it was.
  std::vector<ChatFolder> changed;
  auto now = base::nowMs();
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    auto& f = ordered[i];
    bool marked = changedIds.count(f.id) > 0;
    // A folder already at its index is skipped unless it is marked, so a marked folder is returned
    // even when its position did not move.
    if (f.sortOrder == static_cast<std::int64_t>(i) && !marked) continue;
    f.sortOrder = static_cast<std::int64_t>(i);
    if (marked) f.updatedAt = now;
    changed.push_back(f);
  }
  return changed;
}

}  // namespace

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

// Every per-conversation edit goes through here. It takes a snapshot before the first edit, moves
// the conversation to the front when its updatedAt changed, and, unless write is false, schedules
// a write.
void AppStore::change(const std::string& id, const std::function<void(Conversation&)>& fn,
                      bool write) {
  auto it = std::find_if(conversations_.begin(), conversations_.end(),
                         [&](const Conversation& c) { return c.id == id; });
  if (it == conversations_.end()) return;
  // The snapshot of the fields as last stored is taken only once, before the first change.
  // Conversations created in this session have no stored row, so they get none.
  if (!written_.count(id) && !created_.count(id))
    written_[id] = Written{it->title, it->pinned, it->folderId, it->updatedAt, it->metadata};
  auto before = it->updatedAt;
  fn(*it);
  // The list is kept most-recent-first. Only an edit that moves updatedAt rotates the entry to the
  // front; renames and pins leave the order alone.
  if (it->updatedAt != before && it != conversations_.begin())
    std::rotate(conversations_.begin(), it, it + 1);
  if (write) scheduleConversationWrite(id);
}

namespace {
// A missing callback does nothing. A throwing one is logged and swallowed, so a failed checkpoint
// never aborts the store operation that triggered it.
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
  // Leaving a conversation, including switching to none, checkpoints it if it holds at least three
  // messages. Selecting the same id again does nothing.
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
  // An explicit projectId wins over the folder's default project. The model can come only from the
  // folder's default.
  const ChatFolder* folder = folderId ? findFolder(*folderId) : nullptr;
  std::optional<std::string> project = projectId;
  if (!project && folder) project = folder->defaultProjectId;
  std::optional<std::string> model = folder ? folder->defaultModel : std::nullopt;
  c.createdAt = c.updatedAt = base::nowMs();
  c.metadata = {{"messageCount", 0}};
  if (project) c.metadata["selectedProjectId"] = *project;
  if (model) c.metadata["model"] = *model;
  c.folderId = folderId;
  // A new conversation counts as loaded because it has no stored messages that could be
  // overwritten. It also counts as created, so change() keeps no snapshot for it.
  loaded_.insert(c.id);
  created_.insert(c.id);
  messageTexts_[c.id].clear();
  std::string id = c.id;
  // It goes to the front to match the most-recent-first order, and it becomes current without the
  // checkpoint that setCurrentConversation would run.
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
  // Duplicate ids and moves into the folder a conversation already has are skipped, so no snapshot
  // or write comes of them. updatedAt is not touched, so the order stays as it is.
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
    // Only a user message that opens an empty conversation sets the title.
    if (x.messages.empty() && message.role == "user") x.title = firstMessageTitle(message.content);
    x.messages.push_back(std::move(message));
    // messageTexts_ stays the same length as messages, so index i in one matches index i in the
    // other.
    messageTexts_[id].resize(x.messages.size());
    messagesDirty_.insert(id);
    x.metadata["messageCount"] = x.messages.size();
    // Using max(now, previous + 1) makes updatedAt strictly increase even within one millisecond,
    // so change() always sees a difference and moves the conversation to the front.
    x.updatedAt = std::max(base::nowMs(), x.updatedAt + 1);
  });
  // The conversation is looked up again because the rotation in change() invalidated c. A
  // checkpoint runs each time the count reaches a multiple of 10.
  if (auto* now = find(id); now && now->messages.size() % 10 == 0) runCheckpoint(checkpoint_, *now);
}

void AppStore::updateMessage(const std::string& id, const std::string& messageId,
                             const std::function<void(engine::ChatMessage&)>& patch) {
  auto* c = find(id);
  if (!c) return;
  auto m = std::find_if(c->messages.begin(), c->messages.end(),
                        [&](const engine::ChatMessage& x) { return x.id == messageId; });
  if (m == c->messages.end()) return;
  // Streaming updates are applied in memory without a write. A write is scheduled only once the
  // patched message is no longer streaming.
  bool wasStreaming = m->isStreaming;
  bool write = false;
  change(
      id,
      [&](Conversation& x) {
        patch(*m);
        messageChanged(id, static_cast<std::size_t>(m - x.messages.begin()));
        // Only the end of a stream changes updatedAt, and with it the list order. Individual
        // deltas do not.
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
    // The message is searched for again inside the callback instead of reusing m, and its cached
    // text is removed at the same index so both lists stay aligned.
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
  // Ids are made unique first. seen then serves both to filter the list and to check whether the
  // current conversation was removed.
  for (auto& id : ids)
    if (seen.insert(id).second) unique.push_back(id);
  if (unique.empty()) return;
  for (auto& id : unique) forgetConversation(id);
  std::erase_if(conversations_, [&](const Conversation& c) { return seen.count(c.id) > 0; });
  if (currentId_ && seen.count(*currentId_))
    currentId_ = conversations_.empty() ? std::nullopt : std::optional(conversations_.front().id);
  // Before the store is initialized, only the in-memory state changes.
  if (!initialized_) return;
  // The images go only once the rows are gone: a failed deletion keeps both.
  auto deletion = db_->deleteConversations(unique);
  // The coroutine gets the deletion task, a copy of the ids and the image store by value, so it
  // does not depend on this call's locals after it returns.
  track(
      [](base::Task<void> deletion, std::vector<std::string> ids,
         std::shared_ptr<host::ImageStore> images) -> base::Task<void> {
        // If the row deletion throws, the images are never reached and the failure is reported
        // under the message passed to track.
        co_await std::move(deletion);
        if (!images) co_return;
        for (auto& id : ids) {
          auto job = [images, id] { images->deleteConversationImages(id); };
          // Each conversation's images are deleted off-thread. A failure is logged for that id
          // only, and the loop goes on with the rest.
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
  // forgetConversation runs for each conversation before the shared sets and caches are cleared
  // all at once.
  for (auto& c : conversations_) forgetConversation(c.id);
  loaded_.clear();
  agentDirty_.clear();
  messageTexts_.clear();
  // Pending writes are cancelled so that none of them can write a cleared conversation back after
  // the database is cleared.
  cancelConversationWrites();
  usageBaselines_.clear();
  conversations_.clear();
  currentId_.reset();
  if (initialized_)
    track(db_->clearConversations(), "Failed to clear conversations from database:");
}

base::Task<bool> AppStore::ensureMessagesLoaded(std::string id) {
  // Returns true when the messages are in memory and false when the conversation is unknown or the
  // read failed.
  if (loaded_.count(id)) co_return true;
  if (!find(id)) co_return false;
  // Always read, even when the listed count is 0: only what was read may later be written back.
  StoredMessages stored;
  try {
    // One MessageSync per conversation is created on first use and passed to every load of that
    // conversation.
    auto& sync = syncs_[id];
    if (!sync) sync = std::make_shared<MessageSync>();
    stored = co_await db_->loadConversationMessages(id, sync);
  } catch (const std::exception& e) {
    base::logError("[Conversations] Failed to load messages for " + id + ": " + e.what());
    co_return false;  // stays not loaded: nothing may be written over what is stored
  }
  // Both checks come after the await. A concurrent load may have finished, or the conversation may
  // have been deleted while the read was pending, which is also why c is fetched again here.
  if (loaded_.count(id)) co_return true;  // another call got here first
  auto* c = find(id);
  if (!c) co_return false;
  auto& texts = messageTexts_[id];
  texts = std::move(stored.messageTexts);
  // The text cache is resized to the message count, whatever length was stored.
  texts.resize(stored.messages.size());
  for (std::size_t i = 0; i < stored.messages.size(); ++i) {
    // A message stored mid-stream is marked finished, its cached text is cleared and the
    // conversation is marked dirty, so the corrected state gets written back.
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
  // Example: if the snapshot lacks key "k", stored "k" goes into the snapshot and into the record,
  // unless the record already set it. With no snapshot at all, stored values overwrite those in
  // memory.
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
  // The count is recomputed from what was actually read, never taken from the stored metadata.
  c->metadata["messageCount"] = c->messages.size();
  if (base != written_.end()) base->second.metadata["messageCount"] = c->messages.size();
  loaded_.insert(id);
  co_return true;
}

void AppStore::updateConversationAgentMessages(const std::string& id,
                                               std::vector<engine::AgentMessage> history) {
  if (!find(id)) return;
  // agentDirty_ marks the agent history as needing a write.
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
  // usage is a running total for the conversation. The baseline is the last total seen in this
  // session, else the stored tokenUsage, else zeros, and only the difference is added to the
  // global stats.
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
  // Non-finite costs count as 0 on both sides of each difference.
  auto fin = [](double v) { return std::isfinite(v) ? v : 0.0; };
  double cost = fin(usage.actualCost.value_or(0)) - fin(baseline.actualCost.value_or(0));
  double upstream = fin(usage.upstreamCost.value_or(0)) - fin(baseline.upstreamCost.value_or(0));
  double imageCost = fin(usage.imageCost.value_or(0)) - fin(baseline.imageCost.value_or(0));
  double imageCount = double(usage.imageCount.value_or(0) - baseline.imageCount.value_or(0));
  double prompt = double(usage.promptTokens - baseline.promptTokens);
  double completion = double(usage.completionTokens - baseline.completionTokens);
  double total = double(usage.totalTokens - baseline.totalTokens);
  // Example: with a baseline of 100 total tokens, a report of 250 adds 150 tokens and one
  // assistant response. A report that raises nothing adds no stats and no response.
  if (cost > 0 || upstream > 0 || imageCost > 0 || total > 0) {
    // Negative deltas, such as a total lower than the baseline, are clamped to 0 field by field.
    Json d = {
        {"openRouterCost", std::max(0.0, cost)}, {"byokCost", std::max(0.0, upstream)},
        {"imageCost", std::max(0.0, imageCost)}, {"imageCount", std::max(0.0, imageCount)},
        {"promptTokens", std::max(0.0, prompt)}, {"completionTokens", std::max(0.0, completion)},
        {"totalTokens", std::max(0.0, total)},   {"assistantResponses", 1}};
    if (usage.modelId) d["modelId"] = *usage.modelId;
    accumulateUsageStats(d);
  }
  // The baseline is updated even when nothing was accumulated, so the next report is measured from
  // this one.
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
  // streaming_ marks conversations with an active producer. clearStuckStreamingMessages leaves
  // those alone.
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
  // Returning early when nothing is streaming avoids a snapshot and write for a conversation that
  // needs no repair.
  if (!any) return;
  change(id, [&](Conversation& x) {
    for (std::size_t i = 0; i < x.messages.size(); ++i) {
      auto& m = x.messages[i];
      if (!m.isStreaming) continue;
      m.isStreaming = false;
      // Only an interrupted message with no content gets the placeholder; partial content is kept.
      if (m.content.empty()) m.content = kInterruptedContent;
      messageChanged(id, i);
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Chat folders

void AppStore::sortFolders() {
  // stable_sort keeps folders that compare equal in their current relative order.
  std::stable_sort(folders_.begin(), folders_.end(), folderLess);
}

const ChatFolder* AppStore::findFolder(const std::string& id) const {
  for (auto& f : folders_)
    if (f.id == id) return &f;
  return nullptr;
}

void AppStore::saveFolders(const std::vector<ChatFolder>& changed) {
  // Nothing is saved before initialization or when the list is empty. A single folder uses the
  // single-row save.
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
  // A color that resolves to nothing, like no color at all, falls back to a palette entry picked
  // by the folder count modulo 6.
  if (color) f.color = resolveChatFolderColor(*color);
  if (!f.color) f.color = CHAT_FOLDER_COLORS[folders_.size() % 6];
  // A new folder sorts after all others. The first folder gets sortOrder 0.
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
    // The copy is taken before sorting because the sort can move another folder into the slot that
    // f refers to.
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
  // Closing the gap renumbers the remaining folders to 0..n-1. For example, [0, 1, 2] with 1
  // deleted becomes [0, 1], and only the former 2 is saved.
  auto changed = renumber(folders_, {});
  // Conversations in the deleted folder lose their folderId only in memory here, with no snapshot
  // and no scheduled write.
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
  // An unknown id on either side, or dropping a folder onto itself, leaves everything unchanged.
  long from = idx(dragged), to = idx(target);
  if (from < 0 || to < 0 || from == to) return;
  ChatFolder moving = ordered[from];
  ordered.erase(ordered.begin() + from);
  // Any position other than "after" inserts before the target. The index shifts down by one when
  // the folder is moving forward, because it was already erased. Example: A,B,C,D with A dragged
  // after C gives 3 - 1 = 2, which yields B,C,A,D.
  long insertAt = to + (position == "after" ? 1 : 0);
  if (from < insertAt) insertAt -= 1;
  insertAt = std::clamp<long>(insertAt, 0, static_cast<long>(ordered.size()));
  ordered.insert(ordered.begin() + insertAt, moving);
  // The dragged folder is marked, so it always gets a new updatedAt. The others are saved only
  // when their index changed.
  auto changed = renumber(ordered, {dragged});
  if (changed.empty()) return;
  // Once renumbered, each sortOrder equals its index, so the replaced list is already in
  // folderLess order.
  folders_ = std::move(ordered);
  saveFolders(changed);
}

// ---------------------------------------------------------------------------------------------
// Organisation view and labels

ChatOrganizationView buildChatOrganizationView(const std::vector<Conversation>& conversations,
                                               const std::vector<ChatFolder>& folders,
                                               std::string_view query) {
  ChatOrganizationView v;
  // The query is trimmed and lowercased once; each title and folder name is lowercased at
  // comparison time.
  v.query = base::jsToLowerCase(base::jsTrim(query));
  std::vector<const ChatFolder*> fs;
  for (auto& f : folders) fs.push_back(&f);
  std::stable_sort(fs.begin(), fs.end(),
                   [](const ChatFolder* a, const ChatFolder* b) { return folderLess(*a, *b); });
  std::map<std::string, std::size_t> groupOf;
  for (auto* f : fs) {
    // groupOf maps a folder id to its group's index. An index stays valid while folderGroups
    // grows, unlike a pointer.
    groupOf[f->id] = v.folderGroups.size();
    FolderGroup g;
    g.folder = f;
    v.folderGroups.push_back(std::move(g));
  }
  std::vector<const Conversation*> cs;
  for (auto& c : conversations) cs.push_back(&c);
  // Newest activity first, then newest creation, then title. This order is why the first
  // conversation seen in a group gives its latestActivityAt.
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
    // A folderId that names no existing folder counts as uncategorized and also as orphaned.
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
    // The counts above include every conversation. Only matches are listed: by title, or by the
    // name of an existing folder.
    bool matches = v.query.empty() || base::contains(base::jsToLowerCase(c->title), v.query) ||
                   (g && base::contains(base::jsToLowerCase(g->folder->name), v.query));
    if (!matches) continue;
    v.matchingChats++;
    // A pinned match is listed only among the pinned, even when it has a folder, though it still
    // counts in that folder's totals.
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
  // A time in the future counts as age 0, so it shows "Just now".
  std::int64_t age = std::max<std::int64_t>(0, now - *time);
  if (age < 60000) return "Just now";
  // Example: an age of 5,400,000 ms (90 minutes) gives 5,400,000 / 3,600,000 = 1, so "1h ago".
  // Each unit is truncated.
  if (age < 3600000) return std::to_string(age / 60000) + "m ago";
  if (age < 86400000) return std::to_string(age / 3600000) + "h ago";
  if (age < 604800000) return std::to_string(age / 86400000) + "d ago";
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // From 7 days on, the label is a local calendar date such as "Mar 5", with the year added only
  // when it differs from the year of now.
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
