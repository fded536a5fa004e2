// The file operations behind the file tools (the `FileOperations` of the file family). Each
// blocks on file I/O (worker) and returns the result object or a FileOpError; none throws.
// Paths are used as given after "~" expansion (create_file validates and normalises its own).
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "platform/profile.h"
#include "tools/file_support.h"

namespace veltra::tools {

FileOpResult readFileOp(const std::string& path, std::optional<std::int64_t> startLine,
                        std::optional<std::int64_t> endLine, bool showLineNumbers);
FileOpResult searchInFileOp(const std::string& path, const std::string& query,
                            std::int64_t contextLines, std::int64_t maxMatches);
FileOpResult writeFileOp(const std::string& path, const std::string& content, bool skipBackup);
FileOpResult createFileOp(const base::Json& path, const std::string& content,
                          platform::Profile profile);
FileOpResult listDirectoryOp(const std::string& path, bool recursive, bool includeHidden);
FileOpResult createDirectoryOp(const std::string& path);
FileOpResult copyFileOp(const std::string& source, const std::string& destination);
FileOpResult moveFileOp(const std::string& source, const std::string& destination);
FileOpResult deleteFileOp(const std::string& path);
FileOpResult restoreFileOp(const std::string& path);
FileOpResult listBackupsOp(const std::string& path);
// Saves downloaded bytes (backing up a file it replaces).
FileOpResult saveDownloadOp(const std::string& url, const std::string& savePath,
                            const std::string& bytes);

}  // namespace veltra::tools
