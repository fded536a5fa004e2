// Helpers of the command tools that need no process: refusals (interactive commands, outright
// dangerous patterns), time limits inferred from the command, and output truncation.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/profile.h"

namespace veltra::tools {

// The hint for a command that would open an interactive session (shells, REPLs, login flows), or
// nothing. Texts that name the platform follow `profile`.
std::optional<std::string> detectInteractiveCommand(
    std::string_view command, platform::Profile profile = platform::activeProfile());

// Labels of the patterns `exec` refuses outright: the Windows regexes, or their POSIX reading.
std::vector<std::string> dangerousCommandLabels(std::string_view command,
                                                platform::Profile profile);

// The time limit for a command: `seconds` when given and non-zero (times 1000), else inferred
// from the command (package installs, builds, downloads), else 30,000 ms.
std::int64_t getSmartTimeoutMs(std::string_view command,
                               std::optional<double> seconds = std::nullopt);

// Keeps a text within `limit` characters (UTF-16 units): the first 60 % and the last 40 % around
// a marker naming the hidden count.
std::string truncateShellOutput(std::string_view text, std::size_t limit = 10000,
                                std::string_view label = "stdout");

}  // namespace veltra::tools
