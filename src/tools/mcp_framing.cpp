/*
 * Turns chunked server output into lines and classifies each line as a JSON-RPC request, response
 * or notification. push keeps the unfinished tail in buffer_ between calls and scans only the
 * newly appended text for line ends. parseMcpLine relies on mcpIdKey to decide whether an id is
 * usable.
 */
#include "tools/mcp_framing.h"

#include <nlohmann/json.hpp>

namespace veltra::tools {

namespace {
bool mcpFramingBlank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v') return false;
  return true;
}
}  // namespace

std::vector<std::string> McpLineFramer::push(std::string_view chunk) {
  std::vector<std::string> lines;
  // Only the new text can hold the line end: the buffered tail has none.
  std::size_t scanFrom = buffer_.size();
  buffer_.append(chunk);
  std::size_t start = 0;
  for (;;) {
    auto nl = buffer_.find('\n', scanFrom);
    if (nl == std::string::npos) break;
    // The line runs from start to the newline. The buffer "a\r\nb" yields "a" and leaves "b"
    // pending.
    std::string_view line(buffer_.data() + start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!mcpFramingBlank(line)) lines.emplace_back(line);
    start = nl + 1;
    scanFrom = start;
  }
  // Consumed text is erased once, after the loop, so the string_views into buffer_ stay valid
  // while the lines are copied out.
  if (start > 0) buffer_.erase(0, start);
  return lines;
}

std::string mcpIdKey(const Json& id) {
  if (id.is_string()) return id.get<std::string>();
  if (id.is_number_integer() || id.is_number_unsigned() || id.is_number_float())
    return base::jsonStringify(id);
  return {};
}

McpIncoming parseMcpLine(std::string_view line) {
  McpIncoming in;
  auto parsed = base::jsonParse(line);
  if (!parsed || !parsed->is_object()) return in;
  const Json& m = *parsed;
  auto id = m.find("id");
  // An id that is null, a boolean, an object, an array or an empty string counts as absent, so
  // {"id":"","method":"m"} is classed as a notification.
  bool hasId = id != m.end() && !id->is_null() && !mcpIdKey(*id).empty();
  bool hasMethod = m.contains("method") && m["method"].is_string();
  if (hasId && hasMethod)
    in.kind = McpMessageKind::Request;
  else if (hasId)
    in.kind = McpMessageKind::Response;
  else if (hasMethod)
    in.kind = McpMessageKind::Notification;
  else
    return in;
  if (hasId) in.idKey = mcpIdKey(*id);
  in.message = std::move(*parsed);
  return in;
}

}  // namespace veltra::tools
