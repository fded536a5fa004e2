#include <CLI/CLI.hpp>

#include <asio/signal_set.hpp>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "app/cli.h"
#include "base/log.h"
#include "build_config.h"

namespace veltra::app {

namespace {
struct Registered {
  std::string name;
  CommandSetup setup;
};
std::vector<Registered>& registry() {
  static std::vector<Registered> r;
  return r;
}
base::AbortController& interruptController() {
  static base::AbortController c;
  return c;
}
}  // namespace

CommandRegistration::CommandRegistration(const char* name, CommandSetup setup) {
  registry().push_back({name, std::move(setup)});
}

base::SignalPtr interruptSignal() { return interruptController().signal(); }
bool interrupted() { return interruptController().signal()->aborted(); }

std::string veltraHome() {
  const char* h = std::getenv("VELTRA_HOME");
  return h ? std::string(h) : std::string();
}

int runCommand(std::function<base::Task<int>()> body) {
  auto signals = std::make_shared<asio::signal_set>(base::coreLoop(), SIGINT, SIGTERM);
  signals->async_wait([](const asio::error_code& ec, int) {
    if (!ec) interruptController().abort("Interrupted");
  });
  int code = kExitFailure;
  try {
    code = base::runOnCore<int>(body());
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    code = kExitFailure;
  }
  signals->cancel();
  if (interrupted()) code = kExitInterrupted;
  return code;
}

}  // namespace veltra::app

int main(int argc, char** argv) {
  using namespace veltra;
  base::loadDurationOverrides();
  CLI::App app{"Veltra: a desktop AI assistant"};
  app.require_subcommand(0, 1);
  app.set_version_flag("--version", "veltra " VELTRA_VERSION);
  app::CommandContext ctx;
  for (auto& r : app::registry()) r.setup(app, ctx);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  if (app.get_subcommands().empty()) {
    const char* display = std::getenv("DISPLAY");
    if (display && *display) return app::runDesktop(0);
    std::cerr
        << "No display is available (DISPLAY is not set), so the desktop window cannot open.\n"
           "Run `veltra serve` to use Veltra in a browser, or `veltra --help` for the commands.\n";
    return app::kExitFailure;
  }
  std::cout.flush();
  return ctx.exitCode;
}
