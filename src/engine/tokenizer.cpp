#include "engine/tokenizer.h"

#include <asio/post.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "base/json.h"
#include "base/runtime.h"
#include "base/text.h"

extern "C" {
extern const unsigned char veltra_o200k_ranks[];
extern const unsigned char veltra_o200k_ranks_end[];
extern const unsigned char veltra_unicode_classes[];
extern const unsigned char veltra_unicode_classes_end[];
}

namespace veltra::engine {

namespace {

// ---------------------------------------------------------------------------------------------
// Character classes of the o200k_base pattern
//
//   [^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?
//   |[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?
//   |\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+
//
// with \s as the Unicode White_Space property and the categories of Unicode 16.0 (the version of
// the reference tokenizer). The scanner below gives the same matches as a backtracking engine
// running this pattern left to right.

enum : std::uint8_t {
  kUpper = 1,    // [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]
  kLower = 2,    // [\p{Ll}\p{Lm}\p{Lo}\p{M}]
  kLetter = 4,   // \p{L}
  kNumber = 8,   // \p{N}
  kSpace = 16,   // \s
  kNewline = 32  // \r or \n
};

inline bool isPrefix(std::uint8_t c) {
  return (c & (kLetter | kNumber | kNewline)) == 0;
}
inline bool isOther(std::uint8_t c) {
  return (c & (kLetter | kNumber | kSpace)) == 0;
}

// The class table (tools/unicode_classes_to_blob.mjs): a block index per 256 code points, then
// the distinct blocks of class bytes.
struct ClassTable {
  const std::uint16_t* index = nullptr;
  const std::uint8_t* blocks = nullptr;
  std::uint8_t of(std::uint32_t cp) const {
    return blocks[std::size_t{index[cp >> 8]} * 256 + (cp & 0xFF)];
  }
};

const ClassTable& classTable() {
  static const ClassTable table = [] {
    const std::uint8_t* blob = veltra_unicode_classes;
    const auto size = static_cast<std::size_t>(veltra_unicode_classes_end - veltra_unicode_classes);
    std::uint32_t header[4];
    if (size < sizeof header) throw std::runtime_error("tokenizer character classes: truncated");
    std::memcpy(header, blob, sizeof header);
    const std::size_t blockCount = header[2], distinct = header[3];
    if (std::memcmp(blob, "UCLS", 4) != 0 || header[1] != 1 || blockCount != 0x1100 ||
        size < 16 + blockCount * 2 + distinct * 256) {
      throw std::runtime_error("tokenizer character classes: unexpected format");
    }
    ClassTable t;
    t.index = reinterpret_cast<const std::uint16_t*>(blob + 16);
    t.blocks = blob + 16 + blockCount * 2;
    for (std::size_t b = 0; b < blockCount; ++b) {
      if (t.index[b] >= distinct)
        throw std::runtime_error("tokenizer character classes: bad index");
    }
    return t;
  }();
  return table;
}

// Splits valid UTF-8 into pieces. An invalid sequence sets `bad()`; the pieces found then are
// meaningless and the caller starts again on repaired text.
class Scanner {
 public:
  Scanner(std::string_view text)
      : p_(reinterpret_cast<const std::uint8_t*>(text.data())),
        n_(text.size()),
        classes_(classTable()),
        ascii_(classes_.blocks + std::size_t{classes_.index[0]} * 256) {}

  bool bad() const { return bad_; }

