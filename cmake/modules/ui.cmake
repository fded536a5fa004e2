# The pages (ui/): bundled by esbuild from npm/ (pinned by npm/package-lock.json) into build/ui,
# which the program serves (`ui` beside the executable). Type checking and the page tests run as
# tests, not as part of every build.
find_program(NODE_PROGRAM node REQUIRED)
set(UI_OUT ${CMAKE_BINARY_DIR}/ui)
file(GLOB_RECURSE UI_INPUTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/src/*
  ${CMAKE_SOURCE_DIR}/ui/public/*)
list(FILTER UI_INPUTS EXCLUDE REGEX "\\.test\\.tsx?$")
add_custom_command(
  OUTPUT ${UI_OUT}/index.html ${UI_OUT}/app.js ${UI_OUT}/app.css
  COMMAND ${NODE_PROGRAM} ${CMAKE_SOURCE_DIR}/ui/build.mjs ${UI_OUT}
  DEPENDS ${UI_INPUTS} ${CMAKE_SOURCE_DIR}/ui/build.mjs ${CMAKE_SOURCE_DIR}/npm/package-lock.json
  COMMENT "Building the pages"
  VERBATIM)
add_custom_target(veltra_ui ALL DEPENDS ${UI_OUT}/index.html ${UI_OUT}/app.js ${UI_OUT}/app.css)
add_dependencies(veltra veltra_ui)

# Vitest and tsc resolve packages from ui/node_modules: a link to npm/node_modules.
file(CREATE_LINK ${CMAKE_SOURCE_DIR}/npm/node_modules ${CMAKE_SOURCE_DIR}/ui/node_modules SYMBOLIC)

add_test(NAME ui.typecheck COMMAND ${CMAKE_SOURCE_DIR}/npm/node_modules/.bin/tsc -p ${CMAKE_SOURCE_DIR}/ui)
add_test(NAME ui.vitest COMMAND ${CMAKE_SOURCE_DIR}/npm/node_modules/.bin/vitest run
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/ui)
# The page in headless Chromium against `veltra serve`.
add_test(NAME ui.page COMMAND ${NODE_PROGRAM} --test ${CMAKE_SOURCE_DIR}/tests/ui/page_test.mjs)
set_tests_properties(ui.page PROPERTIES ENVIRONMENT "VELTRA_BIN=$<TARGET_FILE:veltra>" TIMEOUT 300)
# Conversations held from the page against the scripted model service.
add_test(NAME ui.chat_page COMMAND ${NODE_PROGRAM} --test ${CMAKE_SOURCE_DIR}/tests/ui/chat_page_test.mjs)
set_tests_properties(ui.chat_page PROPERTIES ENVIRONMENT "VELTRA_BIN=$<TARGET_FILE:veltra>" TIMEOUT 600)
# The welcome screen, model switcher, command palette and message rail.
add_test(NAME ui.navigation_page COMMAND ${NODE_PROGRAM} --test ${CMAKE_SOURCE_DIR}/tests/ui/navigation_page_test.mjs)
set_tests_properties(ui.navigation_page PROPERTIES ENVIRONMENT "VELTRA_BIN=$<TARGET_FILE:veltra>" TIMEOUT 600)
# Selection, context menu, folder settings and message actions from the page.
add_test(NAME ui.organise_page COMMAND ${NODE_PROGRAM} --test ${CMAKE_SOURCE_DIR}/tests/ui/organise_page_test.mjs)
set_tests_properties(ui.organise_page PROPERTIES ENVIRONMENT "VELTRA_BIN=$<TARGET_FILE:veltra>" TIMEOUT 600)
set_tests_properties(ui.vitest PROPERTIES TIMEOUT 300)
