// veltra desktop [--port N] (also `veltra` alone with a display): the desktop window.
#include <CLI/CLI.hpp>

#include <iostream>

#include "app/bridge_run.h"
#include "app/chat_backend.h"
#include "app/cli.h"
#include "app/desktop_module.h"

namespace veltra::app {

namespace {

// The quit request of the tray, handed from the GTK thread to the core loop.
struct QuitRequest {
  // The promise is set by runDesktopUntilQuit once the backend has started. early records a tray
  // quit that arrived before that. Both are touched only on the core loop, because the tray
  // callback posts there.
  std::optional<base::Promise<void>> promise;  // core loop only
  bool early = false;
};

base::Task<int> runDesktopUntilQuit(std::shared_ptr<QuitRequest> quit, ChatBackend& backend) {
  try {
    // A store that cannot be read is reported, but the window keeps running instead of exiting.
    co_await backend.start();
  } catch (const std::exception& e) {
    std::cerr << "Could not read the stored data: " << e.what() << "\n";
  }
  base::Promise<void> done;
  quit->promise = done;
  // When the quit came early, there is no wait: the backend is stopped at once. backend.stop runs
  // on every path that gets this far.
  if (!quit->early) co_await waitForStop(done);
  co_await backend.stop();
  co_return kExitOk;
}

}  // namespace

int runDesktop(int port) {
  const desktop::DesktopModule* module = nullptr;
  try {
    module = &desktopModule();
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return kExitFailure;
  }
  BridgeRun run;
  auto quit = std::make_shared<QuitRequest>();
  // The tray's quit callback runs on the GTK thread and only posts work to the core. The posted
  // task either resolves the waiting promise or, if none is set yet, marks the quit as early.
  auto shell = module->createShell(run.events, [quit] {
    base::postToCore([quit] {
      if (quit->promise)
        quit->promise->resolve();
      else
        quit->early = true;
    });
  });
  // Both the bridge commands and the chat commands are put in the table before the server starts,
  // so the page never sees a partial command set.
  bridge::registerBridgeCommands(run.table, run.events, shell.get());
  ChatBackend backend(&run.events);
  backend.registerCommands(run.table, run.events);
  bridge::ServerOptions options;
  options.port = port;
  bridge::BridgeServer server(run.table, run.events, options);
  try {
    server.start();
    shell->start({server.pageUrl(bridge::Role::Main), server.origin()});
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return kExitFailure;
  }
  writeBridgeInfo(server);
  // This blocks until the tray quits or a stop signal arrives. The server and the shell are
  // stopped only after that.
  int code = runCommand([quit, &backend] { return runDesktopUntilQuit(quit, backend); });
  server.stop();
  shell->stop();
  return code;
}

namespace {

void setupDesktop(CLI::App& root, CommandContext& ctx) {
  auto port = std::make_shared<int>(0);
  auto* cmd = root.add_subcommand(
      "desktop", "Open the desktop window (the default when a display is available)");
  cmd->add_option("--port", *port, "Port of the window's loopback bridge (default: any free port)")
      ->check(CLI::Range(0, 65535));
  cmd->callback([&ctx, port] { ctx.exitCode = runDesktop(*port); });
}

}  // namespace

VELTRA_COMMAND("desktop", setupDesktop);

}  // namespace veltra::app