  // End of the piece that starts at `s` (s < size).
  std::size_t pieceEnd(std::size_t s) {
    unsigned len0;
    const std::uint8_t c0 = cls(s, len0);
    const std::size_t s1 = s + len0;
    const bool prefix = isPrefix(c0);

    if (prefix || (c0 & (kUpper | kLower))) {
      // First alternative: optional prefix, upper-ish letters, at least one lower-ish letter.
      if (prefix) {
        std::size_t e = lowerWordEnd(s1);
        if (e != kNone) return contraction(e);
      }
      if (c0 & (kUpper | kLower)) {
        std::size_t e = lowerWordEnd(s);
        if (e != kNone) return contraction(e);
      }
      // Second alternative: optional prefix, at least one upper-ish letter, lower-ish letters.
      if (prefix && s1 < n_) {
        unsigned l;
        if (cls(s1, l) & kUpper) return contraction(run(run(s1, kUpper), kLower));
      }
      if (c0 & kUpper) return contraction(run(run(s, kUpper), kLower));
    }

    if (c0 & kNumber) {  // \p{N}{1,3}
      std::size_t e = s1;
      for (int k = 1; k < 3 && e < n_; ++k) {
        unsigned l;
        if (!(cls(e, l) & kNumber)) break;
        e += l;
      }
      return e;
    }

    {  // " ?[^\s\p{L}\p{N}]+[\r\n/]*" (when the text starts with a space, the space is white
       // space and cannot start the run itself)
      std::size_t t = s;
      std::uint8_t ct = c0;
      if (p_[s] == ' ' && s1 < n_) {
        unsigned l;
        t = s1;
        ct = cls(s1, l);
      }
      if (isOther(ct)) {
        std::size_t e = t;
        while (e < n_) {
          unsigned l;
          if (!isOther(cls(e, l))) break;
          e += l;
        }
        while (e < n_ && (p_[e] == '\r' || p_[e] == '\n' || p_[e] == '/')) ++e;
        return e;
      }
    }

    // White space (the only class left): "\s*[\r\n]+", then "\s+(?!\S)", then "\s+".
    std::size_t i = s;
    std::size_t lastNewlineEnd = kNone;
    std::size_t lastStart = s;
    std::size_t chars = 0;
    while (i < n_) {
      unsigned l;
      const std::uint8_t c = cls(i, l);
      if (!(c & kSpace)) break;
      if (c & kNewline) lastNewlineEnd = i + l;
      lastStart = i;
      i += l;
      ++chars;
    }
    if (i == s) return s1;  // unreachable for valid text: every class is handled above
    if (lastNewlineEnd != kNone) return lastNewlineEnd;
    if (i == n_) return i;
    if (chars >= 2) return lastStart;
    return i;
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // Class of the code point at byte i and its length in bytes.
  std::uint8_t cls(std::size_t i, unsigned& len) {
    const std::uint8_t b = p_[i];
    if (b < 0x80) {
      len = 1;
      return ascii_[b];
    }
    const std::size_t left = n_ - i;
    if (b >= 0xC2 && b < 0xE0) {
      if (left >= 2 && (p_[i + 1] & 0xC0) == 0x80) {
        len = 2;
        return classes_.of(((b & 0x1F) << 6) | (p_[i + 1] & 0x3F));
      }
    } else if (b >= 0xE0 && b < 0xF0) {
      if (left >= 3 && (p_[i + 1] & 0xC0) == 0x80 && (p_[i + 2] & 0xC0) == 0x80 &&
          !(b == 0xE0 && p_[i + 1] < 0xA0) && !(b == 0xED && p_[i + 1] >= 0xA0)) {
        len = 3;
        return classes_.of(((b & 0x0F) << 12) | ((p_[i + 1] & 0x3F) << 6) | (p_[i + 2] & 0x3F));
      }
    } else if (b >= 0xF0 && b < 0xF5) {
      if (left >= 4 && (p_[i + 1] & 0xC0) == 0x80 && (p_[i + 2] & 0xC0) == 0x80 &&
          (p_[i + 3] & 0xC0) == 0x80 && !(b == 0xF0 && p_[i + 1] < 0x90) &&
          !(b == 0xF4 && p_[i + 1] >= 0x90)) {
        len = 4;
        return classes_.of(((b & 0x07) << 18) | ((p_[i + 1] & 0x3F) << 12) |
                           ((p_[i + 2] & 0x3F) << 6) | (p_[i + 3] & 0x3F));
      }
    }
    bad_ = true;
    len = 1;
    return 0;
  }

  // End of the run of code points having any bit of `mask`, from i.
  std::size_t run(std::size_t i, std::uint8_t mask) {
    while (i < n_) {
      unsigned l;
      if (!(cls(i, l) & mask)) break;
      i += l;
    }
    return i;
  }

  // "[upper]*[lower]+" from t with backtracking: the upper-ish run is taken greedily; when no
  // lower-ish letter follows it, the match ends after the last lower-ish letter inside the run.
  std::size_t lowerWordEnd(std::size_t t) {
    std::size_t i = t;
    std::size_t lastLowerEnd = kNone;
    while (i < n_) {
      unsigned l;
      const std::uint8_t c = cls(i, l);
      if (!(c & kUpper)) {
        if (c & kLower) return run(i + l, kLower);
        break;
      }
      if (c & kLower) lastLowerEnd = i + l;
      i += l;
    }
    return lastLowerEnd;
  }

  // "(?i:'s|'t|'re|'ve|'m|'ll|'d)?" at e; U+017F (long s) folds to s.
  std::size_t contraction(std::size_t e) const {
    if (e + 1 >= n_ || p_[e] != '\'') return e;
    const std::uint8_t a = p_[e + 1] | 0x20;
    const std::uint8_t b = e + 2 < n_ ? (p_[e + 2] | 0x20) : 0;
    const auto isLetter = [](std::uint8_t raw) {
      return (raw | 0x20) >= 'a' && (raw | 0x20) <= 'z';
    };
    if (!isLetter(p_[e + 1])) {
      if (p_[e + 1] == 0xC5 && e + 2 < n_ && p_[e + 2] == 0xBF) return e + 3;
      return e;
    }
    switch (a) {
      case 's':
      case 't':
      case 'm':
      case 'd':
        return e + 2;
      case 'r':
      case 'v':
        return (b == 'e' && isLetter(p_[e + 2])) ? e + 3 : e;
      case 'l':
        return (b == 'l' && isLetter(p_[e + 2])) ? e + 3 : e;
      default:
        return e;
    }
  }

  const std::uint8_t* p_;
  std::size_t n_;
  const ClassTable& classes_;
  const std::uint8_t* ascii_;
  bool bad_ = false;
};

// ---------------------------------------------------------------------------------------------
// Rank lookup: open addressing over the embedded token bytes.

constexpr std::uint32_t kNoRank = 0xFFFFFFFFu;

// A key of up to 8 bytes packed into 64 bits; for a given length it identifies the bytes.
inline std::uint64_t keyHead(const std::uint8_t* p, std::size_t len) {
  if (len >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  if (len >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + len - 4, 4);
    return a | (static_cast<std::uint64_t>(b) << 32);
  }
  return p[0] | (static_cast<std::uint64_t>(p[len / 2]) << 8) |
         (static_cast<std::uint64_t>(p[len - 1]) << 16);
}

inline std::uint64_t keyHash(const std::uint8_t* p, std::size_t len, std::uint64_t head) {
  std::uint64_t h = head ^ (len * 0x9E3779B97F4A7C15ull);
  if (len > 8) {
    std::uint64_t tail;
    std::memcpy(&tail, p + len - 8, 8);
    h ^= (tail << 23) | (tail >> 41);
    h *= 0xD6E8FEB86659FD93ull;
    h ^= h >> 32;
  }
  h *= 0xD6E8FEB86659FD93ull;
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  return h;
}

struct RankSlot {
  std::uint64_t head;
  std::uint32_t rank;
  std::uint32_t len;  // 0: empty
};

// Tokens by length class: one and two bytes in direct arrays, three and four bytes in a compact
// table of 8-byte slots, longer ones in a table that holds their first 8 bytes inline. Merging a
// piece looks up mostly short byte strings, so the hot part stays in the fast caches.
class RankTable {
 public:
  void build(const std::uint32_t* offsets, const std::uint8_t* bytes, std::uint32_t count) {
    offsets_ = offsets;
    bytes_ = bytes;
    count_ = count;
    byte_.fill(kNoRank);
    pair_.assign(0x10000, kNoRank);
    std::size_t shortCount = 0, longCount = 0;
    for (std::uint32_t r = 0; r < count; ++r) {
      const std::size_t len = offsets[r + 1] - offsets[r];
      if (len == 0) throw std::runtime_error("o200k_base table: empty token");
      if (len == 3 || len == 4) ++shortCount;
      if (len > 4) ++longCount;
    }
    shortBits_ = bitsFor(shortCount);
    shortSlots_.assign(std::size_t{1} << shortBits_, 0);
    longBits_ = bitsFor(longCount);
    longSlots_.assign(std::size_t{1} << longBits_, RankSlot{0, 0, 0});
    for (std::uint32_t r = 0; r < count; ++r) {
      const std::uint8_t* p = bytes + offsets[r];
      const std::size_t len = offsets[r + 1] - offsets[r];
      if (len == 1) {
        byte_[p[0]] = r;
      } else if (len == 2) {
        pair_[(p[0] << 8) | p[1]] = r;
      } else if (len <= 4) {
        const std::uint64_t key = shortKey(p, len);
        const std::size_t mask = shortSlots_.size() - 1;
        std::size_t i = shortIndex(key);
        while (shortSlots_[i] != 0) i = (i + 1) & mask;
        shortSlots_[i] = key | (static_cast<std::uint64_t>(r) << 40);
      } else {
        const std::uint64_t head = keyHead(p, len);
        const std::size_t mask = longSlots_.size() - 1;
        std::size_t i = keyHash(p, len, head) >> (64 - longBits_);
        while (longSlots_[i].len != 0) i = (i + 1) & mask;
        longSlots_[i] = RankSlot{head, r, static_cast<std::uint32_t>(len)};
      }
    }
  }

