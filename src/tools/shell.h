// The shell layer beneath the command tools: classifies a command (CMD or PowerShell), rewrites
// common Unix and legacy CMD commands for PowerShell, refuses destructive commands unless the run
// is confirmed, runs the command with a time limit and cancellation, streams its output and
// cleans progress-bar and terminal noise from it.
//
// The Windows rules are plain functions that run anywhere. Which rules a run follows is the
// platform profile's choice: under the `windows` profile commands are rewritten and run through
// PowerShell or cmd; under the `linux` profile they run in bash exactly as written, and the
// destructive check reads them as POSIX shell text.
//
// The classification functions are pure and may be called from any thread (the detection cache
// is locked). `WindowsShell` runs on the core loop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/runtime.h"
#include "platform/process.h"
#include "platform/profile.h"

namespace veltra::tools {

// ---------------------------------------------------------------------------------------------
// Classification (Windows rules).

// "cmd" or "powershell". Cached per command text (500 entries, oldest dropped first).
std::string detectShell(std::string_view command);
bool hasCmdContextPatterns(std::string_view command);
bool isCmdCommand(std::string_view command);
// True for a word in the list of programs that belong to CMD (ipconfig, tasklist, sort, more ...).
bool isCmdProgram(std::string_view word);
// False when a CMD context pattern matches; otherwise true when any PowerShell pattern does.
bool isPowerShellCommand(std::string_view command);
bool containsPowerShellAnywhere(std::string_view command);
// The Windows destructive patterns (deletion, disk, registry, service, shutdown, process kill).
bool isDestructiveCommand(std::string_view command);
// The destructive check of `profile`: the Windows patterns, or the POSIX reading of
// posix_command.h for `linux`.
bool isDestructiveCommandFor(platform::Profile profile, std::string_view command);

// Rewrites a Unix or legacy CMD command into PowerShell; unchanged when no rewrite applies.
std::string autoCorrectUnixCommand(std::string_view command);

// Turns "a && b" into PowerShell 5 form that still runs b only when a succeeded
// ("a; if ($?) { b }"); quotes are respected, and commands holding "bash -c" are left alone.
std::string rewriteAndAndForPowerShell(std::string_view command);

// Removes NULs, terminal escapes, carriage-return overwrites, progress bars, spinners and
// package-manager chatter; collapses blank runs; trims.
std::string cleanCommandOutput(std::string_view output);

// ---------------------------------------------------------------------------------------------
// Command lines.

inline constexpr const char* PS_UTF8_PREFIX = "[Console]::OutputEncoding = [Text.Encoding]::UTF8; ";

// powershell -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command {script}
std::vector<std::string> powershellArgv(const std::string& script);
// The argv that runs `command` in `shell` ("powershell" or "cmd") under the windows profile:
// PowerShell gets the UTF-8 prefix (and the && rewrite); CMD runs as cmd /C, or through PowerShell
// as cmd /S /C '...' when the command holds a double quote.
std::vector<std::string> windowsShellArgv(const std::string& command, const std::string& shell);
// bash -c {command}
std::vector<std::string> bashArgv(const std::string& command);

// Quoting for splicing a value into shell text.
// bash single quotes: 'it'\''s'
std::string bashQuote(std::string_view value);
// PowerShell single quotes: 'it''s'
std::string powershellQuote(std::string_view value);
// Escapes text for a PowerShell double-quoted string (` doubled, $ and " preceded by `).
std::string escapeForPowerShellDoubleQuotes(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Running.

// Output kept per stream of a foreground run (head and tail); the tools show at most 10,000
// characters of it anyway.
inline constexpr std::size_t kShellCaptureBytes = 4u << 20;

struct ShellOptions {
  // "auto", "powershell" or "cmd" (ignored under the linux profile: bash runs everything).
  std::string shell = "auto";
  std::int64_t timeoutMs = 30000;
  std::string cwd;
  std::map<std::string, std::string> env;
  bool confirmDestructive = false;
  base::SignalPtr signal;
  std::function<void(const std::string& chunk, platform::OutputStream)> onOutput;
};

struct ShellResult {
  std::string stdoutText;  // cleaned
  std::string stderrText;  // cleaned
  int exitCode = 1;        // the process's code; 1 when it reported none
  std::string shell;       // "powershell", "cmd" or "bash"
  bool autoDetected = false;
  std::int64_t executionTime = 0;
  bool autoCorrected = false;
  std::string originalCommand;
  int pid = 0;
};

// A refused or failed run. `kind` tells the command tools which hint to add.
class ShellError : public base::Error {
 public:
  enum class Kind { Destructive, Timeout, Aborted, Spawn, Other };
  ShellError(Kind kind, const std::string& message, std::exception_ptr reason = nullptr)
      : base::Error(message, kind == Kind::Aborted ? "AbortError" : "Error"),
        kind_(kind),
        reason_(std::move(reason)) {}
  Kind kind() const { return kind_; }
  // For Aborted: the signal's reason.
  std::exception_ptr reason() const { return reason_; }

 private:
  Kind kind_;
  std::exception_ptr reason_;
};

// The shell runner. Follows the profile given at construction.
class WindowsShell {
 public:
  explicit WindowsShell(ShellOptions defaults = {},
                        platform::Profile profile = platform::activeProfile());

  platform::Profile profile() const { return profile_; }

  // Runs with streaming, time limit and cancellation. Throws ShellError: Destructive (checked on
  // the rewritten text), Aborted (signal, before or during the run; the process group is killed),
  // Timeout (killed), Spawn. A non-zero exit is not a failure. Core loop.
  base::Task<ShellResult> executeWithStreaming(std::string command, ShellOptions options);
  // The same without streaming; other failures of the run read "Shell execution failed: {error}".
  base::Task<ShellResult> execute(std::string command, ShellOptions options);
  // The rewrite this shell applies (none under the linux profile).
  std::string autoCorrectUnixCommand(std::string_view command) const;

 private:
  ShellOptions defaults_;
  platform::Profile profile_;
};

// The shared instance (created on first use, for the active profile).
WindowsShell& getWindowsShell();
std::unique_ptr<WindowsShell> createWindowsShell(ShellOptions defaults = {});

// "This command appears to be destructive: \"{command}\". Set confirmDestructive: true to proceed,
// or ask the user first."
std::string destructiveCommandMessage(const std::string& command);

}  // namespace veltra::tools
