// Argument validation and correction before a tool call runs: misspelt keys are renamed, values
// coerced to the declared types, and the tools models get wrong most (write_file, edit_file,
// run_command, run_cmd, run_wsl) get their own checks. Errors go back to the model as one text.
// Never throws. Core loop (it reads the registry).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/profile.h"
#include "tools/tool_types.h"

namespace veltra::tools {

class ToolRegistry;

struct ValidationResult {
  bool valid = true;
  std::vector<ValidationIssue> errors;
  std::vector<ValidationIssue> warnings;
  std::vector<std::string> suggestions;
  // The arguments to run with instead of the model's (set when anything was renamed, coerced or
  // corrected).
  std::optional<Json> correctedArgs;
};

// Alias key to canonical key (applied unless the tool declares the alias itself).
extern const std::map<std::string, std::string> KEY_ALIASES;

struct UnixCommandInfo {
  std::string windows;
  std::string description;
};
// First word of a Unix command to its Windows equivalent.
extern const std::map<std::string, UnixCommandInfo> UNIX_COMMAND_TABLE;

// Unknown names (MCP tools included) pass unchanged. Texts that name the platform follow the
// registry's profile.
ValidationResult validateToolArguments(ToolRegistry& registry, const std::string& name,
                                       const Json& args);
// The same against the process-wide registry.
ValidationResult validateToolArguments(const std::string& name, const Json& args);

// "TOOL ARGUMENT VALIDATION FAILED:" with one "❌" line per error; "" for a valid result.
std::string formatValidationError(const ValidationResult& result);

// For a Unix first word under the windows profile: "Command \"{word}\" is not available on
// Windows. Use: {windows}"; nothing otherwise (and always nothing under the linux profile).
std::optional<std::string> getWindowsCommandSuggestion(
    std::string_view command, platform::Profile profile = platform::activeProfile());

}  // namespace veltra::tools
