/*
 * Text helpers for turning a model's streamed output into displayed content, reasoning and tool
 * calls. Most of them measure and slice in UTF-16 code units, converting through base, and
 * foldedUnits gives a lower-cased copy whose positions still index the original. Phrase and the
 * prefix, suffix and overlap matchers feed removeRepeats, which resolveSummaryContent uses to drop
 * text the user has already seen. The other functions clear placeholder reasoning, strip or parse
 * leaked tool-call markers, compare reasoning with content, find and cut repetition loops,
 * classify planning-only replies, and split text into blocks at blank lines outside code fences.
 */
#include "engine/stream_text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <unordered_set>

#include "base/regex.h"
#include "base/text.h"
#include "engine/messages.h"
#include "engine/stream_text_internal.h"

namespace veltra::engine {

namespace detail {

// A plain scan that folds only ASCII A-Z; bytes of multi-byte UTF-8 characters are compared
// unchanged. An empty needle matches at `from` when that lies within the text.
std::size_t findAsciiNoCase(std::string_view hay, std::string_view needle, std::size_t from) {
  if (needle.empty()) return from <= hay.size() ? from : std::string_view::npos;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  const char first = lower(needle[0]);
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    if (lower(hay[i]) != first) continue;
    std::size_t j = 1;
    while (j < needle.size() && lower(hay[i + j]) == lower(needle[j])) ++j;
    if (j == needle.size()) return i;
  }
  return std::string_view::npos;
}

}  // namespace detail

namespace {

using detail::findAsciiNoCase;
using detail::KmpMatcher;

bool isWs16(char16_t c) {
  return base::isJsWhitespace(c);
}

std::u16string_view trim16(std::u16string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && isWs16(s[b])) ++b;
  while (e > b && isWs16(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Lower-cased UTF-16 text whose units line up with the input's, so that positions found in it
// apply to the original. Unicode lower-casing keeps the length for everything but a handful of
// characters (U+0130); for those texts only ASCII letters are folded.
std::u16string foldedUnits(std::string_view s) {
  std::u16string lowered = base::toUtf16(base::jsToLowerCase(s));
  std::u16string original = base::toUtf16(s);
  if (lowered.size() == original.size()) return lowered;
  for (char16_t& c : original) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  }
  return original;
}

// Trim, white space runs collapsed to one space, lower-cased.
std::string normalizeForCompare(std::string_view s) {
  // Example: "  The Answer\n is  42. " becomes "the answer is 42."; any white space character, not
  // only a space, starts a run.
  std::u16string u = base::toUtf16(s);
  std::u16string out;
  out.reserve(u.size());
  bool pendingSpace = false;
  for (char16_t c : trim16(u)) {
    if (isWs16(c)) {
      pendingSpace = true;
      continue;
    }
    if (pendingSpace) out.push_back(u' ');
    pendingSpace = false;
    out.push_back(c);
  }
  return base::jsToLowerCase(base::fromUtf16(out));
}

// Splits on ASCII spaces only, which is enough after normalizeForCompare has turned every white
// space run into one space; empty words are skipped.
std::vector<std::string_view> splitOnSpaces(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) words.push_back(s.substr(i, j - i));
    i = j;
  }
  return words;
}

