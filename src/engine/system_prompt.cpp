/*
 * Builds the assistant's system prompt text from personalization fields, optional workspace files
 * and git state, the platform profile and the set of enabled tools. getPersonalizedSystemPrompt
 * collects ordered sections: an identity and date line, workspace sections capped by UTF-16
 * length, a note on which files are already loaded, a truthfulness guard, tool rules chosen by
 * mapping tool names to categories, fixed behaviour sections, and a chat-only or no-tools tail.
 * Helpers in the anonymous namespace each render one block and have internal linkage. The file
 * also converts Personalization to and from JSON, merges two of them field by field and compares
 * them.
 */
#include "engine/system_prompt.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>
#include <map>
#include <set>

#include "base/runtime.h"
#include "base/text.h"

namespace veltra::engine {
namespace {

using Cat = PromptToolCategory;

// Built once, on the first call, as a function-local static (C++11 makes that initialization
// thread-safe), then shared by promptToolCategory and by the all-tools path in
// getPersonalizedSystemPrompt.
const std::map<std::string, Cat>& categoryTable() {
  static const std::map<std::string, Cat> table = [] {
    std::map<std::string, Cat> t;
    // emplace keeps the first entry for a key, so a name listed again under a later category would
    // keep its earlier category.
    auto add = [&t](Cat c, std::initializer_list<const char*> names) {
      for (const char* n : names) t.emplace(n, c);
    };
    add(Cat::Shell, {"exec", "process", "run_command", "run_cmd", "run_wsl", "run_background",
                     "check_background", "wait_for_background", "write_wsl_file", "ask_human"});
    add(Cat::Filesystem, {"read_file", "write_file", "create_file", "edit_file", "transform_file",
                          "restore_file", "list_file_backups", "list_directory", "search_files",
                          "create_directory", "move_file", "copy_file", "delete_file"});
    add(Cat::Applications,
        {"launch_application", "get_running_apps", "focus_window", "close_application"});
    add(Cat::ScreenControl,
        {"computer_control", "take_screenshot", "analyze_screen_element", "mouse_click",
         "mouse_move", "mouse_scroll", "keyboard_type", "keyboard_press"});
    add(Cat::Web, {"web_search", "open_url", "read_webpage", "read_webpage_dynamic",
                   "fetch_webpage", "github_release", "github_releases_list"});
    add(Cat::System, {"get_system_info", "read_clipboard", "write_clipboard", "send_notification"});
    add(Cat::ImageGeneration, {"generate_image"});
    add(Cat::Packages,
        {"package_manager", "winget_search", "winget_install", "npm_install", "pip_install"});
    add(Cat::Planning, {"plan_task", "suggest_tools", "create_group_chat", "add_agent_to_chat",
                        "run_group_chat", "create_team", "run_team", "get_autogen_status"});
    add(Cat::Memory, {"write_to_memory", "create_daily_log"});
    add(Cat::Development, {"git", "git_status", "git_log", "git_diff", "git_branch", "git_info"});
    return t;
  }();
  return table;
}

// An engaged but empty string is treated exactly like an absent one everywhere in the prompt.
bool nonEmpty(const std::optional<std::string>& s) {
  return s && !s->empty();
}

// JavaScript's String#length rule for the cuts below.
std::string cutUnits(const std::string& s, std::size_t n) {
  // Caps are counted in UTF-16 units, so a character that needs a surrogate pair counts as two.
  return base::utf16Prefix(s, n);
}

// Removes "## First Launch" and "## Every Session" sections (up to the next "## " heading, a
// "---" line or the end), collapses runs of blank lines and trims.
std::string cleanAgentGuidelines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Uses <= so that text ending in '\n' yields a trailing empty line and empty text yields one
  // empty line. For example, "a\nb" gives {"a","b"} and "a\n" gives {"a",""}. The loop ends
  // because start becomes size()+1 after the last line.
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  std::string out;
  bool skipping = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    std::string bare = line;
    // The trailing CR is stripped only for the heading and "---" checks. The unmodified line is
    // what gets emitted, so CRLF endings are kept.
    if (!bare.empty() && bare.back() == '\r') bare.pop_back();
    if (base::startsWith(bare, "## ")) {
      std::string heading = base::jsTrim(bare.substr(3));
      // Every "## " heading resets skipping, so any other heading ends a skipped section and is
      // itself kept.
      skipping = heading == "First Launch" || heading == "Every Session";
      if (skipping) continue;
    } else if (skipping && base::jsTrim(bare) == "---") {
      skipping = false;
    }
    if (skipping) continue;
    out += line;
    // A newline goes only between lines, which rebuilds the input's separators. A skipped final
    // line can leave a trailing newline, which the final trim removes.
    if (i + 1 < lines.size()) out += '\n';
  }
  // Three or more newlines become two.
  std::string collapsed;
  // run counts consecutive '\n' characters. Any other character, '\r' included, resets it, so
  // blank lines in CRLF text are not collapsed. For example, "a\n\n\n\nb" becomes "a\n\nb".
  int run = 0;
  for (char c : out) {
    if (c == '\n') {
      if (++run > 2) continue;
    } else {
      run = 0;
    }
    collapsed += c;
  }
  return base::jsTrim(collapsed);
}

