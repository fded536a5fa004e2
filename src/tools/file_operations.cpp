/*
 * Implements the file tools: reading, searching, writing, creating, listing, copying, moving,
 * deleting, restoring and listing backups, and saving downloaded bytes. Paths are expanded from
 * the home directory for the system calls but reported back as the caller gave them, and each
 * result is a FileOpResult holding a JSON object or a coded failure with a message and often a
 * suggestion. Reads and searches share a line cache keyed by path, size and modification time, and
 * every operation that changes a file drops the cache entry for each path it touches. Replacing or
 * removing a file makes a backup first unless write_file skips it for text, discards it when the
 * change fails, and prunes older backups only after success.
 */
#include "tools/file_operations.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <variant>

#include "base/errors.h"
#include "base/text.h"
#include "tools/file_window.h"

namespace veltra::tools {

namespace fs = std::filesystem;

namespace {

// Past this many lines, a read without a range gets an overview of outline, head and tail instead
// of the whole text.
constexpr std::int64_t kLargeFileLines = 1000;
// Caps each ranged read; the notes added to capped results spell the same 400 out as text, so both
// must change together.
constexpr std::int64_t kMaxRangeLines = 400;
// Only this many leading bytes are searched for a NUL byte when deciding that a file is binary.
constexpr std::uint64_t kBinaryProbe = 8192;

FileOpResult opFailure(const std::string& code, std::string message, const std::string& path,
                  std::optional<std::string> suggestion = std::nullopt) {
  return FileOpResult::fail(code, std::move(message), path, std::move(suggestion));
}

// Milliseconds from the stat time, e.g. 12 s and 345678901 ns give 12345; together with the size
// it decides whether a cache entry is still current.
std::int64_t statMtimeMs(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// A NUL byte in the first 8192 bytes marks the file as binary; a file that cannot be opened or is
// empty counts as not binary, so the caller goes on to the normal read and reports any error
// there.
bool looksBinary(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[kBinaryProbe];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return n > 0 && std::memchr(buf, 0, static_cast<std::size_t>(n)) != nullptr;
}

std::string notTextMessage(const std::string& path) {
  return "Cannot read " + path +
         " as text: it is not UTF-8 text (a binary file or another encoding)";
}

// Answers a read from cached lines: a range, an overview or the whole text.
base::Json answerFromLines(const std::string& path, const ReadCacheEntry& e,
                           std::optional<std::int64_t> startLine,
                           std::optional<std::int64_t> endLine, bool numbered) {
  // Expects an entry whose rawContent is set; size is the UTF-16 length of that text, the same
  // unit the other operations report.
  const auto& lines = e.lines;
  auto total = static_cast<std::int64_t>(lines.size());
  auto size = base::utf16Length(*e.rawContent);
  base::Json r = base::Json::object();
  auto block = [&](std::int64_t from, std::int64_t to) {  // 1-based, inclusive
    // A start past the end of the file gives an empty block.
    if (to < from) return std::string();
    auto a = static_cast<std::size_t>(from - 1), b = static_cast<std::size_t>(to);
    return numbered ? formatWithLineNumbers(lines, a, b, from, to) : joinLines(lines, a, b);
  };
  if (startLine || endLine) {
    // Start is raised to at least 1 and end lowered to the line count and to 400 lines from start:
    // 100..900 in a 1000-line file gives 100..499, with notes of 501 lines below, 99 above and the
    // cap.
    std::int64_t start = std::max<std::int64_t>(1, startLine.value_or(1));
    std::int64_t requested = std::min(total, endLine.value_or(total));
    std::int64_t end = std::min(requested, start + kMaxRangeLines - 1);
    std::string content = "[Lines " + std::to_string(start) + "-" + std::to_string(end) + " of " +
                          std::to_string(total) + "]\n" + block(start, end);
    if (end < total) content += "\n[... " + std::to_string(total - end) + " lines below]";
    if (start > 1) content += "\n[... " + std::to_string(start - 1) + " lines above]";
    if (end < requested) content += "\n[... requested range capped to 400 lines to save context]";
    r["content"] = content;
    r["path"] = path;
    r["totalLines"] = total;
    r["size"] = size;
    r["range"] = base::Json{{"start", start}, {"end", end}};
    r["isPartialRead"] = true;
    return r;
  }
  if (total > kLargeFileLines) {
    std::vector<std::string> outline;
    for (std::int64_t i = 0; i < total && outline.size() < kOutlineMaxEntries; ++i)
      if (auto entry = outlineEntry(lines[static_cast<std::size_t>(i)], i + 1))
        outline.push_back(*entry);
    std::string content = "[File overview: " + std::to_string(total) + " lines, " +
                          std::to_string(size) + " bytes]\n";
    if (!outline.empty()) {
      content += "[Outline: " + std::to_string(outline.size()) + " definitions]\n";
      for (std::size_t i = 0; i < outline.size(); ++i) content += (i ? "\n" : "") + outline[i];
      content += "\n\n";
    }
    content += block(1, 120);
    if (total > 180)
      content += "\n\n[... " + std::to_string(total - 180) + " lines omitted ...]\n\n";
    content += block(std::max<std::int64_t>(121, total - 59), total);
    r["content"] = content;
    r["path"] = path;
    r["totalLines"] = total;
    r["size"] = size;
    r["isOverview"] = true;
    r["hint"] = "Use read_file with startLine/endLine for specific sections.";
    return r;
  }
  // Files of at most 1000 lines come back whole.
  r["content"] = block(1, total);
  r["path"] = path;
  r["totalLines"] = total;
  r["size"] = size;
  return r;
}

// Reads text for search_in_file: from the cache or the file (cached when small enough).
std::variant<ReadCacheEntry, FileOpResult> cachedFileText(const std::string& path,
                                                      const std::string& shownPath) {
  // A hit needs matching size and modification time and an entry that carries the raw text;
  // entries stored by readFileOp hold only a line count, so they never answer a search.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (auto e = readCacheGet(path, static_cast<std::uint64_t>(st.st_size), statMtimeMs(st));
        e && e->rawContent)
      return *e;
  }
  TextFile f = readTextFile(path);
  if (f.status == TextReadStatus::NotFound)
    return opFailure("FILE_NOT_FOUND", "File not found: " + shownPath, shownPath,
                "Check that the file path is correct.");
  if (f.status != TextReadStatus::Ok)
    return opFailure("FILE_READ_ERROR", textReadProblem(f, shownPath), shownPath);
  ReadCacheEntry e;
  e.path = path;
  e.size = f.bytes;
  e.modifiedAt = f.mtimeMs;
  e.lines = splitLines(f.text);
  e.totalLines = static_cast<std::int64_t>(e.lines.size());
  e.rawContent = std::move(f.text);
  // Text longer than kCacheMaxChars UTF-16 units is still returned but not cached, so the next
  // search reads the file again.
  if (base::utf16Length(*e.rawContent) <= kCacheMaxChars) readCachePut(e);
  return e;
}

// Gives the UTF-16 length when the file reads as text, matching the size other operations report;
// files over 64 MiB, and files that do not read as text, report their byte count, so huge files
// are not loaded just to be measured.
std::uint64_t textSize(const std::string& path, std::uint64_t bytes) {
  if (bytes > (64u << 20)) return bytes;
  TextFile f = readTextFile(path);
  return f.status == TextReadStatus::Ok ? base::utf16Length(f.text) : bytes;
}

// Compares device and inode, so two spellings of one path or two hard links to one file count as
// the same; a failed stat on either gives false.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Copies bytes from `src` to a temporary beside `dst`, then renames it over `dst`.
void copyBytes(const std::string& src, const std::string& dst) {
  // Reads the whole source into memory first; only regular files are copied, and the source's
  // permission bits, setuid, setgid and sticky included, are passed on for the new file.
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw base::Error(std::strerror(errno));
  struct stat st {};
  ::fstat(in, &st);
  if (!S_ISREG(st.st_mode)) {
    ::close(in);
    throw base::Error("not a regular file");
  }
  std::string bytes;
  char buf[1 << 16];
  for (;;) {
    ssize_t r = ::read(in, buf, sizeof buf);
    // A read interrupted by a signal is retried rather than treated as a failure.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      int err = errno;
      ::close(in);
      throw base::Error(std::strerror(err));
    }
    if (r == 0) break;
    bytes.append(buf, static_cast<std::size_t>(r));
  }
  ::close(in);
  writeBytesAtomically(dst, bytes, st.st_mode & 07777);
}

