/*
 * Exercises ChatSession end to end against a scripted model stream and a scripted tool runner,
 * with a real AppStore over a temporary database and image store. The Session fixture builds
 * executor options that send every model request through sessionStream, which takes the next
 * SessionReply from the shared SessionScript and records the requested model, and it keeps every
 * emitted event in `events`. Tests run sends on the core loop, wait on each send's `done` task,
 * and poll with runUntil for asynchronous state such as pending confirmations or stored image
 * references. reopenStore drops the session and reloads the store from the same database file to
 * check what survives a restart.
 */
#include "services/chat_session.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>

#include <filesystem>

#include "base/ids.h"
#include "base/log.h"
#include "host/image_store.h"
#include "services/chat_images.h"
#include "state/store.h"
#include "state/test_support.h"

namespace veltra::services {
namespace {

using base::Json;

// A scripted model service: each request takes the next reply; a reply may hang until the run
// is stopped.
struct SessionReply {
  // The chunk objects handed to the sink one by one, in order.
  std::vector<Json> chunks;
  // After its chunks, the reply sleeps on the request's abort signal, so only a stop ends the
  // request.
  bool hang = false;
  // When not empty, the stream throws base::Error with this text once every chunk has been sent.
  std::string failWith;
};
struct SessionScript {
  // Taken from the front, one per request; an empty queue makes sessionStream answer with the text
  // "fallback".
  std::deque<SessionReply> replies;
  // Counted as each request starts, so tests can wait for a hanging request to be underway before
  // acting.
  int requests = 0;
  std::vector<std::string> models;  // the model of each request
};

// One streamed chunk in the choices/delta shape that carries only a piece of text.
Json sessionContent(const std::string& t) {
  return {{"choices", {{{"delta", {{"content", t}}}}}}};
}
// The closing chunk: an empty delta, finish reason "stop", and usage of 10 prompt and 5 completion
// tokens.
Json sessionFinish() {
  return {{"choices", {{{"delta", Json::object()}, {"finish_reason", "stop"}}}},
          {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}}}};
}
// One chunk that carries a complete tool call at index 0 and ends with finish reason "tool_calls",
// so the executor runs the tool and then sends another request. `args` is the raw argument text,
// "{}" by default.
Json sessionCall(const std::string& id, const std::string& name, const std::string& args = "{}") {
  Json call = {{"index", 0}, {"id", id}, {"function", {{"name", name}, {"arguments", args}}}};
  Json delta = {{"tool_calls", Json::array({call})}};
  Json choice = {{"delta", delta}, {"finish_reason", "tool_calls"}};
  return {{"choices", Json::array({choice})}};
}
// A whole text answer: one content chunk followed by the closing chunk.
SessionReply sessionText(const std::string& t) {
  return {{sessionContent(t), sessionFinish()}};
}

// The count and the model are recorded before a reply is chosen, so a request counts even if it is
// aborted later.
base::Task<void> sessionStream(std::shared_ptr<SessionScript> s, std::string model,
                               engine::StreamOptions o, engine::ChunkSink sink) {
  ++s->requests;
  s->models.push_back(std::move(model));
  // The reply is copied before the pop, because pop_front destroys the front element.
  SessionReply r = s->replies.empty() ? sessionText("fallback") : s->replies.front();
  if (!s->replies.empty()) s->replies.pop_front();
  for (auto& c : r.chunks) {
    // The abort check comes before each chunk, so a stop halts the stream between chunks; a sink
    // that returns false ends the chunks early, but hang and failWith still apply afterwards.
    o.signal->throwIfAborted();
    if (!sink(c)) break;
  }
  if (r.hang) co_await base::sleep(100000000, o.signal);
  // The throw comes after the chunks, so the partial text is already streamed when the error
  // arrives, which HistoryIsSavedAfterAnErrorToo relies on.
  if (!r.failWith.empty()) throw base::Error(r.failWith);
}

