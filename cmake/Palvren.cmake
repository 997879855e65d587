# Project helpers: one static library per subsystem folder, one test
# executable per test folder (or per folder of small test folders), and a
# shared precompiled header.

include_directories(${CMAKE_SOURCE_DIR}/src ${PALVREN_GENERATED_DIR})

# Heavy headers used across many translation units. Every target reuses the
# one precompiled header built here.
add_library(palvren_pch_deps INTERFACE)
target_link_libraries(palvren_pch_deps INTERFACE Boost::headers nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
# Every target compiles with -pthread, the precompiled header too: several
# packages' flags carry it (or -D_REENTRANT, what it defines), and a header
# built without _REENTRANT is silently not used by their sources.
target_compile_options(palvren_pch_deps INTERFACE -pthread)
target_link_options(palvren_pch_deps INTERFACE -pthread)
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
  palvren_unity_build(${name})
endfunction()

# Unity build: the target's sources are compiled in batches of
# PALVREN_UNITY_BATCH_SIZE, one generated source per batch that includes them
# by a path relative to itself, so that ccache still finds a batch compiled
# in another checkout (and an error names the real file and line). A source
# with its own compile definitions or options,
# or marked SKIP_UNITY_BUILD_INCLUSION (names that collide with a neighbour's),
# compiles on its own. The batches are made at the end of the folder's
# CMakeLists.txt, after its source properties are set.
option(PALVREN_UNITY_BUILD "Compile each target's sources in batches" ON)
# Names that many sources define for themselves at file scope (the log
# target): in a batch, each source that defines one (constant, variable or
# function) gets it renamed for itself. A folder may add its own names before
# its targets' batches are made.
set(PALVREN_UNITY_LOCAL_NAMES kTarget kLog)
set(PALVREN_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity batch")
function(palvren_unity_build target)
  if(PALVREN_UNITY_BUILD)
    # (a deferred call's arguments are read when it runs: pass the name as text)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _palvren_unity_batches [[${target}]])")
  endif()
endfunction()

function(_palvren_unity_batches target)
  get_target_property(sources ${target} SOURCES)
  set(kept)
  set(batched)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE path)
    get_source_file_property(skip ${source} SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(definitions ${source} COMPILE_DEFINITIONS)
    get_source_file_property(options ${source} COMPILE_OPTIONS)
    get_source_file_property(flags ${source} COMPILE_FLAGS)
    get_source_file_property(generated ${source} GENERATED)
    if(NOT path MATCHES "\\.(cpp|cc)$" OR skip OR definitions OR options OR flags OR generated)
      list(APPEND kept ${source})
    else()
      list(APPEND batched ${path})
    endif()
  endforeach()
  list(LENGTH batched count)
  if(count LESS 2)
    return()
  endif()
  set(unity_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_unity)
  set(index 0)
  set(in_batch 0)
  set(content "")
  list(JOIN PALVREN_UNITY_LOCAL_NAMES "|" local_names)
  foreach(path IN LISTS batched)
    cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${unity_dir} OUTPUT_VARIABLE relative)
    # A file's own log target (and the like) gets a name of its own in the batch.
    # (a definition: a line that starts with its type and names it)
    file(STRINGS ${path} own REGEX "^[A-Za-z_][^;]*[ *&](${local_names}) *[=;({[]")
    set(renamed)
    foreach(name IN LISTS PALVREN_UNITY_LOCAL_NAMES)
      if(own MATCHES "[ *&]${name}[ \\\\]*[=;({[]")  # (file(STRINGS) gives ";" as "\;")
        list(APPEND renamed ${name})
        string(APPEND content "#define ${name} ${name}_${in_batch}\n")
      endif()
    endforeach()
    string(APPEND content "#include \"${relative}\"\n")
    foreach(name IN LISTS renamed)
      string(APPEND content "#undef ${name}\n")
    endforeach()
    math(EXPR in_batch "${in_batch} + 1")
    if(in_batch EQUAL PALVREN_UNITY_BATCH_SIZE)
      file(CONFIGURE OUTPUT ${unity_dir}/batch_${index}.cpp CONTENT "${content}" @ONLY)
      list(APPEND kept ${unity_dir}/batch_${index}.cpp)
      math(EXPR index "${index} + 1")
      set(in_batch 0)
      set(content "")
    endif()
  endforeach()
  if(in_batch GREATER 0)
    file(CONFIGURE OUTPUT ${unity_dir}/batch_${index}.cpp CONTENT "${content}" @ONLY)
    list(APPEND kept ${unity_dir}/batch_${index}.cpp)
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept})
  # g++ takes an included source's anonymous types for a header's.
  set(batches ${kept})
  list(FILTER batches INCLUDE REGEX "_unity/batch_[0-9]+\\.cpp$")
  set_source_files_properties(${batches} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
endfunction()

# palvren_test_sources(<name> SOURCES ... [DEPS ...]): a subfolder's tests,
# compiled into the test program <name> that the parent folder defines with
# palvren_test() after it has added its subfolders (one link instead of one
# per subfolder).
function(palvren_test_sources name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  set_property(GLOBAL APPEND PROPERTY palvren_test_${name}_sources ${ARG_SOURCES})
  set_property(GLOBAL APPEND PROPERTY palvren_test_${name}_deps ${ARG_DEPS})
endfunction()

# The test programs where outside input meets memory: the JSON reader and
# the records read from the backend, the stores read from disk, the HTTP
# client and the WebSocket protocol, deep links, the update package and its
# signature, the error-report envelope, the runtime's channels, the audio
# processor and the file writer. Their tests carry the label
# "outside_input", and the target palvren_outside_input_tests builds just
# them: the sanitizer pass of a machine too small for the whole one.
set(PALVREN_OUTSIDE_INPUT_TESTS
  palvren_apis_tests palvren_utils_tests shared_settings_test palvren_config_tests palvren_upload_queue_tests
  palvren_shell_plugin_tests palvren_http_client_tests palvren_http_client_fresh_connection_tests
  palvren_http_client_probe_tests palvren_stream_tests deep_link_test app_updater_package_tests setup_sentry_test
  palvren_runtime_tests palvren_audio_tests palvren_capture_tests)
add_custom_target(palvren_outside_input_tests)

# palvren_test(<name> [SOURCES ...] [DEPS ...]): one test program with every
# source given here or by palvren_test_sources(<name> ...).
function(palvren_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  get_property(part_sources GLOBAL PROPERTY palvren_test_${name}_sources)
  get_property(part_deps GLOBAL PROPERTY palvren_test_${name}_deps)
  list(APPEND ARG_SOURCES ${part_sources})
  list(APPEND ARG_DEPS ${part_deps})
  list(REMOVE_DUPLICATES ARG_DEPS)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} palvren_pch_deps palvren_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name} REUSE_FROM palvren_pch)
  palvren_unity_build(${name})
  # Every test runs with the network guard on: no request may leave the
  # machine (see src/http_client/network_guard.hpp). A suite named
  # "<Something>Child" is the body of a child process that a test of the same
  # program starts; it is no test of its own.
  set(labels)
  if(name IN_LIST PALVREN_OUTSIDE_INPUT_TESTS)
    set(labels outside_input)
    add_dependencies(palvren_outside_input_tests ${name})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    TEST_FILTER "-*Child.*"
    PROPERTIES ENVIRONMENT "PALVREN_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp"
               ENVIRONMENT_MODIFICATION "PALVREN_TEST_NETWORK_GUARD=set:1"
               LABELS "${labels}")
endfunction()

# palvren_gui_test(<name> COMMAND <program> TIMEOUT <seconds>): a GUI test
# program with its own main() (it runs itself again under xvfb-run), as one
# CTest test labelled "gui", with the network guard on like every test.
function(palvren_gui_test name)
  cmake_parse_arguments(ARG "" "COMMAND;TIMEOUT" "" ${ARGN})
  add_test(NAME ${name} COMMAND ${ARG_COMMAND})
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${ARG_TIMEOUT}
    LABELS gui
    ENVIRONMENT "PALVREN_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp;PALVREN_TEST_NETWORK_GUARD=1")
  if(PALVREN_SANITIZE AND NOT PALVREN_SANITIZE STREQUAL "thread")
    # Its run under xvfb-run names the sanitizer's suppressions
    # (tests/support/gui_display.hpp).
    target_compile_definitions(${ARG_COMMAND} PRIVATE PALVREN_UBSAN_SUPPRESSIONS="${CMAKE_SOURCE_DIR}/tests/ubsan.supp")
  endif()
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
