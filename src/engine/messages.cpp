/*
 * Converts conversation records between their structs and JSON, and keeps one process-wide
 * telemetry ring with listeners. Agent messages have two JSON forms: toWire emits only what the
 * model receives, and toJson adds the `_compressed` / `_originalTokens` storage fields on top of
 * it; agentMessageFromJson reads either form back. Transcript types and TokenUsage convert field
 * by field: optional fields are written only when set, and they are read back through the small
 * anonymous helpers below, which fall back to defaults. The telemetry functions at the end all
 * share one lazily built static state.
 */
#include "engine/messages.h"

#include <deque>
#include <map>

#include "base/runtime.h"

namespace veltra::engine {

namespace {

// Writes the key only when the optional holds a value, so an unset field is absent from the JSON
// rather than null; the readers turn a missing key back into nullopt.
template <class T>
void setOpt(Json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

// Falls back to def (empty unless given) whenever base::getString yields no value, so the reader
// functions never have to check for presence.
std::string str(const Json& j, const char* key, std::string def = "") {
  return base::getString(j, key).value_or(std::move(def));
}
// Yields a value only for a present numeric field; a number stored as a string, such as "12",
// gives nullopt and so takes the caller's default.
std::optional<std::int64_t> optInt(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it != j.end() && it->is_number()) return it->template get<std::int64_t>();
  return std::nullopt;
}
// Returns a copy of the field, or JSON null when it is absent, so callers can test is_object /
// is_string directly.
Json fieldOrNull(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() ? *it : Json(nullptr);
}
// Applies from to each object element of an array field; other elements are skipped. For example,
// [{"id":"a"}, 5, {"id":"b"}] yields two items, and a missing or non-array field yields an empty
// vector.
template <class T, class F>
std::vector<T> listOf(const Json& j, const char* key, F from) {
  std::vector<T> out;
  auto it = j.find(key);
  if (it != j.end() && it->is_array())
    for (auto& e : *it)
      if (e.is_object()) out.push_back(from(e));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

AgentMessage AgentMessage::system(std::string text) { return {"system", Json(std::move(text))}; }
AgentMessage AgentMessage::user(std::string text) { return {"user", Json(std::move(text))}; }
// When text is absent the content is JSON null, and toWire still sends "content": null next to the
// tool calls.
AgentMessage AgentMessage::assistant(std::optional<std::string> text,
                                     std::vector<WireToolCall> calls) {
  AgentMessage m{"assistant", text ? Json(std::move(*text)) : Json(nullptr)};
  m.toolCalls = std::move(calls);
  return m;
}
AgentMessage AgentMessage::tool(std::string toolCallId, std::string text) {
  AgentMessage m{"tool", Json(std::move(text))};
  m.toolCallId = std::move(toolCallId);
  return m;
}

// The "role" and "content" keys are always present; content is passed through whether it is a
// string, a part list or null.
Json toWire(const AgentMessage& m) {
  Json j = Json::object();
  j["role"] = m.role;
  j["content"] = m.content;
  if (!m.toolCalls.empty()) {
    Json calls = Json::array();
    for (auto& c : m.toolCalls)
      calls.push_back({{"id", c.id},
                       {"type", c.type.empty() ? "function" : c.type},
                       {"function", {{"name", c.name}, {"arguments", c.arguments}}}});
    j["tool_calls"] = std::move(calls);
  }
  if (m.toolCallId) j["tool_call_id"] = *m.toolCallId;
  return j;
}

Json toWire(const std::vector<AgentMessage>& ms) {
  Json arr = Json::array();
  for (auto& m : ms) arr.push_back(toWire(m));
  return arr;
}

// `_compressed` is written only when true; agentMessageFromJson reads its absence back as false,
// so the flag round-trips.
Json toJson(const AgentMessage& m) {
  Json j = toWire(m);
  if (m.compressed) j["_compressed"] = true;
  setOpt(j, "_originalTokens", m.originalTokens);
  return j;
}

AgentMessage agentMessageFromJson(const Json& j) {
  AgentMessage m;
  // A non-object input yields a default message with an empty role and null content, rather than
  // throwing.
  if (!j.is_object()) return m;
  m.role = str(j, "role");
  m.content = fieldOrNull(j, "content");
  if (auto it = j.find("tool_calls"); it != j.end() && it->is_array()) {
    for (auto& c : *it) {
      // Non-object entries are dropped. An entry without a function object is still kept, with an
      // empty name and empty arguments.
      if (!c.is_object()) continue;
      WireToolCall w;
      w.id = str(c, "id");
      w.type = str(c, "type", "function");
      auto fn = fieldOrNull(c, "function");
      if (fn.is_object()) {
        w.name = str(fn, "name");
        auto args = fieldOrNull(fn, "arguments");
        // String arguments are kept verbatim, any other value is re-serialized with dump(), and
        // null or absent gives "". For example, {"a":1} becomes the text {"a":1}.
        w.arguments = args.is_string() ? args.get<std::string>() : (args.is_null() ? "" : args.dump());
      }
      m.toolCalls.push_back(std::move(w));
    }
  }
  m.toolCallId = base::getString(j, "tool_call_id");
  m.compressed = base::getBool(j, "_compressed").value_or(false);
  m.originalTokens = optInt(j, "_originalTokens");
  return m;
}

std::vector<AgentMessage> agentMessagesFromJson(const Json& j) {
  std::vector<AgentMessage> out;
  if (j.is_array())
    for (auto& e : j) out.push_back(agentMessageFromJson(e));
  return out;
}

// Only parts typed "text" contribute. For example, [text "a", image_url, text "b"] gives "a\nb";
// null, numbers and objects give "".
std::string getTextContent(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return "";
  std::string out;
  bool first = true;
  for (auto& part : content) {
    if (!part.is_object() || str(part, "type") != "text") continue;
    // The first flag puts one newline between kept parts and none before the first. A text part
    // with empty text still counts, so two empty text parts give "\n".
    if (!first) out += '\n';
    out += str(part, "text");
    first = false;
  }
  return out;
}

Json textPart(std::string text) { return {{"type", "text"}, {"text", std::move(text)}}; }
Json imagePart(std::string url, std::string detail) {
  return {{"type", "image_url"}, {"image_url", {{"url", std::move(url)}, {"detail", std::move(detail)}}}};
}

// ---------------------------------------------------------------------------------------------

Json toJson(const ToolCall& c) {
  Json j = {{"id", c.id}, {"name", c.name}, {"arguments", c.arguments}, {"status", c.status}};
  setOpt(j, "isStreaming", c.isStreaming);
  setOpt(j, "startedAt", c.startedAt);
  setOpt(j, "rawArguments", c.rawArguments);
  setOpt(j, "rawArgumentsDelta", c.rawArgumentsDelta);
  setOpt(j, "position", c.position);
  return j;
}

ToolCall toolCallFromJson(const Json& j) {
  ToolCall c;
  c.id = str(j, "id");
  c.name = str(j, "name");
  auto args = fieldOrNull(j, "arguments");
  // Any non-object value, such as an array or a string, is replaced by an empty object, so
  // arguments is always an object after reading.
  c.arguments = args.is_object() ? args : Json::object();
  c.status = str(j, "status", "pending");
  c.isStreaming = base::getBool(j, "isStreaming");
  c.startedAt = optInt(j, "startedAt");
  c.rawArguments = base::getString(j, "rawArguments");
  c.rawArgumentsDelta = base::getString(j, "rawArgumentsDelta");
  // The stored number is narrowed to int with static_cast.
  if (auto p = optInt(j, "position")) c.position = static_cast<int>(*p);
  return c;
}

Json toJson(const ToolResult& r) {
  Json j = {{"toolCallId", r.toolCallId}, {"name", r.name}, {"result", r.result}};
  setOpt(j, "error", r.error);
  setOpt(j, "duration", r.duration);
  setOpt(j, "_cached", r.cached);
  setOpt(j, "_cacheAge", r.cacheAge);
  // Both image fields are written only when not null, so results without images carry neither key.
  if (!r.imageData.is_null()) j["_imageData"] = r.imageData;
  if (!r.imageRefs.is_null()) j["_imageRefs"] = r.imageRefs;
  return j;
}

ToolResult toolResultFromJson(const Json& j) {
  ToolResult r;
  r.toolCallId = str(j, "toolCallId");
  r.name = str(j, "name");
  r.result = fieldOrNull(j, "result");
  r.error = base::getString(j, "error");
  r.duration = optInt(j, "duration");
  r.cached = base::getBool(j, "_cached");
  r.cacheAge = optInt(j, "_cacheAge");
  r.imageData = fieldOrNull(j, "_imageData");
  r.imageRefs = fieldOrNull(j, "_imageRefs");
  return r;
}

Json toJson(const Attachment& a) {
  Json j = {{"id", a.id}, {"type", a.type}, {"name", a.name}};
  setOpt(j, "path", a.path);
  // mimeType and size are always written, even at their defaults, unlike the optional fields
  // around them.
  j["mimeType"] = a.mimeType;
  j["size"] = a.size;
  setOpt(j, "dataUrl", a.dataUrl);
  setOpt(j, "preview", a.preview);
  setOpt(j, "directoryStructure", a.directoryStructure);
  setOpt(j, "fileCount", a.fileCount);
  setOpt(j, "dirCount", a.dirCount);
  if (!a.imageRef.is_null()) j["_imageRef"] = a.imageRef;
  return j;
}

Attachment attachmentFromJson(const Json& j) {
  Attachment a;
  a.id = str(j, "id");
  // Missing values read back as type "file", mimeType "application/octet-stream" and size 0.
  a.type = str(j, "type", "file");
  a.name = str(j, "name");
  a.path = base::getString(j, "path");
  a.mimeType = str(j, "mimeType", "application/octet-stream");
  a.size = optInt(j, "size").value_or(0);
  a.dataUrl = base::getString(j, "dataUrl");
  a.preview = base::getString(j, "preview");
  a.directoryStructure = base::getString(j, "directoryStructure");
  a.fileCount = optInt(j, "fileCount");
  a.dirCount = optInt(j, "dirCount");
  a.imageRef = fieldOrNull(j, "_imageRef");
  return a;
}

Json toJson(const ChatMessage& m) {
  Json j = {{"id", m.id},           {"role", m.role},
            {"content", m.content}, {"timestamp", m.timestamp},
            {"isStreaming", m.isStreaming}};
  if (!m.attachments.empty()) {
    Json a = Json::array();
    for (auto& x : m.attachments) a.push_back(toJson(x));
    j["attachments"] = std::move(a);
  }
  // An assistant message always gets both arrays, even when they are empty. Any other role gets
  // them only when it has tool calls, so a non-assistant message with results but no calls loses
  // its results here.
  if (m.role == "assistant" || !m.toolCalls.empty()) {
    Json c = Json::array();
    for (auto& x : m.toolCalls) c.push_back(toJson(x));
    j["toolCalls"] = std::move(c);
    Json r = Json::array();
    for (auto& x : m.toolResults) r.push_back(toJson(x));
    j["toolResults"] = std::move(r);
  }
  setOpt(j, "reasoning", m.reasoning);
  if (!m.reasoningSegments.empty()) {
    Json s = Json::array();
    for (auto& x : m.reasoningSegments)
      s.push_back({{"id", x.id}, {"content", x.content}, {"position", x.position}});
    j["reasoningSegments"] = std::move(s);
  }
  if (!m.contentSegments.empty()) {
    Json s = Json::array();
    for (auto& x : m.contentSegments)
      s.push_back({{"id", x.id},
                   {"content", x.content},
                   {"position", x.position},
                   {"placement", x.placement}});
    j["contentSegments"] = std::move(s);
  }
  // Metadata is written as a whole with all six fields, and only when it is present.
  if (m.metadata) {
    auto& md = *m.metadata;
    j["metadata"] = {{"model", md.model},
                     {"promptTokens", md.promptTokens},
                     {"completionTokens", md.completionTokens},
                     {"totalTokens", md.totalTokens},
                     {"cost", md.cost},
                     {"isByok", md.isByok}};
  }
  return j;
}

ChatMessage chatMessageFromJson(const Json& j) {
  ChatMessage m;
  if (!j.is_object()) return m;
  m.id = str(j, "id");
  m.role = str(j, "role");
  // Content is read as a plain string; the timestamp is kept as the stored text and is not parsed.
  m.content = str(j, "content");
  m.timestamp = str(j, "timestamp");
  m.isStreaming = base::getBool(j, "isStreaming").value_or(false);
  m.attachments = listOf<Attachment>(j, "attachments", attachmentFromJson);
  m.toolCalls = listOf<ToolCall>(j, "toolCalls", toolCallFromJson);
  m.toolResults = listOf<ToolResult>(j, "toolResults", toolResultFromJson);
  m.reasoning = base::getString(j, "reasoning");
  m.reasoningSegments = listOf<ReasoningSegment>(j, "reasoningSegments", [](const Json& e) {
    return ReasoningSegment{str(e, "id"), str(e, "content"),
                            static_cast<int>(optInt(e, "position").value_or(0))};
  });
  m.contentSegments = listOf<ContentSegment>(j, "contentSegments", [](const Json& e) {
    return ContentSegment{str(e, "id"), str(e, "content"),
                          static_cast<int>(optInt(e, "position").value_or(0)), str(e, "placement")};
  });
  auto md = fieldOrNull(j, "metadata");
  // Metadata is attached only when stored as an object; inside it, missing counts and cost default
  // to 0 and isByok to false.
  if (md.is_object()) {
    MessageMetadata x;
    x.model = str(md, "model");
    x.promptTokens = optInt(md, "promptTokens").value_or(0);
    x.completionTokens = optInt(md, "completionTokens").value_or(0);
    x.totalTokens = optInt(md, "totalTokens").value_or(0);
    x.cost = base::getNumber(md, "cost").value_or(0);
    x.isByok = base::getBool(md, "isByok").value_or(false);
    m.metadata = x;
  }
  return m;
}

// ---------------------------------------------------------------------------------------------

Json toJson(const TokenUsage& u) {
  Json j = {{"promptTokens", u.promptTokens},
            {"completionTokens", u.completionTokens},
            {"totalTokens", u.totalTokens},
            {"contextLimit", u.contextLimit},
            {"isEstimated", u.isEstimated},
            {"currentContextTokens", u.currentContextTokens}};
  setOpt(j, "cacheTokens", u.cacheTokens);
  setOpt(j, "modelId", u.modelId);
  setOpt(j, "actualCost", u.actualCost);
  setOpt(j, "upstreamCost", u.upstreamCost);
  setOpt(j, "isByok", u.isByok);
  setOpt(j, "lastRequestByok", u.lastRequestByok);
  setOpt(j, "imageCost", u.imageCost);
  setOpt(j, "imageCount", u.imageCount);
  return j;
}

TokenUsage tokenUsageFromJson(const Json& j) {
  TokenUsage u;
  if (!j.is_object()) return u;
  u.promptTokens = optInt(j, "promptTokens").value_or(0);
  u.completionTokens = optInt(j, "completionTokens").value_or(0);
  u.totalTokens = optInt(j, "totalTokens").value_or(0);
  // The defaults here (200000 and isEstimated true) equal the struct's initial values, so a
  // partial record reads like a fresh TokenUsage.
  u.contextLimit = optInt(j, "contextLimit").value_or(200000);
  u.isEstimated = base::getBool(j, "isEstimated").value_or(true);
  u.currentContextTokens = optInt(j, "currentContextTokens").value_or(0);
  u.cacheTokens = optInt(j, "cacheTokens");
  u.modelId = base::getString(j, "modelId");
  u.actualCost = base::getNumber(j, "actualCost");
  u.upstreamCost = base::getNumber(j, "upstreamCost");
  u.isByok = base::getBool(j, "isByok");
  u.lastRequestByok = base::getBool(j, "lastRequestByok");
  u.imageCost = base::getNumber(j, "imageCost");
  u.imageCount = optInt(j, "imageCount");
  return u;
}

const char* streamEventTypeName(StreamEvent::Type t) {
  switch (t) {
    case StreamEvent::Type::Content: return "content";
    case StreamEvent::Type::ContentReplace: return "content_replace";
    case StreamEvent::Type::Reasoning: return "reasoning";
    case StreamEvent::Type::ToolCallStreaming: return "tool_call_streaming";
    case StreamEvent::Type::ToolCall: return "tool_call";
    case StreamEvent::Type::ToolResult: return "tool_result";
    case StreamEvent::Type::HumanInputNeeded: return "human_input_needed";
    case StreamEvent::Type::Error: return "error";
    case StreamEvent::Type::Done: return "done";
  }
  // Reached only by a value outside the listed enumerators, for example one cast from an int,
  // since the switch names every one.
  return "unknown";
}

// Each event type adds a single payload key next to "type"; Content and ContentReplace share
// "content".
Json toJson(const StreamEvent& e) {
  using T = StreamEvent::Type;
  Json j = {{"type", streamEventTypeName(e.type)}};
  switch (e.type) {
    case T::Content:
    case T::ContentReplace: j["content"] = e.text; break;
    case T::Reasoning: j["reasoning"] = e.text; break;
    case T::HumanInputNeeded: j["question"] = e.text; break;
    case T::Error: j["error"] = e.text; break;
    case T::ToolCallStreaming:
    case T::ToolCall:
      // A missing toolCall serializes as an empty object, so consumers always find the key.
      j["toolCall"] = e.toolCall ? toJson(*e.toolCall) : Json::object();
      break;
    case T::ToolResult:
      j["toolResult"] = e.toolResult ? toJson(*e.toolResult) : Json::object();
      if (!e.shapedResult.is_null()) j["shapedResult"] = e.shapedResult;
      break;
    // A Done event without usage still carries a full default TokenUsage record.
    case T::Done: j["tokenUsage"] = toJson(e.tokenUsage.value_or(TokenUsage{})); break;
  }
  return j;
}

Json toJson(const AgentState& s) {
  Json j = {{"status", s.status}};
  setOpt(j, "currentTask", s.currentTask);
  setOpt(j, "currentTool", s.currentTool);
  setOpt(j, "statusMessage", s.statusMessage);
  // The plan summary is flattened into a nested object only when it is set.
  if (s.planSummary) {
    j["planSummary"] = {{"complexity", s.planSummary->complexity},
                        {"estimatedSteps", s.planSummary->estimatedSteps},
                        {"recommendedTools", s.planSummary->recommendedTools},
                        {"currentStep", s.planSummary->currentStep}};
  }
  setOpt(j, "progress", s.progress);
  setOpt(j, "error", s.error);
  return j;
}

// ---------------------------------------------------------------------------------------------

namespace {
// The ring is ordered oldest first. Listeners live in a std::map keyed by id, so they run in
// ascending id order. nextId starts at 1 and only grows, so removed ids are not handed out again.
struct TelemetryState {
  std::deque<Json> ring;
  std::map<int, TelemetryListener> listeners;
  int nextId = 1;
};
TelemetryState& telemetry() {
  // A function-local static, built on first use and shared by every telemetry function below.
  static TelemetryState s;
  return s;
}
}  // namespace

void recordReliabilityTelemetry(Json record) {
  auto& t = telemetry();
  // Only object records missing "timestamp" get one; a record that already has one, or is not an
  // object, is stored as given.
  if (record.is_object() && !record.contains("timestamp")) record["timestamp"] = base::nowMs();
  t.ring.push_back(record);
  while (t.ring.size() > kTelemetryRingSize) t.ring.pop_front();
  // Because dispatch iterates a copy, a listener added during dispatch does not see this record,
  // and one removed during dispatch still receives it.
  auto listeners = t.listeners;  // a listener may unregister itself
  for (auto& [id, fn] : listeners) {
    // Exceptions from a listener are swallowed, so the remaining listeners still run and this
    // function does not propagate them.
    try {
      fn(record);
    } catch (...) {
    }
  }
}

std::vector<Json> reliabilityTelemetry() {
  auto& r = telemetry().ring;
  // Copies the deque into a vector, oldest first, so callers cannot modify the ring.
  return {r.begin(), r.end()};
}

int addTelemetryListener(TelemetryListener fn) {
  auto& t = telemetry();
  int id = t.nextId++;
  t.listeners.emplace(id, std::move(fn));
  return id;
}

// Erasing an unknown or already-removed id does nothing.
void removeTelemetryListener(int id) { telemetry().listeners.erase(id); }

// Only the ring is cleared; registered listeners and the id counter are kept.
void clearReliabilityTelemetryForTesting() { telemetry().ring.clear(); }

}  // namespace veltra::engine
