/*
 * Tests SseParser by feeding bodies in pieces and comparing the chunks, re-serialised with
 * jsonStringify, the final statuses and the captured log lines. runCut is the shared driver: it
 * splits a body at given byte positions, feeds each piece, then calls finish() with the same
 * collector. The cases cover every cut point of a realistic reply, an end marker in the middle of
 * a read, the end-of-stream rules, line filtering and trimming, the length cap on logged bad
 * payloads, a callback that stops, and a large event fed one byte at a time.
 */
#include "engine/sse.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/log.h"

namespace veltra::engine {
namespace {

// Collects diagnostic lines for the lifetime of a test.
class SseLogCapture {
 public:
  // Routes every diagnostic line into this object's vector until the destructor unhooks it.
  SseLogCapture() {
    base::setLogSinkForTesting(
        [this](base::LogLevel, const std::string& line) { lines.push_back(line); });
  }
  // Unhooked so that later logging does not write into a destroyed vector.
  ~SseLogCapture() { base::setLogSinkForTesting(nullptr); }
  std::vector<std::string> lines;
};

struct ParseRun {
  std::vector<std::string> chunks;  // JSON text of each chunk
  // Status returned by the last feed() only.
  SseStatus fed = SseStatus::Continue;
  SseStatus finished = SseStatus::Continue;
};

// Feeds `body` cut at the given byte positions, then finishes.
ParseRun runCut(std::string_view body, const std::vector<std::size_t>& cuts) {
  ParseRun run;
  SseParser parser("Test");
  auto collect = [&](base::Json& chunk) {
    run.chunks.push_back(base::jsonStringify(chunk));
    return true;
  };
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    // Cuts must be nondecreasing positions within the body; equal cuts or a cut at 0 feed an empty
    // piece.
    run.fed = parser.feed(body.substr(from, cut - from), collect);
    from = cut;
  }
  // The remainder is fed even when it is empty, so a cut at body.size() ends with an empty read.
  run.fed = parser.feed(body.substr(from), collect);
  run.finished = parser.finish(collect);
  return run;
}

ParseRun runWhole(std::string_view body) {
  return runCut(body, {});
}

// A reply as the service sends it: keep-alive comments, CRLF and LF lines, multi-byte text
// (accents, CJK, an emoji outside the BMP), a usage chunk, and the end marker.
const std::string kRealisticStream =
    ": OPENROUTER PROCESSING\n\n"
    "data: "
    "{\"id\":\"gen-1\",\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}]}\n\n"
    "data: {\"id\":\"gen-1\",\"choices\":[{\"delta\":{\"reasoning\":\"Pens\xC3\xA9"
    "e\"}}]}\r\n\r\n"
    ": OPENROUTER PROCESSING\n\n"
    "data: {\"id\":\"gen-1\",\"choices\":[{\"delta\":{\"content\":\"Caf\xC3\xA9 "
    "\xE6\x97\xA5\xE6\x9C\xAC "
    "\xF0\x9F\x98\x80\"}}]}\n\n"
    "event: ignored\n"
    "data:{\"skipped\":true}\n"
    "data: {\"id\":\"gen-1\",\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}],"
    "\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":5,\"total_tokens\":17,\"cost\":0.0001}}"
    "\n\n"
    "data: [DONE]\n\n";

// Comment lines, the "event:" line and "data:" without the space yield nothing, and the CRLF line
// yields the same chunk as an LF line.
const std::vector<std::string> kRealisticChunks = {
    R"({"id":"gen-1","choices":[{"delta":{"role":"assistant","content":""}}]})",
    "{\"id\":\"gen-1\",\"choices\":[{\"delta\":{\"reasoning\":\"Pens\xC3\xA9"
    "e\"}}]}",
    "{\"id\":\"gen-1\",\"choices\":[{\"delta\":{\"content\":\"Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC "
    "\xF0\x9F\x98\x80\"}}]}",
    R"({"id":"gen-1","choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":5,"total_tokens":17,"cost":0.0001}})",
};

TEST(SseParser, RealisticStreamGivesTheSameChunksWhereverItIsCut) {
  SseLogCapture log;
  const ParseRun whole = runWhole(kRealisticStream);
  EXPECT_EQ(whole.chunks, kRealisticChunks);
  EXPECT_EQ(whole.fed, SseStatus::Done);
  EXPECT_EQ(whole.finished, SseStatus::Done);

  // One cut at every byte position (also inside every multi-byte character and "\r\n").
  for (std::size_t cut = 0; cut <= kRealisticStream.size(); ++cut) {
    const ParseRun r = runCut(kRealisticStream, {cut});
    ASSERT_EQ(r.chunks, kRealisticChunks) << "cut at " << cut;
    ASSERT_EQ(r.finished, SseStatus::Done) << "cut at " << cut;
  }
  // Two cuts at every pair of positions a few bytes apart, and one byte per read.
  for (std::size_t a = 0; a + 3 <= kRealisticStream.size(); ++a) {
    // Pieces of one and two bytes, followed by the rest of the body.
    const ParseRun r = runCut(kRealisticStream, {a, a + 1, a + 3});
    ASSERT_EQ(r.chunks, kRealisticChunks) << "cuts at " << a;
  }
  std::vector<std::size_t> everyByte;
  for (std::size_t i = 1; i < kRealisticStream.size(); ++i) everyByte.push_back(i);
  EXPECT_EQ(runCut(kRealisticStream, everyByte).chunks, kRealisticChunks);
  // The streamed message is only evaluated on failure, when lines holds at least one element.
  EXPECT_TRUE(log.lines.empty()) << log.lines.front();
}

TEST(SseParser, DoneInTheMiddleOfAReadEndsTheStream) {
  SseLogCapture log;
  SseParser parser;
  std::vector<std::string> seen;
  auto collect = [&](base::Json& c) {
    seen.push_back(base::jsonStringify(c));
    return true;
  };
  // The marker stops this read: {"b":2} after it never reaches the callback.
  EXPECT_EQ(parser.feed("data: {\"a\":1}\n\ndata: [DONE]\n\ndata: {\"b\":2}\n\n", collect),
            SseStatus::Done);
  // Bytes after Done are ignored, so {"c":3} is not delivered.
  EXPECT_EQ(parser.feed("data: {\"c\":3}\n", collect), SseStatus::Done);
  EXPECT_EQ(parser.finish(collect), SseStatus::Done);
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"a":1})"}));
  EXPECT_TRUE(log.lines.empty());
}

