// The OS launcher: posix_spawn into a new session, one reader thread per child.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "platform/process.h"

extern char** environ;

namespace veltra::platform {

namespace {

// How long the pipes are still read after the child exited and its group was killed: enough for
// the kernel to hand over what was written, short enough that a stray holder cannot stall us.
// Time spent waiting for the core loop to take output does not count.
constexpr int kDrainAfterExitMs = 300;
// After the exit only what the pipes buffered is left (at most 1 MiB even for a pipe the child
// enlarged); a stray holder that keeps writing is cut off here.
constexpr std::size_t kMaxReadAfterExit = 4u << 20;
// Without pidfds, how often the reader looks for the child's exit.
constexpr int kExitPollMs = 50;

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
  }
#endif
  return -1;
}

std::string errnoText(int err) {
  return std::strerror(err);
}

// One non-blocking write to a pipe whose reader may be gone: SIGPIPE is held back for this thread
// and a pending one consumed, so a child that closed its input yields EPIPE instead of ending us.
ssize_t writeWithoutSigpipe(int fd, const char* data, std::size_t size, int& err) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  err = n < 0 ? errno : 0;
  if (err == EPIPE) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return n;
}

class LinuxProcess : public Process, public std::enable_shared_from_this<LinuxProcess> {
 public:
  explicit LinuxProcess(ProcessCallbacks cb) : cb_(std::move(cb)) {}
  ~LinuxProcess() override {
    if (wakeFd_ >= 0) close(wakeFd_);
  }

  base::Task<void> writeStdin(std::string data) override {
    auto self = shared_from_this();
    // Writes go out whole and in call order: each waits for the one before it.
    base::Promise<void> mine;
    auto before = std::exchange(lastWrite_, mine);
    struct Settle {
      base::Promise<void> p;
      ~Settle() { p.resolve(); }
    } settle{mine};
    if (before) co_await before->get();
    std::size_t off = 0;
    while (off < data.size()) {
      if (!stdin_ || !stdin_->is_open())
        throw base::Error("The process's standard input is closed");
      int err = 0;
      ssize_t n =
          writeWithoutSigpipe(stdin_->native_handle(), data.data() + off, data.size() - off, err);
      if (n > 0) {
        off += static_cast<std::size_t>(n);
        continue;
      }
      if (err != EAGAIN && err != EWOULDBLOCK) {
        closeStdin();
        throw base::Error("Writing to the process failed: " + errnoText(err));
      }
      asio::error_code ec;
      co_await stdin_->async_wait(asio::posix::stream_descriptor::wait_write,
                                  asio::redirect_error(asio::use_awaitable, ec));
      if (ec && ec != asio::error::operation_aborted)
        throw base::Error("Writing to the process failed: " + ec.message());
    }
  }

  void closeStdin() override {
    if (!stdin_) return;
    asio::error_code ec;
    stdin_->close(ec);
  }

  int pid() const override { return pid_; }
  bool running() const override { return !exit_.has_value(); }
  const std::optional<ProcessExit>& exitStatus() const override { return exit_; }

  void kill() override {
    std::lock_guard<std::mutex> lock(shared_->m);
    // Until the reader has reaped the leader, its pid is still reserved as the group id.
    if (pid_ > 0 && !shared_->reaped) ::kill(-pid_, SIGKILL);
  }

  base::Task<ProcessExit> wait() override {
    auto self = shared_from_this();
    while (!exit_) {
      base::Promise<void> p;
      waiters_.push_back(p);
      co_await p.get();
    }
    co_return *exit_;
  }

  void start(const SpawnOptions& o);

 private:
  struct Shared {
    std::mutex m;
    bool reaped = false;
  };

  // Output on its way from the reader thread to the core loop. The reader appends (joining text of
  // the same stream) and the core loop takes all of it at once, so a flood costs one queued
  // handler per process, not one per read. Above kOutputHighWaterBytes the reader stops reading
  // and the child blocks on its full pipe until the core loop has caught up.
  struct Outbox {
    std::mutex m;
    std::vector<std::pair<OutputStream, std::string>> segments;
    std::size_t bytes = 0;
    bool takeQueued = false;
    bool readerWaiting = false;  // the reader sleeps on wakeFd_ until the next take
  };

