# The desktop shell (src/app/desktop): GTK 3, WebKitGTK 4.1, ayatana-appindicator and keybinder.
# Only these sources see their headers, so they skip the shared precompiled header and nothing
# else pays for GTK at compile time. The test binary does not link them.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(KEYBINDER REQUIRED IMPORTED_TARGET keybinder-3.0)

file(GLOB DESKTOP_SRCS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/app/desktop/*.cpp)
list(FILTER DESKTOP_SRCS EXCLUDE REGEX "_test\\.cpp$")
add_library(veltra_desktop STATIC ${DESKTOP_SRCS})
set_source_files_properties(${DESKTOP_SRCS} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
target_link_libraries(veltra_desktop PUBLIC veltra_bridge PRIVATE PkgConfig::GTK3
  PkgConfig::WEBKITGTK PkgConfig::APPINDICATOR PkgConfig::KEYBINDER)
target_link_libraries(veltra PRIVATE veltra_desktop)
