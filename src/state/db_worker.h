// The database worker: one thread that owns the SQLite connection and runs every database job in
// the order it was issued. Jobs are posted from the core loop; each completion is posted back to
// the core loop, where the awaiting coroutine resumes.
//
// The connection is opened (and the schema upgraded) by the first job; when that fails the job
// fails with the error and the next job tries again from the start.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/runtime.h"

namespace veltra::state {

namespace sqlite {
class Connection;
}

class DbWorker {
 public:
  // `path`: the database file (":memory:" for a private one). Starts the thread.
  explicit DbWorker(std::string path);
  // Lets the thread run the jobs already queued, then stop and close the connection. Never waits
  // on the core loop: the thread is joined off it (base::joinOffCore).
  ~DbWorker();
  DbWorker(const DbWorker&) = delete;
  DbWorker& operator=(const DbWorker&) = delete;

  const std::string& path() const { return shared_->path; }

  // Core loop: queues `fn(connection)` now (so jobs run in the order of these calls, whether or
  // not anyone awaits the task) and returns the task that awaits its result or exception.
  template <class F>
  auto run(F fn) -> base::Task<std::invoke_result_t<F, sqlite::Connection&>> {
    using R = std::invoke_result_t<F, sqlite::Connection&>;
    if constexpr (std::is_void_v<R>) {
      return awaitDone(submitJob(std::move(fn)));
    } else {
      // The result lives beside the job, which may finish after the awaiting task is gone.
      auto out = std::make_shared<std::optional<R>>();
      auto done = submitJob([fn = std::move(fn), out](sqlite::Connection& db) mutable {
        out->emplace(fn(db));
      });
      return awaitResult(std::move(done), std::move(out));
    }
  }

  // Any thread: queues a job without a completion. The job gets the open connection, or null and
  // the opening error.
  using Job = std::function<void(sqlite::Connection*, std::exception_ptr)>;
  void post(Job job);

  // Core loop: resumes once every job queued before this call has finished (the queue is FIFO).
  base::Task<void> drain();

 private:
  // The one place where a job's completion goes back to the core loop, for every kind of result:
  // queues `fn`, and settles the promise on the core loop when it has run or failed.
  base::Promise<void> submitJob(std::function<void(sqlite::Connection&)> fn);
  static base::Task<void> awaitDone(base::Promise<void> done);
  template <class T>
  static base::Task<T> awaitResult(base::Promise<void> done, std::shared_ptr<std::optional<T>> out) {
    co_await done.get();
    co_return std::move(**out);
  }

  // What the thread uses: owned with it, since it may finish its queue after this object is gone.
  struct Shared {
    std::string path;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Job> jobs;
    bool stopping = false;
    std::unique_ptr<sqlite::Connection> db;  // worker thread only
  };
  static void loop(const std::shared_ptr<Shared>& s);
  static sqlite::Connection* connection(Shared& s, std::exception_ptr& error);

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace veltra::state
