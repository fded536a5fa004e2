// The git tool against real repositories in temporary folders, with a local bare repository as
// `origin`.
#include "tools/git_tools.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/json.h"
#include "base/runtime.h"
#include "base/text.h"
#include "tools/file_test_support.h"
#include "tools/registry.h"

namespace veltra::tools {
namespace {

using base::runOnCore;

// Fixture giving each test its own temporary tree, a registry built for the Linux profile, and
// helpers that run a tool and check its result; SetUp moves HOME into that tree and TearDown puts
// back the value oldHome_ captured when the fixture was built.
class GitTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // Commits need an author; the machine's own configuration is not ours to rely on.
    setenv("GIT_AUTHOR_NAME", "Test", 1);
    setenv("GIT_AUTHOR_EMAIL", "test@example.com", 1);
    setenv("GIT_COMMITTER_NAME", "Test", 1);
    setenv("GIT_COMMITTER_EMAIL", "test@example.com", 1);
    // Skipping the system-wide git configuration, together with HOME below, keeps settings outside
    // the temporary tree from shaping branch names or output.
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    // With HOME in the temporary tree, git reads no user-level configuration from the real home
    // folder.
    setenv("HOME", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    // oldHome_ is read during member construction, before SetUp overwrites HOME, so this puts back
    // the value from before the test.
    if (oldHome_) setenv("HOME", oldHome_->c_str(), 1);
  }

  // Runs a shell script in `dir` (set-up only); fails the test when it fails.
  void sh(const std::string& dir, const std::string& script) {
    // The script runs in a subshell after a cd into the quoted folder, so a cd inside the script
    // stays local; all output is discarded, so only the exit status counts. Example: sh(work, "git
    // add b.txt") runs cd '<work>' && ( git add b.txt ) >/dev/null 2>&1.
    auto cmd = "cd '" + dir + "' && ( " + script + " ) >/dev/null 2>&1";
    // An ASSERT inside a void helper leaves only this helper on failure, and the failing script
    // text is printed.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << script;
  }
  // A bare `origin` and a clone of it with one pushed commit on main; returns the clone.
  std::string cloneWithOrigin() {
    // The clone of an empty bare repository gets main by an explicit checkout -b, and the push
    // with -u gives it origin/main as upstream; old.txt exists only so the status test can rename
    // it.
    sh(tmp_.path(),
       "git init -q --bare -b main origin.git && git clone -q origin.git work && cd work && "
       "git checkout -q -b main && echo one > a.txt && echo two > b.txt && echo old > old.txt && "
       "git add -A && git commit -qm first && git push -q -u origin main");
    return tmp_.path("work");
  }
  ToolResult run(const std::string& tool, Json args) {
    // A default ToolExecutionContext has no active project, which is why calls without cwd fail
    // with the "no active project" messages further down.
    return runOnCore(reg_.confirmAndExecuteTool(tool, std::move(args), ToolExecutionContext{}));
  }
  Json ok(const std::string& tool, Json args) {
    auto r = run(tool, std::move(args));
    // gtest evaluates the streamed message only on failure, so *r.error is dereferenced only when
    // an error is present.
    EXPECT_FALSE(r.error) << *r.error;
    return r.result;
  }
  std::string err(const std::string& tool, Json args) {
    auto r = run(tool, std::move(args));
    EXPECT_TRUE(r.error) << base::jsonStringify(r.result);
    // An empty string on success lets the caller's comparison fail plainly instead of throwing on
    // an empty optional.
    return r.error.value_or("");
  }

