// MCP: framing, names, schema conversion and result mapping as tables; the manager, client and
// transports against the scripted server of tests/fakes (a real child over stdio, and over HTTP).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/log.h"
#include "build_config.h"
#include "platform/process.h"
#include "tools/mcp_config.h"
#include "tools/mcp_framing.h"
#include "tools/mcp_manager.h"
#include "tools/mcp_schema.h"
#include "tools/registry.h"

namespace veltra::tools {
namespace {

using base::Task;

// Path of the scripted Python server, built from the source-tree root given by the build, so the
// tests do not depend on the working directory.
std::string mcpTestFake() {
  return std::string(VELTRA_SOURCE_DIR) + "/tests/fakes/fake_mcp_server.py";
}

// The pid suffix keeps two test processes from sharing a port file or log; for example "hang_log"
// in pid 4242 becomes TempDir() + "veltra_mcp_hang_log_4242".
std::string mcpTestTemp(const std::string& name) {
  return testing::TempDir() + "veltra_mcp_" + name + "_" + std::to_string(::getpid());
}

// Each behaviour becomes its own "--behaviour X" pair, so {"paged", "noise"} gives [fake,
// --behaviour, paged, --behaviour, noise]. A non-empty log path adds "--log path", which makes the
// server record the messages it receives.
McpServerConfig fakeServer(const std::string& id, std::vector<std::string> behaviours,
                           const std::string& log = "") {
  McpServerConfig c;
  c.id = id;
  c.name = id;
  c.command = "python3";
  c.args = {mcpTestFake()};
  for (auto& b : behaviours) {
    c.args.push_back("--behaviour");
    c.args.push_back(b);
  }
  if (!log.empty()) {
    c.args.push_back("--log");
    c.args.push_back(log);
  }
  return c;
}

// Reads one JSON value per line. A line that does not parse is skipped, so a partly written last
// line does not fail the test, and a missing file gives an empty vector.
std::vector<Json> readLog(const std::string& path) {
  std::vector<Json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    if (auto j = base::jsonParse(line)) out.push_back(*j);
  return out;
}

// Polls up to 300 times, 10 ms apart, so it waits about 3 seconds for the process to disappear
// before returning false.
bool mcpTestGone(int pid) {
  for (int i = 0; i < 300; ++i) {
    if (!platform::processExists(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// While an instance is alive, log output goes to a sink that drops it, and the destructor restores
// the default sink. Each test declares one first, so it outlives the runOnCore call.
struct QuietLogs {
  QuietLogs() {
    base::setLogSinkForTesting([](base::LogLevel, const std::string&) {});
  }
  ~QuietLogs() { base::setLogSinkForTesting(nullptr); }
};

// ---------------------------------------------------------------------------------------------

TEST(McpFraming, SplitMergedBlankAndUnfinishedLines) {
  // One framer is fed all the chunks of a case in order. The cases are: two lines in one chunk;
  // one line split over three chunks; blank, whitespace-only and CRLF lines dropped with the CR
  // removed, while the unfinished "{\"b\"" stays pending; a multibyte UTF-8 character split
  // between chunks that rejoins intact; and an empty chunk followed by "x", which yields no line
  // and leaves "x" pending.
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    std::string pending;
  } cases[] = {
      {{"{\"a\":1}\n{\"b\":2}\n"}, {"{\"a\":1}", "{\"b\":2}"}, ""},
      {{"{\"a\"", ":1}", "\n"}, {"{\"a\":1}"}, ""},
      {{"\n  \n\r\n{\"a\":1}\r\n{\"b\""}, {"{\"a\":1}"}, "{\"b\""},
      {{"caf\xc3\xa9 ", "\xe2\x82\xac\n"}, {"caf\xc3\xa9 \xe2\x82\xac"}, ""},
      {{"", "x"}, {}, "x"},
  };
  // A fresh framer for each case, so no leftover text carries from one case into the next.
  for (auto& c : cases) {
    McpLineFramer f;
    std::vector<std::string> got;
    for (auto& ch : c.chunks)
      for (auto& l : f.push(ch)) got.push_back(l);
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(f.pending(), c.pending);
  }
}

TEST(McpFraming, ClassifiesMessages) {
  // A message with an id and a result or error is a response, one with an id and a method is a
  // request, and one with a method but no id is a notification.
  EXPECT_EQ(parseMcpLine(R"({"jsonrpc":"2.0","id":"a","result":{}})").kind,
            McpMessageKind::Response);
  // idKey is the id as a string, so the numeric id 7 becomes "7".
  EXPECT_EQ(parseMcpLine(R"({"jsonrpc":"2.0","id":7,"error":{"message":"x"}})").idKey, "7");
  EXPECT_EQ(parseMcpLine(R"({"jsonrpc":"2.0","id":1,"method":"ping"})").kind,
            McpMessageKind::Request);
  EXPECT_EQ(parseMcpLine(R"({"jsonrpc":"2.0","method":"notifications/x"})").kind,
            McpMessageKind::Notification);
  // Rejected messages are non-JSON text, an array, an object with neither id nor method, and a
  // null id without a method.
  for (const char* bad : {"not json", "[1,2]", "{\"jsonrpc\":\"2.0\"}", "{\"id\":null}"})
    EXPECT_EQ(parseMcpLine(bad).kind, McpMessageKind::Invalid) << bad;
}

TEST(McpNames, ExposedNamesSplitAtTheFirstUnderscoreAfterThePrefix) {
  // The exposed name is "mcp_" + server id + "_" + tool name. Parsing splits at the first
  // underscore after the prefix, so a server id may contain hyphens but no underscore, while a
  // tool name may contain underscores.
  EXPECT_EQ(mcpExposedName("custom-1700000000000", "read_file"),
            "mcp_custom-1700000000000_read_file");
  auto p = parseMcpExposedName("mcp_custom-1700000000000_read_file");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->first, "custom-1700000000000");
  EXPECT_EQ(p->second, "read_file");
  // Rejected in turn: no tool part, an empty server id, an empty tool name, a missing prefix, and
  // the prefix alone.
  for (const char* bad : {"mcp_abc", "mcp__x", "mcp_abc_", "read_file", "mcp_"})
    EXPECT_FALSE(parseMcpExposedName(bad)) << bad;
}

TEST(McpSchema, ConvertsForTheModelAndForTheRegistry) {
  Json tool = Json::parse(R"({
    "name": "search",
    "inputSchema": {"type": "object", "required": ["q"], "properties": {
      "q": {"type": "string", "description": "Query", "minLength": 1},
      "limit": {"type": "integer", "default": 5},
      "tags": {"type": "array", "items": {"type": "integer"}},
      "filter": {"type": "object", "required": ["k"],
                 "properties": {"k": {"type": "integer", "description": "Key", "enum": [1, 2]}}},
      "mode": {"type": "null"}
    }}})");
  // In the model form, "integer" becomes "number" (nested items and properties too), minLength is
  // dropped, enum is kept, and a tool with no description gets "MCP tool: {name}".
  Json entry = mcpToolToChatCompletionTool("srv", tool);
  EXPECT_EQ(entry["function"]["name"], "mcp_srv_search");
  EXPECT_EQ(entry["function"]["description"], "MCP tool: search");
  Json params = entry["function"]["parameters"];
  EXPECT_EQ(params["required"], Json::parse(R"(["q"])"));
  EXPECT_EQ(params["properties"]["q"], Json::parse(R"({"type":"string","description":"Query"})"));
  EXPECT_EQ(params["properties"]["limit"], Json::parse(R"({"type":"number","default":5})"));
  EXPECT_EQ(params["properties"]["tags"]["items"], Json::parse(R"({"type":"number"})"));
  EXPECT_EQ(params["properties"]["filter"],
            Json::parse(R"({"type":"object","properties":{"k":{"type":"number","description":"Key",
                        "enum":[1,2]}},"required":["k"]})"));

