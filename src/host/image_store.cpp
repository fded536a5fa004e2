/*
 * Stores pasted images as files under an "images" folder of the app data directory, one subfolder
 * per conversation, and saves, reads, lists, deletes and measures them. Paths are built from
 * checked name components and must resolve below the images root, and a conversation folder must
 * not be a link. A save goes through a directory descriptor to a temp file that is then renamed
 * into place, so a link planted under the name is replaced rather than followed. imageRoot and
 * conversationFolder create missing folders, so loading, listing and deleting single images can
 * create folders too. The standard base64 encoder and a strict decoder for the data URLs are here
 * as well.
 */
#include "host/image_store.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/errors.h"
#include "base/ids.h"
#include "base/text.h"
#include "platform/paths.h"

namespace veltra::host {

namespace fs = std::filesystem;

namespace {

// One path component of the id alphabet: never ".", "..", a separator or an absolute path.
bool isIdComponent(std::string_view s) {
  return base::isIdShaped(s);
}

// "{id}" or "{id}.{ext}" with an alphanumeric extension: one path component, never "." or "..".
bool isImageFilename(std::string_view s) {
  // Only the first dot splits stem from extension, so "a.b.png" gives the extension "b.png", which
  // fails the alphanumeric check.
  auto dot = s.find('.');
  if (dot == std::string_view::npos) return isIdComponent(s);
  auto ext = s.substr(dot + 1);
  // The extension must be 1 to 16 characters; "id." with nothing after the dot is refused.
  if (ext.empty() || ext.size() > 16) return false;
  for (char c : ext)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return isIdComponent(s.substr(0, dot));
}

void requireId(std::string_view what, const std::string& v) {
  if (!isIdComponent(v))
    throw base::Error("Invalid " + std::string(what) + ": \"" + v +
                      "\" (expected letters, digits, '_' or '-')");
}

void requireFilename(const std::string& v) {
  if (!isImageFilename(v))
    throw base::Error("Invalid filename: \"" + v +
                      "\" (expected an image file name such as id.png)");
}

// A path below `root` after resolving symbolic links and "..": refuses anything that escapes.
void requireInside(const fs::path& root, const fs::path& p) {
  std::error_code ec;
  // weakly_canonical resolves links along the existing part of the path. On error, the purely
  // lexical form is compared instead.
  auto r = fs::weakly_canonical(root, ec);
  if (ec) r = root.lexically_normal();
  auto c = fs::weakly_canonical(p, ec);
  if (ec) c = p.lexically_normal();
  auto rel = c.lexically_relative(r);
  // An empty relative path means p is the root itself or shares no root with it. A leading ".."
  // means it lies outside, e.g. root "/d/images" and p "/d/other" give "../other".
  if (rel.empty() || *rel.begin() == "..")
    throw base::Error("Invalid path: " + p.string() + " is outside the images folder");
}

// A folder name that stays one component below the images folder: what an earlier version may
// have used for a conversation id that is not id-shaped (deletion only; nothing new is stored
// under such a name).
bool isSafeComponent(std::string_view s) {
  // Spaces, inner dots and other characters pass here. Only an empty or over-255 name, a '/', a
  // NUL, "." and ".." are refused.
  return !s.empty() && s.size() <= 255 && s != "." && s != ".." &&
         s.find('/') == std::string_view::npos && s.find('\0') == std::string_view::npos;
}

bool isLink(const fs::path& p) {
  std::error_code ec;
  // A status error yields a type other than symlink, so it counts as not a link.
  return fs::symlink_status(p, ec).type() == fs::file_type::symlink;
}

// Closes a file descriptor on every path.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string errnoText(int err) {
  // A zero errno is reported as EIO so the message never reads as success.
  return std::error_code(err ? err : EIO, std::generic_category()).message();
}

bool statusReadable(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  // Any stat error counts as unreadable. Because status follows links, a dangling link also counts
  // as not found.
  return !ec && st.type() != fs::file_type::not_found;
}

std::string errText(const std::error_code& ec) {
  return ec.message();
}

}  // namespace

// An empty appDataDir means platform::dataDir() is asked again on every imageRoot call.
ImageStore::ImageStore(std::string appDataDir) : appDataDir_(std::move(appDataDir)) {}

