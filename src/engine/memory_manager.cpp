/*
 * Holds an ordered list of typed, named memory blocks and turns them into model context. Each
 * block has content, a cached token count, a token limit, a lock flag and a priority, and is found
 * by id or name. Fixed-name helpers create or replace blocks, editBlock applies checked edits and
 * logs each attempt into a capped history, and appendToWorkingMemory grows the conversation block
 * with optional compression. buildContext combines the blocks with a message list into system and
 * conversation messages that fit a token budget. exportState and importState move blocks and
 * configuration to and from JSON.
 */
#include "engine/memory_manager.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/ids.h"
#include "base/runtime.h"
#include "base/text.h"
#include "engine/tokenizer.h"

namespace veltra::engine {

MemoryManager::MemoryManager(MemoryConfig config) : config_(std::move(config)) {}

// Token limit for a new block of the given type; types absent from blockLimits get 1000.
std::int64_t MemoryManager::limitOf(const std::string& type) const {
  auto it = config_.blockLimits.find(type);
  return it == config_.blockLimits.end() ? 1000 : it->second;
}

// Linear scan where the first block whose id or name matches wins. The pointer addresses an
// element of blocks_, so any later insertion or erase can invalidate it.
MemoryBlock* MemoryManager::find(const std::string& idOrName) {
  for (auto& b : blocks_)
    if (b.id == idOrName || b.name == idOrName) return &b;
  return nullptr;
}

const MemoryBlock* MemoryManager::getBlock(const std::string& idOrName) const {
  // Reuses the non-const search and exposes the result only as const.
  return const_cast<MemoryManager*>(this)->find(idOrName);
}

std::vector<const MemoryBlock*> MemoryManager::getBlocksByType(const std::string& type) const {
  std::vector<const MemoryBlock*> v;
  for (auto& b : blocks_)
    if (b.type == type) v.push_back(&b);
  return v;
}

// tokenCount comes from the initial content and maxTokens falls back to the type's limit; the
// content is not checked against that limit. The returned reference points into blocks_ and must
// not be held across another creation or removal.
MemoryBlock& MemoryManager::createBlock(const std::string& name, const std::string& type,
                                        const std::string& content, int priority, bool locked,
                                        std::optional<std::int64_t> maxTokens) {
  MemoryBlock b;
  b.id = base::generateId();
  b.type = type;
  b.name = name;
  b.content = content;
  b.tokenCount = countTokens(content);
  b.maxTokens = maxTokens.value_or(limitOf(type));
  b.locked = locked;
  b.priority = priority;
  b.lastModified = base::nowMs();
  blocks_.push_back(std::move(b));
  return blocks_.back();
}

// An existing block, matched by id or name, gets new content, token count and time, plus metadata
// when it is non-null. Its type, priority and lock stay as they were. This path does not go
// through editBlock, so neither the lock nor the token limit is checked and no history entry is
// written.
MemoryBlock& MemoryManager::upsertBlockByName(const std::string& name, const std::string& type,
                                              const std::string& content, int priority, bool locked,
                                              Json metadata) {
  if (MemoryBlock* b = find(name)) {
    b->content = content;
    b->tokenCount = countTokens(content);
    b->lastModified = base::nowMs();
    if (!metadata.is_null()) b->metadata = std::move(metadata);
    return *b;
  }
  auto& b = createBlock(name, type, content, priority, locked);
  b.metadata = std::move(metadata);
  return b;
}

// Locked core blocks for the prompt and tools rank highest (100 and 99), with the persona next at
// 90. Calling again refreshes those contents but leaves existing conversation and scratch_pad
// blocks untouched, so repeated initialization creates no duplicates.
void MemoryManager::initializeCoreMemory(const std::string& systemPrompt,
                                         const std::optional<std::string>& toolDefinitions,
                                         const std::optional<std::string>& persona) {
  upsertBlockByName("system_prompt", "core", systemPrompt, 100, true);
  if (toolDefinitions) upsertBlockByName("tools", "core", *toolDefinitions, 99, true);
  if (persona) upsertBlockByName("agent_persona", "persona", *persona, 90);
  if (!find("conversation")) createBlock("conversation", "working", "", 80);
  if (!find("scratch_pad")) createBlock("scratch_pad", "scratch", "", 50);
}

// Oldest entries are dropped once the history exceeds MAX_HISTORY_ENTRIES.
void MemoryManager::record(const MemoryEdit& e, bool ok, const std::optional<std::string>& error) {
  history_.push_back({base::nowMs(), e, ok, error});
  while (history_.size() > MAX_HISTORY_ENTRIES) history_.pop_front();
}

// Applies one edit to the block whose id or name equals blockId. Missing or locked blocks and
// unknown operations fail. New content over maxTokens also fails and leaves the block unchanged.
// Every attempt is recorded, whether it succeeds or not.
MemoryEditResult MemoryManager::editBlock(const MemoryEdit& e) {
  MemoryEditResult r;
  MemoryBlock* b = find(e.blockId);
  if (!b) {
    r.error = "Block " + e.blockId + " not found";
  } else if (b->locked) {
    r.error = "Block " + b->name + " is locked";
  } else {
    std::string next;
    bool remove = false;
    if (e.operation == "append") {
      next = b->content + e.content;
    } else if (e.operation == "replace") {
      next = e.content;
    } else if (e.operation == "delete") {
      remove = true;
    } else if (e.operation == "truncate") {
      // Keeps the first half in UTF-16 units, rounding down: 9 units become 4.
      next = base::utf16Prefix(b->content, base::utf16Length(b->content) / 2);
    } else {
      r.error = "Unknown operation: " + e.operation;
    }
    if (!r.error) {
      if (remove) {
        // Erases by an index computed from the block pointer, which relies on b pointing into
        // blocks_'s contiguous storage.
        blocks_.erase(blocks_.begin() + (b - blocks_.data()));
        r.success = true;
      } else {
        auto tokens = countTokens(next);
        if (tokens > b->maxTokens) {
          r.error = "Content exceeds block limit (" + std::to_string(tokens) + " > " +
                    std::to_string(b->maxTokens) + ")";
        } else {
          b->content = std::move(next);
          b->tokenCount = tokens;
          b->lastModified = base::nowMs();
          r.success = true;
        }
      }
    }
  }
  record(e, r.success, r.error);
  return r;
}

// Creating a block writes no history and skips the limit check. Replacing an existing block goes
// through editBlock, so it can fail on a lock or the limit.
MemoryEditResult MemoryManager::replaceOrCreate(const std::string& name, const std::string& type,
                                                int priority, const std::string& text,
                                                const std::string& reason) {
  if (!find(name)) {
    createBlock(name, type, text, priority);
    return {true, std::nullopt, false};
  }
  return editBlock({name, "replace", text, reason});
}

MemoryEditResult MemoryManager::updateUserMemory(const std::string& text) {
  return replaceOrCreate("user_profile", "user", 85, text, "User profile update");
}
MemoryEditResult MemoryManager::updateScratchPad(const std::string& text) {
  return replaceOrCreate("scratch_pad", "scratch", 50, text, "Scratch pad update");
}
MemoryEditResult MemoryManager::updateProjectContext(const std::string& text, Json metadata) {
  auto r = replaceOrCreate("project_context", "project", 88, text, "Project context update");
  // Metadata is attached only after a successful update and only when provided.
  if (r.success && !metadata.is_null())
    if (MemoryBlock* b = find("project_context")) b->metadata = std::move(metadata);
  return r;
}
// Removes every block named project_context, including any duplicates.
void MemoryManager::clearProjectContext() {
  blocks_.erase(std::remove_if(blocks_.begin(), blocks_.end(),
                               [](const MemoryBlock& b) { return b.name == "project_context"; }),
                blocks_.end());
}
std::optional<std::string> MemoryManager::getProjectContext() const {
  if (auto* b = getBlock("project_context")) return b->content;
  return std::nullopt;
}
// An existing but empty block counts as no project context.
bool MemoryManager::hasProjectContext() const {
  auto* b = getBlock("project_context");
  return b && !b->content.empty();
}

MemoryEditResult MemoryManager::appendToWorkingMemory(const std::string& text) {
  MemoryBlock* b = find("conversation");
  if (!b) {
    createBlock("conversation", "working", text, 80);
    return {true, std::nullopt, false};
  }
  std::string next = b->content.empty() ? text : b->content + "\n" + text;
  auto tokens = countTokens(next);
  MemoryEditResult r{true, std::nullopt, false};
  if (config_.autoCompress && static_cast<double>(tokens) > static_cast<double>(b->maxTokens) *
                                                                config_.compressionThreshold) {
    // Keep the newest lines that fit in 60% of the limit.
    const auto target = static_cast<std::int64_t>(static_cast<double>(b->maxTokens) * 0.6);
    std::vector<std::string> lines;
    std::size_t start = 0;
    // The <= condition makes a trailing newline yield a final empty line, so every segment of next
    // becomes a line.
    while (start <= next.size()) {
      auto nl = next.find('\n', start);
      if (nl == std::string::npos) nl = next.size();
      lines.push_back(next.substr(start, nl - start));
      start = nl + 1;
    }
    std::vector<std::string> kept;
    std::int64_t used = 0;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      // Each line is charged one extra token for its newline. The walk stops at the first line
      // that does not fit rather than skipping it, so the kept lines are a contiguous run ending
      // with the newest.
      auto t = countTokens(*it) + 1;
      if (used + t > target) break;
      used += t;
      kept.push_back(*it);
    }
    std::reverse(kept.begin(), kept.end());
    std::string out;
    std::size_t dropped = lines.size() - kept.size();
    // The marker counts the dropped lines and is not charged against the 60% target.
    if (dropped > 0) out = "[... " + std::to_string(dropped) + " earlier messages compressed ...]";
    for (auto& l : kept) out += (out.empty() ? "" : "\n") + l;
    next = std::move(out);
    tokens = countTokens(next);
    r.compressed = true;
  }
  b->content = std::move(next);
  b->tokenCount = tokens;
  b->lastModified = base::nowMs();
  return r;
}

