#include "services/chat_session.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>

#include "base/log.h"
#include "state/store.h"

namespace veltra::services {
namespace {

using base::Json;

// A scripted model service: each request takes the next reply; a reply may hang until the run
// is stopped.
struct SessionReply {
  std::vector<Json> chunks;
  bool hang = false;
  std::string failWith;
};
struct SessionScript {
  std::deque<SessionReply> replies;
  int requests = 0;
};

Json sessionContent(const std::string& t) {
  return {{"choices", {{{"delta", {{"content", t}}}}}}};
}
Json sessionFinish() {
  return {{"choices", {{{"delta", Json::object()}, {"finish_reason", "stop"}}}},
          {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}}}};
}
Json sessionCall(const std::string& id, const std::string& name, const std::string& args = "{}") {
  Json call = {{"index", 0}, {"id", id}, {"function", {{"name", name}, {"arguments", args}}}};
  Json delta = {{"tool_calls", Json::array({call})}};
  Json choice = {{"delta", delta}, {"finish_reason", "tool_calls"}};
  return {{"choices", Json::array({choice})}};
}
SessionReply sessionText(const std::string& t) {
  return {{sessionContent(t), sessionFinish()}};
}

base::Task<void> sessionStream(std::shared_ptr<SessionScript> s, engine::StreamOptions o,
                               engine::ChunkSink sink) {
  ++s->requests;
  SessionReply r = s->replies.empty() ? sessionText("fallback") : s->replies.front();
  if (!s->replies.empty()) s->replies.pop_front();
  for (auto& c : r.chunks) {
    o.signal->throwIfAborted();
    if (!sink(c)) break;
  }
  if (r.hang) co_await base::sleep(100000000, o.signal);
  if (!r.failWith.empty()) throw base::Error(r.failWith);
}

// "danger" needs confirmation; "slow" runs until it is stopped; everything else answers at once.
class SessionTools : public engine::ToolRunner {
 public:
  int ran = 0;
  bool requiresConfirmation(const std::string& name, const Json&, bool) override {
    return name == "danger";
  }
  engine::ToolArgumentCheck validateArguments(const std::string&, const Json&) override {
    return {};
  }
  std::optional<std::string> commandSuggestion(const std::string&, const Json&) override {
    return std::nullopt;
  }
  base::Task<engine::ToolResult> execute(engine::ToolInvocation call) override {
    ++ran;
    engine::ToolResult r;
    r.name = call.name;
    if (call.name == "slow") co_await base::sleep(100000000, call.signal);
    r.result = {{"ok", true}};
    co_return r;
  }
  void releaseStreamedOutput(const std::string&, const std::string&) override {}
};

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    base::setLogQuiet(true);
    script = std::make_shared<SessionScript>();
    tools = std::make_shared<SessionTools>();
    state::StoreOptions so;
    so.databasePath = ":memory:";
    store = std::make_unique<state::AppStore>(so);
    base::runOnCore(store->initializeFromDatabase());
  }
  void TearDown() override {
    session.reset();
    store.reset();
    base::setLogQuiet(false);
  }

  void open(std::size_t maxExecutors = kMaxExecutors) {
    ChatSessionOptions o;
    o.maxExecutors = maxExecutors;
    auto s = script;
    auto t = tools;
    o.baseExecutorOptions = [s, t] {
      engine::AgentExecutorOptions e;
      e.apiKey = "sk-test";
      e.tools = t;
      e.enableCostTracking = false;
      e.enableTaskPlanning = false;
      e.toolDefinitions = [](const std::optional<std::vector<std::string>>&) {
        return Json::array({{{"type", "function"}, {"function", {{"name", "noop"}}}}});
      };
      e.requestStream = [s](engine::ProviderConfig, Json, engine::StreamOptions so,
                            engine::ChunkSink sink) {
        return sessionStream(s, std::move(so), std::move(sink));
      };
      return e;
    };
    o.emit = [this](const std::string& name, const Json& payload) {
      events.push_back({name, payload});
    };
    session = std::make_unique<ChatSession>(*store, std::move(o));
  }

  SendResult send(const std::string& conversationId, const std::string& text) {
    SendRequest r;
    r.conversationId = conversationId;
    r.text = text;
    return base::runOnCore(session->handleSend(std::move(r)));
  }
  void wait(const SendResult& r) {
    ASSERT_TRUE(r.done);
    base::runOnCore(r.done->get());
  }
  // Runs the core loop until `pred` holds (events, never a fixed sleep).
  void runUntil(const std::function<bool()>& pred) {
    for (int i = 0; i < 2000 && !pred(); ++i) base::runOnCore(base::sleep(5));
    ASSERT_TRUE(pred());
  }
  const engine::ChatMessage& lastMessage(const std::string& id) {
    return store->findConversation(id)->messages.back();
  }

  std::shared_ptr<SessionScript> script;
  std::shared_ptr<SessionTools> tools;
  std::unique_ptr<state::AppStore> store;
  std::unique_ptr<ChatSession> session;
  std::vector<std::pair<std::string, Json>> events;
};

