/*
 * Tests the SQLite wrapper, schema creation and upgrade, and the Database operations against real
 * files. Each test makes its own TempDir, so no state is shared between tests. Each test drives
 * every returned task to completion with runOnCore. It checks results either through later
 * Database calls or through a second raw sqlite::Connection on the same file. Jobs passed to
 * worker().run reach the worker's own connection. They plant damaged rows, triggers or extra rows
 * that the public API cannot write.
 */
#include "state/database.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/log.h"
#include "base/runtime.h"
#include "base/time_format.h"
#include "state/db_worker.h"
#include "state/schema.h"
#include "state/sqlite.h"
#include "state/test_support.h"

namespace veltra::state {
namespace {

using base::runOnCore;
using base::Task;
using test_support::TempDir;

// Returns the name of every schema object of one type, sorted by name, so a comparison with a
// literal list does not depend on creation order.
std::vector<std::string> names(sqlite::Connection& db, const char* type) {
  auto st = db.prepare("SELECT name FROM sqlite_master WHERE type = ?1 ORDER BY name");
  st.bind(1, type);
  std::vector<std::string> out;
  while (st.step()) out.push_back(st.getText(0));
  return out;
}

// One line per schema object with its type, name and CREATE text. Comparing two dumps catches any
// change, including a rewritten definition of an object that keeps its name.
std::string schemaDump(sqlite::Connection& db) {
  auto st = db.prepare("SELECT type, name, sql FROM sqlite_master ORDER BY type, name");
  std::string out;
  while (st.step()) out += st.getText(0) + " " + st.getText(1) + " " + st.getText(2) + "\n";
  return out;
}

// The fixed timestamp keeps the serialised text of a message the same from run to run, so stored
// texts can be compared byte for byte.
engine::ChatMessage msg(std::string id, std::string role, std::string content) {
  engine::ChatMessage m;
  m.id = std::move(id);
  m.role = std::move(role);
  m.content = std::move(content);
  m.timestamp = "2026-01-02T03:04:05.678Z";
  return m;
}

// Roles alternate starting with "user" at i = 0, and ids are "<id>-m<i>". For example, conv("c3",
// 2) gives c3-m0 (user, "text 0") and c3-m1 (assistant, "text 1"). createdAt is 1000 ms before
// updatedAt, and metadata.messageCount matches the number of messages built.
Conversation conv(std::string id, int messages, std::int64_t updated = 1'700'000'000'000) {
  Conversation c;
  c.id = std::move(id);
  c.title = "Title " + c.id;
  for (int i = 0; i < messages; ++i)
    c.messages.push_back(msg(c.id + "-m" + std::to_string(i), i % 2 ? "assistant" : "user",
                             "text " + std::to_string(i)));
  c.metadata = {{"messageCount", messages}, {"model", "openai/gpt-4o"}};
  c.createdAt = updated - 1000;
  c.updatedAt = updated;
  return c;
}

// Spliced into the SQL, the quote would close the literal and run the DROP. Bound, the text is
// stored verbatim and the table still exists for the SELECT.
TEST(Sqlite, ValuesAreBoundNeverSpliced) {
  TempDir dir;
  sqlite::Connection db(dir.file("t.db"));
  db.exec("CREATE TABLE t (v TEXT)");
  std::string hostile = "x'); DROP TABLE t; --";
  db.run("INSERT INTO t (v) VALUES (?1)", {hostile});
  auto st = db.prepare("SELECT v FROM t");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.getText(0), hostile);
}

// The first transaction is destroyed by the exception without commit(), so its insert must be
// rolled back. group_concat then yields "2" only when row 1 is gone.
TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  TempDir dir;
  sqlite::Connection db(dir.file("t.db"));
  db.exec("CREATE TABLE t (v INTEGER)");
  try {
    sqlite::Transaction tx(db);
    db.run("INSERT INTO t VALUES (1)");
    throw std::runtime_error("fail mid-way");
  } catch (const std::runtime_error&) {
  }
  {
    sqlite::Transaction tx(db);
    db.run("INSERT INTO t VALUES (2)");
    tx.commit();
  }
  auto st = db.prepare("SELECT group_concat(v) FROM t");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.getText(0), "2");
  // A failing statement must surface as SqliteError, the type the Database tests below expect from
  // failed writes.
  EXPECT_THROW(db.exec("SELECT * FROM missing"), sqlite::SqliteError);
}

