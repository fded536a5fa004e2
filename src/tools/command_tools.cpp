/*
 * Turns the model's command tool calls into runs, and the runs into tool results, on top of the
 * run machinery in command_runs. Each tool body checks its arguments and refuses commands that
 * cannot run headless. It then takes one of three routes: a WSL or bash run, a shell-layer run
 * through runThroughShell, or a background start. A background start returns an id, and later
 * calls use that id to poll, wait for or kill the run through the shared background records.
 * Failures come back as commandFailure texts, with hints for the model chosen by failure kind, and
 * successes come back as JSON wrapped by ok. The two exported functions at the end build the tool
 * declarations for one profile and capture it, so every call runs under the same Windows or Linux
 * rules.
 */
#include "tools/command_tools.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/regex.h"
#include "base/text.h"
#include "tools/command_runs.h"
#include "tools/exec_support.h"
#include "tools/posix_command.h"
#include "tools/shell.h"

namespace veltra::tools {

using base::Regex;
using base::Task;
using platform::Profile;

namespace {

using command_runs::argText;
using command_runs::truthy;
using command_runs::lower;
using command_runs::joinNotes;
using command_runs::envOverrides;
using command_runs::base64Encode;
using command_runs::ok;
using command_runs::commandFailure;
using command_runs::kDeclined;
using command_runs::buildMissingCwdError;
using command_runs::runtimeMs;
using command_runs::secondsText;
using command_runs::killRecord;
using command_runs::settleStart;
using command_runs::defaultLabel;
using command_runs::isFiniteTask;
using command_runs::previewFields;
using command_runs::Caller;
using command_runs::WslPlan;
using command_runs::wslArgv;
using command_runs::runWslForeground;
using command_runs::startWslBackground;
using command_runs::startShellBackground;
using command_runs::activeList;
using command_runs::findRecord;
using command_runs::linesArg;
using command_runs::checkResult;
using command_runs::waitResult;
using command_runs::waitTimeoutSec;
using command_runs::ShellRunOutcome;
using command_runs::runThroughShell;

// ---------------------------------------------------------------------------------------------
// exec.

std::string execFailure(const std::string& error, std::optional<ShellError::Kind> kind) {
  // Picks at most one hint, from the failure kind first and only then from the text. A timeout
  // points to background runs, a destructive refusal points to ask_human, and a message containing
  // "not available" or "not installed" suggests another shell. With no matching kind and no
  // matching words, the error comes back unchanged.
  std::string text = error;
  if (kind == ShellError::Kind::Timeout)
    text +=
        " — Re-run with background: true for long-running commands, then use the process tool to "
        "check output.";
  else if (kind == ShellError::Kind::Destructive)
    text +=
        " — Use ask_human to get user approval first, or the user can disable this check in "
        "Settings > Security.";
  else if (base::contains(error, "not available") || base::contains(error, "not installed"))
    text +=
        " — The required shell or program may not be installed. Try a different shell or command.";
  return text;
}

// Handles one exec call in this order: check the command, settle the working folder, block
// dangerous and interactive commands, then route the run. Background starts and foreground WSL
// runs report failure by throwing. The shell layer reports failure in ShellRunOutcome instead,
// which is why only the first two sit inside the try below.
Task<ToolResult> execTool(Json args, ToolExecutionContext ctx, Profile profile) {
  const std::string name = "exec";
  bool windows = profile == Profile::Windows;
  auto command = argText(args, "command");
  if (base::isBlank(command)) co_return commandFailure(name, "Missing required parameter: command");
  auto cwd = argText(args, "cwd");
  bool cwdGiven = !cwd.empty();
  // Only on Windows, and only when no cwd was passed, a leading cd is lifted into the working
  // folder. For example, `cd /d "C:\proj" && npm run build` becomes cwd C:\proj and command `npm
  // run build`. The capture stops at quotes, & and ;. Cutting at position plus length also drops
  // the separator and the spaces after it.
  if (windows && cwd.empty()) {
    static const Regex leadingCd(R"(^\s*cd\s+(?:\/[dD]\s+)?["']?([^"'&;]+?)["']?\s*(?:&&|;)\s*)",
                                 "i");
    if (auto m = leadingCd.exec(command)) {
      cwd = base::jsTrim(m->group(1));
      command = command.substr(m->position + m->length);
      cwdGiven = true;
    }
  }
  // explicitCwd keeps only what the model passed or the cd supplied, before the home default fills
  // cwd. The WSL routing below needs to tell those two cases apart.
  std::string explicitCwd = cwd;
  if (cwd.empty()) cwd = homeDirectory();
  static const Regex build(
      R"(\b(npm\s+run\s+(?:build|dev|start)|npx\s+next|npx\s+(?:vite|turbo)|yarn\s+(?:build|dev)|pnpm\s+(?:build|dev)|npm\s+install|npm\s+i\b|pip\s+install|cargo\s+build)\b)",
      "i");
  // cwd is empty here only when homeDirectory() also returned nothing. In that case build and
  // install commands such as npm install or cargo build are refused with the profile's
  // missing-folder text, so they never start without a folder.
  if (cwd.empty() && build.test(command)) co_return commandFailure(name, buildMissingCwdError(profile));
  // Dangerous patterns are refused outright, with no approval path, and before the interactive
  // check. Every matching label is listed, joined by commas.
  auto labels = dangerousCommandLabels(command, profile);
  if (!labels.empty())
    co_return commandFailure(
        name,
        "DANGEROUS_COMMAND_BLOCKED: " + joinNotes(labels, ", ") +
            ". This command matches a dangerous pattern and was blocked for safety. If this is "
            "intentional, the user can run it manually.");
  if (auto hint = detectInteractiveCommand(command, profile))
    co_return commandFailure(
        name,
        "INTERACTIVE_COMMAND_BLOCKED: " + *hint +
            ". Interactive commands (shells, REPLs, auth flows) cannot run headless. Use ask_human "
            "to "
            "request the user run it manually, or find a non-interactive alternative (e.g. --yes, "
            "--non-interactive flags).");

