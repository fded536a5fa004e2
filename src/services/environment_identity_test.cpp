/*
 * Tests the environment identity. It covers name inference from home paths in both separator
 * styles and the parsing of a written user-dirs file through the platform reader. It also covers
 * the identity built from a bare environment, and the loader with a scripted source, a throwing
 * source and the real platform. The loader test replaces the process-wide source, then restores it
 * with nullptr before querying this machine.
 */
#include "services/environment_identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace veltra::services {
namespace {

namespace fs = std::filesystem;
using base::runOnCore;

TEST(EnvironmentIdentity, UserNameFromTheHomeFolder) {
  // A home path and the name it should imply; nullopt where no name can be inferred.
  struct Case {
    const char* home;
    std::optional<std::string> user;
  } cases[] = {
      {"C:\\Users\\alex\\", "alex"}, {"C:\\Users\\alex", "alex"}, {"c:/users/Sam Lee/", "Sam Lee"},
      {"D:\\home", "home"},          {"/home/alex", "alex"},      {"/home/alex//", "alex"},
      {"/Users/kim", "kim"},         {"/", std::nullopt},         {"", std::nullopt},
      {"\\\\", std::nullopt}};
  // The path is streamed into each failure so the failing case is named.
  for (auto& c : cases) EXPECT_EQ(inferUsernameFromHomePath(c.home), c.user) << c.home;
}

TEST(EnvironmentIdentity, FoldersFromAWrittenUserDirsFile) {
  auto dir = fs::path(::testing::TempDir()) / "veltra-identity";
  fs::remove_all(dir);
  fs::create_directories(dir / "config");
  // The file mixes a comment line, $HOME expansion, escaped quotes, a bare $HOME, an unquoted
  // value and a relative path. The test expects the last two to be dropped.
  std::ofstream(dir / "config" / "user-dirs.dirs")
      << "# written by xdg-user-dirs-update\n"
         "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
         "XDG_DOCUMENTS_DIR=\"/data/My \\\"Docs\\\"/\"\n"
         "XDG_DOWNLOAD_DIR=\"$HOME\"\n"
         "XDG_MUSIC_DIR=\"$HOME/Music\"\n"
         "XDG_BROKEN_DIR=$HOME/unquoted\n"
         "XDG_PICTURES_DIR=\"relative/Pictures\"\n";
  // The trailing separator on the home folder is expected to be dropped before $HOME is expanded,
  // giving "/home/alex/Schreibtisch" rather than a doubled slash.
  auto env = platform::readUserEnvironmentFrom("/home/alex/", (dir / "config").string());
  EXPECT_EQ(env.homeDir, "/home/alex");
  EXPECT_EQ(env.desktopDir, "/home/alex/Schreibtisch");
  // The escaped quotes are expected unescaped and the trailing slash dropped.
  EXPECT_EQ(env.documentsDir, "/data/My \"Docs\"");
  EXPECT_EQ(env.downloadsDir, std::nullopt);  // "$HOME" alone means not configured
  auto all = platform::parseUserDirs(
      "XDG_MUSIC_DIR=\"$HOME/Music\"\nXDG_BROKEN_DIR=$HOME/x\n"
      "XDG_PICTURES_DIR=\"relative/Pictures\"\n",
      "/home/alex");
  // Only MUSIC survives: the unquoted and the relative entries are left out. Keys are expected
  // without their XDG_ prefix and _DIR suffix.
  EXPECT_EQ(all, (std::map<std::string, std::string>{{"MUSIC", "/home/alex/Music"}}));

  // Without a file there are no folders, and the user name comes from the home folder.
  auto bare = platform::readUserEnvironmentFrom("/home/sam", (dir / "missing").string());
  EXPECT_FALSE(bare.desktopDir || bare.documentsDir || bare.downloadsDir);
  // A missing user-dirs file still gives a home folder, so an identity exists and its name is
  // inferred from "/home/sam".
  auto id = identityFrom(bare);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->environmentUserName, "sam");
  EXPECT_EQ(id->environmentHomeDir, "/home/sam");
  // An environment with nothing known gives no identity at all.
  EXPECT_FALSE(identityFrom(platform::UserEnvironment{}));
  fs::remove_all(dir);
}

TEST(EnvironmentIdentity, TheAccountNameWinsAndTheLoaderUsesThePlatform) {
  platform::UserEnvironment env;
  env.userName = "alex";
  env.homeDir = "/srv/homes/a1";
  env.downloadsDir = "/srv/homes/a1/dl";
  // The lambda captures env by copy, so every call returns the same values.
  setUserEnvironmentSourceForTesting([env] { return env; });
  auto id = runOnCore(loadEnvironmentIdentityContext());
  ASSERT_TRUE(id);
  EXPECT_EQ(id->environmentUserName, "alex");
  EXPECT_EQ(id->environmentDownloadDir, "/srv/homes/a1/dl");
  // The expected JSON has only the three fields that were set; absent fields are not written.
  EXPECT_EQ(engine::toJson(*id), (base::Json{{"environmentUserName", "alex"},
                                             {"environmentHomeDir", "/srv/homes/a1"},
                                             {"environmentDownloadDir", "/srv/homes/a1/dl"}}));
  setUserEnvironmentSourceForTesting(
      []() -> platform::UserEnvironment { throw std::runtime_error("no passwd"); });
  // A throwing source makes the loader return nothing rather than propagate the exception.
  EXPECT_FALSE(runOnCore(loadEnvironmentIdentityContext()));
  // Restores the platform query before the real-machine check, and leaves no override behind for
  // later tests.
  setUserEnvironmentSourceForTesting(nullptr);
  // This machine's own account always has a name.
  auto real = runOnCore(loadEnvironmentIdentityContext());
  ASSERT_TRUE(real);
  EXPECT_TRUE(real->environmentUserName);
}

}  // namespace
}  // namespace veltra::services
