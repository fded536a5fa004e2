// What every file tool shares: the error record and its text, the text policy (strict UTF-8, byte
// order mark, line endings and file mode kept), byte-for-byte backups beside the file, the read
// cache, path rules (POSIX on Linux; the Windows rules as plain functions), change analysis,
// content-issue detection and the per-file write lock.
//
// Blocking functions (marked "worker") do file I/O: call them through base::offload. The read
// cache is locked and may be used from any thread; the write lock is core-loop only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/runtime.h"
#include "platform/profile.h"

namespace veltra::tools {

// ---------------------------------------------------------------------------------------------
// Errors.

struct FileOpError {
  std::string code;
  std::string message;
  std::optional<std::string> path;  // details.path
  std::optional<std::string> suggestion;
};

// "[{code}] {message}", "\nPath: {path}", "\n\n→ {suggestion}".
std::string formatFileOpError(const FileOpError& e);

// An operation's outcome: the result object, or an error.
struct FileOpResult {
  base::Json data;
  std::optional<FileOpError> error;
  std::vector<std::string> warnings;  // shown as `_warnings` (only where no field holds them)
  static FileOpResult ok(base::Json d);
  static FileOpResult fail(std::string code, std::string message, std::string path,
                           std::optional<std::string> suggestion = std::nullopt);
};

// ---------------------------------------------------------------------------------------------
// Text policy.

enum class TextReadStatus { Ok, NotFound, NotText, IsDirectory, Failed };

struct TextFile {
  TextReadStatus status = TextReadStatus::Failed;
  std::string text;  // without the byte order mark
  bool bom = false;
  bool crlf = false;  // every line break is "\r\n" (and there is at least one)
  mode_t mode = 0644;
  std::uint64_t bytes = 0;
  std::int64_t mtimeMs = 0;
  std::string error;  // the system's text for Failed
};

// Reads a file as strict UTF-8 text (worker). A NUL byte or invalid UTF-8 gives NotText.
TextFile readTextFile(const std::string& path);
// The text of a NotText / IsDirectory / Failed read, for errors.
std::string textReadProblem(const TextFile& f, const std::string& path);

// Writes `text` so that it keeps the old file's conventions: its byte order mark, its "\r\n" line
// breaks when it used them throughout, its mode. Writes a temporary file beside the target and
// renames it over (a link is written through to its target). Throws base::Error (worker).
void writeTextKeeping(const std::string& path, std::string text, const TextFile* old);
// Writes bytes the same way, with mode 0644 or the old file's mode. Throws base::Error (worker).
void writeBytesAtomically(const std::string& path, std::string_view bytes,
                          std::optional<mode_t> mode = std::nullopt);

// Retries `fn` while it fails with a transient error (busy, locked, again), up to 4 attempts with
// growing waits (worker).
void withFileRetry(const std::function<void()>& fn);

// ---------------------------------------------------------------------------------------------
// Backups: "{dir}/.veltra-backups/{name}.backup.{time}", time = ISO instant with ":" and "."
// turned into "-"; the 5 newest per file kept; owner-only permissions; byte copies.

inline constexpr const char* kBackupFolder = ".veltra-backups";
inline constexpr std::size_t kBackupsKept = 5;

struct BackupInfo {
  std::string path;
  std::string timestamp;  // ISO instant
  std::uint64_t bytes = 0;
};

// Copies the file's bytes into its backup folder (worker). The backup's path, or nothing when the
// file does not exist or the copy failed (logged). Older copies are pruned only by
// pruneBackups, once the change the backup protects against has succeeded, so a failed change
// takes no backup slot (its caller removes the copy with discardBackup).
std::optional<std::string> createBackup(const std::string& path);
// Keeps the kBackupsKept newest copies of `path` (worker).
void pruneBackups(const std::string& path);
void discardBackup(const std::optional<std::string>& backupPath);
// The backups this program made of `path`, newest first: names of the exact backup form inside a
// real (not linked) backup folder, regular files only (worker).
std::vector<BackupInfo> listBackups(const std::string& path);
// "report.txt.backup.2025-03-01T14-05-09-123Z" → "2025-03-01T14:05:09.123Z"; nothing when the
// name is not a backup of `fileName`.
std::optional<std::string> backupTimestamp(std::string_view backupName, std::string_view fileName);

// ---------------------------------------------------------------------------------------------
// Paths.

// "~" and "~/..." expanded to the home folder; anything else unchanged.
std::string expandHome(const std::string& path);
std::string parentDirectory(const std::string& path);  // getParentDirectory
std::string fileNameOf(const std::string& path);
// Creates the folder and its parents (worker); the system's error text on failure.
std::optional<std::string> ensureDirectory(const std::string& dir);

struct PathValidation {
  bool valid = false;
  std::string cleaned;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};
// `validatePath` under a profile: the Windows rules (invalid characters, reserved names, lengths,
// normalisation with "\") or POSIX ones ("~" expanded, "." and ".." resolved, case kept).
PathValidation validatePath(const base::Json& path, platform::Profile profile);
std::string normalizeWindowsPath(const std::string& path);
std::string windowsParentDirectory(const std::string& path);

// ---------------------------------------------------------------------------------------------
// Analysis of new content.

base::Json createChangeAnalysis(const std::string& oldText, const std::string& newText);

struct ContentIssues {
  std::vector<std::string> warnings;
  bool hasError = false;
};
ContentIssues detectContentIssues(const std::string& content, const std::string& path);

// Splitting and joining ("\r\n" or "\n"; joined with "\n").
std::vector<std::string> splitLines(std::string_view text);
std::string joinLines(const std::vector<std::string>& lines, std::size_t from = 0,
                      std::size_t to = std::string::npos);
// The file tools' numbering: number padded to the width of `last`, "│ ", the line.
std::string formatWithLineNumbers(const std::vector<std::string>& lines, std::size_t from,
                                  std::size_t to, std::int64_t firstNumber, std::int64_t last);

// ---------------------------------------------------------------------------------------------
// The read cache (40 entries; any thread).

struct ReadCacheEntry {
  std::string path;
  std::uint64_t size = 0;
  std::int64_t modifiedAt = 0;
  std::int64_t totalLines = 0;
  std::optional<std::string> rawContent;
  std::vector<std::string> lines;
};

inline constexpr std::size_t kReadCacheEntries = 40;
inline constexpr std::size_t kCacheMaxChars = 262144;

// The entry, unless the file's size or modification time changed (then it is dropped).
std::optional<ReadCacheEntry> readCacheGet(const std::string& path, std::uint64_t size,
                                           std::int64_t modifiedAt);
void readCachePut(ReadCacheEntry entry);
void readCacheDrop(const std::string& path);
void readCacheClear();

// ---------------------------------------------------------------------------------------------
// Writes and edits of one file run one at a time (core loop). The key is the file's real path.

class FileLockGuard {
 public:
  FileLockGuard() = default;
  explicit FileLockGuard(std::string key) : key_(std::move(key)) {}
  FileLockGuard(FileLockGuard&& o) noexcept : key_(std::move(o.key_)) { o.key_.clear(); }
  FileLockGuard& operator=(FileLockGuard&&) = delete;
  ~FileLockGuard();

 private:
  std::string key_;
};
// Waits for the file's lock; the guard releases it.
base::Task<FileLockGuard> lockFile(std::string path);
// The key used for `path`: its real path when it exists, else the absolute normal form.
std::string fileLockKey(const std::string& path);

}  // namespace veltra::tools
