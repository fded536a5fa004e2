/*
 * Implements JavaScript-style string handling over UTF-8. Every length, cut and position is
 * measured in UTF-16 units by walking the text with decodeUtf8Step, which also decides how invalid
 * bytes are counted and replaced. offsetOfUnit turns unit counts into byte offsets for the slice,
 * prefix and suffix helpers, and the trim helpers walk code points with isJsWhitespace. Non-ASCII
 * case mapping goes through UTF-16 and ICU. Utf8StreamDecoder holds the only state: an incomplete
 * trailing sequence, carried between decode calls until finish.
 */
#include "base/text.h"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <stdexcept>

namespace veltra::base {

namespace {

// A code point at or above U+10000 takes a surrogate pair in UTF-16. Invalid bytes decode to
// U+FFFD, so they count as one unit.
std::size_t unitsOf(char32_t cp) {
  return cp >= 0x10000 ? 2 : 1;
}

bool isAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Byte offset of UTF-16 unit `units`. A position inside a surrogate pair resolves to before the
// pair (`roundUp` false) or after it (`roundUp` true), so that the pair is kept out of a cut.
std::size_t offsetOfUnit(std::string_view s, std::size_t units, bool roundUp) {
  std::size_t acc = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (acc >= units) return i;
    Utf8Step step = decodeUtf8Step(s, i);
    std::size_t w = unitsOf(step.cp);
    // A code point that would pass the target is a pair straddling it. With "a", a four-byte
    // character, then "b", and units 2: after 'a' acc is 1 and the next step would reach 3, so the
    // result is byte 1, or byte 5 when rounding up.
    if (acc + w > units) return roundUp ? i + step.length : i;
    acc += w;
    i += step.length;
  }
  return s.size();
}

template <class Pred>
std::size_t trimStartOffset(std::string_view s, Pred isSpace) {
  std::size_t i = 0;
  while (i < s.size()) {
    Utf8Step step = decodeUtf8Step(s, i);
    // Invalid bytes stop the scan, so they are kept as content.
    if (!step.valid || !isSpace(step.cp)) break;
    i += step.length;
  }
  return i;
}

// End offset after dropping trailing white space. Scans forward so invalid bytes are judged the
// same way as by the forward decoder.
template <class Pred>
std::size_t trimEndOffset(std::string_view s, std::size_t from, Pred isSpace) {
  std::size_t end = from;
  std::size_t i = from;
  while (i < s.size()) {
    Utf8Step step = decodeUtf8Step(s, i);
    i += step.length;
    // end only moves past content, so trailing white space stays beyond it. Invalid bytes count as
    // content.
    if (!step.valid || !isSpace(step.cp)) end = i;
  }
  return end;
}

using IcuCaseFn = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

std::string icuCase(std::string_view s, IcuCaseFn fn) {
  std::u16string src = toUtf16(s);
  // Casing can lengthen text, so the first try allows 16 extra units. ICU reports the needed
  // length when that is not enough, and the retry below uses it.
  std::u16string dst(src.size() + 16, u'\0');
  UErrorCode err = U_ZERO_ERROR;
  int32_t n =
      fn(reinterpret_cast<UChar*>(dst.data()), static_cast<int32_t>(dst.size()),
         reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()), "", &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    dst.assign(static_cast<std::size_t>(n), u'\0');
    err = U_ZERO_ERROR;
    n = fn(reinterpret_cast<UChar*>(dst.data()), static_cast<int32_t>(dst.size()),
           reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()), "", &err);
  }
  if (U_FAILURE(err)) return repairUtf8(s);  // ICU only fails on resource exhaustion
  dst.resize(static_cast<std::size_t>(n));
  return fromUtf16(dst);
}

}  // namespace

Utf8Step decodeUtf8Step(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  // Callers must pass i < s.size(), because p[i] is read without a check.
  unsigned char b0 = p[i];
  if (b0 < 0x80) return {b0, 1, true, false};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // Lead E0 needs a second byte from A0 upward, which shuts out overlong three-byte forms.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    // Lead F0 needs a second byte from 90 upward to shut out overlong forms. F4 allows at most 8F,
    // so no code point passes U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Bytes 80..C1 and F5..FF cannot start a sequence, and each is replaced on its own.
    return {0xFFFD, 1, false, false};
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    // Running out of input after k bytes marks the step truncated and covers all k bytes.
    // "\xE2\x82" at the end is therefore one replacement of length 2.
    if (i + k >= n) return {0xFFFD, k, false, true};
    unsigned char b = p[i + k];
    // A byte outside the allowed range is not consumed. Only the k bytes before it are replaced,
    // and it is decoded again as the start of the next step.
    if (b < lo || b > hi) return {0xFFFD, k, false, false};
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true, false};
}

std::size_t utf16Length(std::string_view s) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++n;
      ++i;
      continue;
    }
    Utf8Step step = decodeUtf8Step(s, i);
    n += unitsOf(step.cp);
    i += step.length;
  }
  return n;
}

std::size_t byteOffsetOfUnit(std::string_view s, std::size_t units) {
  return offsetOfUnit(s, units, false);
}

