// Result shaping: a finished tool call's ToolResult turned into the display record of the
// tool-call view (visualization kind and data, guidance with next steps and warnings, metrics),
// and for a failed call a proposed self-correction (likely cause, suggestion, example call,
// related tools). Shaping never changes what the tool did and never fails: missing fields give
// fallback texts.
//
// Pure; any thread.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "engine/messages.h"

namespace veltra::tools {

using base::Json;

// The parts a shaper contributes; null members are absent.
struct ShapedParts {
  Json visualization = nullptr;   // { type, streamable, data { type, ... } }
  Json guidance = nullptr;        // { nextSteps, warnings, alternatives }
  Json metrics = nullptr;         // { linesChanged, bytesProcessed }
  Json selfCorrection = nullptr;  // { likelyCause, suggestion, example?, relatedTools }
};

// The ToolResult as JSON plus `visualization`, `guidance`, `metrics` { duration, ... } and, for a
// failure, `selfCorrection`.
Json enhanceToolResult(const engine::ToolResult& result, const Json& args);

ShapedParts formatReadFileResult(const Json& result);
ShapedParts formatWriteFileResult(const Json& result, const Json& args);
ShapedParts formatEditFileResult(const Json& result);
ShapedParts formatCommandResult(const std::string& command, const std::string& stdoutText,
                                const std::string& stderrText, double exitCode,
                                const std::string& cwd);
ShapedParts formatErrorWithCorrection(const std::string& tool, const Json& args,
                                      const std::string& error);

// The self-correction's suggestion when present, else the guidance's next steps, else nothing.
std::vector<std::string> getSuggestedNextSteps(const Json& shaped);
// True when the shaped result has both an error and a self-correction.
bool shouldSelfCorrect(const Json& shaped);

// The language of a path for code display ("text" when unknown).
std::string languageFromPath(const std::string& path);

}  // namespace veltra::tools
