/*
 * Matches tool error messages against an ordered table of regex rows, each limited to certain
 * tools, to give a category, severity, likely causes and fixes. ErrorLearningManager records each
 * failure in a bounded history and folds it into one pattern entry per "tool:category" key. Those
 * entries carry a count and a last-seen time. Frequent patterns, meaning count at least 2 or 3,
 * feed the guidance strings, the context block and the prevention hints. The history and pattern
 * map round-trip through exportData and importData. getErrorLearningManager supplies a single
 * shared instance.
 */
#include "engine/error_learning.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/ids.h"
#include "base/regex.h"
#include "base/runtime.h"
#include "base/text.h"

namespace veltra::engine {

// Row order decides the result, because classifyToolError returns the first row that matches. The
// specific Windows messages come before broad rows such as "network", "busy" and the "*" rows,
// which apply to every tool. Within a row, tools limits where the pattern applies, causes[0] and
// fixes[0] are the texts most callers show, and fixes[0] becomes a record's preventionHint.
const std::vector<ErrorPatternRow>& errorPatternTable() {
  static const std::vector<ErrorPatternRow> rows = {
      {"not recognized as an internal or external command|not recognized as a cmdlet|is not "
       "recognized",
       "invalid_arguments",
       "high",
       {"exec", "run_cmd"},
       {"PowerShell cmdlets (Get-*, Format-*, Select-*) used with CMD shell instead of PowerShell",
        "Typo in the command name", "The program is not installed or not on PATH"},
       {"Use exec (default shell is PowerShell) for PowerShell cmdlets like Get-CimInstance, "
        "Get-Volume, Format-List",
        "Check the spelling of the command", "Install the program or use its full path"}},
      {"The process cannot access the file.*because it is being used by another process",
       "resource_busy",
       "high",
       {"write_file", "edit_file", "delete_file", "move_file", "copy_file"},
       {"File is open in another application (editor, IDE, Office)",
        "A running process holds a lock"},
       {"Close the file in other applications before modifying", "Wait and retry"}},
      {"Access to the path.*is denied|Access is denied",
       "permission_denied",
       "high",
       {"write_file", "edit_file", "delete_file", "create_directory", "exec", "run_command"},
       {"Insufficient user permissions for the path", "The file is read-only"},
       {"Check if the file is marked as read-only and remove the attribute",
        "Write to a folder inside the user's profile"}},
      {"The specified path.*is too long|path length.*exceeds|filename or extension is too long",
       "invalid_path",
       "medium",
       {"create_file", "write_file", "copy_file", "move_file", "create_directory"},
       {"Windows has a 260-character path limit by default"},
       {"Use shorter file and folder names", "Work closer to the drive root"}},
      {"The filename.*contains invalid characters|Illegal characters in path",
       "invalid_path",
       "medium",
       {"create_file", "write_file", "move_file", "copy_file"},
       {"Filename contains reserved Windows characters: < > : \" / \\ | ? *"},
       {"Remove or replace characters: < > : \" / \\ | ? * from filenames"}},
      {"The directory is not empty|Directory not empty|cannot remove.*Directory not empty",
       "invalid_arguments",
       "medium",
       {"delete_file", "exec", "run_command"},
       {"Attempting to delete a non-empty directory without recursive flag"},
       {"Use recursive delete option to remove directory and its contents"}},
      {"The network path was not found|The network name cannot be found|UNC path",
       "network_error",
       "high",
       {"read_file", "write_file", "list_directory", "copy_file"},
       {"Network share is not accessible", "The server name is wrong"},
       {"Verify network connectivity to the target server", "Check the share name"}},
      {"cannot be loaded because running scripts is disabled|execution of scripts is disabled|"
       "ExecutionPolicy",
       "permission_denied",
       "high",
       {"exec", "run_command", "run_cmd"},
       {"PowerShell execution policy is set to Restricted"},
       {"Already handled: exec/run_command uses -ExecutionPolicy Bypass"}},
      {"Operation did not complete successfully because the file contains a virus|blocked by.*"
       "security|Windows Defender",
       "permission_denied",
       "critical",
       {"write_file", "create_file", "exec", "run_command"},
       {"Windows Defender or antivirus flagged the operation"},
       {"Review the content being written for potentially suspicious patterns"}},
      {"The service did not respond|service is not running|Unable to start service",
       "resource_busy",
       "high",
       {"exec", "run_command", "run_cmd"},
       {"Windows service is stopped or crashed"},
       {"Check service status with Get-Service command"}},
      {"There is not enough space on the disk|insufficient disk space|Disk full",
       "resource_busy",
       "critical",
       {"write_file", "create_file", "copy_file", "exec", "run_command"},
       {"Drive has run out of free space"},
       {"Check available disk space with Get-Volume", "Delete temporary files"}},
      {"Cannot rename.*file is in use|Cannot move.*file is open|Cannot copy.*file is in use",
       "resource_busy",
       "medium",
       {"move_file", "copy_file"},
       {"Source file is open in another application"},
       {"Close applications that might have the file open"}},
      {"failed to create file|check file permissions|ensure the path is valid",
       "invalid_path",
       "medium",
       {"create_file", "write_file"},
       {"Path contains invalid characters for Windows", "The parent folder is missing"},
       {"Use create_file with full path - it automatically creates parent directories"}},
      {"ENOENT|file not found|cannot find|does not exist",
       "file_not_found",
       "medium",
       {"read_file", "edit_file", "delete_file", "restore_file"},
       {"File path is incorrect", "The file was moved or deleted"},
       {"Use list_directory to verify file exists first", "Use search_files to find the file"}},
      {"EACCES|permission denied|access denied",
       "permission_denied",
       "high",
       {"read_file", "write_file", "edit_file", "delete_file", "exec", "run_command"},
       {"Insufficient permissions"},
       {"Check if file is open in another application", "Choose a location the user can write to"}},
      {"invalid path|illegal character|path.*too long",
       "invalid_path",
       "medium",
       {"read_file", "write_file", "create_file", "list_directory"},
       {"Path contains invalid characters"},
       {"Use forward slashes (/) or escaped backslashes (\\\\)"}},
      {"ENOTFOUND|network|connect|ETIMEDOUT|socket",
       "network_error",
       "high",
       {"web_search", "fetch_webpage", "read_webpage", "read_webpage_dynamic", "github_release"},
       {"No internet connection", "The service is down"},
       {"Check internet connectivity", "Retry later"}},
      {"timeout|timed out|ETIMEDOUT",
       "timeout",
       "medium",
       {"web_search", "fetch_webpage", "read_webpage_dynamic", "exec", "run_command"},
       {"Server is slow", "The command waits for input"},
       {"Increase timeout if possible", "Run long commands in the background"}},
      {"rate limit|too many requests|429",
       "rate_limit",
       "high",
       {"web_search", "github_release", "generate_image"},
       {"Too many API requests"},
       {"Wait before making more requests"}},
      {"missing.*'content'|missing required parameter.*content",
       "invalid_arguments",
       "high",
       {"create_file", "write_file"},
       {"Tool called without the content parameter"},
       {"ALWAYS include the \"content\" parameter with the actual file text"}},
      {"invalid argument|missing required|expected.*got|type error",
       "invalid_arguments",
       "medium",
       {"*"},
       {"Wrong argument type", "A required argument is missing"},
       {"Check the tool documentation for required arguments"}},
      {"JSON|parse error|unexpected token|syntax error",
       "parse_error",
       "medium",
       {"*"},
       {"Malformed JSON in arguments"},
       {"Ensure JSON arguments are properly formatted"}},
      {"API.*error|unauthorized|401|403|invalid.*key",
       "api_error",
       "critical",
       {"web_search", "generate_image", "github_release"},
       {"Invalid API key", "The key lacks access"},
       {"Check API key configuration"}},
      {"busy|locked|in use|EBUSY",
       "resource_busy",
       "medium",
       {"write_file", "edit_file", "delete_file", "exec", "run_command"},
       {"File is open in another program"},
       {"Close other applications using the resource"}},
  };
  return rows;
}

namespace {

// Compiled once with the "i" flag, in table order, so compiled[i] always belongs to
// errorPatternTable()[i].
const std::vector<base::Regex>& compiledPatterns() {
  static const std::vector<base::Regex> compiled = [] {
    std::vector<base::Regex> out;
    for (const auto& row : errorPatternTable()) out.emplace_back(row.pattern, "i");
    return out;
  }();
  return compiled;
}

// Returns false unless both are objects. Only the keys path, url, query and command are compared,
// and a key missing or empty on either side is skipped.
bool similarArgs(const Json& a, const Json& b) {
  if (!a.is_object() || !b.is_object()) return false;
  for (const char* key : {"path", "url", "query", "command"}) {
    auto x = base::getString(a, key), y = base::getString(b, key);
    if (!x || !y || x->empty() || y->empty()) continue;
    auto lx = base::jsToLowerCase(*x), ly = base::jsToLowerCase(*y);
    // Equal values match, and so do values where one starts with the first 20 units of the other.
    // For example, "c:/proj/src/app/main.cpp" and "c:/proj/src/app/main.hpp" share the prefix
    // "c:/proj/src/app/main" and count as similar.
    if (lx == ly || base::startsWith(lx, base::utf16Prefix(ly, 20)) ||
        base::startsWith(ly, base::utf16Prefix(lx, 20)))
      return true;
  }
  return false;
}

Json toJson(const ErrorRecord& r) {
  Json j = {{"id", r.id},
            {"toolName", r.toolName},
            {"args", r.args},
            {"errorMessage", r.errorMessage},
            {"category", r.category},
            {"severity", r.severity},
            {"timestamp", r.timestamp},
            {"context", r.context}};
  // The optional fields are written only when set, which matches importData reading them back as
  // optionals.
  if (r.preventionHint) j["preventionHint"] = *r.preventionHint;
  if (r.resolution) j["resolution"] = *r.resolution;
  return j;
}

Json toJson(const ErrorPatternEntry& p) {
  return {{"category", p.category},
          {"toolName", p.toolName},
          {"pattern", p.pattern},
          {"count", p.count},
          {"lastSeen", p.lastSeen},
          {"commonCauses", p.commonCauses},
          {"suggestedFixes", p.suggestedFixes}};
}

// Returns an empty list for anything but an array, and drops non-string elements.
std::vector<std::string> stringList(const Json& j) {
  std::vector<std::string> out;
  if (j.is_array())
    for (auto& v : j)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

}  // namespace

// A row applies when its tools list has "*" or the exact tool name, and its regex matches the
// message. With no match the result is default-constructed with a null row, which the guidance
// code checks before using causes or fixes.
ErrorClassification classifyToolError(const std::string& toolName, const std::string& message) {
  const auto& rows = errorPatternTable();
  const auto& regexes = compiledPatterns();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& tools = rows[i].tools;
    bool applies = std::find(tools.begin(), tools.end(), "*") != tools.end() ||
                   std::find(tools.begin(), tools.end(), toolName) != tools.end();
    if (applies && regexes[i].test(message)) return {&rows[i], rows[i].category, rows[i].severity};
  }
  return {};
}

// The history records the raw message, while patterns_ only counts by tool and category. Two table
// rows with the same category therefore share one pattern entry for a tool.
ErrorRecord ErrorLearningManager::recordError(const std::string& toolName, const Json& args,
                                              const std::string& message,
                                              const std::string& context) {
  auto c = classifyToolError(toolName, message);
  ErrorRecord r;
  r.id = base::generateId();
  r.toolName = toolName;
  r.args = args;
  r.errorMessage = message;
  r.category = c.category;
  r.severity = c.severity;
  r.timestamp = base::nowMs();
  r.context = context;
  // Only the first fix of the matched row is kept as the record's hint; getPreventionHints later
  // uses it for calls with similar arguments.
  if (c.row && !c.row->fixes.empty()) r.preventionHint = c.row->fixes.front();
  errors_.push_back(r);
  // totalErrors_ counts every recorded error ever, so it keeps rising after the history is
  // trimmed.
  ++totalErrors_;

  // For example, "write_file:permission_denied". An unmatched error uses the default category in
  // its key.
  auto key = toolName + ":" + c.category;
  auto it = patterns_.find(key);
  if (it != patterns_.end()) {
    it->second.count += 1;
    it->second.lastSeen = r.timestamp;
  } else {
    ErrorPatternEntry p;
    p.category = c.category;
    p.toolName = toolName;
    // A new entry takes its pattern, causes and fixes from the row that first created it. Later
    // matches only raise count and lastSeen.
    p.pattern = c.row ? c.row->pattern : c.category;
    p.count = 1;
    p.lastSeen = r.timestamp;
    if (c.row) {
      p.commonCauses = c.row->causes;
      p.suggestedFixes = c.row->fixes;
    }
    patterns_.emplace(key, std::move(p));
  }
  // Evicts the entries with the smallest lastSeen one at a time until the map is back within
  // maxPatterns.
  while (patterns_.size() > maxPatterns) {
    auto oldest = std::min_element(patterns_.begin(), patterns_.end(), [](auto& a, auto& b) {
      return a.second.lastSeen < b.second.lastSeen;
    });
    patterns_.erase(oldest);
  }
  // Keeps only the newest maxErrors records, dropping from the front where the oldest sit.
  if (errors_.size() > maxErrors) errors_.erase(errors_.begin(), errors_.end() - maxErrors);
  return r;
}

// Entries are returned by value, so callers cannot change the stored counts.
std::vector<ErrorPatternEntry> ErrorLearningManager::getFrequentPatterns(int minCount) {
  std::vector<ErrorPatternEntry> out;
  for (auto& [k, p] : patterns_)
    if (p.count >= minCount) out.push_back(p);
  // Sorted by count, highest first; the stable sort keeps patterns_ iteration order among equal
  // counts.
  std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.count > b.count; });
  return out;
}

