/*
 * Exercises AppStore against a real SQLite file in a temporary directory, with an in-memory secret
 * store standing in for the system credential service. Most tests open a store, change it, let it
 * go out of scope or flush it, then reopen from the same file and check what survived. Writes are
 * delayed by a timer whose length the tests shorten through base::durations() and restore
 * afterwards. Separate raw connections damage rows or inspect them behind the store's back.
 * fileBytes() scans the database and its write-ahead log for key material that must never reach
 * disk.
 */
#include "state/store.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/log.h"
#include "base/runtime.h"
#include "base/time_format.h"
#include "host/image_store.h"
#include "platform/fake/memory_secret_store.h"
#include "state/chat_defaults.h"
#include "state/database.h"
#include "state/db_worker.h"
#include "state/preferences.h"
#include "state/schema.h"
#include "state/sqlite.h"
#include "state/test_support.h"

namespace veltra::state {
namespace {

using base::runOnCore;
using test_support::TempDir;

class StoreTest : public ::testing::Test {
 protected:
  // Every store opened from these options shares the same database file, secret store and
  // directory, so a reopened store sees what the previous one left. The legacy-import tests write
  // their files into this same directory.
  StoreOptions options() {
    StoreOptions o;
    o.databasePath = dir_.file("veltra.db");
    o.configDir = dir_.path().string();
    o.secrets = secrets_;
    o.images = std::make_shared<host::ImageStore>(dir_.path().string());
    return o;
  }
  // Loading runs to completion before the store is returned, so tests never touch a store that is
  // still loading.
  std::unique_ptr<AppStore> open(StoreOptions o) {
    auto s = std::make_unique<AppStore>(std::move(o));
    runOnCore(s->initializeFromDatabase());
    return s;
  }
  std::unique_ptr<AppStore> open() { return open(options()); }
  // Runs SQL on the file through a separate connection (as another program would).
  template <class F>
  auto raw(F fn) {
    // Each call opens its own connection and closes it when the lambda returns.
    sqlite::Connection c(dir_.file("veltra.db"));
    return fn(c);
  }
  // Both the main file and the WAL are read because recently written pages may sit only in the
  // log. A file that does not exist contributes nothing.
  std::string fileBytes() {
    std::string all;
    for (auto* f : {"veltra.db", "veltra.db-wal"}) {
      std::ifstream in(dir_.file(f), std::ios::binary);
      all += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }

  TempDir dir_;
  std::shared_ptr<platform::MemorySecretStore> secrets_ =
      std::make_shared<platform::MemorySecretStore>();
};

// The timestamp is taken from the current clock, so tests never compare it exactly.
engine::ChatMessage message(std::string id, std::string role, std::string content,
                            bool streaming = false) {
  engine::ChatMessage m;
  m.id = std::move(id);
  m.role = std::move(role);
  m.content = std::move(content);
  m.timestamp = base::nowIso();
  m.isStreaming = streaming;
  return m;
}

// API keys must end up only in the secret store, while the preferences object still shows them
// after a reopen.
TEST_F(StoreTest, PreferencesPersistAndKeysNeverReachTheFile) {
  {
    auto s = open();
    EXPECT_EQ(s->preferences()["theme"], "dark");
    s->setPreference("openRouterSettings.thinking.effort", "high");
    s->updatePreferences(Json{{"denseMode", true}});
    auto r = runOnCore(s->saveApiKey("openRouterApiKey", "sk-or-v1-SECRETSECRET123"));
    EXPECT_TRUE(r.persisted);
    EXPECT_TRUE(runOnCore(s->saveApiKey("webSearch_tavily", "tvly-SECRET77")).persisted);
    s->updatePreferences(Json{{"webSearchSettings", {{"provider", "tavily"}}}});
    // Several preference and key changes made before the timer fires merge into one pending
    // preferences write.
    EXPECT_EQ(s->pendingWriteCount(), 1u);  // one preferences write for the burst
    runOnCore(s->flush());
    EXPECT_EQ(s->pendingWriteCount(), 0u);
  }
  EXPECT_EQ(secrets_->snapshot(),
            (std::map<std::string, std::string>{{"openRouterApiKey", "sk-or-v1-SECRETSECRET123"},
                                                {"webSearch_tavily", "tvly-SECRET77"}}));
  // Neither secret may appear anywhere in the database or its WAL.
  auto bytes = fileBytes();
  EXPECT_EQ(bytes.find("SECRETSECRET123"), std::string::npos);
  EXPECT_EQ(bytes.find("tvly-SECRET77"), std::string::npos);

  auto s = open();
  EXPECT_EQ(s->preferences()["openRouterSettings"]["thinking"]["effort"], "high");
  EXPECT_EQ(s->preferences()["denseMode"], true);
  // Keys are merged back into the preferences in memory from the secret store on load:
  // "webSearch_tavily" appears as webSearchSettings.apiKeys.tavily.
  EXPECT_EQ(s->preferences()["openRouterApiKey"], "sk-or-v1-SECRETSECRET123");
  EXPECT_EQ(s->preferences()["webSearchSettings"]["apiKeys"]["tavily"], "tvly-SECRET77");

  // Keys change only through the key store: a record with other key fields leaves them alone.
  s->updatePreferences(
      Json{{"webSearchSettings", {{"provider", "tavily"}, {"apiKeys", Json::object()}}}});
  runOnCore(s->flush());
  EXPECT_EQ(secrets_->snapshot().count("webSearch_tavily"), 1u);
  runOnCore(s->saveApiKey("webSearch_tavily", ""));
  runOnCore(s->flush());
  EXPECT_EQ(secrets_->snapshot().count("webSearch_tavily"), 0u);
}

// The store must not write anything before its start-up load has succeeded, so defaults held in
// memory never overwrite real data.
TEST_F(StoreTest, NothingIsWrittenBeforeTheStartUpLoadAndAFailedLoadWritesNothing) {
  {
    auto s = open();
    s->setPreference("theme", "light");
    s->updateToolSettings("read_file", Json{{"enabled", false}});
    s->addMCPServer(Json{{"id", "m1"}, {"name", "files"}});
    runOnCore(s->flush());
  }
  // The stored usage record is damaged: the start-up load fails as a whole.
  raw([](sqlite::Connection& c) {
    // Broken JSON in the usage row is enough to make the whole load throw.
    c.run("INSERT OR REPLACE INTO usage_stats (id, data) VALUES (1, '{broken')");
  });
  std::vector<std::string> logs;
  base::setLogSinkForTesting([&](base::LogLevel, const std::string& l) { logs.push_back(l); });
  {
    AppStore s(options());
    // This change happens before the load, so it must never be written.
    s.updatePreferences(Json{{"theme", "dark"}});  // before the load: not written
    EXPECT_THROW(runOnCore(s.initializeFromDatabase()), base::Error);
    EXPECT_FALSE(s.initialized());
    // Defaults are in memory; none of them may replace what is stored.
    s.setPreference("theme", "system");
    s.updateToolSettings("read_file", Json{{"enabled", true}});
    s.removeMCPServer("m1");
    s.createConversation();
    // The flush after the failed load must leave the earlier file contents untouched: the light
    // theme, the disabled tool, the one server and no conversations.
    runOnCore(s.flush());
  }
  base::setLogSinkForTesting(nullptr);
  ASSERT_FALSE(logs.empty());
  // rfind with position 0 tests that the first log line starts with this prefix.
  EXPECT_EQ(logs[0].rfind("Failed to initialize from database:", 0), 0u) << logs[0];
  raw([](sqlite::Connection& c) {
    // The damaged row is removed so the next open can load and show what was stored.
    c.run("DELETE FROM usage_stats");
    return 0;
  });
  auto s = open();
  EXPECT_EQ(s->preferences()["theme"], "light");
  EXPECT_EQ(s->toolSettings()["read_file"]["enabled"], false);
  ASSERT_EQ(s->mcpServers().size(), 1u);
  EXPECT_TRUE(s->conversations().empty());
}

// Metadata-only changes to a conversation whose messages were never loaded must be written without
// replacing its stored messages.
TEST_F(StoreTest, ConversationNeverLoadedKeepsItsStoredMessagesThroughRenamePinAndMove) {
  std::string id;
  {
    auto s = open();
    id = s->createConversation();
    for (int i = 0; i < 12; ++i)
      s->addMessage(id, message("m" + std::to_string(i), i % 2 ? "assistant" : "user",
                                "msg " + std::to_string(i)));
    s->updateConversationAgentMessages(id, {engine::AgentMessage::user("msg 0")});
    runOnCore(s->flush());
  }
  auto folderId = std::string();
  {
    auto s = open();
    ASSERT_EQ(s->conversations().size(), 1u);
    // The count comes from stored metadata even though the messages array is still empty.
    EXPECT_EQ(getConversationMessageCount(s->conversations()[0]), 12);
    EXPECT_TRUE(s->conversations()[0].messages.empty());
    folderId = s->createChatFolder("Work", std::nullopt);
    s->renameConversation(id, "Renamed");
    s->togglePinConversation(id);
    s->moveConversationsToFolder({id}, folderId);
    s->updateConversationModel(id, "openai/gpt-4o");
    // Adding a message to an unloaded conversation is refused, which keeps a partial list from
    // being written over the stored one.
    EXPECT_THROW(s->addMessage(id, message("x", "user", "new")), ConversationNotLoaded);
    runOnCore(s->flush());
  }
  auto s = open();
  auto& c = s->conversations()[0];
  EXPECT_EQ(c.title, "Renamed");
  EXPECT_TRUE(c.pinned);
  EXPECT_EQ(c.folderId, folderId);
  ASSERT_TRUE(runOnCore(s->ensureMessagesLoaded(id)));
  auto* loaded = s->findConversation(id);
  EXPECT_EQ(loaded->metadata["model"], "openai/gpt-4o");  // metadata loads with the messages
  ASSERT_EQ(loaded->messages.size(), 12u);
  EXPECT_EQ(loaded->messages[11].content, "msg 11");
  ASSERT_TRUE(loaded->agentMessages);
  EXPECT_EQ(loaded->agentMessages->size(), 1u);
}

// When stored messages cannot be parsed, the conversation stays unloaded, and later writes must
// keep the damaged text as it is.
TEST_F(StoreTest, AFailedLoadDoesNotCountAsLoaded) {
  std::string id;
  {
    auto s = open();
    id = s->createConversation();
    for (int i = 0; i < 3; ++i)
      s->addMessage(id, message("m" + std::to_string(i), "user", "keep me"));
    runOnCore(s->flush());
  }
  const std::string damaged = R"([{"id":"m0","role":"user","content":"keep me"}, BROKEN)";
  raw([&](sqlite::Connection& c) {
    c.run("UPDATE conversations SET messages = ?1", {damaged});
    return 0;
  });
  base::setLogSinkForTesting([](base::LogLevel, const std::string&) {});
  auto s = open();
  // The load reports failure instead of throwing, and messagesLoaded stays false, so the guard
  // against appending still applies.
  EXPECT_FALSE(runOnCore(s->ensureMessagesLoaded(id)));
  EXPECT_FALSE(s->messagesLoaded(id));
  base::setLogSinkForTesting(nullptr);
  s->renameConversation(id, "Still safe");
  s->togglePinConversation(id);
  EXPECT_THROW(s->addMessage(id, message("n", "user", "new")), ConversationNotLoaded);
  runOnCore(s->flush());
  auto stored = raw([](sqlite::Connection& c) {
    auto st = c.prepare("SELECT messages, title FROM conversations");
    st.step();
    return std::make_pair(st.getText(0), st.getText(1));
  });
  // The broken messages text is byte-for-byte unchanged, while the rename still reached the file.
  EXPECT_EQ(stored.first, damaged);
  EXPECT_EQ(stored.second, "Still safe");
}

// A 20 ms write-back delay together with 60 ms sleeps lets the tests watch the timer fire.
TEST_F(StoreTest, MessagesTitleOrderAndDelayedWriteOfOneBurst) {
  base::durations().writeBackMs = 20;
  auto s = open();
  auto a = s->createConversation();
  auto b = s->createConversation();
  // The newest conversation comes first in the list.
  EXPECT_EQ(s->conversations()[0].id, b);
  std::string long60(60, 'x');
  s->addMessage(a, message("u1", "user", long60));
  // The first user message becomes the title: 60 characters are cut to the first 50 plus "...".
  EXPECT_EQ(s->findConversation(a)->title, std::string(50, 'x') + "...");
  EXPECT_EQ(s->conversations()[0].id, a);  // a new message moves it to the front
  s->renameConversation(b, "B");
  EXPECT_EQ(s->conversations()[0].id, a);  // a rename does not
  // Streaming updates write nothing; finishing does; a later change to a finished message too.
  s->addMessage(a, message("r1", "assistant", "", true));
  runOnCore(base::sleep(60));
  s->updateMessage(a, "r1", [](engine::ChatMessage& m) { m.content = "partial"; });
  // Content changes while a message is still streaming queue no write.
  EXPECT_EQ(s->pendingWriteCount(), 0u);
  s->updateMessage(a, "r1", [](engine::ChatMessage& m) {
    m.content = "done";
    m.isStreaming = false;
  });
  EXPECT_EQ(s->pendingWriteCount(), 1u);
  runOnCore(base::sleep(60));  // the timer writes it
  // updatedAt is saved here to show that the next change does not move it.
  auto updatedBefore = s->findConversation(a)->updatedAt;
  s->updateMessage(a, "r1", [](engine::ChatMessage& m) {
    engine::ToolResult r;
    r.toolCallId = "t1";
    r.imageRefs = Json::array({{{"conversationId", "c"}, {"filename", "img.png"}}});
    m.toolResults.push_back(r);
  });
  // Attaching a tool result to a finished message queues a write but does not count as activity,
  // so updatedAt and list order stay the same.
  EXPECT_EQ(s->findConversation(a)->updatedAt, updatedBefore);
  EXPECT_EQ(s->pendingWriteCount(), 1u);
  runOnCore(base::sleep(60));
  // The default delay is restored so later tests run with the usual timing.
  base::durations().writeBackMs = 500;
  s.reset();

  auto again = open();
  ASSERT_TRUE(runOnCore(again->ensureMessagesLoaded(a)));
  auto& ms = again->findConversation(a)->messages;
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[1].content, "done");
  ASSERT_EQ(ms[1].toolResults.size(), 1u);
  EXPECT_EQ(ms[1].toolResults[0].imageRefs[0]["filename"], "img.png");
  EXPECT_EQ(again->findConversation(b)->title, "B");
}

// The checkpoint handler runs on every tenth message, and when switching away from a conversation
// with more than two messages.
TEST_F(StoreTest, CheckpointsWhenLeavingAConversationAndEveryTenthMessage) {
  auto s = open();
  std::vector<std::pair<std::string, std::size_t>> seen;
  s->setConversationCheckpointHandler(
      [&](const Conversation& c) { seen.emplace_back(c.id, c.messages.size()); });
  auto shortOne = s->createConversation();
  s->addMessage(shortOne, message("s1", "user", "hi"));
  s->addMessage(shortOne, message("s2", "assistant", "hello"));
  auto longOne = s->createConversation();  // leaving a conversation of 2 messages: nothing
  EXPECT_TRUE(seen.empty());
  for (int i = 1; i <= 21; ++i)
    s->addMessage(longOne, message("m" + std::to_string(i), i % 2 ? "user" : "assistant", "x"));
  // 21 messages give checkpoints at 10 and 20 only.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::size_t>>{{longOne, 10}, {longOne, 20}}));
  s->setCurrentConversation(longOne);  // staying is not leaving
  EXPECT_EQ(seen.size(), 2u);
  s->setCurrentConversation(shortOne);
  ASSERT_EQ(seen.size(), 3u);
  // Leaving longOne checkpoints its full 21 messages.
  EXPECT_EQ(seen.back(), std::make_pair(longOne, std::size_t{21}));
  // A failing handler never breaks the store.
  s->setConversationCheckpointHandler([](const Conversation&) { throw base::Error("boom"); });
  s->setCurrentConversation(longOne);
  // Clearing the selection still works after a throwing handler, so the handler's error is
  // contained.
  s->setCurrentConversation(std::nullopt);
  EXPECT_FALSE(s->currentConversationId());
}

// After a load, each edit, delete, append and agent-message update must reach the file, so a
// reopen rebuilds identical messages.
TEST_F(StoreTest, StoredMessagesFollowEveryKindOfChangeAfterALoad) {
  std::string id;
  {
    auto s = open();
    id = s->createConversation();
    for (int i = 0; i < 5; ++i)
      s->addMessage(id, message("m" + std::to_string(i), "user", "v" + std::to_string(i)));
    s->addMessage(id, message("live", "assistant", "", true));  // left streaming by a crash
    runOnCore(s->flush());
  }
  std::vector<std::string> expected;
  {
    auto s = open();
    ASSERT_TRUE(runOnCore(s->ensureMessagesLoaded(id)));
    // A message still marked streaming when it was saved is loaded as finished.
    EXPECT_FALSE(s->findConversation(id)->messages.back().isStreaming);
    s->updateMessage(id, "m2", [](engine::ChatMessage& m) { m.content = "changed"; });
    s->deleteMessage(id, "m0");
    s->addMessage(id, message("m5", "user", "appended"));
    s->updateConversationAgentMessages(id, {engine::AgentMessage::user("appended")});
    runOnCore(s->flush());
    // The expected list is the serialized JSON of each message, so any field lost on the round
    // trip shows up as a mismatch.
    for (auto& m : s->findConversation(id)->messages)
      expected.push_back(base::jsonStringify(engine::toJson(m)));
  }
  auto s = open();
  ASSERT_TRUE(runOnCore(s->ensureMessagesLoaded(id)));
  std::vector<std::string> got;
  for (auto& m : s->findConversation(id)->messages)
    got.push_back(base::jsonStringify(engine::toJson(m)));
  EXPECT_EQ(got, expected);
  // 6 = 5 originals + the streaming one - m0 + m5.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(s->findConversation(id)->messages[1].content, "changed");
  EXPECT_EQ(s->findConversation(id)->agentMessages->size(), 1u);
}

// Destroying the store must write whatever is still waiting for its timer.
TEST_F(StoreTest, WritesStillWaitingForTheirTimerReachTheFileWhenTheStoreGoes) {
  std::string id;
  {
    auto s = open();
    id = s->createConversation();
    s->addMessage(id, message("m", "user", "before exit"));
    s->setPreference("theme", "system");
    // One conversation write and one preferences write are pending.
    EXPECT_EQ(s->pendingWriteCount(), 2u);
  }  // no flush()
  auto s = open();
  EXPECT_EQ(s->preferences()["theme"], "system");
  ASSERT_TRUE(runOnCore(s->ensureMessagesLoaded(id)));
  EXPECT_EQ(s->findConversation(id)->messages.at(0).content, "before exit");
}

// Twenty conversations each receive ten messages while the 1 ms timer fires between rounds. Every
// message must arrive in order, with none lost to overlapping writes.
TEST_F(StoreTest, ManyConversationsWrittenConcurrentlyAllArrive) {
  std::vector<std::string> ids;
  {
    auto s = open();
    for (int c = 0; c < 20; ++c) ids.push_back(s->createConversation());
    // Interleaved changes to every conversation, with timers firing in between.
    base::durations().writeBackMs = 1;
    for (int round = 0; round < 10; ++round) {
      for (auto& id : ids)
        s->addMessage(
            id, message(id + "-" + std::to_string(round), "user", "r" + std::to_string(round)));
      // Sleeping 2 ms with a 1 ms delay lets writes run while later rounds keep changing the same
      // conversations.
      runOnCore(base::sleep(2));
    }
    base::durations().writeBackMs = 500;
    runOnCore(s->flush());
  }
  auto s = open();
  ASSERT_EQ(s->conversations().size(), 20u);
  for (auto& id : ids) {
    ASSERT_TRUE(runOnCore(s->ensureMessagesLoaded(id)));
    auto& ms = s->findConversation(id)->messages;
    ASSERT_EQ(ms.size(), 10u) << id;
    EXPECT_EQ(ms[9].content, "r9");
  }
}

// Deleting conversations removes their rows and their saved images, and moves the selection off a
// deleted current conversation.
TEST_F(StoreTest, DeletingConversationsRemovesRowsAndImagesAndSelectsTheNext) {
  auto images = std::make_shared<host::ImageStore>(dir_.path().string());
  auto o = options();
  o.images = images;
  auto s = open(o);
  auto a = s->createConversation();
  auto b = s->createConversation();
  auto c = s->createConversation();
  images->saveImage(b, "img", host::base64Encode("png"));
  images->saveImage(c, "img", host::base64Encode("png"));
  s->setCurrentConversation(c);
  // The duplicate id is tolerated. The list is newest first (c, b, a), so removing the current c
  // selects b.
  s->deleteConversations({c, c});
  EXPECT_EQ(s->currentConversationId(), b);
  s->deleteConversations({b});
  runOnCore(s->flush());
  EXPECT_TRUE(images->listConversationImages(b).empty());
  EXPECT_EQ(images->storageInfo().second, 0u);
  s.reset();
  auto again = open(o);
  ASSERT_EQ(again->conversations().size(), 1u);
  EXPECT_EQ(again->conversations()[0].id, a);
}

// New folders take colours from a repeating list, and an explicit colour is trimmed and
// lower-cased. Reordering and deletion renumber sortOrder from 0.
TEST_F(StoreTest, FoldersColoursOrderAndDeletion) {
  std::vector<std::string> fids;
  {
    auto s = open();
    for (int i = 0; i < 7; ++i)
      fids.push_back(s->createChatFolder("F" + std::to_string(i), std::nullopt));
    std::vector<std::string> colours;
    for (auto& f : s->chatFolders()) colours.push_back(f.color.value_or(""));
    // The seventh folder starts the list over at "cyan".
    EXPECT_EQ(colours, (std::vector<std::string>{"cyan", "purple", "green", "orange", "blue", "red",
                                                 "cyan"}));
    EXPECT_EQ(s->findFolder(s->createChatFolder("Red one", " RED "))->color, "red");
    // A directly before B; "A after B" gives B, A. Dropping on itself changes nothing.
    s->reorderChatFolders(fids[0], fids[1], "after");
    EXPECT_EQ(s->chatFolders()[0].id, fids[1]);
    EXPECT_EQ(s->chatFolders()[1].id, fids[0]);
    s->reorderChatFolders(fids[2], fids[2], "before");
    auto conv = s->createConversation(fids[3]);
    // Deleting a folder keeps its conversation and clears the conversation's folder instead.
    s->deleteChatFolder(fids[3]);
    EXPECT_FALSE(s->findConversation(conv)->folderId);
    runOnCore(s->flush());
  }
  auto s = open();
  std::vector<std::string> order;
  for (auto& f : s->chatFolders()) order.push_back(f.id);
  // fids[3] is gone, and "Red one" ends last, read here from the reopened list because its id was
  // not kept.
  EXPECT_EQ(order, (std::vector<std::string>{fids[1], fids[0], fids[2], fids[4], fids[5], fids[6],
                                             s->chatFolders()[6].id}));
  for (std::size_t i = 0; i < s->chatFolders().size(); ++i)
    EXPECT_EQ(s->chatFolders()[i].sortOrder, static_cast<std::int64_t>(i));
  ASSERT_EQ(s->conversations().size(), 1u);
  EXPECT_FALSE(s->conversations()[0].folderId);
}

// Keys that were stored in plain text, in the api_keys table or inside the preferences JSON, must
// move to the secret store and vanish from the file.
TEST_F(StoreTest, KeysLeftInClearByEarlierVersionsMoveToTheCredentialStore) {
  {
    // The database is opened without a store, so the cleartext rows exist before any AppStore has
    // loaded.
    Database db(dir_.file("veltra.db"));
    base::runOnCore(db.open());
    runOnCore(db.worker().run([](sqlite::Connection& c) {
      c.run("INSERT INTO api_keys (key_name, key_value) VALUES ('jinaApiKey', 'jina_CLEARTEXT1')");
      c.run(
          "INSERT INTO preferences (id, data) VALUES (1, ?1)",
          {std::string(
              R"({"theme":"light","openRouterApiKey":"sk-or-CLEARTEXT2","webSearchSettings":{"provider":"brave","apiKeys":{"brave":"BSA-CLEARTEXT3"}}})")});
    }));
  }
  {
    auto s = open();
    EXPECT_EQ(s->preferences()["jinaApiKey"], "jina_CLEARTEXT1");
    EXPECT_EQ(s->preferences()["openRouterApiKey"], "sk-or-CLEARTEXT2");
    EXPECT_EQ(s->preferences()["theme"], "light");
    runOnCore(s->flush());
  }
  // Three secrets: the jina key, the OpenRouter key and the brave search key.
  EXPECT_EQ(secrets_->snapshot().size(), 3u);
  EXPECT_EQ(secrets_->snapshot()["webSearch_brave"], "BSA-CLEARTEXT3");
  raw([](sqlite::Connection& c) {
    // The WAL is checkpointed and the file rebuilt, so deleted key values cannot linger in free
    // pages or the log when the bytes are scanned.
    c.exec("PRAGMA wal_checkpoint(TRUNCATE); VACUUM;");
    auto st = c.prepare("SELECT count(*) FROM api_keys");
    st.step();
    EXPECT_EQ(st.getInt(0), 0);
    return 0;
  });
  auto bytes = fileBytes();
  for (auto* k : {"CLEARTEXT1", "CLEARTEXT2", "CLEARTEXT3"})
    EXPECT_EQ(bytes.find(k), std::string::npos) << k;
}

// If the credential service is unavailable, keys still work for the current run but are never
// written to the database. Old cleartext rows are kept until they can be moved.
TEST_F(StoreTest, WithoutACredentialServiceKeysLiveForTheRunOnlyAndNothingIsLost) {
  secrets_->setUnavailable(true);
  base::setLogSinkForTesting([](base::LogLevel, const std::string&) {});
  raw([](sqlite::Connection& c) {
    applySchema(c);
    c.run("INSERT INTO api_keys (key_name, key_value) VALUES ('jinaApiKey', 'jina_OLD')");
    return 0;
  });
  {
    auto o = options();
    // An OpenRouter key from the environment fills the preference and is flagged as coming from
    // the environment.
    o.environmentOpenRouterKey = "sk-or-FROMENV";
    auto s = open(o);
    EXPECT_EQ(s->preferences()["openRouterApiKey"], "sk-or-FROMENV");
    EXPECT_TRUE(s->openRouterKeyFromEnvironment());
    EXPECT_EQ(s->preferences()["jinaApiKey"], "jina_OLD");  // still usable
    auto r = runOnCore(s->saveApiKey("openRouterApiKey", "sk-or-TYPEDIN"));
    EXPECT_FALSE(r.persisted);
    // The failure message explains that the key is temporary but never contains the key itself.
    EXPECT_NE(r.message.find("kept in memory for this run only"), std::string::npos);
    EXPECT_EQ(r.message.find("TYPEDIN"), std::string::npos);
    EXPECT_EQ(s->preferences()["openRouterApiKey"], "sk-or-TYPEDIN");
    // A typed key replaces the environment key, so the flag clears.
    EXPECT_FALSE(s->openRouterKeyFromEnvironment());
    runOnCore(s->flush());
  }
  EXPECT_EQ(fileBytes().find("TYPEDIN"), std::string::npos);
  // The old row stays until it can be moved.
  EXPECT_EQ(raw([](sqlite::Connection& c) {
              auto st = c.prepare("SELECT count(*) FROM api_keys");
              st.step();
              return st.getInt(0);
            }),
            1);
  // With the service back, the next open moves the old row into the secret store and still shows
  // the key.
  secrets_->setUnavailable(false);
  auto s = open();
  EXPECT_EQ(s->preferences()["jinaApiKey"], "jina_OLD");
  EXPECT_EQ(s->preferences()["openRouterApiKey"], "");  // the typed key was for that run only
  base::setLogSinkForTesting(nullptr);
  EXPECT_EQ(secrets_->snapshot()["jinaApiKey"], "jina_OLD");
}

// The legacy import is marked as done even when no legacy files exist, so files that appear later
// are ignored.
TEST_F(StoreTest, LegacyImportRunsOnceEvenWhenItFindsNothing) {
  {
    auto s = open();
    EXPECT_TRUE(s->conversations().empty());
  }
  // Files that appear later are not imported: the import already ran.
  std::ofstream(dir_.file("veltra-storage.json"))
      << R"({"state":{"conversations":[{"id":"late","title":"Late","messages":[]}]}})";
  auto s = open();
  EXPECT_TRUE(s->conversations().empty());
  EXPECT_TRUE(runOnCore(s->database().isMigrationApplied(kLegacyMigrationName)));
}

// Both legacy files are imported on the first open only. Numeric millisecond timestamps become ISO
// strings, and every key goes to the secret store.
TEST_F(StoreTest, LegacyImportBringsEverythingOverOnce) {
  std::ofstream(dir_.file("veltra-storage.json")) << R"({"state":{
    "preferences":{"theme":"light","openRouterApiKey":"sk-or-LEGACYPREF","favoriteModels":[{"modelId":"openai/gpt-4o","addedAt":1700000000000}]},
    "conversations":[
      {"id":"c1","title":"Old chat","createdAt":"2024-01-01T00:00:00.000Z","updatedAt":1704067300000,
       "messages":[{"id":"m1","role":"user","content":"hello","timestamp":1704067200000},
                   {"id":"m2","role":"assistant","content":"hi","timestamp":"2024-01-01T00:00:05.000Z","toolCalls":[],"toolResults":[]}],
       "folderId":"f9","pinned":true}],
    "models":[{"id":"openai/gpt-4o","name":"GPT-4o","provider":"OpenAI","contextLength":128000}],
    "modelsLastFetched":1704067200000}})";
  std::ofstream(dir_.file("settings.json")) << R"({"openRouterApiKey":"sk-or-LEGACYFILE",
    "jinaApiKey":"jina_LEGACY","webSearchApiKeys":{"serper":"SERPERKEY"},
    "toolSettings":{"run_command":{"toolId":"run_command","enabled":false}},
    "mcpServers":[{"id":"fs","name":"files","command":"npx"}]})";
  {
    auto s = open();
    ASSERT_EQ(s->conversations().size(), 1u);
    auto& c = s->conversations()[0];
    EXPECT_EQ(c.title, "Old chat");
    EXPECT_TRUE(c.pinned);
    EXPECT_EQ(c.folderId, "f9");
    // A numeric updatedAt is kept as milliseconds, while favourite addedAt and message timestamps
    // become ISO strings.
    EXPECT_EQ(c.updatedAt, 1704067300000);
    EXPECT_EQ(getConversationMessageCount(c), 2);
    EXPECT_EQ(s->preferences()["theme"], "light");
    EXPECT_EQ(s->preferences()["favoriteModels"][0]["addedAt"], "2023-11-14T22:13:20.000Z");
    // settings.json is read first: its key wins over the one in the old preferences.
    EXPECT_EQ(s->preferences()["openRouterApiKey"], "sk-or-LEGACYFILE");
    // The search key from webSearchApiKeys lands under webSearchSettings.apiKeys.
    EXPECT_EQ(s->preferences()["webSearchSettings"]["apiKeys"]["serper"], "SERPERKEY");
    EXPECT_EQ(s->toolSettings()["run_command"]["enabled"], false);
    EXPECT_EQ(s->mcpServers().size(), 1u);
    EXPECT_EQ(s->models().size(), 1u);
    EXPECT_EQ(s->modelsLastFetched(), 1704067200000);
    ASSERT_TRUE(runOnCore(s->ensureMessagesLoaded("c1")));
    EXPECT_EQ(s->findConversation("c1")->messages[0].timestamp, "2024-01-01T00:00:00.000Z");
    s->renameConversation("c1", "Renamed after import");
    runOnCore(s->flush());
  }
  // No imported key value, nor anything else containing "LEGACY", reaches the file.
  EXPECT_EQ(fileBytes().find("LEGACY"), std::string::npos);
  auto s = open();  // a second start does not import again over the renamed chat
  EXPECT_EQ(s->conversations()[0].title, "Renamed after import");
}

