# Project helpers: one static library per subsystem folder, one test
# executable per test folder, and a shared precompiled header.

include_directories(${CMAKE_SOURCE_DIR}/src ${PALVREN_GENERATED_DIR})

# Heavy headers used across many translation units. Every target reuses the
# one precompiled header built here.
add_library(palvren_pch_deps INTERFACE)
target_link_libraries(palvren_pch_deps INTERFACE Boost::headers nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
add_library(palvren_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
target_link_libraries(palvren_pch PUBLIC palvren_pch_deps)
target_precompile_headers(palvren_pch PRIVATE
  <algorithm> <atomic> <chrono> <cstdint> <filesystem> <functional> <map> <memory>
  <mutex> <optional> <string> <string_view> <thread> <unordered_map> <utility>
  <variant> <vector>
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <nlohmann/json.hpp> <fmt/format.h> <tl/expected.hpp>)

# palvren_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
function(palvren_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  # Every target links what the precompiled header was built with, so that
  # its compile definitions (FMT_SHARED, ...) match and the header is used.
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} palvren_pch_deps PRIVATE ${ARG_PRIVATE_DEPS})
  target_precompile_headers(${name} REUSE_FROM palvren_pch)
endfunction()

# palvren_test(<name> SOURCES ... [DEPS ...])
function(palvren_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} palvren_pch_deps palvren_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name} REUSE_FROM palvren_pch)
  # Every test runs with the network guard on: no request may leave the
  # machine (see src/http_client/network_guard.hpp).
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "PALVREN_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp"
               ENVIRONMENT_MODIFICATION "PALVREN_TEST_NETWORK_GUARD=set:1")
endfunction()

# Adds every immediate subfolder of the current source folder that has a
# CMakeLists.txt, in name order. Target names resolve at generation time, so
# the order does not matter for linking.
function(palvren_add_subdirs)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
