/*
 * Serves read_file's text: either the whole file, or a window of lines, with every line checked as
 * strict UTF-8 on the way. readFileWindow stats and opens the path, identifies what it opened with
 * fstat, then chooses a path. With no line bounds it calls wholeFile, which returns the full text
 * up to a line limit and an overview (outline, head and tail) beyond it. Windows of regular files
 * at or above gIndexThreshold use a line index; smaller or non-regular files are scanned from the
 * start. The index records the byte offset of every 1024th line, lives in a mutex-guarded,
 * most-recently-used cache of eight entries keyed by device, inode, size and mtime, and is also
 * built as a side effect of wholeFile on large files. LineReader's pread-based line splitting
 * serves every path.
 */
#include "tools/file_window.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/errors.h"
#include "base/text.h"

namespace veltra::tools {

namespace {

// One pread fills at most this many bytes (1 MiB), which bounds the reader's buffer.
constexpr std::size_t kReadChunk = 1u << 20;
// Every kCheckpointEvery-th line start is recorded in a line index.
constexpr std::uint64_t kCheckpointEvery = 1024;
// At most eight indexes are cached; the least recently used one is dropped beyond that.
constexpr std::size_t kIndexCacheEntries = 8;

// Files of this many bytes or more (8 MiB by default) get a line index. It is atomic because the
// test setter may change it while reads run on workers.
std::atomic<std::uint64_t> gIndexThreshold{8u << 20};

std::string osError(int err) {
  return std::strerror(err);
}

// True when `s` is valid UTF-8 (ASCII runs are skipped eight bytes at a time).
bool validUtf8(std::string_view s) {
  std::size_t i = 0, n = s.size();
  const char* p = s.data();
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      // The mask keeps the high bit of each of the eight bytes, so zero means all eight are ASCII.
      // memcpy avoids an unaligned load.
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(p[i]) < 0x80) {
      ++i;
      continue;
    }
    auto step = base::decodeUtf8Step(s, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

// A cached index is used only while all four fields match, so a file that was replaced, resized or
// touched gets a new index.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint64_t size = 0;
  std::int64_t mtimeNs = 0;
  bool operator==(const FileIdentity&) const = default;
};

// mtime folded into nanoseconds, e.g. 2 s and 5 ns give 2000000005.
FileIdentity identityOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

struct LineIndex {
  FileIdentity id;
  std::uint64_t totalLines = 0;
  // checkpoints[k] is the byte offset of line k * kCheckpointEvery + 1.
  std::vector<std::uint64_t> checkpoints;
  // A 1-based line number, kept instead of throwing so the index stays usable for windows that end
  // before the bad line.
  std::uint64_t firstInvalidLine = 0;  // 0: every line is valid UTF-8
};

std::mutex gIndexMutex;
std::list<std::shared_ptr<const LineIndex>> gIndexes;  // most recently used first

// Linear search under the lock; a hit moves to the front. The shared_ptr keeps the index alive for
// the caller even if it is evicted meanwhile.
std::shared_ptr<const LineIndex> findIndex(const FileIdentity& id) {
  std::lock_guard lock(gIndexMutex);
  for (auto it = gIndexes.begin(); it != gIndexes.end(); ++it) {
    if ((*it)->id == id) {
      auto found = *it;
      gIndexes.erase(it);
      gIndexes.push_front(found);
      return found;
    }
  }
  return nullptr;
}

// Any entry for the same device and inode is dropped whatever its size or mtime, so a changed
// file's stale index is replaced rather than kept alongside. Trimming then removes from the back,
// the least recently used end.
void storeIndex(std::shared_ptr<const LineIndex> index) {
  std::lock_guard lock(gIndexMutex);
  gIndexes.remove_if(
      [&](const auto& e) { return e->id.dev == index->id.dev && e->id.ino == index->id.ino; });
  gIndexes.push_front(std::move(index));
  while (gIndexes.size() > kIndexCacheEntries) gIndexes.pop_back();
}

// Reads lines from a file descriptor: each line runs up to and including its line feed; the last
// one may lack it. A line is handed out without its trailing CR and LF characters.
class LineReader {
 public:
  // Reading starts at byte `offset`. Only a reference to `path` is kept, so that string must
  // outlive the reader.
  LineReader(int fd, std::uint64_t offset, const std::string& path)
      : fd_(fd), offset_(offset), path_(path), buf_(kReadChunk) {}

