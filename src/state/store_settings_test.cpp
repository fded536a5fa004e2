// The store's settings observers, the image models' cost record, and the conversation list's
// model and project columns.
#include <gtest/gtest.h>

#include "base/runtime.h"
#include "platform/fake/memory_secret_store.h"
#include "state/schema.h"
#include "state/sqlite.h"
#include "state/store.h"
#include "state/test_support.h"

namespace veltra::state {
namespace {

using base::runOnCore;

class StoreSettingsTest : public ::testing::Test {
 protected:
  std::unique_ptr<AppStore> openSettingsStore() {
    StoreOptions o;
    o.databasePath = dir_.file("veltra.db");
    o.secrets = std::make_shared<platform::MemorySecretStore>();
    auto s = std::make_unique<AppStore>(std::move(o));
    runOnCore(s->initializeFromDatabase());
    return s;
  }
  test_support::TempDir dir_;
};

TEST_F(StoreSettingsTest, ObserversHearOfRealChangesOnly) {
  auto s = openSettingsStore();
  std::vector<std::vector<std::string>> heard;
  // Each call hands the observer the top-level settings names that changed, so the expected list
  // below holds one entry per real change, in call order.
  int id = s->addSettingsObserver([&](const std::vector<std::string>& w) { heard.push_back(w); });
  std::string model = s->preferences()["defaultModel"];
  s->updatePreferences({{"defaultModel", model}});  // the same value
  // A single update that touches two keys is reported as one notification naming both keys.
  s->updatePreferences({{"defaultModel", "vendor/other"}, {"webSearchMode", "custom"}});
  // A dotted path is reported under its top-level key only, here "openRouterSettings".
  s->setPreference("openRouterSettings.thinking.effort", "high");
  s->setToolEnabled("run_command", false);
  // Setting a tool to the value it already has produces no second notification.
  s->setToolEnabled("run_command", false);
  runOnCore(s->saveApiKey("openRouterApiKey", "sk-or-test-0001"));
  // Saving the same key value again produces no notification, so only the first save shows up in
  // the expected list.
  runOnCore(s->saveApiKey("openRouterApiKey", "sk-or-test-0001"));
  s->removeSettingsObserver(id);
  // After removal the observer hears nothing, so "vendor/third" is absent from the expected list.
  s->updatePreferences({{"defaultModel", "vendor/third"}});
  std::vector<std::vector<std::string>> expected = {{"defaultModel", "webSearchMode"},
                                                    {"openRouterSettings"},
                                                    {"toolSettings"},
                                                    {"openRouterApiKey"}};
  EXPECT_EQ(heard, expected);
}

// Only a call with a model name, a nonzero cost and a nonzero image count is recorded. The three
// calls after the first are all dropped and cause no notification.
TEST_F(StoreSettingsTest, ImageModelCostsArePerImageAndSurviveARestart) {
  {
    auto s = openSettingsStore();
    int notified = 0;
    s->addSettingsObserver([&](const std::vector<std::string>&) { ++notified; });
    // The recorded figure is per image: 0.12 spread over 3 images gives the 0.04 checked after the
    // restart.
    s->recordImageModelCost("google/gemini-2.5-flash-image", 0.12, 3);
    s->recordImageModelCost("vendor/none", 0.12, 0);
    s->recordImageModelCost("vendor/free", 0, 2);
    s->recordImageModelCost("", 0.5, 1);
    EXPECT_EQ(notified, 1);
    // Flushing before the store leaves scope makes the second store read the cost from the file
    // rather than depend on destructor timing.
    runOnCore(s->flush());
  }
  auto s = openSettingsStore();
  // The entry is merged into the nested image settings, so the rest of that object keeps its
  // defaults.
  const auto& costs = s->preferences()["openRouterSettings"]["imageGeneration"]["actualModelCosts"];
  ASSERT_EQ(costs.size(), 1u) << costs.dump();
  EXPECT_DOUBLE_EQ(costs["google/gemini-2.5-flash-image"]["costPerImage"].get<double>(), 0.04);
  // "lastUsed" only needs to be a positive timestamp, since its exact value depends on the clock.
  EXPECT_GT(costs["google/gemini-2.5-flash-image"]["lastUsed"].get<std::int64_t>(), 0);
  // The rest of the image settings are the defaults, untouched.
  EXPECT_EQ(s->preferences()["openRouterSettings"]["imageGeneration"]["defaultAspectRatio"], "1:1");
}

// The conversation list is read without loading messages, so its model and project must come from
// the list data stored in the file.
TEST_F(StoreSettingsTest, TheListCarriesEachConversationsModelAndProjectAfterARestart) {
  std::string a, b, c;
  {
    auto s = openSettingsStore();
    a = s->createConversation();
    b = s->createConversation();
    c = s->createConversation();
    s->updateConversationModel(a, "vendor/model-a");
    // b never gets a project, which lets the test check that an absent project stays absent after
    // the restart.
    s->updateConversationProject(a, std::string("project-1"));
    s->updateConversationModel(b, "vendor/model-b");
    runOnCore(s->flush());
  }
  // Another writer changes b's model; c's metadata is damaged.
  {
    // A separate connection writes straight to the file, bypassing the store, as another program
    // would.
    sqlite::Connection raw(dir_.file("veltra.db"));
    raw.run(
        "UPDATE conversations SET metadata = json_set(metadata, '$.model', 'vendor/changed') "
        "WHERE id = ?1",
        {b});
    raw.run("UPDATE conversations SET metadata = 'not json' WHERE id = ?1", {c});
  }
  auto s = openSettingsStore();
  EXPECT_EQ(s->findConversation(a)->metadata.value("model", ""), "vendor/model-a");
  EXPECT_EQ(s->findConversation(a)->metadata.value("selectedProjectId", ""), "project-1");
  // The list shows the externally written model, so the list data follows the stored metadata and
  // not the store's last write.
  EXPECT_EQ(s->findConversation(b)->metadata.value("model", ""), "vendor/changed");
  EXPECT_FALSE(s->findConversation(b)->metadata.contains("selectedProjectId"));
  // Unparseable metadata still leaves c in the list, with no model and a message count of 0.
  EXPECT_FALSE(s->findConversation(c)->metadata.contains("model"));
  EXPECT_EQ(s->findConversation(c)->metadata["messageCount"], 0);
  // Loading the messages keeps the listed fields.
  ASSERT_TRUE(runOnCore(s->ensureMessagesLoaded(a)));
  EXPECT_EQ(s->findConversation(a)->metadata.value("model", ""), "vendor/model-a");
}

// Opening a version-1 file must add and fill the list columns, raise the schema version, and make
// the list query use the covering index.
TEST_F(StoreSettingsTest, AnEarlierFileGetsTheListColumnsFilledWhenUpgraded) {
  {
    // A file as the previous version left it: no list columns, version 1.
    sqlite::Connection raw(dir_.file("veltra.db"));
    // The current schema is created first, and its list index, triggers and columns are then
    // dropped to recreate the older layout.
    applySchema(raw);
    raw.exec(
        "DROP INDEX idx_conversations_summary; DROP TRIGGER trg_conversations_list_insert; "
        "DROP TRIGGER trg_conversations_list_update; "
        "ALTER TABLE conversations DROP COLUMN list_model; "
        "ALTER TABLE conversations DROP COLUMN list_project_id; PRAGMA user_version = 1");
    raw.run(
        "INSERT INTO conversations (id, title, messages, metadata, created_at, updated_at, "
        "message_count) VALUES ('old1', 'Old', '[]', '{\"model\":\"vendor/old\"}', "
        "'2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z', 0)",
        {});
  }
  // This open runs the upgrade, and the listed model must come from the metadata JSON of the old
  // row.
  auto s = openSettingsStore();
  ASSERT_NE(s->findConversation("old1"), nullptr);
  EXPECT_EQ(s->findConversation("old1")->metadata.value("model", ""), "vendor/old");
  sqlite::Connection raw(dir_.file("veltra.db"));
  auto st = raw.prepare("PRAGMA user_version");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.getInt(0), kSchemaVersion);
  // The list reads the index alone, never the rows (whose metadata sits after the messages).
  auto plan = raw.prepare(
      "EXPLAIN QUERY PLAN SELECT id, title, created_at, updated_at, folder_id, pinned, "
      "message_count, list_model, list_project_id FROM conversations ORDER BY updated_at DESC");
  ASSERT_TRUE(plan.step());
  // Column 3 of an EXPLAIN QUERY PLAN row is SQLite's plan detail text, which must name the
  // covering index.
  EXPECT_NE(plan.getText(3).find("COVERING INDEX idx_conversations_summary"), std::string::npos)
      << plan.getText(3);
}

}  // namespace
}  // namespace veltra::state
