/*
 * Resolves which profile is in effect: a relaxed atomic holds either -1 or a Profile value set by
 * a test, and activeProfile reads it on every call, falling back to the compile-time native
 * profile while it is -1.
 */
#include "platform/profile.h"

#include <atomic>

namespace veltra::platform {

namespace {
// -1: native; otherwise the Profile value.
std::atomic<int> overrideProfile{-1};
}  // namespace

const char* profileName(Profile p) {
  return p == Profile::Windows ? "windows" : "linux";
}

std::optional<Profile> parseProfile(std::string_view name) {
  std::string lower;
  // Only ASCII A to Z are lowered, by adding 32; every other byte passes unchanged, so "LINUX"
  // parses but a spelling with non-ASCII letters never matches.
  for (char c : name) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  if (lower == "windows") return Profile::Windows;
  if (lower == "linux") return Profile::Linux;
  return std::nullopt;
}

Profile nativeProfile() {
#ifdef _WIN32
  return Profile::Windows;
#else
  return Profile::Linux;
#endif
}

Profile activeProfile() {
  int v = overrideProfile.load(std::memory_order_relaxed);
  return v < 0 ? nativeProfile() : static_cast<Profile>(v);
}

void setActiveProfileForTesting(std::optional<Profile> p) {
  overrideProfile.store(p ? static_cast<int>(*p) : -1, std::memory_order_relaxed);
}

}  // namespace veltra::platform
