/*
 * Builds a fixed catalogue of guidance metadata for agent tools, keyed by tool name, and answers
 * lookups against it. Each table entry starts as a positional Row holding the short fixed fields.
 * entry() merges that Row with the prose lists into one EnhancedToolMeta, and buildTable() puts
 * every entry into a std::map. That map is built once, behind a function-local static that
 * ENHANCED_TOOL_META refers to. The getters look a name up there and fall back to empty or default
 * values for unknown names. buildAIDescription() renders one entry as bullet-point text.
 */
#include "tools/tool_guidance.h"

#include "base/text.h"

namespace veltra::tools {

namespace {

using C = ToolCategory;

// Positional aggregate filled by brace lists in buildTable, so field order is the contract. A row
// is read as name, intent, category, duration, visualization, then the three flags, then two name
// lists. For example, {"write_file", "modification", ..., true, true, false, {"list_directory"},
// {"read_file"}} means streamable, destructive, no confirmation, one prerequisite and one
// follow-up.
struct Row {
  const char* name;
  const char* intent;
  C category;
  const char* duration;
  const char* visualization;
  // Flag order is streamable, destructive, confirm. In the table, delete_file (false, true, true)
  // is the only row that asks for confirmation. Exactly three rows are destructive: write_file,
  // edit_file and delete_file.
  bool streamable, destructive, confirm;
  // Plain tool names kept as given. They become EnhancedToolMeta::prerequisites and followUpTools,
  // which are separate from the relatedTools list passed to entry().
  std::vector<std::string> prerequisites, followUps;
};

// Copies the scalar fields of the Row and moves everything else into a fresh EnhancedToolMeta. All
// parameters are taken by value, so the temporaries built at each call site are moved rather than
// copied twice.
EnhancedToolMeta entry(Row row, std::string shortDescription, std::string detailed,
                       std::vector<std::string> use, std::vector<std::string> dontUse,
                       std::vector<ToolExample> examples, std::vector<ToolPitfall> pitfalls,
                       std::vector<RelatedTool> related) {
  EnhancedToolMeta m;
  m.name = row.name;
  m.intent = row.intent;
  m.category = row.category;
  m.estimatedDuration = row.duration;
  m.visualizationType = row.visualization;
  m.streamable = row.streamable;
  m.isDestructive = row.destructive;
  m.requiresConfirmation = row.confirm;
  // Moving out of row is fine because row is this function's own by-value copy and is not read
  // afterwards.
  m.prerequisites = std::move(row.prerequisites);
  m.followUpTools = std::move(row.followUps);
  m.shortDescription = std::move(shortDescription);
  m.detailedDescription = std::move(detailed);
  m.whenToUse = std::move(use);
  m.whenNotToUse = std::move(dontUse);
  m.examples = std::move(examples);
  m.pitfalls = std::move(pitfalls);
  m.relatedTools = std::move(related);
  return m;
}

// Inserts every catalogue entry once and returns the map, which is sorted by tool name rather than
// by insertion order. The table holds 22 entries.
std::map<std::string, EnhancedToolMeta> buildTable() {
  std::map<std::string, EnhancedToolMeta> t;
  // The key is taken from m.name and the value is moved from m. The pair's first member is
  // initialized before its second, so the name is copied before m is moved. emplace does not
  // overwrite, so a repeated name would keep the first entry.
  auto put = [&](EnhancedToolMeta m) { t.emplace(m.name, std::move(m)); };
  // Shared solution text, used for the interactive-auth pitfall of run_wsl.
  const char* askHumanQuestion =
      "ask_human {\"question\":\"Please run `gh auth login` in your terminal and tell me when "
      "done.\"}";

  // Each example is {label, arguments, third field left as std::nullopt}. read_file has no
  // prerequisites but lists edit_file and write_file as follow-ups. Its relatedTools list is
  // independent of those follow-ups and also names list_directory and search_files.
  put(entry({"read_file",
             "exploration",
             C::FileManagement,
             "instant",
             "code",
             false,
             false,
             false,
             {},
             {"edit_file", "write_file"}},
            "Read a text file, whole or by line range.",
            "Reads the content of a text file. Large files come back as an overview with an "
            "outline; use startLine/endLine to read a specific section.",
            {"You need the exact current content of a file before editing it",
             "You want to inspect configuration, source code or logs"},
            {"You only need to find where something is in a large file (use search_in_file)",
             "You want to search many files (use search_files)"},
            {{"Read a whole file", Json{{"path", "src/main.ts"}}, std::nullopt},
             {"Read lines 10 to 50",
              Json{{"path", "src/main.ts"}, {"startLine", 10}, {"endLine", 50}}, std::nullopt}},
            {{"Editing without reading first",
              "Edit fails because find text does not match actual content",
              "ALWAYS read_file before edit_file to see current content"},
             {"Using wrong path separators", "File not found error",
              "Use forward slashes (/) - they work on all platforms"}},
            {{"edit_file", "You need to change the content you just read"},
             {"list_directory", "You are not sure the path exists"},
             {"search_files", "You do not know which file holds the text"}}));

  // Both name lists are empty here, so getPrerequisites("list_directory") returns nothing.
  // getRelatedTools still returns three entries, because relatedTools is filled separately.
  put(entry({"list_directory",
             "exploration",
             C::FileManagement,
             "fast",
             "file-tree",
             false,
             false,
             false,
             {},
             {}},
            "List the files and folders of a directory.",
            "Lists the entries of a directory, optionally recursively with a depth limit and "
            "hidden files.",
            {"You need to know what files exist in a folder", "You want to verify a path"},
            {"You are looking for text inside files (use search_files)"},
            {{"List a project folder", Json{{"path", "."}}, std::nullopt},
             {"List two levels deep", Json{{"path", "src"}, {"recursive", true}, {"maxDepth", 2}},
              std::nullopt}},
            {{"Deep recursion on large directories", "Slow response, too much output",
              "Use maxDepth parameter to limit recursion"}},
            {{"read_file", "You found the file you need to read"},
             {"search_files", "You need files containing specific text"},
             {"create_directory", "The folder you need does not exist yet"}}));

  // Instant, code-visualized exploration tool whose follow-ups point back to read_file and
  // edit_file, the usual search-then-read-by-range sequence.
  put(entry({"search_in_file",
             "exploration",
             C::FileManagement,
             "instant",
             "code",
             false,
             false,
             false,
             {},
             {"read_file", "edit_file"}},
            "Find the lines of one file that contain a text.",
            "Searches inside a single file and returns the matching lines with their line "
            "numbers, so a large file can be read by range afterwards.",
            {"A file is large and you need the location of a function or setting"},
            {"You need to search a whole folder (use search_files)"},
            {{"Find a function", Json{{"path", "src/app.ts"}, {"query", "function start"}},
              std::nullopt}},
            {{"Reading entire large file to find one section", "Wastes tokens and time",
              "Use search_in_file first, then read_file with startLine/endLine"}},
            {{"read_file", "You know the line numbers to read"},
             {"search_files", "The text may be in another file"}}));

  // Shown as a table. It has no follow-up names, but its related list covers read_file, edit_file
  // and search_in_file.
  put(entry({"search_files",
             "exploration",
             C::FileManagement,
             "fast",
             "table",
             false,
             false,
             false,
             {},
             {}},
            "Search for a pattern across the files of a directory.",
            "Searches every file under a directory for a text or regular expression, optionally "
            "limited to a file pattern, and lists the matches.",
            {"You need to find where something is defined or used across a project"},
            {"You already know the file (use search_in_file)"},
            {{"Find a symbol in TypeScript files",
              Json{{"path", "src"}, {"pattern", "createSession"}, {"filePattern", "*.ts"}},
              std::nullopt}},
            {{"Searching entire project for common patterns", "Too many results, slow search",
              "Use filePattern to narrow search to relevant file types"}},
            {{"read_file", "You found the file and need its content"},
             {"edit_file", "You found the place to change"},
             {"search_in_file", "You want every match inside one file"}}));

  // Streamable and destructive but not confirmed. It is the only row with list_directory as a
  // prerequisite, and it lists three pitfalls.
  put(entry(
      {"write_file",
       "modification",
       C::FileManagement,
       "instant",
       "code",
       true,
       true,
       false,
       {"list_directory"},
       {"read_file"}},
      "Create a file or replace its whole content.",
      "Writes the complete content of a file, creating missing folders. The whole file is "
      "replaced, so use it for new files or complete rewrites.",
      {"You create a new file", "You rewrite a file completely"},
      {"You change part of an existing file (use edit_file)"},
      {{"Create a small module",
        Json{{"path", "src/util.ts"}, {"content", "export const answer = 42;\n"}}, std::nullopt}},
      {{"Using write_file for edits", "Overwrites entire file, may lose other content",
        "Use edit_file for targeted changes to existing files"},
       {"Omitting the content parameter", "Tool fails with missing parameter error",
        "ALWAYS provide content parameter - cannot be empty for write_file"},
       {"Using placeholders like [...] or [CONTINUE]",
        "Incomplete file created with placeholder text",
        "Generate COMPLETE content. Split large files into multiple smaller files if "
        "needed."}},
      {{"edit_file", "The file exists and only part of it changes"},
       {"read_file", "You need to check the result"}}));

  // read_file is both the prerequisite and the follow-up, so getPrerequisites("edit_file") returns
  // {"read_file"}. This row has the most pitfalls of the table: five.
  put(entry({"edit_file",
             "modification",
             C::FileManagement,
             "instant",
             "diff",
             true,
             true,
             false,
             {"read_file"},
             {"read_file"}},
            "Change part of an existing file.",
            "Edits an existing file by find/replace (preferred), by a list of edits, or by a line "
            "range. The find text must match the current content, so read the file first.",
            {"You change a few lines of an existing file"},
            {"You create a new file (use write_file)", "You have not read the file yet"},
            {{"Replace one text",
              Json{{"path", "src/app.ts"},
                   {"find", "const port = 3000;"},
                   {"replace", "const port = 8080;"}},
              std::nullopt}},
            {{"Editing without reading first", "Find text doesn't match, edit fails",
              "ALWAYS: 1) read_file, 2) edit_file with exact text from file"},
             {"Using outdated find text", "Edit fails because file was modified",
              "Re-read file if previous edit occurred, use fresh content"},
             {"Missing explanation parameter", "Less context for what change was made",
              "Always provide explanation describing why the change is needed"},
             {"Providing both find and edits", "Ambiguous which mode to use",
              "Use ONE mode: find/replace OR edits array OR startLine/endLine"},
             {"Using line-based mode with wrong line numbers",
              "Replaces wrong lines or fails validation — line numbers shift after edits",
              "Prefer find/replace mode (more reliable). If using line mode, read_file "
              "immediately before to get accurate line numbers."}},
            {{"read_file", "You need the exact current content"},
             {"write_file", "The whole file changes"}}));

  // The sole row with confirm set. Its related tools name restore_file and list_file_backups,
  // which have no entries in this table, so getEnhancedToolMeta on either returns nullptr.
  put(entry({"delete_file",
             "modification",
             C::FileManagement,
             "instant",
             "simple",
             false,
             true,
             true,
             {},
             {}},
            "Delete a file (a backup is kept).",
            "Deletes a file after the user confirms; a backup is kept so it can be restored.",
            {"A file is no longer needed and the user agreed"},
            {"You only want to empty or rewrite the file"},
            {{"Delete a temporary file", Json{{"path", "tmp/output.log"}}, std::nullopt}},
            {{"Deleting without checking contents", "May delete important file",
              "Use read_file first to verify file contents before deletion"}},
            {{"restore_file", "A deleted file is needed again"},
             {"list_file_backups", "You need to see which backups exist"}}));

  // Streamable execution row with the longest related list, seven tools. It is filed under
  // SystemManagement like the other command rows.
  put(entry(
      {"exec", "execution", C::SystemManagement, "medium", "terminal", true, false, false, {}, {}},
      "Run a shell command, in the foreground or in the background.",
      "Runs a command in the shell chosen for it and returns its output and exit code; "
      "background:true starts long-running work and returns an id for the process tool.",
      {"You need to build, test, install or inspect something with a command"},
      {"A dedicated tool exists (files, git, web)", "The command is interactive"},
      {{"Run the tests", Json{{"command", "npm test"}, {"cwd", "/path/to/project"}}, std::nullopt},
       {"Start a dev server", Json{{"command", "npm run dev"}, {"background", true}},
        std::nullopt}},
      {{"Not quoting paths with spaces", "Command fails — path is split into separate arguments",
        "ALWAYS quote: dir \"C:\\Users\\Name\\My Folder\" /s /b"},
       {"Mixing CMD flags with PowerShell or vice versa", "Flags not recognized in the wrong shell",
        "Shell is auto-detected — use native syntax: dir /s /b (CMD) or Get-ChildItem "
        "-Recurse (PS). Do not mix."},
       {"Running interactive commands (bare bash, auth flows)", "Process hangs forever — BLOCKED",
        "Use ask_human for interactive input"},
       {"Long-running commands without background:true", "Command times out",
        "Set background:true, then use process tool to manage"}},
      {{"process", "You started a background run and need its output"},
       {"write_wsl_file", "You need to write a file inside WSL"},
       {"ask_human", "The command needs interactive input"},
       {"read_file", "You only need to read a file"},
       {"edit_file", "You only need to change a file"},
       {"list_directory", "You only need to list a folder"},
       {"search_files", "You only need to search files"}}));

  // Not streamable, unlike exec. Its single example polls by id, and its only related tool is
  // exec.
  put(entry({"process",
             "execution",
             C::SystemManagement,
             "fast",
             "terminal",
             false,
             false,
             false,
             {},
             {}},
            "Manage background processes.",
            "Lists, polls, waits for, kills or reads the log of the background processes started "
            "with exec background:true.",
            {"You started a background run and need its status or output"},
            {"You have not started a background run"},
            {{"Poll a server's output", Json{{"action", "poll"}, {"id", "bg_1"}}, std::nullopt}},
            {{"Using wait on a server that runs forever", "Blocks until timeout",
              "Use poll for servers/watchers, wait only for finite tasks"}},
            {{"exec", "You need to start a new command"}}));

  // Medium duration and streamable. The pitfall texts carry their own timeout figures; nothing in
  // this file computes or enforces them.
  put(entry(
      {"run_command",
       "execution",
       C::SystemManagement,
       "medium",
       "terminal",
       true,
       false,
       false,
       {},
       {}},
      "Run a PowerShell command (older form of exec).",
      "Runs one command in PowerShell and returns its output; kept for older calls.",
      {"You need PowerShell specifically"}, {"The command runs indefinitely"},
      {{"List processes", Json{{"command", "Get-Process | Select-Object -First 5"}}, std::nullopt}},
      {{"Not setting cwd for project commands", "Command runs in wrong directory, fails",
        "Always set cwd to the project root for npm, git, build commands"},
       {"Using default timeout for npm install or builds",
        "Command times out at 30s — timeout is auto-detected from the command now, but can "
        "still be overridden",
        "Timeout is inferred automatically: npm install→120s, builds→180s, apt→300s. "
        "Override only if needed."},
       {"Using run_command for dev servers or watchers", "Command never returns, blocks agent",
        "Use run_background for processes that run indefinitely"},
       {"Running interactive commands: bare wsl/bash, gh auth login/refresh, npm login, az "
        "login, gcloud auth login, docker login, python/node (bare), ssh, mysql/psql without "
        "-e",
        "Command hangs forever waiting for TTY/browser input — tool will be BLOCKED and "
        "return INTERACTIVE_COMMAND_BLOCKED error",
        "Use ask_human to ask the user to run the interactive command in their own "
        "terminal, then continue after they confirm."},
       {"Opening GUI terminals: start cmd, Start-Process wsl, wt.exe",
        "Opens a window the agent cannot interact with",
        "Run commands directly via run_command/run_cmd/run_wsl instead of opening terminal "
        "windows."}},
      {{"run_background", "The command runs indefinitely"},
       {"run_cmd", "The command is CMD syntax"},
       {"ask_human", "The command needs interactive input"}}));

  // Same flags as run_command except for a fast duration. Its related list points to run_command
  // for PowerShell syntax.
  put(entry(
      {"run_cmd", "execution", C::SystemManagement, "fast", "terminal", true, false, false, {}, {}},
      "Run a CMD command (older form of exec).",
      "Runs one command in cmd.exe and returns its output; kept for older calls.",
      {"You need CMD syntax"}, {"The command uses PowerShell cmdlets"},
      {{"List a folder", Json{{"command", "dir /b"}}, std::nullopt}},
      {{"Using PowerShell cmdlets in CMD", "Command not recognized error",
        "Use run_command for PowerShell cmdlets like Get-CimInstance"},
       {"Running interactive commands: bare wsl/bash/cmd, gh auth, npm login, ssh, "
        "python/node bare",
        "Command hangs forever — will be BLOCKED (INTERACTIVE_COMMAND_BLOCKED error)",
        "Use ask_human to ask the user to run the interactive command themselves."}},
      {{"run_command", "The command uses PowerShell"},
       {"run_background", "The command runs indefinitely"},
       {"ask_human", "The command needs interactive input"}}));

  // Instant and not streamable, because the tool returns an id at once. check_background is its
  // follow-up through relatedTools only.
  put(entry({"run_background",
             "execution",
             C::SystemManagement,
             "instant",
             "terminal",
             false,
             false,
             false,
             {},
             {}},
            "Start a background process (older form of exec background:true).",
            "Starts a command in the background and returns its id at once.",
            {"A server or watcher must keep running"}, {"You need the command's result now"},
            {{"Start a dev server", Json{{"command", "npm run dev"}, {"label", "dev server"}},
              std::nullopt}},
            {{"Forgetting to check_background after starting",
              "Dont know if process started successfully",
              "Use check_background after a few seconds to verify it is running"}},
            {{"check_background", "You need the process's status or output"},
             {"run_command", "The command finishes quickly"}}));

  // The interactive-auth pitfall reuses askHumanQuestion as its solution instead of an inline
  // string.
  put(entry({"run_wsl",
             "execution",
             C::SystemManagement,
             "medium",
             "terminal",
             true,
             false,
             false,
             {},
             {}},
            "Run a Bash command in WSL (older form of exec shell:\"wsl\").",
            "Runs one Bash command inside WSL and returns its output; kept for older calls.",
            {"You need Linux tools"}, {"The command opens an interactive shell"},
            {{"Show the kernel", Json{{"command", "uname -a"}}, std::nullopt}},
            {{"Calling run_wsl {\"command\":\"bash\"} or {\"command\":\"wsl\"} to \"open a "
              "terminal\"",
              "Opens an interactive shell that hangs forever — BLOCKED with "
              "INTERACTIVE_COMMAND_BLOCKED error",
              "Always include a real command: run_wsl {\"command\":\"ls -la\"} or run_wsl "
              "{\"command\":\"uname -a\"}"},
             {"Running interactive auth: gh auth login/refresh, npm login, az login, gcloud auth "
              "login",
              "Hangs waiting for browser/TTY — BLOCKED", askHumanQuestion},
             {"Not using background:true for apt install or long builds",
              "Command times out if it takes >60s",
              "Set background:true for apt upgrade/install, Maven, Gradle, large downloads"}},
            {{"run_background", "The command runs for a long time"},
             {"check_background", "You started a background run"},
             {"ask_human", "The command needs interactive input"}}));

  // Passes an empty pitfall list, so buildAIDescription emits no CRITICAL block for this tool. Its
  // output is the detailed text, the USE WHEN bullet and the DO NOT USE WHEN bullet.
  put(entry({"check_background",
             "execution",
             C::SystemManagement,
             "instant",
             "terminal",
             false,
             false,
             false,
             {},
             {}},
            "Status and recent output of a background process (older form of process).",
            "Shows whether a background process runs, its recent output, or kills it.",
            {"You started a background process"}, {"No background process was started"},
            {{"Check a server", Json{{"id", "bg_1"}}, std::nullopt}}, {},
            {{"run_background", "You need to start a background process"}}));

  // Filed under the ScreenControl category with the action-overlay visualization. It has three
  // pitfalls and two related tools.
  put(entry({"computer_control",
             "interaction",
             C::ScreenControl,
             "medium",
             "action-overlay",
             false,
             false,
             false,
             {},
             {}},
            "Desktop session: screenshots, element finding, mouse and keyboard.",
            "Works inside a desktop session the user granted: takes screenshots, finds elements "
            "and drives the mouse and keyboard.",
            {"A task can only be done through an application's interface"},
            {"A command or file tool can do the same work"},
            {{"Look at the desktop", Json{{"action", "screenshot"}}, std::nullopt},
             {"Click a button",
              Json{{"action", "click"}, {"elementDescription", "the Save button"}}, std::nullopt}},
            {{"Using screenshots like isolated one-off actions",
              "The task loses session context and user consent becomes unclear",
              "Start a desktop session with computer_control and keep observation + actions "
              "within that same session"},
             {"Treating screenshot coordinates like ambiguous percentages",
              "Clicks miss targets, especially on multi-monitor or scaled displays",
              "Prefer find_element or click with elementDescription. When coordinates are "
              "returned, use the desktop-absolute values directly."},
             {"Using screenshots for system information",
              "Slow, expensive, and less reliable than shell queries",
              "Use run_command or exec for system details and reserve computer_control for "
              "visual tasks"}},
            {{"run_command", "You need system information"},
             {"open_url", "You only need to open a page or file"}}));

  // The example's arguments are an empty JSON object, meaning the call takes no parameters. The
  // follow-ups name mouse_click and keyboard_type.
  put(entry({"take_screenshot",
             "verification",
             C::ScreenControl,
             "medium",
             "image",
             false,
             false,
             false,
             {},
             {"mouse_click", "keyboard_type"}},
            "Capture the screen (older screen tool).", "Captures the screen and describes it.",
            {"You need to see the screen"}, {"You need system information"},
            {{"Capture the screen", Json::object(), std::nullopt}},
            {{"Using screenshot for system info", "Slow, unreliable, wastes tokens",
              "Use run_command with systeminfo, ipconfig for system info"}},
            {{"mouse_click", "You found the element to click"},
             {"analyze_screen_element", "You need details about an element"}}));

  // take_screenshot is both the prerequisite and a related tool, so
  // getPrerequisites("mouse_click") returns {"take_screenshot"}.
  put(entry({"mouse_click",
             "interaction",
             C::ScreenControl,
             "instant",
             "action-overlay",
             false,
             false,
             false,
             {"take_screenshot"},
             {}},
            "Click at a screen position (older screen tool).", "Clicks at the given coordinates.",
            {"You know where to click"}, {"You have not looked at the screen"},
            {{"Click a point", Json{{"x", 100}, {"y", 200}}, std::nullopt}},
            {{"Clicking without verifying position", "Click misses target",
              "Use take_screenshot first to find correct coordinates"}},
            {{"take_screenshot", "You need to verify the position"},
             {"keyboard_type", "You clicked a text field"}}));

  // Prerequisite mouse_click, which chains with the row above: take_screenshot, then mouse_click,
  // then keyboard_type.
  put(entry({"keyboard_type",
             "interaction",
             C::ScreenControl,
             "instant",
             "action-overlay",
             false,
             false,
             false,
             {"mouse_click"},
             {}},
            "Type text (older screen tool).", "Types text into the focused field.",
            {"A text field has the focus"}, {"Nothing is focused"},
            {{"Type a word", Json{{"text", "hello"}}, std::nullopt}},
            {{"Typing without focusing field first", "Text goes to wrong place or nowhere",
              "mouse_click on text field first, then keyboard_type"}},
            {{"mouse_click", "You need to focus a field"},
             {"keyboard_press", "You need Enter, Tab or a shortcut"}}));

  // Empty pitfall list, so no CRITICAL block, like check_background.
  put(entry({"keyboard_press",
             "interaction",
             C::ScreenControl,
             "instant",
             "action-overlay",
             false,
             false,
             false,
             {},
             {}},
            "Press a key or shortcut (older screen tool).", "Presses a key with modifiers.",
            {"You need Enter, Tab or a shortcut"}, {"You need to type text"},
            {{"Press Enter", Json{{"key", "Enter"}}, std::nullopt}}, {},
            {{"keyboard_type", "You need to type text"}}));

  // The only follow-up is read_webpage. The related list also names fetch_webpage, which has no
  // entry here.
  put(entry(
      {"web_search",
       "exploration",
       C::Research,
       "fast",
       "table",
       false,
       false,
       false,
       {},
       {"read_webpage"}},
      "Search the web.",
      "Searches the web through the configured providers and returns titles, addresses and "
      "snippets.",
      {"You need up-to-date or external information"},
      {"You already have the page address (use read_webpage)"},
      {{"Search documentation", Json{{"query", "sqlite wal mode checkpoint"}}, std::nullopt}},
      {{"Repeating same search", "Wasted API calls", "Cache results, reuse from previous search"}},
      {{"read_webpage", "A result looks relevant and you need its content"},
       {"fetch_webpage", "You need the raw page"}}));

  // Uses the "simple" visualization, which is also the value getVisualizationType returns for
  // unknown names. Its related read_webpage_dynamic has no entry in this table.
  put(entry(
      {"read_webpage", "exploration", C::Research, "medium", "simple", false, false, false, {}, {}},
      "Read a web page as cleaned text.",
      "Fetches a page and returns its readable content as structured text.",
      {"You need the content of a specific page"}, {"You do not have an address yet"},
      {{"Read an article", Json{{"url", "https://example.com/article"}}, std::nullopt}},
      {{"Using for JavaScript-heavy sites", "Missing content that loads dynamically",
        "Use read_webpage_dynamic for SPAs and dynamic content"}},
      {{"read_webpage_dynamic", "The page builds its content with scripts"},
       {"web_search", "You need to find the right page first"}}));

  // The slowest duration in the table, and the only row with an empty related list, so
  // getRelatedTools("generate_image") returns an empty vector.
  put(entry({"generate_image",
             "generation",
             C::ContentCreation,
             "slow",
             "image",
             false,
             false,
             false,
             {},
             {}},
            "Generate or edit an image.",
            "Generates an image from a prompt, or edits a given image with a model that accepts "
            "input images.",
            {"The user asks for a picture, illustration or edit"}, {"A diagram in text would do"},
            {{"Generate an illustration",
              Json{{"prompt", "A watercolor lighthouse at dusk, soft light"}}, std::nullopt}},
            {{"Vague prompts", "Unpredictable results",
              "Use detailed, specific descriptions with style hints"},
             {"Trying to edit with image-only models (Flux, Seedream)",
              "Edit fails — these models cannot accept input images",
              "Use multimodal models like Gemini or GPT-5 Image for editing"}},
            {}));
  // The map is returned by value and moved into the static in the initializer below.
  return t;
}

}  // namespace

// A global reference bound by an immediately invoked lambda. The lambda returns a reference to its
// own static map, so the reference stays valid for the whole program.
const std::map<std::string, EnhancedToolMeta>& ENHANCED_TOOL_META =
    []() -> const std::map<std::string, EnhancedToolMeta>& {
  // Built on the first call of the lambda, during this file's dynamic initialization.
  // Function-local statics get one-time, thread-safe initialization under the C++ standard.
  static const std::map<std::string, EnhancedToolMeta> table = buildTable();
  return table;
}();

// Returns a pointer into the static map, never a copy. The map is const and never changes, so the
// pointer stays valid. An unknown name yields nullptr, and every getter below builds on this
// lookup.
const EnhancedToolMeta* getEnhancedToolMeta(const std::string& name) {
  auto it = ENHANCED_TOOL_META.find(name);
  return it == ENHANCED_TOOL_META.end() ? nullptr : &it->second;
}

// Linear scan over every entry, so the results come out in tool-name order. For example,
// "modification" gives delete_file, edit_file, write_file. An unknown intent gives an empty
// vector.
std::vector<const EnhancedToolMeta*> getToolsByIntent(const std::string& intent) {
  std::vector<const EnhancedToolMeta*> out;
  for (auto& [n, m] : ENHANCED_TOOL_META)
    if (m.intent == intent) out.push_back(&m);
  return out;
}

// Returns a copy of the entry's relatedTools, or an empty vector when the name is unknown.
std::vector<RelatedTool> getRelatedTools(const std::string& name) {
  auto* m = getEnhancedToolMeta(name);
  return m ? m->relatedTools : std::vector<RelatedTool>{};
}

// Copy of the prerequisite names; empty for unknown names and for rows that list none.
std::vector<std::string> getPrerequisites(const std::string& name) {
  auto* m = getEnhancedToolMeta(name);
  return m ? m->prerequisites : std::vector<std::string>{};
}

// Copy of the pitfalls; check_background and keyboard_press yield empty vectors, as do unknown
// names.
std::vector<ToolPitfall> getToolPitfalls(const std::string& name) {
  auto* m = getEnhancedToolMeta(name);
  return m ? m->pitfalls : std::vector<ToolPitfall>{};
}

// Unknown names fall back to "simple". The conditional's operand types convert the string literal
// to std::string.
std::string getVisualizationType(const std::string& name) {
  auto* m = getEnhancedToolMeta(name);
  return m ? m->visualizationType : "simple";
}

// False for unknown names. True only for write_file, edit_file, exec, run_command, run_cmd and
// run_wsl.
bool isStreamable(const std::string& name) {
  auto* m = getEnhancedToolMeta(name);
  return m && m->streamable;
}

// Returns an empty string for an unknown name. Otherwise it appends, in order, the detailed
// description, a USE WHEN block, a DO NOT USE WHEN block and a CRITICAL block. The assembled text
// is passed through base::jsTrim before it is returned.
std::string buildAIDescription(const std::string& name) {
  auto* m = getEnhancedToolMeta(name);
  if (!m) return "";
  std::string out = m->detailedDescription + "\n\n";
  // Skips an empty list entirely, header included. Otherwise it writes the header, one "• item"
  // line per entry and a blank separator line.
  auto list = [&](const char* head, const std::vector<std::string>& items) {
    if (items.empty()) return;
    out += std::string(head) + "\n";
    for (auto& i : items) out += "• " + i + "\n";
    out += "\n";
  };
  list("USE WHEN:", m->whenToUse);
  list("DO NOT USE WHEN:", m->whenNotToUse);
  // Holds pointers into m->pitfalls. They stay valid because m points into the static map.
  std::vector<const ToolPitfall*> critical;
  for (auto& p : m->pitfalls) {
    // Lowercases the consequence first, so "Fails" or "ERROR" also match. The test is a substring
    // check, so "failed" and "errors" count too. For example, "Command not recognized error"
    // qualifies, while "Wasted API calls" does not.
    auto c = base::jsToLowerCase(p.consequence);
    if (base::contains(c, "fail") || base::contains(c, "error")) critical.push_back(&p);
  }
  // Written only when at least one pitfall qualified. Each line pairs the mistake with its
  // solution; the consequence that triggered the match is not printed.
  if (!critical.empty()) {
    out += "CRITICAL:\n";
    for (auto* p : critical) out += "• " + p->mistake + " → " + p->solution + "\n";
  }
  return base::jsTrim(out);
}

}  // namespace veltra::tools
