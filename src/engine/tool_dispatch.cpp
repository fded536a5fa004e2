/*
 * Runs the tool calls of one model reply and appends their answers as tool messages.
 * Dispatcher::run parses every call's arguments up front and groups the calls into batches with
 * formToolBatches. For each batch, prepare either answers a call itself (parse failure, cut-off
 * write, loop, ask_human) or hands it on. Confirmation is then asked once for batches that need
 * it. executeBatch starts every remaining call as a detached executeCall and handles outcomes in
 * the order they finish. CallSlot::answered is shared bookkeeping, so that on a stop
 * answerUnfinished gives a cancellation answer only to calls still without one. ctx_.run carries
 * loop counts and edit/read marks across replies.
 */
#include "engine/tool_dispatch.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "base/errors.h"
#include "base/log.h"
#include "base/regex.h"
#include "base/text.h"
#include "engine/dispatch_tables.h"
#include "engine/error_learning.h"
#include "engine/failure_tracker.h"
#include "engine/tool_args_repair.h"
#include "engine/tool_output.h"
#include "engine/tool_result_cache.h"
#include "platform/profile.h"

namespace veltra::engine {

namespace {

// Sent for a batch that needs confirmation when the context has no confirmAction; this refusal is
// not counted by the failure tracker.
const char* const kNoConfirmationError =
    "This action requires user confirmation, but no one can confirm it in this session, so it was "
    "not run. Tell the user what you intended to do, or take a different approach.";

// One slot per wire call, indexed by its position in the reply; batches and answer() refer to
// calls by that index.
struct CallSlot {
  WireToolCall wire;
  ParsedToolArguments parsed;
  bool answered = false;
};

// What a detached execution hands back through the queue; rawArgs is kept for the git-command tip
// in handleCompletion.
struct CallOutcome {
  ToolCall call;
  ToolResult result;
  std::string rawArgs;
};

bool isFileWriteTool(const std::string& n) {
  return n == "write_file" || n == "create_file";
}

// After each run of these tools the runner is told to release the output it streamed, whether the
// call failed or not.
bool releasesStreamBuffer(const std::string& n) {
  return n == "exec" || n == "run_command" || n == "run_cmd" || n == "run_wsl" ||
         n == "run_background" || n == "run_group_chat" || n == "run_team";
}

// Marks a batch that changed files; executeBatch then waits 50 ms before returning.
bool changesFileSystem(const std::string& n) {
  return n == "create_file" || n == "write_file" || n == "create_directory" || n == "copy_file" ||
         n == "move_file" || n == "edit_file";
}

// Falls back to the generic text when there is no signal, the reason is blank, or the reason is
// just the default AbortError message.
std::string cancellationText(const base::SignalPtr& signal) {
  std::string reason = signal ? signal->reasonMessage() : "";
  if (base::isBlank(reason) || reason == base::AbortError().what())
    return "Tool execution cancelled: the run was stopped before this call finished.";
  return "Tool execution cancelled: " + reason;
}

// Collects at most five image URLs from user messages, newest message first and parts in order
// within a message; it is only called when a batch contains generate_image.
Json recentImageAttachments(const std::vector<AgentMessage>& messages) {
  Json urls = Json::array();
  for (auto it = messages.rbegin(); it != messages.rend() && urls.size() < 5; ++it) {
    if (it->role != "user" || !it->content.is_array()) continue;
    for (const Json& part : it->content) {
      if (urls.size() >= 5) break;
      if (part.is_object() && part.value("type", "") == "image_url" && part.contains("image_url")) {
        auto url = base::getString(part["image_url"], "url");
        if (url) urls.push_back(*url);
      }
    }
  }
  return urls;
}

// Truncates toward zero; a missing key, a non-number, NaN or infinity gives the fallback. Negative
// values pass through, so callers clamp them with std::max.
std::int64_t nonNegativeInt(const Json& obj, const char* key, std::int64_t fallback) {
  auto v = obj.is_object() ? base::getNumber(obj, key) : std::nullopt;
  if (!v || !std::isfinite(*v)) return fallback;
  return static_cast<std::int64_t>(std::trunc(*v));
}

// The edit size guard: an edit that removed far more than it added is reported as a failure (the
// file is already changed; the model is told how to check and restore it).
std::optional<std::string> editRisk(const ToolResult& r) {
  if (!r.result.is_object()) return std::nullopt;
  const Json ca = r.result.value("changeAnalysis", Json::object());
  std::int64_t added = std::max<std::int64_t>(0, nonNegativeInt(ca, "linesAdded", 0));
  std::int64_t removed = std::max<std::int64_t>(0, nonNegativeInt(ca, "linesRemoved", 0));
  // total stands for the file's length before the edit (new lines plus removed lines); the floor
  // of 1 keeps the ratio from dividing by zero.
  std::int64_t total =
      std::max<std::int64_t>(1, nonNegativeInt(r.result, "newFileLines", 1)) + removed;
  double ratio = static_cast<double>(removed) / static_cast<double>(total);
  // Example: 150 removed, 10 added, newFileLines 200 gives total 350 and ratio ≈0.43, and 150 ≥
  // max(40, 50). That trips the guard with "43% file deletion".
  if (removed >= 120 && ratio >= 0.35 && removed >= std::max<std::int64_t>(40, 5 * added))
    return "Removed " + std::to_string(removed) + " lines while adding " + std::to_string(added) +
           " (estimated " + base::formatNumber(base::mathRound(100 * ratio)) + "% file deletion).";
  // Catches big net deletions in large files. Example: 200 removed, 10 added, 1000 new lines gives
  // ratio ≈0.17, which passes the first rule, but the net 190 ≥ 180 still trips.
  if (removed - added >= 180)
    return "Net deletion is " + std::to_string(removed - added) +
           " lines, which is unusually large for edit_file.";
  return std::nullopt;
}

// A confirmation already given for this very call is not asked again when the tool itself asks
// (the command tools' destructive check); anything else goes to the user.
base::Task<bool> confirmOnce(ConfirmActionFn ask, std::string confirmedId, ToolCall call) {
  // Only the call whose id was confirmed for the batch skips the question; any other call that
  // asks goes to the user.
  if (!confirmedId.empty() && call.id == confirmedId) co_return true;
  co_return co_await ask(call);
}

// recentImages stays null unless the call is generate_image; caching and errorLearning mirror the
// context's switches.
struct ExecuteInput {
  std::string name;
  Json args;
  std::string rawArgs;
  std::string toolCallId;
  std::string sessionId;
  std::string userInput;
  std::int64_t startedAt = 0;
  base::SignalPtr runSignal;
  std::shared_ptr<ToolRunner> runner;
  std::shared_ptr<const ToolEnvironment> env;
  ConfirmActionFn confirm;
  Json recentImages = nullptr;
  bool caching = true;
  bool errorLearning = true;
  std::function<void(const Json&)> telemetry;
};

// A timestamp is added only when the record has none; without a sink the record goes to the global
// reliability telemetry.
void emitTelemetry(const std::function<void(const Json&)>& fn, Json record) {
  if (!record.contains("timestamp")) record["timestamp"] = base::nowMs();
  if (fn)
    fn(record);
  else
    recordReliabilityTelemetry(std::move(record));
}

// Single execution of a prepared call. Owns everything it uses, so that a call still finishing
// after a stop touches nothing of the dispatch.
base::Task<CallOutcome> executeCall(ExecuteInput in) {
  // The outcome is filled with id, name and raw arguments first, so even an early validation
  // return carries them.
  CallOutcome out;
  out.rawArgs = in.rawArgs;
  out.call.id = in.toolCallId;
  out.call.name = in.name;
  out.call.arguments = in.args;
  out.call.status = "running";
  out.call.isStreaming = false;
  out.call.startedAt = in.startedAt;
  auto& r = out.result;
  r.toolCallId = in.toolCallId;
  r.name = in.name;

  // Corrected arguments replace the parsed ones. From here on they are what is cached, run,
  // reported and used for path bookkeeping.
  auto check = in.runner->validateArguments(in.name, in.args);
  if (check.correctedArgs) in.args = *check.correctedArgs;
  out.call.arguments = in.args;
  if (!check.warnings.empty()) {
    std::string joined;
    for (auto& w : check.warnings) joined += (joined.empty() ? "" : "; ") + w;
    base::logWarn("[Pre-Validation] " + in.name + " warnings: " + joined);
  }
  // An invalid call returns before the cache and the runner, so nothing is registered or
  // invalidated.
  if (!check.valid) {
    base::logWarn("[Validation] " + in.name + ": Missing/invalid params - error returned to AI");
    r.error = check.errorText;
    out.call.status = "error";
    co_return out;
  }
  // The suggestion is only logged; the model does not see it.
  if (in.name == "exec" || in.name == "run_cmd" || in.name == "run_command")
    if (auto s = in.runner->commandSuggestion(in.name, in.args))
      base::logWarn("[Windows Compatibility] " + *s);

  auto& cache = getToolResultCache();
  std::optional<ToolResult> hit;
  // The cache is keyed by tool name and the corrected arguments.
  if (in.caching) hit = cache.get(in.name, in.args);
  if (hit) {
    // A cached result keeps its content but is rebound to this call's id and name.
    r = *hit;
    r.toolCallId = in.toolCallId;
    r.name = in.name;
  } else {
    auto controller = std::make_shared<base::AbortController>();
    // The combined signal fires when the whole run stops or when the registered record's cancel
    // aborts this one call.
    auto signal = base::AbortSignal::any({in.runSignal, controller->signal()});
    ToolExecutionRecord record;
    record.toolCallId = in.toolCallId;
    record.toolName = in.name;
    record.sessionId = in.sessionId;
    record.startedAt = base::nowMs();
    // The registry holds only a weak reference, so a cancel arriving after this call has finished
    // finds no controller and does nothing.
    std::weak_ptr<base::AbortController> weak = controller;
    record.cancel = [weak](const std::string& reason) {
      if (auto c = weak.lock())
        c->abort(std::make_exception_ptr(
            base::AbortError(reason.empty() ? "Tool execution cancelled by user" : reason)));
    };
    auto unregister = registerToolExecution(std::move(record));
    ToolInvocation call;
    call.name = in.name;
    call.args = in.args;
    call.toolCallId = in.toolCallId;
    call.sessionId = in.sessionId;
    call.signal = signal;
    call.recentImageAttachments = in.recentImages;
    call.confirmAction = in.confirm;
    call.environment = in.env;
    // Exceptions from the runner become an error result, so unregister below is reached on that
    // path too.
    try {
      r = co_await in.runner->execute(std::move(call));
    } catch (const std::exception& e) {
      r = ToolResult{};
      // An exception with an empty message gets a generic error text.
      r.error = *e.what() ? e.what() : "Tool execution failed";
    }
    unregister();
    r.toolCallId = in.toolCallId;
    r.name = in.name;
    // Only results without an error are cached.
    if (in.caching && !r.error) cache.set(in.name, in.args, r);
  }
  // Anything that may have changed files makes the affected cached reads stale, whether or not it
  // reported success (a failed command may still have written).
  if (!hit) cache.invalidateAfter(in.name, in.args);
  // Errors are recorded together with the user's input of this run.
  if (r.error && in.errorLearning)
    getErrorLearningManager().recordError(in.name, in.args, *r.error, in.userInput);

  // The guard turns a successful edit into an error result, but the edit has already been applied,
  // so the text points at read_file and the backup.
  if (!r.error && in.name == "edit_file" && r.result.is_object()) {
    if (auto reason = editRisk(r)) {
      auto path = base::getString(in.args, "path").value_or("unknown file");
      auto backup = base::getString(r.result, "backupPath");
      r.error = "[EDIT DIFF RISK BLOCKED] " + *reason + "\nFile: " + path +
                "\nFix: run read_file to verify the current file state, then re-run edit_file with "
                "exact anchors.\nIf needed, restore backup with restore_file first" +
                (backup ? " (" + *backup + ")" : std::string()) + ".";
      // The same figures as editRisk are recomputed here for the structured risk record in the
      // result.
      const Json ca = r.result.value("changeAnalysis", Json::object());
      std::int64_t added = std::max<std::int64_t>(0, nonNegativeInt(ca, "linesAdded", 0));
      std::int64_t removed = std::max<std::int64_t>(0, nonNegativeInt(ca, "linesRemoved", 0));
      std::int64_t total =
          std::max<std::int64_t>(1, nonNegativeInt(r.result, "newFileLines", 1)) + removed;
      r.result["guardrail"] = "edit_diff_risk_blocked";
      r.result["risk"] = {
          {"linesAdded", added},
          {"linesRemoved", removed},
          {"removalRatioPercent",
           base::mathRound(100.0 * static_cast<double>(removed) / static_cast<double>(total))}};
      Json t = {{"kind", "guardrail_block"},
                {"sessionId", in.sessionId},
                {"guard", "edit_diff"},
                {"toolName", in.name},
                {"path", path},
                {"details", *reason}};
      emitTelemetry(in.telemetry, std::move(t));
    }
  }
  // Status follows the final error, so an edit stopped by the guard is reported as "error".
  out.call.status = r.error ? "error" : "completed";
  out.call.arguments = in.args;
  if (releasesStreamBuffer(in.name)) in.runner->releaseStreamedOutput(in.name, in.sessionId);
  co_return out;
}

// One per dispatchToolCalls call; it owns the slots of that reply and flags that defer the
// file-system pause and workspace reload to the end of a batch.
class Dispatcher {
 public:
  Dispatcher(DispatchContext& ctx, StreamEventSink emit) : ctx_(ctx), emit_(std::move(emit)) {}

