// ECMAScript-flavoured regular expressions on PCRE2 (UTF mode, JIT, match limits).
//
// Patterns are written as in JavaScript and mapped to PCRE2: `\s`/`\S` are JavaScript's white
// space set, `\w`, `\d`, `\b` are ASCII, `.` excludes line terminators (LF, CR, U+2028, U+2029)
// unless the `s` flag is given. Flags: i (Unicode case folding), m, s, g, u and d (accepted);
// y, v and unknown flags throw RegexError. Positions in results are byte offsets into the UTF-8
// subject.
//
// Matching works on code points, as JavaScript does with the u flag: `.` or `[^x]` take a whole
// emoji, `\u{1F600}` and an escaped surrogate pair `\uD83D\uDE00` name that code point (a lone
// escaped surrogate never matches), and empty matches advance by one code point. Invalid UTF-8 in
// a subject never matches any pattern item but does not stop the search. Known difference: with
// `i`, "s" also matches U+017F and "ß" U+1E9E (Unicode folding), which JavaScript does not.
//
// A compiled Regex is immutable and may be used from any thread. A malformed pattern throws
// RegexError at construction. A match that hits the match/depth limit is treated as "no match"
// (and `hitLimit()` on the result of tryExec tells it).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"  // kNpos

namespace veltra::base {

class RegexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RegexMatch {
  std::size_t position = 0;  // byte offset of the whole match
  std::size_t length = 0;    // byte length of the whole match
  // Capture groups 0..n; nullopt for a group that did not participate.
  std::vector<std::optional<std::string>> groups;
  std::vector<std::size_t> groupPositions;  // byte offsets (kNpos when unset)
  const std::string& str() const { return *groups[0]; }
  std::string group(std::size_t i) const {
    return i < groups.size() && groups[i] ? *groups[i] : "";
  }
  bool has(std::size_t i) const { return i < groups.size() && groups[i].has_value(); }
};

// Outcome of one match attempt that tells "no match" apart from "gave up at the match limit".
struct RegexExecResult {
  std::optional<RegexMatch> match;
  bool limitHit = false;
  bool hitLimit() const { return limitHit; }
};

class Regex {
 public:
  explicit Regex(std::string_view pattern, std::string_view flags = "");
  ~Regex();
  Regex(const Regex&);
  Regex& operator=(const Regex&);
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  const std::string& source() const;
  const std::string& flags() const;
  bool global() const;

  // True when the pattern matches anywhere in `subject` (JS `test`, ignoring lastIndex).
  bool test(std::string_view subject) const;
  // First match at or after byte offset `start`.
  std::optional<RegexMatch> exec(std::string_view subject, std::size_t start = 0) const;
  // As exec, and tells whether a missing match is due to the match/depth limit.
  RegexExecResult tryExec(std::string_view subject, std::size_t start = 0) const;
  // Index of the named group `(?<name>...)`, nullopt when the pattern has no such group.
  std::optional<std::size_t> groupIndex(std::string_view name) const;
  // Every non-overlapping match (as `matchAll` with g; empty matches advance one code point).
  std::vector<RegexMatch> matchAll(std::string_view subject) const;
  // JS `replace`: every match when the g flag is set, else the first. The replacement text
  // understands $$, $&, $`, $', $1..$99.
  std::string replace(std::string_view subject, std::string_view replacement) const;
  std::string replace(std::string_view subject,
                      const std::function<std::string(const RegexMatch&)>& fn) const;
  // Replaces every match regardless of the g flag (JS `replaceAll` with a g regex).
  std::string replaceAll(std::string_view subject, std::string_view replacement) const;
  // JS `split` (captured groups are included in the output as JavaScript does).
  std::vector<std::string> split(std::string_view subject) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// Escapes text for literal use inside a pattern (like the usual escapeRegExp helper).
std::string regexEscape(std::string_view text);

}  // namespace veltra::base
