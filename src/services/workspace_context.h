// Loading the workspace for a run: the four Markdown files, the recent daily notes, where the
// workspace is, and (in the background) its git summary. The result (engine::WorkspaceContext) is
// cached for durations().workspaceCacheMs; a write to the workspace (memory tools, conversation
// logger, heartbeat, anything through tools/workspace_files.h) makes the next call load afresh,
// and concurrent callers share one load.
//
// Core loop only. Nothing here throws.
#pragma once

#include <optional>
#include <string>

#include "base/runtime.h"
#include "engine/workspace_context.h"
#include "tools/workspace_files.h"

namespace veltra::services {

// The four files (each absent when missing). `loaded` is false, with `error`, only when loading
// failed as a whole.
struct WorkspaceFiles {
  std::optional<std::string> agents;
  std::optional<std::string> soul;
  std::optional<std::string> user;
  std::optional<std::string> memory;
  bool loaded = false;
  std::optional<std::string> error;
};

// Reads the four files in parallel.
base::Task<WorkspaceFiles> loadWorkspace(
    const tools::workspace::WorkspaceConfig& config = tools::workspace::DEFAULT_WORKSPACE_CONFIG);
// loadWorkspace once per process, then the same record.
base::Task<WorkspaceFiles> getWorkspace();
// Reads again and replaces that record.
base::Task<WorkspaceFiles> reloadWorkspace();
bool isWorkspaceLoaded();

// The note sections of the recent days: for each (days ago, date, text), in the order given,
// "## {Today|Yesterday|date} ({date})\n{text}", joined by blank lines; nullopt for none.
struct RecentNote {
  int daysAgo = 0;
  std::string date;
  std::string text;
};
std::optional<std::string> formatRecentNotes(const std::vector<RecentNote>& notes);

// The context of the next run (cached; see above). The git summary starts in the background after
// a fresh load and is attached to the cached context when it finishes.
base::Task<engine::WorkspaceContext> loadWorkspaceContext();
// Forgets the cached context, any load under way and its time.
void clearWorkspaceCache();
// The cached context, or nothing.
std::optional<engine::WorkspaceContext> getWorkspaceContextSync();
// Waits for the git summary started by the last load (at once when none is running) and returns
// the cached context with it (the command line shows the whole picture this way).
base::Task<std::optional<engine::WorkspaceContext>> awaitWorkspaceGitSummary();

}  // namespace veltra::services
