/*
 * Tests the message actions in two layers. The pure functions toolSummaryText and findTurnStart
 * run on hand-built messages. MessageActions runs over an in-memory store and a real ChatSession
 * whose model requests go to a scripted stream. The fixture's exchange helper queues a reply,
 * sends a text and waits for the run to end, so each fixture test first builds alternating
 * questions and answers. It then edits, regenerates or deletes, and checks the stored contents,
 * what the model was sent last and the deletion events.
 */
#include "services/message_actions.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>

#include "base/log.h"
#include "services/chat_session.h"
#include "state/store.h"

namespace veltra::services {
namespace {

using base::Json;

// A tool call with only its id, name and status set.
engine::ToolCall actionsCall(const std::string& id, const std::string& name,
                             const std::string& status) {
  engine::ToolCall c;
  c.id = id;
  c.name = name;
  c.status = status;
  return c;
}
// A result tied to a call id; a set error marks the call as failed in the summary.
engine::ToolResult actionsResult(const std::string& id, Json result,
                                 std::optional<std::string> error = std::nullopt) {
  engine::ToolResult r;
  r.toolCallId = id;
  r.result = std::move(result);
  r.error = std::move(error);
  return r;
}

TEST(ToolSummaryText, OfferedOnlyForFinishedCallsAndWorded) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> calls;  // name, status
    std::vector<std::optional<std::string>> errors;          // per call; none: no result
    bool streaming;
    std::optional<std::string> expected;
  };
  // The expected lines show labels derived from tool names (exec gives Exec, read_file gives Read
  // File). Summaries come from a result's message, from an error's text after its bracketed tag
  // and cut at the first line, or from command output.
  std::vector<Case> cases = {
      {"no calls", {}, {}, false, std::nullopt},
      {"still streaming", {{"exec", "completed"}}, {""}, true, std::nullopt},
      {"a call still running",
       {{"exec", "completed"}, {"read_file", "running"}},
       {"", ""},
       false,
       std::nullopt},
      {"all succeeded",
       {{"exec", "completed"}, {"read_file", "completed"}},
       {"", ""},
       false,
       "Ran 2 tool calls successfully.\n\n- **Exec**: done 0\n- **Read File**: done 1"},
      {"some failed, a call without a result left out",
       {{"exec", "completed"}, {"web_search", "error"}, {"git_status", "completed"}},
       {"", "[Network] Service unreachable\nmore", std::nullopt},
       false,
       "Ran 3 tool calls. 2 succeeded and 1 returned errors.\n\n- **Exec**: done 0\n"
       "- **Web Search**: Service unreachable"},
      {"command output: its first line with text, else the exit code",
       {{"exec", "completed"}, {"run_command", "completed"}},
       {"stdout", "code"},
       false,
       "Ran 2 tool calls successfully.\n\n- **Exec**: second line\n- **Run Command**: exit code 3"},
  };
  for (const auto& c : cases) {
    engine::ChatMessage m;
    m.role = "assistant";
    m.isStreaming = c.streaming;
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      std::string id = "c" + std::to_string(i);
      m.toolCalls.push_back(actionsCall(id, c.calls[i].first, c.calls[i].second));
      // nullopt adds no result. "stdout" and "code" pick command outputs, "" picks a success with
      // message "done {i}", and any other text picks an error result with that text.
      if (!c.errors[i]) continue;
      if (*c.errors[i] == "stdout")
        m.toolResults.push_back(actionsResult(id, {{"stdout", "\n  \nsecond line\nthird"}}));
      else if (*c.errors[i] == "code")
        m.toolResults.push_back(actionsResult(id, {{"stdout", ""}, {"code", 3}}));
      else if (c.errors[i]->empty())
        m.toolResults.push_back(actionsResult(id, {{"message", "done " + std::to_string(i)}}));
      else
        m.toolResults.push_back(actionsResult(id, nullptr, *c.errors[i]));
    }
    EXPECT_EQ(toolSummaryText(m), c.expected) << c.what;
  }
}

