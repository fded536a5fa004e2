// The git tool family: `git` (status, log, diff, branch, info, add, commit, push, pull, answered
// as structured records instead of console text) and its older single-purpose forms `git_status`,
// `git_log`, `git_diff`, `git_branch` and `git_info`, which run the matching action.
//
// Every action runs the `git` program from an argument list in the repository folder (`cwd`),
// with prompts for credentials switched off (GIT_TERMINAL_PROMPT=0) and under the call's signal,
// so a stop or the time limit kills a slow push or a hook with its whole process group. Names the
// model passes (remote, branch, ref, branch names, files) are refused when they start with "-",
// and stand behind `--end-of-options` or `--`, so git never reads them as options.
//
// Core loop only (the parsers are pure; any thread).
#pragma once

#include <string>
#include <vector>

#include "tools/tool_types.h"

namespace veltra::tools {

// git, git_status, git_log, git_diff, git_branch, git_info
std::vector<AgentTool> gitTools();

// What `git status --porcelain=v2 --branch` says, read by fields.
struct GitStatusEntries {
  std::string head;  // "# branch.head" ("(detached)" when detached)
  std::string upstream;
  int ahead = 0;
  int behind = 0;
  std::vector<std::string> staged, modified, untracked, conflicts;
};
GitStatusEntries parsePorcelainV2(const std::string& text);

// A path as git prints it: C-style quoted paths ("a\tb", "\303\251") are unquoted.
std::string unquoteGitPath(const std::string& path);

}  // namespace veltra::tools
