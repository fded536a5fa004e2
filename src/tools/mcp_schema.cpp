/*
 * Converts tools described by MCP servers into the two forms the program uses, a chat-completion
 * function entry and an AgentTool record, and maps "tools/call" answers back into ToolResult. Both
 * conversions read the tool's inputSchema through mcpInputProperties, which turns a missing or
 * malformed schema into no properties and an empty required list. Exposed names join the server id
 * and tool name with underscores, and parseMcpExposedName splits them at the first underscore
 * after the prefix. Each function works only on the values passed in, sharing nothing but a static
 * empty object.
 */
#include "tools/mcp_schema.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace veltra::tools {

namespace {

const Json& mcpSchemaEmptyObject() {
  // Functions that return const Json& hand this out when a schema part is missing, so the
  // reference outlives the call.
  static const Json empty = Json::object();
  return empty;
}

std::string mcpToolDescription(const Json& tool) {
  auto d = base::getString(tool, "description");
  std::string name = base::getString(tool, "name").value_or("");
  // An absent or empty description becomes "MCP tool: " plus the name, e.g. "MCP tool: search".
  return d && !d->empty() ? *d : "MCP tool: " + name;
}

// requiredOut is reset first, so it is an empty array whenever the schema or its required list is
// missing or not an array. The result refers into tool or to the static empty object, so tool must
// outlive its use.
const Json& mcpInputProperties(const Json& tool, Json& requiredOut) {
  requiredOut = Json::array();
  auto schema = tool.find("inputSchema");
  if (schema == tool.end() || !schema->is_object()) return mcpSchemaEmptyObject();
  if (auto r = schema->find("required"); r != schema->end() && r->is_array()) requiredOut = *r;
  auto props = schema->find("properties");
  return props != schema->end() && props->is_object() ? *props : mcpSchemaEmptyObject();
}

// "number" and "integer" → "number"; "boolean", "array", "object" kept; anything else "string".
std::string mcpRegistryType(const Json& schema) {
  // A missing type counts as "string", and so does any value not listed below.
  std::string t = base::getString(schema, "type").value_or("string");
  if (t == "number" || t == "integer") return "number";
  if (t == "boolean" || t == "array" || t == "object") return t;
  return "string";
}

// Members of an object schema with their type and description only.
Json mcpTypeAndDescriptionOnly(const Json& props) {
  Json out = Json::object();
  if (!props.is_object()) return out;
  for (auto it = props.begin(); it != props.end(); ++it) {
    Json p = Json::object();
    // A member whose schema is not an object still appears, as {}.
    if (it.value().is_object()) {
      if (auto t = it.value().find("type"); t != it.value().end()) p["type"] = *t;
      if (auto d = it.value().find("description"); d != it.value().end()) p["description"] = *d;
    }
    out[it.key()] = p;
  }
  return out;
}

}  // namespace

std::string mcpExposedName(const std::string& serverId, const std::string& toolName) {
  return "mcp_" + serverId + "_" + toolName;
}

std::optional<std::pair<std::string, std::string>> parseMcpExposedName(const std::string& name) {
  // "mcp_git_log" gives {"git", "log"}, and "mcp_a_b_c" gives {"a", "b_c"}. "mcp__x", "mcp_git_"
  // and "mcp_git" give nullopt.
  if (name.rfind("mcp_", 0) != 0) return std::nullopt;
  std::string rest = name.substr(4);
  auto u = rest.find('_');
  if (u == std::string::npos || u == 0 || u + 1 == rest.size()) return std::nullopt;
  return std::make_pair(rest.substr(0, u), rest.substr(u + 1));
}

Json convertMcpPropertySchema(const Json& schema) {
  Json out = Json::object();
  if (!schema.is_object()) return out;
  if (auto t = schema.find("type"); t != schema.end())
    out["type"] = t->is_string() && t->get<std::string>() == "integer" ? Json("number") : *t;
  for (const char* k : {"description", "enum", "default"})
    if (auto v = schema.find(k); v != schema.end()) out[k] = *v;
  // Recursing into items or properties needs type to be the string "array" or "object"; a type
  // given as an array skips both.
  std::string type = base::getString(schema, "type").value_or("");
  if (type == "array")
    if (auto items = schema.find("items"); items != schema.end() && items->is_object())
      out["items"] = convertMcpPropertySchema(*items);
  if (type == "object") {
    if (auto props = schema.find("properties"); props != schema.end() && props->is_object()) {
      Json converted = Json::object();
      for (auto it = props->begin(); it != props->end(); ++it)
        converted[it.key()] = convertMcpPropertySchema(it.value());
      out["properties"] = converted;
    }
    // required is copied without checking that its entries name existing properties.
    if (auto r = schema.find("required"); r != schema.end()) out["required"] = *r;
  }
  return out;
}

