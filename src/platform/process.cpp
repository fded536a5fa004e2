#include "platform/process.h"

namespace veltra::platform {

namespace {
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
    base::Promise<void> done;
    bool stopped = false;
  };
  auto st = std::make_shared<State>();
  auto onOutput = options.onOutput;
  ProcessCallbacks cb;
  cb.onOutput = [st, onOutput](OutputStream s, const std::string& text) {
    (s == OutputStream::Stdout ? st->result.stdoutText : st->result.stderrText) += text;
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
  co_return st->result;
}

}  // namespace veltra::platform
