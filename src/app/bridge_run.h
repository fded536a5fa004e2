// Shared plumbing of `veltra serve`, `veltra desktop` and `veltra invoke`: the bridge's command
// table and event stream, and the wait for the end of a run.
#pragma once

#include <string>

#include "app/bridge/all_commands.h"
#include "app/bridge/server.h"

namespace veltra::app {

struct BridgeRun {
  bridge::CommandTable table;
  bridge::EventHub events;
};

// Core loop: waits until Ctrl-C (or SIGTERM) or until `quit` resolves.
base::Task<void> waitForStop(base::Promise<void> quit);

// When VELTRA_BRIDGE_INFO names a file, writes {"origin", "token"} (the main window's) to it,
// readable by the user only, for tests and benchmarks that drive a running program.
void writeBridgeInfo(const bridge::BridgeServer& server);

// Opens `url` with the desktop's opener (xdg-open), without waiting for it. False when it could
// not be started.
bool openWithDesktop(const std::string& url);

}  // namespace veltra::app