TEST(Schema, FreshDatabaseHasEveryTableAndIndexInWalMode) {
  TempDir dir;
  {
    // The Database is destroyed at the end of this scope, before the raw connection inspects the
    // file.
    Database db(dir.file("veltra.db"));
    runOnCore(db.open());
  }
  sqlite::Connection raw(dir.file("veltra.db"));
  // sqlite_sequence is created by SQLite itself when a table declares AUTOINCREMENT, so it belongs
  // in the list of a fresh file.
  EXPECT_EQ(names(raw, "table"),
            (std::vector<std::string>{"api_keys", "chat_folders", "conversations", "embeddings",
                                      "image_models_cache", "indexed_files", "mcp_servers",
                                      "migrations", "models_cache", "preferences", "projects",
                                      "sqlite_sequence", "tasks", "tool_settings", "usage_stats"}));
  auto idx = names(raw, "index");
  // Each expected index is checked for presence only, so an added index does not fail this test.
  for (auto* i :
       {"idx_conversations_updated", "idx_models_provider", "idx_chat_folders_sort",
        "idx_projects_updated", "idx_tasks_project", "idx_tasks_status", "idx_tasks_priority",
        "idx_indexed_files_project", "idx_indexed_files_path", "idx_embeddings_project",
        "idx_embeddings_file", "idx_conversations_folder", "idx_conversations_summary"})
    EXPECT_NE(std::find(idx.begin(), idx.end(), i), idx.end()) << i;
  // WAL mode is recorded in the file, so a new connection reports it without setting it.
  auto st = raw.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.getText(0), "wal");
}

// The desktop window and terminal commands started at the same moment all create the file: the
// connection that loses the race to switch it to WAL waits for the winner instead of failing.
TEST(Schema, ConnectionsCreatingOneFileAtOnceAllOpenIt) {
  // The race is timing dependent, so it is repeated 30 times, each round on a fresh file.
  for (int round = 0; round < 30; ++round) {
    TempDir dir;
    const auto path = dir.file("veltra.db");
    constexpr int kOpeners = 6;
    std::atomic<int> ready{0};
    std::vector<std::string> errors(kOpeners);
    std::vector<std::thread> threads;
    for (int i = 0; i < kOpeners; ++i)
      threads.emplace_back([&, i] {
        // A spin barrier. Each thread counts itself in, then waits until all six have arrived, so
        // their opens start together.
        ready.fetch_add(1);
        while (ready.load() < kOpeners) std::this_thread::yield();
        try {
          sqlite::Connection c(path);
          applySchema(c);
        } catch (const std::exception& e) {
          // Each thread writes only its own slot, so the vector needs no lock. An empty slot means
          // that opener raised nothing.
          errors[i] = e.what();
        }
      });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kOpeners; ++i) EXPECT_EQ(errors[i], "") << "round " << round;
    sqlite::Connection raw(path);
    auto st = raw.prepare("PRAGMA journal_mode");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.getText(0), "wal");
  }
}