// lstat makes a dangling symbolic link count as existing, while isRegularFile follows links and
// needs a regular target.
bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool isRegularFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Backs up a file that is about to be replaced. Nothing when there is none to replace; an error
// when there is one and no copy could be made.
std::variant<std::optional<std::string>, FileOpResult> backupBeforeReplacing(
    const std::string& path, const std::string& shownPath) {
  // A directory or a dangling link at path exists but is not regular, so it is refused instead of
  // replaced; the backup path comes back empty only when nothing was there.
  if (!exists(path)) return std::optional<std::string>();
  if (!isRegularFile(path))
    return opFailure("FILE_WRITE_ERROR", shownPath + " exists and is not a regular file", shownPath);
  auto b = createBackup(path);
  if (!b)
    return opFailure("FILE_WRITE_ERROR",
                shownPath + " exists and no backup of it could be made, so it was not replaced",
                shownPath, "Check that its folder is writable, or choose another destination.");
  return b;
}

}  // namespace

// Answers from a current cache entry that holds raw text; otherwise probes for binary content,
// reads a window of the file capped at kMaxRangeLines when a range is given, and stores the line
// count for later reads. Exceptions are mapped to not found, not UTF-8, a directory, or the
// exception text itself.
FileOpResult readFileOp(const std::string& shownPath, std::optional<std::int64_t> startLine,
                        std::optional<std::int64_t> endLine, bool showLineNumbers) {
  std::string path = expandHome(shownPath);
  struct stat st {};
  bool haveStat = ::stat(path.c_str(), &st) == 0;
  // errno is saved at once, since later calls may overwrite it before the catch block needs it.
  int statErr = haveStat ? 0 : errno;
  std::optional<ReadCacheEntry> cached;
  if (haveStat) cached = readCacheGet(path, static_cast<std::uint64_t>(st.st_size), statMtimeMs(st));
  if (cached && cached->rawContent) {
    auto r =
        FileOpResult::ok(answerFromLines(shownPath, *cached, startLine, endLine, showLineNumbers));
    return r;
  }
  // Only regular files are probed, so a directory reaches the window read and is reported in the
  // catch block.
  if (haveStat && S_ISREG(st.st_mode) && looksBinary(path))
    return opFailure("FILE_READ_ERROR", notTextMessage(shownPath), shownPath,
                "This looks like a binary file. Use a tool made for its format instead.");
  FileWindowRequest req;
  req.path = path;
  req.showLineNumbers = showLineNumbers;
  if (startLine || endLine) {
    std::int64_t start = startLine.value_or(1);
    // Without an end, the cached line count is used, or else 400 lines from start: start 50 with
    // no end and no cache gives 50..449.
    std::int64_t end = endLine  ? *endLine
                       : cached ? cached->totalLines
                                : start + kMaxRangeLines - 1;
    req.startLine = start;
    req.endLine = std::min(end, start + kMaxRangeLines - 1);
    if (cached) req.knownTotalLines = cached->totalLines;
  }
  try {
    base::Json r = readFileWindow(req);
    r["path"] = shownPath;
    // The window was asked for fewer lines than requested: say so, as a cached read would.
    const char* capped = "\n[... requested range capped to 400 lines to save context]";
    // The note is added only when both bounds were given, the caller asked past the capped end,
    // the file goes on past it, and the window did not add the note itself; e.g. 1..1000 on a
    // 2000-line file reads 1..400 and gets it.
    if (startLine && endLine && *endLine > *req.endLine &&
        r["totalLines"].get<std::int64_t>() > *req.endLine &&
        !base::contains(r["content"].get<std::string>(), capped))
      r["content"] = r["content"].get<std::string>() + capped;
    // This entry carries no raw text, so it only supplies totalLines to later window reads;
    // answering from cached lines needs the text.
    ReadCacheEntry e;
    e.path = path;
    e.size = haveStat ? static_cast<std::uint64_t>(st.st_size) : 0;
    e.modifiedAt = haveStat ? statMtimeMs(st) : 0;
    e.totalLines = r["totalLines"].get<std::int64_t>();
    readCachePut(std::move(e));
    return FileOpResult::ok(std::move(r));
  } catch (const std::exception& e) {
    std::string what = e.what();
    // Not found is reported only when the first stat failed with ENOENT or ENOTDIR; other stat
    // errors fall through to the later messages.
    if (!haveStat && (statErr == ENOENT || statErr == ENOTDIR))
      return opFailure("FILE_NOT_FOUND", "File not found: " + shownPath, shownPath,
                  "Check that the file path is correct and the file exists.");
    // The exception text is matched to tell undecodable text apart from other failures.
    if (base::contains(what, "valid UTF-8"))
      return opFailure("FILE_READ_ERROR", notTextMessage(shownPath), shownPath,
                  "The file is not UTF-8 text. Convert it first (for example with iconv) or use a "
                  "tool made for its format.");
    if (haveStat && S_ISDIR(st.st_mode))
      return opFailure("FILE_READ_ERROR", shownPath + " is a directory, not a file", shownPath,
                  "Use list_directory to see what it contains.");
    return opFailure("FILE_READ_ERROR", what, shownPath);
  }
}