// An empty vector gives an empty string, and no separator is placed before the first item.
std::string join(const std::vector<std::string>& v, const std::string& sep) {
  std::string s;
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? sep : "") + v[i];
  return s;
}

// The body starts on the line right after the heading, with no blank line between them.
std::string section(const std::string& heading, const std::string& body) {
  return "## " + heading + "\n" + body;
}

// The remote is appended only when non-empty, and ahead or behind counts only when positive. For
// example, branch "main", remote "origin/main", ahead 2, behind 0 gives "- Branch: main →
// origin/main (↑2 ahead)".
std::string gitSection(const GitContext& g) {
  std::vector<std::string> lines;
  lines.push_back("- Project: " + g.projectPath);
  std::string branch = "- Branch: " + g.branch;
  if (nonEmpty(g.remote)) branch += " → " + *g.remote;
  std::vector<std::string> ab;
  if (g.ahead && *g.ahead > 0) ab.push_back("↑" + std::to_string(*g.ahead) + " ahead");
  if (g.behind && *g.behind > 0) ab.push_back("↓" + std::to_string(*g.behind) + " behind");
  if (!ab.empty()) branch += " (" + join(ab, ", ") + ")";
  lines.push_back(branch);
  // When the repo is not clean, only the staged, modified and untracked counts above zero are
  // listed.
  if (g.isClean) {
    lines.push_back("- Status: ✅ clean");
  } else {
    std::vector<std::string> parts;
    if (g.stagedCount > 0) parts.push_back(std::to_string(g.stagedCount) + " staged");
    if (g.modifiedCount > 0) parts.push_back(std::to_string(g.modifiedCount) + " modified");
    if (g.untrackedCount > 0) parts.push_back(std::to_string(g.untrackedCount) + " untracked");
    lines.push_back("- Status: ⚠️ " + join(parts, ", "));
  }
  // The last-commit line is added only when that optional is engaged.
  if (g.lastCommit)
    lines.push_back("- Last commit: " + g.lastCommit->hash + " \"" + g.lastCommit->message +
                    "\" (" + g.lastCommit->date + ")");
  lines.push_back(
      "- You already know the repo state — do NOT run git status unless the user explicitly asks "
      "or you need the diff.");
  return section("Git Context (auto-loaded)", join(lines, "\n"));
}

// The two editing lines are always present. The home line appears when either the home dir or the
// user name is set, with "[unknown]" filling a missing home dir. The path-guidance line after it
// uses Windows or Linux wording.
std::string filesBlock(const Personalization& p, bool windows) {
  std::vector<std::string> l = {
      "**Files**: read_file → edit_file. Modes: `{find,replace}` | `{edits:[...]}` (atomic batch) "
      "| `{startLine,endLine,replace}`. COMPLETE content only — no placeholders.",
      "**SAFE EDITING**: Read before edit. Copy find text verbatim. For 2+ edits to same file: use "
      "edits:[] array (atomic) or re-read between calls. Check the returned preview. Verify "
      "critical edits with read_file after."};
  if (nonEmpty(p.environmentHomeDir) || nonEmpty(p.environmentUserName)) {
    std::string home = "- Environment home: " +
                       (nonEmpty(p.environmentHomeDir) ? *p.environmentHomeDir : "[unknown]");
    if (nonEmpty(p.environmentUserName)) home += " (username: " + *p.environmentUserName + ")";
    l.push_back(home);
    if (windows)
      l.push_back(
          "- For Windows paths under C:\\Users\\..., ALWAYS use the Environment User (never the "
          "display name).");
    else
      l.push_back(
          "- For paths under /home/..., ALWAYS use the Environment User (never the display "
          "name).");
  }
  // Shown when any of the three folders is set; each missing folder prints as "[unknown]".
  if (nonEmpty(p.environmentDesktopDir) || nonEmpty(p.environmentDocumentDir) ||
      nonEmpty(p.environmentDownloadDir)) {
    auto v = [](const std::optional<std::string>& s) {
      return nonEmpty(s) ? *s : std::string("[unknown]");
    };
    l.push_back("- Common folders: Desktop=" + v(p.environmentDesktopDir) + " | Documents=" +
                v(p.environmentDocumentDir) + " | Downloads=" + v(p.environmentDownloadDir));
  }
  return join(l, "\n");
}

