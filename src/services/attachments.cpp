/*
 * Turns paths, supplied content and past conversations into engine::Attachment records, and
 * renders attachments back as prompt text. pathsToAttachments classifies each path by its status:
 * a folder gets a tree limited in depth and width, built by attachWalkTree through
 * traverseDirectory; a file with an image extension is base64-encoded into a data URL; any other
 * file becomes text when it is valid UTF-8 without NUL bytes, or a binary placeholder otherwise.
 * transcriptAttachment renders one block per message with messageBlock and fits them under a limit
 * with buildTranscriptText. Text lengths are counted in UTF-16 units.
 */
#include "services/attachments.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/ids.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time_format.h"
#include "engine/stream_text.h"
#include "host/image_store.h"
#include "state/records.h"
#include "tools/file_dialogs.h"

namespace veltra::services {

namespace fs = std::filesystem;

// Examples: 512 gives "512 B", 1536 gives "1.5 KB", 1048576 gives "1.0 MB"; a negative value takes
// the bytes branch.
std::string formatFileSize(std::int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  if (bytes < 1048576) return base::toFixed(static_cast<double>(bytes) / 1024.0, 1) + " KB";
  return base::toFixed(static_cast<double>(bytes) / 1048576.0, 1) + " MB";
}

namespace {

// One listed entry; `dir` is true only for a real directory, because the walk reads
// symlink_status.
struct AttachTreeEntry {
  std::string name;
  bool dir = false;
  std::int64_t size = 0;
};

void attachWalkTree(const fs::path& dir, int level, const std::string& indent, DirectoryTree& out,
                    std::vector<std::string>& lines) {
  // `level` is the depth of the entries about to be listed; `dir` itself is level - 1 below the
  // attached folder, and a folder more than kTreeMaxDepth below it is not opened.
  if (level - 1 > kTreeMaxDepth) {
    lines.push_back(indent + "... (max depth reached)");
    return;
  }
  std::vector<AttachTreeEntry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // An unreadable folder adds one placeholder line and counts nothing.
  if (ec) {
    lines.push_back(indent + "(unable to read)");
    return;
  }
  // A failing increment ends the listing; the entries read so far are still sorted and shown.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    AttachTreeEntry e;
    e.name = it->path().filename().string();
    // symlink_status does not follow links, so a link to a folder is listed as a size-0 entry and
    // never walked, which also keeps link cycles from recursing.
    auto st = it->symlink_status(ec);
    e.dir = !ec && fs::is_directory(st);
    if (!e.dir && fs::is_regular_file(st)) e.size = static_cast<std::int64_t>(it->file_size(ec));
    // Any error on this entry zeroes its size rather than dropping the entry.
    if (ec) e.size = 0;
    entries.push_back(std::move(e));
  }
  std::sort(entries.begin(), entries.end(), [](const AttachTreeEntry& a, const AttachTreeEntry& b) {
    if (a.dir != b.dir) return a.dir;
    return a.name < b.name;
  });
  // Only the first kTreeMaxEntries sorted entries are listed and counted; the rest appear only in
  // the "... and N more entries" line.
  std::size_t shown = std::min<std::size_t>(entries.size(), kTreeMaxEntries);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto& e = entries[i];
    // `last` compares with entries.size(), not `shown`, so when entries were cut the final shown
    // one still gets "├── ", with the "more entries" line after it.
    bool last = i + 1 == entries.size();
    std::string connector = last ? "└── " : "├── ";
    if (e.dir) {
      ++out.dirCount;
      lines.push_back(indent + connector + e.name + "/");
      // The child indent carries the vertical bar only when more siblings follow this folder.
      attachWalkTree(dir / e.name, level + 1, indent + (last ? "    " : "│   "), out, lines);
    } else {
      ++out.fileCount;
      out.totalSize += e.size;
      lines.push_back(indent + connector + e.name + " (" + formatFileSize(e.size) + ")");
    }
  }
  if (entries.size() > shown)
    lines.push_back(indent + "... and " + std::to_string(entries.size() - shown) + " more entries");
}

// Binary mode keeps the bytes unchanged; on failure it returns false and leaves `out` untouched.
bool readWholeFile(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  out = ss.str();
  return true;
}

