/*
 * Tests the executor's run loop against a scripted model service instead of a real one. Each
 * request takes the next scripted Reply, or asks the fallback. It records the messages and tool
 * list it was sent, then feeds the reply's chunks to the run's sink, and may fail, hang or first
 * wait on a gate. FakeTools records each tool invocation and fails only the tool named "broken".
 * The Executor fixture shrinks back-off durations for each test, routes requestStream to a shared
 * Script, and collects every StreamEvent of a run, so tests can check the events, the requests
 * sent and the stored history.
 */
#include "engine/agent_executor.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>

#include "base/log.h"
#include "base/text.h"

namespace veltra::engine {
namespace {

// ---------------------------------------------------------------------------------------------
// A scripted model service: each request takes the next reply (or the fallback).

struct Reply {
  // Handed to the sink in order; each is one streamed chat-completion JSON object as built by
  // contentChunk, finish and toolCall.
  std::vector<Json> chunks;
  std::string failWith;  // thrown after the chunks
  std::string failName = "Error";
  bool hang = false;                        // after the chunks, wait until the run is stopped
  std::optional<base::Promise<void>> gate;  // waited for before anything is sent
};

// Shared through a shared_ptr by the fixture and the requestStream lambda, so requests recorded
// during a run are visible to the test afterwards. Replies are consumed front first. The fallback
// is asked only when the deque is empty, and gets the request count including the current request
// (1 for the first request of a test with no replies).
struct Script {
  std::deque<Reply> replies;
  std::function<Reply(std::size_t request)> fallback;
  std::vector<Json> requests;  // the messages of each request
  std::vector<Json> tools;
};

// One delta carrying text in choices[0].delta.content.
Json contentChunk(const std::string& t) {
  return {{"choices", {{{"delta", {{"content", t}}}}}}};
}
// An empty delta with the finish reason, plus a usage block of 10 prompt and 5 completion tokens,
// so every scripted reply reports usage.
Json finish(const std::string& reason) {
  return {{"choices", {{{"delta", Json::object()}, {"finish_reason", reason}}}},
          {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}}}};
}
// One tool-call delta: index places the call within the reply, and args is the raw argument text,
// which may be empty.
Json toolCall(int index, const std::string& id, const std::string& name, const std::string& args) {
  return {{"choices",
           {{{"delta",
              {{"tool_calls",
                {{{"index", index},
                  {"id", id},
                  {"function", {{"name", name}, {"arguments", args}}}}}}}}}}}};
}
// A whole reply: the text, then its finish reason; "length" marks a reply cut by the output limit,
// which the executor continues.
Reply text(const std::string& t, const std::string& reason = "stop") {
  return {{contentChunk(t), finish(reason)}};
}

base::Task<void> scriptedStream(std::shared_ptr<Script> s, Json messages, StreamOptions o,
                                ChunkSink sink) {
  // Recorded before a reply is chosen, so a request that fails or finds the script exhausted still
  // counts in requests.
  s->requests.push_back(messages);
  s->tools.push_back(o.tools);
  Reply r;
  if (!s->replies.empty()) {
    r = s->replies.front();
    s->replies.pop_front();
  } else if (s->fallback) {
    r = s->fallback(s->requests.size());
  } else {
    // An unscripted request fails the run instead of hanging or returning nothing.
    throw base::Error("script exhausted (fatal)");
  }
  // The gate is awaited before any chunk or abort check, so a gated request stays open while the
  // test does other work.
  if (r.gate) co_await r.gate->get();
  for (auto& c : r.chunks) {
    // The abort signal is checked between chunks, so a stopped run gets the signal's error instead
    // of the remaining chunks.
    o.signal->throwIfAborted();
    // A false return from the sink stops sending, and the remaining chunks are dropped.
    if (!sink(c)) break;
  }
  // The delay is long enough that it ends only when the run's signal is aborted.
  if (r.hang) co_await base::sleep(1000000, o.signal);
  // The failure comes after all chunks, so a reply can stream partial content and then fail;
  // failName is the error name, which isTransientError also inspects.
  if (!r.failWith.empty()) throw base::Error(r.failWith, r.failName);
}