  std::uint32_t find(const std::uint8_t* p, std::size_t len) const {
    if (len == 2) return pair_[(p[0] << 8) | p[1]];
    if (len == 1) return byte_[p[0]];
    if (len <= 4) {
      const std::uint64_t key = shortKey(p, len);
      const std::size_t mask = shortSlots_.size() - 1;
      for (std::size_t i = shortIndex(key);; i = (i + 1) & mask) {
        const std::uint64_t s = shortSlots_[i];
        if (s == 0) return kNoRank;
        if ((s & 0xFFFFFFFFFFull) == key) return static_cast<std::uint32_t>(s >> 40);
      }
    }
    const std::uint64_t head = keyHead(p, len);
    const std::size_t mask = longSlots_.size() - 1;
    for (std::size_t i = keyHash(p, len, head) >> (64 - longBits_);; i = (i + 1) & mask) {
      const RankSlot& s = longSlots_[i];
      if (s.len == 0) return kNoRank;
      if (s.len == len && s.head == head &&
          (len <= 8 || std::memcmp(bytes_ + offsets_[s.rank] + 8, p + 8, len - 8) == 0)) {
        return s.rank;
      }
    }
  }

  std::uint32_t count() const { return count_; }
  std::string_view bytesOf(std::uint32_t rank) const {
    return {reinterpret_cast<const char*>(bytes_ + offsets_[rank]),
            offsets_[rank + 1] - offsets_[rank]};
  }