// Each pattern is compiled once on first use and then reused; the "i" flag makes the word lists
// match in any case.
const base::Regex& listItemAfterBreakRe() {
  static const base::Regex re(R"(\n\s*(?:[-*]|\d+\.)\s)");
  return re;
}
const base::Regex& blankLineRe() {
  static const base::Regex re(R"(\n\s*\n)");
  return re;
}
const base::Regex& summaryWordsRe() {
  static const base::Regex re(
      R"(\b(?:summary|found|results?|detected|identified|overall|in short|here(?:'|’)s|specs?:|details?:)\b)",
      "i");
  return re;
}
const base::Regex& planningStartRe() {
  static const base::Regex re(
      R"(^(?:(?:now|(?:next|then|okay|alright)[,:]?)\s+)?(?:let me|i['’]ll|i will|i need to|i can|i was about to|checking|gathering|fetching|retrieving|looking(?:\s+into)?|analyzing|examining)\b)",
      "i");
  return re;
}
const base::Regex& toolIntentRe() {
  static const base::Regex re = [] {
    const std::string verbs =
        "(?:run|use|execute|try|call|check|search|look|get|fetch|read|list|open)";
    return base::Regex(
        R"(\b(?:let me\s+)" + verbs + R"(|i\s+(?:should|will|need to|can|am going to)\s+)" + verbs +
            R"(|i['’]ll\s+)" + verbs +
            R"(|let me\s+(?:also\s+|now\s+)?(?:gather|collect|retrieve|find|scan|explore|examine|inspect|analyze)|(?:i was about to|about to)\s+)" +
            verbs +
            R"(|using\s+(?:the\s+)?(?:exec|run_command|get_system_info|systeminfo|search_files|read_file|list_directory|web_search))\b)",
        "i");
  }();
  return re;
}
// With "m", ^ matches at every line start, so a list item, heading, fence or table row on any line
// marks the text as structured, as do two or more newlines in a row.
const base::Regex& structureRe() {
  static const base::Regex re(R"(\n{2,}|^\s*(?:[-*]|\d+\.)\s|^\s*#{1,3}\s|```|^\s*\|.*\|)", "im");
  return re;
}

// ----- whitespace-insensitive phrase matching at the start or end of a text --------------------

