/*
 * Implements the git tool: each action builds a git argument list, runs git as a child process
 * through runGit and turns the captured text into a JSON result. runGitAction normalizes and
 * checks the action and cwd, then dispatches to one action coroutine; status and info start
 * several git runs at once and join them with whenAll. Names git could read as options are
 * rejected up front, and "--" or "--end-of-options" separate user values from flags.
 * parsePorcelainV2 and unquoteGitPath decode status output, and gitTools declares the combined
 * tool plus single-action aliases that share the same dispatcher.
 */
#include "tools/git_tools.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/regex.h"
#include "base/text.h"
#include "platform/process.h"

namespace veltra::tools {

using base::Json;
using base::Regex;
using base::Task;

namespace {

// Output kept per stream of one git run (a huge diff is cut to 30,000 characters anyway).
constexpr std::size_t kGitMaxCapture = 8u << 20;
// Diff text is cut to this many UTF-16 code units, matching the note text returned with it.
constexpr std::size_t kDiffLimit = 30000;
// Pull output kept in the result, in UTF-16 code units.
constexpr std::size_t kPullOutputLimit = 2000;
// Caps the untracked list in status and the file list in add.
constexpr std::size_t kListLimit = 20;

// Shown after an unknown action; must match the `valid` list in runGitAction.
const char* const kValidActions = "status, log, diff, branch, info, add, commit, push, pull";

// One finished git run; runGit fills code with 1 and a message in stderrText when git could not
// run or was stopped.
struct GitRun {
  std::string rawStdout;  // as printed (status columns may start with a blank)
  // stdoutText and stderrText are trimmed; only rawStdout keeps leading blanks.
  std::string stdoutText;
  std::string stderrText;
  int code = 0;
};

// Runs git with `args` in `cwd` to completion. Never throws: a spawn failure or a stop gives code
// 1 and "Git command failed: {message}".
Task<GitRun> runGit(std::string cwd, std::vector<std::string> args, base::SignalPtr signal) {
  platform::SpawnOptions spawn;
  // Fixed options: no pager, unquoted non-ASCII paths, no color codes in the text that is parsed.
  spawn.argv = {"git", "--no-pager", "-c", "core.quotepath=false", "-c", "color.ui=false"};
  spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
  spawn.cwd = cwd;
  // English messages (the results are read from them), no prompts, no editor for merges.
  spawn.env = {{"GIT_TERMINAL_PROMPT", "0"},
               {"GIT_MERGE_AUTOEDIT", "no"},
               {"LC_ALL", "C.UTF-8"},
               {"LANGUAGE", "C"}};
  platform::RunOptions opts;
  opts.signal = std::move(signal);
  // Bounds memory per stream even for a huge diff.
  opts.maxCapturedBytes = kGitMaxCapture;
  auto r = co_await platform::runToCompletion(std::move(spawn), std::move(opts));
  GitRun out;
  if (r.outcome == platform::RunOutcome::SpawnFailed) {
    out.code = 1;
    out.stderrText = "Git command failed: " + r.exit.spawnError;
    co_return out;
  }
  if (r.outcome != platform::RunOutcome::Exited) {
    out.code = 1;
    out.stderrText = "Git command failed: git was stopped";
    co_return out;
  }
  out.rawStdout = r.stdoutText;
  out.stdoutText = base::jsTrim(r.stdoutText);
  out.stderrText = base::jsTrim(r.stderrText);
  // The exit code when there is one; a death by signal counts as 1, and no code and no signal as
  // 0.
  out.code = r.exit.code.value_or(r.exit.signal ? 1 : 0);
  co_return out;
}

// Splits on '\n' and drops one trailing '\r' per line; a final newline adds no empty line:
// "a\n\nb\n" gives "a", "", "b".
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    auto line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    pos = end + 1;
  }
  return out;
}

// Like splitLines but drops lines that are blank after trimming.
std::vector<std::string> nonEmptyLines(const std::string& text) {
  std::vector<std::string> out;
  for (auto& l : splitLines(text))
    if (!base::isBlank(l)) out.push_back(l);
  return out;
}

// Trims, then parses leading decimal digits; no digits leave 0, and text after the digits is
// ignored ("12 files" gives 12).
int toInt(std::string_view s) {
  int v = 0;
  auto t = base::jsTrim(s);
  std::from_chars(t.data(), t.data() + t.size(), v);
  return v;
}

// A missing or non-string argument becomes the empty string, which callers treat as "not given".
std::string gitArg(const Json& args, const char* key) {
  auto v = base::getString(args, key);
  return v ? *v : std::string();
}
// Missing or non-boolean means false.
bool gitFlag(const Json& args, const char* key) {
  return base::getBool(args, key).value_or(false);
}

// Copies at most `limit` entries; the default npos keeps all of them.
Json stringList(const std::vector<std::string>& v, std::size_t limit = std::string::npos) {
  Json a = Json::array();
  for (std::size_t i = 0; i < v.size() && i < limit; ++i) a.push_back(v[i]);
  return a;
}

