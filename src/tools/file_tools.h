// The file tool family: reading (windows of large files, overviews), searching one file or a
// tree, writing, creating, editing, listing, copying, moving, deleting and restoring files with
// byte-for-byte backups beside them, the file dialogs, and `download_file` (registered with the
// web family).
//
// Every tool runs its file work on a worker; writes and edits of one file are serialised
// (two conversations editing one file never lose an update). Text policy: files are read as
// strict UTF-8; a binary or non-UTF-8 file where text is needed gets a clear error (never "file
// not found", never treated as a new file); a byte order mark, "\r\n" line breaks and the file
// mode are kept on writes. Paths on Linux are POSIX paths with "~" expanded.
//
// Core loop only.
#pragma once

#include <vector>

#include "platform/profile.h"
#include "tools/tool_types.h"

namespace veltra::tools {

// read_file, search_in_file, write_file, edit_file, list_directory, create_directory,
// search_files, copy_file, move_file, delete_file, create_file, restore_file, list_file_backups,
// open_file_dialog, save_file_dialog
std::vector<AgentTool> fileTools(platform::Profile profile);
// download_file (the web family's file tool)
std::vector<AgentTool> webFileTools(platform::Profile profile);

// The answer of the file dialogs while there is no desktop window.
extern const char* const FILE_DIALOG_UNAVAILABLE;
// The refusal of a write whose content arrived truncated.
std::string truncatedContentError(const std::string& toolName, const std::string& path);

}  // namespace veltra::tools
