# libFuzzer targets: every src/**/*_fuzz.cpp becomes an executable of the same name, built only with
# -DVELTRA_FUZZ=ON (CMakeLists.txt compiles the whole build with ASan, or with the sanitizers of
# VELTRA_SANITIZE, so that findings in the engine's dependencies show too). Coverage counters, which
# guide the fuzzer, go only into the code a fuzz target links; the rest of the build (tests, the
# program, the layers above) is compiled with an empty coverage list.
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
  list(APPEND VELTRA_FUZZ_TARGETS ${name})
endforeach()

# veltra_fuzzed_closure(OUT target...): the targets given and every veltra_* library they link.
function(veltra_fuzzed_closure out)
  set(seen ${ARGN})
  set(queue ${ARGN})
  while(queue)
    list(POP_FRONT queue t)
    get_target_property(libs ${t} LINK_LIBRARIES)
    get_target_property(ilibs ${t} INTERFACE_LINK_LIBRARIES)
    foreach(lib IN LISTS libs ilibs)
      if(lib MATCHES "^veltra_" AND TARGET ${lib} AND NOT lib IN_LIST seen)
        list(APPEND seen ${lib})
        list(APPEND queue ${lib})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Run once every target exists: whatever no fuzz target reaches gets the empty coverage list, which
# takes a sixth off the compile time of the instrumented build and the counters off its tests.
function(veltra_limit_coverage)
  veltra_fuzzed_closure(fuzzed ${VELTRA_FUZZ_TARGETS})
  get_property(targets DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$"
       AND NOT t IN_LIST fuzzed)
      target_compile_options(${t} PRIVATE
        -fsanitize-coverage-allowlist=${CMAKE_SOURCE_DIR}/fuzz/no-coverage.txt)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL veltra_limit_coverage)
