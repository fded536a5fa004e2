# Benchmark of SSE framing + stream processing (Google Benchmark): bench/stream_bench.cpp.
#   cmake --build build --target stream_bench && build/stream_bench
if(NOT VELTRA_BENCH OR VELTRA_FUZZ)
  return()
endif()
find_package(benchmark REQUIRED)
add_executable(stream_bench ${CMAKE_SOURCE_DIR}/bench/stream_bench.cpp)
target_link_libraries(stream_bench PRIVATE veltra_engine benchmark::benchmark)
target_precompile_headers(stream_bench REUSE_FROM veltra_base)
set_target_properties(stream_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
