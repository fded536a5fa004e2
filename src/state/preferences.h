// The preferences record: its defaults, the merge of a stored record over them, the fields that
// hold API keys, masking, and validated changes by path (`veltra prefs set PATH JSON`).
//
// Pure functions; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json.h"

namespace veltra::state {

using base::Json;

// `defaultPreferences` and `DEFAULT_OPENROUTER_SETTINGS`, in their documented key order.
const Json& defaultPreferences();
const Json& DEFAULT_OPENROUTER_SETTINGS();

// Deep merge of `stored` over `defaults`: for each stored key with a defined (non-null) value,
// lists replace lists, objects merge recursively, anything else replaces. Keys only in the
// defaults keep their defaults; keys only in `stored` are kept.
Json deepMerge(const Json& defaults, const Json& stored);

// Credential-store names of the key-bearing fields, with their values in `prefs` (empty values
// included): "openRouterApiKey", "jinaApiKey", "webSearch_<provider>" for each entry of
// webSearchSettings.apiKeys.
std::vector<std::pair<std::string, std::string>> apiKeysOf(const Json& prefs);
// Puts `value` into the field of key `name` (creating webSearchSettings.apiKeys when needed).
// False for a name that is none of the three kinds.
bool setApiKeyField(Json& prefs, const std::string& name, const std::string& value);
// True for "openRouterApiKey", "jinaApiKey" and "webSearch_<provider>" with a non-empty provider.
bool isApiKeyName(std::string_view name);
// The record with every key-bearing field emptied ("" / {}), as it is written to the database.
Json withoutApiKeys(const Json& prefs);

// "sk-or-********abcd": the first 6 characters, eight bullets, the last 4; a key of 10
// characters or fewer: the first 3 and four bullets; "" stays "".
std::string maskKey(std::string_view key);
// The record with every key-bearing field masked.
Json maskedPreferences(const Json& prefs);

class PreferenceError : public base::Error {
 public:
  explicit PreferenceError(const std::string& m) : base::Error(m, "PreferenceError") {}
};

// Sets the field at `path` ("openRouterSettings.thinking.effort") to `value` in a copy of
// `prefs` and returns it. Throws PreferenceError with a user-readable message when the path is
// unknown, the value has the wrong type or is out of range, or the path holds an API key (keys
// are set through the credential store, never on a command line).
Json setPreferenceByPath(const Json& prefs, const std::string& path, const Json& value);

}  // namespace veltra::state
