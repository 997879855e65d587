# Checks of the configured tree's build graph (cmake -P, run as a test):
#   -DNINJA=<ninja> -DBUILD_DIR=<tree> -DBUNDLE=<CA bundle>
# - the CA bundle is an input of its one generated source and of nothing
#   else: a changed bundle re-runs no configure step;
# - Boost was found through its own CMake package (BoostConfig.cmake), not
#   through CMake's FindBoost module and its warnings.
set(failures "")

execute_process(COMMAND "${NINJA}" -C "${BUILD_DIR}" -t query "${BUNDLE}"
                OUTPUT_VARIABLE query RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  string(APPEND failures "ninja -t query ${BUNDLE} failed (${status})\n")
endif()
# The lines below "outputs:" name what the bundle is an input of.
string(REGEX REPLACE "^.*\n  outputs:\n" "" outputs "${query}")
if(outputs STREQUAL query)
  set(outputs "")
endif()
string(REGEX MATCHALL "[^ \n]+" outputs "${outputs}")
if(NOT outputs)
  string(APPEND failures "the CA bundle is an input of nothing\n")
endif()
foreach(output IN LISTS outputs)
  cmake_path(ABSOLUTE_PATH output BASE_DIRECTORY "${BUILD_DIR}" NORMALIZE)
  cmake_path(RELATIVE_PATH output BASE_DIRECTORY "${BUILD_DIR}")
  if(NOT output STREQUAL "src/http_client/embedded_roots.cpp")
    string(APPEND failures "the CA bundle is an input of ${output}\n")
  endif()
endforeach()

file(STRINGS "${BUILD_DIR}/CMakeCache.txt" boost_dir REGEX "^Boost_DIR:")
string(REGEX REPLACE "^[^=]*=" "" boost_dir "${boost_dir}")
if(NOT EXISTS "${boost_dir}/BoostConfig.cmake")
  string(APPEND failures "Boost was not found through BoostConfig.cmake (Boost_DIR: ${boost_dir})\n")
endif()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "build graph: the CA bundle feeds ${outputs}; Boost from ${boost_dir}")
