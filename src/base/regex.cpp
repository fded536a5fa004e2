// Compiles JavaScript-style patterns into PCRE2 code and runs them with JavaScript's match,
// replace and split rules. The width define must precede pcre2.h so that its names map to the
// 8-bit (UTF-8) library. The Regex constructor parses the flags and has Translator rewrite the
// pattern into PCRE2 syntax. It then compiles and JIT-compiles the result and records the capture
// count and named groups in an immutable Impl, which all copies share. Every search goes through
// Impl::run, which makes its own match data and uses a per-thread match context holding the
// limits. matchAll, replace, replaceAll and split build on run, and expandTemplate expands
// $-templates for each match.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "base/regex.h"

#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>

#include "base/text.h"

namespace veltra::base {

namespace {

// JavaScript's white space set (\s) as the body of a PCRE2 character class, and its complement
// over all code points (\S), usable inside another class.
constexpr const char* JS_SPACE_CLASS =
    "\\t\\n\\x{0b}\\f\\r\\x{20}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}"
    "\\x{205f}\\x{3000}\\x{feff}";
// The complement of JS_SPACE_CLASS is written as explicit ranges because \S inside a bracket such
// as [\S.] cannot use a nested negated class. The ranges stop just short of each space code point;
// for example \x{21}-\x{9f} runs from after the space to before U+00A0.
constexpr const char* JS_NON_SPACE_CLASS =
    "\\x{0}-\\x{8}\\x{e}-\\x{1f}\\x{21}-\\x{9f}\\x{a1}-\\x{167f}\\x{1681}-\\x{1fff}"
    "\\x{200b}-\\x{2027}\\x{202a}-\\x{202e}\\x{2030}-\\x{205e}\\x{2060}-\\x{2fff}"
    "\\x{3001}-\\x{fefe}\\x{ff00}-\\x{10ffff}";
// The characters that '.', and '^' and '$' with the m flag, treat as line ends; run splices them
// into negated classes.
constexpr const char* JS_LINE_TERMINATORS = "\\n\\r\\x{2028}\\x{2029}";

// Backtracking budget per match: a catastrophic pattern stops here and counts as no match.
constexpr uint32_t MATCH_LIMIT = 5'000'000;
constexpr uint32_t DEPTH_LIMIT = 250'000;

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Writes a code point as a PCRE2 hex escape, which reads the same inside and outside a class; for
// example 0xFFFD becomes \x{fffd}.
std::string hexCp(char32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x{%x}", static_cast<unsigned>(cp));
  return buf;
}

// Translates an ECMAScript pattern into PCRE2 syntax with the same meaning.
class Translator {
 public:
  // Holds only a view of the pattern, so the pattern text must outlive the Translator. run is
  // meant to be called once, because i_ and out_ are never reset.
  Translator(std::string_view src, bool multiline, bool dotAll)
      : src_(src), multiline_(multiline), dotAll_(dotAll) {}

  // Groups are counted before the walk so that a back reference written before its group, as in
  // \2(a)(b), is still recognised.
  std::string run() {
    countGroups();
    while (i_ < src_.size()) {
      char c = src_[i_];
      if (c == '\\') {
        escape(false);
      } else if (c == '[') {
        charClass();
      } else if (c == '.') {
        ++i_;
        if (dotAll_) {
          // With s, [\s\S] is the usual any-character class. Without it, '.' is a negated class of
          // JavaScript's line terminators, so it still takes a whole multi-byte code point in UTF
          // mode.
          out_ += "[\\s\\S]";
        } else {
          out_ += "[^";
          out_ += JS_LINE_TERMINATORS;
          out_ += "]";
        }
      } else if (c == '^') {
        ++i_;
        // With m, '^' becomes a lookbehind that fails only when the previous character is
        // something other than a line terminator. It therefore holds at the subject start and
        // after LF, CR, U+2028 or U+2029.
        if (multiline_) {
          out_ += "(?<![^";
          out_ += JS_LINE_TERMINATORS;
          out_ += "])";
        } else {
          out_ += "^";
        }
      } else if (c == '$') {
        ++i_;
        // Likewise '$' with m holds at the end or before any line terminator. Without m it becomes
        // \z, so it never matches before a final newline.
        if (multiline_) {
          out_ += "(?![^";
          out_ += JS_LINE_TERMINATORS;
          out_ += "])";
        } else {
          out_ += "\\z";
        }
      } else {
        copyCodePoint();
      }
    }
    return out_;
  }

