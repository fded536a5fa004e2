#include "tools/command_tools.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/text.h"
#include "platform/fake/fake_process.h"
#include "tools/registry.h"

namespace veltra::tools {
namespace {

namespace fs = std::filesystem;
using base::Task;
using platform::Profile;

// Waits (off the core loop) until `pid` is gone.
bool gone(int pid) {
  for (int i = 0; i < 300; ++i) {
    if (!platform::processExists(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int readPid(const fs::path& file) {
  for (int i = 0; i < 300; ++i) {
    std::ifstream in(file);
    int pid = 0;
    if (in >> pid) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

TEST(BackgroundLineBuffer, JoinsPartialLinesAndStaysBounded) {
  LineBuffer b;
  for (auto* chunk : {"ab", "c\nde", "f\n\n", "g"}) addToRingBuffer(b, chunk);
  EXPECT_EQ(std::vector<std::string>(b.lines.begin(), b.lines.end()),
            (std::vector<std::string>{"abc", "def", "", "g"}));
  EXPECT_TRUE(b.open);
  LineBuffer many;
  for (int i = 0; i < 250; ++i) addToRingBuffer(many, std::to_string(i) + "\n");
  EXPECT_EQ(many.lines.size(), MAX_BUFFER_LINES);
  EXPECT_EQ(many.lines.front(), "50");
  LineBuffer endless;
  for (int i = 0; i < 100; ++i) addToRingBuffer(endless, std::string(1000, 'x') + "é");
  EXPECT_EQ(endless.lines.size(), 1u);
  EXPECT_LE(endless.lines[0].size(), kMaxBufferLineBytes);
  EXPECT_TRUE(base::isValidUtf8(endless.lines[0]));
  EXPECT_TRUE(base::endsWith(endless.lines[0], "xé"));

  // However the text is cut into chunks, the buffer ends the same (a flood's big batch skips the
  // lines that could not stay).
  std::string text = "open";
  for (int i = 0; i < 450; ++i) text += std::to_string(i) + (i % 7 ? "\n" : "\n\n");
  text += "tail";
  for (std::size_t cut : {1, 3, 1000}) {
    LineBuffer whole, pieces;
    addToRingBuffer(whole, "first\nopen ");
    addToRingBuffer(pieces, "first\nopen ");
    addToRingBuffer(whole, text);
    for (std::size_t at = 0; at < text.size(); at += cut)
      addToRingBuffer(pieces, text.substr(at, cut));
    EXPECT_EQ(whole.lines, pieces.lines) << cut;
    EXPECT_EQ(whole.open, pieces.open);
    EXPECT_EQ(whole.lines.size(), MAX_BUFFER_LINES);
    EXPECT_EQ(whole.lines.back(), "tail");
  }
}

class CommandTools : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("veltra_cmd_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    resetBackgroundProcessesForTesting();
  }
  void TearDown() override {
    resetBackgroundProcessesForTesting();
    clearStreamingToolOutput();
    fs::remove_all(dir_);
  }
  ToolResult run(const std::string& name, Json args, ToolExecutionContext ctx = {}) {
    return base::runOnCore<ToolResult>(
        reg_.confirmAndExecuteTool(name, std::move(args), std::move(ctx)));
  }
  Json ok(const std::string& name, Json args, ToolExecutionContext ctx = {}) {
    auto r = run(name, std::move(args), std::move(ctx));
    EXPECT_FALSE(r.error) << *r.error;
    return r.result;
  }
  std::string error(const std::string& name, Json args, ToolExecutionContext ctx = {}) {
    auto r = run(name, std::move(args), std::move(ctx));
    EXPECT_TRUE(r.error) << base::jsonStringify(r.result);
    return r.error.value_or("");
  }

  ToolRegistry reg_{Profile::Linux};
  fs::path dir_;
};

TEST_F(CommandTools, ExecRunsBashForegroundWithCwdEnvExitCodeAndStderr) {
  auto r = ok("exec", Json{{"command", "echo hi"}});
  EXPECT_EQ(r, Json({{"stdout", "hi"}, {"code", 0}, {"shell", "bash"}}));

  ToolExecutionContext ctx;
  ctx.sessionId = "conv1";
  r = ok("exec",
         Json{{"command", "pwd; echo \"$GREETING\"; echo oops >&2; exit 3"},
              {"cwd", dir_.string()},
              {"env", {{"GREETING", "héllo"}, {"BAD NAME", "x"}}}},
         ctx);
  EXPECT_EQ(r["stdout"], dir_.string() + "\nhéllo");
  EXPECT_EQ(r["stderr"], "oops");
  EXPECT_EQ(r["code"], 3);
  // The live output went to the conversation's buffer.
  EXPECT_TRUE(base::contains(getStreamingToolOutput("exec", "conv1"), "héllo"));

  // Without a cwd the command runs in the home folder, as written.
  setHomeDirectoryForTesting(dir_.string());
  EXPECT_EQ(ok("exec", Json{{"command", "cd .. && cd - >/dev/null && pwd"}})["stdout"],
            dir_.string());
  setHomeDirectoryForTesting(std::nullopt);
}

TEST_F(CommandTools, ExecOutputIsCleanedAndTruncated) {
  auto r = ok("exec",
              Json{{"command",
                    "head -c 30000 /dev/zero | tr '\\0' a; head -c 20000 /dev/zero | tr '\\0' b"}});
  EXPECT_EQ(
      r["stdout"],
      std::string(6000, 'a') +
          "\n\n… [stdout truncated: 40,000 chars hidden — use a more targeted command or pipe "
          "through head/tail] …\n\n" +
          std::string(4000, 'b'));
  r = ok("exec", Json{{"command", "printf '10%%\\r55%%\\r100%%\\n\\033[32mdone\\033[0m\\n'"}});
  EXPECT_EQ(r["stdout"], "100%\ndone");
}

TEST_F(CommandTools, ExecTimeoutAndCancellationLeaveNoProcessBehind) {
  auto pidFile = dir_ / "pid";
  auto script = "sh -c 'echo $$ > " + pidFile.string() + "; exec sleep 60' & sleep 60";
  auto err = error("exec", Json{{"command", script}, {"timeout", 0.4}});
  EXPECT_EQ(err,
            "Command timed out after 0.4s. For long-running operations, use run_background or "
            "increase timeout. — "
            "Re-run with background: true for long-running commands, then use the process tool to "
            "check output.");
  int grandchild = readPid(pidFile);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(gone(grandchild));

  fs::remove(pidFile);
  auto result = base::runOnCore<ToolResult>([this, script]() -> Task<ToolResult> {
    auto ctrl = std::make_shared<base::AbortController>();
    base::detach([](std::shared_ptr<base::AbortController> c) -> Task<void> {
      co_await base::sleep(400);
      c->abort(std::make_exception_ptr(base::AbortError("Tool execution cancelled by user")));
    }(ctrl));
    ToolExecutionContext ctx;
    ctx.signal = ctrl->signal();
    std::string name = "exec";
    Json args = Json::object();
    args["command"] = script;
    co_return co_await reg_.executeTool(name, args, true, ctx);
  }());
  EXPECT_EQ(result.error, "Tool execution cancelled by user");
  grandchild = readPid(pidFile);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(gone(grandchild));
}

TEST_F(CommandTools, RefusalsComeBeforeAnythingRuns) {
  auto marker = dir_ / "ran";
  EXPECT_EQ(error("exec", Json{{"command", "touch " + marker.string() + "; rm -rf /"}}),
            "DANGEROUS_COMMAND_BLOCKED: Recursive deletion of root. This command matches a "
            "dangerous pattern and was "
            "blocked for safety. If this is intentional, the user can run it manually.");
  EXPECT_EQ(error("exec", Json{{"command", "touch " + marker.string() + "; sudo reboot"}}),
            "DANGEROUS_COMMAND_BLOCKED: System shutdown/restart. This command matches a dangerous "
            "pattern and was "
            "blocked for safety. If this is intentional, the user can run it manually.");
  EXPECT_EQ(error("exec", Json{{"command", "python"}}),
            "INTERACTIVE_COMMAND_BLOCKED: python without a script opens an interactive REPL. Use "
            "run_command "
            "{\"command\": \"python -c 'your_code'\"} instead.. Interactive commands (shells, "
            "REPLs, auth flows) "
            "cannot run headless. Use ask_human to request the user run it manually, or find a "
            "non-interactive "
            "alternative (e.g. --yes, --non-interactive flags).");
  EXPECT_TRUE(base::startsWith(error("run_command", Json{{"command", "ssh host"}}),
                               "INTERACTIVE_COMMAND_BLOCKED: ssh without BatchMode"));
  EXPECT_TRUE(base::endsWith(error("run_cmd", Json{{"command", "node"}}),
                             "or find a non-interactive alternative."));
  EXPECT_EQ(error("run_wsl", Json{{"command", "bash"}}),
            "INTERACTIVE_COMMAND_BLOCKED: bash/sh without -c opens an interactive shell. Use "
            "run_wsl {\"command\": "
            "\"bash -c 'your_command'\"} instead.");
  EXPECT_FALSE(fs::exists(marker));

  setHomeDirectoryForTesting(std::string());
  EXPECT_TRUE(base::startsWith(
      error("exec", Json{{"command", "npm run build"}}),
      "BUILD_COMMAND_MISSING_CWD: Build/install commands require a cwd parameter"));
  setHomeDirectoryForTesting(std::nullopt);
}

TEST_F(CommandTools, DestructiveCommandsRunOnlyWithTheUsersConfirmation) {
  auto victim = dir_ / "victim.txt";
  std::ofstream(victim) << "x";
  auto command = "rm " + victim.string();
  const std::string refusal = "This command appears to be destructive: \"" + command +
                              "\". Set confirmDestructive: true to proceed, or ask the user first.";

  // No one to confirm: refused, whatever the call says.
  EXPECT_EQ(error("exec", Json{{"command", command}}),
            refusal +
                " — Use ask_human to get user approval first, or the user can disable this check "
                "in Settings > "
                "Security.");
  EXPECT_EQ(error("run_command", Json{{"command", command}, {"confirmDestructive", true}}),
            refusal + " — Use ask_human to get user approval, or add confirmDestructive: true.");
  EXPECT_TRUE(
      base::startsWith(error("exec", Json{{"command", command}, {"background", true}}), refusal));
  EXPECT_TRUE(base::startsWith(error("run_wsl", Json{{"command", "sudo " + command}}),
                               "This command appears"));
  EXPECT_TRUE(base::startsWith(error("run_background", Json{{"command", command}}),
                               "This command appears"));
  EXPECT_TRUE(fs::exists(victim));

  // The user declines.
  std::vector<std::string> asked;
  ToolExecutionContext ctx;
  ctx.toolCallId = "call_9";
  ctx.confirmAction = [&](const engine::ToolCall& call) -> Task<bool> {
    asked.push_back(call.name + ":" + call.arguments.value("command", ""));
    co_return false;
  };
  EXPECT_EQ(error("run_cmd", Json{{"command", command}, {"confirmDestructive", true}}, ctx),
            "Action cancelled by user");
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_EQ(asked, (std::vector<std::string>{"run_cmd:" + command}));

  // The user approves.
  ctx.confirmAction = [&](const engine::ToolCall&) -> Task<bool> { co_return true; };
  EXPECT_EQ(ok("exec", Json{{"command", command}}, ctx)["code"], 0);
  EXPECT_FALSE(fs::exists(victim));

  // Destructive-action confirmation switched off by the user.
  std::ofstream(victim) << "x";
  ToolExecutionContext off;
  off.skipDestructiveCheck = true;
  EXPECT_EQ(ok("run_command", Json{{"command", command}}, off)["code"], 0);
  EXPECT_FALSE(fs::exists(victim));
}

TEST_F(CommandTools, BackgroundServerIsPolledListedAndKilledWithItsChildren) {
  auto pidFile = dir_ / "child";
  auto start = ok("exec", Json{{"command", "echo started; sh -c 'echo $$ > " + pidFile.string() +
                                               "; exec sleep 60' & while true; do sleep 1; done"},
                               {"background", true},
                               {"label", "dev-server"}});
  EXPECT_EQ(start["id"], "bg_1");
  EXPECT_EQ(start["status"], "running");
  EXPECT_EQ(start["label"], "dev-server");
  EXPECT_EQ(start["shell"], "bash");
  EXPECT_EQ(start["preview"], "started");
  EXPECT_EQ(start["hint"],
            "Server/watcher running (bg_1). Use process({\"action\":\"poll\",\"id\":\"bg_1\"}) to "
            "check output.");
  int leader = start["pid"].get<int>();
  int child = readPid(pidFile);
  ASSERT_GT(child, 0);

  auto poll = ok("process", Json{{"action", "poll"}, {"id", "bg_1"}});
  EXPECT_EQ(poll["output"], "started");
  EXPECT_EQ(poll["status"], "running");
  EXPECT_TRUE(poll.contains("uptime"));
  auto list = ok("process", Json{{"action", "LIST"}});
  EXPECT_EQ(list["count"], 1);
  EXPECT_EQ(list["processes"][0]["id"], "bg_1");

  auto state = getBackgroundProcessState("bg_1");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["output"], "started");

  auto killed = ok("process", Json{{"action", "kill"}, {"id", "bg_1"}});
  EXPECT_EQ(killed, Json({{"id", "bg_1"}, {"status", "exited"}, {"killed", true}}));
  EXPECT_TRUE(gone(leader));
  EXPECT_TRUE(gone(child));
  EXPECT_EQ(ok("check_background", Json{{"id", "bg_1"}})["exitCode"], -1);
}

TEST_F(CommandTools, BackgroundBuildIsWaitedForAndExitsReportTheirCode) {
  auto start =
      ok("exec", Json{{"command", "sleep 0.3; echo build started; sleep 0.5; echo warn >&2"},
                      {"background", true}});
  EXPECT_EQ(start["hint"],
            "Running in background (bg_1). Use process({\"action\":\"wait\",\"id\":\"bg_1\"}) to "
            "get result.");
  auto waited = ok("process", Json{{"action", "wait"}, {"id", "bg_1"}});
  EXPECT_EQ(waited["status"], "exited");
  EXPECT_EQ(waited["exitCode"], 0);
  EXPECT_EQ(waited["output"], "build started");
  EXPECT_EQ(waited["stderr"], "warn");
  EXPECT_FALSE(waited.contains("warning"));

  auto quick = ok("exec", Json{{"command", "exit 5"}, {"background", true}});
  EXPECT_EQ(quick["status"], "exited");
  EXPECT_EQ(quick["exitCode"], 5);
  EXPECT_EQ(quick["error"], "");
  EXPECT_EQ(quick["hint"], "Exited immediately (code 5).");

  ok("run_background", Json{{"command", "sleep 30"}});
  auto still = ok("wait_for_background", Json{{"id", "bg_3"}, {"timeout", 0.3}});
  EXPECT_EQ(still["status"], "running");
  EXPECT_EQ(still["output"], "(no output yet)");
  EXPECT_EQ(still["warning"],
            "Process did not finish within 0.3s — still running. Use check_background to continue "
            "monitoring or kill: true to stop it.");
  auto processWait = ok("process", Json{{"action", "wait"}, {"id", "bg_3"}, {"timeout", 0.2}});
  EXPECT_EQ(
      processWait["warning"],
      "Process still running after 0.2s. Use process(poll) to check or process(kill) to stop.");
  auto checked = ok("check_background", Json{{"id", "bg_3"}, {"kill", true}});
  EXPECT_EQ(checked["status"], "exited");
  EXPECT_EQ(checked["exitCode"], -1);
}

TEST_F(CommandTools, BackgroundStartStoppedBeforeItAnswersIsKilled) {
  auto pidFile = dir_ / "pid";
  auto script = "sh -c 'echo $$ > " + pidFile.string() + "; exec sleep 60' & wait";
  auto result = base::runOnCore<ToolResult>([this, script]() -> Task<ToolResult> {
    auto ctrl = std::make_shared<base::AbortController>();
    base::detach([](std::shared_ptr<base::AbortController> c) -> Task<void> {
      co_await base::sleep(300);
      c->abort("Stopped");
    }(ctrl));
    ToolExecutionContext ctx;
    ctx.signal = ctrl->signal();
    std::string name = "exec";
    Json args = Json::object();
    args["command"] = script;
    args["background"] = true;
    co_return co_await reg_.executeTool(name, args, true, ctx);
  }());
  EXPECT_EQ(result.error, "Stopped");
  int child = readPid(pidFile);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(gone(child));
  EXPECT_EQ((*getBackgroundProcessState("bg_1"))["exitCode"], -1);
}

// Three floods at once (short lines, long lines, one endless line), as a build, a test run and a
// log tail can produce them.
std::vector<std::string> floods(const fs::path& dir) {
  std::vector<std::string> out;
  const char* bodies[] = {"yes AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
                          "yes \"$(head -c 100000 /dev/zero | tr '\\0' L)\"",
                          "tr '\\0' E < /dev/zero"};
  for (int i = 0; i < 3; ++i)
    out.push_back("echo $$ > " + (dir / ("flood" + std::to_string(i))).string() + "; exec " +
                  bodies[i]);
  return out;
}

TEST_F(CommandTools, FloodsInTheForegroundEndAtTheirLimitOrStopAndLeaveNothingBehind) {
  auto runAll = [this](double timeout, int stopAfterMs) {
    return base::runOnCore<std::vector<ToolResult>>(
        [](ToolRegistry& reg, std::vector<std::string> commands, double timeout,
           int stopAfterMs) -> Task<std::vector<ToolResult>> {
          auto ctrl = std::make_shared<base::AbortController>();
          if (stopAfterMs > 0)
            base::detach([](std::shared_ptr<base::AbortController> c, int ms) -> Task<void> {
              co_await base::sleep(ms);
              c->abort(
                  std::make_exception_ptr(base::AbortError("Tool execution cancelled by user")));
            }(ctrl, stopAfterMs));
          std::vector<Task<ToolResult>> calls;
          for (auto& c : commands) {
            ToolExecutionContext ctx;
            ctx.sessionId = "flood";
            ctx.signal = ctrl->signal();
            Json args = Json::object();
            args["command"] = c;
            args["timeout"] = timeout;
            calls.push_back(reg.executeTool("exec", args, true, ctx));
          }
          co_return co_await base::whenAll(std::move(calls));
        }(reg_, floods(dir_), timeout, stopAfterMs));
  };
  auto expectAllGone = [this] {
    for (int i = 0; i < 3; ++i) {
      int pid = readPid(dir_ / ("flood" + std::to_string(i)));
      ASSERT_GT(pid, 0) << i;
      EXPECT_TRUE(gone(pid)) << i;
      fs::remove(dir_ / ("flood" + std::to_string(i)));
    }
  };

  for (auto& r : runAll(1, 0))
    EXPECT_TRUE(base::startsWith(r.error.value_or(""), "Command timed out after 1s."))
        << r.error.value_or("(no error)");
  expectAllGone();
  // What the conversation's view can read stays within its buffer.
  EXPECT_LE(base::utf16Length(getStreamingToolOutput("exec", "flood")), kStreamBufferKeep);

  for (auto& r : runAll(60, 600)) EXPECT_EQ(r.error, "Tool execution cancelled by user");
  expectAllGone();
}

TEST_F(CommandTools, FloodsInTheBackgroundKeepBoundedBuffersAndAreKilled) {
  auto commands = floods(dir_);
  std::vector<int> pids;
  for (auto& c : commands) {
    auto start = ok("exec", Json{{"command", c}, {"background", true}});
    EXPECT_EQ(start["status"], "running");
    pids.push_back(start["pid"].get<int>());
  }
  // Let them flood for a while; the core loop keeps serving calls meanwhile.
  base::runOnCore<int>([]() -> Task<int> {
    co_await base::sleep(800);
    co_return 0;
  }());
  for (auto* id : {"bg_1", "bg_2", "bg_3"}) {
    auto& rec = *backgroundProcesses().at(id);
    EXPECT_EQ(rec.status, "running") << id;
    EXPECT_FALSE(rec.outputBuffer.lines.empty()) << id;
    EXPECT_LE(rec.outputBuffer.lines.size(), MAX_BUFFER_LINES) << id;
    for (auto& line : rec.outputBuffer.lines) EXPECT_LE(line.size(), kMaxBufferLineBytes) << id;
    auto poll = ok("process", Json{{"action", "poll"}, {"id", id}});
    EXPECT_EQ(poll["status"], "running");
  }
  EXPECT_EQ(backgroundProcesses().at("bg_1")->outputBuffer.lines.front(),
            "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  for (auto* id : {"bg_1", "bg_2", "bg_3"})
    EXPECT_EQ(ok("process", Json{{"action", "kill"}, {"id", id}})["killed"], true);
  for (int pid : pids) EXPECT_TRUE(gone(pid)) << pid;
}

TEST_F(CommandTools, UnknownIdsAndActions) {
  EXPECT_EQ(error("check_background", Json{{"id", "bg_99"}}),
            "No background process with id \"bg_99\". No background processes running.");
  EXPECT_EQ(error("process", Json{{"action", "poll"}, {"id", "bg_99"}}),
            "No background process \"bg_99\". No background processes.");
  ok("run_background", Json{{"command", "sleep 30"}});
  EXPECT_EQ(
      error("wait_for_background", Json{{"id", "bg_7"}}),
      "No background process with id \"bg_7\". Active processes: bg_1: \"sleep 30\" (running)");
  EXPECT_EQ(error("process", Json{{"action", "kill"}, {"id", "x"}}),
            "No background process \"x\". Active: bg_1: \"sleep 30\" (running)");
  EXPECT_EQ(error("process", Json{{"action", "restart"}}),
            "Unknown action \"restart\". Use: list, poll, wait, kill, log");
  EXPECT_EQ(error("process", Json{{"action", "log"}}), "id is required for poll/log action");
  EXPECT_EQ(error("process", Json{{"action", "wait"}}), "id is required for wait action");
  EXPECT_EQ(error("process", Json{{"action", "kill"}}), "id is required for kill action");
}

TEST_F(CommandTools, RunWslIsThisMachinesBash) {
  auto r = ok("run_wsl", Json{{"command", "echo $((6*7))"}, {"cwd", dir_.string()}});
  EXPECT_EQ(r["stdout"], "42");
  EXPECT_EQ(r["cwd"], dir_.string());
  EXPECT_FALSE(r.contains("shell"));
  auto missing = ok("run_wsl", Json{{"command", "veltra_no_such_program_q"}});
  EXPECT_EQ(missing["code"], 127);
  EXPECT_EQ(missing["note"],
            "HINT: \"veltra_no_such_program_q\" is not installed. Install it first: run_wsl "
            "{\"command\":\"sudo apt install -y veltra_no_such_program_q\",\"background\":true} → "
            "wait_for_background");
  auto viaExec = ok("exec", Json{{"command", "echo wsl-here"}, {"shell", "wsl"}});
  EXPECT_EQ(viaExec["shell"], "bash");
  EXPECT_EQ(viaExec["stdout"], "wsl-here");
  auto bg = ok("run_wsl", Json{{"command", "echo x; sleep 30"}, {"background", true}});
  EXPECT_EQ(bg["backgroundId"], bg["id"]);
  EXPECT_EQ(bg["hint"], "WSL server/watcher running (" + bg["id"].get<std::string>() +
                            "). Use check_background to see output or kill it.");
}

TEST_F(CommandTools, WriteWslFileWritesThisDiskOnlyAfterConfirmation) {
  auto target = dir_ / "sub" / "run.sh";
  Json args{{"path", target.string()}, {"content", "#!/bin/sh\necho ok\n"}, {"executable", true}};
  EXPECT_EQ(base::runOnCore<ToolResult>(reg_.executeTool("write_wsl_file", args, false)).error,
            "This action requires user confirmation");
  EXPECT_EQ(error("write_wsl_file", args), "This action requires user confirmation");  // no handler
  EXPECT_FALSE(fs::exists(target));
  ToolExecutionContext ctx;
  ctx.confirmAction = [](const engine::ToolCall&) -> Task<bool> { co_return true; };
  auto r = ok("write_wsl_file", args, ctx);
  EXPECT_EQ(r["bytes"], 18);
  EXPECT_EQ(r["lines"], 3);
  EXPECT_EQ(r["executable"], true);
  EXPECT_EQ(ok("exec", Json{{"command", target.string()}})["stdout"], "ok");
  EXPECT_EQ(error("write_wsl_file", Json{{"path", "relative/x.sh"}, {"content", "x"}}, ctx),
            "path must be an absolute Linux path starting with / (e.g. /home/user/script.sh)");
  EXPECT_EQ(error("write_wsl_file", Json{{"path", "/tmp/x"}}, ctx), "content is required.");
}

// --- windows profile, scripted launcher --------------------------------------------------------

class WindowsCommandTools : public CommandTools {
 protected:
  void SetUp() override {
    CommandTools::SetUp();
    setHomeDirectoryForTesting("C:\\Users\\ana");
  }
  void TearDown() override {
    setHomeDirectoryForTesting(std::nullopt);
    CommandTools::TearDown();
  }
  const platform::SpawnOptions& last() { return fake_.launcher.spawned.back(); }
  std::string script() { return last().argv.back(); }

  platform::ScopedFakeLauncher fake_;
  ToolRegistry reg_{Profile::Windows};
  ToolResult run(const std::string& name, Json args, ToolExecutionContext ctx = {}) {
    return base::runOnCore<ToolResult>(
        reg_.confirmAndExecuteTool(name, std::move(args), std::move(ctx)));
  }
  Json ok(const std::string& name, Json args, ToolExecutionContext ctx = {}) {
    auto r = run(name, std::move(args), std::move(ctx));
    EXPECT_FALSE(r.error) << *r.error;
    return r.result;
  }
  std::string error(const std::string& name, Json args, ToolExecutionContext ctx = {}) {
    auto r = run(name, std::move(args), std::move(ctx));
    EXPECT_TRUE(r.error);
    return r.error.value_or("");
  }
};

const std::string PS = "[Console]::OutputEncoding = [Text.Encoding]::UTF8; ";

TEST_F(WindowsCommandTools, ExecPicksTheShellAndRewrites) {
  auto r = ok("exec", Json{{"command", "dir /s /b"}});
  EXPECT_EQ(last().argv, (std::vector<std::string>{"cmd", "/C", "dir /s /b"}));
  EXPECT_EQ(last().cwd, "C:\\Users\\ana");
  EXPECT_EQ(r["shell"], "cmd");

  r = ok("run_command", Json{{"command", "dir /s /b"}});
  EXPECT_EQ(script(), PS + "Get-ChildItem . -Recurse | ForEach-Object { $_.FullName }");
  EXPECT_EQ(r["note"], "Auto-corrected Unix command: \"dir /s /b\" → executed via powershell.");
  EXPECT_EQ(r["autoCorrected"], true);

  r = ok("exec", Json{{"command", "ls -la src"}});
  EXPECT_EQ(script(), PS + "Get-ChildItem src -Force");
  EXPECT_EQ(r["note"], "Auto-corrected: \"ls -la src\" → PowerShell equivalent");

  ok("exec", Json{{"command", "npm install && npm run build"}});
  EXPECT_EQ(script(), PS + "npm install; if ($?) { npm run build }");

  ok("exec", Json{{"command", "cd C:/proj && npm test"}, {"env", {{"CI", "1"}}}});
  EXPECT_EQ(script(), PS + "npm test");
  EXPECT_EQ(last().cwd, "C:/proj");
  EXPECT_EQ(last().env, (std::map<std::string, std::string>{{"CI", "1"}}));
}

TEST_F(WindowsCommandTools, RefusalsKeepTheirWindowsRules) {
  EXPECT_TRUE(base::startsWith(error("exec", Json{{"command", "docker restart web"}}),
                               "DANGEROUS_COMMAND_BLOCKED: System shutdown/restart."));
  EXPECT_TRUE(base::startsWith(error("exec", Json{{"command", "git status > /dev/null"}}),
                               "DANGEROUS_COMMAND_BLOCKED: Writing to system paths."));
  EXPECT_EQ(error("exec", Json{{"command", "Remove-Item -Recurse build"}}),
            "This command appears to be destructive: \"Remove-Item -Recurse build\". Set "
            "confirmDestructive: true to "
            "proceed, or ask the user first. — Use ask_human to get user approval first, or the "
            "user can disable this "
            "check in Settings > Security.");
  EXPECT_TRUE(fake_.launcher.spawned.empty());
  ToolExecutionContext off;
  off.skipDestructiveCheck = true;
  ok("exec", Json{{"command", "Remove-Item -Recurse build"}}, off);
  EXPECT_EQ(script(), PS + "Remove-Item -Recurse build");
}

TEST_F(WindowsCommandTools, WslCommandsQuoteWhatTheModelGives) {
  ToolExecutionContext off;
  auto r = ok("exec", Json{{"command", "sudo apt install -y jq"}, {"shell", "wsl"}});
  EXPECT_EQ(r["note"], "sudo auto-elevated via wsl -u root");
  EXPECT_EQ(r["distro"], "default");
  EXPECT_EQ(r["shell"], "wsl");
  EXPECT_EQ(
      script(),
      PS +
          "wsl.exe -u 'root' -- bash -c \"if command -v stdbuf >/dev/null 2>&1; then\n  stdbuf -oL "
          "bash -c 'DEBIAN_FRONTEND=noninteractive apt install -y jq' 2>&1\nelse\n  { "
          "(DEBIAN_FRONTEND=noninteractive apt install -y jq); } 2>&1\nfi\"");
  // No Windows home folder is handed to bash as a working directory.
  EXPECT_EQ(last().cwd, "");

  ok("run_wsl", Json{{"command", "ls"},
                     {"cwd", "/home/a'b; rm -rf ~"},
                     {"distro", "Ub'; calc; '"},
                     {"user", "x y"}});
  auto s = script();
  EXPECT_TRUE(base::startsWith(s, PS + "wsl.exe -d 'Ub''; calc; ''' -u 'x y' -- bash -c \"")) << s;
  EXPECT_TRUE(base::contains(s, "cd '/home/a'\\''b; rm -rf ~' && (ls)")) << s;

  // A PowerShell → WSL failure with no output at all means WSL is missing.
  fake_.launcher.respond = [](const platform::SpawnOptions&) {
    platform::FakeProcessLauncher::Script sc;
    sc.code = 1;
    return sc;
  };
  EXPECT_EQ(error("exec", Json{{"command", "uname -a"}, {"shell", "wsl"}}),
            "WSL is not installed or distro \"default\" not found. Install: exec "
            "{\"command\":\"wsl --install -d "
            "Ubuntu\"} (restart required). — The required shell or program may not be installed. "
            "Try a different "
            "shell or command.");
}

TEST_F(WindowsCommandTools, BackgroundRunsAndWriteWslFile) {
  fake_.launcher.respond = [](const platform::SpawnOptions&) {
    platform::FakeProcessLauncher::Script sc;
    sc.stdoutText = "listening\n";
    sc.hang = true;
    return sc;
  };
  auto r = ok("exec", Json{{"command", "npm run dev"}, {"background", true}, {"cwd", "C:/app"}});
  EXPECT_EQ(script(), PS + "npm run dev");
  EXPECT_EQ(r["shell"], "powershell");
  EXPECT_EQ(r["preview"], "listening");
  auto w = ok("run_wsl", Json{{"command", "python3 -m http.server"}, {"background", true}});
  EXPECT_TRUE(base::contains(script(), "| stdbuf -oL tee '/tmp/veltra-bg-bg_2.log'"));
  EXPECT_EQ(w["distro"], "default");
  EXPECT_EQ((*getBackgroundProcessState("bg_2"))["command"], "wsl: python3 -m http.server");
  ok("process", Json{{"action", "kill"}, {"id", "bg_1"}});
  EXPECT_EQ(fake_.launcher.kills, 1);

  fake_.launcher.respond = nullptr;
  auto f = ok("write_wsl_file",
              Json{{"path", "/home/u/my dir/a.sh"}, {"content", "echo é\n"}, {"executable", true}});
  EXPECT_EQ(f["bytes"], 8);
  EXPECT_EQ(script(), PS + "wsl.exe -- bash -c \"mkdir -p '/home/u/my dir' && printf '%s' "
                           "'ZWNobyDDqQo=' | base64 -d > "
                           "'/home/u/my dir/a.sh' && chmod +x '/home/u/my dir/a.sh'\"");
  EXPECT_TRUE(base::startsWith(
      error("write_wsl_file", Json{{"path", "/x"}, {"content", std::string(21500, 'a')}}),
      "Content too large for write_wsl_file (base64 length 28668 > 28000 chars)."));
}

TEST_F(CommandTools, AskHumanOutsideASession) {
  EXPECT_EQ(
      ok("ask_human", Json{{"question", "Which folder?"}}),
      Json({{"response",
             "ask_human must be used inside an agent session — no human is available here."}}));
}

}  // namespace
}  // namespace veltra::tools
