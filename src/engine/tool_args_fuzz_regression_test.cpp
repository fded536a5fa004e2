// Replays the inputs the argument-repair fuzzer once failed on
// (tests/fixtures/fuzz-regressions/tool_args), plus the seed corpus, through the same harness: each
// must run to the end without tripping a check.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/log.h"
#include "build_config.h"
#include "engine/tool_args_fuzz_harness.h"

namespace veltra::engine {
namespace {

std::vector<std::filesystem::path> filesIn(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  if (!std::filesystem::is_directory(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file() && e.path().filename().string()[0] != '.') out.push_back(e.path());
  return out;
}

TEST(ToolArgsFuzzRegressions, SavedInputsRunThrough) {
  const std::filesystem::path root(VELTRA_SOURCE_DIR);
  auto inputs = filesIn(root / "tests/fixtures/fuzz-regressions/tool_args");
  const auto corpus = filesIn(root / "fuzz/tool_args/corpus");
  inputs.insert(inputs.end(), corpus.begin(), corpus.end());
  ASSERT_FALSE(corpus.empty()) << "seed corpus missing";
  base::setLogSinkForTesting([](base::LogLevel, const std::string&) {});
  for (const auto& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(path.string());
    fuzz::runToolArgsFuzzInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  base::setLogSinkForTesting(nullptr);
}

}  // namespace
}  // namespace veltra::engine