  base::Task<void> run(std::vector<WireToolCall> calls);

 private:
  std::vector<AgentMessage>& messages() { return *ctx_.messages; }
  bool stopped() const { return ctx_.signal && ctx_.signal->aborted(); }
  void emit(StreamEvent e) {
    if (emit_) emit_(std::move(e));
  }
  void emitToolCall(const ToolCall& c) {
    StreamEvent e{StreamEvent::Type::ToolCall};
    e.toolCall = c;
    emit(std::move(e));
    if (ctx_.onToolCall) ctx_.onToolCall(c);
  }
  // shapedResult is set only when a tool runner is present.
  void emitToolResult(const ToolResult& r, const Json& args = Json::object()) {
    StreamEvent e{StreamEvent::Type::ToolResult};
    e.toolResult = r;
    // The tool-call view renders the shaped record; the model reads the compacted text.
    if (ctx_.tools) e.shapedResult = ctx_.tools->shapeResult(r, args);
    emit(std::move(e));
    if (ctx_.onToolResult) ctx_.onToolResult(r);
  }
  void setState(AgentState s) {
    if (ctx_.updateState) ctx_.updateState(s);
  }
  void telemetry(Json record) { emitTelemetry(ctx_.emitReliabilityTelemetry, std::move(record)); }
  // Tool messages are appended in the order answers arrive, which for executed calls is completion
  // order, not reply order.
  void answer(std::size_t i, const std::string& text) {
    messages().push_back(AgentMessage::tool(slots_[i].wire.id, text));
    slots_[i].answered = true;
  }
  // The tracker's guidance becomes a user message only when it reports the guidance as injected
  // and non-empty.
  void addGuidance(const std::string& name, const std::string& raw, const std::string& error,
                   const Json& result) {
    if (!ctx_.failureTracker) return;
    auto g = ctx_.failureTracker->recordFailure(name, raw, error, result);
    if (g.wasInjected && !g.guidanceMessage.empty())
      messages().push_back(AgentMessage::user(g.guidanceMessage));
  }
  // A context-provided strategy replaces the built-in one entirely.
  std::string compact(const std::string& name, const Json& value) {
    if (ctx_.applyToolOutputStrategy) return ctx_.applyToolOutputStrategy(name, value);
    return applyToolOutputStrategy(name, value, ctx_.enableToolOutputStrategies);
  }
  bool needsConfirmation(std::size_t i);
  // Finishes a call without running it: error tool message, events, failure tracking.
  void finishWithError(std::size_t i, const std::string& errorText, bool trackFailure);
  base::Task<std::optional<ToolCall>> prepare(std::size_t i);
  base::Task<void> askHuman(std::size_t i);
  base::Task<void> executeBatch(std::vector<std::pair<std::size_t, ToolCall>> prepared,
                                std::string confirmedId);
  void handleCompletion(std::size_t i, CallOutcome& outcome);
  // Every call of the reply without an answer gets a cancellation answer.
  void answerUnfinished();

