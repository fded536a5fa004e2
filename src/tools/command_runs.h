// The run machinery behind the command tools: starting foreground and background runs (bash here,
// WSL or a Windows shell under the `windows` profile), the records of background runs, reading,
// waiting for and killing them, and the argument helpers the tools share. Only command_tools.cpp
// builds on it; the WSL runs are in command_wsl.cpp.
//
// Core loop only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.h"
#include "tools/command_tools.h"
#include "tools/output_buffers.h"
#include "tools/shell.h"

namespace veltra::tools::command_runs {

using base::Task;
using platform::Profile;

// Argument readers: the text of a string or number argument ("" otherwise); whether an argument
// is set to a true-ish value.
std::string argText(const Json& args, const char* key);
// A finite number argument.
std::optional<double> num(const Json& args, const char* key);
bool truthy(const Json& args, const char* key);
// Milliseconds as seconds, printed as JavaScript prints a number ("1.5").
std::string seconds(std::int64_t ms);
std::string lower(std::string_view s);
std::string joinNotes(const std::vector<std::string>& notes, std::string_view sep);
// Environment overrides from the model: only well-formed names reach the process.
std::map<std::string, std::string> envOverrides(const Json& args);
std::string base64Encode(std::string_view in);

// Output of a run, to the tool's streaming buffer.
StreamReceiver streamFor(const std::string& toolName, const ToolExecutionContext& ctx);
ToolResult ok(const std::string& name, Json result);
ToolResult commandFailure(const std::string& name, const std::string& error);

inline constexpr const char* kDeclined = "Action cancelled by user";
// A destructive command runs only when the user confirms it: throws base::Error(kDeclined) when
// they decline, and ShellError(Destructive) when there is nobody to ask.
Task<void> requireApproval(bool destructive, std::string command, std::string toolName, Json args,
                           ToolExecutionContext ctx);
std::string buildMissingCwdError(Profile p);

// Background records.
struct BackgroundSpawn {
  std::vector<std::string> argv;
  std::string cwd;
  std::map<std::string, std::string> env;
  std::string command;  // as recorded
  std::string recordCwd;
  bool isWsl = false;
  std::string distro;
  std::string logFile;
};
// Starts a background run and records it. Output goes to the record's buffers and to the tool's
// streaming buffer.
std::shared_ptr<BackgroundProcess> startBackground(const std::string& id, BackgroundSpawn spec,
                                                   StreamReceiver stream);
std::int64_t runtimeMs(const BackgroundProcess& r);
std::string secondsText(std::int64_t ms);
void killRecord(BackgroundProcess& r);
// Waits until the run wrote something (when `untilOutput`), exited, or the start wait passed. When
// the call is stopped first, nobody ever learns the run's id: it is killed and the abort rethrown.
Task<void> settleStart(std::shared_ptr<BackgroundProcess> rec, bool untilOutput,
                       base::SignalPtr signal);
std::string defaultLabel(const std::string& command);
bool isFiniteTask(const std::string& command, bool wsl);
Json previewFields(BackgroundProcess& r, Json out);

// WSL (windows profile) and direct bash (linux profile) runs.
enum class Caller { Exec, RunWsl };

struct WslPlan {
  std::string command;  // after sudo / apt / cd handling
  std::string user;
  std::vector<std::string> notes;
  std::string distro;
  std::string cwd;
};

std::vector<std::string> wslArgv(const WslPlan& p, const std::string& script);
// A foreground WSL run (windows) or direct bash run (linux). Throws base::Error with the tool's
// texts on refusal and failure.
Task<Json> runWslForeground(std::string toolName, std::string command, Json args, std::string cwd,
                            Caller caller, ToolExecutionContext ctx, Profile profile);
// Starts a background WSL run (windows) or bash run (linux).
Task<std::shared_ptr<BackgroundProcess>> startWslBackground(
    std::string toolName, std::string command, Json args, std::string cwd, Caller caller,
    ToolExecutionContext ctx, Profile profile, std::vector<std::string>* notes);
// A background PowerShell run (windows) or bash run (linux): no rewriting.
Task<std::shared_ptr<BackgroundProcess>> startShellBackground(
    std::string toolName, std::string command, Json args, std::string cwd,
    std::map<std::string, std::string> env, ToolExecutionContext ctx, Profile profile);

// Reading, waiting, killing.
std::string activeList(bool forProcessTool);
std::shared_ptr<BackgroundProcess> findRecord(const std::string& id);
std::size_t linesArg(const Json& args);
Task<Json> checkResult(std::shared_ptr<BackgroundProcess> r, std::size_t lines);
// Waits for the run to end, `timeoutSec` to pass or the signal to abort (throws).
Task<Json> waitResult(std::shared_ptr<BackgroundProcess> r, double timeoutSec, bool processTool,
                      base::SignalPtr signal);
double waitTimeoutSec(const Json& args);

// Shell-layer runs (PowerShell / CMD under windows, bash under linux).
struct ShellRunOutcome {
  ShellResult result;
  std::optional<std::string> error;  // the refusal or failure text (before tool hints)
  std::optional<ShellError::Kind> kind;
};

Task<ShellRunOutcome> runThroughShell(std::string toolName, std::string command, std::string shell,
                                      Json args, std::string cwd,
                                      std::map<std::string, std::string> env,
                                      ToolExecutionContext ctx, Profile profile);

}  // namespace veltra::tools::command_runs