  test_support::TempTree tmp_;
  std::optional<std::string> oldHome_ =
      std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
  ToolRegistry reg_{platform::Profile::Linux};
};

TEST_F(GitTool, StatusReadsStagedModifiedRenamedSpacedAndUntrackedEntries) {
  auto work = cloneWithOrigin();
  // Sets up one case of each kind: a local commit (ahead 1), an unstaged change to a.txt, a staged
  // change to b.txt, a staged rename to a name with a space, and an untracked file with a space.
  sh(work,
     "echo three > c.txt && git add c.txt && git commit -qm second && "  // ahead by one
     "echo changed >> a.txt && echo staged >> b.txt && git add b.txt && "
     "git mv old.txt 'new name.txt' && echo n > 'my notes.txt'");
  // The action is given in upper case with a trailing space and still runs as "status", as the
  // echoed action shows.
  auto r = ok("git", {{"action", "STATUS "}, {"cwd", work}});
  EXPECT_EQ(r["action"], "status");
  EXPECT_EQ(r["branch"], "main");
  EXPECT_EQ(r["upstream"], "origin/main");
  EXPECT_EQ(r["ahead"], 1);
  EXPECT_EQ(r["behind"], 0);
  EXPECT_EQ(r["clean"], false);
  // A rename is listed once, under its new name, among the staged entries.
  EXPECT_EQ(r["staged"], Json::array({"b.txt", "new name.txt"}));
  EXPECT_EQ(r["modified"], Json::array({"a.txt"}));
  EXPECT_EQ(r["untracked"], Json::array({"my notes.txt"}));
  // With no conflicts the key is left out instead of holding an empty array.
  EXPECT_FALSE(r.contains("conflicts"));
  EXPECT_EQ(r["summary"],
            "On branch main tracking origin/main (+1 ahead) — 2 staged, 1 modified, 1 untracked");

  // The older form runs the same action.
  EXPECT_EQ(ok("git_status", {{"cwd", work}})["summary"], r["summary"]);
}

TEST_F(GitTool, StatusReportsConflictsAndBehind) {
  auto work = cloneWithOrigin();
  // Another clone pushes a change to a.txt; ours changes the same line.
  sh(tmp_.path(),
     "git clone -q origin.git other && cd other && echo theirs > a.txt && git commit -qam theirs "
     "&& git push -q");
  // The fetch updates origin/main, so the branches have diverged by one commit each while the
  // working tree still counts as clean.
  sh(work, "echo ours > a.txt && git commit -qam ours && git fetch -q");
  auto before = ok("git", {{"action", "status"}, {"cwd", work}});
  EXPECT_EQ(before["ahead"], 1);
  EXPECT_EQ(before["behind"], 1);
  EXPECT_EQ(before["clean"], true);
  // The merge exits non-zero on a conflict, and without || true the sh helper would fail the test.
  sh(work, "git merge -q origin/main || true");
  auto r = ok("git", {{"action", "status"}, {"cwd", work}});
  EXPECT_EQ(r["conflicts"], Json::array({"a.txt"}));
  // The conflict count is appended to the summary, with "conflicts" plural even for one.
  EXPECT_TRUE(base::endsWith(r["summary"].get<std::string>(), ", 1 conflicts")) << r["summary"];
}

TEST_F(GitTool, ActionsAndFoldersThatCannotWork) {
  sh(tmp_.path(), "mkdir plain");
  EXPECT_EQ(err("git", {{"action", "status"}, {"cwd", tmp_.path("plain")}}),
            "Not a Git repository: " + tmp_.path("plain") + "\n\nTo initialize: git init");
  // The action name is rejected with the full list of valid actions, here in a folder that is no
  // repository.
  EXPECT_EQ(err("git", {{"action", "stash"}, {"cwd", tmp_.path("plain")}}),
            "Unknown action: \"stash\". Valid actions: status, log, diff, branch, info, add, "
            "commit, push, pull");
  // Without cwd, status and log fail with different wording: only status adds the hint to pass
  // cwd.
  EXPECT_EQ(err("git", {{"action", "status"}}),
            "No project path specified and no active project. Provide a cwd parameter.");
  EXPECT_EQ(err("git", {{"action", "log"}}), "No project path specified and no active project.");
  // A folder that does not exist surfaces as a failed git run, with git's text after the prefix.
  EXPECT_TRUE(base::startsWith(err("git", {{"action", "log"}, {"cwd", tmp_.path("missing")}}),
                               "Git command failed: "));
}

TEST_F(GitTool, RepositoryWithoutCommits) {
  // The branch is named trunk so the reported branch must come from git and not from a default.
  sh(tmp_.path(), "git init -q -b trunk fresh && echo x > fresh/x.txt");
  auto r = ok("git", {{"action", "status"}, {"cwd", tmp_.path("fresh")}});
  EXPECT_EQ(r["branch"], "trunk");
  EXPECT_EQ(r["untracked"], Json::array({"x.txt"}));
  // With no upstream the summary leaves out the tracking part.
  EXPECT_EQ(r["summary"], "On branch trunk — 0 staged, 0 modified, 1 untracked");
  // git's own explanation is passed on.
  EXPECT_NE(err("git", {{"action", "log"}, {"cwd", tmp_.path("fresh")}})
                .find("does not have any commits"),
            std::string::npos);
  auto info = ok("git", {{"action", "info"}, {"cwd", tmp_.path("fresh")}});
  EXPECT_EQ(info["totalCommits"], 0);
  // With no commits, info reports a count of zero and a null lastCommit instead of failing.
  EXPECT_TRUE(info["lastCommit"].is_null());
  // The first commit reports its hash too ("[trunk (root-commit) abc1234]").
  sh(tmp_.path("fresh"), "git add -A");
  auto c = ok("git", {{"action", "commit"}, {"cwd", tmp_.path("fresh")}, {"message", "start"}});
  EXPECT_EQ(c["committed"], true);
  EXPECT_TRUE(c["hash"].is_string());
  EXPECT_EQ(c["summary"], "Committed (" + c["hash"].get<std::string>() + "): start");
  // x.txt holds one line, so the root commit reports one file and one insertion.
  EXPECT_EQ(c["filesChanged"], 1);
  EXPECT_EQ(c["insertions"], 1);
}

TEST_F(GitTool, LogCountsAndForms) {
  auto work = cloneWithOrigin();
  // Together with the first commit this makes 55 commits, more than the largest count a log
  // returns.
  sh(work, "for i in $(seq 1 54); do git commit -q --allow-empty -m \"c$i\"; done");
  struct Case {
    Json count;
    std::size_t shown;
  } cases[] = {{500, 50}, {0, 10}, {nullptr, 10}, {3, 3}};
  for (auto& c : cases) {
    Json args = {{"action", "log"}, {"cwd", work}};
    if (!c.count.is_null()) args["count"] = c.count;
    auto r = ok("git", args);
    EXPECT_EQ(r["commits"].size(), c.shown) << c.count;
    EXPECT_EQ(r["count"], c.shown);
  }
  auto full = ok("git", {{"action", "log"}, {"cwd", work}, {"count", 1}});
  auto& top = full["commits"][0];
  EXPECT_EQ(top["message"], "c54");
  EXPECT_EQ(top["author"], "Test");
  EXPECT_EQ(top["email"], "test@example.com");
  // hash is the full 40-character id, and shortHash must be a prefix of it.
  EXPECT_EQ(top["hash"].get<std::string>().size(), 40u);
  EXPECT_TRUE(
      base::startsWith(top["hash"].get<std::string>(), top["shortHash"].get<std::string>()));

  auto one = ok("git_log", {{"cwd", work}, {"oneline", true}, {"count", 2}});
  // The one-line form carries no count field, and each commit has only two fields.
  EXPECT_FALSE(one.contains("count"));
  EXPECT_EQ(one["commits"][1]["message"], "c53");
  EXPECT_EQ(one["commits"][1].size(), 2u);

  // The 54 empty commits touch no file, so filtering on a.txt leaves only the first commit.
  auto byFile = ok("git", {{"action", "log"}, {"cwd", work}, {"file", "a.txt"}});
  EXPECT_EQ(byFile["count"], 1);
  EXPECT_EQ(byFile["commits"][0]["message"], "first");
}

TEST_F(GitTool, DiffFormsAndTruncation) {
  auto work = cloneWithOrigin();
  // A clean tree gives exactly these three fields: an empty diff and the summary.
  EXPECT_EQ(ok("git", {{"action", "diff"}, {"cwd", work}}),
            Json({{"action", "diff"}, {"diff", ""}, {"summary", "No changes detected"}}));
  // a.txt becomes one 100000-character line, so the full diff goes past the 30000-character cap;
  // b.txt adds a second changed file.
  sh(work, "head -c 100000 /dev/zero | tr '\\0' 'x' > a.txt && echo more >> b.txt");
  auto big = ok("git", {{"action", "diff"}, {"cwd", work}});
  // The diff is cut to exactly 30000 characters and the note says so, while changedFiles still
  // counts both files.
  EXPECT_EQ(big["diff"].get<std::string>().size(), 30000u);
  EXPECT_EQ(big["note"], "Diff truncated at 30000 chars. Use file param to narrow.");
  EXPECT_EQ(big["changedFiles"], 2);
  // The stat and name-only forms are short enough to stay under the cap, so no note appears, and
  // both still report two files.
  for (auto [key, value] : {std::pair{"stat", true}, std::pair{"name_only", true}}) {
    auto r = ok("git", {{"action", "diff"}, {"cwd", work}, {key, value}});
    EXPECT_EQ(r["changedFiles"], 2) << key;
    EXPECT_FALSE(r.contains("note"));
  }
  auto names = ok("git", {{"action", "diff"}, {"cwd", work}, {"name_only", true}});
  // Names are joined by newlines with no trailing newline.
  EXPECT_EQ(names["diff"], "a.txt\nb.txt");
  sh(work, "git add b.txt");
  // After b.txt is staged, the staged diff lists only b.txt; a.txt stays an unstaged change.
  auto staged = ok("git_diff", {{"cwd", work}, {"staged", true}, {"name_only", true}});
  EXPECT_EQ(staged["diff"], "b.txt");
  auto againstRef =
      ok("git", {{"action", "diff"}, {"cwd", work}, {"ref", "HEAD"}, {"file", "b.txt"}});
  EXPECT_EQ(againstRef["changedFiles"], 1);
}

TEST_F(GitTool, AddCommitPushPull) {
  auto work = cloneWithOrigin();
  // Nothing staged: a success that says so.
  auto none = ok("git", {{"action", "commit"}, {"cwd", work}, {"message", "nothing"}});
  EXPECT_EQ(none["committed"], false);
  EXPECT_EQ(none["summary"],
            "Nothing to commit — working tree clean. Stage files first with git "
            "{\"action\":\"add\"}");
  EXPECT_EQ(err("git", {{"action", "commit"}, {"cwd", work}}),
            "Commit message is required. Use: git {\"action\":\"commit\",\"message\":\"your "
            "message\"}");

  sh(work, "echo x >> a.txt && echo y > 'new file.txt' && echo z > other.txt");
  auto one = ok("git", {{"action", "add"}, {"cwd", work}, {"files", "new file.txt"}});
  EXPECT_EQ(one["staged"], 1);
  // Each staged entry is kept as git's short status line, with a name containing a space in
  // quotes.
  EXPECT_EQ(one["files"], Json::array({"A  \"new file.txt\""}));
  auto all = ok("git", {{"action", "add"}, {"cwd", work}, {"files", "."}});
  // The count covers every staged entry, including the file staged by the previous call.
  EXPECT_EQ(all["staged"], 3);
  EXPECT_EQ(all["summary"], "Staged 3 file(s)");

  auto c = ok("git", {{"action", "commit"}, {"cwd", work}, {"message", "three files"}});
  EXPECT_EQ(c["committed"], true);
  EXPECT_EQ(c["filesChanged"], 3);
  EXPECT_EQ(c["insertions"], 3);

  // A new branch has no upstream: pushed with -u.
  ok("git", {{"action", "branch"}, {"cwd", work}, {"create", "feature"}});
  sh(work, "echo f > f.txt && git add f.txt && git commit -qm feature");
  // With no remote or branch given, the push uses origin and the current branch, and sets the
  // upstream because feature has none.
  auto p = ok("git", {{"action", "push"}, {"cwd", work}});
  EXPECT_EQ(p["branch"], "feature");
  EXPECT_EQ(p["remote"], "origin");
  EXPECT_EQ(p["setUpstream"], true);
  EXPECT_EQ(p["newBranch"], true);
  EXPECT_EQ(p["upToDate"], false);
  EXPECT_EQ(p["summary"], "Pushed feature to origin (upstream set)");
  auto again = ok("git", {{"action", "push"}, {"cwd", work}});
  EXPECT_EQ(again["setUpstream"], false);
  EXPECT_EQ(again["upToDate"], true);
  // A second push with nothing new reports upToDate and names the remote branch.
  EXPECT_EQ(again["summary"], "Already up-to-date on origin/feature");
  // An ordinary push reports the range.
  sh(work, "echo g >> f.txt && git commit -qam more");
  auto ranged = ok("git", {{"action", "push"}, {"cwd", work}});
  EXPECT_TRUE(ranged["fromHash"].is_string());
  // A push to a branch that already exists reports the old and new hashes as a range.
  EXPECT_EQ(ranged["summary"], "Pushed feature to origin (" +
                                   ranged["fromHash"].get<std::string>() + ".." +
                                   ranged["toHash"].get<std::string>() + ")");

  auto pulled = ok("git", {{"action", "pull"}, {"cwd", work}, {"branch", "feature"}});
  EXPECT_EQ(pulled["upToDate"], true);
  EXPECT_EQ(pulled["summary"], "Already up to date");
  // Changes from another clone arrive.
  sh(tmp_.path(),
     "git clone -q -b feature origin.git other && cd other && echo h > h.txt && "
     "git add h.txt && git commit -qm h && git push -q");
  // The new commit from the other clone arrives, touching one file, h.txt.
  auto fresh = ok("git", {{"action", "pull"}, {"cwd", work}, {"branch", "feature"}});
  EXPECT_EQ(fresh["upToDate"], false);
  EXPECT_EQ(fresh["filesChanged"], 1);
  EXPECT_EQ(fresh["summary"], "Pulled from origin/feature");
}

TEST_F(GitTool, BranchesAndInfo) {
  auto work = cloneWithOrigin();
  // The tag is what info later lists under recentTags.
  sh(work, "git tag v1");
  EXPECT_EQ(ok("git", {{"action", "branch"}, {"cwd", work}, {"create", "topic"}})["message"],
            "Created and switched to branch 'topic'");
  EXPECT_EQ(ok("git", {{"action", "branch"}, {"cwd", work}, {"checkout", "main"}})["operation"],
            "switched");
  // Only local branches are listed by default, and the current branch comes first here with its
  // upstream.
  auto list = ok("git_branch", {{"cwd", work}});
  EXPECT_EQ(list["operation"], "list");
  EXPECT_EQ(list["current"], "main");
  EXPECT_EQ(list["count"], 2);
  EXPECT_EQ(list["branches"][0]["name"], "main");
  EXPECT_EQ(list["branches"][0]["upstream"], "origin/main");
  EXPECT_EQ(list["branches"][0]["current"], true);
  auto all = ok("git", {{"action", "branch"}, {"cwd", work}, {"all", true}});
  EXPECT_EQ(all["count"], all["branches"].size());
  // With all set, remote-tracking branches are included, and origin/main comes last.
  EXPECT_EQ(all["branches"].back()["name"], "origin/main");
  EXPECT_EQ(ok("git", {{"action", "branch"}, {"cwd", work}, {"delete", "topic"}})["message"],
            "Deleted branch 'topic'");
  // A file of the same name is never what "checkout" means.
  EXPECT_FALSE(run("git", {{"action", "branch"}, {"cwd", work}, {"checkout", "a.txt"}}).error ==
               std::nullopt);

  auto info = ok("git_info", {{"cwd", work}});
  EXPECT_EQ(info["branch"], "main");
  EXPECT_EQ(info["primaryRemote"], "origin");
  // Remotes map each name to its URL, here the path of the bare repository.
  EXPECT_EQ(info["remotes"]["origin"], tmp_.path("origin.git"));
  EXPECT_EQ(info["totalCommits"], 1);
  EXPECT_EQ(info["lastCommit"]["message"], "first");
  // lastCommit carries a short hash, seven characters here, unlike the 40-character hash in log.
  EXPECT_EQ(info["lastCommit"]["hash"].get<std::string>().size(), 7u);
  EXPECT_EQ(info["recentTags"], Json::array({"v1"}));
}

TEST_F(GitTool, NamesThatLookLikeOptionsAreRefusedWithNothingRun) {
  auto work = cloneWithOrigin();
  // The marker file appears only if a name was taken as an option that runs a command or writes a
  // file.
  auto marker = tmp_.path("ran");
  // Each attempt puts a value starting with "-" into a different name field: remote, branch, ref,
  // file, create, checkout, delete and files.
  Json attempts[] = {
      {{"action", "push"}, {"remote", "--receive-pack=touch " + marker}},
      {{"action", "pull"}, {"remote", "--upload-pack=touch " + marker}},
      {{"action", "push"}, {"branch", "--exec=touch " + marker}},
      {{"action", "diff"}, {"ref", "--output=" + marker}},
      {{"action", "log"}, {"file", "--output=" + marker}},
      {{"action", "branch"}, {"create", "-f"}},
      {{"action", "branch"}, {"checkout", "--orphan=x"}},
      {{"action", "branch"}, {"delete", "-D"}},
      {{"action", "add"}, {"files", "--chmod=+x"}},
  };
  for (auto& a : attempts) {
    a["cwd"] = work;
    auto e = err("git", a);
    EXPECT_NE(e.find("names starting with \"-\" are not accepted"), std::string::npos)
        << base::jsonStringify(a) << ": " << e;
  }
  // The missing marker shows that no attempt reached git as an option.
  EXPECT_FALSE(std::filesystem::exists(marker));
  auto st = ok("git", {{"action", "status"}, {"cwd", work}});
  EXPECT_EQ(st["clean"], true);
  // The repository is untouched: the tree is still clean and only main exists.
  EXPECT_EQ(ok("git", {{"action", "branch"}, {"cwd", work}})["count"], 1);
}

TEST(GitParsing, PorcelainV2ByFields) {
  // Traced: ".M" adds to modified only; the "2 R." rename adds its new name to staged and drops
  // the tab-separated old name; "AM" adds to both lists after unquoting \t; the "u" line goes to
  // conflicts; the quoted untracked name is unquoted; "+2 -3" gives ahead 2 and behind 3.
  auto e = parsePorcelainV2(
      "# branch.oid abc\n# branch.head main\n# branch.upstream origin/main\n# branch.ab +2 -3\n"
      "1 .M N... 100644 100644 100644 1 1 a file.txt\n"
      "2 R. N... 100644 100644 100644 1 1 R100 new name.txt\told name.txt\n"
      "1 AM N... 000000 100644 100644 0 1 \"tab\\there.txt\"\n"
      "u UU N... 100644 100644 100644 100644 1 2 3 both changed.txt\n"
      "? \"caf\\303\\251.txt\"\n");
  EXPECT_EQ(e.head, "main");
  EXPECT_EQ(e.upstream, "origin/main");
  EXPECT_EQ(e.ahead, 2);
  EXPECT_EQ(e.behind, 3);
  EXPECT_EQ(e.staged, (std::vector<std::string>{"new name.txt", "tab\there.txt"}));
  EXPECT_EQ(e.modified, (std::vector<std::string>{"a file.txt", "tab\there.txt"}));
  EXPECT_EQ(e.conflicts, (std::vector<std::string>{"both changed.txt"}));
  EXPECT_EQ(e.untracked, (std::vector<std::string>{"café.txt"}));
}

}  // namespace
}  // namespace veltra::tools
