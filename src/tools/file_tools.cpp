/*
 * Builds the file tools an agent can call. Each tool coroutine turns loose JSON arguments into
 * typed values, refuses missing or cut-off content early, and hands the blocking work to an
 * operation run on a worker through base::offload. Tools that change a file first wait on the
 * per-file write lock through runLocked; move_file takes both of its locks in sorted order. Reads,
 * listings and searches run without a lock. Each operation's FileOpResult becomes a ToolResult
 * through toResult. fileTools and webFileTools return the declarations with their parameter
 * schemas, and the dialog tools go through one process-wide runner that setFileDialogRunner
 * installs.
 */
#include "tools/file_tools.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <nlohmann/json.hpp>
#include <variant>

#include "base/log.h"
#include "base/text.h"
#include "platform/http.h"
#include "tools/code_search.h"
#include "tools/file_dialogs.h"
#include "tools/file_edit.h"
#include "tools/file_operations.h"
#include "tools/output_buffers.h"

namespace veltra::tools {

using base::Task;

// runDialog returns this when no dialog runner is installed.
const char* const FILE_DIALOG_UNAVAILABLE =
    "Dialog not available: file dialogs need the desktop window, which is not running in this "
    "session. Ask the user for the file path instead.";

// Built for a call whose arguments arrived cut off. An empty path leaves out the " to {path}"
// part. checkContentArgs and editFileTool check for this before any write happens.
std::string truncatedContentError(const std::string& toolName, const std::string& path) {
  return "The arguments of this " + toolName +
         " call arrived cut off (the reply hit the output limit), so the content is incomplete "
         "and was NOT written" +
         (path.empty() ? std::string() : " to " + path) +
         ". Send it again in smaller parts: write the first part with write_file, then add the "
         "rest with edit_file.";
}

namespace {

// 512 << 20 = 536,870,912 bytes (512 MiB), the limit that the download error message names.
constexpr std::size_t kMaxDownloadBytes = 512u << 20;

// ---------------------------------------------------------------------------------------------
// Arguments.

std::string jsType(const Json& args, const char* key) {
  // Gives "undefined" for a missing key or for args that are not an object. Arrays, null and
  // objects all report "object", in the manner of JavaScript typeof, for use in error texts.
  if (!args.is_object() || !args.contains(key)) return "undefined";
  const auto& v = args[key];
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "boolean";
  return "object";
}

// Only a string value counts; a number or boolean under the key gives nothing.
std::optional<std::string> text(const Json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return std::nullopt;
  return args[key].get<std::string>();
}

// Loose booleans: only the exact string "true" is true, any nonzero number is true, and other
// types (or a missing key) give the fallback.
bool boolArg(const Json& args, const char* key, bool fallback) {
  if (!args.is_object() || !args.contains(key)) return fallback;
  const auto& v = args[key];
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) return v.get<std::string>() == "true";
  if (v.is_number()) return v.get<double>() != 0;
  return fallback;
}

// A positive line number (numeric text counts), truncated; nothing otherwise.
std::optional<std::int64_t> lineArg(const Json& args, std::initializer_list<const char*> keys) {
  // The keys are tried in order. A key whose value is not a finite number is skipped in favour of
  // the next key, but a finite value of zero or below ends the search with nothing. For example,
  // {"startLine": "abc", "start_line": 5} gives 5, while {"startLine": 0, "start_line": 5} gives
  // nothing.
  for (const char* key : keys) {
    if (!args.is_object() || !args.contains(key)) continue;
    const auto& v = args[key];
    double d = NAN;
    if (v.is_number()) d = v.get<double>();
    if (v.is_string()) {
      auto s = base::jsTrim(v.get<std::string>());
      char* end = nullptr;
      // The trimmed text must parse in full: " 12 " gives 12, "12px" leaves end on 'p' and becomes
      // NaN, and "2.9" later truncates to 2.
      d = s.empty() ? NAN : std::strtod(s.c_str(), &end);
      if (end && *end) d = NAN;
    }
    if (!std::isfinite(d)) continue;
    if (d > 0) return static_cast<std::int64_t>(std::trunc(d));
    return std::nullopt;
  }
  return std::nullopt;
}

// Unlike lineArg, this reads only JSON numbers; numeric text gives the fallback. Fractions
// truncate toward zero (-1.5 gives -1), and negative values pass through unchanged.
std::int64_t intArg(const Json& args, const char* key, std::int64_t fallback) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_number()) return fallback;
  double d = args[key].get<double>();
  return std::isfinite(d) ? static_cast<std::int64_t>(std::trunc(d)) : fallback;
}

