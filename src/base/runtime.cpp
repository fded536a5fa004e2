/*
 * Implements the core loop, the worker pool, off-core thread joining, abort signals, the clock,
 * duration overrides and the task helpers that the header declares. The loop, the pool and the
 * reaper are heap objects held by function-local statics and never deleted, so they stay usable
 * during static destruction. runCoreUntil marks its thread as the core thread through a
 * thread-local flag, which onCoreThread and joinOffCore read. Every task reaches asio through
 * spawnOnCore; runVoidOnCore drives the loop until the task's completion sets a shared flag.
 */
#include "base/runtime.h"

#include <asio/co_spawn.hpp>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <iostream>
#include <random>
#include <thread>

#include "base/log.h"

namespace veltra::base {

namespace {
// True only while this thread is inside runCoreUntil; threads that never drive the loop always
// read false.
thread_local bool tlsOnCore = false;
ClockFn& clockFn() {
  // Empty by default; nowMs falls back to the system clock while it is empty.
  static ClockFn fn;
  return fn;
}
}  // namespace

asio::io_context& coreLoop() {
  static asio::io_context* loop = new asio::io_context();  // lives until exit
  return *loop;
}

asio::thread_pool& workerPool() {
  static asio::thread_pool* pool =
      new asio::thread_pool(std::max(2u, std::min(4u, std::thread::hardware_concurrency())));
  return *pool;
}

bool onCoreThread() {
  return tlsOnCore;
}

void postToCore(std::function<void()> fn) {
  asio::post(coreLoop(), std::move(fn));
}

void runCoreUntil(const bool& done) {
  auto& loop = coreLoop();
  bool wasOnCore = tlsOnCore;
  tlsOnCore = true;
  // The loop may have run out of work before; restart() lets run_one() go on.
  while (!done) {
    if (loop.stopped()) loop.restart();
    // done is re-read after each handler runs, so it must be set by a handler running on this
    // loop.
    loop.run_one();
  }
  // Restores the previous flag so a caller that was already marked as core stays marked.
  tlsOnCore = wasOnCore;
}

namespace {
// Joins retired threads one after another on a thread of its own, started on first use.
struct Reaper {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::thread> waiting;
  // Threads taken from the queue but not yet joined; waitIdle needs this because the queue is
  // already empty while a join is still running.
  int joining = 0;
  bool started = false;

  void add(std::thread t) {
    std::lock_guard lock(mu);
    waiting.push_back(std::move(t));
    if (!started) {
      started = true;
      // Captures this; the Reaper from reaper() is never deleted, so the pointer stays valid for
      // the whole process.
      std::thread([this] { run(); }).detach();  // idle between jobs; lives until exit
    }
    // One condition variable serves both run() and waitIdle(), hence notify_all.
    cv.notify_all();
  }
  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return !waiting.empty(); });
      std::thread t = std::move(waiting.front());
      waiting.pop_front();
      ++joining;
      // Unlocked during the join so add() and waitIdle() are not held up by a slow thread.
      lock.unlock();
      if (t.joinable()) t.join();
      lock.lock();
      --joining;
      // Lets waitIdle re-check after each finished join.
      cv.notify_all();
    }
  }
  void waitIdle() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return waiting.empty() && joining == 0; });
  }
};
Reaper& reaper() {
  static Reaper* r = new Reaper();  // lives until exit
  return *r;
}
}  // namespace

void joinOffCore(std::thread thread) {
  if (!thread.joinable()) return;
  // On the core thread the join goes to the reaper; anywhere else the caller blocks until the
  // thread ends.
  if (onCoreThread()) {
    reaper().add(std::move(thread));
  } else {
    thread.join();
  }
}

void joinRetiredThreads() { reaper().waitIdle(); }

// ---------------------------------------------------------------------------------------------

AbortSignal::~AbortSignal() {
  // Unregisters from each source that is still alive, so its listener map no longer holds this
  // signal's forwarding lambda.
  for (auto& [w, id] : upstream_)
    if (auto up = w.lock()) up->removeListener(id);
}