std::vector<std::u16string_view> words16(std::u16string_view s) {
  std::vector<std::u16string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isWs16(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !isWs16(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// A phrase prepared for matching: its words, case-folded.
struct Phrase {
  std::string text;  // trimmed
  std::u16string folded;
  // These are views into `folded`; copying is deleted because a copy's views would still point
  // into the source object's string.
  std::vector<std::u16string_view> words;
  std::size_t length = 0;  // UTF-16 units of `text`
  // Relies on `text` being declared before `folded`, since folded is built from it.
  explicit Phrase(std::string t) : text(std::move(t)), folded(foldedUnits(text)) {
    words = words16(folded);
    length = folded.size();
  }
  Phrase(const Phrase&) = delete;
  Phrase& operator=(const Phrase&) = delete;
};

// Units of `t` (folded) consumed by: optional white space, the phrase's words separated by white
// space runs, optional white space. npos when the text does not start that way.
std::size_t matchPhraseAtStart(std::u16string_view t, const Phrase& p) {
  // At least one white space unit is required between words, and `t` must be folded like the
  // phrase's words. Example: phrase "Let me check" against "  let  me\ncheck it" returns 16, the
  // index of "it".
  if (p.words.empty()) return std::u16string_view::npos;
  std::size_t i = 0;
  while (i < t.size() && isWs16(t[i])) ++i;
  for (std::size_t w = 0; w < p.words.size(); ++w) {
    if (w > 0) {
      const std::size_t before = i;
      while (i < t.size() && isWs16(t[i])) ++i;
      if (i == before) return std::u16string_view::npos;
    }
    if (t.substr(i, p.words[w].size()) != p.words[w]) return std::u16string_view::npos;
    i += p.words[w].size();
  }
  while (i < t.size() && isWs16(t[i])) ++i;
  return i;
}

// Start of the match of optional white space, the phrase, optional white space at the end of
// `t`; npos when the text does not end that way.
std::size_t matchPhraseAtEnd(std::u16string_view t, const Phrase& p) {
  // Walks the phrase's words from the last; the returned index also excludes white space before
  // the phrase, so slicing [0, result) leaves no trailing gap.
  if (p.words.empty()) return std::u16string_view::npos;
  std::size_t e = t.size();
  while (e > 0 && isWs16(t[e - 1])) --e;
  for (std::size_t w = p.words.size(); w-- > 0;) {
    if (w + 1 < p.words.size()) {
      const std::size_t before = e;
      while (e > 0 && isWs16(t[e - 1])) --e;
      if (e == before) return std::u16string_view::npos;
    }
    const auto& word = p.words[w];
    if (e < word.size() || t.substr(e - word.size(), word.size()) != word) {
      return std::u16string_view::npos;
    }
    e -= word.size();
  }
  while (e > 0 && isWs16(t[e - 1])) --e;
  return e;
}

std::string slice16(std::u16string_view original, std::size_t b, std::size_t e) {
  return base::fromUtf16(original.substr(b, e - b));
}

// Matching runs on the folded units but the slice is taken from the unfolded original at the same
// index, which is why foldedUnits must keep the length.
std::optional<std::string> stripPhrasePrefix(std::string_view text, const Phrase& p) {
  const std::u16string folded = foldedUnits(text);
  const std::size_t end = matchPhraseAtStart(folded, p);
  if (end == std::u16string_view::npos) return std::nullopt;
  const std::u16string original = base::toUtf16(text);
  return slice16(original, end, original.size());
}

std::optional<std::string> stripPhraseSuffix(std::string_view text, const Phrase& p) {
  const std::u16string folded = foldedUnits(text);
  const std::size_t start = matchPhraseAtEnd(folded, p);
  if (start == std::u16string_view::npos) return std::nullopt;
  const std::u16string original = base::toUtf16(text);
  return slice16(original, 0, start);
}

// Removes from `text` the parts that repeat one of `phrases` (see resolveSummaryContent).
std::string removeRepeats(std::string_view text, const std::vector<const Phrase*>& all) {
  // Phrases shorter than 24 UTF-16 units are ignored, so short common wording is never cut from
  // the text.
  constexpr std::size_t kMinPhrase = 24;
  std::vector<const Phrase*> phrases;
  for (const Phrase* p : all) {
    if (p->length >= kMinPhrase) phrases.push_back(p);
  }
  std::string result = base::jsTrim(text);
  // Each successful cut restarts from the first phrase; every cut shortens the text, so the loop
  // ends once a full pass changes nothing or the text is empty.
  bool changed = true;
  while (changed && !result.empty()) {
    changed = false;
    for (const Phrase* p : phrases) {
      if (normalizeForCompare(result) == normalizeForCompare(p->text)) {
        result.clear();
        changed = true;
        break;
      }
      const std::size_t resultLen = base::utf16Length(result);
      if (auto rest = stripPhrasePrefix(result, *p)) {
        std::string trimmed = base::jsTrim(*rest);
        if (base::utf16Length(trimmed) < resultLen) {
          result = std::move(trimmed);
          changed = true;
          break;
        }
      }
      if (auto rest = stripPhraseSuffix(result, *p)) {
        std::string trimmed = base::jsTrim(*rest);
        if (base::utf16Length(trimmed) < resultLen) {
          result = std::move(trimmed);
          changed = true;
          break;
        }
      }
      // A partial overlap must cover at least max(24, floor(0.65 × phrase length)) units: a
      // 100-unit phrase needs 65, a 30-unit one needs 24.
      const std::size_t minOverlap =
          std::max<std::size_t>(kMinPhrase, static_cast<std::size_t>(std::floor(0.65 * p->length)));
      const std::u16string folded = foldedUnits(result);
      // The phrase's tail over the text's head.
      {
        const std::size_t cap = std::min(folded.size(), p->folded.size());
        KmpMatcher<char16_t> m(std::u16string_view(folded).substr(0, cap));
        const std::size_t k = m.longestSuffixOverlap(p->folded);
        if (k >= minOverlap) {
          // The first k units of the original are dropped; this lines up with the folded match
          // because both strings have the same units.
          const std::u16string original = base::toUtf16(result);
          result = base::jsTrim(slice16(original, k, original.size()));
          changed = true;
          break;
        }
      }
      // The text's tail over the phrase's head.
      {
        const std::size_t cap = std::min(folded.size(), p->folded.size());
        KmpMatcher<char16_t> m(std::u16string_view(p->folded).substr(0, cap));
        const std::size_t k = m.longestSuffixOverlap(folded);
        if (k >= minOverlap) {
          const std::u16string original = base::toUtf16(result);
          result = base::jsTrim(slice16(original, 0, original.size() - k));
          changed = true;
          break;
        }
      }
    }
  }
  return result;
}

std::string joinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Removes every section from `begin` to the next `end` (or to the end of the text), ASCII
// letters compared without case.
std::string removeSpans(std::string_view s, std::string_view begin, std::string_view end) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t b = findAsciiNoCase(s, begin, pos);
    if (b == std::string_view::npos) {
      out.append(s.substr(pos));
      break;
    }
    out.append(s.substr(pos, b - pos));
    const std::size_t e = findAsciiNoCase(s, end, b + begin.size());
    // A begin marker with no end after it drops everything that follows.
    if (e == std::string_view::npos) break;
    pos = e + end.size();
  }
  return out;
}

std::string removeAllNoCase(std::string_view s, std::string_view marker) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t b = findAsciiNoCase(s, marker, pos);
    if (b == std::string_view::npos) break;
    out.append(s.substr(pos, b - pos));
    pos = b + marker.size();
  }
  out.append(s.substr(pos));
  return out;
}

