// Host commands over the file window reader and the code search (tools/file_window.h,
// tools/code_search.h): `read_file_window` and `search_codebase`, taking the command's JSON
// arguments and answering its JSON result.
//
// The readers themselves live with the tools, which sit above the host and cannot include it;
// these wrappers give them their host command names and argument checks for the command table.
// Both block on file I/O: call them from a worker. Failures throw base::Error whose message is the
// command's error string.
#pragma once

#include "base/json.h"

namespace veltra::host {

// { path, showLineNumbers, startLine?, endLine?, knownTotalLines? } → window result.
base::Json readFileWindowCommand(const base::Json& args);
// { path, pattern, filePattern?, caseSensitive?, maxResults? } → search result.
base::Json searchCodebaseCommand(const base::Json& args);

}  // namespace veltra::host
