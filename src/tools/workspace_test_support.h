// Test helpers for code that reads and writes the workspace: three fresh candidate folders under
// the test temp dir (only the app-data parent exists at first), installed as the workspace roots
// for one test, with the clock and the durations restored afterwards.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "base/runtime.h"
#include "tools/workspace_files.h"

namespace veltra::tools::test_support {

class WorkspaceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    base_ = std::filesystem::path(::testing::TempDir()) /
            ("veltra-ws-" + std::string(info->test_suite_name()) + "-" + info->name() + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(base_);
    std::filesystem::create_directories(base_);
    roots_.appData = (base_ / "data" / "workspace").string();
    roots_.relative = (base_ / "cwd" / "workspace").string();
    roots_.resource = (base_ / "resources" / "workspace").string();
    workspace::setWorkspaceRootsForTesting(roots_);
    savedDurations_ = base::durations();
    const char* tz = std::getenv("TZ");
    savedTz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    base::setClockForTesting(nullptr);
    base::durations() = savedDurations_;
    workspace::setWorkspaceRootsForTesting({});
    if (savedTz_)
      setenv("TZ", savedTz_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
    std::filesystem::remove_all(base_);
  }

  // Pins the clock to an ISO time.
  static void setNow(std::int64_t ms) {
    base::setClockForTesting([ms] { return ms; });
  }

  std::filesystem::path appData() const { return roots_.appData; }
  std::filesystem::path relative() const { return roots_.relative; }
  std::filesystem::path resource() const { return roots_.resource; }

  static void writeFile(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::optional<std::string> readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::filesystem::path base_;
  workspace::WorkspaceRoots roots_;
  base::Durations savedDurations_;
  std::optional<std::string> savedTz_;
};

}  // namespace veltra::tools::test_support