FileOpResult searchInFileOp(const std::string& shownPath, const std::string& query,
                            std::int64_t contextLines, std::int64_t maxMatches) {
  auto got = cachedFileText(expandHome(shownPath), shownPath);
  if (auto* err = std::get_if<FileOpResult>(&got)) return *err;
  const auto& lines = std::get<ReadCacheEntry>(got).lines;
  std::string q = base::jsToLowerCase(query);
  base::Json matches = base::Json::array();
  auto n = static_cast<std::int64_t>(lines.size());
  // Negative context counts act as 0.
  contextLines = std::max<std::int64_t>(0, contextLines);
  for (std::int64_t i = 0; i < n && static_cast<std::int64_t>(matches.size()) < maxMatches; ++i) {
    if (!base::contains(base::jsToLowerCase(lines[static_cast<std::size_t>(i)]), q)) continue;
    std::string ctx;
    for (std::int64_t k = std::max<std::int64_t>(0, i - contextLines);
         k <= std::min(n - 1, i + contextLines); ++k) {
      if (!ctx.empty()) ctx += "\n";
      ctx +=
          (k == i ? ">" : " ") + std::to_string(k + 1) + ": " + lines[static_cast<std::size_t>(k)];
    }
    matches.push_back(base::Json{
        {"line", i + 1}, {"content", lines[static_cast<std::size_t>(i)]}, {"context", ctx}});
  }
  base::Json r = base::Json::object();
  r["path"] = shownPath;
  r["query"] = query;
  r["totalMatches"] = matches.size();
  // truncated is set as soon as the count reaches maxMatches, whether or not further matches
  // exist.
  r["truncated"] = static_cast<std::int64_t>(matches.size()) >= maxMatches;
  r["matches"] = std::move(matches);
  return FileOpResult::ok(std::move(r));
}