 private:
  // Counts the capturing groups, which decides whether "\N" is a back reference.
  void countGroups() {
    // Escaped characters are skipped, and parentheses inside a class are ignored. An unescaped '('
    // counts unless it starts a '(?' construct; of those, only a named group '(?<name>' counts,
    // and the lookbehinds '(?<=' and '(?<!' are told apart by the character after '<'.
    bool inClass = false;
    for (std::size_t k = 0; k < src_.size(); ++k) {
      char c = src_[k];
      if (c == '\\') {
        ++k;
      } else if (inClass) {
        if (c == ']') inClass = false;
      } else if (c == '[') {
        inClass = true;
        if (k + 1 < src_.size() && src_[k + 1] == ']')
          ++k;
        else if (k + 2 < src_.size() && src_[k + 1] == '^' && src_[k + 2] == ']')
          k += 2;
      } else if (c == '(') {
        if (k + 1 < src_.size() && src_[k + 1] == '?') {
          if (k + 3 < src_.size() && src_[k + 2] == '<' && src_[k + 3] != '=' &&
              src_[k + 3] != '!') {
            ++groupCount_;
            hasNamedGroups_ = true;
          }
        } else {
          ++groupCount_;
        }
      }
    }
  }

  // Reads a legacy octal escape at i_ (the first digit, 0-7): up to three digits, value <= 0377.
  void legacyOctal(bool inClass) {
    // Digits are taken while the value stays at most 0377. So \400 stops after the 4 and the first
    // 0, giving 32, and leaves the last '0' to be copied as text.
    char32_t cp = 0;
    std::size_t k = i_;
    while (k < src_.size() && k < i_ + 3 && src_[k] >= '0' && src_[k] <= '7' &&
           cp * 8 + static_cast<char32_t>(src_[k] - '0') <= 0377) {
      cp = cp * 8 + static_cast<char32_t>(src_[k] - '0');
      ++k;
    }
    i_ = k;
    literal(cp, inClass);
  }

  void copyCodePoint() {
    // A valid UTF-8 sequence is copied as it is. An invalid one is written as U+FFFD and skipped
    // by the length that decodeUtf8Step reports.
    Utf8Step step = decodeUtf8Step(src_, i_);
    if (step.valid) {
      out_.append(src_.substr(i_, step.length));
    } else {
      out_ += hexCp(0xFFFD);
    }
    i_ += step.length;
  }

  // Reads a \u escape after the "\u" at i_; returns the code point or nullopt (then the escape
  // means a plain "u", as JavaScript does outside unicode mode). Joins an escaped surrogate pair.
  std::optional<char32_t> readUnicodeEscape() {
    std::size_t p = i_;
    if (p < src_.size() && src_[p] == '{') {
      std::size_t q = p + 1;
      char32_t cp = 0;
      // The loop stops once the value passes 0x10FFFF, so a long run of digits cannot overflow;
      // the check after the loop then rejects the escape.
      while (q < src_.size() && isHex(src_[q]) && cp <= 0x10FFFF) {
        cp = cp * 16 + static_cast<char32_t>(std::stoul(std::string(1, src_[q]), nullptr, 16));
        ++q;
      }
      if (q > p + 1 && q < src_.size() && src_[q] == '}' && cp <= 0x10FFFF) {
        i_ = q + 1;
        return cp;
      }
      return std::nullopt;
    }
    auto hex4 = [&](std::size_t at) -> std::optional<char32_t> {
      if (at + 4 > src_.size()) return std::nullopt;
      for (std::size_t k = 0; k < 4; ++k) {
        if (!isHex(src_[at + k])) return std::nullopt;
      }
      return static_cast<char32_t>(std::stoul(std::string(src_.substr(at, 4)), nullptr, 16));
    };
    auto first = hex4(p);
    if (!first) return std::nullopt;
    i_ = p + 4;
    if (*first >= 0xD800 && *first <= 0xDBFF && i_ + 6 <= src_.size() && src_[i_] == '\\' &&
        src_[i_ + 1] == 'u') {
      auto second = hex4(i_ + 2);
      if (second && *second >= 0xDC00 && *second <= 0xDFFF) {
        i_ += 6;
        return 0x10000 + ((*first - 0xD800) << 10) + (*second - 0xDC00);
      }
    }
    return first;
  }

