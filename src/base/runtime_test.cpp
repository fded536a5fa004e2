/*
 * Tests for the runtime: offload thread hops and exceptions, cancellable sleep, linked signals,
 * withTimeout racing and capture lifetime, throwing listeners, off-core joining, whenAll ordering
 * and AsyncQueue closing. Each test drives the core loop from the test thread with runOnCore, so
 * that thread is the core thread while the task runs.
 */
#include "base/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace veltra::base {
namespace {

TEST(Runtime, OffloadRunsOnWorkerAndResumesOnCore) {
  auto mainThread = std::this_thread::get_id();
  auto result = runOnCore<int>([&]() -> Task<int> {
    auto coreThread = std::this_thread::get_id();
    // The worker's thread id comes back as the result, so it can be compared with the core thread.
    auto workerThread = co_await offload([] { return std::this_thread::get_id(); });
    EXPECT_NE(workerThread, coreThread);
    EXPECT_EQ(std::this_thread::get_id(), coreThread);
    int v = co_await offload([] { return 41; });
    co_return v + 1;
  }());
  EXPECT_EQ(result, 42);
  // runOnCore returns on the thread that called it.
  EXPECT_EQ(std::this_thread::get_id(), mainThread);
}

TEST(Runtime, OffloadPassesExceptions) {
  EXPECT_THROW(runOnCore<int>([]() -> Task<int> {
                 co_return co_await offload([]() -> int { throw Error("boom"); });
               }()),
               Error);
}

TEST(Runtime, SleepIsCancelledBySignalWithItsReason) {
  auto start = std::chrono::steady_clock::now();
  std::string msg = runOnCore<std::string>([]() -> Task<std::string> {
    AbortController ctrl;
    detach([](AbortController c) -> Task<void> {
      // The abort comes after 20 ms, long before the 10 s sleep would end, so the elapsed-time
      // check below shows cancellation rather than expiry.
      co_await sleep(20);
      c.abort("stopped by user");
    }(ctrl));
    try {
      co_await sleep(10000, ctrl.signal());
    } catch (const AbortError& e) {
      // The message given to abort comes back as the AbortError's what().
      co_return e.what();
    }
    co_return "not aborted";
  }());
  EXPECT_EQ(msg, "stopped by user");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(Runtime, LinkedSignalFollowsAnySourceAndListenersFireOnce) {
  AbortController a, b;
  auto linked = AbortSignal::any({a.signal(), nullptr, b.signal()});
  int calls = 0;
  linked->onAbort([&] { ++calls; });
  // b aborts first, so the linked signal takes "second"; a's later abort finds it already aborted,
  // so the listener count stays 1.
  b.abort("second");
  a.abort("first");
  EXPECT_TRUE(linked->aborted());
  EXPECT_EQ(linked->reasonMessage(), "second");
  EXPECT_EQ(calls, 1);
  // Already aborted source: the linked signal starts aborted.
  auto late = AbortSignal::any({a.signal()});
  EXPECT_TRUE(late->aborted());
  EXPECT_EQ(late->reasonMessage(), "first");
}

TEST(Runtime, WithTimeoutRacesAndAbortsTheLoser) {
  auto observed = std::make_shared<bool>(false);
  std::string outcome = runOnCore<std::string>([observed]() -> Task<std::string> {
    std::function<Task<int>(SignalPtr)> work = [observed](SignalPtr s) -> Task<int> {
      try {
        co_await sleep(5000, s);
      } catch (const TimeoutError&) {
        *observed = true;
        // Rethrown so the losing task also ends with the timeout error.
        throw;
      }
      co_return 1;
    };
    try {
      // A 30 ms timeout against a 5000 ms sleep, so the timer wins.
      co_await withTimeout<int>(std::move(work), 30, "too slow");
    } catch (const TimeoutError& e) {
      co_return e.what();
    }
    co_return "finished";
  }());
  EXPECT_EQ(outcome, "too slow");
  // Drives the loop 10 ms longer so the losing task's catch block gets its turn.
  runOnCore<void>(sleep(10));  // let the losing branch observe its signal
  EXPECT_TRUE(*observed);

  // The work settles at once, long before the 1000 ms timer, and the result comes back.
  int fast = runOnCore<int>(withTimeout<int>([](SignalPtr) -> Task<int> { co_return 7; }, 1000, "x"));
  EXPECT_EQ(fast, 7);
}

// Copies of it alive; the loser below reads only these statics, never a dead capture.
int liveWitnesses = 0;
// -1 means the loser never reached its assignment.
int witnessesSeenByLoser = -1;
// Counts live instances; with a user-declared copy constructor and destructor there is no implicit
// move constructor, so moves count through the copy constructor too.
struct Witness {
  Witness() { ++liveWitnesses; }
  Witness(const Witness&) { ++liveWitnesses; }
  ~Witness() { --liveWitnesses; }
};

TEST(Runtime, WithTimeoutLoserOwnsItsCapturesWhileItKeepsAwaiting) {
  liveWitnesses = 0;
  runOnCore<void>([]() -> Task<void> {
    Witness witness;
    std::function<Task<int>(SignalPtr)> work = [witness](SignalPtr s) -> Task<int> {
      try {
        co_await sleep(5000, s);
      } catch (const TimeoutError&) {
      }
      co_await sleep(20);  // keeps awaiting after the abort, after the caller's frame ended
      // At least 1 only if the copy of the lambda held by withTimeout's spawned coroutine still
      // owns its Witness.
      witnessesSeenByLoser = liveWitnesses;
      co_return 1;
    };
    try {
      co_await withTimeout<int>(std::move(work), 10, "too slow");
    } catch (const TimeoutError&) {
    }
  }());
  // The loser is still sleeping when the first runOnCore returns; this drives the loop until it
  // finishes.
  runOnCore<void>(sleep(100));  // the loser finishes
  EXPECT_GE(witnessesSeenByLoser, 1) << "the loser's captures died with the caller's frame";
}

TEST(Runtime, ThrowingListenerOfAnyKindDoesNotEscapeAbort) {
  AbortController c;
  int later = 0;
  // Throws an int, not a std::exception, to exercise the catch-all in abort.
  c.signal()->onAbort([] { throw 42; });
  c.signal()->onAbort([&] { ++later; });
  EXPECT_NO_THROW(c.abort("stop"));
  EXPECT_EQ(later, 1);
}

TEST(Runtime, JoinOffCoreNeverWaitsOnTheCoreLoop) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> sawRelease{false};
  std::thread worker([released, &sawRelease] {
    // Waits up to 20 s for release; it can only be released once joinOffCore has returned.
    sawRelease = released.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  });
  runOnCore<void>([](std::thread t, std::promise<void>* release) -> Task<void> {
    joinOffCore(std::move(t));  // would wait 20 s if it joined here
    release->set_value();
    co_return;
  }(std::move(worker), &release));
  // Waits until the reaper has joined the worker before the flag is checked.
  joinRetiredThreads();
  EXPECT_TRUE(sawRelease);
}

TEST(Runtime, WhenAllKeepsOrderAndQueueDeliversThenCloses) {
  auto v = runOnCore<std::vector<int>>([]() -> Task<std::vector<int>> {
    std::vector<Task<int>> ts;
    for (int i = 0; i < 3; ++i)
      ts.push_back([](int i) -> Task<int> {
        // Sleeps of 30, 20 and 10 ms make the tasks finish in reverse order, yet the results keep
        // input order.
        co_await sleep(30 - i * 10);
        co_return i;
      }(i));
    co_return co_await whenAll(std::move(ts));
  }());
  EXPECT_EQ(v, (std::vector<int>{0, 1, 2}));

  auto got = runOnCore<std::vector<int>>([]() -> Task<std::vector<int>> {
    AsyncQueue<int> q;
    detach([](AsyncQueue<int> q) -> Task<void> {
      for (int i = 0; i < 3; ++i) {
        co_await sleep(1);
        q.push(i);
      }
      // Closing with an error after three items: the consumer gets 0, 1, 2 and then the rethrown
      // error, recorded as -1.
      q.close(std::make_exception_ptr(Error("end")));
    }(q));
    std::vector<int> out;
    try {
      while (auto item = co_await q.next()) out.push_back(*item);
    } catch (const Error& e) {
      out.push_back(-1);
    }
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, -1}));
}

}  // namespace
}  // namespace veltra::base