// Returns nullopt when nothing qualifies, so callers can tell "no guidance" from an empty string.
std::optional<std::string> ErrorLearningManager::generateProactiveGuidance(
    const std::vector<std::string>& toolNames) {
  std::vector<std::string> parts;
  for (auto& p : getFrequentPatterns(2)) {
    // An empty toolNames list means every tool is considered; otherwise only patterns for the
    // listed tools count.
    if (!toolNames.empty() &&
        std::find(toolNames.begin(), toolNames.end(), p.toolName) == toolNames.end())
      continue;
    if (p.suggestedFixes.empty()) continue;
    // For example, "[exec x4] Use exec (default shell...)". At most three such parts are joined
    // with " | ", taken in count order and skipping patterns without fixes.
    parts.push_back("[" + p.toolName + " x" + std::to_string(p.count) + "] " + p.suggestedFixes[0]);
    if (parts.size() == 3) break;
  }
  if (parts.empty()) return std::nullopt;
  std::string out;
  for (auto& p : parts) out += (out.empty() ? "" : " | ") + p;
  return out;
}

// Reads neither history nor patterns; it classifies this message alone. An unmatched message gets
// a generic retry sentence built from the tool name and default category.
std::string ErrorLearningManager::getImmediateErrorGuidance(const std::string& toolName,
                                                            const std::string& message) {
  auto c = classifyToolError(toolName, message);
  if (!c.row) return toolName + " failed (" + c.category + "). Try a different approach.";
  std::string out = c.category + ": " + (c.row->causes.empty() ? "" : c.row->causes[0]);
  if (!c.row->fixes.empty()) out += ". Fix: " + c.row->fixes[0];
  return out;
}

