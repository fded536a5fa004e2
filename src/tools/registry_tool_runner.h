// The engine's ToolRunner over a tool registry: how the dispatcher (src/engine) runs the tools of
// this layer without including it. Confirmation needs follow the tool's record and the shell
// layer's destructive-command check; arguments are checked by the validation of this layer; calls
// run through ToolRegistry::executeTool, so every check of the registry holds for them.
//
// Core loop only.
#pragma once

#include "engine/tool_runner.h"
#include "tools/registry.h"

namespace veltra::tools {

class RegistryToolRunner : public engine::ToolRunner {
 public:
  // `registry` is not owned and must outlive the runner.
  explicit RegistryToolRunner(ToolRegistry& registry);

  bool requiresConfirmation(const std::string& name, const Json& args,
                            bool skipDestructiveCheck) override;
  engine::ToolArgumentCheck validateArguments(const std::string& name, const Json& args) override;
  std::optional<std::string> commandSuggestion(const std::string& name, const Json& args) override;
  base::Task<ToolResult> execute(engine::ToolInvocation call) override;
  void releaseStreamedOutput(const std::string& name, const std::string& sessionId) override;
  // enhanceToolResult, with the error analysis of a failure (also recorded in errorTracker).
  Json shapeResult(const ToolResult& result, const Json& args) override;

 private:
  ToolRegistry& registry_;
};

// The registry's context for one invocation (the environment's fields plus the call's own).
ToolExecutionContext toToolExecutionContext(const engine::ToolInvocation& call);

}  // namespace veltra::tools
