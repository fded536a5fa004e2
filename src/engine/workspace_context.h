// The records that carry the user's workspace and environment into a run: what the system prompt
// renders (persona, guidelines, profile, long-term memory, recent daily notes, where the workspace
// is, its git state) and who the user is on this machine. The loaders live in
// services/workspace_context.h and services/environment_identity.h; the records live here so that
// the engine (the executor and the system prompt) can use them without reaching into services.
//
// Plain values; any thread may build or copy them. Absent fields are std::nullopt and are left out
// of the JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"

namespace veltra::engine {

struct GitLastCommit {
  std::string hash;     // abbreviated
  std::string message;  // subject line
  std::string date;     // committer date, "2026-12-16 09:15:04 +0000"
};

// The git state of the workspace folder.
struct GitContext {
  std::string projectPath;  // the workspace root
  std::string branch;
  // The output of `git remote` (remote names, one per line) when there are any.
  std::optional<std::string> remote;
  // Commits ahead of / behind the upstream; absent when 0 or unknown.
  std::optional<std::int64_t> ahead;
  std::optional<std::int64_t> behind;
  std::int64_t stagedCount = 0;
  std::int64_t modifiedCount = 0;
  std::int64_t untrackedCount = 0;
  bool isClean = true;  // no status lines at all
  std::optional<GitLastCommit> lastCommit;
};

// What a run receives about the workspace. Each file text is absent when the file is missing.
struct WorkspaceContext {
  std::optional<std::string> soul;    // SOUL.md
  std::optional<std::string> agents;  // AGENTS.md
  std::optional<std::string> user;    // USER.md
  std::optional<std::string> memory;  // MEMORY.md
  // The daily notes of today and the three days before, as "## Today (YYYY-MM-DD)\n{text}"
  // sections ("Yesterday", then the date itself, as labels) joined by blank lines; absent when
  // there is none.
  std::optional<std::string> recentNotes;
  std::optional<std::string> workspaceRootPath;
  std::optional<std::string> workspaceMemoryDirPath;
  // Attached once the background git summary has finished (absent outside a repository).
  std::optional<GitContext> gitContext;
};

// Who the user is on this machine. Every field is absent when the platform gives none.
struct EnvironmentIdentity {
  std::optional<std::string> environmentUserName;
  std::optional<std::string> environmentHomeDir;
  std::optional<std::string> environmentDesktopDir;
  std::optional<std::string> environmentDocumentDir;
  std::optional<std::string> environmentDownloadDir;
};

// JSON forms with the field names above (camelCase, absent fields left out; lastCommit as
// { hash, message, date }).
base::Json toJson(const GitContext& g);
base::Json toJson(const WorkspaceContext& c);
base::Json toJson(const EnvironmentIdentity& e);

}  // namespace veltra::engine