// The old file's read status picks the path: text gets a change analysis and a backup unless
// skipBackup is set, non-text content goes through backupBeforeReplacing, a directory or an
// unreadable file refuses the write, and a missing file gets its parent folders created. The write
// runs through withFileRetry, and a failed write discards the backup just made.
FileOpResult writeFileOp(const std::string& shownPath, const std::string& content,
                         bool skipBackup) {
  std::string path = expandHome(shownPath);
  auto issues = detectContentIssues(content, shownPath);
  TextFile old = readTextFile(path);
  base::Json analysis = nullptr;
  std::optional<std::string> backup;
  bool isNew = false;
  switch (old.status) {
    case TextReadStatus::Ok:
      analysis = createChangeAnalysis(old.text, content);
      if (!skipBackup) backup = createBackup(path);
      break;
    case TextReadStatus::NotText: {
      // Not text, but not new either: its bytes are kept whatever skipBackup says.
      auto b = backupBeforeReplacing(path, shownPath);
      if (auto* err = std::get_if<FileOpResult>(&b)) return *err;
      backup = std::get<std::optional<std::string>>(b);
      issues.warnings.push_back("The previous content of " + shownPath +
                                " was not UTF-8 text; a byte-for-byte copy is kept at " +
                                backup.value_or("(none)") + ".");
      break;
    }
    case TextReadStatus::IsDirectory:
      return opFailure("FILE_WRITE_ERROR", "Failed to write file: " + shownPath, shownPath,
                  shownPath + " is a directory.");
    case TextReadStatus::Failed:
      return opFailure("FILE_READ_ERROR",
                  "Cannot read the existing file " + shownPath + ": " + old.error, shownPath,
                  "The existing file was not replaced, since no backup of it could be made.");
    case TextReadStatus::NotFound:
      isNew = true;
      if (auto err = ensureDirectory(parentDirectory(path)))
        return opFailure("DIR_CREATE_ERROR", "Failed to create parent directory for: " + shownPath,
                    shownPath, "Check that you have write permissions to the target directory.");
      break;
  }
  try {
    // Only a file that was read as text is passed on as the one to keep from; new and non-text
    // files get nullptr.
    const TextFile* keep = old.status == TextReadStatus::Ok ? &old : nullptr;
    withFileRetry([&] { writeTextKeeping(path, content, keep); });
  } catch (const std::exception&) {
    discardBackup(backup);
    return opFailure("FILE_WRITE_ERROR", "Failed to write file: " + shownPath, shownPath,
                "Check that you have write permissions, the file is not open in another "
                "application, and the path is valid.");
  }
  // Pruning happens only after a successful write, so a failed one never removes older backups.
  if (backup) pruneBackups(path);
  readCacheDrop(path);
  base::Json r = base::Json::object();
  r["path"] = shownPath;
  r["isNewFile"] = isNew;
  // size counts UTF-16 units of the new content, not bytes.
  r["size"] = base::utf16Length(content);
  r["lines"] = splitLines(content).size();
  r["backupPath"] = backup ? base::Json(*backup) : base::Json(nullptr);
  r["changeAnalysis"] = analysis;
  if (!issues.warnings.empty()) {
    r["warnings"] = issues.warnings;
    r["warningMessage"] = issues.warnings.front();
  }
  return FileOpResult::ok(std::move(r));
}

