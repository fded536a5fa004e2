#include <CLI/CLI.hpp>

#include <unistd.h>
#include <asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <unistd.h>
#include <vector>

#include "app/cli.h"
#include "app/console.h"
#include "app/desktop_module.h"
#include "base/log.h"
#include "build_config.h"
#include "platform/desktop_services.h"
#include "platform/http.h"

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

base::SignalPtr interruptSignal() {
  return interruptController().signal();
}
bool interrupted() {
  return interruptController().signal()->aborted();
}

std::string veltraHome() {
  const char* h = std::getenv("VELTRA_HOME");
  return h ? std::string(h) : std::string();
}

namespace {

// How long a command may take to wind down after Ctrl-C or SIGTERM (stores flush, transfers
// close) before the process ends anyway.
constexpr std::int64_t kStopGraceMs = 700;

// The exit status of the first stop signal (130 for SIGINT, 143 for SIGTERM); 0 when none came.
int& stopCode() {
  static int code = 0;
  return code;
}

// Ends the process now, without the exit-time clean-up of threads that may still be working.
[[noreturn]] void endNow(int code) {
  std::fflush(nullptr);
  flushConsole(200);
  platform::shutdownHttpClient();
  std::_Exit(code);
}

// After the command: what it printed may still wait for a terminal or pipe that does not read.
// Waiting for it must not make the process deaf to Ctrl-C and SIGTERM.
void endOnStopSignal(int signo) { ::_exit(signo == SIGTERM ? kExitTerminated : kExitInterrupted); }

void stopSignalsEndTheProcess() {
  struct sigaction sa {};
  sa.sa_handler = endOnStopSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

int runCommand(std::function<base::Task<int>()> body) {
  // The first SIGINT or SIGTERM aborts interruptSignal() and gives the command kStopGraceMs to
  // end; a second one, or the grace running out, ends the process at once. The signals stay
  // handled (never swallowed) until the command is over.
  auto signals = std::make_shared<asio::signal_set>(base::coreLoop(), SIGINT, SIGTERM);
  auto grace = std::make_shared<asio::steady_timer>(base::coreLoop());
  auto onSignal = std::make_shared<std::function<void(const asio::error_code&, int)>>();
  *onSignal = [signals, grace, weak = std::weak_ptr(onSignal)](const asio::error_code& ec,
                                                               int signo) {
    if (ec) return;
    int code = signo == SIGTERM ? kExitTerminated : kExitInterrupted;
    if (stopCode() != 0) endNow(stopCode());
    stopCode() = code;
    interruptController().abort("Interrupted");
    grace->expires_after(std::chrono::milliseconds(kStopGraceMs));
    grace->async_wait([code](const asio::error_code& ec) {
      if (!ec) endNow(code);
    });
    if (auto self = weak.lock()) signals->async_wait(*self);
  };
  signals->async_wait(*onSignal);
  int code = kExitFailure;
  try {
    code = base::runOnCore<int>(body());
  } catch (const std::exception& e) {
    flushConsole();
    std::cerr << e.what() << "\n";
    code = kExitFailure;
  }
  grace->cancel();
  signals->cancel();
  if (stopCode() != 0) code = stopCode();
  return code;
}

}  // namespace veltra::app

int main(int argc, char** argv) {
  using namespace veltra;
  base::loadDurationOverrides();
  // What a tool copies stays on the clipboard after we exit (see cmd_clipboard_keeper.cpp).
  char self[4096];
  if (auto n = readlink("/proc/self/exe", self, sizeof self); n > 0 && n < ssize_t(sizeof self))
    platform::setClipboardKeeper(
        {std::string(self, static_cast<std::size_t>(n)), "clipboard-keeper"});
  CLI::App app{"Veltra: a desktop AI assistant"};
  app.require_subcommand(0, 1);
  app.set_version_flag("--version", "veltra " VELTRA_VERSION);
  app::CommandContext ctx;
  // Commands run from the parse below.
  const char* display = std::getenv("DISPLAY");
  const bool desktopSession = display && *display;
  if (desktopSession) app::installFileDialogs();
  for (auto& r : app::registry()) r.setup(app, ctx);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  if (app.get_subcommands().empty()) {
    if (desktopSession) {
      ctx.exitCode = app::runDesktop(0);
    } else {
      std::cerr
          << "No display is available (DISPLAY is not set), so the desktop window cannot open.\n"
             "Run `veltra serve` to use Veltra in a browser, or `veltra --help` for the "
             "commands.\n";
      ctx.exitCode = app::kExitFailure;
    }
  }
  // Nothing may run on other threads while the process is torn down: stop the HTTP client's
  // thread and let the database workers finish their queues.
  app::stopSignalsEndTheProcess();
  std::cout.flush();
  app::flushConsole(app::interrupted() ? 200 : -1);
  app::stopFileDialogs();
  platform::shutdownHttpClient();
  base::joinRetiredThreads();
  platform::handOverClipboard();
  return ctx.exitCode;
}