std::size_t unitIndexOfByte(std::string_view s, std::size_t byteOffset) {
  std::size_t n = 0;
  std::size_t i = 0;
  // An offset inside a sequence still counts that whole code point, because steps are never split.
  while (i < s.size() && i < byteOffset) {
    Utf8Step step = decodeUtf8Step(s, i);
    n += unitsOf(step.cp);
    i += step.length;
  }
  return n;
}

std::string utf16Slice(std::string_view s, std::size_t start, std::size_t end) {
  if (end <= start) return {};
  // The start rounds up and the end rounds down, so a pair cut at either edge is left out rather
  // than half kept. Slice 1..3 of the test's "a", pair, "b" text keeps exactly the pair.
  std::size_t b = offsetOfUnit(s, start, true);
  std::size_t e = end == kNpos ? s.size() : offsetOfUnit(s, end, false);
  if (e <= b) return {};
  return std::string(s.substr(b, e - b));
}

std::string utf16Prefix(std::string_view s, std::size_t maxUnits) {
  return std::string(s.substr(0, offsetOfUnit(s, maxUnits, false)));
}

std::string utf16Suffix(std::string_view s, std::size_t units) {
  if (units == 0) return {};
  std::size_t len = utf16Length(s);
  if (units >= len) return std::string(s);
  return utf16Slice(s, len - units);
}

bool isJsWhitespace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      // U+2000 through U+200A are the remaining space separators.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string jsTrim(std::string_view s) {
  std::size_t b = trimStartOffset(s, isJsWhitespace);
  // The end scan starts at b, so leading white space is never revisited.
  std::size_t e = trimEndOffset(s, b, isJsWhitespace);
  return std::string(s.substr(b, e - b));
}

std::string jsTrimStart(std::string_view s) {
  return std::string(s.substr(trimStartOffset(s, isJsWhitespace)));
}

std::string jsTrimEnd(std::string_view s) {
  return std::string(s.substr(0, trimEndOffset(s, 0, isJsWhitespace)));
}

bool isBlank(std::string_view s) {
  return trimStartOffset(s, isJsWhitespace) == s.size();
}

std::string jsToLowerCase(std::string_view s) {
  // Text with no byte at or above 0x80 is cased byte by byte, with no ICU call.
  if (isAscii(s)) return asciiLower(s);
  return icuCase(s, &u_strToLower);
}

std::string jsToUpperCase(std::string_view s) {
  if (isAscii(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  return icuCase(s, &u_strToUpper);
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Utf8Step step = decodeUtf8Step(s, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

std::string repairUtf8(std::string_view s) {
  if (isValidUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    Utf8Step step = decodeUtf8Step(s, i);
    if (step.valid) {
      out.append(s.substr(i, step.length));
    } else {
      appendUtf8(out, 0xFFFD);
    }
    i += step.length;
  }
  return out;
}

void Utf8StreamDecoder::decode(std::string_view bytes, std::string& out) {
  std::string joined;
  std::string_view data = bytes;
  if (!pending_.empty()) {
    // A held-back sequence is joined with the new bytes, so a code point split across feeds
    // decodes as one step.
    joined = pending_;
    joined.append(bytes);
    data = joined;
    pending_.clear();
  }
  std::size_t i = 0;
  while (i < data.size()) {
    Utf8Step step = decodeUtf8Step(data, i);
    if (step.truncated) {  // an incomplete sequence at the end: wait for the rest
      // Only the final step can be truncated, so everything from i on is the held-back tail. If a
      // later feed proves it invalid, it is replaced then.
      pending_.assign(data.substr(i));
      return;
    }
    if (step.valid) {
      out.append(data.substr(i, step.length));
    } else {
      appendUtf8(out, 0xFFFD);
    }
    i += step.length;
  }
}

void Utf8StreamDecoder::finish(std::string& out) {
  // A tail still held at the end becomes one replacement, however many bytes it has.
  if (!pending_.empty()) appendUtf8(out, 0xFFFD);
  pending_.clear();
}

std::u16string toUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    Utf8Step step = decodeUtf8Step(s, i);
    // Invalid steps carry U+FFFD, so each becomes one unit.
    char32_t cp = step.cp;
    // Example: U+1F600 minus 0x10000 is 0xF600. Its top ten bits, 0x3D, give 0xD83D, and its low
    // ten bits, 0x200, give 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += step.length;
  }
  return out;
}

std::string fromUtf16(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A high surrogate combines only when a low one follows. 0xD83D then 0xDE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600.
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    appendUtf8(out, c);
  }
  return out;
}

void appendUtf8(std::string& out, char32_t cp) {
  // Values above U+10FFFF and surrogate values have no UTF-8 form here, so they become U+FFFD.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix);
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix);
}

bool contains(std::string_view s, std::string_view needle) {
  return s.find(needle) != std::string_view::npos;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty pattern would match at every position, so the text is returned unchanged.
  if (from.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    // Searching resumes after the match, so matches never overlap: "aaa" with "aa" replaced by "b"
    // gives "ba".
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace veltra::base
