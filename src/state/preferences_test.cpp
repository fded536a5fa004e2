/*
 * Tests the preferences helpers through their public functions: merging a stored record over the
 * defaults, finding, blanking and masking key fields, and setting values by path. The path test
 * checks accepted changes by walking the returned copy down to the set node. It checks rejected
 * changes by comparing each PreferenceError message word for word, so any change to message text
 * in validate must be matched in these expectations.
 */
#include "state/preferences.h"

#include <gtest/gtest.h>

namespace veltra::state {
namespace {

// The stored record contains one of each merge case: an override, a partial nested record, a
// replacing list, a null, and a key absent from the defaults.
TEST(Preferences, StoredRecordMergesOverDefaults) {
  Json stored = Json::parse(R"({
    "theme": "light",
    "openRouterSettings": {"webSearch": {"enabled": true}},
    "favoritePrompts": ["Only one"],
    "modelPreferences": null,
    "webSearchMode": "openrouter"
  })");
  Json p = deepMerge(defaultPreferences(), stored);
  EXPECT_EQ(p["theme"], "light");
  // A nested record lacking a sub-record keeps the default one.
  EXPECT_EQ(p["openRouterSettings"]["thinking"],
            Json::parse(R"({"enabled":false,"effort":"medium"})"));
  EXPECT_EQ(p["openRouterSettings"]["webSearch"]["enabled"], true);
  EXPECT_EQ(p["openRouterSettings"]["webSearch"]["engine"], "exa");
  // A stored list replaces the default list; null keeps the default; unknown keys stay.
  EXPECT_EQ(p["favoritePrompts"], Json::array({"Only one"}));
  EXPECT_EQ(p["modelPreferences"]["simple"], "google/gemini-2.0-flash-001");
  EXPECT_EQ(p["webSearchMode"], "openrouter");
  EXPECT_EQ(p["defaultModel"], "anthropic/claude-sonnet-4");
}

TEST(Preferences, KeyFieldsAreFoundBlankedAndMasked) {
  Json p = defaultPreferences();
  setApiKeyField(p, "openRouterApiKey", "sk-or-v1-abcdefghijklmnop");
  setApiKeyField(p, "webSearch_tavily", "tvly-123");
  EXPECT_TRUE(isApiKeyName("webSearch_brave"));
  EXPECT_FALSE(isApiKeyName("webSearch_"));
  EXPECT_FALSE(isApiKeyName("theme"));
  auto keys = apiKeysOf(p);
  // Expects three entries: the two top-level names always appear, jinaApiKey with "", and the
  // single tavily provider follows them.
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0], std::make_pair(std::string("openRouterApiKey"),
                                    std::string("sk-or-v1-abcdefghijklmnop")));
  EXPECT_EQ(keys[2], std::make_pair(std::string("webSearch_tavily"), std::string("tvly-123")));

  Json stored = withoutApiKeys(p);
  EXPECT_EQ(stored["openRouterApiKey"], "");
  EXPECT_EQ(stored["webSearchSettings"]["apiKeys"], Json::object());
  EXPECT_EQ(stored["webSearchSettings"]["provider"], "duckduckgo");

  Json masked = maskedPreferences(p);
  EXPECT_EQ(masked["openRouterApiKey"],
            "sk-or-\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022mnop");
  EXPECT_EQ(masked["webSearchSettings"]["apiKeys"]["tavily"], "tvl\u2022\u2022\u2022\u2022");
  EXPECT_EQ(masked["jinaApiKey"], "");
  // The 10- and 11-character keys pin the boundary between the short and long masking forms.
  EXPECT_EQ(maskKey("1234567890"), "123\u2022\u2022\u2022\u2022");
  EXPECT_EQ(maskKey("12345678901"), "123456\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u20228901");

  // An empty value removes a web search provider entry instead of storing "".
  setApiKeyField(p, "webSearch_tavily", "");
  EXPECT_FALSE(p["webSearchSettings"]["apiKeys"].contains("tavily"));
}

