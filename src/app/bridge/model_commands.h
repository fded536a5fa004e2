// The bridge commands of the model picker: the chat-model catalogue (the fetched one, or the
// built-in list), favourite models, the picker's order and the default model. Every command is
// the main window's and waits for the store's start-up load.
//
// Events: "models-changed" {} when a catalogue fetch started by `models_list` has ended.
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

// `store` and `session` must outlive the table's use.
void registerModelCommands(CommandTable& table, EventHub& events, state::AppStore& store,
                           services::ChatSession& session, base::Promise<void> ready);

}  // namespace veltra::app::bridge
