/*
 * Each test builds a RecordingApp over a temporary home and looks at the two permission flags from
 * both ends: one seeds the store file and asks the running application, the other sets the flags
 * through the application and parses what landed on disk.
 */
#include "recording/permissions_state.hpp"

#include <gtest/gtest.h>

#include "recording/recording_fixture.hpp"

namespace palvren::permissions {
namespace {

TEST(ManagedPermissionsState, ReadsFalseUnlessStoredAsBoolean) {
  struct Case {
    std::optional<std::string> file;  // nullopt: no store file
    PermissionsState expected;
  };
  // Nothing is coerced: "yes" and 1 both read as false, and a missing key counts as false too.
  const Case cases[] = {
      {std::nullopt, {false, false}},
      {R"({"microphone": true})", {true, false}},
      {R"({"microphone": "yes", "system": 1})", {false, false}},
      {R"({"microphone": false, "system": true})", {false, true}},
  };
  for (const auto& c : cases) {
    testing::TempHome home;
    // Written before the app is built, so the flags come from a store that already existed at
    // startup.
    if (c.file) home.write_file(home.app_data_dir() / kPermissionsStateStore, *c.file);
    testing::RecordingApp app({.home = home.path()});
    EXPECT_EQ(app.permissions().get(), c.expected) << c.file.value_or("(none)");
  }
}

TEST(ManagedPermissionsState, WritesBothFlags) {
  testing::TempHome home;
  testing::RecordingApp app({.home = home.path()});
  ASSERT_TRUE(app.permissions().set({false, true}));
  EXPECT_EQ(app.permissions().get(), (PermissionsState{false, true}));
  // The mirror image of the pair set above, so swapped keys would show; comparing the dumped text
  // also pins the key order.
  EXPECT_EQ((PermissionsState{true, false}).to_json().dump(), R"({"microphone":true,"system":false})");
  auto text = home.read_file(home.app_data_dir() / kPermissionsStateStore);
  ASSERT_TRUE(text);
  auto json = nlohmann::json::parse(*text);
  EXPECT_EQ(json["microphone"], false);
  EXPECT_EQ(json["system"], true);
}

}  // namespace
}  // namespace palvren::permissions