AbortSignal::ListenerId AbortSignal::onAbort(std::function<void()> fn) {
  // Once aborted, nothing is registered; ids start at 1, so 0 never names a real listener.
  if (aborted_) return 0;
  auto id = nextId_++;
  listeners_.emplace(id, std::move(fn));
  return id;
}

void AbortSignal::removeListener(ListenerId id) {
  listeners_.erase(id);
}

void AbortSignal::abort(std::exception_ptr reason) {
  // Only the first abort counts: its reason is kept and later calls return here.
  if (aborted_) return;
  aborted_ = true;
  reason_ = reason ? reason : std::make_exception_ptr(AbortError());
  auto self = shared_from_this();  // listeners may drop the last other reference
  // Moving the map out first means each listener runs at most once, and calls to onAbort or
  // removeListener made from a listener touch only an empty map.
  auto ls = std::move(listeners_);
  listeners_.clear();
  for (auto& [id, fn] : ls) {
    try {
      fn();
    } catch (...) {
      logError("[Abort] listener failed: " + errorMessage(std::current_exception()));
    }
  }
}

SignalPtr AbortSignal::any(const std::vector<SignalPtr>& signals) {
  auto out = std::shared_ptr<AbortSignal>(new AbortSignal());
  for (auto& s : signals) {
    if (!s) continue;
    // An already aborted source in input order decides the result at once; no listeners are
    // registered on any source then.
    if (s->aborted()) {
      out->abort(s->reason());
      return out;
    }
  }
  std::weak_ptr<AbortSignal> weak = out;
  for (auto& s : signals) {
    if (!s) continue;
    std::weak_ptr<AbortSignal> src = s;
    // Weak pointers both ways: a source does not keep the linked signal alive, and the linked
    // signal's upstream_ list forms no ownership cycle.
    auto id = s->onAbort([weak, src] {
      auto o = weak.lock();
      auto from = src.lock();
      if (o && from) o->abort(from->reason());
    });
    // Recorded so the destructor can remove this listener from the source.
    out->upstream_.emplace_back(s, id);
  }
  return out;
}

SignalPtr AbortSignal::never() {
  return std::shared_ptr<AbortSignal>(new AbortSignal());
}

void AbortController::abort() {
  signal_->abort(nullptr);
}
void AbortController::abort(const std::string& reasonMessage) {
  signal_->abort(std::make_exception_ptr(AbortError(reasonMessage)));
}
void AbortController::abort(std::exception_ptr reason) {
  signal_->abort(std::move(reason));
}

// ---------------------------------------------------------------------------------------------

