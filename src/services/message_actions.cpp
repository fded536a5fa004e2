/*
 * Implements the per-message actions of a conversation and the matching of chat messages to
 * agent-history turns. Each public action first calls locate, which checks the conversation, loads
 * its messages, can refuse a busy conversation, and returns the message's index. Edit and
 * regenerate then call truncateFrom, which finds the resent turn with findTurnStart and the
 * conversation's project prefix. truncateFrom cuts the session's agent history to before that
 * turn, deletes the chat messages from the index on, and emits deletion events. The text then goes
 * to the session's handleSend. Matching strips the guidance marker or the project lines from
 * history texts before comparing.
 */
#include "services/message_actions.h"

#include <algorithm>

#include "base/log.h"
#include "base/text.h"
#include "services/attachments.h"
#include "services/chat_session.h"
#include "state/store.h"

namespace veltra::services {

using base::Json;

namespace {

// The most result lines a tool summary lists; any further ones are only counted.
constexpr std::size_t kSummaryLines = 6;
// A mid-run guidance turn in the agent history starts with INJECTED_PREFIX. The chat message that
// carried it has an id starting with INJECTED_ID_PREFIX.
constexpr const char* INJECTED_PREFIX = "[User guidance mid-run]: ";
constexpr const char* INJECTED_ID_PREFIX = "user-inject-";

bool isInjectedMessage(const engine::ChatMessage& m) {
  return base::startsWith(m.id, INJECTED_ID_PREFIX);
}

// The run's text starts with the typed text; attachments follow it after a line break.
bool turnTextMatches(const std::string& turnText, const std::string& typed) {
  // Typed "continue" matches "continue" and "continue\n[Attached file: a.txt]", but not
  // "continued".
  return turnText == typed || base::startsWith(turnText, typed + "\n");
}

// A run's first user message without the project lines the session put before the typed text.
std::string withoutProjectPrefix(const std::string& text, const std::string& prefix) {
  // The current prefix is tried first; an empty prefix is never stripped.
  if (!prefix.empty() && base::startsWith(text, prefix)) return text.substr(prefix.size());
  if (!base::startsWith(text, PROJECT_PREFIX_OPEN)) return text;
  // A project changed since: its first line, and an instructions line after it.
  auto nl = text.find('\n');
  // A single-line text that opens with a project line is returned unchanged.
  if (nl == std::string::npos) return text;
  std::string rest = text.substr(nl + 1);
  if (base::startsWith(rest, "Instructions: ")) {
    auto nl2 = rest.find('\n');
    // An instructions line with nothing after it leaves an empty text.
    rest = nl2 == std::string::npos ? std::string() : rest.substr(nl2 + 1);
  }
  return rest;
}

bool agentTurnMatches(const engine::AgentMessage& a, const engine::ChatMessage& m,
                      const std::string& projectPrefix) {
  if (a.role != "user") return false;
  std::string text = engine::getTextContent(a.content);
  // An injected chat message matches only guidance turns, and a normal one never matches them, so
  // the two kinds never claim each other's turns.
  if (isInjectedMessage(m)) {
    if (!base::startsWith(text, INJECTED_PREFIX)) return false;
    return turnTextMatches(text.substr(std::string(INJECTED_PREFIX).size()), m.content);
  }
  if (base::startsWith(text, INJECTED_PREFIX)) return false;
  return turnTextMatches(withoutProjectPrefix(text, projectPrefix), m.content);
}

// The same prefix the session builds for the conversation's project.
std::string projectPrefixOf(const state::AppStore& store, const state::Conversation& c) {
  // No selected project, or one no longer in the store, gives an empty prefix. Only the
  // changed-project rule in withoutProjectPrefix can then strip project lines.
  auto pid = base::getString(c.metadata, "selectedProjectId");
  if (!pid) return "";
  for (const auto& p : store.projects()) {
    if (p.id != *pid) continue;
    // A project "Site" at "/srv/site" with instructions "be brief" gives PROJECT_PREFIX_OPEN +
    // "Site @ /srv/site]\nInstructions: be brief\n". A framework adds " | {framework}" before the
    // "]".
    std::string prefix = std::string(PROJECT_PREFIX_OPEN) + p.name + " @ " + p.rootPath;
    if (auto fw = base::getString(p.metadata, "framework"); fw && !fw->empty())
      prefix += " | " + *fw;
    prefix += "]\n";
    if (auto ci = base::getString(p.settings, "customInstructions"); ci && !ci->empty())
      prefix += "Instructions: " + *ci + "\n";
    return prefix;
  }
  return "";
}

// The first result carrying the call's id, or nullptr when the call has none.
const engine::ToolResult* resultOf(const engine::ChatMessage& m, const std::string& callId) {
  for (const auto& r : m.toolResults)
    if (r.toolCallId == callId) return &r;
  return nullptr;
}

}  // namespace

std::optional<std::string> toolSummaryText(const engine::ChatMessage& m) {
  if (m.role != "assistant" || m.isStreaming || m.toolCalls.empty()) return std::nullopt;
  std::size_t failed = 0;
  for (const auto& c : m.toolCalls) {
    // A call whose status is neither completed nor error withdraws the whole summary.
    if (c.status != "completed" && c.status != "error") return std::nullopt;
    const auto* r = resultOf(m, c.id);
    // A call counts as failed once, whether its status is error, its result carries an error, or
    // both.
    if (c.status == "error" || (r && r->error)) ++failed;
  }
  const std::size_t n = m.toolCalls.size();
  // With 3 calls and 1 failed: "Ran 3 tool calls. 2 succeeded and 1 returned errors."
  std::string text = failed == 0 ? "Ran " + std::to_string(n) + " tool calls successfully."
                                 : "Ran " + std::to_string(n) + " tool calls. " +
                                       std::to_string(n - failed) + " succeeded and " +
                                       std::to_string(failed) + " returned errors.";
  std::vector<std::string> lines;
  for (const auto& c : m.toolCalls) {
    const auto* r = resultOf(m, c.id);
    // Calls without a result or with an empty summary add no line but still count in n.
    if (!r) continue;
    std::string summary = toolResultSummary(*r);
    if (summary.empty()) continue;
    lines.push_back("- **" + toolLabel(c.name) + "**: " + summary);
  }
  // With no result lines the heading stands alone, without the blank line.
  if (lines.empty()) return text;
  text += "\n";
  for (std::size_t i = 0; i < lines.size() && i < kSummaryLines; ++i) text += "\n" + lines[i];
  // Nine lines list six and end with "- 3 more results"; seven end with "- 1 more result".
  if (lines.size() > kSummaryLines) {
    std::size_t k = lines.size() - kSummaryLines;
    text += "\n- " + std::to_string(k) + " more " + (k == 1 ? "result" : "results");
  }
  return text;
}

std::optional<std::size_t> findTurnStart(const std::vector<engine::AgentMessage>& history,
                                         const std::vector<engine::ChatMessage>& messages,
                                         std::size_t userIndex, const std::string& projectPrefix) {
  // An index past the end, or a message that is not a user message, gives nothing.
  if (userIndex >= messages.size() || messages[userIndex].role != "user") return std::nullopt;
  const auto& target = messages[userIndex];
  // Earlier messages whose runs began with a text that also matches this one: the turn wanted is
  // the next match after theirs.
  std::size_t skip = 0;
  // Only same-kind messages (injected or not) are counted, under the same prefix rule, so an
  // earlier "continue\nplease" also counts for "continue". In the test, u2 "continue" skips u1 and
  // gets the second matching history turn.
  for (std::size_t i = 0; i < userIndex; ++i) {
    const auto& m = messages[i];
    if (m.role == "user" && isInjectedMessage(m) == isInjectedMessage(target) &&
        turnTextMatches(m.content, target.content))
      ++skip;
  }
  for (std::size_t i = 0; i < history.size(); ++i) {
    if (!agentTurnMatches(history[i], target, projectPrefix)) continue;
    // The match reached after skipping one turn per counted earlier message is the start.
    if (skip == 0) return i;
    --skip;
  }
  return std::nullopt;
}

MessageActions::MessageActions(state::AppStore& store, ChatSession& session, EmitFn emit)
    : store_(store), session_(session), emit_(std::move(emit)) {}

// Every failed check throws base::Error. The returned index refers to the conversation's messages
// as they stand after loading.
base::Task<std::size_t> MessageActions::locate(const std::string& conversationId,
                                               const std::string& messageId, bool refuseBusy) {
  if (!store_.findConversation(conversationId))
    throw base::Error("No conversation with id " + conversationId);
  if (!co_await store_.ensureMessagesLoaded(conversationId))
    throw base::Error("The messages of this conversation could not be read; try again.");
  if (refuseBusy) {
    auto state = session_.stateOf(conversationId);
    // Busy means the store still streams or the session reports a status other than idle. Having
    // no session state does not count as busy.
    if (store_.isConversationStreaming(conversationId) || (state && state->status != "idle"))
      throw base::Error(MESSAGE_BUSY_ERROR);
  }
  // Looked up again after the await rather than kept from the first lookup.
  const auto& ms = store_.findConversation(conversationId)->messages;
  auto it = std::find_if(ms.begin(), ms.end(),
                         [&](const engine::ChatMessage& m) { return m.id == messageId; });
  if (it == ms.end()) throw base::Error("No message with id " + messageId + " in this chat.");
  co_return static_cast<std::size_t>(it - ms.begin());
}

void MessageActions::truncateFrom(const std::string& conversationId, std::size_t from) {
  // Expects the conversation to exist; every caller has passed locate first.
  const auto* c = store_.findConversation(conversationId);
  auto history = session_.agentHistory(conversationId);
  if (auto cut = findTurnStart(history, c->messages, from, projectPrefixOf(store_, *c))) {
    // Keeps only the entries before the turn's first user message; that message and everything
    // after it go.
    history.resize(*cut);
    session_.replaceAgentHistory(conversationId, std::move(history));
  } else if (!history.empty()) {
    base::logWarn("[Messages] No turn of the agent history matches the message sent again in " +
                  conversationId + "; the history is kept.");
  }
  std::vector<std::string> ids;
  for (std::size_t i = from; i < c->messages.size(); ++i) ids.push_back(c->messages[i].id);
  // The ids are copied before any deletion, and they are deleted from the last message backwards.
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) store_.deleteMessage(conversationId, *it);
  if (emit_) {
    // One event lists every removed id in chat order; conversations-changed follows it.
    emit_("chat-messages-deleted", {{"conversationId", conversationId}, {"messageIds", ids}});
    emit_("conversations-changed", Json::object());
  }
}