// Serves both as an image attachment and as a generated image; the tests compare what the image
// store loads back with this exact string.
const char* const kSessionPng = "data:image/png;base64,iVBORw0KGgo=";

// "danger" needs confirmation; "slow" runs until it is stopped; read_file, web_search and
// generate_image answer as those tools do; everything else answers at once.
class SessionTools : public engine::ToolRunner {
 public:
  // Counts every execute call, including one that is stopped later, and is read by tests to see
  // whether a call ran or has started.
  int ran = 0;
  // Only "danger" needs confirmation, whatever its arguments are.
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
    // The sleep is bound to the call's signal, so only stopping the run ends this tool.
    if (call.name == "slow") co_await base::sleep(100000000, call.signal);
    r.result = {{"ok", true}};
    if (call.name == "read_file")
      r.result = {{"path", "/work/notes/plan.md"}, {"content", std::string(10, 'x')}};
    // Five hits: one with no address and one with no title. The context test expects three saved
    // items: Docs, the host of the untitled hit, and Third.
    if (call.name == "web_search") {
      Json hits = Json::array();
      hits.push_back({{"title", "Docs"}, {"url", "https://docs.example.org/a"}});
      hits.push_back({{"title", "No address"}});
      hits.push_back({{"url", "https://user@news.example.net:8443/b?q=1"}});
      hits.push_back({{"title", "Third"}, {"url", "https://third.example.com/"}});
      hits.push_back({{"title", "Fourth"}, {"url", "https://fourth.example.com/"}});
      r.result = {{"results", hits}};
    }
    if (call.name == "generate_image") {
      // Two images, a data URL and a web address, with a cost of 0.12. The tests expect only the
      // data URL to be stored and a cost per image of 0.12 / 2 = 0.06.
      r.result = {{"success", true}, {"model", "img/maker-1.5"}};
      r.imageData = {{"images", Json::array({kSessionPng, "https://cdn.example.org/x.png"})},
                     {"cost", 0.12}};
    }
    co_return r;
  }
  void releaseStreamedOutput(const std::string&, const std::string&) override {}
};

class Session : public ::testing::Test {
 protected:
  // The script and tools are shared pointers, so the executor-options factory can capture them and
  // every executor built later uses the same script.
  void SetUp() override {
    base::setLogQuiet(true);
    script = std::make_shared<SessionScript>();
    tools = std::make_shared<SessionTools>();
    reopenStore();
  }
  // A store over the test's database file (as after a restart when called again).
  void reopenStore() {
    // The session goes first because it was built over *store; the old store is flushed before it
    // is destroyed, so the reopened store reads every pending write from the file.
    session.reset();
    if (store) base::runOnCore(store->flush());
    store.reset();
    state::StoreOptions so;
    so.databasePath = dir.file("veltra.db");
    so.images = images;
    store = std::make_unique<state::AppStore>(so);
    base::runOnCore(store->initializeFromDatabase());
  }
  void TearDown() override {
    session.reset();
    store.reset();
    base::setLogQuiet(false);
  }

