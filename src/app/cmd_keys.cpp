// veltra keys [--json] | keys set NAME (the key on standard input) | keys delete NAME
#include <CLI/CLI.hpp>

#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <iterator>

#include "app/cli.h"
#include "app/store_command.h"
#include "base/text.h"
#include "state/keys.h"
#include "state/preferences.h"
#include "state/store.h"

namespace veltra::app {
namespace {

using base::Json;
using state::AppStore;

// One help text serves the usage error in requireKeyName and the NAME option of both `set` and
// `delete`, so the accepted names are described the same way everywhere.
const char* const kNameHelp =
    "openRouterApiKey, jinaApiKey or webSearch_<provider> (e.g. webSearch_tavily)";

// `set` catches this UsageError itself, before any key is read, and turns it into the usage exit
// code. `delete` calls it inside the store task and lets it propagate.
void requireKeyName(const std::string& name) {
  if (!state::isApiKeyName(name))
    throw UsageError("Unknown key name: " + name + " (expected " + kNameHelp + ")");
}

// Reads the key from standard input; on a terminal it asks without echoing what is typed. Runs
// before the core loop starts (a blocking read is fine there).
std::string readKey(const std::string& name) {
  std::string text;
  if (isatty(STDIN_FILENO)) {
    std::cerr << "Enter the key for " << name << ": " << std::flush;
    termios old{};
    // Echo is switched off only when the current terminal settings could be read. If tcgetattr
    // fails, the key is read with echo on and nothing is restored afterwards.
    bool restore = tcgetattr(STDIN_FILENO, &old) == 0;
    if (restore) {
      termios quiet = old;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    // On a terminal only the first line is taken. From a pipe or file, the whole input is read, so
    // a key written with a trailing newline still works once it is trimmed.
    std::getline(std::cin, text);
    if (restore) tcsetattr(STDIN_FILENO, TCSANOW, &old);
    std::cerr << "\n";
  } else {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  // Trimming makes input that is only blanks or newlines come back empty, which `set` rejects as
  // "no key given".
  return base::jsTrim(text);
}

void setupKeysCommand(CLI::App& root, CommandContext& ctx) {
  struct Args {
    bool json = false;
    std::string name;
  };
  auto a = std::make_shared<Args>();
  auto* cmd = root.add_subcommand("keys", "List the stored API keys (masked), set or delete one");
  cmd->add_flag("--json", a->json, "Print JSON");
  cmd->callback([&ctx, a, cmd] {
    // This callback also runs when `set` or `delete` was named. It returns here so that the
    // listing happens only for a bare `keys`.
    if (!cmd->get_subcommands().empty()) return;
    ctx.exitCode = runWithStore(
        [a](AppStore& s) -> base::Task<int> {
          Json out = Json::array();
          // Each stored key is shown masked. Its source is "credential store" when that store is
          // usable, otherwise "this run", because the key is then held only for the current
          // process.
          for (auto& [name, value] : s.apiKeys())
            out.push_back({{"name", name},
                           {"value", state::maskKey(value)},
                           {"source", s.keyStore().available() ? "credential store" : "this run"}});
          if (s.openRouterKeyFromEnvironment())
            out.push_back({{"name", "openRouterApiKey"},
                           {"value", state::maskKey(s.preferences().value("openRouterApiKey", ""))},
                           {"source", "environment"}});
          // This warning goes to standard error so that the `--json` output on standard output
          // stays parseable.
          if (!s.keyStore().available())
            std::cerr << "The credential store is not available (" << s.keyStore().lastError()
                      << "); keys cannot be saved.\n";
          if (a->json) {
            printJson(out);
            co_return kExitOk;
          }
          if (out.empty()) std::cout << "No keys stored.\n";
          // The text rows are built from the same JSON rows as `--json`, so both formats list the
          // same keys in the same order.
          for (auto& k : out)
            std::cout << k["name"].get<std::string>() << "  " << k["value"].get<std::string>()
                      << (k["source"] == "environment" ? "  (OPENROUTER_API_KEY)" : "") << "\n";
          co_return kExitOk;
        },
        StoreNeeds{.keys = true});
  });

  auto* set = cmd->add_subcommand(
      "set", "Store a key, read from standard input (never from the command line)");
  set->add_option("NAME", a->name, kNameHelp)->required();
  set->callback([&ctx, a] {
    try {
      requireKeyName(a->name);
    } catch (const UsageError& e) {
      std::cerr << e.what() << "\n";
      ctx.exitCode = kExitUsage;
      return;
    }
    // The key is read before runWithStore, where a blocking read is still allowed. It is held in a
    // shared_ptr so the coroutine lambda keeps it alive for as long as it runs.
    auto key = std::make_shared<std::string>(readKey(a->name));
    if (key->empty()) {
      std::cerr << "No key given on standard input\n";
      ctx.exitCode = kExitUsage;
      return;
    }
    ctx.exitCode = runWithStore(
        [a, key](AppStore& s) -> base::Task<int> {
          auto r = co_await s.saveApiKey(a->name, *key);
          // When the credential store did not take the key, nothing is saved and the command fails
          // with the store's message.
          if (!r.persisted) {
            std::cerr << r.message << "\n";
            co_return kExitFailure;
          }
          // The store is saved only after the key was persisted.
          co_await s.save();
          std::cout << "Saved " << a->name << " (" << state::maskKey(*key)
                    << ") in the credential store\n";
          co_return kExitOk;
        },
        StoreNeeds{.keys = true});
  });

  auto* del = cmd->add_subcommand("delete", "Remove a key from the credential store");
  del->add_option("NAME", a->name, kNameHelp)->required();
  del->callback([&ctx, a] {
    ctx.exitCode = runWithStore(
        [a](AppStore& s) -> base::Task<int> {
          requireKeyName(a->name);
          // Deleting is a save of an empty value. A name that is valid but not stored fails here,
          // before anything is written.
          if (!s.apiKeys().count(a->name)) throw base::Error("No stored key named " + a->name);
          auto r = co_await s.saveApiKey(a->name, "");
          if (!r.persisted) {
            std::cerr << r.message << "\n";
            co_return kExitFailure;
          }
          co_await s.save();
          std::cout << "Deleted " << a->name << "\n";
          co_return kExitOk;
        },
        StoreNeeds{.keys = true});
  });
}

VELTRA_COMMAND("keys", setupKeysCommand);

}  // namespace
}  // namespace veltra::app
