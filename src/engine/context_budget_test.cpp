/*
 * Google Test cases for the context budget code: request token counting, the smart context
 * manager's terms, scores, pruning and summaries, tool output masking, turn splitting and
 * truncation, the staged compressContext, and prepareMessages. Conversations are built from filler
 * text and WireToolCall helpers. Every pruned or compressed result is checked with
 * expectValidRequest, so that a call and its answers are never separated. Coroutine entry points
 * are driven to completion through base::runOnCore. The fixture calls o200kTokenizer() before each
 * test, and expected values are derived from countTokens rather than written as fixed numbers.
 */
#include "engine/context_budget.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <stdexcept>

#include "engine/tokenizer.h"

namespace veltra::engine {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// A text of about n tokens.
std::string filler(int n, const std::string& word = "lorem") {
  std::string s;
  // Words are joined by single spaces, e.g. filler(3, "x") is "x x x".
  for (int i = 0; i < n; ++i) s += (i ? " " : "") + word;
  return s;
}

WireToolCall call(std::string id, std::string name, std::string args = "{}") {
  // The kind is always "function", and the arguments default to an empty JSON object.
  return WireToolCall{std::move(id), "function", std::move(name), std::move(args)};
}

// A request the provider accepts: every tool message answers a call of an earlier assistant
// message of the request, and every call of an assistant message is answered after it.
void expectValidRequest(const std::vector<AgentMessage>& ms) {
  // Ids are collected as assistant messages are passed, so an answer that stands before its call
  // fails the check. The answer search covers every later message, not only the next ones. An
  // ASSERT failure returns from this helper only.
  std::set<std::string> issued;
  for (std::size_t i = 0; i < ms.size(); ++i) {
    const AgentMessage& m = ms[i];
    if (m.role == "assistant") {
      for (const WireToolCall& c : m.toolCalls) {
        issued.insert(c.id);
        bool answered = false;
        for (std::size_t j = i + 1; j < ms.size(); ++j) {
          answered |= ms[j].role == "tool" && ms[j].toolCallId == c.id;
        }
        EXPECT_TRUE(answered) << "call " << c.id << " has no answer";
      }
    }
    if (m.role == "tool") {
      ASSERT_TRUE(m.toolCallId.has_value());
      EXPECT_TRUE(issued.count(*m.toolCallId))
          << "tool message " << *m.toolCallId << " answers no call";
    }
  }
}

std::vector<std::string> texts(const std::vector<AgentMessage>& ms) {
  std::vector<std::string> out;
  for (const AgentMessage& m : ms) out.push_back(messageText(m));
  return out;
}

class ContextBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override { o200kTokenizer(); }
};

TEST_F(ContextBudgetTest, CountMessageTokensAddsTheFixedOverheads) {
  const std::vector<AgentMessage> ms = {
      AgentMessage::system("You are helpful."),
      AgentMessage::assistant(std::nullopt, {call("c1", "read_file", R"({"path":"a.txt"})")}),
      AgentMessage::tool("c1", "file contents"),
      AgentMessage::user(""),
  };
  // Expected total: 3 for the request, 4 per message plus its text. The assistant adds 3 more plus
  // the tokens of the call's name and arguments, the tool message adds 2, and the empty user
  // message costs only its 4.
  const std::int64_t expected =
      3 + (4 + countTokens("You are helpful.")) +
      (4 + 3 + countTokens("read_file") + countTokens(R"({"path":"a.txt"})")) +
      (4 + countTokens("file contents") + 2) + 4;
  EXPECT_EQ(countMessageTokens(ms), expected);
  // An empty list still costs the 3 of the request.
  EXPECT_EQ(countMessageTokens({}), 3);
}

// ---------------------------------------------------------------------------------------------
// Smart context manager.

