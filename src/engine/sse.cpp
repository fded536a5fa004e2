/*
 * Splits the decoded body text into lines and turns each trimmed "data: " payload into a JSON
 * chunk for the callback. feed() appends newly decoded bytes to buffer_, passes every complete
 * line to handleLine() and keeps the unfinished tail for the next call. finish() flushes the
 * decoder and treats that tail as a last line without newline. Once status_ leaves Continue or
 * finished_ is set, both calls return the stored status without reading more.
 */
#include "engine/sse.h"

#include "base/surrogates.h"

#include <nlohmann/json.hpp>

#include <cstring>

#include "base/log.h"

namespace veltra::engine {
namespace {

constexpr std::string_view kDataPrefix = "data: ";
constexpr std::string_view kDoneMarker = "[DONE]";
// Length of the payload prefix quoted in parse warnings, as passed to utf16Prefix.
constexpr std::size_t kLoggedPayloadUnits = 200;

bool isAsciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// JavaScript trim of a line without copying in the usual all-ASCII case; falls back to the full
// Unicode white space set only when a non-ASCII byte stands at either edge.
std::string_view trimLine(std::string_view line, std::string& storage) {
  std::size_t b = 0, e = line.size();
  while (b < e && isAsciiSpace(static_cast<unsigned char>(line[b]))) ++b;
  while (e > b && isAsciiSpace(static_cast<unsigned char>(line[e - 1]))) --e;
  line = line.substr(b, e - b);
  if (!line.empty() && (static_cast<unsigned char>(line.front()) >= 0x80 ||
                        static_cast<unsigned char>(line.back()) >= 0x80)) {
    // The result must live in the caller's storage because the returned view points into it; a
    // view of a temporary would dangle.
    storage = base::jsTrim(line);
    return storage;
  }
  return line;
}

}  // namespace

SseParser::SseParser(std::string label) : label_(std::move(label)) {}

SseStatus SseParser::feed(std::string_view bytes, const ChunkFn& onChunk) {
  // Bytes after Done, Stopped or finish() are dropped undecoded, so lines after the marker never
  // reach the callback.
  if (status_ != SseStatus::Continue || finished_) return status_;
  decoder_.decode(bytes, buffer_);

  // Only the newly decoded text can hold a line break: everything before scanned_ was searched.
  std::size_t lineStart = 0;
  // Starts after the already searched prefix; lines are still sliced from index 0 because that
  // prefix is the start of the pending line.
  std::size_t pos = scanned_;
  while (pos < buffer_.size()) {
    const void* hit = std::memchr(buffer_.data() + pos, '\n', buffer_.size() - pos);
    if (hit == nullptr) break;
    const std::size_t nl = static_cast<const char*>(hit) - buffer_.data();
    // On stop the rest of buffer_ is discarded, including complete lines that follow the marker in
    // this same read.
    if (!handleLine(std::string_view(buffer_).substr(lineStart, nl - lineStart), onChunk)) {
      buffer_.clear();
      scanned_ = 0;
      return status_;
    }
    lineStart = pos = nl + 1;
  }
  // The kept tail lies within the text decoded by this call, so erasing the handled lines costs
  // no more than this call's bytes.
  if (lineStart > 0) buffer_.erase(0, lineStart);
  // Whatever stays in buffer_ holds no newline, so the next call's search can skip all of it.
  scanned_ = buffer_.size();
  return status_;
}

bool SseParser::handleLine(std::string_view rawLine, const ChunkFn& onChunk) {
  std::string storage;
  const std::string_view line = trimLine(rawLine, storage);
  // "data:" without the space fails startsWith and is skipped like comments and other fields.
  if (line.empty() || !base::startsWith(line, kDataPrefix)) return true;
  const std::string_view payload = line.substr(kDataPrefix.size());
  // Exact comparison after trimming: "data: [DONE]  " is the marker, "data: [DONE] x" is parsed as
  // JSON and fails.
  if (payload == kDoneMarker) {
    status_ = SseStatus::Done;
    return false;
  }
  std::optional<base::Json> chunk = base::parseJsonKeepingSurrogates(payload);
  if (!chunk) {
    base::logWarn("[" + label_ +
                  "] Failed to parse chunk: " + base::utf16Prefix(payload, kLoggedPayloadUnits));
    return true;
  }
  if (!onChunk(*chunk)) {
    status_ = SseStatus::Stopped;
    return false;
  }
  return true;
}

SseStatus SseParser::finish(const ChunkFn& onChunk) {
  // A second finish(), or one after Done or Stopped, does no decoding and logs nothing.
  if (finished_ || status_ != SseStatus::Continue) {
    finished_ = true;
    return status_;
  }
  finished_ = true;
  // Flushes bytes held back by the decoder; the tests show an incomplete character at the end
  // arrives here as U+FFFD.
  decoder_.finish(buffer_);

  std::string storage;
  const std::string_view rest = trimLine(buffer_, storage);
  if (base::startsWith(rest, kDataPrefix)) {
    const std::string_view payload = rest.substr(kDataPrefix.size());
    if (payload == kDoneMarker) {
      status_ = SseStatus::Done;
    } else if (std::optional<base::Json> chunk = base::parseJsonKeepingSurrogates(payload)) {
      if (!onChunk(*chunk)) status_ = SseStatus::Stopped;
    } else {
      base::logWarn("[" + label_ + "] Failed to parse final buffer content: " +
                    base::utf16Prefix(payload, kLoggedPayloadUnits));
    }
  }
  // Warns only for a non-empty leftover line that was not the marker; a body ending right after
  // complete lines gives no warning even without [DONE].
  if (status_ == SseStatus::Continue && !rest.empty() && !base::contains(buffer_, kDoneMarker)) {
    base::logWarn("[" + label_ +
                  "] Stream ended without [DONE] marker - potential truncation detected");
  }
  // Cleared so a later call, which returns early anyway, holds no stale text.
  buffer_.clear();
  scanned_ = 0;
  return status_;
}

}  // namespace veltra::engine