// The tables as the first released version created them: no folder or pin columns on
// conversations, chat folders without collapsed / default project / settings, indexed files
// without content.
const char* const EARLIEST_SCHEMA = R"SQL(
CREATE TABLE preferences (id INTEGER PRIMARY KEY DEFAULT 1, data TEXT NOT NULL,
  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE conversations (id TEXT PRIMARY KEY, title TEXT NOT NULL, messages TEXT NOT NULL,
  agent_messages TEXT, metadata TEXT, created_at DATETIME NOT NULL, updated_at DATETIME NOT NULL);
CREATE TABLE chat_folders (id TEXT PRIMARY KEY, name TEXT NOT NULL, color TEXT,
  sort_order INTEGER NOT NULL DEFAULT 0, created_at DATETIME NOT NULL, updated_at DATETIME NOT NULL);
CREATE TABLE api_keys (key_name TEXT PRIMARY KEY, key_value TEXT NOT NULL,
  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, description TEXT,
  root_path TEXT NOT NULL, type TEXT NOT NULL DEFAULT 'code', settings TEXT NOT NULL,
  metadata TEXT, stats TEXT, indexing_status TEXT DEFAULT 'idle', last_indexed_at DATETIME,
  created_at DATETIME NOT NULL, updated_at DATETIME NOT NULL);
CREATE TABLE indexed_files (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, path TEXT NOT NULL,
  relative_path TEXT NOT NULL, hash TEXT NOT NULL, language TEXT, size INTEGER, symbols TEXT,
  imports TEXT, exports TEXT, chunks TEXT, last_modified DATETIME, last_indexed DATETIME NOT NULL);
INSERT INTO conversations VALUES ('c1', 'First', '[{"id":"a","role":"user","content":"hi","timestamp":"2025-01-01T00:00:00.000Z"},{"id":"b","role":"assistant","content":"yo","timestamp":"2025-01-01T00:00:01.000Z"}]',
  '[{"role":"user","content":"hi"}]', '{"messageCount":2,"model":"openai/gpt-4o"}',
  '2025-01-01T00:00:00.000Z', '2025-01-01T00:00:02.000Z');
INSERT INTO conversations VALUES ('c2', 'Second', '[]', NULL, NULL,
  '2025-01-02T00:00:00.000Z', '2025-01-02T00:00:00.000Z');
INSERT INTO chat_folders VALUES ('f1', 'Work', 'Purple', 0, '2025-01-01T00:00:00.000Z', '2025-01-01T00:00:00.000Z');
INSERT INTO indexed_files VALUES ('i1', 'p1', '/x', 'x', 'h', NULL, 1, NULL, NULL, NULL, NULL, NULL, '2025-01-01T00:00:00.000Z');
)SQL";

// No operation is called before listConversations, so the first call opens the file and upgrades
// it.
TEST(Schema, EarliestSchemaIsUpgradedInPlaceKeepingEveryRow) {
  TempDir dir;
  {
    sqlite::Connection raw(dir.file("veltra.db"));
    raw.exec(EARLIEST_SCHEMA);
  }
  Database db(dir.file("veltra.db"));
  auto convs = runOnCore(db.listConversations(true));
  ASSERT_EQ(convs.size(), 2u);
  // c2 comes first because its updated_at is later. Its count of 0 comes from its stored '[]'.
  EXPECT_EQ(convs[0].id, "c2");
  EXPECT_EQ(convs[1].id, "c1");
  EXPECT_EQ(convs[1].metadata["messageCount"], 2);
  EXPECT_EQ(convs[1].metadata["model"], "openai/gpt-4o");
  EXPECT_FALSE(convs[1].pinned);
  EXPECT_FALSE(convs[1].folderId);
  EXPECT_EQ(convs[0].metadata["messageCount"], 0);
  auto stored = runOnCore(db.loadConversationMessages("c1"));
  ASSERT_EQ(stored.messages.size(), 2u);
  EXPECT_EQ(stored.messages[1].content, "yo");
  ASSERT_TRUE(stored.agentMessages);
  EXPECT_EQ(stored.agentMessages->size(), 1u);

  auto folders = runOnCore(db.listChatFolders());
  ASSERT_EQ(folders.size(), 1u);
  // The stored "Purple" comes back as "purple".
  EXPECT_EQ(folders[0].color, "purple");
  EXPECT_FALSE(folders[0].collapsed);
  EXPECT_FALSE(folders[0].defaultModel);
  // Waits until every issued operation has finished before the file is read through a second
  // connection.
  runOnCore(db.drain());

  sqlite::Connection raw(dir.file("veltra.db"));
  auto cols = tableColumns(raw, "chat_folders");
  for (auto* c : {"collapsed", "default_project_id", "default_model", "description", "icon"})
    EXPECT_NE(std::find(cols.begin(), cols.end(), c), cols.end()) << c;
  cols = tableColumns(raw, "indexed_files");
  EXPECT_NE(std::find(cols.begin(), cols.end(), "content"), cols.end());
  auto st = raw.prepare("SELECT count(*) FROM indexed_files");
  st.step();
  EXPECT_EQ(st.getInt(0), 1);

  // Opening an up-to-date file again changes nothing.
  std::string before = schemaDump(raw);
  {
    Database again(dir.file("veltra.db"));
    runOnCore(again.open());
  }
  // A second open of a file already at the current schema must leave every object's definition
  // untouched.
  EXPECT_EQ(schemaDump(raw), before);
}

