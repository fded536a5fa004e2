// The memory manager: named memory blocks with token limits (core prompt, tool list, persona,
// user profile, project context, the conversation's working memory, a scratch pad). The executor
// keeps its core blocks and a running transcript up to date; buildContext assembles a request
// from the blocks within a token budget.
//
// One per executor; core loop only. Edits that fail return their message, never throw.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "engine/messages.h"

namespace veltra::engine {

struct MemoryBlock {
  std::string id;
  std::string type;  // core, persona, user, project, working, scratch, archival, recall
  std::string name;
  std::string content;
  std::int64_t tokenCount = 0;
  std::int64_t maxTokens = 0;
  bool locked = false;
  int priority = 50;
  std::int64_t lastModified = 0;
  Json metadata = nullptr;
};

struct MemoryConfig {
  std::int64_t maxContextTokens = 128000;
  std::int64_t reserveTokens = 4096;
  std::map<std::string, std::int64_t> blockLimits = {
      {"core", 2000},     {"persona", 500},  {"user", 500},      {"project", 1000},
      {"working", 20000}, {"scratch", 1500}, {"archival", 1000}, {"recall", 3000}};
  bool autoCompress = true;
  double compressionThreshold = 0.85;
};

struct MemoryEdit {
  std::string blockId;    // id or name
  std::string operation;  // append, replace, delete, truncate
  std::string content;
  std::string reason;
};

struct MemoryEditResult {
  bool success = false;
  std::optional<std::string> error;
  bool compressed = false;
};

struct MemoryHistoryEntry {
  std::int64_t timestamp = 0;
  MemoryEdit request;
  bool success = false;
  std::optional<std::string> error;
};

class MemoryManager {
 public:
  static constexpr std::size_t MAX_HISTORY_ENTRIES = 100;
  explicit MemoryManager(MemoryConfig config);

  void initializeCoreMemory(const std::string& systemPrompt,
                            const std::optional<std::string>& toolDefinitions,
                            const std::optional<std::string>& persona);
  MemoryBlock& upsertBlockByName(const std::string& name, const std::string& type,
                                 const std::string& content, int priority = 50, bool locked = false,
                                 Json metadata = nullptr);
  MemoryBlock& createBlock(const std::string& name, const std::string& type,
                           const std::string& content, int priority = 50, bool locked = false,
                           std::optional<std::int64_t> maxTokens = std::nullopt);
  const MemoryBlock* getBlock(const std::string& idOrName) const;
  std::vector<const MemoryBlock*> getBlocksByType(const std::string& type) const;
  MemoryEditResult editBlock(const MemoryEdit& edit);
  MemoryEditResult updateUserMemory(const std::string& text);
  MemoryEditResult appendToWorkingMemory(const std::string& text);
  MemoryEditResult updateScratchPad(const std::string& text);
  MemoryEditResult updateProjectContext(const std::string& text, Json metadata = nullptr);
  void clearProjectContext();
  std::optional<std::string> getProjectContext() const;
  bool hasProjectContext() const;
  std::int64_t totalTokens() const;
  double utilization() const;
  // System messages from the blocks, then the messages that fit, the last user message last.
  std::vector<AgentMessage> buildContext(const std::vector<AgentMessage>& messages,
                                         std::optional<std::int64_t> budget = std::nullopt) const;
  Json getSummary() const;
  const std::deque<MemoryHistoryEntry>& getModificationHistory() const { return history_; }
  void clearWorkingMemory();
  Json exportState() const;
  void importState(const Json& data);
  const MemoryConfig& config() const { return config_; }

 private:
  MemoryBlock* find(const std::string& idOrName);
  MemoryEditResult replaceOrCreate(const std::string& name, const std::string& type, int priority,
                                   const std::string& text, const std::string& reason);
  void record(const MemoryEdit& e, bool ok, const std::optional<std::string>& error);
  std::int64_t limitOf(const std::string& type) const;

  MemoryConfig config_;
  std::vector<MemoryBlock> blocks_;
  std::deque<MemoryHistoryEntry> history_;
};

}  // namespace veltra::engine