  // On Windows with no shell argument, detectShell picks the shell, and an explicit "bash" counts
  // as WSL. On Linux an omitted shell gives "bash", but wsl stays false because shellArg is empty,
  // so the command goes to the shell layer. An explicit "bash" or "wsl" on Linux instead goes
  // through runWslForeground, which also runs bash there.
  auto shellArg = lower(argText(args, "shell"));
  std::string shell = !shellArg.empty() ? shellArg : (windows ? detectShell(command) : "bash");
  bool wsl = shell == "wsl" || (shell == "bash" && (windows || !shellArg.empty()));
  bool background = truthy(args, "background");
  auto env = envOverrides(args);
  // A WSL run takes only a working folder the model named: the Windows home is no Linux path.
  std::string wslCwd = windows ? (cwdGiven ? explicitCwd : std::string()) : cwd;

  // Falling out of this try without a return means neither background nor wsl was set, so the
  // command continues to the foreground shell-layer run below.
  try {
    if (background) {
      std::shared_ptr<BackgroundProcess> rec;
      std::vector<std::string> notes;
      // wslRun is true only on Windows. On Linux a wsl-routed start is a bash run, so it is
      // reported with shell "bash" and no distro.
      bool wslRun = windows && wsl;
      if (wsl) {
        rec = co_await startWslBackground(name, command, args, wslCwd, Caller::Exec, ctx, profile,
                                          &notes);
      } else {
        // Environment overrides reach only this start and the foreground shell run below. The WSL
        // starts get the raw args and no env map from here.
        rec = co_await startShellBackground(name, command, args, cwd, env, ctx, profile);
      }
      // untilOutput is true for exec, so the call returns once the run prints something, exits, or
      // the start wait passes. If the call is stopped during that wait, the run is killed and the
      // abort rethrown, and the AbortError handler below turns it into a failure.
      co_await settleStart(rec, true, ctx.signal);
      auto label = argText(args, "label");
      Json j = Json::object();
      j["id"] = rec->id;
      j["pid"] = rec->pid;
      j["label"] = label.empty() ? defaultLabel(command) : label;
      j["status"] = rec->status;
      j["shell"] = windows ? (wslRun ? "wsl" : "powershell") : "bash";
      if (wslRun) j["distro"] = rec->wslDistro;
      // exitCode is written only once the run has exited. run_background, by contrast, always
      // writes the field and sets it to null while the run is still going.
      if (rec->exitCode) j["exitCode"] = *rec->exitCode;
      j = previewFields(*rec, j);
      if (!notes.empty()) j["note"] = joinNotes(notes, " | ");
      // The hint follows the run's state. An immediate exit reports its code, or 1 when none was
      // recorded. A finite task such as a build points to process wait. Anything else is treated
      // as a server or watcher and points to poll.
      if (rec->status == "exited")
        j["hint"] = "Exited immediately (code " + std::to_string(rec->exitCode.value_or(1)) + ").";
      else if (isFiniteTask(command, wslRun))
        j["hint"] = "Running in background (" + rec->id +
                    "). Use process({\"action\":\"wait\",\"id\":\"" + rec->id +
                    "\"}) to get result.";
      else
        j["hint"] = "Server/watcher running (" + rec->id +
                    "). Use process({\"action\":\"poll\",\"id\":\"" + rec->id +
                    "\"}) to check output.";
      co_return ok(name, j);
    }
    if (wsl) {
      auto result =
          co_await runWslForeground(name, command, args, wslCwd, Caller::Exec, ctx, profile);
      co_return ok(name, result);
    }
  } catch (const ShellError& e) {
    // ShellError carries a kind, so its hint is chosen by kind. An abort's text goes back bare,
    // with no hint at all. Any other exception still gets the text-based hint for missing shells
    // or programs.
    co_return commandFailure(name, execFailure(e.what(), e.kind()));
  } catch (const base::AbortError& e) {
    co_return commandFailure(name, e.what());
  } catch (const std::exception& e) {
    co_return commandFailure(name, execFailure(e.what(), std::nullopt));
  }

