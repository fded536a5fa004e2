/*
 * Tests workspace loading against the fixture's temporary data folder with a fixed clock. They
 * cover note formatting and the four-day window, cache expiry against writes through the program,
 * and concurrent callers. Git summary tests build real repositories with the git command line,
 * including one whose configuration names commands that must never run during a summary.
 */
#include "services/workspace_context.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/text.h"
#include "base/time_format.h"
#include "services/git_summary.h"
#include "tools/memory_service.h"
#include "tools/workspace_test_support.h"

namespace veltra::services {
namespace {

namespace fs = std::filesystem;
using base::runOnCore;
using base::Task;

class WorkspaceContextTest : public tools::test_support::WorkspaceFixture {
 protected:
  // CacheState is process-wide, so it is cleared here to keep one test's context from reaching the
  // next. The clock is pinned so that note dates and expiry are exact.
  void SetUp() override {
    WorkspaceFixture::SetUp();
    clearWorkspaceCache();
    now_ = *base::parseIso("2026-12-16T12:00:00.000Z");
    setNow(now_);
  }
  void TearDown() override {
    // Let a git summary still running finish before the folders go.
    runOnCore(awaitWorkspaceGitSummary());
    clearWorkspaceCache();
    WorkspaceFixture::TearDown();
  }
  // Moves the clock that loadWorkspaceContext's expiry check reads.
  void advance(std::int64_t ms) {
    now_ += ms;
    setNow(now_);
  }
  std::int64_t now_ = 0;
};

TEST(RecentNotes, SectionsAreLabelledAndJoinedInDayOrder) {
  EXPECT_EQ(formatRecentNotes({}), std::nullopt);
  // The missing day 2 leaves no gap, and day 3 is labelled by its own date.
  EXPECT_EQ(
      formatRecentNotes({{0, "2026-12-16", "a"}, {1, "2026-12-15", "b"}, {3, "2026-12-13", "c"}}),
      "## Today (2026-12-16)\na\n\n## Yesterday (2026-12-15)\nb\n\n## 2026-12-13 (2026-12-13)\nc");
}

TEST_F(WorkspaceContextTest, NoWorkspaceGivesNoFilesAndNoNotes) {
  auto ctx = runOnCore(loadWorkspaceContext());
  EXPECT_FALSE(ctx.soul || ctx.agents || ctx.user || ctx.memory || ctx.recentNotes);
  // With no files at all, the paths are still set: the root is the data folder and the memory
  // folder falls back to the default "memory".
  EXPECT_EQ(ctx.workspaceRootPath, appData().string());
  EXPECT_EQ(ctx.workspaceMemoryDirPath, (appData() / "memory").string());
  runOnCore(awaitWorkspaceGitSummary());
  // The second wait returns at once because the job has finished. A folder that is no repository
  // gives no gitContext.
  EXPECT_FALSE(runOnCore(awaitWorkspaceGitSummary())->gitContext);
  auto json = engine::toJson(ctx);
  // Absent optional fields are left out of the JSON.
  EXPECT_FALSE(json.contains("soul"));
  EXPECT_EQ(json["workspaceRootPath"], appData().string());
}

TEST_F(WorkspaceContextTest, FilesAndTheNotesOfTodayAndThreeDaysAgo) {
  writeFile(appData() / "SOUL.md", "I am Veltra.");
  writeFile(appData() / "AGENTS.md", "Be brief.");
  writeFile(appData() / "USER.md", "Alex.");
  writeFile(appData() / "memory" / "2026-12-16.md", "today's note");
  writeFile(appData() / "memory" / "2026-12-13.md", "older note");
  // Four days back is outside the window, so it must not appear.
  writeFile(appData() / "memory" / "2026-12-12.md", "too old");
  auto ctx = runOnCore(loadWorkspaceContext());
  EXPECT_EQ(ctx.soul, "I am Veltra.");
  EXPECT_EQ(ctx.agents, "Be brief.");
  EXPECT_EQ(ctx.user, "Alex.");
  // MEMORY.md was never written, so memory is absent rather than empty.
  EXPECT_EQ(ctx.memory, std::nullopt);
  EXPECT_EQ(ctx.recentNotes,
            "## Today (2026-12-16)\ntoday's note\n\n## 2026-12-13 (2026-12-13)\nolder note");
}

TEST_F(WorkspaceContextTest, CachedUntilExpiryButAMemoryWriteIsSeenAtOnce) {
  writeFile(appData() / "MEMORY.md", "v1");
  EXPECT_EQ(runOnCore(loadWorkspaceContext()).memory, "v1");

  // An edit outside the program is seen only when the cache expires.
  writeFile(appData() / "MEMORY.md", "v2");
  // The check is strict: at workspaceCacheMs - 1 the age is still under the limit, and one more
  // millisecond makes it equal, which reloads.
  advance(base::durations().workspaceCacheMs - 1);
  EXPECT_EQ(runOnCore(loadWorkspaceContext()).memory, "v1");
  EXPECT_EQ(getWorkspaceContextSync()->memory, "v1");
  advance(1);
  EXPECT_EQ(runOnCore(loadWorkspaceContext()).memory, "v2");

  // A write through the memory service is seen by the next run at once.
  advance(1000);
  // This write goes through the workspace writer, so the write generation changes and the next
  // call reloads although the cache is young.
  ASSERT_TRUE(runOnCore(tools::appendToMemoryMd("Editor", "Prefers vim.", "preference")));
  auto ctx = runOnCore(loadWorkspaceContext());
  ASSERT_TRUE(ctx.memory);
  EXPECT_NE(ctx.memory->find("### 🎯 Editor"), std::string::npos);
  // The daily log lands in today's note, which the reload reads as a recent note.
  ASSERT_TRUE(runOnCore(tools::writeToDailyLog("Logged.")));
  EXPECT_NE(runOnCore(loadWorkspaceContext()).recentNotes.value_or("").find("Logged."),
            std::string::npos);

  // Concurrent callers share one load.
  clearWorkspaceCache();
  writeFile(appData() / "MEMORY.md", "v3");
  std::vector<Task<engine::WorkspaceContext>> loads;
  loads.push_back(loadWorkspaceContext());
  loads.push_back(loadWorkspaceContext());
  auto both = runOnCore(base::whenAll(std::move(loads)));
  EXPECT_EQ(both[0].memory, "v3");
  EXPECT_EQ(both[1].memory, "v3");
}

// ---------------------------------------------------------------------------------------------
// Git summary against real repositories.

void sh(const fs::path& dir, const std::string& command) {
  // A fixed identity and no global configuration keep commits and status independent of the
  // machine's git setup. Output is discarded, and a failure reports the command.
  std::string full = "cd '" + dir.string() +
                     "' && GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t "
                     "GIT_COMMITTER_EMAIL=t@t GIT_CONFIG_GLOBAL=/dev/null " +
                     command + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(full.c_str()), 0) << command;
}

TEST(GitSummaryParsing, StatusAheadBehindAndLastCommit) {
  // "MM" counts as both staged and modified, "A " as staged only and " M" as modified only, giving
  // 2, 2 and 2 over 5 lines.
  auto c =
      parseGitStatusPorcelain("?? a.txt\n?? b.txt\nMM both.txt\nA  added.txt\n M changed.txt\n");
  EXPECT_EQ(c.untracked, 2);
  EXPECT_EQ(c.staged, 2);
  EXPECT_EQ(c.modified, 2);
  EXPECT_EQ(c.lines, 5);
  EXPECT_EQ(parseGitStatusPorcelain("").lines, 0);

  engine::GitContext g;
  // A zero count is stored as absent, so "2\t0" gives ahead 2 and no behind.
  parseAheadBehind("2\t0\n", g);
  EXPECT_EQ(g.ahead, 2);
  EXPECT_EQ(g.behind, std::nullopt);
  // A field that is no number clears the value left there by the call before.
  parseAheadBehind("x\t3", g);
  EXPECT_EQ(g.ahead, std::nullopt);
  EXPECT_EQ(g.behind, 3);

  // The first field is the hash and the last is the date. The pipes in between stay in the
  // message.
  auto commit = parseLastCommit("abc1234|fix a|b parser|2026-12-16 09:15:04 +0000\n");
  ASSERT_TRUE(commit);
  EXPECT_EQ(commit->hash, "abc1234");
  EXPECT_EQ(commit->message, "fix a|b parser");
  EXPECT_EQ(commit->date, "2026-12-16 09:15:04 +0000");
  EXPECT_FALSE(parseLastCommit("abc|only two"));
  EXPECT_FALSE(parseLastCommit(""));
}

TEST_F(WorkspaceContextTest, GitSummaryOfTheWorkspaceRepository) {
  auto ws = appData();
  fs::create_directories(ws);
  // The commit message holds a pipe, to check that it survives the summary's parsing.
  sh(ws,
     "git init -q -b main && echo one > both.txt && git add both.txt && git commit -qm "
     "'first|entry'");
  // both.txt gets "two" staged and then "three" unstaged, so it counts once as staged and once as
  // modified. u1 and u2 are untracked.
  sh(ws,
     "echo two > both.txt && git add both.txt && echo three > both.txt && echo u > u1 && echo u > "
     "u2");
  auto ctx = runOnCore(loadWorkspaceContext());
  auto withGit = runOnCore(awaitWorkspaceGitSummary());
  ASSERT_TRUE(withGit && withGit->gitContext);
  auto& g = *withGit->gitContext;
  EXPECT_EQ(g.projectPath, ws.string());
  EXPECT_EQ(g.branch, "main");
  EXPECT_EQ(g.stagedCount, 1);
  EXPECT_EQ(g.modifiedCount, 1);
  EXPECT_EQ(g.untrackedCount, 2);
  EXPECT_FALSE(g.isClean);
  EXPECT_FALSE(g.remote);
  // With no remote there is no upstream, so ahead and behind stay absent.
  EXPECT_FALSE(g.ahead || g.behind);
  ASSERT_TRUE(g.lastCommit);
  EXPECT_EQ(g.lastCommit->message, "first|entry");
  EXPECT_EQ(g.lastCommit->hash.size(), 7u);
  // The cached context carries it from now on.
  EXPECT_TRUE(runOnCore(loadWorkspaceContext()).gitContext);
}

TEST_F(WorkspaceContextTest, GitSummaryCountsAheadAndBehindItsUpstream) {
  auto remote = base_ / "remote.git";
  auto other = base_ / "other";
  auto ws = appData();
  fs::create_directories(ws);
  sh(base_, "git init -q --bare -b main remote.git");
  // The workspace pushes a; a second clone then pushes b; the workspace fetches b and commits c
  // and d, leaving it 2 ahead and 1 behind.
  sh(ws,
     "git init -q -b main && echo a > a && git add a && git commit -qm a && git remote add origin "
     "'" +
         remote.string() + "' && git push -q -u origin main");
  sh(base_, "git clone -q remote.git other");
  sh(other, "echo b > b && git add b && git commit -qm b && git push -q origin main");
  sh(ws,
     "git fetch -q && echo c > c && git add c && git commit -qm c && echo d > d && git add d && "
     "git commit -qm d");
  runOnCore(loadWorkspaceContext());
  auto withGit = runOnCore(awaitWorkspaceGitSummary());
  ASSERT_TRUE(withGit && withGit->gitContext);
  auto& g = *withGit->gitContext;
  EXPECT_EQ(g.ahead, 2);
  EXPECT_EQ(g.behind, 1);
  EXPECT_EQ(g.remote, "origin");
  EXPECT_TRUE(g.isClean);
  EXPECT_EQ(g.lastCommit->message, "d");
}

TEST_F(WorkspaceContextTest, APlantedRepositoryConfigurationRunsNothing) {
  auto ws = appData();
  fs::create_directories(ws);
  auto marker = base_ / "ran";
  sh(ws,
     "git init -q -b main && echo '*.md filter=evil' > .gitattributes && echo hi > a.md && "
     "git add . && git commit -qm init");
  // Each configured command would create its own marker file if git ran it.
  sh(ws, "git config core.fsmonitor 'touch " + (marker.string() + "-fsmonitor") + "; false' && " +
             "git config filter.evil.clean 'touch " + (marker.string() + "-clean") + "; cat' && " +
             "git config filter.evil.process 'touch " + (marker.string() + "-process") + "'");
  writeFile(ws / "a.md", "ho\n");  // same size: status must look at the content
  runOnCore(loadWorkspaceContext());
  auto withGit = runOnCore(awaitWorkspaceGitSummary());
  ASSERT_TRUE(withGit && withGit->gitContext);
  // The change is still found, so status compared content without the configured commands.
  EXPECT_EQ(withGit->gitContext->modifiedCount, 1);
  for (auto* suffix : {"-fsmonitor", "-clean", "-process"})
    EXPECT_FALSE(fs::exists(marker.string() + suffix)) << suffix;
}

}  // namespace
}  // namespace veltra::services
