/*
 * Turns a conversation's new messages into daily-log entries and writes them through the memory
 * sync service. entriesFor first decides whether the messages after the last logged one are worth
 * logging. It then builds a summary event, a tool-usage event, one error per failed result and one
 * decision per announcing assistant message. logConversation queues these, flushes them, and only
 * on success advances the per-conversation logged count. installConversationLogger sets a store
 * handler that runs this as a detached task on each call.
 */
#include "services/conversation_logger.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/log.h"
#include "base/text.h"
#include "base/time_format.h"
#include "state/store.h"

namespace veltra::services {

using base::Json;
using base::Task;

// Keywords only decide whether a message counts. The sentence that gets logged must hold one of
// the narrower DECISION_PHRASES, so "important:", "remember:" or "note:" alone can make a batch
// worth logging without producing a decision entry.
const std::vector<std::string> DECISION_KEYWORDS = {
    "decided to", "chose to", "selected",   "will use",  "going to",
    "plan to",    "prefer",   "important:", "remember:", "note:"};
const std::vector<std::string> DECISION_PHRASES = {"decided to", "chose to", "selected", "will use",
                                                   "going to",   "plan to",  "prefer"};

namespace {

constexpr std::size_t kSummaryChars = 200;
constexpr std::size_t kSubstantialAnswerChars = 40;

// A plain substring match, so a needle inside a longer word also counts. Callers lower-case the
// text to match the lower-case needles.
bool containsAny(const std::string& lowered, const std::vector<std::string>& needles) {
  for (auto& n : needles)
    if (lowered.find(n) != std::string::npos) return true;
  return false;
}

bool hasDecisionKeyword(const std::string& text) {
  return containsAny(base::jsToLowerCase(text), DECISION_KEYWORDS);
}

std::size_t failedResults(const engine::ChatMessage& m) {
  std::size_t n = 0;
  for (auto& r : m.toolResults)
    if (r.error) ++n;
  return n;
}

}  // namespace

std::string extractDecisionSentence(const std::string& text) {
  std::size_t start = 0;
  // "First... Then we WILL USE make!!! ok" checks "First", skips the "..." run and returns "Then
  // we WILL USE make" trimmed. Empty text is checked once as an empty sentence and yields "".
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(".!?", start);
    if (end == std::string::npos) end = text.size();
    std::string sentence = text.substr(start, end - start);
    if (containsAny(base::jsToLowerCase(sentence), DECISION_PHRASES)) return base::jsTrim(sentence);
    if (end == text.size()) break;
    start = text.find_first_not_of(".!?", end);
    if (start == std::string::npos) break;
  }
  return {};
}

ConversationLogger::ConversationLogger(ConversationLoggerSettings settings) : settings_(settings) {}

