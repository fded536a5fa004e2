/*
 * Builds the agent's tool catalog and runs its tools. Built-in tool families for the platform
 * profile, or a list passed in, are gathered lazily into records_ and indexed by name in byName_.
 * Cached views are derived from those records: all tools, tools visible to the model, and per-tool
 * JSON schemas with shortened descriptions; invalidateToolCache drops these views. Execution
 * passes through preflight (existence and enable checks), an optional user confirmation, and then
 * runWithToolTimeout. That function races the tool's task against a timer and the caller's abort
 * signal. MCP tools, named with an "mcp_" prefix, are forwarded to mcp_ under their own time
 * limit.
 */
#include "tools/registry.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/log.h"
#include "base/regex.h"
#include "base/text.h"
#include "tools/command_tools.h"
#include "tools/file_tools.h"
#include "tools/git_tools.h"
#include "tools/memory_tools.h"
#include "tools/system_tools.h"
#include "tools/web_tools.h"

namespace veltra::tools {

using base::Regex;

// Tools named here are left out of getLLMVisibleTools and so out of the schemas sent to the model.
// They stay registered and callable by name, and isToolEnabled ties each one to the switch of its
// successor.
const std::set<std::string> LLM_HIDDEN_TOOLS = {"create_directory",
                                                "copy_file",
                                                "move_file",
                                                "create_file",
                                                "restore_file",
                                                "list_file_backups",
                                                "run_command",
                                                "run_cmd",
                                                "get_system_info",
                                                "send_notification",
                                                "read_clipboard",
                                                "write_clipboard",
                                                "get_running_apps",
                                                "get_active_window",
                                                "run_background",
                                                "run_wsl",
                                                "check_background",
                                                "wait_for_background",
                                                "open_url",
                                                "open_web_search",
                                                "fetch_webpage",
                                                "download_file",
                                                "read_webpage_dynamic",
                                                "describe_image_for_generation",
                                                "git_status",
                                                "git_log",
                                                "git_diff",
                                                "git_branch",
                                                "git_info"};

// In toolTimeLimitMs these names get kLongRunningToolLimitMs instead of kDefaultToolLimitMs,
// unless the tool sets its own positive timeoutMs.
const std::set<std::string> LONG_RUNNING_TOOLS = {"exec",
                                                  "process",
                                                  "generate_image",
                                                  "describe_image_for_generation",
                                                  "write_file",
                                                  "create_file",
                                                  "search_files",
                                                  "run_background",
                                                  "run_command",
                                                  "run_cmd",
                                                  "run_wsl",
                                                  "open_file_dialog",
                                                  "save_file_dialog",
                                                  "ask_human"};

// compactParameterDescription allows parameters with these names 140 UTF-16 units of description;
// every other parameter gets 90.
const std::set<std::string> KEY_PARAMETER_NAMES = {
    "path",    "source", "destination", "url",   "query",     "pattern", "command", "cwd",
    "content", "find",   "replace",     "edits", "startLine", "endLine", "id"};

// The user's switch of the visible tool also governs these hidden ones.
const std::map<std::string, std::string> HIDDEN_TOOL_SUCCESSORS = {
    {"run_command", "exec"},
    {"run_cmd", "exec"},
    {"run_background", "exec"},
    {"run_wsl", "exec"},
    {"check_background", "process"},
    {"wait_for_background", "process"},
    {"create_directory", "write_file"},
    {"copy_file", "write_file"},
    {"move_file", "write_file"},
    {"create_file", "write_file"},
    {"restore_file", "write_file"},
    {"list_file_backups", "read_file"},
    {"get_system_info", "exec"},
    {"send_notification", "exec"},
    {"read_clipboard", "exec"},
    {"write_clipboard", "exec"},
    {"get_running_apps", "launch_application"},
    {"get_active_window", "launch_application"},
    {"open_url", "read_webpage"},
    {"open_web_search", "web_search"},
    {"fetch_webpage", "read_webpage"},
    {"download_file", "read_webpage"},
    {"read_webpage_dynamic", "read_webpage"},
    {"describe_image_for_generation", "generate_image"},
    {"git_status", "git"},
    {"git_log", "git"},
    {"git_diff", "git"},
    {"git_branch", "git"},
    {"git_info", "git"},
};

const char* const HOST_REQUIRED_ERROR =
    "This feature requires the desktop app. Start Veltra on your desktop (run `veltra`) and try "
    "again from there.";

// In compact mode a description from this table replaces the tool's own description outright, so
// compactToolDescription is never applied to these names.
const std::map<std::string, std::string> COMPACT_TOOL_DESCRIPTIONS = {
    {"read_file",
     "Read a text file. Required: path. Optional: startLine/endLine for partial reads. For large "
     "files, use ranges."},
    {"search_in_file",
     "Search inside ONE file. Required: path + query. Use before read_file on large files to find "
     "exact line numbers."},
    {"search_files",
     "Search across files in a directory. Required: path + pattern. Optional: filePattern glob, "
     "caseSensitive, maxResults."},
    {"list_directory",
     "List files/dirs. Required: path. Optional: recursive, includeHidden, maxDepth. For deep "
     "trees "
     "use exec with tree/dir."},
    {"write_file",
     "Write/create file. REQUIRED: path + content (actual text, not description). Auto-creates "
     "dirs. Use edit_file for partial changes."},
    {"edit_file",
     "Edit existing file. ALWAYS read_file FIRST to see current content. PREFERRED: find+replace "
     "{\"path\":\"...\",\"find\":\"exact text from file\",\"replace\":\"new text\"} — copy find "
     "text VERBATIM from read_file output. BATCHING: edits:[{find,replace},...] for multiple "
     "changes in one call. LINE MODE (use only when find/replace is impractical): "
     "{\"startLine\":10,\"endLine\":15,\"replace\":\"new content\"} — line numbers must be "
     "positive "
     "integers. CRITICAL: If edit fails with \"text not found\", re-read the file and copy the "
     "exact text again."},
    {"exec",
     "Run shell command. Shell auto-detected: CMD syntax→CMD, PowerShell syntax→PS, neutral "
     "(npm/git/python)→PS, shell:\"wsl\"→Linux. Quote paths with spaces. background:true for "
     "servers/long tasks→returns id for process tool. Interactive commands blocked→use ask_human."},
    {"process",
     "Manage background processes. Required: {\"action\":\"list|poll|wait|kill|log\"}. "
     "poll/wait/kill/log need {\"id\":\"bg_1\"}. wait blocks until exit (for builds/installs). "
     "poll "
     "returns recent output (for servers/watchers). kill terminates. Examples: "
     "{\"action\":\"wait\",\"id\":\"bg_1\"} | {\"action\":\"poll\",\"id\":\"bg_1\"} | "
     "{\"action\":\"list\"}"},
    {"ask_human",
     "Pause and ask user a question. Use when: interactive input needed, same approach failed 2+ "
     "times, need credentials, or genuinely uncertain. Required: question."},
    {"web_search",
     "Search the web and return results/snippets. Required: {\"query\":\"...\"}. Optional: "
     "maxResults. Use when you need up-to-date external information."},
    {"read_webpage",
     "Fetch and extract webpage content. Required: {\"url\":\"https://...\"}. Use after web_search "
     "to inspect a result in detail."},
    {"write_wsl_file",
     "Write file into WSL. ALWAYS use instead of heredocs/echo/cat — avoids shell-escaping. "
     "Required: path + content. Optional: distro, executable (chmod +x)."},
    {"git",
     "Git operations. Required: action (status|log|diff|branch|info|add|commit|push|pull). "
     "Optional: cwd. add: files=\"all\"/path. commit: message required. push: auto-sets upstream. "
     "ALWAYS use instead of exec for git."},
    {"create_group_chat",
     "Create a specialist group chat. Provide agents:[\"planner\",\"reviewer\"] or "
     "agentSpecs:[{role,...}]. Optional: id, maxTurns, speakerSelectionMethod "
     "(round_robin|random|auto)."},
    {"add_agent_to_chat",
     "Add another specialist to an existing group chat. Required: id. Provide agent:\"reviewer\" "
     "or agentSpec:{role,...}."},
    {"run_group_chat", "Run a previously created group chat on a task. Required: id, task."},
    {"create_team",
     "Create a flexible team. Required: at least one member via members:[\"planner\",...] or "
     "memberSpecs:[{role,...}]. Optional: id, supervisor/supervisorSpec, executionMode "
     "(parallel|sequential), discussion settings."},
    {"run_team",
     "Run a previously created team on a task. Required: id, task. Optional: withFeedback, "
     "executionMode (parallel|sequential), discussion settings."},
    {"get_autogen_status",
     "Inspect current group chats, teams, and temporary specialist agents for this session."},
};

// The Windows profile gets the table unchanged. Every other profile gets a copy in which exec,
// write_wsl_file and list_directory are reworded for bash on Linux.
const std::map<std::string, std::string>& compactToolDescriptions(platform::Profile profile) {
  if (profile == platform::Profile::Windows) return COMPACT_TOOL_DESCRIPTIONS;
  // The static local is built on the first non-Windows call and reused afterwards, so the returned
  // reference stays valid for the life of the program.
  static const std::map<std::string, std::string> posix = [] {
    auto m = COMPACT_TOOL_DESCRIPTIONS;
    m["exec"] =
        "Run shell command in bash on this Linux PC, exactly as written (shell:\"wsl\"/\"bash\" "
        "mean the same bash). Quote paths with spaces. background:true for servers/long "
        "tasks→returns id for process tool. Interactive commands blocked→use ask_human.";
    m["write_wsl_file"] =
        "Write a file on this Linux PC. ALWAYS use instead of heredocs/echo/cat — avoids "
        "shell-escaping. Required: path (absolute) + content. Optional: executable (chmod +x). "
        "The user confirms each write.";
    m["list_directory"] =
        "List files/dirs. Required: path. Optional: recursive, includeHidden, maxDepth. For deep "
        "trees use exec with find or tree.";
    return m;
  }();
  return posix;
}

// ---------------------------------------------------------------------------------------------
// Compaction.

namespace {
// Turns every run of whitespace, line breaks included, into one space and trims both ends; "a\n\n
// b " becomes "a b".
std::string collapseWhitespace(const std::string& s) {
  static const Regex ws(R"(\s+)", "g");
  return base::jsTrim(ws.replace(s, " "));
}
// Each match runs from the opening parenthesis only to the first closing one, with surrounding
// spaces, and becomes a single space. For example, "x (y (z) w) v" becomes "x w) v".
std::string dropParentheses(const std::string& s) {
  static const Regex paren(R"(\s*\([^)]*\)\s*)", "g");
  return paren.replace(s, " ");
}
}  // namespace

// The text is first stripped of parenthesised asides and whitespace runs. When still over its
// limit, it keeps the first emphasised clause, preceded by as much of the opening text as fits.
// Example with limit 90 and a 30-unit clause: headLen is 90-30-3 = 57, so the result is at most
// 57+1+30 = 88 units.
std::string compactParameterDescription(const std::string& paramName,
                                        const std::string& description) {
  auto text = collapseWhitespace(dropParentheses(description));
  // Lengths are counted in UTF-16 code units, the way a JavaScript string length counts them.
  std::size_t limit = KEY_PARAMETER_NAMES.count(paramName) ? 140 : 90;
  if (base::utf16Length(text) <= limit) return text;
  // There is no "g" flag, so only the first REQUIRED/CRITICAL/IMPORTANT/MUST clause (any case) is
  // found. It runs to the next period.
  static const Regex emphasisRe(R"(\b(REQUIRED|CRITICAL|IMPORTANT|MUST)\b[^.]*\.?)", "i");
  if (auto m = emphasisRe.exec(text)) {
    auto emphasis = base::jsTrim(m->str());
    auto emphasisLen = base::utf16Length(emphasis);
    // The guard keeps the unsigned subtraction from wrapping. A clause of 87 units or more leaves
    // headLen at 0, so the head is empty and the clause alone is returned, cut to the limit.
    std::size_t headLen = limit > emphasisLen + 3 ? limit - emphasisLen - 3 : 0;
    auto head = base::jsTrim(base::utf16Prefix(text, headLen));
    // If the head already contains the clause, it is not repeated: the fallback below returns only
    // the clause and drops the head.
    if (!head.empty() && !base::contains(head, emphasis))
      return base::jsTrim(base::utf16Prefix(head + " " + emphasis, limit));
    return base::jsTrim(base::utf16Prefix(emphasis, limit));
  }
  // With no emphasised clause, the text is cut hard at the limit, which may fall mid-word.
  return base::jsTrim(base::utf16Prefix(text, limit));
}

// The limit is 400 units when the description has an emphasis word, "Example:" or a {...} group,
// otherwise 300. Longer descriptions keep their key lines, lose boilerplate sentences and asides,
// and are cut to the first sentence if still too long.
std::string compactToolDescription(const std::string& description) {
  static const Regex emphasis(R"(\b(REQUIRED|CRITICAL|IMPORTANT|MUST|Example:|\{[^}]*\}))", "i");
  std::size_t limit = emphasis.test(description) ? 400 : 300;
  // A description within the limit is returned verbatim, parentheses and line breaks included.
  if (base::utf16Length(description) <= limit) return description;

  std::vector<std::string> keyLines;
  static const std::vector<Regex> keyRes = {
      Regex(R"(REQUIRED:[^\n]+)", "gi"), Regex(R"(CRITICAL:[^\n]+)", "gi"),
      Regex(R"(IMPORTANT:[^\n]+)", "gi"), Regex(R"(Example:\s*\{[^}]+\})", "gi")};
  // Key lines are taken from the untouched description, so parentheses inside them survive. Such a
  // line is then not found in the paren-stripped text below and gets appended in full.
  for (auto& re : keyRes)
    for (auto& m : re.matchAll(description)) keyLines.push_back(base::jsTrim(m.str()));

  // Each pattern removes from its trigger phrase through the next period, for example a whole
  // "Returns: ... ." sentence.
  static const std::vector<Regex> drop = {Regex(R"(Use this (when|to|for)[^.]+\.)", "gi"),
                                          Regex(R"(Returns?:?\s*[^.]+\.)", "gi"),
                                          Regex(R"(Note:?\s*[^.]+\.)", "gi")};
  std::string text = dropParentheses(description);
  for (auto& re : drop) text = re.replace(text, "");
  text = collapseWhitespace(text);
  // A key line is appended only when it is not already present verbatim in the cleaned text.
  for (auto& line : keyLines)
    if (!base::contains(text, line)) text += " " + line;

  // Keeps the text up to the first ". " plus a closing period, then adds key lines only while the
  // total stays strictly below the limit. Example: a 120-unit sentence and key lines of 100 and 90
  // units at limit 300 give 120+100+1 = 221, and 221+90+1 = 312 skips the second line. Text
  // without ". " is kept whole with a period added, and may still exceed the limit.
  if (base::utf16Length(text) > limit) {
    static const Regex sentenceEnd(R"(\.\s+)");
    auto m = sentenceEnd.exec(text);
    text = (m ? text.substr(0, m->position) : text) + ".";
    for (auto& line : keyLines)
      if (base::utf16Length(text) + base::utf16Length(line) + 1 < limit) text += " " + line;
  }
  return text;
}

// ---------------------------------------------------------------------------------------------
// Registry.

namespace {
// Families in registration order. A family joins this list when its Part is built.
std::vector<AgentTool> assembleBuiltInTools(platform::Profile profile) {
  std::vector<AgentTool> all;
  // Families are appended in call order. This order matters because initializeTools keeps the slot
  // of a name's first record and the content of its last.
  auto add = [&](std::vector<AgentTool> family) {
    for (auto& t : family) all.push_back(std::move(t));
  };
  add(execTools(profile));           // exec, process
  add(fileTools(profile));           // the file family with edit_file
  add(commandSystemTools(profile));  // the command family's part of systemTools
  add(systemTools());                // system info, notifications, clipboard, applications
  // screenTools
  add(webTools(profile));
  add(webFileTools(profile));  // download_file (the web family's file tool)
  add(readerTools(profile));
  // imageTools
  add(memoryTools());  // write_to_memory, create_daily_log
  add(gitTools());
  // orchestrationTools
  return all;
}
}  // namespace

// Nothing is built here; the built-in families are assembled on the first call that reaches
// initializeTools.
ToolRegistry::ToolRegistry(platform::Profile profile) : profile_(profile) {}

// The given list waits in records_ until initializeTools deduplicates it. custom_ makes that call
// use this list instead of the built-in families.
ToolRegistry::ToolRegistry(platform::Profile profile, std::vector<AgentTool> tools)
    : profile_(profile), custom_(true), records_(std::move(tools)) {}

ToolRegistry::~ToolRegistry() = default;

// Runs once; the flag is set before any work. Duplicate names keep the first position but take the
// last record, so [a, b, a2] gives records_ = [a2, b] with byName_ {a:0, b:1}.
void ToolRegistry::initializeTools() {
  if (initialized_) return;
  initialized_ = true;
  std::vector<AgentTool> list = custom_ ? std::move(records_) : assembleBuiltInTools(profile_);
  // A moved-from vector is valid but in an unspecified state, so it is cleared before being
  // refilled.
  records_.clear();
  for (auto& t : list) {
    auto it = byName_.find(t.name);
    if (it != byName_.end()) {
      records_[it->second] = std::move(t);  // a later record replaces the earlier one
    } else {
      byName_[t.name] = records_.size();
      records_.push_back(std::move(t));
    }
  }
}

// The returned pointer addresses an element of records_. That vector is filled once, so pointers
// handed out stay valid while the registry lives.
const AgentTool* ToolRegistry::getTool(const std::string& name) {
  initializeTools();
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : &records_[it->second];
}

// The pointer list is built once and reused until invalidateToolCache resets all_. Order follows
// registration order.
const std::vector<const AgentTool*>& ToolRegistry::getAllTools() {
  initializeTools();
  if (!all_) {
    all_.emplace();
    for (auto& t : records_) all_->push_back(&t);
  }
  return *all_;
}

// Filters getAllTools on every call; nothing is cached.
std::vector<const AgentTool*> ToolRegistry::getToolsByCategory(ToolCategory category) {
  std::vector<const AgentTool*> out;
  for (auto* t : getAllTools())
    if (t->category == category) out.push_back(t);
  return out;
}

// Relies on getAllTools to trigger initializeTools. The filtered list is cached in visible_ until
// invalidateToolCache.
const std::vector<const AgentTool*>& ToolRegistry::getLLMVisibleTools() {
  if (!visible_) {
    visible_.emplace();
    for (auto* t : getAllTools())
      if (!LLM_HIDDEN_TOOLS.count(t->name)) visible_->push_back(t);
  }
  return *visible_;
}

// Only tools visible to the model are listed here. getAllToolNamesWithMCP below also includes
// hidden built-ins and MCP tool names.
std::vector<std::string> ToolRegistry::getAllToolNames() {
  std::vector<std::string> out;
  for (auto* t : getLLMVisibleTools()) out.push_back(t->name);
  return out;
}

std::vector<std::string> ToolRegistry::getAllToolNamesWithMCP() {
  std::vector<std::string> out;
  for (auto* t : getAllTools()) out.push_back(t->name);
  if (mcp_)
    for (auto& n : mcp_->getToolNames()) out.push_back(n);
  return out;
}

// Builds one function entry in the chat-completions tools format, listing every parameter in
// properties and required parameters in required. In compact mode a parameter description is kept
// only if it is non-empty, differs from the parameter name ignoring case and is longer than 3
// units. Otherwise the description is always set, even when empty.
Json ToolRegistry::toolToChatCompletionTool(const AgentTool& tool, bool compact) {
  Json properties = Json::object();
  Json required = Json::array();
  for (auto& p : tool.parameters) {
    Json schema = Json::object();
    schema["type"] = p.type;
    if (compact) {
      if (!p.description.empty() &&
          base::jsToLowerCase(p.description) != base::jsToLowerCase(p.name) &&
          base::utf16Length(p.description) > 3)
        schema["description"] = compactParameterDescription(p.name, p.description);
    } else {
      schema["description"] = p.description;
    }
    if (p.defaultValue) schema["default"] = *p.defaultValue;
    if (p.type == "array") {
      if (p.items) {
        Json items = Json::object();
        // An items schema without a "type" falls back to "string"; only its properties and
        // required keys are copied beyond that.
        items["type"] = p.items->value("type", "string");
        if (p.items->contains("properties")) items["properties"] = (*p.items)["properties"];
        if (p.items->contains("required")) items["required"] = (*p.items)["required"];
        schema["items"] = items;
      } else {
        schema["items"] = Json{{"type", "string"}};
      }
    }
    if (p.type == "object" && p.properties) schema["properties"] = *p.properties;
    properties[p.name] = schema;
    if (p.required) required.push_back(p.name);
  }
  std::string description = tool.description;
  if (compact) {
    // The per-profile fixed table is checked first; compactToolDescription applies only to tools
    // it does not name.
    auto& fixed = compactToolDescriptions(profile_);
    auto it = fixed.find(tool.name);
    description = it != fixed.end() ? it->second : compactToolDescription(tool.description);
  }
  Json fn = Json::object();
  fn["name"] = tool.name;
  fn["description"] = description;
  fn["parameters"] = Json{{"type", "object"}, {"properties", properties}, {"required", required}};
  return Json{{"type", "function"}, {"function", fn}};
}

// Converted entries are cached by name in converted_, always in compact form, and reused on later
// calls until invalidateToolCache.
Json ToolRegistry::getBuiltInAgentTools() {
  Json out = Json::array();
  for (auto* t : getLLMVisibleTools()) {
    auto it = converted_.find(t->name);
    if (it == converted_.end())
      it = converted_.emplace(t->name, toolToChatCompletionTool(*t, true)).first;
    out.push_back(it->second);
  }
  return out;
}

// MCP tools are fetched on every call and never cached. A non-array answer is treated as no tools.
Json ToolRegistry::getMCPAgentTools() {
  if (!mcp_) return Json::array();
  auto tools = mcp_->getOpenAITools();
  return tools.is_array() ? tools : Json::array();
}

// The built-in array is cached in builtInArray_ only while there are no MCP tools. When MCP tools
// exist, a fresh array is built each call with MCP entries after the built-ins.
Json ToolRegistry::getAgentTools() {
  auto mcp = getMCPAgentTools();
  if (mcp.empty() && builtInArray_) return *builtInArray_;
  auto builtIn = getBuiltInAgentTools();
  if (mcp.empty()) {
    builtInArray_ = builtIn;
    return builtIn;
  }
  for (auto& e : mcp) builtIn.push_back(e);
  return builtIn;
}

// Result order follows the registry and then the MCP source, not the order of names. Unknown names
// are silently skipped, as are MCP entries without a "function" object.
Json ToolRegistry::getAgentToolsByNames(const std::vector<std::string>& names) {
  std::set<std::string> wanted(names.begin(), names.end());
  Json out = Json::array();
  for (auto& e : getBuiltInAgentTools())
    if (wanted.count(e["function"]["name"].get<std::string>())) out.push_back(e);
  for (auto& e : getMCPAgentTools()) {
    if (!e.is_object() || !e.contains("function")) continue;
    auto name = e["function"].value("name", "");
    if (wanted.count(name)) out.push_back(e);
  }
  return out;
}

// Only derived views are dropped; records_ and byName_ stay as they are, so the next calls rebuild
// lists and JSON from the same records.
void ToolRegistry::invalidateToolCache() {
  all_.reset();
  visible_.reset();
  converted_.clear();
  builtInArray_.reset();
}

// Waiting calls (wait_for_background, or process with action "wait") get their own timeout in
// seconds plus 60 s of grace. For example, timeout 120 gives 180000 ms, and a missing, zero or
// non-finite timeout uses 300 s and gives 360000 ms. Other tools use their own positive timeoutMs,
// then the long-running or default limit.
std::int64_t ToolRegistry::toolTimeLimitMs(const std::string& name, const Json& args) {
  bool waiting = name == "wait_for_background";
  if (name == "process" && args.is_object()) {
    auto action = base::getString(args, "action");
    // The action is compared case-insensitively, so "WAIT" also counts as waiting; "poll" or
    // "kill" do not.
    waiting = action && base::asciiLower(*action) == "wait";
  }
  if (waiting) {
    double t = 0;
    if (args.is_object())
      if (auto v = base::getNumber(args, "timeout")) t = *v;
    if (t == 0 || !std::isfinite(t)) t = 300;
    return static_cast<std::int64_t>((t + 60) * 1000);
  }
  if (auto* tool = getTool(name); tool && tool->timeoutMs && *tool->timeoutMs > 0)
    return *tool->timeoutMs;
  if (LONG_RUNNING_TOOLS.count(name)) return kLongRunningToolLimitMs;
  return kDefaultToolLimitMs;
}

// Visible tools are enabled exactly when their name is listed. A hidden tool follows its successor
// when the successor is registered: with exec registered, run_wsl is enabled only if "exec" is
// listed.
bool ToolRegistry::isToolEnabled(const std::string& name,
                                 const std::vector<std::string>& enabledNames) {
  auto listed = [&](const std::string& n) {
    return std::find(enabledNames.begin(), enabledNames.end(), n) != enabledNames.end();
  };
  if (LLM_HIDDEN_TOOLS.count(name)) {
    // A hidden tool is never in the list itself; it follows the visible tool that replaced it
    // (its own name while that tool is not registered).
    auto it = HIDDEN_TOOL_SUCCESSORS.find(name);
    return it != HIDDEN_TOOL_SUCCESSORS.end() && getTool(it->second) ? listed(it->second)
                                                                     : listed(name);
  }
  return listed(name);
}

// Returns an error result to stop the call, or nullopt to let it proceed. Names starting with
// "mcp_" skip the existence check here; executeTool checks mcp_ itself. The enable check runs only
// when the context carries a list.
std::optional<ToolResult> ToolRegistry::preflight(const std::string& name,
                                                  const ToolExecutionContext& ctx) {
  bool mcp = base::startsWith(name, "mcp_");
  if (!mcp && !getTool(name)) return createErrorResult(name, "Tool \"" + name + "\" not found");
  if (ctx.enabledToolNames && !isToolEnabled(name, *ctx.enabledToolNames))
    return createErrorResult(name,
                             "Tool \"" + name +
                                 "\" is disabled in the tool settings. Only the user can switch "
                                 "it on again.");
  return std::nullopt;
}

namespace {
// Measured on the monotonic clock, so changes to wall-clock time do not affect reported durations.
std::int64_t elapsedSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}
}  // namespace