TEST_F(ContextBudgetTest, ExtractTermsFindsPathsUrlsQuotesToolNamesAndLongWords) {
  // "then" and "read" are too short (four characters), while "there", "about" and "other" are stop
  // words. "notes" and "users" come from the word pass splitting the path at the backslash and the
  // dot.
  const auto terms = SmartContextManager::extractTerms(
      "Read C:\\Users\\Bob\\notes.txt and ./src/main.cpp, then visit https://example.com/x?y=1 "
      "\"Quoted Text\" using read_file quickly; the other words: there, about");
  for (const char* t :
       {"c:\\users\\bob\\notes.txt", "./src/main.cpp", "https://example.com/x?y=1", "quoted text",
        "read_file", "quickly", "visit", "using", "notes", "users"}) {
    EXPECT_THAT(terms, Contains(std::string(t)));
  }
  for (const char* t : {"then", "read", "there", "about", "other"}) {
    EXPECT_THAT(terms, ::testing::Not(Contains(std::string(t))));
  }
  // No quotes, no dot and no word over four characters, so nothing qualifies.
  EXPECT_TRUE(SmartContextManager::extractTerms("hi, ok").empty());
  // A long run without separators is no path and is scanned once.
  EXPECT_THAT(SmartContextManager::extractTerms(std::string(100000, 'a') + ".b"),
              ::testing::SizeIs(1));
}

TEST_F(ContextBudgetTest, ScoresFollowRelevanceRecencyAndImportance) {
  SmartContextManager m;
  const std::vector<AgentMessage> ms = {
      AgentMessage::user("Please open the quarterly report spreadsheet?"),
      AgentMessage::assistant("Opening it", {call("c1", "read_file")}),
      AgentMessage::tool("c1", "ok"),
      AgentMessage::assistant("The command failed with an error"),
      AgentMessage::user("hi"),
  };
  // The query's terms are {quarterly, spreadsheet}.
  const auto scored = m.scoreMessages(ms, "quarterly spreadsheet");
  ASSERT_EQ(scored.size(), 5u);
  EXPECT_DOUBLE_EQ(scored[4].recencyScore, 1.0);
  // With n = 5 the first message's exponent is -3 * 4 / 4 = -3.
  EXPECT_NEAR(scored[0].recencyScore, 0.1 + 0.9 * std::exp(-3.0), 1e-12);
  EXPECT_DOUBLE_EQ(scored[2].relevanceScore, 0.5);  // "ok" has no terms
  EXPECT_DOUBLE_EQ(scored[4].relevanceScore, 0.5);
  // Content terms {quarterly, report, spreadsheet} ("please" is a stop word): two exact matches
  // (1 + 0.5 each) over max(3 content terms, 2 query terms).
  EXPECT_DOUBLE_EQ(scored[0].relevanceScore, 1.0);
  // Terms {numbers, quarterly}: one exact match scores 1.5 over max(2, 2) terms.
  EXPECT_DOUBLE_EQ(
      m.scoreMessages({AgentMessage::user("quarterly numbers")}, "quarterly spreadsheet")[0]
          .relevanceScore,
      0.75);
  // user: 0.5 + please 0.1 + "?" 0.1
  EXPECT_NEAR(scored[0].importanceScore, 0.7, 1e-12);
  // assistant with tool calls: 0.5 + 0.2
  EXPECT_NEAR(scored[1].importanceScore, 0.7, 1e-12);
  // tool answer of a key tool: 0.5 + 0.15
  EXPECT_NEAR(scored[2].importanceScore, 0.65, 1e-12);
  // error 0.1 + failed 0.1 + command 0.05 + failure mention 0.2
  EXPECT_NEAR(scored[3].importanceScore, 0.95, 1e-12);
  // A default-constructed manager weighs relevance, recency and importance at 0.5, 0.3 and 0.2.
  for (const ScoredMessage& s : scored) {
    EXPECT_NEAR(s.combinedScore,
                0.5 * s.relevanceScore + 0.3 * s.recencyScore + 0.2 * s.importanceScore, 1e-12);
    EXPECT_EQ(s.tokens, countTokens(messageText(*s.message)));
  }
  const ContextSummary sum = m.getContextSummary(ms, "quarterly spreadsheet");
  EXPECT_EQ(sum.totalMessages, 5u);
  // Five messages give five summary entries; the cap of five is met exactly.
  ASSERT_EQ(sum.topRelevant.size(), 5u);
  EXPECT_EQ(sum.topRelevant[0].index, 0u);
  EXPECT_EQ(sum.topRelevant[0].preview, "Please open the quarterly report spreadsheet?...");
  EXPECT_DOUBLE_EQ(sum.topRelevant[0].score, std::round(scored[0].combinedScore * 100) / 100);
}