// Returns "" when nothing qualifies, otherwise a header line followed by at most three patterns.
std::string ErrorLearningManager::generateErrorContext(const std::string& toolName) {
  std::vector<ErrorPatternEntry> list;
  // Across all tools a pattern needs at least 3 occurrences; for one named tool, 2 are enough.
  for (auto& p : getFrequentPatterns(toolName.empty() ? 3 : 2))
    if (toolName.empty() || p.toolName == toolName) list.push_back(p);
  if (list.empty()) return "";
  std::string out = "[Common Error Patterns to Avoid]";
  for (std::size_t i = 0; i < list.size() && i < 3; ++i) {
    out += "\n- " + list[i].toolName + ": " + list[i].category + " (" +
           std::to_string(list[i].count) + "x)";
    if (!list[i].suggestedFixes.empty()) out += "\n  Fix: " + list[i].suggestedFixes[0];
  }
  return out;
}

// Pattern hints take priority min(count, 5), and a matching earlier failure adds a hint with
// priority 4. So a pattern seen 7 times (priority 5) sorts above a similar-call hint, while one
// seen 3 times sorts below it. Duplicate texts are not merged.
std::vector<PreventionHint> ErrorLearningManager::getPreventionHints(const std::string& toolName,
                                                                     const Json& args) {
  std::vector<PreventionHint> hints;
  for (auto& p : getFrequentPatterns(2)) {
    if (p.toolName != toolName) continue;
    for (std::size_t i = 0; i < p.suggestedFixes.size() && i < 2; ++i)
      hints.push_back({p.suggestedFixes[i], std::min(p.count, 5)});
  }
  // Looks at only the five newest errors of this tool, and only those that carry a hint.
  for (auto& e : getRecentErrors(toolName, 5))
    if (e.preventionHint && similarArgs(e.args, args))
      hints.push_back({"Previous similar call failed: " + *e.preventionHint, 4});
  std::stable_sort(hints.begin(), hints.end(),
                   [](auto& a, auto& b) { return a.priority > b.priority; });
  // Counts every hint built, including those cut off by the limit of three below.
  hintsGenerated_ += static_cast<std::int64_t>(hints.size());
  if (hints.size() > 3) hints.resize(3);
  return hints;
}

