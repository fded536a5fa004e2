/*
 * Tests dispatchToolCalls against FakeRunner, which sleeps, fails or answers on request and
 * records every invocation and the order of starts and ends. Before each test the Dispatch fixture
 * points a DispatchContext at a local history, failure tracker, run state and abort controller. It
 * also clears the process-wide result cache and silences logging. The fixture's dispatch appends
 * the assistant message with the calls and runs the dispatch to completion. Assertions then read
 * back the history, the emitted events, the telemetry and the state changes. Batch forming and the
 * tool execution registry are tested directly, without the fixture.
 */
#include "engine/tool_dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "base/log.h"
#include "engine/dispatch_tables.h"
#include "engine/failure_tracker.h"
#include "engine/tool_result_cache.h"

namespace veltra::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A runner whose tools sleep for `sleepMs` (observing their signal) and answer `{"ran": name}`,
// or fail with `fail`. It records the order of starts and ends and the highest concurrency.
class FakeRunner : public ToolRunner {
 public:
  // Names for which requiresConfirmation answers yes, so a test can force the runner's
  // confirmation path for any tool name.
  std::set<std::string> confirmTools;
  // Overrides the default answer for every call of that tool name, so cached reads and edit
  // results can carry chosen fields.
  std::map<std::string, Json> results;  // by tool name
  std::vector<std::string> events;      // "start:<id>" / "end:<id>"
  std::vector<ToolInvocation> invocations;
  // running is raised on entry and lowered on exit of execute; maxRunning keeps the peak, which
  // shows whether calls shared a batch (3 in the parallel test, 1 in the sequential one).
  int running = 0;
  int maxRunning = 0;

  bool requiresConfirmation(const std::string& name, const Json&, bool) override {
    return confirmTools.count(name) > 0;
  }
  // Only read_file without "path" is rejected; the "v" call's tool answer must equal this exact
  // text.
  ToolArgumentCheck validateArguments(const std::string& name, const Json& args) override {
    ToolArgumentCheck c;
    if (name == "read_file" && !args.contains("path")) {
      c.valid = false;
      c.errorText = "TOOL ARGUMENT VALIDATION FAILED: path missing";
    }
    return c;
  }
  std::optional<std::string> commandSuggestion(const std::string&, const Json&) override {
    return std::nullopt;
  }
  // The invocation is recorded before anything else, so invocations counts every call that reached
  // the runner, including calls later cancelled by a stop.
  base::Task<ToolResult> execute(ToolInvocation dispatchCall) override {
    invocations.push_back(dispatchCall);
    events.push_back("start:" + dispatchCall.toolCallId);
    maxRunning = std::max(maxRunning, ++running);
    ToolResult r;
    r.name = dispatchCall.name;
    // sleepMs defaults to 0. If the sleep throws (as when the call's signal is aborted), the catch
    // below turns the message into the result's error rather than letting it escape.
    auto sleepMs = dispatchCall.args.value("sleepMs", 0);
    try {
      if (sleepMs > 0) co_await base::sleep(sleepMs, dispatchCall.signal);
      if (auto f = base::getString(dispatchCall.args, "fail"))
        r.error = *f;
      else if (results.count(dispatchCall.name))
        r.result = results[dispatchCall.name];
      else
        r.result = {{"ran", dispatchCall.name}, {"id", dispatchCall.toolCallId}};
    } catch (const std::exception& e) {
      r.error = e.what();
    }
    // The decrement and the "end" event run on both the success and the error path, so every
    // "start" gets its matching "end".
    --running;
    events.push_back("end:" + dispatchCall.toolCallId);
    co_return r;
  }
  void releaseStreamedOutput(const std::string&, const std::string&) override {}
};

// Wraps a bool in a task so a confirmAction lambda can answer with the value of `grant` at the
// moment it is asked.
base::Task<bool> answerWith(bool yes) { co_return yes; }