std::int64_t MemoryManager::totalTokens() const {
  std::int64_t t = 0;
  for (auto& b : blocks_) t += b.tokenCount;
  return t;
}

// A zero or negative maxContextTokens yields 0 rather than dividing by it.
double MemoryManager::utilization() const {
  return config_.maxContextTokens > 0
             ? static_cast<double>(totalTokens()) / static_cast<double>(config_.maxContextTokens)
             : 0;
}

// Fills a token budget in a fixed order. Core and persona blocks come first by descending
// priority, then the user profile and project context, all as system messages, then the
// conversation. The newest user message is reserved first and always placed last, even if it
// exceeds the budget. Other messages keep their order and each is taken only if it still fits, so
// short later messages may follow a skipped long one. Only role and content are copied.
std::vector<AgentMessage> MemoryManager::buildContext(const std::vector<AgentMessage>& messages,
                                                      std::optional<std::int64_t> budget) const {
  std::int64_t room = budget.value_or(config_.maxContextTokens - config_.reserveTokens);
  std::vector<AgentMessage> out;
  std::vector<const MemoryBlock*> core;
  for (auto& b : blocks_)
    if (b.type == "core" || b.type == "persona") core.push_back(&b);
  // stable_sort keeps creation order among blocks of equal priority.
  std::stable_sort(core.begin(), core.end(),
                   [](auto* a, auto* b) { return a->priority > b->priority; });
  // A system text that does not fit is skipped, while later, smaller ones may still be added.
  auto addSystem = [&](const std::string& text) {
    auto t = countTokens(text);
    if (t > room) return;
    room -= t;
    out.push_back(AgentMessage::system(text));
  };
  for (auto* b : core) addSystem(b->content);
  if (auto* u = getBlock("user_profile"); u && !u->content.empty())
    addSystem("User Profile:\n" + u->content);
  if (auto* p = getBlock("project_context"); p && !p->content.empty()) addSystem(p->content);
  if (messages.empty()) return out;
  std::optional<std::size_t> lastUser;
  for (std::size_t i = messages.size(); i-- > 0;)
    if (messages[i].role == "user") {
      lastUser = i;
      break;
    }
  std::int64_t lastUserTokens =
      lastUser ? countTokens(getTextContent(messages[*lastUser].content)) : 0;
  // Subtracting first can make room negative, in which case every other message is skipped.
  room -= lastUserTokens;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (lastUser && i == *lastUser) continue;
    auto t = countTokens(getTextContent(messages[i].content));
    if (t > room) continue;
    room -= t;
    AgentMessage m;
    m.role = messages[i].role;
    m.content = messages[i].content;
    out.push_back(std::move(m));
  }
  // The last user message moves to the end, after any assistant or tool messages that followed it.
  if (lastUser) {
    AgentMessage m;
    m.role = "user";
    m.content = messages[*lastUser].content;
    out.push_back(std::move(m));
  }
  return out;
}