// Walks from the back of the history, so results come newest first. An empty name matches every
// tool, and a limit of 0 yields nothing.
std::vector<ErrorRecord> ErrorLearningManager::getRecentErrors(const std::string& toolName,
                                                               std::size_t limit) {
  std::vector<ErrorRecord> out;
  for (auto it = errors_.rbegin(); it != errors_.rend() && out.size() < limit; ++it)
    if (toolName.empty() || it->toolName == toolName) out.push_back(*it);
  return out;
}

// The whole history is scanned and the time bound is inclusive. A timestamp later than now also
// passes, because the difference is then negative.
bool ErrorLearningManager::hasRecentError(const std::string& toolName, const std::string& category,
                                          std::int64_t withinMs) {
  auto now = base::nowMs();
  for (auto& e : errors_)
    if (e.toolName == toolName && e.category == category && now - e.timestamp <= withinMs)
      return true;
  return false;
}

// Updates every record with that id, not just the first; an unknown id changes nothing.
void ErrorLearningManager::markResolved(const std::string& id, const std::string& resolution) {
  for (auto& e : errors_)
    if (e.id == id) e.resolution = resolution;
}

// Category counts cover only the retained history, not totalErrors_. Ties keep the alphabetical
// order of std::map because the sort is stable, and only the top five are listed.
Json ErrorLearningManager::getStats() const {
  std::map<std::string, int> counts;
  for (auto& e : errors_) counts[e.category]++;
  std::vector<std::pair<std::string, int>> sorted(counts.begin(), counts.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](auto& a, auto& b) { return a.second > b.second; });
  Json top = Json::array();
  for (std::size_t i = 0; i < sorted.size() && i < 5; ++i)
    top.push_back({{"category", sorted[i].first}, {"count", sorted[i].second}});
  // Defined as 0 when no hints have been generated, to avoid dividing by zero.
  double rate = hintsGenerated_ > 0 ? static_cast<double>(preventedErrors_) / hintsGenerated_ : 0.0;
  return {{"totalErrors", totalErrors_},
          {"preventedErrors", preventedErrors_},
          {"hintsGenerated", hintsGenerated_},
          {"preventionRate", rate},
          {"topCategories", top}};
}

