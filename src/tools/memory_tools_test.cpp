/*
 * Tests the memory tools end to end through a ToolRegistry on a temporary workspace, with the
 * clock pinned at 2026-12-16 09:15:30 UTC, and the pure formatters on their own. The fixture runs
 * each tool call to completion on the core loop and reads daily notes from appData()/memory. The
 * cases cover note creation, appending and date rollover, argument errors that write nothing,
 * UTF-16 preview truncation, and write failures caused by a blocked data folder. They also cover
 * the ordering of interleaved concurrent calls and the timer batching of queued entries into a
 * single workspace write.
 */
#include "tools/memory_tools.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "base/time_format.h"
#include "tools/memory_service.h"
#include "tools/registry.h"
#include "tools/workspace_test_support.h"

namespace veltra::tools {
namespace {

namespace fs = std::filesystem;
using base::runOnCore;
using base::Task;

class MemoryTools : public test_support::WorkspaceFixture {
 protected:
  void SetUp() override {
    WorkspaceFixture::SetUp();
    // Every expected date and timestamp below ("2026-12-16", "09:15 AM", "9:15:30 AM") follows
    // from this pinned instant.
    setNow(*base::parseIso("2026-12-16T09:15:30.000Z"));
  }
  ToolResult run(const std::string& name, Json args) {
    // The call is blocking: it runs the registry's task on the core loop and returns the finished
    // result.
    return runOnCore(reg_.confirmAndExecuteTool(name, std::move(args), ToolExecutionContext{}));
  }
  std::optional<std::string> note(const std::string& date) {
    return readFile(appData() / "memory" / (date + ".md"));
  }
  ToolRegistry reg_{platform::Profile::Linux};
};

TEST(MemoryFormat, DailyLogEntriesAndMemoryEntries) {
  // The formatters use local time, so TZ is forced to UTC for predictable text, e.g. 21:05Z prints
  // as "09:05 PM". The variable is restored at the end of the test.
  setenv("TZ", "UTC", 1);
  tzset();
  DailyLogEntry plain;
  plain.timestamp = "2026-12-16T21:05:00.000Z";
  plain.type = "decision";
  plain.content = "Use SQLite.";
  EXPECT_EQ(formatDailyLogEntry(plain), "## 09:05 PM 🎯 Decision\n\nUse SQLite.\n\n");
  DailyLogEntry withMeta = plain;
  withMeta.timestamp = "2026-12-16T00:30:00.000Z";
  // An unknown type still formats, with the "•" fallback emoji and the type name capitalised.
  withMeta.type = "custom";
  withMeta.metadata = Json{{"source", "chat"}, {"n", 2}};
  EXPECT_EQ(formatDailyLogEntry(withMeta),
            "## 12:30 AM • Custom\n\nUse SQLite.\n\n*Metadata: {\"source\":\"chat\",\"n\":2}*\n\n");
  withMeta.metadata = Json::object();  // an empty object adds no line
  EXPECT_EQ(formatDailyLogEntry(withMeta), "## 12:30 AM • Custom\n\nUse SQLite.\n\n");

  // The Added line uses a 12-hour clock without a leading zero, so 13:04:05Z prints as "1:04:05
  // PM".
  EXPECT_EQ(formatMemoryEntry("Editor", "Prefers vim.", "preference",
                              *base::parseIso("2026-12-16T13:04:05.000Z")),
            "\n### 🎯 Editor\n\nPrefers vim.\n\n*Added: 12/16/2026, 1:04:05 PM*\n\n---\n");
  for (auto [type, emoji] : std::vector<std::pair<std::string, std::string>>{{"event", "📌"},
                                                                             {"decision", "🎯"},
                                                                             {"learning", "💡"},
                                                                             {"note", "📝"},
                                                                             {"error", "⚠️"},
                                                                             {"other", "•"}})
    EXPECT_EQ(dailyLogEmoji(type), emoji) << type;
  unsetenv("TZ");
  tzset();
}

TEST_F(MemoryTools, FirstDailyLogCreatesTodaysNoteUnderAppData) {
  auto r = run("create_daily_log", {{"entry", "Set up the build."}, {"type", "event"}});
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.result, "📌 Logged to today's daily log (2026-12-16):\n\nSet up the build.");
  EXPECT_EQ(note("2026-12-16"),
            "# Daily Log - 2026-12-16\n\n## 09:15 AM 📌 Event\n\nSet up the build.\n\n");