// An error takes precedence over data; warnings are passed on only with a success.
ToolResult toResult(const std::string& name, const FileOpResult& r) {
  if (r.error) return createErrorResult(name, formatFileOpError(*r.error));
  return createSuccessResult(name, r.data, r.warnings);
}

// Runs the blocking operation on a worker without taking any lock; used by tools that only read,
// or whose locks are already held.
Task<ToolResult> runOp(std::string name, std::function<FileOpResult()> op) {
  FileOpResult r = co_await base::offload(std::move(op));
  co_return toResult(name, r);
}

// Runs `op` while holding the write lock of `path`.
Task<ToolResult> runLocked(std::string name, std::string path, std::function<FileOpResult()> op) {
  // The lock key comes from the home-expanded path. The guard lives across the offloaded operation
  // and is released when this coroutine ends, so a second change to the same file waits for the
  // first one to finish.
  FileLockGuard guard = co_await lockFile(expandHome(path));
  FileOpResult r = co_await base::offload(std::move(op));
  co_return toResult(name, r);
}

// ---------------------------------------------------------------------------------------------
// Tools.

Task<ToolResult> readFileTool(Json args, ToolExecutionContext) {
  auto path = text(args, "path").value_or("");
  // Three spellings are accepted for each bound; the first valid one found wins.
  auto start = lineArg(args, {"startLine", "StartLine", "start_line"});
  auto end = lineArg(args, {"endLine", "EndLine", "end_line"});
  bool numbered = boolArg(args, "showLineNumbers", true);
  // A missing path becomes "" here, and readFileOp decides how to answer it.
  auto op = [path, start, end, numbered] { return readFileOp(path, start, end, numbered); };
  FileOpResult r = co_await base::offload(std::move(op));
  if (!r.error) {
    FileReadMetric m;
    // A bytesRead field marks a read that went to disk; a result without it is counted as a cache
    // hit.
    m.hostWindow = r.data.contains("bytesRead");
    m.bytesRead = m.hostWindow ? r.data["bytesRead"].get<std::int64_t>() : 0;
    m.partial = r.data.value("isPartialRead", false);
    m.overview = r.data.value("isOverview", false);
    m.cacheHit = !m.hostWindow;
    recordFileReadMetric(m);
  }
  co_return toResult("read_file", r);
}

Task<ToolResult> searchInFileTool(Json args, ToolExecutionContext) {
  auto path = text(args, "path").value_or("");
  auto query = text(args, "query").value_or("");
  // The defaults are 2 context lines and 10 matches; given values are passed on without clamping.
  auto context = intArg(args, "contextLines", 2);
  auto max = intArg(args, "maxMatches", 10);
  std::function<FileOpResult()> op = [path, query, context, max] {
    return searchInFileOp(path, query, context, max);
  };
  const std::string toolName = "search_in_file";
  co_return co_await runOp(toolName, std::move(op));
}

// Gives the error result to send back, or nothing when the call may go ahead. The order of the
// checks sets which problem is reported: missing path, then missing or null content, then
// non-string content, and only then truncation. createFile changes only the wording.
std::optional<ToolResult> checkContentArgs(const std::string& name, const Json& args,
                                           const ToolExecutionContext& ctx, bool createFile) {
  auto path = text(args, "path");
  if (!path)
    return createErrorResult(
        name, "Missing 'path' parameter. Required: {\"path\": \"...\", \"content\": \"...\"}");
  if (!args.contains("content") || args["content"].is_null())
    return createErrorResult(name, "Missing 'content' parameter for path=\"" + *path +
                                       (createFile ? "\". Provide the actual file content."
                                                   : "\". Provide the actual file content as a "
                                                     "string."));
  if (!args["content"].is_string())
    return createErrorResult(
        name, "Invalid 'content' type: expected string, got " + jsType(args, "content") + ".");
  if (ctx.argumentsTruncated) return createErrorResult(name, truncatedContentError(name, *path));
  return std::nullopt;
}

