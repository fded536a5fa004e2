// libFuzzer target: bytes in, SSE framing + stream processor + text functions; no crash, no hang.
// Built with -DVELTRA_FUZZ=ON and clang (cmake/modules/fuzz.cmake).
#include <cstddef>
#include <cstdint>

#include "base/log.h"
#include "engine/sse_fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    veltra::base::setLogQuiet(true);
    return true;
  }();
  (void)quiet;
  veltra::engine::fuzz::runSseFuzzInput(data, size);
  return 0;
}
