// Diagnostic lines: "[Tag] message" on stderr, two levels. Secrets are never passed here.
// Thread-safe. Tests can capture lines with setLogSinkForTesting.
#pragma once
#include <functional>
#include <string>
#include <string_view>

namespace veltra::base {

enum class LogLevel { Warning, Error };

void logWarn(std::string_view line);
void logError(std::string_view line);
void logLine(LogLevel level, std::string_view line);

using LogSink = std::function<void(LogLevel, const std::string&)>;
// Replaces stderr output with `sink` (nullptr restores stderr).
void setLogSinkForTesting(LogSink sink);
// Silences stderr output (the command line's --quiet); a test sink still receives lines.
void setLogQuiet(bool quiet);

}  // namespace veltra::base
