// The records a conversation is made of: the agent history (AgentMessage, sent to the model), the
// transcript (ChatMessage, shown and stored), the events a run yields (StreamEvent), token usage,
// the executor's state, and the reliability telemetry ring.
//
// Plain values; any thread may build or copy them. JSON conversions give the stored / wire shape
// with the field names below; `fromJson` functions never throw: missing or mistyped fields take
// their defaults.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace veltra::engine {

using base::Json;

// ---------------------------------------------------------------------------------------------
// Agent history.

// A tool call in the wire form: `arguments` is the model's raw JSON text, kept byte for byte.
struct WireToolCall {
  std::string id;
  std::string type = "function";
  std::string name;
  std::string arguments;
};

struct AgentMessage {
  std::string role;          // "system", "user", "assistant" or "tool"
  Json content = nullptr;    // text, a list of content parts (user with images), or null
  std::vector<WireToolCall> toolCalls;  // assistant only; absent on the wire when empty
  std::optional<std::string> toolCallId;  // tool only
  bool compressed = false;                // set by context compression on a shortened message
  std::optional<std::int64_t> originalTokens;

  static AgentMessage system(std::string text);
  static AgentMessage user(std::string text);
  static AgentMessage assistant(std::optional<std::string> text, std::vector<WireToolCall> calls = {});
  static AgentMessage tool(std::string toolCallId, std::string text);
};

// The wire form: exactly role, content, tool_calls (when non-empty), tool_call_id (when set).
Json toWire(const AgentMessage& m);
Json toWire(const std::vector<AgentMessage>& ms);
// The stored form: the wire form plus `_compressed` / `_originalTokens` when set.
Json toJson(const AgentMessage& m);
AgentMessage agentMessageFromJson(const Json& j);
std::vector<AgentMessage> agentMessagesFromJson(const Json& j);

// Text of a content value: null gives "", text gives itself, a part list gives the `text` of its
// text parts joined with one newline (image parts skipped).
std::string getTextContent(const Json& content);

// Content parts.
Json textPart(std::string text);
Json imagePart(std::string url, std::string detail = "auto");

// ---------------------------------------------------------------------------------------------
// Transcript.

// View form of a tool call.
struct ToolCall {
  std::string id;
  std::string name;
  Json arguments = Json::object();
  std::string status = "pending";  // "pending", "running", "completed" or "error"
  std::optional<bool> isStreaming;
  std::optional<std::int64_t> startedAt;
  std::optional<std::string> rawArguments;
  std::optional<std::string> rawArgumentsDelta;
  std::optional<int> position;
};
Json toJson(const ToolCall& c);
ToolCall toolCallFromJson(const Json& j);

struct ToolResult {
  std::string toolCallId;
  std::string name;
  Json result = nullptr;  // null on failure
  std::optional<std::string> error;
  std::optional<std::int64_t> duration;
  std::optional<bool> cached;             // `_cached`
  std::optional<std::int64_t> cacheAge;   // `_cacheAge`
  Json imageData = nullptr;               // `_imageData`; never persisted
  Json imageRefs = nullptr;               // `_imageRefs`
};
Json toJson(const ToolResult& r);
ToolResult toolResultFromJson(const Json& j);

struct Attachment {
  std::string id;
  std::string type;  // "image", "file" or "directory"
  std::string name;
  std::optional<std::string> path;
  std::string mimeType = "application/octet-stream";
  std::int64_t size = 0;
  std::optional<std::string> dataUrl;
  std::optional<std::string> preview;
  std::optional<std::string> directoryStructure;
  std::optional<std::int64_t> fileCount;
  std::optional<std::int64_t> dirCount;
  Json imageRef = nullptr;  // `_imageRef` { conversationId, filename }
};
Json toJson(const Attachment& a);
Attachment attachmentFromJson(const Json& j);

struct ReasoningSegment {
  std::string id;  // "reasoning-{n}"
  std::string content;
  int position = 0;
};
struct ContentSegment {
  std::string id;  // "content-{n}"
  std::string content;
  int position = 0;
  std::string placement;  // "before", "inline" or "summary"
};

struct MessageMetadata {
  std::string model;
  std::int64_t promptTokens = 0;
  std::int64_t completionTokens = 0;
  std::int64_t totalTokens = 0;
  double cost = 0;
  bool isByok = false;
};