Task<ToolResult> writeFileTool(Json args, ToolExecutionContext ctx) {
  if (auto refused = checkContentArgs("write_file", args, ctx, false)) co_return *refused;
  // checkContentArgs has already confirmed that both values are strings, so dereferencing these is
  // valid.
  auto path = *text(args, "path");
  auto content = *text(args, "content");
  bool skipBackup = boolArg(args, "skipBackup", false);
  std::function<FileOpResult()> op = [path, content, skipBackup] {
    return writeFileOp(path, content, skipBackup);
  };
  const std::string toolName = "write_file";
  co_return co_await runLocked(toolName, path, std::move(op));
}

Task<ToolResult> createFileTool(Json args, ToolExecutionContext ctx) {
  if (auto refused = checkContentArgs("create_file", args, ctx, true)) co_return *refused;
  // The path stays raw JSON because createFileOp runs validatePath again under the same profile.
  Json pathValue = args["path"];
  auto content = *text(args, "content");
  auto profile = platform::activeProfile();
  auto v = validatePath(pathValue, profile);
  // When the path is valid, the cleaned form is locked, so two spellings of one file share a lock.
  // Otherwise the raw string is locked; checkContentArgs has already confirmed it is a string.
  std::string lockPath = v.valid ? v.cleaned : pathValue.get<std::string>();
  std::function<FileOpResult()> op = [pathValue, content, profile] {
    return createFileOp(pathValue, content, profile);
  };
  const std::string toolName = "create_file";
  co_return co_await runLocked(toolName, lockPath, std::move(op));
}

// Sent when none of the three modes is given: no find, no complete line range and no edits.
const char* const kMissingMode =
    "Missing edit mode. You must provide one of:\n"
    "1. 'find' + 'replace': Find and replace text\n"
    "2. 'startLine' + 'endLine' + 'replace': Replace line range\n"
    "3. 'edits': Array of {find, replace} for multiple edits\n\n"
    "TIP: Read the file first with read_file to see the content.";

Task<ToolResult> editFileTool(Json args, ToolExecutionContext ctx) {
  const std::string name = "edit_file";
  auto path = text(args, "path");
  if (!path)
    co_return createErrorResult(
        name, "Missing required parameter 'path'. You must provide the file path to edit.");
  // Truncation is checked right after the path and before the edits are parsed, so no cut-off edit
  // list is ever applied.
  if (ctx.argumentsTruncated) co_return createErrorResult(name, truncatedContentError(name, *path));
  EditRequest req;
  req.path = *path;
  // The entries are checked in order, and the first bad one ends the call with its index. An edits
  // value that is not an array is ignored and leaves req.edits empty.
  if (args.contains("edits") && args["edits"].is_array()) {
    const auto& edits = args["edits"];
    for (std::size_t i = 0; i < edits.size(); ++i) {
      std::string n = std::to_string(i);
      const auto& e = edits[i];
      if (!e.is_object())
        co_return createErrorResult(name, "edits[" + n +
                                              "] is not an object. Each edit must be {find: "
                                              "\"...\", replace: \"...\"}.");
      // An empty find is refused along with a missing or non-string one.
      if (!e.contains("find") || !e["find"].is_string() || e["find"].get<std::string>().empty())
        co_return createErrorResult(name, "edits[" + n +
                                              "] is missing 'find' (must be a non-empty string). "
                                              "Got: " +
                                              jsType(e, "find"));
      if (!e.contains("replace") || !e["replace"].is_string())
        co_return createErrorResult(
            name, "edits[" + n +
                      "] is missing 'replace' (must be a string). Got: " + jsType(e, "replace"));
      req.edits.emplace_back(e["find"].get<std::string>(), e["replace"].get<std::string>());
    }
  }
  req.find = text(args, "find");
  req.replace = text(args, "replace");
  req.replaceAll = boolArg(args, "replaceAll", false);
  req.startLine = lineArg(args, {"startLine"});
  req.endLine = lineArg(args, {"endLine"});
  req.explanation = text(args, "explanation");
  // Line mode needs both bounds. For example, {"path": "a", "startLine": 3} has no complete range
  // and no find, so it gets kMissingMode.
  bool lineMode = req.startLine && req.endLine;
  if (!req.find && !lineMode && req.edits.empty()) co_return createErrorResult(name, kMissingMode);
  // With a non-empty edits list, no top-level replace is required; otherwise replace must be a
  // string for both the find and the line modes.
  if (req.edits.empty() && !req.replace)
    co_return createErrorResult(
        name, "Missing required parameter 'replace' for find/replace or line-based mode.");
  std::function<FileOpResult()> op = [req] { return editFile(req); };
  // The raw path is passed on, and runLocked expands "~" before it takes the lock.
  std::string lockPath = *path;
  co_return co_await runLocked(name, lockPath, std::move(op));
}

