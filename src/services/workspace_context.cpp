/*
 * Builds the context of a run and caches it in one process-wide CacheState. loadWorkspaceContext
 * returns the cached context while it is younger than the cache duration and read at the current
 * write generation. It joins a load already under way for that generation, or starts a fresh load
 * tagged with a new load id. freshLoad reads the four files, the notes of today and the three days
 * before, and the runtime paths. After a successful load, a background task attaches the git
 * summary only if the cache still holds that same load's context. A separate WorkspaceFiles record
 * serves getWorkspace and reloadWorkspace.
 */
#include "services/workspace_context.h"

#include "base/log.h"
#include "services/git_summary.h"

namespace veltra::services {

namespace ws = tools::workspace;
using base::Task;

namespace {

constexpr std::int64_t kDayMs = 86'400'000;

// One load under way: waiters await result, id tells this load apart from later ones, and
// generation is the write generation it started at.
struct InFlight {
  base::Promise<engine::WorkspaceContext> result;
  std::uint64_t id = 0;
  std::uint64_t generation = 0;
};

struct CacheState {
  std::optional<engine::WorkspaceContext> context;
  std::optional<std::int64_t> loadedAt;
  std::uint64_t generation = 0;  // the workspace write generation the context was read at
  std::uint64_t loadId = 0;      // the load that produced the context
  std::uint64_t nextLoadId = 1;
  std::optional<InFlight> inFlight;
  std::optional<base::Promise<void>> git;
  std::optional<WorkspaceFiles> files;
};

CacheState& cache() {
  static CacheState* s = new CacheState();  // lives until exit, like the core loop
  return *s;
}

Task<engine::WorkspaceContext> freshLoad() {
  auto files = co_await loadWorkspace();
  // Thrown so that loadWorkspaceContext's catch treats an unreadable workspace like any other
  // failed load.
  if (!files.loaded) throw base::Error(files.error.value_or("the workspace could not be read"));

  std::int64_t now = base::nowMs();
  std::vector<Task<std::optional<std::string>>> reads;
  std::vector<std::string> dates;
  // daysAgo 0 to 3 gives today and the three UTC days before it, so a note four days old is never
  // read.
  for (int daysAgo = 0; daysAgo < 4; ++daysAgo) {
    dates.push_back(ws::utcDate(now - daysAgo * kDayMs));
    reads.push_back(ws::readDailyNote(dates.back()));
  }
  // The four note reads run together.
  auto texts = co_await base::whenAll(std::move(reads));
  std::vector<RecentNote> notes;
  for (int i = 0; i < 4; ++i)
    if (texts[i]) notes.push_back(RecentNote{i, dates[i], *texts[i]});

  engine::WorkspaceContext ctx;
  ctx.soul = files.soul;
  ctx.agents = files.agents;
  ctx.user = files.user;
  ctx.memory = files.memory;
  ctx.recentNotes = formatRecentNotes(notes);
  auto paths = ws::getWorkspaceRuntimePaths();
  // An empty root leaves both paths unset.
  if (!paths.workspaceRootPath.empty()) {
    ctx.workspaceRootPath = paths.workspaceRootPath;
    ctx.workspaceMemoryDirPath =
        !paths.workspaceMemoryDirPath.empty()
            ? paths.workspaceMemoryDirPath
            : ws::joinWorkspacePath(paths.workspaceRootPath,
                                    ws::DEFAULT_WORKSPACE_CONFIG.memoryDir);
  }
  co_return ctx;
}

Task<void> attachGitSummary(std::uint64_t loadId, std::string folder) {
  try {
    auto git = co_await loadGitContext(folder);
    auto& s = cache();
    // A later load may have replaced the context while git ran. The load id check drops the
    // summary rather than attach it to a newer context.
    if (git && s.context && s.loadId == loadId) s.context->gitContext = std::move(git);
  } catch (const std::exception&) {
    // The git summary is a nicety; without it the prompt simply has no git section.
  }
}

}  // namespace

Task<WorkspaceFiles> loadWorkspace(const ws::WorkspaceConfig& config) {
  WorkspaceFiles out;
  try {
    std::vector<Task<std::optional<std::string>>> reads;
    reads.push_back(ws::readWorkspaceFile(config.files.agents));
    reads.push_back(ws::readWorkspaceFile(config.files.soul));
    reads.push_back(ws::readWorkspaceFile(config.files.user));
    reads.push_back(ws::readWorkspaceFile(config.files.memory));
    auto texts = co_await base::whenAll(std::move(reads));
    out.agents = std::move(texts[0]);
    out.soul = std::move(texts[1]);
    out.user = std::move(texts[2]);
    out.memory = std::move(texts[3]);
    out.loaded = true;
  } catch (const std::exception& e) {
    // A failure in any read discards all four texts, leaving loaded false with only the error.
    out = WorkspaceFiles{};
    out.error = e.what();
  }
  co_return out;
}

Task<WorkspaceFiles> getWorkspace() {
  auto& s = cache();
  if (s.files) co_return *s.files;
  auto files = co_await loadWorkspace();
  // Another caller may have filled the record during the await. The first record wins, so every
  // caller sees the same one.
  if (!s.files) s.files = files;
  co_return *s.files;
}

Task<WorkspaceFiles> reloadWorkspace() {
  auto files = co_await loadWorkspace();
  cache().files = files;
  co_return files;
}

bool isWorkspaceLoaded() {
  auto& s = cache();
  return s.files && s.files->loaded;
}

std::optional<std::string> formatRecentNotes(const std::vector<RecentNote>& notes) {
  std::string out;
  for (auto& n : notes) {
    // daysAgo 0 is "Today" and 1 is "Yesterday". Any other value shows the date in both places.
    std::string label = n.daysAgo == 0 ? "Today" : n.daysAgo == 1 ? "Yesterday" : n.date;
    if (!out.empty()) out += "\n\n";
    out += "## " + label + " (" + n.date + ")\n" + n.text;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

Task<engine::WorkspaceContext> loadWorkspaceContext() {
  auto& s = cache();
  std::uint64_t generation = ws::workspaceWriteGeneration();
  // All three must hold. A write to the workspace changes the generation and forces a reload,
  // however young the cache is.
  if (s.context && s.loadedAt && s.generation == generation &&
      base::nowMs() - *s.loadedAt < base::durations().workspaceCacheMs)
    co_return *s.context;
  if (s.inFlight && s.inFlight->generation == generation) {
    // Taken before the await because the running load resets s.inFlight when it finishes.
    auto shared = s.inFlight->result;
    co_return co_await shared.get();
  }

  InFlight mine;
  mine.id = s.nextLoadId++;
  mine.generation = generation;
  s.inFlight = mine;

  engine::WorkspaceContext result;
  bool loaded = false;
  try {
    result = co_await freshLoad();
    loaded = true;
  } catch (const std::exception& e) {
    base::logWarn(std::string("[Workspace] Failed to load workspace context: ") + e.what());
  }
  if (loaded) {
    s.context = result;
    s.loadedAt = base::nowMs();
    s.generation = generation;
    s.loadId = mine.id;
    if (result.workspaceRootPath)
      s.git = base::spawn(attachGitSummary(mine.id, *result.workspaceRootPath));
  } else if (s.context) {
    result = *s.context;
  } else {
    // With nothing cached, the answer is an empty context and nothing is kept.
    s.loadedAt.reset();
  }
  // Reset only when the slot still holds this load. clearWorkspaceCache or a newer-generation load
  // may have replaced it.
  if (s.inFlight && s.inFlight->id == mine.id) s.inFlight.reset();
  // Waiters get the same answer as this caller, including the fallback after a failure.
  mine.result.resolve(result);
  co_return result;
}

void clearWorkspaceCache() {
  auto& s = cache();
  // A load still under way stores its result when it finishes, and the files record and any git
  // job are left alone.
  s.context.reset();
  s.loadedAt.reset();
  s.inFlight.reset();
}

std::optional<engine::WorkspaceContext> getWorkspaceContextSync() {
  return cache().context;
}

Task<std::optional<engine::WorkspaceContext>> awaitWorkspaceGitSummary() {
  auto& s = cache();
  if (s.git) {
    auto job = *s.git;
    co_await job.get();
  }
  // Read after the wait so that it includes the summary the job attached.
  co_return s.context;
}

}  // namespace veltra::services
