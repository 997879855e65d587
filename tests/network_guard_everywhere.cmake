# Reads the build's tests as CTest registers them and fails when one would
# run without the network guard (PALVREN_TEST_NETWORK_GUARD=1 in its
# environment): make test sets it for every run, a bare ctest only through
# the tests' properties.
#   cmake -DBUILD_DIR=<build folder> -P network_guard_everywhere.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT BUILD_DIR OR NOT EXISTS "${BUILD_DIR}/CTestTestfile.cmake")
  message(FATAL_ERROR "no CTest files in BUILD_DIR=${BUILD_DIR}")
endif()

# The commands the CTest files use, recording what they register.
function(add_test name)
  set_property(GLOBAL APPEND PROPERTY registered_tests "${name}")
endfunction()
function(set_tests_properties)
  # <names...> PROPERTIES <key> <value> ...; a value may be a list, so the
  # arguments are read one by one.
  set(names "")
  set(index 0)
  while(index LESS ARGC AND NOT "${ARGV${index}}" STREQUAL "PROPERTIES")
    list(APPEND names "${ARGV${index}}")
    math(EXPR index "${index} + 1")
  endwhile()
  math(EXPR index "${index} + 1")
  set(guarded FALSE)
  while(index LESS ARGC)
    set(key "${ARGV${index}}")
    math(EXPR index "${index} + 1")
    set(value "${ARGV${index}}")
    math(EXPR index "${index} + 1")
    if((key STREQUAL "ENVIRONMENT" AND "PALVREN_TEST_NETWORK_GUARD=1" IN_LIST value) OR
       (key STREQUAL "ENVIRONMENT_MODIFICATION" AND "PALVREN_TEST_NETWORK_GUARD=set:1" IN_LIST value))
      set(guarded TRUE)
    endif()
  endwhile()
  if(guarded)
    set_property(GLOBAL APPEND PROPERTY guarded_tests ${names})
  endif()
endfunction()
macro(subdirs)
  foreach(_dir ${ARGV})
    if(EXISTS "${CMAKE_CURRENT_LIST_DIR}/${_dir}/CTestTestfile.cmake")
      include("${CMAKE_CURRENT_LIST_DIR}/${_dir}/CTestTestfile.cmake")
    endif()
  endforeach()
endmacro()

include("${BUILD_DIR}/CTestTestfile.cmake")

get_property(registered GLOBAL PROPERTY registered_tests)
get_property(guarded GLOBAL PROPERTY guarded_tests)
set(unguarded "")
foreach(name IN LISTS registered)
  # A program that is not built yet stands for its tests: it fails by itself.
  if(NOT name MATCHES "_NOT_BUILT$" AND NOT name IN_LIST guarded)
    list(APPEND unguarded "${name}")
  endif()
endforeach()
list(LENGTH registered count)
if(unguarded)
  list(JOIN unguarded "\n  " text)
  message(FATAL_ERROR "tests without PALVREN_TEST_NETWORK_GUARD=1 in their properties:\n  ${text}")
endif()
message(STATUS "all ${count} tests run with the network guard")
