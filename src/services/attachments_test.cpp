/*
 * Tests the attachment builders against the disk and the transcript helpers in memory, each
 * through its exact output. Disk cases build their input under a TempDir, and the transcript cases
 * build a state::Conversation by hand, so no stored data is needed.
 */
#include "services/attachments.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/text.h"
#include "state/records.h"
#include "state/test_support.h"

namespace veltra::services {
namespace {

namespace fs = std::filesystem;

TEST(Attachments, FormatFileSize) {
  struct Case {
    std::int64_t bytes;
    const char* text;
  };
  // Units switch only at whole powers of 1024, so 1048575 stays in KB and rounds up to "1024.0 KB"
  // rather than turning into "1.0 MB".
  for (auto c : {Case{0, "0 B"}, Case{1023, "1023 B"}, Case{1024, "1.0 KB"}, Case{1536, "1.5 KB"},
                 Case{1048575, "1024.0 KB"}, Case{1048576, "1.0 MB"}, Case{5767168, "5.5 MB"}})
    EXPECT_EQ(formatFileSize(c.bytes), c.text) << c.bytes;
}

TEST(Attachments, FolderTreeOrderDepthAndSizes) {
  state::test_support::TempDir dir;
  fs::create_directories(dir.path() / "b-dir");
  std::ofstream(dir.path() / "a.txt") << "hello";
  std::ofstream(dir.path() / "b-dir" / "inner.md") << "x";
  // Eleven levels: l8 is nine levels below, so its contents are replaced by the depth note.
  fs::path deep = dir.path() / "deep";
  for (int i = 1; i <= 11; ++i) deep /= "l" + std::to_string(i);
  fs::create_directories(deep);
  auto tree = traverseDirectory(dir.path().string());
  // Only a.txt (5 bytes) and inner.md (1 byte) are files, giving 2 files and 6 bytes; the deep
  // chain holds folders only.
  EXPECT_EQ(tree.fileCount, 2);
  EXPECT_EQ(tree.totalSize, 6);
  // Folders come before files, so b-dir and deep lead even though a.txt sorts first by name.
  std::string expectedStart =
      "├── b-dir/\n"
      "│   └── inner.md (1 B)\n"
      "├── deep/\n"
      "│   └── l1/\n";
  EXPECT_EQ(tree.tree.substr(0, expectedStart.size()), expectedStart) << tree.tree;
  // l8 itself is still listed; only what lies beneath it gives way to the note.
  EXPECT_NE(tree.tree.find("└── l8/\n"), std::string::npos) << tree.tree;
  EXPECT_NE(tree.tree.find("... (max depth reached)"), std::string::npos);
  EXPECT_EQ(tree.tree.find("l9/"), std::string::npos) << "nothing below the limit is listed";
  // a.txt is the root's last entry, so it gets the closing connector, and the tree has no trailing
  // newline.
  EXPECT_TRUE(base::endsWith(tree.tree, "└── a.txt (5 B)"));
}

TEST(Attachments, PathsBecomeAttachmentsOrAreSkippedWithAReason) {
  state::test_support::TempDir dir;
  std::ofstream(dir.path() / "notes.txt") << "some notes";
  // The NUL bytes make this file non-text, so it becomes a preview-only attachment without
  // content.
  std::ofstream(dir.path() / "blob.bin") << std::string("\x00\x01\x02", 3);
  std::ofstream(dir.path() / "pic.jpg") << "\xff\xd8\xff";
  fs::path big = dir.path() / "big.log";
  std::ofstream(big).close();
  // Only the size matters for the MAX_FILE_SIZE check, so no data needs to be written.
  fs::resize_file(big, 25 * 1024 * 1024);  // sparse: 25 MiB without writing them
  auto r =
      pathsToAttachments({dir.file("notes.txt"), dir.file("blob.bin"), dir.file("pic.jpg"),
                          big.string(), "relative.txt", dir.file("missing"), dir.path().string()});
  // The three accepted files and the folder itself make four; big.log, the relative path and the
  // missing file are skipped.
  ASSERT_EQ(r.attachments.size(), 4u);
  EXPECT_EQ(r.attachments[0].type, "file");
  EXPECT_EQ(*r.attachments[0].dataUrl, "some notes");
  EXPECT_EQ(*r.attachments[1].preview, "[Binary file: blob.bin]");
  EXPECT_FALSE(r.attachments[1].dataUrl);
  EXPECT_EQ(r.attachments[2].type, "image");
  EXPECT_TRUE(base::startsWith(*r.attachments[2].dataUrl, "data:image/jpeg;base64,"));
  EXPECT_EQ(r.attachments[3].type, "directory");
  EXPECT_EQ(r.attachments[3].mimeType, "inode/directory");
  // The folder's preview counts every file inside it, so it includes big.log even though that file
  // was skipped as an attachment.
  EXPECT_EQ(*r.attachments[3].preview, "4 files, 0 folders");
  ASSERT_EQ(r.skipped.size(), 3u);
  // Reasons follow the input order, and the size appears as the raw byte count rather than through
  // formatFileSize.
  EXPECT_EQ(r.skipped[0], "File too large: big.log (26214400)");
}

TEST(Attachments, CutTextToLimit) {
  EXPECT_EQ(cutTextToLimit("short", 10), "short");
  std::string text(200, 'a');
  auto cut = cutTextToLimit(text, 100);
  EXPECT_EQ(base::utf16Length(cut), 100u);
  // The suffix counts toward the limit, so the omitted count covers more than the 100 units beyond
  // the limit.
  EXPECT_TRUE(base::endsWith(cut, "\n\n[Message truncated: omitted 144 characters.]")) << cut;
}

// 200 messages of about 3000 characters each come to far more than kTranscriptLimit, which forces
// the truncated form.
TEST(Attachments, TranscriptOfALongChatStaysWithinTheLimit) {
  state::Conversation c;
  c.id = "conv1";
  c.title = "Network checks: Wi-Fi & DNS!";
  c.metadata = {{"model", "anthropic/claude-sonnet-4"}};
  for (int i = 0; i < 200; ++i) {
    engine::ChatMessage m;
    m.id = "m" + std::to_string(i);
    m.role = i % 2 ? "assistant" : "user";
    m.content = "message " + std::to_string(i) + " " + std::string(3000, 'x');
    m.timestamp = "2026-12-17T03:00:00.000Z";
    c.messages.push_back(m);
  }
  auto a = transcriptAttachment(c);
  // The slug is lowercased, the punctuation is dropped, and "-truncated" is added because the text
  // was cut.
  EXPECT_EQ(a.name, "chat-network-checks-wi-fi-dns-truncated.txt");
  EXPECT_LE(base::utf16Length(*a.dataUrl), kTranscriptLimit);
  // The model part comes from the "model" metadata via modelDisplayName.
  EXPECT_EQ(*a.preview, "200 messages · claude-sonnet-4");
  const auto& t = *a.dataUrl;
  EXPECT_TRUE(base::startsWith(t, "Veltra attached conversation transcript\n"));
  // The first two blocks, the marker, then the latest blocks that fit.
  EXPECT_NE(t.find("Message 1 | User |"), std::string::npos);
  EXPECT_NE(t.find("Message 2 | Assistant |"), std::string::npos);
  EXPECT_EQ(t.find("Message 3 | User |"), std::string::npos);
  EXPECT_NE(t.find("middle message blocks.]"), std::string::npos);
  EXPECT_NE(t.find("Message 200 | Assistant |"), std::string::npos);

  // A short chat is whole, and a message without anything says so.
  state::Conversation s;
  s.id = "c2";
  s.title = "";
  engine::ChatMessage empty;
  empty.role = "assistant";
  s.messages.push_back(empty);
  auto small = transcriptAttachment(s);
  EXPECT_EQ(small.name, "chat-conversation.txt");
  EXPECT_NE(small.dataUrl->find("Title: Untitled conversation"), std::string::npos);
  // A message with no timestamp shows "Unknown", and one with no content shows the placeholder.
  EXPECT_NE(small.dataUrl->find("Message 1 | Assistant | Unknown\n\n[No text content]"),
            std::string::npos);
}

TEST(Attachments, ToolLabelsAndSummaries) {
  EXPECT_EQ(toolLabel("read_file"), "Read File");
  // Underscores and runs of spaces both become a single space before each word is capitalised.
  EXPECT_EQ(toolLabel("web  search_tool"), "Web Search Tool");
  engine::ToolResult failed;
  failed.error =
      "[FILE_READ_ERROR] The file could not be read because it is far too long to show\nmore";
  // The bracketed tag and everything after the first line are dropped, then the rest is cut to 50
  // characters.
  EXPECT_EQ(toolResultSummary(failed), "The file could not be read because it is far too l");
}

}  // namespace
}  // namespace veltra::services
