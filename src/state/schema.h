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

// Runs the schema script (in one transaction), then upgrade steps 1-5. A failing upgrade step is
// logged as its warning and does not stop the later ones. Throws when the schema script fails.
void applySchema(sqlite::Connection& db);

// Column names of a table (PRAGMA table_info), in order. Empty when the table does not exist.
std::vector<std::string> tableColumns(sqlite::Connection& db, const std::string& table);

}  // namespace veltra::state
