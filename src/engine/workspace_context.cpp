/*
 * Converts the workspace, git and environment records into JSON objects, writing each optional
 * field only when it holds a value, so an absent field never appears as null. The workspace form
 * nests the git form under "gitContext", and the git form nests the last commit as an object of
 * hash, message and date.
 */
#include "engine/workspace_context.h"

#include <nlohmann/json.hpp>

namespace veltra::engine {

namespace {
// Writes the string under key only when one is present; a present empty string is still written.
void put(base::Json& j, const char* key, const std::optional<std::string>& v) {
  if (v) j[key] = *v;
}
}  // namespace

base::Json toJson(const GitContext& g) {
  base::Json j = base::Json::object();
  j["projectPath"] = g.projectPath;
  j["branch"] = g.branch;
  put(j, "remote", g.remote);
  // ahead and behind are written only when set, so a set value of zero still appears in the JSON.
  if (g.ahead) j["ahead"] = *g.ahead;
  if (g.behind) j["behind"] = *g.behind;
  j["stagedCount"] = g.stagedCount;
  j["modifiedCount"] = g.modifiedCount;
  j["untrackedCount"] = g.untrackedCount;
  j["isClean"] = g.isClean;
  if (g.lastCommit)
    j["lastCommit"] = {{"hash", g.lastCommit->hash},
                       {"message", g.lastCommit->message},
                       {"date", g.lastCommit->date}};
  return j;
}

base::Json toJson(const WorkspaceContext& c) {
  base::Json j = base::Json::object();
  put(j, "soul", c.soul);
  put(j, "agents", c.agents);
  put(j, "user", c.user);
  put(j, "memory", c.memory);
  put(j, "recentNotes", c.recentNotes);
  put(j, "workspaceRootPath", c.workspaceRootPath);
  put(j, "workspaceMemoryDirPath", c.workspaceMemoryDirPath);
  if (c.gitContext) j["gitContext"] = toJson(*c.gitContext);
  return j;
}

base::Json toJson(const EnvironmentIdentity& e) {
  base::Json j = base::Json::object();
  put(j, "environmentUserName", e.environmentUserName);
  put(j, "environmentHomeDir", e.environmentHomeDir);
  put(j, "environmentDesktopDir", e.environmentDesktopDir);
  put(j, "environmentDocumentDir", e.environmentDocumentDir);
  put(j, "environmentDownloadDir", e.environmentDownloadDir);
  return j;
}

}  // namespace veltra::engine
