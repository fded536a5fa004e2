// Lone UTF-16 surrogates in JSON text. Some model services cut their reply text by UTF-16 units, so
// one streamed chunk can end with the first half of a surrogate pair ("\ud83d") and the next start
// with the second ("\udc69"). Such a chunk is valid JSON for JavaScript but not for a strict
// reader. parseJsonKeepingSurrogates reads it anyway, carrying each lone half through as a marker
// character; a SurrogateJoiner per text stream then rejoins halves that meet across chunks and
// turns a half that never meets its partner into U+FFFD, so no text is lost.
//
// Markers are the last 2048 code points of plane 16 (U+10F800..U+10FFFF, private use), one per
// surrogate value; genuine text in that range is taken for markers. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace veltra::base {

// jsonParse, and when that fails, a second reading with lone surrogate escapes as markers.
std::optional<Json> parseJsonKeepingSurrogates(std::string_view text);

// Rejoins the markers of one text stream (content, reasoning, one tool call's arguments).
class SurrogateJoiner {
 public:
  // The text with markers resolved; a first half at the very end is held back for the next push.
  std::string push(std::string_view text);
  // What is held back, as U+FFFD ("" when nothing is).
  std::string flush();
  bool holding() const { return pendingHigh_ != 0; }

 private:
  char16_t pendingHigh_ = 0;
};

}  // namespace veltra::base