base::Task<ToolResult> ToolRegistry::executeTool(std::string name, Json args, bool confirmed,
                                                 ToolExecutionContext ctx) {
  auto start = std::chrono::steady_clock::now();
  // Any non-object arguments are replaced by an empty object, so tools and the timeout lookup can
  // read keys without type checks.
  if (!args.is_object()) args = Json::object();
  if (auto refused = preflight(name, ctx)) co_return *refused;

  std::string error;
  if (base::startsWith(name, "mcp_")) {
    if (!mcp_) co_return createErrorResult(name, "Tool \"" + name + "\" not found");
    // The lambda copies the pointer, name, arguments and context. runWithToolTimeout may let the
    // run continue after this coroutine has returned on a time-out or abort.
    auto* source = mcp_;
    try {
      std::function<base::Task<ToolResult>(base::SignalPtr)> run =
          [source, name, args, ctx](base::SignalPtr signal) mutable -> base::Task<ToolResult> {
        // The tool sees the combined signal, which fires on the caller's abort and on the time
        // limit alike.
        ctx.signal = signal;
        co_return co_await source->executeTool(name, args, ctx);
      };
      auto r = co_await runWithToolTimeout(std::move(run), kMcpToolLimitMs, name, ctx.signal);
      r.duration = elapsedSince(start);
      co_return r;
    } catch (const std::exception& e) {
      // An exception with an empty message gets a generic text instead.
      error = *e.what() ? e.what() : "MCP tool execution failed";
    } catch (...) {
      error = "MCP tool execution failed";
    }
    auto r = createErrorResult(name, error);
    r.duration = elapsedSince(start);
    co_return r;
  }

  // Non-null here, because preflight already rejected unknown names without the "mcp_" prefix.
  const AgentTool* tool = getTool(name);
  // Tools that need confirmation run only when the caller passes confirmed=true;
  // confirmAndExecuteTool does so after asking the user.
  if (tool->requiresConfirmation && !confirmed)
    co_return createErrorResult(name, "This action requires user confirmation");

  auto limit = toolTimeLimitMs(name, args);
  auto execute = tool->execute;
  try {
    std::function<base::Task<ToolResult>(base::SignalPtr)> run =
        [execute, args, ctx](base::SignalPtr signal) mutable -> base::Task<ToolResult> {
      ctx.signal = signal;
      co_return co_await execute(args, ctx);
    };
    auto r = co_await runWithToolTimeout(std::move(run), limit, name, ctx.signal);
    r.duration = elapsedSince(start);
    // A tool that leaves name empty in its result gets the called name filled in.
    if (r.name.empty()) r.name = name;
    co_return r;
  } catch (const std::exception& e) {
    error = *e.what() ? e.what() : "Unknown error";
  } catch (...) {
    error = "Unknown error";
  }
  auto r = createErrorResult(name, error);
  r.duration = elapsedSince(start);
  co_return r;
}

