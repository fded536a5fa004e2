// Token budget of a request and context compression.
//
// Before each request the executor measures the prepared conversation (`prepareMessages`). Past
// half of the context window, relevance-based pruning (the smart context manager) keeps the
// messages that matter most for the latest user request; when the request is still larger than the
// allowed share of the window, staged compression (`compressContext`) masks old tool outputs,
// drops middle turns, and finally summarises old turns when a summariser is given. Pruning and
// compression only shape the request; the agent history is never changed.
//
// Every step keeps a request valid for the provider: an assistant message with `tool_calls` and
// the `tool` messages answering it are kept or dropped together (a "tool-call group").
//
// All of this runs on the core loop (the smart context manager is a process-wide single
// instance that keeps per-message caches). Messages are taken by const reference and copied into
// the results; nothing keeps references past a call except where a type says so.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.h"
#include "engine/messages.h"

namespace veltra::engine {

struct ContextUtilizationThresholds {
  double proactive = 0.5;
  double medium = 0.55;
  double high = 0.7;
  double critical = 0.85;
  double defaultMaxUtilization = 0.8;
};
inline constexpr ContextUtilizationThresholds CONTEXT_UTILIZATION_THRESHOLDS{};

struct CompletionTokenReserves {
  std::int64_t defaultReserve = 4096;  // `default`
  std::int64_t balanced = 6144;
  std::int64_t criticalMinimum = 8192;
};
inline constexpr CompletionTokenReserves COMPLETION_TOKEN_RESERVES{};

// Text of a message's content (part lists flattened, null as "").
std::string messageText(const AgentMessage& m);

// Tokens of a request's messages: 3 + per message 4, the content's tokens, 3 + name + arguments
// tokens per tool call, and 2 when it has a tool_call_id. Counts are cached by content.
std::int64_t countMessageTokens(const std::vector<AgentMessage>& messages);

// The message reduced to what goes on the wire: role, content, tool_calls, tool_call_id.
AgentMessage reduceMessage(const AgentMessage& m);

// ---------------------------------------------------------------------------------------------
// Smart context manager.

struct SmartContextConfig {
  double relevanceWeight = 0.5;
  double recencyWeight = 0.3;
  double importanceWeight = 0.2;
  bool alwaysPreserveSystem = true;
  int alwaysPreserveLastN = 4;
  int minMessagesToKeep = 6;
  std::int64_t maxContextTokens = 128000;
  std::int64_t reserveForCompletion = 4096;
};

// A partial configuration: the fields that are set replace the current ones.
struct SmartContextConfigUpdate {
  std::optional<double> relevanceWeight, recencyWeight, importanceWeight;
  std::optional<bool> alwaysPreserveSystem;
  std::optional<int> alwaysPreserveLastN, minMessagesToKeep;
  std::optional<std::int64_t> maxContextTokens, reserveForCompletion;
};

struct ScoredMessage {
  const AgentMessage* message = nullptr;  // points into the scored list; valid while it lives
  double relevanceScore = 0;
  double recencyScore = 0;
  double importanceScore = 0;
  double combinedScore = 0;
  std::int64_t tokens = 0;  // tokens of the content
  std::size_t index = 0;    // position in the input
};

struct RelevantMessage {
  std::size_t index = 0;
  double score = 0;     // rounded to 2 decimals
  std::string preview;  // first 50 characters of the content, then "..."
};

struct ContextSummary {
  std::size_t totalMessages = 0;
  std::int64_t totalTokens = 0;              // sum of content tokens
  std::vector<RelevantMessage> topRelevant;  // the five best by combined score
};

class SmartContextManager {
 public:
  explicit SmartContextManager(SmartContextConfig config = {});
  ~SmartContextManager();
  SmartContextManager(const SmartContextManager&) = delete;
  SmartContextManager& operator=(const SmartContextManager&) = delete;

  void updateConfig(const SmartContextConfigUpdate& update);
  const SmartContextConfig& config() const { return config_; }

  std::vector<ScoredMessage> scoreMessages(const std::vector<AgentMessage>& messages,
                                           const std::string& query);
  // The messages that fit `budget` (default maxContextTokens - reserveForCompletion), chosen by
  // combined score; system messages and the last N are always kept; tool-call groups are kept
  // or dropped whole. Returns reduced messages in input order (all of them when they fit).
  std::vector<AgentMessage> prioritize(const std::vector<AgentMessage>& messages,
                                       const std::string& query,
                                       std::optional<std::int64_t> budget = std::nullopt);
  ContextSummary getContextSummary(const std::vector<AgentMessage>& messages,
                                   const std::string& query);