  void deliverOutput(OutputStream s, std::string text) {
    if (cb_.onOutput && !text.empty()) cb_.onOutput(s, text);
  }
  // Reader thread: queues decoded text (moved from) for the core loop.
  void enqueue(OutputStream s, std::string& text);
  // Reader thread: true when the outbox is full; then the next take writes to wakeFd_.
  bool outboxFull();
  // Core loop: takes everything queued, lets the reader go on and delivers it.
  void deliverPending();
  void deliverExit(ProcessExit e) {
    closeStdin();
    exit_ = std::move(e);
    auto waiters = std::move(waiters_);
    waiters_.clear();
    if (cb_.onExit) cb_.onExit(*exit_);
    for (auto& w : waiters) w.resolve();
  }
  void failAsync(std::string message) {
    auto self = shared_from_this();
    base::postToCore([self, message] {
      ProcessExit e;
      e.spawnError = message;
      self->deliverExit(std::move(e));
    });
  }
  static void readerLoop(std::shared_ptr<LinuxProcess> self, int outFd, int errFd, int pidfd);

  ProcessCallbacks cb_;
  int pid_ = 0;
  int wakeFd_ = -1;
  Outbox outbox_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::optional<ProcessExit> exit_;
  std::vector<base::Promise<void>> waiters_;
  std::unique_ptr<asio::posix::stream_descriptor> stdin_;
  std::optional<base::Promise<void>> lastWrite_;
};

