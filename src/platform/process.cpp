#include "platform/process.h"

#include <algorithm>
#include <string_view>

namespace veltra::platform {

namespace {

bool isContinuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The captured text of one stream within a byte budget: everything while it fits, then the first
// half of the budget and a rolling window over the last half. The window is a ring, so that each
// byte of a flood costs the same however long the run goes on.
class Capture {
 public:
  explicit Capture(std::size_t max) : max_(max) {}

  void append(std::string_view text) {
    total_ += text.size();
    if (max_ == 0 || (!capped_ && head_.size() + text.size() <= max_)) {
      head_ += text;
      return;
    }
    if (!capped_) {
      capped_ = true;
      std::size_t half = max_ / 2;
      if (head_.size() > half) {
        std::size_t cut = half;
        while (cut > 0 && isContinuation(head_[cut])) --cut;
        pushTail(std::string_view(head_).substr(cut));
        head_.resize(cut);
        head_.shrink_to_fit();
      } else {
        // The head is filled from this text too: one batch may hold the start and the end.
        std::size_t cut = half - head_.size();
        while (cut > 0 && isContinuation(text[cut])) --cut;
        head_ += text.substr(0, cut);
        text.remove_prefix(cut);
      }
    }
    pushTail(text);
  }

  // Bytes appended but not kept.
  std::size_t dropped() const { return total_ - head_.size() - tailText().size(); }

  std::string text() const { return head_ + tailText(); }

 private:
  std::size_t tailCapacity() const { return max_ / 2; }

  void pushTail(std::string_view t) {
    std::size_t cap = tailCapacity();
    if (cap == 0) return;
    if (t.size() >= cap) {
      ring_.assign(t.substr(t.size() - cap));
      start_ = 0;
      return;
    }
    if (ring_.size() < cap) {
      std::size_t n = std::min(cap - ring_.size(), t.size());
      ring_.append(t.substr(0, n));
      t.remove_prefix(n);
    }
    while (!t.empty()) {
      std::size_t n = std::min(cap - start_, t.size());
      ring_.replace(start_, n, t.substr(0, n));
      start_ = (start_ + n) % cap;
      t.remove_prefix(n);
    }
  }

  // The window in order, starting at a code point.
  std::string tailText() const {
    std::string out = ring_.substr(start_);
    out.append(ring_, 0, start_);
    std::size_t skip = 0;
    while (skip < out.size() && isContinuation(out[skip])) ++skip;
    out.erase(0, skip);
    return out;
  }

  std::size_t max_;
  std::size_t total_ = 0;
  bool capped_ = false;
  std::string head_;
  std::string ring_;
  std::size_t start_ = 0;  // oldest byte of a full ring
};

ProcessLauncher*& launcherOverride() {
  static ProcessLauncher* l = nullptr;
  return l;
}
}  // namespace

base::Task<void> Process::writeStdin(std::string) {
  throw base::Error("The process has no standard input to write to");
  co_return;
}

ProcessLauncher& processLauncher() {
  if (auto* l = launcherOverride()) return *l;
  return systemProcessLauncher();
}

void setProcessLauncherForTesting(ProcessLauncher* launcher) {
  launcherOverride() = launcher;
}

base::Task<RunResult> runToCompletion(SpawnOptions spawn, RunOptions options) {
  // State shared with the callbacks, which may outlive this frame only until the exit arrives.
  struct State {
    explicit State(std::size_t max) : out(max), err(max) {}
    RunResult result;
    Capture out, err;
    base::Promise<void> done;
    bool stopped = false;
  };
  auto st = std::make_shared<State>(options.maxCapturedBytes);
  auto onOutput = options.onOutput;
  ProcessCallbacks cb;
  cb.onOutput = [st, onOutput](OutputStream s, const std::string& text) {
    (s == OutputStream::Stdout ? st->out : st->err).append(text);
    if (onOutput) onOutput(s, text);
  };
  cb.onExit = [st](const ProcessExit& e) {
    st->result.exit = e;
    if (!e.spawnError.empty()) st->result.outcome = RunOutcome::SpawnFailed;
    st->done.resolve();
  };

  if (options.signal && options.signal->aborted()) {
    st->result.outcome = RunOutcome::Aborted;
    co_return st->result;
  }
  auto proc = processLauncher().spawn(spawn, std::move(cb));
  st->result.pid = proc->pid();

  // The first of time-out and abort kills the group and decides the outcome; the exit that
  // follows the kill only completes the wait.
  auto stopWith = [st, proc](RunOutcome why) {
    if (st->stopped || st->done.settled()) return;
    st->stopped = true;
    st->result.outcome = why;
    proc->kill();
  };
  std::shared_ptr<asio::steady_timer> timer;
  if (options.timeoutMs > 0) {
    timer = std::make_shared<asio::steady_timer>(base::coreLoop(),
                                                 std::chrono::milliseconds(options.timeoutMs));
    timer->async_wait([stopWith](const asio::error_code& ec) mutable {
      if (!ec) stopWith(RunOutcome::TimedOut);
    });
  }
  base::AbortSignal::ListenerId listener = 0;
  if (options.signal)
    listener = options.signal->onAbort([stopWith]() mutable { stopWith(RunOutcome::Aborted); });

  co_await st->done.get();

  if (timer) timer->cancel();
  if (options.signal && listener) options.signal->removeListener(listener);
  st->result.stdoutText = st->out.text();
  st->result.stderrText = st->err.text();
  st->result.droppedBytes = st->out.dropped() + st->err.dropped();
  co_return st->result;
}

}  // namespace veltra::platform
