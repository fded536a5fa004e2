// `edit_file`: find/replace (tolerant of line endings, tabs against blanks, trailing blanks and
// small line edits, with the replacement re-indented), line ranges, and batches of find/replace
// pairs applied all or nothing; guards refuse likely wrong matches and mass deletions; the result
// carries a numbered preview of the changed region.
//
// The matching functions are pure (any thread); editFile blocks on file I/O (worker).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "tools/file_support.h"

namespace veltra::tools {

struct FuzzyMatch {
  bool found = false;
  std::string matchedText;
  std::size_t index = 0;  // byte offset
  std::int64_t lineNumber = 0;
  double similarity = 0;
  std::string matchType;  // "exact", "normalized" or "line_fuzzy"
};

// 1 − Levenshtein distance / longer length (over UTF-16 units); 1 for equal texts, 0 when either
// is empty.
double similarity(std::string_view a, std::string_view b);
FuzzyMatch fuzzyFind(std::string_view content, std::string_view find, double threshold = 0.85);
// The replacement shifted to the indentation of the matched text.
std::string reindentReplacement(const std::string& matched, const std::string& find,
                                const std::string& replacement);

struct EditRequest {
  std::string path;
  std::optional<std::string> find;
  std::optional<std::string> replace;
  bool replaceAll = false;
  std::optional<std::int64_t> startLine;
  std::optional<std::int64_t> endLine;
  // Each { find, replace }; already checked to be texts.
  std::vector<std::pair<std::string, std::string>> edits;
  std::optional<std::string> explanation;
  double similarityThreshold = 0.85;
};

// Applies the edit to the file (worker): backup just before the write, the write keeping the
// file's conventions, the read cache entry dropped.
FileOpResult editFile(const EditRequest& request);

}  // namespace veltra::tools