 private:
  // At most about two thirds full (linear probing stays short; a smaller table builds faster).
  static unsigned bitsFor(std::size_t n) {
    unsigned bits = 4;
    while ((std::size_t{1} << bits) * 2 < n * 3 + 2) ++bits;
    return bits;
  }
  // Bytes in the low 32 bits, the length in bits 32..39 (never 0 for a key).
  static std::uint64_t shortKey(const std::uint8_t* p, std::size_t len) {
    std::uint32_t v = 0;
    std::memcpy(&v, p, len);
    return v | (static_cast<std::uint64_t>(len) << 32);
  }
  std::size_t shortIndex(std::uint64_t key) const {
    return (key * 0x9E3779B97F4A7C15ull) >> (64 - shortBits_);
  }

  std::array<std::uint32_t, 256> byte_{};
  std::vector<std::uint32_t> pair_;
  std::vector<std::uint64_t> shortSlots_;  // key | rank << 40; 0: empty
  unsigned shortBits_ = 4;
  std::vector<RankSlot> longSlots_;
  unsigned longBits_ = 4;
  const std::uint32_t* offsets_ = nullptr;
  const std::uint8_t* bytes_ = nullptr;
  std::uint32_t count_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Per-thread cache of multi-token pieces (words repeat; merging them again is the costly part).

class PieceCache {
 public:
  static constexpr std::size_t kMaxPiece = 64;

