/*
 * Checks StreamConsumer and the StreamingOverlay throttle. The consumer tests feed event sequences
 * through handle() and check shared position numbering, segment placement around calls, hook
 * counts, and the patches from finishDone and finishError. The overlay tests swap the clock and
 * timers for OverlayFakeTimers, so advance() moves time deterministically and runs due callbacks.
 * What was published is read back through the fixture's batches.
 */
#include "services/stream_consumer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/runtime.h"
#include "services/streaming_overlay.h"

namespace veltra::services {
namespace {

using engine::StreamEvent;

// Builds a call event carrying one argument fragment in rawArgumentsDelta; final ToolCall events
// get status running and streaming ones pending.
StreamEvent consumerCallEvent(StreamEvent::Type type, const std::string& id,
                              const std::string& name, const std::string& delta) {
  StreamEvent e{type};
  engine::ToolCall c;
  c.id = id;
  c.name = name;
  c.status = type == StreamEvent::Type::ToolCall ? "running" : "pending";
  c.rawArgumentsDelta = delta;
  e.toolCall = c;
  return e;
}

// Builds a result for id, failed when error is given and otherwise carrying exitCode 0.
StreamEvent consumerResultEvent(const std::string& id, std::optional<std::string> error = {}) {
  StreamEvent e{StreamEvent::Type::ToolResult};
  engine::ToolResult r;
  r.toolCallId = id;
  r.name = "exec";
  if (error)
    r.error = error;
  else
    r.result = {{"exitCode", 0}};
  e.toolResult = r;
  return e;
}

TEST(StreamConsumer, SegmentsAndCallsShareOnePositionCounter) {
  int structural = 0, published = 0;
  // Hooks are given in declaration order: publish first, then structural.
  StreamConsumer c({}, "m/default", {[&] { ++published; }, [&] { ++structural; }});
  c.handle(StreamEvent::reasoning("Let me think."));
  c.handle(StreamEvent::content("before"));
  c.handle(consumerCallEvent(StreamEvent::Type::ToolCallStreaming, "c1", "exec", "{\"comm"));
  c.handle(consumerCallEvent(StreamEvent::Type::ToolCallStreaming, "c1", "exec", "and\":1}"));
  // The two streamed fragments concatenate into the call's arguments.
  EXPECT_EQ(c.toolCalls()[0].rawArguments, "{\"command\":1}");
  c.handle(consumerCallEvent(StreamEvent::Type::ToolCall, "c1", "exec", ""));
  c.handle(consumerResultEvent("c1"));
  c.handle(StreamEvent::content("summary"));
  // The open content shows as a provisional summary segment while streaming.
  auto live = c.overlay();
  ASSERT_EQ(live.contentSegments->size(), 2u);
  EXPECT_EQ((*live.contentSegments)[1].placement, "summary");

  // Start usage is empty, so the turn's usage equals these end values.
  engine::TokenUsage end;
  end.promptTokens = 30;
  end.completionTokens = 12;
  end.totalTokens = 42;
  end.actualCost = 0.5;
  end.modelId = "m/used";
  auto done = c.finishDone(end, false);
  const auto& f = done.fields;
  ASSERT_EQ(f.reasoningSegments->size(), 1u);
  EXPECT_EQ((*f.reasoningSegments)[0].id, "reasoning-0");
  // Positions follow arrival order: the reasoning is 0, the text closed by the call is 1, the call
  // is 2 and the text closed at the end is 3.
  EXPECT_EQ((*f.reasoningSegments)[0].position, 0);
  ASSERT_EQ(f.contentSegments->size(), 2u);
  EXPECT_EQ((*f.contentSegments)[0].id, "content-0");
  EXPECT_EQ((*f.contentSegments)[0].position, 1);
  EXPECT_EQ((*f.contentSegments)[0].placement, "before");
  EXPECT_EQ((*f.contentSegments)[1].id, "content-1");
  EXPECT_EQ((*f.contentSegments)[1].position, 3);
  EXPECT_EQ((*f.contentSegments)[1].placement, "summary");
  ASSERT_EQ(f.toolCalls->size(), 1u);
  EXPECT_EQ((*f.toolCalls)[0].position, 2);
  EXPECT_EQ((*f.toolCalls)[0].status, "completed");
  EXPECT_EQ(*f.content, "beforesummary");
  EXPECT_EQ(*f.reasoning, "Let me think.");
  EXPECT_FALSE(*f.isStreaming);
  ASSERT_TRUE(done.usage);
  EXPECT_EQ(done.usage->totalTokens, 42);
  EXPECT_EQ(done.usage->model, "m/used");
  // The new call, its final form and its result were each written at once.
  EXPECT_EQ(structural, 3);
  // Each of the seven handled events ends in a publish.
  EXPECT_GE(published, 6);
}

TEST(StreamConsumer, ContentReplaceForgetsEarlierTextButKeepsCalls) {
  StreamConsumer c({}, "m", {});
  c.handle(StreamEvent::content("draft"));
  c.handle(consumerCallEvent(StreamEvent::Type::ToolCall, "c1", "exec", "{}"));
  // The failed result marks c1 as error, which ContentReplace leaves untouched.
  c.handle(consumerResultEvent("c1", "[exec] failed\nmore"));
  c.handle(StreamEvent::content("after"));
  c.handle(StreamEvent::contentReplace("clean answer"));
  auto done = c.finishDone(std::nullopt, false);
  EXPECT_EQ(*done.fields.content, "clean answer");
  // The replacement discards content-0 ("draft") and overwrites the open "after", so one segment
  // remains and its id restarts at content-0.
  ASSERT_EQ(done.fields.contentSegments->size(), 1u);
  EXPECT_EQ((*done.fields.contentSegments)[0].content, "clean answer");
  // The flag was cleared: the text is no longer a summary after a call.
  EXPECT_EQ((*done.fields.contentSegments)[0].placement, "before");
  ASSERT_EQ(done.fields.toolCalls->size(), 1u);
  EXPECT_EQ((*done.fields.toolCalls)[0].status, "error");
}

TEST(StreamConsumer, EndsOfAStream) {
  {  // An error keeps the partial answer and marks unanswered calls failed.
    StreamConsumer c({}, "m", {});
    c.handle(StreamEvent::content("partial"));
    c.handle(consumerCallEvent(StreamEvent::Type::ToolCall, "c1", "exec", "{}"));
    auto f = c.finishError("Provider down", false);
    // The call was still running with no result, so the error patch marks it error; the partial
    // text stays ahead of the notice.
    EXPECT_EQ(*f.content, "partial\n\n⚠️ Error: Provider down");
    EXPECT_EQ((*f.toolCalls)[0].status, "error");
  }
  {  // A stopped run writes only the end of streaming.
    StreamConsumer c({}, "m", {});
    c.handle(StreamEvent::content("partial"));
    auto f = c.finishDone(std::nullopt, true).fields;
    // Content is absent rather than empty, so the stored text is left as it is.
    EXPECT_FALSE(f.content);
    EXPECT_FALSE(*f.isStreaming);
  }
  {  // Nothing at all: the empty-response notice.
    StreamConsumer c({}, "m", {});
    auto done = c.finishDone(std::nullopt, false);
    EXPECT_TRUE(done.emptyResponse);
    EXPECT_EQ(*done.fields.content, EMPTY_RESPONSE_TEXT);
  }
  {  // The turn's usage is the difference to the start, never negative.
    engine::TokenUsage start;
    start.promptTokens = 100;
    start.totalTokens = 100;
    start.actualCost = 0.25;
    StreamConsumer c(start, "m/default", {});
    c.handle(StreamEvent::content("hi"));
    engine::TokenUsage end;
    end.promptTokens = 150;
    end.completionTokens = 5;
    end.totalTokens = 155;
    end.actualCost = 0.75;
    // Traced: prompt 150-100=50, completion 5-0=5, total 155-100=55, cost 0.75-0.25=0.5; with no
    // modelId, the default model is used.
    auto u = *c.finishDone(end, false).usage;
    EXPECT_EQ(u.promptTokens, 50);
    EXPECT_EQ(u.totalTokens, 55);
    EXPECT_DOUBLE_EQ(*u.cost, 0.5);
    EXPECT_EQ(u.model, "m/default");
  }
}

// ---------------------------------------------------------------------------------------------
// The overlay's throttle, with a hand-driven clock and timers.

struct OverlayFakeTimers {
  struct Pending {
    std::int64_t due;
    std::function<void()> fn;
    std::shared_ptr<bool> cancelled;
  };
  std::int64_t now = 1000;
  std::vector<Pending> pending;