  // No type is given, so the entry is a note. It is appended below the first entry without a
  // second header, and the expected text shows one extra line break between the two entries.
  auto second = run("create_daily_log", {{"entry", "Second."}, {"metadata", {{"k", "v"}}}});
  ASSERT_FALSE(second.error);
  EXPECT_EQ(note("2026-12-16"),
            "# Daily Log - 2026-12-16\n\n## 09:15 AM 📌 Event\n\nSet up the build.\n\n\n"
            "## 09:15 AM 📝 Note\n\nSecond.\n\n*Metadata: {\"k\":\"v\"}*\n\n");

  // The date is the UTC calendar date of the clock.
  setNow(*base::parseIso("2026-12-17T00:00:01.000Z"));
  // One second past midnight UTC starts a new note with its own header.
  ASSERT_FALSE(run("create_daily_log", {{"entry", "Next day."}}).error);
  EXPECT_TRUE(base::startsWith(*note("2026-12-17"), "# Daily Log - 2026-12-17\n\n"));
}

TEST_F(MemoryTools, ArgumentErrorsWriteNothing) {
  auto badCategory =
      run("write_to_memory", {{"title", "t"}, {"content", "c"}, {"category", "notes"}});
  ASSERT_TRUE(badCategory.error);
  EXPECT_EQ(*badCategory.error,
            "Invalid category \"notes\". Must be one of: preference, knowledge, pattern, insight");
  auto badType = run("create_daily_log", {{"entry", "e"}, {"type", "todo"}});
  ASSERT_TRUE(badType.error);
  EXPECT_EQ(*badType.error,
            "Invalid type \"todo\". Must be one of: event, decision, learning, note, error");
  // Not even the app data folder is created by a rejected call.
  EXPECT_FALSE(fs::exists(appData()));
}

TEST_F(MemoryTools, WriteToMemoryAppendsEntriesAndCutsTheEcho) {
  // 99 ASCII characters plus "é" and "€" make 101 UTF-16 units, so the preview keeps 100 units
  // (the a's and "é") and adds "...".
  std::string longContent(99, 'a');
  longContent += "é€";  // 101 characters
  auto r = run("write_to_memory", {{"title", "Stack"}, {"content", longContent}});
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.result,
            "✅ Wrote to MEMORY.md:\n**Stack** (knowledge)\n\n" + std::string(99, 'a') + "é...");
  auto exact =
      run("write_to_memory",
          {{"title", "Editor"}, {"content", std::string(100, 'b')}, {"category", "preference"}});
  ASSERT_FALSE(exact.error);
  // Exactly 100 units hits the boundary and is echoed whole, with no "...".
  EXPECT_TRUE(base::endsWith(exact.result.get<std::string>(), std::string(100, 'b')));
  auto text = readFile(appData() / "MEMORY.md");
  ASSERT_TRUE(text);
  EXPECT_TRUE(base::startsWith(
      *text, "\n### 📚 Stack\n\n" + longContent + "\n\n*Added: 12/16/2026, 9:15:30 AM*"))
      << *text;
  // The second entry follows the first entry's "---" separator in the same file.
  EXPECT_NE(text->find("---\n\n\n\n### 🎯 Editor\n\n"), std::string::npos) << *text;
}

TEST_F(MemoryTools, FailedWritesAreReportedAsTheToolsErrors) {
  // The data folder cannot be created: a file stands where its parent should be.
  writeFile(base_ / "data", "not a folder");
  auto m = run("write_to_memory", {{"title", "t"}, {"content", "c"}});
  ASSERT_TRUE(m.error);
  EXPECT_EQ(*m.error, "Failed to write to MEMORY.md. Check file permissions.");
  auto d = run("create_daily_log", {{"entry", "e"}});
  ASSERT_TRUE(d.error);
  EXPECT_EQ(*d.error, "Failed to write to daily log. Check file permissions.");
  // The failed flush still emptied the queue, so a later flush will not retry these entries.
  EXPECT_EQ(getMemorySyncService().pendingEntryCount(), 0u);  // the failed flush kept nothing
}

