/*
 * Tests the logger in two layers. entriesFor's pure rules, meaning what is worth logging and the
 * exact entries produced, are checked on in-memory conversations. logConversation runs end to end
 * in a workspace fixture, where a failed write must leave the logged count unchanged and a later
 * call must write only the messages not yet logged.
 */
#include "services/conversation_logger.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "base/time_format.h"
#include "tools/workspace_test_support.h"

namespace veltra::services {
namespace {

using base::Json;
using base::runOnCore;

engine::ChatMessage msg(std::string role, std::string content) {
  engine::ChatMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// Each tool name gets a call and a matching result. Only the last result carries the error, so a
// failure can follow successful calls.
engine::ChatMessage withTools(std::string content, std::vector<std::string> tools,
                              std::optional<std::string> error = std::nullopt) {
  auto m = msg("assistant", std::move(content));
  for (std::size_t i = 0; i < tools.size(); ++i) {
    engine::ToolCall c;
    c.name = tools[i];
    m.toolCalls.push_back(c);
    engine::ToolResult r;
    r.name = tools[i];
    if (i + 1 == tools.size()) r.error = error;  // the last call failed
    m.toolResults.push_back(r);
  }
  return m;
}

// The summary and metadata checks below expect this fixed id "conv1" and title "Build fix".
state::Conversation conversation(std::vector<engine::ChatMessage> messages) {
  state::Conversation c;
  c.id = "conv1";
  c.title = "Build fix";
  c.messages = std::move(messages);
  return c;
}

TEST(ConversationLoggerRules, WhatIsWorthLogging) {
  ConversationLogger logger;
  // 41 characters, one past the 40 that a substantial answer must exceed.
  std::string longAnswer(41, 'x');
  auto failed = msg("assistant", "");
  failed.toolResults.push_back(engine::ToolResult{});
  failed.toolResults.back().error = "x";
  // The first case misses the minimum of 3 new messages. The 40-character case is padded with
  // spaces that trimming removes, leaving it one short of substantial.
  struct Case {
    const char* what;
    std::vector<engine::ChatMessage> messages;
    bool logged;
  } cases[] = {
      {"two messages, even with tools", {msg("user", "go"), withTools("", {"exec"})}, false},
      {"three short plain messages",
       {msg("user", "hi"), msg("assistant", "hello"), msg("user", "ok")},
       false},
      {"a substantial answer",
       {msg("user", "hi"), msg("assistant", longAnswer), msg("user", "ok")},
       true},
      {"an answer of exactly 40 after trimming",
       {msg("user", "hi"), msg("assistant", "  " + std::string(40, 'y') + "  "), msg("user", "ok")},
       false},
      {"tool use", {msg("user", "hi"), withTools("", {"exec"}), msg("assistant", "done")}, true},
      {"a decision keyword, even from the user",
       {msg("user", "I PREFER tabs"), msg("assistant", "ok"), msg("user", "thanks")},
       true},
      {"a failed tool result", {msg("user", "hi"), failed, msg("assistant", "ok")}, true},
  };
  for (auto& c : cases)
    EXPECT_EQ(!logger.entriesFor(conversation(c.messages), 0).empty(), c.logged) << c.what;

  ConversationLoggerSettings all;
  all.logAllConversations = true;
  // A single plain message is logged, but something new is still needed: with 1 of 1 already
  // logged, nothing comes out.
  EXPECT_FALSE(ConversationLogger(all).entriesFor(conversation({msg("user", "hi")}), 0).empty());
  EXPECT_TRUE(ConversationLogger(all).entriesFor(conversation({msg("user", "hi")}), 1).empty());
}

TEST(ConversationLoggerRules, EntriesSummaryToolsErrorsAndDecisions) {
  ConversationLogger logger;
  std::string opening(200, 'q');
  auto c = conversation({msg("user", "earlier"), msg("assistant", "earlier answer"),
                         msg("user", opening),
                         withTools("Let me look. I decided to use ripgrep! It is fast.",
                                   {"exec", "read_file", "exec"}, "Permission denied"),
                         msg("assistant", "Note: nothing decided here. Really."),
                         msg("assistant", "We chose to ship? Yes.")});
  // Skipping the first 2 leaves 4 new messages. The 200-character message, not "earlier", is the
  // first user message among them and opens the summary.
  auto entries = logger.entriesFor(c, 2);
  // The five entries are the summary, the tools, one error for the last exec, and decisions from
  // the first and third new assistant messages. "Note: nothing decided here" holds a keyword but
  // no phrase, so it gives none.
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].type, "event");
  // 200 characters exactly: not cut, so no "...".
  EXPECT_EQ(entries[0].content, "**Conversation**: Build fix\n\n" + opening +
                                    "\n\n*Messages 3-6, New messages: 4, Tools used: 3*");
  EXPECT_EQ(entries[0].metadata, (Json{{"conversationId", "conv1"},
                                       {"startIndex", 3},
                                       {"endIndex", 6},
                                       {"messageCount", 4},
                                       {"toolCallCount", 3}}));
  // exec comes first, with its two calls counted, because tools are listed in order of first use.
  EXPECT_EQ(entries[1].content, "Tools used: exec (2x), read_file (1x)");
  EXPECT_EQ(entries[1].metadata, (Json{{"tools", {{"exec", 2}, {"read_file", 1}}}}));
  EXPECT_EQ(entries[2].type, "error");
  EXPECT_EQ(entries[2].content, "Tool \"exec\" failed: Permission denied");
  EXPECT_EQ(entries[2].metadata, (Json{{"toolName", "exec"}, {"error", "Permission denied"}}));
  EXPECT_EQ(entries[3].type, "decision");
  EXPECT_EQ(entries[3].content, "I decided to use ripgrep");
  EXPECT_EQ(entries[3].metadata, (Json{{"source", "conversation"}}));
  EXPECT_EQ(entries[4].content, "We chose to ship");