// The error of a failed run: stderr, else stdout, else `fallback`.
std::string failureText(const GitRun& r, const std::string& fallback) {
  if (!r.stderrText.empty()) return r.stderrText;
  if (!r.stdoutText.empty()) return r.stdoutText;
  return fallback;
}

// Both streams trimmed together; push, pull and commit search this text for git's messages, which
// may land on either stream.
std::string combined(const GitRun& r) {
  return base::jsTrim(r.stdoutText + "\n" + r.stderrText);
}

// A name git could read as an option.
std::optional<std::string> optionLike(const Json& args, std::initializer_list<const char*> keys) {
  // Checks keys in order and reports only the first value starting with "-".
  for (auto* k : keys) {
    auto v = base::getString(args, k);
    if (v && base::startsWith(*v, "-"))
      return "Invalid " + std::string(k) + " \"" + *v +
             "\": names starting with \"-\" are not accepted (git would read them as options).";
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Actions.

Task<ToolResult> gitStatus(std::string name, std::string cwd, base::SignalPtr signal) {
  // Both runs are created before the join; whenAll returns results in push order, so runs[0] is
  // status and runs[1] is HEAD.
  auto statusTask = runGit(cwd, {"status", "--porcelain=v2", "--branch"}, signal);
  auto headTask = runGit(cwd, {"rev-parse", "--abbrev-ref", "HEAD"}, signal);
  std::vector<Task<GitRun>> tasks;
  tasks.push_back(std::move(statusTask));
  tasks.push_back(std::move(headTask));
  auto runs = co_await base::whenAll(std::move(tasks));
  auto& status = runs[0];
  auto& head = runs[1];
  if (status.code != 0) {
    auto err = failureText(status, "Failed to get git status");
    // Git's message is matched case-insensitively to give a setup hint instead of the raw error.
    if (base::contains(base::asciiLower(err), "not a git repository"))
      co_return createErrorResult(name,
                                  "Not a Git repository: " + cwd + "\n\nTo initialize: git init");
    co_return createErrorResult(name, err);
  }
  auto e = parsePorcelainV2(status.stdoutText);
  // A repository without commits has no HEAD to resolve; its branch is still known from status.
  std::string branch = head.code == 0 && !head.stdoutText.empty() ? head.stdoutText : "";
  // rev-parse fails without commits; porcelain's branch.head then names the branch unless it is
  // "(detached)".
  if (branch.empty() && !e.head.empty() && e.head != "(detached)") branch = e.head;
  if (branch.empty()) branch = "unknown";

  Json r = Json::object();
  r["action"] = "status";
  r["branch"] = branch;
  if (!e.upstream.empty()) r["upstream"] = e.upstream;
  r["ahead"] = e.ahead;
  r["behind"] = e.behind;
  // Clean means all four lists are empty; untracked files count against it.
  bool clean = e.staged.empty() && e.modified.empty() && e.untracked.empty() && e.conflicts.empty();
  r["clean"] = clean;
  if (!e.staged.empty()) r["staged"] = stringList(e.staged);
  if (!e.modified.empty()) r["modified"] = stringList(e.modified);
  // Only untracked files are capped at 20; the summary still reports their full count.
  if (!e.untracked.empty()) r["untracked"] = stringList(e.untracked, kListLimit);
  if (!e.conflicts.empty()) r["conflicts"] = stringList(e.conflicts);
  std::string summary = "On branch " + branch;
  if (!e.upstream.empty()) summary += " tracking " + e.upstream;
  if (e.ahead > 0) summary += " (+" + std::to_string(e.ahead) + " ahead)";
  if (e.behind > 0) summary += " (-" + std::to_string(e.behind) + " behind)";
  summary += " — " + std::to_string(e.staged.size()) + " staged, " +
             std::to_string(e.modified.size()) + " modified, " +
             std::to_string(e.untracked.size()) + " untracked";
  if (!e.conflicts.empty()) summary += ", " + std::to_string(e.conflicts.size()) + " conflicts";
  r["summary"] = summary;
  co_return createSuccessResult(name, std::move(r));
}

Task<ToolResult> gitLog(std::string name, std::string cwd, Json args, base::SignalPtr signal) {
  if (auto bad = optionLike(args, {"file"})) co_return createErrorResult(name, *bad);
  // Default 10; a count below 1 or missing keeps it, otherwise it is floored and capped at 50: 7.9
  // gives 7, 120 gives 50.
  int count = 10;
  if (auto c = base::getNumber(args, "count"); c && *c >= 1)
    count = static_cast<int>(std::min(50.0, std::floor(*c)));
  bool oneline = gitFlag(args, "oneline");
  std::vector<std::string> argv = {"log", "-" + std::to_string(count)};
  if (oneline)
    argv.push_back("--oneline");
  else
    argv.push_back("--format=%H%n%h%n%an%n%ae%n%ai%n%s%n---COMMIT_END---");
  argv.push_back("--no-decorate");
  if (auto a = gitArg(args, "author"); !a.empty()) argv.push_back("--author=" + a);
  if (auto s = gitArg(args, "since"); !s.empty()) argv.push_back("--since=" + s);
  if (auto f = gitArg(args, "file"); !f.empty()) {
    // "--" makes git read the file filter as a path, never as a revision.
    argv.push_back("--");
    argv.push_back(f);
  }
  auto run = co_await runGit(cwd, argv, signal);
  if (run.code != 0) co_return createErrorResult(name, failureText(run, "Failed to get git log"));
  Json commits = Json::array();
  if (oneline) {
    for (auto& line : nonEmptyLines(run.stdoutText)) {
      // "--oneline" prints "hash subject"; a line with no blank gets an empty message.
      auto sp = line.find(' ');
      Json c = Json::object();
      c["hash"] = line.substr(0, sp);
      c["message"] = sp == std::string::npos ? "" : line.substr(sp + 1);
      commits.push_back(c);
    }
    co_return createSuccessResult(name, Json{{"action", "log"}, {"commits", commits}});
  }
  std::size_t pos = 0;
  const std::string marker = "---COMMIT_END---";
  // Cuts stdout at each marker; the remnant after the last marker trims to an empty chunk and is
  // dropped by the six-line check. When no marker remains, pos passes the end and the loop stops.
  while (pos < run.stdoutText.size()) {
    auto end = run.stdoutText.find(marker, pos);
    if (end == std::string::npos) end = run.stdoutText.size();
    auto lines = splitLines(base::jsTrim(run.stdoutText.substr(pos, end - pos)));
    pos = end + marker.size();
    if (lines.size() < 6) continue;
    Json c = Json::object();
    c["hash"] = lines[0];
    c["shortHash"] = lines[1];
    c["author"] = lines[2];
    c["email"] = lines[3];
    c["date"] = lines[4];
    c["message"] = lines[5];
    commits.push_back(c);
  }
  Json r = Json::object();
  r["action"] = "log";
  r["count"] = commits.size();
  r["commits"] = commits;
  co_return createSuccessResult(name, std::move(r));
}

Task<ToolResult> gitDiff(std::string name, std::string cwd, Json args, base::SignalPtr signal) {
  // ref and file must not start with "-"; each also goes after a separator below.
  if (auto bad = optionLike(args, {"ref", "file"})) co_return createErrorResult(name, *bad);
  bool stat = gitFlag(args, "stat"), nameOnly = gitFlag(args, "name_only");
  std::vector<std::string> argv = {"diff", "--no-ext-diff"};
  if (gitFlag(args, "staged")) argv.push_back("--cached");
  if (stat) argv.push_back("--stat");
  if (nameOnly) argv.push_back("--name-only");
  if (auto ref = gitArg(args, "ref"); !ref.empty()) {
    // Keeps git from reading the ref as an option; the file still comes after "--".
    argv.push_back("--end-of-options");
    argv.push_back(ref);
  }
  if (auto f = gitArg(args, "file"); !f.empty()) {
    argv.push_back("--");
    argv.push_back(f);
  }
  auto run = co_await runGit(cwd, argv, signal);
  if (run.code != 0) co_return createErrorResult(name, failureText(run, "Failed to get git diff"));
  // An empty diff is a success with a fixed summary, not an error.
  if (run.stdoutText.empty())
    co_return createSuccessResult(
        name, Json{{"action", "diff"}, {"diff", ""}, {"summary", "No changes detected"}});
  // Files changed: one per "diff --git" header, one per line of a name list, one per "|" line of
  // a diffstat (its last line is the total).
  int changed = 0;
  for (auto& line : splitLines(run.stdoutText)) {
    // With both stat and name_only set, the stat rule wins: " a.c | 3 ++-" counts, the "2 files
    // changed" total does not.
    if (nameOnly && !stat) {
      if (!base::isBlank(line)) ++changed;
    } else if (stat) {
      if (base::contains(line, " | ")) ++changed;
    } else if (base::startsWith(line, "diff --git")) {
      ++changed;
    }
  }
  Json r = Json::object();
  r["action"] = "diff";
  r["changedFiles"] = changed;
  // Length is measured in UTF-16 code units, so the cut point matches the 30000 stated in the
  // note.
  if (base::utf16Length(run.stdoutText) > kDiffLimit) {
    r["diff"] = base::utf16Prefix(run.stdoutText, kDiffLimit);
    r["note"] = "Diff truncated at 30000 chars. Use file param to narrow.";
  } else {
    r["diff"] = run.stdoutText;
  }
  co_return createSuccessResult(name, std::move(r));
}

// Shared by create, checkout and delete: one git run, then either git's error text or a fixed
// success record.
Task<ToolResult> branchOperation(std::string name, std::string cwd, std::vector<std::string> argv,
                                 std::string op, std::string branch, std::string message,
                                 base::SignalPtr signal) {
  auto run = co_await runGit(cwd, argv, signal);
  if (run.code != 0) co_return createErrorResult(name, failureText(run, "Git command failed"));
  co_return createSuccessResult(
      name,
      Json{{"action", "branch"}, {"operation", op}, {"branch", branch}, {"message", message}});
}

Task<ToolResult> gitBranch(std::string name, std::string cwd, Json args, base::SignalPtr signal) {
  // Checked before any branch operation runs; create wins over checkout, which wins over delete
  // when several are given.
  if (auto bad = optionLike(args, {"create", "checkout", "delete"}))
    co_return createErrorResult(name, *bad);
  if (auto n = gitArg(args, "create"); !n.empty())
    co_return co_await branchOperation(name, cwd, {"checkout", "-b", n}, "created", n,
                                       "Created and switched to branch '" + n + "'", signal);
  // checkout knows no --end-of-options: the name cannot start with "-" (checked above), and "--"
  // after it keeps a file of that name from being restored instead of a branch switched to.
  if (auto n = gitArg(args, "checkout"); !n.empty())
    co_return co_await branchOperation(name, cwd, {"checkout", n, "--"}, "switched", n,
                                       "Switched to branch '" + n + "'", signal);
  // "-d" refuses to delete a branch that is not merged; git's message is then returned as the
  // error.
  if (auto n = gitArg(args, "delete"); !n.empty())
    co_return co_await branchOperation(name, cwd, {"branch", "-d", "--end-of-options", n},
                                       "deleted", n, "Deleted branch '" + n + "'", signal);
  std::vector<std::string> argv = {"branch"};
  if (gitFlag(args, "all")) argv.push_back("-a");
  // Fields split on "|": short name, short hash, short upstream, and "*" for the checked-out
  // branch.
  argv.push_back("--format=%(refname:short)|%(objectname:short)|%(upstream:short)|%(HEAD)");
  auto run = co_await runGit(cwd, argv, signal);
  if (run.code != 0) co_return createErrorResult(name, failureText(run, "Git command failed"));
  Json branches = Json::array();
  std::string current;
  for (auto& line : nonEmptyLines(run.stdoutText)) {
    std::vector<std::string> f;
    std::size_t pos = 0;
    while (true) {
      auto bar = line.find('|', pos);
      f.push_back(line.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos));
      if (bar == std::string::npos) break;
      pos = bar + 1;
    }
    // Pads to at least four fields so f[1] and f[2] exist on short lines; the last field is read
    // as the HEAD marker.
    f.resize(std::max<std::size_t>(f.size(), 4));
    bool isCurrent = base::jsTrim(f.back()) == "*";
    if (isCurrent) current = f[0];
    branches.push_back(
        Json{{"name", f[0]}, {"hash", f[1]}, {"upstream", f[2]}, {"current", isCurrent}});
  }
  Json r = Json::object();
  r["action"] = "branch";
  r["operation"] = "list";
  r["current"] = current;
  r["count"] = branches.size();
  r["branches"] = branches;
  co_return createSuccessResult(name, std::move(r));
}

Task<ToolResult> gitInfo(std::string name, std::string cwd, base::SignalPtr signal) {
  std::vector<Task<GitRun>> tasks;
  // Five independent runs at once; results keep this order: 0 HEAD, 1 remotes, 2 tags, 3 last
  // commit, 4 commit count.
  tasks.push_back(runGit(cwd, {"rev-parse", "--abbrev-ref", "HEAD"}, signal));
  tasks.push_back(runGit(cwd, {"remote", "-v"}, signal));
  tasks.push_back(runGit(cwd, {"tag", "--sort=-creatordate", "-l"}, signal));
  tasks.push_back(runGit(cwd, {"log", "-1", "--format=%H%n%h%n%an%n%ai%n%s"}, signal));
  tasks.push_back(runGit(cwd, {"rev-list", "--count", "HEAD"}, signal));
  auto runs = co_await base::whenAll(std::move(tasks));
  auto& head = runs[0];
  // Outside a repository every run fails; say so instead of answering an empty record.
  if (head.code != 0 && runs[1].code != 0) {
    auto err = failureText(head, "Failed to get repository info");
    if (base::contains(base::asciiLower(err), "not a git repository"))
      co_return createErrorResult(name,
                                  "Not a Git repository: " + cwd + "\n\nTo initialize: git init");
    if (runs[1].code != 0) co_return createErrorResult(name, err);
  }
  Json r = Json::object();
  r["action"] = "info";
  // On a detached HEAD rev-parse prints "HEAD", which is reported as the branch.
  r["branch"] = head.code == 0 && !head.stdoutText.empty() ? head.stdoutText : "unknown";
  Json remotes = Json::object();
  // "remote -v" prints each remote twice; matching only "(fetch)" lines records each once, with
  // its fetch URL.
  static const Regex remoteLine(R"(^(\S+)\s+(\S+)\s+\(fetch\)$)");
  std::string primary;
  for (auto& line : nonEmptyLines(runs[1].stdoutText)) {
    if (auto m = remoteLine.exec(line)) {
      remotes[m->group(1)] = m->group(2);
      if (primary.empty()) primary = m->group(1);
    }
  }
  r["remotes"] = remotes;
  // origin if present, else the first fetch remote listed, else null.
  r["primaryRemote"] = remotes.contains("origin") ? Json("origin")
                       : primary.empty()          ? Json(nullptr)
                                                  : Json(primary);
  // A repository without commits fails rev-list and reports 0.
  r["totalCommits"] = runs[4].code == 0 ? toInt(runs[4].stdoutText) : 0;
  auto last = splitLines(runs[3].stdoutText);
  // The format gives five lines; the full hash at index 0 is not returned, the short one is.
  if (runs[3].code == 0 && last.size() >= 5)
    r["lastCommit"] =
        Json{{"hash", last[1]}, {"author", last[2]}, {"date", last[3]}, {"message", last[4]}};
  else
    r["lastCommit"] = nullptr;
  auto tags = nonEmptyLines(runs[2].stdoutText);
  // Tags are sorted newest first by creation date; the first five are kept.
  r["recentTags"] = stringList(tags, 5);
  co_return createSuccessResult(name, std::move(r));
}

Task<ToolResult> gitAdd(std::string name, std::string cwd, Json args, base::SignalPtr signal) {
  std::vector<std::string> paths;
  bool all = false;
  auto it = args.find("files");
  // No files argument, null, "all", "." or a blank string stage everything with -A; an array of
  // only empty or non-string items does too.
  if (it == args.end() || it->is_null()) {
    all = true;
  } else if (it->is_string()) {
    auto f = it->get<std::string>();
    if (f == "all" || f == "." || base::isBlank(f))
      all = true;
    else
      paths.push_back(f);
  } else if (it->is_array()) {
    for (auto& v : *it)
      if (v.is_string() && !v.get<std::string>().empty()) paths.push_back(v.get<std::string>());
    if (paths.empty()) all = true;
  } else {
    co_return createErrorResult(name, "files must be \"all\", a path or a list of paths");
  }
  // Paths already follow "--", yet a leading "-" is still rejected, like the named arguments of
  // other actions.
  for (auto& p : paths)
    if (base::startsWith(p, "-"))
      co_return createErrorResult(name, "Invalid files \"" + p +
                                            "\": names starting with \"-\" are not accepted "
                                            "(git would read them as options).");
  std::vector<std::string> argv = {"add"};
  if (all) {
    argv.push_back("-A");
  } else {
    argv.push_back("--");
    argv.insert(argv.end(), paths.begin(), paths.end());
  }
  auto run = co_await runGit(cwd, argv, signal);
  if (run.code != 0) co_return createErrorResult(name, failureText(run, "Failed to stage files"));
  // Read untrimmed: the first column is the index's, and a blank there means "not staged".
  auto st = co_await runGit(cwd, {"status", "--porcelain"}, signal);
  std::vector<std::string> staged;
  for (auto& line : splitLines(st.rawStdout)) {
    if (line.size() < 3) continue;
    char c = line[0];
    // Each kept line keeps its "XY " prefix, so files lists entries such as "M  src/a.c".
    if (c == 'M' || c == 'A' || c == 'D' || c == 'R' || c == 'C' || c == 'U')
      staged.push_back(line);
  }
  Json r = Json::object();
  r["action"] = "add";
  r["staged"] = staged.size();
  r["files"] = stringList(staged, kListLimit);
  r["summary"] = "Staged " + std::to_string(staged.size()) + " file(s)";
  co_return createSuccessResult(name, std::move(r));
}

Task<ToolResult> gitCommit(std::string name, std::string cwd, Json args, base::SignalPtr signal) {
  auto message = gitArg(args, "message");
  // A missing, empty or blank message is rejected before git runs.
  if (base::isBlank(message))
    co_return createErrorResult(name,
                                "Commit message is required. Use: git "
                                "{\"action\":\"commit\",\"message\":\"your message\"}");
  std::vector<std::string> argv = {"commit"};
  if (gitFlag(args, "all")) argv.push_back("-a");
  argv.push_back("-m");
  argv.push_back(message);
  // With --amend the new message replaces the last commit's.
  if (gitFlag(args, "amend")) argv.push_back("--amend");
  auto run = co_await runGit(cwd, argv, signal);
  auto out = combined(run);
  if (run.code != 0) {
    // git exits non-zero when nothing is staged; that case is answered as a success with committed
    // false.
    if (base::contains(out, "nothing to commit"))
      co_return createSuccessResult(
          name, Json{{"action", "commit"},
                     {"committed", false},
                     {"summary",
                      "Nothing to commit — working tree clean. Stage files first with git "
                      "{\"action\":\"add\"}"}});
    co_return createErrorResult(name, failureText(run, "Failed to commit"));
  }
  // "[main 1a2b3c4] msg", also "[main (root-commit) 1a2b3c4] msg" for the first commit.
  static const Regex hashRe(R"(\[[\w/.-]+(?:\s+\([\w -]+\))?\s+([a-f0-9]+)\])");
  static const Regex filesRe(R"((\d+) file)");
  static const Regex insRe(R"((\d+) insertion)");
  static const Regex delRe(R"((\d+) deletion)");
  std::string hash;
  // From "[main (root-commit) 1a2b3c4] msg" group 1 is "1a2b3c4"; no match leaves hash empty and
  // null in the result.
  if (auto m = hashRe.exec(out)) hash = m->group(1);
  // Reads the first number before "file", "insertion" or "deletion" in git's summary; absent
  // counts are 0.
  auto num = [&](const Regex& re) {
    auto m = re.exec(out);
    return m ? toInt(m->group(1)) : 0;
  };
  Json r = Json::object();
  r["action"] = "commit";
  r["committed"] = true;
  r["hash"] = hash.empty() ? Json(nullptr) : Json(hash);
  r["message"] = message;
  r["filesChanged"] = num(filesRe);
  r["insertions"] = num(insRe);
  r["deletions"] = num(delRe);
  r["summary"] = hash.empty() ? "Committed: " + message : "Committed (" + hash + "): " + message;
  co_return createSuccessResult(name, std::move(r));
}

Task<ToolResult> gitPush(std::string name, std::string cwd, Json args, base::SignalPtr signal) {
  if (auto bad = optionLike(args, {"remote", "branch"})) co_return createErrorResult(name, *bad);
  std::string remote = gitArg(args, "remote");
  if (remote.empty()) remote = "origin";
  std::string branch = gitArg(args, "branch");
  if (branch.empty()) {
    // A detached HEAD prints "HEAD", so it and a failure both fall back to "main".
    auto head = co_await runGit(cwd, {"rev-parse", "--abbrev-ref", "HEAD"}, signal);
    branch = head.code == 0 && !head.stdoutText.empty() && head.stdoutText != "HEAD"
                 ? head.stdoutText
                 : "main";
  }
  // The "@{upstream}" suffix resolves only when the branch tracks a remote branch; failure means
  // none is set.
  auto up = co_await runGit(
      cwd, {"rev-parse", "--abbrev-ref", "--end-of-options", branch + "@{upstream}"}, signal);
  bool hasUpstream = up.code == 0 && !up.stdoutText.empty();
  std::vector<std::string> argv = {"push"};
  if (gitFlag(args, "force")) argv.push_back("--force-with-lease");
  // "-u" is added when no upstream exists or the caller asks; setUpstream below reports only the
  // first case.
  if (!hasUpstream || gitFlag(args, "set_upstream")) argv.push_back("-u");
  argv.push_back("--end-of-options");
  argv.push_back(remote);
  argv.push_back(branch);
  auto run = co_await runGit(cwd, argv, signal);
  auto out = combined(run);
  if (run.code != 0) co_return createErrorResult(name, out.empty() ? "Failed to push" : out);
  // Both phrasings are matched because either may show up in git's combined output.
  bool upToDate = base::contains(out, "Everything up-to-date") || base::contains(out, "up to date");
  // Matches "a1b2..c3d4" or the three-dot form git prints for a forced update; the first match
  // gives from and to.
  static const Regex range(R"(([0-9a-f]+)\.\.\.?([0-9a-f]+))");
  std::string from, to;
  if (auto m = range.exec(out)) {
    from = m->group(1);
    to = m->group(2);
  }
  Json r = Json::object();
  r["action"] = "push";
  r["remote"] = remote;
  r["branch"] = branch;
  r["upToDate"] = upToDate;
  r["newBranch"] = base::contains(out, "new branch");
  r["fromHash"] = from.empty() ? Json(nullptr) : Json(from);
  r["toHash"] = to.empty() ? Json(nullptr) : Json(to);
  r["setUpstream"] = !hasUpstream;
  std::string summary;
  if (upToDate) {
    summary = "Already up-to-date on " + remote + "/" + branch;
  } else {
    summary = "Pushed " + branch + " to " + remote;
    if (!from.empty()) summary += " (" + from + ".." + to + ")";
    if (!hasUpstream) summary += " (upstream set)";
  }
  r["summary"] = summary;
  co_return createSuccessResult(name, std::move(r));
}

Task<ToolResult> gitPull(std::string name, std::string cwd, Json args, base::SignalPtr signal) {
  if (auto bad = optionLike(args, {"remote", "branch"})) co_return createErrorResult(name, *bad);
  std::string remote = gitArg(args, "remote");
  if (remote.empty()) remote = "origin";
  std::string branch = gitArg(args, "branch");
  // Without a branch, git pulls what the remote's configuration selects for the current branch.
  std::vector<std::string> argv = {"pull"};
  if (gitFlag(args, "rebase")) argv.push_back("--rebase");
  argv.push_back("--end-of-options");
  argv.push_back(remote);
  if (!branch.empty()) argv.push_back(branch);
  auto run = co_await runGit(cwd, argv, signal);
  auto out = combined(run);
  if (run.code != 0) co_return createErrorResult(name, out.empty() ? "Failed to pull" : out);
  // As in push, either phrase marks nothing fetched.
  bool upToDate = base::contains(out, "Already up to date") || base::contains(out, "up-to-date");
  static const Regex filesRe(R"((\d+) file)");
  int files = 0;
  if (auto m = filesRe.exec(out)) files = toInt(m->group(1));
  Json r = Json::object();
  r["action"] = "pull";
  r["remote"] = remote;
  r["branch"] = branch.empty() ? Json(nullptr) : Json(branch);
  r["upToDate"] = upToDate;
  r["filesChanged"] = files;
  r["summary"] = upToDate ? std::string("Already up to date")
                          : "Pulled from " + remote + (branch.empty() ? "" : "/" + branch);
  // Cut to 2000 UTF-16 code units.
  r["output"] = base::utf16Prefix(out, kPullOutputLimit);
  co_return createSuccessResult(name, std::move(r));
}

Task<ToolResult> runGitAction(std::string name, std::string action, Json args,
                              ToolExecutionContext ctx) {
  // Case and surrounding blanks are ignored: " Status " becomes "status".
  action = base::jsToLowerCase(base::jsTrim(action));
  static const std::vector<std::string> valid = {"status", "log",    "diff", "branch", "info",
                                                 "add",    "commit", "push", "pull"};
  if (std::find(valid.begin(), valid.end(), action) == valid.end())
    co_return createErrorResult(
        name, "Unknown action: \"" + action + "\". Valid actions: " + kValidActions);
  auto cwd = gitArg(args, "cwd");
  // cwd comes only from the arguments here; a missing or blank one stops every action.
  if (base::isBlank(cwd))
    co_return createErrorResult(
        name, action == "status"
                  ? "No project path specified and no active project. Provide a cwd parameter."
                  : "No project path specified and no active project.");
  auto signal = ctx.signal;
  if (action == "status") co_return co_await gitStatus(name, cwd, signal);
  if (action == "log") co_return co_await gitLog(name, cwd, args, signal);
  if (action == "diff") co_return co_await gitDiff(name, cwd, args, signal);
  if (action == "branch") co_return co_await gitBranch(name, cwd, args, signal);
  if (action == "info") co_return co_await gitInfo(name, cwd, signal);
  if (action == "add") co_return co_await gitAdd(name, cwd, args, signal);
  if (action == "commit") co_return co_await gitCommit(name, cwd, args, signal);
  if (action == "push") co_return co_await gitPush(name, cwd, args, signal);
  // Only pull is left after validation, so it needs no test.
  co_return co_await gitPull(name, cwd, args, signal);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Parsers.

std::string unquoteGitPath(const std::string& path) {
  // Values shorter than two characters or not wrapped in double quotes are returned unchanged.
  if (path.size() < 2 || path.front() != '"' || path.back() != '"') return path;
  std::string out;
  for (std::size_t i = 1; i + 1 < path.size(); ++i) {
    char c = path[i];
    // A backslash right before the closing quote, or any other character, is copied as is.
    if (c != '\\' || i + 2 >= path.size()) {
      out += c;
      continue;
    }
    char n = path[++i];
    switch (n) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'v':
        out += '\v';
        break;
      default:
        // Reads up to three octal digits starting at the one just taken: "\101" gives the byte 65
        // ('A'); i then moves to the last digit read.
        if (n >= '0' && n <= '7' && i + 2 < path.size()) {
          int v = 0, k = 0;
          for (; k < 3 && i + k + 1 < path.size() && path[i + k] >= '0' && path[i + k] <= '7'; ++k)
            v = v * 8 + (path[i + k] - '0');
          out += static_cast<char>(v);
          i += k - 1;
        } else {
          out += n;
        }
    }
  }
  return out;
}

GitStatusEntries parsePorcelainV2(const std::string& text) {
  GitStatusEntries e;
  // The path of an entry line: what follows its fixed fields (paths may contain blanks).
  auto afterFields = [](const std::string& line, int fields) -> std::string {
    std::size_t pos = 0;
    for (int i = 0; i < fields; ++i) {
      pos = line.find(' ', pos);
      if (pos == std::string::npos) return "";
      ++pos;
    }
    return line.substr(pos);
  };
  for (auto& line : splitLines(text)) {
    if (base::startsWith(line, "# branch.head ")) {
      // 14 and 18 are the lengths of the "# branch.head " and "# branch.upstream " prefixes.
      e.head = line.substr(14);
    } else if (base::startsWith(line, "# branch.upstream ")) {
      e.upstream = line.substr(18);
    } else if (base::startsWith(line, "# branch.ab ")) {
      // "# branch.ab +3 -1" gives ahead 3, behind 1; a line that does not match keeps both at
      // their defaults.
      static const Regex ab(R"(^# branch\.ab \+(\d+) -(\d+))");
      if (auto m = ab.exec(line)) {
        e.ahead = toInt(m->group(1));
        e.behind = toInt(m->group(2));
      }
    } else if ((base::startsWith(line, "1 ") || base::startsWith(line, "2 ")) && line.size() > 4) {
      // "1 XY sub mH mI mW hH hI path"; "2 XY sub mH mI mW hH hI Xscore path<TAB>origPath".
      bool renamed = line[0] == '2';
      // Renamed entries have one more fixed field, the score; their path ends at the tab before
      // the original path.
      auto path = afterFields(line, renamed ? 9 : 8);
      if (renamed) path = path.substr(0, path.find('\t'));
      path = unquoteGitPath(path);
      if (path.empty()) continue;
      // X (index) and Y (worktree) are '.' when unchanged: "1 M. ... src/a.c" is staged only, "1
      // .M ..." modified only, "1 MM ..." both.
      if (line[2] != '.') e.staged.push_back(path);
      if (line[3] != '.') e.modified.push_back(path);
    } else if (base::startsWith(line, "u ")) {
      // "u XY sub m1 m2 m3 mW h1 h2 h3 path"
      auto path = unquoteGitPath(afterFields(line, 10));
      // Unmerged entries have ten fixed fields before the path.
      if (!path.empty()) e.conflicts.push_back(path);
    } else if (base::startsWith(line, "? ")) {
      e.untracked.push_back(unquoteGitPath(line.substr(2)));
    }
  }
  return e;
}

// ---------------------------------------------------------------------------------------------
// Declarations.

std::vector<AgentTool> gitTools() {
  // Every parameter declared here is optional; the default, when given, is passed to the
  // declaration.
  auto P = [](const char* n, const char* type, const char* d, std::optional<Json> def = {}) {
    return param(n, type, d, false, std::move(def));
  };
  ToolParameter cwd =
      P("cwd", "string", "Path to the Git repository (uses active project if not specified)");
  ToolParameter count =
      P("count", "number", "Number of commits to show (default: 10, max: 50) — log action", 10);
  ToolParameter file = P("file", "string", "Filter by file path — log/diff actions");
  ToolParameter author = P("author", "string", "Filter by author name or email — log action");
  ToolParameter since = P("since", "string", "Show commits after date — log action");
  ToolParameter oneline = P("oneline", "boolean", "Compact one-line format — log action", false);
  ToolParameter staged = P("staged", "boolean", "Show staged changes — diff action", false);
  ToolParameter ref = P("ref", "string", "Compare against branch/tag/commit range — diff action");
  ToolParameter stat = P("stat", "boolean", "Show diffstat summary only — diff action", false);
  ToolParameter nameOnly =
      P("name_only", "boolean", "Show only changed file names — diff action", false);
  ToolParameter all =
      P("all", "boolean", "Include remote branches (branch) or auto-stage tracked files (commit)",
        false);
  ToolParameter create = P("create", "string", "Create a new branch — branch action");
  ToolParameter checkout = P("checkout", "string", "Switch to branch — branch action");
  ToolParameter del = P("delete", "string", "Delete a branch — branch action");
  ToolParameter shortP = P("short", "boolean", "Compact status — status action", false);

  std::vector<AgentTool> out;
  auto add = [&](std::string name, std::string description, std::vector<ToolParameter> params,
                 std::string action) {
    AgentTool t;
    t.name = name;
    t.description = std::move(description);
    t.category = ToolCategory::Development;
    t.parameters = std::move(params);
    // An empty action makes the tool read "action" from its arguments; the aliases pass a fixed
    // one and ignore any "action" argument.
    if (action.empty())
      t.execute = [name](Json a, ToolExecutionContext c) {
        return runGitAction(name, gitArg(a, "action"), std::move(a), std::move(c));
      };
    else
      t.execute = [name, action](Json a, ToolExecutionContext c) {
        return runGitAction(name, action, std::move(a), std::move(c));
      };
    out.push_back(std::move(t));
  };

  add("git",
      "Run Git operations in a repository and get structured results instead of console text. "
      "Actions: status (branch, upstream, ahead/behind, staged/modified/untracked files), log "
      "(recent commits), diff (changes, optionally staged, against a ref, or as a diffstat), "
      "branch (list, create, checkout, delete), info (remotes, last commit, tags), add (stage "
      "files), commit (message required), push (sets the upstream automatically for a new "
      "branch) and pull. ALWAYS use this instead of running git through exec.",
      {param("action", "string",
             "Git action: status, log, diff, branch, info, add, commit, push, pull"),
       cwd,
       count,
       file,
       author,
       since,
       oneline,
       staged,
       ref,
       stat,
       nameOnly,
       all,
       create,
       checkout,
       del,
       shortP,
       P("files", "string", "File(s) to stage — add action. \"all\" or specific path(s)"),
       P("message", "string", "Commit message — commit action (required)"),
       P("amend", "boolean", "Amend the last commit — commit action", false),
       P("remote", "string", "Remote name (default: origin) — push/pull actions"),
       P("branch", "string", "Branch to push/pull — push/pull actions"),
       P("set_upstream", "boolean", "Set upstream tracking — push action", false),
       P("force", "boolean", "Force push (with lease) — push action", false),
       P("rebase", "boolean", "Rebase instead of merge — pull action", false)},
      "");
  // Alias descriptions point callers to the combined tool with the matching action.
  auto deprecated = [](const char* action) {
    return std::string("DEPRECATED: Use git {\"action\":\"") + action + "\"} instead.";
  };
  add("git_status", deprecated("status"), {cwd, shortP}, "status");
  add("git_log", deprecated("log"), {cwd, count, file, author, since, oneline}, "log");
  add("git_diff", deprecated("diff"), {cwd, staged, file, ref, stat, nameOnly}, "diff");
  add("git_branch", deprecated("branch"), {cwd, all, create, checkout, del}, "branch");
  add("git_info", deprecated("info"), {cwd}, "info");
  return out;
}

}  // namespace veltra::tools
