// The main view's core for the windows that serve the pages (`veltra serve`, `veltra desktop`)
// and for `veltra chat`: the user's store, the chat session over it, and the executor options
// every conversation starts from (the tool registry, the workspace and identity loaders).
#pragma once

#include <memory>

#include "app/bridge/chat_commands.h"
#include "engine/agent_executor.h"
#include "services/chat_session.h"
#include "state/store.h"

namespace veltra::app {

namespace bridge {
class EventHub;
}

// The options every executor starts from: all registered tools that the tool settings leave on
// (none with `noTools`), the registry's runner and definitions, the workspace and identity.
engine::AgentExecutorOptions baseAgentOptions(const state::AppStore& store, bool noTools = false);

class ChatBackend {
 public:
  // Builds the store and the session (nothing is read yet); events go to `events` when given.
  // `loadKeys` false: the credential store is not asked (the key comes from the environment).
  ChatBackend(bridge::EventHub* events, services::ChatSessionOptions options = {},
              bool loadKeys = true);
  ~ChatBackend();

  state::AppStore& store() { return *store_; }
  services::ChatSession& session() { return *session_; }
  // Registers the chat commands; they wait for start().
  void registerCommands(bridge::CommandTable& table, bridge::EventHub& events);

  // Core loop: the start-up load. Throws when the store cannot be read.
  base::Task<void> start();
  // Core loop: saves every executor's history and writes everything pending.
  base::Task<void> stop();

 private:
  std::unique_ptr<state::AppStore> store_;
  std::unique_ptr<services::ChatSession> session_;
  base::Promise<void> ready_;
};

}  // namespace veltra::app
