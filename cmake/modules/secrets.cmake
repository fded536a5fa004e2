# The credential store of the platform module talks to the Secret Service through libsecret.
# Only the one source file that implements it sees libsecret's (GLib) headers and flags, so the
# module's other files keep the shared precompiled header.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/platform/linux/secret_service_store.cpp
  PROPERTIES INCLUDE_DIRECTORIES "${LIBSECRET_INCLUDE_DIRS}" SKIP_PRECOMPILE_HEADERS ON)
target_link_libraries(veltra_platform PRIVATE $<LINK_ONLY:PkgConfig::LIBSECRET>)