  // Any shell other than cmd is passed to the shell layer as powershell, and that includes bash on
  // Linux, where runThroughShell runs bash anyway.
  std::string shellName = shell == "cmd" ? "cmd" : "powershell";
  auto run = co_await runThroughShell(name, command, shellName, args, cwd, env, ctx, profile);
  // A user's refusal (kDeclined) is returned word for word, with no hint appended. Every other
  // error gets execFailure's hints, chosen by its kind.
  if (run.error)
    co_return commandFailure(name, *run.error == kDeclined ? *run.error : execFailure(*run.error, run.kind));
  auto& r = run.result;
  std::vector<std::string> notes;
  if (windows) {
    auto errLower = lower(r.stderrText);
    if (r.autoCorrected)
      notes.push_back("Auto-corrected: \"" + r.originalCommand + "\" → PowerShell equivalent");
    // hasBlank is true for any command containing a space, which covers most commands with
    // arguments. On its own it proves nothing, so it only gates the quoting hints together with
    // the matching error text.
    bool hasBlank = command.find(' ') != std::string::npos;
    if (r.shell == "powershell") {
      static const std::set<std::string> cmdWords = {"dir", "type", "copy", "move",
                                                     "del", "rd",   "tree", "findstr"};
      auto trimmed = base::jsTrim(command);
      // The first word is lowercased and matched against CMD built-ins. For example, `DIR /s /b`
      // gives "dir"; a nonzero exit plus PowerShell's positional-parameter error then yields the
      // hint to use shell:"cmd". A command with no space or tab is taken whole, because
      // find_first_of returns npos.
      auto first = lower(trimmed.substr(0, trimmed.find_first_of(" \t")));
      if (r.exitCode != 0 &&
          (base::contains(errLower, "a positional parameter cannot be found") ||
           base::contains(errLower, "is not recognized as the name of a cmdlet")) &&
          cmdWords.count(first))
        notes.push_back("HINT: \"" + first +
                        "\" with CMD-style flags ran in PowerShell. Use shell:\"cmd\" or use the "
                        "PowerShell equivalent.");
      // The spaces hint is added only when the command contains no quote of either kind. The CMD
      // branch below looks for double quotes only.
      if ((base::contains(errLower, "cannot find path") ||
           base::contains(errLower, "second path fragment must not be")) &&
          hasBlank && command.find_first_of("\"'") == std::string::npos)
        notes.push_back("HINT: Path may contain spaces. Quote it: \"C:\\Users\\Name\\My Folder\"");
    } else if ((base::contains(errLower, "the system cannot find the path") ||
                base::contains(
                    errLower,
                    "the filename, directory name, or volume label syntax is incorrect")) &&
               hasBlank && command.find('"') == std::string::npos) {
      notes.push_back(
          "HINT: Path may contain spaces. Quote it: dir \"C:\\Users\\Name\\My Folder\" /s /b");
    }
  }
  Json j = Json::object();
  // stdout is cut at 10000 characters and stderr at 3000. stderr is left out when empty, whereas
  // run_command and run_cmd always include it.
  j["stdout"] = truncateShellOutput(r.stdoutText, 10000, "stdout");
  if (!r.stderrText.empty()) j["stderr"] = truncateShellOutput(r.stderrText, 3000, "stderr");
  j["code"] = r.exitCode;
  j["shell"] = r.shell;
  if (!notes.empty()) j["note"] = joinNotes(notes, " | ");
  co_return ok(name, j);
}

// ---------------------------------------------------------------------------------------------
// process, check_background, wait_for_background.

Task<ToolResult> processTool(Json args, ToolExecutionContext ctx) {
  // Serves the process tool. list needs no id, while poll, log, wait and kill each need one. poll
  // and log do the same read: both go to checkResult with the lines argument.
  const std::string name = "process";
  auto action = lower(argText(args, "action"));
  auto id = argText(args, "id");
  if (action == "list") {
    Json list = Json::array();
    // Lists every record in backgroundProcesses(), whether running or exited. Uptime comes from
    // runtimeMs and is printed as seconds, and the count field is the number of entries.
    for (auto& [pid, r] : backgroundProcesses()) {
      Json p = Json::object();
      p["id"] = r->id;
      p["command"] = r->command;
      p["status"] = r->status;
      p["pid"] = r->pid;
      if (r->exitCode) p["exitCode"] = *r->exitCode;
      p["uptime"] = secondsText(runtimeMs(*r));
      list.push_back(p);
    }
    co_return ok(name, Json{{"count", list.size()}, {"processes", list}});
  }
  // An unknown action is refused before the id check, so a call that gets both wrong sees only the
  // action error. The action is echoed lowercased.
  if (action != "poll" && action != "log" && action != "wait" && action != "kill")
    co_return commandFailure(name, "Unknown action \"" + action + "\". Use: list, poll, wait, kill, log");
  if (id.empty())
    co_return commandFailure(name,
                   "id is required for " +
                       std::string(action == "poll" || action == "log" ? "poll/log" : action) +
                       " action");
  // An unknown id gets the list of active runs, worded for the process tool, so the model can pick
  // a valid id on the next call.
  auto rec = findRecord(id);
  if (!rec) co_return commandFailure(name, "No background process \"" + id + "\". " + activeList(true));
  if (action == "kill") {
    // The reply's status is read right after killRecord returns, and killed is always true.
    killRecord(*rec);
    co_return ok(name, Json{{"id", rec->id}, {"status", rec->status}, {"killed", true}});
  }
  Json result;
  // wait passes true for processTool, telling waitResult the call came through the process tool.
  // waitTimeoutSec reads the timeout argument.
  if (action == "wait")
    result = co_await waitResult(rec, waitTimeoutSec(args), true, ctx.signal);
  else
    result = co_await checkResult(rec, linesArg(args));
  co_return ok(name, result);
}

// Unlike process, kill here is a flag on a read. The run is killed first, and the same call then
// returns its status and recent output from checkResult.
Task<ToolResult> checkBackgroundTool(Json args, ToolExecutionContext ctx) {
  const std::string name = "check_background";
  auto id = argText(args, "id");
  auto rec = findRecord(id);
  if (!rec)
    co_return commandFailure(name, "No background process with id \"" + id + "\". " + activeList(false));
  if (truthy(args, "kill")) killRecord(*rec);
  auto result = co_await checkResult(rec, linesArg(args));
  co_return ok(name, result);
}

// Performs the same wait as process action=wait, but flagged as not coming from the process tool.
// An unknown id lists runs with activeList(false).
Task<ToolResult> waitForBackgroundTool(Json args, ToolExecutionContext ctx) {
  const std::string name = "wait_for_background";
  auto id = argText(args, "id");
  auto rec = findRecord(id);
  if (!rec)
    co_return commandFailure(name, "No background process with id \"" + id + "\". " + activeList(false));
  auto result = co_await waitResult(rec, waitTimeoutSec(args), false, ctx.signal);
  co_return ok(name, result);
}

// ---------------------------------------------------------------------------------------------
// run_command, run_cmd, run_background, run_wsl.

Task<ToolResult> runShellTool(std::string name, Json args, ToolExecutionContext ctx,
                              Profile profile) {
  // Backs run_command (PowerShell on Windows) and run_cmd (CMD on Windows); the tool name picks
  // the shell. On Linux both go to the shell layer. Unlike exec, a missing cwd always becomes the
  // home folder, a leading cd is not lifted out, and no env overrides are passed.
  bool windows = profile == Profile::Windows;
  bool ps = name == "run_command";
  auto command = argText(args, "command");
  if (base::isBlank(command)) co_return commandFailure(name, "Missing required parameter: command");
  auto cwd = argText(args, "cwd");
  if (cwd.empty()) cwd = homeDirectory();
  // The advice about non-interactive flags is appended only for run_command.
  if (auto hint = detectInteractiveCommand(command, profile))
    co_return commandFailure(
        name, "INTERACTIVE_COMMAND_BLOCKED: " + *hint +
                  ". Use ask_human to request the user run it manually, or find a non-interactive "
                  "alternative" +
                  (ps ? " (e.g. --yes, --non-interactive flags)" : "") + ".");
  // confirmDestructive is the model's word, not the user's: the check below asks the user.
  std::string shellName = ps ? "powershell" : "cmd";
  // The map is empty because these tools declare no env parameter, so no overrides reach the
  // process.
  std::map<std::string, std::string> noEnv;
  auto run = co_await runThroughShell(name, command, shellName, args, cwd, noEnv, ctx, profile);
  if (run.error) {
    std::string text = *run.error;
    // A timeout points to exec with background:true, not to run_background. An error of any other
    // kind keeps its text with no suffix.
    if (run.kind == ShellError::Kind::Timeout)
      text +=
          " — Re-run with exec({ command: \"...\", background: true }) for long-running commands.";
    else if (run.kind == ShellError::Kind::Destructive)
      text += " — Use ask_human to get user approval, or add confirmDestructive: true.";
    co_return commandFailure(name, text);
  }
  auto& r = run.result;
  std::vector<std::string> notes;
  if (windows && ps) {
    if (r.autoCorrected)
      notes.push_back("Auto-corrected Unix command: \"" + r.originalCommand + "\" → executed via " +
                      r.shell + ".");
    // Leading spaces are trimmed first, so "  wsl ls" still gets the run_wsl tip. A bare "wsl"
    // with no following space does not.
    if (base::startsWith(base::jsTrimStart(command), "wsl "))
      notes.push_back(
          "TIP: Use run_wsl {\"command\":\"...\"} instead of run_command {\"command\":\"wsl "
          "...\"}. run_wsl "
          "auto-handles sudo elevation, DEBIAN_FRONTEND, line-buffered streaming, distro "
          "selection, and smart error "
          "recovery. \"wsl\" via run_command bypasses all of this.");
  }
  // The mismatch note is added only when run_cmd fails on Windows, its stderr says the name was
  // not recognized, and the command contains PowerShell syntax anywhere.
  if (windows && !ps && r.exitCode != 0) {
    auto e = lower(r.stderrText);
    if ((base::contains(e, "not recognized") || base::contains(e, "is not a recognized")) &&
        containsPowerShellAnywhere(command))
      notes.push_back(
          "Shell mismatch: PowerShell cmdlets detected but run_cmd uses CMD. Use run_command "
          "instead.");
  }
  // stderr is always present here, even when empty, and executionTime comes from the shell layer's
  // result. Notes are joined with a space, and autoCorrected is reported only when there are
  // notes.
  Json j = Json::object();
  j["stdout"] = truncateShellOutput(r.stdoutText, 10000, "stdout");
  j["stderr"] = truncateShellOutput(r.stderrText, 3000, "stderr");
  j["code"] = r.exitCode;
  j["shell"] = r.shell;
  j["executionTime"] = r.executionTime;
  if (!notes.empty()) {
    j["note"] = joinNotes(notes, " ");
    j["autoCorrected"] = r.autoCorrected;
  }
  co_return ok(name, j);
}

Task<ToolResult> runBackgroundTool(Json args, ToolExecutionContext ctx, Profile profile) {
  // Starts a run through the shell layer's background path, which does no rewriting. cwd is passed
  // exactly as given, even when empty, rather than defaulted to the home folder as run_command
  // does.
  const std::string name = "run_background";
  auto command = argText(args, "command");
  if (base::isBlank(command)) co_return commandFailure(name, "Missing required parameter: command");
  auto cwd = argText(args, "cwd");
  std::shared_ptr<BackgroundProcess> rec;
  try {
    std::map<std::string, std::string> noEnv;
    rec = co_await startShellBackground(name, command, args, cwd, noEnv, ctx, profile);
    // untilOutput is false, so the start waits for exit or for the start wait to end, not for
    // first output. A quick command can therefore already report exited with its code.
    co_await settleStart(rec, false, ctx.signal);
  } catch (const std::exception& e) {
    // Every start failure, aborts included, becomes a failure carrying the exception's text. Only
    // a destructive refusal gets a hint, found with dynamic_cast because e is caught as
    // std::exception.
    std::string text = e.what();
    if (dynamic_cast<const ShellError*>(&e) &&
        static_cast<const ShellError&>(e).kind() == ShellError::Kind::Destructive)
      text +=
          " — Use ask_human to get user approval first, or the user can disable this check in "
          "Settings > Security.";
    co_return commandFailure(name, text);
  }
  auto label = argText(args, "label");
  Json j = Json::object();
  j["id"] = rec->id;
  j["pid"] = rec->pid;
  j["label"] = label.empty() ? defaultLabel(command) : label;
  j["status"] = rec->status;
  // exitCode is always present in the reply, and is null while the run has not exited.
  j["exitCode"] = rec->exitCode ? Json(*rec->exitCode) : Json(nullptr);
  j = previewFields(*rec, j);
  // isFiniteTask is asked with wsl false, because this start never goes through WSL. The hints
  // point to wait_for_background and check_background rather than to process.
  if (rec->status == "exited")
    j["hint"] =
        "Process exited immediately with code " + std::to_string(rec->exitCode.value_or(1)) + ".";
  else if (isFiniteTask(command, false))
    j["hint"] = "Process running. Call wait_for_background({ id: \"" + rec->id +
                "\" }) to block until it finishes and get full output — no need to poll.";
  else
    j["hint"] = "Server/watcher running. Use check_background({ id: \"" + rec->id +
                "\" }) to see output, or kill: true to stop it.";
  co_return ok(name, j);
}

Task<ToolResult> runWslTool(Json args, ToolExecutionContext ctx, Profile profile) {
  // Backs run_wsl: a WSL run on Windows and a direct bash run on Linux, both through command_runs
  // with Caller::RunWsl. cwd is passed as given, with no home default, even on Linux, where exec
  // would have filled one in.
  const std::string name = "run_wsl";
  bool windows = profile == Profile::Windows;
  auto command = argText(args, "command");
  if (base::isBlank(command)) co_return commandFailure(name, "Missing required parameter: command");
  // This interactive refusal carries only the detector's hint, without the advice the other tools
  // append.
  if (auto hint = detectInteractiveCommand(command, profile))
    co_return commandFailure(name, "INTERACTIVE_COMMAND_BLOCKED: " + *hint);
  auto cwd = argText(args, "cwd");
  try {
    if (truthy(args, "background")) {
      std::vector<std::string> notes;
      auto rec = co_await startWslBackground(name, command, args, cwd, Caller::RunWsl, ctx, profile,
                                             &notes);
      co_await settleStart(rec, false, ctx.signal);
      Json j = Json::object();
      j["id"] = rec->id;
      // id and backgroundId hold the same value, so the id is found under either key.
      j["backgroundId"] = rec->id;
      j["pid"] = rec->pid;
      j["status"] = rec->status;
      // The distro is reported only on Windows, because the Linux run has no distro.
      if (windows) j["distro"] = rec->wslDistro;
      j = previewFields(*rec, j);
      if (!notes.empty()) j["note"] = joinNotes(notes, " | ");
      if (rec->status == "exited")
        j["hint"] = "WSL command exited immediately (code " +
                    std::to_string(rec->exitCode.value_or(1)) + "). Check error output.";
      else if (isFiniteTask(command, true))
        j["hint"] = "WSL command running in background (" + rec->id +
                    "). Call wait_for_background({ id: \"" + rec->id +
                    "\" }) to block until done — no polling needed.";
      else
        j["hint"] = "WSL server/watcher running (" + rec->id +
                    "). Use check_background to see output or kill it.";
      co_return ok(name, j);
    }
    // The foreground result JSON from runWslForeground is returned as is, with no notes or hints
    // added here.
    auto result = co_await runWslForeground(name, command, args, cwd, Caller::RunWsl, ctx, profile);
    co_return ok(name, result);
  } catch (const std::exception& e) {
    // All exceptions end here, aborts included. As in run_background, only a destructive
    // ShellError gains the approval hint.
    std::string text = e.what();
    if (dynamic_cast<const ShellError*>(&e) &&
        static_cast<const ShellError&>(e).kind() == ShellError::Kind::Destructive)
      text +=
          " — Use ask_human to get user approval first, or the user can disable this check in "
          "Settings > Security.";
    co_return commandFailure(name, text);
  }
}

// ---------------------------------------------------------------------------------------------
// write_wsl_file.

Task<ToolResult> writeWslFileTool(Json args, ToolExecutionContext ctx, Profile profile) {
  // Writes content to an absolute Linux path. On Linux it writes straight to this machine's disk;
  // on Windows it runs a base64-decoding script inside WSL. Both routes share the argument checks,
  // the line count and the success reply.
  const std::string name = "write_wsl_file";
  auto path = argText(args, "path");
  // Only the leading slash is checked, and anything else is refused with an example of the
  // expected form.
  if (!base::startsWith(path, "/"))
    co_return commandFailure(
        name, "path must be an absolute Linux path starting with / (e.g. /home/user/script.sh)");
  if (!args.contains("content") || !args["content"].is_string())
    co_return commandFailure(name, "content is required.");
  auto content = args["content"].get<std::string>();
  bool executable = truthy(args, "executable");
  // The line count is the number of newlines plus one. For example, "a\nb\n" counts 3, and empty
  // content counts 1.
  std::size_t lines = 1;
  for (char c : content)
    if (c == '\n') ++lines;
  // elapsed is read when success() builds the reply, so executionTime covers the whole write.
  auto started = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 started)
        .count();
  };
  // success captures by reference, so it must be called only after the write finishes. bytes is
  // the raw content size, not the base64 size.
  auto success = [&]() {
    Json j = Json::object();
    j["path"] = path;
    j["bytes"] = content.size();
    j["lines"] = lines;
    j["executable"] = executable;
    j["executionTime"] = elapsed();
    return ok(name, j);
  };

  if (profile != Profile::Windows) {
    // This machine's own disk: written directly, no shell involved.
    try {
      // The lambda copies path, content and executable, so it holds everything it uses while the
      // coroutine awaits offload.
      std::function<void()> write = [path, content, executable] {
        namespace fs = std::filesystem;
        fs::path p(path);
        // Missing parent folders are created first. An existing file is truncated and replaced.
        if (p.has_parent_path()) fs::create_directories(p.parent_path());
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        if (!f) throw std::runtime_error("cannot open " + path + " for writing");
        f.write(content.data(), static_cast<std::streamsize>(content.size()));
        // The stream is checked again after close, so a failure while flushing is reported as a
        // write error rather than as success.
        f.close();
        if (!f) throw std::runtime_error("cannot write " + path);
        // perm_options::add sets the owner, group and others execute bits and keeps every other
        // bit, like chmod +x.
        if (executable)
          fs::permissions(p, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                          fs::perm_options::add);
      };
      co_await base::offload(std::move(write));
    } catch (const std::exception& e) {
      // Filesystem exceptions from create_directories or permissions land here too, alongside the
      // two runtime errors.
      co_return commandFailure(name, std::string("write_wsl_file error: ") + e.what());
    }
    co_return success();
  }

  // The 28000 limit applies to the base64 text, which takes 4 characters per 3 bytes, rounded up.
  // For example, 21000 bytes encode to exactly 28000 characters and pass, while 21001 bytes encode
  // to 28004 and are refused.
  auto b64 = base64Encode(content);
  if (b64.size() > 28000)
    co_return commandFailure(
        name, "Content too large for write_wsl_file (base64 length " + std::to_string(b64.size()) +
                  " > 28000 chars). Split into multiple smaller files or write from Windows side.");
  // The path starts with '/', so rfind always finds a slash. For example, "/setup.sh" gives dir
  // "/", and "/home/u/x.sh" gives "/home/u".
  auto slash = path.rfind('/');
  std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  // Base64 text contains no single quotes, so it can sit inside '...' without escaping, and base64
  // -d restores the exact bytes. dir and path go through bashQuote.
  std::string script = "mkdir -p " + bashQuote(dir) + " && printf '%s' '" + b64 +
                       "' | base64 -d > " + bashQuote(path);
  if (executable) script += " && chmod +x " + bashQuote(path);
  // Only the distro is set in the plan; user, command and cwd keep their defaults.
  WslPlan plan;
  plan.distro = argText(args, "distro");
  platform::RunOptions ro;
  ro.signal = ctx.signal;
  platform::SpawnOptions spawn{wslArgv(plan, script), "", {}};
  // runToCompletion runs with the call's signal. Its outcome is checked for spawn failure and
  // abort before any exit code is read.
  auto r = co_await platform::runToCompletion(std::move(spawn), std::move(ro));
  if (r.outcome == platform::RunOutcome::SpawnFailed)
    co_return commandFailure(name, "write_wsl_file error: " + r.exit.spawnError);
  if (r.outcome == platform::RunOutcome::Aborted) {
    // An abort reports the signal's reason when there is one, and otherwise "Command cancelled".
    auto msg = ctx.signal ? ctx.signal->reasonMessage() : "";
    co_return commandFailure(name, msg.empty() ? "Command cancelled" : msg);
  }
  // A missing exit code counts as 1, so a run that ended without one is reported as a failure.
  int code = r.exit.code ? *r.exit.code : 1;
  if (code != 0) {
    // The failure detail prefers trimmed stderr, then trimmed stdout, then "no output".
    auto detail = base::jsTrim(r.stderrText);
    if (detail.empty()) detail = base::jsTrim(r.stdoutText);
    if (detail.empty()) detail = "no output";
    co_return commandFailure(
        name, "Failed to write \"" + path + "\" (exit " + std::to_string(code) + "): " + detail);
  }
  co_return success();
}