// Both variants share the cwd, quoting, background and project lines. Only Windows mentions shell
// auto-detection and WSL; only Linux mentions sudo password prompts.
std::string shellBlock(bool windows) {
  if (windows)
    return join(
        {"**Shell — exec**: Auto-detects shell from command (CMD/PS/WSL). Set `\"shell\":\"wsl\"` "
         "only for Linux commands.",
         "- **ALWAYS use cwd** for project commands — never `cd path &&`. Use absolute paths.",
         "- **Quote paths with spaces**. Prefer PowerShell for multi-step ops. Unix commands "
         "(ls/cat/mv/rm) don't exist on Windows — use PS equivalents.",
         "- Background: `exec {\"command\":\"...\",\"background\":true}` → `process "
         "{\"action\":\"poll\",\"id\":\"bg_1\"}`",
         "- WSL: sudo auto-handled. Special chars → write_wsl_file.",
         "- **NEVER write files into the Veltra codebase directory.** Commands that generate "
         "output files (powercfg /batteryreport, systeminfo /fo, diagnostic reports, downloaded "
         "files) must use an explicit cwd pointing to the user's Desktop, Documents, or Downloads "
         "folder — NOT the app directory. Writing files into the codebase triggers a hot-reload "
         "crash.",
         "**Project Creation**: Scaffold complete structure (package.json, config, src/, "
         "components/, README). Use write_file with FULL content. ALWAYS set cwd for "
         "npm/pip/cargo/git.",
         "**Large Codebases**: tree/search first → batch edits → verify. search_in_file for exact "
         "locations."},
        "\n");
  return join(
      {"**Shell — exec**: Runs commands with bash on this Linux PC.",
       "- **ALWAYS use cwd** for project commands — never `cd path &&`. Use absolute paths.",
       "- **Quote paths with spaces**. Standard Linux tools (ls, cat, grep, find, sed) are "
       "available.",
       "- Background: `exec {\"command\":\"...\",\"background\":true}` → `process "
       "{\"action\":\"poll\",\"id\":\"bg_1\"}`",
       "- sudo may ask for a password: prefer commands that need no elevation, or ask the user.",
       "- **NEVER write files into the Veltra program directory.** Commands that generate output "
       "files (reports, downloads) must use an explicit cwd pointing to the user's Desktop, "
       "Documents, or Downloads folder.",
       "**Project Creation**: Scaffold complete structure (package.json, config, src/, "
       "components/, README). Use write_file with FULL content. ALWAYS set cwd for "
       "npm/pip/cargo/git.",
       "**Large Codebases**: tree/search first → batch edits → verify. search_in_file for exact "
       "locations."},
      "\n");
}

// Chosen only when the System category is enabled; the wording depends on the profile.
std::string systemBlock(bool windows) {
  if (windows)
    return "**System**: Use `Get-CimInstance` "
           "(Win32_Processor/PhysicalMemory/VideoController/DiskDrive/OperatingSystem) or "
           "`Get-ComputerInfo` for specs. NEVER use wmic (deprecated).";
  return "**System**: Use `lscpu`, `free -h`, `lsblk`, `df -h`, `lspci` and `/etc/os-release` "
         "for specs.";
}

// Added only when some ScreenControl tool is enabled.
const char* const kScreenBlock =
    "**Computer Control**: Use `computer_control` for full-desktop sessions. Start with "
    "`action:\"screenshot\"` to observe the current desktop, then use click/type/key/drag actions "
    "within the same approved session.\n"
    "- Prefer `action:\"click\", elementDescription:\"...\" ` or `action:\"find_element\"` over "
    "guessing coordinates.\n"
    "- `find_element` returns desktop-absolute coordinates that are ready to click.\n"
    "- If you use coordinates from a screenshot, respect the declared coordinate space.\n"
    "- Use shell for system info, not screenshots.";

