// MCP servers for the commands: connecting the user's enabled servers for one chat and letting
// their tools into the run.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/runtime.h"

namespace veltra::app {

// Disconnects (kills) the servers it connected when destroyed.
class ChatMcpServers {
 public:
  ChatMcpServers() = default;
  ~ChatMcpServers();
  ChatMcpServers(const ChatMcpServers&) = delete;
  ChatMcpServers& operator=(const ChatMcpServers&) = delete;
};

// Unless `noTools`: connects every enabled stored server (in parallel; a failure is printed and
// the chat goes on without that server) and appends the exposed names of their tools to
// `enabledNames`, leaving out tools switched off in `toolSettings`. Core loop.
base::Task<std::unique_ptr<ChatMcpServers>> connectChatMcpServers(
    bool noTools, const base::Json& toolSettings, std::vector<std::string>& enabledNames);

}  // namespace veltra::app
