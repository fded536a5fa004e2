// The MCP framing fuzz harness, shared by the libFuzzer target and the regression test that
// replays its corpus. The first byte chooses the chunk sizes; the rest is the server's output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "tools/mcp_framing.h"

namespace veltra::tools::fuzz {

inline void runMcpFramingFuzzInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const unsigned step = 1u + data[0] % 17u;
  // Output reaches the framer as repaired UTF-8, as the process runner delivers it.
  std::string text =
      base::repairUtf8(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));

  McpLineFramer whole;
  std::vector<std::string> expected = whole.push(text);
  McpLineFramer pieces;
  std::vector<std::string> got;
  for (std::size_t i = 0; i < text.size(); i += step) {
    for (auto& line : pieces.push(std::string_view(text).substr(i, step))) got.push_back(line);
  }
  if (got != expected || pieces.pending() != whole.pending()) std::abort();
  for (auto& line : got) {
    if (line.find('\n') != std::string::npos) std::abort();
    auto in = parseMcpLine(line);
    if (in.kind != McpMessageKind::Invalid && !in.message.is_object()) std::abort();
    if ((in.kind == McpMessageKind::Response || in.kind == McpMessageKind::Request) &&
        in.idKey.empty())
      std::abort();
  }
}

}  // namespace veltra::tools::fuzz