Task<ToolResult> listDirectoryTool(Json args, ToolExecutionContext) {
  auto path = text(args, "path").value_or("");
  bool recursive = boolArg(args, "recursive", false);
  // Hidden entries are included unless the caller turns this off.
  bool hidden = boolArg(args, "includeHidden", true);
  std::function<FileOpResult()> op = [path, recursive, hidden] {
    return listDirectoryOp(path, recursive, hidden);
  };
  const std::string toolName = "list_directory";
  co_return co_await runOp(toolName, std::move(op));
}

Task<ToolResult> createDirectoryTool(Json args, ToolExecutionContext) {
  auto path = text(args, "path").value_or("");
  std::function<FileOpResult()> op = [path] { return createDirectoryOp(path); };
  const std::string toolName = "create_directory";
  co_return co_await runOp(toolName, std::move(op));
}

Task<ToolResult> searchFilesTool(Json args, ToolExecutionContext ctx) {
  auto path = text(args, "path");
  auto pattern = text(args, "pattern");
  // Empty strings are refused just like missing ones.
  if (!path || !pattern || path->empty() || pattern->empty())
    co_return createErrorResult("search_files", "Missing required parameters: path and pattern");
  CodeSearchRequest req;
  // The search runs on the expanded path, but the result reports the path as the caller wrote it
  // (shown).
  req.path = expandHome(*path);
  req.pattern = *pattern;
  req.filePattern = text(args, "filePattern");
  req.caseSensitive = boolArg(args, "caseSensitive", false);
  // Capped at 50; no lower bound is enforced here.
  req.maxResults = std::min<std::int64_t>(intArg(args, "maxResults", 20), 50);
  // The flag is shared with the worker through a shared_ptr, so it outlives this frame. The abort
  // listener sets it, and searchCodebase receives it.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  base::AbortSignal::ListenerId listener = 0;
  if (ctx.signal) {
    // If the signal is already aborted, this throws before any work starts.
    if (ctx.signal->aborted()) ctx.signal->throwIfAborted();
    listener = ctx.signal->onAbort([cancelled] { cancelled->store(true); });
  }
  auto shown = *path;
  // Exceptions are caught on the worker and returned as text, so they become an error result
  // instead of leaving the offload.
  auto op = [req, cancelled, shown]() -> std::variant<Json, std::string> {
    try {
      Json r = searchCodebase(req, cancelled.get());
      r["path"] = shown;
      return r;
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  auto outcome = co_await base::offload(std::move(op));
  // The listener is removed before the abort check. An abort that arrives during the search still
  // throws here, even when the search itself finished.
  if (ctx.signal) {
    ctx.signal->removeListener(listener);
    ctx.signal->throwIfAborted();
  }
  if (auto* err = std::get_if<std::string>(&outcome))
    co_return createErrorResult("search_files", *err);
  auto& r = std::get<Json>(outcome);
  SearchMetric m;
  // This reads the counters that searchCodebase puts in its result, for the search metric.
  m.filesScanned = r["filesScanned"].get<std::int64_t>();
  m.bytesScanned = r["bytesScanned"].get<std::int64_t>();
  m.host = true;
  recordDirectorySearchMetric(m);
  co_return createSuccessResult("search_files", std::move(r));
}

Task<ToolResult> copyFileTool(Json args, ToolExecutionContext) {
  auto source = text(args, "source").value_or("");
  auto destination = text(args, "destination").value_or("");
  std::function<FileOpResult()> op = [source, destination] {
    return copyFileOp(source, destination);
  };
  const std::string toolName = "copy_file";
  // Only the destination is locked; the source is read without its lock.
  co_return co_await runLocked(toolName, destination, std::move(op));
}

Task<ToolResult> moveFileTool(Json args, ToolExecutionContext) {
  auto source = text(args, "source").value_or("");
  auto destination = text(args, "destination").value_or("");
  // Both paths are locked, always in the same order.
  std::string a = fileLockKey(expandHome(source)), b = fileLockKey(expandHome(destination));
  if (b < a) std::swap(a, b);
  FileLockGuard first = co_await lockFile(a);
  std::optional<FileLockGuard> second;
  // When source and destination share a key, the single lock is taken once.
  if (b != a) {
    FileLockGuard guard = co_await lockFile(b);
    second.emplace(std::move(guard));
  }
  // Both guards are held until this coroutine ends, so they cover the whole operation.
  std::function<FileOpResult()> op = [source, destination] {
    return moveFileOp(source, destination);
  };
  const std::string toolName = "move_file";
  // runOp, not runLocked, because the locks are already held here.
  co_return co_await runOp(toolName, std::move(op));
}

Task<ToolResult> deleteFileTool(Json args, ToolExecutionContext) {
  auto path = text(args, "path").value_or("");
  std::function<FileOpResult()> op = [path] { return deleteFileOp(path); };
  const std::string toolName = "delete_file";
  co_return co_await runLocked(toolName, path, std::move(op));
}

Task<ToolResult> restoreFileTool(Json args, ToolExecutionContext) {
  auto path = text(args, "path").value_or("");
  std::function<FileOpResult()> op = [path] { return restoreFileOp(path); };
  const std::string toolName = "restore_file";
  co_return co_await runLocked(toolName, path, std::move(op));
}

Task<ToolResult> listBackupsTool(Json args, ToolExecutionContext) {
  auto path = text(args, "path").value_or("");
  std::function<FileOpResult()> op = [path] { return listBackupsOp(path); };
  const std::string toolName = "list_file_backups";
  co_return co_await runOp(toolName, std::move(op));
}

// A function-local static: one runner for the process, created on first use. It stays empty until
// setFileDialogRunner installs one.
FileDialogRunner& dialogRunner() {
  static FileDialogRunner runner;
  return runner;
}

// [{name, extensions: [...]}, ...]; entries of another shape are left out.
std::vector<FileDialogFilter> dialogFilters(const Json& args) {
  std::vector<FileDialogFilter> out;
  if (!args.is_object() || !args.contains("filters") || !args["filters"].is_array()) return out;
  for (const auto& f : args["filters"]) {
    if (!f.is_object() || !f.contains("extensions") || !f["extensions"].is_array()) continue;
    FileDialogFilter filter;
    if (f.contains("name") && f["name"].is_string()) filter.name = f["name"].get<std::string>();
    for (const auto& e : f["extensions"]) {
      if (!e.is_string()) continue;
      std::string ext = e.get<std::string>();
      while (!ext.empty() && (ext.front() == '.' || ext.front() == '*')) ext.erase(0, 1);
      if (!ext.empty()) filter.extensions.push_back(ext);
    }
    if (filter.extensions.empty()) continue;
    // A filter without a name gets one built from its extensions: ["png", "jpg"] gives "*.png,
    // *.jpg".
    if (filter.name.empty())
      for (const auto& ext : filter.extensions) filter.name += (filter.name.empty() ? "*." : ", *.") + ext;
    out.push_back(std::move(filter));
  }
  return out;
}

Task<ToolResult> runDialog(std::string name, FileDialogRequest req, base::SignalPtr signal) {
  // A copy is taken, so a runner installed while this dialog is open does not affect this call.
  FileDialogRunner runner = dialogRunner();
  if (!runner) co_return createErrorResult(name, FILE_DIALOG_UNAVAILABLE);
  // multiple is read before req is moved into the runner.
  const bool many = req.multiple;
  std::optional<std::vector<std::string>> chosen;
  try {
    chosen = co_await runner(std::move(req), std::move(signal));
  } catch (const std::exception& e) {
    co_return createErrorResult(name, std::string("Dialog failed: ") + e.what());
  }
  // A cancelled dialog or an empty choice is a success with null, not an error.
  if (!chosen || chosen->empty()) co_return createSuccessResult(name, nullptr);
  // With multiple, the result is an array of paths; otherwise it is the first path as a string.
  if (many) co_return createSuccessResult(name, Json(*chosen));
  co_return createSuccessResult(name, chosen->front());
}

Task<ToolResult> openDialogTool(Json args, ToolExecutionContext ctx) {
  FileDialogRequest req;
  req.title = text(args, "title").value_or("Select a file");
  req.filters = dialogFilters(args);
  req.multiple = boolArg(args, "multiple", false);
  co_return co_await runDialog("open_file_dialog", std::move(req), ctx.signal);
}

Task<ToolResult> saveDialogTool(Json args, ToolExecutionContext ctx) {
  FileDialogRequest req;
  req.save = true;
  req.title = text(args, "title").value_or("Save file");
  req.filters = dialogFilters(args);
  req.defaultPath = text(args, "defaultPath").value_or("");
  co_return co_await runDialog("save_file_dialog", std::move(req), ctx.signal);
}

Task<ToolResult> downloadFileTool(Json args, ToolExecutionContext ctx) {
  const std::string name = "download_file";
  auto url = text(args, "url").value_or("");
  auto savePath = text(args, "savePath").value_or("");
  auto lower = base::asciiLower(url);
  if (!base::startsWith(lower, "http://") && !base::startsWith(lower, "https://"))
    co_return createErrorResult(name, "Only http and https URLs can be downloaded: " + url);
  platform::HttpRequest req;
  req.url = url;
  platform::ResponsePtr resp = co_await platform::httpClient().fetch(req, ctx.signal);
  // A response that is not ok is reported with its status code and status text, and nothing is
  // written.
  if (!resp->ok())
    co_return createErrorResult(name,
                                "HTTP " + std::to_string(resp->status) + ": " + resp->statusText);
  std::string body;
  // The body is read chunk by chunk until read yields nothing. The size check runs after each
  // chunk, so the body can pass the limit by up to one chunk before the transfer is cancelled.
  for (;;) {
    std::optional<std::string> chunk = co_await resp->read();
    if (!chunk) break;
    body += *chunk;
    if (body.size() > kMaxDownloadBytes) {
      resp->cancel();
      co_return createErrorResult(name, "Download too large: more than 512 MiB from " + url);
    }
  }
  // The body is moved into the operation. The write lock is taken only after the download
  // finishes, so it is never held during the network transfer.
  std::function<FileOpResult()> op = [url, savePath, body = std::move(body)] {
    return saveDownloadOp(url, savePath, body);
  };
  co_return co_await runLocked(name, savePath, std::move(op));
}

// ---------------------------------------------------------------------------------------------
// Declarations.

AgentTool tool(std::string name, std::string description, bool confirm,
               std::vector<ToolParameter> params, ToolExecuteFn fn,
               ToolCategory category = ToolCategory::FileManagement) {
  // The category defaults to FileManagement; in this file only download_file passes another one.
  AgentTool t;
  t.name = std::move(name);
  t.description = std::move(description);
  t.category = category;
  t.requiresConfirmation = confirm;
  t.parameters = std::move(params);
  t.execute = std::move(fn);
  return t;
}

// The item schema of a dialog filter entry, shared by the open and save dialogs.
Json filterItems() {
  return Json{{"type", "object"},
              {"properties",
               {{"name", {{"type", "string"}, {"description", "Filter name"}}},
                {"extensions", {{"type", "array"}, {"description", "Extensions without dots"}}}}},
              {"required", Json::array({"name", "extensions"})}};
}

}  // namespace

// The installed runner serves every later dialog call; installing an empty one makes them answer
// FILE_DIALOG_UNAVAILABLE.
void setFileDialogRunner(FileDialogRunner runner) { dialogRunner() = std::move(runner); }
FileDialogRunner fileDialogRunner() { return dialogRunner(); }

// The profile argument is not used. Six of these fifteen tools require confirmation: write_file,
// edit_file, move_file, delete_file, create_file and restore_file.
std::vector<AgentTool> fileTools(platform::Profile) {
  std::vector<AgentTool> v;
  v.push_back(tool(
      "read_file",
      "Read a text file. Files of more than 1000 lines are answered with an overview (outline of "
      "definitions, first 120 and last 60 lines) unless startLine/endLine ask for a range; one "
      "range returns at most 400 lines. Lines are numbered by default.",
      false,
      {param("path", "string", "The file path to read"),
       param("startLine", "number",
             "Start line (1-based). For large files, MUST provide this to get specific content "
             "instead of overview.",
             false),
       param("endLine", "number",
             "End line (1-based, inclusive). Use with startLine. Recommended chunk size: 100-200 "
             "lines.",
             false),
       param("showLineNumbers", "boolean", "Include line numbers (default: true)", false, true)},
      readFileTool));
  v.push_back(tool(
      "search_in_file",
      "Search inside one file for a text (case-insensitive) and return the matching lines with "
      "their line numbers and surrounding context.",
      false,
      {param("path", "string", "The file path to search in"),
       param("query", "string",
             "Text to search for (case-insensitive). Can be function name, variable, or any text."),
       param("contextLines", "number", "Lines of context around each match (default: 2)", false, 2),
       param("maxMatches", "number", "Maximum matches to return (default: 10)", false, 10)},
      searchInFileTool));
  v.push_back(tool(
      "write_file",
      "Write a whole file with the given content, creating parent folders. An existing file is "
      "backed up first (.veltra-backups beside it). REQUIRED: path + content (the actual text). "
      "Use edit_file for partial changes.",
      true,
      {param("path", "string", "Full file path (parent directories auto-created)"),
       param("content", "string", "REQUIRED: The complete file content as a string"),
       param("skipBackup", "boolean", "Skip creating a backup (not recommended)", false, false)},
      writeFileTool));
  ToolParameter edits =
      param("edits", "array", "Array of {find, replace} for multiple edits in one call", false);
  // Each edits entry is declared as an object that needs both find and replace, matching the
  // checks in editFileTool.
  edits.items = Json{{"type", "object"},
                     {"properties",
                      {{"find", {{"type", "string"}, {"description", "Text to find"}}},
                       {"replace", {{"type", "string"}, {"description", "Replacement text"}}}}},
                     {"required", Json::array({"find", "replace"})}};
  v.push_back(tool(
      "edit_file",
      "Edit an existing file: find/replace (tolerant of whitespace and line-ending differences), "
      "a line range replaced by new text, or several find/replace pairs applied together (all or "
      "nothing). Read the file first. Likely wrong matches and mass deletions are refused; the "
      "file is backed up before it changes.",
      true,
      {param("path", "string", "The file path to edit"),
       param("find", "string", "Text to find (for find/replace mode)", false),
       param("replace", "string",
             "Replacement text (required for find/replace and line-based modes)", false),
       param("replaceAll", "boolean", "Replace all occurrences of find text", false, false),
       param("startLine", "number", "Start line (1-based) for line-based mode", false),
       param("endLine", "number", "End line (1-based, inclusive) for line-based mode", false),
       edits,
       param("explanation", "string", "Description of what this edit does (recommended)", false)},
      editFileTool));
  v.push_back(
      tool("list_directory",
           "List the files and folders of a directory, optionally recursively (at most 3 levels; "
           "dependency and build folders are listed but not entered).",
           false,
           {param("path", "string", "The directory path to list"),
            param("recursive", "boolean",
                  "Recursively list subdirectories (max depth 3). Skips node_modules, .git, dist, "
                  "build. Default: false",
                  false, false),
            param("includeHidden", "boolean",
                  "Include hidden files/dirs (starting with dot). Default: true", false, true)},
           listDirectoryTool));
  v.push_back(tool("create_directory", "Create a directory and any missing parent directories.",
                   false,
                   {param("path", "string", "The directory path to create"),
                    param("recursive", "boolean", "Create parent directories too", false, true)},
                   createDirectoryTool));
  v.push_back(tool(
      "search_files",
      "Search the text files under a folder for a pattern (regular expression, or plain text "
      "when it is not a valid expression) and return the best-matching files with up to 8 "
      "matching lines each.",
      false,
      {param("path", "string", "Root directory to search in"),
       param("pattern", "string", "Text pattern to search for"),
       param("filePattern", "string",
             "File extension filter (e.g. \"*.ts\", \"*.py\", \"*.json\"). Default: all text files",
             false),
       param("caseSensitive", "boolean", "Case-sensitive search (default: false)", false, false),
       param("maxResults", "number", "Max matching files to return (default: 20)", false, 20)},
      searchFilesTool));
  v.push_back(tool("copy_file",
                   "Copy a file from source to destination (byte for byte; a file it replaces is "
                   "backed up first).",
                   false,
                   {param("source", "string", "The file to copy"),
                    param("destination", "string", "Where to put the copy")},
                   copyFileTool));
  v.push_back(tool("move_file", "Move or rename a file (a file it replaces is backed up first).",
                   true,
                   {param("source", "string", "The file to move"),
                    param("destination", "string", "The new path")},
                   moveFileTool));
  v.push_back(tool("delete_file", "Delete a file. A backup is created before deletion.", true,
                   {param("path", "string", "The file path to delete")}, deleteFileTool));
  v.push_back(tool("create_file",
                   "Create a file with content (or overwrite one, after backing it up); the path "
                   "is checked and normalised and parent folders are created.",
                   true,
                   {param("path", "string", "Full path of the file to create"),
                    param("content", "string", "The complete file content")},
                   createFileTool));
  v.push_back(tool("restore_file",
                   "Restore the newest backup of a file (the current content is backed up "
                   "first).",
                   true, {param("path", "string", "The file path to restore")}, restoreFileTool));
  v.push_back(tool("list_file_backups", "List the backups kept of a file, newest first.", false,
                   {param("path", "string", "The file path to list backups for")},
                   listBackupsTool));
  ToolParameter openFilters = param("filters", "array",
                                    "File type filters (e.g., [{name: \"Images\", extensions: "
                                    "[\"png\", \"jpg\"]}])",
                                    false);
  openFilters.items = filterItems();
  v.push_back(tool("open_file_dialog", "Open a file picker dialog for the user to select a file.",
                   false,
                   {param("title", "string", "Dialog title", false, "Select a file"), openFilters,
                    param("multiple", "boolean", "Allow multiple file selection", false, false)},
                   openDialogTool));
  ToolParameter saveFilters = param("filters", "array", "File type filters", false);
  saveFilters.items = filterItems();
  v.push_back(tool("save_file_dialog",
                   "Open a save file dialog for the user to choose a save location.", false,
                   {param("title", "string", "Dialog title", false, "Save file"),
                    param("defaultPath", "string", "Default file path/name", false), saveFilters},
                   saveDialogTool));
  return v;
}

// download_file is kept apart from the file tools, in the WebAutomation category, and requires
// confirmation.
std::vector<AgentTool> webFileTools(platform::Profile) {
  std::vector<AgentTool> v;
  v.push_back(tool("download_file",
                   "Download a URL (http or https) to a file on disk; a file it replaces is backed "
                   "up first.",
                   true,
                   {param("url", "string", "The URL to download"),
                    param("savePath", "string", "Where to save the file")},
                   downloadFileTool, ToolCategory::WebAutomation));
  return v;
}

}  // namespace veltra::tools
