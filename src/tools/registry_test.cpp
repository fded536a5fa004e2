/*
 * Tests that pin down the registry's public behaviour: description compaction, the chat-completion
 * schema, the built-in catalogue of each profile, per-call time limits, execution outcomes, enable
 * switches, confirmation, MCP routing and result shapes. Most tests build a registry either from a
 * profile's built-in families or from a short list of testTool records. Calls go through runTool,
 * which drives the registry's coroutine to completion. Execution tests watch a tool body's side
 * effects, such as a run counter or the signal it was handed, to show whether the registry started
 * the tool and whether it told the tool to stop.
 */
#include "tools/registry.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace veltra::tools {
namespace {

using base::Task;
using platform::Profile;

// Blocks until executeTool's task finishes, so each test reads a finished ToolResult. `confirmed`
// defaults to false, so a tool that needs confirmation is refused unless a test passes true.
ToolResult runTool(ToolRegistry& reg, const std::string& name, Json args, bool confirmed = false,
                   ToolExecutionContext ctx = {}) {
  return base::runOnCore<ToolResult>(
      reg.executeTool(name, std::move(args), confirmed, std::move(ctx)));
}

// A tool for the registry's own behaviour; `body` decides what it does with its signal.
AgentTool testTool(std::string name,
                   std::function<Task<ToolResult>(Json, ToolExecutionContext)> body,
                   bool confirm = false, std::optional<std::int64_t> timeoutMs = std::nullopt) {
  // Every test tool shares one description. `timeoutMs`, when set, replaces the name-based limit;
  // PerToolTimeLimits shows 3600000 taking effect.
  AgentTool t;
  t.name = std::move(name);
  t.description = "A tool used by the registry tests.";
  t.requiresConfirmation = confirm;
  t.timeoutMs = timeoutMs;
  t.execute = std::move(body);
  return t;
}

// A body that always succeeds, for tests where only the registry's own handling matters.
Task<ToolResult> answer(Json, ToolExecutionContext) {
  co_return createSuccessResult("", Json{{"ok", true}});
}

// Worked cases. Asides in parentheses are dropped and whitespace runs collapse to one space. Plain
// text is cut at a word boundary within 90 characters: "…words at" is exactly 90, and " all,"
// would make 95. For "dir", the head is cut at a word so that the head (54), a space and the
// IMPORTANT sentence (32) total 87. The key parameter "cwd" keeps the whole text, 133 characters,
// under its 140 limit.
TEST(ToolRegistryCompaction, ParameterDescriptions) {
  struct Case {
    const char* name;
    std::string description;
    std::string expected;
  } cases[] = {
      {"path", "The path (absolute)   to the\nfile", "The path to the file"},
      {"dir",
       "Directory that the command runs in; it defaults to the user's home folder when it is not "
       "given at all. "
       "IMPORTANT: use an absolute path.",
       "Directory that the command runs in; it defaults to the IMPORTANT: use an absolute path."},
      {"flag",
       "A very long description of a flag that keeps going (with an aside) and going without any "
       "emphasis words at "
       "all, well past the ninety character limit.",
       "A very long description of a flag that keeps going and going without any emphasis words "
       "at"},
      // Key parameters keep 140 characters.
      {"cwd",
       "A very long description of a flag that keeps going (with an aside) and going without any "
       "emphasis words at "
       "all, well past the ninety character limit.",
       "A very long description of a flag that keeps going and going without any emphasis words at "
       "all, well past "
       "the ninety character limit."},
  };
  for (auto& c : cases)
    EXPECT_EQ(compactParameterDescription(c.name, c.description), c.expected) << c.description;
}

// The plain case keeps only its first and last sentences. The "Use this when" hint, the "Returns:"
// and "Note:" sentences and the parenthetical are all removed.
TEST(ToolRegistryCompaction, ToolDescriptions) {
  std::string plain =
      "Lists the entries of a folder on this computer. Use this when you need an overview of files "
      "before reading "
      "them. Returns: names, sizes and modification times. (Slow on network drives.) Note: hidden "
      "files are included "
      "unless they are filtered out by the caller. The listing can be long for big folders, so "
      "prefer narrow paths "
      "when you can.";
  EXPECT_EQ(compactToolDescription(plain),
            "Lists the entries of a folder on this computer. The listing can be long for big "
            "folders, so prefer narrow "
            "paths when you can.");
  std::string withExample =
      "Lists the entries of a folder on this computer, with sizes and dates for each entry in the "
      "listing. Example: "
      "{\"path\": \"/tmp\"} gives the entries of /tmp. The listing can be long for big folders, so "
      "prefer narrow "
      "paths when you can, and repeat the call on sub folders as needed to go deeper into the tree "
      "of folders below "
      "it.";
  // Guards the premise: the text must be longer than 300 characters for the unchanged result to
  // show that a description with an example is allowed more room.
  ASSERT_GT(withExample.size(), 300u);
  EXPECT_EQ(compactToolDescription(withExample), withExample);  // the 400 limit applies
  // Builds a 360-character preamble (16 + 8 × 43) so the text runs long. The result keeps only the
  // first sentence and the REQUIRED sentence, and drops everything after its newline.
  std::string longRequired = "Runs the thing. ";
  for (int i = 0; i < 8; ++i) longRequired += "Filler words that say nothing at all here. ";
  longRequired +=
      "REQUIRED: path must be absolute.\nMore text after that requirement line follows here.";
  EXPECT_EQ(compactToolDescription(longRequired),
            "Runs the thing. REQUIRED: path must be absolute.");
  EXPECT_EQ(compactToolDescription("Short."), "Short.");
}

// The compact entry drops the descriptions "path" and "Cnt" but keeps the longer ones. A default
// is carried through and an array gets string items. Only "path" is required, because the other
// three parameters pass false.
TEST(ToolRegistryConversion, SchemaOfParameters) {
  auto tool = testTool("demo", answer);
  tool.parameters = {param("path", "string", "path"), param("n", "number", "Cnt", false, Json(5)),
                     param("names", "array", "The names to use.", false),
                     param("opts", "object", "Options for it.", false)};
  // Nested properties of an object parameter are copied into the schema as given.
  tool.parameters[3].properties = Json{{"deep", {{"type", "boolean"}}}};
  ToolRegistry reg(Profile::Linux, {tool});
  auto entry = reg.toolToChatCompletionTool(*reg.getTool("demo"));
  EXPECT_EQ(
      base::jsonStringify(entry),
      R"({"type":"function","function":{"name":"demo","description":"A tool used by the registry tests.",)"
      R"("parameters":{"type":"object","properties":{"path":{"type":"string"},"n":{"type":"number","default":5},)"
      R"("names":{"type":"array","description":"The names to use.","items":{"type":"string"}},)"
      R"("opts":{"type":"object","description":"Options for it.","properties":{"deep":{"type":"boolean"}}}},)"
      R"("required":["path"]}}})");
  // The full form keeps every description as declared.
  auto full = reg.toolToChatCompletionTool(*reg.getTool("demo"), false);
  EXPECT_EQ(full["function"]["parameters"]["properties"]["path"]["description"], "path");
}

TEST(ToolRegistryCatalogue, CommandFamilyOfferedAndHidden) {
  // Both profiles register the same 47 tools in the same order. Only the descriptions and
  // confirmation flags below differ between them.
  for (auto profile : {Profile::Windows, Profile::Linux}) {
    ToolRegistry reg(profile);
    std::vector<std::string> all;
    for (auto* t : reg.getAllTools()) all.push_back(t->name);
    EXPECT_EQ(all, (std::vector<std::string>{"exec",
                                             "process",
                                             "read_file",
                                             "search_in_file",
                                             "write_file",
                                             "edit_file",
                                             "list_directory",
                                             "create_directory",
                                             "search_files",
                                             "copy_file",
                                             "move_file",
                                             "delete_file",
                                             "create_file",
                                             "restore_file",
                                             "list_file_backups",
                                             "open_file_dialog",
                                             "save_file_dialog",
                                             "run_command",
                                             "run_cmd",
                                             "run_background",
                                             "run_wsl",
                                             "check_background",
                                             "wait_for_background",
                                             "write_wsl_file",
                                             "ask_human",
                                             "get_system_info",
                                             "send_notification",
                                             "read_clipboard",
                                             "write_clipboard",
                                             "launch_application",
                                             "get_running_apps",
                                             "get_active_window",
                                             "web_search",
                                             "open_url",
                                             "open_web_search",
                                             "fetch_webpage",
                                             "download_file",
                                             "read_webpage",
                                             "read_webpage_dynamic",
                                             "write_to_memory",
                                             "create_daily_log",
                                             "git",
                                             "git_status",
                                             "git_log",
                                             "git_diff",
                                             "git_branch",
                                             "git_info"}));
    // getAllToolNames returns only the 19 visible names, which match the 19 entries getAgentTools
    // offers.
    EXPECT_EQ(reg.getAllToolNames(),
              (std::vector<std::string>{
                  "exec", "process", "read_file", "search_in_file", "write_file", "edit_file",
                  "list_directory", "search_files", "delete_file", "open_file_dialog",
                  "save_file_dialog", "write_wsl_file", "ask_human", "launch_application",
                  "web_search", "read_webpage", "write_to_memory", "create_daily_log", "git"}));
    auto offered = reg.getAgentTools();
    ASSERT_EQ(offered.size(), 19u);
    EXPECT_EQ(reg.getToolsByCategory(ToolCategory::SystemManagement).size(), 14u);
    EXPECT_EQ(reg.getToolsByCategory(ToolCategory::ApplicationControl).size(), 3u);
    EXPECT_EQ(reg.getToolsByCategory(ToolCategory::Development).size(), 6u);
    EXPECT_EQ(reg.getToolsByCategory(ToolCategory::FileManagement).size(), 15u);
    // Names of hidden or unknown tools yield nothing.
    auto some = reg.getAgentToolsByNames({"exec", "run_command", "no_such_tool"});
    ASSERT_EQ(some.size(), 1u);
    EXPECT_EQ(some[0]["function"]["name"], "exec");
    auto execDescription = offered[0]["function"]["description"].get<std::string>();
    // Windows sends the fixed compact text unchanged. Linux sends texts rewritten for its shell,
    // and no parameter description names Windows.
    if (profile == Profile::Windows) {
      EXPECT_EQ(execDescription, COMPACT_TOOL_DESCRIPTIONS.at("exec"));
    } else {
      // The model is told the truth on Linux.
      EXPECT_FALSE(base::contains(execDescription, "PowerShell"));
      EXPECT_FALSE(base::contains(execDescription, "CMD"));
      EXPECT_TRUE(base::contains(execDescription, "bash"));
      for (auto& e : offered)
        for (auto& [k, p] : e["function"]["parameters"]["properties"].items())
          EXPECT_FALSE(base::contains(p.value("description", ""), "Windows")) << k;
    }
  }
  // On Linux write_wsl_file needs confirmation, while on Windows it does not, so confirmation
  // depends on the profile as well as the tool.
  ToolRegistry onLinux(Profile::Linux), windows(Profile::Windows);
  // On Linux write_wsl_file writes on this machine's disk: it needs confirmation like write_file.
  EXPECT_TRUE(onLinux.getTool("write_wsl_file")->requiresConfirmation);
  EXPECT_FALSE(windows.getTool("write_wsl_file")->requiresConfirmation);
}

TEST(ToolRegistryCatalogue, WebFamilies) {
  ToolRegistry reg(Profile::Linux);
  // Every web tool checked here runs without confirmation under the 30000 ms default.
  EXPECT_EQ(reg.getToolsByCategory(ToolCategory::WebAutomation).size(), 7u);  // with download_file
  for (const char* name : {"web_search", "read_webpage", "open_url", "fetch_webpage"}) {
    EXPECT_FALSE(reg.getTool(name)->requiresConfirmation) << name;
    EXPECT_EQ(reg.toolTimeLimitMs(name, Json::object()), 30000) << name;
  }
  // rfind(…, 0) == 0 checks that the description starts with the deprecation notice.
  EXPECT_EQ(reg.getTool("read_webpage_dynamic")
                ->description.rfind(
                    "[DEPRECATED] Use read_webpage instead - it now automatically falls back to "
                    "dynamic methods.",
                    0),
            0u);
  // fetch_webpage is hidden, so only two entries come back, in the order the names were listed.
  auto offered = reg.getAgentToolsByNames({"web_search", "read_webpage", "fetch_webpage"});
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_EQ(offered[0]["function"]["description"], COMPACT_TOOL_DESCRIPTIONS.at("web_search"));
  EXPECT_EQ(
      offered[0]["function"]["parameters"]["properties"]["maxResults"],
      Json::parse(
          R"({"type":"number","description":"Maximum number of results to return","default":3})"));
  EXPECT_EQ(offered[1]["function"]["description"], COMPACT_TOOL_DESCRIPTIONS.at("read_webpage"));
  // Hidden web tools follow the switch of the visible one.
  EXPECT_TRUE(reg.isToolEnabled("fetch_webpage", {"read_webpage"}));
  EXPECT_FALSE(reg.isToolEnabled("open_web_search", {"read_webpage"}));
}

TEST(ToolRegistryLimits, PerToolTimeLimits) {
  // This registry holds only team_like, so every other limit here comes from the tool name and
  // arguments alone. The action match ignores case ("WAIT"). A wait timeout of 10 s gives 10000 +
  // 60000 = 70000 ms. A missing or zero timeout gives 360000. Other process actions, and exec, get
  // the 600000 long-running limit. Unlisted names, even unknown ones such as computer_control, get
  // 30000.
  ToolRegistry reg(Profile::Linux, {testTool("team_like", answer, false, 3600000)});
  EXPECT_EQ(reg.toolTimeLimitMs("process", Json{{"action", "WAIT"}}), 360000);
  EXPECT_EQ(reg.toolTimeLimitMs("process", Json{{"action", "wait"}, {"timeout", 10}}), 70000);
  EXPECT_EQ(reg.toolTimeLimitMs("process", Json{{"action", "wait"}, {"timeout", 0}}), 360000);
  EXPECT_EQ(reg.toolTimeLimitMs("process", Json{{"action", "poll"}}), 600000);
  EXPECT_EQ(reg.toolTimeLimitMs("wait_for_background", Json{{"timeout", 10}}), 70000);
  EXPECT_EQ(reg.toolTimeLimitMs("wait_for_background", Json::object()), 360000);
  EXPECT_EQ(reg.toolTimeLimitMs("exec", Json::object()), 600000);
  EXPECT_EQ(reg.toolTimeLimitMs("check_background", Json::object()), 30000);
  EXPECT_EQ(reg.toolTimeLimitMs("computer_control", Json::object()), 30000);
  EXPECT_EQ(reg.toolTimeLimitMs("team_like", Json::object()), 3600000);
}

// Unknown names fail before anything runs, so no duration is set. Refused, successful and thrown
// calls all come back as results, and only calls that actually ran carry a duration.
TEST(ToolRegistryExecute, NotFoundConfirmationAndFailuresBecomeResults) {
  int runs = 0;
  ToolRegistry reg(Profile::Linux,
                   {testTool(
                        "careful",
                        [&runs](Json, ToolExecutionContext) -> Task<ToolResult> {
                          ++runs;
                          co_return createSuccessResult("careful", Json("done"));
                        },
                        true),
                    testTool("thrower", [](Json args, ToolExecutionContext) -> Task<ToolResult> {
                      if (args.value("empty", false)) throw std::runtime_error("");
                      throw std::runtime_error("disk on fire");
                      // This co_return only makes the lambda a coroutine. It is never reached.
                      co_return ToolResult{};
                    })});
  auto r = runTool(reg, "nope", Json::object());
  EXPECT_EQ(r.error, "Tool \"nope\" not found");
  EXPECT_FALSE(r.duration);

  // With confirmed=false the body never runs, so the run counter stays at 0.
  r = runTool(reg, "careful", Json::object(), false);
  EXPECT_EQ(r.error, "This action requires user confirmation");
  EXPECT_EQ(runs, 0);
  r = runTool(reg, "careful", Json::object(), true);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.result, "done");
  EXPECT_TRUE(r.duration);
  EXPECT_EQ(runs, 1);

