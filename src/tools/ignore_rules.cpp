/*
 * Turns gitignore-style text into IgnoreRule records, each holding a base prefix and an anchored
 * regex, and checks paths against a chain of rule sets. parseIgnoreFile builds the rules,
 * loadIgnoreFile reads them from a file, and pushRules stacks a new set on top of a parent.
 * IgnoreStack::ignored checks the innermost set first and the last rule first, and the first rule
 * that matches decides. globalGitIgnorePath finds the user's global excludes file.
 */
#include "tools/ignore_rules.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/text.h"

namespace veltra::tools {

namespace {

// An unreadable file yields an empty string, so callers treat missing and empty files alike.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Translates a glob body (already stripped of "!", a leading "/" and a trailing "/") to a pattern.
std::string globToRegex(std::string_view g) {
  std::string out;
  std::size_t i = 0;
  if (g.substr(0, 3) == "**/") {
    out += "(?:.*/)?";
    i = 3;
  }
  for (; i < g.size(); ++i) {
    char c = g[i];
    if (c == '/' && g.substr(i, 4) == "/**/") {
      out += "/(?:.*/)?";
      i += 3;
    } else if (c == '/' && g.substr(i) == "/**") {
      out += "/.*";
      break;
    } else if (c == '*') {
      while (i + 1 < g.size() && g[i + 1] == '*') ++i;
      out += "[^/]*";
    } else if (c == '?') {
      out += "[^/]";
    } else if (c == '[') {
      // The search starts at i + 2, so a ']' right after '[' belongs to the class; a '[' without a
      // closing ']' becomes a literal bracket.
      auto close = g.find(']', i + 2);
      if (close == std::string_view::npos) {
        out += "\\[";
        continue;
      }
      std::string cls(g.substr(i + 1, close - i - 1));
      // A leading '!' or '^' negates the class.
      if (!cls.empty() && (cls[0] == '!' || cls[0] == '^')) cls[0] = '^';
      std::string escaped;
      for (char k : cls) {
        if (k == '\\' || k == ']' || k == '[') escaped += '\\';
        escaped += k;
      }
      out += "[" + escaped + "]";
      i = close;
    } else if (c == '\\' && i + 1 < g.size()) {
      out += base::regexEscape(std::string(1, g[++i]));
    } else {
      out += base::regexEscape(std::string(1, c));
    }
  }
  return out;
}

}  // namespace

// Sets are visited from this stack out to its ancestors, and rules from last to first, so later
// and inner rules win. A rule applies only to paths longer than its base that begin with it, and
// is tested on the part after the base; a match returns true unless the rule is negated.
bool IgnoreStack::ignored(std::string_view absPath, bool isDir) const {
  for (const IgnoreStack* s = this; s; s = s->parent.get()) {
    for (auto it = s->rules.rbegin(); it != s->rules.rend(); ++it) {
      const auto& r = *it;
      if (r.dirOnly && !isDir) continue;
      if (absPath.size() <= r.base.size() || absPath.substr(0, r.base.size()) != r.base) continue;
      if (r.regex.test(absPath.substr(r.base.size()))) return !r.negate;
    }
  }
  return false;
}

std::vector<IgnoreRule> parseIgnoreFile(std::string_view text, const std::string& base) {
  std::vector<IgnoreRule> rules;
  std::size_t pos = 0;
  // The '<=' lets a last line without a newline be read; setting pos past the end ends the loop.
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    std::string line(text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos));
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Trailing blanks are dropped unless escaped.
    while (!line.empty() && line.back() == ' ' &&
           !(line.size() >= 2 && line[line.size() - 2] == '\\'))
      line.pop_back();
    // Blank lines and comment lines are skipped.
    if (line.empty() || line[0] == '#') continue;
    // The placeholder pattern is replaced before the rule is kept.
    IgnoreRule r{base, base::Regex("x"), false, false};
    std::string_view g = line;
    if (g[0] == '!') {
      r.negate = true;
      g.remove_prefix(1);
    } else if (g.substr(0, 2) == "\\!" || g.substr(0, 2) == "\\#") {
      g.remove_prefix(1);
    }
    // A trailing slash limits the rule to directories.
    if (!g.empty() && g.back() == '/') {
      r.dirOnly = true;
      g.remove_suffix(1);
    }
    if (g.empty()) continue;
    // Any slash left in the pattern ties it to the base; the leading slash is removed only after
    // this is decided.
    bool anchored = g.find('/') != std::string_view::npos;
    if (g[0] == '/') g.remove_prefix(1);
    std::string body = globToRegex(g);
    // An unanchored pattern may match at any depth, so "build" matches "build" and "src/build".
    if (!anchored && body.substr(0, 8) != "(?:.*/)?") body = "(?:.*/)?" + body;
    try {
      r.regex = base::Regex("^" + body + "$");
    } catch (const base::RegexError&) {
      continue;
    }
    rules.push_back(std::move(r));
  }
  return rules;
}

// A missing, unreadable or empty file gives no rules.
std::vector<IgnoreRule> loadIgnoreFile(const std::string& path, const std::string& base) {
  auto text = readAll(path);
  if (text.empty()) return {};
  return parseIgnoreFile(text, base);
}

// Reads ~/.gitconfig, then the XDG git config, for the first line whose first twelve characters
// are "excludesfile" in any letter case. The value is unquoted and a leading "~/" is expanded;
// when no such line is found, the XDG "git/ignore" path is returned.
std::string globalGitIgnorePath() {
  const char* home = std::getenv("HOME");
  std::string h = home ? home : "";
  // core.excludesFile from the user's git configuration.
  for (std::string cfg : {h + "/.gitconfig", std::string()}) {
    if (cfg.empty()) {
      const char* xdg = std::getenv("XDG_CONFIG_HOME");
      cfg = (xdg && *xdg ? std::string(xdg) : h + "/.config") + "/git/config";
    }
    std::istringstream in(readAll(cfg));
    std::string line;
    while (std::getline(in, line)) {
      auto t = base::jsTrim(line);
      if (base::asciiLower(t.substr(0, 12)) != "excludesfile") continue;
      auto eq = t.find('=');
      if (eq == std::string::npos) continue;
      auto v = base::jsTrim(t.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      if (v.substr(0, 2) == "~/") v = h + v.substr(1);
      return v;
    }
  }
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  return (xdg && *xdg ? std::string(xdg) : h + "/.config") + "/git/ignore";
}

// An empty rule set returns the parent unchanged, so no empty set is added to the chain; the new
// set shares its parent chain.
std::shared_ptr<const IgnoreStack> pushRules(std::shared_ptr<const IgnoreStack> parent,
                                             std::vector<IgnoreRule> rules) {
  if (rules.empty()) return parent;
  auto s = std::make_shared<IgnoreStack>();
  s->parent = std::move(parent);
  s->rules = std::move(rules);
  return s;
}

}  // namespace veltra::tools
