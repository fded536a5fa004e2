// The git summary of the workspace folder: branch, remotes, ahead/behind its upstream, staged,
// modified and untracked counts, and the last commit.
//
// git is spawned from an argument list (no shell), in the workspace folder, with the programs a
// repository's own configuration could start switched off (fsmonitor, hooks, pager, signature
// checks, the filter drivers it defines) and submodules left alone, so that a planted .git/config
// cannot run code. A command that fails, exits non-zero or takes longer than its time limit
// counts as empty output.
//
// Core loop only; the parsers are pure (any thread).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.h"
#include "engine/workspace_context.h"

namespace veltra::services {

struct GitStatusCounts {
  std::int64_t staged = 0;
  std::int64_t modified = 0;
  std::int64_t untracked = 0;
  std::int64_t lines = 0;  // non-empty status lines
};
// `git status --porcelain`: "??" lines are untracked; otherwise the first column (not a space or
// "?") counts as staged and the second as modified, so one line may count twice.
GitStatusCounts parseGitStatusPorcelain(std::string_view text);

// `rev-list --left-right --count HEAD...@{upstream}`: "{ahead}\t{behind}". A 0 or unreadable
// number stays absent.
void parseAheadBehind(std::string_view text, engine::GitContext& into);

// `log -1 --format=%h|%s|%ci`: the hash before the first "|", the date after the last one, and the
// subject (which may itself hold "|") between them. Nothing for fewer than three parts.
std::optional<engine::GitLastCommit> parseLastCommit(std::string_view text);

// The summary of the repository that `folder` is in; nothing when it is not inside a work tree or
// has no branch.
base::Task<std::optional<engine::GitContext>> loadGitContext(std::string folder);

}  // namespace veltra::services