// Runs of three or more newlines shrink to two and shorter runs stay, so "a\n\n\n\nb" becomes
// "a\n\nb".
std::string collapseNewlineRuns(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\n') {
      out.push_back(s[i++]);
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && s[j] == '\n') ++j;
    out.append(j - i >= 3 ? 2 : j - i, '\n');
    i = j;
  }
  return out;
}

// Removes every "<|...|>" marker (no "|" inside).
std::string removeMarkers(std::string_view s) {
  std::string out;
  std::size_t pos = 0;
  std::size_t from = 0;
  for (;;) {
    const std::size_t b = s.find("<|", from);
    if (b == std::string_view::npos) break;
    const std::size_t bar = s.find('|', b + 2);
    if (bar == std::string_view::npos) break;
    // Only "<|", text without "|", then "|>" is removed; otherwise the search resumes one byte
    // later. Text before each removed marker is copied.
    if (bar + 1 < s.size() && s[bar + 1] == '>') {
      out.append(s.substr(pos, b - pos));
      pos = from = bar + 2;
    } else {
      from = b + 1;
    }
  }
  out.append(s.substr(pos));
  return out;
}

constexpr std::string_view kCallBegin = "<|tool_call_begin|>";
constexpr std::string_view kCallEnd = "<|tool_call_end|>";
constexpr std::string_view kArgBegin = "<|tool_call_argument_begin|>";
constexpr std::string_view kSectionBegin = "<|tool_calls_section_begin|>";
constexpr std::string_view kSectionEnd = "<|tool_calls_section_end|>";

}  // namespace

// Returns nullopt for blank text or a placeholder answer, otherwise the text unchanged, not
// trimmed. Quotes and white space come off both ends and trailing punctuation off the end before
// the lower-case comparison: " 'undefined' " and "n/a." are placeholders, while "No." becomes "no"
// and is kept.
std::optional<std::string> sanitizeReasoningText(std::string_view text) {
  if (base::isBlank(text)) return std::nullopt;
  static constexpr std::array<std::string_view, 9> kEmptyAnswers = {
      "none",        "null",      "nil",          "n/a",
      "na",          "undefined", "no reasoning", "no reasoning provided",
      "not provided"};
  const std::u16string u = base::toUtf16(text);
  auto isQuoteOrSpace = [](char16_t c) {
    return c == u'\'' || c == u'"' || c == u'`' || isWs16(c);
  };
  auto isTrailingPunct = [](char16_t c) {
    return c == u'.' || c == u',' || c == u'!' || c == u'?' || c == u';' || c == u':';
  };
  std::size_t b = 0, e = u.size();
  while (b < e && isQuoteOrSpace(u[b])) ++b;
  while (e > b && isQuoteOrSpace(u[e - 1])) --e;
  while (e > b && isTrailingPunct(u[e - 1])) --e;
  // Longer texts cannot be one of the empty answers, whatever lower-casing does.
  if (e - b <= 32) {
    const std::string norm =
        base::jsToLowerCase(base::fromUtf16(std::u16string_view(u).substr(b, e - b)));
    if (std::find(kEmptyAnswers.begin(), kEmptyAnswers.end(), norm) != kEmptyAnswers.end()) {
      return std::nullopt;
    }
  }
  return std::string(text);
}

