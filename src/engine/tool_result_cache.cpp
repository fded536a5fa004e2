/*
 * Keeps the results of configured read tools in a map keyed by the tool name plus the JSON of
 * selected arguments. Path-like values in the key are normalised, so different spellings of one
 * path share an entry. get checks an entry's age against the tool's time to live on every lookup
 * and removes expired entries. set first makes room by erasing the tool's oldest entries.
 * invalidateAfter runs after a changing tool and removes file-read entries whose path tag is
 * related to a path the call named, or all of them when it named none.
 */
#include "engine/tool_result_cache.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <set>

#include "base/ids.h"
#include "base/runtime.h"
#include "base/text.h"
#include "platform/profile.h"

namespace veltra::engine {

// For each tool: the time to live in ms, the most entries kept, and the arguments that form the
// key. get_system_info has an empty list, so all of its arguments enter the key.
const std::map<std::string, ToolCacheConfig>& toolCacheConfigs() {
  static const std::map<std::string, ToolCacheConfig> configs = {
      {"read_file", {60000, 50, {"path", "startLine", "endLine"}}},
      {"search_in_file", {60000, 30, {"path", "query"}}},
      {"list_directory", {30000, 30, {"path", "recursive", "includeHidden"}}},
      {"search_files", {30000, 20, {"path", "pattern", "filePattern", "caseSensitive"}}},
      {"get_system_info", {300000, 5, {}}},
  };
  return configs;
}

namespace {

// Keys whose string values are normalised as paths in buildKey and collected as changed paths in
// invalidateAfter, which skips "url".
bool isPathKey(const std::string& key) {
  return key == "path" || key == "url" || key == "source" || key == "destination" ||
         base::endsWith(key, "Path");
}

// Needs a letter, then letters, digits, '+', '-' or '.', then "://". "C:\\a" has no "//" after the
// colon, so it is treated as a path.
bool hasUrlScheme(const std::string& s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  std::size_t i = 1;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '+' ||
                          s[i] == '-' || s[i] == '.'))
    ++i;
  return s.compare(i, 3, "://") == 0;
}

// Only "/", "~" or a drive letter followed by a colon count as placed; `related` treats every
// other value as relative.
bool isAbsolute(const std::string& p) {
  if (base::startsWith(p, "/") || base::startsWith(p, "~")) return true;
  return p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':';
}

// Whether a change at `changed` can alter what a read of `cached` returns: the same path, a
// folder above it, or something inside it. A relative path cannot be placed, so it always counts.
bool related(const std::string& cached, const std::string& changed) {
  if (!isAbsolute(cached) || !isAbsolute(changed)) return true;
  if (cached == changed) return true;
  // `inner` counts as below `outer` only at a separator: "/w/src/a" is under "/w/src" but
  // "/w/srcx" is not. An outer that ends in '/' ("/" or a drive root such as "c:/") needs no
  // further separator.
  auto under = [](const std::string& inner, const std::string& outer) {
    return inner.size() > outer.size() && base::startsWith(inner, outer) &&
           (base::endsWith(outer, "/") || inner[outer.size()] == '/');
  };
  return under(changed, cached) || under(cached, changed);
}

// Tools whose changes are named by their path arguments; other changing tools clear everything.
const std::set<std::string>& pathScopedTools() {
  static const std::set<std::string> s = {"write_file",     "create_file",      "edit_file",
                                          "delete_file",    "move_file",        "copy_file",
                                          "restore_file",   "create_directory", "transform_file",
                                          "write_wsl_file", "download_file"};
  return s;
}

// Tools that may change files without naming them; together with the mcp_ prefix checked in
// changesFiles, each of their calls removes every file-read entry.
const std::set<std::string>& unscopedChangingTools() {
  static const std::set<std::string> s = {"exec",
                                          "process",
                                          "run_command",
                                          "run_cmd",
                                          "run_wsl",
                                          "run_background",
                                          "git",
                                          "git_branch",
                                          "npm_install",
                                          "pip_install",
                                          "winget_install",
                                          "choco_install",
                                          "package_manager",
                                          "run_group_chat",
                                          "run_team",
                                          "write_to_memory",
                                          "create_daily_log"};
  return s;
}

// The only entries invalidateAfter can remove; get_system_info is not here, so only its time to
// live ends its entries.
const std::set<std::string>& fileReadTools() {
  static const std::set<std::string> s = {"read_file", "search_in_file", "list_directory",
                                          "search_files"};
  return s;
}

}  // namespace

ToolResultCache::ToolResultCache(bool caseInsensitivePaths)
    : caseInsensitive_(caseInsensitivePaths) {}

bool ToolResultCache::changesFiles(const std::string& tool) {
  return pathScopedTools().count(tool) || unscopedChangingTools().count(tool) ||
         base::startsWith(tool, "mcp_");
}

