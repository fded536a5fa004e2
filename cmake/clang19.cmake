# The project's compiler: Debian 12's clang 19 with libstdc++ and lld. CMakeLists.txt uses this file
# unless a compiler or another toolchain file is given on the command line.
find_program(VELTRA_CLANG_C NAMES clang-19 REQUIRED)
find_program(VELTRA_CLANG_CXX NAMES clang++-19 REQUIRED)
set(CMAKE_C_COMPILER ${VELTRA_CLANG_C})
set(CMAKE_CXX_COMPILER ${VELTRA_CLANG_CXX})
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-fuse-ld=lld")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-fuse-ld=lld")