  // A longer opening is cut to 200 characters and marked; without a user message the title is used.
  c.messages[2].content = opening + "é";
  // Now 201 UTF-16 units long, so the snippet is the 200 q's plus "...".
  EXPECT_TRUE(base::contains(logger.entriesFor(c, 2)[0].content, "\n\n" + opening + "...\n\n"));
  // Tool use makes these three messages worth logging, and since there is no user message the
  // title becomes the snippet.
  auto noUser =
      conversation({withTools("", {"exec"}), msg("assistant", "a"), msg("assistant", "b")});
  EXPECT_TRUE(base::startsWith(logger.entriesFor(noUser, 0)[0].content,
                               "**Conversation**: Build fix\n\nBuild fix\n\n*Messages 1-3"));

  // Runs of "..." and "!!!" each split once. The match ignores case, but the returned text keeps
  // its case.
  EXPECT_EQ(extractDecisionSentence("First... Then we WILL USE make!!! ok"),
            "Then we WILL USE make");
  EXPECT_EQ(extractDecisionSentence("Important: none here"), "");
}

class ConversationLoggerTest : public tools::test_support::WorkspaceFixture {};

TEST_F(ConversationLoggerTest, LogsOnlyNewMessagesAndRetriesAfterAFailedWrite) {
  // A fixed clock makes the note's file name and its "08:00 AM" heading predictable.
  setNow(*base::parseIso("2026-12-16T08:00:00.000Z"));
  ConversationLogger logger;
  auto c = conversation({msg("user", "fix it"), withTools("", {"exec"}), msg("assistant", "done")});

  // The data folder cannot be made: nothing is remembered.
  writeFile(base_ / "data", "not a folder");
  // The flush fails, so the same three messages are tried again below.
  EXPECT_FALSE(runOnCore(logger.logConversation(c)));
  EXPECT_EQ(logger.loggedCount("conv1"), 0u);

  std::filesystem::remove(base_ / "data");
  // With the file gone, all 3 messages are logged and summarized as "Messages 1-3".
  EXPECT_TRUE(runOnCore(logger.logConversation(c)));
  EXPECT_EQ(logger.loggedCount("conv1"), 3u);
  auto note = readFile(appData() / "memory" / "2026-12-16.md").value_or("");
  EXPECT_TRUE(base::startsWith(note,
                               "# Daily Log - 2026-12-16\n\n## 08:00 AM 📌 Event\n\n"
                               "**Conversation**: Build fix\n\nfix it\n\n"
                               "*Messages 1-3, New messages: 3, Tools used: 1*\n\n"
                               "*Metadata: {\"conversationId\":\"conv1\""))
      << note;

  // Nothing new: nothing written. Three more with tools: only those.
  EXPECT_FALSE(runOnCore(logger.logConversation(c)));
  // The three added messages include a tool call, so they are worth logging on their own. Their
  // summary covers only 4-6 and opens with "and the tests".
  c.messages.push_back(msg("user", "and the tests"));
  c.messages.push_back(withTools("", {"read_file"}));
  c.messages.push_back(msg("assistant", "ok"));
  EXPECT_TRUE(runOnCore(logger.logConversation(c)));
  note = readFile(appData() / "memory" / "2026-12-16.md").value_or("");
  EXPECT_TRUE(
      base::contains(note, "and the tests\n\n*Messages 4-6, New messages: 3, Tools used: 1*"));
  // The count now matches all 6 messages, so a further call without additions writes nothing.
  EXPECT_EQ(logger.loggedCount("conv1"), 6u);
}

}  // namespace
}  // namespace veltra::services
