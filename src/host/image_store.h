// Conversation image storage: images kept as files, one folder per conversation, under
// "<data folder>/images" (platform::dataDir()).
//
// Every function blocks on file I/O: call it from a worker (base::offload), any thread. They keep
// no state; concurrent calls are allowed (two saves of the same image: the later write wins).
// Failures throw base::Error with the user-readable message (texts below); nothing else throws.
//
// `conversationId` and `imageId` must be single id-shaped path components (letters, digits, "_"
// and "-"); `filename` must be one such component with an optional extension. Anything else
// ("..", slashes, absolute paths, empty text) is refused with "Invalid {what}: ...", and every
// resolved path is checked to stay inside the images folder. No write follows a link (a link
// planted under an image's name is replaced, a conversation folder that is a link is refused), and
// no deletion crosses one.
#pragma once

#include "base/json.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltra::host {

struct SavedImage {
  std::string id;
  std::string conversationId;
  std::string filename;
};

struct ListedImage {
  std::string id;  // file name without its last extension
  std::string conversationId;
  std::string path;
  std::uint64_t sizeBytes = 0;
};

class ImageStore {
 public:
  // `appDataDir`: the folder that holds "images". Empty: platform::dataDir() at each call.
  explicit ImageStore(std::string appDataDir = {});

  // Decodes the payload after the last comma of `base64Data` (a data URL or bare base64) and
  // writes "{imageId}.{ext}", ext from the media type named anywhere in the text (png default).
  SavedImage saveImage(const std::string& conversationId, const std::string& imageId,
                       const std::string& base64Data) const;
  // "data:{mime};base64,{data}" of the file.
  std::string loadImage(const std::string& conversationId, const std::string& filename) const;
  // Regular files of the conversation folder; empty when it cannot be listed.
  std::vector<ListedImage> listConversationImages(const std::string& conversationId) const;
  // True when a file was removed, false when there was none.
  bool deleteImage(const std::string& conversationId, const std::string& filename) const;
  // Removes the conversation's files and links (then its folder when empty); the number removed.
  // A folder that is a link is unlinked, never emptied. Also accepts a conversation id that is
  // not id-shaped but is a plain folder name (one path component, not "." or "..").
  std::uint32_t deleteConversationImages(const std::string& conversationId) const;
  // Total size in bytes and number of files under the images folder, at any depth.
  std::pair<std::uint64_t, std::uint32_t> storageInfo() const;

  // The images folder ("<appDataDir>/images"), created when missing.
  std::string imageRoot() const;

 private:
  std::string appDataDir_;
};

// JSON records for the command table: keys in the order the pages expect.
base::Json toJson(const SavedImage& s);
base::Json toJson(const ListedImage& l);

// Standard base64 (RFC 4648, "=" padding). decode is strict: padding required, no white space;
// it throws base::Error naming the fault ("Invalid symbol 42, offset 3.", "Invalid input length.",
// "Invalid padding.").
std::string base64Encode(std::string_view bytes);
std::string base64Decode(std::string_view text);

}  // namespace veltra::host
