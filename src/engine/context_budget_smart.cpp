// The smart context manager: relevance, recency and importance scores, and pruning by score.
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "base/json.h"
#include "base/regex.h"
#include "base/text.h"
#include "engine/context_budget.h"
#include "engine/context_budget_internal.h"
#include "engine/tokenizer.h"

namespace veltra::engine {

using namespace budget_detail;

namespace {

constexpr const char* IMPORTANT_WORDS[] = {
    "error",     "failed",   "success", "completed", "created", "wrote", "saved",
    "important", "critical", "must",    "required",  "please",  "don't", "never",
    "always",    "remember", "note",    "warning",   "caution"};
constexpr const char* INFORMATIONAL_WORDS[] = {"file",     "path",   "directory", "url",
                                               "command",  "result", "output",    "found",
                                               "contains", "shows",  "displays",  "returns"};
constexpr const char* KEY_TOOLS[] = {"read_file",   "list_directory",  "web_search",
                                     "run_command", "take_screenshot", "edit_file",
                                     "create_file"};
constexpr const char* STOP_WORDS[] = {
    "the",   "and",   "for",   "are",    "but",   "not",   "you",   "all",    "can",
    "had",   "her",   "was",   "one",    "our",   "out",   "has",   "have",   "been",
    "were",  "being", "their", "there",  "which", "would", "could", "should", "about",
    "these", "those", "after", "before", "other", "than",  "then",  "only",   "also",
    "just",  "more",  "some",  "such",   "into",  "over",  "very",  "will",   "with",
    "this",  "that",  "from",  "they",   "what",  "when",  "where", "here",   "please"};

// Built once on first use as a function-local static. A match needs a name with an extension, e.g.
// "main.cpp". It may be preceded by directory segments that end in / or \, and optionally by a
// drive prefix such as "C:\" or by "/" or "./".
const base::Regex& pathPattern() {
  static const base::Regex re(R"((?:[A-Za-z]:\\|\.?/)?(?:[\w.-]+[\\/])*[\w.-]+\.\w+)", "g");
  return re;
}
const base::Regex& urlPattern() {
  static const base::Regex re(R"(https?://[^\s<>"{}|\\^`\[\]]+)", "g");
  return re;
}
// Group 1 holds a double-quoted text and group 2 a single-quoted one, each 3 to 99 characters
// long. extractTerms takes whichever group matched.
const base::Regex& quotedPattern() {
  static const base::Regex re(R"re("([^"]{3,99})"|'([^']{3,99})')re", "g");
  return re;
}
// The \b borders keep a tool name from matching inside a longer identifier, since underscore is a
// word character; "read_files" yields nothing.
const base::Regex& toolNamePattern() {
  static const base::Regex re(
      R"(\b(?:read_file|write_file|edit_file|create_file|list_directory|web_search|run_command|take_screenshot|mouse_click|keyboard_type)\b)",
      "g");
  return re;
}

// Byte test over the characters pathPattern can match, plus ':' for drive prefixes. The cast to
// unsigned char before std::isalnum keeps bytes of 0x80 and above out of undefined behaviour.
bool isPathChar(unsigned char c) {
  return std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '/' || c == '\\' || c == ':';
}

// Path candidates lie inside runs of path characters (the pattern has no other characters), so
// the pattern runs on each run alone; runs longer than any real path (blobs, base64) are skipped
// to keep the scan linear.
void extractPaths(const std::string& text, std::vector<std::string>& out) {
  // A run longer than this is skipped whole, so it yields no path term at all. For example, 100000
  // 'a' followed by ".b" is one run of 100002 characters and gives no path.
  constexpr std::size_t kMaxRun = 512;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!isPathChar(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    std::size_t j = i;
    // Every path match ends in "." plus word characters, so a run without a dot cannot match and
    // skips the regex.
    bool dot = false;
    while (j < text.size() && isPathChar(static_cast<unsigned char>(text[j])))
      dot |= text[j++] == '.';
    if (dot && j - i <= kMaxRun) {
      for (const base::RegexMatch& m :
           pathPattern().matchAll(std::string_view(text).substr(i, j - i))) {
        out.push_back(m.str());
      }
    }
    // Resuming at j means each byte is visited once by this loop, whatever the regex does inside a
    // run.
    i = j;
  }
}

// Underscore and Unicode letters and decimal digits form words. Any other category, including
// combining marks, punctuation and lone surrogates, ends a word.
bool isWordChar(char32_t c) {
  if (c == '_') return true;
  const auto t = u_charType(static_cast<UChar32>(c));
  return t == U_UPPERCASE_LETTER || t == U_LOWERCASE_LETTER || t == U_TITLECASE_LETTER ||
         t == U_MODIFIER_LETTER || t == U_OTHER_LETTER || t == U_DECIMAL_DIGIT_NUMBER;
}

// Words of the lower-cased text: other characters than letters, digits, underscore and white
// space count as spaces; words longer than 4 characters that are not stop words.
void extractWords(const std::string& lower, std::vector<std::string>& out) {
  static const std::unordered_set<std::string_view> stop(std::begin(STOP_WORDS),
                                                         std::end(STOP_WORDS));
  // Converting to UTF-16 lets the loop walk code points and query ICU per code point. Surrogate
  // pairs are joined by hand below.
  const std::u16string u = base::toUtf16(lower);
  std::u16string word;
  const auto flush = [&] {
    // The length test counts UTF-16 units, not code points. "quick" (5) is kept, "then" (4) is
    // dropped, and a word of three astral letters (6 units) passes. Stop words are checked only
    // after this test, so the stop-list entries of four or fewer characters never come into play.
    if (word.size() > 4) {
      std::string w = base::fromUtf16(word);
      if (!stop.count(w)) out.push_back(std::move(w));
    }
    word.clear();
  };
  for (std::size_t i = 0; i < u.size(); ++i) {
    char32_t c = u[i];
    std::size_t units = 1;
    // A high surrogate followed by a low one is joined into one code point. For example, 0xD83D
    // followed by 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and both units are
    // appended together.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
      units = 2;
    }
    if (isWordChar(c)) {
      word.append(u, i, units);
    } else {
      flush();
    }
    // Together with the loop's ++i, this steps past the low surrogate of a joined pair.
    i += units - 1;
  }
  flush();
}

// Rounds to two decimals, e.g. 0.8467 becomes 84.67, rounds to 85, and gives 0.85.
double roundTo2(double v) {
  return base::mathRound(v * 100) / 100;
}

}  // namespace

// Collects path, URL, quoted-text and tool-name matches on the original text and lower-cases them.
// Words from the lower-cased text are then added, so pieces of a path also appear as words (the
// test's "notes" and "users"). Sorting and removing duplicates leaves a sorted set, which
// relevance() needs for its binary search of the query terms.
std::vector<std::string> SmartContextManager::extractTerms(const std::string& text) {
  std::vector<std::string> terms;
  extractPaths(text, terms);
  for (const base::RegexMatch& m : urlPattern().matchAll(text)) terms.push_back(m.str());
  for (const base::RegexMatch& m : quotedPattern().matchAll(text)) {
    // Only one of the two alternatives can match, so a match without group 1 is a single-quoted
    // one.
    terms.push_back(m.has(1) ? m.group(1) : m.group(2));
  }
  for (const base::RegexMatch& m : toolNamePattern().matchAll(text)) terms.push_back(m.str());
  for (std::string& t : terms) t = base::jsToLowerCase(t);
  extractWords(base::jsToLowerCase(text), terms);
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  return terms;
}

// What scoring needs of one content, computed once per distinct text.
struct SmartContextManager::Analysis {
  // countTokens of the content text alone, without the per-message overhead countMessageTokens
  // adds.
  std::int64_t tokens = 0;
  std::vector<std::string> terms;
  double wordImportance = 0;  // important and informational words found
  bool hasQuestion = false;
  bool mentionsFailure = false;  // "error" or "failed"
  // The last relevance computed and the query it was computed for.
  std::size_t relevanceQuery = 0;
  // Negative means no relevance has been computed yet for this text.
  double relevance = -1;
};

// Maps a hash of the text to its analysis; a hit needs the stored length to match too. Reaching
// kMaxEntries clears the whole map before the next insert. So an Analysis reference returned by
// analyse() stays valid only until a later analyse() clears the map or replaces that key's entry.
struct SmartContextManager::Caches {
  static constexpr std::size_t kMaxEntries = 20000;
  struct Entry {
    std::size_t size;
    std::unique_ptr<Analysis> analysis;
  };
  std::unordered_map<std::size_t, Entry> byText;
};

SmartContextManager::SmartContextManager(SmartContextConfig config)
    : config_(config), caches_(std::make_unique<Caches>()) {}
SmartContextManager::~SmartContextManager() = default;

// Only the fields set in the update change; the others keep their current values.
void SmartContextManager::updateConfig(const SmartContextConfigUpdate& u) {
  if (u.relevanceWeight) config_.relevanceWeight = *u.relevanceWeight;
  if (u.recencyWeight) config_.recencyWeight = *u.recencyWeight;
  if (u.importanceWeight) config_.importanceWeight = *u.importanceWeight;
  if (u.alwaysPreserveSystem) config_.alwaysPreserveSystem = *u.alwaysPreserveSystem;
  if (u.alwaysPreserveLastN) config_.alwaysPreserveLastN = *u.alwaysPreserveLastN;
  if (u.minMessagesToKeep) config_.minMessagesToKeep = *u.minMessagesToKeep;
  if (u.maxContextTokens) config_.maxContextTokens = *u.maxContextTokens;
  if (u.reserveForCompletion) config_.reserveForCompletion = *u.reserveForCompletion;
}

SmartContextManager::Analysis& SmartContextManager::analyse(std::string_view text) {
  const std::size_t key = std::hash<std::string_view>{}(text);
  auto it = caches_->byText.find(key);
  // A hit returns the shared cached Analysis, so every message with the same text shares one
  // analysis and one cached relevance.
  if (it != caches_->byText.end() && it->second.size == text.size()) return *it->second.analysis;
  if (caches_->byText.size() >= Caches::kMaxEntries) caches_->byText.clear();
  auto a = std::make_unique<Analysis>();
  a->tokens = countTokens(text);
  a->terms = extractTerms(std::string(text));
  const std::string lower = base::jsToLowerCase(text);
  // Each word counts once however often it appears, and find() also matches inside longer words,
  // so "notes" scores for "note". All 19 words together add 1.9 and all 12 informational words add
  // 0.6; scoreMessages caps importance at 1.0.
  for (const char* w : IMPORTANT_WORDS) {
    if (lower.find(w) != std::string::npos) a->wordImportance += 0.1;
  }
  for (const char* w : INFORMATIONAL_WORDS) {
    if (lower.find(w) != std::string::npos) a->wordImportance += 0.05;
  }
  a->hasQuestion = text.find('?') != std::string_view::npos;
  a->mentionsFailure =
      lower.find("error") != std::string::npos || lower.find("failed") != std::string::npos;
  Analysis& ref = *a;
  caches_->byText[key] = Caches::Entry{text.size(), std::move(a)};
  return ref;
}

// Returns the neutral 0.5 when either side has no terms. Each content term gains 1 for an exact
// query match, plus 0.5 for every query term it contains or is contained in, so an exact match
// earns 1.5. The sum is divided by the larger term count and capped at 1. For example, {numbers,
// quarterly} against {quarterly, spreadsheet} gives 1.5 / 2 = 0.75.
double SmartContextManager::relevance(const Analysis& content, const Analysis& query) {
  if (content.terms.empty() || query.terms.empty()) return 0.5;
  double score = 0;
  for (const std::string& t : content.terms) {
    if (std::binary_search(query.terms.begin(), query.terms.end(), t)) score += 1;
    for (const std::string& q : query.terms) {
      if (t.size() >= q.size() ? t.find(q) != std::string::npos : q.find(t) != std::string::npos) {
        score += 0.5;
      }
    }
  }
  return std::min(1.0,
                  score / static_cast<double>(std::max(content.terms.size(), query.terms.size())));
}

std::vector<ScoredMessage> SmartContextManager::scoreMessages(
    const std::vector<AgentMessage>& messages, const std::string& query) {
  // Copy what scoring needs of the query: analysing a message may evict the cache entries.
  const Analysis& qa = analyse(query);
  // Only the terms are copied: analysing a message may clear the cache and leave qa dangling.
  Analysis q;
  q.terms = qa.terms;
  // Cached relevances are reused only when they were computed for a query with this same key.
  const std::size_t queryKey = std::hash<std::string>{}(query) ^ query.size();

  // Maps each call id to its tool name as assistant messages are passed, so a tool message looks
  // up the latest earlier call with its id. The views point into messages, which outlives the map.
  std::unordered_map<std::string_view, std::string_view> toolOfCall;  // latest assistant's call
  std::vector<ScoredMessage> out;
  out.reserve(messages.size());
  const std::size_t n = messages.size();
  for (std::size_t i = 0; i < n; ++i) {
    const AgentMessage& m = messages[i];
    if (hasToolCalls(m)) {
      for (const WireToolCall& c : m.toolCalls) toolOfCall[c.id] = c.name;
    }
    const ContentText text(m);
    Analysis& a = analyse(text.view());
    if (a.relevance < 0 || a.relevanceQuery != queryKey) {
      a.relevance = relevance(a, q);
      a.relevanceQuery = queryKey;
    }
    ScoredMessage s;
    s.message = &m;
    s.index = i;
    s.tokens = a.tokens;
    s.relevanceScore = a.relevance;
    // Decays exponentially with distance from the end: the last message gets 1.0 and the first 0.1
    // + 0.9e^-3 ≈ 0.145. With n = 5, i = 2 the exponent is -1.5, giving about 0.301.
    s.recencyScore = n <= 1 ? 1.0
                            : 0.1 + 0.9 * std::exp(-3.0 * static_cast<double>(n - 1 - i) /
                                                   static_cast<double>(n - 1));
    // Bonuses stack before the cap at 1.0. A failure word adds its 0.1 word bonus and the 0.2
    // failure bonus, e.g. "The command failed with an error" gives 0.5 + 0.1 + 0.1 + 0.05 + 0.2 =
    // 0.95.
    double importance = 0.5 + a.wordImportance;
    if (hasToolCalls(m)) importance += 0.2;
    if (m.role == "tool" && m.toolCallId) {
      auto it = toolOfCall.find(*m.toolCallId);
      if (it != toolOfCall.end() &&
          std::find_if(std::begin(KEY_TOOLS), std::end(KEY_TOOLS),
                       [&](const char* k) { return it->second == k; }) != std::end(KEY_TOOLS)) {
        importance += 0.15;
      }
    }
    if (m.role == "user" && a.hasQuestion) importance += 0.1;
    if (a.mentionsFailure) importance += 0.2;
    s.importanceScore = std::min(1.0, importance);
    s.combinedScore = config_.relevanceWeight * s.relevanceScore +
                      config_.recencyWeight * s.recencyScore +
                      config_.importanceWeight * s.importanceScore;
    out.push_back(s);
  }
  return out;
}

std::vector<AgentMessage> SmartContextManager::prioritize(const std::vector<AgentMessage>& messages,
                                                          const std::string& query,
                                                          std::optional<std::int64_t> budget) {
  // Without an explicit budget, the completion reserve is subtracted from the configured maximum.
  const std::int64_t limit =
      budget.value_or(config_.maxContextTokens - config_.reserveForCompletion);
  std::vector<AgentMessage> out;
  // Fast path when the whole request fits: every message is passed through reduceMessage, with no
  // scoring.
  if (countMessageTokens(messages) <= limit) {
    out.reserve(messages.size());
    for (const AgentMessage& m : messages) out.push_back(reduceMessage(m));
    return out;
  }
  const std::size_t n = messages.size();
  const std::vector<ScoredMessage> scored = scoreMessages(messages, query);
  // Each tool call group is kept or dropped as a whole, so a kept answer brings its call and every
  // other answer with it.
  const std::vector<std::ptrdiff_t> group = toolCallGroups(messages);
  // Members of each group, so that a group is kept or dropped whole.
  std::unordered_map<std::ptrdiff_t, std::vector<std::size_t>> members;
  for (std::size_t i = 0; i < n; ++i) {
    if (group[i] >= 0) members[group[i]].push_back(i);
  }
  std::vector<char> in(n, 0);
  std::size_t count = 0;
  // Marks i (with its whole group) as part of the result; returns the content tokens added.
  const auto include = [&](std::size_t i) {
    std::int64_t added = 0;
    const auto one = [&](std::size_t k) {
      if (in[k]) return;
      in[k] = 1;
      ++count;
      added += scored[k].tokens;
    };
    if (group[i] >= 0) {
      for (std::size_t k : members[group[i]]) one(k);
    } else {
      one(i);
    }
    return added;
  };
  const auto unitTokens = [&](std::size_t i) {
    // The cost of a unit is only its members not yet included, so adding a group that is partly in
    // charges just the rest.
    if (group[i] < 0) return in[i] ? std::int64_t{0} : scored[i].tokens;
    std::int64_t t = 0;
    for (std::size_t k : members[group[i]]) {
      if (!in[k]) t += scored[k].tokens;
    }
    return t;
  };

  // room is charged with the scored content tokens only, not the per-message overhead
  // countMessageTokens adds. Preserved messages are charged unconditionally, so room may go
  // negative.
  std::int64_t room = limit;
  const std::size_t lastN = static_cast<std::size_t>(std::max(0, config_.alwaysPreserveLastN));
  for (std::size_t i = 0; i < n; ++i) {
    // With n = 8 and lastN = 2, indices 6 and 7 are preserved, together with any group they belong
    // to.
    const bool keep =
        (config_.alwaysPreserveSystem && messages[i].role == "system") || i + lastN >= n;
    if (keep) room -= include(i);
  }
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  // stable_sort keeps input order among equal scores, so ties favour earlier messages.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return scored[a].combinedScore > scored[b].combinedScore;
  });
  for (std::size_t i : order) {
    if (in[i]) continue;
    const std::int64_t t = unitTokens(i);
    // A unit is taken only if all of it fits. A large group is skipped whole even when its
    // best-scoring member alone would fit.
    if (t <= room) room -= include(i);
  }
  const std::size_t minKeep = static_cast<std::size_t>(std::max(0, config_.minMessagesToKeep));
  // Filling to the minimum ignores the budget and walks in input order. Including a group can push
  // count past minKeep.
  for (std::size_t i = 0; i < n && count < minKeep; ++i) {
    if (!in[i]) include(i);
  }
  out.reserve(count);
  // The result keeps the input order whatever order the messages were selected in.
  for (std::size_t i = 0; i < n; ++i) {
    if (in[i]) out.push_back(reduceMessage(messages[i]));
  }
  return out;
}

ContextSummary SmartContextManager::getContextSummary(const std::vector<AgentMessage>& messages,
                                                      const std::string& query) {
  const std::vector<ScoredMessage> scored = scoreMessages(messages, query);
  ContextSummary s;
  s.totalMessages = messages.size();
  // totalTokens sums content tokens only, without the request overheads.
  for (const ScoredMessage& m : scored) s.totalTokens += m.tokens;
  std::vector<std::size_t> order(scored.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return scored[a].combinedScore > scored[b].combinedScore;
  });
  for (std::size_t k = 0; k < order.size() && k < 5; ++k) {
    const ScoredMessage& m = scored[order[k]];
    // The preview always ends with "...", even when the text is shorter than the 50-unit prefix.
    s.topRelevant.push_back({m.index, roundTo2(m.combinedScore),
                             base::utf16Prefix(messageText(*m.message), 50) + "..."});
  }
  return s;
}

SmartContextManager& getSmartContextManager(const SmartContextConfigUpdate& update) {
  // One function-local instance serves every caller. Each call applies its update to it, so the
  // settings persist for later callers.
  static SmartContextManager manager;
  manager.updateConfig(update);
  return manager;
}

}  // namespace veltra::engine