Json mcpToolToChatCompletionTool(const std::string& serverId, const Json& tool) {
  Json required;
  const Json& props = mcpInputProperties(tool, required);
  Json converted = Json::object();
  for (auto it = props.begin(); it != props.end(); ++it)
    converted[it.key()] = convertMcpPropertySchema(it.value());
  std::string name = base::getString(tool, "name").value_or("");
  return {
      {"type", "function"},
      {"function",
       {{"name", mcpExposedName(serverId, name)},
        {"description", mcpToolDescription(tool)},
        {"parameters", {{"type", "object"}, {"properties", converted}, {"required", required}}}}}};
}

AgentTool mcpToolToAgentTool(const std::string& serverId, const Json& tool) {
  AgentTool t;
  t.name = mcpExposedName(serverId, base::getString(tool, "name").value_or(""));
  t.description = mcpToolDescription(tool);
  t.category = ToolCategory::SystemManagement;
  t.requiresConfirmation = false;
  Json required;
  const Json& props = mcpInputProperties(tool, required);
  for (auto it = props.begin(); it != props.end(); ++it) {
    // A property schema that is not an object is read as {}, giving type "string" and the
    // description "Parameter: <name>".
    const Json& s = it.value().is_object() ? it.value() : mcpSchemaEmptyObject();
    ToolParameter p;
    p.name = it.key();
    p.type = mcpRegistryType(s);
    auto d = base::getString(s, "description");
    p.description = d && !d->empty() ? *d : "Parameter: " + it.key();
    // A parameter is required only when its exact name appears as a string in the required array.
    p.required = std::find(required.begin(), required.end(), Json(it.key())) != required.end();
    if (auto def = s.find("default"); def != s.end()) p.defaultValue = *def;
    if (p.type == "array") {
      if (auto items = s.find("items"); items != s.end() && items->is_object()) {
        // Item types default to "string", and nested item properties keep only type and
        // description, one level deep.
        Json i = {{"type", items->value("type", Json("string"))}};
        if (auto ip = items->find("properties"); ip != items->end())
          i["properties"] = mcpTypeAndDescriptionOnly(*ip);
        if (auto ir = items->find("required"); ir != items->end()) i["required"] = *ir;
        p.items = i;
      }
    } else if (p.type == "object") {
      if (auto op = s.find("properties"); op != s.end())
        p.properties = mcpTypeAndDescriptionOnly(*op);
    }
    t.parameters.push_back(std::move(p));
  }
  return t;
}

Json mcpContentToResult(const Json& content) {
  // A missing, non-array or empty content gives null.
  if (!content.is_array() || content.empty()) return nullptr;
  if (content.size() == 1) {
    const Json& item = content[0];
    // A single text item is unwrapped to its text; any other single item is returned whole.
    if (item.is_object() && item.value("type", "") == "text" && item.contains("text"))
      return item["text"];
    return item;
  }
  return content;
}

engine::ToolResult mcpCallAnswerToToolResult(const std::string& exposedName, const Json& answer) {
  engine::ToolResult r;
  r.name = exposedName;
  // An answer that is not an object is treated as having no content.
  Json content = answer.is_object() ? answer.value("content", Json::array()) : Json::array();
  bool isError = answer.is_object() && answer.value("isError", false) == true;
  if (!isError) {
    r.result = mcpContentToResult(content);
    return r;
  }
  // The model reads the server's own words, not a bare flag.
  std::string text;
  // The first text item with non-empty text is used; later items are ignored.
  if (content.is_array())
    for (auto& item : content)
      if (item.is_object() && item.value("type", "") == "text") {
        auto t = base::getString(item, "text");
        if (t && !t->empty()) {
          text = *t;
          break;
        }
      }
  r.result = nullptr;
  r.error = text.empty() ? "MCP tool returned an error" : text;
  return r;
}

}  // namespace veltra::tools