std::int64_t nowMs() {
  // An injected clock takes precedence over the system clock.
  if (auto& fn = clockFn()) return fn();
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void setClockForTesting(ClockFn fn) {
  clockFn() = std::move(fn);
}

Durations& durations() {
  static Durations d;
  return d;
}

void loadDurationOverrides() {
  const char* env = std::getenv("VELTRA_DURATIONS");
  if (!env || !*env) return;
  auto& d = durations();
  // Keys are the member names of Durations; any other name is reported and skipped.
  const std::map<std::string, std::int64_t*> fields = {
      {"connectMs", &d.connectMs},
      {"readMs", &d.readMs},
      {"staleStreamMs", &d.staleStreamMs},
      {"rateLimitWindowMs", &d.rateLimitWindowMs},
      {"proactiveDelayMs", &d.proactiveDelayMs},
      {"byokFirstWaitMs", &d.byokFirstWaitMs},
      {"byokSecondWaitMs", &d.byokSecondWaitMs},
      {"retryBaseMs", &d.retryBaseMs},
      {"retryJitterMs", &d.retryJitterMs},
      {"agentRateLimitBackoffMs", &d.agentRateLimitBackoffMs},
      {"agentBackoffMs", &d.agentBackoffMs},
      {"agentBackoffCapMs", &d.agentBackoffCapMs},
      {"agentBackoffJitterMs", &d.agentBackoffJitterMs},
      {"contextLoadTimeoutMs", &d.contextLoadTimeoutMs},
      {"displayRefreshMs", &d.displayRefreshMs},
      {"writeBackMs", &d.writeBackMs},
      {"keyringMs", &d.keyringMs},
      {"workspaceCacheMs", &d.workspaceCacheMs},
      {"dailyLogFlushMs", &d.dailyLogFlushMs},
      {"schedulerTickMs", &d.schedulerTickMs},
      {"heartbeatMs", &d.heartbeatMs},
  };
  std::string all(env);
  size_t pos = 0;
  // Uses <= so the item after the last comma is read: for "readMs=300,connectMs=500" the second
  // item ends at size(), pos becomes size()+1 and the loop ends. Empty items from ",," or a
  // trailing comma are skipped.
  while (pos <= all.size()) {
    size_t end = all.find(',', pos);
    if (end == std::string::npos) end = all.size();
    std::string item = all.substr(pos, end - pos);
    pos = end + 1;
    if (item.empty()) continue;
    auto eq = item.find('=');
    // An item without '=' is treated like an unknown name.
    auto it = eq == std::string::npos ? fields.end() : fields.find(item.substr(0, eq));
    if (it == fields.end()) {
      logWarn("[Config] ignoring unknown duration override: " + item);
      continue;
    }
    // Non-numeric or out-of-range values make stoll throw; the field keeps its earlier value.
    try {
      *it->second = std::stoll(item.substr(eq + 1));
    } catch (...) {
      logWarn("[Config] ignoring bad duration override: " + item);
    }
  }
}

Task<void> sleep(std::int64_t ms, SignalPtr signal) {
  // Checked up front because onAbort registers nothing on an aborted signal, so the wait would
  // otherwise run to the end.
  if (signal) signal->throwIfAborted();
  auto timer = std::make_shared<asio::steady_timer>(coreLoop(), std::chrono::milliseconds(ms));
  AbortSignal::ListenerId id = 0;
  // Aborting cancels the timer; the wait then completes early, with the error stored in ec instead
  // of thrown. The listener's copy of the shared pointer keeps the timer alive.
  if (signal) id = signal->onAbort([timer] { timer->cancel(); });
  asio::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (signal) {
    // Removed so a later abort does not reach a finished timer; throwIfAborted then tells a cancel
    // apart from normal expiry.
    signal->removeListener(id);
    signal->throwIfAborted();
  }
}

namespace detail {
void spawnOnCore(Task<void> task, std::function<void(std::exception_ptr)> done) {
  asio::co_spawn(coreLoop(), std::move(task), [done = std::move(done)](std::exception_ptr e) {
    // done may be null, as spawn passes nullptr.
    if (done) done(e);
  });
}

void runVoidOnCore(Task<void> task) {
  // The completion owns what it writes: it must never reach into this frame, which an exception
  // thrown out of the loop could have unwound first.
  struct Outcome {
    std::exception_ptr err;
    bool done = false;
  };
  auto outcome = std::make_shared<Outcome>();
  spawnOnCore(std::move(task), [outcome](std::exception_ptr e) {
    outcome->err = e;
    outcome->done = true;
  });
  runCoreUntil(outcome->done);
  // The task's exception is rethrown on the thread that called runOnCore.
  if (outcome->err) std::rethrow_exception(outcome->err);
}

void postToWorker(std::function<void()> job) {
  asio::post(workerPool(), std::move(job));
}
}  // namespace detail

void detach(Task<void> task, std::string what) {
  detail::spawnOnCore(std::move(task), [what = std::move(what)](std::exception_ptr e) {
    // Exceptions from detached tasks go only to the log.
    if (e) logError("[Task] " + what + " failed: " + errorMessage(e));
  });
}

Task<void> whenAll(std::vector<Task<void>> tasks) {
  std::vector<Promise<void>> ps;
  // Every task is started before any is awaited, so they run concurrently.
  for (auto& t : tasks) ps.push_back(spawn(std::move(t)));
  std::exception_ptr first;
  for (auto& p : ps) {
    try {
      co_await p.get();
    } catch (...) {
      // Keeps the first failure in input order but still awaits the rest, so every task has
      // finished before the rethrow.
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace veltra::base
