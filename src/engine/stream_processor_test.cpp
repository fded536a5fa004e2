/*
 * Drives StreamingProcessor through JSON chunks shaped like streamed chat-completion deltas and
 * checks both the events handed to the sink and the StreamResult built at the end. The run helper
 * feeds chunks in order, stops at the first chunk processChunk refuses, always calls finish, then
 * reads getResult, so each test sees what a caller would see after a complete or an aborted
 * stream. LogCapture redirects the log sink while it lives, so tests can assert exact log lines.
 * The free helpers extractUsageFromChunk, buildReasoningConfig and the model and text classifiers
 * are also checked directly with tables of cases.
 */
#include "engine/stream_processor.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/text.h"

namespace veltra::engine {
namespace {

using std::string;

// Collects every log line into `lines` while alive; the destructor sets the sink to nullptr
// instead of restoring an earlier one, so captures should not be nested.
class LogCapture {
 public:
  LogCapture() {
    base::setLogSinkForTesting(
        [this](base::LogLevel, const string& line) { lines.push_back(line); });
  }
  ~LogCapture() { base::setLogSinkForTesting(nullptr); }
  std::vector<string> lines;
};

// Builds the smallest chunk with one field under choices[0].delta; nlohmann creates the
// intermediate array and objects on assignment.
Json deltaChunk(const string& field, const Json& value) {
  Json j;
  j["choices"][0]["delta"][field] = value;
  return j;
}
Json content(const string& s) {
  return deltaChunk("content", s);
}
Json reasoning(const string& s) {
  return deltaChunk("reasoning", s);
}
// Wraps a single fragment in the tool_calls array, as a provider streams one partial tool call per
// delta.
Json toolFragment(Json fragment) {
  return deltaChunk("tool_calls", Json::array({fragment}));
}

// Everything a test inspects after a run: the emitted events in order, the final result, whether
// processChunk refused a chunk, and how many chunks were offered, the refused one included.
struct Outcome {
  std::vector<StreamEvent> events;
  StreamResult result;
  bool stoppedEarly = false;
  std::size_t chunksRead = 0;

