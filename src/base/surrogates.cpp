#include "base/surrogates.h"

#include <cstdio>

#include "base/text.h"

namespace veltra::base {
namespace {

// Unit 0xD800 + n maps to kMarkerBase + n, so the 2048 surrogate units fill 0x10F800..0x10FFFF.
constexpr char32_t kMarkerBase = 0x10F800;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of "\uXXXX" at text[i] (i at the backslash), or -1.
int escapeAt(std::string_view text, std::size_t i) {
  // Needs six characters: backslash, 'u' and four hex digits.
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    int h = hexValue(text[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

std::string markerEscape(int unit) {
  const char32_t cp = kMarkerBase + static_cast<char32_t>(unit - 0xD800);
  const char32_t v = cp - 0x10000;
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u%04X\\u%04X", static_cast<unsigned>(0xD800 + (v >> 10)),
                static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
  return buf;
}

bool isHigh(int v) {
  return v >= 0xD800 && v <= 0xDBFF;
}
bool isLow(int v) {
  return v >= 0xDC00 && v <= 0xDFFF;
}

}  // namespace

std::optional<Json> parseJsonKeepingSurrogates(std::string_view text) {
  // Text that already parses is returned unchanged.
  if (auto v = jsonParse(text)) return v;
  std::string out;
  out.reserve(text.size() + 16);
  bool changed = false;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\') {
      out += text[i++];
      continue;
    }
    const int v = escapeAt(text, i);
    if (v < 0) {
      // Any other escape: copied whole, so "\\" never starts a new one.
      out.append(text.substr(i, std::min<std::size_t>(2, text.size() - i)));
      i += 2;
      continue;
    }
    if (isHigh(v)) {
      // A high escape directly followed by a low one is a real pair and is copied as its 12
      // characters.
      const int next = escapeAt(text, i + 6);
      if (isLow(next)) {
        out.append(text.substr(i, 12));
        i += 12;
        continue;
      }
    }
    if (isHigh(v) || isLow(v)) {
      out += markerEscape(v);
      changed = true;
    } else {
      out.append(text.substr(i, 6));
    }
    i += 6;
  }
  // No lone surrogate was found, so the rewrite cannot help text that already failed to parse.
  if (!changed) return std::nullopt;
  return jsonParse(out);
}

std::string SurrogateJoiner::push(std::string_view text) {
  // Markers are 4-byte sequences F4 8F A0 80 .. F4 8F BF BF.
  if (pendingHigh_ == 0 && text.find("\xF4\x8F") == std::string_view::npos)
    return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto step = decodeUtf8Step(text, i);
    const char32_t cp = step.cp;
    const bool marker = step.valid && cp >= kMarkerBase && cp <= 0x10FFFF;
    const int unit = marker ? static_cast<int>(0xD800 + (cp - kMarkerBase)) : -1;
    // A pending high unit without a low marker next becomes U+FFFD, and the current code point is
    // then handled normally.
    if (pendingHigh_ != 0) {
      if (marker && isLow(unit)) {
        // For pending 0xD83D and low 0xDE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        appendUtf8(out, 0x10000 + ((static_cast<char32_t>(pendingHigh_) - 0xD800) << 10) +
                            (static_cast<char32_t>(unit) - 0xDC00));
        pendingHigh_ = 0;
        i += step.length;
        continue;
      }
      appendUtf8(out, 0xFFFD);
      pendingHigh_ = 0;
    }
    if (marker) {
      if (isHigh(unit))
        pendingHigh_ = static_cast<char16_t>(unit);
      else
        appendUtf8(out, 0xFFFD);
    } else {
      out.append(text.substr(i, step.length));
    }
    i += step.length;
  }
  return out;
}

std::string SurrogateJoiner::flush() {
  // A high unit still pending at the end becomes U+FFFD; otherwise nothing is emitted.
  if (pendingHigh_ == 0) return "";
  pendingHigh_ = 0;
  std::string s;
  appendUtf8(s, 0xFFFD);
  return s;
}

}  // namespace veltra::base