// Expects an already lowered name; only these five extensions count as images, and ".jpg" maps to
// the MIME subtype "jpeg".
std::optional<std::string> imageSubtype(const std::string& lowerName) {
  for (const char* ext : {"png", "jpg", "jpeg", "webp", "gif"}) {
    if (base::endsWith(lowerName, std::string(".") + ext))
      return std::string(ext) == "jpg" ? std::string("jpeg") : std::string(ext);
  }
  return std::nullopt;
}

// A text file carries its whole content in dataUrl as plain text, not as a data: URL, with a
// preview of the first 500 UTF-16 units; a binary file carries no content, only a placeholder
// preview.
engine::Attachment textOrBinaryAttachment(const std::string& name, const std::string& mimeType,
                                          std::int64_t size,
                                          const std::optional<std::string>& text) {
  engine::Attachment a;
  a.id = base::generateId();
  a.type = "file";
  a.name = name;
  a.mimeType = mimeType.empty() ? "application/octet-stream" : mimeType;
  a.size = size;
  if (text) {
    a.dataUrl = *text;
    a.preview = base::utf16Prefix(*text, 500);
  } else {
    a.preview = "[Binary file: " + name + "]";
  }
  return a;
}

// Text when the bytes are UTF-8 without NUL bytes; a binary file has no text form.
std::optional<std::string> asText(const std::string& bytes) {
  if (bytes.find('\0') != std::string::npos || !base::isValidUtf8(bytes)) return std::nullopt;
  return bytes;
}

}  // namespace

// A folder dialog takes one choice and has no filters; a file dialog allows several files and
// offers the filter groups with "All Files" first.
tools::FileDialogRequest attachDialogRequest(bool folder) {
  tools::FileDialogRequest req;
  if (folder) {
    req.folder = true;
    req.title = "Attach a folder";
    return req;
  }
  req.title = "Attach files";
  req.multiple = true;
  req.filters = {
      {"All Files", {"*"}},
      {"Images", {"png", "jpg", "jpeg", "gif", "webp", "svg", "bmp"}},
      {"Documents", {"txt", "md", "pdf", "doc", "docx", "csv", "json", "xml", "yaml", "yml"}},
      {"Code", {"ts", "tsx", "js", "jsx", "py", "rs", "go", "java", "c", "cpp", "h", "css", "html"}},
  };
  return req;
}

// The listing starts at level 1 and leaves out the folder's own name, which pathsToAttachments
// puts in front; lines are joined without a trailing newline.
DirectoryTree traverseDirectory(const std::string& path) {
  DirectoryTree out;
  std::vector<std::string> lines;
  attachWalkTree(fs::path(path), 1, "", out, lines);
  for (std::size_t i = 0; i < lines.size(); ++i) out.tree += (i ? "\n" : "") + lines[i];
  return out;
}

