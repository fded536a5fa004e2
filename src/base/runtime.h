// The core loop and its async toolkit.
//
// All application state lives on one thread, the core loop (an asio io_context). Code there is
// written as C++20 coroutines (`Task<T>`). Blocking or heavy work goes to the worker pool through
// `offload`, whose result is resumed on the core loop. Everything in this header except
// `postToCore`, `offload`'s worker side and `runOnCore` must be used on the core loop thread.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/errors.h"

namespace veltra::base {

template <class T = void>
using Task = asio::awaitable<T>;

// The process's core loop. Created on first use; lives until exit.
asio::io_context& coreLoop();
// The worker pool used by `offload` (2-4 threads).
asio::thread_pool& workerPool();
// True on the thread currently running the core loop.
bool onCoreThread();
// Thread-safe: queue `fn` to run on the core loop.
void postToCore(std::function<void()> fn);

// ---------------------------------------------------------------------------------------------
// Abort signals (the caller-owned cancellation of any asynchronous operation).

class AbortSignal;
using SignalPtr = std::shared_ptr<AbortSignal>;

class AbortSignal : public std::enable_shared_from_this<AbortSignal> {
 public:
  using ListenerId = std::uint64_t;

  bool aborted() const { return aborted_; }
  // The reason given to abort(); an AbortError("This operation was aborted") when none was given.
  std::exception_ptr reason() const { return reason_; }
  std::string reasonMessage() const { return errorMessage(reason_); }
  // Throws the reason when aborted.
  void throwIfAborted() const {
    if (aborted_) std::rethrow_exception(reason_);
  }
  // One-shot listener, called once when the signal aborts. When already aborted it is not called
  // (check aborted() first). Returns an id for removeListener; 0 when not registered.
  ListenerId onAbort(std::function<void()> fn);
  void removeListener(ListenerId id);

  // A signal that aborts when any of `signals` (nulls ignored) aborts, with that one's reason.
  static SignalPtr any(const std::vector<SignalPtr>& signals);
  // A signal that never aborts unless one of its controllers does. Useful default.
  static SignalPtr never();

 private:
  friend class AbortController;
  void abort(std::exception_ptr reason);

  bool aborted_ = false;
  std::exception_ptr reason_;
  ListenerId nextId_ = 1;
  std::map<ListenerId, std::function<void()>> listeners_;
  // Keeps the upstream registrations of a linked signal alive.
  std::vector<std::pair<std::weak_ptr<AbortSignal>, ListenerId>> upstream_;

 public:
  ~AbortSignal();
};

class AbortController {
 public:
  AbortController() : signal_(std::shared_ptr<AbortSignal>(new AbortSignal())) {}
  const SignalPtr& signal() const { return signal_; }
  // Aborts with an AbortError("This operation was aborted").
  void abort();
  // Aborts with a message, raised later as an AbortError with that message.
  void abort(const std::string& reasonMessage);
  void abort(std::exception_ptr reason);

 private:
  SignalPtr signal_;
};

// ---------------------------------------------------------------------------------------------
// Time.

// Injectable clock: epoch milliseconds. Tests may replace it.
using ClockFn = std::function<std::int64_t()>;
std::int64_t nowMs();
void setClockForTesting(ClockFn fn);  // nullptr restores the system clock

// Every duration the program names, in milliseconds. Tests shorten them; the environment variable
// VELTRA_DURATIONS ("readMs=300,connectMs=500") overrides them at start (loadDurationOverrides).
struct Durations {
  std::int64_t connectMs = 90000;          // request connect, until the response headers
  std::int64_t readMs = 120000;            // gap between two body chunks of a stream
  std::int64_t staleStreamMs = 180000;     // a run streaming longer counts as stale
  std::int64_t rateLimitWindowMs = 60000;  // window of remembered 429 replies
  std::int64_t proactiveDelayMs = 2000;    // wait before non-streaming requests under rate limits
  std::int64_t byokFirstWaitMs = 500;      // before asking the generation record
  std::int64_t byokSecondWaitMs = 1500;    // before asking once more
  std::int64_t retryBaseMs = 1000;         // base of exponential retry delays
  std::int64_t retryJitterMs = 1000;       // random 0..jitter added to retry delays
  // An agent run's own back-off after a transient failure: base (rate limits / other), cap, and
  // the random part added to each wait.
  std::int64_t agentRateLimitBackoffMs = 5000;
  std::int64_t agentBackoffMs = 2000;
  std::int64_t agentBackoffCapMs = 30000;
  std::int64_t agentBackoffJitterMs = 1000;
  std::int64_t contextLoadTimeoutMs = 15000;  // environment identity / workspace, per run
  std::int64_t displayRefreshMs = 32;
  std::int64_t writeBackMs = 500;
  std::int64_t keyringMs = 10000;  // one call to the credential store (a stalled keyring)
  std::int64_t workspaceCacheMs = 120000;
  std::int64_t dailyLogFlushMs = 2000;       // queued daily-log entries are written this late
  std::int64_t schedulerTickMs = 60000;
  std::int64_t heartbeatMs = 600000;
};
Durations& durations();
// Applies VELTRA_DURATIONS from the environment. Unknown names are reported on stderr and ignored.
void loadDurationOverrides();

// Cancellable wait. Throws the signal's reason when it aborts first.
Task<void> sleep(std::int64_t ms, SignalPtr signal = nullptr);

// ---------------------------------------------------------------------------------------------
// Promise: a one-shot result settled by someone else, awaited by any number of coroutines.

namespace detail {
template <class T>
struct PromiseState {
  explicit PromiseState(asio::any_io_executor ex)
      : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
  std::exception_ptr error;
  bool settled = false;
};
}  // namespace detail

template <class T>
class Promise {
 public:
  Promise() : s_(std::make_shared<detail::PromiseState<T>>(coreLoop().get_executor())) {}

