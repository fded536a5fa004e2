// Turns one streamed model reply (its parsed chat-completion chunks) into one assistant turn:
// visible text and reasoning separated, tool calls assembled from their fragments, usage,
// generation id and finish reason picked up, and "content", "reasoning", "content_replace" and
// "tool_call_streaming" events forwarded while reading.
//
// Push-based: the reader feeds chunks one at a time; the caller checks its abort signal before
// each chunk (an aborted run stops without flush or classification) and calls finish() after the
// last one or when processChunk() asked to stop.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/surrogates.h"
#include "engine/messages.h"

namespace veltra::engine {

// ---------------------------------------------------------------------------------------------
// Usage and reasoning request settings.

// The usage a chunk reports (usually only the last one).
struct ChunkUsage {
  std::optional<std::int64_t> promptTokens;          // prompt_tokens
  std::optional<std::int64_t> completionTokens;      // completion_tokens
  std::optional<std::int64_t> totalTokens;           // total_tokens
  std::optional<double> cost;                        // provider-reported US dollars
  std::optional<std::int64_t> cacheReadInputTokens;  // cache_read_input_tokens
  bool isByok = false;                               // billed to the user's own provider key
  std::optional<double> upstreamInferenceCost;       // set only when isByok and above 0
};
// Snake-case field names as the provider sends them; absent fields are left out.
Json toJson(const ChunkUsage& u);

// Receives the prompt-cache figures of each usage record when prompt caching is on (the usage
// accounting registers it). Core loop only.
using PromptCacheReporter =
    std::function<void(std::int64_t promptTokens, std::int64_t cacheReadInputTokens,
                       std::int64_t cacheCreationInputTokens)>;
void setPromptCacheReporter(PromptCacheReporter reporter);

// The usage record of a chunk's `usage` value; nullopt when it is absent or not an object.
// With `enablePromptCaching` the prompt-cache figures also go to the registered reporter.
std::optional<ChunkUsage> extractUsageFromChunk(const Json& usage, bool enablePromptCaching);

// What the request's `reasoning` field is built from (the provider client turns it into the
// body field).
struct ReasoningConfig {
  bool enabled = false;
  std::optional<std::string> effort;
  std::optional<std::int64_t> maxTokens;  // max_tokens
  std::optional<bool> exclude;
};
// From the `thinking` preference { enabled, effort, maxTokens, exclude }; a missing or mistyped
// object or field gives the default (disabled, nothing else set).
ReasoningConfig buildReasoningConfig(const Json& thinking);

// ---------------------------------------------------------------------------------------------
// Model family rules.

// Models that put their whole answer into the reasoning field (and leak reasoning paragraphs into
// their content when they call tools).
bool modelOutputsContentAsReasoning(std::string_view model);
// Reasoning text that is formatted like an answer (tables, bold headings, bold labels).
bool reasoningLooksLikeContent(std::string_view text);
// A paragraph that talks about the user's request rather than to the user.
bool isReasoningFragment(std::string_view text, std::size_t minLength = 80);

// ---------------------------------------------------------------------------------------------
// Thinking tags inside the content.

struct TaggedPiece {
  enum class Kind { Reasoning, Content };
  Kind kind = Kind::Content;
  std::string text;
};

// Splits streamed content at <think>/<thinking> tags (any case). Holds back at most the last 14
// characters when they may be the start of a tag split across fragments.
class ThinkingTagExtractor {
 public:
  std::vector<TaggedPiece> push(std::string_view text);
  // The rest of the buffer as one piece; back to outside a thinking block.
  std::vector<TaggedPiece> flush();
  // Whether `text` contains an opening thinking tag.
  static bool hasThinkingTags(std::string_view text);

 private:
  std::string buffer_;
  bool inThinking_ = false;
};

// ---------------------------------------------------------------------------------------------
// The processor.

struct StreamingProcessorConfig {
  std::string model;
  bool thinkingEnabled = false;  // whether the user enabled reasoning
  bool enablePromptCaching = false;
};

struct StreamResult {
  std::string fullContent;
  std::string fullReasoning;
  std::vector<WireToolCall> toolCalls;  // in fragment index order
  std::optional<ChunkUsage> actualUsage;
  std::optional<std::string> generationId;
  std::optional<std::string> finishReason;
  bool repetitionDetected = false;
};

using StreamEventSink = std::function<void(StreamEvent&& event)>;

// One per model request; core loop (or any single thread). The sink is called synchronously from
// processChunk()/finish() and must not call back into the processor.
class StreamingProcessor {
 public:
  explicit StreamingProcessor(StreamingProcessorConfig config);

  // Handles one parsed chunk (anything that is not an object is ignored). Returns false when
  // reading must stop (a repetition loop or a length cap); the caller then releases the stream
  // and calls finish().
  bool processChunk(const Json& chunk, const StreamEventSink& sink);

  // After the last chunk (or a stop): emits what is held back, the repetition notice, and runs
  // the final classification. Call once; later calls do nothing. Not called after an abort.
  void finish(const StreamEventSink& sink);

  // The state so far: complete after finish(), partial (for salvage) before it.
  StreamResult getResult() const;

 private:
  void appendContent(std::string_view text);
  void appendReasoning(std::string_view text);
  void emitPieces(std::vector<TaggedPiece> pieces, const StreamEventSink& sink);
  void handleContent(std::string_view fragment, const StreamEventSink& sink);
  void handleToolCallFragment(const Json& fragment, const StreamEventSink& sink);
  bool checkLimits();
  void classify(const StreamEventSink& sink);

  StreamingProcessorConfig config_;
  bool outputsContentAsReasoning_ = false;

  std::string fullContent_;
  std::string fullReasoning_;
  // Running UTF-16 lengths, so the per-chunk checks never rescan the texts.
  std::size_t contentUnits_ = 0;
  std::size_t reasoningUnits_ = 0;
  std::map<std::int64_t, WireToolCall> toolCalls_;
  std::optional<ChunkUsage> actualUsage_;
  std::optional<std::string> generationId_;
  std::optional<std::string> finishReason_;
  bool repetitionDetected_ = false;
  std::size_t lastRepetitionCheckLen_ = 0;
  bool checkedForThinkingTags_ = false;
  std::optional<ThinkingTagExtractor> thinkingExtractor_;
  bool stopped_ = false;
  bool finished_ = false;
  // Halves of surrogate pairs split across chunks, per text stream.
  base::SurrogateJoiner contentJoin_;
  base::SurrogateJoiner reasoningJoin_;
  std::map<std::int64_t, base::SurrogateJoiner> argumentJoin_;
};

// Limits of the processor (UTF-16 units).
inline constexpr std::size_t kRepetitionCheckStep = 2000;
inline constexpr std::size_t kContentCap = 200000;
inline constexpr std::size_t kReasoningCap = 100000;
inline constexpr std::size_t kThinkingTagProbe = 8;
inline constexpr std::size_t kPartialTagGuard = 14;

// Appended to the content of a reply cut by the repetition or length guard.
extern const char* const REPETITION_NOTICE;

}  // namespace veltra::engine