// chatDefaultsOf takes a non-empty environment key over the stored key and reports which one it
// used.
TEST_F(StoreTest, ChatDefaultsTakeTheEnvironmentKeyFirstThenTheStoredOne) {
  auto s = open();
  s->setPreference("defaultModel", "openai/gpt-4o-mini");
  runOnCore(s->saveApiKey("openRouterApiKey", "sk-or-STORED"));
  auto d = chatDefaultsOf(*s, "");
  EXPECT_EQ(d.apiKey, "sk-or-STORED");
  EXPECT_EQ(d.model, "openai/gpt-4o-mini");
  EXPECT_FALSE(d.keyFromEnvironment);
  d = chatDefaultsOf(*s, "sk-or-ENV");
  EXPECT_EQ(d.apiKey, "sk-or-ENV");
  EXPECT_TRUE(d.keyFromEnvironment);
}

// The view groups chats by folder in sortOrder order and lists pinned chats only under "Pinned". A
// chat whose folder no longer exists counts as orphaned and uncategorized.
TEST(ChatOrganization, GroupsCountsAndSearch) {
  std::vector<ChatFolder> folders(2);
  folders[0].id = "fw";
  folders[0].name = "Work";
  folders[0].sortOrder = 1;
  folders[1].id = "fh";
  folders[1].name = "Home";
  folders[1].sortOrder = 0;
  auto conv = [](std::string id, std::string title, std::int64_t t, std::optional<std::string> f,
                 bool pinned) {
    Conversation c;
    c.id = id;
    c.title = title;
    c.updatedAt = c.createdAt = t;
    c.folderId = f;
    c.pinned = pinned;
    return c;
  };
  std::vector<Conversation> cs = {
      conv("1", "Budget", 10, "fw", false), conv("2", "Pinned plan", 30, "fw", true),
      conv("3", "Garden", 20, "fh", false), conv("4", "Loose", 40, std::nullopt, false),
      conv("5", "Orphan", 5, "gone", false)};
  // With no query, "Home" (sortOrder 0) comes before "Work" (sortOrder 1).
  auto v = buildChatOrganizationView(cs, folders, "");
  ASSERT_EQ(v.folderGroups.size(), 2u);
  EXPECT_EQ(v.folderGroups[0].folder->id, "fh");
  auto& work = v.folderGroups[1];
  EXPECT_EQ(work.conversations.size(), 1u);  // the pinned one is listed under "Pinned" only
  // The counts for Work include its pinned chat even though the group's own list leaves it out.
  EXPECT_EQ(work.totalConversationCount, 2);
  EXPECT_EQ(work.pinnedConversationCount, 1);
  EXPECT_EQ(work.latestActivityAt, 30);
  EXPECT_EQ(v.pinnedConversations.size(), 1u);
  EXPECT_EQ(v.uncategorizedConversations.size(), 2u);
  EXPECT_EQ(v.orphanedChats, 1);
  // Organized chats are 1, 2 and 3: those whose folder exists.
  EXPECT_EQ(v.organizedChats, 3);
  EXPECT_EQ(v.totalChats, 5);

  auto w = buildChatOrganizationView(cs, folders, "  WORK ");
  // The query is trimmed and lower-cased before matching.
  EXPECT_EQ(w.query, "work");
  EXPECT_EQ(w.matchingChats, 2);  // the folder name matches all of its chats
  EXPECT_TRUE(w.hasResults);
  EXPECT_FALSE(buildChatOrganizationView(cs, folders, "zzz").hasResults);
}

// The labels round down to whole units, and a time in the future reads as "Just now".
TEST(ChatOrganization, ActivityLabels) {
  std::int64_t now = 1'750'000'000'000;
  EXPECT_EQ(formatChatActivityLabel(std::nullopt, now), "No activity");
  EXPECT_EQ(formatChatActivityLabel(now + 5000, now), "Just now");
  // 90 seconds rounds down to one minute.
  EXPECT_EQ(formatChatActivityLabel(now - 90'000, now), "1m ago");
  EXPECT_EQ(formatChatActivityLabel(now - 3 * 3'600'000, now), "3h ago");
  EXPECT_EQ(formatChatActivityLabel(now - 6 * 86'400'000LL, now), "6d ago");
  auto old = formatChatActivityLabel(now - 400 * 86'400'000LL, now);
  // At 400 days the label is no longer relative, and the test only checks that it contains ", 20".
  EXPECT_NE(old.find(", 20"), std::string::npos) << old;
}

}  // namespace
}  // namespace veltra::state
