// The agent executor: runs the model-tool-model loop of one conversation. A run starts from one
// user request (text plus attachments) and ends with a final answer, a stop, an error or the
// iteration limit. Each iteration prepares the request (system prompt, history, tools), streams
// the reply through the stream processor, and either accepts it as the answer, continues a reply
// that was cut, nudges a weak one, or dispatches its tool calls and goes round again. Everything a
// run produces reaches the caller as StreamEvents, plus state, usage and telemetry callbacks.
//
// What lies above the engine (the tool registry, the workspace loaders, the image store) comes in
// through the options as functions, so the executor stays below them in the dependency order.
//
// Core loop only. One executor runs at most one run at a time: a second run() while one is active
// queues its text for the active run (or stops a stale one and starts afresh).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "engine/context_budget.h"
#include "engine/failure_tracker.h"
#include "engine/memory_manager.h"
#include "engine/messages.h"
#include "engine/models.h"
#include "engine/provider.h"
#include "engine/system_prompt.h"
#include "engine/tool_dispatch.h"
#include "engine/tool_runner.h"
#include "engine/usage.h"
#include "engine/workspace_context.h"

namespace veltra::engine {

// Sends one streamed request and hands its chunks on (streamChatCompletion by default).
using RequestStreamFn =
    std::function<base::Task<void>(ProviderConfig, Json messages, StreamOptions, ChunkSink)>;

struct AgentExecutorOptions {
  std::string sessionId;  // a new id when empty
  std::optional<std::string> model;
  std::vector<ModelInfo> models;  // FALLBACK_MODELS when empty
  std::string apiKey;
  std::optional<std::string> jinaApiKey;
  std::optional<std::string> webSearchMode;
  Json webSearchSettings = nullptr;
  Json modelPreferences = nullptr;  // { simple, reasoning, vision, code }
  Json teamModels = nullptr;
  Json openRouterSettings = nullptr;  // { thinking, byok: { enabled }, webSearch, ... }
  Personalization personalization;
  std::optional<std::vector<std::string>> enabledToolNames;  // absent: all tools
  bool skipDestructiveCheck = false;
  int maxIterations = 35;
  bool enablePromptCaching = true;
  bool enableContextCompression = true;
  bool enableCostTracking = true;
  bool enableToolOutputStrategies = true;
  bool enableTaskPlanning = true;
  bool enableToolCaching = true;
  bool enableErrorLearning = true;
  bool enableSmartContext = true;
  double maxContextUtilization = 0.8;
  std::int64_t reserveTokensForCompletion = 6144;
  std::optional<BudgetConfig> budgetConfig;
  Summarizer summarizer;
  ConfirmActionFn confirmAction;
  // Called with a question of ask_human; its answer (or failure) settles the call. Without it
  // the question waits for provideHumanInput.
  std::function<void(const HumanInputRequest&)> onHumanInputNeeded;
  std::function<void(const AgentState&)> onStateChange;
  std::function<void(const TokenUsage&)> onTokenUsage;
  std::function<void(const ToolCall&)> onToolCall;
  std::function<void(const ToolResult&)> onToolResult;
  ToolOutputFn onStreamingOutput;
  std::function<void(const Json&)> onSubAgentComplete;
  std::function<void(const Json&)> onAggregatedUsage;
  std::function<void(const BudgetStatus&)> onBudgetWarning;
  std::function<void(const CompressionReport&)> onCompressionApplied;
  std::function<void(const Json&)> onReliabilityTelemetry;

  // Collaborators from the layers above.
  std::shared_ptr<ToolRunner> tools;  // null: tool calls are answered with an error
  // The chat-completion tool entries for the enabled names (absent: all tools).
  std::function<Json(const std::optional<std::vector<std::string>>&)> toolDefinitions;
  std::function<base::Task<std::optional<WorkspaceContext>>()> loadWorkspaceContext;
  std::function<base::Task<std::optional<EnvironmentIdentity>>()> loadEnvironmentIdentity;
  // A stored image ({conversationId, filename}) as a data URL; throws when it cannot be read.
  std::function<base::Task<std::string>(Json imageRef)> loadImage;
  RequestStreamFn requestStream;  // default: streamChatCompletion
  platform::Profile profile = platform::activeProfile();
};

struct RunOptions {
  std::optional<bool> thinkingOverride;
};

struct InvokeResult {
  std::string content;
  std::vector<ToolCall> toolCalls;
  std::vector<ToolResult> toolResults;
};

// The run's texts shown to the user and the model.
namespace agent_texts {
extern const char* const MESSAGE_RECEIVED;
extern const char* const GUIDANCE_RECEIVED;
extern const char* const CONTINUE_PROMPT;
extern const char* const NOTICE_LENGTH;
extern const char* const NOTICE_INCOMPLETE;
extern const char* const NOTICE_UNEXPECTED;
extern const char* const MAX_ITERATIONS;
extern const char* const BUDGET_REACHED;
extern const char* const TRUNCATED_HINT;
}  // namespace agent_texts

class AgentExecutor : public std::enable_shared_from_this<AgentExecutor> {
 public:
  explicit AgentExecutor(AgentExecutorOptions options);
  ~AgentExecutor();
  AgentExecutor(const AgentExecutor&) = delete;
  AgentExecutor& operator=(const AgentExecutor&) = delete;