std::string stripLeakedToolCallMarkup(std::string_view text) {
  if (text.empty()) return {};
  std::string s(text);
  // Entities are decoded before the marker search so escaped markers such as
  // "&lt;|tool_call_begin|&gt;" are found; this happens only when some entity is present, and
  // &amp; is replaced first.
  if (base::contains(s, "&amp;") || base::contains(s, "&lt;") || base::contains(s, "&gt;") ||
      base::contains(s, "&quot;") || base::contains(s, "&#")) {
    s = base::replaceAll(s, "&amp;", "&");
    s = base::replaceAll(s, "&lt;", "<");
    s = base::replaceAll(s, "&gt;", ">");
    s = base::replaceAll(s, "&quot;", "\"");
    s = base::replaceAll(s, "&#39;", "'");
    s = base::replaceAll(s, "&#x27;", "'");
  }
  if (base::contains(s, "<|tool_")) {
    // Whole spans are cut before stray markers, so a call's name and arguments go with its
    // markers; the newline runs left behind are then collapsed.
    s = removeSpans(s, kSectionBegin, kSectionEnd);
    s = removeSpans(s, kCallBegin, kCallEnd);
    for (std::string_view marker : {kSectionBegin, kSectionEnd, kCallBegin, kCallEnd, kArgBegin}) {
      s = removeAllNoCase(s, marker);
    }
    s = collapseNewlineRuns(s);
  }
  return s;
}

// Scans case-sensitively for each begin marker; a call without an end marker runs to the end of
// the text. Example: "functions.x:0<|tool_call_argument_begin|>{}" yields name "functions.x:0" and
// arguments "{}".
std::vector<LeakedToolCall> extractLeakedToolCalls(std::string_view text) {
  std::vector<LeakedToolCall> calls;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t b = text.find(kCallBegin, pos);
    if (b == std::string_view::npos) break;
    const std::size_t start = b + kCallBegin.size();
    std::size_t e = text.find(kCallEnd, start);
    const std::string_view block =
        text.substr(start, e == std::string_view::npos ? std::string_view::npos : e - start);
    pos = e == std::string_view::npos ? text.size() : e + kCallEnd.size();

    // As split(marker): the name part before the first marker, the arguments up to the next one.
    const std::size_t a = block.find(kArgBegin);
    const std::string_view namePart = block.substr(0, a);
    std::string_view argsPart;
    bool hasArgs = false;
    if (a != std::string_view::npos) {
      hasArgs = true;
      argsPart = block.substr(a + kArgBegin.size());
      const std::size_t next = argsPart.find(kArgBegin);
      if (next != std::string_view::npos) argsPart = argsPart.substr(0, next);
    }

    std::string name;
    std::size_t ls = 0;
    // The name is the first non-empty trimmed line that is not just "function" or "type"; `ls <=
    // size` lets the part after the last newline be checked, and a block with no such line yields
    // no call.
    while (ls <= namePart.size()) {
      std::size_t le = namePart.find('\n', ls);
      if (le == std::string_view::npos) le = namePart.size();
      std::string line = base::jsTrim(namePart.substr(ls, le - ls));
      const std::string lower = base::jsToLowerCase(line);
      if (!line.empty() && lower != "function" && lower != "type") {
        name = std::move(line);
        break;
      }
      ls = le + 1;
    }
    if (name.empty()) continue;

    // Arguments stop at any second argument marker, lose other "<|...|>" markers, and default to
    // "{}" when empty before or after that removal.
    std::string args = hasArgs ? base::jsTrim(argsPart) : std::string();
    if (args.empty()) args = "{}";
    args = base::jsTrim(removeMarkers(args));
    if (args.empty()) args = "{}";
    calls.push_back({std::move(name), std::move(args)});
  }
  return calls;
}

