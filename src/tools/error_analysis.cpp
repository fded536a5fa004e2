/*
 * Turns a failed tool call's error text into an ErrorAnalysis and keeps a bounded history of
 * failures. analyzeError tries the category patterns in order, and on the first hit stamps the
 * category and severity and lets analyse fill in the cause, suggestion, example and alternative
 * tools from the tool name and its arguments. With no hit it falls back to the tool's pitfalls,
 * then to its related tools, and last to a blocking result that carries the shortened error text.
 * toJson and formatErrorForAI render a result, isRecoverable reads its severity, and
 * getRecoveryAction reads its category. ErrorTracker holds a deque of at most fifty entries, which
 * record appends to and the queries scan newest first.
 */
#include "tools/error_analysis.h"

#include <algorithm>

#include "base/regex.h"
#include "base/runtime.h"
#include "base/text.h"
#include "tools/tool_guidance.h"

namespace veltra::tools {

using base::Regex;

namespace {

// Cap on tracker entries; record drops the oldest entries once the deque grows past it.
constexpr std::size_t kTrackedErrors = 50;
// Most categories getRecentErrors returns, which is also the window getProactiveWarning looks at.
constexpr std::size_t kRecentErrors = 5;

// When getString yields no value the result is empty, so callers cannot tell an absent key from an
// empty one.
std::string arg(const Json& args, const char* key) {
  auto v = base::getString(args, key);
  return v ? *v : std::string();
}

// The folder part of a path ("." when it has none).
std::string parentOfPath(const std::string& path) {
  // Both slash kinds count as separators: "src/a.txt" gives "src" and "a.txt" gives ".". "/a.txt"
  // gives "/" because a cut at position 0 keeps the root rather than returning an empty string.
  auto cut = path.find_last_of("/\\");
  if (cut == std::string::npos) return ".";
  if (cut == 0) return path.substr(0, 1);
  return path.substr(0, cut);
}

// Length is counted in UTF-16 units; text over 200 units keeps its first 200 plus "...", so the
// result can reach 203 units.
std::string cut200(const std::string& text) {
  return base::utf16Length(text) > 200 ? base::utf16Prefix(text, 200) + "..." : text;
}

// Renders the tool's first documented example as a call, with the input pretty-printed at indent
// 2; a tool with no metadata or no examples gives no example.
std::optional<std::string> firstExampleCall(const std::string& tool) {
  auto* m = getEnhancedToolMeta(tool);
  if (!m || m->examples.empty()) return std::nullopt;
  return tool + "(" + base::jsonStringify(m->examples.front().input, 2) + ")";
}

// One classification bucket: its name becomes ErrorAnalysis::category and its severity is copied
// as it stands.
struct Category {
  const char* name;
  const char* severity;
  std::vector<Regex> patterns;
};

// Tried in this order; the first category with a matching pattern decides. Codes and short words
// match whole words only, so "1429 bytes", "BLOCKED" or a tool named "read_file" do not count.
const std::vector<Category>& categories() {
  // Built once on first call; every pattern is compiled with the "i" flag, so "enoent" and
  // "Permission Denied" match as well.
  static const std::vector<Category> list = [] {
    auto rx = [](std::initializer_list<const char*> ps) {
      std::vector<Regex> v;
      for (auto* p : ps) v.emplace_back(p, "i");
      return v;
    };
    // Order matters where patterns overlap: "text of file not found" fits both file_not_found and
    // content_mismatch, and the earlier file_not_found wins.
    return std::vector<Category>{
        {"file_not_found", "recoverable",
         rx({R"(\bfile\b.*(not found|doesn't exist|does not exist))", R"(\bENOENT\b)",
             "no such file or directory", "cannot find path"})},
        {"permission_denied", "blocking",
         rx({"permission denied", "access denied", R"(\bEACCES\b)", R"(\bEPERM\b)",
             "not authorized"})},
        {"content_mismatch", "recoverable",
         rx({R"(\bfind\b.*not found)", R"(\btext\b.*not found)", R"(\bno match)", "could not find",
             "pattern not found"})},
        {"command_not_found", "recoverable",
         rx({"not recognized as.*cmdlet", "command not found", "is not recognized",
             "'.*' is not recognized", "The term '.*' is not recognized"})},
        {"shell_mismatch", "recoverable",
         rx({"unexpected token", "syntax error", "parsing error", "invalid syntax"})},
        {"missing_parameter", "recoverable",
         rx({"required.*parameter", "missing.*parameter", "parameter.*required", "must provide",
             "is required"})},
        {"invalid_parameter", "recoverable",
         rx({"invalid.*value", "invalid.*type", "expected.*but got",
             "must be.*(string|number|boolean)"})},
        {"timeout", "recoverable",
         rx({R"(\btimeout\b)", "timed out", "operation.*expired", R"(\bETIMEDOUT\b)"})},
        {"network_error", "recoverable",
         rx({"network error", R"(\bECONNREFUSED\b)", R"(\bECONNRESET\b)", "fetch failed",
             "connection.*refused"})},
        {"rate_limit", "recoverable",
         rx({"rate limit", "too many requests", R"(\b429\b)", "throttl"})},
        {"resource_busy", "recoverable",
         rx({"resource busy", R"(\bfile\b.*\bin use\b)", R"(\blocked\b)", R"(\bEBUSY\b)"})},
    };
  }();
  return list;
}

// For missing parameters of tools other than the write tools, the parameter is read from the text.
std::string missingParameterFromText(const std::string& lower) {
  // Checks run in order. "content" and "path" count only next to "missing" or "required", while
  // "command" and "find" need no such word. So "missing path" gives "path", "find text empty"
  // gives "find", and anything else falls back to "content".
  bool missingOrRequired = base::contains(lower, "missing") || base::contains(lower, "required");
  if (base::contains(lower, "content") && missingOrRequired) return "content";
  if (base::contains(lower, "path") && missingOrRequired) return "path";
  if (base::contains(lower, "command")) return "command";
  if (base::contains(lower, "find")) return "find";
  return "content";
}

// Fills in cause, suggestion, example and alternatives for a category that analyzeError has
// already set; severity stays as the category gave it. The example strings use unquoted object
// keys, not strict JSON.
void analyse(ErrorAnalysis& a, const std::string& error, const std::string& tool,
             const Json& args) {
  const auto& c = a.category;
  auto path = arg(args, "path");
  if (c == "file_not_found") {
    // Falls back to the source argument, then to "." for the folder to list; path "src/app/x.ts"
    // gives list_directory({ path: "src/app" }).
    auto p = path.empty() ? arg(args, "source") : path;
    auto d = p.empty() ? std::string(".") : parentOfPath(p);
    auto example = "list_directory({ path: \"" + d + "\" })";
    if (tool == "edit_file") {
      a.likelyCause = "The file \"" + p + "\" does not exist";
      a.suggestion = "Use create_file to create it first, or use list_directory to verify the path";
      a.example = example;
      a.alternativeTools = {"create_file", "list_directory", "search_files"};
    } else if (tool == "read_file") {
      a.likelyCause = "Cannot read file - \"" + p + "\" does not exist";
      a.suggestion = "Verify the path with list_directory, or search for the file";
      a.example = example;
      a.alternativeTools = {"list_directory", "search_files"};
    } else {
      a.likelyCause = "Path \"" + p + "\" not found";
      a.suggestion = "Use list_directory to explore the file system";
      a.alternativeTools = {"list_directory"};
    }
  } else if (c == "permission_denied") {
    a.likelyCause = "Insufficient permissions to perform this operation";
    a.suggestion =
        "The file or directory may be locked, read-only, or require administrator access";
    // Only tools whose name contains "file" get exec offered as a way around the failure.
    if (base::contains(tool, "file")) a.alternativeTools = {"exec"};
  } else if (c == "content_mismatch") {
    a.likelyCause = "The \"find\" text does not match the actual file content";
    a.suggestion = "ALWAYS read_file first to see current content, then copy exact text to find";
    a.example = "read_file({ path: \"" + path + "\" })";
    a.alternativeTools = {"read_file"};
    a.relatedDocs = {"edit_file uses fuzzy matching but still requires approximate match"};
  } else if (c == "command_not_found") {
    auto command = arg(args, "command");
    auto trimmed = base::jsTrim(command);
    // First word of the trimmed command, cut at a space, tab or newline; "  Get-Item x" gives
    // "Get-Item", and a single word is kept whole.
    auto w = trimmed.substr(0, trimmed.find_first_of(" \t\n"));
    // A CMD shell means run_cmd, or exec with shell set to "cmd"; only then does a verb-noun
    // cmdlet name explain the failure.
    bool cmdShell = tool == "run_cmd" || (tool == "exec" && arg(args, "shell") == "cmd");
    static const Regex cmdlet("^(Get|Set|New|Remove|Invoke|Format|Select|Where|Sort)-");
    if (cmdShell && cmdlet.test(w)) {
      a.likelyCause = "PowerShell cmdlet \"" + w + "\" cannot run in CMD";
      a.suggestion = "Use exec (default shell is PowerShell) for PowerShell cmdlets";
      a.example = "exec({ command: \"" + command + "\" })";
      a.alternativeTools = {"exec"};
    } else {
      a.likelyCause = "Command \"" + w + "\" is not available";
      a.suggestion = "Verify the command exists, or check if the program is installed";
      // Otherwise the example asks Get-Command whether the word resolves.
      a.example = "exec({ command: \"Get-Command " + w + "\" })";
    }
  } else if (c == "shell_mismatch") {
    if (tool == "run_cmd" || (tool == "exec" && arg(args, "shell") == "cmd")) {
      a.likelyCause = "Command syntax may be PowerShell-specific";
      a.suggestion = "Use exec (default shell is PowerShell) for PowerShell syntax";
      a.alternativeTools = {"exec"};
    } else {
      a.likelyCause = "Command has syntax errors";
      a.suggestion = "Check command syntax - quotes, escaping, and operators";
    }
  } else if (c == "missing_parameter") {
    std::string s = "content";
    // Present means the key exists and is not null; args that are not an object count as having
    // neither key.
    bool hasPath = args.is_object() && args.contains("path") && !args["path"].is_null();
    bool hasContent = args.is_object() && args.contains("content") && !args["content"].is_null();
    bool writeTool = tool == "write_file" || tool == "create_file" || tool == "transform_file";
    // Write tools name the first absent key, path before content; when both are present s keeps
    // "content".
    if (writeTool) {
      if (!hasPath)
        s = "path";
      else if (!hasContent)
        s = "content";
    } else {
      // Other tools guess the parameter name from the lowercased error text.
      s = missingParameterFromText(base::jsToLowerCase(error));
    }
    a.likelyCause = "Required parameter \"" + s + "\" was not provided";
    a.suggestion = "Add the \"" + s + "\" parameter to your " + tool + " call";
    if (tool == "write_file" || tool == "create_file") {
      Json ex = Json::object();
      // The caller's path is kept only when it is a string, otherwise "file.txt" is used; content
      // is a placeholder in every case.
      ex["path"] = hasPath && args["path"].is_string() ? args["path"] : Json("file.txt");
      ex["content"] = "<your complete file content here>";
      a.example = tool + "(" + base::jsonStringify(ex, 2) + ")";
    } else {
      // transform_file and all other tools borrow their documented example, which may be absent.
      a.example = firstExampleCall(tool);
    }
  } else if (c == "invalid_parameter") {
    a.likelyCause = "A parameter has an invalid value or type";
    a.suggestion = "Check parameter types - strings need quotes, numbers should not";
    a.example = firstExampleCall(tool);
  } else if (c == "timeout") {
    a.likelyCause = "Operation took too long to complete";
    a.suggestion =
        "Try again - the operation may succeed on retry. Consider breaking into smaller "
        "operations.";
  } else if (c == "network_error") {
    a.likelyCause = "Network connection failed";
    a.suggestion = "Check network connectivity. The server may be down or unreachable.";
  } else if (c == "rate_limit") {
    a.likelyCause = "Too many requests - rate limited";
    a.suggestion = "Wait a moment before retrying. Reduce request frequency.";
  } else if (c == "resource_busy") {
    a.likelyCause = "The file or resource is currently in use by another process";
    a.suggestion = "Wait a moment and try again, or close the application using the file";
    // list_directory is offered only when a path argument was given.
    if (!path.empty()) a.alternativeTools = {"list_directory"};
  }
}

}  // namespace

// The example is left out when absent, while both lists are always written, as empty arrays if
// they have no items.
Json toJson(const ErrorAnalysis& a) {
  Json j = Json::object();
  j["category"] = a.category;
  j["severity"] = a.severity;
  j["likelyCause"] = a.likelyCause;
  j["suggestion"] = a.suggestion;
  if (a.example) j["example"] = *a.example;
  Json alt = Json::array();
  for (auto& t : a.alternativeTools) alt.push_back(t);
  j["alternativeTools"] = alt;
  Json docs = Json::array();
  for (auto& d : a.relatedDocs) docs.push_back(d);
  j["relatedDocs"] = docs;
  return j;
}

ErrorAnalysis analyzeError(const std::string& error, const std::string& tool, const Json& args) {
  ErrorAnalysis a;
  // The first category with any matching pattern wins; analyse runs only for that category and the
  // result is returned at once.
  for (auto& c : categories()) {
    bool hit = false;
    for (auto& p : c.patterns)
      if (p.test(error)) {
        hit = true;
        break;
      }
    if (!hit) continue;
    a.category = c.name;
    a.severity = c.severity;
    analyse(a, error, tool, args);
    return a;
  }
  // No pattern matched. A pitfall applies when its consequence text appears in the error, with
  // both lowercased, and the first such pitfall supplies the cause and solution.
  auto lower = base::jsToLowerCase(error);
  for (auto& p : getToolPitfalls(tool)) {
    if (base::contains(lower, base::jsToLowerCase(p.consequence))) {
      a.category = "unknown";
      a.severity = "recoverable";
      a.likelyCause = p.mistake;
      a.suggestion = p.solution;
      return a;
    }
  }
  // Next, related tools make the error recoverable: the first one's useWhen becomes the suggestion
  // and every related tool is listed.
  auto related = getRelatedTools(tool);
  a.category = "unknown";
  if (!related.empty()) {
    a.severity = "recoverable";
    a.likelyCause = "The operation failed";
    a.suggestion = "Try an alternative: " + related[0].name + " - " + related[0].useWhen;
    for (auto& r : related) a.alternativeTools.push_back(r.name);
    return a;
  }
  // With nothing else to go on the error is blocking, and its own text, cut to 200 units, becomes
  // the cause.
  a.severity = "blocking";
  a.likelyCause = cut200(error);
  a.suggestion = "Review the error and adjust your approach";
  return a;
}

// The example and alternative-tools lines appear only when present; alternatives are joined with
// ", ".
std::string formatErrorForAI(const ErrorAnalysis& a) {
  std::string out = "ERROR: " + a.likelyCause + "\n";
  out += "SUGGESTION: " + a.suggestion + "\n";
  if (a.example) out += "EXAMPLE:\n" + *a.example + "\n";
  if (!a.alternativeTools.empty()) {
    out += "ALTERNATIVE TOOLS: ";
    for (std::size_t i = 0; i < a.alternativeTools.size(); ++i)
      out += (i ? ", " : "") + a.alternativeTools[i];
    out += "\n";
  }
  return out;
}

bool isRecoverable(const ErrorAnalysis& a) {
  return a.severity == "recoverable";
}

// Only three cases yield an action, each with empty args: content_mismatch on edit_file, any
// file_not_found, and shell_mismatch on run_cmd or exec.
std::optional<RecoveryAction> getRecoveryAction(const ErrorAnalysis& a, const std::string& tool) {
  if (a.category == "content_mismatch" && tool == "edit_file") return RecoveryAction{"read_file"};
  if (a.category == "file_not_found") return RecoveryAction{"list_directory"};
  if (a.category == "shell_mismatch" && (tool == "run_cmd" || tool == "exec"))
    return RecoveryAction{"exec"};
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------

void ErrorTracker::record(const std::string& tool, const std::string& category) {
  // Timestamps come from base::nowMs and new entries start unresolved; past 50 entries the oldest
  // are dropped, so a 51st record evicts the first.
  entries_.push_back({tool, category, base::nowMs(), false});
  while (entries_.size() > kTrackedErrors) entries_.pop_front();
}

void ErrorTracker::markResolved(const std::string& tool, const std::string& category) {
  // Searches from newest to oldest and flips one entry only; when nothing matches, nothing
  // changes.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
    if (!it->resolved && it->tool == tool && it->category == category) {
      it->resolved = true;
      return;
    }
}

std::vector<std::string> ErrorTracker::getRecentErrors(const std::string& tool) const {
  std::vector<std::string> out;
  // Walks newest first, skipping resolved entries, and stops at five; inserting at the front
  // returns them oldest first. Unresolved A, B, C, D, E, F for the tool give B through F.
  for (auto it = entries_.rbegin(); it != entries_.rend() && out.size() < kRecentErrors; ++it)
    if (!it->resolved && it->tool == tool) out.insert(out.begin(), it->category);
  return out;
}

bool ErrorTracker::isRepeatedError(const std::string& tool, const std::string& category) const {
  // Resolved entries are counted too, so an error fixed once still counts toward the two.
  int n = 0;
  for (auto& e : entries_)
    if (e.tool == tool && e.category == category) ++n;
  return n >= 2;
}

std::optional<std::string> ErrorTracker::getProactiveWarning(const std::string& tool) const {
  // Only the last five unresolved categories matter; content_mismatch is checked first, and the
  // shell reminder needs run_cmd or exec.
  auto recent = getRecentErrors(tool);
  auto has = [&](const char* c) {
    return std::find(recent.begin(), recent.end(), c) != recent.end();
  };
  if (has("content_mismatch"))
    return "REMINDER: Use read_file BEFORE edit_file to see current content";
  if (has("shell_mismatch") && (tool == "run_cmd" || tool == "exec"))
    return "REMINDER: Use exec (default shell is PowerShell) for PowerShell cmdlets";
  return std::nullopt;
}

ErrorTracker& errorTracker() {
  // Function-local static, created on first use and shared by every caller.
  static ErrorTracker tracker;
  return tracker;
}

}  // namespace veltra::tools