TEST(ToolSummaryText, ListsSixResultsAndCountsTheRest) {
  // Six results need no tail; seven and nine list six and count the remaining 1 and 3.
  for (auto [calls, tail] : std::vector<std::pair<int, std::string>>{
           {7, "\n- 1 more result"}, {9, "\n- 3 more results"}, {6, ""}}) {
    engine::ChatMessage m;
    m.role = "assistant";
    for (int i = 0; i < calls; ++i) {
      std::string id = "c" + std::to_string(i);
      m.toolCalls.push_back(actionsCall(id, "exec", "completed"));
      m.toolResults.push_back(actionsResult(id, {{"message", "r" + std::to_string(i)}}));
    }
    std::string expected =
        "Ran " + std::to_string(calls) + " tool calls successfully.\n\n- **Exec**: r0\n" +
        "- **Exec**: r1\n- **Exec**: r2\n- **Exec**: r3\n- **Exec**: r4\n- **Exec**: r5" + tail;
    EXPECT_EQ(toolSummaryText(m), expected) << calls;
  }
}

engine::ChatMessage actionsChat(const std::string& role, const std::string& content,
                                const std::string& id = "") {
  engine::ChatMessage m;
  // Without an explicit id, a message's id is "{content}-{role}".
  m.id = id.empty() ? content + "-" + role : id;
  m.role = role;
  m.content = content;
  return m;
}

TEST(FindTurnStart, FindsTheRunThatBeganWithTheMessage) {
  using engine::AgentMessage;
  // Built in the shape projectPrefixOf uses, for a project named Site with instructions.
  const std::string project = "[Project: Site @ /srv/site]\nInstructions: be brief\n";
  // Two turns of the same text, corrective and injected messages between them, a project
  // prefix, attachments after the typed text, and a multi-line message starting with the text.
  std::vector<AgentMessage> history = {
      AgentMessage::user(project + "continue"),                          // 0
      AgentMessage::assistant("first answer"),                           // 1
      AgentMessage::user("[SYSTEM: continue the work]"),                 // 2
      AgentMessage::user("[User guidance mid-run]: continue"),           // 3
      AgentMessage::assistant("ok"),                                     // 4
      AgentMessage::user(project + "continue\n[Attached file: a.txt]"),  // 5
      AgentMessage::assistant("second answer"),                          // 6
      AgentMessage::user("[Project: Old @ /old]\ncontinue\nplease"),     // 7
      AgentMessage::assistant("third answer"),                           // 8
  };
  // u1 matches history 0 and the injected message matches guidance turn 3. u2 matches turn 5, the
  // second "continue" run with its attachment line. u3 matches turn 7 after the old project line
  // is stripped, and u4 never reached the history.
  std::vector<engine::ChatMessage> messages = {
      actionsChat("user", "continue", "u1"),
      actionsChat("assistant", "first answer", "a1"),
      actionsChat("user", "continue", "user-inject-1700000000000"),
      actionsChat("user", "continue", "u2"),
      actionsChat("assistant", "second answer", "a2"),
      actionsChat("user", "continue\nplease", "u3"),
      actionsChat("assistant", "third answer", "a3"),
      actionsChat("user", "never sent", "u4"),
  };
  struct Case {
    std::size_t userIndex;
    std::optional<std::size_t> expected;
  };
  // Index 1 is an assistant message and index 7 has no turn, so both give nothing. History 2, the
  // system line, never matches anything.
  for (auto c :
       std::vector<Case>{{0, 0}, {2, 3}, {3, 5}, {5, 7}, {7, std::nullopt}, {1, std::nullopt}}) {
    EXPECT_EQ(findTurnStart(history, messages, c.userIndex, project), c.expected) << c.userIndex;
  }
}

// ---- With a session over a scripted model service.

struct ActionsScript {
  // Replies are consumed front first; once the queue is empty each request is answered with
  // "fallback".
  std::deque<std::vector<Json>> replies;  // chunks of each reply
  std::vector<Json> requests;             // the messages of each request
  // When set, each stream waits after its chunks, keeping the run under way until it is stopped.
  bool hang = false;
};

// A streaming chunk carrying text in choices[0].delta.content.
Json actionsText(const std::string& t) {
  return {{"choices", {{{"delta", {{"content", t}}}}}}};
}
// The closing chunk: a stop reason and token usage.
Json actionsFinish() {
  return {{"choices", {{{"delta", Json::object()}, {"finish_reason", "stop"}}}},
          {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}}}};
}

