// Replays the MCP framing fuzzer's seed corpus (and any saved failures in
// tests/fixtures/fuzz-regressions/mcp_framing) through the same harness.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "build_config.h"
#include "tools/mcp_framing_fuzz_harness.h"

namespace veltra::tools {
namespace {

// Lists the regular files in dir, skipping names that begin with "."; a missing folder gives an
// empty list. The saved-failure folder may therefore be absent, while the seed corpus is asserted
// to exist.
std::vector<std::filesystem::path> mcpFuzzFilesIn(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  if (!std::filesystem::is_directory(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file() && e.path().filename().string()[0] != '.') out.push_back(e.path());
  return out;
}

TEST(McpFramingFuzzRegressions, SavedInputsRunThrough) {
  const std::filesystem::path root(VELTRA_SOURCE_DIR);
  auto inputs = mcpFuzzFilesIn(root / "tests/fixtures/fuzz-regressions/mcp_framing");
  const auto corpus = mcpFuzzFilesIn(root / "fuzz/mcp_framing/corpus");
  ASSERT_FALSE(corpus.empty()) << "seed corpus missing";
  inputs.insert(inputs.end(), corpus.begin(), corpus.end());
  // Saved failures run first, then the corpus. SCOPED_TRACE attaches each file's path to any gtest
  // failure reported inside the loop.
  for (const auto& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(path.string());
    fuzz::runMcpFramingFuzzInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
}

}  // namespace
}  // namespace veltra::tools
