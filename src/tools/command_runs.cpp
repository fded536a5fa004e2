/*
 * Shared machinery for the command tools: argument readers, an approval gate for destructive
 * commands, and a process-wide table of background runs. startBackground registers a record,
 * spawns the process, and feeds its stdout and stderr into capped line buffers through
 * addToRingBuffer; onExit and killRecord both go through markExited, which sets the final state
 * and fires completion listeners at most once. settleStart, checkResult, waitResult and readOutput
 * read those records, and readOutput falls back to a WSL log file when the buffer is empty. A
 * self-rescheduling timer on the core loop drops exited records past their TTL and stops when the
 * table is empty. runThroughShell runs foreground commands through WindowsShell after the same
 * gate.
 */
#include "tools/command_runs.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>

#include "base/log.h"
#include "base/regex.h"
#include "base/text.h"
#include "tools/exec_support.h"
#include "tools/posix_command.h"
#include "tools/shell.h"

namespace veltra::tools {

using base::Regex;
using base::Task;
using platform::Profile;

namespace command_runs {

// ---------------------------------------------------------------------------------------------
// Small helpers.

std::string argText(const Json& args, const char* key) {
  // Numbers are turned into text with base::formatNumber; a missing key or any other type gives
  // "".
  if (!args.is_object() || !args.contains(key)) return "";
  const auto& v = args[key];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return base::formatNumber(v.get<double>());
  return "";
}

std::optional<double> num(const Json& args, const char* key) {
  // Missing keys, non-numbers, NaN and infinities all give nullopt.
  if (!args.is_object() || !args.contains(key) || !args[key].is_number()) return std::nullopt;
  double v = args[key].get<double>();
  return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

// 0, "" and false are false; null, arrays and objects are false whatever their contents.
bool truthy(const Json& args, const char* key) {
  if (!args.is_object() || !args.contains(key)) return false;
  const auto& v = args[key];
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get<std::string>().empty();
  return false;
}

std::string seconds(std::int64_t ms) {
  // For example, 1500 ms gives formatNumber(1.5).
  return base::formatNumber(static_cast<double>(ms) / 1000);
}

std::string lower(std::string_view s) {
  return base::jsToLowerCase(s);
}

// An empty vector gives ""; the separator only goes between notes.
std::string joinNotes(const std::vector<std::string>& notes, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < notes.size(); ++i) out += (i ? std::string(sep) : "") + notes[i];
  return out;
}

std::map<std::string, std::string> envOverrides(const Json& args) {
  std::map<std::string, std::string> env;
  if (!args.is_object() || !args.contains("env") || !args["env"].is_object()) return env;
  // Only identifier-like names pass: "PATH" and "_X1" are kept, while "1X" and "A-B" are dropped.
  static const Regex name(R"(^[A-Za-z_][A-Za-z0-9_]*$)");
  for (auto& [k, v] : args["env"].items()) {
    if (!name.test(k)) continue;
    // Strings are kept as they are, numbers are formatted, booleans become "true" or "false", and
    // null, arrays and objects are dropped.
    if (v.is_string())
      env[k] = v.get<std::string>();
    else if (v.is_number())
      env[k] = base::formatNumber(v.get<double>());
    else if (v.is_boolean())
      env[k] = v.get<bool>() ? "true" : "false";
  }
  return env;
}

std::string base64Encode(std::string_view in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Each full group of three bytes becomes four characters, 6 bits each; the condition i + 2 <
  // size guarantees that all three bytes exist.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  // One leftover byte gives two characters plus "==", and two leftover bytes give three characters
  // plus "=".
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += i + 1 < in.size() ? tbl[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

StreamReceiver streamFor(const std::string& toolName, const ToolExecutionContext& ctx) {
  return makeStreamCallback(toolName, ctx.toolCallId, ctx.onProgress, ctx.sessionId);
}

ToolResult ok(const std::string& name, Json result) {
  return createSuccessResult(name, std::move(result));
}
ToolResult commandFailure(const std::string& name, const std::string& error) {
  return createErrorResult(name, error);
}

// ---------------------------------------------------------------------------------------------
// Destructive commands: the user decides, never the call.

enum class Gate { Run, Refuse, Declined };

Task<Gate> gateDestructive(bool destructive, std::string toolName, Json args,
                           ToolExecutionContext ctx) {
  // Run when the command is not destructive or the context skips the check, and Refuse when there
  // is no confirmAction to ask. Otherwise the user's answer decides.
  if (!destructive || ctx.skipDestructiveCheck) co_return Gate::Run;
  if (!ctx.confirmAction) co_return Gate::Refuse;
  engine::ToolCall call;
  call.id = ctx.toolCallId;
  call.name = toolName;
  call.arguments = args;
  bool approved = false;
  try {
    approved = co_await ctx.confirmAction(call);
  } catch (const std::exception& e) {
    // A throwing confirmation is logged and treated as not approved, so it ends as Declined.
    base::logWarn(std::string("[Tool Execution] confirmation failed: ") + e.what());
  }
  co_return approved ? Gate::Run : Gate::Declined;
}

Task<void> requireApproval(bool destructive, std::string command, std::string toolName, Json args,
                           ToolExecutionContext ctx) {
  auto gate = co_await gateDestructive(destructive, std::move(toolName), std::move(args),
                                       std::move(ctx));
  // Declined becomes base::Error(kDeclined) and Refuse becomes a Destructive ShellError; Run
  // returns normally and the caller goes on.
  if (gate == Gate::Declined) throw base::Error(kDeclined);
  if (gate == Gate::Refuse)
    throw ShellError(ShellError::Kind::Destructive, destructiveCommandMessage(command));
}

// ---------------------------------------------------------------------------------------------
// Texts that depend on the profile.

struct ProfileTexts {
  std::string buildCwdExample;
};

const ProfileTexts& texts(Profile p) {
  // Each "\\\\" in the literal puts two backslash characters into the text, as escaped backslashes
  // inside the double-quoted cwd of the example message.
  static const ProfileTexts windows{"C:\\\\Users\\\\...\\\\MyProject"};
  static const ProfileTexts posix{"/home/.../MyProject"};
  return p == Profile::Windows ? windows : posix;
}

std::string buildMissingCwdError(Profile p) {
  return "BUILD_COMMAND_MISSING_CWD: Build/install commands require a cwd parameter to specify "
         "which "
         "project to operate on. Without cwd, the command runs in Veltra's own directory, which "
         "would "
         "build Veltra instead of the target project. Set cwd to the project's absolute path, e.g. "
         "exec({ command: \"npm run build\", cwd: \"" +
         texts(p).buildCwdExample + "\" })";
}

}  // namespace command_runs

// ---------------------------------------------------------------------------------------------
// Home directory.

namespace {
// An empty outer optional means no test override; once set, its inner value is what homeDirectory
// answers.
std::optional<std::optional<std::string>>& homeOverride() {
  static std::optional<std::optional<std::string>> h;
  return h;
}
}  // namespace

std::string homeDirectory() {
  // The override is checked on every call, before the cached value.
  if (homeOverride()) return homeOverride()->value_or("");
  // HOME is used if it is set and non-empty, then the password entry of the real user, then "";
  // this is computed once, so later changes to HOME are not seen.
  static const std::string home = [] {
    if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
    if (auto* pw = getpwuid(getuid())) return std::string(pw->pw_dir);
    return std::string();
  }();
  return home;
}

void setHomeDirectoryForTesting(std::optional<std::string> home) {
  if (home)
    homeOverride() = std::optional<std::string>(*home);
  else
    homeOverride().reset();
}

// ---------------------------------------------------------------------------------------------
// Background records.

void addToRingBuffer(LineBuffer& buffer, const std::string& chunk) {
  size_t start = 0;
  // Only the last MAX_BUFFER_LINES lines of a chunk can stay: when it ends that many lines, what
  // was buffered and what comes before them would be dropped line by line anyway.
  size_t ends = 0, pos = chunk.size();
  while (pos > 0 && ends <= MAX_BUFFER_LINES) {
    auto nl = chunk.rfind('\n', pos - 1);
    if (nl == std::string::npos) break;
    ++ends;
    pos = nl;
  }
  // With a limit of 3, the chunk "a\nb\nc\nd\n" counts its 4th newline from the end at index 1, so
  // the buffer is cleared and parsing starts at index 2, leaving b, c and d.
  if (ends > MAX_BUFFER_LINES) {
    buffer.lines.clear();
    buffer.open = false;
    start = pos + 1;
  }
  while (start < chunk.size()) {
    size_t nl = chunk.find('\n', start);
    bool terminated = nl != std::string::npos;
    auto piece = chunk.substr(start, terminated ? nl - start : std::string::npos);
    if (buffer.open && !buffer.lines.empty())
      buffer.lines.back() += piece;
    else
      buffer.lines.push_back(std::move(piece));
    buffer.open = !terminated;
    // A line that never ends (a progress counter, `yes`) keeps only its latest part.
    auto& line = buffer.lines.back();
    if (line.size() > kMaxBufferLineBytes) {
      size_t cut = line.size() - kMaxBufferLineBytes;
      while (cut < line.size() && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) ++cut;
      line.erase(0, cut);
    }
    while (buffer.lines.size() > MAX_BUFFER_LINES) buffer.lines.pop_front();
    // An unterminated piece is always the last piece of the chunk.
    if (!terminated) break;
    start = nl + 1;
  }
}

std::map<std::string, std::shared_ptr<BackgroundProcess>>& backgroundProcesses() {
  // Records are keyed by id and held through shared_ptr, so coroutines that hold one keep it alive
  // after cleanup erases it from the table.
  static std::map<std::string, std::shared_ptr<BackgroundProcess>> m;
  return m;
}

namespace {
int& bgCounter() {
  // Ids run bg_1, bg_2, and so on; only resetBackgroundProcessesForTesting sets the counter back.
  static int n = 0;
  return n;
}
std::shared_ptr<asio::steady_timer>& cleanupTimer() {
  static std::shared_ptr<asio::steady_timer> t;
  return t;
}

std::string lastLines(const LineBuffer& b, std::optional<std::size_t> n) {
  // n is clamped to the line count, n = 0 gives "", and nullopt gives every line; lines are joined
  // with "\n" and there is no trailing newline.
  std::size_t count = n ? std::min(*n, b.lines.size()) : b.lines.size();
  std::string out;
  for (std::size_t i = b.lines.size() - count; i < b.lines.size(); ++i)
    out += (i > b.lines.size() - count ? "\n" : "") + b.lines[i];
  return out;
}

void scheduleCleanupTick() {
  auto timer = std::make_shared<asio::steady_timer>(
      base::coreLoop(), std::chrono::milliseconds(kBackgroundCleanupIntervalMs));
  cleanupTimer() = timer;
  // The handler captures timer to keep it alive until it fires; a cancelled wait (ec set) leaves
  // the table alone and ends the chain.
  timer->async_wait([timer](const asio::error_code& ec) {
    if (ec) return;
    auto& all = backgroundProcesses();
    auto now = base::nowMs();
    for (auto it = all.begin(); it != all.end();) {
      auto& r = *it->second;
      // The age is measured from startedAt, not endedAt, so a long run can be dropped on the first
      // tick after it exits.
      bool old = r.status == "exited" && now - r.startedAt > kBackgroundRecordTtlMs;
      it = old ? all.erase(it) : std::next(it);
    }
    if (all.empty()) {
      // Clearing the handle lets ensureBgCleanup start a new chain when the next background run
      // begins.
      cleanupTimer().reset();
      return;
    }
    scheduleCleanupTick();
  });
}
}  // namespace

namespace command_runs {
std::int64_t runtimeMs(const BackgroundProcess& r) {
  // A running record measures against now, so its runtime keeps growing; an exited one is frozen
  // at endedAt.
  return (r.status == "exited" && r.endedAt ? r.endedAt : base::nowMs()) - r.startedAt;
}

std::string secondsText(std::int64_t ms) {
  // Whole seconds: 61400 ms gives "61s".
  return base::formatNumber(base::mathRound(static_cast<double>(ms) / 1000)) + "s";
}
}  // namespace command_runs

std::string generateBgId() {
  return "bg_" + std::to_string(++bgCounter());
}

void ensureBgCleanup() {
  // At most one cleanup chain is pending at a time.
  if (!cleanupTimer()) scheduleCleanupTick();
}

std::optional<Json> getBackgroundProcessState(const std::string& id) {
  auto it = backgroundProcesses().find(id);
  // Unknown ids and ids already removed by cleanup both give nullopt.
  if (it == backgroundProcesses().end()) return std::nullopt;
  auto& r = *it->second;
  Json j = Json::object();
  j["id"] = r.id;
  j["command"] = r.command;
  j["status"] = r.status;
  j["exitCode"] = r.exitCode ? Json(*r.exitCode) : Json(nullptr);
  j["output"] = lastLines(r.outputBuffer, std::nullopt);
  j["stderr"] = lastLines(r.errorBuffer, std::nullopt);
  j["runtimeMs"] = command_runs::runtimeMs(r);
  j["logFile"] = r.logFile.empty() ? Json(nullptr) : Json(r.logFile);
  j["isWsl"] = r.isWsl;
  j["wslDistro"] = r.isWsl ? Json(r.wslDistro) : Json(nullptr);
  return j;
}

void killAllBackgroundProcesses() {
  for (auto& [id, r] : backgroundProcesses())
    if (r->status == "running" && r->process) r->process->kill();
}

void resetBackgroundProcessesForTesting() {
  killAllBackgroundProcesses();
  backgroundProcesses().clear();
  bgCounter() = 0;
  // Cancelling makes the pending handler see an error and return without rescheduling.
  if (cleanupTimer()) cleanupTimer()->cancel();
  cleanupTimer().reset();
}

namespace command_runs {

void markExited(BackgroundProcess& r, std::optional<int> code) {
  // The first call wins; later calls, such as onExit after killRecord, change nothing.
  if (r.status == "exited") return;
  r.status = "exited";
  r.exitCode = code;
  r.endedAt = base::nowMs();
  // The listeners are moved out and the vector cleared before any of them runs, so each listener
  // fires once even if one re-enters this record.
  auto listeners = std::move(r.completionListeners);
  r.completionListeners.clear();
  for (auto& l : listeners) l();
}

std::shared_ptr<BackgroundProcess> startBackground(const std::string& id, BackgroundSpawn spec,
                                                   StreamReceiver stream) {
  ensureBgCleanup();
  auto rec = std::make_shared<BackgroundProcess>();
  rec->id = id;
  rec->command = spec.command;
  rec->cwd = spec.recordCwd;
  rec->startedAt = base::nowMs();
  rec->isWsl = spec.isWsl;
  rec->wslDistro = spec.distro.empty() ? "default" : spec.distro;
  rec->logFile = spec.logFile;
  // The record is in the table before the spawn, so the id can be looked up from the first output
  // onward.
  backgroundProcesses()[id] = rec;
  std::weak_ptr<BackgroundProcess> weak = rec;
  platform::ProcessCallbacks cb;
  // The callbacks hold a weak_ptr; once nothing else holds the record, output is still streamed
  // but no longer buffered.
  cb.onOutput = [weak, stream](platform::OutputStream s, const std::string& text) {
    if (auto r = weak.lock())
      addToRingBuffer(s == platform::OutputStream::Stdout ? r->outputBuffer : r->errorBuffer, text);
    if (stream) stream(text, platform::streamName(s));
  };
  cb.onExit = [weak](const platform::ProcessExit& e) {
    auto r = weak.lock();
    if (!r) return;
    if (!e.spawnError.empty()) {
      addToRingBuffer(r->errorBuffer, "Error: " + e.spawnError);
      markExited(*r, 1);
      return;
    }
    // A killed run reports -1, and a missing exit code is reported as 1.
    markExited(*r, r->killed ? -1 : (e.code ? *e.code : 1));
  };
  rec->process = platform::processLauncher().spawn({spec.argv, spec.cwd, spec.env}, std::move(cb));
  rec->pid = rec->process->pid();
  return rec;
}


Task<void> settleStart(std::shared_ptr<BackgroundProcess> rec, bool untilOutput,
                       base::SignalPtr signal) {
  // The wait polls every 25 ms until the process exits, or with untilOutput until either buffer
  // has a line; reaching the deadline returns normally and leaves the process running.
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kBackgroundStartWaitMs);
  // Killed at the moment of the abort, not when this frame next runs.
  base::AbortSignal::ListenerId listener = 0;
  if (signal) {
    if (signal->aborted())
      killRecord(*rec);
    else
      listener = signal->onAbort([rec] { killRecord(*rec); });
  }
  std::exception_ptr stopped;
  while (std::chrono::steady_clock::now() < deadline) {
    if (rec->status == "exited" ||
        (untilOutput && (!rec->outputBuffer.lines.empty() || !rec->errorBuffer.lines.empty())))
      break;
    try {
      co_await base::sleep(25, signal);
    } catch (...) {
      // The sleep's exception, an abort, is kept and rethrown only after the abort listener is
      // removed, so the listener does not outlive this wait.
      stopped = std::current_exception();
      break;
    }
  }
  if (signal && listener) signal->removeListener(listener);
  if (stopped) std::rethrow_exception(stopped);
}

std::string defaultLabel(const std::string& command) {
  static const Regex ws(R"(\s+)");
  auto words = ws.split(base::jsTrim(command));
  std::string out;
  // "npm run build --watch" gives "npm run build".
  for (size_t i = 0; i < words.size() && i < 3; ++i) out += (i ? " " : "") + words[i];
  return out;
}

bool isFiniteTask(const std::string& command, bool wsl) {
  static const Regex plain(
      R"(\b(install|build|compile|test|make|cmake|mvn|gradle|pip install|npm ci)\b)", "i");
  static const Regex withApt(
      R"(\b(install|build|compile|test|make|cmake|mvn|gradle|pip install|apt)\b)", "i");
  // The match is case-insensitive on word boundaries: "npm test" matches and "npm run dev" does
  // not. The WSL variant drops "npm ci" and adds "apt".
  return (wsl ? withApt : plain).test(command);
}

Json previewFields(BackgroundProcess& r, Json out) {
  // The preview holds the last 5 stdout lines; the error field, with the last 3 stderr lines,
  // appears only once the run has exited.
  out["preview"] = cleanCommandOutput(lastLines(r.outputBuffer, 5));
  if (r.status == "exited") out["error"] = cleanCommandOutput(lastLines(r.errorBuffer, 3));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Background PowerShell and bash runs.

Task<std::shared_ptr<BackgroundProcess>> startShellBackground(
    std::string toolName, std::string command, Json args, std::string cwd,
    std::map<std::string, std::string> env, ToolExecutionContext ctx, Profile profile) {
  bool windows = profile == Profile::Windows;
  // The approval comes first, and a refusal or decline throws, so nothing is spawned.
  co_await requireApproval(isDestructiveCommandFor(profile, command), command, toolName, args, ctx);
  BackgroundSpawn spec;
  spec.argv = windows ? powershellArgv(std::string(PS_UTF8_PREFIX) + command) : bashArgv(command);
  spec.cwd = cwd;
  spec.recordCwd = cwd;
  spec.env = std::move(env);
  spec.command = command;
  co_return startBackground(generateBgId(), std::move(spec), streamFor(toolName, ctx));
}

// ---------------------------------------------------------------------------------------------
// Reading, waiting, killing.

Task<std::string> readWslLogFile(std::shared_ptr<BackgroundProcess> rec,
                                 std::optional<std::size_t> lines) {
  const auto& r = *rec;
  // tail gives the last N lines and cat the whole file; stderr is discarded.
  std::string script =
      lines ? "tail -n " + std::to_string(*lines) + " " + bashQuote(r.logFile) + " 2>/dev/null"
            : "cat " + bashQuote(r.logFile) + " 2>/dev/null";
  WslPlan plan;
  // "default" is the label startBackground stores for an empty distro, so no distro is passed
  // then.
  if (r.wslDistro != "default") plan.distro = r.wslDistro;
  platform::RunOptions ro;
  ro.timeoutMs = 10000;
  ro.maxCapturedBytes = kShellCaptureBytes;
  platform::SpawnOptions spawn{wslArgv(plan, script), "", {}};
  auto res = co_await platform::runToCompletion(std::move(spawn), std::move(ro));
  // A timeout or any other outcome than a normal exit reads as an empty log.
  if (res.outcome != platform::RunOutcome::Exited) co_return "";
  co_return res.stdoutText;
}

struct ReadOutput {
  std::string output;
  std::string stderrText;
};

Task<ReadOutput> readOutput(std::shared_ptr<BackgroundProcess> r,
                            std::optional<std::size_t> lines) {
  ReadOutput o;
  o.output = cleanCommandOutput(lastLines(r->outputBuffer, lines));
  // The WSL log is read only when the cleaned buffer is empty.
  if (o.output.empty() && r->isWsl && !r->logFile.empty()) {
    auto logText = co_await readWslLogFile(r, lines);
    o.output = cleanCommandOutput(logText);
  }
  std::optional<std::size_t> errLines =
      lines ? std::optional<std::size_t>(std::min<std::size_t>(15, *lines)) : std::nullopt;
  o.stderrText = cleanCommandOutput(lastLines(r->errorBuffer, errLines));
  co_return o;
}

std::string activeList(bool forProcessTool) {
  auto& all = backgroundProcesses();
  if (all.empty())
    return forProcessTool ? "No background processes." : "No background processes running.";
  std::string list;
  // Exited records stay listed until cleanup removes them.
  for (auto& [id, r] : all)
    list += (list.empty() ? "" : ", ") + id + ": \"" + r->command + "\" (" + r->status + ")";
  return (forProcessTool ? "Active: " : "Active processes: ") + list;
}

std::shared_ptr<BackgroundProcess> findRecord(const std::string& id) {
  auto it = backgroundProcesses().find(id);
  return it == backgroundProcesses().end() ? nullptr : it->second;
}

std::size_t linesArg(const Json& args) {
  auto n = num(args, "lines");
  // A missing or non-numeric value, or one below 1, gives 50; fractions are truncated, so 2.7
  // gives 2.
  if (!n || *n < 1) return 50;
  return static_cast<std::size_t>(*n);
}

Task<Json> checkResult(std::shared_ptr<BackgroundProcess> r, std::size_t lines) {
  auto o = co_await readOutput(r, lines);
  Json j = Json::object();
  j["id"] = r->id;
  j["command"] = r->command;
  j["status"] = r->status;
  j["pid"] = r->pid;
  if (r->exitCode) j["exitCode"] = *r->exitCode;
  // The uptime is shown only while the run is still going.
  if (r->status == "running") j["uptime"] = secondsText(runtimeMs(*r));
  j["output"] = o.output.empty() ? "(no output yet)" : o.output;
  if (!o.stderrText.empty()) j["stderr"] = o.stderrText;
  co_return j;
}

void killRecord(BackgroundProcess& r) {
  if (r.status != "running") return;
  // killed is set before the kill, so onExit reports -1; the record is marked exited at once,
  // without waiting for the process to end.
  r.killed = true;
  if (r.process) r.process->kill();
  markExited(r, -1);
}

Task<Json> waitResult(std::shared_ptr<BackgroundProcess> r, double timeoutSec, bool processTool,
                      base::SignalPtr signal) {
  if (r->status == "running") {
    // ended is resolved by whichever comes first: completion, the timer or an abort.
    base::Promise<void> ended;
    r->completionListeners.push_back([ended]() mutable { ended.resolve(); });
    auto timer = std::make_shared<asio::steady_timer>(
        base::coreLoop(), std::chrono::milliseconds(static_cast<std::int64_t>(timeoutSec * 1000)));
    timer->async_wait([ended](const asio::error_code& ec) mutable {
      if (!ec) ended.resolve();
    });
    base::AbortSignal::ListenerId listener = 0;
    if (signal) {
      if (signal->aborted())
        ended.resolve();
      else
        listener = signal->onAbort([ended]() mutable { ended.resolve(); });
    }
    co_await ended.get();
    timer->cancel();
    if (signal && listener) signal->removeListener(listener);
    // An abort surfaces as an exception, not as a partial result.
    if (signal) signal->throwIfAborted();
  }
  auto o = co_await readOutput(r, std::nullopt);
  Json j = Json::object();
  j["id"] = r->id;
  j["status"] = r->status;
  if (r->exitCode) j["exitCode"] = *r->exitCode;
  j["duration"] = secondsText(runtimeMs(*r));
  bool exited = r->status == "exited";
  j["output"] = o.output.empty() ? (exited ? "(no output)" : "(no output yet)") : o.output;
  if (!o.stderrText.empty()) j["stderr"] = o.stderrText;
  if (!exited) {
    auto t = base::formatNumber(timeoutSec);
    j["warning"] =
        processTool ? "Process still running after " + t +
                          "s. Use process(poll) to check or process(kill) to stop."
                    : "Process did not finish within " + t +
                          "s — still running. Use check_background to continue monitoring or kill: "
                          "true to stop it.";
  }
  co_return j;
}

double waitTimeoutSec(const Json& args) {
  auto t = num(args, "timeout");
  // A missing value or 0 gives 300 seconds; any other finite number, negative ones included, is
  // used as given.
  return !t || *t == 0 ? 300 : *t;
}

// ---------------------------------------------------------------------------------------------
// Shell-layer runs (PowerShell / CMD under windows, bash under linux).

Task<ShellRunOutcome> runThroughShell(std::string toolName, std::string command, std::string shell,
                                      Json args, std::string cwd,
                                      std::map<std::string, std::string> env,
                                      ToolExecutionContext ctx, Profile profile) {
  ShellRunOutcome out;
  WindowsShell sh({}, profile);
  bool windows = profile == Profile::Windows;
  // On Windows the destructive check sees the auto-corrected command, but the original command is
  // what executeWithStreaming receives.
  std::string checked = windows && shell != "cmd" ? sh.autoCorrectUnixCommand(command) : command;
  auto gate =
      co_await gateDestructive(isDestructiveCommandFor(profile, checked), toolName, args, ctx);
  // Only a decline returns early. On Refuse the shell still runs, with confirmDestructive false.
  if (gate == Gate::Declined) {
    out.error = kDeclined;
    co_return out;
  }
  ShellOptions opts;
  opts.shell = windows ? shell : "auto";
  // The timeout comes from getSmartTimeoutMs, given the command and the optional timeout argument.
  opts.timeoutMs = getSmartTimeoutMs(command, num(args, "timeout"));
  opts.cwd = cwd;
  opts.env = std::move(env);
  opts.confirmDestructive = gate == Gate::Run;
  opts.signal = ctx.signal;
  auto stream = streamFor(toolName, ctx);
  opts.onOutput = [stream](const std::string& chunk, platform::OutputStream s) {
    stream(chunk, platform::streamName(s));
  };
  try {
    out.result = co_await sh.executeWithStreaming(command, opts);
  } catch (const ShellError& e) {
    out.error = e.what();
    // A ShellError also carries its kind; any other exception leaves only the message.
    out.kind = e.kind();
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  co_return out;
}

}  // namespace command_runs
}  // namespace veltra::tools