  // Emits a literal code point. Lone surrogates cannot occur in UTF-8 text: outside a class one
  // never matches; inside a class it stands as U+FFFD so that a range keeps its shape.
  void literal(char32_t cp, bool inClass) {
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      out_ += inClass ? hexCp(0xFFFD) : "(?!)";
      return;
    }
    out_ += hexCp(cp);
  }

  // Handles the escape at i_ (a backslash).
  void escape(bool inClass) {
    ++i_;
    // A backslash at the very end of the pattern becomes an escaped backslash, which matches a
    // literal '\'.
    if (i_ >= src_.size()) {
      out_ += "\\\\";
      return;
    }
    char c = src_[i_];
    switch (c) {
      case 's':
        ++i_;
        if (inClass) {
          // Inside a class only the body is emitted, because the enclosing brackets are already
          // there.
          out_ += JS_SPACE_CLASS;
        } else {
          out_ += "[";
          out_ += JS_SPACE_CLASS;
          out_ += "]";
        }
        return;
      case 'S':
        ++i_;
        if (inClass) {
          // A negated class cannot nest inside another class, so the explicit complement ranges
          // are used there instead.
          out_ += JS_NON_SPACE_CLASS;
        } else {
          out_ += "[^";
          out_ += JS_SPACE_CLASS;
          out_ += "]";
        }
        return;
      case 'd':
      case 'D':
      case 'w':
      case 'W':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        // ASCII-only in PCRE2 without UCP, as in JavaScript.
        out_ += '\\';
        out_ += c;
        ++i_;
        return;
      case 'b':
      case 'B':
        ++i_;
        if (inClass) {
          // Inside a class JavaScript reads \b as backspace (U+0008) and \B as a plain 'B'.
          // Outside a class both stay word-boundary assertions.
          out_ += c == 'b' ? "\\x{8}" : "B";
        } else {
          out_ += '\\';
          out_ += c;
        }
        return;
      case 'v':
        ++i_;
        // PCRE2 reads \v as a class of vertical white space, so JavaScript's single vertical tab
        // is written out as U+000B.
        out_ += "\\x{b}";
        return;
      case '0':
        legacyOctal(inClass);  // "\0" is NUL; "\012" a legacy octal escape
        return;
      case 'x':
        // \x needs exactly two hex digits: \x41 gives 0x41 and moves i_ past "x41". Anything else
        // makes the escape mean a plain 'x'.
        if (i_ + 2 < src_.size() && isHex(src_[i_ + 1]) && isHex(src_[i_ + 2])) {
          char32_t cp =
              static_cast<char32_t>(std::stoul(std::string(src_.substr(i_ + 1, 2)), nullptr, 16));
          i_ += 3;
          literal(cp, inClass);
          return;
        }
        ++i_;
        out_ += 'x';
        return;
      case 'u': {
        ++i_;
        if (auto cp = readUnicodeEscape()) {
          literal(*cp, inClass);
        } else {
          out_ += 'u';
        }
        return;
      }
      case 'c':
        if (i_ + 1 < src_.size() && std::isalpha(static_cast<unsigned char>(src_[i_ + 1]))) {
          // The control letter maps to its value modulo 32, so \cJ gives 74 % 32 = 10 and \cj
          // gives 106 % 32 = 10, both a line feed.
          char32_t cp = static_cast<char32_t>(src_[i_ + 1]) % 32;
          i_ += 2;
          literal(cp, inClass);
          return;
        }
        // "\c" without a letter is a literal backslash followed by "c".
        out_ += "\\\\";
        return;
      case 'k':
        // "\k<name>" is a named back reference only in a pattern that names groups.
        if (!inClass && hasNamedGroups_ && i_ + 1 < src_.size() && src_[i_ + 1] == '<') {
          // The copied text runs from '<' through '>', so \k<name> reaches PCRE2 unchanged.
          // Without a '>', the escape falls through to a plain 'k'.
          std::size_t close = src_.find('>', i_);
          if (close != std::string_view::npos) {
            out_ += "\\k";
            out_.append(src_.substr(i_ + 1, close - i_));
            i_ = close + 1;
            return;
          }
        }
        ++i_;
        out_ += 'k';
        return;
      case 'p':
      case 'P':
        // Unicode property escapes (u flag): PCRE2 spells them the same way.
        if (i_ + 1 < src_.size() && src_[i_ + 1] == '{') {
          // The copy runs from the 'p' or 'P' through the closing brace, so \p{L} is emitted as
          // \p{L}.
          std::size_t close = src_.find('}', i_);
          if (close != std::string_view::npos) {
            out_ += '\\';
            out_.append(src_.substr(i_, close + 1 - i_));
            i_ = close + 1;
            return;
          }
        }
        ++i_;
        out_ += c;
        return;
      default:
        break;
    }
    if (c >= '1' && c <= '9') {
      // The whole digit run is read, capped at 100000 so the value cannot overflow. It is a back
      // reference only outside a class and only when its number is no greater than the group
      // count. With one group, \10 instead becomes octal 010, which is code point 8.
      std::size_t q = i_;
      std::size_t number = 0;
      while (q < src_.size() && src_[q] >= '0' && src_[q] <= '9') {
        number =
            std::min<std::size_t>(number * 10 + static_cast<std::size_t>(src_[q] - '0'), 100000);
        ++q;
      }
      if (!inClass && number <= groupCount_) {
        // The braces in \g{N} keep the number apart from any digits that follow it in the pattern.
        out_ += "\\g{" + std::to_string(number) + "}";
        i_ = q;
        return;
      }
      // Not a back reference: a legacy octal escape, or "\8"/"\9" meaning the digit itself.
      if (c <= '7') {
        legacyOctal(inClass);
      } else {
        ++i_;
        out_ += c;
      }
      return;
    }
    if (std::isalnum(static_cast<unsigned char>(c))) {
      // An identity escape of a letter JavaScript gives no meaning ("\a" is "a"); PCRE2 would.
      out_ += c;
      ++i_;
      return;
    }
    // A non-ASCII character after a backslash is copied as a whole code point, without the
    // backslash.
    if (static_cast<unsigned char>(c) >= 0x80) {
      copyCodePoint();  // "\é" is "é"
      return;
    }
    // Any remaining ASCII punctuation keeps its backslash, which means the character itself in
    // both syntaxes.
    out_ += '\\';
    out_ += c;
    ++i_;
  }

