// Reading a tool call's argument text when the model did not write valid JSON: single quotes,
// bare keys, trailing commas, raw line breaks or unescaped quotes inside long strings, text cut off
// in the middle. A call runs whenever its intent can still be read; the file-writing tools and
// `exec`, whose long strings break most often, have extractors of their own.
//
// A repair never changes what a command does: for the command tools (`exec`, `process`, the
// `run_*` command tools) a repaired `command` must stand in the raw text as the model wrote it,
// complete with its closing quote; otherwise the call is refused so the model resends it.
//
// Pure functions; any thread. None of them throws; every input ends in an object or a refusal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace veltra::engine {

using base::Json;

struct ParsedToolArguments {
  Json args;  // always an object (empty on refusal)
  bool wasRepaired = false;
  // Set only when no way of reading the arguments worked (args is then empty).
  std::optional<std::string> parseError;
  // The repair had to close an object the text left open: the arguments were cut off (a long
  // `content` may be missing its end even though it reads as complete).
  bool wasCut = false;
};

// Never throws; any bytes in. Invalid UTF-8 in the text is repaired to U+FFFD first.
ParsedToolArguments parseToolArguments(std::string_view raw, std::string_view toolName);

// The generic repair of a JSON text (single quotes, bare keys, trailing commas, string contents,
// unclosed brackets and strings). Blank text gives "{}". The result is not guaranteed to parse.
std::string repairJsonText(std::string_view text);

// The extractor of `write_file` / `create_file` / `edit_file` (`path` plus `content`, or
// `find`/`replace`, or a line range); nothing when no `path` can be read.
std::optional<Json> extractFileToolArguments(std::string_view raw, std::string_view toolName);

// The extractor of a broken `exec` call whose `command` holds unescaped quotes; nothing when the
// text has an `env` key or no non-blank command.
std::optional<Json> extractExecArguments(std::string_view raw);

// True for the tools whose `command` argument is run by a shell.
bool isCommandTool(std::string_view toolName);

// Text of the refusal when a repair would have changed a command.
extern const char* const COMMAND_REPAIR_REFUSAL;

}  // namespace veltra::engine