TEST_F(ContextBudgetTest, PrioritizeKeepsToolCallGroupsWhole) {
  // Same weights, the system message and the last two messages preserved, and at least two
  // messages kept, within a 128000-token maximum with 4096 reserved.
  SmartContextManager m({0.5, 0.3, 0.2, true, 2, 2, 128000, 4096});
  // The tool answer is the most relevant message, but the assistant message holding its call is
  // too large for the budget: taking the answer alone would make an invalid request.
  const std::vector<AgentMessage> ms = {
      AgentMessage::system("sys"),
      AgentMessage::user("where is the database configuration"),
      AgentMessage::assistant(filler(3000),
                              {call("c1", "read_file", R"({"path":"/etc/app/database.yaml"})")}),
      AgentMessage::tool("c1", "database configuration: host=db.internal port=5432"),
      AgentMessage::user(filler(50, "other")),
      AgentMessage::assistant(filler(50, "reply")),
      AgentMessage::user("show the database configuration host"),
      AgentMessage::assistant("Sure."),
  };
  // The last two messages and the system message are preserved. The answer's unit cost includes
  // the 3000-token assistant message, which exceeds the room left, so the whole group is dropped.
  const auto out = m.prioritize(ms, "show the database configuration host", 1000);
  expectValidRequest(out);
  EXPECT_THAT(texts(out), ::testing::Not(Contains(HasSubstr("host=db.internal"))));
  EXPECT_LE(countMessageTokens(out), 1000);

  // With room for the whole group, both are taken.
  const auto roomy =
      m.prioritize(ms, "show the database configuration host", countMessageTokens(ms) - 1);
  expectValidRequest(roomy);
  EXPECT_THAT(texts(roomy), Contains(HasSubstr("host=db.internal")));
}

TEST_F(ContextBudgetTest, PrioritizeBringsTheCallOfAKeptAnswerAndFillsToTheMinimumInOrder) {
  // The last two messages hold a tool answer whose call stands before them.
  SmartContextManager m({0.5, 0.3, 0.2, true, 2, 6, 128000, 4096});
  const std::vector<AgentMessage> ms = {
      AgentMessage::system("sys"),
      AgentMessage::user(filler(400, "alpha")),
      AgentMessage::assistant(filler(400, "beta")),
      AgentMessage::user("list the files " + filler(80, "gamma")),
      AgentMessage::assistant(std::nullopt, {call("a", "list_directory"), call("b", "read_file")}),
      AgentMessage::tool("a", filler(100, "entry")),
      AgentMessage::user("[HINT] keep going"),
      AgentMessage::tool("b", "contents"),
  };
  // Preserving the last two messages pulls in answer "b"'s group: the assistant message and answer
  // "a". That gives five messages with the system message. None of the large remaining messages
  // fits the room, so the 400-token "alpha" message is added by the minimum fill, ignoring the
  // budget.
  const auto out = m.prioritize(ms, "list the files", 150);
  expectValidRequest(out);
  // system, the group (assistant, two answers) with the notice between them, then filled in input
  // order up to six messages.
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[0].role, "system");
  EXPECT_EQ(messageText(out[1]), filler(400, "alpha"));
  EXPECT_EQ(out[2].toolCalls.size(), 2u);
  EXPECT_EQ(out[5].toolCallId, "b");
  // Everything fits a large budget: unchanged.
  EXPECT_EQ(m.prioritize(ms, "x", 100000).size(), ms.size());
}

// ---------------------------------------------------------------------------------------------
// Masking, turns, truncation.

