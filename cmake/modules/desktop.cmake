# The desktop module (src/app/desktop): the window, tray, shortcut, file drops and file chooser on
# GTK 3, WebKitGTK 4.1, ayatana-appindicator and keybinder. It is a shared module beside the
# program (libveltra_desktop.so), loaded only when a window or a dialog is wanted, so that the other
# commands and `veltra serve` neither load nor pay for the desktop libraries. It uses the program's
# own code through the symbols the program exports. Only these sources see the GTK headers; they
# skip the shared precompiled header. The test binary does not link them.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(KEYBINDER REQUIRED IMPORTED_TARGET keybinder-3.0)

file(GLOB DESKTOP_SRCS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/app/desktop/*.cpp)
list(FILTER DESKTOP_SRCS EXCLUDE REGEX "_test\\.cpp$")
add_library(veltra_desktop MODULE ${DESKTOP_SRCS})
veltra_unity(veltra_desktop SCALE 190)
set_source_files_properties(${DESKTOP_SRCS} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
# The program's headers and definitions without linking its libraries a second time.
target_include_directories(veltra_desktop PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
target_compile_definitions(veltra_desktop PRIVATE
  $<TARGET_PROPERTY:veltra_base,INTERFACE_COMPILE_DEFINITIONS>)
target_link_libraries(veltra_desktop PRIVATE PkgConfig::GTK3 PkgConfig::WEBKITGTK
  PkgConfig::APPINDICATOR PkgConfig::KEYBINDER)
set_target_properties(veltra_desktop PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
set_target_properties(veltra PROPERTIES ENABLE_EXPORTS ON)
add_dependencies(veltra veltra_desktop)
