#include "engine/agent_executor.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "base/errors.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "engine/iteration_controller.h"
#include "engine/stream_processor.h"
#include "engine/stream_text.h"
#include "engine/task_planner.h"
#include "engine/tokenizer.h"

namespace veltra::engine {

namespace {

constexpr const char* kTruncatedArgs = "Output truncated. Arguments incomplete.";

std::string joinNames(const std::vector<WireToolCall>& calls) {
  std::string s;
  for (auto& c : calls) s += (s.empty() ? "" : ", ") + c.name;
  return s;
}

}  // namespace

// The state of one run, from invoke() to its end.
struct AgentExecutor::Run {
  std::uint64_t id = 0;
  std::shared_ptr<base::AbortController> controller;
  base::SignalPtr signal;
  StreamEventSink emit;
  std::string input;
  ModelInfo model;
  ToolSupportOptions support;
  std::int64_t contextLimit = 200000;
  std::int64_t outputLimit = 16384;
  Json tools = Json::array();
  std::optional<ReasoningConfig> reasoning;
  StreamingProcessorConfig processorConfig;
  std::unique_ptr<IterationController> iterations;
  std::optional<PlanSummary> plan;
  int planEstimated = 0;
  bool ended = false;
};

// ---------------------------------------------------------------------------------------------
// The user message of a run.

base::Task<AgentMessage> AgentExecutor::userMessage(std::string input,
                                                    std::vector<Attachment> attachments) {
  if (attachments.empty()) co_return AgentMessage::user(input);
  Json parts = Json::array();
  std::vector<std::string> texts;
  bool anyImage = false;
  auto addText = [&](std::string t) {
    parts.push_back(textPart(t));
    texts.push_back(std::move(t));
  };
  if (!input.empty()) addText(input);
  for (auto& a : attachments) {
    const std::string where = a.path ? " from " + *a.path : "";
    if (a.type == "image") {
      const bool hasRef = a.imageRef.is_object();
      if (!a.dataUrl && !hasRef) continue;
      std::optional<std::string> url = a.dataUrl;
      if (!url && options_.loadImage) {
        std::exception_ptr failed;
        try {
          auto load = options_.loadImage;
          url = co_await load(a.imageRef);
        } catch (...) {
          failed = std::current_exception();
        }
        if (failed)
          base::logWarn("[Agent] Failed to load image from blob store: " +
                        base::errorMessage(failed));
      }
      if (url) {
        parts.push_back(imagePart(*url));
        anyImage = true;
      }
      addText("[Attached image: " + a.name + where + "]");
    } else if (a.type == "directory") {
      std::string t = "[Attached directory: \"" + a.name +
                      "\"]\nFull path on disk: " + a.path.value_or(a.name) + "\n";
      if (a.path) {
        const std::string sep = a.path->find('\\') != std::string::npos ? "\\" : "/";
        t += "IMPORTANT: All files in this directory are located under \"" + *a.path +
             "\". When referencing any file, always use the full absolute path (e.g. \"" + *a.path +
             sep + "filename\").\n";
      }
      if (a.directoryStructure)
        t += "Directory structure:\n```\n" + *a.directoryStructure + "\n```\n";
      if (a.fileCount || a.dirCount)
        t += "(" + std::to_string(a.fileCount.value_or(0)) + " files, " +
             std::to_string(a.dirCount.value_or(0)) + " subdirectories)";
      addText(std::move(t));
    } else if (a.type == "file") {
      std::string t = "[Attached file: " + a.name + where + "]";
      if (a.preview && base::utf16Length(*a.preview) < 100000)
        t += "\n```\n" + *a.preview + "\n```";
      addText(std::move(t));
    }
  }
  AgentMessage m;
  m.role = "user";
  if (anyImage) {
    m.content = std::move(parts);
  } else {
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) joined += (i ? "\n" : "") + texts[i];
    m.content = joined;
  }
  co_return m;
}

// ---------------------------------------------------------------------------------------------
// The run.

