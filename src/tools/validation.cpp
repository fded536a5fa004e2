/*
 * Checks and repairs a tool call's arguments before the call runs, against the declaration held by
 * the registry. validateToolArguments first normalises: it renames alias keys to their canonical
 * names and turns string values into the number, boolean, array or object a parameter declares.
 * write_file, edit_file, run_command, run_cmd and run_wsl then get their own checks (file-name
 * rules, edit modes, shell mismatches on the Windows profile). Every other tool gets a generic
 * required-and-type check. Errors make the result invalid and warnings don't; a repaired copy is
 * returned only when something changed, and formatValidationError renders the result as text.
 */
#include "tools/validation.h"

#include <cmath>
#include <cstdlib>
#include <set>

#include "base/regex.h"
#include "base/text.h"
#include "tools/registry.h"
#include "tools/shell.h"

namespace veltra::tools {

// Alternative spellings mapped to the canonical parameter name. They are applied only to keys the
// called tool doesn't declare itself, in the map's sorted key order.
const std::map<std::string, std::string> KEY_ALIASES = {
    {"file", "path"},
    {"filePath", "path"},
    {"filepath", "path"},
    {"file_path", "path"},
    {"fileName", "path"},
    {"filename", "path"},
    {"file_name", "path"},
    {"sourcePath", "source"},
    {"source_path", "source"},
    {"destinationPath", "destination"},
    {"destination_path", "destination"},
    {"workingDirectory", "cwd"},
    {"working_directory", "cwd"},
    {"StartLine", "startLine"},
    {"start_line", "startLine"},
    {"EndLine", "endLine"},
    {"end_line", "endLine"},
    {"show_line_numbers", "showLineNumbers"},
    {"context_lines", "contextLines"},
    {"max_matches", "maxMatches"},
    {"replace_all", "replaceAll"},
    {"skip_backup", "skipBackup"},
    {"create_directories", "createDirectories"},
    {"search_replace_blocks", "searchReplaceBlocks"},
    {"semantic_diff", "semanticDiff"},
};

// Keyed by the lowercased first word of a command. The `windows` text is used here only to build
// warning and error messages. Some keys, such as echo, mkdir or sort, are also CMD commands, which
// validateRunCmd checks before refusing them.
const std::map<std::string, UnixCommandInfo> UNIX_COMMAND_TABLE = {
    {"cat", {"Get-Content", "Read file contents"}},
    {"ls", {"Get-ChildItem", "List directory"}},
    {"pwd", {"Get-Location", "Print working directory"}},
    {"rm", {"Remove-Item", "Remove file/directory"}},
    {"cp", {"Copy-Item", "Copy file/directory"}},
    {"mv", {"Move-Item", "Move file/directory"}},
    {"mkdir", {"New-Item -ItemType Directory", "Create directory"}},
    {"touch", {"New-Item -ItemType File", "Create empty file"}},
    {"grep", {"Select-String", "Search text patterns"}},
    {"find", {"Get-ChildItem -Recurse", "Find files"}},
    {"head", {"Get-Content -Head", "Show first lines"}},
    {"tail", {"Get-Content -Tail", "Show last lines"}},
    {"wc", {"(Get-Content <file>).Length", "Count lines/words"}},
    {"sed", {"(Get-Content).Replace()", "Stream editor"}},
    {"awk", {"Select-Object/ForEach-Object", "Text processing"}},
    {"chmod", {"Set-Acl or icacls", "Change permissions"}},
    {"chown", {"Set-Acl", "Change ownership"}},
    {"curl", {"Invoke-WebRequest", "HTTP requests"}},
    {"wget", {"Invoke-WebRequest", "Download files"}},
    {"tar", {"Expand-Archive/Compress-Archive", "Archive files"}},
    {"gzip", {"Compress-Archive", "Compress files"}},
    {"ps", {"Get-Process", "List processes"}},
    {"kill", {"Stop-Process", "Kill process"}},
    {"df", {"Get-Volume", "Disk usage"}},
    {"du", {"Get-ChildItem -Recurse | Measure-Object", "Directory size"}},
    {"top", {"Get-Process | Sort-Object CPU -Descending", "System monitor"}},
    {"which", {"Get-Command", "Locate command"}},
    {"whoami", {"whoami", "Current user"}},
    {"echo", {"Write-Output", "Print text"}},
    {"clear", {"Clear-Host", "Clear screen"}},
    {"uname", {"Get-ComputerInfo", "System info"}},
    {"ln", {"New-Item -ItemType SymbolicLink", "Create symbolic link"}},
    {"readlink", {"(Get-Item <path>).Target", "Read symlink target"}},
    {"realpath", {"(Resolve-Path <path>).Path", "Resolve absolute path"}},
    {"basename", {"Split-Path <path> -Leaf", "Get filename from path"}},
    {"dirname", {"Split-Path <path> -Parent", "Get directory from path"}},
    {"uniq", {"Get-Unique", "Filter duplicate lines"}},
    {"tee", {"Tee-Object", "Read from stdin, write to file and stdout"}},
    {"diff", {"Compare-Object", "Compare files"}},
    {"env", {"Get-ChildItem Env:", "List environment variables"}},
    {"export", {"$env:VAR=\"value\"", "Set environment variable"}},
    {"printenv", {"$env:VARNAME", "Print environment variable"}},
    {"nohup", {"Start-Process -NoNewWindow", "Run process detached"}},
    {"free", {"Get-CimInstance Win32_OperatingSystem", "Memory info"}},
    {"uptime", {"(Get-CimInstance Win32_OperatingSystem).LastBootUpTime", "System uptime"}},
    {"sort", {"Sort-Object (PS) or sort (CMD)", "Sort lines"}},
    {"less", {"Out-Host -Paging", "Page through output"}},
    {"more", {"Out-Host -Paging or more (CMD)", "Page through output"}},
    {"xargs", {"ForEach-Object", "Execute command with piped args"}},
};

namespace {

std::string jsTypeOf(const Json& v) {
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "boolean";
  // Null reports "object", as JavaScript typeof does. The callers test present() first, so a null
  // value is reported as missing rather than mistyped.
  return "object";  // objects and null, as typeof does
}

bool present(const Json& args, const std::string& key) {
  // A key holding null counts as absent, so {"path": null} is treated like a call without a path.
  return args.contains(key) && !args[key].is_null();
}

// JavaScript Number(text) for the forms a model sends: decimal, exponent, 0x/0o/0b; blank is not a
// number here.
std::optional<double> parseJsNumber(const std::string& text) {
  auto t = base::jsTrim(text);
  if (t.empty()) return std::nullopt;
  const char* s = t.c_str();
  char* end = nullptr;
  double v;
  // Prefixed forms need at least one character after the prefix; a bare "0x" falls through to the
  // decimal regex, which rejects it.
  if (t.size() > 2 && t[0] == '0' &&
      (t[1] == 'x' || t[1] == 'X' || t[1] == 'o' || t[1] == 'O' || t[1] == 'b' || t[1] == 'B')) {
    int base = (t[1] == 'x' || t[1] == 'X') ? 16 : (t[1] == 'o' || t[1] == 'O') ? 8 : 2;
    // For example, "0x1F" parses "1F" in base 16 and gives 31, while "0b102" stops at the '2' and
    // is rejected by the end check below.
    v = static_cast<double>(std::strtoull(s + 2, &end, base));
  } else {
    // The regex limits strtod to plain decimals with an optional exponent, so words such as
    // "Infinity" or "nan", which strtod alone would accept, stay non-numbers.
    static const base::Regex decimal(R"(^[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?$)");
    if (!decimal.test(t)) return std::nullopt;
    v = std::strtod(s, &end);
  }
  // Rejects trailing garbage and overflow: "1e400" matches the regex, but strtod gives infinity
  // and the result is nullopt.
  if (!end || *end != '\0' || !std::isfinite(v)) return std::nullopt;
  return v;
}

Json numberJson(double v) {
  // Integral values below 2^53 in magnitude are stored as integers, so "42" becomes 42 rather than
  // 42.0. "3.5" and larger magnitudes stay doubles.
  if (std::trunc(v) == v && std::fabs(v) < 9007199254740992.0)
    return Json(static_cast<std::int64_t>(v));
  return Json(v);
}

std::optional<bool> parseBoolWord(const std::string& text) {
  // Trimmed and case-insensitive: " Yes " gives true and "OFF" gives false. A word like "maybe"
  // gives nullopt, and the caller leaves the string as it was.
  auto t = base::asciiLower(base::jsTrim(text));
  if (t == "true" || t == "1" || t == "yes" || t == "on") return true;
  if (t == "false" || t == "0" || t == "no" || t == "off") return false;
  return std::nullopt;
}

ValidationIssue issue(std::string type, std::string parameter, std::string message,
                      std::optional<std::string> suggestion = std::nullopt) {
  ValidationIssue i;
  i.type = std::move(type);
  i.parameter = std::move(parameter);
  i.message = std::move(message);
  i.suggestion = std::move(suggestion);
  return i;
}

std::string firstWordLower(const std::string& command) {
  auto t = base::jsTrim(command);
  // The first word ends at the first space, tab or line break, so "ls -la" gives "ls" and "LS"
  // gives "ls" too.
  auto sp = t.find_first_of(" \t\r\n");
  return base::jsToLowerCase(sp == std::string::npos ? t : t.substr(0, sp));
}

void validateWriteFile(Json& args, ValidationResult& r, platform::Profile profile) {
  std::string path;
  // `path` is recorded only when it is a string. An empty `path` below means no usable path, which
  // skips the Windows checks.
  if (!present(args, "path")) {
    r.errors.push_back(issue("missing_required", "path", "Missing required parameter: path",
                             "Provide the full file path as a string"));
  } else if (!args["path"].is_string()) {
    r.errors.push_back(
        issue("invalid_type", "path",
              "Invalid type for path: expected string, got " + jsTypeOf(args["path"])));
  } else {
    path = args["path"].get<std::string>();
  }
  if (!present(args, "content")) {
    r.errors.push_back(issue("missing_required", "content", "Missing required parameter: content",
                             "Example: {\"path\": \"" +
                                 (path.empty() ? std::string("file.txt") : path) +
                                 "\", \"content\": \"your file content here\"}"));
  } else if (!args["content"].is_string()) {
    r.errors.push_back(
        issue("invalid_type", "content",
              "Invalid type for content: expected string, got " + jsTypeOf(args["content"])));
  } else if (args["content"].get<std::string>().empty()) {
    // Empty content is allowed and only warned about.
    r.warnings.push_back(
        issue("suspicious_value", "content",
              "Content is empty - are you sure you want to create an empty file?"));
  }
  // Windows file-name rules only bind where files are named by Windows.
  if (path.empty() || profile != platform::Profile::Windows) return;
  static const base::Regex drive(R"(^[A-Za-z]:)");
  static const base::Regex invalid(R"([<>:"|?*])");
  // The drive prefix is stripped first, so the colon in "C:\dir\a.txt" passes, while
  // "C:\dir\a:b.txt" warns.
  if (invalid.test(drive.replace(path, "")))
    r.warnings.push_back(issue("platform", "path",
                               "Path contains characters invalid on Windows: < > : \" | ? *",
                               "Remove or replace these characters"));
  auto sep = path.find_last_of("/\\");
  auto last = sep == std::string::npos ? path : path.substr(sep + 1);
  // The stem is the last path segment up to its first dot, lowercased. "logs\NUL.txt" gives "nul"
  // and warns as "NUL"; "com10" doesn't match the reserved pattern.
  auto stem = base::asciiLower(last.substr(0, last.find('.')));
  static const base::Regex reserved(R"(^(?:con|prn|aux|nul|com[1-9]|lpt[1-9])$)");
  if (reserved.test(stem))
    r.warnings.push_back(issue(
        "platform", "path", "\"" + base::jsToUpperCase(stem) + "\" is a reserved Windows filename",
        "Use a different filename"));
  // The length is counted in UTF-16 units, the unit Windows path limits use, so a character
  // outside the BMP counts as two. Every Windows finding here is a warning, never an error.
  auto len = base::utf16Length(path);
  if (len > 260)
    r.warnings.push_back(
        issue("platform", "path",
              "Path length (" + std::to_string(len) + ") exceeds Windows MAX_PATH (260)",
              "Use a shorter path or move to a shallower directory"));
}

void validateEditFile(Json& args, ValidationResult& r) {
  // A path that is absent, null or not a string is reported as missing.
  if (!args.contains("path") || !args["path"].is_string())
    r.errors.push_back(issue("missing_required", "path", "Missing required parameter: path"));
  // Reads a line bound from a number, a numeric string or a boolean (true gives 1). A value that
  // is zero, negative or unparseable yields nullopt. A valid bound is written back truncated, so
  // "10.7" becomes 10 in the arguments, and that edit later marks the result as changed.
  auto bound = [&](const char* key) -> std::optional<double> {
    if (!present(args, key)) return std::nullopt;
    auto& v = args[key];
    std::optional<double> n;
    if (v.is_number())
      n = v.get<double>();
    else if (v.is_string())
      n = parseJsNumber(v.get<std::string>());
    else if (v.is_boolean())
      n = v.get<bool>() ? 1 : 0;
    if (!n || !std::isfinite(*n) || *n <= 0) return std::nullopt;
    v = numberJson(std::trunc(*n));
    return std::trunc(*n);
  };
  // Whether the keys were sent is captured separately from whether they parsed, so an unusable
  // bound still gets reported below.
  bool startGiven = present(args, "startLine"), endGiven = present(args, "endLine");
  auto start = bound("startLine");
  auto end = bound("endLine");
  bool bounds = start && end;
  bool find =
      args.contains("find") && args["find"].is_string() && !args["find"].get<std::string>().empty();
  bool edits = args.contains("edits") && args["edits"].is_array() && !args["edits"].empty();
  // A valid mode is a non-empty `find` string, two valid bounds, or a non-empty `edits` array.
  // Otherwise one error lists all three shapes.
  if (!find && !bounds && !edits)
    r.errors.push_back(issue(
        "missing_required", "edit mode",
        "Must provide one edit mode: \"find\", \"startLine/endLine\", or \"edits\"",
        "Use one of:\n{\"path\": \"file.txt\", \"find\": \"old text\", \"replace\": \"new text\"}\n"
        "{\"path\": \"file.txt\", \"startLine\": 10, \"endLine\": 12, \"replace\": \"new lines\"}\n"
        "{\"path\": \"file.txt\", \"edits\": [{\"find\": \"old\", \"replace\": \"new\"}]}"));
  // Only the find and line modes need a top-level `replace`; `edits` carries its own. A `replace`
  // key that is present but null still counts as given.
  if ((find || bounds) && !args.contains("replace")) {
    bool found = false;
    // The first of these keys holding a string, in this order, is copied into `replace`; the
    // original key is left in place.
    for (auto* alt :
         {"content", "replacement", "new_content", "newContent", "new_text", "newText", "text"}) {
      if (args.contains(alt) && args[alt].is_string()) {
        args["replace"] = args[alt];
        found = true;
        break;
      }
    }
    if (!found) {
      std::string path = args.contains("path") && args["path"].is_string()
                             ? args["path"].get<std::string>()
                             : "...";
      r.errors.push_back(
          issue("missing_required", "replace", "Missing required parameter: replace",
                "Provide the replacement text as \"replace\". Example: { \"path\": \"" + path +
                    "\", \"find\": \"old text\", \"replace\": \"new text\" }"));
    }
  }
  if (startGiven || endGiven) {
    // startLine 12 with endLine 10 is an error. startLine 0, or a startLine sent without an
    // endLine, makes `bounds` false and gives the "both positive" error instead.
    if (bounds && *start > *end)
      r.errors.push_back(
          issue("invalid_value", "startLine", "startLine cannot be greater than endLine"));
    else if (!bounds)
      r.errors.push_back(issue("invalid_type", "startLine",
                               "startLine and endLine must both be positive numbers",
                               "Use 1-based line numbers (e.g., startLine: 10, endLine: 20)"));
  }
}

bool requireCommand(const Json& args, ValidationResult& r,
                    std::optional<std::string> suggestion = std::nullopt) {
  // `command` must be a string; an empty string still passes here.
  if (args.contains("command") && args["command"].is_string()) return true;
  r.errors.push_back(issue("missing_required", "command", "Missing required parameter: command",
                           std::move(suggestion)));
  return false;
}

void validateRunCommand(const Json& args, ValidationResult& r, platform::Profile profile) {
  // The shell checks run only on the Windows profile. Elsewhere only the missing-command error is
  // possible.
  if (!requireCommand(args, r) || profile != platform::Profile::Windows) return;
  auto command = base::jsTrim(args["command"].get<std::string>());
  auto word = firstWordLower(command);
  // On run_command a Unix word is only a warning, and the same hint is also added as a free-text
  // suggestion.
  if (auto it = UNIX_COMMAND_TABLE.find(word); it != UNIX_COMMAND_TABLE.end()) {
    r.warnings.push_back(issue("platform", "command",
                               "\"" + word + "\" is a Unix command that may not work on Windows",
                               "Use PowerShell equivalent: " + it->second.windows));
    r.suggestions.push_back("The command \"" + word + "\" is Unix-specific. On Windows, use: " +
                            it->second.windows + "\nDescription: " + it->second.description);
  }
  // The CMD-related findings are also warnings, since the comment text expects most CMD commands
  // to work in PowerShell.
  if (isCmdCommand(command) && !isPowerShellCommand(command))
    r.warnings.push_back(issue(
        "platform", "command", "\"" + word + "\" is a CMD command. run_command uses PowerShell.",
        "Most CMD commands work in PowerShell too. If this fails, use run_cmd instead."));
  if (hasCmdContextPatterns(command))
    r.warnings.push_back(issue(
        "platform", "command",
        "CMD-specific syntax detected (e.g. %VAR%, >nul, | findstr). run_command uses PowerShell.",
        "Use run_cmd for CMD syntax, or convert: %VAR% → $env:VAR, >nul → | Out-Null, "
        "findstr → Select-String"));
}

void validateRunCmd(const Json& args, ValidationResult& r, platform::Profile profile) {
  // Unlike run_command, findings here are errors, so the call is refused.
  if (!requireCommand(args, r) || profile != platform::Profile::Windows) return;
  auto command = base::jsTrim(args["command"].get<std::string>());
  auto word = firstWordLower(command);
  auto it = UNIX_COMMAND_TABLE.find(word);
  // echo, mkdir, sort, more, whoami ... are CMD's own commands too: they are not refused.
  if (it != UNIX_COMMAND_TABLE.end() && !isCmdCommand(command) && !isCmdProgram(word)) {
    r.errors.push_back(issue("windows_incompatible", "command",
                             "\"" + word + "\" is a Unix command that does not exist on Windows",
                             "Use: " + it->second.windows + " (" + it->second.description + ")"));
    r.suggestions.push_back(
        "INVALID COMMAND: \"" + word + "\" is not available on Windows.\n\nWindows alternative: " +
        it->second.windows + "\nDescription: " + it->second.description +
        "\n\nIf you need PowerShell cmdlets like Get-*, use run_command instead of run_cmd.");
  }
  // This check runs even when the Unix-word error above fired, so one command can produce two
  // errors.
  if (containsPowerShellAnywhere(command))
    r.errors.push_back(
        issue("invalid_value", "command",
              "This is a PowerShell cmdlet, but run_cmd executes in CMD where it will fail.",
              "Use run_command for PowerShell cmdlets (Get-*, Set-*, Format-*, Select-*, "
              "Where-Object, etc.)"));
}

void validateRunWsl(const Json& args, ValidationResult& r, platform::Profile profile) {
  // Unlike the other shells, run_wsl is checked on every profile; only the hint text depends on
  // whether the profile is Windows.
  bool windows = profile == platform::Profile::Windows;
  if (!requireCommand(args, r,
                      "Provide a Linux/Bash command. Example: {\"command\": \"apt-get install -y "
                      "default-jre\", "
                      "\"distro\": \"Ubuntu\"}"))
    return;
  auto command = args["command"].get<std::string>();
  if (isPowerShellCommand(command))
    r.warnings.push_back(issue(
        "platform", "command",
        "This looks like a PowerShell command. run_wsl executes in Linux/Bash, not PowerShell.",
        windows ? "Use run_command for PowerShell cmdlets (Get-*, Select-Object, etc.)"
                : "PowerShell is not available on this Linux PC; write the command for bash."));
  // Any backslash in a string `cwd` warns, for example "C:\proj".
  if (args.contains("cwd") && args["cwd"].is_string() &&
      base::contains(args["cwd"].get<std::string>(), "\\"))
    r.warnings.push_back(
        issue("platform", "cwd",
              "cwd for run_wsl should use Linux path format (e.g. \"/home/user/project\"), not "
              "Windows backslashes.",
              windows ? "Use forward slashes for WSL paths: \"/home/user/myserver\" or "
                        "\"/mnt/c/Users/...\" for Windows drives."
                      : "Use forward slashes: \"/home/user/myserver\"."));
}

}  // namespace

