// Token counting with the o200k_base byte-pair encoding.
//
// The rank table is embedded in the program (converted at build time from the pinned npm package
// `tiktoken`); building the lookup structures from it takes a few milliseconds on first use.
// Text is split into pieces with the o200k_base pre-tokenisation pattern (a hand-written scanner
// that gives the same pieces as the regular expression), then each piece is merged by rank.
// Special-token literals such as "<|endoftext|>" are ordinary text everywhere here: they are
// encoded as the characters they are made of, never as the special ids.
// Invalid UTF-8 is read as U+FFFD, as a UTF-8 decoder in the reference packages would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace veltra::engine {

// The o200k_base encoder. Immutable once built; every method may be called from any thread
// (counting keeps a per-thread cache of multi-token pieces).
class Tokenizer {
 public:
  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // Number of tokens of `text`. Allocates no id list.
  std::size_t count(std::string_view text) const;
  // Token ids of `text`.
  std::vector<std::uint32_t> encode(std::string_view text) const;
  // Bytes of the given ids concatenated. Throws std::out_of_range for an id outside the table.
  std::string decode(const std::vector<std::uint32_t>& ids) const;
  // Number of ordinary tokens (ranks 0..n-1).
  std::size_t vocabularySize() const;

  // The pre-tokenisation pieces of `text` (valid UTF-8 expected; invalid sequences are first
  // replaced with U+FFFD). Calls `fn` with each piece in order; the pieces tile the text.
  static void splitPieces(std::string_view text, const std::function<void(std::string_view)>& fn);

  struct Impl;

 private:
  explicit Tokenizer(Impl* impl);
  friend const Tokenizer& o200kTokenizer();
  Impl* impl_;
};

// The process-wide encoder, built on first call (blocks that caller for the few milliseconds it
// takes; other callers wait). Thread-safe. Throws std::runtime_error when the embedded table is
// damaged (a build fault).
const Tokenizer& o200kTokenizer();
// True once the encoder is built.
bool tokenizerReady();
// Starts building the encoder on a worker thread when it is not built yet. Returns at once.
void preloadTokenizer();

// Tokens of a text (0 for empty text). While the encoder is still being built in the background
// (started by the first call), and should encoding fail, the count is the word estimate below.
// Results for long texts are cached per thread by content, so measuring the same message again is
// cheap. Any thread.
std::int64_t countTokens(std::string_view text);
// The engine's name for the same count.
std::int64_t estimateTokens(std::string_view text);
// ceil(1.3 × the number of non-empty whitespace-separated words).
std::int64_t wordEstimateTokens(std::string_view text);
// "1.5M" from 1000000, "12.3K" from 1000, else the number ("999").
std::string formatTokenCount(std::int64_t n);

}  // namespace veltra::engine