base::Task<void> actionsStream(std::shared_ptr<ActionsScript> s, Json messages,
                               engine::StreamOptions o, engine::ChunkSink sink) {
  // The messages of every request are kept, so the test can read what the model was sent last.
  s->requests.push_back(messages);
  std::vector<Json> chunks = {actionsText("fallback"), actionsFinish()};
  if (!s->replies.empty()) {
    chunks = s->replies.front();
    s->replies.pop_front();
  }
  // Feeding stops early once the sink returns false.
  for (auto& c : chunks)
    if (!sink(c)) break;
  // A very long sleep tied to the request's signal; the test expects handleStop to end it.
  if (s->hang) co_await base::sleep(100000000, o.signal);
}

class MessageActionsTest : public ::testing::Test {
 protected:
  // Quiet logs, an in-memory database, and executor options with no tools, planning or cost
  // tracking, so every model call lands in actionsStream.
  void SetUp() override {
    base::setLogQuiet(true);
    script = std::make_shared<ActionsScript>();
    state::StoreOptions so;
    so.databasePath = ":memory:";
    store = std::make_unique<state::AppStore>(so);
    base::runOnCore(store->initializeFromDatabase());
    ChatSessionOptions o;
    auto s = script;
    // The lambda captures the shared script, so every executor the session builds reads the same
    // replies and records into the same requests.
    o.baseExecutorOptions = [s] {
      engine::AgentExecutorOptions e;
      e.apiKey = "sk-test";
      e.enableCostTracking = false;
      e.enableTaskPlanning = false;
      e.toolDefinitions = [](const std::optional<std::vector<std::string>>&) {
        return Json::array();
      };
      e.requestStream = [s](engine::ProviderConfig, Json messages, engine::StreamOptions so,
                            engine::ChunkSink sink) {
        return actionsStream(s, std::move(messages), std::move(so), std::move(sink));
      };
      return e;
    };
    session = std::make_unique<ChatSession>(*store, std::move(o));
    // Only deletion events are recorded; any other event is ignored.
    actions = std::make_unique<MessageActions>(*store, *session, [this](auto& n, auto& p) {
      if (n == "chat-messages-deleted") deleted.push_back(p);
    });
    id = store->createConversation();
  }
  // Torn down in reverse order: the actions borrow the session and the store, and the session
  // borrows the store.
  void TearDown() override {
    actions.reset();
    session.reset();
    store.reset();
    base::setLogQuiet(false);
  }
  void exchange(const std::string& text, const std::string& answer) {
    script->replies.push_back({actionsText(answer), actionsFinish()});
    SendRequest r;
    r.conversationId = id;
    r.text = text;
    // The reply is queued before sending, so the run consumes exactly this answer.
    finish(base::runOnCore(session->handleSend(std::move(r))));
  }
  // Awaiting done makes sure the run and its stored answer are complete before the next step.
  void finish(const SendResult& r) {
    ASSERT_TRUE(r.done);
    base::runOnCore(r.done->get());
  }
  std::vector<std::string> contents() {
    std::vector<std::string> out;
    for (const auto& m : store->findConversation(id)->messages) out.push_back(m.content);
    return out;
  }
  // The user and assistant texts of the last request, in order.
  std::vector<std::string> lastRequestTexts() {
    std::vector<std::string> out;
    for (const auto& m : script->requests.back())
      if (m["role"] == "user" || m["role"] == "assistant")
        out.push_back(engine::getTextContent(m["content"]));
    return out;
  }
  // at() throws on a bad index instead of reading out of range.
  std::string messageId(std::size_t i) { return store->findConversation(id)->messages.at(i).id; }

  std::shared_ptr<ActionsScript> script;
  std::unique_ptr<state::AppStore> store;
  std::unique_ptr<ChatSession> session;
  std::unique_ptr<MessageActions> actions;
  std::vector<Json> deleted;
  std::string id;
};

