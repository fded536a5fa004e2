#include "state/db_worker.h"

#include "base/log.h"
#include "state/schema.h"
#include "state/sqlite.h"

namespace veltra::state {

DbWorker::DbWorker(std::string path) : path_(std::move(path)) {
  thread_ = std::thread([this] { loop(); });
}

DbWorker::~DbWorker() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void DbWorker::post(Job job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

base::Task<void> DbWorker::drain() {
  base::Promise<void> p;
  post([p](sqlite::Connection*, std::exception_ptr) mutable {
    base::postToCore([p]() mutable { p.resolve(); });
  });
  return awaitPromise(p);
}

sqlite::Connection* DbWorker::connection(std::exception_ptr& error) {
  if (db_) return db_.get();
  try {
    auto db = std::make_unique<sqlite::Connection>(path_);
    applySchema(*db);
    db_ = std::move(db);
  } catch (const std::exception& e) {
    base::logError(std::string("Failed to initialize SQLite database: ") + e.what());
    error = std::current_exception();
    return nullptr;
  }
  return db_.get();
}

void DbWorker::loop() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) break;  // stopping and drained
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    std::exception_ptr openError;
    auto* db = connection(openError);
    try {
      job(db, openError);
    } catch (const std::exception& e) {
      base::logError(std::string("[Database] job failed: ") + e.what());
    }
    // A job that failed half-way through a read leaves its statement stepping, which would keep
    // a read transaction (and an old snapshot) open for every later job.
    if (db) db->resetAll();
  }
  db_.reset();
}

}  // namespace veltra::state
