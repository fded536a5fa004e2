// libFuzzer target: bytes in, tool-call argument repair and result compaction; no crash, no hang,
// and the outcome is an object that prints as valid JSON or a refusal.
// Built with -DVELTRA_FUZZ=ON and clang (cmake/modules/fuzz.cmake), e.g.
//   build-fuzz/tool_args_fuzz -dict=fuzz/tool_args/tool_args.dict build-fuzz/corpus-args
//   fuzz/tool_args/corpus
#include <cstddef>
#include <cstdint>

#include "base/log.h"
#include "engine/tool_args_fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    veltra::base::setLogQuiet(true);
    return true;
  }();
  (void)quiet;
  veltra::engine::fuzz::runToolArgsFuzzInput(data, size);
  return 0;
}
