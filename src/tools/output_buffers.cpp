/*
 * Collects streamed tool output in process-wide maps keyed by (tool, session) and keeps diagnostic
 * counters. makeStreamCallback creates or reuses a buffer and returns a receiver that appends
 * chunks, compacts once the limit is passed and forwards each chunk as progress.
 * getStreamingToolOutput joins and caches the text, and that cache doubles as the flag read by
 * hasStreamingOutputChanged: the receiver clears it and a read sets it. Buffers leave the map
 * through clearStreamingToolOutput or a per-key cleanup timer on the core loop; a receiver keeps
 * its shared_ptr, but readers no longer see that buffer. The counters are one static struct
 * updated in place, with negative inputs clamped to zero.
 */
#include "tools/output_buffers.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "base/regex.h"
#include "base/runtime.h"
#include "base/text.h"

namespace veltra::tools {

namespace {

// totalLength must always equal the summed UTF-16 length of chunks, and cachedOutput holds the
// last joined read until the next chunk arrives.
struct Buffer {
  std::vector<std::string> chunks;
  std::size_t totalLength = 0;  // UTF-16 units
  std::optional<std::string> cachedOutput;

  // Collapses the buffer to one chunk and recomputes the length, keeping the invariant above.
  void compactTo(std::string text) {
    chunks.clear();
    totalLength = base::utf16Length(text);
    chunks.push_back(std::move(text));
  }
  std::string joined() const {
    std::string out;
    for (auto& c : chunks) out += c;
    return out;
  }
};

// Ordered by session first, so map iteration groups each conversation's buffers together.
struct Key {
  std::string tool;
  std::string session;
  bool operator<(const Key& o) const {
    return std::tie(session, tool) < std::tie(o.session, o.tool);
  }
};

// The map is function-local static and unlocked, so all access must stay on the core loop.
std::map<Key, std::shared_ptr<Buffer>>& buffers() {
  static std::map<Key, std::shared_ptr<Buffer>> b;
  return b;
}
std::map<Key, std::shared_ptr<asio::steady_timer>>& cleanupTimers() {
  static std::map<Key, std::shared_ptr<asio::steady_timer>> t;
  return t;
}

std::shared_ptr<Buffer> find(const std::string& tool, const std::string& session) {
  auto it = buffers().find({tool, session});
  return it == buffers().end() ? nullptr : it->second;
}

}  // namespace

StreamReceiver makeStreamCallback(const std::string& toolName, const std::string& toolCallId,
                                  ProgressFn onProgress, const std::string& sessionId) {
  // operator[] inserts an empty slot when the key is new. A second call for the same tool and
  // session reuses the existing buffer, so output from different tool call ids accumulates
  // together.
  auto& slot = buffers()[{toolName, sessionId}];
  if (!slot) slot = std::make_shared<Buffer>();
  std::shared_ptr<Buffer> buf = slot;
  return
      [buf, toolName, toolCallId, onProgress](const std::string& chunk, const std::string& type) {
        auto length = base::utf16Length(chunk);
        // Dropping the cache here is what makes the next read rejoin the chunks and makes
        // hasStreamingOutputChanged report true.
        buf->cachedOutput.reset();
        // With a limit of 300,000 and a keep size of 200,000, a single 350,000-unit chunk replaces
        // everything with its own last 200,000 units.
        if (length > kStreamBufferLimit) {
          // A chunk that alone outgrows the buffer replaces it (the batch of a flood).
          buf->compactTo(base::utf16Suffix(chunk, kStreamBufferKeep));
        } else {
          buf->chunks.push_back(chunk);
          buf->totalLength += length;
          // For example, 10,000-unit chunks reach 310,000 at the 31st chunk, which compacts to
          // 200,000; nine more chunks then reach 290,000 without tripping the limit.
          if (buf->totalLength > kStreamBufferLimit)
            buf->compactTo(base::utf16Suffix(buf->joined(), kStreamBufferKeep));
        }
        // Progress receives the original chunk, even when the buffer kept only part of it.
        if (onProgress) onProgress({toolName, toolCallId, type, chunk, base::nowMs()});
      };
}

std::string getStreamingToolOutput(const std::string& toolName, const std::string& sessionId) {
  auto buf = find(toolName, sessionId);
  // A buffer that exists but has no chunks yields "" and leaves the cache unset.
  if (!buf || buf->chunks.empty()) return "";
  if (buf->cachedOutput) return *buf->cachedOutput;
  auto text = buf->joined();
  // A read also trims the text to the keep size, so 290,000 buffered units come back as the last
  // 200,000. The buffer is left as a single chunk, which makes the next join cheap.
  if (buf->chunks.size() > 1 || base::utf16Length(text) > kStreamBufferKeep) {
    buf->compactTo(base::utf16Suffix(text, kStreamBufferKeep));
    text = buf->chunks[0];
  }
  buf->cachedOutput = text;
  return text;
}

bool hasStreamingOutputChanged(const std::string& toolName, const std::string& sessionId) {
  auto buf = find(toolName, sessionId);
  // A buffer that has never been read reports true even with no chunks, because only a non-empty
  // read sets the cache.
  return buf && !buf->cachedOutput;
}

void clearStreamingToolOutput(const std::optional<std::string>& toolName,
                              const std::optional<std::string>& sessionId) {
  auto& all = buffers();
  for (auto it = all.begin(); it != all.end();) {
    // A nullopt argument acts as a wildcard. An empty session string matches only the buffers
    // created without a session.
    bool match = (!toolName || it->first.tool == *toolName) &&
                 (!sessionId || it->first.session == *sessionId);
    // erase returns the next iterator, so removal and traversal do not conflict.
    it = match ? all.erase(it) : std::next(it);
  }
}

void scheduleBufferCleanup(const std::string& toolName, const std::string& sessionId,
                           std::int64_t delayMs) {
  Key key{toolName, sessionId};
  auto& timers = cleanupTimers();
  // Cancelling the earlier timer makes its handler get an error code and return, so only the
  // latest schedule drops the buffer.
  if (auto it = timers.find(key); it != timers.end()) it->second->cancel();
  auto timer =
      std::make_shared<asio::steady_timer>(base::coreLoop(), std::chrono::milliseconds(delayMs));
  timers[key] = timer;
  // The handler captures the timer's shared_ptr, which keeps the timer alive until the handler has
  // run.
  timer->async_wait([key, timer](const asio::error_code& ec) {
    if (ec) return;
    buffers().erase(key);
    auto& ts = cleanupTimers();
    // The timer entry is removed only if it is still this timer, so a reschedule that replaced it
    // is not removed.
    if (auto it = ts.find(key); it != ts.end() && it->second == timer) ts.erase(it);
  });
}

std::optional<std::string> inferUsernameFromHomePath(const std::string& homePath) {
  if (homePath.empty()) return std::nullopt;
  std::string p = homePath;
  while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  static const base::Regex users(R"((?:^|[\\/])Users[\\/]([^\\/]+)$)", "i");
  if (auto m = users.exec(p)) return m->group(1);
  auto sep = p.find_last_of("/\\");
  // The fallback is the last segment, e.g. "D:\Profiles\eve" gives "eve"; "/" strips to "" and so
  // yields nothing.
  std::string last = sep == std::string::npos ? p : p.substr(sep + 1);
  if (last.empty()) return std::nullopt;
  return last;
}

// --- counters -----------------------------------------------------------------------------------

namespace {
DiagnosticCounters& counters() {
  static DiagnosticCounters c;
  return c;
}
// Negative inputs count as zero, so a bad report cannot lower a total.
std::int64_t nonNegative(std::int64_t v) {
  return v < 0 ? 0 : v;
}
}  // namespace

void recordFileReadMetric(const FileReadMetric& m) {
  auto& c = counters();
  ++c.fileReads;
  c.fileBytesRead += nonNegative(m.bytesRead);
  (m.cacheHit ? c.fileCacheHits : c.fileCacheMisses)++;
  if (m.hostWindow) ++c.fileHostWindowReads;
  if (m.partial) ++c.filePartialReads;
  if (m.overview) ++c.fileOverviewReads;
}

void recordSingleFileSearchMetric(const SearchMetric& m) {
  auto& c = counters();
  ++c.singleFileSearches;
  c.filesScanned += nonNegative(m.filesScanned);
  c.bytesScanned += nonNegative(m.bytesScanned);
}

void recordDirectorySearchMetric(const SearchMetric& m) {
  auto& c = counters();
  ++c.directorySearches;
  c.filesScanned += nonNegative(m.filesScanned);
  c.bytesScanned += nonNegative(m.bytesScanned);
  (m.host ? c.hostDirectorySearches : c.inProcessDirectorySearches)++;
}

void recordToolTruncationMetric(const TruncationMetric& m) {
  auto& c = counters();
  ++c.truncations;
  auto tokens = nonNegative(m.tokensTruncated);
  c.tokensTruncated += tokens;
  // operator[] starts an unseen tool at (0, 0), holding its count and its token total.
  auto& per = c.truncationsByTool[m.toolName];
  ++per.first;
  per.second += tokens;
}

void recordStreamingFlushMetric(const StreamingFlushMetric& m) {
  auto& c = counters();
  ++c.flushes;
  auto content = nonNegative(m.contentLength), reasoning = nonNegative(m.reasoningLength);
  c.flushContentTotal += content;
  c.flushReasoningTotal += reasoning;
  // The maxima track the clamped values, so they never drop below zero.
  c.flushContentMax = std::max(c.flushContentMax, content);
  c.flushReasoningMax = std::max(c.flushReasoningMax, reasoning);
}

const DiagnosticCounters& diagnosticCounters() {
  return counters();
}
void resetDiagnosticCountersForTesting() {
  // Assigning a value-initialized struct zeroes every counter and empties the per-tool map.
  counters() = {};
}

}  // namespace veltra::tools