  string joined(StreamEvent::Type type) const {
    string s;
    for (const StreamEvent& e : events) {
      if (e.type == type) s += e.text;
    }
    return s;
  }
  std::vector<string> texts(StreamEvent::Type type) const {
    std::vector<string> out;
    for (const StreamEvent& e : events) {
      if (e.type == type) out.push_back(e.text);
    }
    return out;
  }
  // Serializing each event lets a test compare the exact wire shape, field order included, as one
  // string.
  std::vector<string> eventJson() const {
    std::vector<string> out;
    for (const StreamEvent& e : events) out.push_back(base::jsonStringify(toJson(e)));
    return out;
  }
};

// The count is raised before processChunk, so a stop on the ninth chunk leaves chunksRead at 9.
// finish runs even after an early stop, so held-back text and notices still reach the sink.
Outcome run(const std::vector<Json>& chunks, StreamingProcessorConfig config = {}) {
  Outcome o;
  StreamingProcessor p(std::move(config));
  auto sink = [&](StreamEvent&& e) { o.events.push_back(std::move(e)); };
  for (const Json& c : chunks) {
    ++o.chunksRead;
    if (!p.processChunk(c, sink)) {
      o.stoppedEarly = true;
      break;
    }
  }
  p.finish(sink);
  o.result = p.getResult();
  return o;
}

// Text without any repeated 200-character block: words drawn from a generator.
string prose(std::size_t units, unsigned seed) {
  // A linear congruential step picks each word from bits 16 and up; different seeds give unrelated
  // texts, and the result is cut to exactly `units` characters, possibly mid-word.
  static const char* kWords[] = {"alpha", "bravo", "delta", "echo",  "golf", "hotel", "india",
                                 "kilo",  "lima",  "mike",  "oscar", "papa", "romeo", "tango"};
  string s;
  unsigned x = seed;
  while (s.size() < units) {
    x = x * 1103515245u + 12345u;
    s += kWords[(x >> 16) % 14];
    s += ' ';
  }
  s.resize(units);
  return s;
}

// The closing tag arrives split as "</thi" + "nk>", so the processor must hold the partial tag
// back rather than emit it as reasoning or content.
TEST(StreamingProcessor, ThinkingTagSplitAcrossChunks) {
  const Outcome o =
      run({content("<think>Let me"), content(" think</thi"), content("nk>The answer")});
  EXPECT_EQ(o.joined(StreamEvent::Type::Reasoning), "Let me think");
  EXPECT_EQ(o.joined(StreamEvent::Type::Content), "The answer");
  EXPECT_EQ(o.result.fullReasoning, "Let me think");
  EXPECT_EQ(o.result.fullContent, "The answer");
}

// The result trims the blank lines after the closing tag while the content events keep them:
// fullContent is "Done." but the streamed text is "\n\nDone.".
TEST(StreamingProcessor, ThinkingTagsInAnyCaseAndLongForm) {
  const Outcome o = run({content("<THINKING>plan"), content("</Thinking>\n\nDone.")});
  EXPECT_EQ(o.result.fullReasoning, "plan");
  EXPECT_EQ(o.result.fullContent, "Done.");
  EXPECT_EQ(o.joined(StreamEvent::Type::Content), "\n\nDone.");
}

// Content starting with "<" is buffered until 8 characters are present: "<di" (3) plus "v>hel" (5)
// makes 8 and is released as one event; later text then flows through unbuffered.
TEST(StreamingProcessor, HtmlLikeStartIsShownOnceEightCharactersArrived) {
  {
    const Outcome o = run({content("<di"), content("v>hel"), content("lo</div>")});
    EXPECT_EQ(o.texts(StreamEvent::Type::Content),
              (std::vector<string>{"<div>hel", "lo</div>"}));  // held back until 8 characters
    EXPECT_EQ(o.result.fullContent, "<div>hello</div>");
    EXPECT_EQ(o.result.fullReasoning, "");
  }
  {
    const Outcome o = run({content("<b>")});  // never reaches 8: emitted at the flush
    EXPECT_EQ(o.texts(StreamEvent::Type::Content), (std::vector<string>{"<b>"}));
    EXPECT_EQ(o.result.fullContent, "<b>");
  }
  {
    // A tool call while the start is held back releases it first.
    Json frag = {{"index", 0}, {"id", "call_1"}, {"function", {{"name", "ls"}}}};
    const Outcome o = run({content("<b"), toolFragment(frag)});
    ASSERT_EQ(o.events.size(), 2u);
    EXPECT_EQ(o.events[0].type, StreamEvent::Type::Content);
    EXPECT_EQ(o.events[0].text, "<b");
    EXPECT_EQ(o.events[1].type, StreamEvent::Type::ToolCallStreaming);
  }
}

// Placeholder answers are dropped after trimming quotes, spaces and trailing punctuation: "None",
// "n/a." and " 'undefined' " vanish, while "No." becomes "no", which is not a placeholder, and
// survives. From reasoning_details only entries of type "thinking" count, and an empty
// reasoning_content adds nothing.
TEST(StreamingProcessor, EmptyReasoningAnswersAreDropped) {
  Json details;
  details["choices"][0]["delta"]["reasoning_details"] =
      Json::array({{{"type", "thinking"}, {"thinking", "undefined"}},
                   {{"type", "thinking"}, {"thinking", "Step two."}},
                   {{"type", "summary"}, {"thinking", "not thinking"}}});
  const Outcome o =
      run({reasoning("None"), deltaChunk("reasoning_content", "n/a."), reasoning(" 'undefined' "),
           reasoning("No."), details, deltaChunk("reasoning_content", ""), content("Yes.")});
  EXPECT_EQ(o.texts(StreamEvent::Type::Reasoning), (std::vector<string>{"No.", "Step two."}));
  EXPECT_EQ(o.result.fullReasoning, "No.Step two.");
}

// When one delta carries both fields only reasoning_content is used; "second" never reaches the
// result.
TEST(StreamingProcessor, ReasoningContentWinsOverReasoning) {
  Json j;
  j["choices"][0]["delta"]["reasoning_content"] = "first";
  j["choices"][0]["delta"]["reasoning"] = "second";
  const Outcome o = run({j, content("ok")});
  EXPECT_EQ(o.result.fullReasoning, "first");
}

// Fragments are merged by index, not arrival order: index 1 arrives first but lands second. A
// fragment without index is ignored, a later name replaces the earlier one, argument strings are
// concatenated, and a call that never gets an id receives a 21-character generated one.
TEST(StreamingProcessor, ToolCallFragmentsAssembleInIndexOrder) {
  const Outcome o = run({
      toolFragment({{"index", 1},
                    {"id", "call_b"},
                    {"function", {{"name", "read_file"}, {"arguments", "{\"pa"}}}}),
      toolFragment(
          {{"index", 0}, {"id", "call_a"}, {"function", {{"name", "ls"}, {"arguments", ""}}}}),
      toolFragment({{"id", "no_index"}, {"function", {{"name", "ignored"}, {"arguments", "x"}}}}),
      toolFragment({{"index", 1}, {"function", {{"arguments", "th\":\"a\"}"}}}}),
      toolFragment({{"index", 0}, {"function", {{"name", "list_directory"}, {"arguments", "{}"}}}}),
      toolFragment({{"index", 2}, {"function", {{"name", "no_id"}}}}),
  });
  ASSERT_EQ(o.result.toolCalls.size(), 3u);
  EXPECT_EQ(o.result.toolCalls[0].id, "call_a");
  EXPECT_EQ(o.result.toolCalls[0].name, "list_directory");  // the later name replaced it
  EXPECT_EQ(o.result.toolCalls[0].arguments, "{}");
  EXPECT_EQ(o.result.toolCalls[1].id, "call_b");
  EXPECT_EQ(o.result.toolCalls[1].name, "read_file");
  EXPECT_EQ(o.result.toolCalls[1].arguments, "{\"path\":\"a\"}");
  EXPECT_EQ(o.result.toolCalls[2].id.size(), 21u);  // generated
  EXPECT_EQ(o.result.toolCalls[2].type, "function");

  // One streaming event per indexed fragment, 5 of the 6; while streaming, arguments is an empty
  // object and the raw piece travels in rawArgumentsDelta.
  const std::vector<string> events = o.eventJson();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(
      events[0],
      R"({"type":"tool_call_streaming","toolCall":{"id":"call_b","name":"read_file","arguments":{},"status":"pending","isStreaming":true,"rawArgumentsDelta":"{\"pa"}})");
  EXPECT_EQ(
      events[2],
      R"({"type":"tool_call_streaming","toolCall":{"id":"call_b","name":"read_file","arguments":{},"status":"pending","isStreaming":true,"rawArgumentsDelta":"th\":\"a\"}"}})");
  EXPECT_EQ(events[1].find(R"("rawArgumentsDelta":"")") != string::npos, true) << events[1];
}

