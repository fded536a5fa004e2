// Replays, for every fuzz target, the inputs it once failed on (tests/fixtures/fuzz-regressions/
// <name>) and its seed corpus (fuzz/<name>/corpus) through the same harness: each must run to the
// end without crashing, so a parser regression shows in the unit tests without fuzzing.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/log.h"
#include "build_config.h"
#include "engine/sse_fuzz_harness.h"
#include "engine/tool_args_fuzz_harness.h"
#include "tools/mcp_framing_fuzz_harness.h"

namespace veltra::tools {
namespace {

struct FuzzTarget {
  const char* name;
  void (*run)(const std::uint8_t*, std::size_t);
};

std::vector<std::filesystem::path> fuzzInputsIn(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  if (!std::filesystem::is_directory(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file() && e.path().filename().string()[0] != '.') out.push_back(e.path());
  return out;
}

TEST(FuzzRegressions, SavedInputsAndSeedCorpusRunThrough) {
  const FuzzTarget targets[] = {
      {"sse", engine::fuzz::runSseFuzzInput},
      {"tool_args", engine::fuzz::runToolArgsFuzzInput},
      {"mcp_framing", fuzz::runMcpFramingFuzzInput},
  };
  const std::filesystem::path root(VELTRA_SOURCE_DIR);
  base::setLogSinkForTesting([](base::LogLevel, const std::string&) {});
  for (const auto& target : targets) {
    SCOPED_TRACE(target.name);
    auto inputs = fuzzInputsIn(root / "tests/fixtures/fuzz-regressions" / target.name);
    const auto corpus = fuzzInputsIn(root / "fuzz" / target.name / "corpus");
    EXPECT_FALSE(corpus.empty()) << "seed corpus missing";
    inputs.insert(inputs.end(), corpus.begin(), corpus.end());
    for (const auto& path : inputs) {
      std::ifstream in(path, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      SCOPED_TRACE(path.string());
      target.run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
  }
  base::setLogSinkForTesting(nullptr);
}

}  // namespace
}  // namespace veltra::tools