// Validates the path for the platform profile and works on the cleaned path it returns; anything
// there other than a directory is backed up before being replaced, and a missing parent folder is
// created. A failed write is explained by keyword matching on the lowercased exception text,
// checked in order: permission or access, then path, not found or no such file, then busy or
// locked.
FileOpResult createFileOp(const base::Json& pathValue, const std::string& content,
                          platform::Profile profile) {
  // given only feeds messages; a non-string path value shows as empty.
  std::string given = pathValue.is_string() ? pathValue.get<std::string>() : "";
  auto v = validatePath(pathValue, profile);
  if (!v.valid) {
    std::string reason;
    for (std::size_t i = 0; i < v.errors.size(); ++i) reason += (i ? "; " : "") + v.errors[i];
    return opFailure("INVALID_PATH", "Invalid file path: " + given, given,
                "Path validation failed: " + reason + ". Please provide a valid file path.");
  }
  std::string path = v.cleaned;
  auto issues = detectContentIssues(content, path);
  TextFile old = readTextFile(path);
  std::optional<std::string> backup;
  // Anything that is not missing counts as overwritten, including a file that could not be read.
  bool overwritten = old.status != TextReadStatus::NotFound;
  if (old.status == TextReadStatus::IsDirectory)
    return opFailure("FILE_WRITE_ERROR", "Failed to create file: " + path, path,
                path + " is a directory.");
  if (overwritten) {
    auto b = backupBeforeReplacing(path, path);
    if (auto* err = std::get_if<FileOpResult>(&b)) return *err;
    backup = std::get<std::optional<std::string>>(b);
  } else {
    std::string dir = parentDirectory(path);
    if (ensureDirectory(dir))
      return opFailure("DIR_CREATE_ERROR", "Failed to create parent directory: " + dir, path,
                  "Possible causes:\n• The parent directory path may be invalid\n• You may not "
                  "have write permissions to this location\n• The drive or network path may not "
                  "be accessible\n• Try using an absolute path like /home/you/filename.ext");
  }
  try {
    const TextFile* keep = old.status == TextReadStatus::Ok ? &old : nullptr;
    withFileRetry([&] { writeTextKeeping(path, content, keep); });
  } catch (const std::exception& e) {
    discardBackup(backup);
    std::string t = base::asciiLower(e.what());
    std::string causes;
    if (base::contains(t, "permission") || base::contains(t, "access"))
      causes =
          "• File or directory is read-only or protected\n• The file may be open in another "
          "application\n• Try a different location like your Desktop or Documents folder";
    else if (base::contains(t, "path") || base::contains(t, "not found") ||
             base::contains(t, "no such file"))
      causes = "• The parent directory may not exist\n• The path format may be incorrect";
    else if (base::contains(t, "busy") || base::contains(t, "locked"))
      causes =
          "• The file or directory is currently in use\n• Close any applications that might "
          "have the file open\n• Wait a moment and try again";
    else
      causes =
          "• Check that you have write permissions\n• Ensure the path uses valid "
          "characters\n• Try using a simpler path without special characters";
    return opFailure("FILE_WRITE_ERROR", "Failed to create file: " + path, path,
                "Possible causes:\n" + causes);
  }
  if (backup) pruneBackups(path);
  readCacheDrop(path);
  base::Json r = base::Json::object();
  r["path"] = path;
  r["size"] = base::utf16Length(content);
  r["lines"] = splitLines(content).size();
  r["created"] = true;
  r["overwritten"] = overwritten;
  r["backupPath"] = backup ? base::Json(*backup) : base::Json(nullptr);
  if (!v.warnings.empty() || !issues.warnings.empty()) {
    std::vector<std::string> all = v.warnings;
    all.insert(all.end(), issues.warnings.begin(), issues.warnings.end());
    r["warnings"] = all;
    r["warningMessage"] = all.front();
  }
  return FileOpResult::ok(std::move(r));
}

