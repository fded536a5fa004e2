// The task planner: reads a request before the agent loop and classifies it by keyword patterns
// (category, complexity, likely tools, strategy, key entities, constraints). The executor scales
// the iteration budget by the complexity and reports the category, strategy and likely tools as
// its status.
//
// Core loop only (the process-wide planner keeps a cache). Nothing here throws.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"

namespace veltra::engine {

struct ToolRecommendation {
  std::string toolName;
  double confidence = 0;
  std::string reason;
  int order = 0;
};

struct TaskStrategy {
  std::string approach;  // "direct", "planned", "exploratory" or "iterative"
  std::string description;
  int estimatedIterations = 1;
  bool parallelizable = false;
};

struct TaskAnalysis {
  std::string originalTask;
  std::string complexity;  // "trivial", "simple", "moderate" or "multi-step"
  std::string category;
  std::vector<std::string> subCategories;
  bool requiresFileSystem = false;
  bool requiresWebAccess = false;
  bool requiresScreenAccess = false;
  bool requiresUserConfirmation = false;
  bool requiresMultipleSteps = false;
  TaskStrategy strategy;
  std::vector<ToolRecommendation> recommendedTools;
  std::vector<std::string> keyEntities;
  std::vector<std::string> constraints;
  bool canUseCache = false;
  std::string suggestedModel;  // "fast", "balanced" or "powerful"
  std::int64_t analysisTokens = 0;
  double confidence = 0.5;
};
base::Json toJson(const TaskAnalysis& a);

struct AnalysisWithContext {
  TaskAnalysis analysis;
  std::string context;
  bool fastTrack = false;
};

class TaskPlanner {
 public:
  static constexpr std::size_t maxCacheSize = 100;
  TaskAnalysis analyze(const std::string& text);
  AnalysisWithContext analyzeWithContext(const std::string& text);
  void clearCache();
  std::size_t cacheSize() const { return cache_.size(); }

 private:
  std::map<std::string, TaskAnalysis> cache_;
  std::deque<std::string> insertionOrder_;
};

// The process-wide planner.
TaskPlanner& getTaskPlanner();

// The pieces, for tests.
std::vector<std::string> detectTaskCategories(const std::string& text);
std::vector<ToolRecommendation> recommendTools(const std::string& text);

}  // namespace veltra::engine
