/*
 * Works out the user's name, home folder and XDG standard folders. readUserEnvironment takes HOME,
 * or the passwd home when HOME is empty or relative, and XDG_CONFIG_HOME, or home + "/.config"
 * when that is empty or relative. It passes both to readUserEnvironmentFrom, which reads
 * user-dirs.dirs through parseUserDirs and copies five of the resulting keys into UserEnvironment
 * fields. The account name is added last.
 */
#include "platform/user_environment.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace veltra::platform {

namespace {

// Always keeps at least one character, so "/" stays "/" while "/home/u//" becomes "/home/u".
std::string stripTrailingSlashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

struct Account {
  std::string name;
  std::string home;
};

std::optional<Account> currentAccount() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system sets no limit; a 16384-byte buffer is used then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // A lookup error and a missing entry both give nullopt; a null name or home field becomes an
  // empty string.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return Account{found->pw_name ? found->pw_name : "", found->pw_dir ? found->pw_dir : ""};
}

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::map<std::string, std::string> parseUserDirs(std::string_view text, const std::string& home) {
  std::map<std::string, std::string> out;
  std::string homeDir = stripTrailingSlashes(home);
  std::size_t pos = 0;
  // The `<=` lets a last line without a newline be parsed; when the text ends in '\n', one extra
  // pass sees an empty line at text.size(), skips it and ends the loop.
  while (pos <= text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
      line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    // A key must be longer than the 8 characters of "XDG_" plus "_DIR", so the name between them
    // is never empty; a bare "XDG_DIR" is skipped.
    if (key.size() <= 8 || key.substr(0, 4) != "XDG_" || key.substr(key.size() - 4) != "_DIR")
      continue;
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    // The file's own quoting: a backslash escapes the next character.
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
      // A backslash that is the last character has nothing to escape and is kept as is.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      unescaped += value[i];
    }
    std::string path;
    if (unescaped == "$HOME") {
      path = homeDir;
    } else if (unescaped.rfind("$HOME/", 0) == 0) {
      // Without a home folder a "$HOME/..." value cannot be resolved, so the entry is dropped.
      if (homeDir.empty()) continue;
      // substr(5) keeps the slash: "$HOME/Desktop" with home "/home/u/" gives "/home/u/Desktop".
      path = homeDir + unescaped.substr(5);
    } else if (!unescaped.empty() && unescaped.front() == '/') {
      path = unescaped;
    } else {
      continue;
    }
    path = stripTrailingSlashes(path);
    if (path.empty() || path == homeDir) continue;  // "$HOME" alone switches the folder off
    // The name between the prefix and the suffix: XDG_DOWNLOAD_DIR gives "DOWNLOAD", the key that
    // readUserEnvironmentFrom looks up.
    out[std::string(key.substr(4, key.size() - 8))] = path;
  }
  return out;
}

UserEnvironment readUserEnvironmentFrom(const std::string& home, const std::string& xdgConfigHome) {
  UserEnvironment env;
  if (!home.empty()) env.homeDir = stripTrailingSlashes(home);
  if (xdgConfigHome.empty()) return env;
  std::ifstream in(std::filesystem::path(xdgConfigHome) / "user-dirs.dirs", std::ios::binary);
  if (!in) return env;
  std::stringstream ss;
  ss << in.rdbuf();
  // The home is passed unstripped; parseUserDirs strips its trailing slashes itself.
  auto dirs = parseUserDirs(ss.str(), home);
  auto pick = [&](const char* key, std::optional<std::string>& field) {
    auto it = dirs.find(key);
    if (it != dirs.end()) field = it->second;
  };
  pick("DESKTOP", env.desktopDir);
  pick("DOCUMENTS", env.documentsDir);
  pick("DOWNLOAD", env.downloadsDir);
  pick("PICTURES", env.picturesDir);
  pick("VIDEOS", env.videosDir);
  return env;
}

UserEnvironment readUserEnvironment() {
  auto account = currentAccount();
  std::string home = envValue("HOME");
  // The passwd home may itself be empty, which leaves homeDir unset and, unless XDG_CONFIG_HOME is
  // absolute, no config folder to read.
  if (home.empty() || home.front() != '/') home = account ? account->home : std::string();
  std::string config = envValue("XDG_CONFIG_HOME");
  if (config.empty() || config.front() != '/')
    config = home.empty() ? std::string() : home + "/.config";
  auto env = readUserEnvironmentFrom(home, config);
  if (account && !account->name.empty()) env.userName = account->name;
  return env;
}

}  // namespace veltra::platform