  // Each scheduled callback records its due time and a shared cancel flag; the returned function
  // sets that flag, so a cancelled timer stays queued but is skipped.
  TimerFn fn() {
    return [this](std::int64_t delay, std::function<void()> f) -> std::function<void()> {
      auto cancelled = std::make_shared<bool>(false);
      pending.push_back({now + delay, std::move(f), cancelled});
      return [cancelled] { *cancelled = true; };
    };
  }
  // Runs due callbacks earliest first up to now+ms, setting now to each due time before calling
  // it. The search repeats after every call, so timers a callback schedules inside the window also
  // run; on equal due times the earliest registered runs first.
  void advance(std::int64_t ms) {
    std::int64_t until = now + ms;
    for (;;) {
      auto it = std::min_element(pending.begin(), pending.end(),
                                 [](auto& a, auto& b) { return a.due < b.due; });
      if (it == pending.end() || it->due > until) break;
      auto p = *it;
      pending.erase(it);
      now = p.due;
      if (!*p.cancelled) p.fn();
    }
    now = until;
  }
};

class Overlay : public ::testing::Test {
 protected:
  void SetUp() override {
    // Routes base's clock to the fake time so the overlay and the timers agree on now.
    base::setClockForTesting([this] { return timers.now; });
  }
  void TearDown() override { base::setClockForTesting(nullptr); }
  MessageFields text(const std::string& t) {
    MessageFields f;
    f.content = t;
    return f;
  }
  std::vector<std::string> published() {
    std::vector<std::string> out;
    for (auto& b : batches)
      for (auto& u : b) out.push_back(u.messageId + "=" + (u.fields ? *u.fields->content : "-"));
    batches.clear();
    return out;
  }
  OverlayFakeTimers timers;
  std::vector<std::vector<OverlayUpdate>> batches;
  StreamingOverlay overlay{[this](const std::vector<OverlayUpdate>& b) { batches.push_back(b); },
                           timers.fn()};
};

TEST_F(Overlay, OnScreenEvery32msOthersEvery250ms) {
  overlay.setCurrentConversation("A");
  overlay.set("a1", "A", text("1"));
  overlay.set("b1", "B", text("x"));
  // At time 1000 the on-screen message goes out at once, while the other conversation's update
  // waits.
  timers.advance(0);
  EXPECT_EQ(published(), std::vector<std::string>{"a1=1"});
  overlay.set("a1", "A", text("12"));
  overlay.set("a1", "A", text("123"));
  // Two updates within 31 ms publish nothing; at 32 ms only the latest text goes out.
  timers.advance(31);
  EXPECT_TRUE(published().empty()) << "within 32 ms of the last publication";
  timers.advance(1);
  EXPECT_EQ(published(), std::vector<std::string>{"a1=123"});
  // The background update has now waited 0+31+1+217 = 249 ms; one more reaches 250.
  timers.advance(217);
  EXPECT_TRUE(published().empty()) << "the background one waits for its 250 ms";
  timers.advance(1);
  EXPECT_EQ(published(), std::vector<std::string>{"b1=x"});
}

TEST_F(Overlay, HiddenWindowPublishesNothingUntilShown) {
  overlay.setCurrentConversation("A");
  overlay.setVisible(false);
  overlay.set("a1", "A", text("1"));
  overlay.set("b1", "B", text("x"));
  timers.advance(1000);
  EXPECT_TRUE(published().empty());
  overlay.setVisible(true);
  auto all = published();
  // Sorted because the test does not fix the order of a flush.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"a1=1", "b1=x"}));
  // A removal goes out at once, with nothing pending left behind.
  overlay.set("a1", "A", text("2"));
  overlay.remove("a1");
  EXPECT_EQ(published(), std::vector<std::string>{"a1=-"});
  timers.advance(1000);
  EXPECT_TRUE(published().empty());
}

TEST_F(Overlay, SwitchingConversationsPublishesTheNewOneAtOnce) {
  overlay.setCurrentConversation("A");
  overlay.set("b1", "B", text("x"));
  timers.advance(10);
  // b1 has waited only 10 ms of its 250, yet making B current publishes it immediately.
  overlay.setCurrentConversation("B");
  EXPECT_EQ(published(), std::vector<std::string>{"b1=x"});
}

}  // namespace
}  // namespace veltra::services
