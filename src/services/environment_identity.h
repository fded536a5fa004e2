// The user's environment identity: the account's user name, home, desktop, documents and
// downloads folders (see platform/user_environment.h for where each comes from on Linux).
//
// Core loop only (the platform is asked on a worker). Nothing here throws.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.h"
#include "engine/workspace_context.h"
#include "platform/user_environment.h"

namespace veltra::services {

// The user name a home folder implies: trailing separators dropped; the part after a "Users"
// folder (either separator, any case) when that is the last but one part; otherwise the last
// non-empty part; nothing for an empty path. "C:\Users\alex\" gives "alex", "D:\home" "home".
std::optional<std::string> inferUsernameFromHomePath(std::string_view path);

// The identity from what the platform reports: its user name, else the one the home folder implies.
// Nothing when neither a user name nor any folder is known.
std::optional<engine::EnvironmentIdentity> identityFrom(const platform::UserEnvironment& env);

// Asks the platform (on a worker) and builds the identity; nothing when nothing is known or the
// platform failed (logged as "[Environment] Failed to load environment identity: ...").
base::Task<std::optional<engine::EnvironmentIdentity>> loadEnvironmentIdentityContext();

// Tests: replaces the platform query (nullptr restores it).
void setUserEnvironmentSourceForTesting(std::function<platform::UserEnvironment()> source);

}  // namespace veltra::services