  r = runTool(reg, "thrower", Json::object());
  EXPECT_EQ(r.error, "disk on fire");
  EXPECT_TRUE(r.result.is_null());
  EXPECT_TRUE(r.duration);
  EXPECT_EQ(runTool(reg, "thrower", Json{{"empty", true}}).error, "Unknown error");
}

TEST(ToolRegistryExecute, TimeLimitAndOuterAbortReachTheToolsSignal) {
  auto seen = std::make_shared<base::SignalPtr>();
  // Records the signal the registry hands the tool, so the test can check afterwards that the
  // signal was aborted.
  auto hang = [seen](Json, ToolExecutionContext ctx) -> Task<ToolResult> {
    *seen = ctx.signal;
    co_await base::sleep(60000, ctx.signal);
    co_return createSuccessResult("slow", Json("finished"));
  };
  ToolRegistry reg(Profile::Linux, {testTool("slow", hang, false, 50)});
  auto r = runTool(reg, "slow", Json::object());
  // A 50 ms limit is shown in seconds, 50 / 1000 = 0.05.
  EXPECT_EQ(r.error, "Tool \"slow\" timed out after 0.05s");
  ASSERT_TRUE(*seen);
  EXPECT_TRUE((*seen)->aborted());  // the execution is told to stop, not abandoned

  // A 60000 ms limit lets the outer abort after 30 ms win the race instead of the time limit.
  ToolRegistry reg2(Profile::Linux, {testTool("slow", hang, false, 60000)});
  auto cancelWith = [&](std::optional<std::string> reason) {
    return base::runOnCore<ToolResult>([&reg2, reason]() -> Task<ToolResult> {
      auto ctrl = std::make_shared<base::AbortController>();
      // Aborts from a detached coroutine while executeTool is still waiting, so the abort arrives
      // during execution.
      base::detach([](std::shared_ptr<base::AbortController> c,
                      std::optional<std::string> reason) -> Task<void> {
        co_await base::sleep(30);
        if (reason)
          c->abort(*reason);
        else
          c->abort();
      }(ctrl, reason));
      ToolExecutionContext ctx;
      ctx.signal = ctrl->signal();
      std::string name = "slow";
      co_return co_await reg2.executeTool(name, Json::object(), false, ctx);
    }());
  };
  // An abort reason becomes the error text word for word. An abort without a reason gets the "was
  // cancelled" text.
  EXPECT_EQ(cancelWith("Tool execution cancelled by user").error,
            "Tool execution cancelled by user");
  EXPECT_TRUE((*seen)->aborted());
  EXPECT_EQ(cancelWith(std::nullopt).error, "Tool \"slow\" was cancelled");

  // An outer signal aborted before the call: the tool is never started.
  *seen = nullptr;
  base::AbortController already;
  already.abort("Stopped");
  ToolExecutionContext ctx;
  ctx.signal = already.signal();
  EXPECT_EQ(runTool(reg2, "slow", Json::object(), false, ctx).error, "Stopped");
  EXPECT_FALSE(*seen);
}