  // Token count of the piece, or 0 when not cached.
  unsigned find(const std::uint8_t* p, std::size_t len, std::uint64_t hash) const {
    if (slots_.empty()) return 0;
    std::size_t i = hash >> kShift;
    for (;;) {
      const Entry& e = slots_[i];
      if (e.count == 0) return 0;
      if (e.hash == hash && e.len == len && std::memcmp(arena_.data() + e.offset, p, len) == 0) {
        return e.count;
      }
      i = (i + 1) & kMask;
    }
  }

  void insert(const std::uint8_t* p, std::size_t len, std::uint64_t hash, unsigned count) {
    if (slots_.empty()) slots_.assign(kMask + 1, Entry{});
    if (used_ >= (kMask + 1) / 2) {  // keep probing short: start over when half full
      std::fill(slots_.begin(), slots_.end(), Entry{});
      arena_.clear();
      used_ = 0;
    }
    std::size_t i = hash >> kShift;
    while (slots_[i].count != 0) i = (i + 1) & kMask;
    slots_[i] = Entry{hash, static_cast<std::uint32_t>(arena_.size()),
                      static_cast<std::uint16_t>(len), static_cast<std::uint16_t>(count)};
    arena_.append(reinterpret_cast<const char*>(p), len);
    ++used_;
  }

 private:
  static constexpr unsigned kBits = 16;
  static constexpr unsigned kShift = 64 - kBits;
  static constexpr std::size_t kMask = (std::size_t{1} << kBits) - 1;
  struct Entry {
    std::uint64_t hash = 0;
    std::uint32_t offset = 0;
    std::uint16_t len = 0;
    std::uint16_t count = 0;  // 0: empty
  };
  std::vector<Entry> slots_;
  std::string arena_;
  std::size_t used_ = 0;
};

PieceCache& pieceCache() {
  thread_local PieceCache cache;
  return cache;
}

// Scratch space of the merge, reused per thread.
struct MergeScratch {
  std::vector<std::uint32_t> pairRank, tokenRank, next, prev;
  std::vector<std::uint64_t> heap;
};
MergeScratch& mergeScratch() {
  thread_local MergeScratch s;
  return s;
}

constexpr std::size_t kSmallPiece = 24;

}  // namespace

// ---------------------------------------------------------------------------------------------

struct Tokenizer::Impl {
  RankTable table;

  std::uint32_t pairRank(const std::uint8_t* p, std::uint32_t from, std::uint32_t to) const {
    return table.find(p + from, to - from);
  }

  // Merges the bytes of one piece (n >= 2) by rank, leftmost lowest rank first. Returns the
  // number of tokens; when `out` is given, appends their ids.
  std::size_t merge(const std::uint8_t* p, std::size_t n, std::vector<std::uint32_t>* out) const {
    return n <= kSmallPiece ? mergeSmall(p, n, out) : mergeLarge(p, n, out);
  }

  // Quadratic in the worst case, fastest for the short pieces that make up ordinary text.
  std::size_t mergeSmall(const std::uint8_t* p, std::size_t n,
                         std::vector<std::uint32_t>* out) const {
    std::uint32_t start[kSmallPiece + 1];
    std::uint32_t rank[kSmallPiece + 1];   // rank of part i merged with part i + 1
    std::uint32_t token[kSmallPiece + 1];  // rank of part i itself
    std::size_t parts = n;                 // parts are [start[i], start[i + 1])
    for (std::size_t i = 0; i < n; ++i) {
      start[i] = static_cast<std::uint32_t>(i);
      token[i] = out ? table.find(p + i, 1) : 0;
    }
    start[n] = static_cast<std::uint32_t>(n);
    for (std::size_t i = 0; i + 1 < n; ++i) rank[i] = pairRank(p, start[i], start[i + 2]);
    rank[n - 1] = kNoRank;
    for (;;) {
      std::uint32_t best = kNoRank;
      std::size_t at = 0;
      for (std::size_t i = 0; i + 1 < parts; ++i) {
        if (rank[i] < best) {
          best = rank[i];
          at = i;
        }
      }
      if (best == kNoRank) break;
      token[at] = best;
      // Remove part at + 1.
      for (std::size_t j = at + 1; j + 1 < parts; ++j) {
        start[j] = start[j + 1];
        rank[j] = rank[j + 1];
        token[j] = token[j + 1];
      }
      --parts;
      start[parts] = static_cast<std::uint32_t>(n);
      rank[at] = at + 1 < parts ? pairRank(p, start[at], start[at + 2]) : kNoRank;
      if (at > 0) rank[at - 1] = pairRank(p, start[at - 1], start[at + 1]);
    }
    if (out) out->insert(out->end(), token, token + parts);
    return parts;
  }