namespace {

// Folders with these names are listed but not descended into during a recursive listing.
const std::set<std::string, std::less<>> kListSkipped = {
    "node_modules", ".git",   ".next", "dist",   "build",   "target",
    "__pycache__",  ".cache", "out",   ".turbo", ".vercel", "coverage"};

// dir and file come from stat, which follows links, so both stay false for a dangling link and for
// other kinds such as sockets.
struct Listed {
  std::string name, path, rel;
  bool dir = false, file = false;
  int depth = 0;
};

// Appends the entries of dir to out depth-first, each directory followed by its contents, and
// returns false only when dir itself cannot be opened; failures in subdirectories are ignored.
// Names are gathered and the handle closed before recursing, so one directory stream is open at a
// time. Recursion stops below depth 3, so depths 0 to 3 appear.
bool listOne(const std::string& dir, const std::string& rel, int depth, bool recursive, bool hidden,
             std::vector<Listed>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    // Hidden means a leading dot.
    if (!hidden && n[0] == '.') continue;
    names.push_back(n);
  }
  ::closedir(d);
  for (auto& n : names) {
    Listed l;
    l.name = n;
    // Avoids a doubled slash when the given directory already ends with one.
    l.path = dir + (dir.back() == '/' ? "" : "/") + n;
    l.rel = rel.empty() ? n : rel + "/" + n;
    l.depth = depth;
    struct stat st {
    }, lst{};
    bool linked = ::lstat(l.path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
    if (::stat(l.path.c_str(), &st) == 0) {
      l.dir = S_ISDIR(st.st_mode);
      l.file = S_ISREG(st.st_mode);
    }
    out.push_back(l);
    // Links are listed but never entered: a link loop must not make the listing endless.
    if (recursive && l.dir && !linked && depth < 3 && !kListSkipped.count(n))
      listOne(l.path, l.rel, depth + 1, recursive, hidden, out);
  }
  return true;
}

}  // namespace

FileOpResult listDirectoryOp(const std::string& shownPath, bool recursive, bool includeHidden) {
  std::string path = expandHome(shownPath);
  std::vector<Listed> items;
  struct stat st {};
  // A path that is not a directory, or one that cannot be opened, is reported as not found.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      !listOne(path, "", 0, recursive, includeHidden, items))
    return opFailure("DIR_NOT_FOUND", "Directory not found: " + shownPath, shownPath);
  if (recursive) {
    // Recursive results are ordered by full path in byte order.
    std::sort(items.begin(), items.end(), [](auto& a, auto& b) { return a.path < b.path; });
  } else {
    std::sort(items.begin(), items.end(), [](auto& a, auto& b) {
      // Directories first, then names in byte order.
      if (a.dir != b.dir) return a.dir;
      return a.name < b.name;
    });
  }
  base::Json entries = base::Json::array();
  std::int64_t files = 0, dirs = 0;
  for (auto& l : items) {
    base::Json e = base::Json::object();
    // Names on disk are arbitrary bytes and the JSON output needs valid UTF-8, so they are
    // repaired first.
    e["name"] = base::repairUtf8(l.name);
    e["path"] = base::repairUtf8(l.path);
    e["isDirectory"] = l.dir;
    e["isFile"] = l.file;
    if (recursive) {
      e["relativePath"] = base::repairUtf8(l.rel);
      e["depth"] = l.depth;
    }
    (l.dir ? dirs : files) += 1;
    entries.push_back(std::move(e));
  }
  base::Json r = base::Json::object();
  r["path"] = shownPath;
  r["entries"] = std::move(entries);
  r["totalFiles"] = files;
  r["totalDirectories"] = dirs;
  return FileOpResult::ok(std::move(r));
}

FileOpResult createDirectoryOp(const std::string& shownPath) {
  std::string path = expandHome(shownPath);
  struct stat st {};
  // An existing directory is a success with created false, so a second call is harmless; an
  // existing non-directory is a failure.
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode))
      return opFailure("DIR_CREATE_ERROR", "Failed to create directory: " + shownPath, shownPath,
                  "A file with that name already exists.");
    base::Json r = base::Json::object();
    r["path"] = shownPath;
    r["created"] = false;
    r["alreadyExisted"] = true;
    r["message"] = "Directory already exists at \"" + shownPath +
                   "\". No action needed. Note: create_file auto-creates parent directories, so "
                   "you may not need create_directory at all.";
    return FileOpResult::ok(std::move(r));
  }
  if (auto err = ensureDirectory(path))
    return opFailure("DIR_CREATE_ERROR", "Failed to create directory: " + shownPath, shownPath, *err);
  base::Json r = base::Json::object();
  r["path"] = shownPath;
  r["created"] = true;
  return FileOpResult::ok(std::move(r));
}

