// The chat session's record of one executor (shared by the session's source files).
#pragma once

#include <memory>

#include "engine/agent_executor.h"
#include "services/chat_session.h"

namespace veltra::services {

struct ChatSession::Agent {
  std::shared_ptr<engine::AgentExecutor> executor;
  bool consuming = false;
  // Set by handleStop for the run under way: the consumer then writes nothing but the end.
  bool stopped = false;
};

}  // namespace veltra::services