TEST(SseParser, EndOfStreamRules) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> chunks;
    SseStatus status;
    std::vector<std::string> logs;
  };
  const std::string truncation =
      "[Test] Stream ended without [DONE] marker - potential truncation detected";
  // The truncation warning needs a non-empty leftover line without the marker, so the trailing
  // comment warns and the body ending after complete lines does not. A cut multi-byte character
  // becomes U+FFFD before the failed parse.
  const std::vector<Case> cases = {
      {"final line without newline is parsed",
       "data: {\"a\":1}\n\ndata: {\"b\":2}",
       {R"({"a":1})", R"({"b":2})"},
       SseStatus::Continue,
       {truncation}},
      {"final [DONE] without newline",
       "data: {\"a\":1}\n\ndata: [DONE]",
       {R"({"a":1})"},
       SseStatus::Done,
       {}},
      {"closed in the middle of a line",
       "data: {\"a\":1}\n\ndata: {\"b\":",
       {R"({"a":1})"},
       SseStatus::Continue,
       {"[Test] Failed to parse final buffer content: {\"b\":", truncation}},
      {"closed after complete lines without marker",
       "data: {\"a\":1}\n\n",
       {R"({"a":1})"},
       SseStatus::Continue,
       {}},
      {"closed inside a multi-byte character",
       "data: {\"a\":1}\n\ndata: \"\xE6\x97",
       {R"({"a":1})"},
       SseStatus::Continue,
       {"[Test] Failed to parse final buffer content: \"\xEF\xBF\xBD", truncation}},
      {"trailing comment only",
       "data: {\"a\":1}\n: keep-alive",
       {R"({"a":1})"},
       SseStatus::Continue,
       {truncation}},
      {"empty body", "", {}, SseStatus::Continue, {}},
  };
  for (const Case& c : cases) {
    // A fresh capture per case keeps the expected log lines separate.
    SseLogCapture log;
    const ParseRun r = runWhole(c.body);
    EXPECT_EQ(r.chunks, c.chunks) << c.name;
    EXPECT_EQ(r.finished, c.status) << c.name;
    EXPECT_EQ(log.lines, c.logs) << c.name;
  }
}