std::string ToolResultCache::normalizePath(const std::string& value) const {
  // Trimmed first, so surrounding blanks never produce a separate key.
  std::string s = base::jsTrim(value);
  if (hasUrlScheme(s)) return base::jsToLowerCase(s);
  std::string out;
  for (char c : s) {
    if (c == '\\') c = '/';
    // Backslashes become slashes before this check, so a run of mixed separators collapses to a
    // single slash.
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  bool driveRoot =
      out.size() == 3 && std::isalpha(static_cast<unsigned char>(out[0])) && out[1] == ':';
  // A trailing slash is dropped unless the text is a lone "/" (size check) or a drive root, so
  // "C:\\" stays "c:/".
  if (out.size() > 1 && out.back() == '/' && !driveRoot) out.pop_back();
  return caseInsensitive_ ? base::jsToLowerCase(out) : out;
}

std::string ToolResultCache::buildKey(const std::string& tool, const Json& args) const {
  Json picked = Json::object();
  auto cfg = toolCacheConfigs().find(tool);
  if (args.is_object()) {
    for (auto it = args.begin(); it != args.end(); ++it) {
      // With a non-empty key list, any other argument (such as read_file's showLineNumbers) is
      // left out of the key; unconfigured tools and empty lists keep every argument.
      if (cfg != toolCacheConfigs().end() && !cfg->second.keyFields.empty() &&
          std::find(cfg->second.keyFields.begin(), cfg->second.keyFields.end(), it.key()) ==
              cfg->second.keyFields.end())
        continue;
      if (it->is_string() && isPathKey(it.key()))
        picked[it.key()] = normalizePath(it->get<std::string>());
      else
        picked[it.key()] = *it;
    }
  }
  return tool + ":" + base::jsonStringify(picked);
}

std::optional<ToolResult> ToolResultCache::get(const std::string& tool, const Json& args) {
  // An unconfigured tool counts as a miss, so hitRate covers every lookup.
  if (!toolCacheConfigs().count(tool)) {
    ++stats_.misses;
    return std::nullopt;
  }
  auto it = entries_.find(buildKey(tool, args));
  if (it == entries_.end()) {
    ++stats_.misses;
    return std::nullopt;
  }
  auto age = base::nowMs() - it->second.timestamp;
  // An age equal to the ttl still hits; an older entry is erased and counted as a miss. For
  // example, list_directory's 30000 ms still hits at 29000 and misses at 31000.
  if (age > it->second.ttl) {
    entries_.erase(it);
    ++stats_.misses;
    return std::nullopt;
  }
  ++stats_.hits;
  it->second.hits += 1;
  // Only the returned copy is marked; the stored entry stays unmarked because set clears cached
  // and cacheAge.
  ToolResult r = it->second.result;
  r.cached = true;
  r.cacheAge = age;
  return r;
}

void ToolResultCache::set(const std::string& tool, const Json& args, const ToolResult& result) {
  auto cfg = toolCacheConfigs().find(tool);
  // Results with an error are never stored, so a failed read runs again next time.
  if (cfg == toolCacheConfigs().end() || result.error) return;
  // Oldest entries of the tool go first, so that at most max - 1 remain before the new one.
  std::vector<std::map<std::string, Entry>::iterator> own;
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (it->second.toolName == tool) own.push_back(it);
  std::sort(own.begin(), own.end(),
            [](auto& a, auto& b) { return a->second.timestamp < b->second.timestamp; });
  auto key = buildKey(tool, args);
  // Erases the oldest entries while the tool's entries, less those already erased, number at least
  // maxEntries. With 50 of 50 stored and a new key, only the oldest goes, and the new entry brings
  // the count back to 50. An entry under the new key is skipped, since the assignment below
  // replaces it.
  for (std::size_t i = 0; own.size() - i >= cfg->second.maxEntries && i < own.size(); ++i) {
    if (own[i]->first == key) continue;
    entries_.erase(own[i]);
    ++stats_.evictions;
  }
  Entry e;
  e.id = base::generateId();
  e.toolName = tool;
  e.args = args;
  e.result = result;
  e.result.cached.reset();
  e.result.cacheAge.reset();
  e.timestamp = base::nowMs();
  e.ttl = cfg->second.ttlMs;
  // Only the "path" argument becomes a tag; a file-read entry without one is removed by every
  // changing call.
  if (args.is_object())
    if (auto p = base::getString(args, "path")) e.tags.push_back(normalizePath(*p));
  entries_[key] = std::move(e);
}

void ToolResultCache::invalidateAfter(const std::string& tool, const Json& args) {
  if (!changesFiles(tool)) return;
  std::vector<std::string> paths;
  // Only path-scoped tools contribute paths, and "url" is left out. So download_file with nothing
  // but a url names no path and clears every file-read entry.
  if (pathScopedTools().count(tool) && args.is_object())
    for (auto it = args.begin(); it != args.end(); ++it)
      if (it->is_string() && isPathKey(it.key()) && it.key() != "url" &&
          !base::isBlank(it->get<std::string>()))
        paths.push_back(normalizePath(it->get<std::string>()));
  for (auto it = entries_.begin(); it != entries_.end();) {
    bool stale = false;
    if (fileReadTools().count(it->second.toolName)) {
      // A call that named no path, or an entry with no tag, cannot be placed, so the entry is
      // removed.
      if (paths.empty() || it->second.tags.empty()) {
        stale = true;
      } else {
        for (auto& p : paths)
          if (related(it->second.tags.front(), p)) stale = true;
      }
    }
    if (stale) {
      // erase returns the next iterator, so the loop goes on without using the erased one.
      it = entries_.erase(it);
      ++stats_.invalidations;
    } else {
      ++it;
    }
  }
}

ToolCacheStats ToolResultCache::getStats() const {
  auto s = stats_;
  auto lookups = s.hits + s.misses;
  // Before any lookup the rate is 0, which avoids dividing by zero.
  s.hitRate = lookups > 0 ? static_cast<double>(s.hits) / static_cast<double>(lookups) : 0;
  s.size = entries_.size();
  return s;
}

void ToolResultCache::clear() {
  entries_.clear();
  // Resets the counters along with the entries.
  stats_ = {};
}

ToolResultCache& getToolResultCache() {
  // Created on first use and never destroyed; paths fold case only under the Windows profile.
  static ToolResultCache* cache =
      new ToolResultCache(platform::activeProfile() == platform::Profile::Windows);
  return *cache;
}

}  // namespace veltra::engine