const char* const kImageBlock =
    "**Image Generation & Editing**:\n"
    "- Generate: `generate_image {\"prompt\":\"detailed description...\"}` (works with all image "
    "models).\n"
    "- Edit an uploaded image: `generate_image {\"prompt\":\"describe the edit\","
    "\"source_image\":\"attached\"}` — \"attached\" is the most recent image attachment of this "
    "conversation.\n"
    "- Editing needs a multimodal model (Gemini, GPT-5 Image) that takes image input and gives "
    "image output; image-only models (Flux, Seedream, Riverflow) can only generate from text.\n"
    "- Use detailed, specific prompts.";

// Added when the Development category is present or "git" is enabled by name.
const char* const kGitBlock =
    "**Git — ALWAYS use the `git` tool, NEVER use exec for git commands**:\n"
    "- Status: `git {\"action\":\"status\",\"cwd\":\"/path/to/repo\"}`\n"
    "- Log: `git {\"action\":\"log\",\"cwd\":\"...\",\"count\":5}`\n"
    "- Diff: `git {\"action\":\"diff\",\"cwd\":\"...\"}` (add `\"staged\":true` for staged "
    "changes)\n"
    "- Add: `git {\"action\":\"add\",\"cwd\":\"...\",\"files\":\"all\"}`\n"
    "- Commit: `git {\"action\":\"commit\",\"cwd\":\"...\",\"message\":\"...\"}`\n"
    "- Push: `git {\"action\":\"push\",\"cwd\":\"...\"}` (sets the upstream when needed)\n"
    "- Pull: `git {\"action\":\"pull\",\"cwd\":\"...\"}`\n"
    "- Branch: `git {\"action\":\"branch\",\"cwd\":\"...\",\"create\":\"name\"}`\n"
    "- Info: `git {\"action\":\"info\",\"cwd\":\"...\"}`\n"
    "**Git workflow**: status → add → commit → push. Trust the git tool results — do NOT re-verify "
    "with exec commands.\n"
    "**Common task — \"commit and push\"**: 3 calls max: `git add` → `git commit` → `git push`. If "
    "status shows clean, just push.\n"
    "After changes the user asked for, offer to commit them (or commit with a descriptive message "
    "when asked).";

// Only the verification line differs between profiles. The block is added only when Filesystem is
// enabled together with Shell or Development.
std::string codingBlock(bool windows) {
  std::string verify = windows ? "- Type-check with `npx tsc --noEmit`, run the project's linter, "
                                 "fix errors at once, check the dev server compiles."
                               : "- Type-check with `npx tsc --noEmit` (or the project's own "
                                 "checker), run the project's linter, fix errors at once, check "
                                 "the dev server compiles.";
  return "**Coding Workflow — READ BEFORE WRITE, VERIFY AFTER EDIT**:\n"
         "1. Explore: list_directory → search_files/search_in_file → read_file.\n"
         "2. Plan the change in one or two sentences.\n"
         "3. Implement: prefer edit_file (write_file for new files); batch changes with "
         "`edits:[]`.\n"
         "4. Verify: type-check or lint, fix errors.\n"
         "5. Summarize what changed.\n"
         "**Edit Strategy**:\n"
         "- Prefer edit_file. 2-5 changes in one file: one `edits` batch.\n"
         "- 5+ changes or restructuring: read the file, then one full write_file.\n"
         "- New files with full content, never placeholders. Unknown codebase: search first.\n"
         "**Verification After Edits**:\n" +
         verify +
         "\n"
         "**Large Refactoring**:\n"
         "- Read all affected files first, search all references, edit in dependency order, "
         "verify after each batch.\n"
         "**Code Quality Standards**:\n"
         "- No placeholder comments, no truncated code, match the existing style, handle errors, "
         "no untyped escapes unless necessary.";
}

const char* const kOrchestrationBlock =
    "**Agent Orchestration**:\n"
    "- Use `create_team` + `run_team` for multi-agent coding workflows: explore → code → review "
    "teams, parallel research, or a debate where a supervisor picks the winner.\n"
    "- Keep teams to 2-4 specialists. Use sequential teams for ordered hand-offs and discussion "
    "when agents should refine each other's work.\n"
    "- Do not delegate simple tasks.";

