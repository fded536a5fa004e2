/*
 * Collects a git summary of a folder by spawning git with options that blank the programs a
 * repository's configuration can name. loadGitContext first checks that the folder is inside a
 * work tree, then reads the filter drivers the local and worktree configuration define, and
 * rebuilds the options to blank those too. It then runs the branch, status, ahead/behind and
 * last-commit queries together, and lists remotes last. Every query goes through Git::run, which
 * turns any failure into empty output. The pure parsers turn that output into counts and fields.
 */
#include "services/git_summary.h"

#include <charconv>
#include <set>
#include <vector>

#include "base/text.h"
#include "platform/process.h"

namespace veltra::services {

namespace {

using base::Task;

// Each git command gets 15000 ms and at most 1 << 20 bytes (1 MiB) of captured output.
constexpr std::int64_t kGitTimeoutMs = 15000;
constexpr std::size_t kGitMaxOutput = 1u << 20;

// Splits on "\n" and drops one trailing "\r", so CRLF output parses like LF. A final newline adds
// no empty entry, but blank lines inside the text stay as empty entries.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    pos = end + 1;
  }
  return out;
}

// Accepts only a whole trimmed decimal above zero: "3" gives 3, while "0", "-1", "3x" or "" give
// nothing.
std::optional<std::int64_t> positiveNumber(std::string_view s) {
  auto t = base::jsTrim(s);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size() || v <= 0) return std::nullopt;
  return v;
}

// Options that keep every program a repository could name in its own configuration from running.
std::vector<std::string> safetyOptions(const std::set<std::string>& filterDrivers) {
  std::vector<std::string> out = {"--no-pager",
                                  "-c",
                                  "core.fsmonitor=false",
                                  "-c",
                                  "core.hooksPath=/dev/null",
                                  "-c",
                                  "log.showSignature=false",
                                  "-c",
                                  "status.submoduleSummary=false"};
  // For a driver named x this adds three pairs: -c filter.x.clean=, -c filter.x.smudge= and -c
  // filter.x.process=.
  for (auto& d : filterDrivers) {
    for (auto* v : {"clean", "smudge", "process"}) {
      out.push_back("-c");
      out.push_back("filter." + d + "." + v + "=");
    }
  }
  return out;
}

struct Git {
  std::string folder;
  std::vector<std::string> options;

  // stdout of `git {options} {args}`; empty when it failed.
  Task<std::string> run(std::vector<std::string> args) const {
    platform::SpawnOptions spawn;
    spawn.argv = {"git"};
    spawn.argv.insert(spawn.argv.end(), options.begin(), options.end());
    spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
    spawn.cwd = folder;
    // Turns off credential prompts and optional locks. The C locale keeps output such as "true"
    // from rev-parse untranslated, which the exact comparisons below rely on.
    spawn.env = {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_OPTIONAL_LOCKS", "0"}, {"LC_ALL", "C"}};
    platform::RunOptions opts;
    opts.timeoutMs = kGitTimeoutMs;
    opts.maxCapturedBytes = kGitMaxOutput;
    auto r = co_await platform::runToCompletion(std::move(spawn), std::move(opts));
    // Any outcome other than Exited, or any exit code other than 0, yields an empty string, so
    // callers see failure and no output alike.
    if (r.outcome != platform::RunOutcome::Exited || r.exit.code != 0) co_return std::string();
    co_return std::move(r.stdoutText);
  }
};

// The filter drivers the repository itself (local and worktree configuration, includes followed)
// defines; the user's own global ones stay as they are.
std::set<std::string> repositoryFilterDrivers(std::string_view configOutput) {
  std::set<std::string> out;
  for (auto line : lines(configOutput)) {
    // Each line of `config --show-scope --name-only` reads "{scope}\t{key}"; lines without a tab
    // are skipped.
    auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    auto scope = line.substr(0, tab);
    if (scope != "local" && scope != "worktree") continue;
    auto key = line.substr(tab + 1);
    if (key.substr(0, 7) != "filter.") continue;
    auto lastDot = key.rfind('.');
    // The driver name lies between "filter." and the last dot: "filter.a.b.clean" gives "a.b".
    // "filter.clean" (last dot at 6) and "filter..x" (last dot at 7) give no name.
    if (lastDot <= 7) continue;
    out.insert(std::string(key.substr(7, lastDot - 7)));
  }
  return out;
}

}  // namespace

