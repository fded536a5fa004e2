/*
 * Supports the file tools with error text, text reading and writing, backups, path handling, edit
 * checks, a read cache and per-file write locks. readTextFile records a file's BOM, line-ending
 * style and permission bits, and writeTextKeeping uses that record to write new text back through
 * writeBytesAtomically's temp-file-and-rename. createBackup copies a regular file into a backup
 * folder beside it under a timestamped name; listBackups and pruneBackups find those names and
 * keep only the newest. The read cache is a mutex-guarded most-recently-used list. A write lock is
 * awaited through lockFile and released by destroying the returned FileLockGuard, which hands the
 * lock to the next waiter.
 */
#include "tools/file_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/log.h"
#include "base/regex.h"
#include "base/text.h"
#include "base/time_format.h"

namespace veltra::tools {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Errors.

std::string formatFileOpError(const FileOpError& e) {
  // Builds "[code] message", with a path line and a suggestion after a blank line when present.
  // For example, code NOT_FOUND with message "File not found: a.txt" and path "a.txt" gives
  // "[NOT_FOUND] File not found: a.txt\nPath: a.txt".
  std::string out;
  if (!e.code.empty()) out += "[" + e.code + "] ";
  out += e.message.empty() ? "Unknown error" : e.message;
  if (e.path) out += "\nPath: " + *e.path;
  if (e.suggestion) out += "\n\n→ " + *e.suggestion;
  return out;
}

// Sets only data and leaves error empty, so a successful result carries no error.
FileOpResult FileOpResult::ok(base::Json d) {
  FileOpResult r;
  r.data = std::move(d);
  return r;
}

FileOpResult FileOpResult::fail(std::string code, std::string message, std::string path,
                                std::optional<std::string> suggestion) {
  FileOpResult r;
  r.error =
      FileOpError{std::move(code), std::move(message), std::move(path), std::move(suggestion)};
  return r;
}

// ---------------------------------------------------------------------------------------------
// Text policy.

namespace {

// The UTF-8 byte order mark. readTextFile strips it from the text, and writeTextKeeping puts it
// back when the original file had it.
const std::string kBom = "\xEF\xBB\xBF";

// Closes the descriptor when it leaves scope, so each early return in readTextFile and
// createBackup releases it.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads in 64 KiB chunks until end of file and retries on EINTR. It returns false with errno set
// on any other error, and bytes already read stay in out.
bool readAllFd(int fd, std::string& out) {
  char buf[1 << 16];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) return true;
    out.append(buf, static_cast<std::size_t>(r));
  }
}

// Loops because write may accept fewer bytes than asked. A failure throws base::Error carrying
// strerror's text, which withFileRetry checks for transient wording.
void writeAllFd(int fd, std::string_view bytes, const std::string& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw base::Error(std::string(std::strerror(errno)) + ", write '" + path + "'");
    }
    done += static_cast<std::size_t>(w);
  }
}

// Truncates to whole milliseconds: 5 s plus 999,999,999 ns gives 5999.
std::int64_t mtimeMsOf(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

}  // namespace

// Checks in this order: open failure, fstat failure (status left at its default), directory, NUL
// byte or invalid UTF-8 (NotText), and otherwise Ok with the decoded text.
TextFile readTextFile(const std::string& path) {
  TextFile f;
  Fd fd;
  fd.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd.fd < 0) {
    // ENOTDIR means some earlier part of the path is a file, so it is reported as not found like
    // ENOENT. Other errors such as EACCES give Failed.
    f.status =
        errno == ENOENT || errno == ENOTDIR ? TextReadStatus::NotFound : TextReadStatus::Failed;
    f.error = std::strerror(errno);
    return f;
  }
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) {
    f.error = std::strerror(errno);
    return f;
  }
  // Only the permission bits are kept; writeTextKeeping passes them on so a rewrite keeps the
  // file's mode.
  f.mode = st.st_mode & 07777;
  f.mtimeMs = mtimeMsOf(st);
  // Opening a directory read-only succeeds, so the directory case is caught here after fstat,
  // before any read.
  if (S_ISDIR(st.st_mode)) {
    f.status = TextReadStatus::IsDirectory;
    return f;
  }
  std::string bytes;
  if (!readAllFd(fd.fd, bytes)) {
    f.error = std::strerror(errno);
    return f;
  }
  // Counts raw bytes, including any BOM removed below.
  f.bytes = bytes.size();
  // A NUL byte marks the file as binary even when the bytes are valid UTF-8.
  if (bytes.find('\0') != std::string::npos || !base::isValidUtf8(bytes)) {
    f.status = TextReadStatus::NotText;
    return f;
  }
  if (base::startsWith(bytes, kBom)) {
    f.bom = true;
    bytes.erase(0, 3);
  }
  // The file counts as CRLF only when every newline is preceded by '\r'. Mixed "a\r\nb\n" gives
  // crlf 1 and lf 1, so it is treated as LF and left unconverted on write.
  std::size_t crlf = 0, lf = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\n') continue;
    if (i > 0 && bytes[i - 1] == '\r')
      ++crlf;
    else
      ++lf;
  }
  f.crlf = crlf > 0 && lf == 0;
  f.text = std::move(bytes);
  f.status = TextReadStatus::Ok;
  return f;
}