Json MemoryManager::getSummary() const {
  Json blocks = Json::array();
  for (auto& b : blocks_)
    blocks.push_back({{"name", b.name},
                      {"type", b.type},
                      {"tokens", b.tokenCount},
                      {"maxTokens", b.maxTokens},
                      {"locked", b.locked}});
  return {{"blockCount", blocks_.size()},
          {"totalTokens", totalTokens()},
          {"utilization", utilization()},
          {"blocks", blocks}};
}

// Empties the two working blocks by name but keeps them, with their limits and lock flags.
void MemoryManager::clearWorkingMemory() {
  for (auto& b : blocks_)
    if (b.name == "conversation" || b.name == "scratch_pad") {
      b.content.clear();
      b.tokenCount = 0;
      b.lastModified = base::nowMs();
    }
}

// blockLimits and the edit history are not included, so importState cannot restore them.
Json MemoryManager::exportState() const {
  Json blocks = Json::array();
  for (auto& b : blocks_)
    blocks.push_back({{"id", b.id},
                      {"type", b.type},
                      {"name", b.name},
                      {"content", b.content},
                      {"tokenCount", b.tokenCount},
                      {"maxTokens", b.maxTokens},
                      {"locked", b.locked},
                      {"priority", b.priority},
                      {"lastModified", b.lastModified},
                      {"metadata", b.metadata}});
  return {{"blocks", blocks},
          {"config",
           {{"maxContextTokens", config_.maxContextTokens},
            {"reserveTokens", config_.reserveTokens},
            {"autoCompress", config_.autoCompress},
            {"compressionThreshold", config_.compressionThreshold}}}};
}

