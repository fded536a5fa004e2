// JSON helpers: insertion-ordered JSON values, printed like JSON.stringify.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltra::base {

using Json = nlohmann::ordered_json;

// JSON.stringify(value) / JSON.stringify(value, null, indent): numbers in shortest round-trip form
// without ".0" (500, 0.1, 1e+21), non-finite numbers as null, strings escaped as JavaScript does
// (control characters as \uXXXX lower-case, except \b \f \n \r \t), non-ASCII kept as UTF-8.
std::string jsonStringify(const Json& value, int indent = 0);
// Parses JSON text; nullopt when it is not valid JSON (never throws).
std::optional<Json> jsonParse(std::string_view text);

// JavaScript Number#toString for a double (shortest round trip; 1e21 and up in exponent form).
std::string formatNumber(double v);
// Number#toFixed(digits): exact decimal value of the double, ties rounded up in magnitude.
std::string toFixed(double v, int digits);
// Math.round: halves round toward +infinity.
double mathRound(double v);
// en-US grouping of an integer ("12,345", "-1,000").
std::string formatGrouped(std::int64_t v);

// Convenience readers that never throw: the value at `key` when it has that type.
std::optional<std::string> getString(const Json& obj, std::string_view key);
std::optional<double> getNumber(const Json& obj, std::string_view key);
std::optional<bool> getBool(const Json& obj, std::string_view key);

}  // namespace veltra::base
