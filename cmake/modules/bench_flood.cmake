# Benchmark of commands that flood their output (peak memory, time past the limit, core-loop
# lateness, capture throughput): bench/flood_bench.cpp.
#   cmake --build build --target veltra veltra_flood_bench && build/bench/veltra_flood_bench
if(VELTRA_BENCH)
  add_executable(veltra_flood_bench ${CMAKE_SOURCE_DIR}/bench/flood_bench.cpp)
  target_link_libraries(veltra_flood_bench PRIVATE veltra_tools)
  target_precompile_headers(veltra_flood_bench REUSE_FROM veltra_base)
  set_target_properties(veltra_flood_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