  // `maxExecutors` sets the executor limit. The session gets the image store only when
  // `withImages` is true; without it, onToolResult stores no result images.
  void open(std::size_t maxExecutors = kMaxExecutors, bool withImages = false) {
    ChatSessionOptions o;
    o.maxExecutors = maxExecutors;
    if (withImages) o.images = images;
    auto s = script;
    auto t = tools;
    // A factory for the options of each executor: a fixed test key, the shared tools, one "noop"
    // tool definition, and the scripted stream.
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
        // The model is copied out before `so` is moved into the call, because the order in which
        // call arguments are evaluated is unspecified.
        std::string model = so.model;
        return sessionStream(s, std::move(model), std::move(so), std::move(sink));
      };
      return e;
    };
    // Captures `this`, so every emitted event lands in `events`, where tests inspect names and
    // payloads.
    o.emit = [this](const std::string& name, const Json& payload) {
      events.push_back({name, payload});
    };
    session = std::make_unique<ChatSession>(*store, std::move(o));
  }

  // handleSend returns as soon as the send is accepted; the run goes on in the background, and
  // `done` finishes with it.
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
    // At most 2000 short sleeps on the core loop let background work advance; the final assertion
    // reports a condition that never held.
    for (int i = 0; i < 2000 && !pred(); ++i) base::runOnCore(base::sleep(5));
    ASSERT_TRUE(pred());
  }
  const engine::ChatMessage& lastMessage(const std::string& id) {
    // Assumes the conversation exists and has at least one message.
    return store->findConversation(id)->messages.back();
  }

  // Declared before `images`, because members are initialised in declaration order and `images` is
  // built from `dir.path()`.
  state::test_support::TempDir dir;
  std::shared_ptr<host::ImageStore> images =
      std::make_shared<host::ImageStore>(dir.path().string());
  std::shared_ptr<SessionScript> script;
  std::shared_ptr<SessionTools> tools;
  std::unique_ptr<state::AppStore> store;
  // Declared after `store`, so it is destroyed before the store it refers to.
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
  // The executor's history is saved in the conversation: at least the user turn and the reply.
  ASSERT_TRUE(c->agentMessages);
  EXPECT_GE(c->agentMessages->size(), 2u);
  // An empty send is ignored.
  EXPECT_EQ(send(id, "   ").kind, "ignored");
}

// The reply streams "partial" and then throws; the message must still end with an error notice and
// not be streaming, and the history must still be saved.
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
  // Limit 2. After a, b and c each finish, c's executor replaces a's, the oldest idle one. Sending
  // to a again then evicts b's, which leaves c and a.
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
  // Two hanging replies keep d and e streaming; each runUntil makes sure a request has started
  // before the next send.
  script->replies.push_back({{sessionContent("...")}, true});
  script->replies.push_back({{sessionContent("...")}, true});
  int before = script->requests;
  auto rd = send(d, "hang");
  runUntil([&] { return script->requests >= before + 1; });
  auto re = send(e, "hang too");
  runUntil([&] { return script->requests >= before + 2; });
  EXPECT_EQ(session->executorCount(), 2u) << "the idle one of a, c was evicted for d";
  // No reply is queued, so this run gets "fallback". With d and e both streaming, nothing can be
  // evicted and the count goes to 3.
  auto rf = send(store->createConversation(), "third");
  EXPECT_EQ(session->executorCount(), 3u) << "nothing idle to evict";
  // Stopping the two hanging runs lets their done tasks finish.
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
  // Waiting for a's confirmation before sending to b fixes the queue order, a then b, which the
  // pending checks below rely on.
  runUntil([&] { return session->pendingConfirmationsJson()["pending"].size() == 1; });
  auto rb = send(b, "second");
  runUntil([&] { return session->pendingConfirmationsJson()["pending"].size() == 2; });
  // An answer for another call, or the right call in the wrong conversation, changes nothing.
  EXPECT_FALSE(session->resolveConfirmation(a, "cb", true));
  EXPECT_FALSE(session->resolveConfirmation(b, "ca", true));
  auto pending = session->pendingConfirmationsJson()["pending"];
  EXPECT_EQ(pending[0]["toolCall"]["id"], "ca");
  EXPECT_EQ(pending[1]["toolCall"]["id"], "cb");
  // Answering b "no" before a "yes" shows that answers do not have to follow the queue order.
  EXPECT_TRUE(session->resolveConfirmation(b, "cb", false));
  EXPECT_TRUE(session->resolveConfirmation(a, "ca", true));
  EXPECT_FALSE(session->resolveConfirmation(a, "ca", true)) << "answered once";
  wait(ra);
  wait(rb);
  EXPECT_EQ(tools->ran, 1) << "only the approved call ran";
  EXPECT_EQ(lastMessage(a).toolCalls.at(0).status, "completed");
  // The refused call ends with status "error" and is never executed.
  EXPECT_EQ(lastMessage(b).toolCalls.at(0).status, "error");
}

