// Turns the StreamEvents of one run into the live assistant message: the visible text, the
// reasoning, the tool calls and results, and the segments that place reasoning and text around
// the tool calls (one position counter shared by segments and calls).
//
// Pure state on the core loop: the chat session feeds events in order and reads snapshots. The
// consumer never talks to the store; it reports through its hooks.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/messages.h"

namespace veltra::services {

// The fields of an assistant message a stream produces (the overlay's record, and the patch that
// finalises the message). Absent fields are left as stored.
struct MessageFields {
  std::optional<std::string> content;
  std::optional<std::string> reasoning;  // "" clears it
  std::optional<std::vector<engine::ReasoningSegment>> reasoningSegments;
  std::optional<std::vector<engine::ContentSegment>> contentSegments;
  std::optional<std::vector<engine::ToolCall>> toolCalls;
  std::optional<std::vector<engine::ToolResult>> toolResults;
  std::optional<bool> isStreaming;
  std::optional<engine::MessageMetadata> metadata;

  void applyTo(engine::ChatMessage& m) const;
};
base::Json toJson(const MessageFields& f);

// The turn's usage as the message metadata records it.
struct TurnUsage {
  std::int64_t promptTokens = 0, completionTokens = 0, totalTokens = 0;
  std::optional<double> cost;
  std::string model;
  bool isByok = false;
};

inline constexpr const char* EMPTY_RESPONSE_TEXT =
    "*The model returned an empty response. This can happen with some models when they attempt "
    "to use tools but the output is malformed. Try sending your message again, or switch to a "
    "different model.*";
inline constexpr const char* GENERATION_STOPPED = "*[Generation stopped]*";

class StreamConsumer {
 public:
  struct Hooks {
    std::function<void()> publish;     // the overlay changed (the caller throttles)
    std::function<void()> structural;  // write the four lists into the stored message now
  };
  StreamConsumer(engine::TokenUsage startUsage, std::string defaultModel, Hooks hooks);

  // Every event but "error" and "done" (those end the stream: finishError / finishDone).
  void handle(const engine::StreamEvent& e);

  // The overlay record: visible text, reasoning, segments (closed plus the open one as a
  // provisional last segment), calls, results, isStreaming true.
  MessageFields overlay() const;

  // Final patches. `stopped`: the executor was stopped (only isStreaming false is written).
  MessageFields finishError(const std::string& error, bool stopped);
  struct DoneResult {
    MessageFields fields;
    std::optional<TurnUsage> usage;  // when the event carried usage
    bool emptyResponse = false;
  };
  DoneResult finishDone(const std::optional<engine::TokenUsage>& usage, bool stopped);

  const std::vector<engine::ToolCall>& toolCalls() const { return toolCalls_; }
  const std::vector<engine::ToolResult>& toolResults() const { return toolResults_; }
  const engine::ToolCall* findCall(const std::string& id) const;
  // The four lists as they stand (for structural writes).
  MessageFields lists() const;
  // Sets `_imageRefs` on the result of `toolCallId` (images stored after it arrived), then
  // writes and publishes. False when there is no such result.
  bool setImageRefs(const std::string& toolCallId, const base::Json& refs);

 private:
  void closeReasoning();
  void closeContent(const char* placement);
  void closeOpen(bool atEnd);
  void addOrMergeCall(engine::ToolCall call, bool final);
  std::string contentPlacementBeforeCall() const { return seenToolCall_ ? "inline" : "before"; }

  engine::TokenUsage startUsage_;
  std::string defaultModel_;
  Hooks hooks_;
  std::string text_, reasoning_;
  std::vector<engine::ToolCall> toolCalls_;
  std::map<std::string, std::size_t> callIndex_;
  std::vector<engine::ToolResult> toolResults_;
  std::map<std::string, std::size_t> resultIndex_;
  std::vector<engine::ReasoningSegment> reasoningSegments_;
  std::string openReasoning_;
  std::vector<engine::ContentSegment> contentSegments_;
  std::string openContent_;
  int position_ = 0;
  bool inReasoning_ = false;
  bool seenToolCall_ = false;
};

}  // namespace veltra::services
