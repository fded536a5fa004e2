# Benchmarks of the stored data: saving a 1,000-message conversation and listing 5,000.
if(VELTRA_BENCH)
  find_package(benchmark REQUIRED)
  add_executable(veltra_persistence_bench ${CMAKE_SOURCE_DIR}/bench/persistence_bench.cpp)
  target_link_libraries(veltra_persistence_bench PRIVATE veltra_state benchmark::benchmark)
  target_precompile_headers(veltra_persistence_bench REUSE_FROM veltra_base)
  set_target_properties(veltra_persistence_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
