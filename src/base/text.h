// Text helpers with JavaScript string semantics over UTF-8 storage.
//
// "Characters" in lengths, limits, cuts and positions are UTF-16 code units, as in JavaScript.
// Cuts never split a code point: a cut that would fall inside a surrogate pair keeps the whole
// pair out. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace veltra::base {

inline constexpr std::size_t kNpos = static_cast<std::size_t>(-1);

// Length in UTF-16 code units (what JavaScript's `length` gives). Invalid bytes count as U+FFFD.
std::size_t utf16Length(std::string_view s);
// Byte offset of UTF-16 unit index `units` (clamped to the end; inside a pair: before the pair).
std::size_t byteOffsetOfUnit(std::string_view s, std::size_t units);
// UTF-16 unit index of a byte offset (offset must be at a code point boundary).
std::size_t unitIndexOfByte(std::string_view s, std::size_t byteOffset);
// JS `slice(start, end)` with non-negative indices (clamped); never splits a code point.
std::string utf16Slice(std::string_view s, std::size_t start, std::size_t end = kNpos);
// The first `maxUnits` units (JS `slice(0, maxUnits)`).
std::string utf16Prefix(std::string_view s, std::size_t maxUnits);
// The last `units` units (JS `slice(-units)`, except that 0 units gives "", not the whole text).
std::string utf16Suffix(std::string_view s, std::size_t units);

// JavaScript's white space (String.prototype.trim): Unicode Zs, TAB, VT, FF, SP, NBSP, FEFF,
// LF, CR, U+2028, U+2029.
bool isJsWhitespace(char32_t c);
std::string jsTrim(std::string_view s);
std::string jsTrimStart(std::string_view s);
std::string jsTrimEnd(std::string_view s);
// True when the text is empty or only white space.
bool isBlank(std::string_view s);

// Unicode lower/upper-casing as JavaScript's toLowerCase/toUpperCase (ICU, root locale).
std::string jsToLowerCase(std::string_view s);
std::string jsToUpperCase(std::string_view s);
// ASCII-only lower-casing (fast path for ids and header names).
std::string asciiLower(std::string_view s);

bool isValidUtf8(std::string_view s);
// Replaces invalid UTF-8 sequences with U+FFFD (one per maximal invalid subpart, as TextDecoder
// does). A byte order mark is kept as U+FEFF.
std::string repairUtf8(std::string_view s);

// Incremental UTF-8 decoder (TextDecoder with stream: true): a code point split across feeds is
// joined; invalid sequences become U+FFFD. One instance per byte stream.
class Utf8StreamDecoder {
 public:
  // Appends the decoded text of `bytes` to `out`; holds back an incomplete trailing sequence.
  void decode(std::string_view bytes, std::string& out);
  // End of stream: a held-back incomplete sequence becomes U+FFFD.
  void finish(std::string& out);

 private:
  std::string pending_;
};

// One step of UTF-8 decoding at byte `i` (< s.size()), following the WHATWG decoder: a valid
// sequence gives its code point; an invalid one gives U+FFFD and the length of its maximal
// subpart (at least 1), so that every decoder here replaces exactly the bytes TextDecoder does.
struct Utf8Step {
  char32_t cp = 0;
  std::size_t length = 1;
  bool valid = true;
  bool truncated = false;  // invalid only because the input ended inside the sequence
};
Utf8Step decodeUtf8Step(std::string_view s, std::size_t i);

// Conversions.
std::u16string toUtf16(std::string_view s);
std::string fromUtf16(std::u16string_view s);  // lone surrogates become U+FFFD
void appendUtf8(std::string& out, char32_t cp);

bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view needle);
// Replaces every occurrence of `from` (non-empty) with `to`.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

}  // namespace veltra::base
