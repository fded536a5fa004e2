// Context items: what the model has seen in a conversation (files it read, pages its searches
// found, screenshots), listed in the usage panel of the conversation on screen and kept in the
// conversation's metadata (`contextItems`).
//
// Pure functions; any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace veltra::engine {
struct ToolResult;
}

namespace veltra::services {

// "{type}-{epoch ms}-{7 random base-36 characters}".
std::string newContextItemId(const std::string& type, std::int64_t nowMs);

// The items one tool result adds ({ id, type, name, path?, tokenEstimate?, addedAt }):
//  - read_file with a `path` in its result: a "file" item named by the path's last part, its
//    estimate the content's length / 4 rounded up;
//  - web_search: a "url" item for each of the first 3 results with a URL (named by the title, else
//    the URL's host);
//  - take_screenshot, or computer_control with action "screenshot": an "image" item
//    "Screenshot" estimated at 1000 tokens.
// Failed calls add nothing. `arguments` are the call's.
std::vector<base::Json> contextItemsFromResult(const std::string& toolName,
                                               const base::Json& arguments,
                                               const engine::ToolResult& result,
                                               std::int64_t nowMs);

// Appends `items` to the list (a JSON array; anything else is replaced by an empty one). An item
// with the type and path of one already listed replaces it, so a file read twice is listed once,
// with its newest estimate.
void addContextItems(base::Json& list, const std::vector<base::Json>& items);

}  // namespace veltra::services
