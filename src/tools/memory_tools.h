// The memory tool family: `write_to_memory` (an entry appended to MEMORY.md) and
// `create_daily_log` (an entry in today's daily note), both through the memory service.
//
// Core loop only.
#pragma once

#include <vector>

#include "tools/tool_types.h"

namespace veltra::tools {

// write_to_memory, create_daily_log
std::vector<AgentTool> memoryTools();

}  // namespace veltra::tools
