// The bridge's event stream: what the host and the core tell the pages (drag and drop, tray items,
// and the application's own events as they come).
//
// Thread-safe: any thread may emit (the GTK thread, the core loop); each subscriber (one per open
// `/api/events` stream) waits on its own queue from a server thread. Events carry a growing
// sequence number; the last kReplay events are kept so that a client that reconnects with the last
// number it saw receives what it missed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/command_table.h"
#include "base/json.h"

namespace veltra::app::bridge {

struct Event {
  std::uint64_t seq = 0;
  std::string name;
  std::string payload;  // JSON text ("null" when there is none)
  // The window role it is meant for; nullopt: every window.
  std::optional<Role> target;
};

class EventHub;

// One reader of the stream. Owned by its server thread (shared with the hub until it closes).
class Subscription {
 public:
  // Waits up to `timeoutMs` for the next events; empty on timeout or when closed.
  std::vector<Event> wait(int timeoutMs);
  bool closed() const;

 private:
  friend class EventHub;
  Role role_ = Role::Main;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> queue_;
  bool closed_ = false;
};

class EventHub {
 public:
  static constexpr std::size_t kReplay = 256;

  // Queues `name` with `payload` for every subscriber (of `target`'s role when given). Returns the
  // event's sequence number.
  std::uint64_t emit(const std::string& name, const base::Json& payload,
                     std::optional<Role> target = std::nullopt);
  // A new reader for `role`; when `after` is given, the kept events after that number (for that
  // role) are queued first.
  std::shared_ptr<Subscription> subscribe(Role role, std::optional<std::uint64_t> after = {});
  void unsubscribe(const std::shared_ptr<Subscription>& s);
  // Wakes and ends every subscription (server shutdown); later subscriptions start closed.
  void closeAll();
  std::size_t subscriberCount() const;

 private:
  mutable std::mutex mu_;
  std::uint64_t nextSeq_ = 1;
  std::deque<Event> recent_;
  std::vector<std::shared_ptr<Subscription>> subs_;
  bool closed_ = false;
};

}  // namespace veltra::app::bridge
