#include "state/db_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace veltra::state {
namespace {

TEST(DbWorker, DestroyingItOnTheCoreLoopNeverWaitsAndLosesNoQueuedJob) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> sawRelease{false};
  std::atomic<int> ran{0};
  base::runOnCore<void>([&]() -> base::Task<void> {
    auto worker = std::make_unique<DbWorker>(":memory:");
    // A job that is still busy (a long write, SQLite's busy wait) when the owner goes away.
    worker->post([&](sqlite::Connection*, std::exception_ptr) {
      sawRelease = released.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
      ++ran;
    });
    worker->post([&](sqlite::Connection*, std::exception_ptr) { ++ran; });
    worker.reset();  // would wait 20 s here if it joined on the core loop
    release.set_value();
    co_return;
  }());
  base::joinRetiredThreads();
  EXPECT_TRUE(sawRelease);
  EXPECT_EQ(ran.load(), 2);
}

TEST(DbWorker, AJobThrowingAnythingDoesNotEndTheThread) {
  int value = base::runOnCore<int>([]() -> base::Task<int> {
    DbWorker worker(":memory:");
    worker.post([](sqlite::Connection*, std::exception_ptr) { throw 42; });
    co_return co_await worker.run([](sqlite::Connection&) { return 7; });
  }());
  EXPECT_EQ(value, 7);
}

}  // namespace
}  // namespace veltra::state