GitStatusCounts parseGitStatusPorcelain(std::string_view text) {
  GitStatusCounts c;
  for (auto line : lines(text)) {
    if (line.empty()) continue;
    ++c.lines;
    // An untracked line is counted once and never also as staged or modified.
    if (line.substr(0, 2) == "??") {
      ++c.untracked;
      continue;
    }
    if (line[0] != ' ' && line[0] != '?') ++c.staged;
    // A one-character line is counted by its first column only.
    if (line.size() > 1 && line[1] != ' ' && line[1] != '?') ++c.modified;
  }
  return c;
}

void parseAheadBehind(std::string_view text, engine::GitContext& into) {
  auto t = base::jsTrim(text);
  auto tab = t.find('\t');
  // Without a tab, for instance on the empty output of a failed command when there is no upstream,
  // both fields are left as they were.
  if (tab == std::string::npos) return;
  // "2\t0" sets ahead to 2 and leaves behind absent.
  into.ahead = positiveNumber(std::string_view(t).substr(0, tab));
  into.behind = positiveNumber(std::string_view(t).substr(tab + 1));
}

std::optional<engine::GitLastCommit> parseLastCommit(std::string_view text) {
  auto t = base::jsTrim(text);
  auto first = t.find('|');
  auto last = t.rfind('|');
  // first == last means a single "|", so the text has fewer than three parts.
  if (first == std::string::npos || first == last) return std::nullopt;
  engine::GitLastCommit c;
  c.hash = t.substr(0, first);
  // "abc|fix a|b|D" gives hash "abc", message "fix a|b" and date "D".
  c.message = t.substr(first + 1, last - first - 1);
  c.date = t.substr(last + 1);
  return c;
}

Task<std::optional<engine::GitContext>> loadGitContext(std::string folder) {
  // The first two commands run without filter overrides, since the repository's drivers are not
  // yet known.
  Git git{folder, safetyOptions({})};
  std::vector<std::string> insideArgs = {"rev-parse", "--is-inside-work-tree"};
  auto inside = co_await git.run(std::move(insideArgs));
  // Outside a work tree, or when git failed, the output is not "true" and nothing is returned.
  if (base::jsTrim(inside) != "true") co_return std::nullopt;

  std::vector<std::string> configArgs = {"config",      "--show-scope", "--includes",
                                         "--name-only", "--get-regexp", "^filter\\."};
  auto config = co_await git.run(std::move(configArgs));
  // Rebuilt before the remaining commands so that each of them runs with the repository's own
  // filter drivers blanked. If config failed, its empty output yields no drivers and only the
  // fixed options remain.
  git.options = safetyOptions(repositoryFilterDrivers(config));

  // The four commands are awaited together; out is read in the order they were pushed: branch,
  // status, ahead/behind, last commit.
  std::vector<Task<std::string>> parallel;
  parallel.push_back(git.run({"rev-parse", "--abbrev-ref", "HEAD"}));
  parallel.push_back(git.run({"status", "--porcelain", "--ignore-submodules=all"}));
  parallel.push_back(git.run({"rev-list", "--left-right", "--count", "HEAD...@{upstream}"}));
  parallel.push_back(git.run({"log", "-1", "--format=%h|%s|%ci"}));
  auto out = co_await base::whenAll(std::move(parallel));

  engine::GitContext g;
  g.projectPath = folder;
  g.branch = base::jsTrim(out[0]);
  // A work tree whose branch query failed gives no summary at all.
  if (g.branch.empty()) co_return std::nullopt;
  auto counts = parseGitStatusPorcelain(out[1]);
  g.stagedCount = counts.staged;
  g.modifiedCount = counts.modified;
  g.untrackedCount = counts.untracked;
  // Clean means no non-empty status line.
  g.isClean = counts.lines == 0;
  parseAheadBehind(out[2], g);
  g.lastCommit = parseLastCommit(out[3]);
  std::vector<std::string> remoteArgs = {"remote"};
  // Runs alone after the others. Several remotes stay one newline-separated string after trimming.
  auto remoteOutput = co_await git.run(std::move(remoteArgs));
  auto remote = base::jsTrim(remoteOutput);
  if (!remote.empty()) g.remote = remote;
  co_return g;
}

}  // namespace veltra::services