// Empties both the history and the patterns and zeroes all three counters.
void ErrorLearningManager::clear() {
  errors_.clear();
  patterns_.clear();
  totalErrors_ = preventedErrors_ = hintsGenerated_ = 0;
}

// Stats are recomputed at export; importData does not read them back.
Json ErrorLearningManager::exportData() const {
  Json errors = Json::array(), patterns = Json::array();
  for (auto& e : errors_) errors.push_back(toJson(e));
  for (auto& [k, p] : patterns_) patterns.push_back(toJson(p));
  return {{"errors", errors}, {"patterns", patterns}, {"stats", getStats()}};
}

// Imported records are appended to the current history rather than replacing it. Counters are left
// unchanged.
void ErrorLearningManager::importData(const Json& data) {
  if (!data.is_object()) return;
  if (auto it = data.find("errors"); it != data.end() && it->is_array()) {
    for (auto& j : *it) {
      // Entries without a string id and toolName are skipped; other missing fields fall back to
      // the defaults below.
      if (!j.is_object() || !base::getString(j, "id") || !base::getString(j, "toolName")) continue;
      ErrorRecord r;
      r.id = *base::getString(j, "id");
      r.toolName = *base::getString(j, "toolName");
      r.args = j.value("args", Json::object());
      r.errorMessage = base::getString(j, "errorMessage").value_or("");
      r.category = base::getString(j, "category").value_or("unknown");
      r.severity = base::getString(j, "severity").value_or("medium");
      r.timestamp = static_cast<std::int64_t>(base::getNumber(j, "timestamp").value_or(0));
      r.context = base::getString(j, "context").value_or("");
      r.preventionHint = base::getString(j, "preventionHint");
      r.resolution = base::getString(j, "resolution");
      errors_.push_back(std::move(r));
    }
    // Trimming keeps the last maxErrors records, which favours the imported ones because they were
    // appended last.
    if (errors_.size() > maxErrors) errors_.erase(errors_.begin(), errors_.end() - maxErrors);
  }
  if (auto it = data.find("patterns"); it != data.end() && it->is_array()) {
    for (auto& j : *it) {
      auto tool = base::getString(j, "toolName");
      auto category = base::getString(j, "category");
      if (!tool || !category) continue;
      ErrorPatternEntry p;
      p.toolName = *tool;
      p.category = *category;
      p.pattern = base::getString(j, "pattern").value_or(*category);
      p.count = static_cast<int>(base::getNumber(j, "count").value_or(1));
      p.lastSeen = static_cast<std::int64_t>(base::getNumber(j, "lastSeen").value_or(0));
      p.commonCauses = stringList(j.value("commonCauses", Json::array()));
      p.suggestedFixes = stringList(j.value("suggestedFixes", Json::array()));
      // An imported entry replaces any existing one with the same key instead of adding to its
      // count. The maxPatterns limit is only enforced at the next recordError.
      patterns_[p.toolName + ":" + p.category] = std::move(p);
    }
  }
}

// Allocated once and never deleted, so every caller shares the same history and patterns for the
// life of the process.
ErrorLearningManager& getErrorLearningManager() {
  static ErrorLearningManager* m = new ErrorLearningManager();
  return *m;
}

}  // namespace veltra::engine
