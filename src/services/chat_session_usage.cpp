// The chat session's usage panel (token usage and context items per conversation) and what a
// tool result adds beside the message: context items, the cost of generated images, and the
// storing of their images.
#include "base/log.h"
#include "base/time_format.h"
#include "services/chat_images.h"
#include "services/chat_session.h"
#include "services/chat_session_agent.h"
#include "services/context_items.h"
#include "state/store.h"

namespace veltra::services {

using base::Json;

// The in-memory list comes first, because it may hold items not yet saved; next the metadata's
// list if it is an array; otherwise an empty array.
Json ChatSession::contextItems(const std::string& conversationId) const {
  if (auto it = contextItems_.find(conversationId); it != contextItems_.end()) return it->second;
  const auto* c = store_.findConversation(conversationId);
  if (c && c->metadata.contains("contextItems") && c->metadata["contextItems"].is_array())
    return c->metadata["contextItems"];
  return Json::array();
}

// Usage comes from the live executor when the conversation has one; otherwise from saved
// "tokenUsage" if it is an object, passed through tokenUsageFromJson and back to JSON; otherwise
// it is null.
Json ChatSession::usageJson(const std::string& conversationId) const {
  Json usage = nullptr;
  bool found = false;
  for (const auto& [id, a] : agents_)
    if (id == conversationId) {
      usage = engine::toJson(a->executor->getTokenUsage());
      found = true;
    }
  if (!found)
    if (const auto* c = store_.findConversation(conversationId))
      if (c->metadata.contains("tokenUsage") && c->metadata["tokenUsage"].is_object())
        usage = engine::toJson(engine::tokenUsageFromJson(c->metadata["tokenUsage"]));
  return {{"conversationId", conversationId},
          {"usage", usage},
          {"contextItems", contextItems(conversationId)}};
}

void ChatSession::emitUsage(const std::string& conversationId) {
  emit("chat-usage", usageJson(conversationId));
}

// The dirty flag is cleared first, so even a deleted conversation stops counting as dirty, and
// nothing is written for it.
void ChatSession::saveContextItems(const std::string& conversationId) {
  if (!contextDirty_.erase(conversationId)) return;
  auto it = contextItems_.find(conversationId);
  if (it == contextItems_.end() || !store_.findConversation(conversationId)) return;
  store_.updateConversationContextItems(conversationId, it->second);
}

void ChatSession::onToolResult(const std::string& conversationId, const std::string& messageId,
                               const StreamConsumer& consumer, const engine::ToolResult& result) {
  // The consumer's recorded call supplies the name and arguments; without it, the result's own
  // name is used with empty arguments.
  const auto* call = consumer.findCall(result.toolCallId);
  const std::string name = call ? call->name : result.name;
  const Json args = call ? call->arguments : Json::object();

  auto items = contextItemsFromResult(name, args, result, base::nowMs());
  if (!items.empty()) {
    // The list is seeded from the saved metadata, so new items are added to the saved ones instead
    // of replacing them.
    if (!contextItems_.count(conversationId))
      contextItems_[conversationId] = contextItems(conversationId);  // the metadata's list
    addContextItems(contextItems_[conversationId], items);
    // The list stays in memory until saveContextItems writes it; emitting usage updates the panel
    // right away.
    contextDirty_.insert(conversationId);
    emitUsage(conversationId);
  }

  if (name == "generate_image" && !result.error && result.imageData.is_object()) {
    if (auto cost = base::getNumber(result.imageData, "cost")) {
      // The count falls back to 1 when "images" is missing, not an array, or empty; a cost of 0.12
      // with two images records a count of 2.
      double count = 1;
      if (auto im = result.imageData.find("images");
          im != result.imageData.end() && im->is_array() && !im->empty())
        count = static_cast<double>(im->size());
      store_.recordImageModelCost(base::getString(result.result, "model").value_or(""), *cost,
                                  count);
    }
  }

  // Only when the session has an image store; the storing runs detached, and `alive_` lets it find
  // out whether the session is gone by the time it finishes.
  if (options_.images) {
    auto images = storableResultImages(result);
    if (!images.empty())
      base::detach(storeResultImages(alive_, conversationId, messageId, result.toolCallId,
                                     std::move(images)),
                   "image store");
  }
}

base::Task<void> ChatSession::storeAttachmentImages(
    std::weak_ptr<bool> alive, std::string conversationId, std::string messageId,
    std::vector<std::pair<std::size_t, std::string>> images) {
  std::shared_ptr<const host::ImageStore> store = options_.images;
  std::vector<std::string> data;
  // `refs` from saveImageList lines up with `images`, so refs[i] belongs to the attachment at
  // images[i].first.
  for (auto& [index, d] : images) data.push_back(std::move(d));
  auto refs = co_await saveImageList(store, conversationId, std::move(data));
  std::vector<Json> saved;
  for (auto& r : refs)
    if (r) saved.push_back(*r);
  if (saved.empty()) co_return;
  // If the session or the conversation went away while saving, the saved files are deleted again.
  if (alive.expired() || !store_.findConversation(conversationId)) {
    // The conversation went away meanwhile: its images go with it.
    co_await deleteStoredImages(store, std::move(saved));
    co_return;
  }
  store_.updateMessage(conversationId, messageId, [&](engine::ChatMessage& m) {
    for (std::size_t i = 0; i < images.size(); ++i) {
      auto index = images[i].first;
      // A failed save, an index past the end or an attachment that is no longer an image is
      // skipped.
      if (!refs[i] || index >= m.attachments.size() || m.attachments[index].type != "image")
        continue;
      m.attachments[index].imageRef = {{"conversationId", conversationId},
                                       {"filename", (*refs[i])["filename"]}};
    }
  });
  emitMessage(conversationId, messageId);
}

base::Task<void> ChatSession::storeResultImages(std::weak_ptr<bool> alive,
                                                std::string conversationId, std::string messageId,
                                                std::string toolCallId,
                                                std::vector<std::string> images) {
  std::shared_ptr<const host::ImageStore> store = options_.images;
  std::vector<Json> saved;
  // A save failure is only logged, and the result then gets no references.
  try {
    auto refs = co_await saveImageList(store, conversationId, std::move(images));
    for (auto& r : refs)
      if (r) saved.push_back(*r);
  } catch (const std::exception& e) {
    base::logWarn(std::string("Failed to save images: ") + e.what());
  }
  if (saved.empty()) co_return;
  if (alive.expired() || !store_.findConversation(conversationId)) {
    co_await deleteStoredImages(store, std::move(saved));
    co_return;
  }
  Json refs = saved;
  // While the message streams its consumer holds the results (and writes them at the end); the
  // stored message gets them either way.
  if (auto it = liveConsumers_.find(messageId); it != liveConsumers_.end())
    if (auto consumer = it->second.lock()) consumer->setImageRefs(toolCallId, refs);
  store_.updateMessage(conversationId, messageId, [&](engine::ChatMessage& m) {
    for (auto& r : m.toolResults)
      if (r.toolCallId == toolCallId) r.imageRefs = refs;
  });
  emitMessage(conversationId, messageId);
}

}  // namespace veltra::services