TEST(ToolRegistryExecute, DisabledToolsCannotRunByName) {
  ToolRegistry reg(Profile::Linux);
  ToolExecutionContext ctx;
  // With only "exec" enabled, even a confirmed ask_human call is refused by name.
  ctx.enabledToolNames = std::vector<std::string>{"exec"};
  auto r = runTool(reg, "ask_human", Json{{"question", "?"}}, true, ctx);
  EXPECT_EQ(
      r.error,
      "Tool \"ask_human\" is disabled in the tool settings. Only the user can switch it on again.");
  // Hidden tools follow their visible successor.
  EXPECT_TRUE(reg.isToolEnabled("run_command", {"exec"}));
  EXPECT_TRUE(reg.isToolEnabled("run_wsl", {"exec"}));
  EXPECT_FALSE(reg.isToolEnabled("check_background", {"exec"}));
  EXPECT_TRUE(reg.isToolEnabled("wait_for_background", {"process"}));
  EXPECT_FALSE(reg.isToolEnabled("run_background", {"process", "ask_human"}));
  EXPECT_FALSE(
      reg.isToolEnabled("run_command", {"run_command"}));  // listing the hidden name is not enough
  EXPECT_TRUE(reg.isToolEnabled("git_status", {"git"}));
  EXPECT_FALSE(reg.isToolEnabled("git_status", {"git_status"}));
  EXPECT_TRUE(reg.isToolEnabled("get_active_window", {"launch_application"}));
  EXPECT_TRUE(reg.isToolEnabled("write_clipboard", {"exec"}));
  // download_file follows read_webpage, which is registered.
  EXPECT_TRUE(reg.isToolEnabled("download_file", {"read_webpage"}));
  EXPECT_FALSE(reg.isToolEnabled("download_file", {"download_file"}));
  ctx.enabledToolNames = std::vector<std::string>{"process"};
  EXPECT_EQ(runTool(reg, "run_command", Json{{"command", "echo no"}}, true, ctx).error,
            "Tool \"run_command\" is disabled in the tool settings. Only the user can switch it on "
            "again.");
  // Once ask_human is enabled it runs. Outside an agent session it answers through `response` and
  // sets no error.
  ctx.enabledToolNames = std::vector<std::string>{"ask_human"};
  r = runTool(reg, "ask_human", Json{{"question", "?"}}, true, ctx);
  EXPECT_EQ(r.result["response"],
            "ask_human must be used inside an agent session — no human is available here.");
  // No list at all means every tool is on.
  EXPECT_FALSE(runTool(reg, "ask_human", Json{{"question", "?"}}).error);
}

