// The one-time import of data kept by the earlier storage scheme: the pages' key-value storage
// item "veltra-storage" (on this platform the file "veltra-storage.json" in the configuration
// folder, holding the item's text) and the key-value file "settings.json" in the same folder.
//
// Runs once per database (recorded as the migration "localStorage_to_sqlite_v1"), even when it
// finds nothing. Its database writes and the migration record are one transaction: a run that is
// killed half-way leaves nothing behind and runs again. Keys go to the credential store; when
// that is unavailable they are used for this run only and the import of keys is retried at a
// later start (the source file is never changed).
//
// Core loop only.
#pragma once

#include <string>

#include "base/runtime.h"

namespace veltra::state {

class Database;
class KeyStore;

struct LegacyImportResult {
  bool migrated = false;
  int conversationCount = 0;
  bool hasPreferences = false;
  bool hasApiKeys = false;
};

inline constexpr const char* kLegacyMigrationName = "localStorage_to_sqlite_v1";
// Recorded while keys of "settings.json" still wait for a credential store.
inline constexpr const char* kLegacyKeysPendingName = "settings_json_api_keys_pending";

// `configDir`: where the earlier files are looked for (empty: nowhere). Throws when the database
// cannot be written (nothing is recorded then). An earlier file that exists but cannot be read or
// parsed stops the import before anything is written or recorded (logged): it runs again once
// the file is repaired. Without `withKeys` the credential store is not asked; keys found wait
// (recorded as pending) for a run that asks it.
base::Task<LegacyImportResult> migrateLegacyStorage(Database& db, KeyStore& keys,
                                                    std::string configDir, bool withKeys = true);

}  // namespace veltra::state
