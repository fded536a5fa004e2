// The assistant's Markdown workspace on disk: where its root is, and reading and writing its files
// (SOUL.md, AGENTS.md, USER.md, MEMORY.md, memory/YYYY-MM-DD.md, HEARTBEAT.md).
//
// Roots ("storage modes"): "appData" is the "workspace" folder of the data directory
// (VELTRA_HOME/workspace, else $XDG_DATA_HOME/com.veltra.app/workspace); "relative" is the
// "workspace" folder of the working directory; "resource" is the "workspace" folder beside the
// executable. The root is resolved once per process, on first use: "appData" when its folder
// exists, else "relative" when that folder exists, else "appData". Every write goes to that root,
// and reads look there first, so an older copy elsewhere can never shadow a newer write. A file the
// root lacks is still read from the other roots (appData, relative, resource, in that order). When
// a write under "relative" fails, it goes to "appData" instead and the root becomes "appData" for
// the rest of the process.
//
// Writes are serialised: one queue on the core loop runs them in call order, and each holds an
// exclusive lock on the file's folder while it reads, changes and replaces the file, so that two
// processes (the desktop window and a command in a terminal) never lose each other's updates.
// Files are replaced atomically (a temporary file renamed over the old one).
//
// Every successful write increments a counter (workspaceWriteGeneration) that cached readers
// compare to see that their copy is stale.
//
// Core loop only; file work happens on workers. No operation throws: failures are logged as
// "[Workspace] ..." and come back as nullopt / false.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.h"

namespace veltra::tools::workspace {

struct WorkspaceFileNames {
  std::string agents = "AGENTS.md";
  std::string soul = "SOUL.md";
  std::string user = "USER.md";
  std::string memory = "MEMORY.md";
};

struct WorkspaceConfig {
  // The name of the root folder in every mode.
  std::string basePath = "workspace";
  WorkspaceFileNames files;
  // The daily notes' folder inside the root.
  std::string memoryDir = "memory";
};

extern const WorkspaceConfig DEFAULT_WORKSPACE_CONFIG;
inline constexpr const char* HEARTBEAT_FILE = "HEARTBEAT.md";

enum class StorageMode { AppData, Relative, Resource };
// "appData", "relative" or "resource".
const char* storageModeName(StorageMode mode);

struct WorkspaceRuntimePaths {
  std::string storage;  // storageModeName of the root's mode
  std::string workspaceRootPath;
  std::string workspaceMemoryDirPath;
};

// Resolves the root (once per process; later calls return at once).
base::Task<void> resolveWorkspaceRoot();
// The root's mode once resolved.
std::optional<StorageMode> workspaceStorageMode();
// The paths of the root's mode ("appData" until the root is resolved): "relative" gives
// "workspace" and "workspace/memory"; the others their folder joined with "workspace" and then
// "memory" (joined with "\" when the base holds a backslash, else "/").
WorkspaceRuntimePaths getWorkspaceRuntimePaths();
// Joins like the runtime paths: one trailing separator of `base` dropped, then the separator.
std::string joinWorkspacePath(std::string_view base, std::string_view part);

// The text of "{relativePath}" inside the workspace (invalid UTF-8 repaired), or nullopt when no
// root has it or it cannot be read. A missing file is normal and not logged.
base::Task<std::optional<std::string>> readWorkspaceFile(std::string relativePath);
// Replaces the file's text (creating its folders). False when it could not be written.
base::Task<bool> writeWorkspaceFile(std::string relativePath, std::string text);
// Read-change-write in one step under the write queue and the folder lock. `change` receives the
// current text (from the root, or from another root when the root has none yet; nullopt when
// there is none) and returns the new text, or nullopt to leave the file alone (then true). Runs on
// a worker: it must not touch core-loop state.
using FileChange = std::function<std::optional<std::string>(const std::optional<std::string>&)>;
base::Task<bool> updateWorkspaceFile(std::string relativePath, FileChange change);

// MEMORY.md.
base::Task<bool> saveToMemory(std::string text);
// MEMORY.md becomes its old text, a blank line and `text` (or `text` alone).
base::Task<bool> appendToMemory(std::string text);

// Daily notes. A date must be "YYYY-MM-DD" (a real calendar date); any other is refused (nullopt /
// false, logged) because it builds a file name.
bool isValidNoteDate(std::string_view date);
// "memory/{date}.md" (the date must be valid).
std::string dailyNotePath(std::string_view date);
base::Task<std::optional<std::string>> readDailyNote(std::string date);
// Writes memory/{date}.md; `date` defaults to today.
base::Task<bool> saveDailyNote(std::string text, std::optional<std::string> date = std::nullopt);

// Today (base::nowMs()) as a UTC calendar date "YYYY-MM-DD".
std::string getTodayDate();
// The UTC calendar date of an epoch time.
std::string utcDate(std::int64_t epochMs);

// Incremented by every successful write in this process.
std::uint64_t workspaceWriteGeneration();

// Tests: replaces the three candidate folders (each the "workspace" folder itself) and forgets
// the resolved root. Empty strings restore the real locations.
struct WorkspaceRoots {
  std::string appData;
  std::string relative;
  std::string resource;
};
void setWorkspaceRootsForTesting(const WorkspaceRoots& roots);

}  // namespace veltra::tools::workspace