// Serialises the arguments so they always parse; rawCall passes the argument text untouched, for
// cut or malformed JSON.
WireToolCall dispatchCall(std::string id, std::string name, Json args) {
  return {std::move(id), "function", std::move(name), base::jsonStringify(args)};
}
WireToolCall rawCall(std::string id, std::string name, std::string raw) {
  return {std::move(id), "function", std::move(name), std::move(raw)};
}

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    base::setLogSinkForTesting([](base::LogLevel, const std::string&) {});
    // The result cache is shared by the whole process; a hit left by an earlier test would skip
    // runner invocations and break their counts.
    getToolResultCache().clear();
    runner = std::make_shared<FakeRunner>();
    ctx.sessionId = "s1";
    ctx.messages = &history;
    ctx.tools = runner;
    ctx.failureTracker = &tracker;
    ctx.run = &runState;
    ctx.signal = controller.signal();
    ctx.emitReliabilityTelemetry = [this](const Json& t) { telemetry.push_back(t); };
    // Only the status strings are kept, in order, so tests can check sequences such as
    // waiting_human_input then thinking.
    ctx.updateState = [this](const AgentState& s) { states.push_back(s.status); };
  }
  void TearDown() override { base::setLogSinkForTesting(nullptr); }

  // Appends the assistant message with the calls and dispatches them.
  void dispatch(std::vector<WireToolCall> calls) {
    // The assistant message must come before the answers, because expectValidHistory looks for the
    // last message with tool calls.
    history.push_back(AgentMessage::assistant(std::nullopt, calls));
    StreamEventSink sink = [this](StreamEvent&& e) { events.push_back(std::move(e)); };
    // Runs the dispatch to completion, and any exception it throws reaches the caller, which is
    // what EXPECT_THROW in the ask_human test relies on.
    base::runOnCore(dispatchToolCalls(std::move(calls), ctx, sink));
  }

  // Every call of the last assistant message has exactly one `tool` answer after it.
  void expectValidHistory() {
    // Walks back over tool answers and notices to the last assistant message with calls. Example:
    // [user, assistant(a,b), tool a, tool b, user hint] stops at index 1, so answers are counted
    // from index 2.
    std::size_t a = history.size();
    while (a > 0 && history[a - 1].toolCalls.empty()) --a;
    ASSERT_GT(a, 0u);
    const auto& calls = history[a - 1].toolCalls;
    for (const auto& c : calls) {
      int answers = 0;
      for (std::size_t i = a; i < history.size(); ++i)
        if (history[i].role == "tool" && history[i].toolCallId == c.id) ++answers;
      EXPECT_EQ(answers, 1) << c.id;
    }
  }

  std::string toolAnswer(const std::string& id) {
    for (auto& m : history)
      if (m.role == "tool" && m.toolCallId == id) return getTextContent(m.content);
    return "<none>";
  }

  std::vector<std::string> userNotices() {
    std::vector<std::string> out;
    for (auto& m : history)
      if (m.role == "user") out.push_back(getTextContent(m.content));
    return out;
  }

  // Results come from emitted events, which keep the whole result, unlike the compacted text in
  // the history.
  std::vector<ToolResult> results() {
    std::vector<ToolResult> out;
    for (auto& e : events)
      if (e.type == StreamEvent::Type::ToolResult) out.push_back(*e.toolResult);
    return out;
  }

  base::AbortController controller;
  std::shared_ptr<FakeRunner> runner;
  // The history opens with a user request, so the first dispatch's assistant message is never the
  // first message.
  std::vector<AgentMessage> history{AgentMessage::user("please help")};
  FailureTracker tracker;
  RunToolState runState;
  DispatchContext ctx;
  std::vector<StreamEvent> events;
  std::vector<Json> telemetry;
  std::vector<std::string> states;
};

