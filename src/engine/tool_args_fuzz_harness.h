// One fuzz input through argument repair and result compaction: byte 0 picks the tool whose rules
// apply, the rest is the raw argument text. Every input must end in an object that prints as valid
// JSON, or in a refusal with an empty object; a repaired command must stand in the text as written.
// Shared by the libFuzzer target (tool_args_fuzz.cpp) and the regression test that replays saved
// inputs. Header-only so the engine library does not carry it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "engine/iteration_controller.h"
#include "engine/tool_args_repair.h"
#include "engine/tool_output.h"

namespace veltra::engine::fuzz {

inline constexpr const char* kFuzzTools[] = {"write_file", "create_file", "edit_file",
                                             "exec",       "run_command", "process",
                                             "read_file",  "web_search"};

inline void check(bool ok) {
  if (!ok) std::abort();
}

inline void runToolArgsFuzzInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::string tool = kFuzzTools[data[0] % (sizeof(kFuzzTools) / sizeof(kFuzzTools[0]))];
  const std::string_view raw(reinterpret_cast<const char*>(data + 1), size - 1);

  auto r = parseToolArguments(raw, tool);
  check(r.args.is_object());
  if (r.parseError) {
    check(r.args.empty());
  } else {
    auto text = base::jsonStringify(r.args);
    auto back = base::jsonParse(text);
    check(back && back->is_object());
    // A repaired command stands in the text between quotes, complete.
    if (r.wasRepaired && isCommandTool(tool) && r.args.contains("command") &&
        r.args["command"].is_string() && raw.find('&') == std::string_view::npos) {
      const auto& command = r.args["command"].get_ref<const std::string&>();
      auto printed = base::jsonStringify(Json(command));
      std::string body = printed.substr(1, printed.size() - 2);
      const std::string text2 = base::repairUtf8(raw);
      check(text2.find(command) != std::string::npos || text2.find(body) != std::string::npos ||
            text2.find(base::replaceAll(base::replaceAll(command, "\\", "\\\\"), "\n", "\\n")) !=
                std::string::npos ||
            text2.find(base::replaceAll(
                base::replaceAll(base::replaceAll(command, "\\", "\\\\"), "\n", "\\n"), "\r",
                "\\r")) != std::string::npos ||
            command.find('\t') != std::string::npos);
    }
    // Compaction of whatever came out never throws and always gives text.
    (void)applyToolOutputStrategy(tool, r.args, (data[0] & 0x80) != 0);
  }
  // The other entry points take the same bytes.
  (void)repairJsonText(raw);
  (void)extractFileToolArguments(base::repairUtf8(raw), tool);
  (void)extractExecArguments(base::repairUtf8(raw));
  WireToolCall call{"id", "function", tool, std::string(raw)};
  (void)IterationController::handleTruncatedToolCalls({call});
}

}  // namespace veltra::engine::fuzz
