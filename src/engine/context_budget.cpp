/*
 * Measures and shapes the message list sent with each request. Per-message costs from
 * messageTokens are summed by rangeTokens and countMessageTokens. toolCallGroups ties each tool
 * reply to the assistant message that issued its call, so that callers can keep or drop the two
 * together. prepareMessages builds a reduced list with the system prompt first and part lists
 * flattened to text, then measures it. It then tries tiered pruning through the shared smart
 * context manager and falls back to compressContext when the list is over the allowed share. Last,
 * it puts image part lists back on user messages; the history is only read.
 */
#include "engine/context_budget.h"

#include <cmath>
#include <unordered_map>

#include "engine/context_budget_internal.h"
#include "engine/tokenizer.h"

namespace veltra::engine {

namespace budget_detail {

// For string content, view_ refers to the message's own string, so the message must outlive this
// object. Other non-null content is flattened into owned_ and viewed there, and null content
// leaves the view empty.
ContentText::ContentText(const AgentMessage& m) {
  if (m.content.is_string()) {
    view_ = m.content.get_ref<const std::string&>();
  } else if (!m.content.is_null()) {
    owned_ = getTextContent(m.content);
    view_ = owned_;
  }
}

// Example: a tool message whose content counts as 1 token and that carries a tool_call_id costs 4
// + 1 + 2 = 7.
std::int64_t messageTokens(const AgentMessage& m) {
  std::int64_t n = 4;
  const ContentText text(m);
  if (!text.view().empty()) n += countTokens(text.view());
  for (const WireToolCall& c : m.toolCalls) n += 3 + countTokens(c.name) + countTokens(c.arguments);
  if (m.toolCallId) n += 2;
  return n;
}

// Covers the half-open range [begin, end), which must lie within ms because indexing is unchecked.
std::int64_t rangeTokens(const std::vector<AgentMessage>& ms, std::size_t begin, std::size_t end) {
  std::int64_t n = 0;
  for (std::size_t i = begin; i < end; ++i) n += messageTokens(ms[i]);
  return n;
}

// Each entry holds the index of the assistant message that issued the call the message answers,
// the message's own index for an assistant with calls, or -1 otherwise. A reply whose id no
// earlier assistant issued stays -1. A reused id goes to the latest issuer. Example: [user,
// assistant(calls a, b), tool a, tool b] gives [-1, 1, 1, 1]. The map keys view strings inside ms,
// so they are valid only during this call.
std::vector<std::ptrdiff_t> toolCallGroups(const std::vector<AgentMessage>& ms) {
  std::vector<std::ptrdiff_t> group(ms.size(), -1);
  std::unordered_map<std::string_view, std::ptrdiff_t> owner;  // call id -> latest assistant
  for (std::size_t i = 0; i < ms.size(); ++i) {
    const AgentMessage& m = ms[i];
    if (hasToolCalls(m)) {
      group[i] = static_cast<std::ptrdiff_t>(i);
      for (const WireToolCall& c : m.toolCalls) owner[c.id] = static_cast<std::ptrdiff_t>(i);
    } else if (m.role == "tool" && m.toolCallId) {
      auto it = owner.find(*m.toolCallId);
      if (it != owner.end()) group[i] = it->second;
    }
  }
  return group;
}

}  // namespace budget_detail

using namespace budget_detail;

std::string messageText(const AgentMessage& m) {
  return ContentText(m).str();
}

// The 3 is a per-request cost, so an empty list measures 3.
std::int64_t countMessageTokens(const std::vector<AgentMessage>& messages) {
  return 3 + rangeTokens(messages, 0, messages.size());
}

// Any other field, such as compressed or originalTokens, is left at its default in the copy.
AgentMessage reduceMessage(const AgentMessage& m) {
  AgentMessage r;
  r.role = m.role;
  r.content = m.content;
  r.toolCalls = m.toolCalls;
  r.toolCallId = m.toolCallId;
  return r;
}

// ---------------------------------------------------------------------------------------------
// Request preparation.

namespace {

struct Tier {
  const char* name;
  double above;  // utilisation U above which the tier applies
  int preserveLastN;
  int minMessages;
  double relevance, recency, importance;
  double budgetShare;  // of M
};

// Highest first.
constexpr Tier kTiers[] = {
    {"critical", CONTEXT_UTILIZATION_THRESHOLDS.critical, 2, 3, 0.75, 0.15, 0.1, 0.45},
    {"high", CONTEXT_UTILIZATION_THRESHOLDS.high, 2, 4, 0.6, 0.25, 0.15, 0.6},
    {"medium", CONTEXT_UTILIZATION_THRESHOLDS.medium, 3, 5, 0.5, 0.3, 0.2, 0.75},
    {"proactive", CONTEXT_UTILIZATION_THRESHOLDS.proactive, 4, 8, 0.4, 0.35, 0.25, 0.85},
};

// critical raises the reserve to at least 8192 and high raises it to at least 6144, so the default
// 4096 becomes 8192 under critical. Lower tiers keep the given reserve.
std::int64_t tierReserve(const Tier& t, std::int64_t reserve) {
  if (std::string_view(t.name) == "critical")
    return std::max(COMPLETION_TOKEN_RESERVES.criticalMinimum, reserve);
  if (std::string_view(t.name) == "high")
    return std::max(COMPLETION_TOKEN_RESERVES.balanced, reserve);
  return reserve;
}

// Puts the part lists of user messages with images back on the request's user messages whose text
// equals their flattened text.
void restoreImages(const std::vector<AgentMessage>& history, std::vector<AgentMessage>& request) {
  // Keyed by flattened text; emplace keeps the first history message when texts repeat.
  std::unordered_map<std::string, const Json*> parts;
  for (const AgentMessage& m : history) {
    if (m.role == "user" && m.content.is_array())
      parts.emplace(getTextContent(m.content), &m.content);
  }
  if (parts.empty()) return;
  for (AgentMessage& m : request) {
    if (m.role != "user") continue;
    auto it = parts.find(messageText(m));
    if (it != parts.end()) m.content = *it->second;
  }
}

}  // namespace

base::Task<PreparedMessages> prepareMessages(const std::string& systemPrompt,
                                             const std::vector<AgentMessage>& history,
                                             const PrepareOptions& options) {
  const std::int64_t reserve =
      options.reserveTokensForCompletion.value_or(COMPLETION_TOKEN_RESERVES.defaultReserve);
  std::vector<AgentMessage> list;
  list.reserve(history.size() + 1);
  list.push_back(AgentMessage::system(systemPrompt));
  for (const AgentMessage& m : history) {
    AgentMessage r = reduceMessage(m);
    // Flattening here lets counting and pruning work on plain text; the image parts come back
    // through restoreImages.
    if (!r.content.is_string()) r.content = messageText(m);
    list.push_back(std::move(r));
  }

  PreparedMessages out;
  const std::int64_t h = countMessageTokens(list);
  out.measuredTokens = h;
  const double c = static_cast<double>(options.contextLimit);
  const double maxTokens = c * options.maxContextUtilization;
  // A zero context limit gives u = 0, so no pruning is tried. Example: H = 120000 with a limit of
  // 200000 gives u = 0.6.
  const double u = c > 0 ? static_cast<double>(h) / c : 0;

  if (options.enableSmartContext && u > CONTEXT_UTILIZATION_THRESHOLDS.proactive) {
    // The tiers are ordered highest first, so the first threshold u exceeds wins; u = 0.6 fails
    // 0.85 and 0.7 but passes 0.55, choosing medium. kTiers[3] (proactive) is the default.
    const Tier* tier = &kTiers[3];
    for (const Tier& t : kTiers) {
      if (u > t.above) {
        tier = &t;
        break;
      }
    }
    SmartContextConfigUpdate cfg;
    cfg.reserveForCompletion = tierReserve(*tier, reserve);
    cfg.alwaysPreserveLastN = tier->preserveLastN;
    cfg.minMessagesToKeep = tier->minMessages;
    cfg.relevanceWeight = tier->relevance;
    cfg.recencyWeight = tier->recency;
    cfg.importanceWeight = tier->importance;
    cfg.maxContextTokens = options.contextLimit;
    SmartContextManager& manager = getSmartContextManager(cfg);
    // The relevance query is the text of the latest user message in the history, or empty when
    // there is none.
    std::string query;
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
      if (it->role == "user") {
        query = messageText(*it);
        break;
      }
    }
    // Example: medium with a limit of 200000 and utilisation 0.8 gives floor(0.75 * 160000) =
    // 120000.
    const auto budget = static_cast<std::int64_t>(std::floor(tier->budgetShare * maxTokens));
    std::vector<AgentMessage> pruned = manager.prioritize(list, query, budget);
    // Pruning is kept only when it saves at least 5% of H. Otherwise the unpruned list goes on to
    // compression.
    if (static_cast<double>(countMessageTokens(pruned)) < 0.95 * static_cast<double>(h)) {
      out.tier = tier->name;
      out.messages = std::move(pruned);
      // This return skips the final restoreImages call, so the images are restored here as well.
      restoreImages(history, out.messages);
      co_return out;
    }
  }

  // The test uses the unpruned H against maxTokens, but compressContext targets contextLimit -
  // reserve. With a limit of 200000, H = 170000 enters this branch, yet 170000 <= 195904 leaves
  // the list unchanged as "none", and the callback still fires.
  if (options.enableContextCompression && static_cast<double>(h) > maxTokens) {
    CompressOptions co;
    co.maxContextTokens = options.contextLimit;
    co.reserveTokens = reserve;
    co.preserveRecentMessages = 3;
    co.summarizer = options.summarizer;
    CompressionResult r = co_await compressContext(list, std::move(co));
    if (options.onCompressionApplied) {
      options.onCompressionApplied({r.originalTokens, r.compressedTokens, r.strategy});
    }
    out.strategy = r.strategy;
    out.messages.reserve(r.messages.size());
    // Masking sets compressed and originalTokens, so the messages are reduced again to keep only
    // the wire fields.
    for (const AgentMessage& m : r.messages) out.messages.push_back(reduceMessage(m));
  } else {
    out.messages = std::move(list);
  }
  restoreImages(history, out.messages);
  co_return out;
}

}  // namespace veltra::engine