TEST(ToolRegistryExecute, ConfirmationIsAskedAndRefusedWithoutAHandler) {
  int runs = 0;
  ToolRegistry reg(Profile::Linux, {testTool(
                                       "careful",
                                       [&runs](Json, ToolExecutionContext) -> Task<ToolResult> {
                                         ++runs;
                                         co_return createSuccessResult("careful", Json("done"));
                                       },
                                       true)});
  // Goes through confirmAndExecuteTool, whose handler receives the call's id from ctx.toolCallId
  // together with the name and arguments.
  auto viaDispatch = [&](ConfirmFn confirm) {
    ToolExecutionContext ctx;
    ctx.toolCallId = "call_1";
    ctx.confirmAction = confirm;
    return base::runOnCore<ToolResult>(reg.confirmAndExecuteTool("careful", Json{{"x", 1}}, ctx));
  };
  EXPECT_EQ(viaDispatch(nullptr).error, "This action requires user confirmation");
  std::string askedAbout;
  EXPECT_EQ(viaDispatch([&](const engine::ToolCall& call) -> Task<bool> {
              askedAbout = call.id + " " + call.name + " " + base::jsonStringify(call.arguments);
              co_return false;
            }).error,
            "Action cancelled by user");
  EXPECT_EQ(askedAbout, "call_1 careful {\"x\":1}");
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(viaDispatch([](const engine::ToolCall&) -> Task<bool> { co_return true; }).result,
            "done");
  EXPECT_EQ(runs, 1);
}