TEST_F(Session, DeletingAConversationAnswersItsConfirmationNo) {
  open();
  std::string a = store->createConversation();
  script->replies.push_back({{sessionCall("ca", "danger")}});
  auto ra = send(a, "first");
  runUntil([&] { return session->pendingConfirmationsJson()["pending"].size() == 1; });
  // The store deletes the conversation and the session is then told; conversationsDeleted answers
  // the pending confirmation "no", which ends the run without executing the tool.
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
  // ran == 1 means the slow tool is running. The conversation is made current just before the
  // handleStop call, which takes no id.
  runUntil([&] { return tools->ran == 1; });
  base::runOnCore(session->setCurrentConversation(id));
  session->handleStop();
  wait(r);
  const auto& m = lastMessage(id);
  EXPECT_FALSE(m.isStreaming);
  EXPECT_NE(m.content.find("*[Generation stopped]*"), std::string::npos) << m.content;
  ASSERT_EQ(m.toolCalls.size(), 1u);
  // The interrupted tool call is marked "error", and the message shows the stop notice.
  EXPECT_EQ(m.toolCalls[0].status, "error");
}

// While the run waits for a human answer, the next send is routed to the waiting question: it
// returns "answered" and adds no user message.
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

// Builds an attachment whose size is the byte length of the data; the same data goes into both
// dataUrl and preview, and the MIME type follows the type.
engine::Attachment sessionAttachment(const std::string& type, const std::string& name,
                                     const std::string& data) {
  engine::Attachment a;
  a.id = base::generateId();
  a.type = type;
  a.name = name;
  a.mimeType = type == "image" ? "image/png" : "text/plain";
  a.size = static_cast<std::int64_t>(data.size());
  a.dataUrl = data;
  a.preview = data;
  return a;
}

// One file, one valid image and one image whose base64 cannot be decoded. Images are stored in the
// background, so the test polls until the valid image's reference appears.
TEST_F(Session, ImageAttachmentsGoToTheImageStoreAndTheSavedMessageKeepsTheirReference) {
  open(kMaxExecutors, true);
  std::vector<std::string> warnings;
  // Captures log lines, so the warning for the broken image can be checked.
  base::setLogSinkForTesting(
      [&](base::LogLevel, const std::string& line) { warnings.push_back(line); });
  std::string id = store->createConversation();
  SendRequest req;
  req.conversationId = id;
  req.text = "What is in these?";
  req.attachments = {sessionAttachment("file", "notes.txt", "plain text"),
                     sessionAttachment("image", "good.png", kSessionPng),
                     sessionAttachment("image", "broken.png", "data:image/png;base64,@@@@")};
  wait(base::runOnCore(session->handleSend(std::move(req))));
  runUntil([&] {
    return !store->findConversation(id)->messages.at(0).attachments.at(1).imageRef.is_null();
  });
  // Reset before the assertions, because the sink captures the local `warnings` vector.
  base::setLogSinkForTesting(nullptr);
  auto attachments = store->findConversation(id)->messages.at(0).attachments;
  Json ref = attachments[1].imageRef;
  EXPECT_EQ(ref["conversationId"], id);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "images" / id /
                                               ref["filename"].get<std::string>()));
  EXPECT_EQ(base::runOnCore(loadStoredImage(images, ref)), kSessionPng);
  // A failed store is logged and the image keeps its data; other attachments are left alone.
  EXPECT_TRUE(attachments[2].imageRef.is_null());
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const std::string& w) {
    return w.find("Failed to save image:") != std::string::npos;
  }));
  EXPECT_TRUE(attachments[0].imageRef.is_null());

  // After a restart: the stored image keeps only its reference, the failed one its data.
  reopenStore();
  ASSERT_TRUE(base::runOnCore(store->ensureMessagesLoaded(id)));
  attachments = store->findConversation(id)->messages.at(0).attachments;
  EXPECT_EQ(attachments[1].imageRef, ref);
  EXPECT_FALSE(attachments[1].dataUrl);
  EXPECT_FALSE(attachments[1].preview);
  EXPECT_EQ(attachments[2].dataUrl.value_or(""), "data:image/png;base64,@@@@");
  EXPECT_FALSE(attachments[0].dataUrl) << "a file's text is not kept in the stored message";
}