TEST_F(Session, SendStreamsIntoTheStoreAndSavesTheHistory) {
  open();
  std::string id = store->createConversation();
  script->replies.push_back(sessionText("Hello there"));
  auto r = send(id, "Say hello");
  EXPECT_EQ(r.kind, "sent");
  wait(r);
  const auto* c = store->findConversation(id);
  ASSERT_EQ(c->messages.size(), 2u);
  EXPECT_EQ(c->messages[0].content, "Say hello");
  EXPECT_EQ(c->messages[1].content, "Hello there");
  EXPECT_FALSE(c->messages[1].isStreaming);
  EXPECT_FALSE(store->isConversationStreaming(id));
  ASSERT_TRUE(c->agentMessages);
  EXPECT_GE(c->agentMessages->size(), 2u);
  // An empty send is ignored.
  EXPECT_EQ(send(id, "   ").kind, "ignored");
}

TEST_F(Session, HistoryIsSavedAfterAnErrorToo) {
  open();
  std::string id = store->createConversation();
  script->replies.push_back({{sessionContent("partial")}, false, "Invalid request (fatal)"});
  auto r = send(id, "do it");
  wait(r);
  const auto& m = lastMessage(id);
  EXPECT_NE(m.content.find("⚠️ Error:"), std::string::npos) << m.content;
  EXPECT_FALSE(m.isStreaming);
  ASSERT_TRUE(store->findConversation(id)->agentMessages);
  EXPECT_FALSE(store->findConversation(id)->agentMessages->empty());
}

TEST_F(Session, EvictsTheOldestIdleExecutorOnlyWhenOneIsIdle) {
  open(2);
  std::string a = store->createConversation(), b = store->createConversation(),
              c = store->createConversation();
  wait(send(a, "one"));
  wait(send(b, "two"));
  EXPECT_EQ(session->executorCount(), 2u);
  wait(send(c, "three"));
  EXPECT_EQ(session->executorCount(), 2u);
  EXPECT_FALSE(session->hasExecutor(a)) << "the oldest idle executor went";
  EXPECT_TRUE(session->hasExecutor(b));
  // Its history stayed in the conversation and comes back with the next executor.
  ASSERT_TRUE(store->findConversation(a)->agentMessages);
  auto saved = store->findConversation(a)->agentMessages->size();
  wait(send(a, "again"));
  EXPECT_GT(store->findConversation(a)->agentMessages->size(), saved);

  // With every executor streaming, a new conversation adds one beyond the limit.
  std::string d = store->createConversation(), e = store->createConversation();
  script->replies.push_back({{sessionContent("...")}, true});
  script->replies.push_back({{sessionContent("...")}, true});
  int before = script->requests;
  auto rd = send(d, "hang");
  runUntil([&] { return script->requests >= before + 1; });
  auto re = send(e, "hang too");
  runUntil([&] { return script->requests >= before + 2; });
  EXPECT_EQ(session->executorCount(), 2u) << "the idle one of a, c was evicted for d";
  auto rf = send(store->createConversation(), "third");
  EXPECT_EQ(session->executorCount(), 3u) << "nothing idle to evict";
  session->handleStop(d);
  session->handleStop(e);
  wait(rd);
  wait(re);
  wait(rf);
}

