/*
 * Tests the streaming output buffers, username inference and the diagnostic counters. The buffer
 * tests check trimming to the last 200,000 characters, the cache-driven change flag and forwarded
 * progress. They also check keying and clearing by tool and session, and restarting the cleanup
 * timer. TearDown clears every buffer, because the buffers live in process-wide statics shared by
 * all tests.
 */
#include "tools/output_buffers.h"

#include <gtest/gtest.h>

#include "base/runtime.h"
#include "base/text.h"

namespace veltra::tools {
namespace {

class OutputBuffers : public ::testing::Test {
 protected:
  void TearDown() override { clearStreamingToolOutput(); }
};

TEST_F(OutputBuffers, LargeStreamsKeepTheirLast200000Characters) {
  std::vector<ToolProgress> progress;
  auto recv = makeStreamCallback(
      "exec", "call_1", [&](const ToolProgress& p) { progress.push_back(p); }, "s1");
  // 400,000 characters in 40 chunks; "é" is one character but two bytes.
  for (int i = 0; i < 40; ++i)
    recv(std::string(9999, static_cast<char>('a' + i % 26)) + "é", "stdout");
  EXPECT_TRUE(hasStreamingOutputChanged("exec", "s1"));
  auto out = getStreamingToolOutput("exec", "s1");
  EXPECT_EQ(base::utf16Length(out), 200000u);
  EXPECT_TRUE(base::endsWith(out, std::string(9999, static_cast<char>('a' + 39 % 26)) + "é"));
  // The read above set the cache, so the flag is clear and a repeat read returns the same text.
  EXPECT_FALSE(hasStreamingOutputChanged("exec", "s1"));
  EXPECT_EQ(getStreamingToolOutput("exec", "s1"), out);
  recv("tail", "stderr");
  EXPECT_TRUE(hasStreamingOutputChanged("exec", "s1"));
  EXPECT_TRUE(base::endsWith(getStreamingToolOutput("exec", "s1"), "étail"));
  // There are 41 progress events, one per chunk, with the 40 stdout chunks followed by the stderr
  // one.
  ASSERT_EQ(progress.size(), 41u);
  EXPECT_EQ(progress.back().toolName, "exec");
  EXPECT_EQ(progress.back().toolCallId, "call_1");
  EXPECT_EQ(progress.back().type, "stderr");
  EXPECT_EQ(progress.back().content, "tail");
}

TEST_F(OutputBuffers, KeyedByConversationAndToolAndClearedByEither) {
  makeStreamCallback("exec", "a", nullptr, "s1")("one", "stdout");
  makeStreamCallback("exec", "b", nullptr, "s2")("two", "stdout");
  makeStreamCallback("run_wsl", "c", nullptr, "s1")("three", "stdout");
  // An empty session is its own key, read below through the default argument.
  makeStreamCallback("exec", "d", nullptr, "")("four", "stdout");
  EXPECT_EQ(getStreamingToolOutput("exec", "s1"), "one");
  EXPECT_EQ(getStreamingToolOutput("exec", "s2"), "two");
  EXPECT_EQ(getStreamingToolOutput("exec"), "four");
  EXPECT_EQ(getStreamingToolOutput("missing", "s1"), "");
  EXPECT_FALSE(hasStreamingOutputChanged("missing", "s1"));

  clearStreamingToolOutput(std::nullopt, std::string("s1"));
  EXPECT_EQ(getStreamingToolOutput("exec", "s1"), "");
  EXPECT_EQ(getStreamingToolOutput("run_wsl", "s1"), "");
  EXPECT_EQ(getStreamingToolOutput("exec", "s2"), "two");
  clearStreamingToolOutput(std::string("exec"));
  EXPECT_EQ(getStreamingToolOutput("exec", "s2"), "");
  EXPECT_EQ(getStreamingToolOutput("exec"), "");
}

TEST_F(OutputBuffers, CleanupDropsTheBufferAfterItsDelayAndRestarts) {
  makeStreamCallback("exec", "a", nullptr, "s1")("data", "stdout");
  base::runOnCore<bool>([]() -> base::Task<bool> {
    // The restart at 100 ms moves expiry to about 300 ms, so the buffer survives the check at 250
    // ms and is gone by 400 ms.
    scheduleBufferCleanup("exec", "s1", 200);
    co_await base::sleep(100);
    scheduleBufferCleanup("exec", "s1", 200);  // restarts the timer
    co_await base::sleep(150);
    EXPECT_EQ(getStreamingToolOutput("exec", "s1"), "data");
    co_await base::sleep(150);
    EXPECT_EQ(getStreamingToolOutput("exec", "s1"), "");
    co_return true;
  }());
}

TEST(UsernameFromHome, Table) {
  struct Case {
    const char* path;
    std::optional<std::string> user;
  } cases[] = {
      {"C:\\Users\\Ana", "Ana"},    {"C:\\users\\Bo\\", "Bo"}, {"/home/carol", "carol"},
      {"/Users/dan/", "dan"},       {"", std::nullopt},        {"/", std::nullopt},
      {"D:\\Profiles\\eve", "eve"},
  };
  for (auto& c : cases) EXPECT_EQ(inferUsernameFromHomePath(c.path), c.user) << c.path;
}

TEST(DiagnosticCounters, CountAndClampNegatives) {
  resetDiagnosticCountersForTesting();
  recordFileReadMetric({100, true, false, true, false});
  // The -5 bytes are clamped to zero, so fileBytesRead stays at 100.
  recordFileReadMetric({-5, false, true, false, true});
  recordToolTruncationMetric({"exec", 50});
  // The negative token count still counts as a truncation but adds no tokens, giving (2, 50).
  recordToolTruncationMetric({"exec", -1});
  recordStreamingFlushMetric({10, 4});
  recordStreamingFlushMetric({3, 9});
  recordDirectorySearchMetric({5, 1000, true});
  auto& c = diagnosticCounters();
  EXPECT_EQ(c.fileReads, 2);
  EXPECT_EQ(c.fileBytesRead, 100);
  EXPECT_EQ(c.fileCacheHits, 1);
  EXPECT_EQ(c.fileCacheMisses, 1);
  EXPECT_EQ(c.truncationsByTool.at("exec").first, 2);
  EXPECT_EQ(c.truncationsByTool.at("exec").second, 50);
  EXPECT_EQ(c.flushContentMax, 10);
  EXPECT_EQ(c.flushReasoningMax, 9);
  EXPECT_EQ(c.hostDirectorySearches, 1);
  // Resetting again keeps the process-wide counters at zero for later tests.
  resetDiagnosticCountersForTesting();
}

}  // namespace
}  // namespace veltra::tools
