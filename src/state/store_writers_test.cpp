// Several stores writing one database file at once (as the desktop window, the terminal commands,
// scheduled jobs and specialists do), and stored data this version does not fully understand.
#include <gtest/gtest.h>

#include "base/runtime.h"
#include "base/time_format.h"
#include "platform/fake/memory_secret_store.h"
#include "state/database.h"
#include "state/preferences.h"
#include "state/sqlite.h"
#include "state/store.h"
#include "state/test_support.h"

namespace veltra::state {
namespace {

using base::runOnCore;
using test_support::TempDir;

// All stores opened by open() share one database file in the per-test temp dir and one in-memory
// secret store, so several AppStore objects act like separate programs writing the same data.
class WritersTest : public ::testing::Test {
 protected:
  // The store is loaded from the database on the core before it is returned, so each one sees what
  // is stored at the moment it is opened.
  std::unique_ptr<AppStore> open() {
    StoreOptions o;
    o.databasePath = dir_.file("veltra.db");
    o.secrets = secrets_;
    auto s = std::make_unique<AppStore>(std::move(o));
    runOnCore(s->initializeFromDatabase());
    return s;
  }
  template <class F>
  auto raw(F fn) {
    sqlite::Connection c(dir_.file("veltra.db"));
    return fn(c);
  }
  // Returns the first column of the first row as text, or "<no row>" when the query yields no row,
  // so a missing row fails assertions with a distinct value.
  std::string storedText(const std::string& sql) {
    return raw([&](sqlite::Connection& c) {
      auto st = c.prepare(sql);
      return st.step() ? st.getText(0) : std::string("<no row>");
    });
  }
  // Dereferences findConversation without a check, so the conversation must exist in s; ids come
  // out in list order.
  std::vector<std::string> messageIds(AppStore& s, const std::string& id) {
    std::vector<std::string> out;
    for (auto& m : s.findConversation(id)->messages) out.push_back(m.id);
    return out;
  }

