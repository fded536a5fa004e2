// veltra serve [--port N] [--open]: the pages in a browser on this computer.
#include <CLI/CLI.hpp>

#include <iostream>

#include "app/bridge_run.h"
#include "app/chat_backend.h"
#include "app/cli.h"

namespace veltra::app {
namespace {

struct ServeArgs {
  int port = 0;
  bool open = false;
};

// If the stored data cannot be read, the run fails before any waiting. Otherwise it waits in
// waitForStop, then stops the backend.
base::Task<int> serveUntilStopped(ChatBackend& backend) {
  try {
    co_await backend.start();
  } catch (const std::exception& e) {
    std::cerr << "Could not read the stored data: " << e.what() << "\n";
    co_return kExitFailure;
  }
  base::Promise<void> quit;
  co_await waitForStop(quit);
  co_await backend.stop();
  co_return kExitOk;
}

// Bridge commands and chat commands are registered before the server is built on the same table
// and events. A failed start returns before the backend starts.
int serve(const ServeArgs& a) {
  BridgeRun run;
  bridge::registerBridgeCommands(run.table, run.events, nullptr);
  ChatBackend backend(&run.events);
  backend.registerCommands(run.table, run.events);
  bridge::ServerOptions options;
  options.port = a.port;
  bridge::BridgeServer server(run.table, run.events, options);
  try {
    server.start();
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return kExitFailure;
  }
  // The port may be 0 (any free port), so the bridge info and the page address are taken only
  // after start has bound one.
  writeBridgeInfo(server);
  std::string url = server.pageUrl(bridge::Role::Main);
  std::cout << "Veltra is at " << url << std::endl;
  // A failed opener is only a warning: the server keeps running and the address is already
  // printed.
  if (a.open && !openWithDesktop(url))
    std::cerr << "Could not start the desktop's opener (xdg-open); open the address above.\n";
  int code = runCommand([&backend] { return serveUntilStopped(backend); });
  // The server is stopped only after runCommand returns, which is after the backend has stopped.
  server.stop();
  // Ctrl-C or SIGTERM is how a server is stopped: not a failure (what it held was written).
  return code == kExitInterrupted || code == kExitTerminated ? kExitOk : code;
}

void setupServe(CLI::App& root, CommandContext& ctx) {
  auto a = std::make_shared<ServeArgs>();
  auto* cmd = root.add_subcommand(
      "serve", "Serve the pages to a browser on this computer (127.0.0.1 only) until Ctrl-C");
  // 0 is allowed and means any free port. Values outside 0..65535 are rejected by the parser.
  cmd->add_option("--port", a->port, "Port to listen on (default: any free port)")
      ->check(CLI::Range(0, 65535));
  cmd->add_flag("--open", a->open, "Open the page with the desktop's browser");
  cmd->callback([&ctx, a] { ctx.exitCode = serve(*a); });
}

}  // namespace

VELTRA_COMMAND("serve", setupServe);

}  // namespace veltra::app