TEST(DispatchBatches, FormedByTheSideEffectTable) {
  auto none = [](std::size_t) { return false; };
  // Only tool names and a per-index confirmation predicate decide the batches; each batch is
  // reduced to its list of call indices.
  auto form = [](std::vector<std::string> names, std::function<bool(std::size_t)> needs) {
    std::vector<std::vector<std::size_t>> out;
    for (auto& b : formToolBatches(names, needs)) out.push_back(b.indices);
    return out;
  };
  using B = std::vector<std::vector<std::size_t>>;
  EXPECT_EQ(form({"read_file", "read_file", "web_search"}, none), (B{{0, 1, 2}}));
  EXPECT_EQ(form({"copy_file", "read_file"}, none), (B{{0}, {1}}));
  // The second mouse_click cannot join the first batch, but the read_file after it can: {0, 2},
  // then {1}.
  EXPECT_EQ(form({"mouse_click", "mouse_click", "read_file"}, none), (B{{0, 2}, {1}}));
  // Index 1 alone needs confirmation, so the write sits in a batch of its own between two reads
  // and only that batch is flagged.
  auto writeNeeds = [](std::size_t i) { return i == 1; };
  auto batches = formToolBatches({"read_file", "write_file", "read_file"}, writeNeeds);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_FALSE(batches[0].needsConfirmation);
  EXPECT_TRUE(batches[1].needsConfirmation);
  // Commands have side effects: they run one after another in the model's order, and never
  // beside a read of what they may change.
  EXPECT_EQ(form({"exec", "exec", "web_search"}, none), (B{{0, 2}, {1}}));
  EXPECT_EQ(form({"read_file", "exec"}, none), (B{{0}, {1}}));
  // A call with side effects never overtakes an earlier one left for a later batch.
  EXPECT_EQ(form({"read_file", "copy_file", "mouse_click"}, none), (B{{0}, {1}, {2}}));
  // Two calls of an MCP write tool are also kept apart.
  EXPECT_EQ(form({"mcp_fs_write", "mcp_fs_write"}, none), (B{{0}, {1}}));
}

TEST_F(Dispatch, ParallelBatchRunsTogetherAndAnswersEveryCall) {
  dispatch({dispatchCall("a", "read_file", {{"path", "/x/a"}, {"sleepMs", 150}}),
            dispatchCall("b", "read_file", {{"path", "/x/b"}, {"sleepMs", 150}}),
            dispatchCall("c", "web_search", {{"query", "q"}, {"sleepMs", 150}})});
  // Each call sleeps 150 ms, so a peak of 3 shows that all three ran in one batch.
  EXPECT_EQ(runner->maxRunning, 3);
  expectValidHistory();
  // The view gets the whole result; the model its compacted form.
  for (auto& r : results())
    if (r.toolCallId == "c") EXPECT_EQ(r.result, Json::parse(R"({"ran":"web_search","id":"c"})"));
  // The history holds the compacted form of the web_search result, while the event above kept the
  // runner's full answer.
  EXPECT_EQ(toolAnswer("c"), R"({"results":[]})");
  EXPECT_THAT(states, ::testing::Contains("executing"));
  // pending, running and completed for each call
  int toolCallEvents = 0;
  for (auto& e : events) toolCallEvents += e.type == StreamEvent::Type::ToolCall;
  EXPECT_EQ(toolCallEvents, 9);
}

TEST_F(Dispatch, SideEffectCallsRunOneAfterAnotherInOrder) {
  // Confirmation is granted so the write runs; the state list must still pass through
  // waiting_confirmation.
  ctx.confirmAction = [](const ToolCall&) -> base::Task<bool> { co_return true; };
  dispatch({dispatchCall("r1", "read_file", {{"path", "/x/a"}, {"sleepMs", 60}}),
            dispatchCall("w", "write_file", {{"path", "/x/a"}, {"content", "new"}, {"sleepMs", 60}}),
            dispatchCall("r2", "read_file", {{"path", "/x/a"}, {"sleepMs", 60}}),
            dispatchCall("e1", "exec", {{"command", "one"}, {"sleepMs", 60}}),
            dispatchCall("e2", "exec", {{"command", "two"}})});
  // A peak of 1 across five calls means the reads around the write and both commands each ran
  // alone, in the model's order.
  EXPECT_EQ(runner->maxRunning, 1);
  EXPECT_THAT(runner->events, ElementsAre("start:r1", "end:r1", "start:w", "end:w", "start:r2",
                                          "end:r2", "start:e1", "end:e1", "start:e2", "end:e2"));
  EXPECT_THAT(states, ::testing::Contains("waiting_confirmation"));
  expectValidHistory();
}

