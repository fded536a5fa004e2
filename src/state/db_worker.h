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
  // not anyone awaits them) and returns the promise of its result or exception.
  template <class F>
  auto submit(F fn) -> base::Promise<std::invoke_result_t<F, sqlite::Connection&>> {
    using R = std::invoke_result_t<F, sqlite::Connection&>;
    base::Promise<R> p;
    post([fn = std::move(fn), p](sqlite::Connection* db, std::exception_ptr openError) mutable {
      try {
        if (openError) std::rethrow_exception(openError);
        if constexpr (std::is_void_v<R>) {
          fn(*db);
          base::postToCore([p]() mutable { p.resolve(); });
        } else {
          auto v = std::make_shared<R>(fn(*db));
          base::postToCore([p, v]() mutable { p.resolve(std::move(*v)); });
        }
      } catch (...) {
        base::postToCore([p, e = std::current_exception()]() mutable { p.reject(e); });
      }
    });
    return p;
  }

  // Core loop: submit() and await the result.
  template <class F>
  auto run(F fn) -> base::Task<std::invoke_result_t<F, sqlite::Connection&>> {
    return awaitPromise(submit(std::move(fn)));
  }

  template <class T>
  static base::Task<T> awaitPromise(base::Promise<T> p) {
    co_return co_await p.get();
  }

  // Any thread: queues a job without a completion. The job gets the open connection, or null and
  // the opening error.
  using Job = std::function<void(sqlite::Connection*, std::exception_ptr)>;
  void post(Job job);

  // Core loop: resumes once every job queued before this call has finished (the queue is FIFO).
  base::Task<void> drain();

 private:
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