  TempDir dir_;
  std::shared_ptr<platform::MemorySecretStore> secrets_ =
      std::make_shared<platform::MemorySecretStore>();
};

// Builds a user message stamped with the current time; id and content are the only fields the
// tests vary.
engine::ChatMessage message(std::string id, std::string content) {
  engine::ChatMessage m;
  m.id = std::move(id);
  m.role = "user";
  m.content = std::move(content);
  m.timestamp = base::nowIso();
  return m;
}

// Stores a and c each load the same two-message list, b then adds "b" and deletes "m0", and c,
// still holding m0, adds "c" and edits m1; the stored list afterwards is m1, b, c, so c's stale
// copy neither brings back m0 nor drops b's message.
TEST_F(WritersTest, MessageListsFromSeveralStoresAreMergedNeverOverwritten) {
  std::string id;
  {
    auto a = open();
    id = a->createConversation();
    a->addMessage(id, message("m0", "first"));
    a->addMessage(id, message("m1", "second"));
    runOnCore(a->save());
  }
  auto b = open();
  auto c = open();
  ASSERT_TRUE(runOnCore(b->ensureMessagesLoaded(id)));
  ASSERT_TRUE(runOnCore(c->ensureMessagesLoaded(id)));
  b->addMessage(id, message("b", "from b"));
  // The deletion of m0 by b must outlast c's later save, even though c's in-memory copy still
  // contains m0 when it writes.
  b->deleteMessage(id, "m0");
  runOnCore(b->save());
  // c still holds the list as it was before b's write.
  c->addMessage(id, message("c", "from c"));
  // Only the edited content of m1 is expected to come from c; its position in the merged list
  // stays the first.
  c->updateMessage(id, "m1", [](engine::ChatMessage& m) { m.content = "second, edited by c"; });
  runOnCore(c->save());
  // c now holds what is stored: b's message, its own, and not the message b deleted.
  EXPECT_EQ(messageIds(*c, id), (std::vector<std::string>{"m1", "b", "c"}));

  auto d = open();
  ASSERT_TRUE(runOnCore(d->ensureMessagesLoaded(id)));
  EXPECT_EQ(messageIds(*d, id), (std::vector<std::string>{"m1", "b", "c"}));
  EXPECT_EQ(d->findConversation(id)->messages[0].content, "second, edited by c");
  // Both the conversation metadata and the message_count column must count the merged list (3),
  // not the 2 or 3 messages either writer held on its own.
  EXPECT_EQ(d->findConversation(id)->metadata["messageCount"], 3);
  EXPECT_EQ(storedText("SELECT message_count FROM conversations"), "3");

  // b writes again from its own (older) copy: nothing of c's is lost.
  b->addMessage(id, message("b2", "b again"));
  runOnCore(b->save());
  auto e = open();
  ASSERT_TRUE(runOnCore(e->ensureMessagesLoaded(id)));
  // b's copy never contained "c", yet "c" keeps its place and "b2" is appended after it.
  EXPECT_EQ(messageIds(*e, id), (std::vector<std::string>{"m1", "b", "c", "b2"}));
}

// Three stores each change one different field of the same conversation (title, pin, model) and
// save in turn; each save must leave the others' fields as stored.
TEST_F(WritersTest, EachStoreWritesOnlyTheFieldsItChanged) {
  std::string id;
  {
    auto a = open();
    id = a->createConversation();
    a->addMessage(id, message("m0", "hello"));
    runOnCore(a->save());
  }
  auto a = open();
  auto b = open();
  auto c = open();
  a->renameConversation(id, "Title from a");
  b->togglePinConversation(id);
  ASSERT_TRUE(runOnCore(c->ensureMessagesLoaded(id)));
  c->updateConversationModel(id, "openai/gpt-4o");
  runOnCore(a->save());
  runOnCore(b->save());
  runOnCore(c->save());
  auto d = open();
  ASSERT_TRUE(runOnCore(d->ensureMessagesLoaded(id)));
  auto* conv = d->findConversation(id);
  ASSERT_TRUE(conv);
  EXPECT_EQ(conv->title, "Title from a");
  EXPECT_TRUE(conv->pinned);
  EXPECT_EQ(conv->metadata["model"], "openai/gpt-4o");
  // None of the three saves touched the messages, so the count stays at the single message written
  // at setup.
  EXPECT_EQ(conv->metadata["messageCount"], 1);

  // Preferences: each change is applied to the record as stored.
  a->setPreference("theme", "light");
  b->setPreference("denseMode", true);
  // A dotted key addresses one nested field; the check on "enabled" below shows the rest of the
  // nested object keeps its stored value instead of being replaced.
  c->setPreference("openRouterSettings.thinking.effort", "high");
  runOnCore(a->save());
  runOnCore(b->save());
  runOnCore(c->save());
  auto p = open()->preferences();
  EXPECT_EQ(p["theme"], "light");
  EXPECT_EQ(p["denseMode"], true);
  EXPECT_EQ(p["openRouterSettings"]["thinking"]["effort"], "high");
  EXPECT_EQ(p["openRouterSettings"]["thinking"]["enabled"], false);
}

// After a deletes the conversation, b's save of a rename and a new message must fail with an error
// containing "no longer exists", drop the conversation from b, and leave the table empty rather
// than recreate the row.
TEST_F(WritersTest, ADeletedConversationStaysDeleted) {
  std::string id;
  {
    auto a = open();
    id = a->createConversation();
    a->addMessage(id, message("m0", "hello"));
    runOnCore(a->save());
  }
  auto a = open();
  auto b = open();
  ASSERT_TRUE(runOnCore(b->ensureMessagesLoaded(id)));
  a->deleteConversations({id});
  runOnCore(a->save());
  b->renameConversation(id, "Still here?");
  b->addMessage(id, message("m1", "late"));
  // ADD_FAILURE marks the test failed if the save returns normally; only a base::Error thrown by
  // the save passes.
  try {
    runOnCore(b->save());
    ADD_FAILURE() << "the write of a deleted conversation reported success";
  } catch (const base::Error& e) {
    EXPECT_NE(std::string(e.what()).find("no longer exists"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(b->findConversation(id));
  EXPECT_EQ(storedText("SELECT count(*) FROM conversations"), "0");
}

// API keys live only in the secret store: preference updates that blank a key, type a key into the
// record, or replace the object holding keys change neither the secret store nor the stored
// preferences JSON.
TEST_F(WritersTest, KeysChangeOnlyThroughTheKeyStore) {
  auto s = open();
  ASSERT_TRUE(runOnCore(s->saveApiKey("webSearch_tavily", "tvly-0123456789")).persisted);
  ASSERT_TRUE(runOnCore(s->saveApiKey("jinaApiKey", "jina-0123456789")).persisted);
  // A record given without its key fields (or with other values in them) keeps the keys.
  s->updatePreferences(Json{{"webSearchSettings", {{"provider", "tavily"}}},
                            {"jinaApiKey", ""},
                            {"openRouterApiKey", "sk-typed-into-a-record"}});
  s->setPreference("webSearchSettings", Json{{"provider", "brave"}});
  runOnCore(s->save());
  EXPECT_EQ(secrets_->loadAll(),
            (std::map<std::string, std::string>{{"jinaApiKey", "jina-0123456789"},
                                                {"webSearch_tavily", "tvly-0123456789"}}));
  // The preferences view still shows the tavily key under apiKeys, although the stored record
  // below has that object empty.
  EXPECT_EQ(s->preferences()["webSearchSettings"]["apiKeys"]["tavily"], "tvly-0123456789");
  EXPECT_EQ(s->preferences()["openRouterApiKey"], "");
  auto stored = base::jsonParse(storedText("SELECT data FROM preferences"));
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["webSearchSettings"]["provider"], "brave");
  EXPECT_EQ((*stored)["webSearchSettings"]["apiKeys"], Json::object());
  // Both saved keys contain the digits 0123456789, so their absence from the stored row shows that
  // neither key was written into preferences.
  EXPECT_EQ(storedText("SELECT data FROM preferences").find("0123456789"), std::string::npos);
}

// Data added by hand (a new column, extra fields on messages, a 23-digit number and a plain string
// entry in the array) must survive a load, an edit and a save.
TEST_F(WritersTest, WhatThisVersionDoesNotUnderstandSurvivesAWrite) {
  std::string id;
  {
    auto a = open();
    id = a->createConversation();
    a->addMessage(id, message("m0", "hello"));
    a->addMessage(id, message("m1", "world"));
    runOnCore(a->save());
  }
  // A newer version stored extra fields, an entry that is not a message, and a newer column.
  raw([&](sqlite::Connection& c) {
    c.exec("ALTER TABLE conversations ADD COLUMN color TEXT");
    c.run(
        "UPDATE conversations SET color = 'teal', messages = json_insert(json_set(json_set("
        "messages, '$[0].reactions', json('[\"+1\"]'), '$[1].reactions', json('[]')), "
        "'$[0].big', json('12345678901234567890123')), '$[#]', 'a note') WHERE id = ?1",
        {id});
  });
  auto s = open();
  ASSERT_TRUE(runOnCore(s->ensureMessagesLoaded(id)));
  s->updateMessage(id, "m1", [](engine::ChatMessage& m) { m.content = "world, edited"; });
  s->addMessage(id, message("m2", "new"));
  runOnCore(s->save());
  auto stored = storedText("SELECT messages FROM conversations");
  // The 23-digit number is larger than any 64-bit integer, so finding its digits unchanged shows
  // the field was kept as written rather than converted.
  EXPECT_NE(stored.find("\"reactions\":[\"+1\"]"), std::string::npos) << stored;
  EXPECT_NE(stored.find("12345678901234567890123"), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"reactions\":[]"), std::string::npos) << stored;  // the edited one
  EXPECT_NE(stored.find("world, edited"), std::string::npos);
  EXPECT_NE(stored.find("\"a note\""), std::string::npos) << stored;
  // Four entries: the two original messages, the string note and the newly added m2.
  EXPECT_EQ(storedText("SELECT json_array_length(messages) FROM conversations"), "4");
  EXPECT_EQ(storedText("SELECT color FROM conversations"), "teal");
}

// After a load fails on malformed agent_messages JSON and another connection then changes the row,
// the same Database must still write and list a folder.
TEST_F(WritersTest, AFailedReadLeavesNoReadTransactionBehind) {
  Database db(dir_.file("veltra.db"));
  Conversation c;
  c.id = "c";
  runOnCore(db.saveConversation(c));
  raw([](sqlite::Connection& x) {
    x.exec("UPDATE conversations SET agent_messages = '[{broken' WHERE id = 'c'");
  });
  EXPECT_THROW(runOnCore(db.loadConversationMessages("c")), base::Error);
  // Another program writes meanwhile; this connection's next write must not meet an old snapshot.
  raw([](sqlite::Connection& x) {
    x.exec("UPDATE conversations SET title = 'other' WHERE id = 'c'");
  });
  ChatFolder f;
  f.id = "f";
  f.name = "After";
  runOnCore(db.saveChatFolder(f));
  // Exactly one folder listed shows that the write after the failed read reached the file.
  EXPECT_EQ(runOnCore(db.listChatFolders()).size(), 1u);
}

}  // namespace
}  // namespace veltra::state
