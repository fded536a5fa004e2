// libFuzzer target: bytes in, MCP stdio framing and message classification; no crash, and the
// lines read do not depend on where the chunks were cut.
// Built with -DVELTRA_FUZZ=ON and clang (cmake/modules/fuzz.cmake).
#include <cstddef>
#include <cstdint>

#include "base/log.h"
#include "tools/mcp_framing_fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    veltra::base::setLogQuiet(true);
    return true;
  }();
  (void)quiet;
  veltra::tools::fuzz::runMcpFramingFuzzInput(data, size);
  return 0;
}
