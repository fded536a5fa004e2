# Benchmarks of the token budget (Google Benchmark): request preparation of a long conversation.
# Run: build/veltra_context_bench (see bench/README.md).
if(VELTRA_BENCH)
  find_package(benchmark REQUIRED)
  add_executable(veltra_context_bench ${CMAKE_SOURCE_DIR}/bench/context_budget_bench.cpp)
  target_link_libraries(veltra_context_bench PRIVATE veltra_engine benchmark::benchmark)
  target_precompile_headers(veltra_context_bench REUSE_FROM veltra_base)
  set_target_properties(veltra_context_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()