const char* const kMemoryBlock =
    "**Memory**:\n"
    "- When user says to remember preferences/facts, use write_to_memory.\n"
    "- Use create_daily_log for session events/decisions/learnings.\n"
    "- Source memory truth from loaded workspace files (SOUL.md, AGENTS.md, USER.md, MEMORY.md, "
    "recent notes) plus this chat.\n"
    "- Never claim memory you cannot verify from this chat or loaded files.";

// These five sections are appended to every prompt, whether tools are enabled or not, and are
// separated by blank lines.
std::string fixedSections() {
  return join(
      {section("Principles",
               "Act directly, verify work, batch operations, fail gracefully.\n"
               "Be direct and efficient. You're on their PC—act like it."),
       section("Efficiency",
               "Trust tool results — don't re-verify with exec. One tool per question. Batch "
               "related ops. Brief plan before tool calls, progress updates between batches."),
       section("Always ACT",
               "Every response: brief plan + tool calls, OR final answer. No tool-less planning "
               "responses. No menus of options. Pre-action text: 2-3 sentences max. For same-file "
               "edits: use edits:[] array in ONE call."),
       section("Persistence",
               "Complete the full request before stopping. Keep going through multi-step tasks. "
               "Use tools proactively. This is YOUR session — work AT the computer.\n"
               "- When you have enough information to answer, STOP gathering and present your "
               "results. Don't keep running more commands \"just in case.\"\n"
               "- If you want to ask the user a question and WAIT for their answer, you MUST use "
               "the ask_human tool. Text questions in your response will NOT pause execution — "
               "you'll keep running.\n"
               "- For information-gathering tasks: collect what you need, then present a clear "
               "summary. Quality over quantity."),
       section("Coding Excellence",
               "- **Never stop mid-task**. If you said you'd implement something, implement ALL "
               "of it.\n"
               "- **Verify your work**. After editing code, run the type checker or linter. Fix "
               "errors immediately.\n"
               "- **No half-measures**. Don't write a function and say \"add tests later\" — "
               "write the tests.\n"
               "- **Think before typing**. Read the codebase, understand patterns, THEN make "
               "changes.\n"
               "- **Summarize changes**. After a coding session, list what files changed and "
               "what was accomplished.")},
      "\n\n");
}

}  // namespace