class FakeMcp : public McpToolSource {
 public:
  // Exposes one MCP tool and throws when the arguments contain "boom", so the test covers both a
  // routed success and a routed failure.
  Json getOpenAITools() override {
    return Json::array({Json{{"type", "function"},
                             {"function", {{"name", "mcp_srv_echo"}, {"description", "Echo"}}}}});
  }
  std::vector<std::string> getToolNames() override { return {"mcp_srv_echo"}; }
  Task<ToolResult> executeTool(std::string name, Json args, ToolExecutionContext) override {
    if (args.contains("boom")) throw std::runtime_error("server gone");
    co_return createSuccessResult(name, args);
  }
};

TEST(ToolRegistryMcp, OfferedAfterBuiltInsAndExecutedByName) {
  ToolRegistry reg(Profile::Linux);
  auto builtIns = reg.getAgentTools();
  FakeMcp mcp;
  reg.setMcpToolSource(&mcp);
  // MCP entries are appended after the built-ins, and getAgentToolsByNames and the name list
  // include them.
  auto withMcp = reg.getAgentTools();
  ASSERT_EQ(withMcp.size(), builtIns.size() + 1);
  EXPECT_EQ(withMcp.back()["function"]["name"], "mcp_srv_echo");
  EXPECT_EQ(reg.getAgentToolsByNames({"mcp_srv_echo"}).size(), 1u);
  EXPECT_EQ(reg.getAllToolNamesWithMCP().back(), "mcp_srv_echo");
  // The call goes to the source by name, and the source's result and exception are shaped like a
  // built-in tool's.
  auto r = runTool(reg, "mcp_srv_echo", Json{{"a", 1}});
  EXPECT_EQ(r.result, Json({{"a", 1}}));
  EXPECT_TRUE(r.duration);
  EXPECT_EQ(runTool(reg, "mcp_srv_echo", Json{{"boom", 1}}).error, "server gone");
  ToolExecutionContext ctx;
  // The enable switch also applies to MCP names: a list without the name refuses the call.
  ctx.enabledToolNames = std::vector<std::string>{"exec"};
  EXPECT_TRUE(base::contains(*runTool(reg, "mcp_srv_echo", Json::object(), false, ctx).error,
                             "is disabled"));
  // Removing the source brings the offered list back to the built-ins alone.
  reg.setMcpToolSource(nullptr);
  EXPECT_EQ(reg.getAgentTools().size(), builtIns.size());
}

