// The engine's dispatcher over the real registry: command tools running bash, confirmation of
// destructive commands, batches with real timing, and a stop that leaves no process behind.
#include "tools/registry_tool_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/log.h"
#include "engine/failure_tracker.h"
#include "engine/tool_dispatch.h"
#include "engine/tool_result_cache.h"
#include "platform/process.h"
#include "tools/command_tools.h"
#include "tools/error_analysis.h"
#include "tools/result_shaping.h"

namespace veltra::tools {
namespace {

namespace fs = std::filesystem;
using base::Task;
using engine::AgentMessage;
using engine::WireToolCall;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Polls up to 500 times, 10 ms apart (about five seconds), and returns true as soon as the pid no
// longer exists; false means the process was still alive at every check.
bool processGone(int pid) {
  for (int i = 0; i < 500; ++i) {
    if (!platform::processExists(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Reads the pid once, without waiting; a missing or empty file leaves the result at 0, which the
// caller's ASSERT_GT rejects.
int waitForPid(const fs::path& file) {
  std::ifstream in(file);
  int pid = 0;
  in >> pid;
  return pid;
}

// Sleeps for args "ms" (0 when absent) on the call's abort signal, so a stop ends the nap early;
// the success result echoes the requested time as {"slept": ms}.
Task<ToolResult> napTool(Json args, ToolExecutionContext ctx) {
  co_await base::sleep(args.value("ms", 0), ctx.signal);
  co_return createSuccessResult("", Json{{"slept", args.value("ms", 0)}});
}

// A registry tool under any name with one numeric "ms" parameter that runs napTool, so tests can
// give timing-only tools the names that decide how a batch is scheduled.
AgentTool nap(std::string name) {
  AgentTool t;
  t.name = std::move(name);
  t.description = "Sleeps.";
  t.parameters = {param("ms", "number", "How long")};
  t.execute = napTool;
  return t;
}

// A confirmation answer that always grants.
Task<bool> yes() { co_return true; }

// The wire form of a tool call: its arguments travel as a JSON string, as the model sends them.
WireToolCall call(std::string id, std::string name, Json args) {
  return {std::move(id), "function", std::move(name), base::jsonStringify(args)};
}

class DispatchOverRegistry : public ::testing::Test {
 protected:
  // Each test gets a silent log, an empty tool result cache (so no earlier result is reused) and
  // its own temp directory named by pid and test name, wiped first so leftovers from an earlier
  // run can't interfere.
  void SetUp() override {
    base::setLogSinkForTesting([](base::LogLevel, const std::string&) {});
    engine::getToolResultCache().clear();
    dir_ = fs::path(::testing::TempDir()) /
           ("veltra_dispatch_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The Linux exec tools plus three nap tools; the registry and the runner under test are built
    // over this list.
    auto tools = execTools(platform::Profile::Linux);
    // Read-only and side-effect stand-ins (by name) that only sleep.
    for (auto* n : {"read_file", "get_active_window", "mouse_click"}) tools.push_back(nap(n));
    registry_ = std::make_unique<ToolRegistry>(platform::Profile::Linux, std::move(tools));
    ctx_.sessionId = "conv";
    ctx_.messages = &history_;
    // The dispatcher reaches the registry only through this runner.
    ctx_.tools = std::make_shared<RegistryToolRunner>(*registry_);
    ctx_.failureTracker = &tracker_;
    ctx_.run = &run_;
    ctx_.signal = controller_.signal();
    ctx_.emitReliabilityTelemetry = [](const Json&) {};
  }
  // Background processes and streamed tool output outlive a single test, so they are reset here
  // before the directory is removed.
  void TearDown() override {
    resetBackgroundProcessesForTesting();
    clearStreamingToolOutput();
    fs::remove_all(dir_);
    base::setLogSinkForTesting(nullptr);
  }

  // The calls are first recorded as an assistant message, as a model turn would be, so the tool
  // answers the dispatch appends follow their call; runOnCore blocks until the whole batch is
  // done.
  void dispatch(std::vector<WireToolCall> calls) {
    history_.push_back(AgentMessage::assistant(std::nullopt, calls));
    engine::StreamEventSink sink = [](engine::StreamEvent&&) {};
    base::runOnCore(engine::dispatchToolCalls(std::move(calls), ctx_, sink));
  }
  // Parses the text of the tool message answering `id`; returns null when no such message exists.
  Json answer(const std::string& id) {
    for (auto& m : history_)
      if (m.role == "tool" && m.toolCallId == id)
        return Json::parse(engine::getTextContent(m.content));
    return nullptr;
  }

  fs::path dir_;
  std::unique_ptr<ToolRegistry> registry_;
  base::AbortController controller_;
  // History begins with a user message, so the assistant turn that dispatch appends follows one.
  std::vector<AgentMessage> history_{AgentMessage::user("go")};
  engine::FailureTracker tracker_;
  engine::RunToolState run_;
  engine::DispatchContext ctx_;
};

TEST_F(DispatchOverRegistry, BatchesRunInParallelOrOneAfterAnother) {
  auto t0 = Clock::now();
  dispatch({call("a", "read_file", {{"ms", 400}}), call("b", "read_file", {{"ms", 400}}),
            call("c", "get_active_window", {{"ms", 400}})});
  auto parallel = Clock::now() - t0;
  // Three 400 ms read-type calls finishing under 1150 ms can only mean they overlapped.
  EXPECT_GE(parallel, std::chrono::milliseconds(400));
  EXPECT_LT(parallel, std::chrono::milliseconds(1150));  // three in a row would take 1200
  EXPECT_EQ(answer("c"), Json::parse(R"({"slept":400})"));

  t0 = Clock::now();
  // (Distinct arguments: three identical calls would be stopped as a loop.)
  dispatch({call("m1", "mouse_click", {{"ms", 200}, {"x", 1}}),
            call("m2", "mouse_click", {{"ms", 200}, {"x", 2}}),
            call("m3", "mouse_click", {{"ms", 200}, {"x", 3}})});
  // Three 200 ms mouse_click calls taking at least 600 ms means they ran one after another.
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(600));
}

TEST_F(DispatchOverRegistry, ExecCommandsRunInTheModelsOrder) {
  auto log = (dir_ / "log").string();
  // The first command sleeps 0.3 s before appending, so "first" landing before "second" shows the
  // second exec waited for the first to finish.
  dispatch({call("1", "exec", {{"command", "sleep 0.3; echo first >> " + log}}),
            call("2", "exec", {{"command", "echo second >> " + log}})});
  std::ifstream in(log);
  std::string a, b;
  in >> a >> b;
  EXPECT_EQ(a, "first");
  EXPECT_EQ(b, "second");
  EXPECT_EQ(answer("2")["code"], 0);
}

TEST_F(DispatchOverRegistry, DestructiveCommandsNeedAConfirmationThatIsAskedOnce) {
  auto victim = dir_ / "victim";
  fs::create_directories(victim);
  auto command = "rm -rf " + victim.string();
  // No confirmAction handler is set yet, so the command is refused and the directory must survive.
  dispatch({call("r1", "exec", {{"command", command}})});
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_THAT(answer("r1")["error"].get<std::string>(), HasSubstr("requires user confirmation"));

  int asked = 0;
  ctx_.confirmAction = [&asked](const engine::ToolCall&) {
    ++asked;
    return yes();
  };
  // With a handler that grants, the same command is asked about exactly once and then deletes the
  // directory.
  dispatch({call("r2", "exec", {{"command", command}})});
  EXPECT_FALSE(fs::exists(victim));
  EXPECT_EQ(asked, 1);
}

TEST_F(DispatchOverRegistry, StopDuringABatchLeavesNoProcessAndAValidHistory) {
  auto pidFile = dir_ / "pid";
  // A child shell writes its own pid, becomes sleep 60 through exec and is backgrounded, while the
  // outer shell also sleeps 60; the recorded pid is therefore a grandchild of the tool's shell.
  auto script = "sh -c 'echo $$ > " + pidFile.string() + "; exec sleep 60' & sleep 60";
  // Aborts 50 ms after the pid file appears, or after about five seconds of waiting if it never
  // does.
  base::detach([](base::AbortController c, std::string file) -> Task<void> {
    for (int i = 0; i < 500 && !fs::exists(file); ++i) co_await base::sleep(10);
    co_await base::sleep(50);
    c.abort("Stopped by user");
  }(controller_, pidFile.string()));
  auto t0 = Clock::now();
  dispatch({call("x", "exec", {{"command", script}}), call("w", "get_active_window", {{"ms", 60000}})});
  // Far below the 60 s sleeps, so the stop must have cut both calls short rather than waiting them
  // out.
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(20));
  EXPECT_EQ(answer("x")["error"], "Tool execution cancelled: Stopped by user");
  EXPECT_EQ(answer("w")["error"], "Tool execution cancelled: Stopped by user");
  int pid = waitForPid(pidFile);
  ASSERT_GT(pid, 0);
  // The backgrounded grandchild must be gone too, not only the shell the tool started.
  EXPECT_TRUE(processGone(pid));
}

}  // namespace
}  // namespace veltra::tools

namespace veltra::tools {
namespace {

TEST_F(DispatchOverRegistry, ToolResultEventsCarryTheShapedRecord) {
  // errorTracker is shared across tests, so it is cleared to count only this test's failure.
  errorTracker().clear();
  std::vector<engine::StreamEvent> events;
  engine::StreamEventSink sink = [&](engine::StreamEvent&& e) { events.push_back(std::move(e)); };
  std::vector<WireToolCall> calls = {call("ok", "exec", {{"command", "echo hi"}}),
                                     call("bad", "read_file", {{"ms", "soon"}})};
  history_.push_back(AgentMessage::assistant(std::nullopt, calls));
  base::runOnCore(engine::dispatchToolCalls(std::move(calls), ctx_, sink));
  std::map<std::string, Json> shaped;
  for (auto& e : events)
    if (e.type == engine::StreamEvent::Type::ToolResult)
      shaped[e.toolResult->toolCallId] = e.shapedResult;
  ASSERT_EQ(shaped.size(), 2u);
  auto& ok = shaped["ok"];
  EXPECT_EQ(ok["visualization"]["type"], "terminal");
  EXPECT_EQ(ok["visualization"]["data"]["output"], "hi");
  EXPECT_EQ(ok["visualization"]["data"]["command"], "echo hi");
  EXPECT_TRUE(ok["metrics"]["duration"].is_number());
  auto& bad = shaped["bad"];
  EXPECT_TRUE(shouldSelfCorrect(bad)) << base::jsonStringify(bad);
  ASSERT_TRUE(bad["errorAnalysis"].is_object()) << base::jsonStringify(bad);
  // The failure's category is recorded exactly once under the tool's name.
  EXPECT_EQ(errorTracker().getRecentErrors("read_file"),
            std::vector<std::string>{bad["errorAnalysis"]["category"].get<std::string>()});
  // The event as the pages receive it.
  for (auto& e : events)
    if (e.type == engine::StreamEvent::Type::ToolResult && e.toolResult->toolCallId == "ok")
      EXPECT_EQ(engine::toJson(e)["shapedResult"], ok);
}

}  // namespace
}  // namespace veltra::tools
