/*
 * Runs posted jobs one at a time, in queue order, on a single thread that opens the SQLite
 * connection and applies the schema on first use. Completions travel back to the core loop through
 * promises settled with base::postToCore. The thread holds the shared state through its own
 * shared_ptr, so the destructor only sets stopping, wakes the thread and hands the join off the
 * core loop, while the jobs already queued still run.
 */
#include "state/db_worker.h"

#include "base/log.h"
#include "state/schema.h"
#include "state/sqlite.h"

namespace veltra::state {

DbWorker::DbWorker(std::string path) : shared_(std::make_shared<Shared>()) {
  shared_->path = std::move(path);
  thread_ = std::thread([s = shared_] { loop(s); });
}

DbWorker::~DbWorker() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopping = true;
  }
  shared_->cv.notify_all();
  base::joinOffCore(std::move(thread_));
}

void DbWorker::post(Job job) {
  {
    std::lock_guard lock(shared_->mu);
    shared_->jobs.push_back(std::move(job));
  }
  shared_->cv.notify_one();
}

base::Promise<void> DbWorker::submitJob(std::function<void(sqlite::Connection&)> fn) {
  base::Promise<void> p;
  post([fn = std::move(fn), p](sqlite::Connection* db, std::exception_ptr openError) mutable {
    try {
      // A failed open arrives here as openError; rethrowing it sends that failure down the same
      // reject path as an exception from fn, so the awaiting task sees it.
      if (openError) std::rethrow_exception(openError);
      fn(*db);
      base::postToCore([p]() mutable { p.resolve(); });
    } catch (...) {
      base::postToCore([p, e = std::current_exception()]() mutable { p.reject(e); });
    }
  });
  return p;
}

base::Task<void> DbWorker::awaitDone(base::Promise<void> done) {
  co_await done.get();
}

base::Task<void> DbWorker::drain() {
  base::Promise<void> p;
  post([p](sqlite::Connection*, std::exception_ptr) mutable {
    base::postToCore([p]() mutable { p.resolve(); });
  });
  return awaitDone(std::move(p));
}

// On failure s.db stays empty and the error goes to the caller, so the next job tries to open the
// connection and apply the schema again.
sqlite::Connection* DbWorker::connection(Shared& s, std::exception_ptr& error) {
  if (s.db) return s.db.get();
  try {
    auto db = std::make_unique<sqlite::Connection>(s.path);
    applySchema(*db);
    s.db = std::move(db);
  } catch (...) {
    base::logError("Failed to initialize SQLite database: " +
                   base::errorMessage(std::current_exception()));
    error = std::current_exception();
    return nullptr;
  }
  return s.db.get();
}

void DbWorker::loop(const std::shared_ptr<Shared>& s) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(s->mu);
      s->cv.wait(lock, [&] { return s->stopping || !s->jobs.empty(); });
      // The wait also wakes on stopping, but the queue is emptied first, so every job queued
      // before destruction still runs.
      if (s->jobs.empty()) break;  // stopping and drained
      job = std::move(s->jobs.front());
      s->jobs.pop_front();
    }
    // Nothing may end this thread: a failing job is reported and the next one runs.
    try {
      std::exception_ptr openError;
      auto* db = connection(*s, openError);
      job(db, openError);
    } catch (...) {
      base::logError("[Database] job failed: " + base::errorMessage(std::current_exception()));
    }
    // A job that failed half-way through a read leaves its statement stepping, which would keep
    // a read transaction (and an old snapshot) open for every later job.
    if (s->db) s->db->resetAll();
  }
  // Closed here because the connection belongs to the worker thread.
  s->db.reset();
}

}  // namespace veltra::state
