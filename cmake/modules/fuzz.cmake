# libFuzzer targets: every src/**/*_fuzz.cpp becomes an executable of the same name.
# Only with -DVELTRA_FUZZ=ON and clang (apt-get install clang libclang-rt-14-dev), in a build
# folder of its own, e.g.
#   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DVELTRA_FUZZ=ON -DVELTRA_BENCH=OFF
#   cmake --build build-fuzz --target sse_fuzz
#   build-fuzz/sse_fuzz -dict=fuzz/sse/sse.dict -max_total_time=60 build-fuzz/corpus fuzz/sse/corpus
# Everything a target reaches is instrumented (coverage + AddressSanitizer) so that findings in
# its dependencies show too.
if(NOT VELTRA_FUZZ)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "VELTRA_FUZZ needs clang (CC=clang CXX=clang++)")
endif()

set(VELTRA_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer)
# This asio looks for clang's coroutines only in libc++'s <experimental/coroutine>; with
# libstdc++'s <coroutine> they work as well.
set(VELTRA_FUZZ_DEFS ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
# Targets made before this file get the flags directly; later ones through the directory options.
get_property(_veltra_targets DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
foreach(t ${_veltra_targets})
  get_target_property(_type ${t} TYPE)
  if(_type STREQUAL "STATIC_LIBRARY" OR _type STREQUAL "EXECUTABLE")
    target_compile_options(${t} PRIVATE ${VELTRA_FUZZ_FLAGS})
    target_compile_definitions(${t} PRIVATE ${VELTRA_FUZZ_DEFS})
    target_link_options(${t} PRIVATE -fsanitize=address)
  endif()
endforeach()
add_compile_options(${VELTRA_FUZZ_FLAGS})
add_compile_definitions(${VELTRA_FUZZ_DEFS})
add_link_options(-fsanitize=address)

file(GLOB_RECURSE VELTRA_FUZZ_SRCS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*_fuzz.cpp)
foreach(src ${VELTRA_FUZZ_SRCS})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  # Each target links the library of its own folder (src/engine/x_fuzz.cpp: veltra_engine), so
  # that building one fuzzer instruments only what it reaches.
  get_filename_component(_dir ${src} DIRECTORY)
  get_filename_component(_module ${_dir} NAME)
  target_link_libraries(${name} PRIVATE veltra_${_module})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endforeach()
