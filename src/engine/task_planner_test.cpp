/*
 * Tests TaskPlanner::analyze on sample requests for complexity, category, strategy and first tool.
 * It then checks entity and constraint extraction, cache-key normalisation and eviction, and the
 * hint text and fast-track flag of analyzeWithContext. Each test builds its own planner rather
 * than using the process-wide one.
 */
#include "engine/task_planner.h"

#include <gtest/gtest.h>

namespace veltra::engine {
namespace {

TEST(TaskPlanner, Classification) {
  struct Case {
    const char* text;
    const char* complexity;
    const char* category;
    const char* approach;
    int estimated;
    const char* firstTool;  // "" for none
  } cases[] = {
      {"hi", "trivial", "conversation", "direct", 1, ""},
      {"thanks!", "trivial", "conversation", "direct", 1, ""},
      {"list the files in the folder ~/src", "simple", "file_operation", "planned", 2,
       "list_directory"},
      // "and" and "then" make it multi-step; the file-operation row still decides the strategy.
      {"read config.json and then fix the bug in main.py", "multi-step", "file_operation",
       "planned", 2, "read_file"},
      {"what is the capital of France?", "simple", "web_interaction", "iterative", 3, ""},
      {"why do cats purr", "simple", "information_retrieval", "direct", 1, ""},
      {"run the build script and then deploy the server and also check the logs", "multi-step",
       "system_operation", "planned", 5, "exec"},
      {"take a screenshot of the desktop window", "simple", "ui_automation", "exploratory", 4,
       "take_screenshot"},
  };
  // One planner serves all cases; they have distinct texts, so the cache cannot mix their results.
  TaskPlanner planner;
  for (auto& c : cases) {
    auto a = planner.analyze(c.text);
    EXPECT_EQ(a.complexity, c.complexity) << c.text;
    EXPECT_EQ(a.category, c.category) << c.text;
    EXPECT_EQ(a.strategy.approach, c.approach) << c.text;
    EXPECT_EQ(a.strategy.estimatedIterations, c.estimated) << c.text;
    EXPECT_EQ(a.recommendedTools.empty() ? "" : a.recommendedTools[0].toolName, c.firstTool)
        << c.text;
  }
}

TEST(TaskPlanner, ToolsEntitiesConstraintsAndCache) {
  TaskPlanner planner;
  auto a = planner.analyze(
      "Quickly edit the file ./src/app.ts and fetch https://example.com/x, answer in JSON, "
      "don't ask");
  // The editing rule gives read_file 0.85, tying with transform_file, and stable ordering keeps
  // read_file first; its order is 1 because it reads.
  EXPECT_EQ(a.recommendedTools[0].toolName, "read_file");
  EXPECT_EQ(a.recommendedTools[0].order, 1);
  EXPECT_TRUE(a.requiresFileSystem);
  // edit_file and transform_file are tools that need confirmation, which also rules out caching.
  EXPECT_TRUE(a.requiresUserConfirmation);
  EXPECT_FALSE(a.canUseCache);
  // No verbosity word is present, and "JSON" is lowercased in its entry.
  EXPECT_EQ(a.constraints,
            (std::vector<std::string>{"time_sensitive", "format:json", "skip_confirmation"}));
  EXPECT_NE(std::find(a.keyEntities.begin(), a.keyEntities.end(), "./src/app.ts"),
            a.keyEntities.end());
  EXPECT_NE(std::find(a.keyEntities.begin(), a.keyEntities.end(), "https://example.com/x"),
            a.keyEntities.end());

  // Same request, other case and spacing: one analysis.
  planner.clearCache();
  planner.analyze("List the folder /tmp");
  planner.analyze("  list THE folder /tmp ");
  EXPECT_EQ(planner.cacheSize(), 1u);
  // 150 distinct keys evict the oldest, leaving exactly the cap.
  for (int i = 0; i < 150; ++i) planner.analyze("request " + std::to_string(i));
  EXPECT_EQ(planner.cacheSize(), TaskPlanner::maxCacheSize);

  // A simple file operation with list_directory as its only tool. The context shows the planned
  // strategy and the directory, but no Likely tools line, because that line is left out for simple
  // requests.
  auto ctx = planner.analyzeWithContext("list the files in the folder /var/log/");
  EXPECT_TRUE(ctx.fastTrack);
  EXPECT_EQ(ctx.context, "[Strategy: Sequential file operations]\n[Key targets: /var/log/]\n\n");
  // "hello" is trivial, so no hint lines are produced at all.
  EXPECT_EQ(planner.analyzeWithContext("hello").context, "");
}

}  // namespace
}  // namespace veltra::engine