  // The next line, or false at the end of the file. `rawBytes` is its length with terminator.
  bool next(std::string_view& line, std::uint64_t& rawBytes) {
    // carry_ only joins the pieces of one line that spans refills, so it starts empty for each
    // line.
    carry_.clear();
    for (;;) {
      if (pos_ < len_) {
        const char* start = buf_.data() + pos_;
        const void* nl = std::memchr(start, '\n', len_ - pos_);
        if (nl) {
          // n counts the line feed too, so rawBytes stays the exact length on disk.
          std::size_t n = static_cast<const char*>(nl) - start + 1;
          pos_ += n;
          if (carry_.empty()) {
            line = std::string_view(start, n);
          } else {
            carry_.append(start, n);
            line = carry_;
          }
          return finish(line, rawBytes);
        }
        // No line feed in the rest of the buffer: save the partial line and refill.
        carry_.append(start, len_ - pos_);
        pos_ = len_;
      }
      // Once pread has hit the end it is not called again. A pending partial line is then returned
      // as the last line, one without a terminator.
      if (eof_ || !fill()) {
        if (carry_.empty()) return false;
        line = carry_;
        return finish(line, rawBytes);
      }
    }
  }

  std::uint64_t bytesRead() const { return bytesRead_; }

 private:
  // rawBytes is taken before stripping so offsets summed from it stay exact. All trailing CR and
  // LF bytes go: "a\r\n" gives rawBytes 3 and "a".
  bool finish(std::string_view& line, std::uint64_t& rawBytes) {
    rawBytes = line.size();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return true;
  }

  // pread reads at the reader's own offset and leaves the descriptor's position alone, so several
  // readers may share one fd. EINTR is retried and other errors throw.
  bool fill() {
    for (;;) {
      ssize_t r = ::pread(fd_, buf_.data(), buf_.size(), static_cast<off_t>(offset_));
      if (r < 0) {
        if (errno == EINTR) continue;
        throw base::Error("Failed reading " + path_ + ": " + osError(errno));
      }
      if (r == 0) {
        eof_ = true;
        return false;
      }
      offset_ += static_cast<std::uint64_t>(r);
      bytesRead_ += static_cast<std::uint64_t>(r);
      pos_ = 0;
      len_ = static_cast<std::size_t>(r);
      return true;
    }
  }

