// The bridge commands of the settings panel. So far its General section: the OpenRouter key
// (saved in the credential store, checked by a catalogue fetch). The main window's; every
// command waits for the store's start-up load.
//
// Events: "models-changed" {} after a key check fetched the catalogue; "chat-settings" {} after a
// key was saved (the chat page reads `chat_settings` again).
#pragma once

#include "app/bridge/command_table.h"

namespace veltra::state {
class AppStore;
}

namespace veltra::app::bridge {

class EventHub;

// `store` must outlive the table's use.
void registerSettingsCommands(CommandTable& table, EventHub& events, state::AppStore& store,
                              base::Promise<void> ready);

}  // namespace veltra::app::bridge
