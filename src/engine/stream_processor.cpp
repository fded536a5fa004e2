/*
 * Turns a stream of parsed chat-completion chunks into one assistant turn. processChunk takes the
 * id, usage and finish reason from each chunk, then reads the first choice's delta. It routes
 * reasoning, content and tool-call fragments through per-stream surrogate joiners and forwards
 * events to the sink. It also accumulates fullContent_ and fullReasoning_ with running UTF-16
 * counts that checkLimits uses to decide whether reading goes on. Content that begins with "<" is
 * held back until it can be probed for thinking tags. finish must follow the last chunk: it
 * releases held text, adds the notice after a guard stop, and runs classify to move text between
 * content and reasoning.
 */
#include "engine/stream_processor.h"

#include <nlohmann/json.hpp>

#include <cmath>

#include "base/ids.h"
#include "base/log.h"
#include "base/regex.h"
#include "base/text.h"
#include "engine/stream_text.h"
#include "engine/stream_text_internal.h"

namespace veltra::engine {

// finish appends this only when repetitionDetected_ is set, and checkLimits sets that flag for
// length caps as well as for loops, so replies cut for length end with it too.
const char* const REPETITION_NOTICE =
    "\n\n⚠️ *Repetitive output detected — response was automatically truncated to save "
    "tokens. "
    "The model entered a text loop. Try rephrasing your request or switching models.*";

namespace {

using detail::findAsciiNoCase;

// A function-local static, so one reporter is shared by every processor; an empty std::function
// makes extractUsageFromChunk skip reporting.
PromptCacheReporter& promptCacheReporter() {
  static PromptCacheReporter reporter;
  return reporter;
}

// A numeric field gives its value as a double; a number sent as a string, such as "12", gives
// nullopt.
std::optional<double> numberAt(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// The cast truncates toward zero, so 1234.7 becomes 1234; NaN and infinities are rejected before
// the cast.
std::optional<std::int64_t> integerAt(const Json& obj, const char* key) {
  const std::optional<double> v = numberAt(obj, key);
  // Anything outside the exactly representable range is not a token count.
  if (!v || !std::isfinite(*v) || std::fabs(*v) > 9.0e15) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

// A non-empty text field (what a JavaScript truthiness test on a string accepts).
const std::string* textAt(const Json& obj, const char* key) {
  // The pointer refers into obj, so it is valid only while obj is alive and unchanged; callers
  // copy it at once.
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  const std::string& s = it->get_ref<const std::string&>();
  return s.empty() ? nullptr : &s;
}

// Where a <think> or <thinking> tag (closing: </think>, </thinking>) starts and its length.
struct TagHit {
  // len covers the whole tag including its '>', so pos + len is the first character after the tag.
  std::size_t pos = std::string_view::npos;
  std::size_t len = 0;
  bool found() const { return pos != std::string_view::npos; }
};

// Only the stem followed directly by '>' or by "ing>" counts: "<think>" gives len 7 and
// "</thinking>" gives 11, while "<thinker>" is skipped and the search resumes at p + 1.
TagHit findTag(std::string_view s, bool closing, std::size_t from = 0) {
  const std::string_view stem = closing ? "</think" : "<think";
  for (std::size_t p = findAsciiNoCase(s, stem, from); p != std::string_view::npos;
       p = findAsciiNoCase(s, stem, p + 1)) {
    const std::size_t after = p + stem.size();
    if (after < s.size() && s[after] == '>') return {p, stem.size() + 1};
    // Comparing with 0 requires "ing>" right after the stem; when the stem ends the string, substr
    // returns an empty view and nothing matches.
    if (findAsciiNoCase(s.substr(after, 4), "ing>") == 0) return {p, stem.size() + 4};
  }
  return {};
}

// The pattern is not anchored, so a match anywhere in the model string counts, in any case.
const base::Regex& contentAsReasoningModelRe() {
  static const base::Regex re(
      R"(moonshotai\/kimi-k2\.5|moonshotai\/kimi-k2-thinking|kimi-k2\.5|kimi-k2-thinking)", "i");
  return re;
}

// Line-anchored markdown shapes: table rows, headings opening with bold, bold labels ending in a
// colon, bulleted bold items and table separator rows. One match is enough.
const std::vector<base::Regex>& contentLikeReasoningRes() {
  static const std::vector<base::Regex> res = {
      base::Regex(R"(^\s*\|.*\|.*\|)", "m"),
      base::Regex(R"(^\s*#{1,3}\s+\*\*)", "m"),
      base::Regex(R"(^\s*\*\*[A-Z][^*]+\*\*:)", "m"),
      base::Regex(R"(^\s*-\s+\*\*[^*]+\*\*)", "m"),
      base::Regex(R"(\|\s*-+\s*\|)", "m"),
  };
  return res;
}

// Anchored at the start of the paragraph, so the phrase must open it.
const base::Regex& userTalkRe() {
  static const base::Regex re(
      R"(^(?:The user (?:is |wants |said |asked |right)|The user's (?:request|question|message|input)))",
      "i");
  return re;
}

// A paragraph opening with a heading, bullet, table pipe, numbered item, code fence or tag counts
// as formatted output.
const base::Regex& markdownStartRe() {
  static const base::Regex re(R"(^(?:#{1,3}\s|[*-]\s|\||\d+\.\s|```|<))");
  return re;
}

// Pieces between runs of two or more newlines.
std::vector<std::string_view> splitParagraphs(std::string_view s) {
  // "a\n\nb\nc\n\n\nd" gives "a", "b\nc" and "d", because single newlines stay inside a piece.
  // "a\n\n" gives "a" and "". The views point into s.
  std::vector<std::string_view> out;
  std::size_t start = 0, i = 0;
  while (i < s.size()) {
    if (s[i] != '\n') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && s[j] == '\n') ++j;
    if (j - i >= 2) {
      out.push_back(s.substr(start, i - start));
      start = j;
    }
    i = j;
  }
  out.push_back(s.substr(start));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Usage and reasoning settings.

Json toJson(const ChunkUsage& u) {
  // isByok is always written; every other key appears only when its optional is set.
  Json j = Json::object();
  if (u.promptTokens) j["prompt_tokens"] = *u.promptTokens;
  if (u.completionTokens) j["completion_tokens"] = *u.completionTokens;
  if (u.totalTokens) j["total_tokens"] = *u.totalTokens;
  if (u.cost) j["cost"] = *u.cost;
  if (u.cacheReadInputTokens) j["cache_read_input_tokens"] = *u.cacheReadInputTokens;
  j["isByok"] = u.isByok;
  if (u.upstreamInferenceCost) j["upstream_inference_cost"] = *u.upstreamInferenceCost;
  return j;
}

void setPromptCacheReporter(PromptCacheReporter reporter) {
  promptCacheReporter() = std::move(reporter);
}

// An explicit boolean is_byok wins; otherwise a positive upstream cost implies BYOK. For example,
// cost_details.upstream_inference_cost 0.02 with no is_byok gives isByok true and an upstream cost
// of 0.02. With is_byok false, the upstream cost is dropped.
std::optional<ChunkUsage> extractUsageFromChunk(const Json& usage, bool enablePromptCaching) {
  if (!usage.is_object()) return std::nullopt;
  ChunkUsage u;
  u.promptTokens = integerAt(usage, "prompt_tokens");
  u.completionTokens = integerAt(usage, "completion_tokens");
  u.totalTokens = integerAt(usage, "total_tokens");
  u.cost = numberAt(usage, "cost");
  u.cacheReadInputTokens = integerAt(usage, "cache_read_input_tokens");

  std::optional<double> upstream;
  auto details = usage.find("cost_details");
  if (details != usage.end() && details->is_object()) {
    upstream = numberAt(*details, "upstream_inference_cost");
  }
  auto byok = usage.find("is_byok");
  if (byok != usage.end() && byok->is_boolean()) {
    u.isByok = byok->get<bool>();
  } else {
    u.isByok = upstream && *upstream > 0;
  }
  if (u.isByok && upstream && *upstream > 0) u.upstreamInferenceCost = std::max(0.0, *upstream);

  // Runs for every usage object extractUsageFromChunk parses, with 0 for each missing figure.
  // cache_creation_input_tokens is read only for the reporter and is not stored.
  if (enablePromptCaching && promptCacheReporter()) {
    promptCacheReporter()(u.promptTokens.value_or(0), u.cacheReadInputTokens.value_or(0),
                          integerAt(usage, "cache_creation_input_tokens").value_or(0));
  }
  return u;
}

ReasoningConfig buildReasoningConfig(const Json& thinking) {
  ReasoningConfig c;
  if (!thinking.is_object()) return c;
  if (auto v = base::getBool(thinking, "enabled")) c.enabled = *v;
  if (auto v = base::getString(thinking, "effort")) c.effort = *v;
  // Goes through integerAt, so a fractional maxTokens is truncated and a non-finite one is
  // ignored.
  c.maxTokens = integerAt(thinking, "maxTokens");
  if (auto v = base::getBool(thinking, "exclude")) c.exclude = *v;
  return c;
}

// ---------------------------------------------------------------------------------------------
// Model family rules.

bool modelOutputsContentAsReasoning(std::string_view model) {
  return contentAsReasoningModelRe().test(model);
}

bool reasoningLooksLikeContent(std::string_view text) {
  // Text under 50 UTF-16 units is never treated as an answer, however it is formatted.
  if (text.empty() || base::utf16Length(text) < 50) return false;
  for (const base::Regex& re : contentLikeReasoningRes()) {
    if (re.test(text)) return true;
  }
  return false;
}

bool isReasoningFragment(std::string_view text, std::size_t minLength) {
  // For example, a 70-unit paragraph opening "The user wants" passes with minLength 60. One
  // opening "- The user wants" fails the first pattern, because that pattern is anchored.
  return userTalkRe().test(text) && !markdownStartRe().test(text) &&
         base::utf16Length(text) > minLength;
}

// ---------------------------------------------------------------------------------------------
// ThinkingTagExtractor.

bool ThinkingTagExtractor::hasThinkingTags(std::string_view text) {
  // Only opening tags are looked for, so text holding just a closing tag gives false.
  return findTag(text, /*closing=*/false).found();
}

// Each step looks only for the tag that would flip the state: a closing tag inside a block, an
// opening tag outside it. Text before the tag goes out with the current kind, and the tag itself
// is dropped. For example, "a<think>b</think>c" gives Content "a", Reasoning "b" and Content "c",
// leaving the buffer empty.
std::vector<TaggedPiece> ThinkingTagExtractor::push(std::string_view text) {
  std::vector<TaggedPiece> pieces;
  buffer_.append(text);
  auto kind = [this] {
    return inThinking_ ? TaggedPiece::Kind::Reasoning : TaggedPiece::Kind::Content;
  };
  // `start` walks the buffer; it is cut once at the end so many tags in one push stay linear.
  std::size_t start = 0;
  while (start < buffer_.size()) {
    const std::string_view rest = std::string_view(buffer_).substr(start);
    const TagHit tag = findTag(rest, /*closing=*/inThinking_);
    if (tag.found()) {
      if (tag.pos > 0) pieces.push_back({kind(), std::string(rest.substr(0, tag.pos))});
      start += tag.pos + tag.len;
      inThinking_ = !inThinking_;
      continue;
    }
    // When no tag is found, the whole last kPartialTagGuard units are held back if they contain a
    // '<' with no '>' after it, not just the part from the '<'. For example, "hello <thi" is held
    // back entirely. The next push of "nk>x" then gives Content "hello " and Reasoning "x".
    const std::string tail = base::utf16Suffix(rest, kPartialTagGuard);
    const std::size_t lt = tail.rfind('<');
    if (lt != std::string::npos && tail.find('>', lt) == std::string::npos) {
      const std::size_t keep = tail.size();
      if (rest.size() > keep)
        pieces.push_back({kind(), std::string(rest.substr(0, rest.size() - keep))});
      start = buffer_.size() - keep;
      break;
    }
    pieces.push_back({kind(), std::string(rest)});
    start = buffer_.size();
  }
  // A single erase drops the consumed prefix; what stays is the held-back tail, or nothing.
  buffer_.erase(0, start);
  return pieces;
}

// A held-back partial tag comes out as plain text of the current kind. inThinking_ is reset, so an
// unclosed block ends here.
std::vector<TaggedPiece> ThinkingTagExtractor::flush() {
  std::vector<TaggedPiece> pieces;
  if (!buffer_.empty()) {
    pieces.push_back({inThinking_ ? TaggedPiece::Kind::Reasoning : TaggedPiece::Kind::Content,
                      std::move(buffer_)});
  }
  buffer_.clear();
  inThinking_ = false;
  return pieces;
}

// ---------------------------------------------------------------------------------------------
// StreamingProcessor.

StreamingProcessor::StreamingProcessor(StreamingProcessorConfig config)
    : config_(std::move(config)),
      outputsContentAsReasoning_(modelOutputsContentAsReasoning(config_.model)) {}

// Counts in UTF-16 units so that the caps and check steps in the header apply to these totals.
void StreamingProcessor::appendContent(std::string_view text) {
  fullContent_.append(text);
  contentUnits_ += base::utf16Length(text);
}

void StreamingProcessor::appendReasoning(std::string_view text) {
  fullReasoning_.append(text);
  reasoningUnits_ += base::utf16Length(text);
}

// Each piece is both stored and sent, so the stored texts equal the concatenation of the emitted
// pieces of each kind.
void StreamingProcessor::emitPieces(std::vector<TaggedPiece> pieces, const StreamEventSink& sink) {
  for (TaggedPiece& p : pieces) {
    if (p.kind == TaggedPiece::Kind::Reasoning) {
      appendReasoning(p.text);
      sink(StreamEvent::reasoning(std::move(p.text)));
    } else {
      appendContent(p.text);
      sink(StreamEvent::content(std::move(p.text)));
    }
  }
}

bool StreamingProcessor::processChunk(const Json& chunk, const StreamEventSink& sink) {
  // Once stopped or finished, chunks are ignored, and false keeps the caller from reading on.
  if (finished_ || stopped_) return false;
  // A non-object chunk returns true without a limit check.
  if (!chunk.is_object()) return true;

  // The first non-empty id is kept; later ids are ignored.
  if (!generationId_) {
    if (const std::string* id = textAt(chunk, "id")) generationId_ = *id;
  }
  if (auto it = chunk.find("usage"); it != chunk.end()) {
    // Each parsed usage object replaces the previous one; a non-object usage leaves the earlier
    // record in place.
    if (auto usage = extractUsageFromChunk(*it, config_.enablePromptCaching)) actualUsage_ = usage;
  }

  const Json* delta = nullptr;
  // Only the first choice is read; any others are ignored.
  if (auto choices = chunk.find("choices"); choices != chunk.end() && choices->is_array() &&
                                            !choices->empty() && (*choices)[0].is_object()) {
    const Json& choice = (*choices)[0];
    // A later non-empty finish_reason overwrites an earlier one.
    if (const std::string* reason = textAt(choice, "finish_reason")) finishReason_ = *reason;
    if (auto d = choice.find("delta"); d != choice.end() && d->is_object()) delta = &*d;
  }

  if (delta != nullptr) {
    // A non-empty reasoning_content shadows reasoning in the same delta. reasoning_details items
    // can still add to it, all through the same joiner.
    const std::string* reasoning = textAt(*delta, "reasoning_content");
    if (reasoning == nullptr) reasoning = textAt(*delta, "reasoning");
    if (reasoning != nullptr) {
      // When sanitizeReasoningText yields nothing, the text is neither stored nor sent.
      if (auto text = sanitizeReasoningText(reasoningJoin_.push(*reasoning))) {
        appendReasoning(*text);
        sink(StreamEvent::reasoning(std::move(*text)));
      }
    }
    if (auto details = delta->find("reasoning_details");
        details != delta->end() && details->is_array()) {
      for (const Json& d : *details) {
        // Only items whose type is "thinking" and whose thinking text is non-empty are used.
        if (!d.is_object() || base::getString(d, "type") != "thinking") continue;
        const std::string* thinking = textAt(d, "thinking");
        if (thinking == nullptr) continue;
        if (auto text = sanitizeReasoningText(reasoningJoin_.push(*thinking))) {
          appendReasoning(*text);
          sink(StreamEvent::reasoning(std::move(*text)));
        }
      }
    }

    if (const std::string* content = textAt(*delta, "content")) {
      std::string text = contentJoin_.push(*content);
      // An empty result from the joiner is not passed on to handleContent.
      if (!text.empty() || content->empty()) handleContent(text, sink);
    }

    if (auto calls = delta->find("tool_calls"); calls != delta->end() && calls->is_array()) {
      // A reply that starts with "<" and then calls a tool: nothing more is coming to decide on.
      if (!checkedForThinkingTags_ && !fullContent_.empty()) {
        // No extractor is created here, so later content is sent directly, and tags in it stay in
        // the content until classify.
        checkedForThinkingTags_ = true;
        sink(StreamEvent::content(fullContent_));
      }
      for (const Json& fragment : *calls) handleToolCallFragment(fragment, sink);
    }
  }

  // Limits are checked after every object chunk. stopped_ makes later processChunk calls return
  // false without reading.
  if (!checkLimits()) {
    stopped_ = true;
    return false;
  }
  return true;
}

void StreamingProcessor::handleContent(std::string_view fragment, const StreamEventSink& sink) {
  // After the probe, every fragment goes straight out, or through the extractor when tags were
  // found.
  if (checkedForThinkingTags_) {
    if (thinkingExtractor_) {
      emitPieces(thinkingExtractor_->push(fragment), sink);
    } else {
      appendContent(fragment);
      sink(StreamEvent::content(std::string(fragment)));
    }
    return;
  }
  // Probe: a reply starting with "<" is held back until it is long enough to tell a thinking
  // tag from other markup.
  appendContent(fragment);
  // While holding, nothing is sent. The first send carries fullContent_ whole, which covers the
  // held text plus this fragment.
  if (!base::startsWith(fullContent_, "<")) {
    checkedForThinkingTags_ = true;
    sink(StreamEvent::content(fullContent_));
    return;
  }
  // For example, the fragments "<thi" then "nk>Hi" make 9 units, which is at least 8, so the probe
  // runs and finds "<think>".
  if (contentUnits_ < kThinkingTagProbe) return;
  checkedForThinkingTags_ = true;
  if (!ThinkingTagExtractor::hasThinkingTags(fullContent_)) {
    sink(StreamEvent::content(fullContent_));
    return;
  }
  thinkingExtractor_.emplace();
  // Counts are reset because emitPieces appends each piece again to content or reasoning; without
  // the reset, the held text would be counted twice.
  std::string held = std::move(fullContent_);
  fullContent_.clear();
  contentUnits_ = 0;
  emitPieces(thinkingExtractor_->push(held), sink);
}

void StreamingProcessor::handleToolCallFragment(const Json& fragment, const StreamEventSink& sink) {
  if (!fragment.is_object()) return;
  const std::optional<std::int64_t> index = integerAt(fragment, "index");
  // Fragments without a usable numeric index are dropped.
  if (!index) return;

  auto slot = toolCalls_.find(*index);
  if (slot == toolCalls_.end()) {
    WireToolCall call;
    const std::string* id = textAt(fragment, "id");
    // The id comes from the first fragment for an index, or is generated; later ids for that index
    // are ignored.
    call.id = id != nullptr ? *id : base::generateId();
    slot = toolCalls_.emplace(*index, std::move(call)).first;
  }
  std::string delta;
  if (auto fn = fragment.find("function"); fn != fragment.end() && fn->is_object()) {
    // Each later non-empty name overwrites the stored one.
    if (const std::string* name = textAt(*fn, "name")) slot->second.name = *name;
    if (const std::string* args = textAt(*fn, "arguments")) {
      delta = argumentJoin_[*index].push(*args);
      slot->second.arguments += delta;
    }
  }

  // The event carries only this fragment's argument delta, which may be empty, not the arguments
  // gathered so far.
  StreamEvent event{StreamEvent::Type::ToolCallStreaming};
  ToolCall view;
  view.id = slot->second.id;
  view.name = slot->second.name;
  view.status = "pending";
  view.isStreaming = true;
  view.rawArgumentsDelta = std::move(delta);
  event.toolCall = std::move(view);
  sink(std::move(event));
}

bool StreamingProcessor::checkLimits() {
  const std::size_t total = contentUnits_ + reasoningUnits_;
  // The scan runs once combined growth reaches kRepetitionCheckStep. For example, with the last
  // check at 0 and the total at 2150, it scans and records 2150, so the next scan waits for 4150.
  // Content is scanned before reasoning, and one call truncates at most one of them.
  if (total >= lastRepetitionCheckLen_ + kRepetitionCheckStep) {
    lastRepetitionCheckLen_ = total;
    const RepetitionResult content = detectStreamingRepetition(fullContent_);
    if (content.isRepeating) {
      base::logWarn("[Stream] Content repetition loop detected: pattern=" +
                    std::to_string(content.patternLength) + " chars, repeated " +
                    std::to_string(content.repetitions) + "× — aborting stream");
      fullContent_ = truncateRepetitiveContent(fullContent_, content.patternLength);
      contentUnits_ = base::utf16Length(fullContent_);
      repetitionDetected_ = true;
      return false;
    }
    const RepetitionResult reasoning = detectStreamingRepetition(fullReasoning_);
    if (reasoning.isRepeating) {
      base::logWarn("[Stream] Reasoning repetition loop detected: pattern=" +
                    std::to_string(reasoning.patternLength) + " chars, repeated " +
                    std::to_string(reasoning.repetitions) + "× — aborting stream");
      fullReasoning_ = truncateRepetitiveContent(fullReasoning_, reasoning.patternLength);
      reasoningUnits_ = base::utf16Length(fullReasoning_);
      repetitionDetected_ = true;
      return false;
    }
  }
  // The caps are checked on every call and set repetitionDetected_ without truncating, so finish
  // still appends the notice.
  if (contentUnits_ > kContentCap) {
    base::logWarn("[Stream] Content length cap exceeded (" + std::to_string(contentUnits_) +
                  " chars) — truncating");
    repetitionDetected_ = true;
    return false;
  }
  if (reasoningUnits_ > kReasoningCap) {
    base::logWarn("[Stream] Reasoning length cap exceeded (" + std::to_string(reasoningUnits_) +
                  " chars) — truncating");
    repetitionDetected_ = true;
    return false;
  }
  return true;
}

void StreamingProcessor::finish(const StreamEventSink& sink) {
  if (finished_) return;
  finished_ = true;
  // A half of a surrogate pair that never met its partner stays as U+FFFD.
  if (std::string rest = reasoningJoin_.flush(); !rest.empty()) {
    appendReasoning(rest);
    sink(StreamEvent::reasoning(std::move(rest)));
  }
  if (std::string rest = contentJoin_.flush(); !rest.empty()) handleContent(rest, sink);
  for (auto& [index, join] : argumentJoin_)
    if (std::string rest = join.flush(); !rest.empty()) toolCalls_[index].arguments += rest;
  // Content held by a probe that never reached kThinkingTagProbe units is released here, after the
  // last fragment has joined it.
  if (!checkedForThinkingTags_ && !fullContent_.empty()) {
    checkedForThinkingTags_ = true;
    sink(StreamEvent::content(fullContent_));
  }
  if (thinkingExtractor_) emitPieces(thinkingExtractor_->flush(), sink);
  if (repetitionDetected_) {
    appendContent(REPETITION_NOTICE);
    // contentReplace sends the full content including the notice, so the receiver can replace what
    // it has shown.
    sink(StreamEvent::contentReplace(fullContent_));
  }
  classify(sink);
}

void StreamingProcessor::classify(const StreamEventSink& sink) {
  // 1. Tool calls the model wrote as markup instead of structured fragments.
  if (toolCalls_.empty() && base::contains(fullContent_, "<|tool_call_begin|>")) {
    std::int64_t index = 0;
    for (LeakedToolCall& leaked : extractLeakedToolCalls(fullContent_)) {
      WireToolCall call;
      call.id = base::generateId();
      call.name = std::move(leaked.name);
      call.arguments = std::move(leaked.arguments);
      toolCalls_.emplace(index++, std::move(call));
    }
  }

  // 2. Markup and empty answers out of both texts.
  fullContent_ = stripLeakedToolCallMarkup(fullContent_);
  // The reasoning becomes empty when sanitizeReasoningText yields nothing.
  fullReasoning_ = sanitizeReasoningText(stripLeakedToolCallMarkup(fullReasoning_)).value_or("");

  // 3. Thinking blocks that stayed inline in the content move to the reasoning.
  {
    std::string kept;
    std::size_t pos = 0;
    for (;;) {
      // Each opening tag pairs with the next closing tag after it. "A<think>x</think>B" keeps "AB"
      // and adds "x" to the reasoning. An unclosed opening tag ends the loop and stays in the
      // content.
      const TagHit open = findTag(fullContent_, /*closing=*/false, pos);
      if (!open.found()) break;
      const TagHit close = findTag(fullContent_, /*closing=*/true, open.pos + open.len);
      if (!close.found()) break;
      kept.append(fullContent_, pos, open.pos - pos);
      const std::string inner =
          base::jsTrim(std::string_view(fullContent_)
                           .substr(open.pos + open.len, close.pos - open.pos - open.len));
      if (!inner.empty()) {
        if (!fullReasoning_.empty()) fullReasoning_ += "\n";
        fullReasoning_ += inner;
      }
      pos = close.pos + close.len;
    }
    // pos stays 0 when no complete pair was found, so only the trim below changes the content.
    if (pos > 0) {
      kept.append(fullContent_, pos, std::string::npos);
      fullContent_ = std::move(kept);
    }
    fullContent_ = base::jsTrim(fullContent_);
  }

  // 4. Reasoning that is really the answer.
  if (config_.thinkingEnabled && !fullReasoning_.empty() && base::isBlank(fullContent_) &&
      (outputsContentAsReasoning_ || reasoningLooksLikeContent(fullReasoning_))) {
    sink(StreamEvent::content(fullReasoning_));
    fullContent_ = std::move(fullReasoning_);
    fullReasoning_.clear();
  }

  // 5. Reasoning that only repeats the answer.
  if (isDuplicateReasoningContent(fullReasoning_, fullContent_)) fullReasoning_.clear();

  // 6. Reasoning paragraphs some models leak into the content next to their tool calls.
  if (outputsContentAsReasoning_ && !toolCalls_.empty() && !fullContent_.empty()) {
    // Paragraphs over 60 units that talk about the user move to the reasoning. Nothing moves when
    // every paragraph qualifies, because remaining is then empty.
    std::vector<std::string> moved;
    std::vector<std::string> kept;
    for (std::string_view para : splitParagraphs(fullContent_)) {
      std::string p = base::jsTrim(para);
      if (p.empty()) continue;
      if (isReasoningFragment(p, 60)) {
        moved.push_back(std::move(p));
      } else {
        kept.push_back(std::move(p));
      }
    }
    std::string remaining;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (i > 0) remaining += "\n\n";
      remaining += kept[i];
    }
    remaining = base::jsTrim(remaining);
    // Trimming and rejoining with blank lines can make remaining differ even when nothing moved,
    // for example after triple newlines. The content is then replaced with the normalized text.
    if (!remaining.empty() && remaining != base::jsTrim(fullContent_)) {
      for (const std::string& m : moved) {
        if (!fullReasoning_.empty()) fullReasoning_ += "\n";
        fullReasoning_ += m;
      }
      fullContent_ = remaining;
      sink(StreamEvent::contentReplace(remaining));
    }
  }

  // The counts are recomputed to match the final texts.
  contentUnits_ = base::utf16Length(fullContent_);
  reasoningUnits_ = base::utf16Length(fullReasoning_);
}

StreamResult StreamingProcessor::getResult() const {
  StreamResult r;
  r.fullContent = fullContent_;
  r.fullReasoning = fullReasoning_;
  r.toolCalls.reserve(toolCalls_.size());
  // The map orders the calls by ascending index, whatever order the fragments arrived in.
  for (const auto& [index, call] : toolCalls_) r.toolCalls.push_back(call);
  r.actualUsage = actualUsage_;
  r.generationId = generationId_;
  r.finishReason = finishReason_;
  r.repetitionDetected = repetitionDetected_;
  return r;
}

}  // namespace veltra::engine
