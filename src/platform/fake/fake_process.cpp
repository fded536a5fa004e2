/*
 * Fakes process spawning for tests. FakeProcessLauncher::spawn records the options, asks respond
 * for a Script and creates a FakeProcess that plays it. Output, exit and kills are all posted to
 * the core loop, so callbacks run after spawn has returned, never inside it. A FakeProcess settles
 * at most once through finish, which stores the exit, runs onExit and then wakes every wait()
 * coroutine.
 */
#include "platform/fake/fake_process.h"

#include <csignal>

namespace veltra::platform {

namespace {

class FakeProcess : public Process, public std::enable_shared_from_this<FakeProcess> {
 public:
  FakeProcess(int pid, ProcessCallbacks cb, int* kills)
      : pid_(pid), cb_(std::move(cb)), kills_(kills) {}

  int pid() const override { return pid_; }
  bool running() const override { return !exit_; }
  const std::optional<ProcessExit>& exitStatus() const override { return exit_; }
  // killed_ stops a second kill from counting twice while the posted SIGKILL exit is still
  // pending.
  void kill() override {
    if (exit_ || killed_) return;
    killed_ = true;
    ++*kills_;
    // The posted task holds a shared pointer, so the process lives until its exit is delivered.
    auto self = shared_from_this();
    base::postToCore([self] {
      ProcessExit e;
      e.signal = SIGKILL;
      self->finish(e);
    });
  }
  base::Task<ProcessExit> wait() override {
    auto self = shared_from_this();
    // Loops until finish has set exit_, queuing a fresh promise each round.
    while (!exit_) {
      base::Promise<void> p;
      waiters_.push_back(p);
      co_await p.get();
    }
    co_return *exit_;
  }

  void play(const FakeProcessLauncher::Script& s) {
    auto self = shared_from_this();
    base::postToCore([self, s] {
      // A kill that landed first has already settled the process, so the script's output is
      // dropped.
      if (self->exit_) return;
      if (!s.stdoutText.empty() && self->cb_.onOutput)
        self->cb_.onOutput(OutputStream::Stdout, s.stdoutText);
      if (!s.stderrText.empty() && self->cb_.onOutput)
        self->cb_.onOutput(OutputStream::Stderr, s.stderrText);
      // A hanging script posts nothing more; only kill() ends it.
      if (s.hang) return;
      ProcessExit e;
      e.code = s.code;
      self->finish(e);
    });
  }
  void failSpawn(const std::string& error) {
    auto self = shared_from_this();
    // pid 0 marks a process that never started.
    pid_ = 0;
    base::postToCore([self, error] {
      ProcessExit e;
      e.spawnError = error;
      self->finish(e);
    });
  }

 private:
  void finish(const ProcessExit& e) {
    if (exit_) return;
    exit_ = e;
    if (cb_.onExit) cb_.onExit(e);
    // The waiters are moved out first so the resolves run over a private list; clear leaves
    // waiters_ empty after the move.
    auto ws = std::move(waiters_);
    waiters_.clear();
    for (auto& w : ws) w.resolve();
  }

  int pid_;
  ProcessCallbacks cb_;
  int* kills_;
  bool killed_ = false;
  std::optional<ProcessExit> exit_;
  std::vector<base::Promise<void>> waiters_;
};

}  // namespace

std::shared_ptr<Process> FakeProcessLauncher::spawn(const SpawnOptions& options,
                                                    ProcessCallbacks callbacks) {
  spawned.push_back(options);
  // Without respond, the default Script exits with code 0 and no output.
  Script s = respond ? respond(options) : Script{};
  // Pids follow the spawn count, so the first spawn gets 100001.
  auto p = std::make_shared<FakeProcess>(100000 + static_cast<int>(spawned.size()),
                                         std::move(callbacks), &kills);
  if (!s.spawnError.empty())
    p->failSpawn(s.spawnError);
  else
    p->play(s);
  return p;
}

}  // namespace veltra::platform
