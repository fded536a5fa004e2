// The command tool family: `exec` (one tool for every shell, foreground or background), `process`
// (managing background runs), and the older single-purpose tools kept executable by name
// (`run_command`, `run_cmd`, `run_background`, `run_wsl`, `check_background`,
// `wait_for_background`), plus `write_wsl_file` and `ask_human`.
//
// Under the `windows` profile commands go through PowerShell, CMD or WSL as the shell layer
// decides; under the `linux` profile everything runs in this machine's bash, exactly as written,
// and "WSL" means that same bash.
//
// Safety, applied before anything is spawned: interactive commands are refused with a hint;
// `exec` refuses a short list of dangerous patterns outright; a destructive command runs only when
// the user switched destructive-action confirmation off or confirmed it through the conversation's
// confirmation function (never because the call says so); values the model gives (cwd, distro,
// user, path) are passed as arguments or quoted, never spliced raw into shell text.
//
// Core loop only.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/profile.h"
#include "tools/tool_types.h"

namespace veltra::tools {

// exec, process
std::vector<AgentTool> execTools(platform::Profile profile);
// run_command, run_cmd, run_background, run_wsl, check_background, wait_for_background,
// write_wsl_file, ask_human (the command family's part of the system tools)
std::vector<AgentTool> commandSystemTools(platform::Profile profile);

// ---------------------------------------------------------------------------------------------
// Background processes.

inline constexpr std::size_t MAX_BUFFER_LINES = 200;
// Longest line kept (bytes; the end of a longer one is kept).
inline constexpr std::size_t kMaxBufferLineBytes = 64u << 10;
// Exited records are dropped this long after their start, checked every minute.
inline constexpr std::int64_t kBackgroundRecordTtlMs = 1800000;
inline constexpr std::int64_t kBackgroundCleanupIntervalMs = 60000;
// How long a background start waits before answering.
inline constexpr std::int64_t kBackgroundStartWaitMs = 1500;

// A line buffer fed with chunks: text after the last line break stays open and the next chunk
// continues it. At most MAX_BUFFER_LINES lines, oldest dropped.
struct LineBuffer {
  std::deque<std::string> lines;
  bool open = false;  // the last line has no line break yet
};
void addToRingBuffer(LineBuffer& buffer, const std::string& chunk);

struct BackgroundProcess {
  std::string id;
  std::string command;
  std::string cwd;
  std::int64_t startedAt = 0;  // epoch ms
  std::int64_t endedAt = 0;
  std::string status = "running";  // "running" or "exited"
  std::optional<int> exitCode;
  int pid = 0;
  LineBuffer outputBuffer;
  LineBuffer errorBuffer;
  std::vector<std::function<void()>> completionListeners;
  std::shared_ptr<platform::Process> process;
  bool killed = false;
  std::string logFile;  // WSL runs under the windows profile
  bool isWsl = false;
  std::string wslDistro;
};

std::map<std::string, std::shared_ptr<BackgroundProcess>>& backgroundProcesses();
// "bg_{n}", n counting from 1 for the life of the process.
std::string generateBgId();
// Starts the periodic cleanup when it is not running.
void ensureBgCleanup();
// { id, command, status, exitCode, output, stderr, runtimeMs, logFile, isWsl, wslDistro } or
// nothing.
std::optional<Json> getBackgroundProcessState(const std::string& id);
// Kills every running background process (at exit: a child must not outlive the program that
// alone can read and stop it).
void killAllBackgroundProcesses();
// Kills and forgets every record and restarts the id counter. Tests only.
void resetBackgroundProcessesForTesting();

// The user's home directory (looked up once). Tests may replace it; an empty value means unknown.
std::string homeDirectory();
void setHomeDirectoryForTesting(std::optional<std::string> home);

}  // namespace veltra::tools