// Checks the source is a regular file, creates the destination's folders, refuses a copy onto the
// same file before any backup, backs up an existing destination, then copies; size goes through
// textSize, so text is measured in UTF-16 units.
FileOpResult copyFileOp(const std::string& source, const std::string& destination) {
  std::string src = expandHome(source), dst = expandHome(destination);
  std::string failure = "Failed to copy file from " + source + " to " + destination;
  if (!isRegularFile(src))
    return opFailure("FILE_READ_ERROR", failure, source,
                exists(src) ? "The source is not a regular file." : "The source does not exist.");
  if (ensureDirectory(parentDirectory(dst)))
    return opFailure("DIR_CREATE_ERROR", "Failed to create destination directory for: " + destination,
                destination, "Check that you have write permissions to the target directory.");
  if (exists(dst) && sameFile(src, dst))
    return opFailure("FILE_WRITE_ERROR", failure, destination,
                "Source and destination are the same file.");
  auto b = backupBeforeReplacing(dst, destination);
  if (auto* err = std::get_if<FileOpResult>(&b)) return *err;
  auto backup = std::get<std::optional<std::string>>(b);
  try {
    copyBytes(src, dst);
  } catch (const std::exception& e) {
    discardBackup(backup);
    return opFailure("FILE_READ_ERROR", failure, source, e.what());
  }
  if (backup) pruneBackups(dst);
  readCacheDrop(dst);
  struct stat st {};
  ::stat(dst.c_str(), &st);
  base::Json r = base::Json::object();
  r["source"] = source;
  r["destination"] = destination;
  r["size"] = textSize(dst, static_cast<std::uint64_t>(st.st_size));
  if (backup) r["backupPath"] = *backup;
  return FileOpResult::ok(std::move(r));
}

// Moves by rename; across filesystems (EXDEV) a regular file is copied and the source unlinked
// instead. The source may be anything lstat sees, links and directories included. An existing
// destination is backed up only when it is a regular file; other kinds are left for rename to deal
// with.
FileOpResult moveFileOp(const std::string& source, const std::string& destination) {
  std::string src = expandHome(source), dst = expandHome(destination);
  std::string failure = "Failed to move file from " + source + " to " + destination;
  if (!exists(src)) return opFailure("FILE_WRITE_ERROR", failure, source, "The source does not exist.");
  if (ensureDirectory(parentDirectory(dst)))
    return opFailure("DIR_CREATE_ERROR", "Failed to create destination directory for: " + destination,
                destination, "Check that you have write permissions to the target directory.");
  std::optional<std::string> backup;
  if (exists(dst)) {
    if (sameFile(src, dst))
      return opFailure("FILE_WRITE_ERROR", failure, destination,
                  "Source and destination are the same file.");
    if (isRegularFile(dst)) {
      auto b = backupBeforeReplacing(dst, destination);
      if (auto* err = std::get_if<FileOpResult>(&b)) return *err;
      backup = std::get<std::optional<std::string>>(b);
    }
  }
  if (::rename(src.c_str(), dst.c_str()) != 0) {
    // errno is kept because the fallback's calls may overwrite it; the rename's error is the one
    // reported.
    int err = errno;
    bool moved = false;
    if (err == EXDEV && isRegularFile(src)) {
      try {
        copyBytes(src, dst);
        // The move counts as done only if the source was removed as well.
        moved = ::unlink(src.c_str()) == 0;
      } catch (const std::exception&) {
      }
    }
    if (!moved) {
      discardBackup(backup);
      return opFailure("FILE_WRITE_ERROR", failure, source, std::strerror(err));
    }
  }
  if (backup) pruneBackups(dst);
  // Both paths changed, so both cache entries are dropped.
  readCacheDrop(src);
  readCacheDrop(dst);
  base::Json r = base::Json::object();
  r["source"] = source;
  r["destination"] = destination;
  if (backup) r["backupPath"] = *backup;
  return FileOpResult::ok(std::move(r));
}

