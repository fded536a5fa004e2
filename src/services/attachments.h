// Attachments of a chat message built from what the user hands the composer: paths of files and
// folders (dialog, drop), pasted or uploaded file contents, and other chats (transcripts).
//
// The builders that read the disk block: call them through base::offload. The transcript
// functions are pure. Texts shown to the user and the model are quoted exactly below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/messages.h"

namespace veltra::state {
struct Conversation;
}
namespace veltra::tools {
struct FileDialogRequest;
}

namespace veltra::services {

inline constexpr std::int64_t MAX_FILE_SIZE = 20971520;  // 20 MiB
inline constexpr int kTreeMaxDepth = 8;
inline constexpr int kTreeMaxEntries = 200;
inline constexpr std::size_t kTranscriptLimit = 90000;
inline constexpr std::size_t kTranscriptMessageLimit = 12000;

// "512 B", "1.5 KB", "2.0 MB".
std::string formatFileSize(std::int64_t bytes);

struct DirectoryTree {
  std::string tree;  // lines joined by "\n", without the folder's own name line
  std::int64_t totalSize = 0;
  std::int64_t fileCount = 0;
  std::int64_t dirCount = 0;
};
// The tree of a folder: folders first, then by name; "├── "/"└── " connectors, folders with a
// trailing slash, files with their size; "(unable to read)", "... (max depth reached)" and
// "... and {n} more entries" where they apply. Links are listed, never followed.
DirectoryTree traverseDirectory(const std::string& path);

// One attachment per path. Skipped (with a "[Attachments] ..." log and an entry in `skipped`):
// paths that are not absolute, do not exist, files above MAX_FILE_SIZE ("File too large: {name}
// ({size})") and unreadable images ("Failed to read image: {name}").
struct PathsResult {
  std::vector<engine::Attachment> attachments;
  std::vector<std::string> skipped;  // user-readable reasons
};
PathsResult pathsToAttachments(const std::vector<std::string>& paths);

// The composer's attach dialogs: several files with the filters "All Files", "Images",
// "Documents" and "Code", or one folder. The chosen paths go to pathsToAttachments.
tools::FileDialogRequest attachDialogRequest(bool folder);

// An attachment of content handed over by the page (a pasted image, a file chosen in a browser):
// `data` is a data URL for images, else the file's text (or nullopt when it is not text).
engine::Attachment contentToAttachment(const std::string& name, const std::string& mimeType,
                                       std::int64_t size, const std::optional<std::string>& data);

// ---- Transcripts of other chats.

// "Read File" of "read_file".
std::string toolLabel(const std::string& toolName);
// The part after the last "/" of a model id.
std::string modelDisplayName(const std::string& modelId);
// One-line summary of a tool result (first line of the error, bracketed tag removed, at most 50
// characters for a failure; a short description of the result otherwise); empty when none.
std::string toolResultSummary(const engine::ToolResult& r);
// The text cut to `limit` UTF-16 units with the "[Message truncated: ...]" suffix.
std::string cutTextToLimit(const std::string& text, std::size_t limit);
// "conversation" when the title leaves nothing.
std::string transcriptSlug(const std::string& title);

struct Transcript {
  std::string text;
  bool truncated = false;
};
// Header and blocks joined, truncated to `limit` as the composer's chat drop does.
Transcript buildTranscriptText(const std::string& header, const std::vector<std::string>& blocks,
                               std::size_t limit = kTranscriptLimit);
// The transcript attachment of a conversation whose messages are loaded.
engine::Attachment transcriptAttachment(const state::Conversation& c);

// The attachments' content as text for a message that can carry only text (an injected message
// or an answer): files with their text, folders with their tree. Images are not included.
std::string attachmentsAsText(const std::vector<engine::Attachment>& attachments);

}  // namespace veltra::services
