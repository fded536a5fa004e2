// The tool result cache: cheap read results (file reads, listings, searches, system information)
// kept for a short time so that a repeated call answers at once. One per process
// (getToolResultCache). Every call that can change what a cached read would return invalidates the
// affected entries (invalidateAfter). Core loop only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "engine/messages.h"

namespace veltra::engine {

using base::Json;

struct ToolCacheConfig {
  std::int64_t ttlMs = 0;
  std::size_t maxEntries = 0;
  std::vector<std::string> keyFields;  // empty: all arguments
};
// read_file, search_in_file, list_directory, search_files, get_system_info.
const std::map<std::string, ToolCacheConfig>& toolCacheConfigs();

struct ToolCacheStats {
  std::int64_t hits = 0, misses = 0, invalidations = 0, evictions = 0;
  double hitRate = 0;  // hits over lookups
  std::size_t size = 0;
};

class ToolResultCache {
 public:
  // `caseInsensitivePaths`: paths that differ only in case name the same file (Windows rules).
  explicit ToolResultCache(bool caseInsensitivePaths);

  // The stored result with `cached` and `cacheAge` set, or nothing (no configuration, no entry, or
  // the entry outlived its time to live and was removed).
  std::optional<ToolResult> get(const std::string& toolName, const Json& args);
  // Stores a result without `error` (older entries of the tool make room first).
  void set(const std::string& toolName, const Json& args, const ToolResult& result);
  // After a call of `toolName` that may have changed files or the system: removes the entries it
  // can have made stale. Calls that name their paths (`path`, `source`, `destination`, `*Path`)
  // remove the entries of those paths, their folders and what lies inside them; any other
  // changing call (commands, git, MCP tools, ...) removes every file entry. Read-only tools
  // remove nothing.
  void invalidateAfter(const std::string& toolName, const Json& args);
  // True for the tools whose calls invalidateAfter reacts to.
  static bool changesFiles(const std::string& toolName);

  // "{tool}:{JSON of the key fields}" with path-like values normalised.
  std::string buildKey(const std::string& toolName, const Json& args) const;
  std::string normalizePath(const std::string& value) const;

  ToolCacheStats getStats() const;
  void clear();

 private:
  struct Entry {
    std::string id;
    std::string toolName;
    Json args;
    ToolResult result;
    std::int64_t timestamp = 0;
    std::int64_t ttl = 0;
    int hits = 0;
    std::vector<std::string> tags;  // normalised paths of the call
  };
  bool caseInsensitive_;
  std::map<std::string, Entry> entries_;
  ToolCacheStats stats_;
};

// The process-wide cache (paths compared by the active platform profile's rules).
ToolResultCache& getToolResultCache();

}  // namespace veltra::engine
