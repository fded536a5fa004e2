// What the user can do to one message of a conversation: delete it, edit a message of theirs
// (that message and every later one go, the new text is sent), regenerate an answer (from the
// user message it answers, or from a user message itself), and the summary of a finished
// message's tool calls.
//
// Editing and regenerating cut the conversation's agent history back to before the turn that is
// sent again, so the model never sees the answer it is asked to replace. Every action is refused
// while the conversation's run is under way.
//
// Core loop only. Borrows the store and the session, which must outlive it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/runtime.h"
#include "engine/messages.h"

namespace veltra::state {
class AppStore;
}

namespace veltra::services {

class ChatSession;
struct SendResult;

inline constexpr const char* MESSAGE_BUSY_ERROR =
    "This conversation is still answering. Stop it or wait until it has finished.";

// The summary offered under a finished assistant message whose tool calls all ended
// ("completed" or "error"): "Ran {n} tool calls successfully." or "Ran {n} tool calls. {ok}
// succeeded and {failed} returned errors.", then a blank line and up to 6 lines
// "- **{tool label}**: {result summary}" (calls without a summary left out) and
// "- {k} more result(s)". Nothing while the message streams, without calls, or with a call
// still open.
std::optional<std::string> toolSummaryText(const engine::ChatMessage& message);

// Where the turn of `messages[userIndex]` (a user message) starts in the agent history: the
// index of the user message that run began with (an injected message: the mid-run guidance that
// carried it). `projectPrefix` is the text the session puts before the conversation's messages
// for the model (empty when none). Nothing when the history holds no such turn.
std::optional<std::size_t> findTurnStart(const std::vector<engine::AgentMessage>& history,
                                         const std::vector<engine::ChatMessage>& messages,
                                         std::size_t userIndex,
                                         const std::string& projectPrefix = "");

class MessageActions {
 public:
  using EmitFn = std::function<void(const std::string& name, const base::Json& payload)>;
  // Events: "chat-messages-deleted" { conversationId, messageIds } and "conversations-changed".
  MessageActions(state::AppStore& store, ChatSession& session, EmitFn emit);

  // Each throws base::Error with a user-readable message: unknown conversation or message,
  // MESSAGE_BUSY_ERROR, a message of the wrong kind, an empty edit.
  base::Task<void> deleteMessage(std::string conversationId, std::string messageId);
  // A user message: it and every later one are deleted (from the last backwards), then the
  // trimmed text is sent; its attachments are not sent again.
  base::Task<SendResult> editMessage(std::string conversationId, std::string messageId,
                                     std::string text);
  // An assistant message: from the nearest earlier user message; a user message: from itself.
  // Deletes from that user message to the end and sends its text (with its attachments) again.
  base::Task<SendResult> regenerate(std::string conversationId, std::string messageId);
  // toolSummaryText of the message; nothing when none is offered.
  base::Task<std::optional<std::string>> toolSummary(std::string conversationId,
                                                     std::string messageId);

 private:
  base::Task<std::size_t> locate(const std::string& conversationId, const std::string& messageId,
                                 bool refuseBusy);
  // Deletes messages[from..] and cuts the agent history back to before that turn.
  void truncateFrom(const std::string& conversationId, std::size_t from);

  state::AppStore& store_;
  ChatSession& session_;
  EmitFn emit_;
};

}  // namespace veltra::services