  // n log n with a heap of (rank, position) and a linked list of parts; the same merge order
  // (lowest rank first, leftmost among equal ranks).
  std::size_t mergeLarge(const std::uint8_t* p, std::size_t n,
                         std::vector<std::uint32_t>* out) const {
    MergeScratch& s = mergeScratch();
    s.next.resize(n + 1);
    s.prev.resize(n + 1);
    s.pairRank.resize(n + 1);
    if (out) s.tokenRank.resize(n + 1);
    s.heap.clear();
    const auto n32 = static_cast<std::uint32_t>(n);
    std::uint32_t* next = s.next.data();
    std::uint32_t* prev = s.prev.data();
    std::uint32_t* pairRank = s.pairRank.data();
    for (std::uint32_t i = 0; i < n32; ++i) {
      next[i] = i + 1;
      prev[i] = i - 1;  // wraps for part 0, which never looks left
      if (out) s.tokenRank[i] = table.find(p + i, 1);
    }
    next[n32] = n32;
    for (std::uint32_t i = 0; i + 1 < n32; ++i) {
      pairRank[i] = table.find(p + i, 2);
      if (pairRank[i] != kNoRank)
        s.heap.push_back((static_cast<std::uint64_t>(pairRank[i]) << 32) | i);
    }
    pairRank[n32 - 1] = kNoRank;
    std::make_heap(s.heap.begin(), s.heap.end(), std::greater<>());
    const auto update = [&](std::uint32_t i) {
      const std::uint32_t j = next[i];
      const std::uint32_t r = j >= n32 ? kNoRank : table.find(p + i, next[j] - i);
      pairRank[i] = r;
      if (r != kNoRank) {
        s.heap.push_back((static_cast<std::uint64_t>(r) << 32) | i);
        std::push_heap(s.heap.begin(), s.heap.end(), std::greater<>());
      }
    };
    std::size_t parts = n;
    while (!s.heap.empty()) {
      std::pop_heap(s.heap.begin(), s.heap.end(), std::greater<>());
      const std::uint64_t top = s.heap.back();
      s.heap.pop_back();
      const auto r = static_cast<std::uint32_t>(top >> 32);
      const auto i = static_cast<std::uint32_t>(top);
      // Stale when the part changed since: a part's bytes decide its rank, so an unchanged rank
      // means an unchanged pair (merged-away parts hold kNoRank).
      if (pairRank[i] != r) continue;
      const std::uint32_t j = next[i];
      if (out) s.tokenRank[i] = r;
      next[i] = next[j];
      if (next[j] < n32) prev[next[j]] = i;
      pairRank[j] = kNoRank;
      --parts;
      update(i);
      if (i > 0) update(prev[i]);
    }
    if (out) {
      for (std::uint32_t i = 0; i < n32; i = next[i]) out->push_back(s.tokenRank[i]);
    }
    return parts;
  }

  std::size_t countPiece(const std::uint8_t* p, std::size_t n) const {
    if (n == 1) return 1;
    if (table.find(p, n) != kNoRank) return 1;
    if (n > PieceCache::kMaxPiece) return merge(p, n, nullptr);
    PieceCache& cache = pieceCache();
    const std::uint64_t hash = keyHash(p, n, keyHead(p, n));
    if (unsigned c = cache.find(p, n, hash)) return c;
    const std::size_t c = merge(p, n, nullptr);
    cache.insert(p, n, hash, static_cast<unsigned>(c));
    return c;
  }

