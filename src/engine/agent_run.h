// The state of one agent run, from invoke() to its end: shared by the run (agent_run.cpp) and its
// iterations (agent_iteration.cpp). Internal to the engine.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/agent_executor.h"
#include "engine/iteration_controller.h"
#include "engine/stream_processor.h"
#include "engine/task_planner.h"

namespace veltra::engine {

struct AgentExecutor::Run {
  std::uint64_t id = 0;
  std::shared_ptr<base::AbortController> controller;
  base::SignalPtr signal;
  StreamEventSink emit;
  std::string input;
  ModelInfo model;
  ToolSupportOptions support;
  std::int64_t contextLimit = 200000;
  std::int64_t outputLimit = 16384;
  Json tools = Json::array();
  std::optional<ReasoningConfig> reasoning;
  StreamingProcessorConfig processorConfig;
  std::unique_ptr<IterationController> iterations;
  std::optional<PlanSummary> plan;
  int planEstimated = 0;
  bool ended = false;
};

}  // namespace veltra::engine
