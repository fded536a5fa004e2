// The command line: each command file registers itself with a VELTRA_COMMAND at static
// initialisation; main() builds one CLI11 app from all registrations.
#pragma once

#include <functional>
#include <string>

#include "base/runtime.h"

namespace CLI {
class App;
}

namespace veltra::app {

// Exit statuses shared by every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;  // Ctrl-C (SIGINT)
inline constexpr int kExitTerminated = 143;   // SIGTERM

struct CommandContext {
  int exitCode = kExitOk;
};

using CommandSetup = std::function<void(CLI::App& root, CommandContext& ctx)>;

struct CommandRegistration {
  CommandRegistration(const char* name, CommandSetup setup);
};

// Aborted (with AbortError "Interrupted") on Ctrl-C or SIGTERM. Core loop only.
base::SignalPtr interruptSignal();
bool interrupted();

// Runs a command's coroutine on the core loop with Ctrl-C and SIGTERM wired to interruptSignal();
// returns its exit status. An exception escaping the task prints its message on stderr and gives
// 1. After a stop signal the status is 130 (SIGINT) or 143 (SIGTERM), and a command that has not
// ended shortly after it is cut off (the process exits).
int runCommand(std::function<base::Task<int>()> body);

// Opens the desktop window and runs until the tray's "Quit Veltra" or Ctrl-C; the exit status.
// `port` 0: any free port for the window's bridge.
int runDesktop(int port);

// The folder for all of a user's data when VELTRA_HOME is set (empty otherwise).
std::string veltraHome();

}  // namespace veltra::app

#define VELTRA_CONCAT_INNER(a, b) a##b
#define VELTRA_CONCAT(a, b) VELTRA_CONCAT_INNER(a, b)
#define VELTRA_COMMAND(name, setup) \
  static ::veltra::app::CommandRegistration VELTRA_CONCAT(veltraCommand_, __LINE__)(name, setup)
