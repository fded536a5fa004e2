// The conversation logger: at a conversation's checkpoints (see AppStore's checkpoint handler) it
// writes what happened since the last logged message into today's daily note: a summary, the tools
// used, failed tool calls and decisions the assistant announced. Only conversations with something
// worth keeping are logged (tool use, errors, decisions, or a substantial assistant answer).
//
// Core loop only. It remembers, per conversation and for the life of the process, how many
// messages are already logged; a failed write remembers nothing, so the next checkpoint tries the
// same messages again.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "state/records.h"
#include "tools/memory_service.h"

namespace veltra::state {
class AppStore;
}

namespace veltra::services {

struct ConversationLoggerSettings {
  bool logAllConversations = false;
  std::size_t minMessagesForLog = 3;
  bool logToolUsage = true;
  bool logErrors = true;
  bool logDecisions = true;
};

// Decision keywords (case-insensitive, anywhere in a message).
extern const std::vector<std::string> DECISION_KEYWORDS;
// The phrases a decision sentence must hold.
extern const std::vector<std::string> DECISION_PHRASES;

// The first sentence of `text` (split at runs of ".", "!", "?") holding a decision phrase,
// trimmed; empty when none does.
std::string extractDecisionSentence(const std::string& text);

class ConversationLogger {
 public:
  explicit ConversationLogger(ConversationLoggerSettings settings = {});

  // The entries the messages after `alreadyLogged` would produce; empty when they are not worth
  // logging. Pure.
  std::vector<tools::DailyLogEntry> entriesFor(const state::Conversation& conversation,
                                               std::size_t alreadyLogged) const;

  // Logs the conversation's new messages and flushes them to the daily note. True when something
  // was written; false when there was nothing to log, a log of it is already running, or the
  // write failed.
  base::Task<bool> logConversation(state::Conversation conversation);

  std::size_t loggedCount(const std::string& conversationId) const;

 private:
  ConversationLoggerSettings settings_;
  std::map<std::string, std::size_t> logged_;
  std::set<std::string> running_;
};

// The process's logger, created on first use.
ConversationLogger& getConversationLogger();

// Installs the process's logger as the store's checkpoint handler (each checkpoint is logged in
// the background).
void installConversationLogger(state::AppStore& store);

}  // namespace veltra::services
