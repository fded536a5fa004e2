// Server-sent-events framing of the model service's streamed replies, as a synchronous push
// parser independent of any I/O: the reader hands it the body bytes as they arrive and gets the
// parsed JSON chunks back through a callback.
//
// Only "data: " lines carry chunks; comment lines, other fields and "data:" without the space are
// skipped. A "data: [DONE]" line ends the stream: everything after it is ignored.
//
// The parser is linear in the number of bytes fed, whatever the read sizes: a partial line is
// never rescanned, so a 10 MB event delivered one byte at a time costs the same as one read.
//
// One instance per response body; not thread-safe (use it from the thread that reads the body).
// The caller owns the timeout re-arm and clean-up around feed()/finish().
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"

namespace veltra::engine {

enum class SseStatus {
  Continue,  // more bytes may come
  Done,      // the [DONE] marker was read; stop reading and release the body
  Stopped,   // the chunk callback asked to stop; stop reading and release the body
};

class SseParser {
 public:
  // Receives each parsed chunk, in order; may move from it. Returns false to stop reading.
  using ChunkFn = std::function<bool(base::Json& chunk)>;

  // `label` tags the diagnostic lines ("[{label}] Failed to parse chunk: ...").
  explicit SseParser(std::string label = "Stream");

  // Feeds the next bytes of the body (any split, also inside a UTF-8 character or a line).
  // Complete lines are handled at once; an incomplete last line is kept for the next feed. Once
  // Done or Stopped, further bytes are ignored and that status is returned again. Unparsable
  // payloads are logged and skipped (never an error).
  SseStatus feed(std::string_view bytes, const ChunkFn& onChunk);

  // The body ended: handles a last line without newline and logs the truncation warning when the
  // stream ended without the [DONE] marker. Returns Done when the marker was read (also in this
  // last line), Stopped when the callback stopped, else Continue (ended without the marker).
  // Calling it again returns the same status and does nothing.
  SseStatus finish(const ChunkFn& onChunk);

  SseStatus status() const { return status_; }
  const std::string& label() const { return label_; }

 private:
  // Handles one complete line (without its "\n"); returns false when reading must stop.
  bool handleLine(std::string_view line, const ChunkFn& onChunk);

  std::string label_;
  base::Utf8StreamDecoder decoder_;
  std::string buffer_;       // decoded text not yet handled (the incomplete last line)
  std::size_t scanned_ = 0;  // bytes of buffer_ already known to hold no "\n"
  SseStatus status_ = SseStatus::Continue;
  bool finished_ = false;
};

}  // namespace veltra::engine
