/*
 * Builds the user's environment identity from a platform query: loadEnvironmentIdentityContext
 * runs the query on a worker through base::offload, then identityFrom copies the reported folders
 * and picks a user name. The query is the test override when one is set, else
 * platform::readUserEnvironment. When the platform gives no user name, inferUsernameFromHomePath
 * derives one from the home folder. The override lives in a function-local static that
 * setUserEnvironmentSourceForTesting writes and the loader copies on each call.
 */
#include "services/environment_identity.h"

#include <vector>

#include "base/log.h"
#include "base/text.h"

namespace veltra::services {

namespace {

// A function-local static, so the override exists before its first use; an empty function means
// the platform is queried.
std::function<platform::UserEnvironment()>& sourceOverride() {
  static std::function<platform::UserEnvironment()> fn;
  return fn;
}

bool isSeparator(char c) {
  return c == '/' || c == '\\';
}

}  // namespace

std::optional<std::string> inferUsernameFromHomePath(std::string_view path) {
  std::string_view p = path;
  while (!p.empty() && isSeparator(p.back())) p.remove_suffix(1);
  // A path of separators only, such as "/" or "\\\\", is empty after trimming and implies no name.
  if (p.empty()) return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Running up to i == size closes the last part. A leading separator gives an empty first part,
  // and doubled separators give empty parts between: "/home/alex" splits into "", "home", "alex".
  for (std::size_t i = 0; i <= p.size(); ++i) {
    if (i == p.size() || isSeparator(p[i])) {
      parts.push_back(p.substr(start, i - start));
      start = i + 1;
    }
  }
  // "C:\Users\alex" splits into "C:", "Users", "alex", and the "Users" test passes in any case,
  // giving "alex".
  if (parts.size() >= 2 && base::asciiLower(parts[parts.size() - 2]) == "users" &&
      !parts.back().empty())
    return std::string(parts.back());
  for (auto it = parts.rbegin(); it != parts.rend(); ++it)
    if (!it->empty()) return std::string(*it);
  return std::nullopt;
}

std::optional<engine::EnvironmentIdentity> identityFrom(const platform::UserEnvironment& env) {
  engine::EnvironmentIdentity id;
  // An empty reported name counts as absent. Without a home folder the empty path infers nothing,
  // so the name stays absent.
  id.environmentUserName = env.userName && !env.userName->empty()
                               ? env.userName
                               : inferUsernameFromHomePath(env.homeDir.value_or(""));
  id.environmentHomeDir = env.homeDir;
  id.environmentDesktopDir = env.desktopDir;
  id.environmentDocumentDir = env.documentsDir;
  id.environmentDownloadDir = env.downloadsDir;
  if (!id.environmentUserName && !id.environmentHomeDir && !id.environmentDesktopDir &&
      !id.environmentDocumentDir && !id.environmentDownloadDir)
    return std::nullopt;
  return id;
}

base::Task<std::optional<engine::EnvironmentIdentity>> loadEnvironmentIdentityContext() {
  try {
    // A copy of the override, so a later call to setUserEnvironmentSourceForTesting does not
    // change a query already under way.
    std::function<platform::UserEnvironment()> query = sourceOverride();
    if (!query) query = [] { return platform::readUserEnvironment(); };
    // An exception from the query reaches the catch below through this await; the test's throwing
    // source ends in nothing.
    auto env = co_await base::offload(std::move(query));
    co_return identityFrom(env);
  } catch (const std::exception& e) {
    base::logWarn(std::string("[Environment] Failed to load environment identity: ") + e.what());
    co_return std::nullopt;
  }
}

void setUserEnvironmentSourceForTesting(std::function<platform::UserEnvironment()> source) {
  sourceOverride() = std::move(source);
}

}  // namespace veltra::services