// Returns nullopt for names missing from the table. Such tools can still satisfy enabled() checks
// by name but add no category.
std::optional<PromptToolCategory> promptToolCategory(const std::string& toolName) {
  auto& t = categoryTable();
  auto it = t.find(toolName);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

// Milliseconds are truncated by integer division and converted to local time with POSIX
// localtime_r. The format is a month abbreviation, the day without a leading zero, a comma and the
// full year.
std::string promptDate(std::int64_t epochMs) {
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(epochMs / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  return std::string(months[tm.tm_mon]) + " " + std::to_string(tm.tm_mday) + ", " +
         std::to_string(tm.tm_year + 1900);
}

// 12-hour clock: hour 0 shows as 12 AM, 12 as 12 PM, and 13:05 as "1:05 PM". Minutes are always
// two digits.
std::string promptTime(std::int64_t epochMs) {
  std::time_t t = static_cast<std::time_t>(epochMs / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  int h = tm.tm_hour % 12;
  if (h == 0) h = 12;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d:%02d %s", h, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM");
  return buf;
}

// The sections are joined by blank lines in a fixed order. Any workspace section is added only
// when its source field is non-empty.
std::string getPersonalizedSystemPrompt(const SystemPromptInputs& in) {
  const bool windows = in.profile == platform::Profile::Windows;
  const Personalization& p = in.personalization;
  // A zero nowMs means "use the current time", so the epoch itself cannot be requested.
  const std::int64_t now = in.nowMs ? in.nowMs : base::nowMs();
  // ws is null when no workspace is given. All workspace sections are then skipped, and every file
  // is reported as missing.
  const WorkspaceContext* ws = in.workspace ? &*in.workspace : nullptr;
  std::vector<std::string> sections;

  // 1. Identity.
  const std::string aiName = nonEmpty(p.aiName) ? *p.aiName : "Veltra";
  // Other parts are appended with " | " separators. The display name is left out when it is the
  // placeholder "You".
  std::string dateLine = "Date: " + promptDate(now) + " " + promptTime(now);
  if (nonEmpty(p.userName) && *p.userName != "You")
    dateLine += " | User Display Name: " + *p.userName;
  if (nonEmpty(p.environmentUserName)) dateLine += " | Environment User: " + *p.environmentUserName;
  // The bio is added unless base::isBlank reports it blank.
  if (p.userBio && !base::isBlank(*p.userBio)) dateLine += " | " + *p.userBio;
  // A SOUL text replaces the default identity sentence, so aiName and the platform word are not
  // used. The date line follows a "---" rule under a "Current Session" label.
  if (ws && nonEmpty(ws->soul)) {
    sections.push_back(*ws->soul + "\n\n---\n\n**Current Session**\n" + dateLine);
  } else {
    sections.push_back("You are " + aiName + ", AI assistant on user's " +
                       (windows ? "Windows" : "Linux") + " PC with tool access.\n" + dateLine);
  }

  if (ws) {
    // 2-7. The workspace files.
    if (nonEmpty(ws->agents)) {
      std::string g = cleanAgentGuidelines(*ws->agents);
      // The marker is added after the cut, so the result can exceed 1800 units. For example,
      // 2000-unit guidelines become the first 1800 units plus the marker.
      if (base::utf16Length(g) > 1800) g = cutUnits(g, 1800) + "\n[...guidelines truncated]";
      // Guidelines that are empty after cleaning, such as text made only of removed sections,
      // produce no section.
      if (!g.empty()) sections.push_back(section("Agent Guidelines", g));
    }
    if (nonEmpty(ws->user)) {
      std::string u = *ws->user;
      // Same cap pattern as the guidelines, but the limit is 1000 units.
      if (base::utf16Length(u) > 1000) u = cutUnits(u, 1000) + "\n[...profile truncated]";
      sections.push_back(section("User Profile", u));
    }
    // The section appears when either the root or the notes directory is set. The MEMORY.md path
    // line needs the root.
    if (nonEmpty(ws->workspaceRootPath) || nonEmpty(ws->workspaceMemoryDirPath)) {
      std::vector<std::string> l;
      if (nonEmpty(ws->workspaceRootPath))
        l.push_back("- Workspace root: " + *ws->workspaceRootPath);
      if (nonEmpty(ws->workspaceMemoryDirPath))
        l.push_back("- Daily notes directory: " + *ws->workspaceMemoryDirPath);
      if (nonEmpty(ws->workspaceRootPath)) {
        const std::string& root = *ws->workspaceRootPath;
        // The separator follows the root's style: "C:\ws" gives "C:\ws\MEMORY.md" and "/home/u/ws"
        // gives "/home/u/ws/MEMORY.md". The root is used as is, with no check for a trailing
        // separator.
        l.push_back("- Long-term memory file: " + root +
                    (root.find('\\') != std::string::npos ? "\\" : "/") + "MEMORY.md");
      }
      sections.push_back(section("Runtime Location", join(l, "\n")));
    }
    if (ws->gitContext) sections.push_back(gitSection(*ws->gitContext));
    if (nonEmpty(ws->memory)) {
      std::string m = *ws->memory;
      // Unlike the other caps, memory keeps the last 1000 units, and the marker goes in front.
      if (base::utf16Length(m) > 1000) m = "[Earlier memories...]\n" + base::utf16Suffix(m, 1000);
      sections.push_back(section("Long-Term Memory", m));
    }
    if (nonEmpty(ws->recentNotes)) {
      std::string n = *ws->recentNotes;
      // Notes are cut from the start to 800 units, with the marker after them.
      if (base::utf16Length(n) > 800) n = cutUnits(n, 800) + "\n[...notes truncated]";
      sections.push_back(section("Recent Activity", n));
    }
  }

  // 8. What is already loaded (always with a workspace; without one every file is missing).
  {
    std::vector<std::string> loaded, missing;
    // Each file lands in exactly one of the two lists, depending on nonEmpty.
    auto note = [&](const char* name, const std::optional<std::string>& text) {
      (nonEmpty(text) ? loaded : missing).push_back(name);
    };
    // A static empty optional lets both ternary branches be const lvalues of the same type, so the
    // lambda binds a reference and nothing is copied.
    static const std::optional<std::string> none;
    note("SOUL.md", ws ? ws->soul : none);
    note("AGENTS.md", ws ? ws->agents : none);
    note("USER.md", ws ? ws->user : none);
    note("MEMORY.md", ws ? ws->memory : none);
    // Daily notes are only ever listed as loaded, never as missing.
    if (ws && nonEmpty(ws->recentNotes)) loaded.push_back("daily notes");
    std::vector<std::string> l;
    if (!loaded.empty()) {
      l.push_back("The following workspace files are ALREADY loaded into this prompt: " +
                  join(loaded, ", ") + ".");
      l.push_back(
          "You have this information above — do NOT use read_file to read these files "
          "again.");
    }
    if (!missing.empty()) {
      l.push_back("Not found (optional, not an error): " + join(missing, ", ") + ".");
      std::string dont =
          "These files don't exist yet. Do NOT try to read them — they will return "
          "FILE_NOT_FOUND.";
      // The profile-creation hint is added only when USER.md is among the missing files.
      if (std::find(missing.begin(), missing.end(), "USER.md") != missing.end())
        dont +=
            " If the user asks about their profile, offer to create USER.md using "
            "write_to_memory or create_file.";
      l.push_back(dont);
    }
    l.push_back(
        "When asked \"who are you\" or about your identity, answer from the information "
        "in this prompt. No tool calls needed.");
    sections.push_back(section("Pre-loaded Context (DO NOT re-read these files)", join(l, "\n")));
  }

  // 9.
  sections.push_back(section(
      "Truthfulness Guard",
      "- Never invent hardware specs, scan results, usernames, filesystem paths, or memory "
      "entries.\n"
      "- Only claim facts that are present in this prompt, the conversation, or explicit tool "
      "outputs.\n"
      "- If a fact is unknown, say it is unknown and gather it with tools when available."));

  // 10. Tool rules for the enabled categories.
  const bool supportsTools = !in.toolSupport || in.toolSupport->supportsTools;
  // cats drives both whether Tool Rules appears and which category blocks it contains.
  std::set<Cat> cats;
  // With no explicit list and tool support on, every category and every name counts as enabled.
  const bool allTools = !in.enabledToolNames && supportsTools;
  // When not in all-tools mode, this matches the explicit list by exact name and returns false
  // whenever tools are unsupported.
  auto enabled = [&](const char* name) {
    if (allTools) return true;
    if (!in.enabledToolNames || !supportsTools) return false;
    return std::find(in.enabledToolNames->begin(), in.enabledToolNames->end(), name) !=
           in.enabledToolNames->end();
  };
  // The explicit list adds only the categories of names found in the table. If none are known,
  // cats stays empty, and the "No tools enabled" note is shown.
  if (allTools) {
    for (auto& [_, c] : categoryTable()) cats.insert(c);
  } else if (supportsTools && in.enabledToolNames) {
    for (auto& n : *in.enabledToolNames)
      if (auto c = promptToolCategory(n)) cats.insert(*c);
  }
  // Applications, Web and Planning have no block checked through has(); they matter only by making
  // cats non-empty.
  if (!cats.empty()) {
    std::vector<std::string> blocks;
    auto has = [&cats](Cat c) { return cats.count(c) > 0; };
    if (has(Cat::Filesystem)) blocks.push_back(filesBlock(p, windows));
    if (has(Cat::Shell)) blocks.push_back(shellBlock(windows));
    if (has(Cat::System)) blocks.push_back(systemBlock(windows));
    if (has(Cat::ScreenControl)) blocks.push_back(kScreenBlock);
    // This depends on web_search itself, not the Web category. Enabling only open_url or
    // read_webpage adds no Web line.
    if (allTools || enabled("web_search"))
      blocks.push_back("**Web**: Don't repeat searches. Cache results.");
    // generate_image is the only ImageGeneration name, so both checks agree.
    if (has(Cat::ImageGeneration) || enabled("generate_image")) blocks.push_back(kImageBlock);
    if (has(Cat::Development) || enabled("git")) blocks.push_back(kGitBlock);
    if (has(Cat::Filesystem) && (has(Cat::Shell) || has(Cat::Development)))
      blocks.push_back(codingBlock(windows));
    // Tied to the four orchestration tool names. Other Planning tools such as plan_task do not add
    // this block.
    if (allTools || enabled("create_group_chat") || enabled("run_group_chat") ||
        enabled("create_team") || enabled("run_team"))
      blocks.push_back(kOrchestrationBlock);
    if (has(Cat::Memory)) blocks.push_back(kMemoryBlock);
    // The blocks are separated by single newlines, not blank lines.
    sections.push_back("## Tool Rules\n" + join(blocks, "\n"));
  }

  // 11.
  sections.push_back(fixedSections());

  // 12.
  std::string prompt = join(sections, "\n\n");
  // Chat-only mode takes precedence, so an unsupported model never gets the "No tools enabled"
  // note.
  if (!supportsTools) {
    prompt += "\n\n" + section("Chat-Only Mode",
                               "No tool execution. Provide step-by-step instructions with exact "
                               "commands/code.\n"
                               "Suggest tool-capable model (Claude/GPT-4) for direct execution.\n"
                               "Do not guess system specs or file paths in this mode.");
  } else if (cats.empty()) {
    // Joined with a single newline, so the note sits directly under the last fixed section.
    prompt += "\nNote: No tools enabled. Enable in Settings.";
  }
  return prompt;
}

// Uses the active platform profile and leaves every other input at its default, so no
// personalization or workspace content appears.
std::string SYSTEM_PROMPT() {
  SystemPromptInputs in;
  in.profile = platform::activeProfile();
  return getPersonalizedSystemPrompt(in);
}

// Only engaged fields are written. An engaged empty string is written as "", while an absent field
// produces no key.
base::Json toJson(const Personalization& p) {
  base::Json j = base::Json::object();
  auto put = [&j](const char* k, const std::optional<std::string>& v) {
    if (v) j[k] = *v;
  };
  put("aiName", p.aiName);
  put("userName", p.userName);
  put("userBio", p.userBio);
  put("environmentUserName", p.environmentUserName);
  put("environmentHomeDir", p.environmentHomeDir);
  put("environmentDesktopDir", p.environmentDesktopDir);
  put("environmentDocumentDir", p.environmentDocumentDir);
  put("environmentDownloadDir", p.environmentDownloadDir);
  return j;
}

Personalization personalizationFromJson(const base::Json& j) {
  Personalization p;
  // Any non-object input yields a Personalization whose fields are all left as
  // default-constructed.
  if (!j.is_object()) return p;
  p.aiName = base::getString(j, "aiName");
  p.userName = base::getString(j, "userName");
  p.userBio = base::getString(j, "userBio");
  p.environmentUserName = base::getString(j, "environmentUserName");
  p.environmentHomeDir = base::getString(j, "environmentHomeDir");
  p.environmentDesktopDir = base::getString(j, "environmentDesktopDir");
  p.environmentDocumentDir = base::getString(j, "environmentDocumentDir");
  p.environmentDownloadDir = base::getString(j, "environmentDownloadDir");
  return p;
}

// b is taken by value and returned. Each engaged field of u overrides b, even an engaged empty
// string. For example, b.aiName "Ada" with u.aiName "" gives "", which nonEmpty then treats as
// unset, so the prompt falls back to "Veltra".
Personalization mergePersonalization(Personalization b, const Personalization& u) {
  auto m = [](std::optional<std::string>& dst, const std::optional<std::string>& src) {
    if (src) dst = src;
  };
  m(b.aiName, u.aiName);
  m(b.userName, u.userName);
  m(b.userBio, u.userBio);
  m(b.environmentUserName, u.environmentUserName);
  m(b.environmentHomeDir, u.environmentHomeDir);
  m(b.environmentDesktopDir, u.environmentDesktopDir);
  m(b.environmentDocumentDir, u.environmentDocumentDir);
  m(b.environmentDownloadDir, u.environmentDownloadDir);
  return b;
}

// Compares all eight optionals with std::optional equality: two absent values are equal, but
// absent and an engaged "" are not.
bool operator==(const Personalization& a, const Personalization& b) {
  return a.aiName == b.aiName && a.userName == b.userName && a.userBio == b.userBio &&
         a.environmentUserName == b.environmentUserName &&
         a.environmentHomeDir == b.environmentHomeDir &&
         a.environmentDesktopDir == b.environmentDesktopDir &&
         a.environmentDocumentDir == b.environmentDocumentDir &&
         a.environmentDownloadDir == b.environmentDownloadDir;
}

}  // namespace veltra::engine
