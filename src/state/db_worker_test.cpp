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

TEST(DbWorker, RunQueuesAtTheCallAndHandsBackValuesAndErrors) {
  std::vector<int> order;
  std::string failure;
  auto values = base::runOnCore<std::vector<std::string>>(
      [](std::vector<int>& order, std::string& failure) -> base::Task<std::vector<std::string>> {
        DbWorker worker(":memory:");
        // Queued in call order even though they are awaited the other way round.
        auto first = worker.run([&order](sqlite::Connection&) {
          order.push_back(1);
          return std::string(3000, 'a');  // a value too large for a small-string buffer
        });
        auto failing = worker.run([&order](sqlite::Connection&) -> int {
          order.push_back(2);
          throw std::runtime_error("no such table: nowhere");
        });
        auto last = worker.run([&order](sqlite::Connection&) { order.push_back(3); });
        co_await std::move(last);
        try {
          co_await std::move(failing);
        } catch (const std::exception& e) {
          failure = e.what();
        }
        std::string a = co_await std::move(first);
        // A task dropped without being awaited still runs its job.
        { auto dropped = worker.run([&order](sqlite::Connection&) { order.push_back(4); }); }
        co_await worker.drain();
        co_return std::vector<std::string>{a};
      }(order, failure));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(failure, "no such table: nowhere");
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0], std::string(3000, 'a'));
}

}  // namespace
}  // namespace veltra::state