  // Lower-cased terms of a text (paths, URLs, quoted texts, tool names, long words), sorted.
  static std::vector<std::string> extractTerms(const std::string& text);

  struct Analysis;  // per-content cache entry

 private:
  Analysis& analyse(std::string_view text);
  double relevance(const Analysis& content, const Analysis& query);

  SmartContextConfig config_;
  struct Caches;
  std::unique_ptr<Caches> caches_;
};

// The process-wide manager. The first call creates it with `update` applied over the defaults;
// later calls apply `update` to the current configuration. Core loop only.
SmartContextManager& getSmartContextManager(const SmartContextConfigUpdate& update = {});

// ---------------------------------------------------------------------------------------------
// Compression.

// Turns a list of messages into a summary text. A failure (exception) leaves the truncation
// result in place.
using Summarizer = std::function<base::Task<std::string>(std::vector<AgentMessage>)>;

struct CompressOptions {
  std::int64_t maxContextTokens = 0;  // required
  std::int64_t reserveTokens = 4096;
  int preserveRecentMessages = 4;
  Summarizer summarizer;  // optional
};

struct CompressionResult {
  std::vector<AgentMessage> messages;
  std::int64_t originalTokens = 0;
  std::int64_t compressedTokens = 0;
  double compressionRatio = 1;    // originalTokens / compressedTokens
  std::string strategy = "none";  // "none", "masking", "truncation" or "summarization"
};

base::Task<CompressionResult> compressContext(const std::vector<AgentMessage>& messages,
                                              CompressOptions options);

// The steps of compression, usable on their own.
// Masks the content of old tool messages (all but the last `keepRecent` tool messages) longer
// than `limit` tokens; masked messages get `compressed` and `originalTokens`.
std::vector<AgentMessage> maskToolOutputs(const std::vector<AgentMessage>& messages, int keepRecent,
                                          std::int64_t limit);
// One tool output masked to about `limit` tokens (unchanged when it fits).
std::string maskToolOutput(const std::string& content, std::int64_t limit);
// Drops whole middle turns to fit `budget`, keeping the leading system message, the oldest turns
// that fit and the last `keepTurns` turns.
std::vector<AgentMessage> truncateByTurns(const std::vector<AgentMessage>& messages,
                                          std::int64_t budget, int keepTurns);
// Turns: a new turn starts at every user message, except a user message standing inside a
// tool-call group (between an assistant message with tool calls and its last answer); messages
// before the first user message form a turn of their own. Returns each turn's [begin, end).
std::vector<std::pair<std::size_t, std::size_t>> splitTurns(
    const std::vector<AgentMessage>& messages);

// ---------------------------------------------------------------------------------------------
// Request preparation (called by the executor before each request).

struct CompressionReport {
  std::int64_t originalTokens = 0;
  std::int64_t compressedTokens = 0;
  std::string strategy;
};

struct PrepareOptions {
  std::int64_t contextLimit = 200000;
  bool enableSmartContext = true;
  bool enableContextCompression = true;
  double maxContextUtilization = CONTEXT_UTILIZATION_THRESHOLDS.defaultMaxUtilization;
  std::optional<std::int64_t> reserveTokensForCompletion;  // 4096 when unset
  Summarizer summarizer;
  std::function<void(const CompressionReport&)> onCompressionApplied;
};

struct PreparedMessages {
  std::vector<AgentMessage> messages;  // reduced to the four wire fields
  std::int64_t measuredTokens = 0;     // H: tokens of the full list before pruning
  std::string tier;                    // pruning tier applied ("" when none was)
  std::string strategy = "none";       // compression strategy applied
};

// The system message from `systemPrompt`, then the history (part lists flattened), pruned and
// compressed to fit (see the tiers in the .cpp); user messages that had images get their part
// lists back.
base::Task<PreparedMessages> prepareMessages(const std::string& systemPrompt,
                                             const std::vector<AgentMessage>& history,
                                             const PrepareOptions& options);

}  // namespace veltra::engine
