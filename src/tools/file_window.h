// The file window reader: bounded, line-based reading of text files of any size. A call answers a
// window of at most 400 lines, the whole file when it has at most 1000 lines, or an overview
// (outline of definitions, first 120 and last 60 lines) of a longer file.
//
// Large files get a line index (the byte offset of every 1024th line, the line count and the first
// line that is not valid UTF-8), built by the first full read and kept for the file's identity
// (device, inode, size, modification time); a later window seeks straight to its lines instead of
// reading the file again. The index cache is process-wide and locked; any thread.
//
// Every function here blocks on file I/O: call it from a worker (base::offload). Failures throw
// base::Error with the texts "Failed to read metadata for {path}: {error}", "Failed to open
// {path}: {error}" and "Failed reading {path}: {error}" (a line that is not valid UTF-8 fails with
// "stream did not contain valid UTF-8").
//
// This is platform-free file code used by the file tools (reading) and by the host's
// `read_file_window` command; it lives with the tools because tools cannot include the host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace veltra::tools {

inline constexpr std::int64_t kWindowMaxLines = 400;
inline constexpr std::int64_t kWholeFileMaxLines = 1000;
inline constexpr std::int64_t kOverviewHeadLines = 120;
inline constexpr std::int64_t kOverviewTailLines = 60;
inline constexpr std::size_t kOutlineMaxEntries = 25;

struct FileWindowRequest {
  std::string path;
  bool showLineNumbers = true;
  std::optional<std::int64_t> startLine;
  std::optional<std::int64_t> endLine;
  std::optional<std::int64_t> knownTotalLines;
};

// The window result: { content, path, totalLines, size, range, isPartialRead, isOverview, hint,
// bytesRead }.
base::Json readFileWindow(const FileWindowRequest& request);

// The outline entry of one line ("  L{n}: {text}") when its trimmed text starts a definition.
std::optional<std::string> outlineEntry(std::string_view line, std::int64_t lineNumber);

// Line numbering of the window reader: the number right-aligned to the width of `lastNumber`,
// "| ", the line; lines joined with "\n".
std::string numberLinesPlain(const std::string* lines, std::size_t count, std::int64_t first,
                             std::int64_t lastNumber);

// Files at least this large get a line index (tests lower it).
void setLineIndexThresholdForTesting(std::uint64_t bytes);
// Drops every cached line index.
void clearLineIndexCache();

}  // namespace veltra::tools
