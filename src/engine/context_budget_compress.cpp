// Staged compression of a request: masking old tool outputs, dropping middle turns, summarising.
#include <algorithm>
#include <exception>

#include "base/regex.h"
#include "base/text.h"
#include "engine/context_budget.h"
#include "engine/context_budget_internal.h"
#include "engine/tokenizer.h"

namespace veltra::engine {

using namespace budget_detail;

namespace {

// The first pass masks tool outputs over 500 tokens, except the last preserveRecentMessages of
// them. The second pass works on that result with a 200-token limit and keeps only the last 2.
constexpr std::int64_t kFirstMaskLimit = 500;
constexpr std::int64_t kSecondMaskLimit = 200;
constexpr int kSecondMaskKeep = 2;

// Each pattern is compiled once, on first use, as a function-local static.
const base::Regex& searchQueryAttr() {
  static const base::Regex re(R"re(<search_results[^>]*?\squery="([^"]*)")re");
  return re;
}
const base::Regex& answerBlock() {
  static const base::Regex re(R"(<answer>[\s\S]*?</answer>)");
  return re;
}
const base::Regex& resultBlock() {
  static const base::Regex re(R"(<result(?:\s[^>]*)?>[\s\S]*?</result>)", "g");
  return re;
}
const base::Regex& sourceBlock() {
  static const base::Regex re(R"(<source>[\s\S]*?</source>)");
  return re;
}
const base::Regex& contentElement() {
  static const base::Regex re(R"(<content>([\s\S]*?)</content>)");
  return re;
}
const base::Regex& blankLines() {
  static const base::Regex re(R"(\n\s*\n)");
  return re;
}

// Keeps the opening tag with its query (counted as 20 tokens) and the answer block when it is
// under 40% of the limit. It then keeps whole result blocks while the total stays below limit -
// 50. Example: with a limit of 500 and a 150-token answer the total is 170, a 200-token result
// brings it to 370, and the next one would reach 570 >= 450 and stops the loop. The omission note
// and closing tag are not counted.
std::string maskSearchResults(const std::string& content, std::int64_t limit) {
  std::string out;
  std::int64_t total = 0;
  if (auto q = searchQueryAttr().exec(content)) {
    out += "<search_results query=\"" + q->group(1) + "\">\n\n";
    total += 20;
  }
  if (auto a = answerBlock().exec(content)) {
    const std::int64_t t = countTokens(a->str());
    if (static_cast<double>(t) < 0.4 * static_cast<double>(limit)) {
      out += a->str() + "\n\n";
      total += t;
    }
  }
  const std::vector<base::RegexMatch> results = resultBlock().matchAll(content);
  std::size_t added = 0;
  for (const base::RegexMatch& r : results) {
    const std::int64_t t = countTokens(r.str());
    // Breaking rather than skipping keeps the kept results a leading run in their original order.
    if (total + t >= limit - 50) break;
    if (added) out += "\n\n";
    out += r.str();
    total += t;
    ++added;
  }
  if (added < results.size()) {
    out += "\n\n<!-- " + std::to_string(results.size() - added) + " more results omitted -->\n";
  }
  out += "\n</search_results>";
  return out;
}

// Returns nullopt when there is no content element, which sends the caller to generic masking. The
// room is the limit less the source block and 30 tokens for the wrapper. When the trimmed text is
// over that, only the leading paragraphs whose total stays under room - 30 are kept, followed by a
// truncation marker.
std::optional<std::string> maskPage(const std::string& content, std::int64_t limit) {
  const auto body = contentElement().exec(content);
  if (!body) return std::nullopt;
  std::string kept;
  if (auto s = sourceBlock().exec(content)) kept = s->str() + "\n\n";
  const std::string text = base::jsTrim(body->group(1));
  const std::int64_t room = limit - countTokens(kept) - 30;
  if (countTokens(text) <= room) return kept + "<content>\n" + text + "\n</content>";
  std::vector<std::string> paragraphs;
  std::int64_t total = 0;
  for (const std::string& p : blankLines().split(text)) {
    const std::int64_t t = countTokens(p);
    if (total + t >= room - 30) break;
    paragraphs.push_back(p);
    total += t;
  }
  std::string joined;
  for (std::size_t i = 0; i < paragraphs.size(); ++i) {
    if (i) joined += "\n\n";
    joined += paragraphs[i];
  }
  return kept + "<content>\n" + joined + "\n\n[... content truncated ...]\n</content>";
}

// The longest prefix of `text` (at a code point boundary) within the first `tokens` tokens.
std::string tokenPrefix(const std::string& text, std::size_t tokens) {
  // The byte length comes from decoding the kept token ids. It is then moved back past UTF-8
  // continuation bytes (10xxxxxx) so that no multibyte character is split.
  const Tokenizer& t = o200kTokenizer();
  std::vector<std::uint32_t> ids = t.encode(text);
  if (ids.size() <= tokens) return text;
  ids.resize(tokens);
  std::size_t bytes = std::min(t.decode(ids).size(), text.size());
  while (bytes > 0 && bytes < text.size() &&
         (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80)
    --bytes;
  return text.substr(0, bytes);
}

// Splits on '\n', so a trailing newline yields an empty last line. The head is the first 5 lines,
// cut to limit - 50 tokens. The last 3 lines are added when more than 50 tokens of room are left
// after the head and 50 for the note, and they fit that room. Example: a limit of 200 with a
// 60-token head leaves 90, so an 80-token tail is kept. The masked count is total less the tokens
// of the kept text.
std::string maskGeneric(const std::string& content, std::int64_t total, std::int64_t limit) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = content.find('\n', start);
    lines.push_back(std::string_view(content).substr(
        start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  const auto join = [&](std::size_t from, std::size_t to) {
    std::string s;
    for (std::size_t i = from; i < to; ++i) {
      if (i > from) s += '\n';
      s += lines[i];
    }
    return s;
  };
  std::string first = join(0, std::min<std::size_t>(5, lines.size()));
  // Long lines (minified JSON, one-line logs) would make the head alone larger than the limit:
  // cut it to the tokens that leave room for the note.
  const std::int64_t headLimit = std::max<std::int64_t>(limit - 50, 0);
  if (countTokens(first) > headLimit)
    first = tokenPrefix(first, static_cast<std::size_t>(headLimit));
  const std::int64_t room = limit - countTokens(first) - 50;
  std::string tail;
  if (room > 50) {
    const std::string last = join(lines.size() >= 3 ? lines.size() - 3 : 0, lines.size());
    if (countTokens(last) <= room) tail = "\n\n[...]\n\n" + last;
  }
  const std::int64_t masked = total - countTokens(first + tail);
  return first + "\n\n[... " + std::to_string(masked) + " tokens masked ...]\n" + tail;
}

std::vector<AgentMessage> sliceOf(const std::vector<AgentMessage>& ms, std::size_t begin,
                                  std::size_t end) {
  return std::vector<AgentMessage>(ms.begin() + static_cast<std::ptrdiff_t>(begin),
                                   ms.begin() + static_cast<std::ptrdiff_t>(end));
}

bool fits(const std::vector<AgentMessage>& ms, std::int64_t budget) {
  return countMessageTokens(ms) <= budget;
}

}  // namespace

// Search results are tried first; pages are masked only when a content element is found, and
// everything else is masked line-wise. The measured t is passed on so the content is not counted
// again.
std::string maskToolOutput(const std::string& content, std::int64_t limit) {
  const std::int64_t t = countTokens(content);
  if (t <= limit) return content;
  if (content.find("<search_results") != std::string::npos)
    return maskSearchResults(content, limit);
  if (content.find("<source>") != std::string::npos) {
    if (auto page = maskPage(content, limit)) return *page;
  }
  return maskGeneric(content, t, limit);
}

// Walks from the end, so the newest tool messages are the ones spared; every tool message counts
// toward keepRecent, short ones included, and a negative value means none are spared.
std::vector<AgentMessage> maskToolOutputs(const std::vector<AgentMessage>& messages, int keepRecent,
                                          std::int64_t limit) {
  std::vector<AgentMessage> out = messages;
  std::size_t seen = 0;
  for (std::size_t i = out.size(); i-- > 0;) {
    AgentMessage& m = out[i];
    if (m.role != "tool") continue;
    if (seen++ < static_cast<std::size_t>(std::max(0, keepRecent))) continue;
    const std::string text = messageText(m);
    const std::int64_t t = countTokens(text);
    if (t <= limit) continue;
    m.content = maskToolOutput(text, limit);
    m.compressed = true;
    m.originalTokens = t;
  }
  return out;
}

// Example: [user, assistant(call x), user, tool x, user] puts the group's end at index 3. The user
// at index 2 lies inside the group and does not split, so the turns are [0, 4) and [4, 5). A user
// message at begin never splits, which avoids an empty turn, and an empty input gives no turns.
std::vector<std::pair<std::size_t, std::size_t>> splitTurns(
    const std::vector<AgentMessage>& messages) {
  // The last index answering each group; a user message before it stays in the group's turn.
  const std::vector<std::ptrdiff_t> group = toolCallGroups(messages);
  std::vector<std::size_t> groupEnd(messages.size(), 0);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (group[i] >= 0) groupEnd[static_cast<std::size_t>(group[i])] = i;
  }
  std::vector<std::pair<std::size_t, std::size_t>> turns;
  std::size_t begin = 0;
  std::size_t openUntil = 0;  // a group spans up to this index
  bool anyOpen = false;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const bool insideGroup = anyOpen && i < openUntil;
    if (messages[i].role == "user" && i > begin && !insideGroup) {
      turns.emplace_back(begin, i);
      begin = i;
    }
    if (group[i] == static_cast<std::ptrdiff_t>(i)) {
      openUntil = std::max(openUntil, groupEnd[i]);
      anyOpen = true;
    }
  }
  if (begin < messages.size()) turns.emplace_back(begin, messages.size());
  return turns;
}

// Returns the input unchanged when it fits. Otherwise the leading system message and the last
// keepTurns turns are kept, and of the older turns only those that fit are kept, taken from the
// start. 50 tokens are held back for the marker. The result can still exceed the budget.
std::vector<AgentMessage> truncateByTurns(const std::vector<AgentMessage>& messages,
                                          std::int64_t budget, int keepTurns) {
  if (fits(messages, budget)) return messages;
  const bool leadingSystem = !messages.empty() && messages[0].role == "system";
  const std::vector<AgentMessage> rest = sliceOf(messages, leadingSystem ? 1 : 0, messages.size());
  const auto turns = splitTurns(rest);
  const std::size_t keep = std::min(turns.size(), static_cast<std::size_t>(std::max(0, keepTurns)));
  const std::size_t olderTurns = turns.size() - keep;
  // With keepTurns 0, recentBegin is rest.size(), so no recent messages are kept.
  const std::size_t recentBegin = olderTurns < turns.size() ? turns[olderTurns].first : rest.size();

  std::vector<AgentMessage> out;
  if (leadingSystem) out.push_back(messages[0]);
  const std::int64_t systemTokens = leadingSystem ? messageTokens(messages[0]) : 0;
  std::int64_t room = budget - systemTokens - rangeTokens(rest, recentBegin, rest.size()) - 50;

  // The recent turns alone overflow, so every older turn is dropped. When the recent turns hold no
  // user message but older ones do, only the last user message survives and the recent turns are
  // dropped too. Otherwise the recent turns are kept although they are over budget.
  if (room <= 0) {
    const auto isUser = [](const AgentMessage& m) { return m.role == "user"; };
    const bool recentHasUser =
        std::any_of(rest.begin() + static_cast<std::ptrdiff_t>(recentBegin), rest.end(), isUser);
    const bool olderHasUser =
        std::any_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(recentBegin), isUser);
    if (!recentHasUser && olderHasUser) {
      const auto nonSystem =
          std::count_if(messages.begin(), messages.end(),
                        [](const AgentMessage& m) { return m.role != "system"; });
      out.push_back(AgentMessage::system("[Previous " + std::to_string(nonSystem - 1) +
                                         " messages truncated to fit context limit]"));
      out.push_back(*std::find_if(rest.rbegin(), rest.rend(), isUser));
    } else {
      out.push_back(AgentMessage::system("[Previous " + std::to_string(recentBegin) +
                                         " messages truncated to fit context limit]"));
      out.insert(out.end(), rest.begin() + static_cast<std::ptrdiff_t>(recentBegin), rest.end());
    }
    return out;
  }
  // The start of the conversation is kept in preference to its middle.
  std::size_t takenEnd = 0;
  for (std::size_t t = 0; t < olderTurns; ++t) {
    const std::int64_t tokens = rangeTokens(rest, turns[t].first, turns[t].second);
    if (tokens > room) break;
    room -= tokens;
    takenEnd = turns[t].second;
  }
  out.insert(out.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(takenEnd));
  if (recentBegin > takenEnd) {
    out.push_back(AgentMessage::system("[" + std::to_string(recentBegin - takenEnd) +
                                       " intermediate messages truncated]"));
  }
  out.insert(out.end(), rest.begin() + static_cast<std::ptrdiff_t>(recentBegin), rest.end());
  return out;
}

base::Task<CompressionResult> compressContext(const std::vector<AgentMessage>& messages,
                                              CompressOptions options) {
  // Each stage returns as soon as its result fits. Masking runs twice, then turn truncation, then
  // summarisation when a summariser is given. Within this function keep is read both as a count of
  // tool messages and as a count of turns.
  const std::int64_t budget = options.maxContextTokens - options.reserveTokens;
  const int keep = options.preserveRecentMessages;
  CompressionResult r;
  r.originalTokens = countMessageTokens(messages);
  const auto finish = [&](std::vector<AgentMessage> ms, const char* strategy) {
    r.messages = std::move(ms);
    r.compressedTokens = countMessageTokens(r.messages);
    r.compressionRatio = r.compressedTokens > 0 ? static_cast<double>(r.originalTokens) /
                                                      static_cast<double>(r.compressedTokens)
                                                : 1.0;
    r.strategy = strategy;
  };
  // When the input already fits, it is returned as "none" with compressionRatio left at 1.
  if (r.originalTokens <= budget) {
    r.messages = messages;
    r.compressedTokens = r.originalTokens;
    co_return r;
  }

  std::vector<AgentMessage> masked = maskToolOutputs(messages, keep, kFirstMaskLimit);
  if (fits(masked, budget)) {
    finish(std::move(masked), "masking");
    co_return r;
  }
  masked = maskToolOutputs(masked, kSecondMaskKeep, kSecondMaskLimit);
  if (fits(masked, budget)) {
    finish(std::move(masked), "masking");
    co_return r;
  }
  std::vector<AgentMessage> truncated = truncateByTurns(masked, budget, keep);
  // Without a summariser, the truncation result stands even when it is over budget.
  if (fits(truncated, budget) || !options.summarizer) {
    finish(std::move(truncated), "truncation");
    co_return r;
  }

  // Summarisation starts again from the unmasked input, so both the summarised turns and the kept
  // recent turns carry their full tool outputs.
  const bool leadingSystem = !messages.empty() && messages[0].role == "system";
  const std::vector<AgentMessage> rest = sliceOf(messages, leadingSystem ? 1 : 0, messages.size());
  const auto turns = splitTurns(rest);
  const std::size_t keepTurns = std::min(turns.size(), static_cast<std::size_t>(std::max(0, keep)));
  const std::size_t recentBegin =
      keepTurns < turns.size() ? turns[turns.size() - keepTurns].first : 0;
  // When every turn falls within the kept recent ones, there is nothing older to summarise.
  if (recentBegin == 0) {
    finish(std::move(truncated), "truncation");
    co_return r;
  }
  std::vector<AgentMessage> older = sliceOf(rest, 0, recentBegin);
  const std::int64_t olderTokens = countMessageTokens(older);
  std::string summary;
  bool failed = false;
  try {
    summary = co_await options.summarizer(std::move(older));
  } catch (...) {
    failed = true;  // the truncation result stands
  }
  if (failed) {
    finish(std::move(truncated), "truncation");
    co_return r;
  }
  std::vector<AgentMessage> out;
  if (leadingSystem) out.push_back(messages[0]);
  // The summary note records the tokens of the summarised messages as its originalTokens. The
  // resulting list is not checked against the budget.
  AgentMessage note = AgentMessage::system("[Conversation Summary]\n" + summary);
  note.compressed = true;
  note.originalTokens = olderTokens;
  out.push_back(std::move(note));
  out.insert(out.end(), rest.begin() + static_cast<std::ptrdiff_t>(recentBegin), rest.end());
  finish(std::move(out), "summarization");
  co_return r;
}

}  // namespace veltra::engine
