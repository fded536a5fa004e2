# The desktop opener of the platform module asks GIO for the user's default handler of a URI.
# Only the one source file that implements it sees GLib's headers and flags, so the module's other
# files keep the shared precompiled header.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/platform/linux/opener_linux.cpp
  PROPERTIES INCLUDE_DIRECTORIES "${GIO_INCLUDE_DIRS}" SKIP_PRECOMPILE_HEADERS ON)
target_link_libraries(veltra_platform PRIVATE $<LINK_ONLY:PkgConfig::GIO>)