// Approves every call without confirmation or argument errors, and records each invocation in
// calls for the tests to inspect.
class FakeTools : public ToolRunner {
 public:
  std::vector<ToolInvocation> calls;
  bool requiresConfirmation(const std::string&, const Json&, bool) override { return false; }
  ToolArgumentCheck validateArguments(const std::string&, const Json&) override { return {}; }
  std::optional<std::string> commandSuggestion(const std::string&, const Json&) override {
    return std::nullopt;
  }
  base::Task<ToolResult> execute(ToolInvocation call) override {
    calls.push_back(call);
    ToolResult r;
    r.name = call.name;
    // Only "broken" returns an error; every other name succeeds with {ok: true}.
    if (call.name == "broken")
      r.error = "It broke.";
    else
      r.result = {{"ok", true}};
    co_return r;
  }
  void releaseStreamedOutput(const std::string&, const std::string&) override {}
};

class Executor : public ::testing::Test {
 protected:
  // Back-off is 1 ms with no jitter so retry tests run fast. The change goes through
  // base::durations() and would carry into later tests, so the saved copy is restored in TearDown.
  void SetUp() override {
    saved_ = base::durations();
    base::durations().agentBackoffMs = 1;
    base::durations().agentRateLimitBackoffMs = 1;
    base::durations().agentBackoffJitterMs = 0;
    script = std::make_shared<Script>();
    tools = std::make_shared<FakeTools>();
  }
  void TearDown() override { base::durations() = saved_; }

  // Cost tracking is off, and the tool list always holds one tool named noop. The lambda captures
  // the Script shared_ptr by value, so it stays valid inside the executor.
  AgentExecutorOptions options() {
    AgentExecutorOptions o;
    o.model = "anthropic/claude-sonnet-4";
    o.apiKey = "sk-test";
    o.tools = tools;
    o.enableCostTracking = false;
    o.toolDefinitions = [](const std::optional<std::vector<std::string>>&) {
      return Json::array({{{"type", "function"}, {"function", {{"name", "noop"}}}}});
    };
    auto s = script;
    o.requestStream = [s](ProviderConfig, Json m, StreamOptions so, ChunkSink sink) {
      return scriptedStream(s, std::move(m), std::move(so), std::move(sink));
    };
    return o;
  }

  // The sink captures a shared vector, so events stay valid whatever copy of the sink the run
  // holds; the vector is returned after run completes.
  static base::Task<std::vector<StreamEvent>> collect(std::shared_ptr<AgentExecutor> ex,
                                                      std::string input,
                                                      std::vector<Attachment> att = {}) {
    auto events = std::make_shared<std::vector<StreamEvent>>();
    StreamEventSink sink = [events](StreamEvent&& e) { events->push_back(std::move(e)); };
    co_await ex->run(std::move(input), std::move(att), {}, sink);
    co_return *events;
  }
  std::vector<StreamEvent> runOnce(std::shared_ptr<AgentExecutor> ex, const std::string& input) {
    return base::runOnCore(collect(ex, input));
  }

  // Joins only Content events: user-facing notices and retry messages appear in it, while tool,
  // error and done events do not.
  static std::string contentOf(const std::vector<StreamEvent>& ev) {
    std::string s;
    for (auto& e : ev)
      if (e.type == StreamEvent::Type::Content) s += e.text;
    return s;
  }

  std::shared_ptr<Script> script;
  std::shared_ptr<FakeTools> tools;
  base::Durations saved_;
};