FileOpResult deleteFileOp(const std::string& shownPath) {
  std::string path = expandHome(shownPath);
  struct stat st {};
  // lstat makes a symbolic link be removed itself rather than its target; if lstat fails, st stays
  // zeroed, S_ISDIR is false and the suggestion says the file does not exist.
  if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
    return opFailure("FILE_NOT_FOUND", "Failed to delete file: " + shownPath, shownPath,
                S_ISDIR(st.st_mode) ? "It is a directory; delete_file removes files only."
                                    : "The file does not exist.");
  // The deletion goes ahead even when createBackup returns no backup; backupPath is then null.
  auto backup = createBackup(path);
  if (::unlink(path.c_str()) != 0) {
    int err = errno;
    discardBackup(backup);
    return opFailure("FILE_NOT_FOUND", "Failed to delete file: " + shownPath, shownPath,
                std::strerror(err));
  }
  if (backup) pruneBackups(path);
  readCacheDrop(path);
  base::Json r = base::Json::object();
  r["path"] = shownPath;
  r["deleted"] = true;
  r["backupPath"] = backup ? base::Json(*backup) : base::Json(nullptr);
  return FileOpResult::ok(std::move(r));
}

// Restores the first entry listBackups returns, opening it with O_NOFOLLOW so a link at the backup
// path is not followed. A regular file at path is backed up first and the restore refused if that
// fails; its permission bits are kept for the restored file.
FileOpResult restoreFileOp(const std::string& shownPath) {
  std::string path = expandHome(shownPath);
  auto backups = listBackups(path);
  if (backups.empty()) return opFailure("RESTORE_FAILED", "No backup found for this file", shownPath);
  const auto& newest = backups.front();
  std::string bytes;
  {
    int fd = ::open(newest.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return opFailure("RESTORE_FAILED", std::strerror(errno), shownPath);
    char buf[1 << 16];
    for (;;) {
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      bytes.append(buf, static_cast<std::size_t>(r));
    }
    ::close(fd);
  }
  // What the restore replaces is kept too (a restore can itself be undone).
  std::optional<std::string> current;
  if (isRegularFile(path)) {
    current = createBackup(path);
    if (!current)
      return opFailure("RESTORE_FAILED",
                  "No backup of the current file could be made, so it was not replaced", shownPath);
  }
  try {
    struct stat st {};
    std::optional<mode_t> mode;
    // With no file at path, mode stays empty and writeBytesAtomically gets no mode.
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
    withFileRetry([&] { writeBytesAtomically(path, bytes, mode); });
  } catch (const std::exception& e) {
    discardBackup(current);
    return opFailure("RESTORE_FAILED", e.what(), shownPath);
  }
  if (current) pruneBackups(path);
  readCacheDrop(path);
  base::Json r = base::Json::object();
  r["path"] = shownPath;
  r["restoredFrom"] = newest.path;
  r["timestamp"] = newest.timestamp;
  if (current) r["previousContentBackup"] = *current;
  return FileOpResult::ok(std::move(r));
}

FileOpResult listBackupsOp(const std::string& shownPath) {
  std::string path = expandHome(shownPath);
  base::Json list = base::Json::array();
  for (auto& b : listBackups(path)) {
    // Backups that cannot be read are left out of the list.
    if (::access(b.path.c_str(), R_OK) != 0) continue;
    list.push_back(base::Json{{"path", b.path},
                              {"originalPath", shownPath},
                              {"timestamp", b.timestamp},
                              {"size", textSize(b.path, b.bytes)}});
  }
  base::Json r = base::Json::object();
  r["path"] = shownPath;
  r["count"] = list.size();
  r["backups"] = std::move(list);
  return FileOpResult::ok(std::move(r));
}

// Writes the bytes as given with no text handling, backing up an existing file first; unlike the
// other operations, size is the byte count.
FileOpResult saveDownloadOp(const std::string& url, const std::string& savePath,
                            const std::string& bytes) {
  std::string path = expandHome(savePath);
  if (auto err = ensureDirectory(parentDirectory(path)))
    return opFailure("DIR_CREATE_ERROR", "Failed to create directory for: " + savePath, savePath, *err);
  auto b = backupBeforeReplacing(path, savePath);
  if (auto* err = std::get_if<FileOpResult>(&b)) return *err;
  auto backup = std::get<std::optional<std::string>>(b);
  try {
    writeBytesAtomically(path, bytes);
  } catch (const std::exception& e) {
    discardBackup(backup);
    return opFailure("FILE_WRITE_ERROR", e.what(), savePath);
  }
  if (backup) pruneBackups(path);
  readCacheDrop(path);
  base::Json r = base::Json::object();
  r["success"] = true;
  r["url"] = url;
  r["savePath"] = savePath;
  r["size"] = bytes.size();
  if (backup) r["backupPath"] = *backup;
  return FileOpResult::ok(std::move(r));
}

}  // namespace veltra::tools
