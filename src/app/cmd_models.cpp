// `veltra models [--json]`: the model catalogue, fetched with the key when there is one.
#include <CLI/CLI.hpp>

#include <cstdio>

#include "app/cli.h"
#include "app/console.h"
#include "base/json.h"
#include "base/log.h"
#include "engine/models.h"
#include "engine/provider.h"
#include "state/chat_defaults.h"

namespace veltra::app {
namespace {

struct ModelsArgs {
  bool json = false;
};

// Prices are products of per-token prices and 1000: show six significant digits, not the
// binary noise (0.015000000000000001).
std::string price(double v) {
  // "%.6g" keeps six significant digits, so 0.015000000000000001 prints as "0.015" and 2.5e-05
  // stays in exponent form. 32 bytes hold any such number.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

base::Task<int> runModels(ModelsArgs args) {
  std::vector<engine::ModelInfo> models;
  state::ChatDefaults defaults = co_await state::loadChatDefaults();
  const std::string key = defaults.apiKey;
  // The key comes from the stored chat defaults. Without one, the built-in catalogue is used and
  // no request is made.
  if (key.empty()) {
    models = engine::FALLBACK_MODELS();
  } else {
    auto reply = co_await engine::fetchModelsFromOpenRouter(key, interruptSignal());
    // A reply that is not an object with a "data" array leaves the list empty: the command then
    // prints nothing and still exits 0.
    if (reply.is_object() && reply.contains("data") && reply["data"].is_array())
      for (auto& entry : reply["data"]) models.push_back(engine::normalizeModel(entry));
  }
  if (args.json) {
    base::Json arr = base::Json::array();
    for (auto& m : models) arr.push_back(engine::toJson(m));
    writeOut(base::jsonStringify(arr, 2) + "\n");
    co_return kExitOk;
  }
  // This note goes only with the text output, and to standard error, so the `--json` output is
  // never mixed with it.
  if (key.empty()) writeErr("No OpenRouter key set: showing the built-in catalogue.\n");
  std::string out;
  for (auto& m : models) {
    char line[512];
    // The id is padded to 48 columns and the context length to 8. A longer value widens its row
    // rather than being cut. snprintf stops at 511 characters, so only a very long id is cut.
    std::snprintf(line, sizeof line, "%-48s %-8s $%s/$%s per 1K%s%s", m.id.c_str(),
                  engine::formatContextLength(m.contextLength).c_str(),
                  price(m.costPer1kInput).c_str(), price(m.costPer1kOutput).c_str(), m.supportsVision ? "  vision" : "",
                  m.supportsFunctions ? (m.hasLimitedToolSupport ? "  tools (limited)" : "  tools")
                                      : "");
    // The name is appended outside the fixed buffer, so it is never truncated.
    out += std::string(line) + "  " + m.name + "\n";
  }
  writeOut(std::move(out));
  co_return kExitOk;
}

VELTRA_COMMAND("models", [](CLI::App& root, CommandContext& ctx) {
  auto args = std::make_shared<ModelsArgs>();
  auto* cmd = root.add_subcommand("models", "List the model catalogue");
  cmd->add_flag("--json", args->json, "Print the catalogue as JSON");
  cmd->callback([args, &ctx] { ctx.exitCode = runCommand([args] { return runModels(*args); }); });
});

}  // namespace
}  // namespace veltra::app
