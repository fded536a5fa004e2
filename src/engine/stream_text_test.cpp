/*
 * Checks each function declared in engine/stream_text.h against tables of input and expected
 * output, one test per function except the two fence functions, which share one. The helpers noise
 * and repeat build long inputs whose lengths the repetition and truncation cases depend on. Each
 * table test loops over its cases and streams the input into the failure message, so a failing row
 * can be identified. Expectations are written in UTF-16 units wherever non-ASCII text appears,
 * matching the header's rule.
 */
#include "engine/stream_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/messages.h"

namespace veltra::engine {
namespace {

using std::nullopt;
using std::optional;
using std::string;

// Deterministic text without repeats: letters and spaces from a small linear generator.
string noise(std::size_t n, unsigned seed) {
  string s;
  // The seed is mixed in by multiplication before the loop, so different seeds start the generator
  // from different states and give different strings of the same length.
  unsigned x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // Bits from 16 up are reduced to 0..26; 26 becomes a space and the rest map to 'a'..'z', so
    // the output is only lowercase letters and spaces, all single-byte, and its byte length equals
    // its UTF-16 length.
    const unsigned r = (x >> 16) % 27;
    s.push_back(r == 26 ? ' ' : static_cast<char>('a' + r));
  }
  return s;
}

// Concatenates n copies of s; n of zero or less gives an empty string.
string repeat(const string& s, int n) {
  string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Blank text and quoted or punctuated placeholder words give nullopt, while longer sentences that
// merely start with such a word are returned untouched, including their surrounding white space.
TEST(StreamText, SanitizeReasoningText) {
  struct Case {
    string in;
    optional<string> out;
  };
  const std::vector<Case> cases = {
      {"", nullopt},
      {" \n\t ", nullopt},
      {"None", nullopt},
      {"n/a.", nullopt},
      {" 'undefined' ", nullopt},
      {"NULL", nullopt},
      {"\"nil\"", nullopt},
      {"`na`", nullopt},
      {"No reasoning provided.", nullopt},
      {"no reasoning", nullopt},
      {"not provided!?", nullopt},
      {"\xC2\xA0none\xE2\x80\xA8", nullopt},  // JavaScript white space around it
      {"No.", "No."},
      {"'none'.", "'none'."},  // the full stop is outside the quotes
      {"none of these", "none of these"},
      {"  Thinking about it \n", "  Thinking about it \n"},  // kept as is, not trimmed
  };
  // The brackets make leading and trailing white space visible in the failure message.
  for (const Case& c : cases) EXPECT_EQ(sanitizeReasoningText(c.in), c.out) << "[" << c.in << "]";
}

// Expected outputs show the entity decoding applies to every input, but blank-line runs collapse
// to two newlines only when some <|...|> token is present. Double escaping decodes twice:
// "&amp;lt;" becomes "&lt;" and then "<". A begin marker with no end removes everything after it,
// and stray end or argument markers are dropped on their own.
TEST(StreamText, StripLeakedToolCallMarkup) {
  struct Case {
    string in;
    string out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain text\n\n\n\nstays", "plain text\n\n\n\nstays"},  // no markup: no collapsing
      {"Tom &amp; Jerry &quot;x&quot; &#39;y&#x27; &gt;", "Tom & Jerry \"x\" 'y' >"},
      {"a &amp;lt; b", "a < b"},  // decoded in order, so double-escaped text decodes twice
      {"Before<|tool_calls_section_begin|><|tool_call_begin|>functions.x:0"
       "<|tool_call_argument_begin|>{}<|tool_call_end|><|tool_calls_section_end|>After",
       "BeforeAfter"},
      {"Text\n\n\n\n<|tool_call_begin|>x<|tool_call_argument_begin|>{}", "Text\n\n"},
      {"A<|TOOL_CALL_END|>B<|tool_call_argument_begin|>C", "ABC"},
      {"x<|Tool_Call_Begin|>hidden<|TOOL_CALL_END|>y <|tool_call_end|>", "xy "},
      {"&lt;|tool_call_begin|&gt;name&lt;|tool_call_end|&gt;rest", "rest"},
      {"<|tool_calls_section_begin|>everything to the end", ""},
      {"<|tool_other|>\n\n\n\nz", "<|tool_other|>\n\nz"},
  };
  for (const Case& c : cases) EXPECT_EQ(stripLeakedToolCallMarkup(c.in), c.out) << c.in;
}

// The cases expect the name to be the last non-blank line before the argument marker
// ("function\nread_file\n" gives "read_file"), the arguments trimmed, "{}" when they are missing
// or are only a <|...|> token, a call with a blank name dropped, and the section end marker
// closing a call.
TEST(StreamText, ExtractLeakedToolCalls) {
  struct Case {
    string in;
    std::vector<std::pair<string, string>> calls;
  };
  const std::vector<Case> cases = {
      {"no markup", {}},
      {"<|tool_call_begin|>functions.x:0<|tool_call_argument_begin|>{}<|tool_call_end|>",
       {{"functions.x:0", "{}"}}},
      {"<|tool_call_begin|>function\nread_file\n<|tool_call_argument_begin|> {\"path\":\"a\"} "
       "<|tool_call_end|>",
       {{"read_file", "{\"path\":\"a\"}"}}},
      {"<|tool_call_begin|>TYPE\n  \nlist_dir<|tool_call_end|>", {{"list_dir", "{}"}}},
      {"<|tool_call_begin|>\n<|tool_call_argument_begin|>{}<|tool_call_end|>", {}},
      {"<|tool_call_begin|>a<|tool_call_argument_begin|>{\"x\":1}<|tool_call_end|> and "
       "<|tool_call_begin|>b<|tool_call_argument_begin|>{\"y\":2}<|tool_call_end|>",
       {{"a", "{\"x\":1}"}, {"b", "{\"y\":2}"}}},
      {"<|tool_call_begin|>c<|tool_call_argument_begin|>{\"z\":3}<|tool_calls_section_end|>",
       {{"c", "{\"z\":3}"}}},
      {"<|tool_call_begin|>d<|tool_call_argument_begin|><|x|> <|tool_call_end|>", {{"d", "{}"}}},
  };
  for (const Case& c : cases) {
    // The calls are turned into name and argument pairs so the whole vector can be compared with
    // one EXPECT_EQ.
    std::vector<std::pair<string, string>> got;
    for (const LeakedToolCall& call : extractLeakedToolCalls(c.in)) {
      got.emplace_back(call.name, call.arguments);
    }
    EXPECT_EQ(got, c.calls) << c.in;
  }
}

// Containment after folding case and white space counts in either direction. The word-set
// comparison only applies once both texts are long, so the short reordered pair is not a duplicate
// while the long reordered pair is.
TEST(StreamText, IsDuplicateReasoningContent) {
  struct Case {
    string reasoning;
    string content;
    bool duplicate;
  };
  const std::vector<Case> cases = {
      {"", "x", false},
      {"x", " \n", false},
      {"The Answer is  42", "the answer is\n42", true},
      {"I worked it out: the answer is 42, as expected", "The answer is 42", true},
      {"the answer", "In short, THE ANSWER is what you asked for", true},
      {"alpha beta", "gamma delta", false},
      // Same words in another order: similar enough once both are long.
      {"the quick brown fox jumps over the lazy dog near the river bank today",
       "today the lazy dog near the river bank saw the quick brown fox jumps over", true},
      {"fox jumps over dog", "dog jumps over fox", false},  // too short for the word test
      {"the quick brown fox jumps over the lazy dog near the river bank today",
       "a slow green turtle walks under the busy bridge far from any river bank", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isDuplicateReasoningContent(c.reasoning, c.content), c.duplicate)
        << c.reasoning << " | " << c.content;
  }
}

TEST(StreamText, DetectStreamingRepetition) {
  const string block = noise(200, 1);
  // Builds 100 four-byte UTF-8 sequences; with code points from 0x1F600 to 0x1F63F, bits above 18
  // are zero, so the fixed 0xF0 lead byte is correct. That gives 400 bytes but 200 UTF-16 units,
  // the same length as block.
  const string emojiBlock = [] {
    string s;
    unsigned x = 7;
    for (int i = 0; i < 100; ++i) {  // 100 characters outside the BMP: 200 UTF-16 units
      x = x * 1103515245u + 12345u;
      const char32_t cp = 0x1F600 + (x >> 16) % 64;
      s += static_cast<char>(0xF0);
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
  }();
  struct Case {
    const char* name;
    string text;
    RepetitionResult expected;
  };
  // An empty expectation means not repeating with both counts 0. The rows show the count capped at
  // minRepeats, the reported pattern length 200 even for a 500-character block or a run of one
  // letter, fewer than 600 units giving no result, mostly-space blocks ignored, and repeats pushed
  // outside the 12000-unit window going undetected.
  const std::vector<Case> cases = {
      {"shorter than 600", repeat("ab", 299), {}},
      {"three copies of a 200-character block", noise(300, 2) + repeat(block, 3), {true, 200, 3}},
      {"counting stops at three", repeat(block, 8), {true, 200, 3}},
      {"two copies are not a loop", noise(700, 3) + repeat(block, 2), {}},
      {"mostly white space is not a pattern", repeat("x" + string(199, ' '), 6), {}},
      {"a 500-character block is found by its last 200", repeat(noise(500, 4), 3), {true, 200, 3}},
      {"repeats beyond the last 12000 characters are not looked at",
       repeat(block, 5) + noise(12000, 5),
       {}},
      {"lengths are UTF-16 units", repeat(emojiBlock, 3), {true, 200, 3}},
      {"overlapping occurrences count", string(700, 'a'), {true, 200, 3}},
  };
  // RepetitionResult declares no equality operator, so the three fields are compared one by one.
  for (const Case& c : cases) {
    const RepetitionResult r = detectStreamingRepetition(c.text);
    EXPECT_EQ(r.isRepeating, c.expected.isRepeating) << c.name;
    EXPECT_EQ(r.patternLength, c.expected.patternLength) << c.name;
    EXPECT_EQ(r.repetitions, c.expected.repetitions) << c.name;
  }
}

// In "xxabcabc" with length 3 the last units are "abc", first found at 2, so the cut after 5 units
// gives "xxabc". In the emoji row each emoji is 2 units, so the last 3 units are emoji plus "a",
// first found at 0, leaving one copy. A length longer than the text leaves it unchanged.
TEST(StreamText, TruncateRepetitiveContent) {
  struct Case {
    string text;
    std::size_t patternLength;
    string out;
  };
  const std::vector<Case> cases = {
      {"abcabcabc", 3, "abc"},
      {"xxabcabc", 3, "xxabc"},
      {"hello", 0, "hello"},
      {"", 5, ""},
      {"ab", 5, "ab"},
      {"\xF0\x9F\x98\x80"
       "a\xF0\x9F\x98\x80"
       "a",
       3,
       "\xF0\x9F\x98\x80"
       "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(truncateRepetitiveContent(c.text, c.patternLength), c.out);
}

// True rows are single short announcements, including a curly apostrophe. False rows show what
// disqualifies a line: a summary word, a colon introducing a result, backticks, a pipe, a list, a
// second paragraph, "Let me" only as part of another word, or more than 220 characters.
TEST(StreamText, LooksLikePlanningOnlyText) {
  struct Case {
    string text;
    bool planning;
  };
  const std::vector<Case> cases = {
      {"Let me check the logs.", true},
      {"  Now I'll read the file  ", true},
      {"Okay, let me look at it", true},
      {"Next: checking the disk usage", true},
      {"I\xE2\x80\x99ll open it", true},
      {"Looking into the config now", true},
      {"I was about to run the tests", true},
      {"alright i can do that", true},
      {"examining the stack trace", true},
      {"", false},
      {"The disk is full.", false},
      {"Let me check: the results are in", false},  // summary word
      {"Here's what I'll do", false},
      {"Let me check `ls`", false},
      {"Let me check | this", false},
      {"Let me check these:\n- one\n- two", false},
      {"Let me check.\n  \nThen more.", false},
      {"Let meet the team", false},
      {"Let me check " + string(210, 'x'), false},  // over 220 characters
  };
  for (const Case& c : cases) EXPECT_EQ(looksLikePlanningOnlyText(c.text), c.planning) << c.text;
}

TEST(StreamText, AnalyzeAssistantResponse) {
  struct Case {
    string content;
    string reasoning;
    bool planningOnly, toolIntent, substantive, shouldContinue;
  };
  // Each row lists planning-only, tool intent, substantive answer and should-continue in that
  // order. Reasoning is judged when content is empty, tool intent in reasoning alone is enough to
  // continue, and a planning opener followed by enough other text still counts as a substantive
  // answer.
  const std::vector<Case> cases = {
      {"Let me check the disk usage.", "", true, true, false, true},
      {"The disk is 40% full.", "", false, false, true, false},
      {"", "  I will run the command  ", true, true, false, true},
      {"Here is the result:\n\n- a\n- b\nI will run more checks later.", "", false, true, true,
       false},
      {"", "", false, false, false, false},
      {"I should check the logs before answering this properly", "", false, true, false, true},
      {"Answer first.", "Using the read_file tool next", false, true, false, true},
      {"I'll fetch it. " + string(240, 'x'), "", false, true, true, false},  // long enough
  };
  for (const Case& c : cases) {
    const ResponseAnalysis a = analyzeAssistantResponse(c.content, c.reasoning);
    EXPECT_EQ(a.isPlanningOnly, c.planningOnly) << c.content << c.reasoning;
    EXPECT_EQ(a.containsToolActionIntent, c.toolIntent) << c.content << c.reasoning;
    EXPECT_EQ(a.hasSubstantiveAnswer, c.substantive) << c.content << c.reasoning;
    EXPECT_EQ(a.shouldContinueForToolAction, c.shouldContinue) << c.content << c.reasoning;
  }
  // With blank content the visible text is the trimmed reasoning.
  const ResponseAnalysis fromReasoning = analyzeAssistantResponse(" \n", " Thoughts. ");
  EXPECT_EQ(fromReasoning.visibleText, "Thoughts.");
  EXPECT_TRUE(fromReasoning.hasVisibleText);
}

TEST(StreamText, ResolveSummaryContent) {
  const string pre = "I will look at the files in the folder first.";
  const string inl = "Now reading the configuration file contents.";
  const string plan = "Let me check the system information now.";
  const string longPhrase = "First I will inspect the repository layout and then the build files.";
  struct Case {
    const char* name;
    SummaryContentInput in;
    optional<string> out;
  };
  // Braced inputs follow the field order: full content, segment flag, summary, pre-tool text,
  // inline texts, reasoning texts. A summary wins over the full content but is still stripped of
  // the pre-tool text. Matching ignores case and white space, removes phrases that overlap the
  // head or tail only in part, and leaves short phrases such as "Okay." alone.
  const std::vector<Case> cases = {
      {"summary kept", {"ignored", true, "  The summary.  ", pre, {inl}, {}}, "The summary."},
      {"summary that repeats the pre-tool text", {"", true, pre, pre, {}, {}}, nullopt},
      {"summary starting with the pre-tool text",
       {"", true, pre + "\n\nDone: 3 files.", pre, {}, {}},
       "Done: 3 files."},
      {"blank content", {" \n ", true, nullopt, pre, {}, {}}, nullopt},
      {"no segments: planning reasoning removed",
       {plan + "\n\nYour CPU has 8 cores.", false, nullopt, nullopt, {}, {plan, "not planning"}},
       "Your CPU has 8 cores."},
      {"segments: what was shown is removed",
       {pre + "\n\n" + inl + "\n\nThe config sets port 8080.", true, nullopt, pre, {inl}, {}},
       "The config sets port 8080."},
      {"segments: nothing new", {pre + "\n\n" + inl, true, nullopt, pre, {inl}, {}}, nullopt},
      {"segments: pre-tool text then new text, inline text at the end",
       {pre + "\nThe answer.\n" + inl, true, nullopt, pre, {inl}, {}},
       "The answer."},
      {"segments: unrelated closing text",
       {"Totally different closing text here.", true, nullopt, pre, {}, {}},
       "Totally different closing text here."},
      {"case and white space do not matter",
       {"i will look at the FILES\nin   the folder first. Done, two files.",
        true,
        nullopt,
        pre,
        {},
        {}},
       "Done, two files."},
      {"head overlapping the phrase's tail",
       {"inspect the repository layout and then the build files. Build passes.",
        false,
        nullopt,
        longPhrase,
        {},
        {}},
       "Build passes."},
      {"tail overlapping the phrase's head",
       {"Build passes. First I will inspect the repository layout and then",
        false,
        nullopt,
        longPhrase,
        {},
        {}},
       "Build passes."},
      {"short phrases are ignored", {"", true, "Okay.", "Okay.", {}, {}}, "Okay."},
  };
  for (const Case& c : cases) EXPECT_EQ(resolveSummaryContent(c.in), c.out) << c.name;
}

TEST(StreamText, IsPlanningContentDuplicatedByReasoning) {
  // With the segment at 3, positions 2 and 4 are within the default tolerance of 1 and position 5
  // needs a tolerance of 2. Content that is not planning-only, or blank content, is never reported
  // even when the reasoning matches it.
  const std::vector<ReasoningSegment> segs = {{"reasoning-0", "  let me CHECK the logs.", 3}};
  EXPECT_TRUE(isPlanningContentDuplicatedByReasoning("Let me check the logs.", 2, segs));
  EXPECT_TRUE(isPlanningContentDuplicatedByReasoning("Let me check the logs.", 4, segs));
  EXPECT_FALSE(isPlanningContentDuplicatedByReasoning("Let me check the logs.", 5, segs));
  EXPECT_TRUE(isPlanningContentDuplicatedByReasoning("Let me check the logs.", 5, segs, 2));
  EXPECT_FALSE(isPlanningContentDuplicatedByReasoning(
      "The logs show errors.", 3, {{"reasoning-0", "The logs show errors.", 3}}));
  EXPECT_FALSE(isPlanningContentDuplicatedByReasoning("  ", 3, segs));
}

// Four backticks leave a fence open, so the text is not complete.
TEST(StreamText, CodeFencesAndBlocks) {
  EXPECT_TRUE(isCompleteCodeBlock(""));
  EXPECT_TRUE(isCompleteCodeBlock("```js\nx\n```"));
  EXPECT_FALSE(isCompleteCodeBlock("```js\nx"));
  EXPECT_FALSE(isCompleteCodeBlock("````"));

  struct Case {
    string text;
    std::vector<string> blocks;
    bool inCode;
  };
  // Each block keeps its trailing blank lines. A blank-line run inside a closed fence does not
  // split, a white-space-only line between blank lines is dropped, and text ending inside an open
  // fence keeps the unfinished fence as its last block with the flag set.
  const std::vector<Case> cases = {
      {"", {}, false},
      {"a\nb", {"a\nb"}, false},
      {"a\n\nb", {"a\n\n", "b"}, false},
      {"a\n\n\n\nb\n\nc\n\n", {"a\n\n\n\n", "b\n\n", "c\n\n"}, false},
      {"```\ncode\n\nmore\n```\n\nafter", {"```\ncode\n\nmore\n```\n\n", "after"}, false},
      {"text\n\n```py\nx\n\ny", {"text\n\n", "```py\nx\n\ny"}, true},
      {"a\n\n   \n\nb", {"a\n\n", "b"}, false},
  };
  for (const Case& c : cases) {
    const BlockSplit s = splitAtAllBlocks(c.text);
    EXPECT_EQ(s.blocks, c.blocks) << c.text;
    EXPECT_EQ(s.inCodeBlock, c.inCode) << c.text;
  }
}

}  // namespace
}  // namespace veltra::engine
