// Where a user's data lives on disk.
//
// VELTRA_HOME, when set and non-empty, is the one folder for everything (tests always set it).
// Otherwise the configuration folder (database, the earlier "settings.json") is
// $XDG_CONFIG_HOME/com.veltra.app (default ~/.config/com.veltra.app) and the data folder (images)
// is $XDG_DATA_HOME/com.veltra.app (default ~/.local/share/com.veltra.app). Relative XDG values
// are ignored, as the XDG rules say.
//
// Pure reads of the environment; any thread. Nothing is created here.
#pragma once

#include <string>

namespace veltra::platform {

inline constexpr const char* kBundleId = "com.veltra.app";

// The configuration folder. Throws base::Error("...") when neither VELTRA_HOME, XDG_CONFIG_HOME
// nor HOME gives a folder.
std::string configDir();
// The application data folder (images live in its "images" subfolder). Throws as configDir().
std::string dataDir();
// configDir() joined with "veltra.db".
std::string databasePath();
// The application's resource folder: the folder of the running executable (read only in
// practice). Empty when it cannot be found.
std::string resourceDir();

}  // namespace veltra::platform
