// What the chat session shows the pages: the conversation view (stored messages merged with
// their overlays), executor states, pending confirmations, and the events that carry them.
#include <algorithm>

#include "services/chat_session.h"
#include "services/chat_session_agent.h"
#include "state/store.h"

namespace veltra::services {

using base::Json;

// Tools in neither set, including unknown names, rate "low"; this string becomes each pending
// confirmation's "risk".
std::string confirmationRisk(const std::string& toolName) {
  if (toolName == "delete_file" || toolName == "run_command" || toolName == "move_file")
    return "high";
  if (toolName == "write_file" || toolName == "download_file" || toolName == "launch_application")
    return "medium";
  return "low";
}

// The two message ids appear only when set. "returnedAttachments" is always present, as an empty
// array when there are none.
Json toJson(const SendResult& r) {
  Json j = {{"kind", r.kind}, {"conversationId", r.conversationId}};
  if (r.userMessageId) j["userMessageId"] = *r.userMessageId;
  if (r.assistantMessageId) j["assistantMessageId"] = *r.assistantMessageId;
  Json back = Json::array();
  for (const auto& a : r.returnedAttachments) back.push_back(engine::toJson(a));
  j["returnedAttachments"] = back;
  return j;
}

// Without an emit callback in the options, every event is dropped.
void ChatSession::emit(const std::string& name, const Json& payload) {
  if (options_.emit) options_.emit(name, payload);
}

// Sends nothing when the store lacks the conversation or the message. The message goes out as
// stored, without its overlay.
void ChatSession::emitMessage(const std::string& conversationId, const std::string& messageId) {
  const auto* c = store_.findConversation(conversationId);
  if (!c) return;
  for (const auto& m : c->messages)
    if (m.id == messageId) {
      emit("chat-message", {{"conversationId", conversationId}, {"message", engine::toJson(m)}});
      return;
    }
}

// "state" is an empty object when no state was recorded and "question" is null when none is
// pending. "streaming" is read from the store at emit time.
void ChatSession::emitState(const std::string& conversationId) {
  Json state = Json::object();
  if (auto s = stateOf(conversationId)) state = engine::toJson(*s);
  Json payload = {{"conversationId", conversationId},
                  {"state", state},
                  {"streaming", store_.isConversationStreaming(conversationId)}};
  auto q = questions_.find(conversationId);
  payload["question"] = q == questions_.end() ? Json(nullptr) : Json(q->second);
  emit("chat-state", payload);
}

void ChatSession::emitConfirmations() {
  emit("chat-confirmations", pendingConfirmationsJson());
}

// One entry per pending confirmation, in list order. "conversationTitle" is null when the store no
// longer finds the conversation.
Json ChatSession::pendingConfirmationsJson() const {
  Json list = Json::array();
  for (const auto& c : confirmations_) {
    const auto* conv = store_.findConversation(c.conversationId);
    list.push_back({{"conversationId", c.conversationId},
                    {"conversationTitle", conv ? Json(conv->title) : Json(nullptr)},
                    {"toolCall", engine::toJson(c.toolCall)},
                    {"risk", confirmationRisk(c.toolCall.name)}});
  }
  return {{"pending", list}};
}

std::optional<engine::AgentState> ChatSession::stateOf(const std::string& conversationId) const {
  auto it = lastStates_.find(conversationId);
  if (it == lastStates_.end()) return std::nullopt;
  return it->second;
}

bool ChatSession::hasExecutor(const std::string& conversationId) const {
  return std::any_of(agents_.begin(), agents_.end(),
                     [&](const auto& p) { return p.first == conversationId; });
}

// Keyed by conversation id; only ids with a recorded state appear, so a question for a
// conversation without a state is left out.
Json ChatSession::statesJson() const {
  Json out = Json::object();
  for (const auto& [id, s] : lastStates_) {
    auto q = questions_.find(id);
    out[id] = {{"state", engine::toJson(s)},
               {"streaming", store_.isConversationStreaming(id)},
               {"question", q == questions_.end() ? Json(nullptr) : Json(q->second)}};
  }
  return out;
}

namespace {

// The view's merge of a stored message with its overlay.
engine::ChatMessage mergeOverlay(const engine::ChatMessage& stored, const MessageFields& ov) {
  engine::ChatMessage m = stored;
  // A copy, because the overlay is const and its results are rewritten below before being applied.
  MessageFields f = ov;
  // Overlay tool calls take their status from the stored call with the same id, and their
  // startedAt too when the stored call has one, so the store's progress wins.
  if (f.toolCalls) {
    for (auto& call : *f.toolCalls)
      for (const auto& s : stored.toolCalls)
        if (s.id == call.id) {
          call.status = s.status;
          if (s.startedAt) call.startedAt = s.startedAt;
        }
  }
  // Results follow the overlay's order, with a stored result replacing the overlay's result of the
  // same toolCallId. Stored results missing from the overlay are appended after them: overlay [a,
  // b] with stored [b', c] gives [a, b', c].
  if (f.toolResults) {
    std::vector<engine::ToolResult> merged;
    for (const auto& r : *f.toolResults) {
      auto it =
          std::find_if(stored.toolResults.begin(), stored.toolResults.end(),
                       [&](const engine::ToolResult& s) { return s.toolCallId == r.toolCallId; });
      merged.push_back(it != stored.toolResults.end() ? *it : r);
    }
    for (const auto& s : stored.toolResults)
      if (std::none_of(merged.begin(), merged.end(),
                       [&](const engine::ToolResult& r) { return r.toolCallId == s.toolCallId; }))
        merged.push_back(s);
    f.toolResults = merged;
  }
  f.applyTo(m);
  return m;
}

}  // namespace

// Throws base::Error for an unknown id. Messages with an overlay are shown merged, the others as
// stored.
Json ChatSession::conversationView(const std::string& id) const {
  const auto* c = store_.findConversation(id);
  if (!c) throw base::Error("No conversation with id " + id);
  Json j = state::toJson(*c, false);
  Json messages = Json::array();
  for (const auto& m : c->messages) {
    if (const auto* ov = overlay_.get(m.id))
      messages.push_back(engine::toJson(mergeOverlay(m, *ov)));
    else
      messages.push_back(engine::toJson(m));
  }
  j["messages"] = messages;
  j["streaming"] = store_.isConversationStreaming(id);
  auto s = stateOf(id);
  // Null here, not the empty object that chat-state sends, when no state was recorded.
  j["state"] = s ? engine::toJson(*s) : Json(nullptr);
  auto q = questions_.find(id);
  j["question"] = q == questions_.end() ? Json(nullptr) : Json(q->second);
  // usageJson returns one object; its "usage" and "contextItems" members are lifted to the top of
  // the view.
  auto usage = usageJson(id);
  j["usage"] = usage["usage"];
  j["contextItems"] = usage["contextItems"];
  return j;
}

}  // namespace veltra::services
