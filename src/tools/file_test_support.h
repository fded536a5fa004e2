// Helpers shared by the file tools' unit tests: a fresh temporary folder and file writers.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace veltra::tools::test_support {

// Each instance owns a fresh folder under the gtest temporary directory, named from the suite, the
// test and the process id, so parallel test processes never share one. It must be created while a
// test is running, because the name comes from current_test_info.
class TempTree {
 public:
  TempTree() {
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = std::filesystem::path(::testing::TempDir()) /
            ("veltra-" + std::string(info->test_suite_name()) + "-" + info->name() + "-" + std::to_string(::getpid()));
    // A folder left behind by an earlier run with the same name is removed first, so every test
    // starts from an empty tree.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  ~TempTree() {
    // Permission-denied folders made by a test must be removable.
    std::error_code ec;
    // Errors go into ec instead of being thrown, because a destructor must not throw. Entries the
    // iterator cannot enter are skipped, and every entry it does reach is set to 0755 so that
    // remove_all can delete it.
    for (auto it = std::filesystem::recursive_directory_iterator(
             root_, std::filesystem::directory_options::skip_permission_denied, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      ::chmod(it->path().c_str(), 0755);
    ::chmod(root_.c_str(), 0755);
    std::filesystem::remove_all(root_, ec);
  }
  // An empty rel gives the root folder itself.
  std::string path(const std::string& rel = "") const {
    return rel.empty() ? root_.string() : (root_ / rel).string();
  }
  // Missing parent folders are created first. The bytes are written in binary mode, so "\r\n"
  // stays as it is. The full path is returned.
  std::string write(const std::string& rel, const std::string& bytes) const {
    auto p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  // Reads the whole file byte for byte; a file that cannot be opened gives an empty string.
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::filesystem::path root_;
};

// "line 1\nline 2\n..." with `n` lines, each ending in `eol`.
inline std::string numberedLines(int n, const std::string& eol = "\n",
                                 const std::string& prefix = "line ") {
  std::string s;
  for (int i = 1; i <= n; ++i) s += prefix + std::to_string(i) + eol;
  return s;
}

}  // namespace veltra::tools::test_support
