// The model service client: chat-completion requests (streamed and not), retries with the shared
// rate-limit tracker, user-readable failures, SSE reading under connect/read timeouts, BYOK status,
// the catalogue and account calls.
//
// Core loop only. Every failure is thrown as an exception whose message is the user-readable text
// (base::Error, base::TimeoutError, ToolNotSupportedError, or the caller's abort reason). Every
// request takes the caller's signal (also during its retry waits) and runs under the connect and
// read timeouts. The coroutines take their parameters by value: they may outlive the caller's
// expression (spawn, detach).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "base/runtime.h"
#include "engine/stream_processor.h"  // ReasoningConfig

namespace veltra::platform {
class HttpResponse;
}

namespace veltra::engine {

using base::Json;

inline constexpr const char* kInvalidApiKeyMessage =
    "Invalid API key. Please check your OpenRouter API key in Settings.";

class ToolNotSupportedError : public base::Error {
 public:
  ToolNotSupportedError(const std::string& message, std::string originalError)
      : base::Error(message, "ToolNotSupportedError"), originalError_(std::move(originalError)) {}
  const std::string& originalError() const { return originalError_; }

 private:
  std::string originalError_;
};

struct ProviderConfig {
  std::string apiKey;
};

// The API base: VELTRA_API_BASE from the environment, else the build constant. No trailing "/".
std::string apiBase();
// Authorization, Content-Type, HTTP-Referer, X-Title.
std::vector<std::pair<std::string, std::string>> requestHeaders(const std::string& apiKey);

// STREAM_TIMEOUTS (values live in base::durations() so tests can shorten them).
struct StreamTimeouts {
  std::int64_t connectMs;
  std::int64_t readMs;
};
StreamTimeouts STREAM_TIMEOUTS();

// ---------------------------------------------------------------------------------------------
// Rate-limit tracker (one per process).

struct RateLimitTracker {
  std::vector<std::int64_t> recentRateLimits;
  std::int64_t proactiveDelay = 0;
  void record429();
  // Prunes the window; an empty window resets the delay. Returns the delay to wait.
  std::int64_t pruneBeforeRequest();
};
RateLimitTracker& rateLimitTracker();

// Delay before retrying after a 429 on attempt n: retry-after seconds (parseInt) times 1000, else
// 2^n seconds plus jitter.
std::int64_t rateLimitRetryDelay(const std::optional<std::string>& retryAfter, int attempt);
// Exponential server-error delay for attempt n: 2^(n-1) seconds plus jitter.
std::int64_t serverErrorRetryDelay(int attempt);

// The user-readable message for a failed reply with status and body text.
std::string serverErrorMessage(int status, const std::string& text);
bool isToolUnsupportedError(const std::string& text);

// ---------------------------------------------------------------------------------------------
// Timeout controller: an owned signal aborted with a TimeoutError when its timer fires, linked to
// the caller's signal. Lives for one attempt. Only the latest arming can fire: an expiry already
// queued when the timer is re-armed, paused or cleared is ignored.

class TimeoutController {
 public:
  TimeoutController(base::SignalPtr callerSignal, std::optional<std::int64_t> timeoutMs);
  ~TimeoutController();
  const base::SignalPtr& signal() const { return ctrl_.signal(); }
  // Re-arms the timer with ms, else the creation timeout, else readMs.
  void resetTimeout(std::optional<std::int64_t> ms = std::nullopt);
  // Stops the timer until the next resetTimeout (the consumer's own time is not a stall).
  void pauseTimeout();
  // Clears the timer and unlinks the caller's signal. Idempotent.
  void cleanup();

  static std::string timeoutMessage(std::int64_t ms);

