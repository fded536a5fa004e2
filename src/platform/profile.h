// The platform profile: which operating system's rules the tools follow. The running program uses
// the profile of the OS it runs on; tests may pick either, since the Windows rules (shell
// classification, rewriting, command lines, texts) are plain functions that run anywhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltra::platform {

enum class Profile { Windows, Linux };

// "windows" or "linux".
const char* profileName(Profile p);
// Parses "windows" / "linux" (ASCII case-insensitive); nullopt otherwise.
std::optional<Profile> parseProfile(std::string_view name);
// The profile of the OS this binary was built for.
Profile nativeProfile();
// The profile in effect: the native one unless a test replaced it. Any thread (read-mostly).
Profile activeProfile();
// Tests only; nullopt restores the native profile.
void setActiveProfileForTesting(std::optional<Profile> p);

}  // namespace veltra::platform