std::vector<tools::DailyLogEntry> ConversationLogger::entriesFor(const state::Conversation& c,
                                                                 std::size_t alreadyLogged) const {
  std::vector<tools::DailyLogEntry> out;
  const auto& all = c.messages;
  if (alreadyLogged >= all.size()) return out;
  std::vector<const engine::ChatMessage*> fresh;
  for (std::size_t i = alreadyLogged; i < all.size(); ++i) fresh.push_back(&all[i]);

  // logAllConversations skips both the minimum and the content checks. Otherwise at least
  // minMessagesForLog new messages are needed, and one of them must show tool use, a failed
  // result, a decision keyword from any role, or an assistant answer longer than 40 UTF-16 units
  // after trimming.
  bool worth = settings_.logAllConversations;
  if (!worth && fresh.size() >= settings_.minMessagesForLog) {
    for (auto* m : fresh) {
      if ((settings_.logToolUsage && !m->toolCalls.empty()) ||
          (settings_.logErrors && failedResults(*m) > 0) ||
          (settings_.logDecisions && hasDecisionKeyword(m->content)) ||
          (m->role == "assistant" &&
           base::utf16Length(base::jsTrim(m->content)) > kSubstantialAnswerChars)) {
        worth = true;
        break;
      }
    }
  }
  if (!worth) return out;

  // Tools in order of first use, with their counts.
  std::vector<std::pair<std::string, std::int64_t>> tools;
  std::int64_t toolCalls = 0;
  for (auto* m : fresh) {
    for (auto& call : m->toolCalls) {
      ++toolCalls;
      auto it = std::find_if(tools.begin(), tools.end(),
                             [&](const auto& t) { return t.first == call.name; });
      if (it == tools.end())
        tools.emplace_back(call.name, 1);
      else
        ++it->second;
    }
  }

  // One timestamp for the whole batch, so all entries of a checkpoint share it.
  std::string now = base::nowIso();
  auto entry = [&](std::string type, std::string content, Json metadata) {
    tools::DailyLogEntry e;
    e.timestamp = now;
    e.type = std::move(type);
    e.content = std::move(content);
    e.metadata = std::move(metadata);
    out.push_back(std::move(e));
  };

  // The first new user message leads the summary; when there is none, the title stands in.
  std::string opening = c.title;
  for (auto* m : fresh) {
    if (m->role == "user") {
      opening = m->content;
      break;
    }
  }
  // "..." only when the text was really cut.
  std::string snippet = base::utf16Length(opening) > kSummaryChars
                            ? base::utf16Prefix(opening, kSummaryChars) + "..."
                            : opening;
  // The range is 1-based and inclusive: with 2 of 6 messages already logged, the summary reads
  // "Messages 3-6" with 4 new messages.
  std::size_t first = alreadyLogged + 1;
  std::size_t last = all.size();
  Json summaryMeta = Json::object();
  summaryMeta["conversationId"] = c.id;
  summaryMeta["startIndex"] = first;
  summaryMeta["endIndex"] = last;
  summaryMeta["messageCount"] = fresh.size();
  summaryMeta["toolCallCount"] = toolCalls;
  entry("event",
        "**Conversation**: " + c.title + "\n\n" + snippet + "\n\n*Messages " +
            std::to_string(first) + "-" + std::to_string(last) + ", New messages: " +
            std::to_string(fresh.size()) + ", Tools used: " + std::to_string(toolCalls) + "*",
        summaryMeta);

  if (settings_.logToolUsage && toolCalls > 0) {
    std::string list;
    Json counts = Json::object();
    for (auto& [name, n] : tools) {
      list += (list.empty() ? "" : ", ") + name + " (" + std::to_string(n) + "x)";
      counts[name] = n;
    }
    Json meta = Json::object();
    meta["tools"] = counts;
    entry("event", "Tools used: " + list, meta);
  }

  // One entry per failed result, in message order, even when several fail within one message.
  if (settings_.logErrors) {
    for (auto* m : fresh) {
      for (auto& r : m->toolResults) {
        if (!r.error) continue;
        Json meta = Json::object();
        meta["toolName"] = r.name;
        meta["error"] = *r.error;
        entry("error", "Tool \"" + r.name + "\" failed: " + *r.error, meta);
      }
    }
  }

  if (settings_.logDecisions) {
    for (auto* m : fresh) {
      // Only assistant messages give decisions, although a user's keyword can make the batch worth
      // logging.
      if (m->role != "assistant" || !hasDecisionKeyword(m->content)) continue;
      auto sentence = extractDecisionSentence(m->content);
      if (sentence.empty()) continue;
      Json meta = Json::object();
      meta["source"] = "conversation";
      entry("decision", sentence, meta);
    }
  }
  return out;
}

Task<bool> ConversationLogger::logConversation(state::Conversation conversation) {
  std::string id = conversation.id;
  // The check and the insert below both run before the first suspension. A second call for the
  // same conversation during the flush therefore returns false rather than queuing the same
  // messages twice.
  if (running_.count(id)) co_return false;  // the next checkpoint catches up
  std::size_t already = loggedCount(id);
  auto entries = entriesFor(conversation, already);
  if (entries.empty()) co_return false;
  running_.insert(id);
  auto& memory = tools::getMemorySyncService();
  for (auto& e : entries) memory.queueDailyLogEntry(std::move(e));
  bool ok = false;
  try {
    // A thrown exception counts as a failed write, so running_ is still cleared.
    ok = co_await memory.flushPendingWrites();
  } catch (const std::exception&) {
    ok = false;
  }
  running_.erase(id);
  if (!ok) {
    base::logWarn("[ConversationLogger] Failed to flush pending conversation logs");
    co_return false;
  }
  // This is the snapshot's size; messages added after the copy was taken stay unlogged until a
  // later call.
  logged_[id] = conversation.messages.size();
  co_return true;
}

std::size_t ConversationLogger::loggedCount(const std::string& conversationId) const {
  auto it = logged_.find(conversationId);
  return it == logged_.end() ? 0 : it->second;
}

ConversationLogger& getConversationLogger() {
  static ConversationLogger logger;
  return logger;
}

void installConversationLogger(state::AppStore& store) {
  // The conversation is copied into the coroutine's by-value parameter, which keeps it alive after
  // the handler returns.
  store.setConversationCheckpointHandler([](const state::Conversation& c) {
    base::detach(
        [](state::Conversation copy) -> Task<void> {
          co_await getConversationLogger().logConversation(std::move(copy));
        }(c),
        "conversation checkpoint");
  });
}

}  // namespace veltra::services
