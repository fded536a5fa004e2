// Ignore files for the code search walk: .gitignore and .ignore patterns (with negation,
// directory-only patterns, anchoring, "*", "?", "[...]" and "**"), the repository's exclude file
// and the user's global ignore file. Immutable once built; any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/regex.h"

namespace veltra::tools {

struct IgnoreRule {
  std::string base;  // absolute folder of the ignore file, ending in "/"
  base::Regex regex;
  bool negate = false;
  bool dirOnly = false;
};

// One ignore file's rules, chained to the rules of the folders above (a child's rules win).
struct IgnoreStack {
  std::shared_ptr<const IgnoreStack> parent;
  std::vector<IgnoreRule> rules;
  // True when `absPath` (no trailing "/") is ignored by the last matching rule of the chain.
  bool ignored(std::string_view absPath, bool isDir) const;
};

// Parses the text of an ignore file found in folder `base` (absolute, ending in "/").
std::vector<IgnoreRule> parseIgnoreFile(std::string_view text, const std::string& base);
// The rules of the file at `path` (none when it cannot be read).
std::vector<IgnoreRule> loadIgnoreFile(const std::string& path, const std::string& base);
// The user's global git ignore file (core.excludesFile, else $XDG_CONFIG_HOME/git/ignore).
std::string globalGitIgnorePath();

// Pushes `rules` on top of `parent` (returns `parent` when there are none).
std::shared_ptr<const IgnoreStack> pushRules(std::shared_ptr<const IgnoreStack> parent,
                                             std::vector<IgnoreRule> rules);

}  // namespace veltra::tools