// Each input path yields either one attachment or one skipped message, and attachments keep the
// input order.
PathsResult pathsToAttachments(const std::vector<std::string>& paths) {
  PathsResult r;
  for (const auto& raw : paths) {
    fs::path p(raw);
    std::error_code ec;
    // Empty and relative paths are refused before the file system is touched.
    if (raw.empty() || !p.is_absolute()) {
      r.skipped.push_back("Not an absolute path: " + raw);
      continue;
    }
    // fs::status follows symlinks, so a link to a folder is attached as a folder and walked.
    auto st = fs::status(p, ec);
    if (ec || !fs::exists(st)) {
      r.skipped.push_back("No such file or folder: " + raw);
      continue;
    }
    std::string name = p.filename().string();
    // A path ending in a slash has an empty filename; the last real component is used then:
    // "/home/u/docs/" gives "docs".
    if (name.empty()) name = p.parent_path().filename().string();
    if (fs::is_directory(st)) {
      auto tree = traverseDirectory(raw);
      engine::Attachment a;
      a.id = base::generateId();
      a.type = "directory";
      a.name = name;
      a.path = raw;
      a.mimeType = "inode/directory";
      a.size = tree.totalSize;
      a.fileCount = tree.fileCount;
      a.dirCount = tree.dirCount;
      a.preview =
          std::to_string(tree.fileCount) + " files, " + std::to_string(tree.dirCount) + " folders";
      a.directoryStructure = name + "/\n" + tree.tree;
      r.attachments.push_back(std::move(a));
      continue;
    }
    if (!fs::is_regular_file(st)) {
      r.skipped.push_back("Not a regular file: " + raw);
      continue;
    }
    auto size = static_cast<std::int64_t>(fs::file_size(p, ec));
    // Files over MAX_FILE_SIZE are skipped before any byte is read.
    if (size > MAX_FILE_SIZE) {
      std::string msg = "File too large: " + name + " (" + std::to_string(size) + ")";
      base::logWarn("[Attachments] " + msg);
      r.skipped.push_back(msg);
      continue;
    }
    std::string bytes;
    auto sub = imageSubtype(base::asciiLower(name));
    // An image is read whole and sent as a base64 data URL, and its preview is that same URL; a
    // failed read skips it.
    if (sub) {
      if (!readWholeFile(p, bytes)) {
        std::string msg = "Failed to read image: " + name;
        base::logWarn("[Attachments] " + msg);
        r.skipped.push_back(msg);
        continue;
      }
      engine::Attachment a;
      a.id = base::generateId();
      a.type = "image";
      a.name = name;
      a.path = raw;
      a.mimeType = "image/" + *sub;
      a.size = size;
      a.dataUrl = "data:image/" + *sub + ";base64," + host::base64Encode(bytes);
      a.preview = a.dataUrl;
      r.attachments.push_back(std::move(a));
      continue;
    }
    std::optional<std::string> text;
    // A non-image file that cannot be read is still attached, as a binary placeholder with no
    // content.
    if (readWholeFile(p, bytes)) text = asText(bytes);
    auto a = textOrBinaryAttachment(name, "", size, text);
    a.path = raw;
    r.attachments.push_back(std::move(a));
  }
  return r;
}

// For content that comes without a path. It becomes an image only when the MIME type or the name
// looks like an image and the data already starts with "data:image/"; anything else is judged text
// or binary like a file's bytes. An image with no MIME type is labelled image/png.
engine::Attachment contentToAttachment(const std::string& name, const std::string& mimeType,
                                       std::int64_t size, const std::optional<std::string>& data) {
  static const char* const kImageTypes[] = {"image/png", "image/jpeg", "image/webp", "image/gif"};
  bool image = std::find(std::begin(kImageTypes), std::end(kImageTypes), mimeType) !=
                   std::end(kImageTypes) ||
               imageSubtype(base::asciiLower(name)).has_value();
  if (image && data && base::startsWith(*data, "data:image/")) {
    engine::Attachment a;
    a.id = base::generateId();
    a.type = "image";
    a.name = name;
    a.mimeType = mimeType.empty() ? "image/png" : mimeType;
    a.size = size;
    a.dataUrl = *data;
    a.preview = *data;
    return a;
  }
  std::optional<std::string> text;
  if (data) text = asText(*data);
  return textOrBinaryAttachment(name, mimeType, size, text);
}

// ---- Transcripts.

std::string toolLabel(const std::string& toolName) {
  // Capitalises the first letter of each word and joins words with single spaces: "read_file"
  // gives "Read File", "__a__b_" gives "A B"; the other letters keep their case.
  std::string out;
  bool startWord = true;
  bool pendingSpace = false;
  for (char ch : toolName) {
    if (ch == '_' || ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') {
      pendingSpace = !out.empty();
      startWord = true;
      continue;
    }
    if (pendingSpace) out += ' ';
    pendingSpace = false;
    out += startWord ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
    startWord = false;
  }
  return out;
}

// Keeps what follows the last slash: "vendor/model-x" gives "model-x"; an id without a slash is
// returned whole.
std::string modelDisplayName(const std::string& modelId) {
  auto slash = modelId.rfind('/');
  return slash == std::string::npos ? modelId : modelId.substr(slash + 1);
}

namespace {

std::string firstLine(const std::string& s) {
  auto nl = s.find('\n');
  return nl == std::string::npos ? s : s.substr(0, nl);
}

// The result is at most 50 UTF-16 units: a longer text keeps 47 and gets "..." appended.
std::string cutSummary(std::string s) {
  s = base::jsTrim(s);
  return base::utf16Length(s) <= 50 ? s : base::utf16Prefix(s, 47) + "...";
}

}  // namespace