struct ChatMessage {
  std::string id;
  std::string role;  // "user" or "assistant"
  std::string content;
  std::string timestamp;  // ISO-8601 UTC
  bool isStreaming = false;
  std::vector<Attachment> attachments;
  std::vector<ToolCall> toolCalls;
  std::vector<ToolResult> toolResults;
  std::optional<std::string> reasoning;
  std::vector<ReasoningSegment> reasoningSegments;
  std::vector<ContentSegment> contentSegments;
  std::optional<MessageMetadata> metadata;
};
Json toJson(const ChatMessage& m);
ChatMessage chatMessageFromJson(const Json& j);

// ---------------------------------------------------------------------------------------------
// Token usage of an executor (cumulative until reset).

struct TokenUsage {
  std::int64_t promptTokens = 0;
  std::int64_t completionTokens = 0;
  std::int64_t totalTokens = 0;
  std::int64_t contextLimit = 200000;
  bool isEstimated = true;
  std::int64_t currentContextTokens = 0;
  std::optional<std::int64_t> cacheTokens;
  std::optional<std::string> modelId;
  std::optional<double> actualCost;
  std::optional<double> upstreamCost;
  std::optional<bool> isByok;
  std::optional<bool> lastRequestByok;
  std::optional<double> imageCost;
  std::optional<std::int64_t> imageCount;
};
Json toJson(const TokenUsage& u);
TokenUsage tokenUsageFromJson(const Json& j);

// ---------------------------------------------------------------------------------------------
// Stream events, in the order a run yields them.

struct StreamEvent {
  enum class Type {
    Content,
    ContentReplace,
    Reasoning,
    ToolCallStreaming,
    ToolCall,
    ToolResult,
    HumanInputNeeded,
    Error,
    Done
  };
  Type type = Type::Content;
  std::string text;  // content / reasoning / question / error
  std::optional<engine::ToolCall> toolCall;
  std::optional<engine::ToolResult> toolResult;
  std::optional<TokenUsage> tokenUsage;
  // For "tool_result": the shaped display record of the result (null when none).
  Json shapedResult = nullptr;

  static StreamEvent content(std::string t) { return {Type::Content, std::move(t)}; }
  static StreamEvent contentReplace(std::string t) { return {Type::ContentReplace, std::move(t)}; }
  static StreamEvent reasoning(std::string t) { return {Type::Reasoning, std::move(t)}; }
  static StreamEvent error(std::string t) { return {Type::Error, std::move(t)}; }
  static StreamEvent done(TokenUsage u) {
    StreamEvent e{Type::Done};
    e.tokenUsage = std::move(u);
    return e;
  }
};
// "content", "content_replace", "reasoning", "tool_call_streaming", "tool_call", "tool_result",
// "human_input_needed", "error", "done".
const char* streamEventTypeName(StreamEvent::Type t);
// {"type":"content","content":...}, {"type":"reasoning","reasoning":...},
// {"type":"tool_call_streaming","toolCall":{...}}, {"type":"error","error":...},
// {"type":"done","tokenUsage":{...}}, {"type":"human_input_needed","question":...}.
Json toJson(const StreamEvent& e);

// ---------------------------------------------------------------------------------------------
// Executor state.

struct PlanSummary {
  std::string complexity;
  int estimatedSteps = 0;
  std::vector<std::string> recommendedTools;  // at most 3
  int currentStep = 0;
};

struct AgentState {
  std::string status = "idle";  // idle, thinking, planning, executing, waiting_human_input,
                                // waiting_confirmation
  std::optional<std::string> currentTask;
  std::optional<std::string> currentTool;
  std::optional<std::string> statusMessage;
  std::optional<PlanSummary> planSummary;
  std::optional<int> progress;  // 0-95
  std::optional<std::string> error;
};
Json toJson(const AgentState& s);

// ---------------------------------------------------------------------------------------------
// Reliability telemetry: records are JSON objects with `kind` and `timestamp` (epoch ms; set from
// base::nowMs() when missing). The ring keeps the 250 most recent. Core loop only.

inline constexpr std::size_t kTelemetryRingSize = 250;
void recordReliabilityTelemetry(Json record);
// Snapshot of the ring, oldest first.
std::vector<Json> reliabilityTelemetry();
using TelemetryListener = std::function<void(const Json&)>;
// Returns an id for removeTelemetryListener. A listener that throws is ignored.
int addTelemetryListener(TelemetryListener fn);
void removeTelemetryListener(int id);
void clearReliabilityTelemetryForTesting();

}  // namespace veltra::engine