TEST(Schema, RowsWrittenWithoutTheCountColumnAreCountedByTheDatabase) {
  TempDir dir;
  Database db(dir.file("veltra.db"));
  runOnCore(db.open());
  runOnCore(db.drain());
  {
    // An earlier version writes the nine columns it knows.
    sqlite::Connection raw(dir.file("veltra.db"));
    raw.run(
        "INSERT OR REPLACE INTO conversations (id, title, messages, agent_messages, metadata, "
        "created_at, updated_at, folder_id, pinned) VALUES ('old', 't', ?1, NULL, '{}', "
        "'2025-01-01T00:00:00.000Z', '2025-01-01T00:00:00.000Z', NULL, 0)",
        {std::string(R"([{"id":"1"},{"id":"2"},{"id":"3"}])")});
  }
  auto convs = runOnCore(db.listConversations());
  ASSERT_EQ(convs.size(), 1u);
  // No count column was written, yet the list reports 3, the number of elements in the stored
  // array.
  EXPECT_EQ(convs[0].metadata["messageCount"], 3);
}

TEST(Database, ConversationsSaveListLoadAndMetaUpdate) {
  TempDir dir;
  Database db(dir.file("veltra.db"));
  std::vector<Conversation> cs;
  // Message counts cycle through i % 13 and updated times rise with i. With 120 rows,
  // saveConversations issues statements of 50, 50 and 20 rows.
  for (int i = 0; i < 120; ++i)
    cs.push_back(conv("c" + std::to_string(i), i % 13, 1'700'000'000'000 + i));
  cs[5].folderId = "f1";
  cs[5].pinned = true;
  cs[5].agentMessages = std::vector<engine::AgentMessage>{engine::AgentMessage::user("hello")};
  runOnCore(db.saveConversations(cs));

  auto listed = runOnCore(db.listConversations());
  ASSERT_EQ(listed.size(), 120u);
  EXPECT_EQ(listed.front().id, "c119");  // most recent first
  EXPECT_EQ(listed.back().id, "c0");
  // Newest first puts c(119 - k) at index k, so c5 is at 114 and c12 (12 % 13 = 12 messages) is at
  // 107.
  auto& c5 = listed[114];
  EXPECT_EQ(c5.id, "c5");
  EXPECT_EQ(c5.metadata["messageCount"], 5);
  EXPECT_EQ(c5.folderId, "f1");
  EXPECT_TRUE(c5.pinned);
  EXPECT_TRUE(c5.messages.empty());
  EXPECT_FALSE(c5.agentMessages);  // agent histories load with the messages
  EXPECT_EQ(c5.updatedAt, 1'700'000'000'005);
  EXPECT_EQ(listed[107].metadata["messageCount"], 12);  // c12

  // A write of some columns leaves the others (messages, agent history, folder) alone.
  ConversationWrite m;
  m.id = "c5";
  m.title = "Renamed";
  m.updatedAt = 1'800'000'000'000;
  // Only title and updatedAt are set. The new updatedAt is later than every other row, which moves
  // c5 to the front of the list.
  EXPECT_FALSE(runOnCore(db.writeConversation(m)).gone);
  // The load fills sync with the list's revision and ids. The list write below requires it.
  auto sync = std::make_shared<MessageSync>();
  auto stored = runOnCore(db.loadConversationMessages("c5", sync));
  EXPECT_TRUE(stored.found);
  ASSERT_EQ(stored.messages.size(), 5u);
  EXPECT_EQ(stored.messages[4].content, "text 4");
  ASSERT_TRUE(stored.agentMessages);
  EXPECT_EQ(engine::getTextContent((*stored.agentMessages)[0].content), "hello");
  listed = runOnCore(db.listConversations());
  EXPECT_EQ(listed.front().title, "Renamed");
  EXPECT_EQ(listed.front().folderId, "f1");
  EXPECT_TRUE(listed.front().pinned);

  // The store's list write: pre-serialised messages; an agent history left out stays as stored,
  // one given (even as null) replaces it.
  Conversation again = conv("c5", 6);
  ConversationWrite row;
  row.id = "c5";
  row.sync = sync;
  // Every message is marked changed and carries the exact text serializeMessageForStorage makes.
  // The load at 492 must return that text byte for byte.
  row.messages.emplace();
  for (auto& x : again.messages)
    row.messages->push_back(
        {x.id, std::make_shared<const std::string>(serializeMessageForStorage(x)), true});
  runOnCore(db.writeConversation(row));
  stored = runOnCore(db.loadConversationMessages("c5"));
  ASSERT_EQ(stored.messages.size(), 6u);
  EXPECT_EQ(stored.messages[5].content, "text 5");
  EXPECT_EQ(*stored.messageTexts[5], *(*row.messages)[5].text);
  ASSERT_TRUE(stored.agentMessages);
  EXPECT_EQ(stored.agentMessages->size(), 1u);
  EXPECT_EQ(runOnCore(db.listConversations()).front().metadata["messageCount"], 6);
  ConversationWrite agentOnly;
  agentOnly.id = "c5";
  // An outer optional holding an empty inner one means "write null". The load then reports no
  // agent history.
  agentOnly.agentMessages = std::optional<std::vector<engine::AgentMessage>>();
  runOnCore(db.writeConversation(agentOnly));
  EXPECT_FALSE(runOnCore(db.loadConversationMessages("c5")).agentMessages);

  // A row deleted by another writer is never brought back by a write.
  runOnCore(db.deleteConversations({"c7"}));
  ConversationWrite late;
  late.id = "c7";
  late.title = "Late";
  // gone reports that the update found no row. The load confirms no row was inserted in its place.
  EXPECT_TRUE(runOnCore(db.writeConversation(late)).gone);
  EXPECT_FALSE(runOnCore(db.loadConversationMessages("c7")).found);

  // The duplicate "c1" and the unknown "nope" are accepted. c7, c1 and c2 are gone, so 120 - 3 =
  // 117 rows remain.
  runOnCore(db.deleteConversations({"c1", "c2", "c1", "nope"}));
  EXPECT_EQ(runOnCore(db.listConversations()).size(), 117u);
  EXPECT_FALSE(runOnCore(db.loadConversationMessages("c1")).found);
  runOnCore(db.clearConversations());
  EXPECT_TRUE(runOnCore(db.listConversations()).empty());
}