  // The registry form keeps the original item and property types but drops enum. A property with
  // no description gets "Parameter: {name}", and type "null" becomes "string". The parameters are
  // checked by position: q, limit, tags, filter, mode.
  AgentTool t = mcpToolToAgentTool("srv", tool);
  EXPECT_EQ(t.name, "mcp_srv_search");
  EXPECT_EQ(t.category, ToolCategory::SystemManagement);
  EXPECT_FALSE(t.requiresConfirmation);
  ASSERT_EQ(t.parameters.size(), 5u);
  EXPECT_TRUE(t.parameters[0].required);
  EXPECT_EQ(t.parameters[1].type, "number");
  EXPECT_FALSE(t.parameters[1].required);
  EXPECT_EQ(t.parameters[1].description, "Parameter: limit");
  EXPECT_EQ(*t.parameters[1].defaultValue, 5);
  EXPECT_EQ(*t.parameters[2].items, Json::parse(R"({"type":"integer"})"));
  EXPECT_EQ(*t.parameters[3].properties,
            Json::parse(R"({"k":{"type":"integer","description":"Key"}})"));
  EXPECT_EQ(t.parameters[4].type, "string");
}

TEST(McpResults, ContentBecomesTheResultAndErrorsGiveTheirText) {
  // Each answer maps to a result and an optional error. Empty content gives a null result; a
  // single text item becomes its string; a single non-text item is kept as an object; several
  // items stay an array. With isError the result is null and the error is the content's text (the
  // empty text adds nothing here), or a fixed message when there is no content.
  struct Case {
    const char* answer;
    Json result;
    std::optional<std::string> error;
  } cases[] = {
      {R"({"content":[]})", nullptr, std::nullopt},
      {R"({"content":[{"type":"text","text":"hi"}]})", "hi", std::nullopt},
      {R"({"content":[{"type":"image","data":"AA","mimeType":"image/png"}]})",
       Json::parse(R"({"type":"image","data":"AA","mimeType":"image/png"})"), std::nullopt},
      {R"({"content":[{"type":"image","data":"AA"},{"type":"text","text":"t"}]})",
       Json::parse(R"([{"type":"image","data":"AA"},{"type":"text","text":"t"}])"), std::nullopt},
      {R"({"content":[{"type":"text","text":""},{"type":"text","text":"denied"}],"isError":true})",
       nullptr, "denied"},
      {R"({"content":[],"isError":true})", nullptr, "MCP tool returned an error"},
  };
  for (auto& c : cases) {
    auto r = mcpCallAnswerToToolResult("mcp_s_t", Json::parse(c.answer));
    EXPECT_EQ(r.result, c.result) << c.answer;
    EXPECT_EQ(r.error, c.error) << c.answer;
  }
}

TEST(McpConfig, CustomFormCatalogueAndEnvironment) {
  // The command and arguments are trimmed, and the arguments are split on runs of spaces. Env
  // lines split at the first '=' and both sides are trimmed, so " B = two = 2 " gives B → "two =
  // 2". Lines without '=', or with an empty key, are dropped.
  CustomServerForm f;
  f.command = " node ";
  f.arguments = "  server.js   --root  /tmp ";
  f.envText = "A=1\n B = two = 2 \nnoequals\n=x\n";
  // The id is "custom-" followed by the number passed in; the name is the command, or the URL for
  // an http form.
  auto c = customServerConfig(f, 1700000000000);
  EXPECT_EQ(c.id, "custom-1700000000000");
  EXPECT_EQ(c.name, "node");
  EXPECT_EQ(c.args, (std::vector<std::string>{"server.js", "--root", "/tmp"}));
  EXPECT_EQ(c.env, (std::map<std::string, std::string>{{"A", "1"}, {"B", "two = 2"}}));
  f.command = "";
  EXPECT_THROW(customServerConfig(f, 1), base::Error);
  CustomServerForm h;
  h.transport = "http";
  h.url = "http://127.0.0.1:9/mcp";
  EXPECT_EQ(customServerConfig(h, 2).name, "http://127.0.0.1:9/mcp");

  // The user's arguments are appended after the entry's fixed arguments.
  auto fs = catalogueServerConfig(*findCatalogueEntry("mcp-filesystem"), {"/data"});
  EXPECT_EQ(fs.command, "npx");
  EXPECT_EQ(fs.args, (std::vector<std::string>{
                         "-y", "@modelcontextprotocol/server-filesystem@2026.8.31", "/data"}));
  // The brave-search entry throws when it is given no extra arguments.
  EXPECT_THROW(catalogueServerConfig(*findCatalogueEntry("mcp-brave-search")), base::Error);
  // No quick-add id may contain '_', because exposed names split at the first underscore after
  // "mcp_".
  for (auto& e : MCP_QUICK_ADD_SERVERS()) EXPECT_EQ(e.id.find('_'), std::string::npos);

  // The names are matched regardless of case: a token and an api_key name count as secret, PATH
  // does not.
  EXPECT_TRUE(isSecretEnvName("GITHUB_TOKEN"));
  EXPECT_TRUE(isSecretEnvName("brave_api_key"));
  EXPECT_FALSE(isSecretEnvName("PATH"));
  // The env map must survive a round trip through JSON unchanged.
  EXPECT_EQ(mcpServerConfigFromJson(toJson(c)).env, c.env);

  // The missing command or URL is only reported once the type is stdio or http. Reaching
  // ADD_FAILURE means createMcpTransport did not throw for that type.
  for (auto [type, message] : std::vector<std::pair<std::string, std::string>>{
           {"websocket", "WebSocket transport not yet implemented"},
           {"smoke", "Unknown transport type: smoke"},
           {"stdio", "Command is required for stdio transport"},
           {"http", "URL is required for HTTP transport"}}) {
    McpServerConfig bad;
    bad.type = type;
    try {
      createMcpTransport(bad);
      ADD_FAILURE() << type;
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Against the scripted server.

TEST(McpManager, PagedListingCallsAndNamesOverStdioWithNoiseAndSplitWrites) {
  QuietLogs quiet;
  // Everything is gathered inside the coroutine, and the assertions run after runOnCore has handed
  // the Outcome back.
  struct Outcome {
    std::vector<std::string> names;
    Json openai;
    std::vector<ToolResult> results;
    std::vector<std::string> events;
    McpServerState state;
    int pid = 0;
    std::vector<AgentTool> internal;
  };
  auto o = base::runOnCore<Outcome>([]() -> Task<Outcome> {
    Outcome res;
    MCPServerManager m;
    m.addListener([&res](const McpManagerEvent& e) { res.events.push_back(e.type); });
    // These are the behaviours named in the test title (paged listing, noise, split writes); all
    // seven tools must still arrive in order.
    co_await m.connect(fakeServer("custom-1700000000000", {"paged", "noise", "split"}));
    res.names = m.getToolNames();
    res.openai = m.getOpenAITools();
    res.state = m.getState("custom-1700000000000");
    res.pid = m.serverPid("custom-1700000000000");
    res.internal = m.getInternalTools();
    const std::string p = "mcp_custom-1700000000000_";
    // Four real tools, two malformed names and a server that is not connected. The last three come
    // back as errors inside ToolResult, not as exceptions, so all seven calls yield results.
    for (auto [name, args] :
         std::vector<std::pair<std::string, Json>>{{p + "echo", {{"text", "héllo"}}},
                                                   {p + "add", {{"a", 40}, {"b", 2}}},
                                                   {p + "picture", Json::object()},
                                                   {p + "fail", Json::object()},
                                                   {"mcp_abc", Json::object()},
                                                   {"mcp__x", Json::object()},
                                                   {"mcp_other_echo", Json::object()}})
      res.results.push_back(co_await m.executeTool(name, args, {}));
    // The registry record runs the same call.
    for (auto& t : res.internal)
      if (t.name == p + "echo") res.results.push_back(co_await t.execute({{"text", "again"}}, {}));
    co_await m.disconnect("custom-1700000000000");
    // Disconnecting fires server_disconnected. The status pushed afterwards ends the list with
    // "disconnected".
    res.events.push_back(m.getStatus("custom-1700000000000"));
    co_return res;
  }());
  const std::string p = "mcp_custom-1700000000000_";
  EXPECT_EQ(o.names, (std::vector<std::string>{p + "echo", p + "add", p + "picture", p + "fail",
                                               p + "hang", p + "die", p + "env"}));
  ASSERT_EQ(o.openai.size(), 7u);
  EXPECT_EQ(o.openai[1]["function"]["parameters"]["properties"]["a"]["type"], "number");
  EXPECT_EQ(o.openai[2]["function"]["description"], "MCP tool: picture");
  EXPECT_EQ(o.state.status, "connected");
  EXPECT_EQ(o.state.tools.size(), 7u);
  EXPECT_TRUE(o.state.connectedAt);
  EXPECT_EQ(o.internal.size(), 7u);
  ASSERT_EQ(o.results.size(), 8u);
  EXPECT_EQ(o.results[0].result, "héllo");
  // The add tool answers with text content, so the result is the string "42", not a number.
  EXPECT_EQ(o.results[1].result, "42");
  ASSERT_TRUE(o.results[2].result.is_array());
  EXPECT_EQ(o.results[2].result[0]["type"], "image");
  EXPECT_EQ(o.results[2].result[1]["text"], "a tiny picture");
  EXPECT_EQ(o.results[3].error, "the disk is on fire");
  EXPECT_EQ(o.results[4].error, "Invalid MCP tool name: mcp_abc");
  EXPECT_EQ(o.results[5].error, "Invalid MCP tool name: mcp__x");
  EXPECT_EQ(o.results[6].error, "MCP server \"other\" is not connected");
  EXPECT_EQ(o.results[7].result, "again");
  EXPECT_EQ(o.events, (std::vector<std::string>{"server_connecting", "server_connected",
                                                "server_disconnected", "disconnected"}));
  // Disconnecting must end the child; its pid has to disappear within about 3 seconds.
  EXPECT_TRUE(mcpTestGone(o.pid)) << "the server's process is left running";
}

TEST(McpManager, ServerRequestsAreAnsweredAndMergedMessagesRead) {
  QuietLogs quiet;
  auto text = base::runOnCore<std::string>([]() -> Task<std::string> {
    MCPServerManager m;
    co_await m.connect(fakeServer("srv", {"ping-first", "merged"}));
    // With these behaviours the server sends its own requests before answering. The echo text then
    // carries, after "x ", the JSON answers our side gave: an empty result, an empty roots list,
    // and error -32601 (method not found) for the unknown method.
    auto r = co_await m.executeTool("mcp_srv_echo", {{"text", "x"}}, {});
    m.disconnectAllNow();
    co_return r.error ? *r.error : r.result.get<std::string>();
  }());
  ASSERT_EQ(text.substr(0, 2), "x ");
  Json answers = Json::parse(text.substr(2));
  EXPECT_EQ(answers[0]["result"], Json::object());
  EXPECT_EQ(answers[1]["result"], Json::parse(R"({"roots":[]})"));
  EXPECT_EQ(answers[2]["error"]["code"], -32601);
}

TEST(McpManager, FailuresOfSilentExitingAndDyingServers) {
  QuietLogs quiet;
  const std::string log = mcpTestTemp("hang_log");
  // The log is removed first so readLog sees only this run's messages.
  std::filesystem::remove(log);
  struct Outcome {
    std::string silent, exitStart, spawn, hang, die, afterDie;
    McpServerState silentState, dieState;
    std::vector<std::string> events;
  };
  auto o = base::runOnCore<Outcome>([](std::string log) -> Task<Outcome> {
    Outcome res;
    MCPServerManager m;
    // A 600 ms limit makes the silent server fail quickly with a timeout on initialize, and leaves
    // its state as "error" with that message.
    m.setRequestTimeoutMs(600);
    auto attempt = [&m](McpServerConfig c) -> Task<std::string> {
      try {
        co_await m.connect(c);
      } catch (const std::exception& e) {
        co_return std::string(e.what());
      }
      co_return std::string("connected");
    };
    res.silent = co_await attempt(fakeServer("silent", {"silent"}));
    res.silentState = m.getState("silent");
    // A loaded machine may take longer than the short limit to start a server.
    m.setRequestTimeoutMs(20000);
    // The server exits during start-up. The error must name "Process closed" and include the line
    // the server wrote to its error output.
    res.exitStart = co_await attempt(fakeServer("early", {"exit-start"}));
    McpServerConfig missing;
    missing.id = "missing";
    missing.command = "/nonexistent/mcp-server";
    // A missing executable fails with the "Failed to start MCP server: " prefix.
    res.spawn = co_await attempt(missing);

    co_await m.connect(fakeServer("srv", {}, log));
    m.setRequestTimeoutMs(600);
    // The listener is added after the connect, so only events caused by hang and die are counted;
    // the timed-out hang produces none, die produces one.
    m.addListener([&res](const McpManagerEvent& e) { res.events.push_back(e.type); });
    auto hang = co_await m.executeTool("mcp_srv_hang", Json::object(), {});
    res.hang = hang.error.value_or("");
    // Let the cancellation reach the server.
    co_await base::sleep(300);
    // When the server dies mid-call, the call fails with "Process closed", the state becomes
    // "disconnected" with no tools, and later calls see "not connected".
    auto die = co_await m.executeTool("mcp_srv_die", Json::object(), {});
    res.die = die.error.value_or("");
    res.dieState = m.getState("srv");
    auto after = co_await m.executeTool("mcp_srv_echo", {{"text", "x"}}, {});
    res.afterDie = after.error.value_or("");
    co_return res;
  }(log));
  EXPECT_EQ(o.silent, "Request timed out: initialize");
  EXPECT_EQ(o.silentState.status, "error");
  EXPECT_EQ(o.silentState.error, "Request timed out: initialize");
  EXPECT_NE(o.exitStart.find("Process closed"), std::string::npos) << o.exitStart;
  EXPECT_NE(o.exitStart.find("cannot open the database: permission denied"), std::string::npos)
      << o.exitStart;
  EXPECT_EQ(o.spawn.rfind("Failed to start MCP server: ", 0), 0u) << o.spawn;
  EXPECT_EQ(o.hang, "Request timed out: tools/call");
  EXPECT_EQ(o.die, "Process closed");
  EXPECT_EQ(o.dieState.status, "disconnected");
  EXPECT_TRUE(o.dieState.tools.empty());
  EXPECT_EQ(o.afterDie, "MCP server \"srv\" is not connected");
  EXPECT_EQ(o.events, std::vector<std::string>{"server_disconnected"});

  std::string hangId;
  bool cancelled = false, initializedSent = false;
  // The cancellation must carry the id of the hang call, and the ids are strings. The last
  // cancellation in the log decides the flag.
  for (auto& m : readLog(log)) {
    if (m.value("method", "") == "tools/call" && m["params"]["name"] == "hang")
      hangId = m["id"].get<std::string>();
    if (m.value("method", "") == "notifications/initialized") initializedSent = true;
    if (m.value("method", "") == "notifications/cancelled")
      cancelled = m["params"]["requestId"] == hangId;
  }
  EXPECT_TRUE(initializedSent);
  EXPECT_TRUE(cancelled) << "the timed-out call was not cancelled at the server";
  std::filesystem::remove(log);
}

TEST(McpManager, ConcurrentConnectsStartOneProcessAndEnabledServersConnectInParallel) {
  QuietLogs quiet;
  const std::string log = mcpTestTemp("twice_log");
  std::filesystem::remove(log);
  auto ids = base::runOnCore<std::vector<std::string>>(
      [](std::string log) -> Task<std::vector<std::string>> {
        MCPServerManager m;
        auto c = fakeServer("twice", {}, log);
        std::vector<Task<void>> both;
        // Two concurrent connects with the same config must share one process; the log shows a
        // single initialize.
        both.push_back(m.connect(c));
        both.push_back(m.connect(c));
        co_await base::whenAll(std::move(both));
        auto a = fakeServer("auto", {});
        a.autoConnect = true;
        auto off = fakeServer("off", {});
        off.autoConnect = true;
        off.enabled = false;
        auto manual = fakeServer("manual", {});
        auto broken = fakeServer("broken", {"exit-start"});
        broken.autoConnect = true;
        // Only servers that are both enabled and autoConnect are started. "broken" fails without
        // throwing out of connectEnabledServers, so the connected ids are "twice" then "auto".
        co_await m.connectEnabledServers({a, off, manual, broken});
        auto out = m.getConnectedServerIds();
        m.disconnectAllNow();
        co_return out;
      }(log));
  EXPECT_EQ(ids, (std::vector<std::string>{"twice", "auto"}));
  int initializes = 0;
  // The bool from the comparison adds 0 or 1.
  for (auto& m : readLog(log)) initializes += m.value("method", "") == "initialize";
  EXPECT_EQ(initializes, 1);
  std::filesystem::remove(log);
}

TEST(McpManager, RegistryOffersAndRunsTheConnectedTools) {
  QuietLogs quiet;
  struct Outcome {
    std::vector<std::string> offered;
    ToolResult call;
    ToolResult disabled;
    std::size_t afterDisconnect = 0;
  };
  auto o = base::runOnCore<Outcome>([]() -> Task<Outcome> {
    Outcome res;
    AgentTool local;
    local.name = "local_tool";
    local.description = "A local tool";
    local.execute = [](Json, ToolExecutionContext) -> Task<ToolResult> { co_return ToolResult{}; };
    // reg is declared before m, so m is destroyed first; clearing the source at the end keeps reg
    // from holding &m past m's lifetime.
    ToolRegistry reg(platform::Profile::Linux, {local});
    MCPServerManager m;
    reg.setMcpToolSource(&m);
    co_await m.connect(fakeServer("srv", {}));
    // Local tools come first, then the seven MCP tools, which gives 8 entries.
    for (auto& e : reg.getAgentTools()) res.offered.push_back(e["function"]["name"]);
    res.call = co_await reg.executeTool("mcp_srv_add", {{"a", 1}}, false, {});
    ToolExecutionContext ctx;
    ctx.enabledToolNames = std::vector<std::string>{"local_tool"};
    // Listing only local_tool in enabledToolNames makes the MCP call fail with an error.
    res.disabled = co_await reg.executeTool("mcp_srv_add", {{"a", 1}}, false, ctx);
    co_await m.disconnect("srv");
    // After the disconnect, only the local tool is offered.
    res.afterDisconnect = reg.getAgentTools().size();
    reg.setMcpToolSource(nullptr);
    co_return res;
  }());
  ASSERT_EQ(o.offered.size(), 8u);
  EXPECT_EQ(o.offered[0], "local_tool");
  EXPECT_EQ(o.offered[1], "mcp_srv_echo");
  EXPECT_EQ(o.call.result, "2");
  EXPECT_TRUE(o.call.duration);
  EXPECT_TRUE(o.disabled.error);
  EXPECT_EQ(o.afterDisconnect, 1u);
}

TEST(McpHttpTransport, RequestsAnswersErrorsAndSessionHeader) {
  QuietLogs quiet;
  const std::string portFile = mcpTestTemp("http_port");
  const std::string log = mcpTestTemp("http_log");
  std::filesystem::remove(portFile);
  std::filesystem::remove(log);
  struct Outcome {
    std::vector<std::string> names;
    ToolResult echo, status500, unknown;
    std::string afterStop;
  };
  auto o = base::runOnCore<Outcome>([](std::string portFile, std::string log) -> Task<Outcome> {
    Outcome res;
    // With --http, the fake server writes its chosen port to portFile. The loop below waits up to
    // 500 × 20 ms, about 10 s, for that file.
    platform::SpawnOptions so{{"python3", mcpTestFake(), "--http", portFile, "--log", log}, "", {}};
    auto server = platform::processLauncher().spawn(so, {});
    for (int i = 0; i < 500 && !std::filesystem::exists(portFile); ++i) co_await base::sleep(20);
    std::ifstream in(portFile);
    std::string port;
    in >> port;
    McpServerConfig c;
    c.id = "web";
    c.type = "http";
    c.url = "http://127.0.0.1:" + port + "/mcp";
    // Extra headers are sent with each request; the server logs the headers under "_headers" with
    // lower-case names.
    c.headers = {{"X-Extra", "yes"}};
    MCPServerManager m;
    co_await m.connect(c);
    res.names = m.getToolNames();
    res.echo = co_await m.executeTool("mcp_web_echo", {{"text", "over http"}}, {});
    // An HTTP 500 becomes the error "HTTP error: 500 Internal Server Error", and an unknown tool
    // yields the server's "Unknown tool: nothing".
    res.status500 = co_await m.executeTool("mcp_web_status500", Json::object(), {});
    res.unknown = co_await m.executeTool("mcp_web_nothing", Json::object(), {});
    co_await m.disconnect("web");
    auto after = co_await m.executeTool("mcp_web_echo", Json::object(), {});
    res.afterStop = after.error.value_or("");
    // The server process was spawned here, not by the manager, so the test kills it and waits for
    // it.
    server->kill();
    co_await server->wait();
    co_return res;
  }(portFile, log));
  EXPECT_EQ(o.names.size(), 7u);
  EXPECT_EQ(o.echo.result, "over http");
  EXPECT_EQ(o.status500.error, "HTTP error: 500 Internal Server Error");
  EXPECT_EQ(o.unknown.error, "Unknown tool: nothing");
  EXPECT_EQ(o.afterStop, "MCP server \"web\" is not connected");
  std::set<std::string> sessions;
  bool extra = true, initialized = false;
  // Every logged request must carry the same non-empty x-session-id and the extra header, and the
  // initialized notification must appear.
  for (auto& m : readLog(log)) {
    sessions.insert(m["_headers"].value("x-session-id", ""));
    extra = extra && m["_headers"].value("x-extra", "") == "yes";
    initialized = initialized || m.value("method", "") == "notifications/initialized";
  }
  EXPECT_EQ(sessions.size(), 1u);
  EXPECT_FALSE(sessions.begin()->empty());
  EXPECT_TRUE(extra);
  EXPECT_TRUE(initialized);
  std::filesystem::remove(portFile);
  std::filesystem::remove(log);
}

}  // namespace
}  // namespace veltra::tools
