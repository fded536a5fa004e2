// The database file's schema and its in-place upgrade steps.
//
// Worker thread only (takes the connection). openAndUpgrade never drops or rewrites rows: the
// schema script only creates what is missing and every upgrade step only adds columns/indexes.
#pragma once

#include <string>
#include <vector>

namespace veltra::state {

namespace sqlite {
class Connection;
}

// Every CREATE ... IF NOT EXISTS statement, tables in dependency order.
extern const char* const SCHEMA_SQL;

// The schema version this program writes (PRAGMA user_version); 0 is a file of an earlier
// version that predates the numbering. 2: the conversation list's model and project columns.
inline constexpr int kSchemaVersion = 2;

// A file already at kSchemaVersion is left alone without taking a write lock (so that reading
// commands never wait for, or block, a writer). An older file gets the schema script and upgrade
// steps 1-5 plus our own steps in one transaction, then kSchemaVersion. A failing upgrade step is
// logged as its warning and does not stop the later ones. A file of a newer version is opened
// read-only (Connection::setReadOnly, with newerSchemaMessage) and logged. Throws when the schema
// script fails.
void applySchema(sqlite::Connection& db);

// "veltra.db was written by a newer version of Veltra ..." for a file at `version`.
std::string newerSchemaMessage(int version);

// Column names of a table (PRAGMA table_info), in order. Empty when the table does not exist.
std::vector<std::string> tableColumns(sqlite::Connection& db, const std::string& table);

}  // namespace veltra::state
