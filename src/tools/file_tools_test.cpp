/*
 * Exercises the file tools end to end through a ToolRegistry built for the Linux profile, against
 * files in a per-test TempTree. The fixture's run helper drives each call to completion on the
 * core loop and hands back its ToolResult. SetUp empties the read cache first, so reads made in
 * one test cannot affect another. The cases cover ranged reads and overviews, refusal of binary
 * and non-UTF-8 text, backup retention, kept line endings, byte order mark and mode, refusal of
 * truncated arguments, serialised concurrent edits, copy/move/delete/restore, directory listing
 * limits, path validation on both profiles and the code search.
 */
#include "tools/file_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <set>

#include "base/runtime.h"
#include "base/time_format.h"
#include "tools/file_support.h"
#include "tools/file_test_support.h"
#include "tools/registry.h"

namespace veltra::tools {
namespace {

using test_support::numberedLines;
using test_support::TempTree;

class FileTools : public ::testing::Test {
 protected:
  void SetUp() override { readCacheClear(); }
  // Blocks on the tool's task with base::runOnCore, so every test body reads as sequential code
  // even though the tool's file work runs on a worker.
  ToolResult run(const std::string& name, Json args, ToolExecutionContext ctx = {}) {
    return base::runOnCore<ToolResult>(
        registry.executeTool(name, std::move(args), true, std::move(ctx)));
  }
  // Empty string when the call succeeded, which keeps the find() checks below from throwing on a
  // missing error.
  std::string error(const ToolResult& r) { return r.error.value_or(""); }
  ToolRegistry registry{platform::Profile::Linux};
  TempTree tree;
};

// With 1500 lines the whole-file read becomes an overview: the omitted count 1320 is 1500 minus
// the head and tail lines shown, so those two together make 180.
TEST_F(FileTools, ReadsRangesOverviewsAndRefusesBinary) {
  auto big = tree.write("big.ts", numberedLines(1500));
  auto r = run("read_file", {{"path", big}});
  ASSERT_FALSE(r.error);
  EXPECT_TRUE(r.result["isOverview"].get<bool>());
  EXPECT_NE(r.result["content"].get<std::string>().find("[... 1320 lines omitted ...]"),
            std::string::npos);
  // startLine arrives as the string "100" and is still accepted. The range 100..900 is cut to 400
  // lines, 100 + 400 - 1 = 499, and the content notes the cap.
  r = run("read_file", {{"path", big}, {"startLine", "100"}, {"endLine", 900}});
  EXPECT_EQ(r.result["range"], (Json{{"start", 100}, {"end", 499}}));
  EXPECT_NE(r.result["content"].get<std::string>().find("capped to 400 lines"), std::string::npos);
  r = run("read_file", {{"path", big}, {"startLine", -5}, {"endLine", 2}});
  EXPECT_EQ(r.result["range"], (Json{{"start", 1}, {"end", 2}}));

  // A binary file and a file with a lone non-UTF-8 byte both get a read error naming the encoding,
  // not "file not found".
  auto bin = tree.write("x.bin", std::string("\x7f"
                                             "ELF\0\0\0\1",
                                             8));
  r = run("read_file", {{"path", bin}});
  EXPECT_NE(error(r).find("[FILE_READ_ERROR] Cannot read"), std::string::npos) << error(r);
  EXPECT_NE(error(r).find("not UTF-8 text"), std::string::npos);
  auto latin1 = tree.write("l.txt", "caf\xe9\n");
  EXPECT_NE(error(run("read_file", {{"path", latin1}})).find("not UTF-8 text"), std::string::npos);
  // The not-found error is checked in full: message, the path, and the advice line.
  r = run("read_file", {{"path", tree.path("nope.txt")}});
  EXPECT_EQ(error(r), "[FILE_NOT_FOUND] File not found: " + tree.path("nope.txt") +
                          "\nPath: " + tree.path("nope.txt") +
                          "\n\n→ Check that the file path is correct and the file exists.");
}

TEST_F(FileTools, SearchInFile) {
  // Twenty-five "Needle" lines plus one extra. The lowercase query still matches, only ten matches
  // come back with truncated set, and each context marks the matched line with '>' and the others
  // with a space.
  auto f = tree.write("s.txt", numberedLines(25, "\n", "Needle ") + "x\n");
  auto r = run("search_in_file", {{"path", f}, {"query", "needle"}});
  ASSERT_FALSE(r.error) << error(r);
  EXPECT_EQ(r.result["matches"].size(), 10u);
  EXPECT_TRUE(r.result["truncated"].get<bool>());
  EXPECT_EQ(r.result["matches"][1]["context"],
            " 1: Needle 1\n>2: Needle 2\n 3: Needle 3\n 4: Needle 4");
}

TEST_F(FileTools, WritesKeepBackupsAndConventions) {
  auto f = tree.path("dir/new/a.md");
  // The first write creates the missing parent folders and reports a new file with no backup.
  auto r = run("write_file", {{"path", f}, {"content", "first\n"}});
  ASSERT_FALSE(r.error) << error(r);
  EXPECT_TRUE(r.result["isNewFile"].get<bool>());
  EXPECT_EQ(r.result["backupPath"], nullptr);
  // Seven more writes each back up the previous content, but only five backups are kept. They are
  // listed newest first, so index 0 holds "version 7" (the content before the last write) and
  // index 4 holds "version 3".
  for (int i = 2; i <= 8; ++i) {
    r = run("write_file", {{"path", f}, {"content", "version " + std::to_string(i) + "\n"}});
    ASSERT_FALSE(r.error);
  }
  auto backups = listBackups(f);
  ASSERT_EQ(backups.size(), 5u);
  EXPECT_EQ(TempTree::read(backups[0].path), "version 7\n");  // the newest, byte for byte
  EXPECT_EQ(TempTree::read(backups[4].path), "version 3\n");
  // Backup files must be owner-only (0600) and their folder 0700.
  struct stat st {};
  ::stat(backups[0].path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::stat(parentDirectory(backups[0].path).c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // CRLF, BOM and mode of the old file are kept.
  auto crlf = tree.write("w.ts", "\xEF\xBB\xBFone\r\ntwo\r\n");
  ::chmod(crlf.c_str(), 0755);
  // The new content uses bare "\n", yet the old file's byte order mark, CRLF breaks and 0755 mode
  // carry over. The short replacement also draws a warning.
  r = run("write_file", {{"path", crlf}, {"content", "uno\ndos\n"}});
  ASSERT_FALSE(r.error);
  EXPECT_EQ(TempTree::read(crlf), "\xEF\xBB\xBFuno\r\ndos\r\n");
  ::stat(crlf.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_NE(r.result["warningMessage"].get<std::string>().find("Very short content"),
            std::string::npos);

  // A placeholder for elided text inside the content is flagged as truncation in the warnings
  // array rather than refused.
  r = run("write_file",
          {{"path", tree.path("t.md")}, {"content", "a [... rest of the file unchanged ...] b"}});
  EXPECT_NE(r.result["warnings"][0].get<std::string>().find("🚨 TRUNCATION DETECTED"),
            std::string::npos);
}

TEST_F(FileTools, ABinaryFileIsNeverTreatedAsNew) {
  // Even with skipBackup set, overwriting a file whose bytes are not text still reports an
  // existing file and leaves a byte-for-byte backup of the old bytes.
  std::string bytes("PK\3\4\0\0binary", 12);
  auto f = tree.write("a.zip", bytes);
  auto r = run("write_file", {{"path", f}, {"content", "text now"}, {"skipBackup", true}});
  ASSERT_FALSE(r.error) << error(r);
  EXPECT_FALSE(r.result["isNewFile"].get<bool>());
  ASSERT_TRUE(r.result["backupPath"].is_string());
  EXPECT_EQ(TempTree::read(r.result["backupPath"].get<std::string>()), bytes);
}

TEST_F(FileTools, TruncatedContentIsRefused) {
  auto f = tree.write("a.txt", "keep me\n");
  // argumentsTruncated marks the call's arguments as cut off. write_file and create_file refuse,
  // edit_file reports nothing was written, and the file keeps its content.
  ToolExecutionContext ctx;
  ctx.argumentsTruncated = true;
  for (auto name : {"write_file", "create_file"}) {
    auto r = run(name, {{"path", f}, {"content", "cut off"}}, ctx);
    EXPECT_NE(error(r).find("arrived cut off"), std::string::npos) << name;
  }
  auto r = run("edit_file", {{"path", f}, {"find", "keep"}, {"replace", "lose"}}, ctx);
  EXPECT_NE(error(r).find("was NOT written"), std::string::npos);
  EXPECT_EQ(TempTree::read(f), "keep me\n");
}

// Forty edits of one file are started together, each rewriting its own line. All must succeed and
// the file must end with every change, which only holds if edits of one file run one after another
// on fresh content.
TEST_F(FileTools, ConcurrentEditsOfOneFileLoseNothing) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "slot" + std::to_string(i) + " = 0\n";
  auto f = tree.write("c.txt", text);
  auto all = [&]() -> base::Task<std::vector<ToolResult>> {
    std::vector<base::Promise<ToolResult>> calls;
    for (int i = 0; i < 40; ++i) {
      Json args = {{"path", f},
                   {"find", "slot" + std::to_string(i) + " = 0"},
                   {"replace", "slot" + std::to_string(i) + " = 1"}};
      // base::spawn starts each call at once, so all forty are in flight before the first result
      // is awaited.
      calls.push_back(base::spawn(registry.executeTool("edit_file", args, true, {})));
    }
    std::vector<ToolResult> out;
    for (auto& c : calls) out.push_back(co_await c.get());
    co_return out;
  };
  auto results = base::runOnCore(all());
  for (auto& r : results) EXPECT_FALSE(r.error) << error(r);
  std::string expected;
  for (int i = 0; i < 40; ++i) expected += "slot" + std::to_string(i) + " = 1\n";
  EXPECT_EQ(TempTree::read(f), expected);
}

TEST_F(FileTools, CopyMoveDeleteRestore) {
  std::string bytes("\x89PNG\r\n\x1a\n\0\1\2", 11);
  auto src = tree.write("img.png", bytes);
  auto dst = tree.write("out/img.png", "old destination");
  // Copying over an existing destination backs up the old destination first.
  auto r = run("copy_file", {{"source", src}, {"destination", dst}});
  ASSERT_FALSE(r.error) << error(r);
  EXPECT_EQ(TempTree::read(dst), bytes);
  ASSERT_TRUE(r.result["backupPath"].is_string());
  EXPECT_EQ(TempTree::read(r.result["backupPath"].get<std::string>()), "old destination");

  auto other = tree.write("other.txt", "moved text");
  // Moving onto the same destination backs up the copied bytes it replaces.
  r = run("move_file", {{"source", other}, {"destination", dst}});
  ASSERT_FALSE(r.error) << error(r);
  EXPECT_EQ(TempTree::read(dst), "moved text");
  EXPECT_EQ(TempTree::read(r.result["backupPath"].get<std::string>()), bytes);

  // Deleting leaves a backup, and restore_file brings back the newest one, "moved text".
  r = run("delete_file", {{"path", dst}});
  ASSERT_FALSE(r.error);
  EXPECT_FALSE(std::filesystem::exists(dst));
  r = run("restore_file", {{"path", dst}});
  ASSERT_FALSE(r.error) << error(r);
  EXPECT_EQ(TempTree::read(dst), "moved text");
  // Three backups by now: copy, move and delete each made one. Every timestamp must parse as ISO
  // time.
  auto listed = run("list_file_backups", {{"path", dst}});
  EXPECT_EQ(listed.result["count"], 3);
  for (auto& b : listed.result["backups"])
    EXPECT_TRUE(base::parseIso(b["timestamp"].get<std::string>()).has_value());

  // With no backups at all, restore fails with this exact message.
  r = run("restore_file", {{"path", tree.path("never.txt")}});
  EXPECT_EQ(error(r),
            "[RESTORE_FAILED] No backup found for this file\nPath: " + tree.path("never.txt"));
}

// Only regular, correctly named files in the backup folder count as backups. A symbolic link with
// a backup-style name and a file with a non-timestamp suffix are both skipped, so restore finds
// nothing.
TEST_F(FileTools, RestoreTakesOnlyBackupsThisProgramMade) {
  auto f = tree.write("p/secret.txt", "mine\n");
  auto outside = tree.write("elsewhere.txt", "planted\n");
  std::filesystem::create_directories(tree.path("p/.veltra-backups"));
  // A link and a wrongly named file planted in the backup folder are ignored.
  std::filesystem::create_symlink(
      outside, tree.path("p/.veltra-backups/secret.txt.backup.2099-01-01T00-00-00-000Z"));
  tree.write("p/.veltra-backups/secret.txt.backup.latest", "planted\n");
  auto r = run("restore_file", {{"path", f}});
  EXPECT_NE(error(r).find("No backup found"), std::string::npos);
  // A backup folder that is itself a link is not used.
  auto g = tree.write("q/a.txt", "v1\n");
  std::filesystem::create_directories(tree.path("evil"));
  // When the backup folder itself is a symbolic link, the write still succeeds but makes no
  // backup, and nothing lands in the link's target.
  std::filesystem::create_directory_symlink(tree.path("evil"), tree.path("q/.veltra-backups"));
  r = run("write_file", {{"path", g}, {"content", "v2\n"}});
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.result["backupPath"], nullptr);
  EXPECT_TRUE(std::filesystem::is_empty(tree.path("evil")));
}

TEST_F(FileTools, ListDirectoryDirectoriesAndDialogs) {
  tree.write("a/b/c/d/e.txt", "x");
  tree.write("node_modules/m/i.js", "x");
  tree.write(".dot", "x");
  std::filesystem::create_directory_symlink(tree.path(), tree.path("a/loop"));
  // The recursive listing names node_modules but does not enter it, stops descending at a/b/c/d,
  // and lists the a/loop link without following it back into the tree.
  auto r = run("list_directory", {{"path", tree.path()}, {"recursive", true}});
  ASSERT_FALSE(r.error) << error(r);
  std::set<std::string> rel;
  for (auto& e : r.result["entries"]) rel.insert(e["relativePath"].get<std::string>());
  EXPECT_TRUE(rel.count("node_modules"));
  EXPECT_FALSE(rel.count("node_modules/m"));
  EXPECT_TRUE(rel.count("a/b/c/d"));
  EXPECT_FALSE(rel.count("a/b/c/d/e.txt"));
  EXPECT_TRUE(rel.count("a/loop"));
  EXPECT_FALSE(rel.count("a/loop/a"));
  // Without hidden entries the only top-level file, .dot, is dropped, so totalFiles is 0 and "a"
  // comes first.
  auto flat = run("list_directory", {{"path", tree.path()}, {"includeHidden", false}});
  EXPECT_EQ(flat.result["entries"][0]["name"], "a");
  EXPECT_EQ(flat.result["totalFiles"], 0);

  // Creating an existing folder succeeds and says so through alreadyExisted.
  r = run("create_directory", {{"path", tree.path("a")}});
  EXPECT_TRUE(r.result["alreadyExisted"].get<bool>());
  // Both dialogs answer with the shared no-window error here.
  EXPECT_EQ(error(run("open_file_dialog", Json::object())), FILE_DIALOG_UNAVAILABLE);
  EXPECT_EQ(error(run("save_file_dialog", Json::object())), FILE_DIALOG_UNAVAILABLE);
}

TEST_F(FileTools, CreateFileValidatesPaths) {
  // "." and ".." segments are folded before the file is created, and the result reports the
  // cleaned path.
  auto r = run("create_file", {{"path", tree.path("x/./y/../z.txt")}, {"content", "hello there"}});
  ASSERT_FALSE(r.error) << error(r);
  EXPECT_EQ(r.result["path"], tree.path("x/z.txt"));
  EXPECT_EQ(TempTree::read(tree.path("x/z.txt")), "hello there");

  // Under the Windows profile, slashes become backslashes and "." and ".." are folded. A reserved
  // device name and the "|" character are refused, and a UNC path is kept as given.
  struct Case {
    const char* path;
    bool valid;
    const char* cleaned;
    const char* error;
  } windows[] = {
      {"C:/tmp/./a/../b.txt", true, "C:\\tmp\\b.txt", ""},
      {"c:\\Users\\me\\con.txt", false, "", "\"con.txt\" uses a reserved Windows name"},
      {"C:\\a|b.txt", false, "", "Path contains invalid characters: |"},
      {"\\\\server\\share\\x.txt", true, "\\\\server\\share\\x.txt", ""},
  };
  for (auto& c : windows) {
    SCOPED_TRACE(c.path);
    auto v = validatePath(Json(c.path), platform::Profile::Windows);
    EXPECT_EQ(v.valid, c.valid);
    if (c.valid)
      EXPECT_EQ(v.cleaned, c.cleaned);
    else
      EXPECT_EQ(v.errors.at(0), c.error);
  }
  EXPECT_EQ(windowsParentDirectory("C:\\a\\b.txt"), "C:\\a");
  // Under the Linux profile "~" is expanded and a Windows-looking path is left untouched.
  auto posix = validatePath(Json("~/notes/./x.md"), platform::Profile::Linux);
  EXPECT_TRUE(posix.valid);
  EXPECT_EQ(posix.cleaned, expandHome("~") + "/notes/x.md");
  EXPECT_EQ(validatePath(Json("C:\\Report.TXT"), platform::Profile::Linux).cleaned,
            "C:\\Report.TXT");
}

TEST_F(FileTools, SearchFilesGoesThroughTheCodeSearch) {
  tree.write("src/a.ts", "export const needle = 1;\n");
  // A maxResults of 500 is accepted and the search reports its backend. An empty pattern is
  // refused with the same message as a missing one.
  auto r = run("search_files", {{"path", tree.path()}, {"pattern", "needle"}, {"maxResults", 500}});
  ASSERT_FALSE(r.error) << error(r);
  EXPECT_EQ(r.result["fileCount"], 1);
  EXPECT_EQ(r.result["backend"], "native");
  EXPECT_EQ(error(run("search_files", {{"path", tree.path()}, {"pattern", ""}})),
            "Missing required parameters: path and pattern");
}

}  // namespace
}  // namespace veltra::tools