  DispatchContext& ctx_;
  StreamEventSink emit_;
  std::vector<CallSlot> slots_;
  bool fileSystemChanged_ = false;
  bool reloadWorkspace_ = false;
};

// A tool marked as needing confirmation always does; otherwise the runner decides from the parsed
// arguments, honoring the environment's skipDestructiveCheck.
bool Dispatcher::needsConfirmation(std::size_t i) {
  const auto& name = slots_[i].wire.name;
  if (toolSideEffects(name).confirmation) return true;
  bool skipDestructive = ctx_.environment && ctx_.environment->skipDestructiveCheck;
  return ctx_.tools &&
         ctx_.tools->requiresConfirmation(name, slots_[i].parsed.args, skipDestructive);
}

// Failure tracking uses the raw wire arguments and a null result.
void Dispatcher::finishWithError(std::size_t i, const std::string& errorText, bool trackFailure) {
  auto& slot = slots_[i];
  answer(i, base::jsonStringify(Json{{"error", errorText}}));
  ToolCall c;
  c.id = slot.wire.id;
  c.name = slot.wire.name;
  c.status = "error";
  emitToolCall(c);
  ToolResult r;
  r.toolCallId = slot.wire.id;
  r.name = slot.wire.name;
  r.error = errorText;
  emitToolResult(r);
  if (trackFailure) addGuidance(slot.wire.name, slot.wire.arguments, errorText, nullptr);
}

// Returns the call to run, or nothing after having answered the call itself.
base::Task<std::optional<ToolCall>> Dispatcher::prepare(std::size_t i) {
  auto& slot = slots_[i];
  const auto& name = slot.wire.name;
  const auto& parsed = slot.parsed;
  // A parse is a failure only when there is an error and no arguments at all.
  bool failed = parsed.parseError && parsed.args.empty();
  if (ctx_.run) {
    ctx_.run->parseAttemptsThisStream += 1;
    if (failed) ctx_.run->parseFailuresThisStream += 1;
  }
  Json t = {{"kind", "tool_parse"},
            {"sessionId", ctx_.sessionId},
            {"toolName", name},
            {"outcome", failed               ? "failed"
                        : parsed.wasRepaired ? "repaired"
                                             : "success"}};
  // The error text in telemetry is cut to 300 UTF-16 units.
  if (parsed.parseError) t["parseError"] = base::utf16Prefix(*parsed.parseError, 300);
  telemetry(std::move(t));

  if (failed) {
    base::logWarn("[Tool Call] Failed to parse arguments for " + name + ": " + *parsed.parseError);
    finishWithError(i,
                    "Failed to parse arguments for tool \"" + name + "\": " + *parsed.parseError +
                        "\nFix: retry this exact tool with strict JSON only (double-quoted "
                        "keys/strings, no trailing commas, no comments).",
                    true);
    co_return std::nullopt;
  }
  // A file write whose text was cut off must not be written as if it were the whole file.
  if (isFileWriteTool(name) && (parsed.wasCut || (ctx_.outputTruncated && parsed.wasRepaired))) {
    base::logWarn("[Tool Call] Content of " + name + " was cut off; the file was not written");
    finishWithError(
        i,
        "The content of this " + name +
            " call was cut off before its end (the reply reached the output limit), so "
            "the file was NOT written. Write it again in smaller parts: create the file "
            "with the first part, then add the rest with edit_file.",
        true);
    co_return std::nullopt;
  }

  if (ctx_.run) {
    // Calls whose raw text agrees in its first 400 UTF-16 units count as identical.
    auto key = name + "::" + base::utf16Prefix(slot.wire.arguments, 400);
    auto& entry = ctx_.run->recentToolCallHashes[key];
    int previous = entry.lastIteration;
    entry.count += 1;
    entry.lastIteration = ctx_.currentIteration;
    // Example: a third identical call at iteration 7 after the second at iteration 5 gives 7 − 5 =
    // 2, so it is stopped. The count never resets, so a later repeat within two iterations is
    // stopped too.
    if (entry.count >= 3 && ctx_.currentIteration - previous <= 2) {
      auto count = std::to_string(entry.count);
      messages().push_back(AgentMessage::user(
          "[LOOP DETECTED x" + count + "] `" + name +
          "` has been called with identical arguments " + count +
          " times. Hard-stopping this call. Use ask_human if you need the user's help, or try a "
          "completely different approach."));
      answer(i, base::jsonStringify(Json{
                    {"error", "LOOP_DETECTED: identical call #" + count + " — stop retrying."}}));
      ToolCall c;
      c.id = slot.wire.id;
      c.name = name;
      c.arguments = parsed.args;
      c.status = "error";
      emitToolCall(c);
      ToolResult r;
      r.toolCallId = slot.wire.id;
      r.name = name;
      r.error = "Loop detected (call #" + count +
                " with same args). Use ask_human or try a different approach.";
      emitToolResult(r);
      emit(StreamEvent::content("\n\n🔄 **Loop stopped**: `" + name + "` repeated " + count +
                                "× identically.\n\n"));
      co_return std::nullopt;
    }
  }

  // ask_human is answered inside prepare and never reaches executeBatch.
  if (name == "ask_human") {
    co_await askHuman(i);
    co_return std::nullopt;
  }

  ToolCall c;
  c.id = slot.wire.id;
  c.name = name;
  c.arguments = parsed.args;
  // Announced as pending; executeBatch re-emits it as running once the batch starts.
  c.status = "pending";
  emitToolCall(c);
  co_return c;
}

base::Task<void> Dispatcher::askHuman(std::size_t i) {
  auto& slot = slots_[i];
  const Json& args = slot.parsed.args;
  // The question comes from `question`, then `prompt`, then a default; empty strings are skipped.
  std::string question = "I need your input to proceed.";
  if (auto q = base::getString(args, "question"); q && !q->empty())
    question = *q;
  else if (auto p = base::getString(args, "prompt"); p && !p->empty())
    question = *p;

  ToolCall c;
  c.id = slot.wire.id;
  c.name = "ask_human";
  c.arguments = args;
  c.status = "running";
  c.startedAt = base::nowMs();
  emitToolCall(c);
  AgentState waiting;
  waiting.status = "waiting_human_input";
  waiting.currentTask = question;
  setState(waiting);
  StreamEvent needed{StreamEvent::Type::HumanInputNeeded, question};
  emit(std::move(needed));

  base::Promise<std::string> reply;
  HumanInputRequest request;
  request.toolCallId = slot.wire.id;
  request.question = question;
  request.answer = [reply](std::string a) mutable { reply.resolve(std::move(a)); };
  request.fail = [reply](std::string m) mutable {
    reply.reject(std::make_exception_ptr(base::Error(m)));
  };
  // With neither hook present, the request fails at once, so the wait below ends instead of
  // hanging.
  if (!ctx_.onHumanInputNeeded && !ctx_.setHumanInputRequest)
    request.fail("No one is available to answer questions in this session.");
  if (ctx_.setHumanInputRequest) ctx_.setHumanInputRequest(request);
  if (ctx_.onHumanInputNeeded) ctx_.onHumanInputNeeded(request);

  base::AbortSignal::ListenerId listener = 0;
  auto signal = ctx_.signal;
  if (signal) {
    auto abortWait = [reply]() mutable {
      reply.reject(
          std::make_exception_ptr(base::AbortError("Agent aborted while waiting for human input")));
    };
    // A signal that has already fired rejects the wait immediately.
    if (signal->aborted())
      abortWait();
    else
      listener = signal->onAbort(abortWait);
  }
  std::string response;
  bool aborted = false;
  try {
    response = co_await reply.get();
  } catch (const base::AbortError&) {
    aborted = true;
  } catch (const std::exception& e) {
    response = std::string("Error: ") + e.what();
  }
  // The abort listener and the published request are both cleared before the outcome is handled,
  // whatever it was.
  if (signal && listener) signal->removeListener(listener);
  if (ctx_.setHumanInputRequest) ctx_.setHumanInputRequest(std::nullopt);
  // Every unanswered call of the reply gets a cancellation answer before the AbortError leaves
  // run.
  if (aborted) {
    answerUnfinished();
    throw base::AbortError("Agent aborted while waiting for human input");
  }
  answer(i, base::jsonStringify(Json{{"response", response}}));
  c.status = "completed";
  emitToolCall(c);
  ToolResult r;
  r.toolCallId = slot.wire.id;
  r.name = "ask_human";
  r.result = {{"question", question}, {"response", response}};
  emitToolResult(r);
  AgentState thinking;
  thinking.status = "thinking";
  setState(thinking);
}

// Called once per finished call, in completion order.
void Dispatcher::handleCompletion(std::size_t i, CallOutcome& o) {
  auto& slot = slots_[i];
  const auto& name = slot.wire.name;
  auto& r = o.result;
  // A tool's own error text is compacted like any result; the model reads the same JSON string.
  std::string text = compact(name, r.error ? Json(*r.error) : r.result);
  if (name == "exec" || name == "run_command" || name == "run_cmd") {
    // Both patterns test the raw text, case-insensitively. The first finds `git` followed by
    // whitespace anywhere in the command value; the second finds it at the start.
    static const base::Regex gitA("^\\s*\\{[^}]*\"command\"\\s*:\\s*\"[^\"]*git\\s", "i");
    static const base::Regex gitB("\"command\"\\s*:\\s*\"git\\s", "i");
    if (gitA.test(o.rawArgs) || gitB.test(o.rawArgs))
      text +=
          "\n\n[TIP: Use the git tool instead of exec for git commands. Example: git "
          "{\"action\":\"push\",\"cwd\":\"...\"} — it provides structured output and auto-handles "
          "upstream tracking.]";
  }
  // Age in milliseconds is floored to whole seconds, so 2500 ms shows as "2s old".
  if (r.cached.value_or(false))
    text +=
        "\n\n[CACHED: this result was served from the tool cache (" +
        base::formatNumber(std::floor(static_cast<double>(r.cacheAge.value_or(0)) / 1000)) +
        "s old) because nothing changed the path through the tools since. Files changed by other "
        "programs are not noticed.]";
  answer(i, text);
  emitToolCall(o.call);
  emitToolResult(r, o.call.arguments);

  if (!r.error) {
    // The workspace reload is deferred until the whole batch has finished.
    if (name == "write_to_memory" || name == "create_daily_log") reloadWorkspace_ = true;
    if (name == "generate_image" && r.imageData.is_object()) {
      auto cost = base::getNumber(r.imageData, "cost");
      if (cost && ctx_.addImageCost) {
        int images = 1;
        // The image count is taken from the images array, at least 1; without the array one image
        // is charged.
        if (auto it = r.imageData.find("images"); it != r.imageData.end() && it->is_array())
          images = std::max<int>(1, static_cast<int>(it->size()));
        ctx_.addImageCost(*cost, images);
      }
    }
    if (ctx_.failureTracker) ctx_.failureTracker->recordSuccess(name, slot.wire.arguments);
  } else {
    addGuidance(name, slot.wire.arguments, *r.error, r.result);
  }
  // Set even for failed calls, since the tool may have changed files before failing.
  if (changesFileSystem(name)) fileSystemChanged_ = true;

  // Successful writes mark their normalized path as edited and not re-read; a read marks it read.
  // The sequential edit guard in executeBatch checks these marks.
  if (ctx_.run && !r.error) {
    auto path = base::getString(o.call.arguments, "path");
    if (path) {
      auto p = normalizeEditPath(*path);
      if (name == "edit_file" || name == "write_file" || name == "create_file") {
        ctx_.run->editedFiles.insert(p);
        ctx_.run->readSinceEdit.erase(p);
      } else if (name == "read_file") {
        ctx_.run->readSinceEdit.insert(p);
      }
    }
  }
}

// Answers only slots still without an answer; a ToolResult event is emitted but no ToolCall event.
void Dispatcher::answerUnfinished() {
  auto text = base::jsonStringify(Json{{"error", cancellationText(ctx_.signal)}});
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].answered) continue;
    answer(i, text);
    ToolResult r;
    r.toolCallId = slots_[i].wire.id;
    r.name = slots_[i].wire.name;
    r.error = cancellationText(ctx_.signal);
    emitToolResult(r);
  }
}

