#include "platform/process.h"

namespace veltra::platform {

namespace {

// Keeps the head and a rolling tail of a stream once it outgrows its budget.
struct Capture {
  std::string head;
  std::string tail;
  bool capped = false;

  // Returns the bytes dropped by this append.
  std::size_t append(const std::string& text, std::size_t max) {
    if (max == 0 || (!capped && head.size() + text.size() <= max)) {
      head += text;
      return 0;
    }
    capped = true;
    tail += text;
    std::size_t half = max / 2, dropped = 0;
    if (head.size() > half) {
      std::size_t cut = half;
      while (cut > 0 && (static_cast<unsigned char>(head[cut]) & 0xC0) == 0x80) --cut;
      tail.insert(0, head, cut, std::string::npos);
      head.resize(cut);
    }
    if (tail.size() > half) {
      std::size_t cut = tail.size() - half;
      while (cut < tail.size() && (static_cast<unsigned char>(tail[cut]) & 0xC0) == 0x80) ++cut;
      dropped = cut;
      tail.erase(0, cut);
    }
    return dropped;
  }
  std::string text() const { return head + tail; }
};

ProcessLauncher*& launcherOverride() {
  static ProcessLauncher* l = nullptr;
  return l;
}
}  // namespace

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
    RunResult result;
    Capture out, err;
    base::Promise<void> done;
    bool stopped = false;
  };
  auto st = std::make_shared<State>();
  auto onOutput = options.onOutput;
  auto max = options.maxCapturedBytes;
  ProcessCallbacks cb;
  cb.onOutput = [st, onOutput, max](OutputStream s, const std::string& text) {
    st->result.droppedBytes += (s == OutputStream::Stdout ? st->out : st->err).append(text, max);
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
  co_return st->result;
}

}  // namespace veltra::platform