TEST_F(ContextBudgetTest, MaskingSearchResultsKeepsSmallAnswerAndCountsOmittedResults) {
  std::string results;
  for (int i = 0; i < 30; ++i) {
    results +=
        "<result index=\"" + std::to_string(i) + "\">" + filler(60, "snippet") + "</result>\n";
  }
  const std::string small =
      "<search_results query=\"rust async\">\n<answer>Short answer.</answer>\n" + results +
      "</search_results>";
  // Thirty results of about 60 tokens each far exceed 500, so the masking path runs.
  const std::string masked = maskToolOutput(small, 500);
  EXPECT_EQ(
      masked.rfind(
          "<search_results query=\"rust async\">\n\n<answer>Short answer.</answer>\n\n<result", 0),
      0u);
  // Counts the results that survived, to check the omission notice against 30 minus this count.
  std::size_t shown = 0;
  for (std::size_t at = masked.find("<result index="); at != std::string::npos;
       at = masked.find("<result index=", at + 1)) {
    ++shown;
  }
  EXPECT_GT(shown, 0u);
  EXPECT_LT(shown, 30u);
  EXPECT_THAT(masked, HasSubstr("more results omitted -->\n\n</search_results>"));
  EXPECT_THAT(masked,
              HasSubstr("<!-- " + std::to_string(30 - shown) + " more results omitted -->"));

  const std::string bigAnswer = "<search_results>\n<answer>" + filler(300, "answer") +
                                "</answer>\n" + results + "</search_results>";
  const std::string noAnswer = maskToolOutput(bigAnswer, 500);
  EXPECT_EQ(noAnswer.find("<answer>"), std::string::npos);
  // Without a query attribute no opening tag is written, and the oversized answer is dropped, so
  // the output starts with the first result.
  EXPECT_EQ(noAnswer.rfind("<result", 0), 0u);  // no query attribute: no opening tag
  // Output already within the limit comes back unchanged.
  EXPECT_EQ(maskToolOutput("<search_results>tiny</search_results>", 500),
            "<search_results>tiny</search_results>");
}

TEST_F(ContextBudgetTest, MaskingPagesAndOtherOutputs) {
  std::string paragraphs;
  for (int i = 0; i < 20; ++i)
    paragraphs += (i ? "\n\n" : "") + filler(80, "para" + std::to_string(i));
  const std::string page = "<page>\n<source>https://example.com/doc</source>\n<content>\n" +
                           paragraphs + "\n</content>\n</page>";
  const std::string masked = maskToolOutput(page, 500);
  // The source and the first paragraph survive, separated by a blank line.
  EXPECT_EQ(masked.rfind(
                "<source>https://example.com/doc</source>\n\n<content>\n" + filler(80, "para0"), 0),
            0u);
  EXPECT_THAT(masked, HasSubstr("\n\n[... content truncated ...]\n</content>"));
  EXPECT_LT(countTokens(masked), 500);

  std::string lines;
  for (int i = 0; i < 200; ++i) lines += "line " + std::to_string(i) + " " + filler(5, "x") + "\n";
  lines += "last";
  const std::string generic = maskToolOutput(lines, 200);
  const std::string first =
      "line 0 x x x x x\nline 1 x x x x x\nline 2 x x x x x\nline 3 x x x x x\nline 4 x x x x x";
  const std::string tail = "\n\n[...]\n\nline 198 x x x x x\nline 199 x x x x x\nlast";
  // Head and tail lines are kept. The marker reports the tokens of everything else, computed as
  // the input's tokens minus those of the kept head and tail.
  EXPECT_EQ(generic, first + "\n\n[... " +
                         std::to_string(countTokens(lines) - countTokens(first + tail)) +
                         " tokens masked ...]\n" + tail);
  EXPECT_EQ(maskToolOutput("short", 200), "short");

  // One long line: the head is cut so that the masked output stays within the limit.
  const std::string oneLine = filler(3000, "value");
  const std::string cut = maskToolOutput(oneLine, 500);
  EXPECT_LE(countTokens(cut), 500);
  EXPECT_EQ(cut.rfind(filler(100, "value"), 0), 0u);
  // The regex requires a positive masked count and the marker as the very end of the output.
  EXPECT_THAT(cut,
              ::testing::MatchesRegex(".*\\[\\.\\.\\. [1-9][0-9]* tokens masked \\.\\.\\.\\]\n$"));
}