// Two calls in one reply, then a text answer. Content before and after the tool turn arrives in
// order, and the run ends idle with streaming off.
TEST_F(Executor, ToolRoundTripToAFinalAnswer) {
  script->replies.push_back(
      {{contentChunk("Checking."), toolCall(0, "call_1", "noop", ""),
        toolCall(1, "call_2", "noop", R"({"a": 1 })"), finish("tool_calls")}});
  script->replies.push_back(text("All done."));
  auto ex = createAgent(options());
  auto ev = runOnce(ex, "please run the noop tool twice and report");
  ASSERT_EQ(ev.back().type, StreamEvent::Type::Done);
  EXPECT_EQ(contentOf(ev), "Checking.All done.");
  ASSERT_EQ(tools->calls.size(), 2u);
  EXPECT_EQ(tools->calls[0].args, Json::object());  // empty argument text is a call without args
  ASSERT_EQ(script->requests.size(), 2u);
  const Json& second = script->requests[1];
  EXPECT_EQ(second[0]["role"], "system");
  // The assistant turn with both calls (raw argument text kept), then one tool message per call
  // in call order.
  const Json& assistant = second[second.size() - 3];
  EXPECT_EQ(assistant["content"], "Checking.");
  // The empty argument text goes back as "{}", while the second call keeps its text exactly,
  // spaces included.
  EXPECT_EQ(assistant["tool_calls"][0]["function"]["arguments"], "{}");
  EXPECT_EQ(assistant["tool_calls"][1]["function"]["arguments"], R"({"a": 1 })");
  EXPECT_EQ(second[second.size() - 2]["tool_call_id"], "call_1");
  EXPECT_EQ(second[second.size() - 1]["tool_call_id"], "call_2");
  auto history = ex->getMessages();
  EXPECT_EQ(getTextContent(history.back().content), "All done.");
  EXPECT_EQ(ex->getState().status, "idle");
  EXPECT_FALSE(ex->getIsStreaming());
}

TEST_F(Executor, ContinuationOfCutReplies) {
  // Cut by the output limit twice, then finished: one stored answer of all three parts.
  script->replies.push_back(text("Part one,", "length"));
  script->replies.push_back(text("part two,", "length"));
  script->replies.push_back(text("the end."));
  auto ex = createAgent(options());
  auto ev = runOnce(ex, "write a long story");
  // One first request and two continuations. The third request ends with the text gathered so far
  // as the assistant turn, followed by the continue prompt.
  ASSERT_EQ(script->requests.size(), 3u);
  const Json& third = script->requests[2];
  // The two cut parts are joined with no separator.
  EXPECT_EQ(third[third.size() - 2]["content"], "Part one,part two,");
  EXPECT_EQ(third[third.size() - 1]["content"], agent_texts::CONTINUE_PROMPT);
  EXPECT_EQ(getTextContent(ex->getMessages().back().content), "Part one,part two,the end.");

  // Still cut after two continuations: kept with the output-limit notice.
  script->requests.clear();
  // Three cut replies: after two continuations no fourth request is made.
  for (const char* part : {"A", "B", "C"}) script->replies.push_back(text(part, "length"));
  ev = runOnce(ex, "another long story");
  EXPECT_EQ(script->requests.size(), 3u);
  EXPECT_EQ(getTextContent(ex->getMessages().back().content),
            std::string("ABC") + agent_texts::NOTICE_LENGTH);
  EXPECT_TRUE(base::endsWith(contentOf(ev), agent_texts::NOTICE_LENGTH));

  // Closed code at the end is a complete answer: no continuation.
  script->requests.clear();
  // The answer ends with a closed inline code span, so looksIncomplete finds nothing open and a
  // single request suffices.
  script->replies.push_back(text("Run `ls -la`"));
  runOnce(ex, "how do I list files");
  EXPECT_EQ(script->requests.size(), 1u);
}

