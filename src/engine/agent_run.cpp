/*
 * Starts agent runs and drives their iterations. stream and invoke both go through run: stream
 * detaches it as a coroutine feeding an AsyncQueue that closes when run returns, while invoke
 * gathers content, tool calls and tool results into one InvokeResult. run handles a call made
 * while a run is active, loads the environment identity once per executor and the workspace
 * context on each run, optionally plans the task, appends the user message from userMessage, picks
 * the model, and checks vision support and budget. It then loops over iteration, retrying
 * transient errors with a delay, and ends with one done or error event through run.emit.
 */
#include "engine/agent_run.h"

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

// ---------------------------------------------------------------------------------------------
// The user message of a run.

base::Task<AgentMessage> AgentExecutor::userMessage(std::string input,
                                                    std::vector<Attachment> attachments) {
  // Without attachments the message is the plain input string.
  if (attachments.empty()) co_return AgentMessage::user(input);
  Json parts = Json::array();
  std::vector<std::string> texts;
  bool anyImage = false;
  // Each text goes both into parts, for a multi-part message, and into texts, for the plain-string
  // form.
  auto addText = [&](std::string t) {
    parts.push_back(textPart(t));
    texts.push_back(std::move(t));
  };
  if (!input.empty()) addText(input);
  for (auto& a : attachments) {
    // E.g. a path "/tmp/a.png" gives " from /tmp/a.png"; no path gives nothing.
    const std::string where = a.path ? " from " + *a.path : "";
    if (a.type == "image") {
      const bool hasRef = a.imageRef.is_object();
      // An image with neither data URL nor reference is skipped with no note; otherwise loadImage
      // is tried when no data URL exists, and a failed load is only logged.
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
      // The note is added even when no image part could be made.
      addText("[Attached image: " + a.name + where + "]");
    } else if (a.type == "directory") {
      // The path falls back to the name; the separator follows the path, e.g. "C:\work" gives the
      // example "C:\work\filename".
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
      // Printed when either count is present, a missing one as 0.
      if (a.fileCount || a.dirCount)
        t += "(" + std::to_string(a.fileCount.value_or(0)) + " files, " +
             std::to_string(a.dirCount.value_or(0)) + " subdirectories)";
      addText(std::move(t));
    } else if (a.type == "file") {
      std::string t = "[Attached file: " + a.name + where + "]";
      // The preview is inlined only below 100000 UTF-16 units.
      if (a.preview && base::utf16Length(*a.preview) < 100000)
        t += "\n```\n" + *a.preview + "\n```";
      addText(std::move(t));
    }
  }
  AgentMessage m;
  m.role = "user";
  // Parts are kept only when an image part was added; otherwise the texts are joined by newlines,
  // and attachments of other types add nothing.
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
  // Everything is passed as parameters rather than captures, because a coroutine frame keeps
  // copies of its parameters but not of a lambda's captures; self keeps the executor alive until
  // run returns.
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
  // Shared so every copy of the sink writes into one result.
  auto result = std::make_shared<InvokeResult>();
  StreamEventSink sink = [result](StreamEvent&& e) {
    using T = StreamEvent::Type;
    // Content texts are concatenated in arrival order.
    if (e.type == T::Content) result->content += e.text;
    if (e.type == T::ToolCall && e.toolCall) result->toolCalls.push_back(*e.toolCall);
    if (e.type == T::ToolResult && e.toolResult) result->toolResults.push_back(*e.toolResult);
  };
  // No attachments and default run options.
  co_await self->run(std::move(input), {}, {}, sink);
  co_return *result;
}

