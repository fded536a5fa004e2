/*
 * Keeps the assistant's workspace files on disk, choosing one of three candidate folders as the
 * root and reading or replacing files under it. A single leaked State holds the test overrides,
 * the resolved mode, the promise of a resolution in progress, the tail of the write queue and the
 * write counter. Each public read or write first awaits resolveWorkspaceRoot, computes its roots
 * on the core loop, and then offloads the file work to a worker. Writes are chained through
 * serialized, so they run in call order, and each runs updateUnderLock, which reads, changes and
 * atomically replaces the file while holding a flock on its folder. A failed write under the
 * relative root is retried under the data directory, which then becomes the root.
 */
#include "tools/workspace_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/log.h"
#include "base/text.h"
#include "base/time_format.h"
#include "platform/paths.h"

namespace veltra::tools::workspace {

namespace fs = std::filesystem;

// All path building reads basePath, memoryDir and the file names from this one value-initialised
// config.
const WorkspaceConfig DEFAULT_WORKSPACE_CONFIG{};

const char* storageModeName(StorageMode mode) {
  switch (mode) {
    case StorageMode::AppData:
      return "appData";
    case StorageMode::Relative:
      return "relative";
    case StorageMode::Resource:
      return "resource";
  }
  // An enum value outside the three named ones falls back to the appData name.
  return "appData";
}

namespace {

struct State {
  WorkspaceRoots overrides;
  std::optional<StorageMode> mode;
  // Set while a probe is running, so that concurrent callers await that same promise instead of
  // probing again.
  std::optional<base::Promise<void>> resolving;
  // The last queued write; the next one starts when it has finished.
  std::optional<base::Promise<void>> tail;
  // Counts successful updates; reported by workspaceWriteGeneration.
  std::uint64_t generation = 0;
};

State& state() {
  static State* s = new State();  // lives until exit, like the core loop its promises use
  return *s;
}

// The candidate folders, each the workspace folder itself ("" when unknown).
std::string appDataRoot() {
  auto& o = state().overrides;
  if (!o.appData.empty()) return o.appData;
  // platform::dataDir may throw; the catch turns that into "", meaning an unknown root that
  // callers skip.
  try {
    return (fs::path(platform::dataDir()) / DEFAULT_WORKSPACE_CONFIG.basePath).string();
  } catch (const std::exception&) {
    return {};
  }
}

std::string relativeRoot() {
  auto& o = state().overrides;
  if (!o.relative.empty()) return o.relative;
  std::error_code ec;
  // Without a readable working directory the relative root is unknown ("").
  auto cwd = fs::current_path(ec);
  if (ec) return {};
  return (cwd / DEFAULT_WORKSPACE_CONFIG.basePath).string();
}

std::string resourceRoot() {
  auto& o = state().overrides;
  if (!o.resource.empty()) return o.resource;
  auto dir = platform::resourceDir();
  return dir.empty() ? std::string() : (fs::path(dir) / DEFAULT_WORKSPACE_CONFIG.basePath).string();
}

std::string rootOf(StorageMode m) {
  switch (m) {
    case StorageMode::AppData:
      return appDataRoot();
    case StorageMode::Relative:
      return relativeRoot();
    case StorageMode::Resource:
      return resourceRoot();
  }
  return {};
}

// Where writes go: the root, except that the resource folder is never written.
StorageMode writeMode() {
  // An unresolved mode and Resource both map to AppData, so only Relative changes where writes go.
  return state().mode == StorageMode::Relative ? StorageMode::Relative : StorageMode::AppData;
}

// Read order: the root, then the others in their fixed order.
std::vector<std::string> readRoots() {
  std::vector<StorageMode> order;
  // An unresolved mode counts as AppData. For example, Relative gives the order Relative, AppData,
  // Resource; unknown ("") roots are then dropped, so the list can be shorter or empty.
  order.push_back(state().mode.value_or(StorageMode::AppData));
  for (auto m : {StorageMode::AppData, StorageMode::Relative, StorageMode::Resource})
    if (m != order.front()) order.push_back(m);
  std::vector<std::string> out;
  for (auto m : order) {
    auto r = rootOf(m);
    if (!r.empty()) out.push_back(r);
  }
  return out;
}

// A path inside the workspace: relative, no "..", not empty.
bool safeRelativePath(std::string_view p) {
  // Leading slashes and backslashes are refused, and ".." is refused as any component, so
  // "notes/../x" fails while "./x" passes.
  if (p.empty() || p.front() == '/' || p.front() == '\\') return false;
  for (auto& part : fs::path(std::string(p))) {
    if (part == "..") return false;
  }
  return true;
}

std::string displayPath(const std::string& rel) {
  // Only for log messages: the folder name plus the relative path, not the absolute path.
  return DEFAULT_WORKSPACE_CONFIG.basePath + "/" + rel;
}

struct FileRead {
  std::optional<std::string> text;
  int err = 0;  // errno of a failure; ENOENT for a missing file
};

FileRead readWhole(const std::string& path) {
  FileRead r;
  // On success err stays 0 and text is set; on any failure text stays empty and err holds the
  // errno.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.err = errno;
    return r;
  }
  struct stat st {};
  // Opening a folder read-only succeeds, so it is detected here and reported as EISDIR. A failed
  // fstat is not an error; reading just goes on.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    r.err = EISDIR;
    return r;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.err = errno;
      ::close(fd);
      return r;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  r.text = std::move(out);
  return r;
}

bool missing(int err) {
  // ENOTDIR means a component of the path is a plain file, so the file cannot exist either.
  return err == ENOENT || err == ENOTDIR;
}

// Errors that only say the file is not there are normal and not logged.
bool looksLikeNotFound(const std::string& message) {
  // Matched case-insensitively, so "No such file or directory" counts as not found.
  auto m = base::asciiLower(message);
  for (auto* p : {"not found", "cannot find", "no such file", "os error 2", "os error 3"})
    if (m.find(p) != std::string::npos) return true;
  return false;
}

struct Outcome {
  bool ok = false;
  std::string error;
};

// Loops over short writes and retries EINTR; on any other error it returns false with errno still
// set for the caller.
bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string errnoText(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

// Replaces `target` with `text`: a temporary file in the same folder renamed over it, so a crash
// leaves the old or the new text, never a torn one. A symbolic link is written through in place
// (replacing it would cut the user's link).
Outcome replaceFile(const fs::path& target, const std::string& text) {
  // Together with the pid, makes each temporary name unique across threads and processes; O_EXCL
  // refuses a name that already exists.
  static std::atomic<unsigned> counter{0};
  struct stat lst {};
  if (::lstat(target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return {false, errnoText(target.string(), errno)};
    bool ok = writeAll(fd, text) && ::fsync(fd) == 0;
    // Saved before close, which may change errno.
    int err = errno;
    ::close(fd);
    return ok ? Outcome{true, {}} : Outcome{false, errnoText(target.string(), err)};
  }
  mode_t mode = 0644;
  struct stat st {};
  // A new file gets 0644; an existing one keeps its permission bits.
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  // For example ".MEMORY.md.tmp-4321-0", kept in the target's folder so that rename stays on one
  // file system.
  auto tmp = target.parent_path() /
             ("." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
              std::to_string(counter.fetch_add(1)));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return {false, errnoText(target.string(), errno)};
  ::fchmod(fd, mode);  // the umask may have narrowed it
  bool ok = writeAll(fd, text) && ::fsync(fd) == 0;
  int err = errno;
  ::close(fd);
  // The rename is attempted only after the text is fully written and synced.
  if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  // The temporary file is removed on every failure, including a failed rename.
  if (!ok) {
    ::unlink(tmp.c_str());
    return {false, errnoText(target.string(), err)};
  }
  return {true, {}};
}

// The whole read-change-write of one file under an exclusive lock on its folder (shared with any
// other process writing the workspace). Worker thread.
Outcome updateUnderLock(const std::string& root, const std::vector<std::string>& otherRoots,
                        const std::string& rel, const FileChange& change) {
  fs::path target = fs::path(root) / rel;
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);  // a failure shows in the open below
  // The lock is taken on the folder rather than on the file, because the rename swaps the file's
  // inode and a lock on the old one would not exclude the next writer.
  int dirFd = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return {false, errnoText(target.parent_path().string(), errno)};
  // Blocks until the lock is free; interrupted waits are retried.
  while (::flock(dirFd, LOCK_EX) != 0 && errno == EINTR) {
  }
  Outcome out;
  auto current = readWhole(target.string());
  // A missing file is not an error: the change then sees nullopt or another root's copy.
  if (current.err && !missing(current.err)) {
    // Replacing a file we could not read would lose its text.
    out = {false, errnoText(target.string(), current.err)};
  } else {
    std::optional<std::string> old = current.text;
    if (!old) {
      // Carry over the text of a copy under another root, so that nothing is lost when the
      // file moves to the root.
      for (auto& r : otherRoots) {
        auto other = readWhole((fs::path(r) / rel).string());
        if (other.text) {
          old = std::move(other.text);
          break;
        }
      }
    }
    // The change always sees valid UTF-8, whichever root the text came from.
    if (old) old = base::repairUtf8(*old);
    std::optional<std::string> next;
    try {
      next = change(old);
      // A nullopt from the change leaves the file untouched but still counts as success.
      // Exceptions from the change become a failed outcome, and the lock is still released below.
      out = next ? replaceFile(target, *next) : Outcome{true, {}};
    } catch (const std::exception& e) {
      out = {false, e.what()};
    }
  }
  ::flock(dirFd, LOCK_UN);
  ::close(dirFd);
  return out;
}

// Runs `job` on a worker after every write queued before it has finished.
base::Task<Outcome> serialized(std::function<Outcome()> job) {
  auto& s = state();
  // The previous tail is taken and this call's promise installed before the first suspension, so a
  // later call always chains behind this one.
  std::optional<base::Promise<void>> previous = s.tail;
  base::Promise<void> mine;
  s.tail = mine;
  if (previous) co_await previous->get();  // never rejected
  Outcome out;
  try {
    // Exceptions are caught so that mine is always resolved; an unresolved promise would stall
    // every later write.
    out = co_await base::offload(std::move(job));
  } catch (const std::exception& e) {
    out = {false, e.what()};
  }
  mine.resolve();
  co_return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

base::Task<void> resolveWorkspaceRoot() {
  auto& s = state();
  if (s.mode) co_return;
  // A caller that arrives during the probe waits for the same result.
  if (s.resolving) {
    // Copied because s.resolving is reset before the promise resolves.
    auto p = *s.resolving;
    co_await p.get();
    co_return;
  }
  base::Promise<void> done;
  s.resolving = done;
  // The roots read State, so they are computed here on the core loop; only the directory checks
  // run on the worker.
  std::string appData = appDataRoot();
  std::string relative = relativeRoot();
  std::function<StorageMode()> probe = [appData, relative] {
    std::error_code ec;
    if (!appData.empty() && fs::is_directory(appData, ec)) return StorageMode::AppData;
    if (!relative.empty() && fs::is_directory(relative, ec)) return StorageMode::Relative;
    // When neither folder exists, writes create the appData one.
    return StorageMode::AppData;
  };
  StorageMode mode = StorageMode::AppData;
  try {
    mode = co_await base::offload(std::move(probe));
  } catch (const std::exception&) {
  }
  // A mode already set by the time the probe ends is kept.
  if (!s.mode) s.mode = mode;
  s.resolving.reset();
  done.resolve();
}

std::optional<StorageMode> workspaceStorageMode() {
  return state().mode;
}

std::string joinWorkspacePath(std::string_view base, std::string_view part) {
  // For example ("C:\data\", "memory") gives "C:\data\memory" and ("/a/", "memory") gives
  // "/a/memory". Only one separator is dropped, so "/a//" gives "/a//memory", and an empty base
  // gives "/memory".
  bool backslash = base.find('\\') != std::string_view::npos;
  std::string b(base);
  if (!b.empty() && (b.back() == '/' || b.back() == '\\')) b.pop_back();
  return b + (backslash ? "\\" : "/") + std::string(part);
}

WorkspaceRuntimePaths getWorkspaceRuntimePaths() {
  auto mode = state().mode.value_or(StorageMode::AppData);
  WorkspaceRuntimePaths p;
  p.storage = storageModeName(mode);
  const auto& cfg = DEFAULT_WORKSPACE_CONFIG;
  // Without an override, the relative mode reports the bare relative "workspace" path rather than
  // an absolute one.
  if (mode == StorageMode::Relative && state().overrides.relative.empty()) {
    p.workspaceRootPath = cfg.basePath;
    p.workspaceMemoryDirPath = cfg.basePath + "/" + cfg.memoryDir;
    return p;
  }
  p.workspaceRootPath = rootOf(mode);
  // An unknown root leaves the memory folder path empty as well.
  if (!p.workspaceRootPath.empty())
    p.workspaceMemoryDirPath = joinWorkspacePath(p.workspaceRootPath, cfg.memoryDir);
  return p;
}

base::Task<std::optional<std::string>> readWorkspaceFile(std::string relativePath) {
  // Checked before resolution, so a refused path never triggers the probe.
  if (!safeRelativePath(relativePath)) {
    base::logWarn("[Workspace] Refused a path outside the workspace: " + relativePath);
    co_return std::nullopt;
  }
  co_await resolveWorkspaceRoot();
  auto roots = readRoots();
  std::function<FileRead()> job = [roots, relativePath] {
    FileRead last;
    // Starts as ENOENT, so an empty root list reads as a missing file.
    last.err = ENOENT;
    for (auto& r : roots) {
      auto got = readWhole((fs::path(r) / relativePath).string());
      if (got.text) {
        got.text = base::repairUtf8(*got.text);
        return got;
      }
      // Only the last root's error is kept: a permission error on the root followed by ENOENT
      // elsewhere is reported as missing and not logged.
      last = got;
    }
    return last;
  };
  FileRead got;
  try {
    got = co_await base::offload(std::move(job));
  } catch (const std::exception&) {
    // A failure to offload returns nullopt without logging.
    co_return std::nullopt;
  }
  if (got.text) co_return std::move(got.text);
  std::string message = std::strerror(got.err);
  if (!missing(got.err) && !looksLikeNotFound(message))
    base::logWarn("[Workspace] Failed to read workspace file: " + displayPath(relativePath) + " (" +
                  message + ")");
  co_return std::nullopt;
}

base::Task<bool> updateWorkspaceFile(std::string relativePath, FileChange change) {
  if (!safeRelativePath(relativePath)) {
    base::logError("[Workspace] Failed to write workspace file: " + relativePath +
                   " (outside the workspace)");
    co_return false;
  }
  co_await resolveWorkspaceRoot();
  auto& s = state();
  StorageMode mode = writeMode();
  std::string root = rootOf(mode);
  std::vector<std::string> others;
  // The other roots keep their read order, which decides whose copy is carried over into the new
  // file.
  for (auto& r : readRoots())
    if (r != root) others.push_back(r);
  std::function<Outcome()> job = [root, others, relativePath, change] {
    // An unknown root still goes through the queue, so the failure keeps its place in call order.
    if (root.empty()) return Outcome{false, "the workspace folder is unknown"};
    return updateUnderLock(root, others, relativePath, change);
  };
  Outcome out = co_await serialized(std::move(job));
  if (!out.ok && mode == StorageMode::Relative) {
    // The working directory's folder is not writable: the data directory takes over for good.
    std::string fallback = appDataRoot();
    std::vector<std::string> fallbackOthers;
    for (auto& r : readRoots())
      if (r != fallback) fallbackOthers.push_back(r);
    std::function<Outcome()> retry = [fallback, fallbackOthers, relativePath, change] {
      if (fallback.empty()) return Outcome{false, "the workspace folder is unknown"};
      return updateUnderLock(fallback, fallbackOthers, relativePath, change);
    };
    // The retry is queued at the end, so writes queued meanwhile run before it, still under the
    // relative root.
    auto second = co_await serialized(std::move(retry));
    // The mode switches only when the fallback succeeds; when both attempts fail, the first error
    // is logged.
    if (second.ok) s.mode = StorageMode::AppData;
    out = second.ok ? second : out;
  }
  if (!out.ok) {
    base::logError("[Workspace] Failed to write workspace file: " + displayPath(relativePath) +
                   " (" + out.error + ")");
    co_return false;
  }
  // Also counts updates whose change returned nullopt and wrote nothing.
  ++s.generation;
  co_return true;
}

base::Task<bool> writeWorkspaceFile(std::string relativePath, std::string text) {
  // Ignores the current text and always replaces it.
  FileChange change = [text](const std::optional<std::string>&) {
    return std::optional<std::string>(text);
  };
  co_return co_await updateWorkspaceFile(std::move(relativePath), std::move(change));
}

base::Task<bool> saveToMemory(std::string text) {
  co_return co_await writeWorkspaceFile(DEFAULT_WORKSPACE_CONFIG.files.memory, std::move(text));
}

base::Task<bool> appendToMemory(std::string text) {
  FileChange change = [text](const std::optional<std::string>& old) {
    // For example, old "a" and text "b" give "a\n\nb"; a missing or empty old text gives "b"
    // alone.
    return std::optional<std::string>(old && !old->empty() ? *old + "\n\n" + text : text);
  };
  co_return co_await updateWorkspaceFile(DEFAULT_WORKSPACE_CONFIG.files.memory, std::move(change));
}

bool isValidNoteDate(std::string_view d) {
  // Shape first: ten characters with dashes at positions 4 and 7 and digits everywhere else.
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (d[i] < '0' || d[i] > '9') return false;
  int month = (d[5] - '0') * 10 + (d[6] - '0');
  int day = (d[8] - '0') * 10 + (d[9] - '0');
  if (month < 1 || month > 12 || day < 1) return false;
  // Safe from throwing because all four characters are digits.
  int year = std::stoi(std::string(d.substr(0, 4)));
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: a century year is a leap year only when divisible by 400, so February 29
  // passes only in those years.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int last = month == 2 && leap ? 29 : days[month - 1];
  return day <= last;
}

std::string dailyNotePath(std::string_view date) {
  // Does not validate; callers check the date first.
  return DEFAULT_WORKSPACE_CONFIG.memoryDir + "/" + std::string(date) + ".md";
}

base::Task<std::optional<std::string>> readDailyNote(std::string date) {
  if (!isValidNoteDate(date)) {
    base::logWarn("[Workspace] Refused daily note date \"" + date + "\" (expected YYYY-MM-DD)");
    co_return std::nullopt;
  }
  co_return co_await readWorkspaceFile(dailyNotePath(date));
}

base::Task<bool> saveDailyNote(std::string text, std::optional<std::string> date) {
  // A date built from today is still validated before it builds a file name.
  std::string d = date.value_or(getTodayDate());
  if (!isValidNoteDate(d)) {
    base::logError("[Workspace] Refused daily note date \"" + d + "\" (expected YYYY-MM-DD)");
    co_return false;
  }
  co_return co_await writeWorkspaceFile(dailyNotePath(d), std::move(text));
}

std::string utcDate(std::int64_t epochMs) {
  // The first ten characters of the ISO string, the YYYY-MM-DD part.
  return base::toIsoString(epochMs).substr(0, 10);
}

std::string getTodayDate() {
  return utcDate(base::nowMs());
}

std::uint64_t workspaceWriteGeneration() {
  return state().generation;
}

// The write queue and the counter are kept; forgetting the mode makes the next call probe again
// with the new folders.
void setWorkspaceRootsForTesting(const WorkspaceRoots& roots) {
  auto& s = state();
  s.overrides = roots;
  s.mode.reset();
  s.resolving.reset();
}

}  // namespace veltra::tools::workspace