  bool settled() const { return s_->settled; }
  template <class U = T>
  void resolve(U&& v) requires(!std::is_void_v<T>) {
    if (s_->settled) return;
    s_->value.emplace(std::forward<U>(v));
    settle();
  }
  void resolve() requires std::is_void_v<T> {
    if (s_->settled) return;
    s_->value.emplace();
    settle();
  }
  void reject(std::exception_ptr e) {
    if (s_->settled) return;
    s_->error = std::move(e);
    settle();
  }
  // Waits until settled; returns the value (copied for non-void) or rethrows the error.
  Task<T> get() const {
    auto s = s_;
    while (!s->settled) {
      asio::error_code ec;
      co_await s->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (s->error) std::rethrow_exception(s->error);
    if constexpr (!std::is_void_v<T>) co_return *s->value;
  }

 private:
  void settle() {
    s_->settled = true;
    s_->timer.cancel();
  }
  std::shared_ptr<detail::PromiseState<T>> s_;
};

namespace detail {
// The one place where tasks are handed to asio: every `spawn`, `detach` and `runOnCore` goes
// through these, so asio's spawning machinery is compiled once instead of once per result type.
void spawnOnCore(Task<void> task, std::function<void(std::exception_ptr)> done);
void runVoidOnCore(Task<void> task);
void postToWorker(std::function<void()> job);

template <class T>
Task<void> settleWith(Task<T> task, Promise<T> p) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      p.resolve();
    } else {
      p.resolve(co_await std::move(task));
    }
  } catch (...) {
    p.reject(std::current_exception());
  }
}

template <class T>
Task<void> storeResult(Task<T> task, std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(task));
}
}  // namespace detail

// Starts a task on the core loop without waiting for it. Its outcome settles the returned promise.
template <class T>
Promise<T> spawn(Task<T> task) {
  Promise<T> p;
  detail::spawnOnCore(detail::settleWith(std::move(task), p), nullptr);
  return p;
}

// Fire and forget; an escaping exception is logged as "[Task] ...".
void detach(Task<void> task, std::string what = "task");

// Drives the core loop on the calling thread until `done` becomes true.
void runCoreUntil(const bool& done);

// Runs `task` on the core loop from the calling (non-core) thread, driving the loop until the task
// finishes, and returns its result. Used by main() and tests. Not reentrant.
template <class T>
T runOnCore(Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    detail::runVoidOnCore(std::move(task));
  } else {
    // Shared with the task: an exception thrown out of the loop may unwind this frame first.
    auto out = std::make_shared<std::optional<T>>();
    detail::runVoidOnCore(detail::storeResult(std::move(task), out));
    return std::move(**out);
  }
}

// Threads that must be joined, but never on the core loop (a join can wait for seconds). On the
// core loop the thread is handed to a reaper thread that joins it; elsewhere it is joined now.
void joinOffCore(std::thread thread);
// Off the core loop: waits until every thread handed to joinOffCore has been joined (main calls
// it before the process ends, so no such thread runs while the process is torn down).
void joinRetiredThreads();