base::AsyncQueue<StreamEvent> AgentExecutor::stream(std::string input,
                                                    std::vector<Attachment> attachments,
                                                    RunOptions options) {
  base::AsyncQueue<StreamEvent> queue;
  auto self = shared_from_this();
  base::detach(
      [](std::shared_ptr<AgentExecutor> self, std::string input, std::vector<Attachment> att,
         RunOptions options, base::AsyncQueue<StreamEvent> queue) -> base::Task<void> {
        StreamEventSink sink = [queue](StreamEvent&& e) mutable { queue.push(std::move(e)); };
        co_await self->run(std::move(input), std::move(att), options, sink);
        queue.close();
      }(self, std::move(input), std::move(attachments), options, queue),
      "agent run");
  return queue;
}

base::Task<InvokeResult> AgentExecutor::invoke(std::string input) {
  auto self = shared_from_this();
  auto result = std::make_shared<InvokeResult>();
  StreamEventSink sink = [result](StreamEvent&& e) {
    using T = StreamEvent::Type;
    if (e.type == T::Content) result->content += e.text;
    if (e.type == T::ToolCall && e.toolCall) result->toolCalls.push_back(*e.toolCall);
    if (e.type == T::ToolResult && e.toolResult) result->toolResults.push_back(*e.toolResult);
  };
  co_await self->run(std::move(input), {}, {}, sink);
  co_return *result;
}