// Picks a short label in priority order: the error's first line, a string result's first line, the
// listed object fields in order, the first non-blank output line, an integer exit code, a result
// count, the success flag, an array's size; empty when none applies.
std::string toolResultSummary(const engine::ToolResult& r) {
  if (r.error) {
    std::string line = base::jsTrim(firstLine(*r.error));
    // A leading "[...]" tag is dropped: "[Bash] not found" gives "not found". Error lines are cut
    // to 50 units without "...".
    if (!line.empty() && line[0] == '[') {
      auto close = line.find(']');
      if (close != std::string::npos) line = base::jsTrim(line.substr(close + 1));
    }
    return base::utf16Prefix(line, 50);
  }
  const auto& v = r.result;
  if (v.is_string()) return cutSummary(firstLine(v.get<std::string>()));
  if (v.is_object()) {
    for (const char* key : {"message", "summary", "path", "url", "command", "title"}) {
      if (auto s = base::getString(v, key); s && !s->empty()) return cutSummary(firstLine(*s));
    }
    // Command output: its first line that says something.
    for (const char* key : {"stdout", "output"}) {
      auto s = base::getString(v, key);
      if (!s) continue;
      for (std::size_t at = 0; at < s->size();) {
        auto nl = s->find('\n', at);
        std::string line = s->substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        // Blank lines are skipped, but the chosen line is passed untrimmed; cutSummary trims it.
        if (!base::jsTrim(line).empty()) return cutSummary(line);
        if (nl == std::string::npos) break;
        at = nl + 1;
      }
    }
    for (const char* key : {"exitCode", "code"})
      if (v.contains(key) && v[key].is_number_integer())
        return "exit code " + std::to_string(v[key].get<std::int64_t>());
    if (v.contains("results") && v["results"].is_array())
      return std::to_string(v["results"].size()) + " results";
    if (v.contains("success") && v["success"].is_boolean())
      return v["success"].get<bool>() ? "done" : "failed";
  }
  if (v.is_array()) return std::to_string(v.size()) + " items";
  return "";
}

// Example: 1000 units with limit 100 give keepBudget 56 and a notice saying 944; the notice is 46
// units, so 54 units of text are kept and then trimmed at the end. When the limit is below the
// notice's length, no text is kept and the notice alone is returned.
std::string cutTextToLimit(const std::string& text, std::size_t limit) {
  std::size_t len = base::utf16Length(text);
  if (len <= limit) return text;
  std::size_t keepBudget = limit > 44 ? limit - 44 : 0;
  std::string suffix = "\n\n[Message truncated: omitted " +
                       base::formatGrouped(static_cast<std::int64_t>(len - keepBudget)) +
                       " characters.]";
  std::size_t suffixLen = base::utf16Length(suffix);
  std::size_t keep = limit > suffixLen ? limit - suffixLen : 0;
  return base::jsTrimEnd(base::utf16Prefix(text, keep)) + suffix;
}

// Keeps ASCII letters, digits, hyphens and whitespace, turns each run of hyphens and whitespace
// into one hyphen and trims hyphens at both ends: "My Chat: v2!" gives "my-chat-v2"; a title with
// nothing kept gives "conversation".
std::string transcriptSlug(const std::string& title) {
  std::string lower = base::jsToLowerCase(title);
  std::string kept;
  for (char ch : lower) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == ' ' ||
        ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v')
      kept += ch;
  }
  std::string out;
  for (char ch : kept) {
    bool sep = ch == '-' || ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' ||
               ch == '\v';
    if (sep) {
      if (!out.empty() && out.back() != '-') out += '-';
    } else {
      out += ch;
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  std::size_t start = 0;
  while (start < out.size() && out[start] == '-') ++start;
  out = out.substr(start);
  return out.empty() ? "conversation" : out;
}

namespace {

constexpr const char* kTruncatedMarker = "[Transcript truncated to fit attachment limits.]";

std::string joinBlocks(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "\n\n" : "") + parts[i];
  return out;
}

}  // namespace