// Asks the user through ctx.confirmAction only for tools that require confirmation, then hands
// over to executeTool with confirmed=true. preflight runs again inside executeTool.
base::Task<ToolResult> ToolRegistry::confirmAndExecuteTool(std::string name, Json args,
                                                           ToolExecutionContext ctx) {
  if (auto refused = preflight(name, ctx)) co_return *refused;
  const AgentTool* tool = getTool(name);
  if (tool && tool->requiresConfirmation) {
    if (!ctx.confirmAction)
      co_return createErrorResult(name, "This action requires user confirmation");
    engine::ToolCall call;
    call.id = ctx.toolCallId;
    call.name = name;
    call.arguments = args.is_object() ? args : Json::object();
    bool ok = false;
    // A std::exception from the confirmation is logged and counts as a refusal; other exception
    // types propagate to the caller.
    try {
      ok = co_await ctx.confirmAction(call);
    } catch (const std::exception& e) {
      base::logWarn(std::string("[Tool Execution] confirmation failed: ") + e.what());
    }
    if (!ok) co_return createErrorResult(name, "Action cancelled by user");
  }
  co_return co_await executeTool(name, std::move(args), true, std::move(ctx));
}

// The registry is allocated on first call and never deleted, so it stays usable during static
// destruction. The profile is read only once, at that first call.
ToolRegistry& toolRegistry() {
  static ToolRegistry* r = new ToolRegistry(platform::activeProfile());
  return *r;
}

