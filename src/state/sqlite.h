// A small wrapper over SQLite's C API: one connection, prepared statements with bound parameters
// (values are never spliced into SQL text), and transactions.
//
// A Connection and its statements belong to one thread at a time (the database worker); nothing
// here is thread-safe. Failures throw SqliteError carrying SQLite's message and result code.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/errors.h"

struct sqlite3;
struct sqlite3_stmt;

namespace veltra::state::sqlite {

class SqliteError : public base::Error {
 public:
  SqliteError(const std::string& message, int code)
      : base::Error(message, "SqliteError"), code_(code) {}
  // SQLite's primary or extended result code.
  int code() const { return code_; }

 private:
  int code_;
};

// A bindable value: NULL, integer, real or text.
struct Value {
  enum class Kind { Null, Int, Real, Text };
  Kind kind = Kind::Null;
  std::int64_t i = 0;
  double r = 0;
  std::string s;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(int v) : kind(Kind::Int), i(v) {}
  Value(std::int64_t v) : kind(Kind::Int), i(v) {}
  Value(bool v) : kind(Kind::Int), i(v ? 1 : 0) {}
  Value(double v) : kind(Kind::Real), r(v) {}
  Value(std::string v) : kind(Kind::Text), s(std::move(v)) {}
  Value(std::string_view v) : kind(Kind::Text), s(v) {}
  Value(const char* v) : kind(Kind::Text), s(v) {}
  template <class T>
  Value(const std::optional<T>& v) {
    if (v) *this = Value(*v);
  }
};

class Connection;

// A prepared statement. Parameters are bound by position (1-based, the `?` or `$n` of the SQL).
class Statement {
 public:
  Statement(Connection& db, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& o) noexcept;

  Statement& bind(int index, const Value& v);
  // Binds values to parameters 1..n.
  Statement& bindAll(const std::vector<Value>& values);
  // Steps once: true when a row is available, false when done.
  bool step();
  // Runs to completion, ignoring rows; then resets for reuse (bindings kept).
  void run();
  // Back to the start, bindings kept (clearBindings() drops them).
  void reset();
  void clearBindings();

  // Column readers for the current row (0-based).
  bool isNull(int col) const;
  std::int64_t getInt(int col) const;
  double getReal(int col) const;
  std::string getText(int col) const;
  std::optional<std::string> getOptText(int col) const;
  std::string_view getTextView(int col) const;  // valid until the next step/reset
  // True when the column holds an integer or a real (not text).
  bool isNumber(int col) const;
  // True when the column holds text.
  bool isText(int col) const;
  int columnCount() const;
  std::string columnName(int col) const;

 private:
  Connection* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
 public:
  // Opens (creating when missing) the file at `path`; ":memory:" gives a private in-memory
  // database. Sets WAL journaling, NORMAL synchronous, foreign keys on, a 5 s busy timeout.
  explicit Connection(const std::string& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs SQL text without parameters (schema statements, pragmas). Several statements allowed.
  void exec(std::string_view sql);
  Statement prepare(std::string_view sql) { return Statement(*this, sql); }
  // A statement prepared once and kept for the connection's life (keyed by its text); reset and
  // with bindings cleared when handed out.
  Statement& cached(const std::string& sql);
  // Prepares, binds and runs a statement that returns no rows.
  void run(std::string_view sql, const std::vector<Value>& params = {});
  // Number of rows changed by the last INSERT/UPDATE/DELETE.
  std::int64_t changes() const;
  bool inTransaction() const;
  // Resets every statement of this connection that is still stepping, so that no read
  // transaction outlives the job that started it (a failed read may stop mid-way).
  void resetAll();

  // From now on every write fails with `reason` (PRAGMA query_only); reads still work.
  void setReadOnly(std::string reason);
  const std::string& readOnlyReason() const { return readOnlyReason_; }

  sqlite3* handle() const { return db_; }
  [[noreturn]] void throwError(int rc, std::string_view context) const;

 private:
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, std::unique_ptr<Statement>> cache_;
  std::string readOnlyReason_;
};

// BEGIN IMMEDIATE on construction; ROLLBACK on destruction unless commit() was called.
// Nested use is not supported (SQLite has no nested BEGIN); use one per unit of work.
class Transaction {
 public:
  explicit Transaction(Connection& db);
  ~Transaction();
  void commit();

 private:
  Connection& db_;
  bool done_ = false;
};

// Resets every statement of the connection when the scope ends, on every path.
class ResetOnExit {
 public:
  explicit ResetOnExit(Connection& db) : db_(db) {}
  ~ResetOnExit() { db_.resetAll(); }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  Connection& db_;
};

}  // namespace veltra::state::sqlite