// Tries in turn: everything joined; with no blocks, the header alone cut to the limit; with one
// block, header, marker and that block cut to fit; otherwise the header with 2, 1 or 0 leading
// blocks, a marker and the latest blocks that fit. Last of all it keeps only the final block, cut
// to fit, and cuts the whole once more.
Transcript buildTranscriptText(const std::string& header, const std::vector<std::string>& blocks,
                               std::size_t limit) {
  std::vector<std::string> all{header};
  all.insert(all.end(), blocks.begin(), blocks.end());
  std::string whole = joinBlocks(all);
  if (base::utf16Length(whole) <= limit) return {whole, false};
  if (blocks.empty()) return {cutTextToLimit(header, limit), true};
  std::size_t headerLen = base::utf16Length(header);
  std::size_t markerLen = base::utf16Length(kTruncatedMarker);
  if (blocks.size() == 1) {
    // Each "\n\n" joiner counts 2 units; a further 2 are held back from the block's share.
    std::size_t used = headerLen + 2 + markerLen + 2;
    std::size_t remain = limit > used + 2 ? limit - used - 2 : 0;
    return {joinBlocks({header, kTruncatedMarker, cutTextToLimit(blocks[0], remain)}), true};
  }
  std::size_t n = blocks.size();
  // k never exceeds n - 1, so at least one block is left to the tail.
  for (int k = static_cast<int>(std::min<std::size_t>(2, n - 1)); k >= 0; --k) {
    std::vector<std::string> head{header};
    for (int i = 0; i < k; ++i) head.push_back(blocks[i]);
    std::size_t headLen = base::utf16Length(joinBlocks(head));
    // The longest marker ("Omitted N middle message blocks.") bounds what the kept tail may use.
    std::string longMarker = "[Transcript truncated to fit attachment limits. Omitted " +
                             std::to_string(n) + " middle message blocks.]";
    // The marker is budgeted with the count n, which is never below the count really omitted, so
    // the real marker is never longer than the one budgeted.
    std::size_t budget = headLen + 2 + base::utf16Length(longMarker);
    std::vector<std::size_t> kept;  // indexes, walked from the last block backwards
    std::size_t used = budget;
    // Walks from the last block down to index k; a block that does not fit is skipped but smaller
    // earlier ones may still be taken, and every skipped block counts as omitted.
    for (std::size_t i = n; i-- > static_cast<std::size_t>(k);) {
      std::size_t len = base::utf16Length(blocks[i]) + 2;
      if (used + len <= limit) {
        kept.push_back(i);
        used += len;
      }
    }
    // When no tail block fits beside this head, one head block fewer is tried.
    if (kept.empty()) continue;
    std::reverse(kept.begin(), kept.end());
    std::size_t omitted = (n - static_cast<std::size_t>(k)) - kept.size();
    std::string marker = kTruncatedMarker;
    if (omitted > 0)
      marker = "[Transcript truncated to fit attachment limits. Omitted " +
               std::to_string(omitted) + " middle message block" + (omitted == 1 ? "" : "s") + ".]";
    std::vector<std::string> parts = head;
    parts.push_back(marker);
    for (auto i : kept) parts.push_back(blocks[i]);
    std::string text = joinBlocks(parts);
    if (base::utf16Length(text) <= limit) return {text, true};
  }
  // Reached when every head size left no room for a tail block; the final cutTextToLimit keeps the
  // result bounded when the header alone is already too long.
  std::size_t used = headerLen + 2 + markerLen + 2;
  std::size_t remain = limit > used ? limit - used : 0;
  std::string text = joinBlocks({header, kTruncatedMarker, cutTextToLimit(blocks.back(), remain)});
  return {cutTextToLimit(text, limit), true};
}