TEST(Database, TheListReadsNeitherMessagesNorMetadataAndItsIndexHoldsNoCopyOfThem) {
  TempDir dir;
  Database db(dir.file("veltra.db"));
  auto c = conv("c", 4);
  // A 20000-character field makes the point of the test. Listing without metadata must not return
  // it.
  c.metadata = {{"model", "openai/gpt-4o"}, {"notes", std::string(20000, 'n')}};
  runOnCore(db.saveConversation(c));
  auto listed = runOnCore(db.listConversations());
  ASSERT_EQ(listed.size(), 1u);
  // The row's model comes from its list column, the rest of the metadata is not read.
  EXPECT_EQ(listed[0].metadata, (Json{{"messageCount", 4}, {"model", "openai/gpt-4o"}}));
  // Metadata loads with the messages, or with the list when asked for.
  EXPECT_EQ(runOnCore(db.loadConversationMessages("c")).metadata["model"], "openai/gpt-4o");
  EXPECT_EQ(runOnCore(db.listConversations(true))[0].metadata["model"], "openai/gpt-4o");

  sqlite::Connection raw(dir.file("veltra.db"));
  std::vector<std::string> indexed;
  for (auto& index : names(raw, "index")) {
    auto st = raw.prepare("SELECT name FROM pragma_index_info(?1)");
    st.bind(1, index);
    while (st.step()) indexed.push_back(index + "." + st.getText(0));
  }
  for (auto& column : indexed) {
    EXPECT_EQ(column.find(".metadata"), std::string::npos) << column;
    EXPECT_EQ(column.find(".messages"), std::string::npos) << column;
  }
}

