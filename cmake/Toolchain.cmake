# Compiler flags, build types, sanitizers and ccache.

# "Dev" is the default: optimised enough for audio tests, assertions kept,
# little debug info so that links stay quick. The debug sections are
# compressed (-gz) in objects and executables: every test program links most
# of the libraries, and uncompressed the two trees take some 20 GB of disk.
set(CMAKE_CXX_FLAGS_DEV "-O1 -g1 -gz" CACHE STRING "" FORCE)
set(CMAKE_C_FLAGS_DEV "-O1 -g1 -gz" CACHE STRING "" FORCE)
set(CMAKE_EXE_LINKER_FLAGS_DEV "-gz" CACHE STRING "" FORCE)
# "Bench": the benchmarks' tree of its own (make bench), optimised as a
# release is, assertions off; unlike a Release it may carry the test
# switches, so that the start-up and recording benchmarks can run the
# executable against their loopback servers.
set(CMAKE_CXX_FLAGS_BENCH "-O3 -DNDEBUG" CACHE STRING "" FORCE)
set(CMAKE_C_FLAGS_BENCH "-O3 -DNDEBUG" CACHE STRING "" FORCE)
set(CMAKE_EXE_LINKER_FLAGS_BENCH "" CACHE STRING "" FORCE)

add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
# The Dev build has no warnings and keeps it so: each one fails it
# (-DPALVREN_WERROR=OFF lets a tree build with them).
option(PALVREN_WERROR "Fail the Dev build on any compiler warning" ON)
if(PALVREN_WERROR)
  add_compile_options($<$<CONFIG:Dev>:-Werror>)
endif()
# A precompiled header that a source cannot use is said, not skipped quietly.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Winvalid-pch>)
# g++ 12 warns on correct coroutine and Asio code (dangling-reference heuristics,
# maybe-uninitialized through std::optional, mismatched-new-delete on inlined
# coroutine frames); keep those quiet so that real
# warnings stand out.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-maybe-uninitialized> $<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>)

# PALVREN_SANITIZE=thread: ThreadSanitizer instead (a tree of its own; the
# suppressions it needs are in tests/tsan.supp).
if(PALVREN_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  add_compile_definitions(PALVREN_SANITIZED=1)
elseif(PALVREN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Position-dependent executables: a sanitized PIE carries a relocation for
  # every instrumented global, about a fifth of each test program's size.
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -no-pie")
  add_compile_definitions(PALVREN_SANITIZED=1)
endif()

# ccache, shared by every checkout on the machine: paths below the source
# folder are hashed relative to it (CCACHE_BASEDIR, CCACHE_NOHASHDIR), so a
# fresh clone elsewhere, as CI makes one per run, reuses what an earlier
# run of the same machine compiled.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(_palvren_ccache_env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env ${_palvren_ccache_env} ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env ${_palvren_ccache_env} ${CCACHE_PROGRAM})
endif()

set(THREADS_PREFER_PTHREAD_FLAG ON)

# Links with lld where it is installed (scripts/install-deps.sh installs it),
# else gold: both take a fraction of the default linker's time on the test
# executables, which link most of the libraries.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld PALVREN_HAVE_LLD)
if(PALVREN_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
else()
  check_linker_flag(CXX -fuse-ld=gold PALVREN_HAVE_GOLD)
  if(PALVREN_HAVE_GOLD)
    add_link_options(-fuse-ld=gold)
  endif()
endif()