// generationId keeps the first id seen ("gen-1") and finishReason the last non-empty one, so the
// trailing "" does not erase "stop"; the string and null chunks fed after the usage chunk leave
// the recorded values intact.
TEST(StreamingProcessor, IdUsageAndFinishReason) {
  Json first = content("Hi");
  first["id"] = "gen-1";
  Json second = content(" there");
  second["id"] = "gen-2";
  second["choices"][0]["finish_reason"] = "length";
  Json last;
  last["id"] = "gen-3";
  last["choices"][0]["delta"] = Json::object();
  last["choices"][0]["finish_reason"] = "stop";
  last["usage"] = {{"prompt_tokens", 10},
                   {"completion_tokens", 4},
                   {"total_tokens", 14},
                   {"cost", 0.002},
                   {"cost_details", {{"upstream_inference_cost", 0.01}}}};
  Json trailing;
  trailing["choices"][0]["finish_reason"] = "";
  const Outcome o = run({first, second, last, trailing, Json("not an object"), Json()});
  EXPECT_EQ(o.result.generationId, "gen-1");
  EXPECT_EQ(o.result.finishReason, "stop");
  ASSERT_TRUE(o.result.actualUsage);
  EXPECT_EQ(o.result.actualUsage->promptTokens, 10);
  EXPECT_EQ(o.result.actualUsage->totalTokens, 14);
  EXPECT_EQ(o.result.actualUsage->cost, 0.002);
  // There is no is_byok flag, but a positive upstream cost marks the usage as BYOK, the rule the
  // next test tabulates.
  EXPECT_TRUE(o.result.actualUsage->isByok);
  EXPECT_EQ(o.result.actualUsage->upstreamInferenceCost, 0.01);
  EXPECT_EQ(o.result.fullContent, "Hi there");
}

