# Unity builds: the sources of a target are compiled a few at a time as one translation unit, which
# parses the shared headers (asio, nlohmann-json, gtest) and generates their common code once per
# group instead of once per file. File-local names must therefore be unique within a folder, and
# every file must still compile on its own (see docs/architecture.md).
#
# Groups are cut by cost, not by count: cmake/unity_costs.txt holds how long each source takes to
# compile on its own (scripts/unity_costs.py measures it), and consecutive sources of a target (in
# file-name order, so a folder's files stay together) join a group until its cost would pass
# VELTRA_UNITY_BUDGET seconds. A group then compiles in about the budget or less, which bounds the
# rebuild after a one-file change, while the light files still share their groups. A source that is
# not in the table counts as VELTRA_UNITY_DEFAULT_COST.
#
# How much of a group's work its sources share depends on the optimisation: at -O2 (base, platform,
# engine) most of it is each file's own code and a group costs nearly the sum of its files; without
# inlining (the layers above) and at -O0 (tests, the program) most of it is the common inline code
# of the libraries, generated once per group. Those targets take a larger budget (SCALE, percent):
# their groups compile in the same time, and fewer groups save much of the clean build.
option(VELTRA_UNITY "Compile sources in groups (unity build)" ON)
set(VELTRA_UNITY_BUDGET 16 CACHE STRING "Seconds of single-file compile time per unity group")
set(VELTRA_UNITY_DEFAULT_COST 3 CACHE STRING "Assumed cost of a source missing from unity_costs.txt")
# Targets that share their sources with another target are cut by count instead (a source has one
# group name for all targets).
set(VELTRA_UNITY_BATCH 6 CACHE STRING "Sources per unity batch of targets cut by count")

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/unity_costs.txt)
file(STRINGS ${CMAKE_SOURCE_DIR}/cmake/unity_costs.txt _veltra_cost_lines REGEX "^[^#]")
# Costs in tenths of a second: CMake's arithmetic is integer-only.
foreach(_line IN LISTS _veltra_cost_lines)
  if(_line MATCHES "^([^ ]+) +([0-9]+)\\.([0-9])$")
    set(_veltra_cost_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}${CMAKE_MATCH_3}")
  endif()
endforeach()

# veltra_unity(target [SCALE percent]): groups the target's .cpp sources by cost, with the budget
# scaled by SCALE (default 100). A second call regroups.
function(veltra_unity target)
  if(NOT VELTRA_UNITY)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "SCALE" "")
  if(NOT arg_SCALE)
    set(arg_SCALE 100)
  endif()
  math(EXPR budget "${VELTRA_UNITY_BUDGET} * ${arg_SCALE} / 10")
  math(EXPR default_cost "${VELTRA_UNITY_DEFAULT_COST} * 10")
  get_target_property(srcs ${target} SOURCES)
  set(group 0)
  set(sum 0)
  foreach(src IN LISTS srcs)
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE abs)
    cmake_path(RELATIVE_PATH abs BASE_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE rel)
    if(DEFINED _veltra_cost_${rel})
      set(cost ${_veltra_cost_${rel}})
    else()
      set(cost ${default_cost})
    endif()
    math(EXPR next "${sum} + ${cost}")
    if(sum GREATER 0 AND next GREATER budget)
      math(EXPR group "${group} + 1")
      set(next ${cost})
    endif()
    set(sum ${next})
    set_property(SOURCE ${src} PROPERTY UNITY_GROUP ${target}_${group})
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()

# veltra_unity_batches(target): count-based batches, for targets whose sources other targets share.
function(veltra_unity_batches target)
  if(VELTRA_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
      UNITY_BUILD_BATCH_SIZE ${VELTRA_UNITY_BATCH})
  endif()
endfunction()