// ---------------------------------------------------------------------------------------------
// Declarations.

std::string hiddenToolRules() {
  // The text starts with a space because it is appended directly after each description's last
  // sentence.
  return " Interactive commands (bare shells, REPLs, login flows) are blocked: use ask_human to "
         "get input from the "
         "user. The time limit is inferred from the command unless timeout is given. Output is "
         "truncated at 10 000 "
         "characters.";
}

}  // namespace

// Declares exec and process for one profile. Descriptions and parameter texts differ by profile,
// and each execute lambda captures the profile by value, so every later call routes with it.
std::vector<AgentTool> execTools(Profile profile) {
  bool windows = profile == Profile::Windows;
  std::vector<AgentTool> out;

  AgentTool exec;
  exec.name = "exec";
  exec.description =
      windows
          ? "Run a shell command on this Windows PC. The shell is chosen from the command's "
            "syntax: CMD syntax "
            "runs in CMD, PowerShell syntax and neutral commands (npm, git, python) in PowerShell, "
            "and "
            "shell:\"wsl\" runs Linux commands in WSL. Unix commands are translated to PowerShell. "
            "background:true starts servers and long tasks and returns an id for the process "
            "tool." +
                hiddenToolRules()
          : "Run a shell command in bash on this Linux PC, exactly as written (shell:\"wsl\" or "
            "\"bash\" mean the "
            "same bash). background:true starts servers and long tasks and returns an id for the "
            "process tool." +
                hiddenToolRules();
  exec.category = ToolCategory::SystemManagement;
  exec.parameters = {
      param("command", "string", "The shell command to execute."),
      param("cwd", "string",
            windows ? "Working directory (absolute path). For WSL, use Linux paths (/home/...)."
                    : "Working directory (absolute path). Defaults to the home folder.",
            false),
      param("shell", "string",
            windows ? "Shell override: powershell, cmd, wsl. AUTO-DETECTED from command syntax if "
                      "omitted "
                      "(recommended). Only set explicitly for WSL or to force a specific shell."
                    : "Shell override. On this Linux PC every command runs in bash; omit it.",
            false),
      param("timeout", "number", "Timeout in seconds. Auto-detected from command if omitted.",
            false),
      param("background", "boolean",
            "Run in background. Returns process ID immediately. Use for servers, watchers, long "
            "builds.",
            false),
      param("env", "object", "Environment variable overrides (key-value pairs).", false),
      param("distro", "string",
            windows ? "WSL distro name (when shell=wsl). Omit for default."
                    : "Not used on this Linux PC.",
            false),
      param("user", "string",
            windows ? "Run as user (when shell=wsl, e.g. \"root\")."
                    : "Run as another user through sudo without a password prompt (e.g. \"root\"); "
                      "fails when sudo "
                      "needs a password.",
            false),
      param("label", "string", "Short label for background processes (e.g. \"dev-server\").",
            false),
  };
  // Each call is forwarded to execTool together with the profile captured here.
  exec.execute = [profile](Json args, ToolExecutionContext ctx) {
    return execTool(std::move(args), std::move(ctx), profile);
  };
  out.push_back(std::move(exec));

  AgentTool process;
  // process takes no profile: its reads, waits and kills work on the shared background records the
  // same way on both profiles.
  process.name = "process";
  process.description =
      "Manage background processes started with exec background:true: list them, poll or read "
      "their recent output, "
      "wait until one exits (for builds and installs), or kill one.";
  process.category = ToolCategory::SystemManagement;
  process.parameters = {
      param("action", "string", "Action: list, poll, wait, kill, log"),
      param("id", "string",
            "Background process ID (e.g. \"bg_1\"). Required for poll/wait/kill/log.", false),
      param("timeout", "number", "Max seconds to wait (for action=wait). Default: 300.", false),
      param("lines", "number", "Number of output lines (for action=poll/log). Default: 50.", false),
  };
  process.execute = [](Json args, ToolExecutionContext ctx) {
    return processTool(std::move(args), std::move(ctx));
  };
  out.push_back(std::move(process));
  return out;
}