TEST_F(ContextBudgetTest, MaskingKeepsTheMostRecentToolOutputs) {
  std::vector<AgentMessage> ms = {AgentMessage::user("go")};
  for (int i = 0; i < 5; ++i) {
    const std::string id = "c" + std::to_string(i);
    ms.push_back(AgentMessage::assistant(std::nullopt, {call(id, "run_command")}));
    ms.push_back(AgentMessage::tool(id, filler(2000, "out" + std::to_string(i))));
  }
  // Five 2000-token outputs with the three most recent kept: the two oldest are masked to under
  // 500 tokens and record their original size.
  const auto masked = maskToolOutputs(ms, 3, 500);
  for (int i = 0; i < 5; ++i) {
    // Message 0 is the user message and each step adds an assistant call and its answer, so answer
    // i sits at 2 + 2i.
    const AgentMessage& t = masked[2 + 2 * i];
    EXPECT_EQ(t.compressed, i < 2) << i;
    if (i < 2) {
      EXPECT_EQ(t.originalTokens, countTokens(messageText(ms[2 + 2 * i])));
      EXPECT_LT(countTokens(messageText(t)), 500);
    } else {
      EXPECT_EQ(messageText(t), messageText(ms[2 + 2 * i]));
    }
  }
}

TEST_F(ContextBudgetTest, TurnsDoNotSplitAToolCallGroup) {
  const std::vector<AgentMessage> ms = {
      AgentMessage::assistant("before any user"),
      AgentMessage::user("do two things"),
      AgentMessage::assistant(std::nullopt, {call("a", "read_file"), call("b", "read_file")}),
      AgentMessage::tool("a", "A"),
      AgentMessage::user("[HINT] a notice between the answers"),
      AgentMessage::tool("b", "B"),
      AgentMessage::assistant("done"),
      AgentMessage::user("next"),
      AgentMessage::assistant("ok"),
  };
  const auto turns = splitTurns(ms);
  // Ranges are half-open. The leading assistant message is a turn of its own, and the notice
  // standing between answers "a" and "b" starts no turn, so [1, 7) holds the whole group.
  const std::vector<std::pair<std::size_t, std::size_t>> expected = {{0, 1}, {1, 7}, {7, 9}};
  EXPECT_EQ(turns, expected);

  // Keeping the last turn of a run whose last step was interrupted by a notice keeps the call
  // with both its answers (a turn starting at the notice would orphan answer "b").
  std::vector<AgentMessage> run = {AgentMessage::system("sys"),
                                   AgentMessage::user(filler(500, "old")),
                                   AgentMessage::assistant(filler(500, "older"))};
  // Appends the user request, the call, answer "a", the notice and answer "b".
  run.insert(run.end(), ms.begin() + 1, ms.begin() + 6);
  const auto kept = truncateByTurns(run, 300, 1);
  expectValidRequest(kept);
  EXPECT_EQ(kept.back().toolCallId, "b");
  // The last four messages are the call, answer "a", the notice and answer "b".
  EXPECT_EQ(kept[kept.size() - 4].toolCalls.size(), 2u);
}