TEST_F(Dispatch, ConfirmationGrantedDeclinedAndUnavailable) {
  runner->confirmTools = {"delete_tree"};
  // Unavailable: refused, never run, and the model is told why.
  dispatch({dispatchCall("d1", "delete_tree", {{"path", "/x1"}})});
  EXPECT_TRUE(runner->invocations.empty());
  EXPECT_THAT(toolAnswer("d1"), HasSubstr("requires user confirmation"));

  std::vector<std::string> asked;
  bool grant = false;
  ctx.confirmAction = [&](const ToolCall& c) {
    asked.push_back(c.id);
    return answerWith(grant);
  };
  dispatch({dispatchCall("d2", "delete_tree", {{"path", "/x2"}})});
  EXPECT_TRUE(runner->invocations.empty());
  // A declined confirmation yields this exact error text and the runner is never called.
  EXPECT_EQ(Json::parse(toolAnswer("d2"))["error"], "Action cancelled by user");

  grant = true;
  dispatch({dispatchCall("d3", "delete_tree", {{"path", "/x3"}})});
  ASSERT_EQ(runner->invocations.size(), 1u);
  EXPECT_THAT(asked, ElementsAre("d2", "d3"));
  // The tool asking again about the same call (its own destructive check) is not asked twice.
  auto again = base::runOnCore(runner->invocations[0].confirmAction(ToolCall{"d3", "delete_tree"}));
  EXPECT_TRUE(again);
  EXPECT_THAT(asked, ElementsAre("d2", "d3"));
  auto other = base::runOnCore(runner->invocations[0].confirmAction(ToolCall{"zz", "delete_tree"}));
  EXPECT_TRUE(other);
  EXPECT_THAT(asked, ElementsAre("d2", "d3", "zz"));
}

TEST_F(Dispatch, LoopDetectionSpansIterations) {
  auto same = dispatchCall("l", "web_search", {{"query", "same"}});
  // Identical calls at iterations 1, 2 and 6 all run; the fourth identical call, at iteration 7,
  // is refused without reaching the runner.
  for (int it : {1, 2, 6}) {
    ctx.currentIteration = it;
    same.id = "l" + std::to_string(it);
    dispatch({same});
  }
  EXPECT_EQ(runner->invocations.size(), 3u);
  ctx.currentIteration = 7;
  same.id = "l7";
  dispatch({same});
  EXPECT_EQ(runner->invocations.size(), 3u);
  EXPECT_EQ(Json::parse(toolAnswer("l7"))["error"],
            "LOOP_DETECTED: identical call #4 — stop retrying.");
  // A stopped loop yields three messages: the tool answer to the model, a user notice in the
  // history and a content event for the view.
  EXPECT_THAT(userNotices().back(), StartsWith("[LOOP DETECTED x4] `web_search` has been called"));
  EXPECT_EQ(events.back().text,
            "\n\n🔄 **Loop stopped**: `web_search` repeated 4× identically.\n\n");
  expectValidHistory();
}

