/*
 * Writes each log line to stderr under one mutex, or hands it to a test sink when one is set.
 * Quiet mode silences stderr, but a sink still receives every line.
 */
#include "base/log.h"

#include <cstdio>
#include <mutex>

namespace veltra::base {

namespace {
// The mutex and the sink are function-local statics, built on first use.
std::mutex& mu() {
  static std::mutex m;
  return m;
}
LogSink& sink() {
  static LogSink s;
  return s;
}
bool quiet = false;
}  // namespace

void logLine(LogLevel level, std::string_view line) {
  std::lock_guard lock(mu());
  // An installed sink takes the line in place of stderr, and it is called while the mutex is held.
  if (auto& s = sink()) {
    s(level, std::string(line));
    return;
  }
  if (quiet) return;
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
}

void logWarn(std::string_view line) { logLine(LogLevel::Warning, line); }
void logError(std::string_view line) { logLine(LogLevel::Error, line); }

void setLogSinkForTesting(LogSink s) {
  std::lock_guard lock(mu());
  sink() = std::move(s);
}

void setLogQuiet(bool q) { quiet = q; }

}  // namespace veltra::base
