/*
 * Converts the state records (conversations, chat folders and projects) into JSON. Times are kept
 * as milliseconds and written as ISO strings. Also provides helpers for message counts, folder
 * colors and empty usage statistics.
 */
#include "state/records.h"

#include "base/text.h"
#include "base/time_format.h"

namespace veltra::state {

std::string isoOf(std::int64_t ms) {
  return base::toIsoString(ms);
}

std::int64_t msOf(std::string_view iso) {
  // Text that cannot be parsed gives 0 rather than an error.
  return base::parseIso(iso).value_or(0);
}

std::int64_t getConversationMessageCount(const Conversation& c) {
  auto it = c.metadata.find("messageCount");
  // A numeric messageCount in metadata wins over the number of loaded messages, so a conversation
  // loaded without its messages still reports its count.
  if (it != c.metadata.end() && it->is_number()) return it->get<std::int64_t>();
  return static_cast<std::int64_t>(c.messages.size());
}

Json toJson(const Conversation& c, bool withMessages) {
  Json j = {{"id", c.id},
            {"title", c.title},
            {"messageCount", getConversationMessageCount(c)},
            {"metadata", c.metadata},
            {"createdAt", isoOf(c.createdAt)},
            {"updatedAt", isoOf(c.updatedAt)},
            {"folderId", c.folderId ? Json(*c.folderId) : Json(nullptr)},
            {"pinned", c.pinned}};
  if (withMessages) {
    Json ms = Json::array();
    for (auto& m : c.messages) ms.push_back(engine::toJson(m));
    j["messages"] = std::move(ms);
    // agentMessages appears only when messages are requested and the optional is set.
    if (c.agentMessages) {
      Json as = Json::array();
      for (auto& m : *c.agentMessages) as.push_back(engine::toJson(m));
      j["agentMessages"] = std::move(as);
    }
  }
  return j;
}

std::optional<std::string> resolveChatFolderColor(std::string_view text) {
  // The text is trimmed and lowercased first, so surrounding spaces and case do not matter. The
  // normalized text is returned, or nullopt when no listed id matches.
  auto c = base::jsToLowerCase(base::jsTrim(text));
  for (auto* id : CHAT_FOLDER_COLORS)
    if (c == id) return c;
  return std::nullopt;
}

namespace {
Json optJson(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}
}  // namespace

Json toJson(const ChatFolder& f) {
  Json j = {{"id", f.id}, {"name", f.name}};
  // color is left out when unset, while the other optional fields are written as null.
  if (f.color) j["color"] = *f.color;
  j["sortOrder"] = f.sortOrder;
  j["collapsed"] = f.collapsed;
  j["defaultProjectId"] = optJson(f.defaultProjectId);
  j["defaultModel"] = optJson(f.defaultModel);
  j["description"] = optJson(f.description);
  j["icon"] = optJson(f.icon);
  j["createdAt"] = isoOf(f.createdAt);
  j["updatedAt"] = isoOf(f.updatedAt);
  return j;
}

Json toJson(const Project& p) {
  Json j = {{"id", p.id}, {"name", p.name}};
  // An empty description is omitted just like a missing one, and lastIndexedAt is also omitted
  // when unset.
  if (p.description && !p.description->empty()) j["description"] = *p.description;
  j["rootPath"] = p.rootPath;
  j["type"] = p.type;
  j["settings"] = p.settings;
  j["metadata"] = p.metadata;
  j["stats"] = p.stats;
  j["indexingStatus"] = p.indexingStatus;
  if (p.lastIndexedAt) j["lastIndexedAt"] = isoOf(*p.lastIndexedAt);
  j["createdAt"] = isoOf(p.createdAt);
  j["updatedAt"] = isoOf(p.updatedAt);
  return j;
}

Json emptyUsageStats() {
  return {{"totalTokens", 0},        {"promptTokens", 0},       {"completionTokens", 0},
          {"openRouterCost", 0},     {"byokCost", 0},           {"imageCost", 0},
          {"imageCount", 0},         {"assistantResponses", 0}, {"totalConversations", 0},
          {"firstUsageAt", nullptr}, {"lastUsageAt", nullptr},  {"modelBreakdown", Json::object()}};
}

}  // namespace veltra::state
