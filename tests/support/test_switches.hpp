// Tests of the test-only switches (the network guard, the PALVREN_TEST_*
// overrides) in a build that carries the tests without them: an optimised
// build type, where they are off by design.
#pragma once

#include <gtest/gtest.h>

#include "palvren/build_switches.hpp"

// Skips the current test, with the reason, in a build without the switches.
#define PALVREN_SKIP_WITHOUT_TEST_SWITCHES()                                                           \
  do {                                                                                                 \
    if (!PALVREN_TEST_SWITCHES)                                                                        \
      GTEST_SKIP() << "this build has no test switches (an optimised build type turns them off): what " \
                      "this test checks does not exist here";                                          \
  } while (false)
