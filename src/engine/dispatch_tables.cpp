/*
 * Decides which tool calls from one model reply may run together, and keeps a process-wide
 * registry of calls that are running so they can be cancelled. A tool name is turned into a
 * ToolSideEffects row, either from a fixed table, the "mcp_" prefix rule or an empty default.
 * formToolBatches compares those rows pairwise with compatible() to build batches. Separately,
 * registerToolExecution adds a record keyed by call id and by session, and hands back a remover.
 * The cancel functions look records up in that same registry and call each record's own cancel
 * callback.
 */
#include "engine/dispatch_tables.h"

#include <memory>

#include "base/text.h"

namespace veltra::engine {

namespace {

// The map is built on the first call and reused afterwards. If a name appeared in two rows, the
// later row would win, because row() assigns with operator[].
const std::map<std::string, ToolSideEffects>& sideEffectTable() {
  // These sets are rebuilt on every call, but only the first call's initializer reads them,
  // through the [&] capture.
  const std::set<std::string> fs = {"filesystem"}, sys = {"system"}, screen = {"screen"};
  const std::set<std::string> sysFs = {"system", "filesystem"};
  static const std::map<std::string, ToolSideEffects> table = [&] {
    std::map<std::string, ToolSideEffects> t;
    auto row = [&](std::initializer_list<const char*> names, ToolSideEffects e) {
      for (auto* n : names) t[n] = e;
    };
    // Fields in order are sideEffects, writes, reads and confirmation. So {true, fs, {}, true}
    // writes the filesystem, reads nothing declared and is flagged for confirmation.
    // formToolBatches never reads the confirmation flag; it asks its own callback instead.
    row({"write_file", "create_file", "edit_file", "delete_file", "move_file", "restore_file",
         "download_file", "npm_install", "pip_install"},
        {true, fs, {}, true});
    row({"winget_install", "choco_install"}, {true, sys, {}, true});
    row({"package_manager"}, {true, sysFs, {}, true});
    row({"copy_file", "create_directory", "write_wsl_file", "transform_file"},
        {true, fs, {}, false});
    row({"run_wsl"}, {true, sysFs, {}, false});
    row({"computer_control", "mouse_click", "keyboard_type"}, {true, screen, {}, false});
    row({"open_url"}, {true, {}, {}, false});
    // Pure readers: no side effects, but their filesystem read still makes them clash with any
    // filesystem writer in compatible().
    row({"read_file", "list_directory", "list_file_backups", "search_in_file", "search_files"},
        {false, {}, fs, false});
    // Commands can touch any file or process, so they never run beside one another or beside a
    // read of what they may change.
    row({"exec", "process", "run_command", "run_cmd", "run_background", "git", "git_branch",
         "run_group_chat", "run_team"},
        {true, sysFs, {}, false});
    // The rest of the screen input and the tools that write the workspace or the system.
    row({"mouse_move", "keyboard_press", "mouse_scroll"}, {true, screen, {}, false});
    row({"write_to_memory", "create_daily_log"}, {true, fs, {}, false});
    row({"write_clipboard", "launch_application"}, {true, sys, {}, false});
    return t;
  }();
  return table;
}

// True when the two sets share at least one element; an empty set never meets anything.
bool meets(const std::set<std::string>& a, const std::set<std::string>& b) {
  for (auto& x : a)
    if (b.count(x)) return true;
  return false;
}

// Two pure calls always pair and two side-effect calls never do. A mixed pair is blocked only when
// either call's writes overlap the other's reads or writes. For example, write_file (writes
// filesystem) with read_file (reads filesystem) is rejected. open_url (writes nothing) with
// read_file is accepted.
bool compatible(const ToolSideEffects& a, const ToolSideEffects& b) {
  if (!a.sideEffects && !b.sideEffects) return true;
  if (a.sideEffects && b.sideEffects) return false;
  std::set<std::string> bAll = b.writes, aAll = a.writes;
  bAll.insert(b.reads.begin(), b.reads.end());
  aAll.insert(a.reads.begin(), a.reads.end());
  return !meets(a.writes, bAll) && !meets(b.writes, aAll);
}

// byId owns the records through shared_ptr; bySession only holds call ids and must be kept in step
// with byId by every insert and erase.
struct ExecutionRegistry {
  std::map<std::string, std::shared_ptr<ToolExecutionRecord>> byId;
  std::map<std::string, std::set<std::string>> bySession;
};
// Allocated once and never deleted, so the reference stays valid for the rest of the process.
ExecutionRegistry& executions() {
  static ExecutionRegistry* r = new ExecutionRegistry();
  return *r;
}

}  // namespace

// Table rows take precedence over the "mcp_" prefix rule. Any other name gets a
// default-constructed row, which formToolBatches treats as pure.
ToolSideEffects toolSideEffects(const std::string& name) {
  auto& t = sideEffectTable();
  auto it = t.find(name);
  if (it != t.end()) return it->second;
  // Tools of MCP servers can do anything.
  if (base::startsWith(name, "mcp_")) return {true, {"system", "filesystem"}, {}, false};
  return {};
}

// Every input index ends up in exactly one batch, and batches run in the returned order.
std::vector<ToolBatch> formToolBatches(const std::vector<std::string>& names,
                                       const std::function<bool(std::size_t)>& needs) {
  std::vector<ToolBatch> out;
  if (names.empty()) return out;
  // A lone call skips the compatibility scan; its batch simply carries whatever needs(0) reports.
  if (names.size() == 1) {
    out.push_back({{0}, needs(0)});
    return out;
  }
  std::vector<std::size_t> remaining;
  for (std::size_t i = 0; i < names.size(); ++i) remaining.push_back(i);
  // Each round takes at least the first remaining index, because an empty batch accepts any call
  // and the flag starts false, so the loop always ends.
  while (!remaining.empty()) {
    ToolBatch batch;
    std::vector<ToolSideEffects> effects;
    std::vector<std::size_t> left;
    bool sideEffectLeftBehind = false;
    std::size_t i = 0;
    for (; i < remaining.size(); ++i) {
      auto idx = remaining[i];
      // A call needing confirmation stops the scan. It forms its own batch only if the batch is
      // still empty; otherwise it waits for the next round, where it will come first.
      if (needs(idx)) {
        if (batch.indices.empty()) {
          batch.indices.push_back(idx);
          batch.needsConfirmation = true;
          ++i;
        }
        break;
      }
      auto e = toolSideEffects(names[idx]);
      // Trace for [read_file, write_file, exec]. Round one takes read_file, leaves write_file as
      // incompatible and sets the flag, then leaves exec because of the flag. Round two takes
      // write_file and leaves exec, since both have side effects. Round three takes exec.
      bool ok = !(e.sideEffects && sideEffectLeftBehind);
      for (auto& other : effects) ok = ok && compatible(e, other);
      if (ok) {
        batch.indices.push_back(idx);
        effects.push_back(e);
      } else {
        // Only a left-behind side-effect call sets the flag; a left-behind pure call does not hold
        // back later calls.
        if (e.sideEffects) sideEffectLeftBehind = true;
        left.push_back(idx);
      }
    }
    // Calls not scanned after a confirmation break keep their order at the tail of the next round.
    for (; i < remaining.size(); ++i) left.push_back(remaining[i]);
    out.push_back(std::move(batch));
    remaining = std::move(left);
  }
  return out;
}

// Fixed lookup of activity texts; a tool missing here has no entry, and callers must handle the
// failed lookup.
const std::map<std::string, std::string> TOOL_TASK_DESCRIPTIONS = {
    {"exec", "Running command..."},
    {"process", "Managing background process..."},
    {"run_command", "Running shell command..."},
    {"run_cmd", "Running CMD command..."},
    {"run_wsl", "Running WSL/Linux command..."},
    {"package_manager", "Managing packages..."},
    {"take_screenshot", "Taking screenshot..."},
    {"read_file", "Reading file..."},
    {"write_file", "Writing file..."},
    {"create_file", "Creating file..."},
    {"edit_file", "Editing file..."},
    {"delete_file", "Deleting file..."},
    {"copy_file", "Copying file..."},
    {"move_file", "Moving file..."},
    {"list_directory", "Listing directory..."},
    {"create_directory", "Creating directory..."},
    {"search_files", "Searching files..."},
    {"search_in_file", "Searching in file..."},
    {"web_search", "Searching the web..."},
    {"read_webpage", "Reading webpage..."},
    {"read_webpage_dynamic", "Loading webpage..."},
    {"fetch_webpage", "Fetching webpage..."},
    {"generate_image", "Generating image..."},
    {"run_background", "Starting background process..."},
    {"check_background", "Checking background process..."},
    {"wait_for_background", "Waiting for background process..."},
    {"write_wsl_file", "Writing WSL file..."},
    {"ask_human", "Waiting for your input..."},
    {"get_system_info", "Reading system info..."},
    {"get_running_apps", "Listing running apps..."},
    {"get_active_window", "Reading active window..."},
    {"launch_application", "Launching application..."},
    {"read_clipboard", "Reading clipboard..."},
    {"write_clipboard", "Writing to clipboard..."},
    {"send_notification", "Sending notification..."},
    {"mouse_click", "Clicking..."},
    {"mouse_move", "Moving mouse..."},
    {"keyboard_type", "Typing..."},
    {"keyboard_press", "Pressing keys..."},
    {"mouse_scroll", "Scrolling..."},
    {"analyze_screen_element", "Analyzing screen..."},
    {"github_release", "Fetching GitHub release..."},
    {"github_releases_list", "Listing GitHub releases..."},
    {"github_repo_info", "Reading repository info from GitHub..."},
    {"open_url", "Opening URL..."},
    {"download_file", "Downloading file..."},
    {"plan_task", "Planning task..."},
    {"suggest_tools", "Selecting tools..."},
    {"create_group_chat", "Creating specialist group..."},
    {"add_agent_to_chat", "Adding specialist..."},
    {"run_group_chat", "Running specialist discussion..."},
    {"create_team", "Creating supervisor team..."},
    {"run_team", "Running specialist team..."},
    {"get_autogen_status", "Checking orchestration status..."},
    {"write_to_memory", "Saving to memory..."},
    {"create_daily_log", "Writing daily log..."},
    {"transform_file", "Transforming file..."},
    {"restore_file", "Restoring file..."},
    {"list_file_backups", "Listing file backups..."},
    {"git", "Running Git operation..."},
    {"git_status", "Checking Git status..."},
    {"git_log", "Reading Git history..."},
    {"git_diff", "Reading Git diff..."},
    {"git_branch", "Managing Git branches..."},
    {"git_info", "Reading repository info..."},
};

// The registry keeps the only strong reference it creates. Registering an id again replaces the
// stored record in byId, while bySession keeps a single copy of the id.
std::function<void()> registerToolExecution(ToolExecutionRecord record) {
  auto rec = std::make_shared<ToolExecutionRecord>(std::move(record));
  auto& r = executions();
  r.byId[rec->toolCallId] = rec;
  r.bySession[rec->sessionId].insert(rec->toolCallId);
  // A weak_ptr lets the remover do nothing once the record is gone, instead of keeping a replaced
  // record alive.
  std::weak_ptr<ToolExecutionRecord> weak = rec;
  return [weak] {
    auto rec = weak.lock();
    if (!rec) return;
    auto& r = executions();
    auto it = r.byId.find(rec->toolCallId);
    // This guard stops a remover from an earlier registration under the same id from erasing the
    // newer record.
    if (it == r.byId.end() || it->second != rec) return;
    r.byId.erase(it);
    auto s = r.bySession.find(rec->sessionId);
    if (s != r.bySession.end()) {
      s->second.erase(rec->toolCallId);
      // Empty session sets are dropped, so a session appears in bySession only while it has
      // registered ids.
      if (s->second.empty()) r.bySession.erase(s);
    }
  };
}

bool cancelToolExecution(const std::string& toolCallId, const std::string& reason) {
  auto& r = executions();
  auto it = r.byId.find(toolCallId);
  if (it == r.byId.end()) return false;
  // The shared_ptr copy keeps the record alive even if the cancel callback unregisters it and
  // erases the map entry. Returns true for any registered id, even when no cancel callback is set.
  auto rec = it->second;
  if (rec->cancel) rec->cancel(reason);
  return true;
}

// Returns 0 for an unknown session. Otherwise it counts each id still registered at the moment its
// turn comes.
int cancelToolExecutionsForSession(const std::string& sessionId, const std::string& reason) {
  auto& r = executions();
  auto s = r.bySession.find(sessionId);
  if (s == r.bySession.end()) return 0;
  auto ids = s->second;  // cancelling may unregister
  int n = 0;
  for (auto& id : ids)
    if (cancelToolExecution(id, reason)) ++n;
  return n;
}

bool isToolExecutionRegistered(const std::string& toolCallId) {
  return executions().byId.count(toolCallId) > 0;
}

}  // namespace veltra::engine