// Two transient failures are retried, and the third request answers.
TEST_F(Executor, TransientFailuresAreRetriedAndOthersEndTheRun) {
  script->replies.push_back({{}, "The AI service is temporarily unavailable. Please try again."});
  script->replies.push_back({{}, "Rate limit exceeded (429)"});
  script->replies.push_back(text("Recovered."));
  auto ex = createAgent(options());
  auto ev = runOnce(ex, "hello there friend");
  EXPECT_EQ(script->requests.size(), 3u);
  const std::string shown = contentOf(ev);
  // With back-off at 1 ms from SetUp, the announced wait rounds down to 0s.
  EXPECT_NE(shown.find("⚠️ Temporary error. Retrying in 0s..."),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("⏱️ Rate limit reached."), std::string::npos);
  EXPECT_TRUE(base::endsWith(shown, "Recovered."));

  // A service that reports a failure inside its stream ends the reply as an error.
  script->replies.push_back(
      {{contentChunk("Partial"),
        Json{{"error", {{"code", 400}, {"message", "Context length exceeded"}}},
             {"choices", {{{"delta", Json::object()}, {"finish_reason", "error"}}}}}}});
  // Partial content, then an error object with code 400. That code is not mapped to the
  // unavailable message, so the service's own text ends the run as an error and is stored in the
  // state.
  ev = runOnce(ex, "again please");
  ASSERT_EQ(ev.back().type, StreamEvent::Type::Error);
  EXPECT_EQ(ev.back().text, "Context length exceeded");
  EXPECT_EQ(ex->getState().error, "Context length exceeded");
}

TEST_F(Executor, StopDuringBackOffEndsPromptly) {
  // Ten minutes of rate-limit back-off. The sink aborts on the waiting notice (the one containing
  // ⏳), so the run must leave the wait through the abort, not the timer.
  base::durations().agentRateLimitBackoffMs = 600000;
  script->replies.push_back({{}, "429 Too Many Requests"});
  auto ex = createAgent(options());
  auto events = std::make_shared<std::vector<StreamEvent>>();
  StreamEventSink sink = [events, ex](StreamEvent&& e) {
    if (e.type == StreamEvent::Type::Content && e.text.find("⏳") != std::string::npos) ex->abort();
    events->push_back(std::move(e));
  };
  auto started = std::chrono::steady_clock::now();
  base::runOnCore(ex->run("hello there friend", {}, {}, sink));
  // Thirty seconds is far below the back-off, so passing shows the abort cut the wait short.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(events->back().type, StreamEvent::Type::Done);
  // No retry request is sent after the stop.
  EXPECT_EQ(script->requests.size(), 1u);
  EXPECT_FALSE(ex->getIsStreaming());
}

// Starts a run whose first request is held by the gate, then sends a second run while the first is
// active. That send is queued as guidance and returns at once. Only then is the gate opened, so
// the first run carries the queued text into its next request.
base::Task<void> reentry(std::shared_ptr<AgentExecutor> ex, std::shared_ptr<Script> script,
                         std::vector<StreamEvent>* first, std::vector<StreamEvent>* second) {
  StreamEventSink a = [first](StreamEvent&& e) { first->push_back(std::move(e)); };
  StreamEventSink b = [second](StreamEvent&& e) { second->push_back(std::move(e)); };
  // Taken before the first run starts, because the first request pops this reply from the script.
  base::Promise<void> gate = *script->replies.front().gate;
  auto run1 = base::spawn(ex->run("please run the noop tool", {}, {}, a));
  // Gives the first run time to become active and block on the gate before the second send.
  co_await base::sleep(20);
  co_await ex->run("also say hi", {}, {}, b);  // queued for the active run
  gate.resolve();
  co_await run1.get();
}

TEST_F(Executor, TextSentDuringARunReachesItAsGuidance) {
  Reply first{{toolCall(0, "c1", "noop", "{}"), finish("tool_calls")}};
  first.gate = base::Promise<void>();
  script->replies.push_back(first);
  script->replies.push_back(text("Did it, and hi."));
  auto ex = createAgent(options());
  std::vector<StreamEvent> a, b;
  base::runOnCore(reentry(ex, script, &a, &b));
  // The second caller gets only the received notice and done; its text never becomes a run of its
  // own.
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].text, agent_texts::MESSAGE_RECEIVED);
  EXPECT_EQ(b[1].type, StreamEvent::Type::Done);
  ASSERT_EQ(script->requests.size(), 2u);
  bool found = false;
  // The queued text reaches the first run's next request as a prefixed guidance message.
  for (auto& m : script->requests[1])
    if (m["content"] == "[User guidance mid-run]: also say hi") found = true;
  EXPECT_TRUE(found);
  EXPECT_NE(contentOf(a).find(agent_texts::GUIDANCE_RECEIVED), std::string::npos);
}

