// The synchronous data-access operations behind Database. Database worker thread only: each takes
// the connection the worker owns. Shared by Database and the legacy import (which runs several of
// them inside one transaction).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/models.h"
#include "state/database.h"
#include "state/records.h"

namespace veltra::state {
namespace sqlite {
class Connection;
}

namespace ops {

void savePreferences(sqlite::Connection& db, const Json& prefs);
// See Database::updatePreferences. No transaction of its own.
void updatePreferences(sqlite::Connection& db,
                       const std::vector<std::pair<std::string, std::optional<Json>>>& changes,
                       const std::vector<std::string>& clearKeys);
std::optional<Json> loadPreferences(sqlite::Connection& db);

// Strips images, then an upsert, 50 rows per statement. No transaction of its own.
void saveConversations(sqlite::Connection& db, std::vector<Conversation>& cs);
// See ConversationWrite. No transaction of its own.
ConversationWriteResult writeConversation(sqlite::Connection& db, const ConversationWrite& w);
std::vector<Conversation> listConversations(sqlite::Connection& db, bool withMetadata);
StoredMessages loadConversationMessages(sqlite::Connection& db, const std::string& id,
                                        MessageSync* sync);
void deleteConversations(sqlite::Connection& db, std::vector<std::string> ids);

void saveChatFolder(sqlite::Connection& db, const ChatFolder& f);
std::vector<ChatFolder> listChatFolders(sqlite::Connection& db);
void deleteChatFolder(sqlite::Connection& db, const std::string& id);

// Replace-all; no transaction of its own; nothing for an empty list.
void saveModelsCache(sqlite::Connection& db, const std::vector<engine::ModelInfo>& models,
                     std::int64_t at);
CacheRead<engine::ModelInfo> loadModelsCache(sqlite::Connection& db);
void saveImageModelsCache(sqlite::Connection& db, const std::vector<Json>& models, std::int64_t at);
CacheRead<Json> loadImageModelsCache(sqlite::Connection& db);

std::map<std::string, std::string> loadLegacyApiKeys(sqlite::Connection& db);
// Full secure delete for this step only; the write-ahead log is then checkpointed and truncated so
// that the old pages are gone from it as well.
void deleteLegacyApiKeys(sqlite::Connection& db, const std::vector<std::string>& names);

void saveToolSettings(sqlite::Connection& db, const Json& settings);
Json loadToolSettings(sqlite::Connection& db);
void saveMcpServers(sqlite::Connection& db, const std::vector<Json>& servers);
std::vector<Json> loadMcpServers(sqlite::Connection& db);

void saveProject(sqlite::Connection& db, const Project& p);
std::vector<Project> listProjects(sqlite::Connection& db);
void deleteProject(sqlite::Connection& db, const std::string& id);

void saveUsageStats(sqlite::Connection& db, const Json& stats);
std::optional<Json> loadUsageStats(sqlite::Connection& db);

bool isMigrationApplied(sqlite::Connection& db, const std::string& name);
void recordMigration(sqlite::Connection& db, const std::string& name);

}  // namespace ops
}  // namespace veltra::state