  // Translates a bracket expression that starts at '['. The negation marker is read first so that
  // [^] and [] can be handled specially before any bracket is emitted.
  void charClass() {
    ++i_;  // '['
    bool negated = false;
    if (i_ < src_.size() && src_[i_] == '^') {
      negated = true;
      ++i_;
    }
    if (i_ < src_.size() && src_[i_] == ']') {
      ++i_;
      out_ += negated ? "[\\s\\S]" : "(?!)";  // [^] is any character; [] matches nothing
      return;
    }
    out_ += negated ? "[^" : "[";
    bool closed = false;
    while (i_ < src_.size()) {
      char c = src_[i_];
      if (c == ']') {
        ++i_;
        closed = true;
        break;
      }
      if (c == '\\') {
        escape(true);
      } else if (c == '[') {
        out_ += "\\[";  // PCRE2 would read "[:" as a POSIX class
        ++i_;
      } else {
        // Other characters pass through as code points, so a range such as a-z reaches PCRE2
        // unchanged.
        copyCodePoint();
      }
    }
    // Reaching the end of the pattern without a ']' is a syntax error, and it is reported before
    // PCRE2 sees the pattern.
    if (!closed) throw RegexError("Invalid regular expression: missing /");
    out_ += "]";
  }

  // src_ is a view into the caller's pattern, i_ is the read position in it, and out_ collects the
  // PCRE2 text.
  std::string_view src_;
  bool multiline_;
  bool dotAll_;
  std::size_t i_ = 0;
  std::size_t groupCount_ = 0;
  bool hasNamedGroups_ = false;
  std::string out_;
};

// Lets a unique_ptr free the match data on every path out of run.
struct MatchDataDeleter {
  void operator()(pcre2_match_data* md) const { pcre2_match_data_free(md); }
};
using MatchDataPtr = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

// Per-thread match context with a JIT stack large enough for ordinary patterns; the limits make
// runaway backtracking end as "no match".
pcre2_match_context* threadMatchContext() {
  // Created on a thread's first match and freed when that thread ends. If the JIT stack cannot be
  // created, the context keeps PCRE2's default JIT stack.
  struct Ctx {
    pcre2_match_context* mc = nullptr;
    pcre2_jit_stack* js = nullptr;
    Ctx() {
      mc = pcre2_match_context_create(nullptr);
      pcre2_set_match_limit(mc, MATCH_LIMIT);
      pcre2_set_depth_limit(mc, DEPTH_LIMIT);
      // The JIT stack starts at 32 KiB and may grow to 4 MiB. A match that needs more fails with
      // an error, which run reports as a hit limit.
      js = pcre2_jit_stack_create(32 * 1024, 4 * 1024 * 1024, nullptr);
      if (js) pcre2_jit_stack_assign(mc, nullptr, js);
    }
    ~Ctx() {
      pcre2_match_context_free(mc);
      if (js) pcre2_jit_stack_free(js);
    }
  };
  // thread_local gives each thread its own context and JIT stack, so a shared Regex can be matched
  // on several threads at once without locking.
  thread_local Ctx ctx;
  return ctx.mc;
}

std::string pcreErrorText(int code) {
  PCRE2_UCHAR buf[256];
  // A negative result means the code is unknown or the message did not fit; a generic text is used
  // in that case.
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  return n < 0 ? "unknown error" : std::string(reinterpret_cast<char*>(buf), n);
}

std::size_t nextCodePointBoundary(std::string_view s, std::size_t pos) {
  // Past the end it returns pos + 1, which ends matchAll's loop after an empty match at the end of
  // the subject.
  if (pos >= s.size()) return pos + 1;
  return pos + decodeUtf8Step(s, pos).length;
}

}  // namespace

