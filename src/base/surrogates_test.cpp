/*
 * Checks that parseJsonKeepingSurrogates and a SurrogateJoiner, run together as a stream reader
 * runs them, rebuild split pairs, replace unmatched halves with U+FFFD and still reject malformed
 * JSON.
 */
#include "base/surrogates.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace veltra::base {
namespace {

// Text of a chunk's "t" field, read as the stream reader does.
std::string field(const std::string& json) {
  auto v = parseJsonKeepingSurrogates(json);
  // A failed parse is recorded as a test failure and the field reads as empty, so the remaining
  // cases still run.
  EXPECT_TRUE(v.has_value()) << json;
  return v ? (*v)["t"].get<std::string>() : "";
}

TEST(Surrogates, HalvesSplitAcrossChunksAreRejoined) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string expected;
  } cases[] = {
      {"pair split across chunks",
       {R"({"t":"Hi \ud83d"})", R"({"t":"\udc69 there"})"},
       "Hi \xF0\x9F\x91\xA9 there"},
      {"whole pair in one chunk", {R"({"t":"\ud83d\udc69"})"}, "\xF0\x9F\x91\xA9"},
      {"a first half that never meets its partner",
       {R"({"t":"a\ud83d"})", R"({"t":"b"})"},
       "a\xEF\xBF\xBD"
       "b"},
      {"a second half alone", {R"({"t":"\udc69x"})"}, "\xEF\xBF\xBDx"},
      {"held at the end of the stream", {R"({"t":"end\ud83d"})"}, "end\xEF\xBF\xBD"},
      {"escaped backslash is not an escape",
       {R"({"t":"\\ud83d \ud83d"})", R"({"t":"\udc69"})"},
       "\\ud83d \xF0\x9F\x91\xA9"},
  };
  for (auto& c : cases) {
    SurrogateJoiner j;
    std::string out;
    for (auto& chunk : c.chunks) out += j.push(field(chunk));
    // Flushing after the last chunk turns a first half that is still held back into U+FFFD, as the
    // end-of-stream case expects.
    out += j.flush();
    EXPECT_EQ(out, c.expected) << c.name;
  }
  EXPECT_FALSE(parseJsonKeepingSurrogates("{not json").has_value());
}

}  // namespace
}  // namespace veltra::base