// The rows encode the BYOK rule: a boolean is_byok decides; without one, a positive
// upstream_inference_cost implies BYOK; the upstream cost is kept only for BYOK usage. A
// non-boolean "yes" with a negative cost yields neither.
TEST(StreamingProcessor, ExtractUsageFromChunk) {
  struct Case {
    const char* usage;
    bool present;
    bool isByok;
    std::optional<double> upstream;
  };
  const std::vector<Case> cases = {
      {"null", false, false, std::nullopt},
      {R"({"prompt_tokens":1})", true, false, std::nullopt},
      {R"({"is_byok":true})", true, true, std::nullopt},
      {R"({"is_byok":true,"cost_details":{"upstream_inference_cost":0.5}})", true, true, 0.5},
      {R"({"is_byok":false,"cost_details":{"upstream_inference_cost":0.5}})", true, false,
       std::nullopt},
      {R"({"cost_details":{"upstream_inference_cost":0.5}})", true, true, 0.5},
      {R"({"cost_details":{"upstream_inference_cost":0}})", true, false, std::nullopt},
      {R"({"is_byok":"yes","cost_details":{"upstream_inference_cost":-1}})", true, false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    const auto u = extractUsageFromChunk(*base::jsonParse(c.usage), false);
    ASSERT_EQ(u.has_value(), c.present) << c.usage;
    if (!u) continue;
    EXPECT_EQ(u->isByok, c.isByok) << c.usage;
    EXPECT_EQ(u->upstreamInferenceCost, c.upstream) << c.usage;
  }

  // The reporter fires only when the second argument is true and receives prompt, cache-read and
  // cache-creation tokens in that order.
  std::vector<std::int64_t> reported;
  setPromptCacheReporter([&](std::int64_t p, std::int64_t r, std::int64_t w) {
    reported = {p, r, w};
  });
  const Json usage = *base::jsonParse(
      R"({"prompt_tokens":100,"cache_read_input_tokens":60,"cache_creation_input_tokens":20})");
  extractUsageFromChunk(usage, false);
  EXPECT_TRUE(reported.empty());
  const auto u = extractUsageFromChunk(usage, true);
  EXPECT_EQ(reported, (std::vector<std::int64_t>{100, 60, 20}));
  EXPECT_EQ(u->cacheReadInputTokens, 60);
  setPromptCacheReporter(nullptr);
}

// A null config leaves reasoning disabled and every optional setting unset.
TEST(StreamingProcessor, BuildReasoningConfig) {
  const ReasoningConfig none = buildReasoningConfig(Json());
  EXPECT_FALSE(none.enabled);
  EXPECT_FALSE(none.effort || none.maxTokens || none.exclude);
  const ReasoningConfig full = buildReasoningConfig(
      *base::jsonParse(R"({"enabled":true,"effort":"high","maxTokens":2048,"exclude":false})"));
  EXPECT_TRUE(full.enabled);
  EXPECT_EQ(full.effort, "high");
  EXPECT_EQ(full.maxTokens, 2048);
  EXPECT_EQ(full.exclude, false);
}

// 400 + 8 × 200 = 2000 characters arrive with chunk 9, where the loop is reported. The kept text
// is cut just after the first copy of the repeating 200-character tail, that is intro plus one
// block, and the notice is added through a single ContentReplace event.
TEST(StreamingProcessor, RepetitionLoopStopsReadingAndKeepsTheFirstCopy) {
  LogCapture log;
  const string intro = prose(400, 3);
  const string block = prose(200, 9);
  std::vector<Json> chunks = {content(intro)};
  for (int i = 0; i < 20; ++i) chunks.push_back(content(block));  // 2000 characters at copy 8
  const Outcome o = run(chunks);
  EXPECT_TRUE(o.stoppedEarly);
  EXPECT_EQ(o.chunksRead, 9u);
  EXPECT_TRUE(o.result.repetitionDetected);
  const string kept = intro + block;
  EXPECT_EQ(o.result.fullContent, base::jsTrim(kept + REPETITION_NOTICE));
  const std::vector<string> replaced = o.texts(StreamEvent::Type::ContentReplace);
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced[0], kept + REPETITION_NOTICE);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0],
            "[Stream] Content repetition loop detected: pattern=200 chars, repeated 3× — aborting "
            "stream");
}

