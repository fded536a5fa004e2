/*
 * Checks the o200k tokenizer against an independent reference. PCRE2 runs the published
 * pre-tokenisation pattern over random and hand-picked texts, and its find-all matches must equal
 * what Tokenizer::splitPieces emits. Pcre owns one compiled pattern and its match data.
 * TextGenerator draws texts from a seeded mt19937 and uses a second Pcre to keep only code points
 * that PCRE2's Unicode tables assign. The other tests check that count agrees with encode, that
 * decode inverts encode, fixed ids, how invalid UTF-8 is read, the free counting functions and
 * formatTokenCount's K/M spelling.
 */
#include "engine/tokenizer.h"

// PCRE2 requires the code unit width before pcre2.h is included; 8 selects the UTF-8 API, so the
// unsuffixed pcre2_* names map to their 8-bit variants.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>

#include <random>
#include <string>
#include <vector>

#include "base/text.h"

namespace veltra::engine {
namespace {

// The o200k_base pattern as published, with \s spelled out as the Unicode White_Space set so
// that PCRE2 runs exactly the reference semantics.
constexpr const char* kWhite =
    "\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
    "\\x{205F}\\x{3000}";

// Builds the alternation from three bracket classes over kWhite: white space, not white space, and
// not white space/letter/number. PCRE2 takes the first alternative that matches at a position, so
// the order matters. For "  hello", the white-space run backtracks under the (?!\S) lookahead to a
// single " ", which leaves " hello" for the first alternative.
std::string referencePattern() {
  std::string s = "[";
  s.append(kWhite).append("]");
  std::string notS = "[^";
  notS.append(kWhite).append("]");
  std::string notSLN = "[^";
  notSLN.append(kWhite).append("\\p{L}\\p{N}]");
  // Optional, case-insensitive contraction suffix; it is appended after both letter-run
  // alternatives.
  const std::string contraction = "(?i:'s|'t|'re|'ve|'m|'ll|'d)?";
  std::string p;
  p.append(
      "[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]*[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]+");
  p.append(contraction);
  p.append(
      "|[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]+[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]*");
  p.append(contraction);
  // Digit runs are cut into pieces of at most three, so "12345678" gives "123", "456" and "78".
  p.append("|\\p{N}{1,3}| ?").append(notSLN).append("+[\\r\\n/]*|");
  // White space that ends in line breaks is taken as one piece before the lookahead alternative is
  // tried.
  p.append(s).append("*[\\r\\n]+|").append(s).append("+(?!").append(notS).append(")|");
  p.append(s).append("+");
  return p;
}

// Owns one compiled pattern and one match-data block. Every call writes its results into that
// shared block, so one instance serves one call at a time.
class Pcre {
 public:
  explicit Pcre(const std::string& pattern) {
    int err;
    PCRE2_SIZE off;
    // PCRE2_UTF makes both the pattern and the subject read as UTF-8, so \p classes apply to code
    // points rather than bytes. The length is passed, so the pattern need not be NUL-terminated.
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), pattern.size(), PCRE2_UTF,
                          &err, &off, nullptr);
    // On failure, the offset reported by pcre2_compile goes into the exception text.
    if (!code_) throw std::runtime_error("pattern does not compile at " + std::to_string(off));
    data_ = pcre2_match_data_create_from_pattern(code_, nullptr);
  }
  ~Pcre() {
    pcre2_match_data_free(data_);
    pcre2_code_free(code_);
  }
  // Every match of the pattern over `text`, as a regex engine's find-all gives them.
  std::vector<std::string> matches(const std::string& text) const {
    std::vector<std::string> out;
    std::size_t start = 0;
    // Each search resumes at the end of the previous match. A negative rc covers both "no more
    // matches" and match errors, and either one ends the list.
    while (start < text.size()) {
      int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0,
                           data_, nullptr);
      if (rc < 0) break;
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_);
      out.push_back(text.substr(ov[0], ov[1] - ov[0]));
      // An empty match would leave start where it was and loop forever, so start moves one byte
      // past it.
      start = ov[1] > ov[0] ? ov[1] : ov[0] + 1;
    }
    return out;
  }
  // Anchored at both ends, so the whole text must match; it is used to test one encoded code point
  // against \p{Cn}.
  bool matchesWhole(const std::string& text) const {
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                         PCRE2_ANCHORED | PCRE2_ENDANCHORED, data_, nullptr);
    return rc >= 0;
  }

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_data* data_ = nullptr;
};

std::string utf8(char32_t cp) {
  std::string s;
  base::appendUtf8(s, cp);
  return s;
}

// Random text from pools that reach every branch of the pattern: case runs, marks, contractions,
// numbers of several scripts, every kind of white space, CJK, emoji sequences, random code points.
class TextGenerator {
 public:
  // unassigned_ matches exactly the code points that PCRE2's tables leave unassigned.
  explicit TextGenerator(unsigned seed) : rng_(seed), unassigned_("\\p{Cn}") {}

