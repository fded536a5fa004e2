// The streaming overlay: the partial fields of every assistant message being produced, published
// to the view in batches so that a fast stream never rewrites the store or floods the pages.
//
// Messages of the conversation on screen (or of no known conversation) are published at most once
// per kForegroundMs; the others' once per kBackgroundMs. While the window is hidden nothing is
// published; when it is shown again everything pending goes out at once. A removal is published
// at once.
//
// Core loop only. The clock is base::nowMs() (tests set it); timers come from a TimerFn so tests
// fire them by hand.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "services/stream_consumer.h"

namespace veltra::services {

// Runs `fn` after `delayMs` on the core loop; the returned function cancels it (safe to call
// after it fired).
using TimerFn =
    std::function<std::function<void()>(std::int64_t delayMs, std::function<void()> fn)>;
// The core loop's timers.
TimerFn coreTimers();

struct OverlayUpdate {
  std::string messageId;
  std::string conversationId;
  std::optional<MessageFields> fields;  // nullopt: the overlay was removed
};

class StreamingOverlay {
 public:
  static constexpr std::int64_t kForegroundMs = 32;
  static constexpr std::int64_t kBackgroundMs = 250;
  using PublishFn = std::function<void(const std::vector<OverlayUpdate>&)>;

  StreamingOverlay(PublishFn publish, TimerFn timers = coreTimers());
  ~StreamingOverlay();
  StreamingOverlay(const StreamingOverlay&) = delete;
  StreamingOverlay& operator=(const StreamingOverlay&) = delete;

  void set(const std::string& messageId, const std::string& conversationId, MessageFields fields);
  void remove(const std::string& messageId);
  const MessageFields* get(const std::string& messageId) const;
  // Ids of the overlay's messages of one conversation.
  std::vector<std::string> messagesOf(const std::string& conversationId) const;

  void setCurrentConversation(std::optional<std::string> id);
  void setVisible(bool visible);
  bool visible() const { return visible_; }
  // Publishes what is pending for `messageId` now (before finalising it).
  void flush(const std::string& messageId);

 private:
  bool foreground(const std::string& messageId) const;
  void schedule();
  void publishWhere(const std::function<bool(const std::string&)>& which);

  PublishFn publish_;
  TimerFn timers_;
  std::map<std::string, MessageFields> fields_;
  std::map<std::string, std::string> conversationOf_;
  std::set<std::string> dirty_;
  std::optional<std::string> current_;
  bool visible_ = true;
  std::int64_t lastForeground_ = -1000000;
  std::function<void()> cancelForeground_, cancelBackground_;
};

}  // namespace veltra::services
