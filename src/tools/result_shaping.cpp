/*
 * Turns a tool's raw result into a shaped record for the pages and the model. enhanceToolResult
 * starts from the result's own JSON and adds visualization, guidance, selfCorrection and metrics.
 * A failed call goes to formatErrorWithCorrection, which picks a likely cause and a suggestion by
 * matching the lowercased error text against ordered rules. A successful call gets a generic
 * message visualization keyed by getVisualizationType, which a tool-specific shaper replaces when
 * one matches the tool name. Every shaper returns ShapedParts, and merge copies only the non-null
 * parts, so an unset part leaves its key out; getSuggestedNextSteps and shouldSelfCorrect read the
 * finished record back.
 */
#include "tools/result_shaping.h"

#include <map>

#include "base/regex.h"
#include "base/text.h"
#include "tools/tool_guidance.h"

namespace veltra::tools {

using base::Regex;

namespace {

// Limits for write previews: the content is cut at 500000 UTF-16 units, then at 10000 lines,
// whichever is reached first.
constexpr std::size_t kPreviewChars = 500000;
constexpr std::size_t kPreviewLines = 10000;

// Returns the string at `key`, or `fallback` when base::getString yields no value.
std::string textField(const Json& obj, const char* key, const std::string& fallback = "") {
  auto v = base::getString(obj, key);
  return v ? *v : fallback;
}

// A key counts as present only in an object and only when its value is not null, so an explicit
// null reads as absent everywhere below.
bool has(const Json& obj, const char* key) {
  return obj.is_object() && obj.contains(key) && !obj[key].is_null();
}

// The value at `key`, or JSON null whenever has() reports it absent.
Json get(const Json& obj, const char* key) {
  return has(obj, key) ? obj[key] : Json(nullptr);
}

// A number as the shaped texts show it (shortest form, "12" not "12.0"; a text stays a text).
std::string shownValue(const Json& v) {
  if (v.is_number()) return base::formatNumber(v.get<double>());
  if (v.is_string()) return v.get<std::string>();
  // Null shows as empty text, which several shapers test to drop a line; objects and arrays fall
  // back to their JSON text.
  if (v.is_null()) return "";
  return base::jsonStringify(v);
}

Json jsonStrings(std::initializer_list<std::string> items) {
  Json a = Json::array();
  for (auto& i : items) a.push_back(i);
  return a;
}

// The data object always carries a "type" equal to the outer one, overriding any "type" the caller
// put in `data`.
Json visualization(const std::string& type, bool streamable, Json data) {
  data["type"] = type;
  Json data2 = Json::object();
  data2["type"] = type;
  for (auto& [k, v] : data.items())
    if (k != "type") data2[k] = v;
  return Json{{"type", type}, {"streamable", streamable}, {"data", data2}};
}

// Guidance always has all three arrays, empty ones included.
Json guidance(Json nextSteps, Json warnings = Json::array(), Json alternatives = Json::array()) {
  return Json{{"nextSteps", std::move(nextSteps)},
              {"warnings", std::move(warnings)},
              {"alternatives", std::move(alternatives)}};
}

// Lines are newlines plus one, so "" counts 1 and "a\n" counts 2.
std::size_t lineCountOf(const std::string& s) {
  std::size_t n = 1;
  for (char c : s)
    if (c == '\n') ++n;
  return n;
}

// ----- computer control ------------------------------------------------------------------------

ShapedParts overlay(const std::string& action, Json data, Json nextSteps) {
  // An action-overlay visualization, never streamable; guidance is added only when there are next
  // steps.
  ShapedParts p;
  data["action"] = action;
  p.visualization = visualization("action-overlay", false, std::move(data));
  if (!nextSteps.empty()) p.guidance = guidance(std::move(nextSteps));
  return p;
}

// Formats a coordinate pair, e.g. 10 and 20.5 give "(10, 20.5)".
std::string point(const Json& x, const Json& y) {
  return "(" + shownValue(x) + ", " + shownValue(y) + ")";
}

ShapedParts shapeComputerControl(const Json& result, const Json& args, bool ok) {
  // The action comes from the arguments, falling back to the result's own action field.
  auto action = textField(args, "action", textField(result, "action"));
  // When `ok` is false every step list is empty, so the shaped parts get no guidance.
  auto steps = [&](std::initializer_list<std::string> s) { return ok ? jsonStrings(s) : Json::array(); };
  const std::string cc = "Use computer_control with action:\"";
  if (action == "click" || action == "move") {
    // Coordinates reported in the result win over those the model asked for.
    Json d = {{"x", get(result, "x").is_null() ? get(args, "x") : get(result, "x")},
              {"y", get(result, "y").is_null() ? get(args, "y") : get(result, "y")}};
    if (action == "click")
      return overlay(
          action, d,
          steps({cc + "type\" to enter text if needed", cc + "screenshot\" to verify the result"}));
    return overlay(action, d,
                   steps({cc + "click\" to interact at the new cursor position",
                          cc + "screenshot\" to inspect the desktop state"}));
  }
  if (action == "type")
    return overlay(action, {{"text", get(args, "text")}},
                   steps({cc + "key\" for Enter, Tab, or shortcuts",
                          cc + "screenshot\" to verify the input was accepted"}));
  if (action == "scroll")
    return overlay(action, {{"scrollX", get(args, "scrollX")}, {"scrollY", get(args, "scrollY")}},
                   steps({cc + "screenshot\" to inspect newly visible content"}));
  // The key action is shown as "press" and never gets next steps.
  if (action == "key") return overlay("press", {{"key", get(args, "key")}}, Json::array());

  // The remaining actions build a "simple" visualization from one message and detail strings
  // joined by " • ".
  ShapedParts p;
  std::string message;
  std::vector<std::string> details;
  Json next = Json::array();
  if (action == "drag") {
    auto x = get(result, "x").is_null() ? get(args, "x") : get(result, "x");
    auto y = get(result, "y").is_null() ? get(args, "y") : get(result, "y");
    message = !x.is_null() && !y.is_null() ? "Dragged to " + point(x, y) + "."
                                           : "Completed a drag action.";
    auto fx = get(args, "fromX"), fy = get(args, "fromY");
    if (!fx.is_null() && !fy.is_null()) details.push_back("Started at " + point(fx, fy));
    next = steps({cc + "screenshot\" to verify the drag result"});
  } else if (action == "screenshot") {
    message = textField(result, "description", "Desktop screenshot captured.");
    if (auto w = get(result, "activeWindow"); !w.is_null()) {
      // Uses the window's title, then its name, else the value itself as text; an empty name drops
      // the line.
      auto name = w.is_object() ? textField(w, "title", textField(w, "name")) : shownValue(w);
      if (!name.empty()) details.push_back("Active window: " + name);
    }
    auto disp = get(result, "display");
    // The display line needs both width and height; its origin is appended only when x and y are
    // both present.
    if (disp.is_object() && has(disp, "width") && has(disp, "height")) {
      auto d = "Display: " + shownValue(disp["width"]) + "×" + shownValue(disp["height"]);
      if (has(disp, "x") && has(disp, "y")) d += " at " + point(disp["x"], disp["y"]);
      details.push_back(d);
    }
    next = steps({cc + "find_element\" to locate a specific UI target",
                  cc + "click\" or action:\"type\" to continue the desktop session"});
  } else if (action == "find_element") {
    // An explicit "found" flag wins; without one, a result carrying x counts as found.
    bool found = base::getBool(result, "found").value_or(has(result, "x"));
    if (!found) {
      message = "The requested element was not found on the latest screenshot.";
      next = steps({cc + "screenshot\" to refresh the desktop view"});
    } else {
      auto label = textField(result, "label");
      message = label.empty() ? "Found a matching element on the latest screenshot."
                              : "Found " + label + ".";
      std::string d;
      if (has(result, "x") && has(result, "y"))
        d += "Desktop center: " + point(result["x"], result["y"]);
      if (has(result, "screenshotX") && has(result, "screenshotY"))
        d += " • Screenshot: " + point(result["screenshotX"], result["screenshotY"]);
      if (has(result, "confidence")) {
        auto c = result["confidence"];
        double v = c.is_number() ? c.get<double>() : 0;
        // A confidence at or below 1 is treated as a fraction: 0.874 becomes 87.4, rounded to
        // "87%"; larger values are already percents.
        d += " • Confidence: " + base::formatNumber(base::mathRound(v <= 1 ? v * 100 : v)) + "%";
      }
      // When the desktop center is missing, the text starts with the separator, which is stripped
      // here.
      if (base::startsWith(d, " • ")) d = d.substr(std::string(" • ").size());
      if (!d.empty()) details.push_back(d);
      next = steps({cc + "click\" and the returned x/y desktop coordinates to interact with it",
                    "Or use computer_control with action:\"click\" and elementDescription to "
                    "re-target it on the latest screenshot"});
    }
  } else if (action == "screen_size") {
    message = has(result, "width") && has(result, "height")
                  ? "Desktop size: " + shownValue(result["width"]) + "×" + shownValue(result["height"])
                  : "Retrieved the current desktop size.";
    std::string d;
    if (has(result, "x") && has(result, "y")) d = "Origin: " + point(result["x"], result["y"]);
    if (has(result, "scaleFactor"))
      d += (d.empty() ? "" : " • ") + std::string("Scale: ") + shownValue(result["scaleFactor"]);
    if (!d.empty()) details.push_back(d);
  } else if (action == "wait") {
    // durationMs wins over waitMs when both are given.
    auto ms = get(args, "durationMs").is_null() ? get(args, "waitMs") : get(args, "durationMs");
    message = ms.is_null() ? "Completed a wait." : "Waited " + shownValue(ms) + "ms.";
  } else if (action == "cursor_position") {
    message = has(result, "x") && has(result, "y")
                  ? "Cursor is at " + point(result["x"], result["y"]) + "."
                  : "Retrieved the current cursor position.";
  } else {
    // Unknown actions return empty parts, so enhanceToolResult keeps its generic visualization.
    return p;
  }
  std::string joined;
  for (std::size_t i = 0; i < details.size(); ++i) joined += (i ? " • " : "") + details[i];
  Json data = {{"message", message}};
  if (!joined.empty()) data["details"] = joined;
  p.visualization = visualization("simple", false, std::move(data));
  if (!next.empty()) p.guidance = guidance(std::move(next));
  return p;
}

// ----- commands and processes ----------------------------------------------------------------

int exitCodeOf(const Json& r) {
  // A numeric exitCode wins; otherwise a missing or "running" status maps to 0 and any other
  // status to 1.
  if (has(r, "exitCode") && r["exitCode"].is_number()) return r["exitCode"].get<int>();
  auto status = textField(r, "status");
  bool running = status.empty() || status == "running";
  return running ? 0 : 1;
}

// Shapes the start of a background process as terminal text, one line per present field;
// enhanceToolResult routes here only when the result has an "id".
ShapedParts shapeBackgroundStart(const Json& r) {
  std::vector<std::string> lines;
  lines.push_back("Process ID: " + shownValue(r["id"]));
  if (has(r, "label")) lines.push_back("Label: " + shownValue(r["label"]));
  if (has(r, "status")) lines.push_back("Status: " + shownValue(r["status"]));
  if (has(r, "preview")) lines.push_back(shownValue(r["preview"]));
  if (has(r, "hint")) lines.push_back(shownValue(r["hint"]));
  std::string output;
  for (std::size_t i = 0; i < lines.size(); ++i) output += (i ? "\n" : "") + lines[i];
  ShapedParts p;
  p.visualization = visualization(
      "terminal", false,
      {{"command", get(r, "command")}, {"output", output}, {"exitCode", exitCodeOf(r)}});
  return p;
}

ShapedParts shapeProcessState(const Json& r, const Json& args) {
  // The id comes from the result, else from the arguments; e.g. id "p1", status "exited" and
  // uptime "3s" give the head "[p1] exited (uptime: 3s)".
  auto id = shownValue(get(r, "id").is_null() ? get(args, "id") : get(r, "id"));
  std::string head;
  if (!id.empty()) head = "[" + id + "]";
  if (has(r, "status")) head += (head.empty() ? "" : " ") + shownValue(r["status"]);
  if (has(r, "uptime"))
    head += (head.empty() ? "" : " ") + std::string("(uptime: ") + shownValue(r["uptime"]) + ")";
  std::string output = head;
  for (const char* k : {"output", "stderr"})
    if (has(r, k) && !shownValue(r[k]).empty()) output += (output.empty() ? "" : "\n") + shownValue(r[k]);
  // Without a command in the result, the terminal shows "check <id>".
  auto command = has(r, "command") ? shownValue(r["command"]) : "check " + id;
  ShapedParts p;
  p.visualization = visualization(
      "terminal", false, {{"command", command}, {"output", output}, {"exitCode", exitCodeOf(r)}});
  return p;
}

ShapedParts shapeListDirectory(const Json& r, const Json& args) {
  Json items = Json::array();
  bool recursive = false;
  // Non-object entries are skipped; an entry with relativePath marks a recursive listing and uses
  // that path as its name.
  for (auto& e : r["entries"]) {
    if (!e.is_object()) continue;
    bool rec = has(e, "relativePath");
    recursive = recursive || rec;
    Json item = Json::object();
    item["name"] = rec ? e["relativePath"] : get(e, "name");
    item["type"] = base::getBool(e, "isDirectory").value_or(false) ? "directory" : "file";
    if (has(e, "size")) item["size"] = e["size"];
    // Entries without a depth are placed at depth 0.
    item["depth"] = has(e, "depth") ? e["depth"] : Json(0);
    items.push_back(item);
  }
  // A recursive request counts as recursive even when no entry had a relativePath, which
  // suppresses the hint below.
  if (base::getBool(args, "recursive").value_or(false)) recursive = true;
  ShapedParts p;
  p.visualization = visualization(
      "file-tree", false,
      {{"path", get(r, "path")},
       {"items", items},
       {"totalFiles", get(r, "totalFiles")},
       {"totalDirs", has(r, "totalDirs") ? r["totalDirs"] : get(r, "totalDirectories")}});
  Json next = jsonStrings({"Use read_file to view specific file contents",
                    "Use search_files to find specific content"});
  if (!recursive) next.push_back("Add recursive: true to see nested contents");
  p.guidance = guidance(next);
  return p;
}

// Only non-null parts overwrite the record; metrics are merged separately by enhanceToolResult.
void merge(Json& shaped, const ShapedParts& p) {
  if (!p.visualization.is_null()) shaped["visualization"] = p.visualization;
  if (!p.guidance.is_null()) shaped["guidance"] = p.guidance;
  if (!p.selfCorrection.is_null()) shaped["selfCorrection"] = p.selfCorrection;
}

// ----- self-correction -----------------------------------------------------------------------

Json correction(std::string cause, std::string suggestion, std::optional<std::string> example,
                std::initializer_list<std::string> related) {
  Json c = {{"likelyCause", std::move(cause)}, {"suggestion", std::move(suggestion)}};
  // The example is set only when one is given, while relatedTools is always an array, possibly
  // empty.
  if (example) c["example"] = *example;
  c["relatedTools"] = jsonStrings(related);
  return c;
}

// A path without a separator gives "."; a separator at position 0 keeps the root, so "/a" gives
// "/" and "src/a.txt" gives "src".
std::string parentDirOf(const std::string& path) {
  auto cut = path.find_last_of("/\\");
  if (cut == std::string::npos || path.empty()) return ".";
  return cut == 0 ? path.substr(0, 1) : path.substr(0, cut);
}

std::string missingParameter(const std::string& lower) {
  // Any message mentioning "content" or "path" returns that name before the patterns are tried.
  if (base::contains(lower, "content")) return "content";
  if (base::contains(lower, "path")) return "path";
  static const std::vector<Regex> patterns = {
      Regex(R"(parameter[:\s]+['"]?(\w+)['"]?)"),
      Regex(R"(['"]?(\w+)['"]?\s+(?:is\s+)?(?:required|missing))"),
      Regex(R"(missing\s+(?:required\s+)?(?:parameter)?[:\s]*['"]?(\w+)['"]?)")};
  for (auto& re : patterns) {
    // The first pattern whose captured word is not a filler word wins, e.g. "parameter 'url' is
    // required" gives "url".
    if (auto m = re.exec(lower)) {
      auto w = m->group(1);
      if (!w.empty() && w != "required" && w != "parameter" && w != "missing" && w != "the" &&
          w != "a")
        return w;
    }
  }
  for (const char* w :
       {"content", "path", "command", "find", "replace", "url", "query", "text", "file"})
    if (base::contains(lower, w)) return w;
  // With no clue at all, the missing parameter is assumed to be "content".
  return "content";
}

Json placeholderFor(const std::string& p) {
  if (p == "content") return "// Your content here";
  if (p == "path") return "path/to/file";
  if (p == "command") return "your-command";
  if (p == "find") return "text to find";
  if (p == "replace") return "replacement text";
  // Any other parameter name gets an angle-bracket example, e.g. "<url>".
  return "<" + p + ">";
}

// Each drive path containing a blank, wrapped in double quotes.
std::string quoteDrivePaths(const std::string& command) {
  // Matches a drive letter, colon and backslash, then characters other than quotes, pipes,
  // redirects, ampersands, semicolons and blanks, or a blank not followed by "/" or "-", so a
  // blank before a flag ends the path.
  static const Regex drivePath(R"([A-Za-z]:\\(?:[^"|<>&;\s]|\s(?![/-]))*)", "g");
  return drivePath.replace(command, [](const base::RegexMatch& m) {
    // Trailing blanks are trimmed from the match and kept outside the quotes; e.g. dir C:\My
    // Folder /s becomes dir "C:\My Folder" /s, and a path without a blank is left as it was.
    auto p = base::jsTrimEnd(m.str());
    auto rest = m.str().substr(p.size());
    return base::contains(p, " ") ? "\"" + p + "\"" + rest : m.str();
  });
}

}  // namespace

std::string languageFromPath(const std::string& path) {
  static const std::map<std::string, std::string> byExt = {{"ts", "typescript"},
                                                           {"tsx", "tsx"},
                                                           {"js", "javascript"},
                                                           {"jsx", "jsx"},
                                                           {"html", "html"},
                                                           {"htm", "html"},
                                                           {"css", "css"},
                                                           {"scss", "scss"},
                                                           {"less", "less"},
                                                           {"vue", "vue"},
                                                           {"svelte", "svelte"},
                                                           {"astro", "astro"},
                                                           {"json", "json"},
                                                           {"jsonc", "json"},
                                                           {"json5", "json"},
                                                           {"yaml", "yaml"},
                                                           {"yml", "yaml"},
                                                           {"toml", "toml"},
                                                           {"ini", "ini"},
                                                           {"xml", "xml"},
                                                           {"svg", "xml"},
                                                           {"md", "markdown"},
                                                           {"mdx", "markdown"},
                                                           {"rst", "restructuredtext"},
                                                           {"rs", "rust"},
                                                           {"go", "go"},
                                                           {"c", "c"},
                                                           {"h", "c"},
                                                           {"cpp", "cpp"},
                                                           {"cc", "cpp"},
                                                           {"cxx", "cpp"},
                                                           {"hpp", "cpp"},
                                                           {"cs", "csharp"},
                                                           {"java", "java"},
                                                           {"kt", "kotlin"},
                                                           {"kts", "kotlin"},
                                                           {"swift", "swift"},
                                                           {"dart", "dart"},
                                                           {"zig", "zig"},
                                                           {"py", "python"},
                                                           {"rb", "ruby"},
                                                           {"php", "php"},
                                                           {"lua", "lua"},
                                                           {"r", "r"},
                                                           {"pl", "perl"},
                                                           {"pm", "perl"},
                                                           {"sh", "bash"},
                                                           {"bash", "bash"},
                                                           {"zsh", "bash"},
                                                           {"fish", "fish"},
                                                           {"ps1", "powershell"},
                                                           {"psm1", "powershell"},
                                                           {"psd1", "powershell"},
                                                           {"bat", "batch"},
                                                           {"cmd", "batch"},
                                                           {"sql", "sql"},
                                                           {"graphql", "graphql"},
                                                           {"gql", "graphql"},
                                                           {"prisma", "prisma"},
                                                           {"dockerfile", "dockerfile"},
                                                           {"tf", "hcl"},
                                                           {"hcl", "hcl"},
                                                           {"proto", "protobuf"},
                                                           {"wasm", "wasm"}};
  auto slash = path.find_last_of("/\\");
  // Only the last path component is inspected; a file name without a dot is looked up whole, so
  // "Dockerfile" lowercases to "dockerfile" and maps to that language.
  auto file = slash == std::string::npos ? path : path.substr(slash + 1);
  auto dot = file.rfind('.');
  // The extension is lowercased, so "App.TSX" maps to "tsx"; anything not in the table is "text".
  auto ext = base::asciiLower(dot == std::string::npos ? file : file.substr(dot + 1));
  auto it = byExt.find(ext);
  return it == byExt.end() ? "text" : it->second;
}

ShapedParts formatReadFileResult(const Json& r) {
  ShapedParts p;
  auto path = textField(r, "path");
  // File contents are shown as numbered code, not streamable; guidance appears only for overview
  // reads.
  p.visualization =
      visualization("code", false,
                    {{"path", path},
                     {"content", textField(r, "content")},
                     {"language", languageFromPath(path)},
                     {"lineNumbers", true},
                     {"range", get(r, "range")},
                     {"totalLines", get(r, "totalLines")},
                     {"isPartialRead", base::getBool(r, "isPartialRead").value_or(false)},
                     {"isOverview", base::getBool(r, "isOverview").value_or(false)}});
  if (base::getBool(r, "isOverview").value_or(false))
    p.guidance = guidance(jsonStrings({"Use startLine/endLine to read specific sections"}));
  return p;
}

ShapedParts formatWriteFileResult(const Json& r, const Json& args) {
  ShapedParts p;
  // The preview is built from the content the model sent, while the path prefers the one in the
  // result.
  auto content = textField(args, "content");
  auto path = textField(r, "path", textField(args, "path"));
  std::string preview = content;
  bool cut = false;
  if (base::utf16Length(preview) > kPreviewChars) {
    preview = base::utf16Prefix(preview, kPreviewChars);
    cut = true;
  }
  std::size_t lines = 0, pos = 0;
  // Counts lines up to the 10000 cap; after the loop, pos sits just past the newline that ends the
  // last counted line, or beyond the end when the last line had no newline.
  while (pos <= preview.size() && lines < kPreviewLines) {
    auto nl = preview.find('\n', pos);
    ++lines;
    if (nl == std::string::npos) {
      pos = preview.size() + 1;
      break;
    }
    pos = nl + 1;
  }
  // Text left after the cap is cut along with the newline before it: with 10001 lines, the first
  // 10000 remain with no trailing newline, while exactly 10000 lines ending in a newline are kept
  // whole.
  if (pos < preview.size()) {  // more lines than shown
    preview = preview.substr(0, pos - 1);
    cut = true;
  }
  p.visualization = visualization("code", true,
                                  {{"path", path},
                                   {"content", preview},
                                   {"language", languageFromPath(path)},
                                   {"lineNumbers", true}});
  // The truncation warning counts the lines of the cut preview.
  if (cut)
    p.guidance =
        guidance(Json::array(), jsonStrings({"Preview truncated for performance (" +
                                      std::to_string(lineCountOf(preview)) + " lines shown)."}));
  // The result's own lines and size win; otherwise both are computed from the full content, not
  // from the preview.
  p.metrics = {{"linesChanged", has(r, "lines") ? r["lines"] : Json(lineCountOf(content))},
               {"bytesProcessed", has(r, "size") ? r["size"] : Json(base::utf16Length(content))}};
  return p;
}

ShapedParts formatEditFileResult(const Json& r) {
  auto path = textField(r, "path");
  // Builds the edit summary as terminal lines, starting with the path and the edit mode ("unknown"
  // when absent).
  std::vector<std::string> lines = {"✏️ Edited " + path,
                                    "Mode: " + textField(r, "editMode", "unknown")};
  auto ca = get(r, "changeAnalysis");
  if (ca.is_object()) {
    lines.push_back("Changes: +" + shownValue(get(ca, "linesAdded")) + " −" +
                    shownValue(get(ca, "linesRemoved")) + " (" + shownValue(get(ca, "linesChanged")) +
                    " lines affected)");
    if (base::getBool(ca, "isDestructive").value_or(false))
      lines.push_back("⚠️ Destructive change detected");
  }
  auto mi = get(r, "matchInfo");
  // A match line appears only for non-exact matches, using the same fraction-or-percent rule as
  // confidence.
  if (mi.is_object() && has(mi, "matchType") && textField(mi, "matchType") != "exact") {
    auto sim = get(mi, "similarity");
    double v = sim.is_number() ? sim.get<double>() : 0;
    lines.push_back("Match: " + textField(mi, "matchType") + " (" +
                    base::formatNumber(base::mathRound(v <= 1 ? v * 100 : v)) + "% similarity)");
  }
  auto me = get(r, "multiEditResults");
  if (me.is_object()) {
    lines.push_back("Applied: " + shownValue(get(me, "applied")) + "/" + shownValue(get(me, "total")) +
                    " edits");
    auto errs = get(me, "errors");
    if (errs.is_array() && !errs.empty()) {
      std::string e;
      for (std::size_t i = 0; i < errs.size(); ++i) e += (i ? "; " : "") + shownValue(errs[i]);
      lines.push_back("Errors: " + e);
    }
  }
  if (has(r, "explanation")) lines.push_back("Explanation: " + shownValue(r["explanation"]));
  std::string output;
  for (std::size_t i = 0; i < lines.size(); ++i) output += (i ? "\n" : "") + lines[i];
  ShapedParts p;
  p.visualization = visualization(
      "terminal", true,
      {{"command", "edit_file \"" + path + "\""}, {"output", output}, {"exitCode", 0}});
  // Metrics are reported only when the result carries a changeAnalysis object.
  if (ca.is_object()) p.metrics = {{"linesChanged", get(ca, "linesChanged")}};
  return p;
}

ShapedParts formatCommandResult(const std::string& command, const std::string& stdoutText,
                                const std::string& stderrText, double exitCode,
                                const std::string& cwd) {
  std::string output = stdoutText;
  // Stderr follows stdout after a blank line under its own header, so both appear in one terminal
  // view.
  if (!stderrText.empty()) output += "\n\nSTDERR:\n" + stderrText;
  bool isError = exitCode != 0;
  ShapedParts p;
  p.visualization = visualization("terminal", true,
                                  {{"command", command},
                                   {"output", output},
                                   {"exitCode", exitCode},
                                   {"cwd", cwd},
                                   {"isError", isError}});
  // A non-zero exit adds a warning; an error text containing "not recognized" also suggests
  // alternatives.
  if (isError) {
    Json alternatives = Json::array();
    if (base::contains(stderrText, "not recognized"))
      alternatives =
          jsonStrings({"Check if the command is available", "Try run_command for PowerShell cmdlets"});
    p.guidance =
        guidance(Json::array(), jsonStrings({"Command exited with non-zero status"}), alternatives);
  }
  // bytesProcessed counts UTF-16 units of the combined output, stderr header included.
  p.metrics = {{"bytesProcessed", base::utf16Length(output)}};
  return p;
}

ShapedParts formatErrorWithCorrection(const std::string& tool, const Json& args,
                                      const std::string& error) {
  // All matching runs on the lowercased error, so the rule phrases below must be lowercase.
  auto e = base::jsToLowerCase(error);
  auto command = textField(args, "command");
  auto path = textField(args, "path");
  Json sc = nullptr;
  // Rules 1 to 5: each match replaces what was chosen so far.
  if ((base::contains(e, "not found") || base::contains(e, "does not exist")) &&
      (tool == "read_file" || tool == "edit_file"))
    sc = correction(
        "The file path does not exist",
        "Use list_directory to verify the path, or create_file to create it",
        "list_directory({ path: \"" + (path.empty() ? "." : parentDirOf(path)) + "\" })",
        {"list_directory", "create_file", "search_files"});
  // Only run_cmd and run_command get a correction here; other tools keep whatever earlier rules
  // chose.
  if (base::contains(e, "not recognized") || base::contains(e, "cmdlet")) {
    if (tool == "run_cmd") {
      sc = correction("PowerShell cmdlet used in CMD shell",
                      "Use run_command instead of run_cmd for PowerShell cmdlets",
                      "run_command({ command: \"" + command + "\" })", {"run_command"});
    } else if (tool == "run_command") {
      auto t = base::jsTrim(command);
      // The first word of the trimmed command is the program name offered to Get-Command.
      auto w = t.substr(0, t.find_first_of(" \t\n"));
      sc = correction(
          "Command or program not found in PATH",
          "Check if the program is installed. Use Get-Command to verify.",
          "run_command({ command: \"Get-Command " + (w.empty() ? "unknown" : w) + "\" })", {});
    }
  }
  if (tool == "edit_file" &&
      (base::contains(e, "text not found") || base::contains(e, "not found in file") ||
       base::contains(e, "none of the") || base::contains(e, "multi-edit failed") ||
       (base::contains(e, "find") && base::contains(e, "not found"))))
    sc = correction(
        "The search text does not match actual file content (whitespace, indentation, "
        "or content mismatch)",
        "Use read_file FIRST to see exact current content, then copy the find text "
        "character-for-character. For line-based edits, check the actual line count.",
        "read_file({ path: \"" + (path.empty() ? "unknown" : path) + "\" })",
        {"read_file", "search_in_file"});
  if (base::contains(e, "required") || base::contains(e, "missing")) {
    auto p = missingParameter(e);
    // The example reuses the call's own arguments with an example value added for the missing one,
    // printed with an indent of 2; non-object arguments start from an empty object.
    Json filled = args.is_object() ? args : Json::object();
    filled[p] = placeholderFor(p);
    sc = correction("Required parameter \"" + p + "\" was not provided",
                    "Add the \"" + p + "\" parameter to your tool call",
                    tool + "(" + base::jsonStringify(filled, 2) + ")", {});
  }
  // Being last of the first five rules, a permission error overrides any earlier match, e.g. a
  // "not found" rule for read_file.
  if (base::contains(e, "permission") || base::contains(e, "access denied"))
    sc = correction("Insufficient permissions to access this resource",
                    "The file or directory may be locked or require admin access", std::nullopt,
                    {"run_command"});
  // Rules 6 to 10 only when none of the above applied.
  if (sc.is_null() &&
      (base::contains(e, "timeout") || base::contains(e, "timed out") ||
       base::contains(e, "exceeded time")) &&
      (tool == "exec" || tool == "run_command" || tool == "run_cmd" || tool == "run_wsl"))
    sc = correction(
        "Command exceeded the timeout limit",
        "Re-run with background: true for long-running commands (builds, installs, "
        "servers). Use the process tool to check output later.",
        "exec({ command: \"" + base::utf16Prefix(command, 80) + "\", background: true })",
        {"process"});
  if (sc.is_null() && base::contains(e, "destructive"))
    // The user confirms destructive commands; the model only asks.
    sc = correction("Command flagged as potentially destructive (delete, format, remove)",
                    "Ask the user for confirmation with ask_human before running destructive "
                    "commands; the command runs once the user has confirmed it.",
                    std::nullopt, {"ask_human"});
  if (sc.is_null() && base::contains(e, "wsl") &&
      (base::contains(e, "not installed") || base::contains(e, "not found")))
    sc =
        correction("WSL is not installed or the requested distro is missing",
                   "Use PowerShell or CMD instead. WSL requires manual installation: wsl --install",
                   std::nullopt, {"exec", "run_command"});
  if (sc.is_null() &&
      (base::contains(e, "cannot find path") || base::contains(e, "syntax is incorrect"))) {
    // The command is checked when given, otherwise the path; a correction is made only when it has
    // a blank and no quotes at all.
    auto subject = command.empty() ? path : command;
    if (base::contains(subject, " ") && !base::contains(subject, "\"") &&
        !base::contains(subject, "'"))
      sc = correction("Path contains spaces but is not quoted",
                      "Wrap paths with spaces in double quotes: \"C:\\Users\\Name\\My Folder\"",
                      quoteDrivePaths(subject), {});
  }
  if (sc.is_null()) {
    // The first pitfall whose mistake or consequence text appears in the error wins.
    for (auto& p : getToolPitfalls(tool)) {
      if (base::contains(e, base::jsToLowerCase(p.mistake)) ||
          base::contains(e, base::jsToLowerCase(p.consequence))) {
        sc = correction(p.mistake, p.solution, std::nullopt, {});
        break;
      }
    }
  }
  if (sc.is_null()) {
    // The fallback cause is the error itself, cut to 200 UTF-16 units plus "..." when longer.
    auto cause = base::utf16Length(error) > 200 ? base::utf16Prefix(error, 200) + "..." : error;
    auto related = getRelatedTools(tool);
    std::string suggestion;
    Json names = Json::array();
    for (auto& r : related) names.push_back(r.name);
    // edit_file gets a fixed suggestion, while its relatedTools still come from getRelatedTools.
    if (tool == "edit_file") {
      suggestion =
          "Try an alternative approach using: read_file (to see current content), then edit_file "
          "with find/replace mode";
    } else if (!related.empty()) {
      suggestion = "Try an alternative approach using: ";
      for (std::size_t i = 0; i < related.size(); ++i)
        suggestion += (i ? ", " : "") + related[i].name;
    } else {
      suggestion = "Review the error message and adjust parameters";
    }
    sc = Json{{"likelyCause", cause}, {"suggestion", suggestion}, {"relatedTools", names}};
  }
  ShapedParts p;
  // Every failure ends with a simple visualization of the raw error and the chosen suggestion, and
  // a selfCorrection is always set.
  p.visualization =
      visualization("simple", false, {{"message", error}, {"details", sc["suggestion"]}});
  p.selfCorrection = sc;
  return p;
}

Json enhanceToolResult(const engine::ToolResult& result, const Json& args) {
  Json shaped = engine::toJson(result);
  const auto& tool = result.name;
  // Duration defaults to 0; metrics from the chosen parts are merged over it, so a part may
  // overwrite duration.
  Json metrics = {{"duration", result.duration.value_or(0)}};
  // Merges the parts into the record and attaches the combined metrics; every return below goes
  // through it.
  auto finish = [&](const ShapedParts& p) {
    merge(shaped, p);
    if (p.metrics.is_object())
      for (auto& [k, v] : p.metrics.items()) metrics[k] = v;
    shaped["metrics"] = metrics;
    return shaped;
  };
  // A failed call is shaped only by its error; the result payload is ignored.
  if (result.error) return finish(formatErrorWithCorrection(tool, args, *result.error));

  const Json& r = result.result;
  ShapedParts p;
  // Generic view: a text result is shown as it is, anything else as JSON indented by 2.
  p.visualization = visualization(
      getVisualizationType(tool), isStreamable(tool),
      {{"message", r.is_string() ? r.get<std::string>() : base::jsonStringify(r, 2)}});
  ShapedParts specific;
  bool obj = r.is_object();
  if (tool == "read_file" && obj) {
    specific = formatReadFileResult(r);
  } else if (tool == "write_file" || tool == "create_file") {
    // Write tools are shaped even when the result is not an object, since the preview comes from
    // the arguments.
    specific = formatWriteFileResult(obj ? r : Json::object(), args);
  } else if (tool == "edit_file" && obj) {
    specific = formatEditFileResult(r);
  } else if ((tool == "exec" || tool == "run_command" || tool == "run_cmd" ||
              tool == "run_background") &&
             obj) {
    // A result carrying "id" is taken as the start of a background process.
    if (has(r, "id")) {
      specific = shapeBackgroundStart(r);
    } else {
      // The exit code comes from "code", then "exitCode", else 0.
      auto code = get(r, "code").is_number()       ? r["code"].get<double>()
                  : get(r, "exitCode").is_number() ? r["exitCode"].get<double>()
                                                   : 0.0;
      specific = formatCommandResult(textField(r, "command", textField(args, "command")), textField(r, "stdout"),
                                     textField(r, "stderr"), code, textField(r, "cwd", textField(args, "cwd")));
    }
  } else if ((tool == "process" || tool == "check_background") && obj && !r.contains("count")) {
    specific = shapeProcessState(r, args);
  } else if (tool == "list_directory" && obj && r.contains("entries") && r["entries"].is_array()) {
    specific = shapeListDirectory(r, args);
  } else if (tool == "computer_control") {
    // Always shaped as a success, so every computer_control action may get its next steps.
    specific = shapeComputerControl(obj ? r : Json::object(), args, true);
  } else if (tool == "generate_image") {
    specific.visualization = visualization(
        "image", false,
        {{"images", obj ? get(r, "images") : Json(nullptr)}, {"caption", get(args, "prompt")}});
  } else if (tool == "take_screenshot") {
    specific.visualization = visualization(
        "image", false,
        {{"image", obj ? (has(r, "image") ? r["image"] : get(r, "screenshot")) : Json(nullptr)},
         {"analysis", obj ? get(r, "analysis") : Json(nullptr)}});
    specific.guidance = guidance(jsonStrings({"Use mouse_click to interact with found elements",
                                       "Use keyboard_type to enter text after clicking"}));
  } else if (tool == "mouse_click") {
    specific = overlay("click", {{"x", get(args, "x")}, {"y", get(args, "y")}}, Json::array());
  } else if (tool == "keyboard_type") {
    specific = overlay("type", {{"text", get(args, "text")}}, Json::array());
  } else if (tool == "keyboard_press") {
    specific = overlay("press", {{"key", get(args, "key")}}, Json::array());
  }
  // The generic visualization stays when the specific shaper made none, while guidance and metrics
  // come only from the specific shaper.
  if (!specific.visualization.is_null()) p.visualization = specific.visualization;
  p.guidance = specific.guidance;
  p.metrics = specific.metrics;
  return finish(p);
}

std::vector<std::string> getSuggestedNextSteps(const Json& shaped) {
  // A self-correction's suggestion, when present, is the only step returned; otherwise the string
  // entries of nextSteps are.
  if (has(shaped, "selfCorrection") && has(shaped["selfCorrection"], "suggestion"))
    return {textField(shaped["selfCorrection"], "suggestion")};
  std::vector<std::string> out;
  if (has(shaped, "guidance") && shaped["guidance"].contains("nextSteps"))
    for (auto& s : shaped["guidance"]["nextSteps"])
      if (s.is_string()) out.push_back(s.get<std::string>());
  return out;
}

bool shouldSelfCorrect(const Json& shaped) {
  // Both keys must be present and non-null, so a failure shaped without an "error" key never
  // self-corrects.
  return has(shaped, "error") && has(shaped, "selfCorrection");
}

}  // namespace veltra::tools