  // Each part is printable ASCII 25% of the time, a fixed piece 30%, a code point from
  // 0x80..0xFFFF 30%, and one from 0x10000..0x10FFFF 15%. maxParts must be positive because it is
  // used as a modulus.
  std::string next(int maxParts) {
    static const std::vector<std::string> pieces = {"'s",
                                                    "'T",
                                                    "'re",
                                                    "'VE",
                                                    "'m",
                                                    "'ll",
                                                    "'D",
                                                    "'\xC5\xBF",
                                                    "'",
                                                    "'x",
                                                    "/",
                                                    "//",
                                                    "\r\n/",
                                                    "A",
                                                    "a",
                                                    "Zz",
                                                    "\xC7\x85",
                                                    "\xCA\xB0",
                                                    "\xC2\xAA",
                                                    "\xC3\x89t\xC3\xA9",
                                                    "\xCC\x81",
                                                    "\xE0\xA4\x83",
                                                    "\xE2\x83\x9D",
                                                    "e\xCC\x81",
                                                    "7",
                                                    "123",
                                                    "\xD9\xA3",
                                                    "\xE2\x85\xAB",
                                                    "\xC2\xBD",
                                                    "\xE4\xB8\xAD\xE6\x96\x87",
                                                    "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD",
                                                    "\xE2\x80\x8D",
                                                    "<|endoftext|>",
                                                    "\t",
                                                    "\n",
                                                    "\r",
                                                    "\r\n",
                                                    " ",
                                                    "  ",
                                                    "\xC2\x85",
                                                    "\xC2\xA0",
                                                    "\xE3\x80\x80",
                                                    "\xE2\x80\xA8",
                                                    "\xEF\xBB\xBF",
                                                    "\xE2\x80\x83"};
    std::string s;
    // maxParts 30 gives between 1 and 30 parts.
    const int parts = 1 + static_cast<int>(rng_() % maxParts);
    for (int i = 0; i < parts; ++i) {
      const unsigned r = rng_() % 100;
      if (r < 25) {
        // 0x20 plus 0..94 covers 0x20..0x7E.
        s.push_back(static_cast<char>(0x20 + rng_() % 95));
      } else if (r < 55) {
        s += pieces[rng_() % pieces.size()];
      } else if (r < 85) {
        s += assigned(0x80, 0xFFFF);
      } else {
        s += assigned(0x10000, 0x10FFFF);
      }
    }
    return s;
  }

 private:
  // A code point that the regex library's Unicode tables know (so both sides agree on its
  // category; the tokenizer's own table is newer).
  std::string assigned(char32_t lo, char32_t hi) {
    // Retries until a usable code point comes up. Surrogates D800..DFFF are skipped because they
    // are not scalar values and have no UTF-8 form, and anything \p{Cn} matches is skipped too.
    for (;;) {
      const char32_t cp = lo + rng_() % (hi - lo + 1);
      if (cp >= 0xD800 && cp < 0xE000) continue;
      std::string s = utf8(cp);
      if (!unassigned_.matchesWhole(s)) return s;
    }
  }
  std::mt19937 rng_;
  Pcre unassigned_;
};

// Each string_view from the callback is copied into a std::string, so the result outlives the
// callback.
std::vector<std::string> pieces(const std::string& text) {
  std::vector<std::string> out;
  Tokenizer::splitPieces(text, [&](std::string_view p) { out.emplace_back(p); });
  return out;
}

// Runs 4000 seeded random texts, where every tenth has up to 200 parts and the rest up to 30.
// ASSERT stops at the first mismatch and prints the text. Fixed edge cases follow.
TEST(TokenizerTest, PiecesMatchTheReferencePatternRunByARegexEngine) {
  const Pcre pattern(referencePattern());
  TextGenerator gen(12345);
  for (int i = 0; i < 4000; ++i) {
    const std::string text = gen.next(i % 10 == 0 ? 200 : 30);
    ASSERT_EQ(pieces(text), pattern.matches(text)) << "text: " << text;
  }
  // Adjacent literals are split where a hex escape is followed by more text, because a hex escape
  // otherwise swallows any following hex digits, as with the escape before "a".
  for (const std::string text : {"",
                                 " ",
                                 "  ",
                                 "\n",
                                 " \n ",
                                 "a  b",
                                 "  hello",
                                 "x's",
                                 "X'S",
                                 "'s",
                                 "don't'll",
                                 "ABCdef",
                                 "ABC",
                                 "abcDEF",
                                 "\xC7\x85"
                                 "xyz",
                                 "\xCC\x81\xCC\x81"
                                 "a",
                                 "12345678",
                                 "a1b22c333",
                                 " ... ",
                                 "foo\r\n\r\n  bar",
                                 "trailing   ",
                                 "// path/to\r\n/x"}) {
    EXPECT_EQ(pieces(text), pattern.matches(text)) << "text: " << text;
  }
}