// The compiled state behind Regex. It is built once in the constructor and afterwards only read,
// through a shared pointer to const.
struct Regex::Impl {
  std::string source;
  std::string flags;
  bool global = false;
  pcre2_code* code = nullptr;
  uint32_t captureCount = 0;
  // Maps group names to their numbers. The transparent comparator lets groupIndex and
  // expandTemplate look up a string_view without building a string.
  std::map<std::string, std::size_t, std::less<>> names;

  ~Impl() {
    if (code) pcre2_code_free(code);
  }

  // Runs one match at or after `start`. Returns the match, or nullopt with limitHit set when the
  // budget ran out.
  std::optional<RegexMatch> run(std::string_view subject, std::size_t start, bool& limitHit,
                                bool wantGroups = true) const {
    limitHit = false;
    // A start past the end finds nothing rather than failing.
    if (start > subject.size()) return std::nullopt;
    // Start at a code point boundary.
    while (start < subject.size() && (static_cast<unsigned char>(subject[start]) & 0xC0) == 0x80)
      ++start;
    // Match data is created per call from the pattern, so concurrent calls share no mutable state
    // and the ovector has room for every group.
    MatchDataPtr md(pcre2_match_data_create_from_pattern(code, nullptr));
    // The whole subject is passed with a start offset rather than as a suffix, so lookbehinds and
    // \b still see the text before start.
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                         0, md.get(), threadMatchContext());
    if (rc < 0) {
      // Any error other than "no match" is reported through limitHit; this covers the match or
      // depth limit and an exhausted JIT stack. The caller sees no match either way.
      if (rc != PCRE2_ERROR_NOMATCH) limitHit = true;  // limits, JIT stack, heap
      return std::nullopt;
    }
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    RegexMatch m;
    m.position = ov[0];
    // \K could make the end precede the start; JavaScript has no \K, but stay safe.
    m.length = ov[1] >= ov[0] ? ov[1] - ov[0] : 0;
    // test passes wantGroups as false, so only group 0 is copied.
    std::size_t groupCount = wantGroups ? captureCount + 1 : 1;
    m.groups.resize(groupCount);
    m.groupPositions.resize(groupCount, kNpos);
    for (std::size_t g = 0; g < groupCount; ++g) {
      // rc is one more than the highest group that was set. For example, (a)|(b) matching "b"
      // gives rc 3, and group 1 stays nullopt with position kNpos.
      if (g < static_cast<std::size_t>(rc) && ov[2 * g] != PCRE2_UNSET) {
        std::size_t b = ov[2 * g];
        std::size_t e = ov[2 * g + 1] >= b ? ov[2 * g + 1] : b;
        m.groups[g] = std::string(subject.substr(b, e - b));
        m.groupPositions[g] = b;
      }
    }
    return m;
  }
};