std::string ImageStore::imageRoot() const {
  std::string base = appDataDir_;
  if (base.empty()) {
    try {
      base = platform::dataDir();
    } catch (const std::exception& e) {
      throw base::Error(std::string("Failed to get app data dir: ") + e.what());
    }
  }
  fs::path root = fs::path(base) / "images";
  // Runs on every call. A missing root is created together with any missing parents, and a failure
  // throws rather than returning a path that does not exist.
  if (!statusReadable(root)) {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) throw base::Error("Failed to create images directory: " + errText(ec));
  }
  return root.string();
}

namespace {

fs::path conversationFolder(const ImageStore& store, const std::string& conversationId) {
  // The id is checked before joining so that dir is a single child of the root.
  requireId("conversationId", conversationId);
  fs::path root = store.imageRoot();
  fs::path dir = root / conversationId;
  requireInside(root, dir);
  if (!statusReadable(dir)) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw base::Error("Failed to create conversation images directory: " + errText(ec));
  }
  requireInside(root, dir);  // again, now that it exists (a link placed there is resolved)
  // A conversation's folder is never a link: through one, a conversation would read or write
  // another's images.
  if (isLink(dir)) throw base::Error("Invalid path: " + dir.string() + " is a link, not a folder");
  return dir;
}

fs::path imagePath(const ImageStore& store, const std::string& conversationId,
                   const std::string& filename) {
  // Both names are checked before conversationFolder runs, so a bad filename throws without
  // creating the conversation folder.
  requireId("conversationId", conversationId);
  requireFilename(filename);
  fs::path dir = conversationFolder(store, conversationId);
  fs::path p = dir / filename;
  // Calling imageRoot again repeats its existence check and creation before the containment test.
  requireInside(store.imageRoot(), p);
  return p;
}

}  // namespace

