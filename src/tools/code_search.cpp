/*
 * Searches one file or a directory tree for a pattern and returns JSON of ranked files with up to
 * eight hit lines each. A Matcher picks regex, ASCII-literal or plain-substring matching once,
 * then searchBuffer applies it to each file read. For a directory, the root job carries ignore
 * rules from the folders above it, and a pool of workers takes DirJobs from a shared queue, lists
 * each directory, extends its ignore stack, queues subdirectories and searches selected files. The
 * queue and active count are guarded by mu_ and cv_, counters are atomic and results are collected
 * under resultsMu_. Walking stops early on caller cancellation or when byte or file caps are
 * reached, and finish sorts, trims and serializes.
 */
#include "tools/code_search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/regex.h"
#include "base/text.h"
#include "tools/ignore_rules.h"

namespace veltra::tools {

namespace {

// Only the first 512 KiB of a file are read and searched.
constexpr std::size_t kMaxFileBytes = 512u << 10;
constexpr std::uint64_t kMaxScanBytes = 25165824;  // 24 MiB from files with hits
// scanCandidates stops once a file has eight hits, so later matching lines of that file are not
// reported.
constexpr std::size_t kMaxHitsPerFile = 8;
// The root has depth 0 and a subdirectory is queued only if its depth stays below 6, so
// directories down to depth 5 are walked.
constexpr int kMaxSearchDepth = 6;
// A NUL byte within the first 1024 bytes marks a file as binary and it is skipped.
constexpr std::size_t kBinaryProbeBytes = 1024;

// Directories with these names are skipped whatever the ignore rules say.
const std::set<std::string, std::less<>> kSkippedDirs = {
    "node_modules", ".git",   ".next", "dist",   "build",   "target",
    "__pycache__",  ".cache", "out",   ".turbo", ".vercel", "coverage"};

// Compared with the lower-cased extension plus its dot, and only used when the request gives no
// file pattern.
const std::set<std::string, std::less<>> kTextExtensions = {
    ".c",    ".h",    ".ts",   ".js",   ".md",   ".py",   ".rs",    ".go",   ".cs",
    ".sh",   ".tf",   ".tsx",  ".jsx",  ".mjs",  ".cjs",  ".txt",   ".yml",  ".css",
    ".htm",  ".vue",  ".cpp",  ".zsh",  ".xml",  ".sql",  ".hcl",   ".json", ".yaml",
    ".toml", ".scss", ".less", ".html", ".java", ".bash", ".svelte"};
// Names whose extension extensionOf does not report, such as ".env", are matched here against the
// whole lower-cased name.
const std::set<std::string, std::less<>> kTextNames = {".env", ".config", ".eslintrc", ".gitignore",
                                                       "dockerfile"};
// Written without dots and compared with the extension as written, not lower-cased, so "A.TS"
// earns no bonus.
const std::set<std::string, std::less<>> kBonusExtensions = {"ts", "js",  "rs",  "py",
                                                             "go", "tsx", "jsx", "java"};

// The extension as the walk sees it: the text after the last "." of a name that does not start
// with its only ".".
std::optional<std::string_view> extensionOf(std::string_view name) {
  // For example "a.tar.gz" gives "gz", "a." gives an empty extension, and ".env" or "Makefile"
  // give none.
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// True only for a non-empty, all-ASCII pattern with no regex metacharacter, so the regex would
// match exactly that text; the c != 0 test is needed because strchr also finds the string's
// terminating NUL.
bool isAsciiLiteral(std::string_view p) {
  for (char c : p) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    if (std::strchr("\\^$.|?*+()[]{}", c) && c != 0) return false;
  }
  return !p.empty();
}

enum class Mode { Regex, Literal, Plain };

struct Matcher {
  Mode mode = Mode::Plain;
  bool caseSensitive = false;
  std::optional<base::Regex> line;    // the pattern, tested on one line
  std::optional<base::Regex> buffer;  // the same with ^/$ at line boundaries, over a whole file
  std::string needle;                 // Literal: lower-cased unless case-sensitive; Plain: as said
  bool needleFolds = false;           // the needle has letters that fold to non-ASCII (k, s)
};

// A pattern that fails to compile, or that matches the empty string (such as "a*" or "x|") and so
// would hit every line, falls back to Plain substring matching; a compiled pattern gets a second
// copy with the "m" flag for whole-file scanning.
Matcher makeMatcher(const std::string& pattern, bool caseSensitive) {
  Matcher m;
  m.caseSensitive = caseSensitive;
  try {
    base::Regex re(pattern, caseSensitive ? "" : "i");
    if (!re.test("")) {
      m.line = re;
      m.buffer = base::Regex(pattern, caseSensitive ? "m" : "im");
      m.mode = Mode::Regex;
      if (isAsciiLiteral(pattern)) {
        m.mode = Mode::Literal;
        m.needle = caseSensitive ? pattern : base::asciiLower(pattern);
        // searchBuffer uses this to switch back to the regex when a file holds non-ASCII bytes,
        // since the byte-wise lower-casing cannot match those folds.
        m.needleFolds = !caseSensitive && m.needle.find_first_of("ks") != std::string::npos;
      }
      return m;
    }
  } catch (const base::RegexError&) {
  }
  // Plain lower-cases with jsToLowerCase, the same function each line goes through in
  // searchBuffer.
  m.mode = Mode::Plain;
  m.needle = caseSensitive ? pattern : base::jsToLowerCase(pattern);
  return m;
}

struct Hit {
  std::int64_t line;
  std::string content;
};

struct FileResult {
  std::string file;
  std::vector<Hit> hits;
  std::int64_t score = 0;
};

// Invalid UTF-8 is repaired, the line trimmed and cut to 200 UTF-16 code units.
std::string hitText(std::string_view line) {
  return base::utf16Prefix(base::jsTrim(base::repairUtf8(line)), 200);
}

bool hasNonAscii(std::string_view s) {
  std::size_t i = 0;
  // Tests eight bytes at a time against the high-bit mask; memcpy avoids an unaligned load, and
  // leftover bytes are checked one by one, e.g. 13 bytes as one word plus 5 bytes.
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ull) return true;
  }
  for (; i < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) >= 0x80) return true;
  return false;
}