TEST_F(Dispatch, CacheHitsAreMarkedAndEditsInvalidate) {
  // Far apart iterations, so that the repeated read is not taken for a loop.
  auto dispatchLater = [this](std::vector<WireToolCall> calls) {
    // Starting from iteration 1, the dispatches fall on iterations 4, 7, 10 and so on.
    ctx.currentIteration += 3;
    dispatch(std::move(calls));
  };
  runner->results["read_file"] = {{"path", "/p/a.txt"}, {"content", "v1"}};
  dispatchLater({dispatchCall("r1", "read_file", {{"path", "/p/a.txt"}})});
  dispatchLater({dispatchCall("r2", "read_file", {{"path", "/p/a.txt"}})});
  EXPECT_EQ(runner->invocations.size(), 1u);
  auto cached = results().back();
  EXPECT_EQ(cached.toolCallId, "r2");
  EXPECT_TRUE(cached.cached.value_or(false));
  EXPECT_THAT(toolAnswer("r2"), HasSubstr("[CACHED: this result was served from the tool cache"));

  ctx.confirmAction = [](const ToolCall&) -> base::Task<bool> { co_return true; };
  dispatchLater(
      {dispatchCall("e", "edit_file", {{"path", "/p//a.txt/"}, {"find", "v1"}, {"replace", "v2"}})});
  dispatchLater({dispatchCall("r3", "read_file", {{"path", "/p/a.txt"}})});
  EXPECT_EQ(runner->invocations.size(), 3u);
  // A command may change any file: the next read runs again.
  dispatchLater({dispatchCall("x", "exec", {{"command", "touch /p/a.txt"}})});
  dispatchLater({dispatchCall("r4", "read_file", {{"path", "/p/a.txt"}})});
  EXPECT_EQ(runner->invocations.size(), 5u);
  // The fresh read of r4 carries no cached flag at all.
  EXPECT_FALSE(results().back().cached.has_value());
}