// Everything is built in a local Impl and moved into impl_ only at the end. So a throw from a bad
// flag, from the translator or from pcre2_compile leaves no partly built Regex.
Regex::Regex(std::string_view pattern, std::string_view flags) {
  auto impl = std::make_shared<Impl>();
  impl->source = std::string(pattern);
  impl->flags = std::string(flags);
  bool ignoreCase = false, multiline = false, dotAll = false;
  // Flags may repeat without error. 'g' is stored, while i, m and s shape the translation or the
  // compile options.
  for (char f : flags) {
    switch (f) {
      case 'g':
        impl->global = true;
        break;
      case 'i':
        ignoreCase = true;
        break;
      case 'm':
        multiline = true;
        break;
      case 's':
        dotAll = true;
        break;
      // u and d are accepted but change nothing, because matching already works by code point.
      case 'u':
      case 'd':
        break;
      default:
        // Any other letter, including y and v, rejects the whole flag string.
        throw RegexError("Invalid regular expression flags '" + std::string(flags) + "'");
    }
  }
  std::string translated = Translator(pattern, multiline, dotAll).run();
  // PCRE2_MATCH_INVALID_UTF lets subjects with bad UTF-8 be searched instead of rejected.
  // PCRE2_MATCH_UNSET_BACKREF makes a reference to an unset group match the empty string, as in
  // JavaScript.
  uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_MATCH_UNSET_BACKREF |
                     PCRE2_DOLLAR_ENDONLY | PCRE2_ALLOW_EMPTY_CLASS;
  if (ignoreCase) options |= PCRE2_CASELESS;
  int err = 0;
  PCRE2_SIZE errOffset = 0;
  impl->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                             options, &err, &errOffset, nullptr);
  if (!impl->code) {
    throw RegexError("Invalid regular expression: /" + impl->source + "/: " + pcreErrorText(err));
  }
  pcre2_jit_compile(impl->code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter on failure
  pcre2_pattern_info(impl->code, PCRE2_INFO_CAPTURECOUNT, &impl->captureCount);
  uint32_t nameCount = 0, entrySize = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(impl->code, PCRE2_INFO_NAMECOUNT, &nameCount);
  pcre2_pattern_info(impl->code, PCRE2_INFO_NAMEENTRYSIZE, &entrySize);
  pcre2_pattern_info(impl->code, PCRE2_INFO_NAMETABLE, &table);
  // Each name table entry holds the group number in its first two bytes, high byte first, followed
  // by the NUL-terminated name. So the bytes 0x00 0x01 followed by "key" map key to group 1.
  for (uint32_t k = 0; k < nameCount; ++k) {
    PCRE2_SPTR e = table + k * entrySize;
    std::size_t index = (static_cast<std::size_t>(e[0]) << 8) | e[1];
    impl->names.emplace(std::string(reinterpret_cast<const char*>(e + 2)), index);
  }
  impl_ = std::move(impl);
}

