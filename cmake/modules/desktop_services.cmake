# Notifications (libnotify) and the X11 clipboard of the platform module. Only the sources that
# implement them see their headers and flags.
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/platform/linux/notifier_linux.cpp
  PROPERTIES INCLUDE_DIRECTORIES "${LIBNOTIFY_INCLUDE_DIRS}" SKIP_PRECOMPILE_HEADERS ON)
target_link_libraries(veltra_platform PRIVATE $<LINK_ONLY:PkgConfig::LIBNOTIFY>
  $<LINK_ONLY:PkgConfig::X11>)
