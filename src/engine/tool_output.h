// Tool result compaction: what the model reads of a tool's result. A per-tool shaping step keeps
// the fields that matter and cuts long texts to the tool's token budget (leaving a note of how much
// was cut and how to get the rest); a final check compares the whole text with a per-tool maximum.
// The full result still goes to the conversation view; only the model's copy is compacted.
//
// Pure functions plus in-memory truncation metrics. Any thread may compact; the metrics and the
// output cleaner hook are for the core loop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace veltra::engine {

using base::Json;

// Token budgets for text inside results, by tool; "default" for the others.
extern const std::map<std::string, int> TOOL_TOKEN_BUDGETS;
int getToolTokenBudget(const std::string& toolName);
// The read_file budget below 200 lines, 8000 below 500, else 12000.
int getReadFileTokenBudget(std::int64_t lineCount);
// The retrieval hint appended to a truncation note of the tool; nullptr when it has none.
const char* toolRetrievalHint(const std::string& toolName);

// The text of a value: text as it is, null as "", numbers and booleans plain, anything else as
// JSON with 2-space indentation.
std::string toolValueText(const Json& value);

// Cuts `text` to max(1, floor(4 × tokens)) characters (UTF-16 units), at the last line break
// when it lies in the last fifth, and appends "\n[...{k} tokens truncated — {hint}]" (the tool's
// hint, or none). Reports the cut under `metricName` ("unknown" when empty). Unchanged when it
// fits.
std::string truncateToTokenBudget(std::string_view text, double tokens,
                                  const std::string& metricName = "", bool withHint = true);

// The per-tool shaping step alone.
Json shapeToolResult(const std::string& toolName, const Json& value);

// The text of the tool message: the shaped value as compact JSON, then (when `enabled`) the final
// check against the tool's maximum. Never throws.
std::string applyToolOutputStrategy(const std::string& toolName, const Json& value,
                                    bool enabled = true);

// --- truncation metrics (in memory only)
// ----------------------------------------------------------

struct ToolTruncationMetrics {
  std::int64_t operations = 0;
  std::int64_t tokensTruncated = 0;
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> byTool;  // operations, tokens
};
void recordToolTruncationMetric(const std::string& toolName, std::int64_t tokens);
ToolTruncationMetrics toolTruncationMetrics();
void resetToolTruncationMetricsForTesting();

// The tools layer installs its terminal-output cleaner here (used for run_background previews);
// without one previews pass unchanged.
void setCommandOutputCleaner(std::function<std::string(std::string_view)> cleaner);

}  // namespace veltra::engine
