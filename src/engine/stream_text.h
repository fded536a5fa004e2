// Text functions over a model's reply: cleaning reasoning fragments and leaked tool-call markup,
// spotting repetition loops, telling planning chatter from a real answer, and choosing the closing
// text of a tool-using turn. Used by the stream processor, the executor, the iteration controller
// and the conversation view.
//
// All lengths, limits and positions are UTF-16 code units, as in JavaScript. Pure functions; any
// thread. None of them throws on any input.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltra::engine {

// Drops the non-answers models put in their reasoning fields ("None", "n/a.", " 'undefined' ",
// "no reasoning provided", ...): gives nullopt for those and for blank text, otherwise the text
// unchanged (not trimmed).
std::optional<std::string> sanitizeReasoningText(std::string_view text);

// Removes tool-call markup some models leak into their text (after decoding the few HTML
// entities they sometimes escape it with). Text without markup is returned unchanged, apart from
// the entity decoding.
std::string stripLeakedToolCallMarkup(std::string_view text);

struct LeakedToolCall {
  std::string name;
  std::string arguments;  // raw JSON text, "{}" when none
};
// The calls found in leaked tool-call markup, in text order; empty when there is none.
std::vector<LeakedToolCall> extractLeakedToolCalls(std::string_view text);

// True when the reasoning merely repeats the content (or the other way round), ignoring case and
// white space, or when their word sets are nearly the same. False when either is blank.
bool isDuplicateReasoningContent(std::string_view reasoning, std::string_view content);

struct RepetitionResult {
  bool isRepeating = false;
  std::size_t patternLength = 0;  // UTF-16 units
  std::size_t repetitions = 0;
};
// Whether the end of `text` is a block repeated at least `minRepeats` times. Looks only at the
// last `window` units, so the cost is bounded whatever the length of `text`.
RepetitionResult detectStreamingRepetition(std::string_view text, std::size_t minRepeats = 3,
                                           std::size_t window = 12000);

// Cuts `text` right after the first occurrence of its last `patternLength` units. Unchanged when
// `patternLength` is 0 or the text is empty.
std::string truncateRepetitiveContent(std::string_view text, std::size_t patternLength);

// True for a short line that only announces what the model is about to do ("Let me check the
// logs.", "Now I'll read the file").
bool looksLikePlanningOnlyText(std::string_view text);

struct ResponseAnalysis {
  std::string visibleText;  // the trimmed content, or the trimmed reasoning when there is none
  bool hasVisibleText = false;
  bool isPlanningOnly = false;
  bool containsToolActionIntent = false;
  bool hasSubstantiveAnswer = false;
  bool shouldContinueForToolAction = false;
};
// Judges a reply that came without tool calls: a real answer, or an announced action the model
// never took.
ResponseAnalysis analyzeAssistantResponse(std::string_view content, std::string_view reasoning);

struct SummaryContentInput {
  std::string fullContent;
  bool hasContentSegments = false;
  std::optional<std::string> summaryContent;
  std::optional<std::string> preToolContent;
  std::vector<std::string> inlineContents;
  std::vector<std::string> reasoningContents;
};
// The closing text of a tool-using turn without what was already shown before or between the
// tool calls; nullopt when nothing new remains.
std::optional<std::string> resolveSummaryContent(const SummaryContentInput& in);

struct ReasoningSegment;  // engine/messages.h

// True when a planning-only content segment is repeated by a reasoning segment at a nearby
// position (the view hides such content).
bool isPlanningContentDuplicatedByReasoning(std::string_view content, int position,
                                            const std::vector<ReasoningSegment>& reasoningSegments,
                                            int tolerance = 1);

// True when every code fence (three backticks) is closed.
bool isCompleteCodeBlock(std::string_view text);

struct BlockSplit {
  std::vector<std::string> blocks;
  bool inCodeBlock = false;  // the text ends inside an open fence
};
// Splits Markdown after every blank-line run outside code fences (for progressive rendering).
BlockSplit splitAtAllBlocks(std::string_view text);

}  // namespace veltra::engine