// Failed and any status not listed fall to the default message, which uses f.error.
std::string textReadProblem(const TextFile& f, const std::string& path) {
  switch (f.status) {
    case TextReadStatus::NotText:
      return "Cannot use " + path +
             " as text: it is not UTF-8 text (a binary file or another encoding)";
    case TextReadStatus::IsDirectory:
      return path + " is a directory, not a file";
    case TextReadStatus::NotFound:
      return "File not found: " + path;
    default:
      return "Cannot read " + path + ": " + f.error;
  }
}

// Writes a hidden temp file in the target's own directory, then renames it over the target.
// Readers see the whole old file or the whole new one, and rename stays within one filesystem.
void writeBytesAtomically(const std::string& path, std::string_view bytes,
                          std::optional<mode_t> mode) {
  // Write through a link to its target, so the link stays a link.
  std::string target = path;
  std::error_code ec;
  // If weakly_canonical fails, the link path itself is used as the target.
  if (fs::is_symlink(path, ec)) {
    auto resolved = fs::weakly_canonical(path, ec);
    if (!ec) target = resolved.string();
  }
  std::string dir = parentDirectory(target);
  // A bare file name has no parent, so the temp file goes in the current directory.
  if (dir.empty()) dir = ".";
  // mkstemp replaces the six X's and creates the file exclusively, so two writers never share a
  // temp file.
  std::string tmpl = dir + "/." + fileNameOf(target) + ".veltra-tmp-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) throw base::Error(std::string(std::strerror(errno)) + ", open '" + path + "'");
  std::string tmp(name.data());
  try {
    writeAllFd(fd, bytes, path);
    // An explicit mode wins, then the existing target's permission bits, then 0644 for a new file.
    mode_t m = mode.value_or(0644);
    if (!mode) {
      struct stat st {};
      if (::stat(target.c_str(), &st) == 0) m = st.st_mode & 07777;
    }
    ::fchmod(fd, m);
    ::fdatasync(fd);
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  ::close(fd);
  // On rename failure the temp file is removed. errno is saved first because unlink may overwrite
  // it.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw base::Error(std::string(std::strerror(err)) + ", rename '" + path + "'");
  }
}

// When old was read Ok, the new text takes old's CRLF style, BOM and mode. Otherwise it is written
// as given, with the existing file's mode or 0644.
void writeTextKeeping(const std::string& path, std::string text, const TextFile* old) {
  if (old && old->status == TextReadStatus::Ok) {
    // CRLF is first reduced to LF and then all LF expanded, so existing CRLF is not doubled:
    // "a\r\nb\n" becomes "a\r\nb\r\n".
    if (old->crlf) text = base::replaceAll(base::replaceAll(text, "\r\n", "\n"), "\n", "\r\n");
    // The BOM is prepended only if the caller's text does not already start with one.
    if (old->bom && !base::startsWith(text, kBom)) text = kBom + text;
    writeBytesAtomically(path, text, old->mode);
  } else {
    writeBytesAtomically(path, text);
  }
}