Regex::~Regex() = default;
// Copies and moves share the same Impl, which is never modified after construction.
Regex::Regex(const Regex&) = default;
Regex& Regex::operator=(const Regex&) = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

const std::string& Regex::source() const {
  return impl_->source;
}
const std::string& Regex::flags() const {
  return impl_->flags;
}
bool Regex::global() const {
  return impl_->global;
}

std::optional<std::size_t> Regex::groupIndex(std::string_view name) const {
  auto it = impl_->names.find(name);
  if (it == impl_->names.end()) return std::nullopt;
  return it->second;
}

// Skips copying the capture groups; a limit hit counts as false.
bool Regex::test(std::string_view subject) const {
  bool limit = false;
  return impl_->run(subject, 0, limit, false).has_value();
}

// The limit flag is dropped here; tryExec is the call that reports it.
std::optional<RegexMatch> Regex::exec(std::string_view subject, std::size_t start) const {
  bool limit = false;
  return impl_->run(subject, start, limit);
}

RegexExecResult Regex::tryExec(std::string_view subject, std::size_t start) const {
  RegexExecResult r;
  r.match = impl_->run(subject, start, r.limitHit);
  return r;
}

// Each search starts where the last match ended, and after an empty match it moves one code point
// on so the loop cannot repeat. With x* on "ab", the empty matches are at 0, 1 and 2, and the
// third sets pos to 3. A limit hit ends the list as if nothing more matched.
std::vector<RegexMatch> Regex::matchAll(std::string_view subject) const {
  std::vector<RegexMatch> out;
  std::size_t pos = 0;
  bool limit = false;
  while (pos <= subject.size()) {
    auto m = impl_->run(subject, pos, limit);
    if (!m) break;
    std::size_t end = m->position + m->length;
    pos = m->length == 0 ? nextCodePointBoundary(subject, end) : end;
    out.push_back(std::move(*m));
  }
  return out;
}

namespace {

// Expands a JavaScript replacement template for one match.
void expandTemplate(std::string& out, std::string_view tpl, const RegexMatch& m,
                    std::string_view subject, std::size_t captureCount,
                    const std::map<std::string, std::size_t, std::less<>>& names) {
  // Walks the template once, copying ordinary characters and a trailing '$' as they are, and moves
  // i past each token it recognises.
  for (std::size_t i = 0; i < tpl.size(); ++i) {
    char c = tpl[i];
    if (c != '$' || i + 1 >= tpl.size()) {
      out += c;
      continue;
    }
    char n = tpl[i + 1];
    if (n == '$') {
      out += '$';
      ++i;
    } else if (n == '&') {
      out += m.str();
      ++i;
    } else if (n == '`') {
      out.append(subject.substr(0, m.position));
      ++i;
    } else if (n == '\'') {
      out.append(subject.substr(std::min(subject.size(), m.position + m.length)));
      ++i;
    } else if (n >= '0' && n <= '9') {
      std::size_t one = static_cast<std::size_t>(n - '0');
      // Two digits win when they name an existing group; otherwise one digit is tried. With three
      // groups, $12 gives group 1 followed by the text "2". $0, and numbers beyond the count, stay
      // literal.
      if (i + 2 < tpl.size() && tpl[i + 2] >= '0' && tpl[i + 2] <= '9') {
        std::size_t two = one * 10 + static_cast<std::size_t>(tpl[i + 2] - '0');
        if (two >= 1 && two <= captureCount) {
          out += m.group(two);
          i += 2;
          continue;
        }
      }
      if (one >= 1 && one <= captureCount) {
        out += m.group(one);
        ++i;
      } else {
        out += '$';
      }
    } else if (n == '<' && !names.empty()) {
      // $<name> is read only when the pattern has named groups. An unknown name expands to
      // nothing, and a missing '>' leaves the '$' and '<' as text.
      std::size_t close = tpl.find('>', i + 2);
      if (close == std::string_view::npos) {
        out += '$';
        continue;
      }
      auto it = names.find(tpl.substr(i + 2, close - i - 2));
      if (it != names.end()) out += m.group(it->second);
      i = close;
    } else {
      out += '$';
    }
  }
}

}  // namespace

