// Tool output buffers: streamed command output collected per conversation and tool, polled by the
// tool-call view; plus small in-memory diagnostic counters. Core loop only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace veltra::tools {

// One streamed chunk as passed on to the context's `onProgress`.
struct ToolProgress {
  std::string toolName;
  std::string toolCallId;
  std::string type;  // "stdout" or "stderr"
  std::string content;
  std::int64_t timestamp = 0;  // epoch ms
};
using ProgressFn = std::function<void(const ToolProgress&)>;

// Receives (chunk, "stdout" or "stderr").
using StreamReceiver = std::function<void(const std::string& chunk, const std::string& type)>;

// Buffers are compacted to their last 200,000 characters once they pass 300,000.
inline constexpr std::size_t kStreamBufferLimit = 300000;
inline constexpr std::size_t kStreamBufferKeep = 200000;
inline constexpr std::int64_t kBufferCleanupDelayMs = 5000;

// Creates the buffer of (tool, session) when missing and returns a receiver that appends to it
// and passes each chunk on to `onProgress` (when set). An empty session id means "no session".
StreamReceiver makeStreamCallback(const std::string& toolName, const std::string& toolCallId,
                                  ProgressFn onProgress, const std::string& sessionId);
// The buffered text (at most the last 200,000 characters); "" without a buffer.
std::string getStreamingToolOutput(const std::string& toolName, const std::string& sessionId = "");
// True when the buffer exists and got chunks since the last read.
bool hasStreamingOutputChanged(const std::string& toolName, const std::string& sessionId = "");
// No arguments: every buffer; both: that buffer; only a tool: every buffer of that tool; only a
// session: every buffer of that conversation.
void clearStreamingToolOutput(const std::optional<std::string>& toolName = std::nullopt,
                              const std::optional<std::string>& sessionId = std::nullopt);
// (Re)starts the timer that drops the buffer after `delayMs`.
void scheduleBufferCleanup(const std::string& toolName, const std::string& sessionId,
                           std::int64_t delayMs = kBufferCleanupDelayMs);

// The user name from a home folder path: the segment after "Users" (either separator, any case),
// else the last segment; nothing for an empty path. Pure; any thread.
std::optional<std::string> inferUsernameFromHomePath(const std::string& homePath);

// --- diagnostic counters (never persisted or shown) ---------------------------------------------

struct FileReadMetric {
  std::int64_t bytesRead = 0;
  bool cacheHit = false;
  bool hostWindow = false;
  bool partial = false;
  bool overview = false;
};
struct SearchMetric {
  std::int64_t filesScanned = 0;
  std::int64_t bytesScanned = 0;
  bool host = false;  // directory searches: done by the host rather than in-process
};
struct TruncationMetric {
  std::string toolName;
  std::int64_t tokensTruncated = 0;
};
struct StreamingFlushMetric {
  std::int64_t contentLength = 0;
  std::int64_t reasoningLength = 0;
};

struct DiagnosticCounters {
  std::int64_t fileReads = 0, fileBytesRead = 0, fileCacheHits = 0, fileCacheMisses = 0,
               fileHostWindowReads = 0, filePartialReads = 0, fileOverviewReads = 0;
  std::int64_t singleFileSearches = 0, directorySearches = 0, filesScanned = 0, bytesScanned = 0,
               hostDirectorySearches = 0, inProcessDirectorySearches = 0;
  std::int64_t truncations = 0, tokensTruncated = 0;
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> truncationsByTool;  // count, tokens
  std::int64_t flushes = 0, flushContentTotal = 0, flushReasoningTotal = 0, flushContentMax = 0,
               flushReasoningMax = 0;
};

void recordFileReadMetric(const FileReadMetric& m);
void recordSingleFileSearchMetric(const SearchMetric& m);
void recordDirectorySearchMetric(const SearchMetric& m);
void recordToolTruncationMetric(const TruncationMetric& m);
void recordStreamingFlushMetric(const StreamingFlushMetric& m);
const DiagnosticCounters& diagnosticCounters();
void resetDiagnosticCountersForTesting();

}  // namespace veltra::tools