SavedImage ImageStore::saveImage(const std::string& conversationId, const std::string& imageId,
                                 const std::string& base64Data) const {
  requireId("conversationId", conversationId);
  requireId("imageId", imageId);
  fs::path dir = conversationFolder(*this, conversationId);
  // Everything up to the last comma is taken as a data URL header, e.g.
  // "data:image/jpeg;base64,AAAA" leaves "AAAA"; input without a comma is decoded whole.
  auto comma = base64Data.rfind(',');
  std::string_view payload(base64Data);
  if (comma != std::string::npos) payload = payload.substr(comma + 1);
  std::string bytes;
  try {
    bytes = base64Decode(payload);
  } catch (const std::exception& e) {
    throw base::Error(std::string("Failed to decode base64 image: ") + e.what());
  }
  std::string ext = "png";
  // The extension comes from a MIME name found anywhere in the input string; with no match the
  // file is stored as png.
  if (base::contains(base64Data, "image/jpeg") || base::contains(base64Data, "image/jpg"))
    ext = "jpg";
  else if (base::contains(base64Data, "image/webp"))
    ext = "webp";
  else if (base::contains(base64Data, "image/gif"))
    ext = "gif";
  std::string filename = imageId + "." + ext;
  fs::path p = dir / filename;
  requireInside(imageRoot(), p);
  // Written without following any link: the folder is opened as itself (not through a link), the
  // bytes go to a new file created there, which then replaces the name (a link planted under
  // that name is replaced, never written through).
  Fd dirFd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (dirFd.fd < 0) throw base::Error("Failed to write image file: " + errnoText(errno));
  // The leading dot and a fresh id make the temp name distinct from the final name and from
  // earlier leftovers, so O_EXCL creation does not collide.
  std::string tmp = "." + filename + "." + base::generateId() + ".tmp";
  {
    Fd out{::openat(dirFd.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0644)};
    if (out.fd < 0) throw base::Error("Failed to write image file: " + errnoText(errno));
    struct stat st {};
    // The new file must be a regular file before any bytes go into it; otherwise the temp entry is
    // removed.
    if (::fstat(out.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::unlinkat(dirFd.fd, tmp.c_str(), 0);
      throw base::Error("Failed to write image file: not a regular file");
    }
    std::size_t done = 0;
    // write may accept fewer bytes than asked, so the loop resumes from done. EINTR retries
    // without advancing.
    while (done < bytes.size()) {
      auto n = ::write(out.fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::unlinkat(dirFd.fd, tmp.c_str(), 0);
        throw base::Error("Failed to write image file: " + errnoText(err));
      }
      done += static_cast<std::size_t>(n);
    }
    // A failing close can report a lost write, so it aborts the save. out.fd is reset first so
    // Fd's destructor does not close the descriptor a second time.
    if (::close(out.fd) != 0) {
      int err = errno;
      out.fd = -1;
      ::unlinkat(dirFd.fd, tmp.c_str(), 0);
      throw base::Error("Failed to write image file: " + errnoText(err));
    }
    out.fd = -1;
  }
  // Renaming within one directory replaces whatever holds the final name, including a link, which
  // is replaced and not written through.
  if (::renameat(dirFd.fd, tmp.c_str(), dirFd.fd, filename.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dirFd.fd, tmp.c_str(), 0);
    throw base::Error("Failed to write image file: " + errnoText(err));
  }
  // The returned filename carries the chosen extension; the caller needs it for loadImage and
  // deleteImage.
  return {imageId, conversationId, filename};
}

std::string ImageStore::loadImage(const std::string& conversationId,
                                  const std::string& filename) const {
  fs::path p = imagePath(*this, conversationId, filename);
  // A missing file gives "Image not found", kept apart from a read failure below.
  if (!statusReadable(p)) throw base::Error("Image not found: " + filename);
  std::ifstream in(p, std::ios::binary);
  std::string bytes;
  if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // A stream that failed without reaching end of file, such as one that could not be opened, is
  // reported as a read error.
  if (!in && !in.eof()) {
    int err = errno;
    throw base::Error("Failed to read image file: " +
                      std::error_code(err ? err : EIO, std::generic_category()).message());
  }
  // The MIME type follows the file's extension; anything but jpeg, jpg, webp or gif is labelled
  // png, e.g. "x.webp" gives "data:image/webp;base64,...".
  std::string ext = p.extension().string();
  if (!ext.empty()) ext = ext.substr(1);
  std::string mime = "image/png";
  if (ext == "jpeg" || ext == "jpg")
    mime = "image/jpeg";
  else if (ext == "webp")
    mime = "image/webp";
  else if (ext == "gif")
    mime = "image/gif";
  return "data:" + mime + ";base64," + base64Encode(bytes);
}

std::vector<ListedImage> ImageStore::listConversationImages(
    const std::string& conversationId) const {
  fs::path dir = conversationFolder(*this, conversationId);
  std::vector<ListedImage> out;
  std::error_code ec;
  // A folder that cannot be opened yields an empty list. An error during iteration ends it early
  // with what was gathered so far.
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    // is_regular_file follows links, so a link to a regular file is listed with its target's size.
    // Names that are not valid UTF-8 are skipped.
    if (!it->is_regular_file(e2) || e2) continue;
    std::string name = it->path().filename().string();
    if (!base::isValidUtf8(name)) continue;
    // The id is the name without its last extension, e.g. "abc.png" gives "abc".
    std::string stem = it->path().stem().string();
    std::uint64_t size = it->file_size(e2);
    if (e2) continue;
    out.push_back({base::isValidUtf8(stem) ? stem : name, conversationId,
                   base::repairUtf8(it->path().string()), size});
  }
  return out;
}

bool ImageStore::deleteImage(const std::string& conversationId, const std::string& filename) const {
  fs::path p = imagePath(*this, conversationId, filename);
  // Returns false when nothing is there, including a dangling link, since status follows links.
  if (!statusReadable(p)) return false;
  std::error_code ec;
  fs::remove(p, ec);
  if (ec) throw base::Error("Failed to delete image: " + errText(ec));
  return true;
}

std::uint32_t ImageStore::deleteConversationImages(const std::string& conversationId) const {
  // This check keeps dir a single child of the root even for names that fail requireId.
  if (!isSafeComponent(conversationId))
    throw base::Error("Invalid conversationId: \"" + conversationId + "\"");
  fs::path root = imageRoot();
  fs::path dir = root / conversationId;
  std::error_code lec;
  auto type = fs::symlink_status(dir, lec).type();
  // A missing folder or a status error counts as nothing deleted.
  if (lec || type == fs::file_type::not_found) return 0;
  if (type == fs::file_type::symlink) {
    // A link in place of the folder: the link goes, never what it points to.
    std::error_code e;
    fs::remove(dir, e);
    return 0;
  }
  // A regular file or any other non-folder under that name is left untouched.
  if (type != fs::file_type::directory) return 0;
  std::uint32_t count = 0;
  std::error_code ec;
  // Paths are gathered first and removed after the iteration, so the folder is not changed while
  // it is being read.
  std::vector<fs::path> files;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::error_code e2;
    // Links are removed themselves (not followed); subfolders stay.
    auto t = it->symlink_status(e2).type();
    if (!e2 && (t == fs::file_type::regular || t == fs::file_type::symlink))
      files.push_back(it->path());
  }
  for (auto& f : files) {
    std::error_code e2;
    // Only successful removals are counted; a file that cannot be removed is skipped without
    // error.
    if (fs::remove(f, e2) && !e2) ++count;
  }
  std::error_code e3;
  fs::remove(dir, e3);  // only succeeds when empty; a remaining subfolder keeps it
  return count;
}

