// The chat session's images in the host's image store (one folder per conversation): image
// attachments of user messages and the images of tool results are stored in the background, and
// the messages then carry references (`_imageRef`, `_imageRefs`) so that the stored conversation
// keeps no image data.
//
// Coroutines run on the core loop; the file work runs on workers (base::offload).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/runtime.h"

namespace veltra::engine {
struct ToolResult;
}
namespace veltra::host {
class ImageStore;
}

namespace veltra::services {

// Saves each image (a data URL or base64 text) under the conversation with a new id, one after
// another. The result has one entry per image: its reference { id, conversationId, filename },
// or nullopt when it failed (logged as "Failed to save image:").
base::Task<std::vector<std::optional<base::Json>>> saveImageList(
    std::shared_ptr<const host::ImageStore> store, std::string conversationId,
    std::vector<std::string> images);

// The images of a tool result's `_imageData.images` that can be stored: data URLs (given as a
// text or as { image_url: { url } }). Web addresses are left where they are.
std::vector<std::string> storableResultImages(const engine::ToolResult& result);

// Reads an image back by its reference { conversationId, filename }: "data:{mime};base64,...".
// Throws base::Error when the reference is malformed or the file cannot be read.
base::Task<std::string> loadStoredImage(std::shared_ptr<const host::ImageStore> store,
                                        base::Json imageRef);

// Removes the given references' files (after their conversation went away). Failures are ignored.
base::Task<void> deleteStoredImages(std::shared_ptr<const host::ImageStore> store,
                                    std::vector<base::Json> refs);

}  // namespace veltra::services
