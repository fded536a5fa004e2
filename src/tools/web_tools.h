// The web tool families: `webTools` (`web_search`, `open_url`, `open_web_search`,
// `fetch_webpage`) and `readerTools` (`read_webpage`, and `read_webpage_dynamic`, an older name
// kept for stored calls). Only `web_search` and `read_webpage` are offered to the model.
//
// Search settings come from the call's context (the conversation's preferences); where each
// outside service lives comes from webServiceConfig(). Every request has its own time limit within
// the tool's budget and stops when the call's signal aborts.
//
// Core loop only.
#pragma once

#include <string>
#include <vector>

#include "platform/profile.h"
#include "tools/tool_types.h"

namespace veltra::tools {

std::vector<AgentTool> webTools(platform::Profile profile);
std::vector<AgentTool> readerTools(platform::Profile profile);

// The result count of a search: the argument (when a positive number), else the mode's setting,
// else 3; clamped to 1..10.
int searchResultCount(const Json& args, const std::string& mode, const Json& webSearchSettings,
                      const Json& openRouterWebSearch);

// The PowerShell argument list that opens a local path with Start-Process (windows profile).
std::vector<std::string> startProcessArguments(const std::string& path);

}  // namespace veltra::tools
