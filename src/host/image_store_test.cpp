/*
 * Exercises ImageStore and the base64 helpers against a real temporary folder. Each test builds a
 * store rooted in its own directory and drives saves, loads, listings and deletions through it. It
 * then checks the resulting files on disk directly with slurp and filesystem queries. The
 * traversal and link tests plant files and symbolic links beside or inside the images folder, then
 * check that nothing outside it was read, written or removed.
 */
#include "host/image_store.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "base/errors.h"

namespace veltra::host {
namespace {

namespace fs = std::filesystem;

class ImageStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep this folder apart from other tests and from concurrent
    // runs of the binary.
    dir_ = fs::path(::testing::TempDir()) /
           ("imgstore-" + std::to_string(::getpid()) + "-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears leftovers from an earlier run that stopped before TearDown.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path images() const { return dir_ / "images"; }
  // Reads the whole file in binary mode so that it compares byte for byte with what was encoded.
  std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
  // The store gets dir_ as its data folder, so every image lands under images().
  ImageStore make() { return ImageStore(dir_.string()); }
};

constexpr const char* kPngBytes = "\x89PNG\r\n\x1a\n";

TEST_F(ImageStoreTest, SaveLoadRoundTripAndExtensionFromMediaType) {
  auto s = make();
  // Every case wraps the same bytes, so only the extension chosen from the media type differs
  // between them.
  std::string b64 = base64Encode(kPngBytes);
  struct Case {
    std::string data;
    std::string ext;
  } cases[] = {
      {"data:image/webp;base64," + b64, "webp"}, {b64, "png"},  // bare base64: no media type named
      {"data:image/jpeg;base64," + b64, "jpg"},  {"data:image/jpg;base64," + b64, "jpg"},
      {"data:image/gif;base64," + b64, "gif"},
  };
  // The counter gives the cases the ids img0 to img4, which is why later loads can name img0.webp
  // and img2.jpg.
  int n = 0;
  for (auto& c : cases) {
    std::string id = "img" + std::to_string(n++);
    auto saved = s.saveImage("conv1", id, c.data);
    EXPECT_EQ(saved.filename, id + "." + c.ext) << c.data;
    EXPECT_EQ(slurp(images() / "conv1" / saved.filename), kPngBytes);
  }
  // Loading maps the extension back to a media type, so "jpg" gives image/jpeg and a jpeg data URL
  // round-trips exactly.
  EXPECT_EQ(s.loadImage("conv1", "img0.webp"), "data:image/webp;base64," + b64);
  EXPECT_EQ(s.loadImage("conv1", "img2.jpg"), "data:image/jpeg;base64," + b64);
  // The key order in the JSON text is part of the check: id, then conversationId, then filename.
  EXPECT_EQ(toJson(s.saveImage("c", "i", b64)).dump(),
            R"({"id":"i","conversationId":"c","filename":"i.png"})");
}

TEST_F(ImageStoreTest, OnlyTheTextAfterTheLastCommaIsDecoded) {
  auto s = make();
  // The commas in the prefix are skipped; only the encoding of "abc" after the last comma is
  // decoded and written.
  auto saved = s.saveImage("c", "x", "junk,more junk," + base64Encode("abc"));
  EXPECT_EQ(slurp(images() / "c" / saved.filename), "abc");
}

TEST_F(ImageStoreTest, BadBase64IsRefusedAndNothingIsWritten) {
  auto s = make();
  // Each rejected entry fails the strict decoder: a trailing newline, a length that is not a
  // multiple of four, padding before the end, and a symbol outside the alphabet.
  for (std::string bad : {"QUJD\n", "QUJ", "QU=D", "QUJD!", "QQ=="}) {
    if (bad == "QQ==") continue;  // valid: one byte
    try {
      s.saveImage("c", "bad", bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const base::Error& e) {
      // Only the prefix is fixed; the decoder's own message follows it.
      EXPECT_EQ(std::string(e.what()).rfind("Failed to decode base64 image: ", 0), 0u) << e.what();
    }
  }
  // An empty listing shows that no file was written for any refused input.
  EXPECT_TRUE(s.listConversationImages("c").empty());
}

TEST_F(ImageStoreTest, LoadChoosesMediaTypeByLowerCaseExtensionOnly) {
  auto s = make();
  fs::create_directories(images() / "c");
  // The media type follows the extension only when it is lower case: "a.JPG" and the extensionless
  // "c" fall back to png, while "b.jpeg" gives jpeg. "eA==" is the encoding of the one-byte
  // content "x".
  for (auto name : {"a.JPG", "b.jpeg", "c", "d.PNG"}) std::ofstream(images() / "c" / name) << "x";
  EXPECT_EQ(s.loadImage("c", "a.JPG"), "data:image/png;base64,eA==");
  EXPECT_EQ(s.loadImage("c", "b.jpeg"), "data:image/jpeg;base64,eA==");
  EXPECT_EQ(s.loadImage("c", "c"), "data:image/png;base64,eA==");
  try {
    // A missing file throws with its filename in the message, not a path.
    s.loadImage("c", "missing.png");
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "Image not found: missing.png");
  }
}

TEST_F(ImageStoreTest, ListDeleteAndStorageInfo) {
  auto s = make();
  // A fresh store reports zero bytes and zero files before anything is saved.
  EXPECT_EQ(s.storageInfo(), (std::pair<std::uint64_t, std::uint32_t>(0, 0)));
  EXPECT_TRUE(s.listConversationImages("never").empty());
  EXPECT_TRUE(fs::is_directory(images() / "never"));  // listing leaves the folder behind

  // Sizes: c1 holds 4 + 2 bytes, c2 holds 1, and the hand-made c1/sub/deep.png holds 3.
  s.saveImage("c1", "a", base64Encode("1234"));
  s.saveImage("c1", "b", base64Encode("12"));
  s.saveImage("c2", "z", base64Encode("1"));
  fs::create_directories(images() / "c1" / "sub");
  std::ofstream(images() / "c1" / "sub" / "deep.png") << "xyz";

  auto listed = s.listConversationImages("c1");
  ASSERT_EQ(listed.size(), 2u);  // the subfolder is not an image
  std::uint64_t total = 0;
  for (auto& l : listed) {
    EXPECT_EQ(l.conversationId, "c1");
    EXPECT_EQ(l.path, (images() / "c1" / (l.id + ".png")).string());
    total += l.sizeBytes;
  }
  // The two listed files give 4 + 2 = 6 bytes; deep.png in the subfolder is not counted.
  EXPECT_EQ(total, 6u);
  // storageInfo walks every depth: 4 + 2 + 1 + 3 = 10 bytes in 4 files.
  EXPECT_EQ(s.storageInfo(), (std::pair<std::uint64_t, std::uint32_t>(10, 4)));

  EXPECT_TRUE(s.deleteImage("c2", "z.png"));
  // A second delete of the same name returns false instead of throwing.
  EXPECT_FALSE(s.deleteImage("c2", "z.png"));
  // The already emptied c2 folder yields 0 removals, yet the folder itself is removed.
  EXPECT_EQ(s.deleteConversationImages("c2"), 0u);
  EXPECT_FALSE(fs::exists(images() / "c2"));
  // Only a.png and b.png count, and the sub folder keeps c1 from being removed.
  EXPECT_EQ(s.deleteConversationImages("c1"), 2u);
  EXPECT_TRUE(fs::exists(images() / "c1" / "sub" / "deep.png"));  // folder with a subfolder stays
}

TEST_F(ImageStoreTest, PathTraversalIsRefused) {
  auto s = make();
  // victim.png and outside/secret.png sit next to the images folder, reachable only by climbing
  // out of it.
  fs::create_directories(dir_ / "outside");
  std::ofstream(dir_ / "outside" / "secret.png") << "secret";
  std::ofstream(dir_ / "victim.png") << "victim";
  std::string b64 = base64Encode("x");
  struct Case {
    std::string conv, name;
  } cases[] = {{"..", "victim.png"}, {"../outside", "secret.png"},
               {"/etc", "passwd"},   {"c", "../../victim.png"},
               {"c", "/etc/passwd"}, {"c", "..\\victim.png"},
               {"", "a.png"},        {"c", ""},
               {"c", "."},           {"c", ".."},
               {"a/b", "a.png"},     {"c", "a.png/.."}};
  // Both load and delete must refuse every pair. This includes "a.png/..", which would resolve
  // back inside the conversation folder, and a parent step written with a backslash.
  for (auto& c : cases) {
    EXPECT_THROW(s.loadImage(c.conv, c.name), base::Error) << c.conv << " " << c.name;
    EXPECT_THROW(s.deleteImage(c.conv, c.name), base::Error) << c.conv << " " << c.name;
  }
  // The same malformed ids are refused in each role: as the conversation for save, list and
  // delete, and as the image id for save.
  for (std::string bad : {"..", "../x", "/tmp", "a/b", "", "."}) {
    EXPECT_THROW(s.saveImage(bad, "i", b64), base::Error) << bad;
    EXPECT_THROW(s.saveImage("c", bad, b64), base::Error) << bad;
    EXPECT_THROW(s.listConversationImages(bad), base::Error) << bad;
    EXPECT_THROW(s.deleteConversationImages(bad), base::Error) << bad;
  }
  // The files beside the images folder are untouched, and no image was written one level above it.
  EXPECT_EQ(slurp(dir_ / "victim.png"), "victim");
  EXPECT_TRUE(fs::exists(dir_ / "outside" / "secret.png"));
  EXPECT_FALSE(fs::exists(dir_ / "images" / ".." / "i.png"));
}

TEST_F(ImageStoreTest, ASymbolicLinkOutOfTheImagesFolderIsNotFollowed) {
  auto s = make();
  fs::create_directories(dir_ / "outside");
  std::ofstream(dir_ / "outside" / "secret.png") << "secret";
  fs::create_directories(images());
  // images()/linked is a folder link to outside, where secret.png lives.
  fs::create_directory_symlink(dir_ / "outside", images() / "linked");
  // Reading through the linked conversation folder throws, and so does writing through it on the
  // next line.
  EXPECT_THROW(s.loadImage("linked", "secret.png"), base::Error);
  EXPECT_THROW(s.saveImage("linked", "new", base64Encode("x")), base::Error);
  EXPECT_EQ(s.storageInfo().second, 0u);                // the walk does not leave the images folder
  EXPECT_EQ(s.deleteConversationImages("linked"), 0u);  // the link goes, not what it points to
  EXPECT_FALSE(fs::is_symlink(images() / "linked"));
  EXPECT_TRUE(fs::exists(dir_ / "outside" / "secret.png"));
  EXPECT_FALSE(fs::exists(dir_ / "outside" / "new.png"));
}

TEST_F(ImageStoreTest, PlantedLinksAreNeitherWrittenThroughNorDeletedAcross) {
  auto s = make();
  fs::create_directories(dir_ / "outside");
  s.saveImage("c1", "keep", base64Encode("mine"));
  // A dangling link where the next image will be written: replaced, never written through.
  fs::create_symlink(dir_ / "outside" / "victim", images() / "c1" / "x.png");
  // Saving x replaces the dangling link with a regular file; the link's missing target is never
  // created.
  s.saveImage("c1", "x", base64Encode("new"));
  EXPECT_FALSE(fs::exists(dir_ / "outside" / "victim"));
  EXPECT_FALSE(fs::is_symlink(images() / "c1" / "x.png"));
  EXPECT_EQ(slurp(images() / "c1" / "x.png"), "new");
  // A link to an existing file outside: the same.
  std::ofstream(dir_ / "outside" / "target") << "outside";
  fs::create_symlink(dir_ / "outside" / "target", images() / "c1" / "y.png");
  // With a link to an existing file under y.png, the save throws and the target keeps its text.
  EXPECT_THROW(s.saveImage("c1", "y", base64Encode("mine too")), base::Error);
  EXPECT_EQ(slurp(dir_ / "outside" / "target"), "outside");
  // One conversation's folder linked to another's: neither saving nor deleting crosses it.
  fs::create_directory_symlink(images() / "c1", images() / "c2");
  // c2 is a link to c1, so saving under c2 is refused, and deleting c2 removes only the link and
  // counts 0.
  EXPECT_THROW(s.saveImage("c2", "z", base64Encode("x")), base::Error);
  EXPECT_EQ(s.deleteConversationImages("c2"), 0u);
  EXPECT_EQ(slurp(images() / "c1" / "keep.png"), "mine");
  EXPECT_EQ(s.listConversationImages("c1").size(), 3u);  // keep, x and the link y
  // A link inside a folder is removed itself; a conversation id that is not id-shaped but is a
  // plain folder name (an earlier version's) still takes its images with it.
  fs::create_directories(images() / "old chat");
  std::ofstream(images() / "old chat" / "a.png") << "a";
  fs::create_symlink(dir_ / "outside" / "target", images() / "old chat" / "l.png");
  // Counts two: the regular file a.png and the link l.png, which is removed without touching its
  // target.
  EXPECT_EQ(s.deleteConversationImages("old chat"), 2u);
  EXPECT_FALSE(fs::exists(images() / "old chat"));
  EXPECT_EQ(slurp(dir_ / "outside" / "target"), "outside");
}

TEST(Base64, RoundTripsAndRejectsNonCanonicalInput) {
  // Lengths 0 to 6 cover encodings with no, one and two padding characters. The last input holds a
  // zero byte and a 0xff byte, so binary data round-trips too.
  for (std::string s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar",
                                                std::string("\0\xff\x10", 3)})
    EXPECT_EQ(base64Decode(base64Encode(s)), s);
  EXPECT_EQ(base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  // Each input breaks one rule: five symbols, three symbols without padding, padding followed by
  // data, and an inner space.
  EXPECT_THROW(base64Decode("Zm9=="), base::Error);
  EXPECT_THROW(base64Decode("Zm9"), base::Error);
  EXPECT_THROW(base64Decode("Zm=v"), base::Error);
  EXPECT_THROW(base64Decode("Zm9v YmFy"), base::Error);
}

}  // namespace
}  // namespace veltra::host