// Walks the lines of `buf` that contain a candidate found by `find` (which returns the byte offset
// of the next candidate at or after a position, or npos) and keeps those that `accept`.
template <class Find, class Accept>
void scanCandidates(std::string_view buf, Find find, Accept accept, std::vector<Hit>& hits) {
  // counted marks how far newlines have been counted, so each byte is counted once and line
  // numbers grow incrementally.
  std::size_t pos = 0, counted = 0;
  std::int64_t lineNo = 1;
  while (hits.size() < kMaxHitsPerFile && pos <= buf.size()) {
    std::size_t at = find(pos);
    if (at == std::string_view::npos || at > buf.size()) break;
    std::size_t start = at;
    while (start > pos && buf[start - 1] != '\n') --start;
    // E.g. a candidate on the third line: counted is 0, two newlines lie before start, so lineNo
    // becomes 1 + 2 = 3.
    lineNo += std::count(buf.begin() + counted, buf.begin() + start, '\n');
    counted = start;
    auto nl = buf.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? buf.size() : nl;
    std::string_view line = buf.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (accept(line)) hits.push_back({lineNo, hitText(line)});
    if (nl == std::string_view::npos) break;
    // Resuming after the newline means a line with several candidates yields one hit.
    pos = nl + 1;
  }
}