base::Task<void> MessageActions::deleteMessage(std::string conversationId, std::string messageId) {
  // Called only for its checks; the index is not needed.
  co_await locate(conversationId, messageId, true);
  store_.deleteMessage(conversationId, messageId);
  if (emit_) {
    emit_("chat-messages-deleted",
          {{"conversationId", conversationId}, {"messageIds", Json::array({messageId})}});
    emit_("conversations-changed", Json::object());
  }
}

base::Task<SendResult> MessageActions::editMessage(std::string conversationId,
                                                   std::string messageId, std::string text) {
  std::size_t at = co_await locate(conversationId, messageId, true);
  // Looked up again because locate awaited; only user messages pass.
  if (store_.findConversation(conversationId)->messages[at].role != "user")
    throw base::Error("Only your own messages can be edited.");
  // Whitespace is trimmed before the empty check, and the trimmed text is what gets sent.
  std::string trimmed = base::jsTrim(text);
  if (trimmed.empty()) throw base::Error("The edited message is empty.");
  // Truncation comes after every check, so a refused edit deletes nothing.
  truncateFrom(conversationId, at);
  SendRequest req;
  req.conversationId = conversationId;
  req.text = trimmed;
  co_return co_await session_.handleSend(std::move(req));
}

base::Task<SendResult> MessageActions::regenerate(std::string conversationId,
                                                  std::string messageId) {
  std::size_t at = co_await locate(conversationId, messageId, true);
  const auto& ms = store_.findConversation(conversationId)->messages;
  std::size_t from = at;
  // Walks back from the target to the nearest user message; a user message stays where it is.
  while (ms[from].role != "user") {
    if (from == 0) throw base::Error("There is no earlier message of yours to answer again.");
    --from;
  }
  SendRequest req;
  req.conversationId = conversationId;
  req.text = ms[from].content;
  // The history loses the turn, so what the model read with it goes again.
  req.attachments = ms[from].attachments;
  // Checked before truncation, so a message with nothing to resend deletes nothing.
  if (base::jsTrim(req.text).empty() && req.attachments.empty())
    throw base::Error("That message has nothing to send again.");
  truncateFrom(conversationId, from);
  co_return co_await session_.handleSend(std::move(req));
}

base::Task<std::optional<std::string>> MessageActions::toolSummary(std::string conversationId,
                                                                   std::string messageId) {
  // refuseBusy is false, so a summary can be read while the run goes on.
  std::size_t at = co_await locate(conversationId, messageId, false);
  co_return toolSummaryText(store_.findConversation(conversationId)->messages[at]);
}

}  // namespace veltra::services