// A non-object is ignored. A blocks array replaces all blocks; non-object entries are skipped and
// missing fields take defaults, such as a fresh id, type working and priority 50. Token counts are
// recomputed from content rather than read. nlohmann's value() throws when a present key has the
// wrong type.
void MemoryManager::importState(const Json& data) {
  if (!data.is_object()) return;
  if (auto it = data.find("blocks"); it != data.end() && it->is_array()) {
    blocks_.clear();
    for (auto& j : *it) {
      if (!j.is_object()) continue;
      MemoryBlock b;
      b.id = j.value("id", base::generateId());
      b.type = j.value("type", std::string("working"));
      b.name = j.value("name", std::string());
      b.content = j.value("content", std::string());
      b.tokenCount = countTokens(b.content);
      b.maxTokens = j.value("maxTokens", limitOf(b.type));
      b.locked = j.value("locked", false);
      b.priority = j.value("priority", 50);
      b.lastModified = j.value("lastModified", std::int64_t{0});
      b.metadata = j.value("metadata", Json(nullptr));
      blocks_.push_back(std::move(b));
    }
  }
  // Only the four exported config fields are read; absent ones keep their current values.
  if (auto it = data.find("config"); it != data.end() && it->is_object()) {
    config_.maxContextTokens = it->value("maxContextTokens", config_.maxContextTokens);
    config_.reserveTokens = it->value("reserveTokens", config_.reserveTokens);
    config_.autoCompress = it->value("autoCompress", config_.autoCompress);
    config_.compressionThreshold = it->value("compressionThreshold", config_.compressionThreshold);
  }
}

}  // namespace veltra::engine