// The first run hangs in its stream. After 150 ms, three times the 50 ms stale limit set by the
// test, the second send finds it stale, stops it and runs its own request.
base::Task<void> staleReentry(std::shared_ptr<AgentExecutor> ex, std::vector<StreamEvent>* first,
                              std::vector<StreamEvent>* second) {
  StreamEventSink a = [first](StreamEvent&& e) { first->push_back(std::move(e)); };
  StreamEventSink b = [second](StreamEvent&& e) { second->push_back(std::move(e)); };
  auto run1 = base::spawn(ex->run("hang on", {}, {}, a));
  co_await base::sleep(150);
  co_await ex->run("start over", {}, {}, b);
  co_await run1.get();
}

TEST_F(Executor, AStaleRunIsStoppedByTheNextSend) {
  base::durations().staleStreamMs = 50;
  // Streams one chunk, then hangs until aborted.
  script->replies.push_back({{contentChunk("Thinking")}, "", "Error", true});
  script->replies.push_back(text("Fresh answer."));
  auto ex = createAgent(options());
  std::vector<StreamEvent> a, b;
  base::runOnCore(staleReentry(ex, &a, &b));
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a.back().type, StreamEvent::Type::Done);
  EXPECT_EQ(contentOf(b), "Fresh answer.");
  EXPECT_EQ(b.back().type, StreamEvent::Type::Done);
  EXPECT_FALSE(ex->getIsStreaming());
}

TEST_F(Executor, ImageRefusedByAModelWithoutVisionIsNotKept) {
  auto o = options();
  ModelInfo m;
  m.id = "text/only";
  m.name = "Text Only";
  m.contextLength = 8000;
  m.supportsFunctions = true;
  m.supportsVision = false;
  o.models = {m};
  o.model = "text/only";
  auto ex = createAgent(o);
  Attachment img;
  img.type = "image";
  img.name = "cat.png";
  img.dataUrl = "data:image/png;base64,AAAA";
  // No request is sent: the image is refused before anything reaches the service.
  auto ev = base::runOnCore(collect(ex, "what is this", {img}));
  ASSERT_EQ(ev.back().type, StreamEvent::Type::Error);
  EXPECT_EQ(ev.back().text,
            "The selected model \"Text Only\" does not support image input. Please select a "
            "vision-capable model (such as Claude, GPT-4o, or Gemini) from the model selector.");
  EXPECT_TRUE(script->requests.empty());
  auto history = ex->getMessages();
  ASSERT_EQ(history.size(), 1u);
  // The user turn is still stored, with the image replaced by a text marker, and nothing else is
  // stored.
  EXPECT_EQ(history[0].content, "what is this\n[Attached image: cat.png]");
}

TEST_F(Executor, IterationLimitWithAModelThatAlwaysCallsATool) {
  auto o = options();
  o.maxIterations = 2;
  // Every call fails, so the budget does not grow with progress.
  script->fallback = [](std::size_t n) {
    // Each request gets its own call id and arguments from the request count, so no two calls are
    // alike.
    return Reply{
        {toolCall(0, "c" + std::to_string(n), "broken", "{\"n\":" + std::to_string(n) + "}"),
         finish("tool_calls")}};
  };
  auto ex = createAgent(o);
  auto ev = runOnce(ex, "hi");
  EXPECT_TRUE(base::endsWith(contentOf(ev), agent_texts::MAX_ITERATIONS));
  EXPECT_EQ(ev.back().type, StreamEvent::Type::Done);
  // Only an upper bound on the request count is checked.
  EXPECT_LE(script->requests.size(), 30u);
  // Every call of every turn was answered: the history is valid for another request.
  int calls = 0, answers = 0;
  // Counts every tool call in stored assistant turns against every tool message; equal counts mean
  // no call was left unanswered when the limit ended the run.
  for (auto& m : ex->getMessages()) {
    calls += static_cast<int>(m.toolCalls.size());
    answers += m.role == "tool";
  }
  EXPECT_EQ(calls, answers);
}