// With g this delegates to replaceAll. Otherwise only the first match is replaced, and the text on
// either side of it is kept.
std::string Regex::replace(std::string_view subject, std::string_view replacement) const {
  if (global()) return replaceAll(subject, replacement);
  auto m = exec(subject);
  if (!m) return std::string(subject);
  std::string out(subject.substr(0, m->position));
  expandTemplate(out, replacement, *m, subject, impl_->captureCount, impl_->names);
  out.append(subject.substr(m->position + m->length));
  return out;
}

std::string Regex::replace(std::string_view subject,
                           const std::function<std::string(const RegexMatch&)>& fn) const {
  // All matches are found before fn runs, so fn sees them in subject order and its output never
  // affects later matching.
  std::vector<RegexMatch> matches;
  if (global()) {
    matches = matchAll(subject);
  } else if (auto m = exec(subject)) {
    matches.push_back(std::move(*m));
  }
  std::string out;
  std::size_t pos = 0;
  for (const auto& m : matches) {
    out.append(subject.substr(pos, m.position - pos));
    out += fn(m);
    pos = m.position + m.length;
  }
  out.append(subject.substr(pos));
  return out;
}

// Ignores the g flag and expands the template once for each non-overlapping match.
std::string Regex::replaceAll(std::string_view subject, std::string_view replacement) const {
  std::string out;
  std::size_t pos = 0;
  for (const auto& m : matchAll(subject)) {
    out.append(subject.substr(pos, m.position - pos));
    expandTemplate(out, replacement, m, subject, impl_->captureCount, impl_->names);
    pos = m.position + m.length;
  }
  out.append(subject.substr(pos));
  return out;
}

// Splits at each match and inserts the capture groups after the piece that comes before them. ","
// on "a,b" gives a and b. An empty pattern on "ab" also gives a and b, because an empty match at
// the start of a piece is skipped.
std::vector<std::string> Regex::split(std::string_view subject) const {
  std::vector<std::string> out;
  bool limit = false;
  // An empty subject gives one empty piece, unless the pattern can match the empty string; then
  // the result is empty.
  if (subject.empty()) {
    auto m = impl_->run(subject, 0, limit);
    if (!m) out.emplace_back();
    return out;
  }
  std::size_t p = 0;  // start of the current piece
  std::size_t q = 0;  // where to search next
  while (q < subject.size()) {
    auto m = impl_->run(subject, q, limit);
    // A match that starts at the end of the subject separates nothing, so the rest of the subject
    // becomes the last piece.
    if (!m || m->position >= subject.size()) break;
    std::size_t e = std::min(m->position + m->length, subject.size());
    if (e == p) {
      // An empty match where the piece starts separates nothing: look one code point further.
      q = nextCodePointBoundary(subject, m->position);
      continue;
    }
    out.emplace_back(subject.substr(p, m->position - p));
    // Unset groups are added as empty strings, because group() returns "" for them.
    for (std::size_t g = 1; g < m->groups.size(); ++g) out.push_back(m->group(g));
    p = e;
    q = p;
  }
  out.emplace_back(subject.substr(p));
  return out;
}

// Puts a backslash before each pattern syntax character and copies every other byte as it is,
// including '/' and '-'.
std::string regexEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '.':
      case '*':
      case '+':
      case '?':
      case '^':
      case '$':
      case '{':
      case '}':
      case '(':
      case ')':
      case '|':
      case '[':
      case ']':
      case '\\':
        out += '\\';
        break;
      default:
        break;
    }
    out += c;
  }
  return out;
}

}  // namespace veltra::base
