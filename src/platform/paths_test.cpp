/*
 * Checks the order in which the folder lookup consults VELTRA_HOME, the XDG variables and HOME. An
 * Env helper sets or removes variables and restores their first-seen values when it goes out of
 * scope, so cases do not leak into each other.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "base/errors.h"

namespace veltra::platform {
namespace {

// Sets (or, with nullopt, removes) environment variables for one test and restores them after.
class Env {
 public:
  void set(const char* name, std::optional<std::string> value) {
    // Only the first value seen is saved, so setting a variable twice still restores the value it
    // had before the test.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~Env() {
    for (auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(Paths, VeltraHomeThenXdgThenHome) {
  struct Case {
    std::optional<std::string> veltraHome, xdgConfig, xdgData, home;
    std::string config, data;
  } cases[] = {
      {"/v/home/", "/xc", "/xd", "/h", "/v/home/", "/v/home/"},
      {std::nullopt, "/xc", "/xd", "/h", "/xc/com.veltra.app", "/xd/com.veltra.app"},
      {"", "/xc", std::nullopt, "/h", "/xc/com.veltra.app", "/h/.local/share/com.veltra.app"},
      // Relative XDG values are ignored.
      {std::nullopt, "relative", "rel", "/h", "/h/.config/com.veltra.app",
       "/h/.local/share/com.veltra.app"},
  };
  for (auto& c : cases) {
    // A fresh Env per case restores the environment after each iteration. Each case sets all four
    // variables explicitly.
    Env env;
    env.set("VELTRA_HOME", c.veltraHome);
    env.set("XDG_CONFIG_HOME", c.xdgConfig);
    env.set("XDG_DATA_HOME", c.xdgData);
    env.set("HOME", c.home);
    EXPECT_EQ(configDir(), c.config);
    EXPECT_EQ(dataDir(), c.data);
  }
  Env env;
  env.set("VELTRA_HOME", "/v");
  EXPECT_EQ(databasePath(), "/v/veltra.db");
  env.set("VELTRA_HOME", std::nullopt);
  env.set("XDG_CONFIG_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  // With VELTRA_HOME, XDG_CONFIG_HOME and HOME all removed, no folder can be derived, so configDir
  // throws.
  EXPECT_THROW(configDir(), base::Error);
}

}  // namespace
}  // namespace veltra::platform