// Each 500-character block repeats its last 200 characters every 500, so at 2000 characters (chunk
// 4) the 200-length pattern, tried first, has occurred often enough. Cutting after its first
// occurrence at offset 300 keeps 300 + 200 = 500 characters, exactly one block.
TEST(StreamingProcessor, ReasoningRepetitionLoop) {
  LogCapture log;
  const string block = prose(500, 11);
  std::vector<Json> chunks;
  for (int i = 0; i < 10; ++i) chunks.push_back(reasoning(block));
  const Outcome o = run(chunks);
  EXPECT_TRUE(o.stoppedEarly);
  EXPECT_EQ(o.chunksRead, 4u);
  EXPECT_TRUE(o.result.repetitionDetected);
  EXPECT_EQ(o.result.fullReasoning, block);
  // The notice goes to the (empty) content.
  EXPECT_EQ(o.texts(StreamEvent::Type::ContentReplace), (std::vector<string>{REPETITION_NOTICE}));
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].rfind("[Stream] Reasoning repetition loop detected: pattern=200 chars", 0),
            0u);
}

// Prose never repeats, so only the length caps can stop it: content past 200000 and reasoning past
// 100000 characters. The final 1-character chunk crosses the cap and the extra "never read" chunk
// shows that reading stops; repetitionDetected is set for caps too, reasoning keeps its text, and
// content gets the notice appended and is trimmed.
TEST(StreamingProcessor, LengthCapsStopReadingWithTheTextUnchanged) {
  struct Case {
    bool asReasoning;
    std::size_t size;
    const char* log;
  };
  const std::vector<Case> cases = {
      {false, 200001, "[Stream] Content length cap exceeded (200001 chars) — truncating"},
      {true, 100001, "[Stream] Reasoning length cap exceeded (100001 chars) — truncating"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    const string text = prose(c.size, 21);
    std::vector<Json> chunks;
    for (std::size_t i = 0; i < c.size; i += 1000) {
      const string part = text.substr(i, 1000);
      chunks.push_back(c.asReasoning ? reasoning(part) : content(part));
    }
    chunks.push_back(content("never read"));
    const Outcome o = run(chunks);
    EXPECT_TRUE(o.stoppedEarly);
    EXPECT_TRUE(o.result.repetitionDetected);
    EXPECT_EQ(log.lines, (std::vector<string>{c.log}));
    if (c.asReasoning) {
      EXPECT_EQ(o.result.fullReasoning, text);
    } else {
      EXPECT_EQ(o.result.fullContent, base::jsTrim(text + REPETITION_NOTICE));
    }
  }
}

// For this model family a reasoning-like opening paragraph ending at a blank line is moved into
// reasoning in a stream that also carries a tool call, and the visible content is replaced; the
// same stream from another model is left alone.
TEST(StreamingProcessor, KimiReasoningParagraphMovesOutOfTheContent) {
  const string para = "The user wants the list of files in the project folder, so I call the tool.";
  Json call = {
      {"index", 0}, {"id", "c1"}, {"function", {{"name", "list_directory"}, {"arguments", "{}"}}}};
  const Outcome o = run({content(para + "\n\nHere are the files."), toolFragment(call)},
                        {"moonshotai/kimi-k2.5", true, false});
  EXPECT_EQ(o.result.fullContent, "Here are the files.");
  EXPECT_EQ(o.result.fullReasoning, para);
  EXPECT_EQ(o.texts(StreamEvent::Type::ContentReplace),
            (std::vector<string>{"Here are the files."}));

  // Other models keep their content as it is.
  const Outcome other = run({content(para + "\n\nHere are the files."), toolFragment(call)},
                            {"openai/gpt-4o", true, false});
  EXPECT_EQ(other.result.fullContent, para + "\n\nHere are the files.");
  EXPECT_TRUE(other.texts(StreamEvent::Type::ContentReplace).empty());
}

// Reasoning that looks like a formatted answer, a table here, becomes content when thinking is
// enabled; plain prose is promoted only for the model family that answers in its reasoning.
TEST(StreamingProcessor, ReasoningThatIsTheAnswer) {
  const string table =
      "Here is the comparison you asked for:\n\n| Name | Size |\n|------|------|\n| a | 1 |";
  {
    const Outcome o = run({reasoning(table)}, {"openai/o3-mini", true, false});
    EXPECT_EQ(o.result.fullContent, table);
    EXPECT_EQ(o.result.fullReasoning, "");
    EXPECT_EQ(o.texts(StreamEvent::Type::Content), (std::vector<string>{table}));
  }
  {  // thinking disabled: stays reasoning
    const Outcome o = run({reasoning(table)}, {"openai/o3-mini", false, false});
    EXPECT_EQ(o.result.fullContent, "");
    EXPECT_EQ(o.result.fullReasoning, table);
  }
  {  // plain prose reasoning from a model of the family that answers in its reasoning
    const Outcome o =
        run({reasoning("Short answer in prose.")}, {"moonshotai/kimi-k2-thinking", true, false});
    EXPECT_EQ(o.result.fullContent, "Short answer in prose.");
    EXPECT_EQ(o.result.fullReasoning, "");
  }
  {  // plain prose reasoning from another model stays reasoning
    const Outcome o = run({reasoning("Short answer in prose.")}, {"openai/o1", true, false});
    EXPECT_EQ(o.result.fullContent, "");
    EXPECT_EQ(o.result.fullReasoning, "Short answer in prose.");
  }
}

// Comparison trims, collapses white space runs and lower-cases, so "The Answer is  42." equals the
// content and the reasoning is cleared.
TEST(StreamingProcessor, DuplicateReasoningIsCleared) {
  const Outcome o = run({reasoning("The Answer is  42."), content("the answer is 42.")});
  EXPECT_EQ(o.result.fullReasoning, "");
  EXPECT_EQ(o.result.fullContent, "the answer is 42.");
}

// Without structured calls the markup is parsed into a call named by the text before the argument
// marker; with them it is only stripped, leaving "Sure.".
TEST(StreamingProcessor, LeakedToolCallMarkupBecomesACall) {
  const Outcome o = run({content("<|tool_call_begin|>functions.x:0<|tool_call_argument_begin|>"),
                         content("{}<|tool_call_end|>")});
  ASSERT_EQ(o.result.toolCalls.size(), 1u);
  EXPECT_EQ(o.result.toolCalls[0].name, "functions.x:0");
  EXPECT_EQ(o.result.toolCalls[0].arguments, "{}");
  EXPECT_EQ(o.result.toolCalls[0].id.size(), 21u);
  EXPECT_EQ(o.result.fullContent, "");

  // With structured calls the markup is only removed.
  Json call = {{"index", 0}, {"id", "c1"}, {"function", {{"name", "ls"}}}};
  const Outcome structured =
      run({content("Sure. <|tool_call_begin|>x<|tool_call_end|>"), toolFragment(call)});
  ASSERT_EQ(structured.result.toolCalls.size(), 1u);
  EXPECT_EQ(structured.result.toolCalls[0].name, "ls");
  EXPECT_EQ(structured.result.fullContent, "Sure.");
}

// A block may open with one tag form and close with another (<thinking> ... </THINK>); a blank
// block adds nothing, and moved text joins the earlier reasoning with newline separators.
TEST(StreamingProcessor, InlineThinkingBlocksMoveToReasoning) {
  const Outcome o =
      run({reasoning("Earlier."),
           content("Answer <think> hidden one </think>middle<thinking>two</THINK> end "
                   "<think>   </think>")});
  EXPECT_EQ(o.result.fullContent, "Answer middle end");
  EXPECT_EQ(o.result.fullReasoning, "Earlier.\nhidden one\ntwo");
}

// "kimi-k2.5" or "kimi-k2-thinking" anywhere in the id, in any case, qualifies; "kimi-k2" alone or
// "kimi-k2x5" does not.
TEST(StreamingProcessor, ModelFamilyRules) {
  EXPECT_TRUE(modelOutputsContentAsReasoning("moonshotai/kimi-k2.5"));
  EXPECT_TRUE(modelOutputsContentAsReasoning("MoonshotAI/Kimi-K2-Thinking"));
  EXPECT_TRUE(modelOutputsContentAsReasoning("other/kimi-k2.5-preview"));
  EXPECT_FALSE(modelOutputsContentAsReasoning("moonshotai/kimi-k2"));
  EXPECT_FALSE(modelOutputsContentAsReasoning("moonshotai/kimi-k2x5"));

  struct Case {
    string text;
    bool contentLike;
  };
  // The structure checks apply only past 50 characters, hence the padding; a bold label needs a
  // capital letter to count.
  const string pad = "Some words to get the text past fifty characters. ";
  const std::vector<Case> cases = {
      {"| a | b |", false},  // too short
      {pad + "\n| a | b |", true},
      {pad + "\n## **Heading**", true},
      {pad + "\n**Result**: fine", true},
      {pad + "\n- **Point** one", true},
      {pad + "|---|", true},
      {pad + "\n**lower**: no capital", false},
      {pad + "plain prose only, nothing structured at all.", false},
  };
  for (const Case& c : cases) EXPECT_EQ(reasoningLooksLikeContent(c.text), c.contentLike) << c.text;

  // A fragment starts with "the user" in any case as a whole word (the possessive counts, the
  // plural does not) and must reach minLength.
  const string tail = " and more words so that the paragraph is long enough to count here.";
  struct FragmentCase {
    string text;
    std::size_t minLength;
    bool fragment;
  };
  const std::vector<FragmentCase> fragments = {
      {"The user wants a list" + tail, 60, true}, {"the USER's request is" + tail, 60, true},
      {"The user is asking" + tail, 80, true},    {"The user wants it", 60, false},  // too short
      {"The users want" + tail, 60, false},       {"I think the user wants" + tail, 60, false},
  };
  for (const FragmentCase& f : fragments) {
    EXPECT_EQ(isReasoningFragment(f.text, f.minLength), f.fragment) << f.text;
  }
}

// getResult reflects the chunks processed so far without finish being called.
TEST(StreamingProcessor, PartialStateIsReadableBeforeFinish) {
  StreamingProcessor p({});
  std::vector<StreamEvent> events;
  auto sink = [&](StreamEvent&& e) { events.push_back(std::move(e)); };
  EXPECT_TRUE(p.processChunk(content("partial "), sink));
  EXPECT_TRUE(p.processChunk(reasoning("why"), sink));
  const StreamResult r = p.getResult();
  EXPECT_EQ(r.fullContent, "partial ");
  EXPECT_EQ(r.fullReasoning, "why");
  EXPECT_FALSE(r.repetitionDetected);
}

}  // namespace
}  // namespace veltra::engine