// Each case pairs a text with whether looksIncomplete should report it as cut; blank text counts
// as complete.
TEST(ExecutorHelpers, IncompleteLookingText) {
  struct Case {
    const char* text;
    bool incomplete;
  } cases[] = {
      {"Done.", false},
      {"Use `ls`", false},         // closed inline code at the end
      {"```\ncode\n```", false},   // closed code block at the end
      {"```\ncode", true},         // open fence
      {"Run `ls", true},           // open inline code
      {"The list: (a, b,", true},  // open bracket, ends with a separator
      {"call f(", true},
      {"values [1, 2] and then:", false},  // brackets closed
      {"   ", false},
  };
  for (auto& c : cases) EXPECT_EQ(looksIncomplete(c.text), c.incomplete) << c.text;
}

TEST(ExecutorHelpers, TransientErrorsAndLabels) {
  EXPECT_TRUE(isTransientError("Rate limit exceeded"));
  EXPECT_TRUE(isTransientError("fetch failed: connection reset", "TypeError"));
  EXPECT_TRUE(isTransientError("anything", "TimeoutError"));
  EXPECT_TRUE(isTransientError("The provider is experiencing issues. Please try again."));
  // A provider's name alone is not the word "provider".
  EXPECT_FALSE(isTransientError("Together is experiencing issues. Please try again."));
  // Contains "timeout" yet is not transient.
  EXPECT_FALSE(isTransientError("Budget timeout reached"));
  EXPECT_FALSE(isTransientError("Invalid API key. Please check your OpenRouter API key."));
  EXPECT_EQ(transientErrorLabel("HTTP 429"), "⏱️ Rate limit reached.");
  EXPECT_EQ(transientErrorLabel("503 busy"), "🔧 AI provider is temporarily unavailable.");
  EXPECT_EQ(transientErrorLabel("Model overloaded"), "🔧 AI provider is overloaded.");
  EXPECT_EQ(transientErrorLabel("Network timeout"), "⏱️ Request timed out.");
  EXPECT_EQ(transientErrorLabel("network down"), "📡 Network issue.");
  base::Durations saved = base::durations();
  // With default durations, rate-limit waits start at 5000 ms and double per retry. Retry 5 gives
  // 30000 instead of 160000, and other transient failures start at 2000.
  base::durations() = base::Durations();
  EXPECT_EQ(transientRetryBaseDelay("429", 0), 5000);
  EXPECT_EQ(transientRetryBaseDelay("429", 1), 10000);
  EXPECT_EQ(transientRetryBaseDelay("429", 5), 30000);
  EXPECT_EQ(transientRetryBaseDelay("503", 0), 2000);
  base::durations() = saved;
  // A 502 code is replaced by the unavailable message, while a 400 given as a string keeps the
  // service's own message.
  EXPECT_EQ(streamErrorMessage({{"code", 502}, {"message", "upstream"}}),
            "The AI service is temporarily unavailable. Please try again in a moment.");
  EXPECT_EQ(streamErrorMessage({{"code", "400"}, {"message", "Bad input"}}), "Bad input");
}

TEST(ExecutorHelpers, ModelChoice) {
  EXPECT_EQ(categorizeTask("Refactor this function"), "code_generation");
  EXPECT_EQ(categorizeTask("look at my screen"), "vision_tasks");
  EXPECT_EQ(categorizeTask("compare these plans"), "complex_reasoning");
  EXPECT_EQ(categorizeTask("hello"), "simple_tasks");
  std::vector<ModelInfo> models(2);
  models[0].id = "a";
  models[0].costPer1kInput = 1;
  models[1].id = "b";
  models[1].costPer1kInput = 0.5;
  models[1].supportsVision = false;
  // Without preferences, the simple category picks b, the model with the lower input cost.
  EXPECT_EQ(selectModelForTask(models, "simple_tasks", false, nullptr), "b");
  // When vision is needed, the cheaper b is not chosen, and the id returned is not from the list.
  EXPECT_EQ(selectModelForTask(models, "simple_tasks", true, nullptr), "anthropic/claude-sonnet-4");
  // A preference named for the category wins over cost.
  EXPECT_EQ(selectModelForTask(models, "code_generation", false, Json{{"code", "a"}}), "a");
}

}  // namespace
}  // namespace veltra::engine