// Runs fn up to four times in total. It retries only when the exception text, lowercased, mentions
// busy, locked, being used or again; any other exception is rethrown at once.
void withFileRetry(const std::function<void()>& fn) {
  for (int attempt = 0;; ++attempt) {
    try {
      fn();
      return;
    } catch (const std::exception& e) {
      std::string t = base::asciiLower(e.what());
      bool transient = base::contains(t, "busy") || base::contains(t, "locked") ||
                       base::contains(t, "being used") || base::contains(t, "again");
      if (!transient || attempt >= 3) throw;
      // Attempts 0, 1 and 2 wait 100, 200 and 400 ms. Attempt 3 rethrows before any wait, so the
      // 2000 ms cap is never reached.
      std::int64_t delay = std::min<std::int64_t>(100LL << attempt, 2000);
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Backups.

std::optional<std::string> backupTimestamp(std::string_view backupName, std::string_view fileName) {
  // Accepts only "<fileName>.backup." followed by a stamp of the exact shape in the regex. It
  // returns the stamp with the hyphens at offsets 13, 16 and 19 turned back into ':', ':' and '.',
  // which restores ISO form.
  std::string prefix = std::string(fileName) + ".backup.";
  if (!base::startsWith(backupName, prefix)) return std::nullopt;
  std::string_view t = backupName.substr(prefix.size());
  static const base::Regex form(R"(^\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}-\d{3}Z$)");
  if (!form.test(t)) return std::nullopt;
  std::string iso(t);
  iso[13] = ':';
  iso[16] = ':';
  iso[19] = '.';
  return iso;
}

namespace {

// The backup folder sits in the file's parent directory. A bare file name gives a folder relative
// to the current directory.
std::string backupFolderOf(const std::string& path) {
  std::string dir = parentDirectory(path);
  return dir.empty() ? std::string(kBackupFolder) : dir + "/" + kBackupFolder;
}

// The backup folder when it is a real folder (never a link planted in its place).
bool backupFolderUsable(const std::string& folder) {
  struct stat st {};
  // Uses lstat so a symlink with the folder's name is refused rather than followed.
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Replaces every ':' and '.' with '-' so the stamp is usable in a file name. backupTimestamp
// reverses this by position.
std::string backupStamp(std::int64_t ms) {
  std::string iso = base::toIsoString(ms);
  std::replace(iso.begin(), iso.end(), ':', '-');
  std::replace(iso.begin(), iso.end(), '.', '-');
  return iso;
}

}  // namespace

// Returns regular files only, newest first. A missing folder, or one that is not a real folder,
// gives an empty list.
std::vector<BackupInfo> listBackups(const std::string& path) {
  std::vector<BackupInfo> out;
  std::string folder = backupFolderOf(path);
  if (!backupFolderUsable(folder)) return out;
  std::string name = fileNameOf(path);
  DIR* d = ::opendir(folder.c_str());
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    auto ts = backupTimestamp(e->d_name, name);
    if (!ts) continue;
    std::string p = folder + "/" + e->d_name;
    struct stat st {};
    // Entries whose names match but which are links or directories are skipped.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({p, *ts, static_cast<std::uint64_t>(st.st_size)});
  }
  ::closedir(d);
  // Every path shares the same prefix and the stamp has a fixed width, so descending string order
  // is newest-first time order.
  std::sort(out.begin(), out.end(), [](const BackupInfo& a, const BackupInfo& b) {
    return a.path > b.path;  // names sort by time
  });
  return out;
}

// Copies a regular file into the backup folder as a 0600 file and returns the backup's path. Any
// failure returns nullopt with a logged warning; a missing or non-regular source returns nullopt
// without logging.
std::optional<std::string> createBackup(const std::string& path) {
  Fd src;
  src.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (src.fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(src.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string folder = backupFolderOf(path);
  // Creates the folder as 0700. EEXIST is accepted, and the next check confirms it is a real
  // folder.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    base::logWarn("[FileOps] Backup folder could not be created: " + folder + ": " +
                  std::strerror(errno));
    return std::nullopt;
  }
  if (!backupFolderUsable(folder)) {
    base::logWarn("[FileOps] Backup folder is not a folder: " + folder);
    return std::nullopt;
  }
  std::string name = fileNameOf(path);
  std::int64_t ms = base::nowMs();
  Fd dst;
  std::string backupPath;
  // Tries up to 100 names, one millisecond apart, so backups made in the same millisecond get
  // distinct names. O_EXCL never overwrites and O_NOFOLLOW refuses links; any error other than
  // EEXIST ends the loop.
  for (int i = 0; i < 100 && dst.fd < 0; ++i) {
    backupPath = folder + "/" + name + ".backup." + backupStamp(ms + i);
    dst.fd = ::open(backupPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (dst.fd < 0 && errno != EEXIST) break;
  }
  if (dst.fd < 0) {
    base::logWarn("[FileOps] Backup failed for " + path + ": " + std::strerror(errno));
    return std::nullopt;
  }
  std::string bytes;
  try {
    // A read failure is turned into an exception so the partial backup is removed in the catch.
    if (!readAllFd(src.fd, bytes)) throw base::Error(std::strerror(errno));
    writeAllFd(dst.fd, bytes, backupPath);
    ::fchmod(dst.fd, 0600);
  } catch (const std::exception& e) {
    base::logWarn("[FileOps] Backup failed for " + path + ": " + e.what());
    ::unlink(backupPath.c_str());
    return std::nullopt;
  }
  return backupPath;
}

// Deletes everything after the first kBackupsKept entries of the newest-first list. unlink errors
// are ignored.
void pruneBackups(const std::string& path) {
  auto all = listBackups(path);
  for (std::size_t i = kBackupsKept; i < all.size(); ++i) ::unlink(all[i].path.c_str());
}

// nullopt does nothing; otherwise the named backup is deleted.
void discardBackup(const std::optional<std::string>& backupPath) {
  if (backupPath) ::unlink(backupPath->c_str());
}

// ---------------------------------------------------------------------------------------------
// Paths.

std::string expandHome(const std::string& path) {
  // Expands only "~" and "~/...": with HOME=/home/u, "~/a" becomes "/home/u/a", while "~bob" is
  // returned unchanged. An empty HOME falls back to the passwd entry; if that is also missing, the
  // path is returned unchanged.
  if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/')) return path;
  const char* home = std::getenv("HOME");
  std::string h = home && *home ? home : "";
  if (h.empty())
    if (auto* pw = getpwuid(getuid())) h = pw->pw_dir;
  if (h.empty()) return path;
  return h + path.substr(1);
}

// Trailing slashes are dropped first: "/a/b/" gives "/a", "/a" gives "/", and "a" gives "", which
// callers treat as the current directory.
std::string parentDirectory(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

// "/a/b/" gives "b", a name without slashes is returned whole, and "/" gives "".
std::string fileNameOf(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Returns nullopt when the directory exists or dir is empty; otherwise it returns an error
// message.
std::optional<std::string> ensureDirectory(const std::string& dir) {
  if (dir.empty()) return std::nullopt;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return std::nullopt;
  fs::create_directories(dir, ec);
  if (fs::is_directory(dir)) return std::nullopt;
  return ec ? ec.message() : std::string("Failed to create directory after multiple attempts");
}

// Converts '/' to '\', drops empty and "." segments, resolves ".." without climbing past a drive,
// keeps a UNC or root prefix and uppercases the drive letter. For example, "c:/a/./b/../d" gives
// segments c:, a, d and the result "C:\a\d".
std::string normalizeWindowsPath(const std::string& input) {
  std::string p = base::replaceAll(input, "/", "\\");
  bool unc = p.size() >= 2 && p[0] == '\\' && p[1] == '\\';
  std::vector<std::string> segs;
  std::size_t i = 0;
  while (i <= p.size()) {
    auto bs = p.find('\\', i);
    std::string seg = p.substr(i, bs == std::string::npos ? std::string::npos : bs - i);
    if (seg == "..") {
      // A ".." after a drive segment, or with nothing to pop, is discarded, so "C:\.." stays at
      // the drive.
      bool driveLast = !segs.empty() && segs.back().size() == 2 && segs.back()[1] == ':';
      if (!segs.empty() && !driveLast) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    if (bs == std::string::npos) break;
    i = bs + 1;
  }
  std::string out = unc ? "\\\\" : (!p.empty() && p[0] == '\\' ? "\\" : "");
  for (std::size_t k = 0; k < segs.size(); ++k) out += (k ? "\\" : "") + segs[k];
  // A lone drive gets a trailing backslash only when the input was longer than two characters, so
  // "C:/" becomes "C:\" while "C:" stays "C:".
  if (!segs.empty() && segs[0].size() == 2 && segs[0][1] == ':' && segs.size() == 1 &&
      input.size() >= 3)
    out += "\\";
  if (out.size() >= 2 && out[1] == ':' && out[0] >= 'a' && out[0] <= 'z')
    out[0] = static_cast<char>(out[0] - 32);
  return out;
}

// Strips trailing separators of either kind and cuts at the last one. "C:\a\b\" gives "C:\a",
// "C:\a" gives "C:", and "a" gives "". Backslashes are used in the result only if the input had
// any.
std::string windowsParentDirectory(const std::string& path) {
  std::string p = path;
  while (!p.empty() && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  bool hadBackslash = p.find('\\') != std::string::npos;
  std::string s = base::replaceAll(p, "\\", "/");
  auto slash = s.rfind('/');
  s = slash == std::string::npos ? "" : s.substr(0, slash);
  return hadBackslash ? base::replaceAll(s, "/", "\\") : s;
}

// Errors make the path invalid and warnings do not. cleaned holds the normalised path for the
// chosen profile; input that is not a JSON string fails at once.
PathValidation validatePath(const base::Json& pathValue, platform::Profile profile) {
  PathValidation v;
  if (!pathValue.is_string()) {
    v.errors.push_back("Path is empty or invalid");
    return v;
  }
  // The two messages tell an empty string apart from one that was only whitespace.
  std::string path = base::jsTrim(pathValue.get<std::string>());
  if (path.empty()) {
    v.errors.push_back(pathValue.get<std::string>().empty() ? "Path is empty or invalid"
                                                            : "Path is empty after trimming");
    return v;
  }
  if (profile == platform::Profile::Windows) {
    std::string bad;
    // ':' is left out of this whole-path scan because drive letters use it. The per-segment check
    // below flags ':' in any segment that is not a drive.
    for (char c : std::string("<>\"|?*"))
      if (path.find(c) != std::string::npos) bad += (bad.empty() ? "" : " ") + std::string(1, c);
    if (!bad.empty()) v.errors.push_back("Path contains invalid characters: " + bad);
    // Length is counted in UTF-16 units: over 32767 is an error, over 260 only a warning.
    auto len = base::utf16Length(path);
    if (len > 32767)
      v.errors.push_back("Path exceeds maximum length of 32767 characters");
    else if (len > 260)
      v.warnings.push_back("Path exceeds 260 characters (" + std::to_string(len) +
                           "). May not work on all Windows systems.");
    std::string norm = normalizeWindowsPath(path);
    static const base::Regex reserved(R"(^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])$)");
    static const base::Regex drive(R"(^[A-Za-z]:$)");
    std::size_t i = 0;
    while (i <= norm.size()) {
      auto bs = norm.find('\\', i);
      std::string seg = norm.substr(i, bs == std::string::npos ? std::string::npos : bs - i);
      if (!seg.empty() && !drive.test(seg)) {
        // Only the part before the first dot is compared, in upper case, so "nul.txt" and
        // "Com1.log" are flagged.
        std::string stem = base::jsToUpperCase(seg.substr(0, seg.find('.')));
        if (reserved.test(stem)) v.errors.push_back("\"" + seg + "\" uses a reserved Windows name");
        if (seg.front() == ' ' || seg.back() == ' ' || seg.back() == '.')
          v.warnings.push_back("\"" + seg +
                               "\" has trailing spaces or periods which may cause issues");
        if (seg.find_first_of("<>:\"|?*") != std::string::npos)
          v.errors.push_back("\"" + seg + "\" contains invalid characters");
      }
      if (bs == std::string::npos) break;
      i = bs + 1;
    }
    v.cleaned = norm;
  } else {
    if (path.find('\0') != std::string::npos) v.errors.push_back("Path contains a NUL character");
    if (path.size() > 4095) v.errors.push_back("Path exceeds maximum length of 4095 bytes");
    std::string p = expandHome(path);
    // lexically_normal resolves "." and ".." in the text alone, without touching the disk. The
    // loop then drops trailing slashes but keeps a lone "/".
    std::string norm = fs::path(p).lexically_normal().string();
    while (norm.size() > 1 && norm.back() == '/') norm.pop_back();
    // Each path component is checked against 255 bytes.
    for (auto& seg : fs::path(norm))
      if (seg.string().size() > 255)
        v.errors.push_back("\"" + seg.string() + "\" is longer than 255 bytes");
    v.cleaned = norm;
  }
  v.valid = v.errors.empty();
  return v;
}

// ---------------------------------------------------------------------------------------------
// Analysis.

std::vector<std::string> splitLines(std::string_view text) {
  // Splits on '\n' and drops a '\r' just before it. A trailing newline yields a final empty line:
  // "a\r\nb\n" gives ["a", "b", ""], and empty text gives one empty line.
  std::vector<std::string> lines;
  std::size_t pos = 0;
  for (;;) {
    auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(pos));
      break;
    }
    std::size_t end = nl > pos && text[nl - 1] == '\r' ? nl - 1 : nl;
    lines.emplace_back(text.substr(pos, end - pos));
    pos = nl + 1;
  }
  return lines;
}

// Joins the half-open range [from, to) with '\n'; to is clamped to the line count. A from at or
// past the end gives an empty string.
std::string joinLines(const std::vector<std::string>& lines, std::size_t from, std::size_t to) {
  to = std::min(to, lines.size());
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string formatWithLineNumbers(const std::vector<std::string>& lines, std::size_t from,
                                  std::size_t to, std::int64_t firstNumber, std::int64_t last) {
  std::size_t width = std::to_string(last).size();
  std::string out;
  to = std::min(to, lines.size());
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    std::string num = std::to_string(firstNumber + static_cast<std::int64_t>(i - from));
    if (num.size() < width) out.append(width - num.size(), ' ');
    out += num + "│ " + lines[i];
  }
  return out;
}

// Sizes are in UTF-16 units. The checks run in a fixed order, and each later match replaces the
// warning. For n=200 and m=40, the 80% reduction sets a warning that the nearly-emptied message
// then replaces.
base::Json createChangeAnalysis(const std::string& oldText, const std::string& newText) {
  double n = static_cast<double>(base::utf16Length(oldText));
  double m = static_cast<double>(base::utf16Length(newText));
  double reduction = n > 0 ? (n - m) / n : 0;
  auto oldLines = static_cast<std::int64_t>(splitLines(oldText).size());
  auto newLines = static_cast<std::int64_t>(splitLines(newText).size());
  // These compare line counts only; an edit that keeps the count reports 0 added and 0 removed.
  std::int64_t added = std::max<std::int64_t>(0, newLines - oldLines);
  std::int64_t removed = std::max<std::int64_t>(0, oldLines - newLines);
  double percent = base::mathRound(reduction * 100);
  bool destructive = false;
  base::Json warning = nullptr;
  auto num = [](double v) { return base::formatNumber(v); };
  if (n > 100 && reduction >= 0.5) {
    destructive = true;
    warning = "Content reduced by " + num(percent) + "% (" + num(n) + " → " + num(m) + " chars)";
  }
  if (n > 100 && m < 50) {
    destructive = true;
    warning = "File would be nearly emptied (" + num(n) + " → " + num(m) + " chars)";
  }
  // More than half of over 10 lines removed: going from 20 lines to 9 removes 11, and 22 > 20, so
  // the edit is destructive.
  if (oldLines > 10 && removed * 2 > oldLines) {
    destructive = true;
    warning = "Removing " + std::to_string(removed) + " of " + std::to_string(oldLines) +
              " lines (" + num(base::mathRound(100.0 * removed / oldLines)) + "%)";
  }
  base::Json a = base::Json::object();
  a["originalSize"] = n;
  a["newSize"] = m;
  a["sizeChange"] = n - m;
  a["sizeChangePercent"] = percent;
  a["linesAdded"] = added;
  a["linesRemoved"] = removed;
  a["linesChanged"] = std::max(added, removed);
  a["isDestructive"] = destructive;
  a["warning"] = warning;
  return a;
}

// Only the first matching marker is reported, because of the break. The first group is tried
// before the second and sets hasError. Checks by extension and on length follow.
ContentIssues detectContentIssues(const std::string& content, const std::string& path) {
  ContentIssues out;
  static const std::vector<std::pair<base::Regex, bool>> markers = [] {
    std::vector<std::pair<base::Regex, bool>> v;
    for (const char* p :
         {R"(\[\s*\.{3,}\s+[^\]]{10,}\s*\.{3,}\s*\])", R"(\[\s*\.{3,}\s*Continuing[^\]]*\])",
          R"(\[CONTINUING[^\]]*\])", R"(\.{3,}\s*(up to|through|to)\s*\d+)",
          R"(FULL\s+\d+\+?\s+WORDS\s+EACH)", R"(\[\.{3,}\s*full\s+list[^\]]*\])",
          R"(no\s+truncation[^\]]*\.\.\.)", R"(\[\s*prompts?\s+\d+\s*-\s*\d+[^\]]*\])"})
      v.emplace_back(base::Regex(p, "i"), true);
    for (const char* p : {R"(\[etc\.?\])", R"(\[more[^\]]*\])", R"(\[INSERT[^\]]*\])",
                          R"(\[ADD[^\]]*\])", R"(\[PLACEHOLDER[^\]]*\])", R"(\[TODO[^\]]*\])",
                          R"(\[REMAINING[^\]]*\])", R"(\[REST OF[^\]]*\])", R"(\[COMPLETE[^\]]*\])",
                          R"(\[FILL IN[^\]]*\])", R"(\.\.\.\s*\d+\.\s)"})
      v.emplace_back(base::Regex(p, "i"), false);
    return v;
  }();
  for (const auto& [re, isError] : markers) {
    auto m = re.exec(content);
    if (!m) continue;
    // The quoted match is cut to 100 UTF-16 units.
    std::string match = base::utf16Prefix(m->str(), 100);
    if (isError) {
      out.hasError = true;
      out.warnings.push_back("🚨 TRUNCATION DETECTED: \"" + match +
                             "\". Content appears incomplete!");
    } else {
      out.warnings.push_back("⚠️ Warning: \"" + match + "\". Content appears incomplete!");
    }
    break;
  }
  // The extension is taken from the last dot anywhere in the path, so "dir.v2/file" gives
  // ".v2/file" and matches no list.
  auto dot = path.rfind('.');
  std::string ext = dot == std::string::npos ? "" : base::jsToLowerCase(path.substr(dot));
  auto in = [&](std::initializer_list<const char*> list) {
    return std::any_of(list.begin(), list.end(), [&](const char* e) { return ext == e; });
  };
  if (in({".ts", ".tsx", ".js", ".jsx", ".json", ".css", ".html", ".xml", ".vue", ".svelte"})) {
    auto count = [&](char c) { return std::count(content.begin(), content.end(), c); };
    auto ob = count('{'), cb = count('}'), os = count('['), cs = count(']'), op = count('('),
         cp = count(')');
    // Braces and brackets must balance exactly, while parentheses may differ by up to 5. The
    // counts include characters inside strings and comments.
    if (ob != cb)
      out.warnings.push_back("Unbalanced braces: " + std::to_string(ob) + " open, " +
                             std::to_string(cb) + " close. File may be truncated.");
    if (os != cs)
      out.warnings.push_back("Unbalanced brackets: " + std::to_string(os) + " open, " +
                             std::to_string(cs) + " close. File may be truncated.");
    if (std::abs(op - cp) > 5)
      out.warnings.push_back("Possibly unbalanced parentheses: " + std::to_string(op) + " open, " +
                             std::to_string(cp) + " close.");
  }
  if (in({".html", ".xml", ".svg", ".vue", ".jsx", ".tsx"})) {
    static const char* tags =
        "html|body|head|div|section|main|article|header|footer|nav|aside|form|table|ul|ol|script|"
        "style";
    static const base::Regex open(std::string("<(") + tags + ")(\\s[^>]*)?>", "gi");
    static const base::Regex close(std::string("</(") + tags + ")\\s*>", "gi");
    auto opens = open.matchAll(content).size(), closes = close.matchAll(content).size();
    // Warns only when opening tags exceed closing tags by more than 3.
    if (opens > closes + 3)
      out.warnings.push_back("Possibly unclosed HTML tags. File may be truncated.");
  }
  auto lowerPath = base::jsToLowerCase(path);
  // These suffixes are exempt from the short-content warning, which applies under 50 UTF-16 units.
  bool exempt = base::endsWith(lowerPath, ".txt") || base::endsWith(lowerPath, ".md") ||
                base::endsWith(lowerPath, ".gitignore") || base::endsWith(lowerPath, ".env");
  auto len = base::utf16Length(content);
  if (len < 50 && !exempt)
    out.warnings.push_back("Very short content (" + std::to_string(len) +
                           " chars). Verify this is intentional.");
  return out;
}

// ---------------------------------------------------------------------------------------------
// Read cache.

namespace {
// Guards gCache; every cache function holds it for its whole body.
std::mutex gCacheMutex;
std::list<ReadCacheEntry> gCache;  // most recently used first
}  // namespace

// Looks up by path. A stale entry is removed and treated as a miss: mtime differs, or size differs
// when size is nonzero (0 skips the size check). A hit moves to the front and a copy is returned.
std::optional<ReadCacheEntry> readCacheGet(const std::string& path, std::uint64_t size,
                                           std::int64_t modifiedAt) {
  std::lock_guard lock(gCacheMutex);
  for (auto it = gCache.begin(); it != gCache.end(); ++it) {
    if (it->path != path) continue;
    if ((size != 0 && it->size != size) || it->modifiedAt != modifiedAt) {
      gCache.erase(it);
      return std::nullopt;
    }
    gCache.splice(gCache.begin(), gCache, it);
    return gCache.front();
  }
  return std::nullopt;
}

// Replaces any entry for the same path, inserts the new one as most recent, and evicts from the
// back beyond kReadCacheEntries.
void readCachePut(ReadCacheEntry entry) {
  std::lock_guard lock(gCacheMutex);
  gCache.remove_if([&](const ReadCacheEntry& e) { return e.path == entry.path; });
  gCache.push_front(std::move(entry));
  while (gCache.size() > kReadCacheEntries) gCache.pop_back();
}

// Removes the path's entry so the next readCacheGet misses.
void readCacheDrop(const std::string& path) {
  std::lock_guard lock(gCacheMutex);
  gCache.remove_if([&](const ReadCacheEntry& e) { return e.path == path; });
}

void readCacheClear() {
  std::lock_guard lock(gCacheMutex);
  gCache.clear();
}

// ---------------------------------------------------------------------------------------------
// Per-file write lock.

namespace {
// A key present in the lock map means its lock is held. waiters holds one promise per blocked
// caller, in arrival order.
struct LockState {
  std::deque<base::Promise<void>> waiters;
};
// Created on first use as a function-local static.
std::map<std::string, LockState>& fileLocks() {
  static std::map<std::string, LockState> m;
  return m;
}
}  // namespace

// Uses the canonical absolute path so "a", "./a" and a link to the same file share one lock. If
// that fails, it falls back to the lexically normalised absolute path.
std::string fileLockKey(const std::string& path) {
  std::error_code ec;
  auto canon = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (!ec) return canon.string();
  return fs::absolute(path, ec).lexically_normal().string();
}

// An empty key holds no lock. With no waiters the entry is erased, which frees the lock. Otherwise
// the entry stays and the first waiter is resumed, so the lock passes on without a moment where it
// is free.
FileLockGuard::~FileLockGuard() {
  if (key_.empty()) return;
  auto& locks = fileLocks();
  auto it = locks.find(key_);
  if (it == locks.end()) return;
  if (it->second.waiters.empty()) {
    locks.erase(it);
    return;
  }
  auto next = it->second.waiters.front();
  it->second.waiters.pop_front();
  next.resolve();  // the lock passes to the next waiter
}

// The first caller for a key creates the entry and gets a guard at once. Later callers queue a
// promise and are resumed first-in, first-out as each guard is destroyed.
base::Task<FileLockGuard> lockFile(std::string path) {
  std::string key = fileLockKey(path);
  auto& locks = fileLocks();
  auto it = locks.find(key);
  if (it == locks.end()) {
    locks.emplace(key, LockState{});
    co_return FileLockGuard(key);
  }
  base::Promise<void> turn;
  it->second.waiters.push_back(turn);
  // On resumption the entry is still present, because the destructor kept it for this waiter.
  co_await turn.get();
  co_return FileLockGuard(key);
}

}  // namespace veltra::tools