TEST_F(Dispatch, CutFileWritesAndUnparsableCallsAreRefused) {
  ctx.confirmAction = [](const ToolCall&) -> base::Task<bool> { co_return true; };
  // The write content is cut mid-string and holds unescaped quotes; the command's string is left
  // unterminated.
  std::string cut =
      R"({"path":"/p/big.py","content":"def main():\n    print("hello")\n    x = [1, 2)";
  dispatch({rawCall("w", "write_file", cut), rawCall("bad", "read_file", "}{ nope"),
            rawCall("e", "exec", R"({"command":"rm -rf /tmp/bui)")});
  EXPECT_TRUE(runner->invocations.empty());
  EXPECT_THAT(Json::parse(toolAnswer("w"))["error"].get<std::string>(),
              HasSubstr("was cut off before its end"));
  EXPECT_THAT(Json::parse(toolAnswer("bad"))["error"].get<std::string>(),
              StartsWith("Failed to parse arguments for tool \"read_file\": "));
  EXPECT_THAT(Json::parse(toolAnswer("e"))["error"].get<std::string>(),
              HasSubstr("could not be read back exactly as written"));
  // Three argument parses are counted, two of them as failures.
  EXPECT_EQ(runState.parseAttemptsThisStream, 3);
  EXPECT_EQ(runState.parseFailuresThisStream, 2);
  expectValidHistory();

  // A complete write in a reply cut by the output limit still runs; a repaired one does not.
  ctx.outputTruncated = true;
  dispatch({dispatchCall("ok", "write_file", {{"path", "/p/a"}, {"content", "x"}}),
            rawCall("rep", "write_file", R"({"path":"/p/b","content":"y",})")});
  ASSERT_EQ(runner->invocations.size(), 1u);
  EXPECT_EQ(runner->invocations[0].toolCallId, "ok");
}

TEST_F(Dispatch, FailuresGetOneHintPerIterationAndValidationErrors) {
  std::vector<WireToolCall> calls;
  // Five failing commands with the same error in one iteration produce only one [HINT] notice.
  for (int i = 0; i < 5; ++i)
    calls.push_back(
        dispatchCall("f" + std::to_string(i), "exec",
             {{"command", "c" + std::to_string(i)}, {"fail", "'x' is not recognized"}}));
  calls.push_back(dispatchCall("v", "read_file", {{"startLine", 1}}));
  dispatch(calls);
  int hints = 0;
  for (auto& n : userNotices()) hints += n.rfind("[HINT]", 0) == 0;
  EXPECT_EQ(hints, 1);
  // The validation text is answered as a bare JSON string, not an error object.
  EXPECT_EQ(Json::parse(toolAnswer("v")), "TOOL ARGUMENT VALIDATION FAILED: path missing");
  // Six failures are counted: five command failures plus the validation failure.
  EXPECT_EQ(tracker.getTotalFailureCount(), 6);
  expectValidHistory();
}

TEST_F(Dispatch, RiskyEditIsReportedAsFailure) {
  ctx.confirmAction = [](const ToolCall&) -> base::Task<bool> { co_return true; };
  // The edit's own result reports 200 lines removed against 10 added; dispatch turns this success
  // into an error and adds a risk object to the result.
  runner->results["edit_file"] = {{"path", "/p/a.js"},
                                  {"backupPath", "/p/.veltra-backups/a.js.1"},
                                  {"changeAnalysis", {{"linesAdded", 10}, {"linesRemoved", 200}}},
                                  {"newFileLines", 110}};
  dispatch({dispatchCall("e", "edit_file", {{"path", "/p/a.js"}, {"find", "a"}, {"replace", "b"}})});
  auto r = results().back();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(
      *r.error,
      "[EDIT DIFF RISK BLOCKED] Removed 200 lines while adding 10 (estimated 65% file "
      "deletion).\nFile: /p/a.js\nFix: run read_file to verify the current file state, then "
      "re-run edit_file with exact anchors.\nIf needed, restore backup with restore_file first "
      "(/p/.veltra-backups/a.js.1).");
  EXPECT_EQ(r.result["risk"]["removalRatioPercent"], 65);
  // The guard also reports itself through the telemetry hook set in SetUp.
  EXPECT_EQ(telemetry.back()["guard"], "edit_diff");
}

TEST_F(Dispatch, StopBeforeTheDispatchAnswersEveryCall) {
  // Aborted before dispatching: no call reaches the runner, yet each still gets a cancellation
  // answer.
  controller.abort("Stopped by user");
  dispatch({dispatchCall("a", "read_file", {{"path", "/a"}}), dispatchCall("b", "web_search", {{"query", "q"}})});
  EXPECT_TRUE(runner->invocations.empty());
  EXPECT_EQ(Json::parse(toolAnswer("a"))["error"], "Tool execution cancelled: Stopped by user");
  expectValidHistory();
}

TEST_F(Dispatch, StopDuringAParallelBatch) {
  auto started = std::chrono::steady_clock::now();
  // The abort fires after 100 ms. By then a (20 ms) has finished, b and c (30 s) are still
  // running, and d, the write, waits for a later batch.
  base::detach([](base::AbortController c) -> base::Task<void> {
    co_await base::sleep(100);
    c.abort("Stopped by user");
  }(controller));
  dispatch({dispatchCall("a", "get_active_window", {{"n", 1}, {"sleepMs", 20}}),
            dispatchCall("b", "get_active_window", {{"n", 2}, {"sleepMs", 30000}}),
            dispatchCall("c", "get_active_window", {{"n", 3}, {"sleepMs", 30000}}),
            dispatchCall("d", "write_file", {{"path", "/later"}, {"content", "x"}})});
  // Finishing well under the 30 s sleeps shows the running calls were cut short rather than
  // awaited.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  expectValidHistory();
  EXPECT_EQ(Json::parse(toolAnswer("a"))["ran"], "get_active_window");
  EXPECT_EQ(Json::parse(toolAnswer("b"))["error"], "Tool execution cancelled: Stopped by user");
  EXPECT_EQ(Json::parse(toolAnswer("d"))["error"], "Tool execution cancelled: Stopped by user");
  ASSERT_FALSE(telemetry.empty());
  EXPECT_EQ(telemetry.back()["kind"], "abort_latency");
  // The two pending calls are b and c, the ones interrupted mid-run.
  EXPECT_EQ(telemetry.back()["pendingToolCalls"], 2);
  // The running calls saw their signals.
  ASSERT_EQ(runner->invocations.size(), 3u);
  // d never reached the runner, so only a, b and c were invoked; b's signal was aborted.
  EXPECT_TRUE(runner->invocations[1].signal->aborted());
}

TEST_F(Dispatch, AskHumanAnswerAndStopWhileWaiting) {
  std::optional<HumanInputRequest> pending;
  ctx.setHumanInputRequest = [&](std::optional<HumanInputRequest> r) { pending = std::move(r); };
  // Copies the answer function out of the request and settles it 20 ms later from a detached task.
  ctx.onHumanInputNeeded = [](const HumanInputRequest& r) {
    auto answer = r.answer;
    base::detach([](std::function<void(std::string)> answer) -> base::Task<void> {
      co_await base::sleep(20);
      answer("blue");
    }(answer));
  };
  dispatch({dispatchCall("q", "ask_human", {{"question", "Which colour?"}})});
  // The model gets only the response, while the event's result also carries the question.
  EXPECT_EQ(Json::parse(toolAnswer("q")), Json::parse(R"({"response":"blue"})"));
  EXPECT_EQ(results().back().result,
            Json::parse(R"({"question":"Which colour?","response":"blue"})"));
  // The pending question is cleared again once it has been answered.
  EXPECT_FALSE(pending);
  EXPECT_THAT(states, ElementsAre("waiting_human_input", "thinking"));

  // Stop while waiting: the run ends with the abort error and the history stays valid.
  ctx.onHumanInputNeeded = nullptr;
  base::detach([](base::AbortController c) -> base::Task<void> {
    co_await base::sleep(50);
    c.abort("Stopped by user");
  }(controller));
  EXPECT_THROW(dispatch({dispatchCall("q2", "ask_human", {{"prompt", "Go on?"}}),
                         dispatchCall("after", "web_search", {{"query", "x"}})}),
               base::AbortError);
  expectValidHistory();
  // The call after ask_human also gets a cancellation answer, and neither call reached the runner.
  EXPECT_THAT(toolAnswer("after"), HasSubstr("cancelled"));
  EXPECT_TRUE(runner->invocations.empty());
}

TEST(ToolExecutionRegistry, CancelByIdAndSession) {
  std::vector<std::string> cancelled;
  // Each registration returns a remover; the callback receives the cancellation reason.
  auto un1 = registerToolExecution(
      {"t1", "exec", "s", 0, [&](const std::string& r) { cancelled.push_back("t1:" + r); }});
  auto un2 = registerToolExecution(
      {"t2", "exec", "s", 0, [&](const std::string& r) { cancelled.push_back("t2:" + r); }});
  // Cancelling by id passes "Tool execution cancelled by user" and leaves the record in place, so
  // the later session cancel reaches t1 again and counts 2.
  EXPECT_TRUE(cancelToolExecution("t1"));
  EXPECT_FALSE(cancelToolExecution("nope"));
  EXPECT_EQ(cancelToolExecutionsForSession("s"), 2);
  EXPECT_THAT(cancelled, ElementsAre("t1:Tool execution cancelled by user",
                                     "t1:Tool execution cancelled", "t2:Tool execution cancelled"));
  // A stale remover does not remove a newer record of the same id.
  auto again = registerToolExecution({"t1", "exec", "s", 0, nullptr});
  un1();
  EXPECT_TRUE(isToolExecutionRegistered("t1"));
  again();
  un2();
  EXPECT_FALSE(isToolExecutionRegistered("t1"));
  EXPECT_EQ(cancelToolExecutionsForSession("s"), 0);
}

}  // namespace
}  // namespace veltra::engine
