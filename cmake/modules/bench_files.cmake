# Benchmarks of the file tools: the window reader on a 1 GB file (Google Benchmark) and the code
# search against ripgrep (bench/code_search_bench.py drives build/veltra).
if(VELTRA_BENCH)
  find_package(benchmark REQUIRED)
  add_executable(veltra_file_window_bench ${CMAKE_SOURCE_DIR}/bench/file_window_bench.cpp)
  target_link_libraries(veltra_file_window_bench PRIVATE veltra_tools benchmark::benchmark)
  target_precompile_headers(veltra_file_window_bench REUSE_FROM veltra_base)
  set_target_properties(veltra_file_window_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
