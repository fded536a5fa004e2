/*
 * Holds the latest partial fields of each streaming message and publishes changed ones in batches.
 * set records the fields and marks the message dirty. schedule then arms at most one foreground
 * and one background timer. Each timer's callback publishes the dirty messages of its class
 * through publishWhere and calls schedule again for anything left over. Hiding cancels both timers
 * but keeps the dirty set, showing publishes everything pending in one batch, and remove goes out
 * at once, past the timers.
 */
#include "services/streaming_overlay.h"

#include <asio/steady_timer.hpp>

#include "base/runtime.h"

namespace veltra::services {

// Each call makes its own timer. The shared flag stops fn when the cancel comes after expiry but
// before the handler runs, because asio then reports no error.
TimerFn coreTimers() {
  return [](std::int64_t delayMs, std::function<void()> fn) -> std::function<void()> {
    auto timer =
        std::make_shared<asio::steady_timer>(base::coreLoop(), std::chrono::milliseconds(delayMs));
    auto cancelled = std::make_shared<bool>(false);
    timer->async_wait([timer, cancelled, fn = std::move(fn)](const asio::error_code& ec) {
      if (ec || *cancelled) return;
      fn();
    });
    return [timer, cancelled] {
      *cancelled = true;
      timer->cancel();
    };
  };
}

StreamingOverlay::StreamingOverlay(PublishFn publish, TimerFn timers)
    : publish_(std::move(publish)), timers_(std::move(timers)) {}

// Both timer callbacks capture this, so they must not run after the overlay is gone.
StreamingOverlay::~StreamingOverlay() {
  if (cancelForeground_) cancelForeground_();
  if (cancelBackground_) cancelBackground_();
}

bool StreamingOverlay::foreground(const std::string& messageId) const {
  auto it = conversationOf_.find(messageId);
  // With no current conversation, every message counts as foreground.
  return it == conversationOf_.end() || !current_ || it->second == *current_;
}

void StreamingOverlay::set(const std::string& messageId, const std::string& conversationId,
                           MessageFields fields) {
  // A later set before a timer fires overwrites the earlier one, so only the newest fields are
  // published.
  fields_[messageId] = std::move(fields);
  conversationOf_[messageId] = conversationId;
  dirty_.insert(messageId);
  schedule();
}

void StreamingOverlay::remove(const std::string& messageId) {
  // Read before the erase so the removal update still names the conversation, or "" when it is
  // unknown.
  auto conv = conversationOf_.count(messageId) ? conversationOf_[messageId] : std::string();
  bool known = fields_.erase(messageId) > 0;
  conversationOf_.erase(messageId);
  dirty_.erase(messageId);
  // Sent only for a message the overlay held, and at once, whether the window is hidden or not.
  if (known) publish_({{messageId, conv, std::nullopt}});
}

const MessageFields* StreamingOverlay::get(const std::string& messageId) const {
  auto it = fields_.find(messageId);
  return it == fields_.end() ? nullptr : &it->second;
}

std::vector<std::string> StreamingOverlay::messagesOf(const std::string& conversationId) const {
  std::vector<std::string> out;
  for (const auto& [id, conv] : conversationOf_)
    if (conv == conversationId) out.push_back(id);
  return out;
}

void StreamingOverlay::setCurrentConversation(std::optional<std::string> id) {
  current_ = std::move(id);
  // Pending messages of the newly current conversation go out at once instead of waiting for the
  // foreground timer.
  if (visible_ && current_) publishWhere([this](const std::string& m) { return foreground(m); });
  schedule();
}

void StreamingOverlay::setVisible(bool visible) {
  if (visible_ == visible) return;
  visible_ = visible;
  if (!visible) {
    if (cancelForeground_) cancelForeground_();
    if (cancelBackground_) cancelBackground_();
    // Nulled so that schedule can arm new timers once the window is shown again.
    cancelForeground_ = cancelBackground_ = nullptr;
    return;
  }
  publishWhere([](const std::string&) { return true; });
}

void StreamingOverlay::flush(const std::string& messageId) {
  if (!dirty_.count(messageId)) return;
  publishWhere([&](const std::string& m) { return m == messageId; });
}

void StreamingOverlay::publishWhere(const std::function<bool(const std::string&)>& which) {
  std::vector<OverlayUpdate> batch;
  // set::erase returns the next element, so the loop removes entries while it walks.
  for (auto it = dirty_.begin(); it != dirty_.end();) {
    if (!which(*it)) {
      ++it;
      continue;
    }
    // Every dirty id has entries in fields_ and conversationOf_, because set fills all three and
    // remove erases from all three.
    batch.push_back({*it, conversationOf_[*it], fields_[*it]});
    it = dirty_.erase(it);
  }
  if (!batch.empty()) publish_(batch);
}

void StreamingOverlay::schedule() {
  if (!visible_ || dirty_.empty()) return;
  bool anyForeground = false, anyBackground = false;
  for (const auto& m : dirty_) (foreground(m) ? anyForeground : anyBackground) = true;
  if (anyForeground && !cancelForeground_) {
    // Keeps foreground publishes at least kForegroundMs apart. With the last publish at 1000 and
    // now at 1010, the wait is 1000 + 32 - 1010 = 22. The initial lastForeground_ makes the first
    // wait 0.
    std::int64_t wait = std::max<std::int64_t>(0, lastForeground_ + kForegroundMs - base::nowMs());
    cancelForeground_ = timers_(wait, [this] {
      // Cleared first so that the schedule() below can arm the next timer.
      cancelForeground_ = nullptr;
      lastForeground_ = base::nowMs();
      publishWhere([this](const std::string& m) { return foreground(m); });
      schedule();
    });
  }
  if (anyBackground && !cancelBackground_) {
    // The background delay counts from now, not from the last background publish.
    cancelBackground_ = timers_(kBackgroundMs, [this] {
      cancelBackground_ = nullptr;
      publishWhere([this](const std::string& m) { return !foreground(m); });
      schedule();
    });
  }
}

}  // namespace veltra::services