void searchBuffer(const Matcher& m, std::string_view buf, std::string& scratch,
                  std::vector<Hit>& hits) {
  Mode mode = m.mode;
  // Literal needles with k or s are searched by regex only when the buffer has non-ASCII bytes;
  // pure-ASCII files keep the faster memmem path.
  if (mode == Mode::Literal && m.needleFolds && hasNonAscii(buf)) mode = Mode::Regex;
  if (mode == Mode::Literal) {
    std::string_view hay = buf;
    if (!m.caseSensitive) {
      // Lowering only A-Z keeps scratch byte-for-byte aligned with buf, so offsets found in
      // scratch index the same lines in buf; scratch is reused across files by one worker.
      scratch.resize(buf.size());
      for (std::size_t i = 0; i < buf.size(); ++i) {
        char c = buf[i];
        scratch[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
      }
      hay = scratch;
    }
    auto find = [&](std::size_t from) -> std::size_t {
      if (from >= hay.size()) return std::string_view::npos;
      const void* p =
          ::memmem(hay.data() + from, hay.size() - from, m.needle.data(), m.needle.size());
      return p ? static_cast<const char*>(p) - hay.data() : std::string_view::npos;
    };
    scanCandidates(
        buf, find, [](std::string_view) { return true; }, hits);
  } else if (mode == Mode::Regex) {
    // The multiline regex only proposes a line; the single-line regex then re-tests the line
    // alone, since a buffer match may start on a line but run past its newline.
    auto find = [&](std::size_t from) -> std::size_t {
      auto r = m.buffer->tryExec(buf, from);
      return r.match ? r.match->position : std::string_view::npos;
    };
    scanCandidates(
        buf, find, [&](std::string_view line) { return m.line->test(line); }, hits);
  } else {
    // Plain text: every line, lower-cased unless case-sensitive.
    std::string text = base::repairUtf8(buf);
    // Line numbers start at 1 after the increment below; every line is lower-cased separately
    // unless case-sensitive.
    std::int64_t lineNo = 0;
    std::size_t pos = 0;
    while (pos <= text.size() && hits.size() < kMaxHitsPerFile) {
      auto nl = text.find('\n', pos);
      std::string_view line(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
      ++lineNo;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      bool hit = m.caseSensitive ? line.find(m.needle) != std::string_view::npos
                                 : base::contains(base::jsToLowerCase(line), m.needle);
      if (hit) hits.push_back({lineNo, hitText(line)});
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
  }
}

// An empty dir yields the bare name, and a trailing slash is not doubled.
std::string joinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// Counts non-empty segments, plus one for a leading slash, skipping "." except as the first
// segment: "src/a.c" gives 2, "./src/a.c" 3, "/x/./y" 3.
std::int64_t componentCount(std::string_view p) {
  std::int64_t n = 0;
  bool first = true;
  if (!p.empty() && p[0] == '/') ++n;
  std::size_t i = 0;
  while (i <= p.size()) {
    auto slash = p.find('/', i);
    auto seg = p.substr(i, slash == std::string_view::npos ? p.npos : slash - i);
    if (!seg.empty() && !(seg == "." && !first)) ++n;
    if (!seg.empty()) first = false;
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return n;
}

struct DirJob {
  std::string path;  // as shown (the root joined with the relative path)
  std::string abs;   // absolute, for the ignore rules
  int depth = 0;
  // Set once a .git has been seen at or above this directory; only then are .gitignore files read.
  bool inRepo = false;
  // Const and shared by child jobs; a directory that adds rules gets a new stack for itself and
  // its children.
  std::shared_ptr<const IgnoreStack> ignores;
};

class Search {
 public:
  // maxResults is clamped to 1..50 (absent means 20), and up to four times that many files with
  // hits are collected before stopping; a file pattern "*.TS" becomes extension ".ts", ".py" stays
  // an extension, and any other text such as "Dockerfile" must equal the whole lower-cased name.
  Search(const CodeSearchRequest& req, const std::atomic<bool>* cancelled)
      : req_(req), cancelled_(cancelled) {
    matcher_ = makeMatcher(req.pattern, req.caseSensitive);
    limit_ = req.maxResults.value_or(20);
    if (limit_ <= 0) limit_ = 1;
    if (limit_ > 50) limit_ = 50;
    candidateLimit_ = 4 * static_cast<std::size_t>(limit_);
    patternLower_ = base::jsToLowerCase(req.pattern);
    std::string fp = req.filePattern ? base::jsTrim(*req.filePattern) : "";
    if (fp.size() >= 2 && fp.substr(0, 2) == "*.") {
      extFilter_ = "." + base::jsToLowerCase(fp.substr(2));
    } else if (fp.size() >= 2 && fp[0] == '.' && std::all_of(fp.begin() + 1, fp.end(), [](char c) {
                 return std::isalnum(static_cast<unsigned char>(c));
               })) {
      extFilter_ = base::jsToLowerCase(fp);
    } else if (!fp.empty()) {
      nameFilter_ = base::jsToLowerCase(fp);
    }
  }

  // A path that cannot be stat'ed, or is neither a directory nor a regular file, yields an empty
  // result from finish.
  base::Json run() {
    struct stat st {};
    if (::stat(req_.path.c_str(), &st) == 0) {
      std::error_code ec;
      std::string abs = std::filesystem::absolute(req_.path, ec).lexically_normal().string();
      while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
      if (S_ISDIR(st.st_mode)) {
        DirJob root;
        root.path = req_.path;
        root.abs = abs;
        setUpRoot(root);
        queue_.push_back(std::move(root));
        unsigned n =
            req_.threads ? req_.threads : std::max(1u, std::thread::hardware_concurrency());
        std::vector<std::thread> pool;
        for (unsigned i = 1; i < n; ++i) pool.emplace_back([this] { work(); });
        work();
        for (auto& t : pool) t.join();
      } else if (S_ISREG(st.st_mode)) {
        auto slash = req_.path.rfind('/');
        std::string name = slash == std::string::npos ? req_.path : req_.path.substr(slash + 1);
        std::string scratch, buf;
        // A single file still goes through selected, so a name filter or the extension list can
        // exclude it.
        searchFile(req_.path, name, buf, scratch);
      }
    }
    return finish();
  }

 private:
  // Ignore files of the folders above the root, the repository's exclude file and the global one.
  void setUpRoot(DirJob& root) {
    std::vector<std::string> ancestors;
    std::filesystem::path p(root.abs);
    for (auto a = p.parent_path();; a = a.parent_path()) {
      ancestors.push_back(a.string());
      if (a == a.parent_path()) break;
    }
    std::string repo;
    {
      struct stat st {};
      if (::stat((root.abs + "/.git").c_str(), &st) == 0) repo = root.abs;
      for (const auto& a : ancestors) {
        if (!repo.empty()) break;
        if (::stat(joinPath(a, ".git").c_str(), &st) == 0) repo = a;
      }
    }
    std::shared_ptr<const IgnoreStack> stack;
    if (!repo.empty()) {
      stack = pushRules(stack, loadIgnoreFile(globalGitIgnorePath(), withSlash(repo)));
      stack =
          pushRules(stack, loadIgnoreFile(joinPath(repo, ".git/info/exclude"), withSlash(repo)));
    }
    for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
      const std::string& a = *it;
      // withSlash stops "/a/bc" from counting as inside "/a/b".
      bool inside = !repo.empty() && (a == repo || base::startsWith(a, withSlash(repo)));
      if (inside) stack = pushRules(stack, loadIgnoreFile(joinPath(a, ".gitignore"), withSlash(a)));
      stack = pushRules(stack, loadIgnoreFile(joinPath(a, ".ignore"), withSlash(a)));
    }
    root.inRepo = !repo.empty();
    root.ignores = stack;
  }

  static std::string withSlash(const std::string& d) { return d.back() == '/' ? d : d + "/"; }

  bool stopped() const {
    return stop_.load(std::memory_order_relaxed) ||
           (cancelled_ && cancelled_->load(std::memory_order_relaxed));
  }

  // A worker exits when stopped, or when the queue is empty and no other worker is walking;
  // active_ covers walks in progress because they may still queue subdirectories, and notify_all
  // on exit wakes the others to see the same state.
  void work() {
    std::string buf, scratch;
    for (;;) {
      DirJob job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty() || active_ == 0 || stopped(); });
        if (stopped() || queue_.empty()) {
          cv_.notify_all();
          return;
        }
        job = std::move(queue_.front());
        queue_.pop_front();
        ++active_;
      }
      walkDir(job, buf, scratch);
      {
        std::lock_guard lock(mu_);
        --active_;
      }
      cv_.notify_all();
    }
  }

  struct Entry {
    std::string name;
    unsigned char type;
  };

  // All entries are read before any is filtered, so this directory's .git, .gitignore and .ignore
  // are known first; a .git found below the root starts a new repository whose global and exclude
  // rules are based here.
  void walkDir(DirJob& job, std::string& buf, std::string& scratch) {
    DIR* d = ::opendir(job.path.c_str());
    if (!d) return;
    std::vector<Entry> entries;
    bool hasGit = false, hasGitignore = false, hasIgnore = false;
    while (auto* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (name == ".git") hasGit = true;
      if (name == ".gitignore") hasGitignore = true;
      if (name == ".ignore") hasIgnore = true;
      entries.push_back({std::string(name), e->d_type});
    }
    ::closedir(d);
    bool inRepo = job.inRepo || hasGit;
    auto stack = job.ignores;
    if (hasGit && !job.inRepo) {
      stack = pushRules(stack, loadIgnoreFile(globalGitIgnorePath(), withSlash(job.abs)));
      stack = pushRules(stack,
                        loadIgnoreFile(joinPath(job.abs, ".git/info/exclude"), withSlash(job.abs)));
    }
    if (inRepo && hasGitignore)
      stack =
          pushRules(stack, loadIgnoreFile(joinPath(job.path, ".gitignore"), withSlash(job.abs)));
    if (hasIgnore)
      stack = pushRules(stack, loadIgnoreFile(joinPath(job.path, ".ignore"), withSlash(job.abs)));

    for (auto& e : entries) {
      if (stopped()) return;
      std::string path = joinPath(job.path, e.name);
      unsigned char type = e.type;
      // Without a type from readdir, lstat decides, and anything but a directory or regular file
      // is treated as a link and skipped.
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (type != DT_DIR && type != DT_REG) continue;  // links are not followed
      std::string abs = joinPath(job.abs, e.name);
      if (stack && stack->ignored(abs, type == DT_DIR)) continue;
      if (type == DT_DIR) {
        // Entries more than 6 levels below the root are not visited.
        if (job.depth + 1 >= kMaxSearchDepth) continue;
        // The dot rule applies only to directories; dot files still reach selected.
        if (kSkippedDirs.count(e.name) || (e.name[0] == '.' && e.name != ".github")) continue;
        DirJob child;
        child.path = std::move(path);
        child.abs = std::move(abs);
        child.depth = job.depth + 1;
        child.inRepo = inRepo;
        child.ignores = stack;
        {
          std::lock_guard lock(mu_);
          queue_.push_back(std::move(child));
        }
        cv_.notify_one();
      } else {
        searchFile(path, e.name, buf, scratch);
      }
    }
  }

  // Checks in order: exact name filter, extension filter, known extensions, known names; e.g.
  // "App.TSX" lowers to "app.tsx" and ".tsx" is listed, and with filter ".ts" "a.d.ts" passes.
  bool selected(std::string_view name) const {
    std::string lower = base::jsToLowerCase(name);
    auto ext = extensionOf(lower);
    if (nameFilter_) return lower == *nameFilter_;
    if (extFilter_) return ext && "." + std::string(*ext) == *extFilter_;
    if (ext) return kTextExtensions.count("." + std::string(*ext)) > 0;
    return kTextNames.count(lower) > 0;
  }

  void searchFile(const std::string& path, std::string_view name, std::string& buf,
                  std::string& scratch) {
    if (!selected(name)) return;
    // Once either cap is reached, setting stop_ and waking all workers makes every worker leave
    // its loop, and the result is marked truncated.
    if (bytesScanned_.load() >= kMaxScanBytes || hitFiles_.load() >= candidateLimit_) {
      truncated_ = true;
      stop_ = true;
      cv_.notify_all();
      return;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    buf.resize(kMaxFileBytes);
    std::size_t got = 0;
    bool failed = false;
    // Reads until 512 KiB or end of file, retrying on EINTR; any other read error drops the file.
    while (got < kMaxFileBytes) {
      ssize_t r = ::read(fd, buf.data() + got, kMaxFileBytes - got);
      if (r < 0) {
        if (errno == EINTR) continue;
        failed = true;
        break;
      }
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    ::close(fd);
    if (failed) return;
    // filesScanned counts every file read, including empty and binary ones, while bytesScanned
    // only adds files with hits.
    filesScanned_.fetch_add(1);
    std::string_view data(buf.data(), got);
    if (got == 0 || std::memchr(data.data(), 0, std::min(got, kBinaryProbeBytes))) return;
    std::vector<Hit> hits;
    searchBuffer(matcher_, data, scratch, hits);
    if (hits.empty()) return;
    FileResult fr;
    fr.file = path;
    // E.g. 3 hits in "src/app.ts" for pattern "app": 300, +25 for the name, +10 for the path, -10
    // for two components, +5 for .ts, giving 330.
    fr.score = 100 * static_cast<std::int64_t>(hits.size());
    std::string lowerName = base::jsToLowerCase(name);
    if (base::contains(lowerName, patternLower_)) fr.score += 25;
    if (base::contains(base::jsToLowerCase(path), patternLower_)) fr.score += 10;
    fr.score -= 5 * componentCount(path);
    auto ext = extensionOf(name);
    if (ext && kBonusExtensions.count(std::string(*ext))) fr.score += 5;
    fr.hits = std::move(hits);
    hitFiles_.fetch_add(1);
    bytesScanned_.fetch_add(got);
    std::lock_guard lock(resultsMu_);
    results_.push_back(std::move(fr));
  }

  // Runs after all workers have joined, so results_ is read without its lock; ties on score are
  // broken by path, giving a stable order whatever order threads added results.
  base::Json finish() {
    std::sort(results_.begin(), results_.end(), [](const FileResult& a, const FileResult& b) {
      if (a.score != b.score) return a.score > b.score;
      return a.file < b.file;
    });
    if (results_.size() > static_cast<std::size_t>(limit_)) results_.resize(limit_);
    base::Json list = base::Json::array();
    std::int64_t totalHits = 0;
    for (auto& r : results_) {
      base::Json hits = base::Json::array();
      for (auto& h : r.hits) hits.push_back(base::Json{{"line", h.line}, {"content", h.content}});
      totalHits += static_cast<std::int64_t>(r.hits.size());
      base::Json j = base::Json::object();
      // File names can hold invalid UTF-8, which is repaired before going into JSON.
      j["file"] = base::repairUtf8(r.file);
      j["matchCount"] = r.hits.size();
      j["hits"] = std::move(hits);
      j["score"] = r.score;
      list.push_back(std::move(j));
    }
    base::Json out = base::Json::object();
    out["path"] = req_.path;
    out["pattern"] = req_.pattern;
    out["fileCount"] = list.size();
    out["totalHits"] = totalHits;
    out["truncated"] = truncated_.load();
    out["results"] = std::move(list);
    out["filesScanned"] = filesScanned_.load();
    out["bytesScanned"] = bytesScanned_.load();
    out["backend"] = "native";
    return out;
  }

  // Held by reference, so the request must outlive the Search; searchCodebase keeps it alive for
  // the whole run.
  const CodeSearchRequest& req_;
  const std::atomic<bool>* cancelled_;
  Matcher matcher_;
  std::int64_t limit_ = 20;
  std::size_t candidateLimit_ = 80;
  std::string patternLower_;
  std::optional<std::string> extFilter_, nameFilter_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<DirJob> queue_;
  int active_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> truncated_{false};
  std::atomic<std::uint64_t> filesScanned_{0}, bytesScanned_{0};
  std::atomic<std::size_t> hitFiles_{0};
  std::mutex resultsMu_;
  std::vector<FileResult> results_;
};

}  // namespace

// A pattern that is empty after trimming throws base::Error; cancelled may be null, since stopped
// checks it before loading.
base::Json searchCodebase(const CodeSearchRequest& request, const std::atomic<bool>* cancelled) {
  if (base::jsTrim(request.pattern).empty())
    throw base::Error("Missing required parameter: pattern");
  Search s(request, cancelled);
  return s.run();
}

}  // namespace veltra::tools