  void encodePiece(const std::uint8_t* p, std::size_t n, std::vector<std::uint32_t>& out) const {
    const std::uint32_t whole = table.find(p, n);
    if (whole != kNoRank) {
      out.push_back(whole);
      return;
    }
    merge(p, n, &out);
  }

  // False when the text is not valid UTF-8 (the result is then meaningless).
  bool countValid(std::string_view text, std::size_t& total) const {
    Scanner sc(text);
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    std::size_t c = 0;
    for (std::size_t s = 0; s < text.size();) {
      const std::size_t e = sc.pieceEnd(s);
      c += countPiece(p + s, e - s);
      s = e;
    }
    total = c;
    return !sc.bad();
  }

  bool encodeValid(std::string_view text, std::vector<std::uint32_t>& out) const {
    Scanner sc(text);
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    for (std::size_t s = 0; s < text.size();) {
      const std::size_t e = sc.pieceEnd(s);
      encodePiece(p + s, e - s, out);
      s = e;
    }
    return !sc.bad();
  }
};

Tokenizer::Tokenizer(Impl* impl) : impl_(impl) {}
Tokenizer::~Tokenizer() {
  delete impl_;
}

std::size_t Tokenizer::count(std::string_view text) const {
  std::size_t total = 0;
  if (impl_->countValid(text, total)) return total;
  const std::string repaired = base::repairUtf8(text);
  impl_->countValid(repaired, total);
  return total;
}

std::vector<std::uint32_t> Tokenizer::encode(std::string_view text) const {
  std::vector<std::uint32_t> ids;
  ids.reserve(text.size() / 4 + 1);
  if (impl_->encodeValid(text, ids)) return ids;
  ids.clear();
  const std::string repaired = base::repairUtf8(text);
  impl_->encodeValid(repaired, ids);
  return ids;
}

std::string Tokenizer::decode(const std::vector<std::uint32_t>& ids) const {
  std::string out;
  for (std::uint32_t id : ids) {
    if (id >= impl_->table.count())
      throw std::out_of_range("token id out of range: " + std::to_string(id));
    out += impl_->table.bytesOf(id);
  }
  return out;
}

std::size_t Tokenizer::vocabularySize() const {
  return impl_->table.count();
}

void Tokenizer::splitPieces(std::string_view text,
                            const std::function<void(std::string_view)>& fn) {
  std::string repaired;
  {
    Scanner probe(text);
    for (std::size_t s = 0; s < text.size();) s = probe.pieceEnd(s);
    if (probe.bad()) {
      repaired = base::repairUtf8(text);
      text = repaired;
    }
  }
  Scanner sc(text);
  for (std::size_t s = 0; s < text.size();) {
    const std::size_t e = sc.pieceEnd(s);
    fn(text.substr(s, e - s));
    s = e;
  }
}

// ---------------------------------------------------------------------------------------------

namespace {

std::atomic<const Tokenizer*> gTokenizer{nullptr};
std::atomic<bool> gLoadStarted{false};

Tokenizer::Impl* buildImpl() {
  const std::uint8_t* blob = veltra_o200k_ranks;
  const std::size_t size = static_cast<std::size_t>(veltra_o200k_ranks_end - veltra_o200k_ranks);
  std::uint32_t header[4];
  if (size < sizeof header) throw std::runtime_error("o200k_base table: truncated");
  std::memcpy(header, blob, sizeof header);
  const std::uint32_t count = header[2];
  const std::uint32_t byteTotal = header[3];
  if (std::memcmp(blob, "O2KR", 4) != 0 || header[1] != 1 ||
      size != 16 + (std::size_t{count} + 1) * 4 + byteTotal) {
    throw std::runtime_error("o200k_base table: unexpected format");
  }
  // The section is 16-byte aligned and the header 16 bytes long, so the offsets are aligned.
  const auto* offsets = reinterpret_cast<const std::uint32_t*>(blob + 16);
  const std::uint8_t* bytes = blob + 16 + (std::size_t{count} + 1) * 4;
  if (offsets[0] != 0 || offsets[count] != byteTotal)
    throw std::runtime_error("o200k_base table: bad offsets");
  for (std::uint32_t r = 0; r < count; ++r) {
    if (offsets[r + 1] < offsets[r]) throw std::runtime_error("o200k_base table: bad offsets");
  }
  auto impl = std::make_unique<Tokenizer::Impl>();
  impl->table.build(offsets, bytes, count);
  for (unsigned b = 0; b < 256; ++b) {
    const auto byte = static_cast<std::uint8_t>(b);
    if (impl->table.find(&byte, 1) == kNoRank)
      throw std::runtime_error("o200k_base table: missing byte token");
  }
  classTable();
  return impl.release();
}

}  // namespace

const Tokenizer& o200kTokenizer() {
  if (const Tokenizer* t = gTokenizer.load(std::memory_order_acquire)) return *t;
  static std::mutex m;
  std::lock_guard<std::mutex> lock(m);
  if (const Tokenizer* t = gTokenizer.load(std::memory_order_acquire)) return *t;
  auto* t = new Tokenizer(buildImpl());
  gTokenizer.store(t, std::memory_order_release);
  return *t;
}

bool tokenizerReady() {
  return gTokenizer.load(std::memory_order_acquire) != nullptr;
}

void preloadTokenizer() {
  if (tokenizerReady() || gLoadStarted.exchange(true)) return;
  asio::post(base::workerPool(), [] {
    try {
      o200kTokenizer();
    } catch (...) {
      // countTokens keeps estimating; o200kTokenizer() reports the fault to direct callers.
    }
  });
}

std::int64_t wordEstimateTokens(std::string_view text) {
  // Words as JavaScript's split(/\s+/) sees them; every JavaScript white space is in the BMP.
  std::int64_t words = 0;
  bool inWord = false;
  for (char16_t u : base::toUtf16(text)) {
    const bool space = base::isJsWhitespace(u);
    if (!space && !inWord) ++words;
    inWord = !space;
  }
  return static_cast<std::int64_t>(std::ceil(static_cast<double>(words) * 1.3));
}

namespace {

// Counts of long texts by content: the engine measures the same messages on every request.
class CountCache {
 public:
  static constexpr std::size_t kMinBytes = 24;
  static constexpr std::size_t kMaxEntries = 16384;