TEST_F(Session, ConfirmationsQueuePerConversationAndAreBoundToTheirCall) {
  open();
  std::string a = store->createConversation(), b = store->createConversation();
  script->replies.push_back({{sessionCall("ca", "danger")}});
  script->replies.push_back({{sessionCall("cb", "danger")}});
  script->replies.push_back(sessionText("done a"));
  script->replies.push_back(sessionText("done b"));
  auto ra = send(a, "first");
  runUntil([&] { return session->pendingConfirmationsJson()["pending"].size() == 1; });
  auto rb = send(b, "second");
  runUntil([&] { return session->pendingConfirmationsJson()["pending"].size() == 2; });
  // An answer for another call, or the right call in the wrong conversation, changes nothing.
  EXPECT_FALSE(session->resolveConfirmation(a, "cb", true));
  EXPECT_FALSE(session->resolveConfirmation(b, "ca", true));
  auto pending = session->pendingConfirmationsJson()["pending"];
  EXPECT_EQ(pending[0]["toolCall"]["id"], "ca");
  EXPECT_EQ(pending[1]["toolCall"]["id"], "cb");
  EXPECT_TRUE(session->resolveConfirmation(b, "cb", false));
  EXPECT_TRUE(session->resolveConfirmation(a, "ca", true));
  EXPECT_FALSE(session->resolveConfirmation(a, "ca", true)) << "answered once";
  wait(ra);
  wait(rb);
  EXPECT_EQ(tools->ran, 1) << "only the approved call ran";
  EXPECT_EQ(lastMessage(a).toolCalls.at(0).status, "completed");
  EXPECT_EQ(lastMessage(b).toolCalls.at(0).status, "error");
}

TEST_F(Session, DeletingAConversationAnswersItsConfirmationNo) {
  open();
  std::string a = store->createConversation();
  script->replies.push_back({{sessionCall("ca", "danger")}});
  auto ra = send(a, "first");
  runUntil([&] { return session->pendingConfirmationsJson()["pending"].size() == 1; });
  store->deleteConversations({a});
  session->conversationsDeleted({a});
  EXPECT_TRUE(session->pendingConfirmationsJson()["pending"].empty());
  wait(ra);
  EXPECT_EQ(tools->ran, 0);
}

TEST_F(Session, StopDuringARunningToolMarksItFailed) {
  open();
  std::string id = store->createConversation();
  script->replies.push_back({{sessionContent("Working on it."), sessionCall("c1", "slow")}});
  auto r = send(id, "go");
  runUntil([&] { return tools->ran == 1; });
  base::runOnCore(session->setCurrentConversation(id));
  session->handleStop();
  wait(r);
  const auto& m = lastMessage(id);
  EXPECT_FALSE(m.isStreaming);
  EXPECT_NE(m.content.find("*[Generation stopped]*"), std::string::npos) << m.content;
  ASSERT_EQ(m.toolCalls.size(), 1u);
  EXPECT_EQ(m.toolCalls[0].status, "error");
}

TEST_F(Session, AskHumanIsAnsweredByTheNextSend) {
  open();
  std::string id = store->createConversation();
  Json ask = sessionCall("q1", "ask_human", "{\"question\":\"Which file?\"}");
  script->replies.push_back({{ask}});
  script->replies.push_back(sessionText("Thanks"));
  auto r = send(id, "edit something");
  runUntil([&] {
    auto s = session->stateOf(id);
    return s && s->status == "waiting_human_input";
  });
  EXPECT_EQ(session->conversationView(id)["question"], "Which file?");
  auto answered = send(id, "notes.txt");
  EXPECT_EQ(answered.kind, "answered");
  wait(r);
  EXPECT_EQ(lastMessage(id).content, "Thanks");
  EXPECT_EQ(store->findConversation(id)->messages.size(), 2u) << "the answer adds no message";
}

}  // namespace
}  // namespace veltra::services