// Returns the total bytes and the number of regular files below the root. Folders are walked
// depth-first with an explicit stack, and unreadable folders or entries are skipped.
std::pair<std::uint64_t, std::uint32_t> ImageStore::storageInfo() const {
  fs::path root = imageRoot();
  std::uint64_t total = 0;
  std::uint32_t count = 0;
  std::vector<fs::path> pending{root};
  while (!pending.empty()) {
    fs::path dir = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      std::error_code e2;
      // Symbolic links are not followed: a link to a folder outside must not be walked.
      auto st = it->symlink_status(e2);
      if (e2) continue;
      if (st.type() == fs::file_type::directory) {
        pending.push_back(it->path());
      } else if (st.type() == fs::file_type::regular) {
        // Only regular files that are not links reach here, so file_size measures the file itself.
        auto size = it->file_size(e2);
        if (e2) continue;
        total += size;
        ++count;
      }
    }
  }
  return {total, count};
}

base::Json toJson(const SavedImage& s) {
  return base::Json{{"id", s.id}, {"conversationId", s.conversationId}, {"filename", s.filename}};
}

base::Json toJson(const ListedImage& l) {
  return base::Json{{"id", l.id},
                    {"conversationId", l.conversationId},
                    {"path", l.path},
                    {"sizeBytes", l.sizeBytes}};
}

// ---------------------------------------------------------------------------------------------
// base64

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Any character outside the alphabet gives -1; '=' is handled by the callers.
int decodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  // Four characters for every started 3-byte group, e.g. 5 bytes reserve 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Each full group of 3 bytes forms a 24-bit number, split into four 6-bit alphabet indices.
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) |
                      std::uint8_t(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  // One leftover byte gives two symbols and "==", e.g. "M" (0x4D) encodes as "TQ=="; two give
  // three symbols and "=".
  if (rest == 1) {
    std::uint32_t n = std::uint8_t(bytes[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string base64Decode(std::string_view text) {
  // Symbols are checked first so that the complaint names the first bad character.
  std::size_t pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '=') {
      // Padding only at the very end, at most two.
      if (i + 2 < text.size() || (i + 1 < text.size() && text[i + 1] != '='))
        throw base::Error("Invalid symbol " + std::to_string(int(std::uint8_t(c))) + ", offset " +
                          std::to_string(i) + ".");
      ++pad;
      continue;
    }
    if (decodeChar(c) < 0)
      throw base::Error("Invalid symbol " + std::to_string(int(std::uint8_t(c))) + ", offset " +
                        std::to_string(i) + ".");
  }
  // Unpadded input such as "QQ" is refused because the length must be a multiple of 4.
  if (text.size() % 4 != 0) throw base::Error("Invalid input length.");
  if (pad > 2) throw base::Error("Invalid padding.");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int a = decodeChar(text[i]), b = decodeChar(text[i + 1]);
    // -2 marks padding, kept apart from the -1 that decodeChar gives for a bad symbol.
    int c = text[i + 2] == '=' ? -2 : decodeChar(text[i + 2]);
    int d = text[i + 3] == '=' ? -2 : decodeChar(text[i + 3]);
    if (a < 0 || b < 0 || (c == -2 && d != -2)) throw base::Error("Invalid padding.");
    std::uint32_t n = (a << 18) | (b << 12) | ((c < 0 ? 0 : c) << 6) | (d < 0 ? 0 : d);
    out += char((n >> 16) & 0xFF);
    // A padded group yields fewer bytes: "xx==" gives one byte, "xxx=" gives two.
    if (c >= 0) out += char((n >> 8) & 0xFF);
    if (d >= 0) out += char(n & 0xFF);
    // Unused low bits must be zero (canonical encoding), as strict decoders require.
    if (c < 0 && (b & 0x0F)) throw base::Error("Invalid last symbol.");
    if (c >= 0 && d < 0 && (c & 0x03)) throw base::Error("Invalid last symbol.");
  }
  return out;
}

}  // namespace veltra::host