TEST(Database, DamagedStoredMessagesFailToLoadInsteadOfReadingAsEmpty) {
  TempDir dir;
  Database db(dir.file("veltra.db"));
  runOnCore(db.saveConversation(conv("c", 3)));
  runOnCore(db.worker().run([](sqlite::Connection& c) {
    // Overwrites the stored list with text that is not JSON, through the worker's own connection.
    c.run("UPDATE conversations SET messages = '[{\"id\": broken' WHERE id = 'c'");
  }));
  EXPECT_THROW(runOnCore(db.loadConversationMessages("c")), base::Error);
}

TEST(Database, ImagesAreStrippedBeforeStoring) {
  engine::ChatMessage m = msg("m", "user", "look");
  engine::Attachment withRef;
  withRef.type = "image";
  // Three cases: an image with an _imageRef, the same image without a reference, and a non-image
  // file. Each carries a dataUrl and a preview.
  withRef.dataUrl = withRef.preview = "data:image/png;base64,AAAA";
  withRef.imageRef = {{"conversationId", "c"}, {"filename", "i.png"}};
  engine::Attachment pending = withRef;
  pending.imageRef = nullptr;
  engine::Attachment file;
  file.type = "file";
  file.dataUrl = "file text";
  file.preview = "file text";
  m.attachments = {withRef, pending, file};
  engine::ToolResult r;
  r.toolCallId = "t";
  // The tool result carries image data and references. Only the data may be dropped.
  r.imageData = {{"images", {"data:image/png;base64,AAAA"}}};
  r.imageRefs = Json::array({{{"filename", "g.png"}}});
  m.toolResults = {r};
  std::vector<engine::ChatMessage> ms{m};
  stripImagesForStorage(ms);
  auto& a = ms[0].attachments;
  EXPECT_FALSE(a[0].dataUrl);
  EXPECT_FALSE(a[0].preview);
  EXPECT_EQ(a[1].dataUrl, "data:image/png;base64,AAAA");  // not stored yet: keep it
  EXPECT_FALSE(a[2].dataUrl);
  EXPECT_EQ(a[2].preview, "file text");
  EXPECT_TRUE(ms[0].toolResults[0].imageData.is_null());
  EXPECT_EQ(ms[0].toolResults[0].imageRefs, r.imageRefs);
}

