// Reading newline-delimited JSON-RPC 2.0 from an MCP server's standard output: text arrives in
// chunks that may end anywhere (the process runner has already joined code points split across
// reads); every complete line that is not blank is one message, the unfinished tail waits for the
// next chunk. Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace veltra::tools {

using base::Json;

class McpLineFramer {
 public:
  // Appends `chunk` and returns the complete, non-blank lines it finished (without "\n" and a
  // trailing "\r"), in order.
  std::vector<std::string> push(std::string_view chunk);
  // The unfinished tail.
  const std::string& pending() const { return buffer_; }

 private:
  std::string buffer_;
};

enum class McpMessageKind {
  Response,      // has an id and no method: answers one of our requests
  Request,       // has an id and a method: the server asks us something
  Notification,  // a method without an id
  Invalid,       // not a JSON-RPC message
};

struct McpIncoming {
  McpMessageKind kind = McpMessageKind::Invalid;
  Json message;
  std::string idKey;  // the id as text (responses and requests)
};

// Parses one line. Invalid for text that is not a JSON object or has neither id nor method.
McpIncoming parseMcpLine(std::string_view line);

// The id of a message as a map key: strings as they are, numbers printed ("7").
std::string mcpIdKey(const Json& id);

}  // namespace veltra::tools