// After normalizing, equal texts or either one containing the other count as duplicates. When both
// exceed 50 units, their sets of words longer than 2 units are compared by Jaccard similarity,
// which must exceed 0.8: 9 shared words out of 10 distinct in total gives 0.9, a duplicate, while
// 8 of 10 gives exactly 0.8 and is not.
bool isDuplicateReasoningContent(std::string_view reasoning, std::string_view content) {
  if (base::isBlank(reasoning) || base::isBlank(content)) return false;
  const std::string r = normalizeForCompare(reasoning);
  const std::string c = normalizeForCompare(content);
  if (r == c) return true;
  if (detail::containsLinear<char>(r, c) || detail::containsLinear<char>(c, r)) return true;
  if (base::utf16Length(r) <= 50 || base::utf16Length(c) <= 50) return false;
  auto wordSet = [](std::string_view s) {
    std::unordered_set<std::string_view> set;
    for (std::string_view w : splitOnSpaces(s)) {
      if (base::utf16Length(w) > 2) set.insert(w);
    }
    return set;
  };
  const auto rs = wordSet(r);
  const auto cs = wordSet(c);
  double similarity = 1.0;
  if (!rs.empty() || !cs.empty()) {
    std::size_t common = 0;
    for (std::string_view w : rs) common += cs.count(w);
    const std::size_t unionSize = rs.size() + cs.size() - common;
    similarity = static_cast<double>(common) / static_cast<double>(unionSize);
  }
  return similarity > 0.8;
}

// Looks only at the last `window` UTF-16 units. Texts under 600 units are rejected by byte count,
// and the UTF-16 length is measured only below 1800 bytes. For each pattern length, shortest
// first, the window must hold three lengths; the last `len` units form the pattern, which must
// occur at least minRepeats times in the window, and the first length that qualifies is returned
// with its count.
RepetitionResult detectStreamingRepetition(std::string_view text, std::size_t minRepeats,
                                           std::size_t window) {
  constexpr std::size_t kMinLength = 600;
  constexpr std::array<std::size_t, 5> kPatternLengths = {200, 500, 1000, 2000, 4000};
  // A UTF-16 unit takes at most 3 bytes, so these bounds avoid measuring the whole text.
  if (text.size() < kMinLength) return {};
  if (text.size() < 3 * kMinLength && base::utf16Length(text) < kMinLength) return {};

  // Converting only about 3 × window bytes avoids converting the whole text; the start moves past
  // UTF-8 continuation bytes so conversion begins on a character boundary.
  std::size_t tailBytes = std::min(text.size(), 3 * window + 4);
  std::size_t start = text.size() - tailBytes;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  std::u16string tail = base::toUtf16(text.substr(start));
  std::u16string_view w(tail);
  if (w.size() > window) w = w.substr(w.size() - window);

  for (std::size_t len : kPatternLengths) {
    if (w.size() < 3 * len) continue;
    const std::u16string_view pattern = w.substr(w.size() - len);
    // A pattern whose end-trimmed size is under 30% of its length, 60 units for 200, is skipped as
    // mostly white space.
    if (static_cast<double>(trim16(pattern).size()) < 0.3 * static_cast<double>(len)) continue;
    std::size_t count = 0;
    // The callback's result turns false once minRepeats matches are counted, so counting goes no
    // further.
    KmpMatcher<char16_t>(pattern).forEach(w, [&](std::size_t) { return ++count < minRepeats; });
    if (count >= minRepeats) return {true, len, count};
  }
  return {};
}

