// The bridge commands of the main view: the conversation list and its folders, the chat session
// (send, stop, confirmations, attachments), the window's visibility and the composer's settings.
// Every command is the main window's. Changes are announced on the event stream (the session's
// events, and "conversations-changed" for the list).
#pragma once

#include "app/bridge/command_table.h"

namespace veltra::state {
class AppStore;
}
namespace veltra::services {
class ChatSession;
}

namespace veltra::app::bridge {

class EventHub;

// `store` and `session` must outlive the table's use. Every command waits for `ready` (the
// store's start-up load) before it runs.
void registerChatCommands(CommandTable& table, EventHub& events, state::AppStore& store,
                          services::ChatSession& session, base::Promise<void> ready);

}  // namespace veltra::app::bridge
