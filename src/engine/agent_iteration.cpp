/*
 * Runs one model turn of an agent run and decides how the run goes on. iteration builds the
 * request from messages_ plus any saved continuation text, streams the reply through a
 * StreamingProcessor, and records token usage. A reply without valid tool calls goes to
 * textAnswer; otherwise the calls are stored in the history and dispatched. textAnswer chooses
 * between auto-continuing a cut reply, nudging the model through the IterationController checks,
 * and ending through finishWith. Each returns Step::Next for another iteration or Step::End, and
 * failures that are not absorbed are thrown to the caller, while members such as
 * continuationText_, continuationAttempts_ and transientRetryCount_ carry state between
 * iterations.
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

namespace {

// Used both as the error of the reported tool result and in the stored tool message for each call
// whose arguments were cut.
constexpr const char* kTruncatedArgs = "Output truncated. Arguments incomplete.";

std::string joinNames(const std::vector<WireToolCall>& calls) {
  std::string s;
  // Separator only between names, e.g. calls "read" and "write" give "read, write"; no calls give
  // an empty string.
  for (auto& c : calls) s += (s.empty() ? "" : ", ") + c.name;
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The iterations of a run and how a run ends.

base::Task<AgentExecutor::Step> AgentExecutor::iteration(Run& run, int it) {
  // Checked before any work, so an aborted run ends with done and sends no further request.
  if (run.signal->aborted()) {
    run.emit(StreamEvent::done(usage_.getTokenUsage()));
    co_return Step::End;
  }
  // Guidance the user sent during the run.
  if (it >= 2 && !pendingInjectedMessages_.empty()) {
    // Guidance queued while the run is going is turned into user turns before the next request,
    // then cleared so each text is sent once.
    for (auto& t : pendingInjectedMessages_)
      messages_.push_back(AgentMessage::user("[User guidance mid-run]: " + t));
    pendingInjectedMessages_.clear();
    run.emit(StreamEvent::content(agent_texts::GUIDANCE_RECEIVED));
  }
  run.iterations->injectLargeFileGuidance(messages_, it);
  // A copy, so the continuation pair below goes only into this request and never into messages_.
  std::vector<AgentMessage> history = messages_;
  // A reply saved as cut by textAnswer is replayed as the assistant's turn followed by a prompt to
  // continue; the new text is later appended to it to form turnText.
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
  // prepareMessages fits the system prompt and history to the context limit with the executor's
  // context settings, possibly calling the summarizer.
  PreparedMessages prepared = co_await prepareMessages(systemPrompt, history, po);

  // The wire form: the four fields, blank texts replaced.
  Json wire = Json::array();
  for (auto& m : prepared.messages) {
    Json w = toWire(m);
    const bool blank = w["content"].is_null() ||
                       (w["content"].is_string() && base::isBlank(w["content"].get<std::string>()));
    // The wire content is never null or blank: an assistant turn with tool calls gets "Executing
    // tool...", a tool reply gets "[No output]", any other role a single space.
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

  // Read the reply.
  StreamingProcessor processor(run.processorConfig);
  StreamEventSink& sink = run.emit;
  std::optional<Json> streamError;
  base::SignalPtr signal = run.signal;
  // Returning false stops reading: on abort, or when a chunk carries an error object, which is
  // kept and thrown after the read; otherwise the processor decides.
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
  // The failure is held rather than propagated so the partial reply can be examined first.
  try {
    auto send = options_.requestStream;
    co_await send(ProviderConfig{options_.apiKey}, wire, so, onChunk);
  } catch (...) {
    readFailure = std::current_exception();
  }
  // An abort during the read ends the run with done instead of treating the stopped read as a
  // failure.
  if (run.signal->aborted()) {
    run.emit(StreamEvent::done(usage_.getTokenUsage()));
    co_return Step::End;
  }
  bool interrupted = false;
  if (readFailure) {
    const std::string message = base::errorMessage(readFailure);
    auto partial = processor.getResult();
    // A transient failure is absorbed only when no tool call was collected and some text exists so
    // far; interrupted then lets textAnswer continue the reply. Every other failure goes to the
    // caller, which may retry.
    if (isTransientError(message, base::errorName(readFailure)) && partial.toolCalls.empty() &&
        !base::isBlank(continuationText_ + partial.fullContent)) {
      base::logWarn("[Stream] Partial response interrupted — attempting seamless continuation: " +
                    message);
      interrupted = true;
    } else {
      std::rethrow_exception(readFailure);
    }
  }
  // Pending processor output reaches the sink before an error object from the stream is thrown as
  // a base::Error.
  processor.finish(sink);
  if (streamError) throw base::Error(streamErrorMessage(*streamError));

  StreamResult result = processor.getResult();
  // The saved text and the new text are joined as they are, e.g. "The answer is" and " 42." give
  // "The answer is 42.".
  const std::string turnText = continuationText_ + result.fullContent;

  // BYOK.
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
  // Usage.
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
  // Context pressure.
  {
    const auto& u = usage_.getTokenUsage();
    // Utilization is a fraction, e.g. 50000 current tokens with a 200000 limit give 0.25.
    run.iterations->updateContextUtilization(static_cast<double>(u.currentContextTokens) /
                                             static_cast<double>(run.contextLimit));
    run.iterations->checkContextWarnings(messages_, u, sink);
  }
  // Valid calls: a name is enough (empty argument text means no arguments).
  std::vector<WireToolCall> calls;
  std::size_t dropped = 0;
  // Calls without a name are dropped and counted; blank arguments become "{}" so the call reads as
  // an empty object.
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

  if (calls.empty()) co_return textAnswer(run, it, result, turnText, interrupted);

  // Text is stored as absent when empty; a turn with tool calls counts as progress, so
  // continuation, planning nudges and the transient retry count all reset.
  messages_.push_back(AgentMessage::assistant(
      turnText.empty() ? std::nullopt : std::optional<std::string>(turnText), calls));
  if (memory_)
    memory_->appendToWorkingMemory("ASSISTANT: " + base::utf16Prefix(turnText, 500) +
                                   " [Tools: " + joinNames(calls) + "]");
  continuationText_.clear();
  continuationAttempts_ = 0;
  run.iterations->resetPlanningNudges();
  transientRetryCount_ = 0;

  // Calls cut by the output limit.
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
    // With every call broken nothing is dispatched and a hint asks the model to retry; otherwise
    // only the salvageable calls run.
    if (split.allBroken) {
      messages_.push_back(AgentMessage::user(agent_texts::TRUNCATED_HINT));
      co_return Step::Next;
    }
    if (!split.broken.empty()) calls = split.salvageable;
  }

  patchState([](AgentState& s) { s.status = "executing"; });
  {
    std::vector<std::string> names;
    for (auto& c : calls) names.push_back(c.name);
    run.iterations->injectProactiveGuidance(messages_, names, options_.enableErrorLearning);
  }

  // Dispatch.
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

  // The dispatcher gets pointers to messages_, failureTracker_ and runTools_, so tool replies land
  // in the history directly; the callbacks capture this executor.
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

  // Recorded after dispatch; the per-iteration failure cap restarts for the next iteration.
  run.iterations->recordProgress(true, turnText.size(), failureTracker_);
  failureTracker_.resetIterationCap();
  if (run.plan) {
    // Without an estimate the plan assumes 3 steps; progress is it / estimated rounded and capped
    // at 95, e.g. it 2 of 4 gives 50% and "Step 2 of ~4", it 5 of 4 gives step 4 and 95%.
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
  run.iterations->checkIterationWarning(messages_, it, failureTracker_, sink);
  // A fresh state keeps only plan, progress and message; every other field returns to its default.
  AgentState s;
  s.status = "thinking";
  s.planSummary = state_.planSummary;
  s.progress = state_.progress;
  s.statusMessage = state_.statusMessage;
  setState(std::move(s));
  co_return Step::Next;
}

// Stores the text, when given, in the history and in working memory cut to 500 UTF-16 units,
// resets continuation and retry counters, sets idle and emits done; always returns End.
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
  // A reply with neither finish reason nor usage counts as having ended unexpectedly.
  const bool endedUnexpectedly = !result.finishReason && !result.actualUsage;
  const bool incomplete = looksIncomplete(turnText);
  // A reply the repetition guard cut short is not continued: it would only repeat itself.
  const bool cut =
      !result.repetitionDetected && (lengthCut || interrupted || endedUnexpectedly || incomplete);
  if (cut && !base::isBlank(turnText)) {
    // At most two continuations: attempts 1 and 2 save turnText and ask for another turn; a third
    // cut ends the run with a notice. finishWith and any tool turn reset the count.
    if (continuationAttempts_ < 2) {
      ++continuationAttempts_;
      continuationText_ = turnText;
      base::logWarn("[Stream] Incomplete text response detected — auto-continuing (" +
                    std::to_string(continuationAttempts_) + "/2)");
      return Step::Next;
    }
    // The notice is chosen by priority: length first, then incomplete text, else unexpected end;
    // it is emitted and appended to the stored text unless already there.
    const char* notice = lengthCut    ? agent_texts::NOTICE_LENGTH
                         : incomplete ? agent_texts::NOTICE_INCOMPLETE
                                      : agent_texts::NOTICE_UNEXPECTED;
    run.emit(StreamEvent::content(notice));
    std::string stored = turnText;
    if (stored.find(notice) == std::string::npos) stored += notice;
    return finishWith(run, stored);
  }
  // A reply that is not cut ends the run when it is substantive; otherwise the three checks run in
  // order, the first that adds a nudge wins, and the next turn starts without continuation text.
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