base::Task<void> AgentExecutor::run(std::string input, std::vector<Attachment> attachments,
                                    RunOptions runOptions, StreamEventSink emit) {
  auto self = shared_from_this();
  // 1. Re-entry.
  if (isStreaming_) {
    if (isStale()) {
      base::logWarn("[Agent] Stale stream detected (running for " +
                    std::to_string((base::nowMs() - streamStartedAt_) / 1000) +
                    "s) — force-aborting and starting fresh.");
      abort();
    } else {
      base::logWarn(
          "[Agent] stream() called while already streaming — injecting as mid-run message "
          "instead of starting concurrent stream.");
      injectMessage(input);
      emit(StreamEvent::content(agent_texts::MESSAGE_RECEIVED));
      emit(StreamEvent::done(usage_.getTokenUsage()));
      co_return;
    }
  }

  // 2. Mark the run active.
  Run run;
  run.id = ++runCounter_;
  run.controller = std::make_shared<base::AbortController>();
  run.signal = run.controller->signal();
  run.input = input;
  abortController_ = run.controller;
  abortRequestedAt_.reset();
  abortLatencyReported_ = false;
  isStreaming_ = true;
  streamStartedAt_ = base::nowMs();
  runTools_.parseAttemptsThisStream = 0;
  runTools_.parseFailuresThisStream = 0;
  run.emit = [&run, emit](StreamEvent&& e) {
    if (run.ended) return;
    if (e.type == StreamEvent::Type::Done || e.type == StreamEvent::Type::Error) run.ended = true;
    emit(std::move(e));
  };
  setState({"thinking", input});

  const auto loadTimeout = base::durations().contextLoadTimeoutMs;
  // 3. The environment identity, once per executor.
  if (!environmentLoaded_ && options_.loadEnvironmentIdentity) {
    environmentLoaded_ = true;
    std::optional<EnvironmentIdentity> identity;
    std::exception_ptr failed;
    try {
      auto loader = options_.loadEnvironmentIdentity;
      identity = co_await base::withTimeout<std::optional<EnvironmentIdentity>>(
          [loader](base::SignalPtr) { return loader(); }, loadTimeout, "environment");
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) base::logWarn("[Environment] Context loading timed out (15s) — skipping");
    if (identity) {
      Personalization p;
      p.environmentUserName = identity->environmentUserName;
      p.environmentHomeDir = identity->environmentHomeDir;
      p.environmentDesktopDir = identity->environmentDesktopDir;
      p.environmentDocumentDir = identity->environmentDocumentDir;
      p.environmentDownloadDir = identity->environmentDownloadDir;
      if (!(mergePersonalization(options_.personalization, p) == options_.personalization)) {
        AgentExecutorOptions u;
        u.personalization = p;
        updateOptions(u);
      }
    }
  }
  // 4. The workspace, every run.
  if (options_.loadWorkspaceContext) {
    std::exception_ptr failed;
    try {
      auto loader = options_.loadWorkspaceContext;
      workspaceContext_ = co_await base::withTimeout<std::optional<WorkspaceContext>>(
          [loader](base::SignalPtr) { return loader(); }, loadTimeout, "workspace");
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) {
      if (base::errorName(failed) == "TimeoutError")
        base::logWarn("[Workspace] Context loading timed out (15s) — using cached");
      else {
        base::logWarn("[Workspace] Failed to load workspace context: " +
                      base::errorMessage(failed));
        workspaceContext_.reset();
      }
    }
  }
  // 5.
  runTools_.resetForRun();

  // 6. Task analysis.
  std::optional<TaskAnalysis> analysis;
  if (options_.enableTaskPlanning) {
    setState({"planning", std::nullopt, std::nullopt, std::string("Analyzing task...")});
    analysis = getTaskPlanner().analyze(input);
    if (analysis->complexity != "trivial") {
      PlanSummary plan;
      plan.complexity = analysis->complexity;
      plan.estimatedSteps = analysis->strategy.estimatedIterations;
      for (std::size_t i = 0; i < analysis->recommendedTools.size() && i < 3; ++i)
        plan.recommendedTools.push_back(analysis->recommendedTools[i].toolName);
      run.plan = plan;
      run.planEstimated = plan.estimatedSteps;
      AgentState s;
      s.status = "planning";
      s.statusMessage = base::replaceAll(analysis->category, "_", " ") + " task detected";
      s.planSummary = plan;
      setState(std::move(s));
    }
    setState({"thinking", input});
  }

  // Texts the user sent while the previous run was ending wait here rather than being lost.
  if (!pendingInjectedMessages_.empty()) {
    for (auto& t : pendingInjectedMessages_)
      messages_.push_back(AgentMessage::user("[User guidance mid-run]: " + t));
    pendingInjectedMessages_.clear();
  }

  // 7. The user message.
  auto userMsg = co_await userMessage(input, attachments);
  messages_.push_back(userMsg);
  if (memory_) memory_->appendToWorkingMemory("USER: " + input);

  // 8. The model.
  bool hasImage = false;
  for (auto& a : attachments)
    if (a.type == "image" && (a.dataUrl || a.imageRef.is_object())) hasImage = true;
  std::string modelId = options_.model.value_or(selectModelForTask(
      options_.models, categorizeTask(input), hasImage, options_.modelPreferences));
  run.model = modelRecord(modelId);
  bool failedEarly = false;
  if (hasImage && !run.model.supportsVision) {
    // The refused image does not stay in the history, where every later request would resend
    // it; the text of the request and the attachment notes do.
    if (userMsg.content.is_array()) {
      messages_.back().content = getTextContent(userMsg.content);
    }
    const std::string name = run.model.name.empty() ? run.model.id : run.model.name;
    run.emit(StreamEvent::error("The selected model \"" + name +
                                "\" does not support image input. Please select a vision-capable "
                                "model (such as Claude, GPT-4o, or Gemini) from the model "
                                "selector."));
    setState({"idle"});
    failedEarly = true;
  }

  if (!failedEarly) {
    // 9.
    run.contextLimit = run.model.contextLength > 0 ? run.model.contextLength : 200000;
    {
      TokenUsage t = usage_.getTokenUsage();
      t.contextLimit = run.contextLimit;
      t.modelId = run.model.id;
      usage_.setTokenUsage(t);
    }
    run.support.supportsTools = run.model.supportsFunctions || modelSupportsTools(run.model.id);
    run.support.hasLimitedToolSupport =
        run.model.hasLimitedToolSupport.value_or(false) || modelHasLimitedToolSupport(run.model.id);
    run.outputLimit = std::min<std::int64_t>(run.model.maxOutputTokens.value_or(16384), 32768);

    // 10. The memory manager, at the first run.
    if (!memory_) {
      MemoryConfig mc;
      mc.maxContextTokens = run.contextLimit;
      mc.reserveTokens = options_.reserveTokensForCompletion;
      mc.autoCompress = options_.enableContextCompression;
      mc.compressionThreshold = options_.maxContextUtilization;
      memory_ = std::make_unique<MemoryManager>(mc);
      std::optional<std::string> tools;
      if (options_.toolDefinitions)
        tools = createCacheableToolSchemas(options_.toolDefinitions(options_.enabledToolNames));
      memory_->initializeCoreMemory(buildSystemPrompt(run.support), tools, std::nullopt);
      memory_->appendToWorkingMemory("USER: " + input);
    }

    // 11. Budget.
    if (options_.enableCostTracking) {
      auto status = getCostTracker().checkBudget(options_.sessionId);
      if (status.warningLevel != "none" && options_.onBudgetWarning)
        options_.onBudgetWarning(status);
      if (!status.withinBudget) {
        run.emit(StreamEvent::error(agent_texts::BUDGET_REACHED));
        setState({"idle"});
        failedEarly = true;
      }
    }
  }

  bool limitReached = false;
  if (!failedEarly) {
    // 12. Iteration budget.
    double factor = 1;
    if (analysis && analysis->complexity == "multi-step") factor = 3;
    if (analysis && analysis->complexity == "moderate") factor = 1.5;
    const int budget =
        static_cast<int>(std::floor(static_cast<double>(options_.maxIterations) * factor + 0.5));
    run.iterations = std::make_unique<IterationController>(budget, run.contextLimit);

    // 13. Fixed for the run.
    if (run.support.supportsTools && options_.toolDefinitions &&
        !(options_.enabledToolNames && options_.enabledToolNames->empty()))
      run.tools = options_.toolDefinitions(options_.enabledToolNames);
    Json thinking = options_.openRouterSettings.is_object()
                        ? options_.openRouterSettings.value("thinking", Json::object())
                        : Json::object();
    if (!thinking.is_object()) thinking = Json::object();
    if (runOptions.thinkingOverride) thinking["enabled"] = *runOptions.thinkingOverride;
    run.reasoning = buildReasoningConfig(thinking);
    run.processorConfig = {run.model.id, run.reasoning->enabled, options_.enablePromptCaching};

    // 14. The loop.
    int it = 1;
    bool retrying = false;
    for (;;) {
      if (!retrying && !run.iterations->checkSoftLimit(it, messages_)) {
        limitReached = true;
        break;
      }
      Step step = Step::End;
      std::exception_ptr failure;
      try {
        step = co_await iteration(run, it);
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        // Error handling of an iteration.
        const std::string message = base::errorMessage(failure);
        const std::string name = base::errorName(failure);
        if (run.signal->aborted() || name == "AbortError") {
          setState({"idle"});
          run.emit(StreamEvent::done(usage_.getTokenUsage()));
          step = Step::End;
        } else if (isTransientError(message, name) && it < options_.maxIterations) {
          const int k = transientRetryCount_++;
          const auto jitter = base::durations().agentBackoffJitterMs;
          const std::int64_t delay = transientRetryBaseDelay(message, k) +
                                     (jitter > 0 ? static_cast<std::int64_t>(base::secureRandom(
                                                       static_cast<std::uint64_t>(jitter) + 1))
                                                 : 0);
          const std::string seconds = std::to_string(
              static_cast<std::int64_t>(std::llround(static_cast<double>(delay) / 1000.0)));
          base::logWarn("[Agent] Transient error (attempt " + std::to_string(k + 1) +
                        "), retrying in " + seconds + "s: " + message);
          AgentState s;
          s.status = "thinking";
          s.statusMessage = "Retrying... (" + base::utf16Prefix(message, 80) + ")";
          setState(std::move(s));
          run.emit(StreamEvent::content("\n\n⏳ *" + transientErrorLabel(message) + " Retrying in " +
                                        seconds + "s...*\n\n"));
          bool stopped = false;
          try {
            co_await base::sleep(delay, run.signal);
          } catch (...) {
            stopped = true;
          }
          if (stopped || run.signal->aborted()) {
            run.emit(StreamEvent::done(usage_.getTokenUsage()));
            step = Step::End;
          } else {
            step = Step::Retry;
          }
        } else {
          transientRetryCount_ = 0;
          AgentState s;
          s.status = "idle";
          s.error = message;
          setState(std::move(s));
          run.emit(StreamEvent::error(message));
          step = Step::End;
        }
      }
      if (step == Step::Next) {
        ++it;
        retrying = false;
      } else if (step == Step::Retry) {
        retrying = true;
      } else {
        break;
      }
    }
  }

  // 15. The iteration budget is spent.
  if (limitReached && !run.ended) {
    run.emit(StreamEvent::content(agent_texts::MAX_ITERATIONS));
    run.emit(StreamEvent::done(usage_.getTokenUsage()));
    setState({"idle"});
  }
  // A run always ends with "done" or "error".
  if (!run.ended) run.emit(StreamEvent::done(usage_.getTokenUsage()));

  // 16. Every exit.
  if (run.signal->aborted() && abortRequestedAt_ && !abortLatencyReported_) {
    abortLatencyReported_ = true;
    emitTelemetry({{"kind", "abort_latency"},
                   {"phase", "stream_exit"},
                   {"sessionId", options_.sessionId},
                   {"latencyMs", base::nowMs() - *abortRequestedAt_}});
  }
  if (runTools_.parseAttemptsThisStream > 0) {
    const double rate = static_cast<double>(runTools_.parseFailuresThisStream) /
                        static_cast<double>(runTools_.parseAttemptsThisStream);
    emitTelemetry({{"kind", "tool_parse_summary"},
                   {"sessionId", options_.sessionId},
                   {"attempts", runTools_.parseAttemptsThisStream},
                   {"failures", runTools_.parseFailuresThisStream},
                   {"failureRate", std::round(rate * 1000) / 1000}});
  }
  if (abortController_ == run.controller) {
    isStreaming_ = false;
  }
}