// Declares the remaining command tools for one profile. add fills in the fields they all share and
// leaves confirmation off unless asked.
std::vector<AgentTool> commandSystemTools(Profile profile) {
  bool windows = profile == Profile::Windows;
  std::vector<AgentTool> out;
  auto add = [&](std::string name, std::string description, std::vector<ToolParameter> params,
                 ToolExecuteFn fn, bool confirm = false) {
    AgentTool t;
    t.name = std::move(name);
    t.description = std::move(description);
    t.category = ToolCategory::SystemManagement;
    t.requiresConfirmation = confirm;
    t.parameters = std::move(params);
    t.execute = std::move(fn);
    out.push_back(std::move(t));
  };
  // run_command and run_cmd share this note for their confirmDestructive parameter.
  const std::string confirmNote =
      "Kept for older calls: destructive commands always need the user's confirmation.";

  add("run_command",
      windows ? "Run a PowerShell command on this Windows PC. Unix commands (ls, cat, grep, rm "
                "...) are translated to "
                "their PowerShell equivalents." +
                    hiddenToolRules()
              : "Run a command in bash on this Linux PC, exactly as written." + hiddenToolRules(),
      {param("command", "string",
             windows ? "The PowerShell command to run." : "The bash command to run."),
       param("cwd", "string", "Working directory (absolute path). Defaults to the home folder.",
             false),
       param("timeout", "number", "Timeout in seconds. Auto-detected from command if omitted.",
             false),
       [] {
         // The args parameter is declared for older calls, and its description tells the model the
         // values are ignored.
         auto p = param("args", "array", "Accepted for older calls and ignored.", false);
         return p;
       }(),
       param("confirmDestructive", "boolean", confirmNote, false)},
      [profile](Json a, ToolExecutionContext c) {
        return runShellTool("run_command", std::move(a), std::move(c), profile);
      });

  add("run_cmd",
      windows
          ? "Run a CMD command (cmd.exe /C) on this Windows PC. Use run_command for PowerShell "
            "cmdlets." +
                hiddenToolRules()
          : "Run a command in bash on this Linux PC, exactly as written (there is no CMD here)." +
                hiddenToolRules(),
      {param("command", "string", windows ? "The CMD command to run." : "The bash command to run."),
       param("cwd", "string", "Working directory (absolute path). Defaults to the home folder.",
             false),
       param("timeout", "number", "Timeout in seconds. Auto-detected from command if omitted.",
             false),
       param("confirmDestructive", "boolean", confirmNote, false)},
      [profile](Json a, ToolExecutionContext c) {
        return runShellTool("run_cmd", std::move(a), std::move(c), profile);
      });

  add("run_background",
      windows ? "Start a long-running PowerShell command (server, watcher, build) in the "
                "background and return its id. "
                "Use check_background or wait_for_background with the id." +
                    hiddenToolRules()
              : "Start a long-running bash command (server, watcher, build) in the background and "
                "return its id. Use "
                "check_background or wait_for_background with the id." +
                    hiddenToolRules(),
      {param("command", "string", "The command to run in the background."),
       param("cwd", "string", "Working directory (absolute path).", false),
       param("label", "string", "Short label for the process (e.g. \"dev-server\").", false)},
      [profile](Json a, ToolExecutionContext c) {
        return runBackgroundTool(std::move(a), std::move(c), profile);
      });

  add("run_wsl",
      windows ? "Run a Bash command in WSL (Linux on this Windows PC). sudo is run as root without "
                "a password prompt "
                "and apt runs non-interactively. background:true starts it in the background." +
                    hiddenToolRules()
              : "Run a command in this Linux PC's bash (WSL stands for this machine here). "
                "background:true starts it "
                "in the background." +
                    hiddenToolRules(),
      {param("command", "string", "The Bash command to run."),
       param("distro", "string",
             windows ? "WSL distro name. Omit for default." : "Not used on this Linux PC.", false),
       param("cwd", "string", "Working directory as a Linux path (e.g. /home/user/project).",
             false),
       param("timeout", "number", "Timeout in seconds. Auto-detected from command if omitted.",
             false),
       param("user", "string",
             windows
                 ? "Run as user (e.g. \"root\")."
                 : "Run as another user through sudo without a password prompt (e.g. \"root\").",
             false),
       param("background", "boolean", "Run in background and return an id.", false)},
      [profile](Json a, ToolExecutionContext c) {
        return runWslTool(std::move(a), std::move(c), profile);
      });

  add("check_background",
      "Show the status and recent output of a background process, or kill it with kill: true.",
      {param("id", "string", "Background process ID (e.g. \"bg_1\")."),
       param("lines", "number", "Number of output lines. Default: 50.", false),
       param("kill", "boolean", "Stop the process.", false)},
      [](Json a, ToolExecutionContext c) {
        return checkBackgroundTool(std::move(a), std::move(c));
      });

  add("wait_for_background",
      "Block until a background process ends (or the timeout passes) and return its full output.",
      {param("id", "string", "Background process ID (e.g. \"bg_1\")."),
       param("timeout", "number", "Max seconds to wait. Default: 300.", false)},
      [](Json a, ToolExecutionContext c) {
        return waitForBackgroundTool(std::move(a), std::move(c));
      });

  // write_wsl_file is the only tool here that asks for confirmation, and its confirm flag is
  // !windows.
  add(
      "write_wsl_file",
      windows ? "Write a file inside WSL without shell escaping: the content travels "
                "base64-encoded. Use instead of "
                "heredocs or echo. Optional: distro, executable (chmod +x)."
              : "Write a file on this Linux PC without shell escaping. Use instead of heredocs or "
                "echo. Optional: "
                "executable (chmod +x). The user confirms each write.",
      {param("path", "string",
             windows ? "Absolute Linux path inside WSL, e.g. /home/user/scripts/setup.sh. Must "
                       "start with /."
                     : "Absolute path on this machine, e.g. /home/user/scripts/setup.sh. Must "
                       "start with /."),
       param("content", "string", "File content to write. Use \\n for newlines in JSON strings."),
       param("distro", "string",
             windows ? "WSL distro name. Omit to use the system default distro."
                     : "Not used on this Linux PC.",
             false),
       param("executable", "boolean",
             "If true, chmod +x the file after writing. Use for .sh scripts. Default: false.",
             false)},
      [profile](Json a, ToolExecutionContext c) {
        return writeWslFileTool(std::move(a), std::move(c), profile);
      },
      // On Linux this writes straight onto the user's disk, like write_file.
      !windows);

  // Outside an agent session, ask_human always returns a success result whose response says no
  // human is available, so such calls get an answer instead of an error.
  add("ask_human",
      "Pause and ask the user a question, then wait for the answer. Use when interactive input is "
      "needed, the same "
      "approach failed twice or more, credentials are needed, or you are genuinely uncertain.",
      {param("question", "string", "The question to ask the user.")},
      [](Json, ToolExecutionContext) -> Task<ToolResult> {
        co_return createSuccessResult(
            "ask_human",
            Json{{"response",
                  "ask_human must be used inside an agent session — no human is available here."}});
      });
  return out;
}

}  // namespace veltra::tools