// Keeps the text up to the end of the first occurrence of its last patternLength units, one copy
// of the loop; a text shorter than the pattern uses its whole length as the pattern. That suffix
// always occurs, so `at` is valid. Example: four 500-unit blocks whose last 200 units first appear
// at 300 are cut to 500.
std::string truncateRepetitiveContent(std::string_view text, std::size_t patternLength) {
  if (patternLength == 0 || text.empty()) return std::string(text);
  const std::u16string u = base::toUtf16(text);
  const std::size_t len = std::min(patternLength, u.size());
  const std::u16string_view pattern = std::u16string_view(u).substr(u.size() - len);
  const std::size_t at = KmpMatcher<char16_t>(pattern).find(u);
  return base::fromUtf16(std::u16string_view(u).substr(0, std::min(u.size(), at + patternLength)));
}

bool looksLikePlanningOnlyText(std::string_view text) {
  const std::string t = base::jsTrim(text);
  if (t.empty() || base::utf16Length(t) > 220) return false;
  if (base::contains(t, "`") || base::contains(t, "|")) return false;
  if (listItemAfterBreakRe().test(t) || blankLineRe().test(t)) return false;
  if (summaryWordsRe().test(t)) return false;
  return planningStartRe().test(t);
}

// Visible text is the trimmed content, or the trimmed reasoning when content is empty, while tool
// intent is sought in both. A reply with tool intent is substantive only when it reaches 240 units
// or is structured, so a bare "Let me run the tests." is planning only and sets
// shouldContinueForToolAction.
ResponseAnalysis analyzeAssistantResponse(std::string_view content, std::string_view reasoning) {
  ResponseAnalysis a;
  const std::string c = base::jsTrim(content);
  const std::string r = base::jsTrim(reasoning);
  a.visibleText = c.empty() ? r : c;
  a.hasVisibleText = !a.visibleText.empty();
  a.isPlanningOnly = looksLikePlanningOnlyText(a.visibleText);
  a.containsToolActionIntent = toolIntentRe().test(c + "\n\n" + r);
  const bool substantial =
      base::utf16Length(a.visibleText) >= 240 || structureRe().test(a.visibleText);
  a.hasSubstantiveAnswer =
      a.hasVisibleText && !a.isPlanningOnly && (!a.containsToolActionIntent || substantial);
  a.shouldContinueForToolAction =
      a.hasVisibleText && a.containsToolActionIntent && !a.hasSubstantiveAnswer;
  return a;
}