base::Task<AgentExecutor::Step> AgentExecutor::iteration(Run& run, int it) {
  // 14.1
  if (run.signal->aborted()) {
    run.emit(StreamEvent::done(usage_.getTokenUsage()));
    co_return Step::End;
  }
  // 14.2 Guidance the user sent during the run.
  if (it >= 2 && !pendingInjectedMessages_.empty()) {
    for (auto& t : pendingInjectedMessages_)
      messages_.push_back(AgentMessage::user("[User guidance mid-run]: " + t));
    pendingInjectedMessages_.clear();
    run.emit(StreamEvent::content(agent_texts::GUIDANCE_RECEIVED));
  }
  // 14.3
  run.iterations->injectLargeFileGuidance(messages_, it);
  // 14.4-5
  std::vector<AgentMessage> history = messages_;
  if (!continuationText_.empty()) {
    history.push_back(AgentMessage::assistant(continuationText_));
    history.push_back(AgentMessage::user(agent_texts::CONTINUE_PROMPT));
  }
  const std::string systemPrompt = buildSystemPrompt(run.support);
  PrepareOptions po;
  po.contextLimit = run.contextLimit;
  po.enableSmartContext = options_.enableSmartContext;
  po.enableContextCompression = options_.enableContextCompression;
  po.maxContextUtilization = options_.maxContextUtilization;
  po.reserveTokensForCompletion = options_.reserveTokensForCompletion;
  po.summarizer = options_.summarizer;
  po.onCompressionApplied = options_.onCompressionApplied;
  PreparedMessages prepared = co_await prepareMessages(systemPrompt, history, po);

  // 14.6 The wire form: the four fields, blank texts replaced.
  Json wire = Json::array();
  for (auto& m : prepared.messages) {
    Json w = toWire(m);
    const bool blank = w["content"].is_null() ||
                       (w["content"].is_string() && base::isBlank(w["content"].get<std::string>()));
    if (blank) {
      if (m.role == "assistant" && !m.toolCalls.empty())
        w["content"] = "Executing tool...";
      else if (m.role == "tool")
        w["content"] = "[No output]";
      else
        w["content"] = " ";
    }
    wire.push_back(std::move(w));
  }
  StreamOptions so;
  so.model = run.model.id;
  so.tools = run.tools;
  so.temperature = 0.7;
  so.maxTokens = run.outputLimit;
  so.signal = run.signal;
  so.reasoning = run.reasoning;

  // 14.7 Read the reply.
  StreamingProcessor processor(run.processorConfig);
  StreamEventSink& sink = run.emit;
  std::optional<Json> streamError;
  base::SignalPtr signal = run.signal;
  ChunkSink onChunk = [&processor, &sink, &streamError, signal](const Json& chunk) {
    if (signal->aborted()) return false;
    // A service that fails after the reply started reports it as an `error` object in a chunk.
    if (chunk.is_object()) {
      if (auto e = chunk.find("error"); e != chunk.end() && e->is_object()) {
        streamError = *e;
        return false;
      }
    }
    return processor.processChunk(chunk, sink);
  };
  std::exception_ptr readFailure;
  try {
    auto send = options_.requestStream;
    co_await send(ProviderConfig{options_.apiKey}, wire, so, onChunk);
  } catch (...) {
    readFailure = std::current_exception();
  }
  if (run.signal->aborted()) {
    run.emit(StreamEvent::done(usage_.getTokenUsage()));
    co_return Step::End;
  }
  bool interrupted = false;
  if (readFailure) {
    const std::string message = base::errorMessage(readFailure);
    auto partial = processor.getResult();
    if (isTransientError(message, base::errorName(readFailure)) && partial.toolCalls.empty() &&
        !base::isBlank(continuationText_ + partial.fullContent)) {
      base::logWarn("[Stream] Partial response interrupted — attempting seamless continuation: " +
                    message);
      interrupted = true;
    } else {
      std::rethrow_exception(readFailure);
    }
  }
  processor.finish(sink);
  if (streamError) throw base::Error(streamErrorMessage(*streamError));

  // 14.8
  StreamResult result = processor.getResult();
  const std::string turnText = continuationText_ + result.fullContent;

  // 14.9 BYOK.
  if (result.actualUsage && result.actualUsage->isByok && result.generationId &&
      !options_.apiKey.empty() && options_.openRouterSettings.is_object()) {
    auto byok = options_.openRouterSettings.value("byok", Json::object());
    if (byok.is_object() && byok.value("enabled", false)) {
      auto status =
          co_await fetchGenerationByokStatus(options_.apiKey, *result.generationId, run.signal);
      if (status) {
        result.actualUsage->isByok = status->isByok;
        if (status->isByok) result.actualUsage->upstreamInferenceCost = status->byokCost;
      }
    }
  }
  // 14.10 Usage.
  if (result.actualUsage) {
    const auto& u = *result.actualUsage;
    UsageUpdateOptions uo;
    uo.isEstimated = false;
    uo.cacheTokens = u.cacheReadInputTokens;
    uo.actualCost = u.cost;
    uo.upstreamCost = u.upstreamInferenceCost;
    uo.isByok = u.isByok;
    usage_.updateTokenUsage(u.promptTokens.value_or(0), u.completionTokens.value_or(0), uo);
  } else {
    std::int64_t prompt = countTokens(systemPrompt);
    for (auto& m : messages_) prompt += countTokens(getTextContent(m.content));
    const std::int64_t completion =
        countTokens(result.fullContent) + countTokens(result.fullReasoning);
    UsageUpdateOptions uo;
    uo.isEstimated = true;
    usage_.updateTokenUsage(prompt, completion, uo);
  }
  // 14.11 Context pressure.
  {
    const auto& u = usage_.getTokenUsage();
    run.iterations->updateContextUtilization(static_cast<double>(u.currentContextTokens) /
                                             static_cast<double>(run.contextLimit));
    run.iterations->checkContextWarnings(messages_, u, sink);
  }
  // 14.12 Valid calls: a name is enough (empty argument text means no arguments).
  std::vector<WireToolCall> calls;
  std::size_t dropped = 0;
  for (auto c : result.toolCalls) {
    if (c.name.empty()) {
      ++dropped;
      continue;
    }
    if (base::isBlank(c.arguments)) c.arguments = "{}";
    calls.push_back(std::move(c));
  }
  if (dropped > 0)
    base::logWarn("[Stream] Dropped " + std::to_string(dropped) + " incomplete tool call(s)");

  // 14.13
  if (calls.empty()) co_return textAnswer(run, it, result, turnText, interrupted);

  // 14.14
  messages_.push_back(AgentMessage::assistant(
      turnText.empty() ? std::nullopt : std::optional<std::string>(turnText), calls));
  if (memory_)
    memory_->appendToWorkingMemory("ASSISTANT: " + base::utf16Prefix(turnText, 500) +
                                   " [Tools: " + joinNames(calls) + "]");
  continuationText_.clear();
  continuationAttempts_ = 0;
  run.iterations->resetPlanningNudges();
  transientRetryCount_ = 0;

  // 14.15 Calls cut by the output limit.
  if (result.finishReason == "length") {
    base::logWarn("[Stream] Output truncated (finish_reason: length) with " +
                  std::to_string(calls.size()) + " pending tool call(s)");
    auto split = IterationController::handleTruncatedToolCalls(calls);
    for (auto& b : split.broken) {
      ToolCall tc;
      tc.id = b.id;
      tc.name = b.name;
      tc.status = "error";
      tc.rawArguments = b.arguments;
      StreamEvent call{StreamEvent::Type::ToolCall};
      call.toolCall = tc;
      if (options_.onToolCall) options_.onToolCall(tc);
      sink(std::move(call));
      ToolResult tr;
      tr.toolCallId = b.id;
      tr.name = b.name;
      tr.error = kTruncatedArgs;
      if (options_.onToolResult) options_.onToolResult(tr);
      StreamEvent res{StreamEvent::Type::ToolResult};
      res.toolResult = tr;
      sink(std::move(res));
      messages_.push_back(
          AgentMessage::tool(b.id, base::jsonStringify(Json{{"error", kTruncatedArgs}})));
    }
    if (split.allBroken) {
      messages_.push_back(AgentMessage::user(agent_texts::TRUNCATED_HINT));
      co_return Step::Next;
    }
    if (!split.broken.empty()) calls = split.salvageable;
  }

  // 14.16
  patchState([](AgentState& s) { s.status = "executing"; });
  {
    std::vector<std::string> names;
    for (auto& c : calls) names.push_back(c.name);
    run.iterations->injectProactiveGuidance(messages_, names, options_.enableErrorLearning);
  }

  // 14.17 Dispatch.
  auto env = std::make_shared<ToolEnvironment>();
  env->apiKey =
      options_.apiKey.empty() ? std::nullopt : std::optional<std::string>(options_.apiKey);
  env->currentModel = run.model.id;
  env->modelPreferences = options_.modelPreferences;
  env->teamModels = options_.teamModels;
  env->openRouterSettings = options_.openRouterSettings;
  env->personalization = toJson(options_.personalization);
  env->enabledToolNames = options_.enabledToolNames;
  env->jinaApiKey = options_.jinaApiKey;
  env->webSearchMode = options_.webSearchMode;
  env->webSearchSettings = options_.webSearchSettings;
  if (options_.openRouterSettings.is_object())
    env->openRouterWebSearch = options_.openRouterSettings.value("webSearch", Json(nullptr));
  env->skipDestructiveCheck = options_.skipDestructiveCheck;
  env->onStreamingOutput = options_.onStreamingOutput;
  env->onSubAgentComplete = options_.onSubAgentComplete;
  env->onAggregatedUsage = options_.onAggregatedUsage;
  env->mainTokenUsage = usage_.getTokenUsage();

  DispatchContext ctx;
  ctx.sessionId = options_.sessionId;
  ctx.messages = &messages_;
  ctx.signal = run.signal;
  ctx.input = run.input;
  ctx.tools = options_.tools;
  ctx.environment = env;
  ctx.failureTracker = &failureTracker_;
  ctx.run = &runTools_;
  ctx.currentIteration = it;
  ctx.enableToolCaching = options_.enableToolCaching;
  ctx.enableErrorLearning = options_.enableErrorLearning;
  ctx.enableToolOutputStrategies = options_.enableToolOutputStrategies;
  ctx.outputTruncated = result.finishReason == "length";
  ctx.confirmAction = options_.confirmAction;
  ctx.onHumanInputNeeded = options_.onHumanInputNeeded;
  ctx.setHumanInputRequest = [this](std::optional<HumanInputRequest> r) { humanInput_ = r; };
  ctx.updateState = [this](const AgentState& s) { setState(s); };
  ctx.onToolCall = options_.onToolCall;
  ctx.onToolResult = options_.onToolResult;
  ctx.emitReliabilityTelemetry = [this](const Json& r) { emitTelemetry(r); };
  ctx.addImageCost = [this](double cost, int images) { usage_.addImageCost(cost, images); };
  ctx.reloadWorkspace = [this]() -> base::Task<void> { return reloadWorkspace(); };
  co_await dispatchToolCalls(calls, ctx, sink);

  // 14.18
  run.iterations->recordProgress(true, turnText.size(), failureTracker_);
  failureTracker_.resetIterationCap();
  // 14.19
  if (run.plan) {
    const int estimated = run.planEstimated > 0 ? run.planEstimated : 3;
    const int step = std::min(it, estimated);
    AgentState s = state_;
    s.planSummary = run.plan;
    s.planSummary->currentStep = step;
    s.progress =
        std::min(static_cast<int>(std::floor(static_cast<double>(it) / estimated * 100 + 0.5)), 95);
    s.statusMessage = it == 1
                          ? std::string("Working on task...")
                          : "Step " + std::to_string(step) + " of ~" + std::to_string(estimated);
    setState(std::move(s));
  }
  // 14.20
  run.iterations->checkIterationWarning(messages_, it, failureTracker_, sink);
  AgentState s;
  s.status = "thinking";
  s.planSummary = state_.planSummary;
  s.progress = state_.progress;
  s.statusMessage = state_.statusMessage;
  setState(std::move(s));
  co_return Step::Next;
}

