/*
 * Builds the assistant message of one streamed run from its events, fed in order to handle(). Text
 * and reasoning accumulate in open buffers that are cut into segments when a tool call arrives or
 * the stream ends. Calls and results merge by id, and segments and calls share one position_
 * counter so they can all be ordered together. overlay() gives a live snapshot without changing
 * state, while finishDone() or finishError() close the open segments and return the final patch as
 * MessageFields.
 */
#include "services/stream_consumer.h"

#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "base/runtime.h"
#include "base/text.h"
#include "engine/stream_text.h"

namespace veltra::services {

void MessageFields::applyTo(engine::ChatMessage& m) const {
  if (content) m.content = *content;
  // An empty string means clear: the message's reasoning is reset rather than set to an empty
  // value.
  if (reasoning) {
    if (reasoning->empty())
      m.reasoning.reset();
    else
      m.reasoning = *reasoning;
  }
  if (reasoningSegments) m.reasoningSegments = *reasoningSegments;
  if (contentSegments) m.contentSegments = *contentSegments;
  if (toolCalls) m.toolCalls = *toolCalls;
  if (toolResults) m.toolResults = *toolResults;
  if (isStreaming) m.isStreaming = *isStreaming;
  if (metadata) m.metadata = *metadata;
}

base::Json toJson(const MessageFields& f) {
  // The message's own JSON form, limited to the fields that are set.
  engine::ChatMessage m;
  f.applyTo(m);
  base::Json full = engine::toJson(m);
  base::Json out = base::Json::object();
  auto take = [&](const char* key, bool present) {
    if (present && full.contains(key)) out[key] = full[key];
  };
  take("content", f.content.has_value());
  // Written from the field itself, because applyTo drops an empty reasoning and the full form
  // would then lose the clearing "".
  if (f.reasoning) out["reasoning"] = *f.reasoning;
  // A set list that is missing from the full form still appears, as an empty array.
  if (f.reasoningSegments)
    out["reasoningSegments"] = full.value("reasoningSegments", base::Json::array());
  if (f.contentSegments)
    out["contentSegments"] = full.value("contentSegments", base::Json::array());
  if (f.toolCalls) out["toolCalls"] = full.value("toolCalls", base::Json::array());
  if (f.toolResults) out["toolResults"] = full.value("toolResults", base::Json::array());
  if (f.isStreaming) out["isStreaming"] = *f.isStreaming;
  take("metadata", f.metadata.has_value());
  return out;
}

StreamConsumer::StreamConsumer(engine::TokenUsage startUsage, std::string defaultModel, Hooks hooks)
    : startUsage_(std::move(startUsage)),
      defaultModel_(std::move(defaultModel)),
      hooks_(std::move(hooks)) {}

// A closed reasoning id counts the segments closed before it (the first is reasoning-0) and takes
// the next shared position; with nothing open, no position is used.
void StreamConsumer::closeReasoning() {
  if (openReasoning_.empty()) return;
  reasoningSegments_.push_back(
      {"reasoning-" + std::to_string(reasoningSegments_.size()), openReasoning_, position_++});
  openReasoning_.clear();
}

void StreamConsumer::closeContent(const char* placement) {
  // Whitespace-only text is discarded without taking a position.
  if (base::isBlank(openContent_)) {
    openContent_.clear();
    return;
  }
  contentSegments_.push_back(
      {"content-" + std::to_string(contentSegments_.size()), openContent_, position_++, placement});
  openContent_.clear();
}

// After a call, text is a summary at the end and inline otherwise; before any call it is placed
// before.
void StreamConsumer::closeOpen(bool atEnd) {
  closeReasoning();
  if (seenToolCall_)
    closeContent(atEnd ? "summary" : "inline");
  else
    closeContent("before");
}

const engine::ToolCall* StreamConsumer::findCall(const std::string& id) const {
  auto it = callIndex_.find(id);
  return it == callIndex_.end() ? nullptr : &toolCalls_[it->second];
}

void StreamConsumer::addOrMergeCall(engine::ToolCall call, bool final) {
  std::string fragment = call.rawArgumentsDelta ? *call.rawArgumentsDelta
                         : call.rawArguments    ? *call.rawArguments
                                                : std::string();
  auto it = callIndex_.find(call.id);
  // For a known id, the incoming call replaces the stored one but keeps its startedAt and
  // position, so it never moves in the ordering; only the final form fires the structural hook.
  if (it != callIndex_.end()) {
    auto& old = toolCalls_[it->second];
    auto startedAt = old.startedAt;
    auto position = old.position;
    std::string raw = old.rawArguments.value_or("");
    // Streamed fragments accumulate, e.g. "{\"comm" + "and\":1}" gives "{\"command\":1}". A final
    // event adds no fragment, and its own rawArguments wins when set.
    if (!final) raw += fragment;
    old = std::move(call);
    old.startedAt = startedAt;
    old.position = position;
    if (final) {
      old.isStreaming = false;
      if (!old.rawArguments) old.rawArguments = raw;
    } else {
      old.rawArguments = raw;
    }
    old.rawArgumentsDelta.reset();
    if (final && hooks_.structural) hooks_.structural();
    return;
  }
  // A new call starts its arguments from the fragment and takes the next position. It also gets a
  // start time unless one was given, and later text is no longer placed before.
  call.rawArguments = fragment;
  call.rawArgumentsDelta.reset();
  call.position = position_++;
  if (!call.startedAt) call.startedAt = base::nowMs();
  if (final) call.isStreaming = false;
  seenToolCall_ = true;
  callIndex_[call.id] = toolCalls_.size();
  toolCalls_.push_back(std::move(call));
  if (hooks_.structural) hooks_.structural();
}

void StreamConsumer::handle(const engine::StreamEvent& e) {
  using T = engine::StreamEvent::Type;
  switch (e.type) {
    case T::Reasoning: {
      auto clean = engine::sanitizeReasoningText(e.text);
      if (!clean || clean->empty()) return;
      reasoning_ += *clean;
      openReasoning_ += *clean;
      inReasoning_ = true;
      break;
    }
    case T::Content:
      // The first text after reasoning closes the reasoning segment; reasoning arriving after text
      // leaves the text open.
      if (inReasoning_ || !openReasoning_.empty()) closeReasoning();
      inReasoning_ = false;
      text_ += e.text;
      openContent_ += e.text;
      break;
    // Only the visible text starts over: content segments and placement reset, while calls,
    // results, reasoning and position_ stay, so new segments still sort after earlier calls.
    case T::ContentReplace:
      text_ = e.text;
      openContent_ = e.text;
      contentSegments_.clear();
      seenToolCall_ = false;
      inReasoning_ = false;
      break;
    case T::ToolCallStreaming:
    case T::ToolCall: {
      if (!e.toolCall) return;
      closeReasoning();
      inReasoning_ = false;
      // Text that is open when a call arrives is closed first, so its position comes before the
      // call's.
      closeContent(seenToolCall_ ? "inline" : "before");
      addOrMergeCall(*e.toolCall, e.type == T::ToolCall);
      break;
    }
    case T::ToolResult: {
      if (!e.toolResult) return;
      auto r = *e.toolResult;
      // Upsert by toolCallId; the matching call, if any, becomes completed, or error when the
      // result carries one.
      auto it = resultIndex_.find(r.toolCallId);
      if (it != resultIndex_.end()) {
        toolResults_[it->second] = r;
      } else {
        resultIndex_[r.toolCallId] = toolResults_.size();
        toolResults_.push_back(r);
      }
      if (auto c = callIndex_.find(r.toolCallId); c != callIndex_.end()) {
        auto& call = toolCalls_[c->second];
        call.status = r.error ? "error" : "completed";
        call.isStreaming = false;
      }
      if (hooks_.structural) hooks_.structural();
      break;
    }
    // Other events neither change state nor publish.
    default:
      return;
  }
  if (hooks_.publish) hooks_.publish();
}

MessageFields StreamConsumer::lists() const {
  MessageFields f;
  f.reasoningSegments = reasoningSegments_;
  f.contentSegments = contentSegments_;
  f.toolCalls = toolCalls_;
  f.toolResults = toolResults_;
  return f;
}

bool StreamConsumer::setImageRefs(const std::string& toolCallId, const base::Json& refs) {
  auto it = resultIndex_.find(toolCallId);
  if (it == resultIndex_.end()) return false;
  toolResults_[it->second].imageRefs = refs;
  if (hooks_.structural) hooks_.structural();
  if (hooks_.publish) hooks_.publish();
  return true;
}

MessageFields StreamConsumer::overlay() const {
  MessageFields f = lists();
  f.content = text_;
  if (!reasoning_.empty()) f.reasoning = reasoning_;
  // A copy of position_ gives the open parts the positions they would get if closed now, reasoning
  // first, without advancing the counter.
  int pos = position_;
  if (!openReasoning_.empty())
    f.reasoningSegments->push_back(
        {"reasoning-" + std::to_string(reasoningSegments_.size()), openReasoning_, pos++});
  // Open text after a call shows as summary even mid-stream.
  if (!base::isBlank(openContent_))
    f.contentSegments->push_back({"content-" + std::to_string(contentSegments_.size()),
                                  openContent_, pos, seenToolCall_ ? "summary" : "before"});
  f.isStreaming = true;
  return f;
}

MessageFields StreamConsumer::finishError(const std::string& error, bool stopped) {
  MessageFields f;
  f.isStreaming = false;
  if (stopped) return f;
  closeOpen(true);
  f = lists();
  f.content = engine::stripLeakedToolCallMarkup(text_) + "\n\n⚠️ Error: " + error;
  f.isStreaming = false;
  // Calls that never got an answer did not run to the end.
  for (auto& c : *f.toolCalls)
    if (c.status == "running" || c.status == "pending") {
      // Only the returned copy changes; toolCalls_ keeps its statuses.
      c.status = "error";
      c.isStreaming = false;
    }
  return f;
}

StreamConsumer::DoneResult StreamConsumer::finishDone(
    const std::optional<engine::TokenUsage>& usage, bool stopped) {
  DoneResult r;
  if (stopped) {
    r.fields.isStreaming = false;
    return r;
  }
  closeOpen(true);
  // Leaked tool-call markup is stripped; reasoning that then sanitises to nothing becomes "",
  // which clears the stored reasoning.
  std::string text = engine::stripLeakedToolCallMarkup(text_);
  std::string reasoning;
  if (auto clean = engine::sanitizeReasoningText(engine::stripLeakedToolCallMarkup(reasoning_)))
    reasoning = *clean;
  auto segments = reasoningSegments_;
  if (!reasoning.empty() && engine::isDuplicateReasoningContent(reasoning, text)) {
    reasoning.clear();
    segments.clear();
  }
  // Text and reasoning must both be blank with no call recorded; a run that only called tools is
  // not empty.
  if (base::isBlank(text) && base::isBlank(reasoning) && toolCalls_.empty()) {
    text = EMPTY_RESPONSE_TEXT;
    r.emptyResponse = true;
    base::logWarn("[Chat] The model returned an empty response.");
  }
  r.fields = lists();
  r.fields.reasoningSegments = segments;
  r.fields.content = text;
  r.fields.reasoning = reasoning;  // "" clears it
  r.fields.isStreaming = false;
  if (usage) {
    TurnUsage t;
    // Counters are cumulative, so the turn is end minus start, clamped at zero: start prompt 100
    // and end 150 give 50.
    t.promptTokens = std::max<std::int64_t>(0, usage->promptTokens - startUsage_.promptTokens);
    t.completionTokens =
        std::max<std::int64_t>(0, usage->completionTokens - startUsage_.completionTokens);
    t.totalTokens = std::max<std::int64_t>(0, usage->totalTokens - startUsage_.totalTokens);
    // Cost is set only when the end usage reports either cost, as the sum of both deltas: actual
    // 0.75 - 0.25 = 0.5.
    bool anyCost = usage->actualCost || usage->upstreamCost;
    if (anyCost) {
      double d = (usage->actualCost.value_or(0) - startUsage_.actualCost.value_or(0)) +
                 (usage->upstreamCost.value_or(0) - startUsage_.upstreamCost.value_or(0));
      t.cost = std::max(0.0, d);
    }
    t.model = usage->modelId.value_or(defaultModel_);
    t.isByok = usage->lastRequestByok.value_or(false);
    engine::MessageMetadata md;
    md.model = t.model;
    md.promptTokens = t.promptTokens;
    md.completionTokens = t.completionTokens;
    md.totalTokens = t.totalTokens;
    md.cost = t.cost.value_or(0);
    md.isByok = t.isByok;
    r.fields.metadata = md;
    r.usage = t;
  }
  return r;
}

}  // namespace veltra::services
