/*
 * Derives UUIDs from machine ids and checks their form, their stability and the errors for
 * unusable ids. Each test writes its own id file in a temporary home and reads it through a
 * MachineIdSource; app_specific_uuid takes the id text directly, so both ways can be compared.
 */
#include "platform/device_id/device_id.hpp"

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace di = palvren::platform::device_id;

namespace {

TEST(MachineIdSource, DerivesAStableUppercaseUuidThatDoesNotRevealTheMachineId) {
  palvren::testing::TempHome home;
  const auto file = home.write_file("machine-id", "0123456789abcdef0123456789abcdef\n");
  di::MachineIdSource source(file);
  const auto id = source.platform_uuid();
  ASSERT_TRUE(id);
  ASSERT_EQ(id->size(), 36u);
  EXPECT_EQ((*id)[14], '4');  // version 4
  // This character opens the fourth group and carries the UUID variant: binary 10xx leaves 8, 9, A
  // or B.
  EXPECT_NE(std::string("89AB").find((*id)[19]), std::string::npos);
  EXPECT_EQ(id->find("0123456"), std::string::npos);
  for (char c : *id) EXPECT_TRUE(c == '-' || std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F'));

  // The same machine gives the same id, whatever the case of the file; another machine another id.
  EXPECT_EQ(di::app_specific_uuid("0123456789ABCDEF0123456789ABCDEF").value(), *id);
  EXPECT_NE(di::app_specific_uuid("1123456789abcdef0123456789abcdef").value(), *id);
}

TEST(MachineIdSource, MissingOrMalformedIdsAreErrors) {
  palvren::testing::TempHome home;
  EXPECT_EQ(di::MachineIdSource(home.path() / "absent").platform_uuid().error(), di::DeviceIdError::DeviceNotFound);
  // The third id has the right length but ends in g, which is not a hex digit.
  for (const char* content : {"", "uninitialized\n", "0123456789abcdef0123456789abcdeg", "00000000000000000000000000000000"}) {
    const auto file = home.write_file("machine-id", content);
    EXPECT_EQ(di::MachineIdSource(file).platform_uuid().error(), di::DeviceIdError::PropertyMissing) << content;
  }
}

}  // namespace
