// Code search: a parallel walk of a folder tree that searches the text files in it for a pattern
// (an ECMAScript-style regular expression on PCRE2 with JIT and match limits, or plain text when
// the pattern is not a valid expression or matches the empty text) and answers the best-ranked
// files with up to 8 matching lines each.
//
// The walk goes at most 6 levels below the root, never follows symbolic links, honours .gitignore
// (inside git repositories, with the repository's exclude file and the user's global ignore file)
// and .ignore files, including those of parent folders, and skips dependency, build and hidden
// folders (except ".github"). It reads at most 512 KiB of a file and stops after 24 MiB of bytes
// from files with hits or 4 × the result limit files with hits.
//
// Platform-free file code shared by the file tools (`search_files`) and the host's
// `search_codebase` command; it lives with the tools because tools cannot include the host.
// Blocks (it runs its own walker threads): call it from a worker. Any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"

namespace veltra::tools {

struct CodeSearchRequest {
  std::string path;
  std::string pattern;
  std::optional<std::string> filePattern;
  bool caseSensitive = false;
  std::optional<std::int64_t> maxResults;
  // Walker threads; 0 picks the number of processors.
  unsigned threads = 0;
};

// { path, pattern, fileCount, totalHits, truncated, results: [{ file, matchCount, hits: [{ line,
// content }], score }], filesScanned, bytesScanned, backend: "native" }. A missing or unreadable
// root gives an empty result. A blank pattern throws base::Error("Missing required parameter:
// pattern"). When `cancelled` becomes true the walk stops early (the result is then partial).
base::Json searchCodebase(const CodeSearchRequest& request,
                          const std::atomic<bool>* cancelled = nullptr);

}  // namespace veltra::tools