TEST_F(ContextBudgetTest, TruncationKeepsTheStartAndTheRecentTurns) {
  std::vector<AgentMessage> ms = {AgentMessage::system("system prompt")};
  for (int i = 0; i < 10; ++i) {
    ms.push_back(AgentMessage::user("question " + std::to_string(i) + " " + filler(200)));
    ms.push_back(AgentMessage::assistant("answer " + std::to_string(i) + " " + filler(200)));
  }
  const auto out = truncateByTurns(ms, 2000, 2);
  expectValidRequest(out);
  EXPECT_LE(countMessageTokens(out), 2000);
  ASSERT_GE(out.size(), 7u);
  EXPECT_EQ(messageText(out[0]), "system prompt");
  EXPECT_THAT(messageText(out[1]), HasSubstr("question 0 "));
  // Turns 0..k kept, then one notice, then the last two turns.
  const std::size_t notice = out.size() - 5;
  const std::size_t taken = notice - 1;
  EXPECT_EQ(out[notice].role, "system");
  EXPECT_EQ(messageText(out[notice]),
            "[" + std::to_string(16 - taken) + " intermediate messages truncated]");
  EXPECT_THAT(messageText(out[notice + 1]), HasSubstr("question 8 "));
  EXPECT_THAT(messageText(out.back()), HasSubstr("answer 9 "));

  // The recent turns alone are too large: the system prompt, a notice and the recent turns.
  const auto tight = truncateByTurns(ms, 500, 2);
  ASSERT_EQ(tight.size(), 6u);
  EXPECT_EQ(messageText(tight[1]), "[Previous 16 messages truncated to fit context limit]");
  EXPECT_THAT(messageText(tight[2]), HasSubstr("question 8 "));
  // No recent turn kept: the last user message alone.
  const auto none = truncateByTurns(ms, 40, 0);
  ASSERT_EQ(none.size(), 3u);
  EXPECT_EQ(messageText(none[1]), "[Previous 19 messages truncated to fit context limit]");
  EXPECT_THAT(messageText(none[2]), HasSubstr("question 9 "));
  EXPECT_EQ(truncateByTurns(ms, 100000, 2).size(), ms.size());
}

// ---------------------------------------------------------------------------------------------
// compressContext.

std::vector<AgentMessage> toolHeavyConversation() {
  // System prompt plus six turns of four messages: a user task, a run_command call, a 1500-token
  // output and a closing assistant message, 25 messages in all.
  std::vector<AgentMessage> ms = {AgentMessage::system("system prompt")};
  for (int t = 0; t < 6; ++t) {
    ms.push_back(AgentMessage::user("task " + std::to_string(t)));
    const std::string id = "call" + std::to_string(t);
    ms.push_back(
        AgentMessage::assistant(std::nullopt, {call(id, "run_command", R"({"command":"ls"})")}));
    ms.push_back(AgentMessage::tool(id, filler(1500, "output" + std::to_string(t))));
    ms.push_back(AgentMessage::assistant("finished task " + std::to_string(t)));
  }
  return ms;
}

CompressionResult compress(const std::vector<AgentMessage>& ms, std::int64_t maxTokens,
                           Summarizer s = {}, int keep = 3) {
  CompressOptions o;
  o.maxContextTokens = maxTokens;
  // The usable budget is maxTokens - 1000, and the three most recent messages are preserved.
  o.reserveTokens = 1000;
  o.preserveRecentMessages = keep;
  o.summarizer = std::move(s);
  return base::runOnCore<CompressionResult>(compressContext(ms, std::move(o)));
}

TEST_F(ContextBudgetTest, CompressionStagesFromNoneToTruncation) {
  const auto ms = toolHeavyConversation();
  const std::int64_t total = countMessageTokens(ms);
  // Mirrors the two masking passes: keep three outputs at 500 tokens, then two at 200 on top of
  // that.
  const std::int64_t firstPass = countMessageTokens(maskToolOutputs(ms, 3, 500));
  const std::int64_t secondPass =
      countMessageTokens(maskToolOutputs(maskToolOutputs(ms, 3, 500), 2, 200));
  ASSERT_LT(secondPass, firstPass);
  ASSERT_LT(firstPass, total);
  struct Case {
    std::int64_t maxTokens;  // the budget is 1000 less
    const char* strategy;
  };
  // The budget is the maximum minus 1000. Each pass is expected to be chosen exactly when its
  // result fits, and one token less than the second pass forces truncation.
  for (const Case& c : {Case{total + 1000, "none"}, Case{firstPass + 1000, "masking"},
                        Case{secondPass + 1000, "masking"}, Case{secondPass + 999, "truncation"},
                        Case{2500, "truncation"}}) {
    const CompressionResult r = compress(ms, c.maxTokens);
    EXPECT_EQ(r.strategy, c.strategy) << c.maxTokens;
    EXPECT_EQ(r.originalTokens, total);
    EXPECT_EQ(r.compressedTokens, countMessageTokens(r.messages));
    EXPECT_DOUBLE_EQ(r.compressionRatio,
                     static_cast<double>(total) / static_cast<double>(r.compressedTokens));
    expectValidRequest(r.messages);
    // At 2500 the budget of 1500 is not asserted as a bound, since the recent messages alone
    // exceed it.
    if (c.maxTokens != 2500) {
      EXPECT_LE(r.compressedTokens, c.maxTokens - 1000);
    }
  }
  // The second masking pass leaves only the last two outputs whole.
  const CompressionResult second = compress(ms, secondPass + 1000);
  int whole = 0;
  for (const AgentMessage& m : second.messages) whole += m.role == "tool" && !m.compressed;
  EXPECT_EQ(whole, 2);
}