TEST(SseParser, LineHandling) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> chunks;
  };
  // Payloads such as "1" are plain JSON numbers, which count as chunks like any other JSON value.
  const std::vector<Case> cases = {
      {"comment lines", ": ping\n:\ndata: 1\n", {"1"}},
      {"other fields", "event: message\nid: 7\nretry: 10\ndata: 2\n", {"2"}},
      {"data without the space", "data:3\ndata: 4\n", {"4"}},
      {"surrounding white space is trimmed", "   data: {\"x\":5}  \r\n", {R"({"x":5})"}},
      {"non-breaking space trimmed like JavaScript",
       "\xC2\xA0"
       "data: 6\xC2\xA0\n",
       {"6"}},
      {"blank lines", "\n\n\r\n   \ndata: 7\n\n\n", {"7"}},
      {"any JSON value", "data: \"s\"\ndata: [1,2]\ndata: null\n", {"\"s\"", "[1,2]", "null"}},
      {"[DONE] with extra text is not the marker", "data: [DONE] x\ndata: 8\n", {"8"}},
      {"invalid UTF-8 becomes U+FFFD",
       "data: \"a\xFF"
       "b\"\n",
       {"\"a\xEF\xBF\xBD"
        "b\""}},
  };
  for (const Case& c : cases) {
    SseLogCapture log;
    EXPECT_EQ(runWhole(c.body).chunks, c.chunks) << c.name;
  }
}

TEST(SseParser, UnparsableChunkIsLoggedWithItsFirst200CharactersAndSkipped) {
  SseLogCapture log;
  // 251 characters, 120 of them two bytes long: the cut counts characters, not bytes.
  std::string bad = "{";
  for (int i = 0; i < 120; ++i) bad += "\xC3\xA9";  // é
  for (int i = 0; i < 130; ++i) bad += "x";
  const ParseRun r = runWhole("data: " + bad + "\ndata: {\"ok\":true}\n");
  EXPECT_EQ(r.chunks, (std::vector<std::string>{R"({"ok":true})"}));
  ASSERT_EQ(log.lines.size(), 1u);
  std::string expected = "[Test] Failed to parse chunk: {";
  for (int i = 0; i < 120; ++i) expected += "\xC3\xA9";
  // 1 brace + 120 é + 79 x gives the 200 characters of the cap, although the é part alone takes
  // 240 bytes.
  expected += std::string(79, 'x');
  EXPECT_EQ(log.lines[0], expected);
}

TEST(SseParser, CallbackCanStopReading) {
  SseParser parser;
  int calls = 0;
  // Returns true for the first chunk and false for the second, so the third is never delivered.
  auto stopAtSecond = [&](base::Json&) { return ++calls < 2; };
  EXPECT_EQ(parser.feed("data: 1\ndata: 2\ndata: 3\n", stopAtSecond), SseStatus::Stopped);
  // After Stopped the callback is not called again, so calls stays at 2.
  EXPECT_EQ(parser.feed("data: 4\n", stopAtSecond), SseStatus::Stopped);
  EXPECT_EQ(parser.finish(stopAtSecond), SseStatus::Stopped);
  EXPECT_EQ(calls, 2);
}

TEST(SseParser, HugeEventInOneByteReadsIsParsedOnce) {
  // A 1 MB content string delivered one byte at a time (the benchmark checks the cost).
  std::string payload = "{\"choices\":[{\"delta\":{\"content\":\"";
  // 1 << 20 is 1,048,576 characters, all inside a single line.
  payload += std::string(1 << 20, 'a');
  payload += "\"}}]}";
  const std::string body = "data: " + payload + "\n\ndata: [DONE]\n";
  SseParser parser;
  std::size_t chunks = 0;
  std::size_t contentSize = 0;
  auto collect = [&](base::Json& c) {
    ++chunks;
    contentSize = c["choices"][0]["delta"]["content"].get_ref<const std::string&>().size();
    return true;
  };
  SseStatus st = SseStatus::Continue;
  // Every read adds one byte; because scanned_ skips the searched prefix, the line is searched for
  // a newline once in total.
  for (char ch : body) st = parser.feed(std::string_view(&ch, 1), collect);
  EXPECT_EQ(st, SseStatus::Done);
  EXPECT_EQ(chunks, 1u);
  EXPECT_EQ(contentSize, 1u << 20);
}

}  // namespace
}  // namespace veltra::engine