AgentExecutor::Step AgentExecutor::finishWith(Run& run, std::optional<std::string> storeText) {
  if (storeText) {
    messages_.push_back(AgentMessage::assistant(*storeText));
    if (memory_) memory_->appendToWorkingMemory("ASSISTANT: " + base::utf16Prefix(*storeText, 500));
  }
  continuationText_.clear();
  continuationAttempts_ = 0;
  transientRetryCount_ = 0;
  setState({"idle"});
  run.emit(StreamEvent::done(usage_.getTokenUsage()));
  return Step::End;
}

AgentExecutor::Step AgentExecutor::textAnswer(Run& run, int it, const StreamResult& result,
                                              const std::string& turnText, bool interrupted) {
  const bool lengthCut = result.finishReason == "length";
  const bool endedUnexpectedly = !result.finishReason && !result.actualUsage;
  const bool incomplete = looksIncomplete(turnText);
  // A reply the repetition guard cut short is not continued: it would only repeat itself.
  const bool cut =
      !result.repetitionDetected && (lengthCut || interrupted || endedUnexpectedly || incomplete);
  if (cut && !base::isBlank(turnText)) {
    if (continuationAttempts_ < 2) {
      ++continuationAttempts_;
      continuationText_ = turnText;
      base::logWarn("[Stream] Incomplete text response detected — auto-continuing (" +
                    std::to_string(continuationAttempts_) + "/2)");
      return Step::Next;
    }
    const char* notice = lengthCut    ? agent_texts::NOTICE_LENGTH
                         : incomplete ? agent_texts::NOTICE_INCOMPLETE
                                      : agent_texts::NOTICE_UNEXPECTED;
    run.emit(StreamEvent::content(notice));
    std::string stored = turnText;
    if (stored.find(notice) == std::string::npos) stored += notice;
    return finishWith(run, stored);
  }
  auto analysis = analyzeAssistantResponse(turnText, result.fullReasoning);
  if (analysis.hasSubstantiveAnswer) return finishWith(run, turnText);
  auto& c = *run.iterations;
  if (c.checkWeakPostToolResponse(messages_, it, analysis.isPlanningOnly) ||
      c.checkPlanningWithoutAction(messages_, it, run.support.supportsTools,
                                   analysis.shouldContinueForToolAction) ||
      c.checkEmptyResponse(messages_, it, turnText, result.fullReasoning)) {
    continuationText_.clear();
    return Step::Next;
  }
  return finishWith(run, turnText);
}

}  // namespace veltra::engine
