# Sources are picked up by folder, so adding a file needs no edit here.
function(netloom_glob out)
  set(files)
  foreach(dir IN LISTS ARGN)
    file(GLOB found CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.c")
    list(APPEND files ${found})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# Sanitized builds take -O1 and line tables only: enough for reports, and they are most of the
# build's cost otherwise.
set(NETLOOM_SANITIZE_asan -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined -O1 -g1)
set(NETLOOM_SANITIZE_tsan -fsanitize=thread -fno-omit-frame-pointer -O1 -g1)

# Heavy headers that most sources of a target include are precompiled once per target.
set(NETLOOM_PCH_HEADERS <string> <vector> <optional> <expected> <memory> <nlohmann/json.hpp>)

# A library built again with a sanitizer, for fuzz replay and race tests. `base` is an
# ordinary static or shared library target defined with netloom_library().
function(netloom_sanitized_library base kind)
  set(name ${base}_${kind})
  if(TARGET ${name})
    return()
  endif()
  get_property(sources GLOBAL PROPERTY NETLOOM_SOURCES_${base})
  get_property(links GLOBAL PROPERTY NETLOOM_LINKS_${base})
  get_property(defs GLOBAL PROPERTY NETLOOM_DEFS_${base})
  set(sanitized_links)
  foreach(dep IN LISTS links)
    get_property(is_ours GLOBAL PROPERTY NETLOOM_SOURCES_${dep} SET)
    if(is_ours)
      netloom_sanitized_library(${dep} ${kind})
      list(APPEND sanitized_links ${dep}_${kind})
    else()
      list(APPEND sanitized_links ${dep})
    endif()
  endforeach()
  add_library(${name} STATIC EXCLUDE_FROM_ALL ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PUBLIC ${defs})
  target_compile_options(${name} PUBLIC ${NETLOOM_SANITIZE_${kind}})
  target_link_options(${name} PUBLIC ${NETLOOM_SANITIZE_${kind}})
  target_link_libraries(${name} PUBLIC ${sanitized_links})
  get_property(pch GLOBAL PROPERTY NETLOOM_PCH_${base})
  if(pch)
    target_precompile_headers(${name} PRIVATE ${NETLOOM_PCH_HEADERS})
  endif()
endfunction()

# netloom_library(name STATIC|OBJECT DIRS d... [EXCLUDE f...] LINKS l... [DEFINITIONS d...] [PCH])
# PCH precompiles the common heavy headers (nlohmann among them) for a target whose sources
# mostly include them.
function(netloom_library name kind)
  cmake_parse_arguments(A "PCH" "" "DIRS;EXCLUDE;LINKS;DEFINITIONS" ${ARGN})
  netloom_glob(sources ${A_DIRS})
  foreach(ex IN LISTS A_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "/${ex}$")
  endforeach()
  if(NOT sources)
    # A folder with no code yet: keep the name so that dependants link.
    set(placeholder ${CMAKE_CURRENT_BINARY_DIR}/${name}_placeholder.cpp)
    file(WRITE ${placeholder} "// no sources yet\n")
    set(sources ${placeholder})
  endif()
  add_library(${name} ${kind} ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PUBLIC ${A_DEFINITIONS})
  target_link_libraries(${name} PUBLIC ${A_LINKS})
  set_property(GLOBAL PROPERTY NETLOOM_SOURCES_${name} ${sources})
  set_property(GLOBAL PROPERTY NETLOOM_LINKS_${name} ${A_LINKS})
  set_property(GLOBAL PROPERTY NETLOOM_DEFS_${name} ${A_DEFINITIONS})
  set_property(GLOBAL PROPERTY NETLOOM_PCH_${name} ${A_PCH})
  if(A_PCH)
    target_precompile_headers(${name} PRIVATE ${NETLOOM_PCH_HEADERS})
  endif()
endfunction()

# netloom_test(name SOURCES s... LINKS l... [LABELS l...] [WHOLE] [TIMEOUT n])
# WHOLE registers the binary as one CTest test: for binaries that pay a large start-up
# once (libwireshark), instead of one process per test case.
function(netloom_test name)
  cmake_parse_arguments(A "WHOLE" "TIMEOUT" "SOURCES;LINKS;LABELS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LINKS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name} PRIVATE <gtest/gtest.h> <gmock/gmock.h> ${NETLOOM_PCH_HEADERS})
  target_compile_definitions(${name} PRIVATE
    NETLOOM_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    NETLOOM_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures"
    NETLOOM_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(A_WHOLE)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT})
  endif()
endfunction()

# Adds every immediate subfolder of the current folder that has a CMakeLists.txt.
function(netloom_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