TEST_F(MessageActionsTest, EditCutsTheConversationAndTheHistoryAndSendsTheNewText) {
  // Three exchanges leave six messages; index 2 is "second question".
  exchange("first question", "first answer");
  exchange("second question", "second answer");
  exchange("third question", "third answer");
  script->replies.push_back({actionsText("better answer"), actionsFinish()});
  // The surrounding spaces and newline are trimmed before sending.
  auto r = base::runOnCore(actions->editMessage(id, messageId(2), "  second, rephrased \n"));
  EXPECT_EQ(r.kind, "sent");
  finish(r);
  EXPECT_EQ(contents(), (std::vector<std::string>{"first question", "first answer",
                                                  "second, rephrased", "better answer"}));
  // The model saw the history up to the edited turn, then the new text: nothing it replaced.
  EXPECT_EQ(lastRequestTexts(),
            (std::vector<std::string>{"first question", "first answer", "second, rephrased"}));
  ASSERT_EQ(deleted.size(), 1u);
  // The four removed ids: the second question and answer, and the third question and answer.
  EXPECT_EQ(deleted[0]["messageIds"].size(), 4u);
  // Editing an answer is refused; so is an empty text.
  EXPECT_THROW(base::runOnCore(actions->editMessage(id, messageId(1), "x")), base::Error);
  EXPECT_THROW(base::runOnCore(actions->editMessage(id, messageId(0), " \n ")), base::Error);
  EXPECT_EQ(contents().size(), 4u);
}

TEST_F(MessageActionsTest, RegenerateSendsTheQuestionAgainFromAnAnswerOrAQuestion) {
  exchange("what time is it", "noon");
  exchange("and tomorrow", "also noon");
  // From an answer: its question goes again, without the answer it replaces.
  script->replies.push_back({actionsText("midnight"), actionsFinish()});
  // Index 3 is the answer "also noon", so regeneration starts from index 2, "and tomorrow".
  finish(base::runOnCore(actions->regenerate(id, messageId(3))));
  EXPECT_EQ(contents(),
            (std::vector<std::string>{"what time is it", "noon", "and tomorrow", "midnight"}));
  EXPECT_EQ(lastRequestTexts(),
            (std::vector<std::string>{"what time is it", "noon", "and tomorrow"}));
  // From a question: it and everything after it.
  script->replies.push_back({actionsText("dawn"), actionsFinish()});
  // From index 0 everything goes, and the model sees just the question.
  finish(base::runOnCore(actions->regenerate(id, messageId(0))));
  EXPECT_EQ(contents(), (std::vector<std::string>{"what time is it", "dawn"}));
  EXPECT_EQ(lastRequestTexts(), (std::vector<std::string>{"what time is it"}));
}

TEST_F(MessageActionsTest, RefusedWhileTheRunIsUnderWayAndDeleteRemovesOne) {
  exchange("hello", "hi");
  script->hang = true;
  SendRequest req;
  req.conversationId = id;
  req.text = "long task";
  // The run starts but never finishes, leaving the new question and a streaming answer at index 3.
  auto running = base::runOnCore(session->handleSend(std::move(req)));
  // Every message, including the streaming answer, is refused with the busy text.
  for (const auto& mid : {messageId(0), messageId(1), messageId(3)}) {
    try {
      base::runOnCore(actions->deleteMessage(id, mid));
      ADD_FAILURE() << "deleting while streaming went through";
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()), MESSAGE_BUSY_ERROR);
    }
  }
  // Regenerating is refused too, and none of the four messages is deleted.
  EXPECT_THROW(base::runOnCore(actions->regenerate(id, messageId(1))), base::Error);
  EXPECT_EQ(contents().size(), 4u);
  // Stop ends the hanging stream, and finish waits until the run has settled before the delete
  // below.
  session->handleStop(id);
  finish(running);
  script->hang = false;
  // Index 1 is the answer "hi"; deleting it removes only that message.
  base::runOnCore(actions->deleteMessage(id, messageId(1)));
  EXPECT_EQ(contents().size(), 3u);
  // The store's messageCount metadata follows the deletion.
  EXPECT_EQ(store->findConversation(id)->metadata["messageCount"], 3);
  // An unknown message id and an unknown conversation id both throw.
  EXPECT_THROW(base::runOnCore(actions->deleteMessage(id, "no-such-message")), base::Error);
  EXPECT_THROW(base::runOnCore(actions->deleteMessage("no-such-chat", messageId(0))), base::Error);
}

}  // namespace
}  // namespace veltra::services