namespace veltra::engine {
namespace {

TEST_F(Executor, AskHumanIsAnsweredOrStopped) {
  // Answered through provideHumanInput while the run waits.
  script->replies.push_back(
      {{toolCall(0, "q1", "ask_human", R"({"question":"Which colour?"})"), finish("tool_calls")}});
  script->replies.push_back(text("Blue it is."));
  auto o = options();
  std::weak_ptr<AgentExecutor> weak;
  // Reacts only to the waiting status. Only a weak_ptr is held, so the callback, stored in the
  // executor's own options, does not keep the executor alive.
  o.onStateChange = [&weak](const AgentState& s) {
    if (s.status != "waiting_human_input") return;
    if (auto ex = weak.lock())
      // Answered a moment later, once the question is registered.
      base::detach([](std::shared_ptr<AgentExecutor> ex) -> base::Task<void> {
        co_await base::sleep(20);
        ex->provideHumanInput("blue");
      }(ex));
  };
  auto ex = createAgent(o);
  weak = ex;
  auto ev = runOnce(ex, "ask me which colour");
  EXPECT_EQ(ev.back().type, StreamEvent::Type::Done);
  ASSERT_EQ(script->requests.size(), 2u);
  // The human's answer goes back as the question's tool message, in JSON form.
  EXPECT_EQ(script->requests[1].back()["content"], R"({"response":"blue"})");

  // Stopped while waiting: the run ends with "done" and every call has its answer.
  script->requests.clear();
  script->replies.push_back(
      {{toolCall(0, "q2", "ask_human", R"({"question":"Still there?"})"), finish("tool_calls")}});
  auto o2 = options();
  std::weak_ptr<AgentExecutor> weak2;
  o2.onStateChange = [&weak2](const AgentState& s) {
    if (s.status != "waiting_human_input") return;
    // Stops the run as soon as the question is waiting.
    if (auto ex = weak2.lock()) ex->abort();
  };
  auto ex2 = createAgent(o2);
  weak2 = ex2;
  ev = runOnce(ex2, "ask me something");
  EXPECT_EQ(ev.back().type, StreamEvent::Type::Done);
  // No second request follows the stop.
  EXPECT_EQ(script->requests.size(), 1u);
  auto history = ex2->getMessages();
  ASSERT_FALSE(history.empty());
  // The last stored message is the tool answer for q2, so the history holds a reply for the call.
  EXPECT_EQ(history.back().role, "tool");
  EXPECT_EQ(history.back().toolCallId, "q2");
}

}  // namespace
}  // namespace veltra::engine

namespace veltra::engine {
namespace {

TEST_F(Executor, TextQueuedAfterTheLastIterationWaitsForTheNextRun) {
  auto ex = createAgent(options());
  // Text injected while no run is active stays pending. It goes into the next run's first request,
  // just before the user's message.
  ex->injectMessage("and use metric units");  // arrived as the previous run ended
  script->replies.push_back(text("It is 20 degrees."));
  runOnce(ex, "what is the temperature");
  ASSERT_EQ(script->requests.size(), 1u);
  const Json& sent = script->requests[0];
  EXPECT_EQ(sent[sent.size() - 2]["content"], "[User guidance mid-run]: and use metric units");
  EXPECT_EQ(sent[sent.size() - 1]["content"], "what is the temperature");
  EXPECT_EQ(ex->pendingInjectedCount(), 0u);
  ex->injectMessage("left over");
  // clearHistory also drops pending injected text, not only the messages.
  ex->clearHistory();
  EXPECT_EQ(ex->pendingInjectedCount(), 0u);
  EXPECT_TRUE(ex->getMessages().empty());
}

}  // namespace
}  // namespace veltra::engine
