# The o200k_base rank table: converted at build time from the pinned npm package `tiktoken`
# (npm/package-lock.json; scripts/setup.sh runs `npm ci`) into a compact blob that the engine
# embeds with .incbin (src/engine/tokenizer_ranks_blob.cpp). Nothing is read at run time.
set(VELTRA_O200K_JSON ${CMAKE_SOURCE_DIR}/npm/node_modules/tiktoken/encoders/o200k_base.json)
if(NOT EXISTS ${VELTRA_O200K_JSON})
  message(FATAL_ERROR
    "Tokenizer ranks not found: ${VELTRA_O200K_JSON}\n"
    "Install the pinned npm packages first: (cd npm && npm ci), or run scripts/setup.sh.")
endif()
find_package(Python3 COMPONENTS Interpreter REQUIRED)

set(VELTRA_O200K_BLOB ${CMAKE_BINARY_DIR}/generated/o200k_ranks.bin)
add_custom_command(
  OUTPUT ${VELTRA_O200K_BLOB}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/o200k_ranks_to_blob.py
          ${VELTRA_O200K_JSON} ${VELTRA_O200K_BLOB}
  DEPENDS ${VELTRA_O200K_JSON} ${CMAKE_SOURCE_DIR}/tools/o200k_ranks_to_blob.py
  COMMENT "Converting o200k_base ranks"
  VERBATIM)
add_custom_target(veltra_o200k_ranks DEPENDS ${VELTRA_O200K_BLOB})

set(_blob_src ${CMAKE_SOURCE_DIR}/src/engine/tokenizer_ranks_blob.cpp)
set_source_files_properties(${_blob_src} PROPERTIES
  OBJECT_DEPENDS ${VELTRA_O200K_BLOB}
  COMPILE_DEFINITIONS "VELTRA_O200K_BLOB=\"${VELTRA_O200K_BLOB}\""
  SKIP_PRECOMPILE_HEADERS ON)
add_dependencies(veltra_engine veltra_o200k_ranks)