TEST_F(Session, GeneratedImagesAreStoredTheirCostRecordedAndTheirDataNeverSaved) {
  open(kMaxExecutors, true);
  std::string id = store->createConversation();
  script->replies.push_back({{sessionCall("g1", "generate_image", "{\"prompt\":\"a cat\"}")}});
  script->replies.push_back(sessionText("Here it is."));
  wait(send(id, "draw a cat"));
  // The images are stored after the run ends, so the test polls until the tool result has its
  // imageRefs array.
  runUntil([&] {
    const auto& results = lastMessage(id).toolResults;
    return !results.empty() && results[0].imageRefs.is_array();
  });
  const auto& result = lastMessage(id).toolResults.at(0);
  ASSERT_EQ(result.imageRefs.size(), 1u) << "only the data URL is stored, not the web address";
  EXPECT_EQ(result.imageRefs[0]["conversationId"], id);
  // The cost per image: 0.12 for the two images of the result.
  const Json& costs =
      store->preferences()["openRouterSettings"]["imageGeneration"]["actualModelCosts"];
  ASSERT_TRUE(costs.contains("img/maker-1.5")) << costs.dump();
  // onToolResult counts the two images of the result, so a cost of 0.12 gives 0.06 per image.
  EXPECT_DOUBLE_EQ(costs["img/maker-1.5"]["costPerImage"].get<double>(), 0.06);

  reopenStore();
  ASSERT_TRUE(base::runOnCore(store->ensureMessagesLoaded(id)));
  const auto& stored = store->findConversation(id)->messages.back().toolResults.at(0);
  // After a restart the raw image data is gone and the reference still loads the original data
  // URL.
  EXPECT_TRUE(stored.imageData.is_null());
  EXPECT_EQ(stored.imageRefs.size(), 1u);
  EXPECT_EQ(base::runOnCore(loadStoredImage(images, stored.imageRefs[0])), kSessionPng);
}

