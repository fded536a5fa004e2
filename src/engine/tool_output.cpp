/*
 * Turns raw JSON tool results into compact, per-tool shapes and renders them as text for the
 * model. `shapeToolResult` dispatches on the tool name to a shaper that keeps a few fields and
 * cuts long text with `truncateToTokenBudget`, which counts 4 UTF-16 units per token and adds to
 * the shared truncation metrics. `applyToolOutputStrategy` serializes the shaped value and, when
 * enabled, applies a second per-tool cap from `finalLimit`, measured with `countTokens`, by
 * trimming array items or lines. The metrics are guarded by one mutex, and an optional cleaner
 * installed through `setCommandOutputCleaner` is applied to `run_background` previews.
 */
#include "engine/tool_output.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <mutex>
#include <set>
#include <vector>

#include "base/regex.h"
#include "base/text.h"
#include "engine/tokenizer.h"

namespace veltra::engine {

// Token budget B per tool, used by the shapers when they cut text; tools not listed get the
// "default" entry, which must stay present because `getToolTokenBudget` reads it with at().
const std::map<std::string, int> TOOL_TOKEN_BUDGETS = {
    {"exec", 3000},
    {"process", 4000},
    {"read_file", 6000},
    {"search_in_file", 2000},
    {"web_search", 1500},
    {"read_webpage", 2500},
    {"read_webpage_dynamic", 2500},
    {"fetch_webpage", 1500},
    {"run_command", 2500},
    {"run_cmd", 2500},
    {"run_wsl", 3000},
    {"package_manager", 2000},
    {"run_background", 1000},
    {"check_background", 2000},
    {"wait_for_background", 4000},
    {"write_wsl_file", 300},
    {"list_directory", 800},
    {"search_files", 1000},
    {"take_screenshot", 500},
    {"ask_human", 500},
    {"get_system_info", 800},
    {"send_notification", 200},
    {"read_clipboard", 1000},
    {"write_clipboard", 200},
    {"launch_application", 200},
    {"get_running_apps", 800},
    {"get_active_window", 300},
    {"generate_image", 400},
    {"github_release", 1000},
    {"github_releases_list", 1000},
    {"github_repo_info", 800},
    {"plan_task", 1500},
    {"suggest_tools", 800},
    {"write_to_memory", 300},
    {"create_daily_log", 300},
    {"create_group_chat", 500},
    {"add_agent_to_chat", 400},
    {"run_group_chat", 1800},
    {"create_team", 500},
    {"run_team", 2200},
    {"get_autogen_status", 500},
    {"git", 3000},
    {"git_status", 1000},
    {"git_log", 1500},
    {"git_diff", 3000},
    {"git_branch", 800},
    {"git_info", 1000},
    {"api_tool_message", 2500},
    {"default", 1500},
};

namespace {

// Second-stage cap, checked after serialization; `structure` allows a top-level JSON array to be
// cut by items before falling back to the line-based cut.
struct FinalLimit {
  int maxTokens;
  bool structure;
};

// Tools not listed get 1500 tokens with structure on; these caps are separate from
// `TOOL_TOKEN_BUDGETS`, so read_webpage is shaped at 2500 tokens but capped here at 1500.
FinalLimit finalLimit(const std::string& tool) {
  static const std::map<std::string, FinalLimit> table = {
      {"read_file", {6000, true}},      {"search_in_file", {2000, true}},
      {"write_file", {100, false}},     {"create_file", {100, false}},
      {"edit_file", {150, false}},      {"transform_file", {150, false}},
      {"list_directory", {800, true}},  {"run_command", {2500, false}},
      {"run_cmd", {2500, false}},       {"computer_control", {550, true}},
      {"take_screenshot", {300, true}}, {"analyze_screen_element", {200, true}},
      {"read_webpage", {1500, false}},  {"read_webpage_dynamic", {1500, false}},
      {"web_search", {1500, true}},     {"fetch_webpage", {1000, false}},
      {"get_system_info", {300, true}}, {"get_running_apps", {400, true}},
  };
  auto it = table.find(tool);
  return it == table.end() ? FinalLimit{1500, true} : it->second;
}

// Function-local statics are initialized on first use, so the mutex, metrics and cleaner exist
// before any caller reaches them.
std::mutex& metricsMutex() {
  static std::mutex m;
  return m;
}
ToolTruncationMetrics& metrics() {
  static ToolTruncationMetrics m;
  return m;
}
std::function<std::string(std::string_view)>& cleaner() {
  static std::function<std::string(std::string_view)> fn;
  return fn;
}

// Returns null for a non-object value or a missing key, so callers can probe any Json without
// throwing; a key holding JSON null still yields a non-null pointer.
const Json* fieldPtr(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Copies `key` when the source has it (absent fields stay absent, as JSON.stringify drops them).
void copyIf(Json& out, const Json& src, const char* key, const char* as = nullptr) {
  // `as` renames the key in the output, for example copying "file" as "path"; a present null value
  // is copied as null.
  if (auto* v = fieldPtr(src, key)) out[as ? as : key] = *v;
}

// Only a non-empty string counts, so a stderr holding a number or an object is treated as absent.
bool nonEmptyText(const Json* v) {
  return v && v->is_string() && !v->get_ref<const std::string&>().empty();
}

// A missing field becomes an empty string, which fits any budget and comes back as ""; non-string
// values are stringified before cutting.
Json cutField(const Json* v, double tokens, const std::string& tool) {
  return truncateToTokenBudget(v ? toolValueText(*v) : std::string(), tokens, tool);
}

// Plain prefix of n UTF-16 units: no truncation marker is added and no metric is recorded.
std::string firstChars(const Json* v, std::size_t n) {
  return base::utf16Prefix(v ? toolValueText(*v) : std::string(), n);
}

// Counts newlines plus one, so "" is 1 line, "a\nb" is 2, and a trailing newline adds one more.
std::int64_t lineCount(const std::string& s) {
  std::int64_t n = 1;
  for (char c : s) n += c == '\n';
  return n;
}

// Strips the bracketed notes (lines above/below, overview, outline, range header, omitted lines)
// so the line count and budget measure only file text; for example, 300 remaining lines get 8000
// tokens, which is 32000 UTF-16 units.
Json shapeReadFile(const Json& r) {
  std::string content = r.is_object() ? toolValueText(r.value("content", Json(""))) : "";
  static const base::Regex belowAbove("\\n\\[\\.\\.\\. \\d+ lines (?:below|above)\\]", "g");
  static const base::Regex overview("\\[File overview: [^\\n]*\\]\\n?");
  static const base::Regex outline("\\[Outline: [^\\n]*\\]\\n?");
  static const base::Regex range("\\[Lines \\d+-\\d+ of \\d+\\]\\n?");
  static const base::Regex omitted("\\n\\[\\.\\.\\. \\d+ lines omitted \\.\\.\\.\\]\\n", "g");
  content = belowAbove.replace(content, "");
  content = overview.replace(content, "");
  content = outline.replace(content, "");
  content = range.replace(content, "");
  // An omission note sits between two newlines, so it is replaced by one newline to keep the lines
  // on either side apart.
  content = omitted.replace(content, "\n");
  auto lines = lineCount(content);
  Json out = Json::object();
  copyIf(out, r, "path");
  out["lines"] = lines;
  out["content"] = truncateToTokenBudget(content, getReadFileTokenBudget(lines), "read_file");
  return out;
}

// Takes the first array found among entries, items and files, and keeps at most 40; directories
// get a trailing "/", `total` reports the full count, and non-object entries are stringified.
Json shapeListDirectory(const Json& r) {
  Json entries = Json::array();
  for (const char* key : {"entries", "items", "files"})
    if (auto* v = fieldPtr(r, key); v && v->is_array()) {
      entries = *v;
      break;
    }
  Json items = Json::array();
  for (std::size_t i = 0; i < entries.size() && i < 40; ++i) {
    const Json& e = entries[i];
    if (!e.is_object()) {
      items.push_back(toolValueText(e));
      continue;
    }
    std::string name =
        toolValueText(e.contains("relativePath") ? e["relativePath"] : e.value("name", Json("")));
    // `isDirectory` must be exactly true; without that key, a `type` of "directory" is used
    // instead.
    bool dir = e.contains("isDirectory") ? e["isDirectory"] == true
                                         : e.value("type", Json("")) == "directory";
    items.push_back(dir ? name + "/" : name);
  }
  Json out = Json::object();
  copyIf(out, r, "path");
  out["total"] = entries.size();
  out["items"] = items;
  if (entries.size() > 40)
    out["hint"] = "Showing 40 of " + std::to_string(entries.size()) +
                  " entries. Use search_files to find specific files, or list_directory on a "
                  "subdirectory for a focused listing.";
  return out;
}

// "code" wins over "exitCode", and 0 is the default; a present null code is returned as null.
Json codeOf(const Json& r) {
  if (auto* c = fieldPtr(r, "code")) return *c;
  if (auto* c = fieldPtr(r, "exitCode")) return *c;
  return 0;
}

// Background launches (exec with an id, run_wsl with an id or backgroundId) return metadata only.
// Other calls split B 75/25 between stdout and non-empty stderr; for exec, B=3000 gives 2250
// tokens (9000 units) for out and 750 for err.
Json shapeCommand(const std::string& tool, const Json& r, double B) {
  Json out = Json::object();
  if (tool == "exec" && fieldPtr(r, "id")) {
    for (const char* k : {"id", "status", "pid", "shell", "hint", "exitCode", "note", "label"})
      copyIf(out, r, k);
    if (auto* p = fieldPtr(r, "preview")) out["preview"] = toolValueText(*p);
    return out;
  }
  if (tool == "run_wsl" && (fieldPtr(r, "id") || fieldPtr(r, "backgroundId"))) {
    out["id"] = fieldPtr(r, "id") ? r["id"] : r["backgroundId"];
    for (const char* k : {"status", "pid", "hint", "exitCode", "distro", "note", "preview"})
      copyIf(out, r, k);
    return out;
  }
  out["code"] = tool == "exec" ? codeOf(r) : (fieldPtr(r, "code") ? r["code"] : codeOf(r));
  out["out"] = cutField(fieldPtr(r, "stdout"), 0.75 * B, tool);
  if (nonEmptyText(fieldPtr(r, "stderr"))) out["err"] = cutField(fieldPtr(r, "stderr"), 0.25 * B, tool);
  if (tool == "exec") copyIf(out, r, "shell");
  copyIf(out, r, "note");
  return out;
}

// "output" is preferred over "stdout" and B is split 80/20; for wait_for_background, B=4000 gives
// 3200 tokens for out and 800 for a non-empty stderr.
Json shapeBackgroundOutput(const std::string& tool, const Json& r, double B) {
  Json out = Json::object();
  copyIf(out, r, "id");
  copyIf(out, r, "status");
  const Json* output = fieldPtr(r, "output");
  if (!output) output = fieldPtr(r, "stdout");
  out["out"] = cutField(output, 0.8 * B, tool);
  for (const char* k : {"exitCode", "uptime", "duration", "warning"}) copyIf(out, r, k);
  if (nonEmptyText(fieldPtr(r, "stderr"))) out["err"] = cutField(fieldPtr(r, "stderr"), 0.2 * B, tool);
  return out;
}

// A non-null answer gets 40% of B (600 of 1500 tokens). At most 5 results are kept, each with a
// 250-unit snippet taken from content, or from snippet when content is missing, null or empty.
Json shapeWebSearch(const Json& r, double B) {
  Json out = Json::object();
  if (auto* a = fieldPtr(r, "answer"); a && !a->is_null())
    out["answer"] = cutField(a, 0.4 * B, "web_search");
  Json results = Json::array();
  const Json* list = fieldPtr(r, "results");
  std::size_t n = list && list->is_array() ? list->size() : 0;
  for (std::size_t i = 0; i < n && i < 5; ++i) {
    const Json& e = (*list)[i];
    Json item = Json::object();
    copyIf(item, e, "title");
    copyIf(item, e, "url");
    const Json* snippet = fieldPtr(e, "content");
    if (!snippet || snippet->is_null() ||
        (snippet->is_string() && snippet->get_ref<const std::string&>().empty()))
      snippet = fieldPtr(e, "snippet");
    item["snippet"] = firstChars(snippet, 250);
    results.push_back(item);
  }
  out["results"] = results;
  if (n > 5)
    out["hint"] = "Showing 5 of " + std::to_string(n) +
                  " results. Use read_webpage on the most relevant URL for full content.";
  return out;
}

// Accepts either a flat matches array or per-file results whose hits are flattened into one entry
// per hit, with "file" renamed to "path". At most 15 are kept, each with a 120-unit preview, and
// total comes from total or else totalHits.
Json shapeSearchFiles(const Json& r) {
  Json matches = Json::array();
  if (auto* m = fieldPtr(r, "matches"); m && m->is_array()) {
    matches = *m;
  } else if (auto* res = fieldPtr(r, "results"); res && res->is_array()) {
    for (const Json& file : *res) {
      // "hits" is preferred over "matches"; a file without an array of either is skipped.
      const Json* hits = fieldPtr(file, "hits");
      if (!hits) hits = fieldPtr(file, "matches");
      if (!hits || !hits->is_array()) continue;
      for (const Json& h : *hits) {
        Json m2 = Json::object();
        copyIf(m2, file, "file", "path");
        copyIf(m2, h, "line");
        copyIf(m2, h, "content");
        matches.push_back(m2);
      }
    }
  }
  Json out = Json::object();
  if (fieldPtr(r, "total"))
    copyIf(out, r, "total");
  else
    copyIf(out, r, "totalHits", "total");
  for (const char* k : {"fileCount", "backend", "filesScanned", "bytesScanned"}) copyIf(out, r, k);
  Json list = Json::array();
  for (std::size_t i = 0; i < matches.size() && i < 15; ++i) {
    const Json& m = matches[i];
    Json item = Json::object();
    if (auto* p = fieldPtr(m, "path"))
      item["path"] = *p;
    else
      copyIf(item, m, "file", "path");
    copyIf(item, m, "line");
    const Json* text = fieldPtr(m, "preview");
    if (!text) text = fieldPtr(m, "content");
    item["preview"] = firstChars(text, 120);
    list.push_back(item);
  }
  out["matches"] = list;
  if (matches.size() > 15)
    out["hint"] = "Showing 15 of " + std::to_string(matches.size()) +
                  " matches. Narrow the search pattern or add a file filter to reduce results.";
  return out;
}

// Always reports ok. A matchType other than "exact" adds a warning in which similarity is a
// fraction, so 0.873 rounds to "87% similar"; errors appear only when non-empty, and the preview
// is capped at 600 tokens.
Json shapeEditFile(const Json& r) {
  Json out = {{"ok", true}};
  copyIf(out, r, "path");
  copyIf(out, r, "editMode", "mode");
  if (auto* ca = fieldPtr(r, "changeAnalysis")) {
    copyIf(out, *ca, "linesAdded");
    copyIf(out, *ca, "linesRemoved");
  }
  if (auto* v = fieldPtr(r, "replacements"); v && !v->is_null()) out["replacements"] = *v;
  if (auto* mi = fieldPtr(r, "matchInfo"); mi && mi->is_object()) {
    if (auto* line = fieldPtr(*mi, "lineNumber"); line && !line->is_null())
      out["matchedAtLine"] = *line;
    auto type = base::getString(*mi, "matchType");
    if (type && *type != "exact") {
      double sim = base::getNumber(*mi, "similarity").value_or(0);
      out["warning"] = "FUZZY MATCH (" + *type + ", " +
                       base::formatNumber(base::mathRound(100 * sim)) +
                       "% similar) — verify the edit hit the right target";
    }
  }
  if (auto* me = fieldPtr(r, "multiEditResults"); me && me->is_object()) {
    copyIf(out, *me, "appliedCount", "applied");
    copyIf(out, *me, "totalEdits", "total");
    if (auto* errs = fieldPtr(*me, "errors"); errs && errs->is_array() && !errs->empty())
      out["errors"] = *errs;
  }
  if (auto* v = fieldPtr(r, "blocksApplied"); v && !v->is_null()) out["blocksApplied"] = *v;
  if (auto* v = fieldPtr(r, "newFileLines"); v && v->is_number()) out["newFileLines"] = *v;
  if (auto* p = fieldPtr(r, "contextPreview"); nonEmptyText(p))
    out["preview"] = truncateToTokenBudget(p->get<std::string>(), 600, "edit_file_preview");
  return out;
}

// Keeps only the listed keys that are present; a non-object input yields an empty object.
Json pick(const Json& r, std::initializer_list<const char*> keys) {
  Json out = Json::object();
  for (const char* k : keys) copyIf(out, r, k);
  return out;
}

// Drops diagnostic keys; any string longer than 500 UTF-16 units is cut to 300 tokens (1200 units)
// with no hint, and the empty metric name is recorded as "unknown".
Json genericObject(const Json& r) {
  static const std::set<std::string> dropped = {
      "backupPath", "changeAnalysis", "explanation", "matchInfo", "visualization", "guidance",
      "metrics",    "metadata",       "raw",         "debug",     "trace"};
  Json out = Json::object();
  for (auto it = r.begin(); it != r.end(); ++it) {
    if (dropped.count(it.key())) continue;
    if (it->is_string() && base::utf16Length(it->get_ref<const std::string&>()) > 500)
      out[it.key()] = truncateToTokenBudget(it->get_ref<const std::string&>(), 300, "", false);
    else
      out[it.key()] = *it;
  }
  return out;
}

// Joins the half-open range [from, to) with newlines; the result is empty when from >= to.
std::string joinLines(const std::vector<std::string>& lines, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

int getToolTokenBudget(const std::string& toolName) {
  auto it = TOOL_TOKEN_BUDGETS.find(toolName);
  return it != TOOL_TOKEN_BUDGETS.end() ? it->second : TOOL_TOKEN_BUDGETS.at("default");
}

// Fewer than 200 lines use the read_file budget (6000), 200 to 499 lines get 8000, and 500 or more
// get 12000.
int getReadFileTokenBudget(std::int64_t lineCount) {
  if (lineCount < 200) return getToolTokenBudget("read_file");
  if (lineCount < 500) return 8000;
  return 12000;
}

const char* toolRetrievalHint(const std::string& tool) {
  static const std::map<std::string, const char*> hints = {
      {"exec",
       "Narrow the command output (e.g. pipe to Select-Object -First, head, or grep) or redirect "
       "to a "
       "file and read_file specific sections."},
      {"run_command",
       "Pipe output through Select-String or redirect to a file, then read_file with "
       "startLine/endLine."},
      {"run_cmd",
       "Pipe output through findstr or redirect to a file, then read_file with startLine/endLine."},
      {"run_wsl", "Pipe output through grep/head/tail or redirect to a file."},
      {"process", "Use the process tool with action:\"log\" and tail:N to read recent output."},
      {"read_file", "Use read_file with startLine/endLine to read specific sections."},
      {"read_webpage", "Use a more targeted CSS selector or search for specific content."},
      {"read_webpage_dynamic", "Use a more targeted CSS selector or search for specific content."},
      {"fetch_webpage", "Use a more targeted CSS selector or search for specific content."},
      {"web_search", "Use read_webpage on the most relevant URL for full content."},
      {"search_files", "Narrow the search pattern or add a file filter to reduce matches."},
      {"git_diff", "Use git diff with specific file paths instead of the entire repo."},
      {"git_log", "Reduce the log range with --since or -n to limit entries."},
      {"run_group_chat",
       "Reuse the returned conversationSummary and finalResult instead of replaying the whole "
       "discussion."},
      {"run_team",
       "Use the returned finalSynthesis and member summaries instead of rerunning the entire "
       "team."},
  };
  auto it = hints.find(tool);
  // Null for tools without a hint, in which case the truncation note has no " — " suffix.
  return it == hints.end() ? nullptr : it->second;
}

// Strings are returned verbatim and null becomes ""; numbers and booleans use compact JSON, while
// arrays and objects are indented by 2.
std::string toolValueText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  if (v.is_number() || v.is_boolean()) return base::jsonStringify(v);
  return base::jsonStringify(v, 2);
}

// Converts tokens to a limit of 4 UTF-16 units each, at least 1. If the last newline in the cut
// lies past 80% of the limit, the cut moves back to it; for example, tokens=10 gives a limit of
// 40, a newline at unit 35 (>32) moves the cut there, and 100 units of text leave ceil(65/4)=17
// truncated tokens.
std::string truncateToTokenBudget(std::string_view text, double tokens,
                                  const std::string& metricName, bool withHint) {
  auto limit = static_cast<std::size_t>(std::max(1.0, std::floor(4 * tokens)));
  std::size_t length = base::utf16Length(text);
  if (length <= limit) return std::string(text);
  std::string head = base::utf16Prefix(text, limit);
  std::size_t cutUnits = base::utf16Length(head);
  auto lastBreak = head.rfind('\n');
  if (lastBreak != std::string::npos) {
    auto breakUnits = base::unitIndexOfByte(head, lastBreak);
    if (static_cast<double>(breakUnits) > 0.8 * static_cast<double>(limit)) {
      // resize drops the newline itself, because the notice appended below starts with its own
      // "\n".
      head.resize(lastBreak);
      cutUnits = breakUnits;
    }
  }
  auto k = static_cast<std::int64_t>(std::ceil(static_cast<double>(length - cutUnits) / 4));
  recordToolTruncationMetric(metricName.empty() ? "unknown" : metricName, k);
  // The hint is looked up by metric name, so it appears only when the caller passes the tool name.
  const char* hint = withHint ? toolRetrievalHint(metricName) : nullptr;
  return head + "\n[..." + std::to_string(k) + " tokens truncated" +
         (hint ? std::string(" — ") + hint : std::string()) + "]";
}

// Non-object strings are cut to B; other non-object values (arrays, numbers, null) are returned
// unchanged. Objects from tools without a dedicated branch go to `genericObject`.
Json shapeToolResult(const std::string& tool, const Json& value) {
  const double B = getToolTokenBudget(tool);
  if (!value.is_object()) {
    if (value.is_string())
      return truncateToTokenBudget(value.get_ref<const std::string&>(), B, tool);
    return value;
  }
  const Json& r = value;
  // Lines come from changeAnalysis.linesChanged when it is non-null, and otherwise from a
  // top-level linesChanged.
  if (tool == "write_file" || tool == "create_file") {
    Json out = {{"ok", true}};
    copyIf(out, r, "path");
    const Json* ca = fieldPtr(r, "changeAnalysis");
    if (auto* lc = ca ? fieldPtr(*ca, "linesChanged") : nullptr; lc && !lc->is_null())
      out["lines"] = *lc;
    else
      copyIf(out, r, "linesChanged", "lines");
    return out;
  }
  if (tool == "edit_file") return shapeEditFile(r);
  if (tool == "read_file") return shapeReadFile(r);
  if (tool == "list_directory") return shapeListDirectory(r);
  if (tool == "exec" || tool == "run_command" || tool == "run_cmd" || tool == "run_wsl")
    return shapeCommand(tool, r, B);
  if (tool == "process") {
    // Process listings (count with processes) and kill results are returned whole; any other
    // process response is treated as log output.
    if ((fieldPtr(r, "count") && fieldPtr(r, "processes")) || fieldPtr(r, "killed")) return r;
    return shapeBackgroundOutput(tool, r, B);
  }
  if (tool == "check_background" || tool == "wait_for_background")
    return shapeBackgroundOutput(tool, r, B);
  if (tool == "run_background") {
    Json out = pick(r, {"id", "status", "pid", "hint", "exitCode"});
    if (auto* p = fieldPtr(r, "preview")) {
      auto text = toolValueText(*p);
      // The cleaner runs only once one has been installed; otherwise the preview is passed through
      // raw, with no length cut.
      out["preview"] = cleaner() ? cleaner()(text) : text;
    }
    return out;
  }
  if (tool == "write_wsl_file") return pick(r, {"path", "bytes", "lines", "executable"});
  if (tool == "web_search") return shapeWebSearch(r, B);
  if (tool == "read_webpage" || tool == "read_webpage_dynamic" || tool == "fetch_webpage") {
    Json out = pick(r, {"title", "url"});
    const Json* content = fieldPtr(r, "content");
    // A missing or null content falls back to "text", which then gets the full B.
    if (!content || content->is_null()) content = fieldPtr(r, "text");
    out["content"] = cutField(content, B, tool);
    return out;
  }
  if (tool == "search_files") return shapeSearchFiles(r);
  if (tool == "package_manager") {
    auto* packages = fieldPtr(r, "packages");
    // Without a packages array the result is returned unchanged; otherwise at most 10 packages are
    // kept, with name, id and version, and count falls back to the array size.
    if (!packages || !packages->is_array()) return r;
    Json list = Json::array();
    for (std::size_t i = 0; i < packages->size() && i < 10; ++i)
      list.push_back(pick((*packages)[i], {"name", "id", "version"}));
    Json out = Json::object();
    out["count"] = fieldPtr(r, "count") ? r["count"] : Json(packages->size());
    out["packages"] = list;
    return out;
  }
  if (tool == "create_group_chat" || tool == "add_agent_to_chat" || tool == "create_team" ||
      tool == "get_autogen_status")
    return pick(r, {"success", "id", "agentCount", "memberCount", "supervisor", "executionMode",
                    "discussion", "agents", "members", "agentName", "temporaryAgents", "groupChats",
                    "teams", "groupChatIds", "teamIds", "groupChatDetails", "teamDetails"});
  // Uses fixed budgets instead of B: 220 tokens for the summary, 280 for the final result, and 120
  // for each of the last 4 messages.
  if (tool == "run_group_chat") {
    Json out = pick(r, {"success", "id", "speakerHistory"});
    out["conversationSummary"] = cutField(fieldPtr(r, "conversationSummary"), 220, tool);
    out["finalResult"] = cutField(fieldPtr(r, "finalResult"), 280, tool);
    Json recent = Json::array();
    if (auto* msgs = fieldPtr(r, "messages"); msgs && msgs->is_array()) {
      // Starts at size-4 so that only the newest four messages are kept, or all of them when there
      // are fewer.
      std::size_t start = msgs->size() > 4 ? msgs->size() - 4 : 0;
      for (std::size_t i = start; i < msgs->size(); ++i) {
        Json m = pick((*msgs)[i], {"source"});
        m["content"] = cutField(fieldPtr((*msgs)[i], "content"), 120, tool);
        recent.push_back(m);
      }
    }
    out["recentMessages"] = recent;
    return out;
  }
  // Every member contribution is kept, each with its summary cut to 80 tokens.
  if (tool == "run_team") {
    Json out = pick(r, {"success", "id", "supervisor", "synthesisAgent", "members", "executionMode",
                        "discussion"});
    out["finalSynthesis"] = cutField(fieldPtr(r, "finalSynthesis"), 320, tool);
    Json contributions = Json::array();
    if (auto* mc = fieldPtr(r, "memberContributions"); mc && mc->is_array())
      for (const Json& c : *mc) {
        Json e = pick(c, {"member"});
        e["summary"] = cutField(fieldPtr(c, "summary"), 80, tool);
        copyIf(e, c, "error");
        contributions.push_back(e);
      }
    out["memberContributions"] = contributions;
    copyIf(out, r, "feedbackLoopUsed");
    return out;
  }
  if (tool == "take_screenshot") {
    Json out = {{"ok", true}};
    for (const char* k : {"width", "height", "path"}) copyIf(out, r, k);
    return out;
  }
  return genericObject(r);
}

// If shaping throws, the raw value's text is used instead. When enabled and the text exceeds the
// `finalLimit` cap, a top-level array keeps ceil(30%) of its items, so 10 items keep 3 with "7
// more items truncated"; any other text falls to the line cut.
std::string applyToolOutputStrategy(const std::string& tool, const Json& value, bool enabled) {
  std::string text;
  try {
    text = base::jsonStringify(shapeToolResult(tool, value));
  } catch (const std::exception&) {
    text = value.is_null() ? "null" : toolValueText(value);
  }
  if (!enabled) return text;
  auto limit = finalLimit(tool);
  if (countTokens(text) <= limit.maxTokens) return text;

  if (limit.structure && !text.empty() && text[0] == '[') {
    if (auto arr = base::jsonParse(text); arr && arr->is_array()) {
      std::size_t n = arr->size();
      auto kept = static_cast<std::size_t>(std::ceil(0.3 * static_cast<double>(n)));
      Json head = Json::array();
      for (std::size_t i = 0; i < kept; ++i) head.push_back((*arr)[i]);
      return base::jsonStringify(head, 2) + "\n\n[... " + std::to_string(n - kept) +
             " more items truncated ...]";
    }
  }
  // Splits on '\n' and keeps the segment after a trailing newline, so "a\n" gives two lines.
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    auto nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::size_t L = lines.size();
  // Keeps 40% of the lines, and 40% of those come from the head; for L=100, keep is 40, head is
  // 16, tail is 24, and the notice reports 60 lines truncated.
  std::size_t keep = static_cast<std::size_t>(std::floor(0.4 * static_cast<double>(L)));
  std::size_t head = static_cast<std::size_t>(std::floor(0.4 * static_cast<double>(keep)));
  std::size_t tail = keep - head;
  std::string out = joinLines(lines, 0, head);
  std::string notice = "\n[... " + std::to_string(L - head - tail) + " lines truncated ...]\n";
  // The separator before the notice is added only when head lines were written, so the output
  // never starts with a blank line.
  out += (head > 0 ? "\n" : "") + notice;
  // A tail of 0 takes every line (slice(-0) is the whole list).
  out += "\n" + joinLines(lines, tail == 0 ? 0 : L - tail, L);
  return out;
}

// Under the lock, bumps the global totals and the per-tool pair of (operation count, tokens); a
// tool's entry is created on its first truncation.
void recordToolTruncationMetric(const std::string& toolName, std::int64_t tokens) {
  std::lock_guard lock(metricsMutex());
  auto& m = metrics();
  m.operations += 1;
  m.tokensTruncated += tokens;
  auto& t = m.byTool[toolName];
  t.first += 1;
  t.second += tokens;
}

// Returns a copy made under the lock, so the caller reads a consistent snapshot while other
// threads keep recording.
ToolTruncationMetrics toolTruncationMetrics() {
  std::lock_guard lock(metricsMutex());
  return metrics();
}

void resetToolTruncationMetricsForTesting() {
  std::lock_guard lock(metricsMutex());
  metrics() = {};
}

// Replaces any earlier cleaner; passing an empty function turns cleaning off, because the
// run_background branch tests the function before calling it.
void setCommandOutputCleaner(std::function<std::string(std::string_view)> fn) {
  cleaner() = std::move(fn);
}

}  // namespace veltra::engine