// ---------------------------------------------------------------------------------------------

namespace {
// Matches only an AbortError carrying the default message. Such reasons are swapped for a message
// that names the tool.
bool isDefaultAbortReason(const std::exception_ptr& e) {
  return base::errorName(e) == "AbortError" && base::errorMessage(e) == base::AbortError().what();
}
}  // namespace

// Runs fn under a child abort controller that fires on the outer signal or when limitMs elapses.
// It returns fn's result, or throws the abort reason, whichever outcome settles with first. On a
// time-out the error is a TimeoutError naming the tool and the limit.
base::Task<ToolResult> runWithToolTimeout(std::function<base::Task<ToolResult>(base::SignalPtr)> fn,
                                          std::int64_t limitMs, std::string toolName,
                                          base::SignalPtr outer) {
  auto source = std::make_shared<base::AbortController>();
  base::Promise<ToolResult> outcome;
  // An abort of the source (outer stop or time-out) settles the outcome with its reason.
  std::weak_ptr<base::AbortSignal> weakSignal = source->signal();
  // The listener holds only a weak pointer to the signal, so the signal does not keep itself alive
  // through its own listener.
  source->signal()->onAbort([weakSignal, outcome, toolName]() mutable {
    auto signal = weakSignal.lock();
    auto reason = signal ? signal->reason() : nullptr;
    auto message = base::errorMessage(reason);
    // Time-out errors and outer reasons with text are passed through unchanged. A missing, default
    // or blank reason becomes "Tool \"name\" was cancelled".
    if (!reason || isDefaultAbortReason(reason) || base::isBlank(message))
      reason = std::make_exception_ptr(base::AbortError("Tool \"" + toolName + "\" was cancelled"));
    outcome.reject(reason);
  });
  base::AbortSignal::ListenerId outerListener = 0;
  if (outer) {
    // An outer signal that is already aborted aborts the source at once. That rejects outcome
    // through the listener above, and the run below is never started.
    if (outer->aborted())
      source->abort(outer->reason());
    else
      outerListener = outer->onAbort([source, outer] { source->abort(outer->reason()); });
  }
  auto timer =
      std::make_shared<asio::steady_timer>(base::coreLoop(), std::chrono::milliseconds(limitMs));
  // Cancelling the timer calls the handler with an error code, which returns without aborting.
  timer->async_wait([source, limitMs, toolName](const asio::error_code& ec) {
    if (ec) return;
    // Example: limitMs 90000 is divided by 1000, so the message reports the limit as 90 seconds.
    source->abort(std::make_exception_ptr(
        base::TimeoutError("Tool \"" + toolName + "\" timed out after " +
                           base::formatNumber(static_cast<double>(limitMs) / 1000) + "s")));
  });

  if (!source->signal()->aborted()) {
    // The execution owns what it needs; when it loses, it runs on until it observes the signal.
    base::detach(
        [](std::function<base::Task<ToolResult>(base::SignalPtr)> fn, base::SignalPtr signal,
           base::Promise<ToolResult> outcome) -> base::Task<void> {
          try {
            auto r = co_await fn(signal);
            outcome.resolve(std::move(r));
          } catch (...) {
            outcome.reject(std::current_exception());
          }
        }(std::move(fn), source->signal(), outcome),
        "tool " + toolName);
  }

  std::exception_ptr failure;
  ToolResult result;
  try {
    // Resumes when the run resolves outcome or when an abort rejects it; failures are held so
    // cleanup runs first.
    result = co_await outcome.get();
  } catch (...) {
    failure = std::current_exception();
  }
  // Cleanup runs on success and failure alike. Cancelling the timer stops a later time-out abort,
  // and removing the listener keeps a later outer abort from reaching this finished source.
  timer->cancel();
  if (outer && outerListener) outer->removeListener(outerListener);
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

}  // namespace veltra::tools