ValidationResult validateToolArguments(ToolRegistry& registry, const std::string& name,
                                       const Json& input) {
  ValidationResult r;
  const AgentTool* tool = registry.getTool(name);
  // For a name the registry doesn't know, the default result is returned with nothing checked and
  // no corrected arguments.
  if (!tool) return r;
  // A non-object input is replaced by an empty object and counts as a change, so the corrected
  // arguments become {}.
  Json args = input.is_object() ? input : Json::object();
  bool changed = !input.is_object();

  auto declares = [&](const std::string& key) {
    for (auto& p : tool->parameters)
      if (p.name == key) return true;
    return false;
  };
  // For example, {"file_path": "a.txt"} becomes {"path": "a.txt"}. If the canonical key is already
  // present it wins and the alias is dropped. Among several aliases of one key, the first in
  // sorted order wins: with both "file" and "filePath", the value of "file" is kept.
  for (auto& [alias, canonical] : KEY_ALIASES) {
    if (!args.contains(alias) || declares(alias)) continue;
    if (!args.contains(canonical)) args[canonical] = args[alias];
    args.erase(alias);
    changed = true;
  }

  // Coercion runs after renaming, so aliased keys are converted too. Only string values are
  // touched, and only when they parse; anything else is left for the type checks to report.
  for (auto& p : tool->parameters) {
    if (!args.contains(p.name)) continue;
    auto& v = args[p.name];
    if (p.type == "number" && v.is_string()) {
      if (auto n = parseJsNumber(v.get<std::string>())) {
        v = numberJson(*n);
        changed = true;
      }
    } else if (p.type == "boolean" && v.is_string()) {
      if (auto b = parseBoolWord(v.get<std::string>())) {
        v = *b;
        changed = true;
      }
    } else if ((p.type == "array" || p.type == "object") && v.is_string()) {
      auto t = base::jsTrim(v.get<std::string>());
      // The trimmed text must start with the matching bracket and parse to the declared kind.
      // "[1,2]" for an array parameter becomes a real array, while "{}" for an array stays a
      // string.
      if (base::startsWith(t, p.type == "array" ? "[" : "{")) {
        auto parsed = base::jsonParse(t);
        if (parsed && (p.type == "array" ? parsed->is_array() : parsed->is_object())) {
          v = std::move(*parsed);
          changed = true;
        }
      }
    }
  }

  auto profile = registry.profile();
  static const std::set<std::string> own = {"write_file", "edit_file", "run_command", "run_cmd",
                                            "run_wsl"};
  // These five tools use only their own validators. The generic required-and-type loop below does
  // not run for them.
  if (own.count(name)) {
    // The snapshot detects the validators' own edits, namely edit_file's rewritten bounds and its
    // copied `replace`.
    Json before = args;
    if (name == "write_file")
      validateWriteFile(args, r, profile);
    else if (name == "edit_file")
      validateEditFile(args, r);
    else if (name == "run_command")
      validateRunCommand(args, r, profile);
    else if (name == "run_cmd")
      validateRunCmd(args, r, profile);
    else
      validateRunWsl(args, r, profile);
    if (args != before) changed = true;
  } else {
    for (auto& p : tool->parameters) {
      if (!present(args, p.name)) {
        if (p.required)
          r.errors.push_back(issue(
              "missing_required", p.name, "Missing required parameter: " + p.name,
              p.description.empty() ? std::nullopt : std::optional<std::string>(p.description)));
        continue;
      }
      auto actual = jsTypeOf(args[p.name]);
      // A number is accepted where a string is declared and is left as a number, so {"id": 42}
      // passes a string `id`.
      if (actual == p.type || (p.type == "string" && actual == "number")) continue;
      auto i = issue("invalid_type", p.name,
                     "Invalid type for " + p.name + ": expected " + p.type + ", got " + actual);
      i.expectedType = p.type;
      i.receivedType = actual;
      r.errors.push_back(std::move(i));
    }
  }
  // Warnings never block a call; only errors do.
  r.valid = r.errors.empty();
  // `correctedArgs` is set only when a rename, coercion or validator edit happened, so its
  // presence tells the caller to use the repaired arguments.
  if (changed) r.correctedArgs = std::move(args);
  return r;
}