TEST_F(ContextBudgetTest, CompressionSummarisesOldTurnsOrFallsBackToTruncation) {
  const auto ms = toolHeavyConversation();
  std::size_t summarised = 0;
  // The summariser records how many messages it received and returns a fixed summary.
  const CompressionResult r =
      compress(ms, 2500, [&](std::vector<AgentMessage> older) -> base::Task<std::string> {
        summarised = older.size();
        co_return "the user ran six tasks";
      });
  EXPECT_EQ(r.strategy, "summarization");
  // The older half of the six turns (three turns of four messages) is summarised, leaving the
  // system prompt, the summary and the last twelve messages.
  EXPECT_EQ(summarised, 12u);  // three of six turns, four messages each
  ASSERT_EQ(r.messages.size(), 2u + 12u);
  EXPECT_EQ(messageText(r.messages[0]), "system prompt");
  EXPECT_EQ(r.messages[1].role, "system");
  EXPECT_EQ(messageText(r.messages[1]), "[Conversation Summary]\nthe user ran six tasks");
  EXPECT_TRUE(r.messages[1].compressed);
  // The summary records the request size of the twelve messages it replaced, counted as a request
  // of their own.
  EXPECT_EQ(r.messages[1].originalTokens,
            countMessageTokens(std::vector<AgentMessage>(ms.begin() + 1, ms.begin() + 13)));
  EXPECT_EQ(messageText(r.messages[2]), "task 3");
  expectValidRequest(r.messages);

  const CompressionResult failed =
      compress(ms, 2500, [](std::vector<AgentMessage>) -> base::Task<std::string> {
        throw std::runtime_error("model unavailable");
        co_return "";
      });
  EXPECT_EQ(failed.strategy, "truncation");
  EXPECT_EQ(failed.messages.size(), compress(ms, 2500).messages.size());
}

// ---------------------------------------------------------------------------------------------
// prepareMessages.

std::vector<AgentMessage> plainHistory(int turns, int tokensPerMessage) {
  std::vector<AgentMessage> h;
  for (int i = 0; i < turns; ++i) {
    h.push_back(AgentMessage::user("question " + std::to_string(i) + " " +
                                   filler(tokensPerMessage, "topic")));
    h.push_back(AgentMessage::assistant("answer " + std::to_string(i) + " " +
                                        filler(tokensPerMessage, "reply")));
  }
  return h;
}

PreparedMessages prepare(const std::vector<AgentMessage>& h, PrepareOptions o) {
  return base::runOnCore<PreparedMessages>(prepareMessages("You are Veltra.", h, o));
}

