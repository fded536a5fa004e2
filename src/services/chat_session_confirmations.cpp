// Tool confirmations of the chat session: queued per conversation, each answer bound to the call
// the user saw.
#include "services/chat_session.h"
#include "services/chat_session_agent.h"
#include "state/store.h"

namespace veltra::services {

base::Task<bool> ChatSession::confirmCall(std::weak_ptr<bool> alive, std::string conversationId,
                                          engine::ToolCall call) {
  if (alive.expired()) co_return false;
  // The switch is read at the moment of the call.
  if (!store_.preferences().value("confirmDestructiveActions", true)) co_return true;
  if (options_.confirm) co_return co_await options_.confirm(conversationId, call);
  co_return co_await askConfirmation(conversationId, std::move(call));
}

base::Task<bool> ChatSession::askConfirmation(std::string conversationId, engine::ToolCall call) {
  // Several calls of one conversation wait in a queue; each answer is bound to its call.
  PendingConfirmation p{conversationId, std::move(call), base::Promise<bool>()};
  auto answer = p.answer;
  confirmations_.push_back(std::move(p));
  emitConfirmations();
  co_return co_await answer.get();
}

bool ChatSession::resolveConfirmation(const std::string& conversationId,
                                      const std::string& toolCallId, bool approved) {
  for (auto it = confirmations_.begin(); it != confirmations_.end(); ++it) {
    if (it->conversationId != conversationId || it->toolCall.id != toolCallId) continue;
    auto answer = it->answer;
    confirmations_.erase(it);
    answer.resolve(approved);
    emitConfirmations();
    return true;
  }
  return false;
}

void ChatSession::cancelConversationConfirmations(const std::string& conversationId) {
  bool any = false;
  for (auto it = confirmations_.begin(); it != confirmations_.end();) {
    if (it->conversationId != conversationId) {
      ++it;
      continue;
    }
    auto answer = it->answer;
    it = confirmations_.erase(it);
    answer.resolve(false);
    any = true;
  }
  if (any) emitConfirmations();
}

}  // namespace veltra::services