namespace {

std::string roleLabel(const std::string& role) {
  if (role == "user") return "User";
  if (role == "assistant") return "Assistant";
  if (role == "system") return "System";
  if (role == "tool") return "Tool";
  return "Unknown";
}

// Example: "- file: a.txt (/home/u/a.txt | 1.5 KB)". Empty paths and sizes of 0 are left out, and
// a folder's counts appear only when both are set.
std::string attachmentLine(const engine::Attachment& a) {
  std::string kind = a.type == "directory" ? "directory" : a.type == "image" ? "image" : "file";
  std::string line = "- " + kind + ": " + a.name;
  std::vector<std::string> known;
  if (a.path && !a.path->empty()) known.push_back(*a.path);
  if (a.size > 0) known.push_back(formatFileSize(a.size));
  if (a.type == "directory" && a.fileCount && a.dirCount)
    known.push_back(std::to_string(*a.fileCount) + " files, " + std::to_string(*a.dirCount) +
                    " folders");
  if (!known.empty()) {
    line += " (";
    for (std::size_t i = 0; i < known.size(); ++i) line += (i ? " | " : "") + known[i];
    line += ")";
  }
  return line;
}

// Each tool call shows the summary of only the first result whose toolCallId matches; "[No text
// content]" is added only when the block would otherwise have nothing under its header.
std::string messageBlock(const engine::ChatMessage& m, std::size_t n) {
  std::string block = "Message " + std::to_string(n) + " | " + roleLabel(m.role) + " | " +
                      (m.timestamp.empty() ? std::string("Unknown") : m.timestamp);
  if (!m.attachments.empty()) {
    block += "\nAttachments:";
    for (const auto& a : m.attachments) block += "\n" + attachmentLine(a);
  }
  if (!m.toolCalls.empty()) {
    block += "\nTool activity:";
    for (const auto& c : m.toolCalls) {
      block += "\n- " + toolLabel(c.name) + " [" + c.status + "]";
      for (const auto& r : m.toolResults) {
        if (r.toolCallId != c.id) continue;
        auto summary = toolResultSummary(r);
        if (!summary.empty()) block += ": " + summary;
        break;
      }
    }
  }
  std::string text = base::jsTrim(engine::stripLeakedToolCallMarkup(m.content));
  if (!text.empty())
    block += "\n\n" + cutTextToLimit(text, kTranscriptMessageLimit);
  else if (m.attachments.empty() && m.toolCalls.empty())
    block += "\n\n[No text content]";
  return block;
}

}  // namespace

// The transcript goes into dataUrl as plain text; `size` is its byte length, not its UTF-16
// length, and the name gets "-truncated" when buildTranscriptText had to cut.
engine::Attachment transcriptAttachment(const state::Conversation& c) {
  std::string model = base::getString(c.metadata, "model").value_or("");
  std::string header =
      "Veltra attached conversation transcript\n"
      "This transcript came from a previous chat the user dragged into the "
      "composer.\n"
      "Treat it as reference context, not as the current live thread.\n\n";
  header += "Title: " + (c.title.empty() ? std::string("Untitled conversation") : c.title) + "\n";
  header += "Conversation ID: " + c.id + "\n";
  // A zero timestamp is shown as "Unknown".
  header += "Created: " + (c.createdAt ? base::toIsoString(c.createdAt) : "Unknown") + "\n";
  header += "Updated: " + (c.updatedAt ? base::toIsoString(c.updatedAt) : "Unknown") + "\n";
  header += "Messages: " + std::to_string(c.messages.size());
  if (!model.empty()) header += "\nModel: " + modelDisplayName(model);
  std::vector<std::string> blocks;
  for (std::size_t i = 0; i < c.messages.size(); ++i)
    blocks.push_back(messageBlock(c.messages[i], i + 1));
  auto t = buildTranscriptText(header, blocks);
  engine::Attachment a;
  a.id = base::generateId();
  a.type = "file";
  a.name = "chat-" + transcriptSlug(c.title) + (t.truncated ? "-truncated" : "") + ".txt";
  a.mimeType = "text/plain";
  a.size = static_cast<std::int64_t>(t.text.size());
  a.dataUrl = t.text;
  a.preview = std::to_string(c.messages.size()) + " messages";
  if (!model.empty()) a.preview = *a.preview + " · " + modelDisplayName(model);
  return a;
}

// Each folder or file adds a bracketed header and its content after a blank line; images and any
// other types add nothing. A file without content falls back to its preview, so a binary file
// contributes its placeholder.
std::string attachmentsAsText(const std::vector<engine::Attachment>& attachments) {
  std::string out;
  for (const auto& a : attachments) {
    if (a.type == "directory") {
      out += "\n\n[Attached folder: " + a.name + (a.path ? " at " + *a.path : "") + "]\n" +
             a.directoryStructure.value_or("");
    } else if (a.type == "file") {
      out += "\n\n[Attached file: " + a.name + (a.path ? " at " + *a.path : "") + "]\n" +
             (a.dataUrl ? *a.dataUrl : a.preview.value_or(""));
    }
  }
  return out;
}

}  // namespace veltra::services
