/*
 * Coroutines that save, load and delete chat images in the host ImageStore, each running the store
 * call on a worker through base::offload. saveImageList and deleteStoredImages work through their
 * lists one at a time, awaiting each store call before the next. storableResultImages is
 * synchronous and picks out the data URLs of a tool result that saveImageList can take.
 */
#include "services/chat_images.h"

#include <nlohmann/json.hpp>

#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "engine/messages.h"
#include "host/image_store.h"

namespace veltra::services {

using base::Json;

base::Task<std::vector<std::optional<Json>>> saveImageList(
    std::shared_ptr<const host::ImageStore> store, std::string conversationId,
    std::vector<std::string> images) {
  // Holds one entry per input image in input order, so a failed save leaves a nullopt in its
  // position instead of shifting later references.
  std::vector<std::optional<Json>> refs;
  for (auto& data : images) {
    std::string imageId = base::generateId();
    std::optional<Json> ref;
    std::string failure;
    try {
      // Captures by value, so the worker owns copies of the store pointer, the ids and the image
      // data while it runs.
      auto job = [store, conversationId, imageId, data] {
        return store->saveImage(conversationId, imageId, data);
      };
      auto saved = co_await base::offload(std::move(job));
      ref = host::toJson(saved);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // A failure caught from either the save or the conversion to JSON is logged here, and the loop
    // goes on with the next image.
    if (!ref) base::logWarn("Failed to save image: " + failure);
    refs.push_back(std::move(ref));
  }
  co_return refs;
}

std::vector<std::string> storableResultImages(const engine::ToolResult& result) {
  std::vector<std::string> out;
  const Json& data = result.imageData;
  // Anything other than an object with an "images" array yields an empty list.
  if (!data.is_object() || !data.contains("images") || !data["images"].is_array()) return out;
  for (const auto& image : data["images"]) {
    std::optional<std::string> url;
    if (image.is_string())
      url = image.get<std::string>();
    else if (image.is_object() && image.contains("image_url"))
      url = base::getString(image["image_url"], "url");
    // Entries that are neither a string nor an object with "image_url", or whose URL does not
    // start with "data:", are skipped.
    if (url && base::startsWith(*url, "data:")) out.push_back(*url);
  }
  return out;
}

base::Task<std::string> loadStoredImage(std::shared_ptr<const host::ImageStore> store,
                                        Json imageRef) {
  auto conversationId = base::getString(imageRef, "conversationId");
  auto filename = base::getString(imageRef, "filename");
  // The reference is checked before any work is offloaded.
  if (!conversationId || !filename) throw base::Error("Invalid image reference");
  auto job = [store, c = *conversationId, f = *filename] { return store->loadImage(c, f); };
  co_return co_await base::offload(std::move(job));
}

base::Task<void> deleteStoredImages(std::shared_ptr<const host::ImageStore> store,
                                    std::vector<Json> refs) {
  for (auto& ref : refs) {
    auto conversationId = base::getString(ref, "conversationId");
    auto filename = base::getString(ref, "filename");
    // A malformed reference is skipped without a log.
    if (!conversationId || !filename) continue;
    // Each delete's exception is swallowed, so one failure does not stop the remaining deletions.
    try {
      auto job = [store, c = *conversationId, f = *filename] { return store->deleteImage(c, f); };
      co_await base::offload(std::move(job));
    } catch (const std::exception&) {
    }
  }
}

}  // namespace veltra::services
