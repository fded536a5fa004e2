// Who the user is on this machine and where their standard folders are.
//
// The user name comes from the account database (the passwd entry of our user id), the home folder
// from HOME (the account's home when HOME is unset or relative), and the desktop, documents,
// downloads, pictures and videos folders from the XDG user directories
// ($XDG_CONFIG_HOME/user-dirs.dirs, default
// ~/.config/user-dirs.dirs). A folder the user has not configured is left unknown.
//
// readUserEnvironment() reads files and the account database: call it on a worker. The parser is
// pure; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace veltra::platform {

struct UserEnvironment {
  std::optional<std::string> userName;
  std::optional<std::string> homeDir;
  std::optional<std::string> desktopDir;
  std::optional<std::string> documentsDir;
  std::optional<std::string> downloadsDir;
  std::optional<std::string> picturesDir;
  std::optional<std::string> videosDir;
};

// The entries of a user-dirs.dirs text: `XDG_DESKTOP_DIR="$HOME/Desktop"` gives
// {"DESKTOP", "{home}/Desktop"}. Values are either "$HOME/..." or absolute paths (the file's own
// rules); anything else, comments and malformed lines are skipped. A value that is the home folder
// itself means "not configured" and is skipped too.
std::map<std::string, std::string> parseUserDirs(std::string_view text, const std::string& home);

// The user environment read from `home` and the user-dirs.dirs inside `xdgConfigHome` (a missing
// or unreadable file gives no folders). The user name is left empty here.
UserEnvironment readUserEnvironmentFrom(const std::string& home, const std::string& xdgConfigHome);

// This process's user: environment, account database and user-dirs.dirs. Blocking; a worker.
UserEnvironment readUserEnvironment();

}  // namespace veltra::platform
