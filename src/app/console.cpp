/*
 * Text from any thread goes into one queue, in call order, and a single detached thread writes it
 * out; that thread starts on the first non-empty write. queued_ counts bytes not yet fully
 * written. When the writer brings it below the high-water mark, it hands the waiting promises to
 * the core loop. flush waits on the same condition variable until queued_ reaches zero.
 */
#include "app/console.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace veltra::app {

namespace {

// 256 KiB, which is 262,144 bytes.
constexpr std::size_t kHighWater = 256 << 10;

struct Piece {
  int fd;
  std::string text;
};

class Console {
 public:
  void write(int fd, std::string text) {
    if (text.empty()) return;
    std::lock_guard lock(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();  // idle between writes; lives until exit
    }
    // A piece's bytes stay counted until after its write, so flush does not return while text is
    // still being written.
    queued_ += text.size();
    pieces_.push_back({fd, std::move(text)});
    cv_.notify_all();
  }

  // Core loop: a promise resolved once the queue is below the high-water mark.
  base::Promise<void> belowHighWater() {
    base::Promise<void> p;
    std::lock_guard lock(mu_);
    if (queued_ < kHighWater)
      p.resolve();
    else
      waiters_.push_back(p);
    return p;
  }

  bool flush(std::int64_t maxMs) {
    std::unique_lock lock(mu_);
    auto empty = [&] { return queued_ == 0; };
    // A negative maxMs waits with no limit. Otherwise the result tells whether the queue emptied
    // in time.
    if (maxMs < 0) {
      cv_.wait(lock, empty);
      return true;
    }
    return cv_.wait_for(lock, std::chrono::milliseconds(maxMs), empty);
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !pieces_.empty(); });
      Piece piece = std::move(pieces_.front());
      pieces_.pop_front();
      // The lock is released during the write, so writers and flush are not held up by a stalled
      // descriptor.
      lock.unlock();
      writeAll(piece.fd, piece.text);
      lock.lock();
      queued_ -= piece.text.size();
      if (queued_ < kHighWater && !waiters_.empty()) {
        std::vector<base::Promise<void>> ready(waiters_.begin(), waiters_.end());
        waiters_.clear();
        // The promises are resolved on the core loop through postToCore, not on this thread.
        base::postToCore([ready]() mutable {
          for (auto& p : ready) p.resolve();
        });
      }
      cv_.notify_all();
    }
  }

  static void writeAll(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      // A write that returns 0 is treated like an error.
      if (n <= 0) return;  // a closed pipe or a full disk: the rest is dropped
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Piece> pieces_;
  std::size_t queued_ = 0;
  std::vector<base::Promise<void>> waiters_;
  bool started_ = false;
};

Console& console() {
  // The console is never deleted, so the detached thread never uses a destroyed object.
  static Console* c = new Console();  // lives until exit
  return *c;
}

}  // namespace

void writeOut(std::string text) { console().write(STDOUT_FILENO, std::move(text)); }
void writeErr(std::string text) { console().write(STDERR_FILENO, std::move(text)); }

base::Task<void> consoleDrained() {
  auto p = console().belowHighWater();
  co_await p.get();
}

bool flushConsole(std::int64_t maxMs) { return console().flush(maxMs); }

}  // namespace veltra::app