  int fd_;
  std::uint64_t offset_;
  const std::string& path_;
  std::vector<char> buf_;
  std::size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
  std::string carry_;
  std::uint64_t bytesRead_ = 0;
};

// Closes the descriptor on every exit from readFileWindow, including throws.
struct WindowFd {
  int fd = -1;
  ~WindowFd() {
    if (fd >= 0) ::close(fd);
  }
};

[[noreturn]] void invalidUtf8(const std::string& path) {
  throw base::Error("Failed reading " + path + ": stream did not contain valid UTF-8");
}

// Line 1 is shown without a byte order mark.
std::string shownLine(std::string_view line, std::uint64_t number) {
  if (number == 1 && line.size() >= 3 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
  return std::string(line);
}

// Decimal width of n, e.g. 499 gives 3; zero or negative gives 1.
std::size_t digits(std::int64_t n) {
  std::size_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

std::string joinLines(const std::string* lines, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// The numbered form pads every number to the width of `last`.
std::string formatBlock(const std::vector<std::string>& lines, bool numbered, std::int64_t first,
                        std::int64_t last) {
  if (!numbered) return joinLines(lines.data(), lines.size());
  return numberLinesPlain(lines.data(), lines.size(), first, last);
}

const char* const kOutlineKeywords[] = {"export", "async", "function",  "const", "let", "var",
                                        "class",  "type",  "interface", "enum",  "def"};

// A cheap prefix test only: "constant" or "export_x" pass here and are settled by matchesOutline.
bool mayStartDefinition(std::string_view t) {
  for (const char* k : kOutlineKeywords)
    if (t.substr(0, std::strlen(k)) == k) return true;
  return false;
}

bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool isBlankChar(char c) {
  return c == ' ' || c == '\t' || c == '\f' || c == '\v';
}

// A tiny matcher for the outline patterns (all anchored keyword sequences): consumes `word`
// followed by at least one blank.
bool eatKeyword(std::string_view& s, std::string_view word) {
  // The keyword must be followed by a blank, so "classy" fails for "class". On failure `s` is left
  // as it was.
  if (s.substr(0, word.size()) != word || s.size() == word.size() || !isBlankChar(s[word.size()]))
    return false;
  s.remove_prefix(word.size());
  while (!s.empty() && isBlankChar(s.front())) s.remove_prefix(1);
  return true;
}
// Works on a copy so a partial match leaves `s` where it was.
bool eatOptionalKeyword(std::string_view& s, std::string_view word) {
  std::string_view copy = s;
  if (eatKeyword(copy, word)) {
    s = copy;
    return true;
  }
  return false;
}
// One word character is enough for the \w+ name groups, since nothing follows them in those
// patterns.
bool startsWithWord(std::string_view s) {
  return !s.empty() && isWordChar(s.front());
}

// The outline patterns, tried in order on the trimmed line:
//   ^(export\s+)?(async\s+)?function\s+(\w+)
//   ^(export\s+)?(const|let|var)\s+(\w+)\s*=\s*(async\s+)?\(
//   ^(export\s+)?class\s+(\w+)   ^(export\s+)?interface\s+(\w+)   ^(export\s+)?type\s+(\w+)
//   ^(export\s+)?enum\s+(\w+)    ^def\s+(\w+)                      ^class\s+(\w+)
bool matchesOutline(std::string_view t) {
  {
    auto s = t;
    eatOptionalKeyword(s, "export");
    eatOptionalKeyword(s, "async");
    if (eatKeyword(s, "function") && startsWithWord(s)) return true;
  }
  {
    auto s = t;
    eatOptionalKeyword(s, "export");
    // eatKeyword changes `s` only on success, so the failed alternatives leave it in place for the
    // next. "export const f = async (" matches; "const x = 5" does not.
    if (eatKeyword(s, "const") || eatKeyword(s, "let") || eatKeyword(s, "var")) {
      std::size_t i = 0;
      while (i < s.size() && isWordChar(s[i])) ++i;
      if (i > 0) {
        s.remove_prefix(i);
        while (!s.empty() && isBlankChar(s.front())) s.remove_prefix(1);
        if (!s.empty() && s.front() == '=') {
          s.remove_prefix(1);
          while (!s.empty() && isBlankChar(s.front())) s.remove_prefix(1);
          eatOptionalKeyword(s, "async");
          if (!s.empty() && s.front() == '(') return true;
        }
      }
    }
  }
  // "class" here covers both the exported and the bare class patterns.
  for (std::string_view kw : {"class", "interface", "type", "enum"}) {
    auto s = t;
    eatOptionalKeyword(s, "export");
    if (eatKeyword(s, kw) && startsWithWord(s)) return true;
  }
  {
    auto s = t;
    // def takes no export prefix.
    if (eatKeyword(s, "def") && startsWithWord(s)) return true;
  }
  return false;
}

// start is the 1-based first line and requestedEnd the end as asked. cappedEnd limits the window
// to kWindowMaxLines lines. earlyStop is set when the caller's known total reaches cappedEnd, so
// reading may stop there.
struct WindowArgs {
  std::int64_t start, requestedEnd, cappedEnd;
  bool earlyStop;
};

// end is the smallest of the file's extent (never below start), the last kept line and cappedEnd.
// For 1500 lines read as 100..900, cappedEnd is 499, 400 lines are kept, end is 499, 1001 lines
// are below, 99 above, and the cap note appears since 499 < 900.
base::Json windowResult(const FileWindowRequest& req, std::uint64_t size, const WindowArgs& w,
                        std::int64_t total, bool earlyStop, std::vector<std::string>& kept,
                        std::uint64_t bytesRead) {
  std::int64_t keptCount = static_cast<std::int64_t>(kept.size());
  std::int64_t end = std::min(
      {std::max(total, w.start), w.start + std::max<std::int64_t>(keptCount - 1, 0), w.cappedEnd});
  std::string content = "[Lines " + std::to_string(w.start) + "-" + std::to_string(end) + " of " +
                        std::to_string(total) + "]\n";
  content += formatBlock(kept, req.showLineNumbers, w.start, end);
  if (total > end) content += "\n[... " + std::to_string(total - end) + " lines below]";
  if (w.start > 1) content += "\n[... " + std::to_string(w.start - 1) + " lines above]";
  if (end < std::min(w.requestedEnd, total))
    content += "\n[... requested range capped to " + std::to_string(kWindowMaxLines) +
               " lines to save context]";
  // With a known total given but no early stop, that count lay below the window end; reaching
  // cappedEnd anyway means the file now has more lines than the caller thought.
  if (req.knownTotalLines && !earlyStop && end >= w.cappedEnd)
    content += "\n[... file metadata refreshed during this read]";
  base::Json r = base::Json::object();
  r["content"] = std::move(content);
  r["path"] = req.path;
  r["totalLines"] = total;
  r["size"] = size;
  r["range"] = base::Json{{"start", w.start}, {"end", end}};
  // A window is always a partial read and never an overview, so no hint is given.
  r["isPartialRead"] = true;
  r["isOverview"] = false;
  r["hint"] = nullptr;
  r["bytesRead"] = bytesRead;
  return r;
}

// Reads the whole file once for a line index.
std::shared_ptr<const LineIndex> buildIndex(int fd, const FileIdentity& id, const std::string& path,
                                            std::uint64_t& bytesRead) {
  auto index = std::make_shared<LineIndex>();
  index->id = id;
  LineReader reader(fd, 0, path);
  std::string_view line;
  std::uint64_t raw = 0, n = 0, offset = 0;
  while (reader.next(line, raw)) {
    if (n % kCheckpointEvery == 0) index->checkpoints.push_back(offset);
    ++n;
    if (!index->firstInvalidLine && !validUtf8(line)) index->firstInvalidLine = n;
    offset += raw;
  }
  index->totalLines = n;
  bytesRead += reader.bytesRead();
  storeIndex(index);
  return index;
}

// The same answer as windowByReading, from the index: only the window's lines are read.
base::Json windowFromIndex(const FileWindowRequest& req, int fd, const LineIndex& index,
                           const WindowArgs& w, std::uint64_t bytesRead) {
  auto actual = static_cast<std::int64_t>(index.totalLines);
  // Mirrors windowByReading: the early stop only happens if the file really reaches cappedEnd.
  bool stopped = w.earlyStop && actual >= w.cappedEnd;
  // windowByReading would throw on the first bad line it reads, including lines before the window.
  // So the error is raised unless the stop comes before that line.
  if (index.firstInvalidLine &&
      (!stopped || index.firstInvalidLine <= static_cast<std::uint64_t>(w.cappedEnd)))
    invalidUtf8(req.path);
  std::int64_t total = stopped ? std::max(w.cappedEnd, *req.knownTotalLines) : actual;
  bool earlyStop = w.earlyStop;
  // An empty file reports the caller's known total and never an early stop, as windowByReading
  // does.
  if (actual == 0) {
    total = req.knownTotalLines.value_or(0);
    earlyStop = false;
  }
  std::vector<std::string> kept;
  if (w.start <= actual) {
    std::uint64_t k = static_cast<std::uint64_t>(w.start - 1) / kCheckpointEvery;
    std::uint64_t n = k * kCheckpointEvery;
    LineReader reader(fd, index.checkpoints[k], req.path);
    std::string_view line;
    std::uint64_t raw = 0;
    while (n < static_cast<std::uint64_t>(w.cappedEnd) && reader.next(line, raw)) {
      ++n;
      if (n >= static_cast<std::uint64_t>(w.start)) kept.push_back(shownLine(line, n));
    }
    bytesRead += reader.bytesRead();
  }
  // bytesRead counts whole chunks read, including any indexing read, while windowByReading counts
  // line bytes.
  return windowResult(req, index.id.size, w, total, earlyStop, kept, bytesRead);
}

base::Json windowByReading(const FileWindowRequest& req, int fd, std::uint64_t size,
                           const WindowArgs& w) {
  LineReader reader(fd, 0, req.path);
  std::vector<std::string> kept;
  std::string_view line;
  std::uint64_t raw = 0, bytes = 0;
  std::int64_t n = 0, total = 0;
  bool stopped = false;
  while (reader.next(line, raw)) {
    ++n;
    bytes += raw;
    if (!validUtf8(line)) invalidUtf8(req.path);
    if (n >= w.start && n <= w.cappedEnd) kept.push_back(shownLine(line, n));
    if (w.earlyStop && n >= w.cappedEnd) {
      // The rest of the file is not read, so the total is the larger of the caller's count and the
      // lines seen.
      total = std::max(n, *req.knownTotalLines);
      stopped = true;
      break;
    }
  }
  bool earlyStop = w.earlyStop;
  if (!stopped) total = n;
  if (n == 0) {
    total = req.knownTotalLines.value_or(0);
    earlyStop = false;
  }
  return windowResult(req, size, w, total, earlyStop, kept, bytes);
}

base::Json wholeFile(const FileWindowRequest& req, int fd, const FileIdentity& id) {
  // A large file is indexed during this same pass, so a later window can skip the full scan.
  bool indexing = id.size >= gIndexThreshold.load();
  auto index = std::make_shared<LineIndex>();
  index->id = id;
  std::vector<std::string> first;
  // The last lines, in a ring whose strings keep their capacity.
  std::array<std::string, kOverviewTailLines> tail;
  std::vector<std::string> outline;
  LineReader reader(fd, 0, req.path);
  std::string_view line;
  std::uint64_t raw = 0, bytes = 0;
  std::int64_t n = 0;
  bool invalid = false;
  while (reader.next(line, raw)) {
    // Pushed before the line count rises, so checkpoints match buildIndex's.
    if (indexing && static_cast<std::uint64_t>(n) % kCheckpointEvery == 0)
      index->checkpoints.push_back(bytes);
    ++n;
    bytes += raw;
    if (!validUtf8(line)) {
      // A small file fails at once. A large one keeps scanning so its index can be finished and
      // stored, and fails after the loop.
      if (!indexing) invalidUtf8(req.path);
      if (!invalid) index->firstInvalidLine = static_cast<std::uint64_t>(n);
      invalid = true;
      continue;
    }
    if (invalid) continue;  // only the index is still being built
    // Whole-file text keeps at most kWholeFileMaxLines lines; the tail ring and the outline cover
    // the rest.
    if (n <= kWholeFileMaxLines) first.push_back(shownLine(line, static_cast<std::uint64_t>(n)));
    // Line n goes to slot n % kOverviewTailLines; assign reuses the slot's capacity.
    tail[static_cast<std::size_t>(n % kOverviewTailLines)].assign(line);
    if (outline.size() < kOutlineMaxEntries) {
      if (auto e = outlineEntry(line, n)) outline.push_back(std::move(*e));
    }
  }
  if (indexing) {
    index->totalLines = static_cast<std::uint64_t>(n);
    storeIndex(index);
  }
  if (invalid) invalidUtf8(req.path);

  base::Json r = base::Json::object();
  std::string content;
  bool overview = n > kWholeFileMaxLines;
  if (!overview) {
    // max(n, 1) keeps the number width valid for an empty file.
    content = formatBlock(first, req.showLineNumbers, 1, std::max<std::int64_t>(n, 1));
  } else {
    content =
        "[File overview: " + std::to_string(n) + " lines, " + std::to_string(id.size) + " bytes]\n";
    if (!outline.empty()) {
      content += "[Outline: " + std::to_string(outline.size()) + " definitions]\n";
      content += joinLines(outline.data(), outline.size());
      content += "\n\n";
    }
    // Only the head is shown in an overview. With 1500 lines the omitted count is 1500 minus head
    // and tail, the 1320 the tests expect.
    first.resize(static_cast<std::size_t>(kOverviewHeadLines));
    content += formatBlock(first, req.showLineNumbers, 1, kOverviewHeadLines);
    content += "\n\n[... " + std::to_string(n - kOverviewHeadLines - kOverviewTailLines) +
               " lines omitted ...]\n\n";
    std::vector<std::string> last;
    // Walks the ring oldest to newest: lines n - kOverviewTailLines + 1 through n, each at slot k
    // % kOverviewTailLines.
    for (std::int64_t k = n - kOverviewTailLines + 1; k <= n; ++k)
      last.push_back(std::move(tail[static_cast<std::size_t>(k % kOverviewTailLines)]));
    content += formatBlock(last, req.showLineNumbers, n - kOverviewTailLines + 1, n);
  }
  r["content"] = std::move(content);
  r["path"] = req.path;
  r["totalLines"] = n;
  r["size"] = id.size;
  r["range"] = nullptr;
  r["isPartialRead"] = false;
  r["isOverview"] = overview;
  r["hint"] = overview ? base::Json("Use read_file with startLine/endLine for specific sections.")
                       : base::Json(nullptr);
  r["bytesRead"] = bytes;
  return r;
}

}  // namespace

// Numbers are right-aligned to the width of lastNumber. For 98..100 that is " 98| ", " 99| " and
// "100| ".
std::string numberLinesPlain(const std::string* lines, std::size_t count, std::int64_t first,
                             std::int64_t lastNumber) {
  std::size_t width = digits(lastNumber);
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '\n';
    std::string num = std::to_string(first + static_cast<std::int64_t>(i));
    if (num.size() < width) out.append(width - num.size(), ' ');
    out += num;
    out += "| ";
    out += lines[i];
  }
  return out;
}

// Leading blanks, CR and LF are skipped for the prefilter only; the real match runs on the trimmed
// line. The entry shows at most 60 UTF-16 units of it, with "..." when longer.
std::optional<std::string> outlineEntry(std::string_view line, std::int64_t lineNumber) {
  // Cheap test first: every pattern starts with one of a few keywords.
  std::size_t i = 0;
  while (i < line.size() && (isBlankChar(line[i]) || line[i] == '\r' || line[i] == '\n')) ++i;
  if (i >= line.size() || !mayStartDefinition(line.substr(i))) return std::nullopt;
  std::string t = base::jsTrim(line);
  if (!matchesOutline(t)) return std::nullopt;
  std::string entry = "  L" + std::to_string(lineNumber) + ": " + base::utf16Prefix(t, 60);
  if (base::utf16Length(t) > 60) entry += "...";
  return entry;
}

base::Json readFileWindow(const FileWindowRequest& req) {
  struct stat st {};
  // The stat before open gives the "metadata" error for a missing path.
  if (::stat(req.path.c_str(), &st) != 0)
    throw base::Error("Failed to read metadata for " + req.path + ": " + osError(errno));
  WindowFd f;
  f.fd = ::open(req.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) throw base::Error("Failed to open " + req.path + ": " + osError(errno));
  // The identity of what was opened (the path may have been replaced since the stat).
  if (::fstat(f.fd, &st) != 0)
    throw base::Error("Failed to read metadata for " + req.path + ": " + osError(errno));
  FileIdentity id = identityOf(st);
  // Directories are refused with the system's EISDIR text.
  if (S_ISDIR(st.st_mode)) throw base::Error("Failed reading " + req.path + ": " + osError(EISDIR));

  if (!req.startLine && !req.endLine) return wholeFile(req, f.fd, id);

  WindowArgs w{};
  // A start below 1 is raised to 1, e.g. -5 becomes 1.
  w.start = req.startLine ? std::max<std::int64_t>(*req.startLine, 1) : 1;
  // Without endLine the window runs to the caller's known total; without that either, it covers
  // one line.
  w.requestedEnd = req.endLine           ? *req.endLine
                   : req.knownTotalLines ? *req.knownTotalLines
                                         : w.start;
  // E.g. start 100, requested 900: min(100 + 400 - 1, 900) = 499. An end before start leaves just
  // the start line.
  w.cappedEnd = std::min(w.start + kWindowMaxLines - 1, std::max(w.requestedEnd, w.start));
  w.earlyStop = req.knownTotalLines && *req.knownTotalLines >= w.cappedEnd;

  // Only regular files are indexed; other kinds are always scanned from the start.
  if (S_ISREG(st.st_mode) && id.size >= gIndexThreshold.load()) {
    std::uint64_t bytes = 0;
    auto index = findIndex(id);
    // bytes counts the indexing read only when the index had to be built now.
    if (!index) index = buildIndex(f.fd, id, req.path, bytes);
    return windowFromIndex(req, f.fd, *index, w, bytes);
  }
  return windowByReading(req, f.fd, id.size, w);
}

// Lowering the threshold lets tests exercise the index path with small files.
void setLineIndexThresholdForTesting(std::uint64_t bytes) {
  gIndexThreshold = bytes;
}

// Drops every cached index; ones already handed out stay alive through their shared_ptrs.
void clearLineIndexCache() {
  std::lock_guard lock(gIndexMutex);
  gIndexes.clear();
}

}  // namespace veltra::tools