  // Runs one request, handing every event to `emit` in order. Never throws: failures end as an
  // "error" event, stops and every other end as "done". Keep the executor alive until it returns
  // (hold a shared_ptr).
  base::Task<void> run(std::string input, std::vector<Attachment> attachments, RunOptions options,
                       StreamEventSink emit);
  // The same as a sequence the caller reads.
  base::AsyncQueue<StreamEvent> stream(std::string input, std::vector<Attachment> attachments = {},
                                       RunOptions options = {});
  base::Task<InvokeResult> invoke(std::string input);

  void abort();
  bool isAborted() const;
  bool getIsStreaming() const { return isStreaming_; }
  bool isStale() const;
  void injectMessage(std::string text);
  std::size_t pendingInjectedCount() const { return pendingInjectedMessages_.size(); }
  void provideHumanInput(std::string text);

  const AgentState& getState() const { return state_; }
  const std::string& getSessionId() const { return options_.sessionId; }
  void setSessionId(std::string id);
  std::vector<AgentMessage> getMessages() const { return messages_; }
  void setMessages(std::vector<AgentMessage> messages) { messages_ = std::move(messages); }
  void clearHistory();

  TokenUsage getTokenUsage() const { return usage_.getTokenUsage(); }
  void setTokenUsage(const TokenUsage& u) { usage_.setTokenUsage(u); }
  void resetTokenUsage() { usage_.resetTokenUsage(); }
  void updateTokenUsage(std::int64_t prompt, std::int64_t completion,
                        const UsageUpdateOptions& options = {});
  void addImageCost(double cost, std::int64_t count = 1) { usage_.addImageCost(cost, count); }
  std::optional<FormattedCostSummary> getCostSummary() const;
  std::optional<Json> getCacheStats() const;

  // Merges options (a given personalization field by field; see the .cpp for what is re-derived).
  void updateOptions(const AgentExecutorOptions& update);
  const AgentExecutorOptions& options() const { return options_; }
  base::Task<void> reloadWorkspace();
  const std::optional<WorkspaceContext>& getWorkspaceContext() const { return workspaceContext_; }
  const MemoryManager* memoryManager() const { return memory_.get(); }

  // The system prompt the next request would carry.
  std::string buildSystemPrompt(const ToolSupportOptions& support) const;

 private:
  struct Run;
  enum class Step { Next, Retry, End };
  base::Task<Step> iteration(Run& run, int iteration);
  Step textAnswer(Run& run, int iteration, const StreamResult& result, const std::string& turnText,
                  bool interrupted);
  Step finishWith(Run& run, std::optional<std::string> storeText);
  void setState(AgentState s);
  void patchState(const std::function<void(AgentState&)>& fn);
  base::Task<AgentMessage> userMessage(std::string input, std::vector<Attachment> attachments);
  void emitTelemetry(Json record);
  void registerStaticPrompts();
  ModelInfo modelRecord(const std::string& id) const;

  AgentExecutorOptions options_;
  std::vector<AgentMessage> messages_;
  AgentState state_;
  TokenUsageManager usage_;
  std::shared_ptr<base::AbortController> abortController_;
  std::optional<std::int64_t> abortRequestedAt_;
  bool abortLatencyReported_ = true;
  bool isStreaming_ = false;
  std::int64_t streamStartedAt_ = 0;
  std::vector<std::string> pendingInjectedMessages_;
  std::optional<HumanInputRequest> humanInput_;
  FailureTracker failureTracker_;
  RunToolState runTools_;
  bool environmentLoaded_ = false;
  std::optional<WorkspaceContext> workspaceContext_;
  std::unique_ptr<MemoryManager> memory_;
  std::string continuationText_;
  int continuationAttempts_ = 0;
  int transientRetryCount_ = 0;
  std::uint64_t runCounter_ = 0;
};

std::shared_ptr<AgentExecutor> createAgent(AgentExecutorOptions options);

// Helpers of the run, for tests.
// Whether a text answer looks cut off (unbalanced fences or inline code, an open bracket at the
// end, or an open bracket near the end followed by a separator).
bool looksIncomplete(const std::string& text);
// Transient failures are retried by the run without limit.
bool isTransientError(const std::string& message, const std::string& errorName = "");
// The notice label of a transient failure ("⏱️ Rate limit reached.", ...).
std::string transientErrorLabel(const std::string& message);
// The back-off before retry k (0-based), without the random part.
std::int64_t transientRetryBaseDelay(const std::string& message, int k);
// "code_generation", "vision_tasks", "complex_reasoning" or "simple_tasks".
std::string categorizeTask(const std::string& text);
std::string selectModelForTask(const std::vector<ModelInfo>& models, const std::string& category,
                               bool needsVision, const Json& preferences);
// The message of a top-level `error` object that a model service sends inside its stream.
std::string streamErrorMessage(const Json& error);

}  // namespace veltra::engine
