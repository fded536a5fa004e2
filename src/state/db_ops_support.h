// Helpers shared by the data-access operations (db_ops.cpp, db_conversations.cpp). Database worker
// thread only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "state/sqlite.h"

namespace veltra::state::ops::support {

using base::Json;

// A value as stored JSON text.
std::string text(const Json& j);
// Parses stored JSON text; throws when the stored text is damaged so that a caller never takes
// "unreadable" for "empty" (and later writes an empty value over it).
Json parseStored(std::string_view s, const char* what);
// Parses JSON text where damage can be tolerated (a record that is replaced whole on the next
// write anyway): an empty object instead.
Json parseLenient(std::string_view s);
// "(?,?),(?,?)" for `rows` rows of `cols` values.
std::string placeholders(std::size_t rows, std::size_t cols);
// Runs `prefix VALUES (...),(...)` over `rows` (each a vector of `cols` values), `perStatement`
// rows per statement.
void insertChunked(sqlite::Connection& db, const std::string& prefix, std::size_t cols,
                   const std::vector<std::vector<sqlite::Value>>& rows, std::size_t perStatement);
// NULL for nullopt.
sqlite::Value optText(const std::optional<std::string>& v);

}  // namespace veltra::state::ops::support
