/*
 * Classifies a free-text request with tables of case-insensitive regular expressions. Category
 * rules yield categories and tool rules yield recommended tools with confidences. analyze combines
 * these with a word count and a sequencing-word check to produce complexity, strategy, resource
 * flags, a suggested model and an average confidence. Each analysis is cached under its trimmed,
 * lowercased text in a map, with a FIFO of keys capped at maxCacheSize. analyzeWithContext turns
 * an analysis into bracketed hint lines plus a fastTrack flag.
 */
#include "engine/task_planner.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <numeric>
#include <set>

#include "base/regex.h"
#include "base/text.h"
#include "engine/tokenizer.h"

namespace veltra::engine {
namespace {

// A category matches when any one of its patterns matches.
struct CategoryRule {
  const char* name;
  std::vector<base::Regex> patterns;
};

// Table order is the report order of detectTaskCategories, and analyze takes the first entry as
// the main category. For example, "what is the capital of France?" hits web_interaction's "what
// is" before any question fallback runs.
const std::vector<CategoryRule>& categoryRules() {
  static const std::vector<CategoryRule> rules = [] {
    // Every pattern is compiled with the "i" flag, so matching ignores case.
    auto r = [](std::initializer_list<const char*> ps) {
      std::vector<base::Regex> v;
      for (const char* p : ps) v.emplace_back(p, "i");
      return v;
    };
    return std::vector<CategoryRule>{
        {"file_operation",
         r({R"(\b(read|show|display|open|view|cat|get contents?|what('s| is) in)\b.*\b(file|document|\.[\w]+)\b)",
            R"(\b(write|create|make|save|generate|add)\b.*\b(file|document|\.[\w]+)\b)",
            R"(\b(edit|modify|change|update|fix|replace|add to|append)\b.*\b(file|code|line|function)\b)",
            R"(\b(list|show|what|ls|dir)\b.*\b(files?|folders?|directories?|contents?)\b)"})},
        {"web_interaction",
         r({R"(\b(search|google|look up|find online|what is|who is|when did)\b)",
            R"(\b(fetch|get|read|scrape)\b.*\b(webpage|website|url|page|site)\b)"})},
        {"system_operation",
         r({R"(\b(system|computer|pc|machine|cpu|memory|ram|disk|storage|specs?)\b.*\b(info|information|details|status)\b)",
            R"(\b(run|execute|launch|start|open)\b.*\b(command|script|program|app|application)\b)",
            R"(\b(wsl|linux|ubuntu|debian|bash|apt|apt-get|yum|dnf|pacman)\b)",
            R"(\b(set ?up|install|host|deploy|configure|run)\b.*\b(server|service|daemon|backend|instance)\b)",
            R"(\b(compile|build|make|cmake|gradle|maven|cargo|dotnet)\b.*\b(source|from source|release|binary)\b)"})},
        {"ui_automation", r({R"(\b(screenshot|screen|capture|see|look at|visual|ui|interface)\b)",
                             R"(\b(click|type|press|scroll|move mouse|keyboard)\b)"})},
        {"code_generation",
         r({R"(\b(write|create|generate|implement|code|function|class|component|script)\b)"})},
        {"analysis",
         r({R"(\b(analyze|review|explain|debug|fix|improve|refactor)\b.*\b(code|function|file|bug|error)\b)"})},
    };
  }();
  return rules;
}

// One rule can recommend several tools, each with its own confidence; reason is copied into every
// recommendation it creates.
struct ToolRule {
  base::Regex pattern;
  std::vector<std::pair<const char*, double>> tools;
  const char* reason;
};

// Order matters: the first matching rule to name a tool fixes that tool's confidence and reason,
// and later rules naming the same tool are ignored.
const std::vector<ToolRule>& toolRules() {
  static const std::vector<ToolRule> rules = [] {
    std::vector<ToolRule> v;
    auto add = [&v](const char* p, std::vector<std::pair<const char*, double>> t,
                    const char* reason) {
      v.push_back({base::Regex(p, "i"), std::move(t), reason});
    };
    add(R"(\b(transform|refactor|improve|enhance|overhaul|revamp|redesign|rewrite|redo|make.*(better|compelling|presentable|modern|beautiful)|completely.*change)\b.*\b(file|site|page|code|project)\b)",
        {{"read_file", 0.95}, {"transform_file", 0.95}}, "Whole-file transformation");
    add(R"(\b(multiple|several|many|various|batch|all)\b.*\b(edit|change|update|fix|replace)\b)",
        {{"read_file", 0.9}, {"transform_file", 0.95}}, "Several edits at once");
    add(R"(\b(read|show|view|display|open|cat|contents? of)\b.*\.(txt|md|json|js|ts|py|html|css|xml|yaml|yml|toml|ini|cfg|conf|log)\b)",
        {{"read_file", 0.95}}, "Reading a file");
    add(R"(\b(create|make|write|generate)\b.*\b(new\s+)?(file|document)\b)", {{"create_file", 0.9}},
        "Creating a file");
    add(R"(\b(edit|modify|change|update|fix)\b.*\b(file|code)\b)",
        {{"read_file", 0.85}, {"transform_file", 0.85}, {"edit_file", 0.75}}, "Editing a file");
    add(R"(\b(list|show|what('s| is) in|ls|dir)\b.*\b(folder|directory|path)\b)",
        {{"list_directory", 0.9}}, "Listing a folder");
    add(R"(\b(search|google|look up|find)\b.*\b(online|web|internet)\b)", {{"web_search", 0.9}},
        "Searching the web");
    add(R"(\b(current|latest|recent|today|now)\b.*\b(news|price|weather|stock|release)\b)",
        {{"web_search", 0.85}}, "Current information");
    add(R"(\b(screenshot|screen|capture|see|look at)\b.*\b(desktop|window|app|screen)\b)",
        {{"take_screenshot", 0.9}}, "Looking at the screen");
    add(R"(\b(system|computer|pc)\b.*\b(info|specs?|details)\b)", {{"exec", 0.9}},
        "System information");
    add(R"(\b(install|setup)\b.*\b(package|software|program|app)\b)", {{"package_manager", 0.8}},
        "Installing software");
    add(R"(\b(create|scaffold|init|bootstrap|start)\b.*\b(project|app|application|site|repo|boilerplate)\b)",
        {{"exec", 0.9}, {"list_directory", 0.65}}, "Creating a project");
    add(R"(\b(set ?up|install|host|deploy|configure|run)\b.*\b(server|service|daemon|backend|instance)\b)",
        {{"exec", 0.85}, {"process", 0.7}, {"web_search", 0.7}}, "Running a server");
    // The second alternative matches "build ... from source" even without a project word in
    // between.
    add(R"(\b(compile|build|make|cmake|gradle|maven|cargo|dotnet)\b.*\b(source|project|from source|release|binary)\b|\b(build|compile)\b.*\b(from source)\b)",
        {{"exec", 0.9}, {"process", 0.7}}, "Building from source");
    add(R"(\b(wsl|linux|ubuntu|debian|bash|apt|apt-get|yum|dnf|pacman)\b)", {{"exec", 0.95}},
        "Linux commands");
    add(R"(\b(commit|push|pull|merge|rebase|cherry.?pick)\b.*\b(git|repo|branch|changes?|code)\b|\bgit\b.*\b(commit|push|pull|merge|rebase)\b)",
        {{"git", 0.95}}, "Git changes");
    add(R"(\b(git)\b.*\b(status|log|diff|branch|stash|checkout|clone|init|remote)\b|\b(status|log|diff|branch)\b.*\b(git|repo)\b)",
        {{"git", 0.95}}, "Git state");
    add(R"(\b(github|release|download)\b.*\b(latest|version|release)\b)",
        {{"github_release", 0.85}}, "Release downloads");
    add(R"(\b(click|press|type|enter)\b.*\b(button|link|input|field)\b)",
        {{"take_screenshot", 0.7}, {"mouse_click", 0.8}}, "Clicking on the screen");
    add(R"(\b(run|execute)\b.*\b(powershell|command|script)\b)", {{"exec", 0.9}},
        "Running a command");
    add(R"(\b(run|execute)\b.*\b(cmd|command prompt)\b)", {{"exec", 0.9}}, "Running a command");
    // A bare "copy" anywhere in the text is enough to suggest write_clipboard.
    add(R"(\b(copy|clipboard)\b)", {{"write_clipboard", 0.7}}, "Clipboard");
    add(R"(\b(paste|clipboard)\b.*\b(get|read|show)\b)", {{"read_clipboard", 0.8}},
        "Reading the clipboard");
    add(R"(\b(open|launch|start)\b.*\b(browser|chrome|firefox|edge)\b.*\b(url|website|page)\b)",
        {{"open_url", 0.9}}, "Opening a page");
    add(R"(\b(generate|create|make)\b.*\b(image|picture|illustration|art)\b)",
        {{"generate_image", 0.9}}, "Generating an image");
    return v;
  }();
  return rules;
}

// Exact, case-sensitive name comparison.
bool inList(const std::string& name, std::initializer_list<const char*> list) {
  for (const char* n : list)
    if (name == n) return true;
  return false;
}

// Collects URLs, file paths, directory paths and package names without duplicates. Files come
// first in the output, then URLs, then directories, then packages.
std::vector<std::string> extractEntities(const std::string& text) {
  std::vector<std::string> out;
  auto addUnique = [&out](const std::string& s) {
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  };
  // The "g" flag is used with matchAll. A URL stops at whitespace, quotes or angle brackets.
  static const base::Regex url(R"(https?://[^\s"'<>]+)", "g");
  // An optional drive, "./", "../" or "/" prefix, then any directory segments, then a name with a
  // 1–8 character extension.
  static const base::Regex file(
      R"((?:[A-Za-z]:[\\/]|\.{1,2}[\\/]|/)?(?:[\w.-]+[\\/])*[\w-]+\.[A-Za-z0-9]{1,8}\b)", "g");
  static const base::Regex dir(R"((?:[A-Za-z]:[\\/]|\.{1,2}[\\/]|/)(?:[\w.-]+[\\/])+)", "g");
  static const base::Regex pkg(R"(\b(?:npm|pip|winget)\s+(?:install|i)\s+([\w@/.-]+))", "gi");
  std::vector<std::string> urls;
  for (auto& m : url.matchAll(text)) {
    // Punctuation of the sentence around an address is not part of it.
    std::string u = m.str();
    while (!u.empty() && std::string_view(".,;:!?)]").find(u.back()) != std::string_view::npos)
      u.pop_back();
    urls.push_back(u);
  }
  // Paths outside URLs.
  std::string rest = text;
  // URLs are blanked out first so the file pattern cannot pick host names such as "example.com"
  // out of them. Only the trimmed form is replaced, so stripped punctuation stays in rest.
  for (auto& u : urls) rest = base::replaceAll(rest, u, " ");
  for (auto& m : file.matchAll(rest)) addUnique(m.str());
  for (auto& u : urls) addUnique(u);
  // A directory is skipped when an entity already collected starts with it. For example "./src/"
  // is covered by "./src/app.ts", while a bare "/var/log/" is kept.
  for (auto& m : dir.matchAll(rest)) {
    bool covered = false;
    for (auto& e : out)
      if (base::startsWith(e, m.str())) covered = true;
    if (!covered) addUnique(m.str());
  }
  // Package names are read from the original text; group 1 is the name after "install" or "i".
  for (auto& m : pkg.matchAll(text)) addUnique(m.group(1));
  return out;
}

// Each kind of constraint appears at most once and always in the order time, format, verbosity,
// skip. Format and verbosity take the first match, lowercased, such as "format:json" for "JSON".
std::vector<std::string> extractConstraints(const std::string& text) {
  std::vector<std::string> c;
  static const base::Regex time(R"(\b(quickly|fast|asap|urgent|immediately)\b)", "i");
  static const base::Regex format(R"(\b(json|xml|yaml|csv|markdown|md)\b)", "i");
  static const base::Regex verbosity(R"(\b(brief|short|concise|detailed|comprehensive|full)\b)",
                                     "i");
  static const base::Regex skip(R"((don't|do not|without)\s+(ask|confirm|prompt))", "i");
  if (time.test(text)) c.push_back("time_sensitive");
  if (auto m = format.exec(text)) c.push_back("format:" + base::asciiLower(m->group(1)));
  if (auto m = verbosity.exec(text)) c.push_back("verbosity:" + base::asciiLower(m->group(1)));
  if (skip.test(text)) c.push_back("skip_confirmation");
  return c;
}

}  // namespace

// Each category is reported at most once, because the inner loop stops at its first matching
// pattern.
std::vector<std::string> detectTaskCategories(const std::string& text) {
  std::vector<std::string> found;
  for (auto& rule : categoryRules())
    for (auto& p : rule.patterns)
      if (p.test(text)) {
        found.push_back(rule.name);
        break;
      }
  static const base::Regex question(
      R"(^(what|who|where|when|why|how|is|are|can|could|would|will|do|does|did)\b)", "i");
  // The question fallback applies only when no category matched and the text begins with a
  // question word, as in "why do cats purr".
  if (found.empty() && question.test(text)) found.push_back("information_retrieval");
  return found;
}

std::vector<ToolRecommendation> recommendTools(const std::string& text) {
  std::vector<ToolRecommendation> recs;
  // Counts matching rules from 1. It becomes the order of each tool added by that rule.
  int matchNo = 0;
  for (auto& rule : toolRules()) {
    if (!rule.pattern.test(text)) continue;
    ++matchNo;
    for (auto& [name, conf] : rule.tools) {
      // A tool is kept only from the first rule that names it.
      bool have = std::any_of(recs.begin(), recs.end(),
                              [&](const ToolRecommendation& r) { return r.toolName == name; });
      if (!have) recs.push_back({name, conf, rule.reason, matchNo});
    }
  }
  // The sort is stable, so tools with equal confidence keep rule order. For example, read_file and
  // transform_file, both at 0.85 from the editing rule, stay in that order.
  std::stable_sort(recs.begin(), recs.end(),
                   [](const auto& a, const auto& b) { return a.confidence > b.confidence; });
  // Reading and looking tools get order 1 and writing or input tools get order 2. Any other tool
  // keeps the rule number it was added under, for example exec added by the third matching rule
  // keeps 3.
  for (auto& r : recs) {
    if (inList(r.toolName, {"read_file", "list_directory", "take_screenshot", "web_search"}))
      r.order = 1;
    else if (inList(r.toolName, {"write_file", "create_file", "edit_file", "transform_file",
                                 "mouse_click", "keyboard_type", "delete_file"}))
      r.order = 2;
  }
  return recs;
}

TaskAnalysis TaskPlanner::analyze(const std::string& text) {
  // The key ignores surrounding whitespace and case, so "  list THE folder /tmp " reuses the
  // analysis of "List the folder /tmp". A hit returns the stored analysis without recomputing
  // anything.
  const std::string trimmed = base::jsTrim(text);
  const std::string key = base::jsToLowerCase(trimmed);
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;

  TaskAnalysis a;
  a.originalTask = trimmed;
  auto cats = detectTaskCategories(trimmed);
  // No category gives "conversation". More than two gives "multi_domain" with every category as a
  // sub-category. One or two gives the first as the main category and the rest as sub-categories.
  if (cats.empty()) {
    a.category = "conversation";
  } else if (cats.size() > 2) {
    a.category = "multi_domain";
    a.subCategories = cats;
  } else {
    a.category = cats[0];
    a.subCategories.assign(cats.begin() + 1, cats.end());
  }
  a.recommendedTools = recommendTools(trimmed);
  const std::size_t n = a.recommendedTools.size();

  // Counts runs of non-whitespace over the UTF-16 form, using JavaScript's whitespace set.
  std::size_t words = 0;
  {
    bool inWord = false;
    for (char32_t c : base::toUtf16(trimmed)) {
      bool ws = base::isJsWhitespace(c);
      if (!ws && !inWord) ++words;
      inWord = !ws;
    }
  }
  static const base::Regex greeting(R"(\b(hi|hello|hey|thanks|thank you|ok|okay|yes|no|sure)\b)",
                                    "i");
  static const base::Regex sequencing(R"(\b(and|then|also|after that|next)\b)", "i");
  const bool seq = sequencing.test(trimmed);
  // The first matching branch wins. A greeting word in under 5 words makes the request trivial, as
  // in "hi" or "thanks!". Any "and", "then" or "also" blocks "simple" and "moderate" unless there
  // are no tools and fewer than 20 words. For example, 3 tools with "and" gives multi-step.
  if (greeting.test(trimmed) && words < 5)
    a.complexity = "trivial";
  else if ((n == 0 && words < 20) || (n <= 2 && !seq))
    a.complexity = "simple";
  else if (n <= 4 && !seq)
    a.complexity = "moderate";
  else
    a.complexity = "multi-step";

  // The file-operation branch comes before the multi-step branch. A multi-step file request with
  // at most 2 tools therefore still gets the planned 2-iteration strategy.
  if (a.complexity == "trivial" || a.category == "conversation") {
    a.strategy = {"direct", "Direct response without tools", 1, false};
  } else if (a.complexity == "simple" && a.category == "information_retrieval") {
    a.strategy = {"direct", "Single tool call to retrieve information", 1, false};
  } else if (a.category == "file_operation" && n <= 2) {
    a.strategy = {"planned", "Sequential file operations", 2, false};
  } else if (a.complexity == "multi-step") {
    // Iterations are n + 2 capped at 8, so 3 tools give 5 and 7 tools give 8. The strategy is
    // parallelizable only with more than 2 tools.
    a.strategy = {"planned", "Multi-step execution with checkpoints",
                  static_cast<int>(std::min<std::size_t>(n + 2, 8)), n > 2};
  } else if (a.category == "ui_automation") {
    a.strategy = {"exploratory", "Iterative UI exploration with screenshots", 4, false};
  } else {
    // In the fallback, more than one order-1 tool marks the work parallelizable.
    auto firstOrder = std::count_if(a.recommendedTools.begin(), a.recommendedTools.end(),
                                    [](const auto& r) { return r.order == 1; });
    a.strategy = {"iterative", "Standard iterative execution", 3, firstOrder > 1};
  }

  a.keyEntities = extractEntities(trimmed);
  a.constraints = extractConstraints(trimmed);
  // With no recommended tools, anyConfirm stays false and allCacheable stays true, so canUseCache
  // ends up true.
  bool anyConfirm = false, allCacheable = true;
  for (auto& r : a.recommendedTools) {
    const std::string& t = r.toolName;
    if (inList(t, {"read_file", "write_file", "create_file", "edit_file", "list_directory",
                   "transform_file", "restore_file", "list_file_backups", "copy_file", "move_file",
                   "delete_file"}))
      a.requiresFileSystem = true;
    if (inList(t,
               {"web_search", "fetch_webpage", "read_webpage", "read_webpage_dynamic", "open_url"}))
      a.requiresWebAccess = true;
    if (inList(t, {"take_screenshot", "mouse_click", "keyboard_type", "mouse_move",
                   "analyze_screen_element"}))
      a.requiresScreenAccess = true;
    if (inList(t, {"write_file", "edit_file", "transform_file", "create_file", "delete_file",
                   "exec", "run_command", "run_wsl", "package_manager"}))
      anyConfirm = true;
    // One tool outside the read-only list is enough to make the whole analysis uncacheable.
    if (!inList(t, {"read_file", "list_directory", "web_search", "get_system_info"}))
      allCacheable = false;
  }
  a.requiresUserConfirmation = anyConfirm;
  a.requiresMultipleSteps = a.complexity == "multi-step";
  a.canUseCache = !anyConfirm && allCacheable;
  a.suggestedModel = (a.complexity == "trivial" || a.complexity == "simple") ? "fast"
                     : a.complexity == "multi-step"                          ? "powerful"
                                                                             : "balanced";
  a.analysisTokens = countTokens(trimmed);
  // With no tools the confidence keeps its default of 0.5. Otherwise it is the mean, for example
  // (0.85 + 0.85 + 0.75) / 3 ≈ 0.82.
  if (n > 0) {
    double sum = 0;
    for (auto& r : a.recommendedTools) sum += r.confidence;
    a.confidence = sum / static_cast<double>(n);
  }

  // Only a cache miss reaches this point, so a key is never queued twice. Dropping the oldest key
  // before inserting keeps the size at maxCacheSize at most.
  if (cache_.size() >= maxCacheSize && !insertionOrder_.empty()) {
    cache_.erase(insertionOrder_.front());
    insertionOrder_.pop_front();
  }
  cache_.emplace(key, a);
  insertionOrder_.push_back(key);
  return a;
}

// A trivial request gets an empty context. Otherwise the lines are: the strategy when it is not
// direct, up to 3 entities, up to 3 tools for non-simple requests, and all constraints. They are
// joined by newlines and followed by a blank line.
AnalysisWithContext TaskPlanner::analyzeWithContext(const std::string& text) {
  AnalysisWithContext r;
  r.analysis = analyze(text);
  const TaskAnalysis& a = r.analysis;
  if (a.complexity != "trivial") {
    std::vector<std::string> lines;
    if (a.strategy.approach != "direct")
      lines.push_back("[Strategy: " + a.strategy.description + "]");
    if (!a.keyEntities.empty()) {
      std::string s;
      for (std::size_t i = 0; i < a.keyEntities.size() && i < 3; ++i)
        s += (i ? ", " : "") + a.keyEntities[i];
      lines.push_back("[Key targets: " + s + "]");
    }
    if (!a.recommendedTools.empty() && a.complexity != "simple") {
      std::string s;
      for (std::size_t i = 0; i < a.recommendedTools.size() && i < 3; ++i)
        s += (i ? ", " : "") + a.recommendedTools[i].toolName;
      lines.push_back("[Likely tools: " + s + "]");
    }
    if (!a.constraints.empty()) {
      std::string s;
      for (std::size_t i = 0; i < a.constraints.size(); ++i)
        s += (i ? ", " : "") + a.constraints[i];
      lines.push_back("[Constraints: " + s + "]");
    }
    if (!lines.empty()) {
      for (std::size_t i = 0; i < lines.size(); ++i) r.context += (i ? "\n" : "") + lines[i];
      r.context += "\n\n";
    }
  }
  // fastTrack needs a simple request with exactly one tool at confidence 0.85 or more that is not
  // a writing or command tool. For example, list_directory at 0.9 qualifies.
  if (a.complexity == "simple" && a.recommendedTools.size() == 1) {
    const auto& t = a.recommendedTools[0];
    r.fastTrack = t.confidence >= 0.85 &&
                  !inList(t.toolName, {"write_file", "edit_file", "transform_file", "create_file",
                                       "delete_file", "exec", "run_command", "winget_install"});
  }
  return r;
}

void TaskPlanner::clearCache() {
  cache_.clear();
  insertionOrder_.clear();
}

// A function-local static, created on the first call and shared by all callers.
TaskPlanner& getTaskPlanner() {
  static TaskPlanner planner;
  return planner;
}

// JSON keys mirror the struct field names, with the strategy nested as an object.
base::Json toJson(const TaskAnalysis& a) {
  base::Json tools = base::Json::array();
  for (auto& r : a.recommendedTools)
    tools.push_back({{"toolName", r.toolName},
                     {"confidence", r.confidence},
                     {"reason", r.reason},
                     {"order", r.order}});
  return {{"originalTask", a.originalTask},
          {"complexity", a.complexity},
          {"category", a.category},
          {"subCategories", a.subCategories},
          {"requiresFileSystem", a.requiresFileSystem},
          {"requiresWebAccess", a.requiresWebAccess},
          {"requiresScreenAccess", a.requiresScreenAccess},
          {"requiresUserConfirmation", a.requiresUserConfirmation},
          {"requiresMultipleSteps", a.requiresMultipleSteps},
          {"strategy",
           {{"approach", a.strategy.approach},
            {"description", a.strategy.description},
            {"estimatedIterations", a.strategy.estimatedIterations},
            {"parallelizable", a.strategy.parallelizable}}},
          {"recommendedTools", tools},
          {"keyEntities", a.keyEntities},
          {"constraints", a.constraints},
          {"canUseCache", a.canUseCache},
          {"suggestedModel", a.suggestedModel},
          {"analysisTokens", a.analysisTokens},
          {"confidence", a.confidence}};
}

}  // namespace veltra::engine
