// WSL runs (windows profile) and the direct bash runs that stand in for them (linux profile): how a
// command is rewritten for WSL (sudo, apt, cwd), the scripts and argv of foreground and background
// runs, and the hints that explain a failure.
#include <pwd.h>
#include <unistd.h>

#include "base/regex.h"
#include "base/text.h"
#include "tools/command_runs.h"
#include "tools/exec_support.h"
#include "tools/posix_command.h"
#include "tools/shell.h"

namespace veltra::tools::command_runs {

using base::Regex;

namespace {
// Looks up the effective user's login name in the password database. It returns an empty string
// when there is no entry, and then localBashArgv treats any named user as a different user and
// goes through sudo.
std::string currentUserName() {
  if (auto* pw = getpwuid(geteuid())) return pw->pw_name;
  return "";
}
}  // namespace

// Builds the plan from the raw command plus the optional "user" and "distro" arguments. Only the
// Windows profile rewrites the command; other profiles get it back untouched and with no notes.
WslPlan planWsl(const std::string& raw, const Json& args, const std::string& cwd, Caller caller,
                Profile profile) {
  WslPlan p;
  p.command = raw;
  p.user = argText(args, "user");
  p.distro = argText(args, "distro");
  p.cwd = cwd;
  if (profile != Profile::Windows) return p;  // this machine's bash runs the command as written
  static const Regex sudoWord(R"(\bsudo\b)");
  // An explicit user takes precedence, so sudo is rewritten only when no user was given. In that
  // case the whole command runs as root instead of waiting at a password prompt with no terminal.
  if (sudoWord.test(p.command) && p.user.empty()) {
    // Removes sudo and its options only where sudo starts a command: at the beginning, or after
    // &&, ; or ||. The separator is kept through $1. For example, "sudo apt update && sudo -u x
    // ls" becomes "apt update && ls".
    static const Regex strip(R"((^\s*|(?:&&|;|\|\|)\s*)sudo(?:\s+(?:-[ugCDhpTr]\s+\S+|-\S+))*\s+)",
                             "g");
    p.command = strip.replace(p.command, "$1");
    p.user = "root";
    p.notes.push_back(
        caller == Caller::Exec
            ? "sudo auto-elevated via wsl -u root"
            : "sudo was auto-replaced with wsl -u root (avoids password prompt in non-TTY).");
  }
  // Puts the assignment in front so apt does not stop on interactive prompts. A command that
  // already mentions DEBIAN_FRONTEND is left as written.
  static const Regex apt(R"(\b(?:apt|apt-get)\b)");
  if (apt.test(p.command) && !base::contains(p.command, "DEBIAN_FRONTEND"))
    p.command = "DEBIAN_FRONTEND=noninteractive " + p.command;
  // The working directory is applied inside bash, because wsl.exe is given no cwd. The parentheses
  // keep the cd outside the command's own && and || chain, e.g. "cd <quoted /src> && (make; make
  // test)".
  if (!cwd.empty()) p.command = "cd " + bashQuote(cwd) + " && (" + p.command + ")";
  return p;
}

// Each flag ends with a space so the result can sit directly before "-- bash" in wslArgv. With no
// distro and no user the result is empty, and WSL's defaults apply.
std::string wslFlags(const WslPlan& p) {
  std::string flags;
  if (!p.distro.empty()) flags += "-d " + powershellQuote(p.distro) + " ";
  if (!p.user.empty()) flags += "-u " + powershellQuote(p.user) + " ";
  return flags;
}

// Packs the script into one PowerShell command line: the PS_UTF8_PREFIX text, then wsl.exe with
// the flags, then bash -c with the script in double quotes, escaped for PowerShell.
std::vector<std::string> wslArgv(const WslPlan& p, const std::string& script) {
  return powershellArgv(std::string(PS_UTF8_PREFIX) + "wsl.exe " + wslFlags(p) + "-- bash -c \"" +
                        escapeForPowerShellDoubleQuotes(script) + "\"");
}

// If stdbuf exists inside the distro, the command runs line-buffered in a nested bash so output
// arrives as it is produced. Otherwise it runs in a subshell. Either way its stderr is merged into
// stdout.
std::string wslForegroundScript(const std::string& command) {
  return "if command -v stdbuf >/dev/null 2>&1; then\n  stdbuf -oL bash -c " + bashQuote(command) +
         " 2>&1\nelse\n  { (" + command + "); } 2>&1\nfi";
}

// Has the same shape as the foreground script, but tee also copies the output into logFile.
// pipefail makes the pipeline report the command's failing status instead of tee's zero.
std::string wslBackgroundScript(const std::string& command, const std::string& logFile) {
  return "set -o pipefail\nif command -v stdbuf >/dev/null 2>&1; then\n  stdbuf -oL bash -c " +
         bashQuote(command) + " 2>&1 | stdbuf -oL tee " + bashQuote(logFile) + "\nelse\n  { (" +
         command + "); } 2>&1 | tee " + bashQuote(logFile) + "\nfi";
}

// Linux: bash as this user, or through non-interactive sudo as another.
std::vector<std::string> localBashArgv(const std::string& command, const std::string& user) {
  // The -n option makes sudo fail at once instead of prompting when a password would be needed.
  // The user is compared with the effective user's name, so asking for oneself skips sudo.
  if (!user.empty() && user != currentUserName())
    return {"sudo", "-n", "-u", user, "--", "bash", "-c", command};
  return bashArgv(command);
}

// Recognises the text that wsl.exe or PowerShell prints when WSL or the chosen distro is absent.
// The substring checks are case-sensitive, while the three regexes ignore case. Any nonzero exit
// that prints nothing on either stream also counts as missing.
bool wslMissing(const std::string& out, const std::string& err, int code) {
  static const Regex noDistros("No installed distributions", "i");
  static const Regex cannotFind(R"(cannot find.*distribution)", "i");
  static const Regex notInstalled(R"(The WSL.*not installed)", "i");
  if (base::contains(err, "wsl") && base::contains(err, "is not recognized")) return true;
  if (noDistros.test(err) || base::contains(err, "Please install")) return true;
  if (base::contains(out + err, "wsl.exe --install")) return true;
  if (cannotFind.test(err) || notInstalled.test(err)) return true;
  return code != 0 && base::isBlank(out) && base::isBlank(err);
}

// Builds advice lines from the cleaned stderr. A zero exit code or an empty stderr yields none.
// Matching uses a lower-cased copy, but the program name is taken from the original text, so its
// case is kept.
std::vector<std::string> wslHints(const std::string& command, const std::string& cleanedErr,
                                  int code, Caller caller, Profile profile) {
  std::vector<std::string> hints;
  if (code == 0 || cleanedErr.empty()) return hints;
  auto e = lower(cleanedErr);
  auto cmdLower = lower(command);
  bool syntax =
      base::contains(e, "syntax error near unexpected token") || base::contains(e, "syntax error:");
  // For run_wsl, any "syntax error" counts when the command contains %, (, ) or $, even without
  // the more specific wording above.
  if (caller == Caller::RunWsl && base::contains(e, "syntax error") &&
      command.find_first_of("%()$") != std::string::npos)
    syntax = true;
  // Only the windows path passes the command through PowerShell on its way to bash.
  if (syntax && profile == Profile::Windows)
    hints.push_back(
        caller == Caller::Exec
            ? "HINT: Special chars break through PowerShell→WSL. Use write_wsl_file to create a "
              ".sh "
              "script, then run it."
            : "HINT: Special characters (%, $, parentheses, quotes) get mangled on the way through "
              "PowerShell into WSL. Write the command to a script with write_wsl_file "
              "{\"path\":\"/tmp/cmd.sh\",\"content\":\"...\",\"executable\":true}, then run_wsl "
              "{\"command\":\"/tmp/cmd.sh\"}.");
  if (base::contains(e, "externally-managed-environment"))
    hints.push_back(
        caller == Caller::Exec
            ? "HINT: PEP 668 — use: pip3 install --user --break-system-packages <pkg>"
            : "HINT: This Python environment is externally managed (PEP 668). Add "
              "--break-system-packages flag, or use --user for user-local install: pip3 install "
              "--user --break-system-packages <package>");
  // The multiline anchor catches shells that print "name: not found" at a line's end without the
  // word "command". Messages that mention stdbuf are skipped, so no install hint names it.
  static const Regex lineNotFound(R"(not found\s*$)", "m");
  static const Regex program(R"((?:bash:\s*)?(\S+):\s*(?:command\s+)?not found)");
  if ((base::contains(e, "command not found") || lineNotFound.test(e)) &&
      !base::contains(e, "stdbuf")) {
    if (auto m = program.exec(cleanedErr)) {
      auto name = m->group(1);
      hints.push_back(
          caller == Caller::Exec
              ? "HINT: \"" + name +
                    "\" not installed. Try: exec {\"command\":\"sudo apt install -y " + name +
                    "\",\"shell\":\"wsl\",\"background\":true}"
              : "HINT: \"" + name +
                    "\" is not installed. Install it first: run_wsl {\"command\":\"sudo "
                    "apt install -y " +
                    name + "\",\"background\":true} → wait_for_background");
    }
  }
  // The two hints below appear only for run_wsl, and the yt-dlp hint also requires the command
  // itself to mention yt-dlp.
  if (caller == Caller::RunWsl) {
    if (base::contains(e, "record file not found") && base::contains(e, "installed by debian"))
      hints.push_back(
          "HINT: This package was installed by apt and pip cannot uninstall it. Use: pip3 install "
          "--user "
          "--break-system-packages --upgrade <package> — this installs to ~/.local/bin alongside "
          "the apt "
          "version.");
    if (base::contains(e, "403: forbidden") &&
        (base::contains(cmdLower, "yt-dlp") || base::contains(cmdLower, "ytdlp")))
      hints.push_back(
          "HINT: 403 Forbidden usually means yt-dlp is outdated. Update it: run_wsl "
          "{\"command\":\"pip3 install "
          "--user --break-system-packages --upgrade yt-dlp\"}");
  }
  return hints;
}

// Plans the command, asks for approval, then runs it to completion while passing each output chunk
// to the tool's stream. Timeout, abort and spawn failure throw ShellError. A normal exit becomes a
// JSON object with trimmed output, code, cwd, elapsed time and notes.
Task<Json> runWslForeground(std::string toolName, std::string command, Json args, std::string cwd,
                            Caller caller, ToolExecutionContext ctx, Profile profile) {
  bool windows = profile == Profile::Windows;
  auto plan = planWsl(command, args, cwd, caller, profile);
  // Approval is judged on the raw command and is awaited before anything is spawned.
  co_await requireApproval(isDestructivePosixCommand(command), command, toolName, args, ctx);

  // The limit comes from the "timeout" argument as adjusted by getSmartTimeoutMs for this command.
  auto timeoutMs = getSmartTimeoutMs(command, num(args, "timeout"));
  platform::SpawnOptions spawn;
  spawn.env = envOverrides(args);
  if (windows) {
    spawn.argv = wslArgv(plan, wslForegroundScript(plan.command));
  } else {
    // On Linux the plan leaves the command unchanged, so the raw text runs, as plan.user through
    // sudo if that user differs. The cwd is set on the process and defaults to the home directory.
    // DEBIAN_FRONTEND goes into the environment instead of the command text.
    spawn.argv = localBashArgv(command, plan.user);
    spawn.cwd = cwd.empty() ? homeDirectory() : cwd;
    static const Regex apt(R"(\b(?:apt|apt-get)\b)");
    if (apt.test(command) && !base::contains(command, "DEBIAN_FRONTEND"))
      spawn.env["DEBIAN_FRONTEND"] = "noninteractive";
  }
  platform::RunOptions ro;
  ro.timeoutMs = timeoutMs;
  ro.signal = ctx.signal;
  ro.maxCapturedBytes = kShellCaptureBytes;
  auto stream = streamFor(toolName, ctx);
  ro.onOutput = [stream](platform::OutputStream s, const std::string& t) {
    stream(t, platform::streamName(s));
  };
  auto started = std::chrono::steady_clock::now();
  auto r = co_await platform::runToCompletion(spawn, std::move(ro));
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count();
  switch (r.outcome) {
    case platform::RunOutcome::TimedOut:
      throw ShellError(
          ShellError::Kind::Timeout,
          caller == Caller::Exec
              ? "exec timed out after " + seconds(timeoutMs) +
                    "s. For long-running operations set background:true."
              : "run_wsl timed out after " + seconds(timeoutMs) +
                    "s. For long-running operations (apt upgrade, builds, servers) set "
                    "background:true.");
    case platform::RunOutcome::Aborted: {
      auto msg = ctx.signal ? ctx.signal->reasonMessage() : "";
      throw ShellError(ShellError::Kind::Aborted, msg.empty() ? "Command cancelled" : msg);
    }
    case platform::RunOutcome::SpawnFailed:
      throw ShellError(ShellError::Kind::Spawn,
                       (windows ? "WSL process error: " : "Process error: ") + r.exit.spawnError);
    case platform::RunOutcome::Exited:
      break;
  }
  // A run that exits without reporting a code is treated as a failure with code 1.
  int code = r.exit.code ? *r.exit.code : 1;
  std::string distroName = plan.distro.empty() ? "default" : plan.distro;
  // This check runs only on Windows. It raises a plain error with install guidance instead of
  // returning a failed result.
  if (windows && wslMissing(r.stdoutText, r.stderrText, code))
    throw base::Error(
        caller == Caller::Exec
            ? "WSL is not installed or distro \"" + distroName +
                  "\" not found. Install: exec {\"command\":\"wsl --install -d Ubuntu\"} (restart "
                  "required)."
            : "WSL is not installed or the distro \"" + distroName +
                  "\" is not found. Install WSL: run_command {\"command\":\"wsl --install -d "
                  "Ubuntu\"} (restart required after). List distros: run_command "
                  "{\"command\":\"wsl --list --verbose\"}.");
  auto out = cleanCommandOutput(r.stdoutText);
  auto err = cleanCommandOutput(r.stderrText);
  auto notes = plan.notes;
  for (auto& h : wslHints(command, err, code, caller, profile)) notes.push_back(h);
  Json result = Json::object();
  // stdout is cut with a limit of 10000 and stderr with a limit of 3000, as measured by
  // truncateShellOutput. stderr is left out entirely when it is empty.
  result["stdout"] = truncateShellOutput(out, 10000, "stdout");
  if (!err.empty()) result["stderr"] = truncateShellOutput(err, 3000, "stderr");
  result["code"] = code;
  if (caller == Caller::Exec) result["shell"] = windows ? "wsl" : "bash";
  if (windows) result["distro"] = distroName;
  // Reports the caller's cwd if one was given. Otherwise it is null on Windows, where the distro's
  // default applies, or the home directory actually used on Linux.
  result["cwd"] = cwd.empty() ? (windows ? Json(nullptr) : Json(spawn.cwd)) : Json(cwd);
  result["executionTime"] = elapsed;
  if (!notes.empty()) result["note"] = joinNotes(notes, " | ");
  co_return result;
}

// Uses the same planning and approval as the foreground run, then hands a spawn spec to
// startBackground and returns its process. The plan's notes are written through notes, which must
// not be null.
Task<std::shared_ptr<BackgroundProcess>> startWslBackground(
    std::string toolName, std::string command, Json args, std::string cwd, Caller caller,
    ToolExecutionContext ctx, Profile profile, std::vector<std::string>* notes) {
  bool windows = profile == Profile::Windows;
  auto plan = planWsl(command, args, cwd, caller, profile);
  co_await requireApproval(isDestructivePosixCommand(command), command, toolName, args, ctx);
  *notes = plan.notes;
  auto id = generateBgId();
  BackgroundSpawn spec;
  spec.env = envOverrides(args);
  if (windows) {
    // The log lives inside the distro under /tmp and is named by the generated background id, e.g.
    // "/tmp/veltra-bg-<id>.log".
    spec.logFile = "/tmp/veltra-bg-" + id + ".log";
    spec.argv = wslArgv(plan, wslBackgroundScript(plan.command, spec.logFile));
    // recordCwd keeps the caller's cwd, which may be empty, because the real cd happens inside the
    // script and not on the process.
    spec.command = "wsl: " + command;
    spec.isWsl = true;
    spec.distro = plan.distro;
    spec.recordCwd = cwd;
  } else {
    spec.argv = localBashArgv(command, plan.user);
    spec.cwd = cwd.empty() ? homeDirectory() : cwd;
    spec.recordCwd = spec.cwd;
    spec.command = command;
    static const Regex apt(R"(\b(?:apt|apt-get)\b)");
    if (apt.test(command) && !base::contains(command, "DEBIAN_FRONTEND"))
      spec.env["DEBIAN_FRONTEND"] = "noninteractive";
  }
  co_return startBackground(id, std::move(spec), streamFor(toolName, ctx));
}

}  // namespace veltra::tools::command_runs