// ---------------------------------------------------------------------------------------------
// Offload: run blocking or heavy work on a worker; resume on the core loop with its result or
// exception. `fn` must not touch core-loop state.
template <class F>
auto offload(F fn) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  Promise<R> p;
  // Held by a shared pointer so that a move-only `fn` fits in a std::function.
  detail::postToWorker([fn = std::make_shared<F>(std::move(fn)), p]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        (*fn)();
        postToCore([p]() mutable { p.resolve(); });
      } else {
        auto v = std::make_shared<R>((*fn)());
        postToCore([p, v]() mutable { p.resolve(std::move(*v)); });
      }
    } catch (...) {
      postToCore([p, e = std::current_exception()]() mutable { p.reject(e); });
    }
  });
  co_return co_await p.get();
}

// ---------------------------------------------------------------------------------------------
// Combinators.

// Runs `fn(signal)` with a signal linked to `parent` that aborts with TimeoutError(message) after
// `ms`. Whichever comes first wins: the result, or the TimeoutError. The losing task keeps running
// until it observes the aborted signal; it owns its state.
template <class T>
Task<T> withTimeout(std::function<Task<T>(SignalPtr)> fn, std::int64_t ms, std::string message,
                    SignalPtr parent = nullptr) {
  auto ctrl = std::make_shared<AbortController>();
  auto linked = AbortSignal::any({parent, ctrl->signal()});
  Promise<T> result;
  // The work owns `fn` (a lambda's captures live in it): when the timer wins, this frame ends
  // while the work still runs.
  Promise<T> work = spawn([](std::function<Task<T>(SignalPtr)> fn, SignalPtr signal) -> Task<T> {
    co_return co_await fn(std::move(signal));
  }(std::move(fn), linked));
  // Forward the work's outcome.
  detach([](Promise<T> work, Promise<T> result) -> Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await work.get();
        result.resolve();
      } else {
        result.resolve(co_await work.get());
      }
    } catch (...) {
      result.reject(std::current_exception());
    }
  }(work, result));
  auto timer = std::make_shared<asio::steady_timer>(coreLoop(), std::chrono::milliseconds(ms));
  timer->async_wait([ctrl, result, message](const asio::error_code& ec) mutable {
    if (ec || result.settled()) return;
    auto e = std::make_exception_ptr(TimeoutError(message));
    ctrl->abort(e);
    result.reject(e);
  });
  struct CancelTimer {
    std::shared_ptr<asio::steady_timer> t;
    ~CancelTimer() { t->cancel(); }
  } guard{timer};
  co_return co_await result.get();
}

// Awaits every task (they run concurrently); results in input order. The first failure (in input
// order) is rethrown after all have finished.
template <class T>
Task<std::vector<T>> whenAll(std::vector<Task<T>> tasks) requires(!std::is_void_v<T>) {
  std::vector<Promise<T>> ps;
  ps.reserve(tasks.size());
  for (auto& t : tasks) ps.push_back(spawn(std::move(t)));
  std::vector<T> out;
  std::exception_ptr first;
  for (auto& p : ps) {
    try {
      out.push_back(co_await p.get());
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
  co_return out;
}
Task<void> whenAll(std::vector<Task<void>> tasks);

// ---------------------------------------------------------------------------------------------
// AsyncQueue: an unbounded stream of items from producers to one consumer (an async generator's
// channel). close() ends it; close(error) makes next() rethrow after the buffered items.
template <class T>
class AsyncQueue {
 public:
  AsyncQueue() : s_(std::make_shared<State>()) {}
  void push(T item) {
    if (s_->closed) return;
    s_->items.push_back(std::move(item));
    s_->wake();
  }
  void close(std::exception_ptr error = nullptr) {
    if (s_->closed) return;
    s_->closed = true;
    s_->error = error;
    s_->wake();
  }
  bool closed() const { return s_->closed; }
  // Next item, or nullopt at the end. Rethrows the close error once the buffer is drained.
  Task<std::optional<T>> next() {
    auto s = s_;
    for (;;) {
      if (!s->items.empty()) {
        T v = std::move(s->items.front());
        s->items.pop_front();
        co_return std::optional<T>(std::move(v));
      }
      if (s->closed) {
        if (s->error) std::rethrow_exception(s->error);
        co_return std::nullopt;
      }
      Promise<void> w;
      s->waiter = w;
      co_await w.get();
    }
  }

 private:
  struct State {
    std::deque<T> items;
    bool closed = false;
    std::exception_ptr error;
    std::optional<Promise<void>> waiter;
    void wake() {
      if (waiter) {
        auto w = std::move(*waiter);
        waiter.reset();
        w.resolve();
      }
    }
  };
  std::shared_ptr<State> s_;
};

}  // namespace veltra::base