TEST(ToolResults, SuccessAndErrorShapes) {
  // Object results get `_warnings` merged in, other results are wrapped under `data`, and a call
  // without warnings leaves the result as it is.
  EXPECT_EQ(createSuccessResult("t", Json{{"a", 1}}, {"w"}).result,
            Json({{"a", 1}, {"_warnings", {"w"}}}));
  EXPECT_EQ(createSuccessResult("t", Json(3), {"w"}).result,
            Json({{"data", 3}, {"_warnings", {"w"}}}));
  EXPECT_EQ(createSuccessResult("t", Json(3)).result, Json(3));
  ValidationIssue a{"missing_required", "path",   "Missing required parameter: path",
                    "Give a path",      "string", "undefined"};
  ValidationIssue b{"invalid_type", "n", "Bad n", std::nullopt, std::nullopt, std::nullopt};
  // A list of issues gets a header and one bullet each. The Received, Expected and → lines appear
  // only for the fields an issue has.
  EXPECT_EQ(*createErrorResult("t", std::vector<ValidationIssue>{a, b}).error,
            "VALIDATION ERROR:\n• Missing required parameter: path\n  Received: undefined\n  "
            "Expected: string\n  → "
            "Give a path\n• Bad n");
  // A single issue gives its message, a blank line and the → suggestion, but no Received or
  // Expected lines even when the issue has them.
  EXPECT_EQ(*createErrorResult("t", a).error, "Missing required parameter: path\n\n→ Give a path");
  EXPECT_EQ(*createErrorResult("t", b).error, "Bad n");
}

}  // namespace
}  // namespace veltra::tools