// Works out the answer text not yet shown. A non-empty summaryContent is used directly; otherwise
// fullContent is used with the displayed segments, pre-tool content and inline contents joined by
// blank lines, removed from its start. Each candidate then goes through removeRepeats against
// those segments and any planning-only reasoning, and an empty outcome becomes nullopt.
std::optional<std::string> resolveSummaryContent(const SummaryContentInput& in) {
  const std::string pre = in.preToolContent ? base::jsTrim(*in.preToolContent) : std::string();
  std::vector<std::string> inlines;
  for (const std::string& s : in.inlineContents) {
    std::string t = base::jsTrim(s);
    if (!t.empty()) inlines.push_back(std::move(t));
  }

  std::vector<std::unique_ptr<Phrase>> owned;
  if (!pre.empty()) owned.push_back(std::make_unique<Phrase>(pre));
  for (const std::string& s : inlines) owned.push_back(std::make_unique<Phrase>(s));
  for (const std::string& s : in.reasoningContents) {
    std::string t = base::jsTrim(s);
    if (!t.empty() && looksLikePlanningOnlyText(t)) owned.push_back(std::make_unique<Phrase>(t));
  }
  std::vector<const Phrase*> phrases;
  for (const auto& p : owned) phrases.push_back(p.get());

  auto finish = [&](std::string_view candidate) -> std::optional<std::string> {
    std::string r = removeRepeats(candidate, phrases);
    if (r.empty()) return std::nullopt;
    return r;
  };

  if (in.summaryContent && !in.summaryContent->empty()) return finish(*in.summaryContent);
  if (base::isBlank(in.fullContent)) return std::nullopt;
  if (!in.hasContentSegments) return finish(in.fullContent);

  std::vector<std::string> shown;
  if (!pre.empty()) shown.push_back(pre);
  shown.insert(shown.end(), inlines.begin(), inlines.end());
  const std::string displayed = joinStrings(shown, "\n\n");
  if (displayed.empty()) return finish(in.fullContent);

  std::string candidate;
  bool matched = false;
  const Phrase displayedPhrase(displayed);
  if (auto rest = stripPhrasePrefix(in.fullContent, displayedPhrase)) {
    matched = true;
    candidate = base::jsTrim(*rest);
  }
  // When the joined display was not a prefix, the pieces are tried separately: pre-tool content
  // off the start and the joined inline contents off the end.
  if (candidate.empty() && !pre.empty() && !inlines.empty()) {
    std::string t = in.fullContent;
    const Phrase prePhrase(pre);
    if (auto rest = stripPhrasePrefix(t, prePhrase)) {
      matched = true;
      t = std::move(*rest);
    }
    const Phrase inlinePhrase(joinStrings(inlines, "\n\n"));
    if (auto rest = stripPhraseSuffix(t, inlinePhrase)) t = std::move(*rest);
    candidate = base::jsTrim(t);
  }
  // With no prefix matched, the whole fullContent is used unless its trimmed form equals the
  // displayed text.
  if (!matched && base::jsTrim(in.fullContent) != displayed) candidate = in.fullContent;
  return finish(candidate);
}

// Only reasoning segments whose position lies within tolerance of `position`, in either direction,
// are compared, and the content must first look planning-only.
bool isPlanningContentDuplicatedByReasoning(std::string_view content, int position,
                                            const std::vector<ReasoningSegment>& reasoningSegments,
                                            int tolerance) {
  const std::string t = base::jsTrim(content);
  if (t.empty() || !looksLikePlanningOnlyText(t)) return false;
  for (const ReasoningSegment& seg : reasoningSegments) {
    const long long distance = static_cast<long long>(seg.position) - position;
    if (distance <= tolerance && -distance <= tolerance &&
        isDuplicateReasoningContent(seg.content, t)) {
      return true;
    }
  }
  return false;
}

// An even number of ``` fences, zero included, means none is left open; four backticks in a row
// count once.
bool isCompleteCodeBlock(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t p = text.find("```"); p != std::string_view::npos; p = text.find("```", p + 3)) {
    ++count;
  }
  return count % 2 == 0;
}

// Cuts after each run of two or more newlines outside fenced code, so the run stays at the end of
// the preceding block, and blank pieces are dropped: "a\n\nb" gives "a\n\n" and "b". inCodeBlock
// tells whether the text ends inside an open fence, whose content then sits in the last block.
BlockSplit splitAtAllBlocks(std::string_view text) {
  BlockSplit out;
  std::size_t start = 0;
  std::size_t i = 0;
  auto push = [&](std::size_t end) {
    const std::string_view piece = text.substr(start, end - start);
    if (!base::isBlank(piece)) out.blocks.emplace_back(piece);
    start = end;
  };
  while (i < text.size()) {
    if (text.compare(i, 3, "```") == 0) {
      out.inCodeBlock = !out.inCodeBlock;
      i += 3;
    } else if (text[i] == '\n') {
      std::size_t j = i;
      while (j < text.size() && text[j] == '\n') ++j;
      if (!out.inCodeBlock && j - i >= 2) push(j);
      i = j;
    } else {
      ++i;
    }
  }
  if (start < text.size()) push(text.size());
  return out;
}

}  // namespace veltra::engine