base::Task<void> Dispatcher::executeBatch(std::vector<std::pair<std::size_t, ToolCall>> prepared,
                                          std::string confirmedId) {
  // Every call of the batch shares one start time.
  auto startedAt = base::nowMs();
  for (auto& [i, c] : prepared) {
    c.status = "running";
    c.isStreaming = false;
    c.startedAt = startedAt;
    emitToolCall(c);
  }
  AgentState state;
  state.status = "executing";
  if (prepared.size() > 1) {
    state.currentTask = "Running " + std::to_string(prepared.size()) + " tools in parallel...";
  } else {
    const auto& name = prepared.front().second.name;
    auto it = TOOL_TASK_DESCRIPTIONS.find(name);
    state.currentTask =
        it != TOOL_TASK_DESCRIPTIONS.end() ? it->second : "Executing " + name + "...";
  }
  setState(state);

  // An empty environment is used when the context has none.
  auto env = ctx_.environment ? ctx_.environment : std::make_shared<const ToolEnvironment>();
  ConfirmActionFn confirm;
  if (ctx_.confirmAction) {
    auto ask = ctx_.confirmAction;
    // confirmedId is bound so that the tool's own confirmation check does not ask again about the
    // call the user already approved.
    confirm = [ask, confirmedId](const ToolCall& call) {
      return confirmOnce(ask, confirmedId, call);
    };
  }
  Json images = nullptr;
  bool wantsImages = std::any_of(prepared.begin(), prepared.end(),
                                 [](auto& p) { return p.second.name == "generate_image"; });
  if (wantsImages) images = recentImageAttachments(messages());

  base::AsyncQueue<std::pair<std::size_t, CallOutcome>> done;
  // No slot can have this index, so it marks a stop in the queue.
  static constexpr std::size_t kStopSentinel = static_cast<std::size_t>(-1);
  for (auto& [i, c] : prepared) {
    auto& slot = slots_[i];
    // The sequential edit guard only logs and emits telemetry; the edit still runs.
    if (c.name == "edit_file" || c.name == "write_file") {
      if (auto path = base::getString(c.arguments, "path"); path && ctx_.run) {
        auto p = normalizeEditPath(*path);
        if (ctx_.run->editedFiles.count(p) && !ctx_.run->readSinceEdit.count(p)) {
          base::logWarn("[Sequential Edit Guard] Sequential edit of " + p +
                        " without re-read — allowing with verification nudge");
          telemetry({{"kind", "guardrail_block"},
                     {"sessionId", ctx_.sessionId},
                     {"guard", "sequential_edit"},
                     {"toolName", c.name},
                     {"path", p},
                     {"details", "Sequential edit allowed with verification nudge"}});
        }
      }
    }
    ExecuteInput in;
    in.name = c.name;
    in.args = c.arguments;
    in.rawArgs = slot.wire.arguments;
    in.toolCallId = c.id;
    in.sessionId = ctx_.sessionId;
    in.userInput = ctx_.input;
    in.startedAt = startedAt;
    in.runSignal = ctx_.signal;
    in.runner = ctx_.tools;
    in.env = env;
    in.confirm = confirm;
    if (c.name == "generate_image" && !images.empty()) in.recentImages = images;
    in.caching = ctx_.enableToolCaching;
    in.errorLearning = ctx_.enableErrorLearning;
    in.telemetry = ctx_.emitReliabilityTelemetry;
    // Each call runs detached and pushes its outcome into the queue; the loop below handles
    // outcomes as they arrive.
    base::detach(
        [](ExecuteInput in, std::size_t index,
           base::AsyncQueue<std::pair<std::size_t, CallOutcome>> done) -> base::Task<void> {
          CallOutcome out;
          std::string failure;
          try {
            out = co_await executeCall(in);
          } catch (const std::exception& e) {
            failure = e.what();
          }
          // An empty id means executeCall gave no outcome because it threw, so an error outcome is
          // built from the input instead.
          if (out.call.id.empty()) {
            base::logError("[Tool Execution] Unexpected error in " + in.name + ": " + failure);
            out.rawArgs = in.rawArgs;
            out.call.id = in.toolCallId;
            out.call.name = in.name;
            out.call.arguments = in.args;
            out.call.status = "error";
            out.result.toolCallId = in.toolCallId;
            out.result.name = in.name;
            out.result.error = "Execution failed: " + failure;
          }
          done.push({index, std::move(out)});
        }(std::move(in), i, done),
        "tool call " + c.name);
  }

  base::AbortSignal::ListenerId listener = 0;
  if (ctx_.signal) {
    // On a stop the sentinel wakes the loop at once instead of waiting for running tools to
    // return.
    auto onStop = [done]() mutable { done.push({kStopSentinel, CallOutcome{}}); };
    if (ctx_.signal->aborted())
      onStop();
    else
      listener = ctx_.signal->onAbort(onStop);
  }
  std::size_t handled = 0;
  bool stop = false;
  while (handled < prepared.size()) {
    auto next = co_await done.next();
    // After a stop, outcomes of calls still running are never handled; run gives those slots
    // cancellation answers.
    if (!next || next->first == kStopSentinel) {
      stop = true;
      break;
    }
    handleCompletion(next->first, next->second);
    ++handled;
  }
  if (ctx_.signal && listener) ctx_.signal->removeListener(listener);
  if (stop) {
    // Records how many calls of the batch were left without a handled outcome.
    telemetry({{"kind", "abort_latency"},
               {"sessionId", ctx_.sessionId},
               {"phase", "batch_cleanup"},
               {"latencyMs", 0},
               {"pendingToolCalls", prepared.size() - handled}});
    co_return;
  }
  // Both flags are reset before waiting, so the next batch starts clean; on a stop they are left
  // as they were.
  if (fileSystemChanged_) {
    fileSystemChanged_ = false;
    co_await base::sleep(50);
  }
  if (reloadWorkspace_ && ctx_.reloadWorkspace) {
    reloadWorkspace_ = false;
    co_await ctx_.reloadWorkspace();
  }
}