// For each text, count must equal the number of ids on both calls, and decode must give back the
// exact bytes.
TEST(TokenizerTest, CountsEqualIdsAndIdsDecodeToTheText) {
  const Tokenizer& t = o200kTokenizer();
  TextGenerator gen(777);
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) texts.push_back(gen.next(80));
  // Long pieces go through the heap-based merge.
  texts.push_back(std::string(5000, 'a'));
  // A 3000-byte run of '=' exercises the same long-piece merge path with punctuation rather than
  // letters.
  texts.push_back(std::string(3000, '='));
  std::string cjk;
  // 400 code points spread over 0x4E00..0x4E00+19999 by a stride of 7919; for example, i = 1 gives
  // 0x4E00 + 7919.
  for (int i = 0; i < 400; ++i) cjk += utf8(0x4E00 + (i * 7919) % 20000);
  texts.push_back(cjk);
  for (const std::string& text : texts) {
    const std::vector<std::uint32_t> ids = t.encode(text);
    EXPECT_EQ(t.count(text), ids.size()) << text;
    EXPECT_EQ(t.count(text), ids.size()) << "second count (cached pieces): " << text;
    EXPECT_EQ(t.decode(ids), text);
  }
}

TEST(TokenizerTest, KnownIdsAndSpecialTokenLiteralsAsText) {
  const Tokenizer& t = o200kTokenizer();
  // Every id must be below the vocabulary size, and decoding an id past it throws
  // std::out_of_range.
  EXPECT_EQ(t.vocabularySize(), 199998u);
  EXPECT_EQ(t.encode("Hello world"), (std::vector<std::uint32_t>{13225, 2375}));
  EXPECT_TRUE(t.encode("").empty());
  // The special-token literal is encoded as ordinary text, so it yields several ordinary ids
  // rather than one special id.
  const std::vector<std::uint32_t> special = t.encode("<|endoftext|>");
  EXPECT_GT(special.size(), 1u);
  for (std::uint32_t id : special) EXPECT_LT(id, 199998u);
  EXPECT_THROW(t.decode({199999}), std::out_of_range);
}

TEST(TokenizerTest, InvalidUtf8IsReadAsReplacementCharacters) {
  const Tokenizer& t = o200kTokenizer();
  const std::string bad =
      "ab\xFF"
      "cd \xE2\x82 x\xC0\xAF";
  // Invalid bytes must encode, count and split exactly as the text that base::repairUtf8 makes of
  // them.
  EXPECT_EQ(t.encode(bad), t.encode(base::repairUtf8(bad)));
  EXPECT_EQ(t.count(bad), t.encode(base::repairUtf8(bad)).size());
  std::vector<std::string> got = pieces(bad);
  EXPECT_EQ(got, pieces(base::repairUtf8(bad)));
}

TEST(TokenizerTest, CountTokensAndItsWordEstimate) {
  // Calling o200kTokenizer first loads the tables, so tokenizerReady holds before countTokens is
  // used.
  o200kTokenizer();
  ASSERT_TRUE(tokenizerReady());
  EXPECT_EQ(countTokens(""), 0);
  EXPECT_EQ(countTokens("Hello world"), 2);
  const std::string longText(4000, 'x');  // cached by content after the first count
  const std::int64_t first = countTokens(longText);
  EXPECT_EQ(first, static_cast<std::int64_t>(o200kTokenizer().count(longText)));
  EXPECT_EQ(countTokens(longText), first);
  EXPECT_EQ(estimateTokens("Hello world"), 2);

  struct Case {
    const char* text;
    std::int64_t expected;
  };
  // wordEstimateTokens is pinned to fixed values per input; it differs from the exact count, as
  // "hello world" gives 3 here but 2 from countTokens.
  for (const Case& c :
       {Case{"", 0}, Case{"hello world", 3}, Case{"  one  ", 2}, Case{"a\tb\nc d", 6},
        Case{"a\xC2\xA0"
             "b\xE3\x80\x80"
             "c",
             4},
        Case{"\xE4\xB8\xAD\xE6\x96\x87", 2}}) {
    EXPECT_EQ(wordEstimateTokens(c.text), c.expected) << c.text;
  }
}

TEST(TokenizerTest, FormatTokenCount) {
  struct Case {
    std::int64_t n;
    const char* text;
  };
  // Below 1000 the plain integer is printed; thousands get one decimal and K, millions M. 999999
  // prints as "1000.0K" because the unit is picked before rounding, and 1050 rounds to "1.1K".
  for (const Case& c : {Case{0, "0"}, Case{999, "999"}, Case{1000, "1.0K"}, Case{1050, "1.1K"},
                        Case{12345, "12.3K"}, Case{999999, "1000.0K"}, Case{1000000, "1.0M"},
                        Case{1550000, "1.6M"}, Case{25000000, "25.0M"}}) {
    EXPECT_EQ(formatTokenCount(c.n), c.text) << c.n;
  }
}

}  // namespace
}  // namespace veltra::engine
