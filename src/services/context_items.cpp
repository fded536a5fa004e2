/*
 * Turns successful tool results into context items and merges them into a conversation's item
 * list. contextItemsFromResult picks its rule by tool name and names each item from a path's last
 * part, a search hit's title or a URL host, using the helpers here. Each item gets an id from
 * newContextItemId. addContextItems then appends the items to the stored list, replacing an entry
 * with the same type and path.
 */
#include "services/context_items.h"

#include <nlohmann/json.hpp>

#include "base/ids.h"
#include "base/text.h"
#include "engine/messages.h"

namespace veltra::services {

using base::Json;

namespace {

// The host of an address ("https://user@docs.example.org:8080/x" -> "docs.example.org").
std::string contextUrlHost(const std::string& url) {
  auto start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  auto end = url.find_first_of("/?#", start);
  std::string host = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  // A host starting with "[" keeps its colons, port included.
  if (!host.empty() && host.front() != '[')
    if (auto colon = host.find(':'); colon != std::string::npos) host = host.substr(0, colon);
  return host.empty() ? url : host;
}

std::string contextLastPathPart(const std::string& path) {
  // Trailing "/" or "\" are skipped, so "/srv/data/" gives "data". An empty path, or one made only
  // of separators, is returned as it is.
  auto end = path.find_last_not_of("/\\");
  if (end == std::string::npos) return path;
  auto start = path.find_last_of("/\\", end);
  return path.substr(start == std::string::npos ? 0 : start + 1,
                     end - (start == std::string::npos ? 0 : start + 1) + 1);
}

Json contextItem(const std::string& type, std::string name, std::int64_t now) {
  return {{"id", newContextItemId(type, now)}, {"type", type}, {"name", std::move(name)}};
}

}  // namespace

std::string newContextItemId(const std::string& type, std::int64_t nowMs) {
  static constexpr char kBase36[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string suffix;
  // Each of the 7 draws indexes the 36-character alphabet. For a "file" item at a 13-digit time
  // the id has 4 + 1 + 13 + 1 + 7 = 26 characters.
  for (int i = 0; i < 7; ++i) suffix += kBase36[base::secureRandom(36)];
  return type + "-" + std::to_string(nowMs) + "-" + suffix;
}

std::vector<Json> contextItemsFromResult(const std::string& toolName, const Json& arguments,
                                         const engine::ToolResult& result, std::int64_t nowMs) {
  std::vector<Json> items;
  if (result.error) return items;
  const Json& r = result.result;
  if (toolName == "read_file") {
    auto path = base::getString(r, "path");
    if (!path || path->empty()) return items;
    Json item = contextItem("file", contextLastPathPart(*path), nowMs);
    item["path"] = *path;
    if (auto content = base::getString(r, "content"))
      item["tokenEstimate"] = static_cast<std::int64_t>((base::utf16Length(*content) + 3) / 4);
    item["addedAt"] = nowMs;
    items.push_back(std::move(item));
  } else if (toolName == "web_search") {
    if (!r.is_object() || !r.contains("results") || !r["results"].is_array()) return items;
    for (const auto& hit : r["results"]) {
      // Only kept items count toward the cap, so a hit skipped for lacking a URL does not use up
      // one of the 3 places.
      if (items.size() == 3) break;
      auto url = base::getString(hit, "url");
      if (!url || url->empty()) continue;
      auto title = base::getString(hit, "title");
      Json item =
          contextItem("url", title && !title->empty() ? *title : contextUrlHost(*url), nowMs);
      item["path"] = *url;
      item["addedAt"] = nowMs;
      items.push_back(std::move(item));
    }
  } else if (toolName == "take_screenshot" ||
             (toolName == "computer_control" &&
              base::getString(arguments, "action").value_or("") == "screenshot")) {
    Json item = contextItem("image", "Screenshot", nowMs);
    item["tokenEstimate"] = 1000;
    item["addedAt"] = nowMs;
    items.push_back(std::move(item));
  }
  return items;
}

// Items without a path, such as screenshots, are always appended. For an item with a path, the
// first listed entry with the same type and path is removed and the new item goes to the end, so a
// file and a URL sharing a path both stay.
void addContextItems(Json& list, const std::vector<Json>& items) {
  if (!list.is_array()) list = Json::array();
  for (const auto& item : items) {
    auto path = base::getString(item, "path");
    if (path) {
      auto type = base::getString(item, "type");
      for (auto it = list.begin(); it != list.end(); ++it)
        if (base::getString(*it, "path") == path && base::getString(*it, "type") == type) {
          list.erase(it);
          break;
        }
    }
    list.push_back(item);
  }
}

}  // namespace veltra::services