base::Task<void> Dispatcher::run(std::vector<WireToolCall> calls) {
  for (auto& c : calls) {
    CallSlot s;
    // Every call is parsed before batching, because confirmation needs the parsed arguments.
    s.parsed = parseToolArguments(c.arguments, c.name);
    s.wire = std::move(c);
    slots_.push_back(std::move(s));
  }
  std::vector<std::string> names;
  for (auto& s : slots_) names.push_back(s.wire.name);
  std::function<bool(std::size_t)> needs = [this](std::size_t i) { return needsConfirmation(i); };
  auto batches = formToolBatches(names, needs);

  for (auto& batch : batches) {
    // Stops are checked between batches and between prepares; a break leaves the remaining slots
    // for answerUnfinished.
    if (stopped()) break;
    std::vector<std::pair<std::size_t, ToolCall>> prepared;
    for (auto i : batch.indices) {
      auto c = co_await prepare(i);
      if (c) prepared.emplace_back(i, std::move(*c));
      if (stopped()) break;
    }
    if (stopped()) break;
    if (prepared.empty()) continue;
    std::string confirmedId;
    if (batch.needsConfirmation) {
      // Only the first prepared call is shown to the user, but the decision covers every prepared
      // call of the batch.
      auto& [i, call] = prepared.front();
      if (!ctx_.confirmAction) {
        // No one can confirm: the call is refused and the model is told why.
        base::logWarn("[Tool Execution] " + call.name +
                      " needs confirmation and no one can confirm");
        for (auto& [j, c] : prepared) finishWithError(j, kNoConfirmationError, false);
        continue;
      }
      AgentState waiting;
      waiting.status = "waiting_confirmation";
      waiting.currentTool = call.name;
      setState(waiting);
      bool ok = false;
      // A confirmation that throws is logged and counts as declined.
      try {
        ok = co_await ctx_.confirmAction(call);
      } catch (const std::exception& e) {
        base::logWarn(std::string("[Tool Execution] confirmation failed: ") + e.what());
      }
      if (stopped()) break;
      // Declined calls get an error answer built from the full ToolResult JSON, not just an error
      // field.
      if (!ok) {
        for (auto& [j, c] : prepared) {
          ToolResult declined;
          declined.toolCallId = c.id;
          declined.name = c.name;
          declined.error = "Action cancelled by user";
          answer(j, base::jsonStringify(toJson(declined)));
          c.status = "error";
          emitToolCall(c);
          emitToolResult(declined);
        }
        continue;
      }
      confirmedId = call.id;
    }
    co_await executeBatch(std::move(prepared), confirmedId);
    if (stopped()) break;
  }
  // After any stop, calls still without an answer get cancellation answers.
  if (stopped()) answerUnfinished();
}

}  // namespace

// Example: on the Windows profile, " C:\X\A.py " becomes "c:/x/a.py"; on other profiles the case
// is kept.
std::string normalizeEditPath(const std::string& path) {
  auto p = base::jsTrim(base::replaceAll(path, "\\", "/"));
  return platform::activeProfile() == platform::Profile::Windows ? base::jsToLowerCase(p) : p;
}

base::Task<void> dispatchToolCalls(std::vector<WireToolCall> calls, DispatchContext& ctx,
                                   StreamEventSink emit) {
  // The dispatcher's slots and flags live for this one reply only.
  auto dispatcher = std::make_shared<Dispatcher>(ctx, std::move(emit));
  co_await dispatcher->run(std::move(calls));
}

}  // namespace veltra::engine
