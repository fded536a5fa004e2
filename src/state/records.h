// The stored records of the application state: conversations, chat folders, projects, model
// caches, usage statistics. Plain values; any thread may build or copy them.
//
// Times are epoch milliseconds in memory and ISO-8601 UTC text ("...T..:..:..mmmZ") in the file.
// JSON conversions give the shape the pages and the command line see; `...FromJson` never throws:
// missing or mistyped fields take their defaults.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "engine/messages.h"

namespace veltra::state {

using base::Json;

// A conversation in memory. `messages` is empty until loaded (see the store's loaded set);
// `metadata` is the JSON object of Part fields messageCount, model, selectedProjectId,
// tokenUsage, promptTokens, completionTokens, totalTokens, contextLimit, contextItems (absent
// fields mean "not set"; unknown fields are kept).
struct Conversation {
  std::string id;
  std::string title = "New Conversation";
  std::vector<engine::ChatMessage> messages;
  // The executor's history; nullopt when there is none (or it is not loaded, see the store).
  std::optional<std::vector<engine::AgentMessage>> agentMessages;
  Json metadata = Json::object();
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
  std::optional<std::string> folderId;
  bool pinned = false;
};

// metadata.messageCount when it is a number, else the length of `messages`.
std::int64_t getConversationMessageCount(const Conversation& c);

// The summary the list shows: {id, title, messageCount, metadata, createdAt, updatedAt (ISO),
// folderId (text or null), pinned}. With `withMessages` also `messages` and `agentMessages`.
Json toJson(const Conversation& c, bool withMessages = false);

// The six folder colours, in palette order.
inline constexpr const char* CHAT_FOLDER_COLORS[] = {"cyan",   "purple", "green",
                                                     "orange", "blue",   "red"};
// Trimmed, lower-cased colour id when it is one of the six; nullopt otherwise.
std::optional<std::string> resolveChatFolderColor(std::string_view text);

struct ChatFolder {
  std::string id;
  std::string name;
  std::optional<std::string> color;  // one of CHAT_FOLDER_COLORS, or absent
  std::int64_t sortOrder = 0;
  bool collapsed = false;
  std::optional<std::string> defaultProjectId;
  std::optional<std::string> defaultModel;
  std::optional<std::string> description;
  std::optional<std::string> icon;
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
};
Json toJson(const ChatFolder& f);

struct Project {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string rootPath;
  std::string type = "code";
  Json settings = Json::object();
  Json metadata = Json::object();
  Json stats = Json::object();
  std::string indexingStatus = "idle";
  std::optional<std::int64_t> lastIndexedAt;
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
};
Json toJson(const Project& p);

// A model cache as read back: records in stored order and the fetch time (nullopt when empty).
template <class T>
struct CacheRead {
  std::vector<T> models;
  std::optional<std::int64_t> cachedAt;
};

// Usage statistics (the single `usage_stats` row), kept as JSON.
Json emptyUsageStats();

// Time helpers: ISO text of epoch ms, and back (0 when the text is not a date).
std::string isoOf(std::int64_t ms);
std::int64_t msOf(std::string_view iso);

}  // namespace veltra::state