base::Task<void> AgentExecutor::run(std::string input, std::vector<Attachment> attachments,
                                    RunOptions runOptions, StreamEventSink emit) {
  auto self = shared_from_this();
  // 1. Re-entry.
  if (isStreaming_) {
    // A stale run is aborted and this one starts; otherwise the input is queued for the active
    // run, acknowledged with a message and done, and no second run begins.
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
  // This run's controller becomes abortController_, so abort() targets it; the check at the end
  // compares controllers so an older run finishing leaves isStreaming_ alone.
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
  // Captures run by reference, which lives in this frame for the whole coroutine; the first done
  // or error sets ended and every later event is dropped.
  run.emit = [&run, emit](StreamEvent&& e) {
    if (run.ended) return;
    if (e.type == StreamEvent::Type::Done || e.type == StreamEvent::Type::Error) run.ended = true;
    emit(std::move(e));
  };
  setState({"thinking", input});

  // Both context loaders share this timeout.
  const auto loadTimeout = base::durations().contextLoadTimeoutMs;
  // 3. The environment identity, once per executor.
  if (!environmentLoaded_ && options_.loadEnvironmentIdentity) {
    // Set before loading, so a failed load is not tried again by later runs.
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
      // Options change only when merging the identity alters the personalization.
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
    // A timeout keeps the previous workspace context; any other failure clears it.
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
    // A non-trivial task yields a plan with at most the first three recommended tools, kept in run
    // for iteration's progress; the state returns to thinking either way.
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
    // Texts queued since the last run are stored before this run's user message.
    for (auto& t : pendingInjectedMessages_)
      messages_.push_back(AgentMessage::user("[User guidance mid-run]: " + t));
    pendingInjectedMessages_.clear();
  }

  // 7. The user message.
  auto userMsg = co_await userMessage(input, attachments);
  messages_.push_back(userMsg);
  // At the first run memory_ is still null here; step 10 creates it and records the input then.
  if (memory_) memory_->appendToWorkingMemory("USER: " + input);

  // 8. The model.
  bool hasImage = false;
  // The same test userMessage uses to keep an image.
  for (auto& a : attachments)
    if (a.type == "image" && (a.dataUrl || a.imageRef.is_object())) hasImage = true;
  // An explicit model wins; otherwise one is selected from the task category, the image need and
  // the preferences.
  std::string modelId = options_.model.value_or(selectModelForTask(
      options_.models, categorizeTask(input), hasImage, options_.modelPreferences));
  run.model = modelRecord(modelId);
  bool failedEarly = false;
  if (hasImage && !run.model.supportsVision) {
    // The refused image does not stay in the history, where every later request would resend
    // it; the text of the request and the attachment notes do.
    if (userMsg.content.is_array()) {
      // Only the text of the message is kept, dropping its image parts.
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
    // The model's output maximum, or 16384 without one, capped at 32768, e.g. 100000 gives 32768.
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
      // Any warning level but "none" reaches the callback; a spent budget ends the run with an
      // error before any iteration.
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
    // Budget scales by task complexity and rounds half up, e.g. maxIterations 25 for a moderate
    // task gives 37.5, then 38.
    if (analysis && analysis->complexity == "multi-step") factor = 3;
    if (analysis && analysis->complexity == "moderate") factor = 1.5;
    const int budget =
        static_cast<int>(std::floor(static_cast<double>(options_.maxIterations) * factor + 0.5));
    run.iterations = std::make_unique<IterationController>(budget, run.contextLimit);

    // 13. Fixed for the run.
    if (run.support.supportsTools && options_.toolDefinitions &&
        !(options_.enabledToolNames && options_.enabledToolNames->empty()))
      run.tools = options_.toolDefinitions(options_.enabledToolNames);
    // Thinking settings come from openRouterSettings; a non-object value is replaced, and a run
    // override sets enabled.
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
      // The soft limit is checked only for fresh iterations, so a retry reruns the same iteration
      // number without using budget.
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
        // An abort, seen by signal or error name, ends quietly with done.
        if (run.signal->aborted() || name == "AbortError") {
          setState({"idle"});
          run.emit(StreamEvent::done(usage_.getTokenUsage()));
          step = Step::End;
        } else if (isTransientError(message, name) && it < options_.maxIterations) {
          // The retry count grows across retries and resets on a non-transient error, a tool turn
          // or finishWith; the delay adds random jitter when agentBackoffJitterMs is positive and
          // is shown in rounded seconds, e.g. 2499 ms as "2s".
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
          // The sleep ends early on abort; either way the run ends with done.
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
          // Other errors end the run: idle state carrying the error, then an error event.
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
    // Rounded to three decimals, e.g. 1 failure in 3 attempts gives 0.333.
    const double rate = static_cast<double>(runTools_.parseFailuresThisStream) /
                        static_cast<double>(runTools_.parseAttemptsThisStream);
    emitTelemetry({{"kind", "tool_parse_summary"},
                   {"sessionId", options_.sessionId},
                   {"attempts", runTools_.parseAttemptsThisStream},
                   {"failures", runTools_.parseFailuresThisStream},
                   {"failureRate", std::round(rate * 1000) / 1000}});
  }
  // Only the run whose controller is still current marks streaming as over.
  if (abortController_ == run.controller) {
    isStreaming_ = false;
  }
}

}  // namespace veltra::engine
