#include "state/sqlite.h"

#include <sqlite3.h>

#include <chrono>
#include <thread>

namespace veltra::state::sqlite {

// ---------------------------------------------------------------------------------------------
// Statement

Statement::Statement(Connection& db, std::string_view sql) : db_(&db) {
  int rc =
      sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) db.throwError(rc, "prepare");
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_) {
  o.stmt_ = nullptr;
}

Statement& Statement::bind(int index, const Value& v) {
  int rc = SQLITE_OK;
  switch (v.kind) {
    case Value::Kind::Null:
      rc = sqlite3_bind_null(stmt_, index);
      break;
    case Value::Kind::Int:
      rc = sqlite3_bind_int64(stmt_, index, v.i);
      break;
    case Value::Kind::Real:
      rc = sqlite3_bind_double(stmt_, index, v.r);
      break;
    case Value::Kind::Text:
      rc = sqlite3_bind_text64(stmt_, index, v.s.data(), v.s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
  }
  if (rc != SQLITE_OK) db_->throwError(rc, "bind");
  return *this;
}

Statement& Statement::bindAll(const std::vector<Value>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) bind(static_cast<int>(i + 1), values[i]);
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The statement must be reset before it can run again; keep the connection's message first.
  std::string msg = sqlite3_errmsg(db_->handle());
  sqlite3_reset(stmt_);
  if ((rc & 0xff) == SQLITE_READONLY && !db_->readOnlyReason().empty()) msg = db_->readOnlyReason();
  throw SqliteError(msg, rc);
}

void Statement::run() {
  while (step()) {
  }
  sqlite3_reset(stmt_);
}

void Statement::reset() {
  sqlite3_reset(stmt_);
}
void Statement::clearBindings() {
  sqlite3_clear_bindings(stmt_);
}

bool Statement::isNull(int col) const {
  return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}
std::int64_t Statement::getInt(int col) const {
  return sqlite3_column_int64(stmt_, col);
}
bool Statement::isNumber(int col) const {
  int t = sqlite3_column_type(stmt_, col);
  return t == SQLITE_INTEGER || t == SQLITE_FLOAT;
}
bool Statement::isText(int col) const {
  return sqlite3_column_type(stmt_, col) == SQLITE_TEXT;
}
double Statement::getReal(int col) const {
  return sqlite3_column_double(stmt_, col);
}

std::string_view Statement::getTextView(int col) const {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (!p) return {};
  return {p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))};
}

std::string Statement::getText(int col) const {
  return std::string(getTextView(col));
}

std::optional<std::string> Statement::getOptText(int col) const {
  if (isNull(col)) return std::nullopt;
  return getText(col);
}

int Statement::columnCount() const {
  return sqlite3_column_count(stmt_);
}
std::string Statement::columnName(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n ? n : "";
}

// ---------------------------------------------------------------------------------------------
// Connection

Connection::Connection(const std::string& path) {
  int rc =
      sqlite3_open_v2(path.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw SqliteError("Cannot open database " + path + ": " + msg, rc);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, 5000);
  try {
    // WAL keeps the file consistent when the process dies mid-write and lets the scheduler's own
    // connection read while we write. NORMAL is durable across process crashes in WAL mode.
    // secure_delete: a deleted row (a key moved out of an old table) is overwritten, not left
    // readable in the page's free space.
    // page_size applies to a new file only: conversations are large JSON texts, and 16 KiB pages
    // write them with a quarter of the page writes (and syscalls) of the 4 KiB default.
    // Switching a new file to WAL upgrades a read lock to a write lock inside one statement,
    // where SQLite reports a competing opener as busy at once instead of waiting: several
    // processes creating the file together retry here for as long as the busy timeout.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(5000);
    for (;;) {
      try {
        exec(
            "PRAGMA page_size=16384; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
            "PRAGMA foreign_keys=ON; PRAGMA secure_delete=FAST;");
        break;
      } catch (const SqliteError& e) {
        if ((e.code() & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) throw;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  } catch (...) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw;
  }
}

Connection::~Connection() {
  cache_.clear();  // statements must be finalised before the connection closes
  if (db_) sqlite3_close_v2(db_);
}

void Connection::throwError(int rc, std::string_view context) const {
  std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  if ((rc & 0xff) == SQLITE_READONLY && !readOnlyReason_.empty()) msg = readOnlyReason_;
  throw SqliteError(msg, rc);
}

void Connection::exec(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    if ((rc & 0xff) == SQLITE_READONLY && !readOnlyReason_.empty()) msg = readOnlyReason_;
    throw SqliteError(msg, rc);
  }
}

Statement& Connection::cached(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) it = cache_.emplace(sql, std::make_unique<Statement>(*this, sql)).first;
  it->second->reset();
  it->second->clearBindings();
  return *it->second;
}

void Connection::run(std::string_view sql, const std::vector<Value>& params) {
  Statement st(*this, sql);
  st.bindAll(params);
  st.run();
}

std::int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}
bool Connection::inTransaction() const {
  return sqlite3_get_autocommit(db_) == 0;
}

void Connection::resetAll() {
  for (sqlite3_stmt* s = sqlite3_next_stmt(db_, nullptr); s; s = sqlite3_next_stmt(db_, s))
    if (sqlite3_stmt_busy(s)) sqlite3_reset(s);
}

void Connection::setReadOnly(std::string reason) {
  exec("PRAGMA query_only=1");
  readOnlyReason_ = std::move(reason);
}

// ---------------------------------------------------------------------------------------------
// Transaction

Transaction::Transaction(Connection& db) : db_(db) {
  db_.exec("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
  if (done_) return;
  try {
    if (db_.inTransaction()) db_.exec("ROLLBACK");
  } catch (...) {
    // A failed rollback leaves SQLite to roll back on close; nothing more can be done here.
  }
}

void Transaction::commit() {
  db_.exec("COMMIT");
  done_ = true;
}

}  // namespace veltra::state::sqlite