TEST_F(Session, ContextItemsFollowTheirConversationAcrossSwitchesAndRestarts) {
  open();
  std::string a = store->createConversation(), b = store->createConversation();
  // Making a current means its context items stay in memory and are saved to metadata only when it
  // is left.
  base::runOnCore(session->setCurrentConversation(a));
  script->replies.push_back({{sessionCall("r1", "read_file", "{\"path\":\"plan.md\"}")}});
  script->replies.push_back({{sessionCall("r2", "read_file", "{\"path\":\"plan.md\"}")}});
  script->replies.push_back(sessionText("Read it twice."));
  wait(send(a, "read the plan"));
  Json items = session->contextItems(a);
  // Both read_file calls name the same path, so the list holds one item whose id starts with
  // "file-".
  ASSERT_EQ(items.size(), 1u) << "a file read twice is listed once: " << items.dump();
  EXPECT_EQ(items[0]["type"], "file");
  EXPECT_EQ(items[0]["name"], "plan.md");
  EXPECT_EQ(items[0]["path"], "/work/notes/plan.md");
  EXPECT_EQ(items[0]["tokenEstimate"], 3);
  EXPECT_EQ(items[0]["id"].get<std::string>().rfind("file-", 0), 0u);

  // A conversation running in the background keeps its own list, saved when its run ends.
  script->replies.push_back({{sessionCall("w1", "web_search", "{\"query\":\"x\"}")}});
  script->replies.push_back(sessionText("Found them."));
  wait(send(b, "search"));
  Json saved = store->findConversation(b)->metadata.value("contextItems", Json());
  // b is not current, yet its items are written to metadata when its run ends; the five hits give
  // three items.
  ASSERT_EQ(saved.size(), 3u) << saved.dump();
  EXPECT_EQ(saved[0]["name"], "Docs");
  EXPECT_EQ(saved[1]["name"], "news.example.net") << "no title: the address's host";
  EXPECT_EQ(saved[2]["name"], "Third");
  EXPECT_EQ(session->contextItems(a).size(), 1u);

  // Leaving a saves its list; showing nothing clears the panel.
  EXPECT_FALSE(store->findConversation(a)->metadata.contains("contextItems"));
  events.clear();
  // Leaving a writes its list, and the usage event for no conversation carries a null id and an
  // empty list.
  base::runOnCore(session->setCurrentConversation(std::nullopt));
  EXPECT_EQ(store->findConversation(a)->metadata["contextItems"].size(), 1u);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().first, "chat-usage");
  EXPECT_TRUE(events.back().second["conversationId"].is_null());
  EXPECT_TRUE(events.back().second["contextItems"].empty());

  // After a restart, returning to a brings its list and usage back.
  reopenStore();
  // A fresh session after the restart reloads a's list from metadata and a's usage from its saved
  // token usage.
  open();
  events.clear();
  base::runOnCore(session->setCurrentConversation(a));
  auto usage = std::find_if(events.begin(), events.end(),
                            [](const auto& e) { return e.first == "chat-usage"; });
  ASSERT_NE(usage, events.end());
  EXPECT_EQ(usage->second["contextItems"].size(), 1u);
  EXPECT_EQ(usage->second["contextItems"][0]["path"], "/work/notes/plan.md");
  EXPECT_GT(usage->second["usage"]["totalTokens"].get<std::int64_t>(), 0);
  EXPECT_EQ(session->conversationView(a)["contextItems"].size(), 1u);
}

TEST_F(Session, ANewKeyReplacesTheExecutorsAndTheModelSwitcherSetsTheModel) {
  open();
  std::string id = store->createConversation();
  wait(send(id, "one"));
  ASSERT_TRUE(session->hasExecutor(id));
  auto historyBefore = store->findConversation(id)->agentMessages->size();
  // Saving the key notifies the session, which removes every executor; the next send builds a new
  // one from the saved history.
  base::runOnCore(store->saveApiKey("openRouterApiKey", "sk-or-new-key"));
  EXPECT_EQ(session->executorCount(), 0u) << "executors hold the old key";
  wait(send(id, "two"));
  EXPECT_TRUE(session->hasExecutor(id));
  EXPECT_GT(store->findConversation(id)->agentMessages->size(), historyBefore)
      << "the fresh executor starts from the saved history";

  // The switcher: a conversation's model reaches its executor's next request.
  auto answer = session->setModel(id, "  vendor/model-b ");
  EXPECT_EQ(answer["model"], "vendor/model-b");
  EXPECT_EQ(store->findConversation(id)->metadata["model"], "vendor/model-b");
  wait(send(id, "three"));
  EXPECT_EQ(script->models.back(), "vendor/model-b");
  // Without a conversation it is the default model.
  session->setModel(std::nullopt, "vendor/default-c");
  EXPECT_EQ(store->preferences()["defaultModel"], "vendor/default-c");
  EXPECT_EQ(store->findConversation(id)->metadata["model"], "vendor/model-b");
  // A blank model is rejected, and so is a conversation id the store does not know.
  EXPECT_THROW(session->setModel(id, "   "), base::Error);
  EXPECT_THROW(session->setModel(std::string("no-such-id"), "vendor/x"), base::Error);
}

}  // namespace
}  // namespace veltra::services
