// veltra prefs [--json] | prefs set PATH JSON
#include <CLI/CLI.hpp>

#include <iostream>

#include "app/cli.h"
#include "app/store_command.h"
#include "state/preferences.h"
#include "state/store.h"

namespace veltra::app {
namespace {

using base::Json;
using state::AppStore;

// "a.b.c = value" lines of every leaf, in record order.
void printFlat(const Json& v, const std::string& path) {
  // Only non-empty objects are descended into. Example: {"a":{"b":1,"c":{}},"d":[1]} prints "a.b =
  // 1", "a.c = {}" and "d = [1]".
  if (v.is_object() && !v.empty()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      printFlat(it.value(), path.empty() ? it.key() : path + "." + it.key());
    return;
  }
  std::cout << path << " = " << base::jsonStringify(v) << "\n";
}

void setupPrefsCommand(CLI::App& root, CommandContext& ctx) {
  struct Args {
    bool json = false;
    std::string path, value;
  };
  auto a = std::make_shared<Args>();
  auto* cmd = root.add_subcommand("prefs", "Print the preferences (keys masked), or change one");
  cmd->add_flag("--json", a->json, "Print JSON");
  cmd->callback([&ctx, a, cmd] {
    // This callback also runs when `set` was named. Returning here keeps `prefs set` from printing
    // the whole listing as well.
    if (!cmd->get_subcommands().empty()) return;
    ctx.exitCode = runWithStore(
        [a](AppStore& s) -> base::Task<int> {
          // Keys are masked for both outputs, so neither format shows a stored key.
          Json masked = state::maskedPreferences(s.preferences());
          if (a->json)
            printJson(masked);
          else
            printFlat(masked, "");
          co_return kExitOk;
        },
        StoreNeeds{.keys = true});
  });

  auto* set = cmd->add_subcommand("set", "Change one field: PATH (a.b.c) and a JSON value");
  set->add_option("PATH", a->path, "Field path, e.g. openRouterSettings.thinking.effort")
      ->required();
  set->add_option("JSON", a->value, "The new value as JSON, e.g. '\"high\"', 4096, true")
      ->required();
  set->callback([&ctx, a] {
    // Refused paths are the API-key names themselves and every path starting with
    // "webSearchSettings.apiKeys" (the rfind at position 0 is a prefix test). Unlike the listing,
    // no keys are requested from the store here.
    ctx.exitCode = runWithStore([a](AppStore& s) -> base::Task<int> {
      // A key typed here would stay in the shell's history: refused before anything is echoed.
      if (state::isApiKeyName(a->path) || a->path.rfind("webSearchSettings.apiKeys", 0) == 0)
        throw UsageError(a->path +
                         " holds an API key; set it with `veltra keys set NAME` (the key is read "
                         "from standard input and kept in the credential store)");
      auto value = base::jsonParse(a->value);
      // What was typed is not repeated: it may be a key pasted into the wrong field.
      if (!value)
        throw UsageError("Invalid JSON value for " + a->path +
                         " (a text needs JSON quotes, e.g. '\"light\"')");
      // A rejected path or value from setPreference is reported as a usage error. The store is not
      // saved in that case.
      try {
        s.setPreference(a->path, *value);
      } catch (const state::PreferenceError& e) {
        throw UsageError(e.what());
      }
      co_await s.save();
      std::cout << "Set " << a->path << " = " << base::jsonStringify(*value) << "\n";
      co_return kExitOk;
    });
  });
}

VELTRA_COMMAND("prefs", setupPrefsCommand);

}  // namespace
}  // namespace veltra::app
