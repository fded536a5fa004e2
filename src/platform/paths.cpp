/*
 * Resolves the user's configuration and data folders from the environment. A non-empty VELTRA_HOME
 * is used as is; otherwise an absolute XDG variable, or HOME plus a fallback, gets kBundleId
 * appended. Every result is lexically normalised, and nothing is created on disk. resourceDir
 * instead reads the link to the running executable under /proc.
 */
#include "platform/paths.h"

#include <cstdlib>
#include <filesystem>

#include "base/errors.h"

namespace veltra::platform {

namespace {

// Unset and empty variables both come back as an empty string, so callers treat them alike.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// XDG base folder: the variable when it holds an absolute path, else $HOME/<fallback>.
std::filesystem::path xdgBase(const char* var, const char* homeRelative) {
  auto v = env(var);
  if (!v.empty() && std::filesystem::path(v).is_absolute()) return v;
  auto home = env("HOME");
  if (home.empty())
    throw base::Error(std::string("Cannot find the user's folders: neither VELTRA_HOME, ") + var +
                      " nor HOME is set");
  return std::filesystem::path(home) / homeRelative;
}

std::string resolve(const char* var, const char* homeRelative) {
  auto home = env("VELTRA_HOME");
  // Normalisation keeps a trailing slash, so "/v/home/" stays "/v/home/".
  if (!home.empty()) return std::filesystem::path(home).lexically_normal().string();
  return (xdgBase(var, homeRelative) / kBundleId).lexically_normal().string();
}

}  // namespace

std::string configDir() {
  return resolve("XDG_CONFIG_HOME", ".config");
}
std::string dataDir() {
  return resolve("XDG_DATA_HOME", ".local/share");
}
std::string databasePath() {
  return (std::filesystem::path(configDir()) / "veltra.db").string();
}
std::string resourceDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Empty when the link cannot be read, for example without /proc.
  if (ec || exe.empty()) return {};
  return exe.parent_path().string();
}

}  // namespace veltra::platform
