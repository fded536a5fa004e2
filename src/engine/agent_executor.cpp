/*
 * Holds the agent's user-facing texts and pure helpers that judge a reply or an error: cut-off
 * detection, transient-error tests, labels, back-off, task category and model choice. It also
 * holds the AgentExecutor methods for setup, state, abort and options. The executor keeps its
 * configuration in options_ and its token accounting in usage_, whose change callback forwards to
 * options_.onTokenUsage. State changes go through setState, which notifies options_.onStateChange
 * when it is set. Pending human input is a single slot; abort and provideHumanInput each clear it
 * before resolving it.
 */
#include "engine/agent_executor.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "base/errors.h"
#include "base/ids.h"
#include "base/regex.h"
#include "base/text.h"
#include "engine/stream_text.h"

namespace veltra::engine {

namespace agent_texts {
const char* const MESSAGE_RECEIVED =
    "\n\n💬 *Message received — will address it in the current response.*\n\n";
const char* const GUIDANCE_RECEIVED = "\n\n💬 *User guidance received — adjusting course.*\n\n";
const char* const CONTINUE_PROMPT =
    "[SYSTEM: Your previous response was cut off by the output token limit. Continue exactly from "
    "where you stopped. Do not repeat or restart earlier content. Do not add a new introduction, "
    "recap, apology, or commentary about being cut off. Finish the response directly.]";
const char* const NOTICE_LENGTH =
    "\n\n*[Response hit the model output limit before it could finish. Send \"continue\" to "
    "resume exactly where it left off.]*";
const char* const NOTICE_INCOMPLETE =
    "\n\n*[The response appears to have ended mid-thought or with incomplete formatting. Send "
    "\"continue\" to resume from where it left off.]*";
const char* const NOTICE_UNEXPECTED =
    "\n\n*[The response stream ended unexpectedly before it could finish. Send \"continue\" to "
    "resume from where it left off.]*";
const char* const MAX_ITERATIONS =
    "\n\n---\n\n⚠️ **Reached maximum iterations.** I've been working on this task but hit the "
    "limit. Here's where we are:\n\n• Check the tool results above for what was accomplished\n• "
    "You can continue with \"keep going\" or ask me to focus on a specific part\n• For complex "
    "tasks, try breaking them into smaller steps\n";
const char* const BUDGET_REACHED = "Budget limit reached. Please adjust your budget settings.";
const char* const TRUNCATED_HINT =
    "[TRUNCATED] Output hit token limit. Use edit_file with multi-edit to batch changes, or "
    "write_file with shorter content.";
}  // namespace agent_texts

namespace {

// Full Unicode lowering lets keyword tests match any letter case. has itself is a plain
// case-sensitive substring test.
std::string lower(const std::string& s) {
  return base::jsToLowerCase(s);
}

bool has(const std::string& haystack, const char* needle) {
  return haystack.find(needle) != std::string::npos;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Helpers.

bool looksIncomplete(const std::string& raw) {
  // Trailing white space is dropped first so the last visible character decides. Empty text is
  // never judged incomplete.
  const std::string text = base::jsTrimEnd(raw);
  if (text.empty()) return false;
  // Fences, then single backticks outside them.
  int fences = 0;
  int ticks = 0;
  bool inFence = false;
  for (std::size_t i = 0; i < text.size();) {
    // Any run of three or more backticks counts as one fence toggle and is consumed whole.
    // Backticks inside a fence are not counted as inline code.
    if (text.compare(i, 3, "```") == 0) {
      ++fences;
      inFence = !inFence;
      i += 3;
      while (i < text.size() && text[i] == '`') ++i;
      continue;
    }
    if (text[i] == '`' && !inFence) ++ticks;
    ++i;
  }
  if (fences % 2 != 0 || ticks % 2 != 0) return true;
  // A closed code block or closed inline code at the end is complete; an opening bracket is not.
  const char last = text.back();
  if (last == '(' || last == '[' || last == '{') return true;
  // Bracket balance looks only at the last 240 UTF-16 units. A closer never drives a count below
  // zero, so an earlier stray ')' cannot hide a later '('.
  const std::string tail = base::utf16Suffix(text, 240);
  int round = 0, square = 0, curly = 0;
  for (char c : tail) {
    switch (c) {
      case '(':
        ++round;
        break;
      case ')':
        round = std::max(0, round - 1);
        break;
      case '[':
        ++square;
        break;
      case ']':
        square = std::max(0, square - 1);
        break;
      case '{':
        ++curly;
        break;
      case '}':
        curly = std::max(0, curly - 1);
        break;
      default:
        break;
    }
  }
  const bool open = round > 0 || square > 0 || curly > 0;
  // Open brackets alone are not enough; the text must also end on ',', ':' or ';'. "call(a, b," is
  // incomplete, but "call(a) and b," is not.
  return open && (last == ',' || last == ':' || last == ';');
}

bool isTransientError(const std::string& message, const std::string& errorName) {
  const std::string m = lower(message);
  for (const char* k :
       {"rate limit", "429", "too many requests", "500", "502", "503", "504", "529", "server error",
        "overloaded", "temporarily unavailable", "network", "econnreset", "etimedout"})
    if (has(m, k)) return true;
  if (errorName == "TypeError" && has(m, "fetch")) return true;
  if (errorName == "TimeoutError") return true;
  // A timeout counts as transient unless the message mentions a budget.
  if (has(m, "timeout") && !has(m, "budget")) return true;
  if (has(m, "provider") && (has(m, "error") || has(m, "issue") || has(m, "experiencing")))
    return true;
  return false;
}

std::string transientErrorLabel(const std::string& message) {
  const std::string m = lower(message);
  // Checks run in order and the first match wins. A message with both "429" and "timeout" gets the
  // rate-limit label, and a bare 500 falls through to the generic label.
  if (has(m, "rate limit") || has(m, "429")) return "⏱️ Rate limit reached.";
  if (has(m, "502") || has(m, "503") || has(m, "504") || has(m, "529"))
    return "🔧 AI provider is temporarily unavailable.";
  if (has(m, "overloaded")) return "🔧 AI provider is overloaded.";
  if (has(m, "timeout")) return "⏱️ Request timed out.";
  if (has(m, "network") || has(m, "fetch")) return "📡 Network issue.";
  return "⚠️ Temporary error.";
}

std::int64_t transientRetryBaseDelay(const std::string& message, int k) {
  const std::string m = lower(message);
  const auto& d = base::durations();
  const std::int64_t b =
      (has(m, "rate limit") || has(m, "429")) ? d.agentRateLimitBackoffMs : d.agentBackoffMs;
  // The delay doubles per attempt from a base chosen by the message. k is capped at 30 and the
  // product is kept in double, so it cannot overflow before the cap: a base of 1000 with k 3 gives
  // 8000 unless agentBackoffCapMs is lower.
  double delay = static_cast<double>(b) * std::pow(2.0, std::min(k, 30));
  return static_cast<std::int64_t>(std::min(delay, static_cast<double>(d.agentBackoffCapMs)));
}

std::string categorizeTask(const std::string& text) {
  const std::string t = lower(text);
  auto any = [&t](const char* pattern) { return base::Regex(pattern).test(t); };
  // Categories are tried in this order and the first whole-word match wins, so "debug this
  // screenshot" is code_generation.
  if (any(R"(\b(code|program|script|function|debug|refactor|implement|api|database|sql)\b)"))
    return "code_generation";
  if (any(R"(\b(screenshot|screen|image|picture|see|look|visual|ui|button|click|element)\b)"))
    return "vision_tasks";
  if (any(R"(\b(analyze|compare|evaluate|explain|research|plan|strategy|complex|detailed)\b)"))
    return "complex_reasoning";
  return "simple_tasks";
}

std::string selectModelForTask(const std::vector<ModelInfo>& models, const std::string& category,
                               bool needsVision, const Json& preferences) {
  if (preferences.is_object()) {
    const char* key = category == "code_generation"     ? "code"
                      : category == "vision_tasks"      ? "vision"
                      : category == "complex_reasoning" ? "reasoning"
                                                        : "simple";
    // A preferred id is used only when it names a model in the list; otherwise the choice falls
    // back to cost.
    if (auto id = base::getString(preferences, key); id && findModel(models, *id)) return *id;
  }
  const ModelInfo* best = nullptr;
  for (auto& m : models) {
    if (needsVision && !m.supportsVision) continue;
    // Picks the cheapest model by summed input and output price per 1k tokens. The strict
    // comparison keeps the earlier model on a tie, and models without vision are skipped when
    // vision is needed. No eligible model, including an empty list, gives the fixed default id.
    if (!best ||
        m.costPer1kInput + m.costPer1kOutput < best->costPer1kInput + best->costPer1kOutput)
      best = &m;
  }
  return best ? best->id : "anthropic/claude-sonnet-4";
}

std::string streamErrorMessage(const Json& error) {
  int status = 500;
  if (error.is_object()) {
    auto code = error.find("code");
    if (code != error.end()) {
      if (code->is_number_integer()) {
        status = code->get<int>();
      } else if (code->is_string()) {
        // std::stoi reads a leading number, so "429x" gives 429. Text with no number leaves the
        // status at 500.
        try {
          status = std::stoi(code->get<std::string>());
        } catch (...) {
        }
      }
    }
  }
  // The whole error object, wrapped under "error", is serialized and passed with the status to
  // serverErrorMessage.
  std::string message = serverErrorMessage(status, base::jsonStringify(Json{{"error", error}}));
  return message;
}

AgentExecutor::AgentExecutor(AgentExecutorOptions options)
    : options_(std::move(options)), usage_(options_.sessionId) {
  // usage_ was built with the session id as given, so a generated id has to be pushed to it again.
  if (options_.sessionId.empty()) options_.sessionId = base::generateId();
  usage_.setSessionId(options_.sessionId);
  usage_.setCostTrackingEnabled(options_.enableCostTracking);
  if (options_.models.empty()) options_.models = FALLBACK_MODELS();
  if (!options_.requestStream)
    options_.requestStream = [](ProviderConfig c, Json m, StreamOptions o, ChunkSink s) {
      return streamChatCompletion(std::move(c), std::move(m), std::move(o), std::move(s));
    };
  // The callback reads options_.onTokenUsage at each change, so a listener set later by
  // updateOptions is also reached.
  usage_.setOnChange([this](const TokenUsage& u) {
    if (options_.onTokenUsage) options_.onTokenUsage(u);
  });
  if (options_.model) {
    TokenUsage u = usage_.getTokenUsage();
    u.modelId = *options_.model;
    u.contextLimit = modelRecord(*options_.model).contextLength;
    // A model with no known context length (0 or less) is given 200000.
    if (u.contextLimit <= 0) u.contextLimit = 200000;
    usage_.setTokenUsage(u);
  }
  if (options_.enableCostTracking && options_.budgetConfig) getCostTracker(options_.budgetConfig);
  // Runs last so the prompts are built from the completed options.
  registerStaticPrompts();
}

AgentExecutor::~AgentExecutor() = default;

std::shared_ptr<AgentExecutor> createAgent(AgentExecutorOptions options) {
  return std::make_shared<AgentExecutor>(std::move(options));
}

ModelInfo AgentExecutor::modelRecord(const std::string& id) const {
  // Looks in the configured list, then the fallback list. An unknown id gets a built record: tool
  // support comes from the name checks and context length stays at its default, which callers
  // treat as unknown when it is not positive.
  if (auto* m = findModel(options_.models, id)) return *m;
  if (auto* m = findModel(FALLBACK_MODELS(), id)) return *m;
  ModelInfo m;
  m.id = id;
  m.name = id;
  m.supportsFunctions = modelSupportsTools(id);
  if (modelHasLimitedToolSupport(id)) m.hasLimitedToolSupport = true;
  m.supportsVision = true;  // unknown: let the service decide
  return m;
}

void AgentExecutor::registerStaticPrompts() {
  if (!options_.enablePromptCaching) return;
  auto& cache = getPromptCacheManager();
  cache.registerStaticPrompt("system", buildSystemPrompt({}));
  if (options_.toolDefinitions)
    cache.registerStaticPrompt(
        "tools", createCacheableToolSchemas(options_.toolDefinitions(options_.enabledToolNames)));
}

std::string AgentExecutor::buildSystemPrompt(const ToolSupportOptions& support) const {
  SystemPromptInputs in;
  in.personalization = options_.personalization;
  // Without tool support an empty list is passed rather than no list, so the prompt names no
  // tools.
  in.enabledToolNames = support.supportsTools
                            ? options_.enabledToolNames
                            : std::optional<std::vector<std::string>>(std::vector<std::string>{});
  in.toolSupport = support;
  in.workspace = workspaceContext_;
  in.profile = options_.profile;
  return getPersonalizedSystemPrompt(in);
}

void AgentExecutor::setState(AgentState s) {
  state_ = std::move(s);
  if (options_.onStateChange) options_.onStateChange(state_);
}

void AgentExecutor::patchState(const std::function<void(AgentState&)>& fn) {
  // Edits a copy and commits it through setState, so the listener sees one complete new state per
  // patch.
  AgentState s = state_;
  fn(s);
  setState(std::move(s));
}

void AgentExecutor::emitTelemetry(Json record) {
  if (!record.contains("timestamp")) record["timestamp"] = base::nowMs();
  recordReliabilityTelemetry(record);
  if (options_.onReliabilityTelemetry) options_.onReliabilityTelemetry(record);
}

bool AgentExecutor::isAborted() const {
  return abortController_ && abortController_->signal()->aborted();
}

bool AgentExecutor::isStale() const {
  // The stream counts as stale only while it is open and more than staleStreamMs have passed since
  // it started.
  return isStreaming_ && base::nowMs() - streamStartedAt_ > base::durations().staleStreamMs;
}

void AgentExecutor::abort() {
  abortRequestedAt_ = base::nowMs();
  abortLatencyReported_ = false;
  // The run's signal reaches every tool call of the session (their signals are linked to it).
  if (abortController_) abortController_->abort("Tool execution cancelled by user");
  if (humanInput_) {
    // The slot is emptied before the request is failed, so anything that runs during fail sees no
    // pending input. provideHumanInput does the same before answering.
    auto pending = *humanInput_;
    humanInput_.reset();
    pending.fail("Agent aborted while waiting for human input");
  }
  isStreaming_ = false;
  patchState([](AgentState& s) {
    s.status = "idle";
    s.currentTask.reset();
  });
}

void AgentExecutor::injectMessage(std::string text) {
  pendingInjectedMessages_.push_back(std::move(text));
}

void AgentExecutor::provideHumanInput(std::string text) {
  if (!humanInput_) return;
  auto pending = *humanInput_;
  humanInput_.reset();
  pending.answer(std::move(text));
}

void AgentExecutor::setSessionId(std::string id) {
  options_.sessionId = std::move(id);
  usage_.setSessionId(options_.sessionId);
}

void AgentExecutor::clearHistory() {
  // Drops the conversation, queued injected messages, continuation state, working memory and token
  // counts. Options and the session id stay.
  messages_.clear();
  pendingInjectedMessages_.clear();
  continuationText_.clear();
  continuationAttempts_ = 0;
  if (memory_) memory_->clearWorkingMemory();
  usage_.resetTokenUsage();
}

void AgentExecutor::updateTokenUsage(std::int64_t prompt, std::int64_t completion,
                                     const UsageUpdateOptions& options) {
  usage_.updateTokenUsage(prompt, completion, options);
}

std::optional<FormattedCostSummary> AgentExecutor::getCostSummary() const {
  if (!options_.enableCostTracking) return std::nullopt;
  return usage_.getCostSummary(options_.sessionId);
}

std::optional<Json> AgentExecutor::getCacheStats() const {
  if (!options_.enablePromptCaching) return std::nullopt;
  const auto& s = getPromptCacheManager().getStats();
  return Json{{"hitRate", s.hitRate},
              {"tokensSaved", s.tokensSaved},
              {"estimatedSavings", formatCost(s.estimatedSavings)}};
}

void AgentExecutor::updateOptions(const AgentExecutorOptions& u) {
  const auto oldTools = options_.enabledToolNames;
  const auto oldPersonal = options_.personalization;
  Personalization merged = mergePersonalization(options_.personalization, u.personalization);
  const bool modelGiven = u.model.has_value();
  const bool modelsGiven = !u.models.empty();
  // The stream function and session id are saved here and restored after the copy, so an update
  // can never change them. Personalization is merged rather than replaced.
  auto keepStream = options_.requestStream;
  auto sessionId = options_.sessionId;
  // Fields left at their defaults in `update` keep the current values.
  if (u.model) options_.model = u.model;
  if (modelsGiven) options_.models = u.models;
  if (!u.apiKey.empty()) options_.apiKey = u.apiKey;
  if (u.jinaApiKey) options_.jinaApiKey = u.jinaApiKey;
  if (u.webSearchMode) options_.webSearchMode = u.webSearchMode;
  if (!u.webSearchSettings.is_null()) options_.webSearchSettings = u.webSearchSettings;
  if (!u.modelPreferences.is_null()) options_.modelPreferences = u.modelPreferences;
  if (!u.teamModels.is_null()) options_.teamModels = u.teamModels;
  if (!u.openRouterSettings.is_null()) options_.openRouterSettings = u.openRouterSettings;
  if (u.enabledToolNames) options_.enabledToolNames = u.enabledToolNames;
  if (u.confirmAction) options_.confirmAction = u.confirmAction;
  if (u.onHumanInputNeeded) options_.onHumanInputNeeded = u.onHumanInputNeeded;
  if (u.onStateChange) options_.onStateChange = u.onStateChange;
  if (u.onTokenUsage) options_.onTokenUsage = u.onTokenUsage;
  if (u.summarizer) options_.summarizer = u.summarizer;
  // Only the fields tested above are taken from u. Others, such as enablePromptCaching,
  // toolDefinitions, budgetConfig and loadWorkspaceContext, keep their current values.
  options_.personalization = merged;
  options_.requestStream = keepStream;
  options_.sessionId = sessionId;
  // Token usage is refreshed when a model is given, or when a new model list arrives while a model
  // is set, because the context length comes from the list. A model with no known length keeps the
  // old limit.
  if (modelGiven || (modelsGiven && options_.model)) {
    TokenUsage t = usage_.getTokenUsage();
    if (options_.model) {
      t.modelId = *options_.model;
      auto rec = modelRecord(*options_.model);
      if (rec.contextLength > 0) t.contextLimit = rec.contextLength;
    }
    usage_.setTokenUsage(t);
  }
  // Static prompts and the memory's core prompt are rebuilt only when the enabled tools or the
  // personalization actually changed.
  if (oldTools != options_.enabledToolNames || !(oldPersonal == options_.personalization)) {
    registerStaticPrompts();
    if (memory_) {
      std::optional<std::string> tools;
      if (options_.toolDefinitions)
        tools = createCacheableToolSchemas(options_.toolDefinitions(options_.enabledToolNames));
      memory_->initializeCoreMemory(buildSystemPrompt({}), tools, std::nullopt);
    }
  }
}

base::Task<void> AgentExecutor::reloadWorkspace() {
  if (!options_.loadWorkspaceContext) co_return;
  // The loader is copied before suspending, so a later change to options_ cannot affect the call
  // in flight.
  auto loader = options_.loadWorkspaceContext;
  workspaceContext_ = co_await loader();
}

}  // namespace veltra::engine