// All twelve calls are created before any runs, so their writes interleave on the core loop.
TEST_F(MemoryTools, ConcurrentCallsOfOneBatchAllLandInOrder) {
  std::vector<Task<ToolResult>> calls;
  for (int i = 0; i < 6; ++i) {
    calls.push_back(reg_.confirmAndExecuteTool(
        "create_daily_log", Json{{"entry", "log " + std::to_string(i)}}, ToolExecutionContext{}));
    calls.push_back(reg_.confirmAndExecuteTool(
        "write_to_memory", Json{{"title", "m" + std::to_string(i)}, {"content", "c"}},
        ToolExecutionContext{}));
  }
  auto results = runOnCore(base::whenAll(std::move(calls)));
  for (auto& r : results) EXPECT_FALSE(r.error) << *r.error;
  auto log = note("2026-12-16").value_or("");
  auto memory = readFile(appData() / "MEMORY.md").value_or("");
  std::size_t logPos = 0;
  std::size_t memPos = 0;
  for (int i = 0; i < 6; ++i) {
    auto l = log.find("log " + std::to_string(i) + "\n");
    auto m = memory.find("### 📚 m" + std::to_string(i) + "\n");
    ASSERT_NE(l, std::string::npos) << i << "\n" << log;
    ASSERT_NE(m, std::string::npos) << i << "\n" << memory;
    // Non-decreasing positions show that entries land in call order for both files.
    EXPECT_GE(l, logPos);
    EXPECT_GE(m, memPos);
    logPos = l;
    memPos = m;
  }
  EXPECT_EQ(log.find("# Daily Log"), 0u);
  // The header appears once, at offset 0, so concurrent batches did not each create the note.
  EXPECT_EQ(log.rfind("# Daily Log"), 0u);
}

TEST_F(MemoryTools, QueuedEntriesWithinTheDelayLandInOneWriteInOrder) {
  // The flush delay is shortened to 100 ms so the timer fires within the polling loop below.
  base::durations().dailyLogFlushMs = 100;
  auto& service = getMemorySyncService();
  // Each workspace write bumps this counter, so the difference counts writes.
  auto before = workspace::workspaceWriteGeneration();
  DailyLogEntry a;
  a.timestamp = base::nowIso();
  a.content = "first";
  DailyLogEntry b = a;
  b.content = "second";
  EXPECT_EQ(service.queueDailyLogEntry(a), "2026-12-16");
  service.queueDailyLogEntry(b);
  // Both entries are queued under the same date, and nothing has been written yet.
  EXPECT_EQ(service.pendingEntryCount(), 2u);
  // Wait (generously) for the timer's flush.
  runOnCore([&]() -> Task<void> {
    // Polls in 10 ms steps for up to about 10 s until the timer's flush bumps the generation.
    for (int i = 0; i < 1000 && workspace::workspaceWriteGeneration() == before; ++i)
      co_await base::sleep(10);
  }());
  // A bump of exactly one means both queued entries went out in a single write.
  EXPECT_EQ(workspace::workspaceWriteGeneration(), before + 1);  // one write for both
  EXPECT_EQ(service.pendingEntryCount(), 0u);
  auto log = note("2026-12-16").value_or("");
  EXPECT_LT(log.find("first"), log.find("second"));
  // A date that is not YYYY-MM-DD never becomes a file name.
  EXPECT_FALSE(runOnCore(service.createDailyLog("../../x", {a})));
  // An empty entry list succeeds but creates no file.
  EXPECT_TRUE(runOnCore(service.createDailyLog("2026-12-15", {})));
  EXPECT_FALSE(note("2026-12-15"));
}

}  // namespace
}  // namespace veltra::tools