ValidationResult validateToolArguments(const std::string& name, const Json& args) {
  // The same check against the shared registry from toolRegistry().
  return validateToolArguments(toolRegistry(), name, args);
}

std::string formatValidationError(const ValidationResult& result) {
  // A valid result gives an empty string, even when it carries warnings.
  if (result.valid) return "";
  std::vector<std::string> lines = {"TOOL ARGUMENT VALIDATION FAILED:"};
  for (auto& e : result.errors) {
    lines.push_back("❌ " + e.message);
    // A suggestion is indented under its error; a multi-line suggestion keeps its own line breaks
    // unindented.
    if (e.suggestion) lines.push_back("   " + *e.suggestion);
  }
  // Only the first warning is included, however many there are.
  if (!result.warnings.empty()) lines.push_back("⚠️ " + result.warnings.front().message);
  std::string out;
  // Lines are joined with "\n" and there is no trailing newline.
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

std::optional<std::string> getWindowsCommandSuggestion(std::string_view command,
                                                       platform::Profile profile) {
  // Returns nullopt off the Windows profile, or when the lowercased first word is not in the
  // table; "LS -la" still matches "ls".
  if (profile != platform::Profile::Windows) return std::nullopt;
  auto word = firstWordLower(std::string(command));
  auto it = UNIX_COMMAND_TABLE.find(word);
  if (it == UNIX_COMMAND_TABLE.end()) return std::nullopt;
  return "Command \"" + word + "\" is not available on Windows. Use: " + it->second.windows;
}

}  // namespace veltra::tools
