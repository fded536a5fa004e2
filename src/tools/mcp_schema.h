// MCP tools as the model and the registry see them: exposed names ("mcp_{server id}_{tool}"),
// the conversion of a tool's input schema into a chat-completion tool entry and into a registry
// record, and the mapping of a "tools/call" answer to a ToolResult. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "engine/messages.h"
#include "tools/tool_types.h"

namespace veltra::tools {

using base::Json;

std::string mcpExposedName(const std::string& serverId, const std::string& toolName);
// { server id, tool name } of an exposed name: it starts with "mcp_" and has, after the prefix,
// an underscore that is neither its first nor its last character. nullopt otherwise.
std::optional<std::pair<std::string, std::string>> parseMcpExposedName(const std::string& name);

// A property schema converted: `type` ("integer" becomes "number"), `description`, `enum` and
// `default` when present; arrays convert their `items`, objects their `properties` (keeping
// `required`), recursively.
Json convertMcpPropertySchema(const Json& schema);
// { type "function", function { name, description, parameters } } of one server tool (as the
// server described it: name, description, inputSchema).
Json mcpToolToChatCompletionTool(const std::string& serverId, const Json& tool);
// The same tool as a registry record (category system_management, no confirmation, no execute).
AgentTool mcpToolToAgentTool(const std::string& serverId, const Json& tool);

// The `result` of a "tools/call" answer's `content`: null when empty, a single text item's text,
// a single other item as it is, several items as the list.
Json mcpContentToResult(const Json& content);
// The whole answer as a ToolResult named `exposedName`. An answer with `isError` fails with its
// first non-empty text ("MCP tool returned an error" when it has none).
engine::ToolResult mcpCallAnswerToToolResult(const std::string& exposedName, const Json& answer);

}  // namespace veltra::tools
