// Every command of the bridge, registered in one place: the host commands now, the application's
// own commands (conversations, preferences, chat) as they come.
#pragma once

#include "app/bridge/command_table.h"
#include "app/bridge/events.h"
#include "app/bridge/host_commands.h"

namespace veltra::app::bridge {

// The event a `bridge_ping` answers with, on the caller's own stream.
inline constexpr const char* kPongEvent = "bridge-pong";

// `windows` null: no desktop window in this run. `events` and `windows` outlive the table.
void registerBridgeCommands(CommandTable& table, EventHub& events, WindowControl* windows);

}  // namespace veltra::app::bridge
