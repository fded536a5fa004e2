/*
 * Fans events out to per-reader queues. emit stamps a sequence number under the hub lock, keeps
 * the event in a bounded replay buffer, pushes a copy to each subscriber whose role it targets,
 * and wakes that subscriber's wait. subscribe can prefill a new queue from the replay buffer.
 * closeAll marks every queue closed and drops them. The hub lock is always taken before a
 * subscriber's lock, never the other way round.
 */
#include "app/bridge/events.h"

#include <algorithm>
#include <chrono>

namespace veltra::app::bridge {

namespace {
// An event with no target reaches every role.
bool visibleTo(const Event& e, Role role) {
  return !e.target || *e.target == role;
}
}  // namespace

std::vector<Event> Subscription::wait(int timeoutMs) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
               [this] { return closed_ || !queue_.empty(); });
  // Drains the whole queue at once, so one wake can return several events; a timeout returns an
  // empty batch.
  std::vector<Event> out(std::make_move_iterator(queue_.begin()),
                         std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

bool Subscription::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::uint64_t EventHub::emit(const std::string& name, const base::Json& payload,
                             std::optional<Role> target) {
  Event e{0, name, base::jsonStringify(payload), target};
  std::lock_guard lock(mu_);
  e.seq = nextSeq_++;
  recent_.push_back(e);
  // Keeps only the newest kReplay events; with 256 kept, emitting event 257 drops event 1, so
  // subscribing after number 0 replays events 2 to 257.
  if (recent_.size() > kReplay) recent_.pop_front();
  for (auto& s : subs_) {
    if (!visibleTo(e, s->role_)) continue;
    {
      std::lock_guard sl(s->mu_);
      s->queue_.push_back(e);
    }
    s->cv_.notify_one();
  }
  return e.seq;
}

std::shared_ptr<Subscription> EventHub::subscribe(Role role, std::optional<std::uint64_t> after) {
  auto s = std::make_shared<Subscription>();
  s->role_ = role;
  std::lock_guard lock(mu_);
  if (closed_) {
    s->closed_ = true;
    return s;
  }
  if (after)
    for (auto& e : recent_)
      if (e.seq > *after && visibleTo(e, role)) s->queue_.push_back(e);
  subs_.push_back(s);
  return s;
}

void EventHub::unsubscribe(const std::shared_ptr<Subscription>& s) {
  std::lock_guard lock(mu_);
  subs_.erase(std::remove(subs_.begin(), subs_.end(), s), subs_.end());
}

void EventHub::closeAll() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (auto& s : subs_) {
    {
      std::lock_guard sl(s->mu_);
      s->closed_ = true;
    }
    s->cv_.notify_all();
  }
  subs_.clear();
}

std::size_t EventHub::subscriberCount() const {
  std::lock_guard lock(mu_);
  return subs_.size();
}

}  // namespace veltra::app::bridge