  bool find(std::string_view text, std::int64_t& count) const {
    auto it = map_.find(key(text));
    if (it == map_.end() || it->second.size != text.size()) return false;
    count = it->second.count;
    return true;
  }
  void insert(std::string_view text, std::int64_t count) {
    if (map_.size() >= kMaxEntries) map_.clear();
    map_[key(text)] = Entry{text.size(), count};
  }

 private:
  struct Entry {
    std::size_t size;
    std::int64_t count;
  };
  static std::size_t key(std::string_view text) { return std::hash<std::string_view>{}(text); }
  std::unordered_map<std::size_t, Entry> map_;
};

CountCache& countCache() {
  thread_local CountCache cache;
  return cache;
}

}  // namespace

std::int64_t countTokens(std::string_view text) {
  if (text.empty()) return 0;
  const Tokenizer* t = gTokenizer.load(std::memory_order_acquire);
  if (!t) {
    preloadTokenizer();
    return wordEstimateTokens(text);
  }
  const bool cacheable = text.size() >= CountCache::kMinBytes;
  std::int64_t n = 0;
  if (cacheable && countCache().find(text, n)) return n;
  try {
    n = static_cast<std::int64_t>(t->count(text));
  } catch (const std::exception&) {
    return wordEstimateTokens(text);
  }
  if (cacheable) countCache().insert(text, n);
  return n;
}

std::int64_t estimateTokens(std::string_view text) {
  return countTokens(text);
}

std::string formatTokenCount(std::int64_t n) {
  if (n >= 1000000) return base::toFixed(static_cast<double>(n) / 1000000.0, 1) + "M";
  if (n >= 1000) return base::toFixed(static_cast<double>(n) / 1000.0, 1) + "K";
  return std::to_string(n);
}

}  // namespace veltra::engine