TEST(Database, FoldersCachesSettingsProjectsAndMigrations) {
  TempDir dir;
  Database db(dir.file("veltra.db"));
  ChatFolder f;
  f.id = "f1";
  f.name = "Work";
  // The stored color comes back trimmed and lowercased as "cyan".
  f.color = " Cyan ";
  f.createdAt = f.updatedAt = 1000;
  runOnCore(db.saveChatFolder(f));
  ChatFolder g = f;
  g.id = "f0";
  g.color = "pink";
  g.sortOrder = 0;
  g.createdAt = 500;
  f.sortOrder = 0;
  runOnCore(db.saveChatFolder(g));
  auto folders = runOnCore(db.listChatFolders());
  ASSERT_EQ(folders.size(), 2u);
  // g was created at 500, before f at 1000.
  EXPECT_EQ(folders[0].id, "f0");  // same sort order: earlier creation first
  EXPECT_FALSE(folders[0].color);  // not one of the six
  EXPECT_EQ(folders[1].color, "cyan");

  auto c = conv("c", 2);
  c.folderId = "f1";
  runOnCore(db.saveConversation(c));
  // The conversation saved in f1 must come back with no folder after the folder is deleted.
  runOnCore(db.deleteChatFolder("f1"));
  EXPECT_EQ(runOnCore(db.listChatFolders()).size(), 1u);
  auto listed = runOnCore(db.listConversations());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].folderId);

  // Model cache: an empty list changes nothing; a fetch replaces the whole table.
  std::vector<engine::ModelInfo> models;
  // Even i gives "a/<1000 - i>" under provider A, and odd i gives "b/<1000 - i>" under B. Ids
  // compare as text, so "a/1000" sorts before "a/752", and "b/999" is the largest B id.
  for (int i = 0; i < 250; ++i) {
    engine::ModelInfo m;
    m.id = (i % 2 ? "b/" : "a/") + std::to_string(1000 - i);
    m.provider = i % 2 ? "B" : "A";
    m.name = m.id;
    models.push_back(m);
  }
  runOnCore(db.saveModelsCache(models, 1'700'000'000'000));
  // An empty list changes nothing, so cachedAt stays at 1.7e12 rather than 1.8e12.
  runOnCore(db.saveModelsCache({}, 1'800'000'000'000));
  auto cache = runOnCore(db.loadModelsCache());
  ASSERT_EQ(cache.models.size(), 250u);
  EXPECT_EQ(cache.cachedAt, 1'700'000'000'000);
  EXPECT_EQ(cache.models.front().id, "a/1000");  // provider, then id
  EXPECT_EQ(cache.models.back().id, "b/999");
  // One model replaces all 250, and the cache time becomes that of this save.
  runOnCore(db.saveModelsCache({models[0]}, 1'900'000'000'000));
  cache = runOnCore(db.loadModelsCache());
  EXPECT_EQ(cache.models.size(), 1u);
  EXPECT_EQ(cache.cachedAt, 1'900'000'000'000);
  // The image model cache was never saved, so it reports no time.
  EXPECT_FALSE(runOnCore(db.loadImageModelsCache()).cachedAt);

  // Tool settings and MCP servers are replaced whole, or not at all.
  runOnCore(
      db.saveToolSettings(Json{{"read_file", {{"toolId", "read_file"}, {"enabled", false}}}}));
  runOnCore(db.saveMcpServers({Json{{"id", "s1"}, {"name", "one"}}}));
  // The triggers abort any insert of a row with id 'boom'. The delete and any rows inserted before
  // the failure must then be rolled back together, leaving the earlier contents.
  runOnCore(db.worker().run([](sqlite::Connection& c) {
    c.exec(
        "CREATE TRIGGER fail_tool BEFORE INSERT ON tool_settings WHEN NEW.tool_id = 'boom' "
        "BEGIN SELECT RAISE(ABORT, 'disk full'); END;"
        "CREATE TRIGGER fail_mcp BEFORE INSERT ON mcp_servers WHEN NEW.id = 'boom' "
        "BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  }));
  EXPECT_THROW(runOnCore(db.saveToolSettings(
                   Json{{"a", {{"enabled", true}}}, {"boom", {{"enabled", true}}}})),
               sqlite::SqliteError);
  EXPECT_THROW(runOnCore(db.saveMcpServers({Json{{"id", "s2"}}, Json{{"id", "boom"}}})),
               sqlite::SqliteError);
  auto tools = runOnCore(db.loadToolSettings());
  EXPECT_EQ(tools, Json({{"read_file", {{"toolId", "read_file"}, {"enabled", false}}}}));
  auto mcp = runOnCore(db.loadMcpServers());
  ASSERT_EQ(mcp.size(), 1u);
  EXPECT_EQ(mcp[0]["id"], "s1");
  runOnCore(db.saveMcpServers({}));
  EXPECT_TRUE(runOnCore(db.loadMcpServers()).empty());

  // Projects go with their tasks, indexed files and embeddings.
  Project p;
  p.id = "p1";
  p.name = "Proj";
  p.rootPath = "/src";
  p.createdAt = p.updatedAt = 1000;
  runOnCore(db.saveProject(p));
  // Adds one task, one indexed file and one embedding for p1 directly. Their timestamps are
  // placeholders, since only the row counts are checked.
  runOnCore(db.worker().run([](sqlite::Connection& c) {
    c.exec(
        "INSERT INTO tasks (id, project_id, title, created_at, updated_at) VALUES ('t', 'p1', 'x', "
        "'a', 'a');"
        "INSERT INTO indexed_files (id, project_id, path, relative_path, hash, last_indexed) "
        "VALUES ('i', 'p1', '/x', 'x', 'h', 'a');"
        "INSERT INTO embeddings (id, project_id, file_id, chunk_id, vector, created_at) VALUES "
        "('e', 'p1', 'i', 'c', x'00', 'a');");
  }));
  auto projects = runOnCore(db.listProjects());
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_FALSE(projects[0].description);
  EXPECT_GT(projects[0].updatedAt, 1000);  // the write time, not the record's
  runOnCore(db.deleteProject("p1"));
  // Sums the four table counts in one query. A total of 0 shows the project and all its dependent
  // rows were removed.
  auto left = runOnCore(db.worker().run([](sqlite::Connection& c) {
    auto st = c.prepare(
        "SELECT (SELECT count(*) FROM projects) + (SELECT count(*) FROM tasks) + "
        "(SELECT count(*) FROM indexed_files) + (SELECT count(*) FROM embeddings)");
    st.step();
    return st.getInt(0);
  }));
  EXPECT_EQ(left, 0);

  EXPECT_FALSE(runOnCore(db.isMigrationApplied("m")));
  runOnCore(db.recordMigration("m"));
  // Recording the same migration twice must not throw.
  runOnCore(db.recordMigration("m"));
  EXPECT_TRUE(runOnCore(db.isMigrationApplied("m")));

  EXPECT_FALSE(runOnCore(db.loadUsageStats()));
  runOnCore(db.saveUsageStats(Json{{"totalTokens", 5}}));
  EXPECT_EQ((*runOnCore(db.loadUsageStats()))["totalTokens"], 5);
  runOnCore(db.clearUsageStats());
  EXPECT_FALSE(runOnCore(db.loadUsageStats()));
}

TEST(Database, OperationsRunInTheOrderTheyWereCalled) {
  TempDir dir;
  Database db(dir.file("veltra.db"));
  // Issued without awaiting, then awaited in reverse: the worker still runs them in call order.
  std::vector<Task<void>> writes;
  // Fifty writes, each with a different n, are issued without awaiting, then one read. If jobs
  // were queued when first awaited, the reverse loop would run n = 0 last, and the read would see
  // 0 instead of 49.
  for (int i = 0; i < 50; ++i) writes.push_back(db.savePreferences(Json{{"n", i}}));
  auto read = db.loadPreferences();
  for (auto it = writes.rbegin(); it != writes.rend(); ++it) runOnCore(std::move(*it));
  EXPECT_EQ((*runOnCore(std::move(read)))["n"], 49);
}

TEST(Database, AFileThatCannotBeOpenedFailsEveryCallAndIsRetried) {
  TempDir dir;
  // The database path is a directory, which SQLite cannot open as a file.
  std::filesystem::create_directories(dir.path() / "sub");
  std::vector<std::string> logs;
  base::setLogSinkForTesting([&](base::LogLevel, const std::string& l) { logs.push_back(l); });
  Database db((dir.path() / "sub").string());  // a folder, not a database file
  EXPECT_THROW(runOnCore(db.open()), sqlite::SqliteError);
  EXPECT_THROW(runOnCore(db.listConversations()), sqlite::SqliteError);
  // The sink is reset before the ASSERT, since a failing ASSERT returns early and `logs` would be
  // destroyed while the sink still refers to it.
  base::setLogSinkForTesting(nullptr);
  ASSERT_EQ(logs.size(), 2u);  // each call tried to open it again
  // rfind with position 0 is a starts-with check on the first log line.
  EXPECT_EQ(logs[0].rfind("Failed to initialize SQLite database:", 0), 0u);
}

}  // namespace
}  // namespace veltra::state
