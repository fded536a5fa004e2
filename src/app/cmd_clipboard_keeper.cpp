// `veltra clipboard-keeper` (hidden): keeps what this program copied on the clipboard after the
// process that copied it has ended. It reads the text on standard input, takes the clipboard,
// reports "ready" with one byte on standard output (and closes it), and serves the text until
// another program takes the clipboard over. Started by the program itself at exit; not for users.
#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <iterator>
#include <string>

#include "app/cli.h"
#include "platform/desktop_services.h"

namespace veltra::app {
namespace {

int keepClipboard() {
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  bool ok = platform::serveClipboardUntilReplaced(text, [] {
    if (write(1, "1", 1) < 0) {
    }
    int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull >= 0) {
      dup2(devNull, 1);
      close(devNull);
    }
  });
  return ok ? kExitOk : kExitFailure;
}

}  // namespace

VELTRA_COMMAND("clipboard-keeper", [](CLI::App& root, CommandContext& ctx) {
  auto* cmd = root.add_subcommand("clipboard-keeper", "");
  cmd->group("");  // hidden from --help
  cmd->callback([&ctx] { ctx.exitCode = keepClipboard(); });
});

}  // namespace veltra::app