TEST_F(ContextBudgetTest, PreparationPrunesByTierOnlyWhenItSaves) {
  const auto h = plainHistory(20, 300);
  std::vector<AgentMessage> full = {AgentMessage::system("You are Veltra.")};
  full.insert(full.end(), h.begin(), h.end());
  const std::int64_t tokens = countMessageTokens(full);

  PrepareOptions o;
  // Dividing by 0.52 sets the limit so that the full request uses about 52% of it: no tier applies
  // and nothing is pruned.
  o.contextLimit = static_cast<std::int64_t>(static_cast<double>(tokens) / 0.52);
  PreparedMessages at52 = prepare(h, o);
  EXPECT_EQ(at52.measuredTokens, tokens);
  EXPECT_EQ(at52.tier, "");
  EXPECT_EQ(at52.messages.size(), full.size());

  // At about 65% usage the "medium" tier applies.
  o.contextLimit = static_cast<std::int64_t>(static_cast<double>(tokens) / 0.65);
  PreparedMessages at65 = prepare(h, o);
  EXPECT_EQ(at65.tier, "medium");
  const std::int64_t pruned = countMessageTokens(at65.messages);
  // The budget bounds the content; the request adds 4 per message and 3.
  EXPECT_LE(pruned, static_cast<std::int64_t>(0.75 * 0.8 * static_cast<double>(o.contextLimit)) +
                        4 * static_cast<std::int64_t>(at65.messages.size()) + 3);
  // Pruning must save more than 5% of the original tokens.
  EXPECT_LT(static_cast<double>(pruned), 0.95 * static_cast<double>(tokens));
  EXPECT_EQ(messageText(at65.messages.front()), "You are Veltra.");
  EXPECT_EQ(messageText(at65.messages.back()), messageText(h.back()));
  // prepareMessages reconfigures the shared manager, which keeps the last-three setting for later
  // callers.
  EXPECT_EQ(getSmartContextManager().config().alwaysPreserveLastN, 3);

  // About 90% usage selects the "critical" tier.
  o.contextLimit = static_cast<std::int64_t>(static_cast<double>(tokens) / 0.9);
  EXPECT_EQ(prepare(h, o).tier, "critical");
}

TEST_F(ContextBudgetTest, PreparationCompressesWhenPruningIsOffAndSendsAllWhenBothAre) {
  const auto h = plainHistory(20, 300);
  PrepareOptions o;
  // With pruning off, a 6000-token limit and 1000 reserved, compression must bring the request to
  // 5000 tokens or fewer, reporting its strategy through the callback.
  o.contextLimit = 6000;
  o.enableSmartContext = false;
  o.reserveTokensForCompletion = 1000;
  std::optional<CompressionReport> report;
  o.onCompressionApplied = [&](const CompressionReport& r) { report = r; };
  const PreparedMessages compressed = prepare(h, o);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->strategy, "truncation");
  EXPECT_EQ(report->originalTokens, compressed.measuredTokens);
  EXPECT_EQ(report->compressedTokens, countMessageTokens(compressed.messages));
  EXPECT_LE(report->compressedTokens, 5000);

  // With both features off, the system prompt and all history go out unchanged and no report is
  // made.
  o.enableContextCompression = false;
  report.reset();
  EXPECT_EQ(prepare(h, o).messages.size(), h.size() + 1);
  EXPECT_FALSE(report.has_value());
}

TEST_F(ContextBudgetTest, PreparationFlattensPartListsAndPutsImagesBack) {
  Json parts =
      Json::array({textPart("what is in this picture"), imagePart("data:image/png;base64,AAAA")});
  AgentMessage withImage;
  withImage.role = "user";
  withImage.content = parts;
  const std::vector<AgentMessage> h = {
      withImage, AgentMessage::assistant(std::nullopt, {call("c", "take_screenshot")}),
      AgentMessage::tool("c", "done")};
  PrepareOptions o;
  const PreparedMessages out = prepare(h, o);
  // Output is the system prompt plus the three history messages.
  ASSERT_EQ(out.messages.size(), 4u);
  // The user message goes out with its original part list, image included.
  EXPECT_EQ(out.messages[1].content, parts);
  EXPECT_EQ(out.messages[2].content, "");  // a call without text goes out with empty text
  // Measurement uses the flattened text only: the image part adds no tokens.
  EXPECT_EQ(out.measuredTokens,
            countMessageTokens({AgentMessage::system("You are Veltra."),
                                AgentMessage::user("what is in this picture"), h[1], h[2]}));
}

}  // namespace
}  // namespace veltra::engine
