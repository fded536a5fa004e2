// The bridge commands of the main view's message actions (delete, edit, regenerate, the tool-call
// summary) and of the folder settings panel (the folder's fields, the models and projects it can
// name). Every command is the main window's and waits for the store's start-up load.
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

// `store`, `session` and `events` must outlive the table's use.
void registerOrganiseCommands(CommandTable& table, EventHub& events, state::AppStore& store,
                              services::ChatSession& session, base::Promise<void> ready);

}  // namespace veltra::app::bridge