TEST(Preferences, SetByPathValidatesPathTypeAndRange) {
  const Json& d = defaultPreferences();
  struct Ok {
    const char* path;
    const char* json;
  } ok[] = {
      {"theme", R"("system")"},
      {"openRouterSettings.thinking.effort", R"("high")"},
      {"openRouterSettings.thinking.maxTokens", "16000"},
      {"openRouterSettings.advancedParameters.defaults.temperature", "1.5"},
      {"webSearchSettings.defaultMaxResults", "20"},
      {"favoritePrompts", R"(["a","b"])"},
      {"personalization", R"({"aiName":"Max","userName":"Ann"})"},
      {"webSearchMode", R"("openrouter")"},
      {"chatColors.userTextColor", R"("#fff")"},
      {"teamModels.code", R"("openai/gpt-4o")"},
  };
  for (auto& c : ok) {
    Json v = Json::parse(c.json);
    Json out = setPreferenceByPath(d, c.path, v);
    Json* node = &out;
    std::string path = c.path, part;
    // Walks the dotted path segment by segment, treating the end of the string like a dot so that
    // the last segment is taken too.
    for (std::size_t i = 0; i <= path.size(); ++i) {
      if (i == path.size() || path[i] == '.') {
        node = &(*node)[part];
        part.clear();
      } else {
        part += path[i];
      }
    }
    EXPECT_EQ(*node, v) << c.path;
  }
  // Siblings survive a deep set.
  Json out = setPreferenceByPath(d, "openRouterSettings.thinking.enabled", true);
  EXPECT_EQ(out["openRouterSettings"]["thinking"]["effort"], "medium");
  EXPECT_EQ(out["openRouterSettings"]["byok"]["enabled"], false);

  struct Bad {
    const char* path;
    const char* json;
    const char* message;
  } bad[] = {
      {"colour", R"("dark")", "Unknown preference: colour"},
      {"theme.x", "1", "Unknown preference: theme.x"},
      {"theme", R"("blue")",
       R"(Invalid value for theme: "blue" (expected one of "light", "dark", "system"))"},
      {"theme", "1", "Invalid value for theme: expected a string, got a number"},
      {"denseMode", R"("yes")",
       "Invalid value for denseMode: expected true or false, got a string"},
      {"openRouterSettings.webSearch.maxResults", "11",
       "Invalid value for openRouterSettings.webSearch.maxResults: 11 (expected 1 to 10)"},
      {"openRouterSettings.thinking.maxTokens", "1.5",
       "Invalid value for openRouterSettings.thinking.maxTokens: expected an integer, got a "
       "number"},
      {"favoritePrompts", "[1]",
       "Invalid value for favoritePrompts: expected a list of strings, got a list"},
      {"personalization", R"({"nickname":"x"})", "Unknown preference: personalization.nickname"},
      {"defaultModel", R"("  ")", "Invalid value for defaultModel: must not be empty"},
      {"", "1", "Unknown preference: "},
      {"theme..x", "1", "Unknown preference: theme..x"},
  };
  // Every case must throw; reaching ADD_FAILURE means the value was accepted.
  for (auto& c : bad) {
    try {
      setPreferenceByPath(d, c.path, Json::parse(c.json));
      ADD_FAILURE() << "accepted " << c.path;
    } catch (const PreferenceError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Key-bearing fields are never set this way (a command line would keep the key in history).
  for (auto* path : {"openRouterApiKey", "jinaApiKey", "webSearchSettings.apiKeys"}) {
    try {
      setPreferenceByPath(d, path, Json("sk-secret"));
      ADD_FAILURE() << path;
    } catch (const PreferenceError& e) {
      EXPECT_NE(std::string(e.what()).find("veltra keys set"), std::string::npos);
      // The message must point to the keys command and must not echo the key value.
      EXPECT_EQ(std::string(e.what()).find("sk-secret"), std::string::npos);
    }
  }
  // A Record that contains apiKeys is refused too, because validation recurses into
  // webSearchSettings.apiKeys, which has a Key rule.
  EXPECT_THROW(setPreferenceByPath(d, "webSearchSettings", Json::parse(R"({"apiKeys":{"x":"k"}})")),
               PreferenceError);
}

}  // namespace
}  // namespace veltra::state
