# libFuzzer targets: every src/**/*_fuzz.cpp becomes an executable of the same name, built only with
# -DVELTRA_FUZZ=ON (CMakeLists.txt instruments the whole program for coverage, with ASan, or with the
# sanitizers of VELTRA_SANITIZE, so that findings in the engine's dependencies show too).
# `scripts/setup.sh fuzz [SECONDS]` builds them and runs each with fuzz/<name>/ (the target name
# without "_fuzz"): its dictionary <name>.dict when there is one and its corpus.
if(NOT VELTRA_FUZZ)
  return()
endif()
file(GLOB_RECURSE VELTRA_FUZZ_SRCS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*_fuzz.cpp)
foreach(src ${VELTRA_FUZZ_SRCS})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  # Each target links the library of its own folder (src/engine/x_fuzz.cpp: veltra_engine), so
  # that building one fuzzer builds only what it reaches.
  get_filename_component(_dir ${src} DIRECTORY)
  get_filename_component(_module ${_dir} NAME)
  target_link_libraries(${name} PRIVATE veltra_${_module})
  target_precompile_headers(${name} REUSE_FROM veltra_base)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endforeach()