 private:
  void arm(std::int64_t ms);
  base::AbortController ctrl_;
  base::SignalPtr caller_;
  base::AbortSignal::ListenerId callerListener_ = 0;
  std::optional<std::int64_t> timeoutMs_;
  std::shared_ptr<void> timer_;  // asio timer, kept opaque here
  std::shared_ptr<std::uint64_t> generation_ = std::make_shared<std::uint64_t>(0);
};

// ---------------------------------------------------------------------------------------------
// SSE reading: reads the body of `response` and passes every parsed chunk to `onChunk` (which
// returns false to stop early). The read timer measures only the wait for the network: after a
// read that delivered data `pauseTimeout` stops it while the chunk is handled (and
// `waitForConsumer` is awaited: a slow consumer holds the reading back, which pauses the
// transfer), and `resetTimeout` re-arms it before the next read. `cleanup` runs on [DONE] and
// once more on exit. Every exit (end, [DONE], early stop, an error or a throwing consumer)
// cancels the response.
using ChunkSink = std::function<bool(const Json&)>;
using ConsumerWait = std::function<base::Task<void>()>;
struct SseOptions {
  std::string label = "Stream";
  std::function<void()> resetTimeout;
  std::function<void()> cleanup;
  std::function<void()> pauseTimeout;
  ConsumerWait waitForConsumer;
};
base::Task<void> parseSSEStream(std::shared_ptr<platform::HttpResponse> response, ChunkSink onChunk,
                                SseOptions options);

// ---------------------------------------------------------------------------------------------
// Requests.

// The body's `reasoning` object for a config.
Json buildReasoningField(const ReasoningConfig& r);

struct StreamOptions {
  std::string model;
  std::optional<double> temperature;     // default 0.7
  std::optional<std::int64_t> maxTokens;  // default 4096
  Json tools = Json::array();
  std::optional<ReasoningConfig> reasoning;
  base::SignalPtr signal;
  // Awaited after each received piece of the stream was handed to onChunk (optional).
  ConsumerWait waitForConsumer;
};
// Builds the body of a streamed chat request.
Json buildStreamBody(const Json& messages, const StreamOptions& options);
// The executor's streamed request with retries. Calls onChunk for every chunk; ends when the
// stream ends or onChunk returns false.
base::Task<void> streamChatCompletion(ProviderConfig config, Json messages, StreamOptions options,
                                      ChunkSink onChunk);

struct WebSearchOptions {
  std::string engine;
  std::optional<std::int64_t> maxResults;
  std::optional<std::string> searchPrompt;
};

struct AdvancedOptions {
  std::string model;
  bool useFree = false;
  bool useNitro = false;
  bool useFloor = false;
  std::optional<WebSearchOptions> webSearch;
  Json tools = Json::array();
  std::optional<double> temperature;
  std::optional<std::int64_t> maxTokens;
  Json advancedParams = nullptr;  // top_p, top_k, ... stop, response_format, prediction
  Json provider = nullptr;
  std::vector<std::string> fallbackModels;
  base::SignalPtr signal;
};
// The model id with its routing suffixes.
std::string advancedModelId(const AdvancedOptions& options);
Json buildAdvancedBody(const Json& messages, const AdvancedOptions& options);
base::Task<void> streamAdvancedChatCompletion(ProviderConfig config, Json messages,
                                              AdvancedOptions options, ChunkSink onChunk);

struct ChatOptions {
  std::string model;
  std::optional<double> temperature;      // default 0.3
  std::optional<std::int64_t> maxTokens;  // default 4096
  base::SignalPtr signal;
};
// Non-streaming, through the retrying fetch. Returns the parsed reply.
base::Task<Json> chatCompletion(ProviderConfig config, Json messages, ChatOptions options);
// Text of the reply to an image + prompt, or "".
base::Task<std::string> analyzeImage(ProviderConfig config, std::string imageUrl, std::string prompt,
                                     std::string model = "openai/gpt-4o-mini",
                                     base::SignalPtr signal = nullptr);

struct WebSearchChatOptions {
  std::string model;
  std::optional<WebSearchOptions> webSearch;
  std::optional<double> temperature;      // default 0.7
  std::optional<std::int64_t> maxTokens;  // default 4096
  base::SignalPtr signal;
};
// { message, usage }.
base::Task<Json> chatWithWebSearch(ProviderConfig config, Json messages,
                                   WebSearchChatOptions options);
base::Task<void> streamChatWithWebSearch(ProviderConfig config, Json messages,
                                         WebSearchChatOptions options, ChunkSink onChunk);

// Catalogue and account.
base::Task<Json> fetchModelsFromOpenRouter(std::string apiKey, base::SignalPtr signal = nullptr);
base::Task<Json> fetchOpenRouterKeyData(std::string apiKey, base::SignalPtr signal = nullptr);
base::Task<Json> fetchOpenRouterCredits(std::string apiKey, base::SignalPtr signal = nullptr);

struct ByokStatus {
  bool isByok = false;
  double byokCost = 0;
};
// Waits, then asks whether a generation was billed to the user's own key; nullopt when unknown.
base::Task<std::optional<ByokStatus>> fetchGenerationByokStatus(std::string apiKey,
                                                                std::string generationId,
                                                                base::SignalPtr signal = nullptr);

}  // namespace veltra::engine
