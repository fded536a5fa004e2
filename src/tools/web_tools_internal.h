// Shared between the web tool files only.
#pragma once

#include "tools/tool_types.h"

namespace veltra::tools {

base::Task<ToolResult> executeWebSearch(Json args, ToolExecutionContext ctx);

}  // namespace veltra::tools
