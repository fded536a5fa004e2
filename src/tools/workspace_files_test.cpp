/*
 * Tests for the workspace file layer: path joining and note-date checks, choosing the storage root
 * from the folders that exist, reads that fall back across roots while writes stay in the root,
 * and serialised read-change-write updates. Every case uses the fixture's three fresh candidate
 * folders, so only what a test creates exists. Asynchronous operations are driven to completion
 * with runOnCore before their results are checked.
 */
#include "tools/workspace_files.h"

#include <gtest/gtest.h>

#include "base/time_format.h"
#include "tools/workspace_test_support.h"

namespace veltra::tools::workspace {
namespace {

namespace fs = std::filesystem;
using base::runOnCore;
using base::Task;
using WorkspaceFiles = test_support::WorkspaceFixture;

TEST(WorkspacePaths, JoinAndNoteDates) {
  struct Join {
    const char* base;
    const char* part;
    const char* joined;
  } joins[] = {{"/data/workspace", "memory", "/data/workspace/memory"},
               {"/data/workspace/", "memory", "/data/workspace/memory"},
               {"C:\\Users\\alex\\AppData\\workspace", "memory",
                "C:\\Users\\alex\\AppData\\workspace\\memory"},
               {"C:\\data\\", "workspace", "C:\\data\\workspace"}};
  // Cover both separators and a base with or without a trailing one: the join must not double the
  // separator.
  for (auto& j : joins) EXPECT_EQ(joinWorkspacePath(j.base, j.part), j.joined) << j.base;

  for (auto* good : {"2026-12-16", "2024-02-29", "2000-02-29", "1999-12-31"})
    EXPECT_TRUE(isValidNoteDate(good)) << good;
  // Rejected dates include wrong lengths, out-of-range months and days, non-leap 29 Februaries
  // (1900 is not a leap year, 2000 is), other separators, path traversal, a non-ASCII digit and
  // trailing space. Any of these could otherwise become a file name.
  for (auto* bad :
       {"", "2026-12-1", "2026-13-01", "2026-00-10", "2026-02-30", "2023-02-29", "1900-02-29",
        "2026/12/16", "../../etc/x", "2026-12-16/../../a", "２026-12-16", "2026-12-16 "})
    EXPECT_FALSE(isValidNoteDate(bad)) << bad;
  // The last millisecond of a day and the first of the next must fall on different dates.
  EXPECT_EQ(utcDate(*base::parseIso("2026-12-16T23:59:59.999Z")), "2026-12-16");
  EXPECT_EQ(utcDate(*base::parseIso("2026-12-17T00:00:00.000Z")), "2026-12-17");
}

TEST_F(WorkspaceFiles, RootIsResolvedOnceFromTheFoldersThatExist) {
  struct Case {
    bool appDataExists;
    bool relativeExists;
    StorageMode mode;
  } cases[] = {{false, false, StorageMode::AppData},
               {true, false, StorageMode::AppData},
               {false, true, StorageMode::Relative},
               {true, true, StorageMode::AppData}};
  for (auto& c : cases) {
    // Each case starts from an empty tree. Re-installing the roots before resolving lets every
    // case be resolved afresh within one process.
    fs::remove_all(base_);
    if (c.appDataExists) fs::create_directories(appData());
    if (c.relativeExists) fs::create_directories(relative());
    setWorkspaceRootsForTesting(roots_);
    runOnCore(resolveWorkspaceRoot());
    EXPECT_EQ(workspaceStorageMode(), c.mode) << c.appDataExists << c.relativeExists;
    auto paths = getWorkspaceRuntimePaths();
    EXPECT_EQ(paths.storage, storageModeName(c.mode));
    auto root = c.mode == StorageMode::AppData ? appData() : relative();
    EXPECT_EQ(paths.workspaceRootPath, root.string());
    EXPECT_EQ(paths.workspaceMemoryDirPath, (root / "memory").string());
    // A folder appearing later does not move the root within the process.
    fs::create_directories(appData());
    // After the root is resolved, AppData is created for every case. For the Relative case, the
    // mode must still read Relative.
    runOnCore(resolveWorkspaceRoot());
    EXPECT_EQ(workspaceStorageMode(), c.mode);
  }
}

TEST_F(WorkspaceFiles, ReadsPreferTheRootAndWritesNeverLeaveItSoNothingIsShadowed) {
  fs::create_directories(appData());
  writeFile(relative() / "MEMORY.md", "old relative memory");
  writeFile(resource() / "SOUL.md", "shipped soul");
  writeFile(relative() / "SOUL.md", "relative soul");

  // Files the root lacks are read from the other roots in their order.
  EXPECT_EQ(runOnCore(readWorkspaceFile("SOUL.md")), "relative soul");
  // MEMORY.md exists only under relative and SOUL.md exists under both relative and resource.
  // Relative is read first and yields "relative soul".
  EXPECT_EQ(runOnCore(readWorkspaceFile("MEMORY.md")), "old relative memory");
  EXPECT_EQ(runOnCore(readWorkspaceFile("USER.md")), std::nullopt);

  // An append moves the file to the root with the old text carried over; the older copy
  // elsewhere never shadows it afterwards.
  auto before = workspaceWriteGeneration();
  ASSERT_TRUE(runOnCore(appendToMemory("new entry")));
  // Each successful write is expected to bump the generation by exactly one.
  EXPECT_EQ(workspaceWriteGeneration(), before + 1);
  // Appending joins the old text and the entry with a blank line. The relative copy is left
  // untouched.
  EXPECT_EQ(readFile(appData() / "MEMORY.md"), "old relative memory\n\nnew entry");
  EXPECT_EQ(readFile(relative() / "MEMORY.md"), "old relative memory");
  EXPECT_EQ(runOnCore(readWorkspaceFile("MEMORY.md")), "old relative memory\n\nnew entry");
  EXPECT_EQ(workspaceStorageMode(), StorageMode::AppData);

  ASSERT_TRUE(runOnCore(saveToMemory("replaced")));
  EXPECT_EQ(runOnCore(readWorkspaceFile("MEMORY.md")), "replaced");

  // Invalid UTF-8 is repaired on the way in; paths outside the workspace are refused.
  writeFile(appData() / "USER.md", std::string("caf\xC3", 4));
  // The lone byte C3 starts a two-byte sequence that never finishes, so it becomes U+FFFD.
  EXPECT_EQ(runOnCore(readWorkspaceFile("USER.md")), "caf\xEF\xBF\xBD");
  writeFile(base_ / "secret.txt", "secret");
  // From base_/data/workspace, two levels up reaches base_/secret.txt, which must stay unreadable.
  EXPECT_EQ(runOnCore(readWorkspaceFile("../../secret.txt")), std::nullopt);
  EXPECT_FALSE(runOnCore(writeWorkspaceFile("../escape.md", "x")));
  // From base_/data/workspace, "../escape.md" would land at base_/data/escape.md. The check
  // confirms that nothing was created there.
  EXPECT_FALSE(fs::exists(base_ / "data" / "escape.md"));
  EXPECT_FALSE(runOnCore(saveDailyNote("x", std::string("../../escape"))));
}

TEST_F(WorkspaceFiles, AFailedWriteUnderTheWorkingDirectoryFallsBackToAppDataForGood) {
  fs::create_directories(relative());
  // A plain file named memory stops the notes folder from being created under relative, so the
  // daily-note write there fails.
  writeFile(relative() / "memory", "a file where the notes folder should be");
  runOnCore(resolveWorkspaceRoot());
  ASSERT_EQ(workspaceStorageMode(), StorageMode::Relative);

  ASSERT_TRUE(runOnCore(saveDailyNote("today's note", std::string("2026-12-16"))));
  EXPECT_EQ(readFile(appData() / "memory" / "2026-12-16.md"), "today's note");
  // After the fallback, later writes also go to AppData, and no MEMORY.md appears under relative.
  EXPECT_EQ(workspaceStorageMode(), StorageMode::AppData);
  ASSERT_TRUE(runOnCore(saveToMemory("memory")));
  EXPECT_EQ(readFile(appData() / "MEMORY.md"), "memory");
  EXPECT_FALSE(fs::exists(relative() / "MEMORY.md"));
  EXPECT_EQ(runOnCore(readDailyNote("2026-12-16")), "today's note");
}

TEST_F(WorkspaceFiles, UpdatesOfOneBatchAllLandInCallOrder) {
  // Many read-change-write steps started at once (as the tool calls of one batch are): each one
  // sees the text of the one before it.
  std::vector<Task<bool>> writes;
  for (int i = 0; i < 20; ++i) {
    // Each change appends its own index to whatever text it receives. The final text shows the
    // order in which the changes ran.
    FileChange change = [i](const std::optional<std::string>& old) {
      return std::optional<std::string>(old.value_or("") + std::to_string(i) + ";");
    };
    writes.push_back(updateWorkspaceFile("memory/2026-12-16.md", std::move(change)));
  }
  // All twenty updates are started before any is awaited. The expected result "0;1;…;19;" means
  // none lost another's text.
  auto results = runOnCore(base::whenAll(std::move(writes)));
  for (bool ok : results) EXPECT_TRUE(ok);
  std::string expected;
  for (int i = 0; i < 20; ++i) expected += std::to_string(i) + ";";
  EXPECT_EQ(readFile(appData() / "memory" / "2026-12-16.md"), expected);
  // No temporary files are left behind.
  std::size_t entries = 0;
  // Exactly one directory entry means no temporary file survived the updates.
  for ([[maybe_unused]] auto& e : fs::directory_iterator(appData() / "memory")) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(WorkspaceFiles, ASymbolicLinkIsWrittenThroughAndAnUnreadableFileIsNotReplaced) {
  writeFile(base_ / "dotfiles" / "MEMORY.md", "linked");
  fs::create_directories(appData());
  // MEMORY.md in the root is a symbolic link. The append must change its target and keep the link
  // itself.
  fs::create_symlink(base_ / "dotfiles" / "MEMORY.md", appData() / "MEMORY.md");
  ASSERT_TRUE(runOnCore(appendToMemory("more")));
  EXPECT_TRUE(fs::is_symlink(appData() / "MEMORY.md"));
  EXPECT_EQ(readFile(base_ / "dotfiles" / "MEMORY.md"), "linked\n\nmore");

  // A folder where the file should be cannot be read: nothing is replaced and false comes back.
  fs::create_directories(appData() / "USER.md");
  FileChange change = [](const std::optional<std::string>&) {
    return std::optional<std::string>("x");
  };
  // Here the change would supply text, yet the update fails because the directory cannot be read
  // as a file. The directory is still there afterwards.
  EXPECT_FALSE(runOnCore(updateWorkspaceFile("USER.md", change)));
  EXPECT_TRUE(fs::is_directory(appData() / "USER.md"));
}

}  // namespace
}  // namespace veltra::tools::workspace