void LinuxProcess::start(const SpawnOptions& o) {
  if (o.argv.empty()) return failAsync("no program given");

  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) return failAsync(errnoText(errno));
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) return failAsync(errnoText(errno));
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    int err = errno;
    close(outPipe[0]);
    close(outPipe[1]);
    return failAsync(errnoText(err));
  }

  int inPipe[2] = {-1, -1};
  if (o.pipeStdin && pipe2(inPipe, O_CLOEXEC) != 0) {
    int err = errno;
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) close(fd);
    return failAsync(errnoText(err));
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (o.pipeStdin)
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU})
    sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A session of its own: its own process group (pgid = pid) and no controlling terminal, so a
  // password prompt fails instead of waiting on the user's terminal.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> envStore;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos && o.env.count(kv.substr(0, eq))) continue;
    envStore.push_back(std::move(kv));
  }
  for (auto& [k, v] : o.env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore = o.argv;
  std::vector<char*> argv;
  for (auto& s : argStore) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(outPipe[1]);
  close(errPipe[1]);
  if (o.pipeStdin) close(inPipe[0]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    if (o.pipeStdin) close(inPipe[1]);
    struct stat st {};
    if (!o.cwd.empty() && (stat(o.cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
      return failAsync("working directory not found: " + o.cwd);
    return failAsync("spawn " + o.argv[0] + " failed: " + errnoText(rc));
  }
  pid_ = pid;
  if (o.pipeStdin) {
    fcntl(inPipe[1], F_SETFL, fcntl(inPipe[1], F_GETFL) | O_NONBLOCK);
    stdin_ = std::make_unique<asio::posix::stream_descriptor>(base::coreLoop(), inPipe[1]);
  }
  int pidfd = openPidfd(pid);
  std::thread(readerLoop, shared_from_this(), outPipe[0], errPipe[0], pidfd).detach();
}

void LinuxProcess::enqueue(OutputStream s, std::string& text) {
  if (text.empty()) return;
  bool post = false;
  {
    std::lock_guard<std::mutex> lock(outbox_.m);
    auto& segs = outbox_.segments;
    outbox_.bytes += text.size();
    if (!segs.empty() && segs.back().first == s)
      segs.back().second += text;
    else
      segs.emplace_back(s, std::move(text));
    post = !outbox_.takeQueued;
    outbox_.takeQueued = true;
  }
  text.clear();
  if (post) {
    auto self = shared_from_this();
    base::postToCore([self] { self->deliverPending(); });
  }
}

bool LinuxProcess::outboxFull() {
  std::lock_guard<std::mutex> lock(outbox_.m);
  outbox_.readerWaiting = outbox_.bytes >= kOutputHighWaterBytes;
  return outbox_.readerWaiting;
}

void LinuxProcess::deliverPending() {
  std::vector<std::pair<OutputStream, std::string>> batch;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(outbox_.m);
    batch.swap(outbox_.segments);
    outbox_.bytes = 0;
    outbox_.takeQueued = false;
    wake = outbox_.readerWaiting;
    outbox_.readerWaiting = false;
  }
  // The reader reads the next batch while this one is delivered.
  if (wake) {
    std::uint64_t one = 1;
    if (write(wakeFd_, &one, sizeof one) < 0 && errno != EAGAIN)
      base::logError(std::string("[Process] wake-up failed: ") + errnoText(errno));
  }
  for (auto& [s, text] : batch) deliverOutput(s, std::move(text));
}

void LinuxProcess::readerLoop(std::shared_ptr<LinuxProcess> self, int outFd, int errFd, int pidfd) {
  using Clock = std::chrono::steady_clock;
  base::Utf8StreamDecoder decoders[2];
  int fds[2] = {outFd, errFd};
  bool exited = false;
  int status = 0;
  Clock::time_point drainUntil{};
  std::size_t readAfterExit = 0;
  char buf[65536];
  std::string text;

  auto streamOf = [](int i) { return i == 0 ? OutputStream::Stdout : OutputStream::Stderr; };
  // The leader has exited (a zombie, so its pid still names the group): kill what is left of the
  // group, then reap.
  auto reap = [&] {
    std::lock_guard<std::mutex> lock(self->shared_->m);
    ::kill(-self->pid_, SIGKILL);
    while (waitpid(self->pid_, &status, 0) < 0 && errno == EINTR) {
    }
    self->shared_->reaped = true;
    exited = true;
    drainUntil = Clock::now() + std::chrono::milliseconds(kDrainAfterExitMs);
  };
  auto leaderExited = [&] {
    siginfo_t info{};
    info.si_pid = 0;
    return waitid(P_PID, self->pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
  };

  for (;;) {
    bool anyOpen = fds[0] >= 0 || fds[1] >= 0;
    if (exited && !anyOpen) break;
    if (!exited && !anyOpen) {
      // Both pipes closed: block until the leader exits.
      siginfo_t info{};
      while (waitid(P_PID, self->pid_, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
      }
      reap();
      continue;
    }
    // While the core loop has not taken what was read, the pipes are left alone (the child
    // blocks once they are full) and the reader waits for the take; the leader's exit is still
    // watched.
    bool paused = self->outboxFull();
    pollfd pfds[4];
    int n = 0, idx[4];
    if (paused) {
      pfds[n] = {self->wakeFd_, POLLIN, 0};
      idx[n++] = -1;
    } else {
      for (int i = 0; i < 2; ++i)
        if (fds[i] >= 0) {
          pfds[n] = {fds[i], POLLIN, 0};
          idx[n++] = i;
        }
    }
    int pidSlot = -1;
    if (!exited && pidfd >= 0) {
      pfds[n] = {pidfd, POLLIN, 0};
      pidSlot = n++;
    }
    int timeout = -1;
    if (exited && !paused) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(drainUntil - Clock::now()).count();
      if (left <= 0) break;
      timeout = static_cast<int>(left);
    } else if (!exited && pidfd < 0) {
      timeout = kExitPollMs;
    }
    auto before = Clock::now();
    int r = poll(pfds, n, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      base::logError(std::string("[Process] poll failed: ") + errnoText(errno));
      break;
    }
    if (paused && exited) drainUntil += Clock::now() - before;
    for (int k = 0; k < n; ++k) {
      if (k == pidSlot || !pfds[k].revents) continue;
      int i = idx[k];
      if (i < 0) {
        std::uint64_t count;
        while (read(self->wakeFd_, &count, sizeof count) < 0 && errno == EINTR) {
        }
        continue;
      }
      ssize_t got = read(fds[i], buf, sizeof buf);
      if (got > 0) {
        if (exited) readAfterExit += static_cast<std::size_t>(got);
        decoders[i].decode(std::string_view(buf, static_cast<size_t>(got)), text);
        self->enqueue(streamOf(i), text);
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        close(fds[i]);
        fds[i] = -1;
      }
    }
    if (exited && readAfterExit > kMaxReadAfterExit) break;
    if (!exited && ((pidSlot >= 0 && pfds[pidSlot].revents) || (pidfd < 0 && leaderExited())))
      reap();
  }
  if (!exited) {
    // Only reached when poll itself failed: make sure nothing is left running.
    reap();
  }
  for (int i = 0; i < 2; ++i) {
    if (fds[i] >= 0) close(fds[i]);
    decoders[i].finish(text);
    self->enqueue(streamOf(i), text);
  }
  if (pidfd >= 0) close(pidfd);

  ProcessExit e;
  if (WIFEXITED(status))
    e.code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    e.signal = WTERMSIG(status);
  // Whatever is still queued goes first.
  base::postToCore([self, e] {
    self->deliverPending();
    self->deliverExit(e);
  });
}

class LinuxLauncher : public ProcessLauncher {
 public:
  std::shared_ptr<Process> spawn(const SpawnOptions& options, ProcessCallbacks callbacks) override {
    auto p = std::make_shared<LinuxProcess>(std::move(callbacks));
    p->start(options);
    return p;
  }
};

}  // namespace

ProcessLauncher& systemProcessLauncher() {
  static LinuxLauncher launcher;
  return launcher;
}

bool processExists(int pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  // A zombie nobody has reaped yet (common under a minimal init) is gone for every purpose.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return true;
  char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace veltra::platform
