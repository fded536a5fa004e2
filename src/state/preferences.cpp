/*
 * Supplies the default preferences record, merges stored records over it, finds, blanks and masks
 * the fields that hold API keys, and validates changes by dotted path. The key helpers share one
 * naming: the two top-level key fields keep their own names, and each webSearchSettings.apiKeys
 * entry is named webSearch_ plus its provider. setPreferenceByPath checks the path and value
 * against a static rule table keyed by full dotted path, then writes the value into a copy. In
 * that table Record rules recurse into members and Key rules always refuse.
 */
#include "state/preferences.h"

#include <cmath>
#include <map>

#include "base/text.h"

namespace veltra::state {

// Built once on the first call as a function-local static and returned by reference;
// defaultPreferences embeds a copy of it under openRouterSettings.
const Json& DEFAULT_OPENROUTER_SETTINGS() {
  static const Json v = {
      {"imageGeneration",
       {{"enabled", true},
        {"defaultModel", "google/gemini-2.5-flash-image"},
        {"defaultAspectRatio", "1:1"},
        {"defaultImageSize", "1K"},
        {"customImageModels", Json::array()},
        {"actualModelCosts", Json::object()}}},
      {"webSearch", {{"enabled", false}, {"engine", "exa"}, {"maxResults", 5}}},
      {"providerRouting", {{"enabled", false}, {"preferences", {{"allow_fallbacks", true}}}}},
      {"advancedParameters",
       {{"enabled", false}, {"defaults", {{"temperature", 0.7}, {"max_tokens", 4096}}}}},
      {"modifiers", {{"autoNitro", false}, {"preferFloor", false}, {"preferFree", false}}},
      {"thinking", {{"enabled", false}, {"effort", "medium"}}},
      {"byok", {{"enabled", false}}},
  };
  return v;
}

const Json& defaultPreferences() {
  static const Json v = {
      {"theme", "dark"},
      {"defaultModel", "anthropic/claude-sonnet-4"},
      {"confirmDestructiveActions", true},
      {"voiceEnabled", false},
      {"hotkey", "CommandOrControl+Shift+N"},
      {"autoLaunchOnStartup", false},
      {"openRouterApiKey", ""},
      {"modelSelectorSortMode", "current"},
      {"modelPreferences",
       {{"simple", "google/gemini-2.0-flash-001"},
        {"reasoning", "anthropic/claude-sonnet-4"},
        {"vision", "openai/gpt-4o"},
        {"code", "anthropic/claude-sonnet-4"}}},
      {"jinaApiKey", ""},
      {"webSearchSettings",
       {{"provider", "duckduckgo"},
        {"apiKeys", Json::object()},
        {"fallbackProvider", "duckduckgo"},
        {"defaultMaxResults", 5}}},
      {"appKeybindings",
       {{"toggleModelSwitcher", "Ctrl+M"},
        {"newConversation", "Ctrl+N"},
        {"toggleSettings", "Ctrl+,"},
        {"focusInput", "Ctrl+L"}}},
      {"favoriteModels", Json::array()},
      {"teamModels", Json::object()},
      {"denseMode", false},
      {"openRouterSettings", DEFAULT_OPENROUTER_SETTINGS()},
      {"personalization", {{"aiName", "Veltra"}, {"userName", "You"}, {"userBio", ""}}},
      {"favoritePrompts",
       {"Open my Documents folder", "Take a screenshot", "Search for Python files",
        "What apps are running?"}},
  };
  return v;
}

// If either side is not an object, a null stored value falls back to the defaults and any other
// stored value wins outright, so lists replace lists whole. For objects, each non-null stored key
// is merged recursively when both sides are objects and overwrites otherwise. For example, stored
// {"modelPreferences": null} keeps the four default model choices, while stored
// {"favoritePrompts": ["Only one"]} replaces all four default prompts.
Json deepMerge(const Json& defaults, const Json& stored) {
  if (!defaults.is_object() || !stored.is_object()) return stored.is_null() ? defaults : stored;
  Json out = defaults;
  for (auto it = stored.begin(); it != stored.end(); ++it) {
    const Json& v = it.value();
    // A null member is skipped so that the default survives instead of being overwritten with
    // null.
    if (v.is_null()) continue;
    auto d = out.find(it.key());
    if (d != out.end() && d->is_object() && v.is_object())
      *d = deepMerge(*d, v);
    else
      out[it.key()] = v;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Keys

namespace {
constexpr std::string_view kWebSearchPrefix = "webSearch_";
}

// The length check rejects the bare prefix, since "webSearch_" alone names no provider.
bool isApiKeyName(std::string_view name) {
  return name == "openRouterApiKey" || name == "jinaApiKey" ||
         (base::startsWith(name, kWebSearchPrefix) && name.size() > kWebSearchPrefix.size());
}

// The two top-level names are always listed first, with "" when the field is missing or not a
// string. Web search entries follow in the object's iteration order, and their non-string values
// also become "".
std::vector<std::pair<std::string, std::string>> apiKeysOf(const Json& prefs) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* k : {"openRouterApiKey", "jinaApiKey"}) {
    auto it = prefs.find(k);
    out.emplace_back(k, it != prefs.end() && it->is_string() ? it->get<std::string>() : "");
  }
  auto ws = prefs.find("webSearchSettings");
  if (ws != prefs.end() && ws->is_object()) {
    auto keys = ws->find("apiKeys");
    if (keys != ws->end() && keys->is_object())
      for (auto it = keys->begin(); it != keys->end(); ++it)
        out.emplace_back(std::string(kWebSearchPrefix) + it.key(),
                         it.value().is_string() ? it.value().get<std::string>() : "");
  }
  return out;
}

bool setApiKeyField(Json& prefs, const std::string& name, const std::string& value) {
  // Top-level key fields are set even to "", so an empty value blanks them rather than removing
  // them.
  if (name == "openRouterApiKey" || name == "jinaApiKey") {
    prefs[name] = value;
    return true;
  }
  if (!isApiKeyName(name)) return false;
  auto provider = name.substr(kWebSearchPrefix.size());
  // operator[] creates webSearchSettings and apiKeys when they are absent, and a non-object found
  // there is replaced by an empty object before writing.
  Json& ws = prefs["webSearchSettings"];
  if (!ws.is_object()) ws = Json::object();
  Json& keys = ws["apiKeys"];
  if (!keys.is_object()) keys = Json::object();
  // For web search providers an empty value removes the entry, so apiKeysOf no longer lists it.
  if (value.empty())
    keys.erase(provider);
  else
    keys[provider] = value;
  return true;
}

// Absent fields stay absent and only existing ones are blanked; the whole apiKeys object becomes
// {} whatever it held.
Json withoutApiKeys(const Json& prefs) {
  Json out = prefs;
  if (out.contains("openRouterApiKey")) out["openRouterApiKey"] = "";
  if (out.contains("jinaApiKey")) out["jinaApiKey"] = "";
  auto ws = out.find("webSearchSettings");
  if (ws != out.end() && ws->is_object() && ws->contains("apiKeys"))
    (*ws)["apiKeys"] = Json::object();
  return out;
}

std::string maskKey(std::string_view key) {
  // An empty key stays empty so that an unset field does not look set.
  if (key.empty()) return "";
  const std::string bullets8 = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
  const std::string bullets4 = "\u2022\u2022\u2022\u2022";
  // Lengths are counted in UTF-16 units. For example, "tvly-123" has 8 units and becomes "tvl"
  // plus four bullets, while "sk-or-v1-abcdefghijklmnop" has 25 and becomes "sk-or-", eight
  // bullets and "mnop". Short keys show no suffix, so at most 3 of their characters appear.
  if (base::utf16Length(key) <= 10) return base::utf16Prefix(key, 3) + bullets4;
  return base::utf16Prefix(key, 6) + bullets8 + base::utf16Suffix(key, 4);
}

// Only string values are masked; a non-string key field passes through unchanged.
Json maskedPreferences(const Json& prefs) {
  Json out = prefs;
  for (const char* k : {"openRouterApiKey", "jinaApiKey"}) {
    auto it = out.find(k);
    if (it != out.end() && it->is_string()) *it = maskKey(it->get<std::string>());
  }
  auto ws = out.find("webSearchSettings");
  if (ws != out.end() && ws->is_object()) {
    auto keys = ws->find("apiKeys");
    if (keys != ws->end() && keys->is_object())
      for (auto it = keys->begin(); it != keys->end(); ++it)
        if (it.value().is_string()) it.value() = maskKey(it.value().get<std::string>());
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Validated changes

namespace {

// Selects how validate checks a value. Record walks the object's members, FreeObject accepts any
// object without looking inside, and Key refuses every value.
enum class Kind {
  Bool,
  String,
  NonEmptyString,
  Enum,
  Number,
  Integer,
  StringList,
  ObjectList,
  Record,
  FreeObject,
  Key
};

struct Rule {
  Kind kind;
  std::vector<std::string> values{};  // Enum: allowed texts
  // Infinite bounds mean no range check; only the Number and Integer rules set bounds.
  double min = -INFINITY;
  double max = INFINITY;
};

// Built once, with full dotted paths as keys. Any path not listed is unknown, including any deeper
// path under a rule that is not a Record.
const std::map<std::string, Rule>& rules() {
  static const std::map<std::string, Rule> r = [] {
    std::map<std::string, Rule> m;
    auto add = [&](const std::string& p, Rule rule) { m.emplace(p, std::move(rule)); };
    add("theme", {Kind::Enum, {"light", "dark", "system"}});
    add("defaultModel", {Kind::NonEmptyString});
    add("confirmDestructiveActions", {Kind::Bool});
    add("voiceEnabled", {Kind::Bool});
    add("hotkey", {Kind::String});
    add("autoLaunchOnStartup", {Kind::Bool});
    add("openRouterApiKey", {Kind::Key});
    add("modelSelectorSortMode", {Kind::Enum, {"current", "recent"}});
    add("modelPreferences", {Kind::Record});
    for (auto* k : {"simple", "reasoning", "vision", "code"})
      add(std::string("modelPreferences.") + k, {Kind::NonEmptyString});
    add("jinaApiKey", {Kind::Key});
    add("webSearchSettings", {Kind::Record});
    add("webSearchSettings.provider", {Kind::NonEmptyString});
    add("webSearchSettings.apiKeys", {Kind::Key});
    add("webSearchSettings.fallbackProvider", {Kind::NonEmptyString});
    // The initializer order is kind, values, min, max, so the empty braces skip the enum list.
    add("webSearchSettings.defaultMaxResults", {Kind::Integer, {}, 1, 20});
    add("appKeybindings", {Kind::Record});
    for (auto* k : {"toggleModelSwitcher", "newConversation", "toggleSettings", "focusInput"})
      add(std::string("appKeybindings.") + k, {Kind::String});
    add("favoriteModels", {Kind::ObjectList});
    add("teamModels", {Kind::Record});
    for (auto* k : {"vision", "code", "research", "review", "general"})
      add(std::string("teamModels.") + k, {Kind::String});
    add("denseMode", {Kind::Bool});
    const std::string o = "openRouterSettings";
    add(o, {Kind::Record});
    add(o + ".imageGeneration", {Kind::Record});
    add(o + ".imageGeneration.enabled", {Kind::Bool});
    add(o + ".imageGeneration.defaultModel", {Kind::NonEmptyString});
    add(o + ".imageGeneration.defaultAspectRatio",
        {Kind::Enum, {"1:1", "16:9", "9:16", "4:3", "3:4", "3:2", "2:3", "21:9"}});
    add(o + ".imageGeneration.defaultImageSize", {Kind::Enum, {"1K", "2K", "4K"}});
    add(o + ".imageGeneration.customImageModels", {Kind::StringList});
    // FreeObject contents are not validated, so any member names are accepted under this path.
    add(o + ".imageGeneration.actualModelCosts", {Kind::FreeObject});
    add(o + ".webSearch", {Kind::Record});
    add(o + ".webSearch.enabled", {Kind::Bool});
    add(o + ".webSearch.engine", {Kind::Enum, {"exa", "native"}});
    add(o + ".webSearch.maxResults", {Kind::Integer, {}, 1, 10});
    add(o + ".webSearch.customSearchPrompt", {Kind::String});
    add(o + ".providerRouting", {Kind::Record});
    add(o + ".providerRouting.enabled", {Kind::Bool});
    add(o + ".providerRouting.preferences", {Kind::Record});
    add(o + ".providerRouting.preferences.sort", {Kind::Enum, {"price", "throughput", "latency"}});
    add(o + ".providerRouting.preferences.allow_fallbacks", {Kind::Bool});
    add(o + ".providerRouting.preferences.require_parameters", {Kind::Bool});
    add(o + ".providerRouting.preferences.zdr", {Kind::Bool});
    add(o + ".providerRouting.preferences.order", {Kind::StringList});
    add(o + ".advancedParameters", {Kind::Record});
    add(o + ".advancedParameters.enabled", {Kind::Bool});
    add(o + ".advancedParameters.defaults", {Kind::Record});
    add(o + ".advancedParameters.defaults.temperature", {Kind::Number, {}, 0, 2});
    add(o + ".advancedParameters.defaults.top_p", {Kind::Number, {}, 0, 1});
    add(o + ".advancedParameters.defaults.frequency_penalty", {Kind::Number, {}, -2, 2});
    add(o + ".advancedParameters.defaults.presence_penalty", {Kind::Number, {}, -2, 2});
    add(o + ".advancedParameters.defaults.max_tokens", {Kind::Integer, {}, 256, 32768});
    add(o + ".modifiers", {Kind::Record});
    for (auto* k : {"autoNitro", "preferFloor", "preferFree"})
      add(o + ".modifiers." + k, {Kind::Bool});
    add(o + ".thinking", {Kind::Record});
    add(o + ".thinking.enabled", {Kind::Bool});
    add(o + ".thinking.effort", {Kind::Enum, {"low", "medium", "high"}});
    add(o + ".thinking.maxTokens", {Kind::Integer, {}, 0, 16000});
    add(o + ".thinking.exclude", {Kind::Bool});
    add(o + ".byok", {Kind::Record});
    add(o + ".byok.enabled", {Kind::Bool});
    add("personalization", {Kind::Record});
    for (auto* k : {"aiName", "userName", "userBio"})
      add(std::string("personalization.") + k, {Kind::String});
    add("favoritePrompts", {Kind::StringList});
    add("webSearchMode", {Kind::Enum, {"custom", "openrouter"}});
    add("chatColors", {Kind::Record});
    add("chatColors.userTextColor", {Kind::String});
    add("chatColors.aiTextColor", {Kind::String});
    add("settingsDenseMode", {Kind::Bool});
    return m;
  }();
  return r;
}

std::string typeName(const Json& v) {
  if (v.is_boolean()) return "a boolean";
  if (v.is_number()) return "a number";
  if (v.is_string()) return "a string";
  if (v.is_array()) return "a list";
  if (v.is_object()) return "an object";
  return "null";
}

std::string show(const Json& v) {
  return v.dump();
}

// Throws on the first problem found. A Record value is checked member by member in the object's
// iteration order, so one bad member anywhere fails the whole change.
void validate(const std::string& path, const Json& v) {
  auto it = rules().find(path);
  if (it == rules().end()) throw PreferenceError("Unknown preference: " + path);
  const Rule& r = it->second;
  auto wrong = [&](const std::string& expected) {
    throw PreferenceError("Invalid value for " + path + ": expected " + expected + ", got " +
                          typeName(v));
  };
  switch (r.kind) {
    // Thrown before the value is looked at, so the message never contains the key text.
    case Kind::Key:
      throw PreferenceError(path +
                            " holds an API key; set it with `veltra keys set NAME` (the key is "
                            "read from standard input and kept in the credential store)");
    case Kind::Bool:
      if (!v.is_boolean()) wrong("true or false");
      break;
    case Kind::String:
      if (!v.is_string()) wrong("a string");
      break;
    case Kind::NonEmptyString:
      if (!v.is_string()) wrong("a string");
      if (base::isBlank(v.get<std::string>()))
        throw PreferenceError("Invalid value for " + path + ": must not be empty");
      break;
    case Kind::Enum: {
      if (!v.is_string()) wrong("a string");
      auto s = v.get<std::string>();
      // A match returns at once. Otherwise the message lists every allowed text in table order;
      // for example, "blue" for theme gives (expected one of "light", "dark", "system").
      for (auto& a : r.values)
        if (a == s) return;
      std::string list;
      for (auto& a : r.values) list += (list.empty() ? "" : ", ") + ("\"" + a + "\"");
      throw PreferenceError("Invalid value for " + path + ": " + show(v) + " (expected one of " +
                            list + ")");
    }
    case Kind::Number:
    case Kind::Integer: {
      if (!v.is_number()) wrong(r.kind == Kind::Integer ? "an integer" : "a number");
      double d = v.get<double>();
      // Integer also rejects fractional values. For example, 1.5 for thinking.maxTokens fails the
      // floor test and reports "expected an integer" rather than a range error.
      if (!std::isfinite(d) || (r.kind == Kind::Integer && std::floor(d) != d))
        wrong(r.kind == Kind::Integer ? "an integer" : "a number");
      if (d < r.min || d > r.max) {
        // Bounds are dumped as JSON doubles, so 1 prints as "1.0". Stripping the trailing ".0"
        // gives messages like "(expected 1 to 10)".
        auto num = [](double x) {
          auto s = Json(x).dump();
          if (s.size() > 2 && s.substr(s.size() - 2) == ".0") s.resize(s.size() - 2);
          return s;
        };
        throw PreferenceError("Invalid value for " + path + ": " + show(v) + " (expected " +
                              num(r.min) + " to " + num(r.max) + ")");
      }
      break;
    }
    case Kind::StringList:
      if (!v.is_array()) wrong("a list of strings");
      for (auto& e : v)
        if (!e.is_string()) wrong("a list of strings");
      break;
    case Kind::ObjectList:
      if (!v.is_array()) wrong("a list of objects");
      for (auto& e : v)
        if (!e.is_object()) wrong("a list of objects");
      break;
    case Kind::FreeObject:
      if (!v.is_object()) wrong("an object");
      break;
    case Kind::Record:
      if (!v.is_object()) wrong("an object");
      // The recursion builds the child path, so an unknown member is reported with its full path,
      // such as personalization.nickname.
      for (auto m = v.begin(); m != v.end(); ++m) validate(path + "." + m.key(), m.value());
      break;
  }
}

// Empty segments are kept: "" yields one empty part and "theme..x" yields an empty middle part,
// and setPreferenceByPath rejects both.
std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : path) {
    if (c == '.') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

}  // namespace

// Empty segments are rejected first, then validate throws for anything unknown or invalid, so a
// copy is built only for an accepted change. On the way down, each missing or non-object
// intermediate node becomes an empty object and the siblings of existing objects are kept; for
// example, setting openRouterSettings.thinking.enabled keeps thinking.effort.
Json setPreferenceByPath(const Json& prefs, const std::string& path, const Json& value) {
  auto parts = splitPath(path);
  for (auto& p : parts)
    if (p.empty()) throw PreferenceError("Unknown preference: " + path);
  validate(path, value);
  // A non-object input starts from an empty record instead of failing.
  Json out = prefs.is_object() ? prefs : Json::object();
  Json* node = &out;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    Json& next = (*node)[parts[i]];
    if (!next.is_object()) next = Json::object();
    node = &next;
  }
  (*node)[parts.back()] = value;
  return out;
}

}  // namespace veltra::state
