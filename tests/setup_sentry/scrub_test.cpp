#include <gtest/gtest.h>

#include "setup_sentry/setup_sentry.hpp"

namespace palvren::setup_sentry {
namespace {

struct ScrubCase {
  const char* name;
  const char* input;
  const char* expected;
};

class ScrubTest : public ::testing::TestWithParam<ScrubCase> {};

TEST_P(ScrubTest, ReplacesIdentifiersOnly) { EXPECT_EQ(scrub_identifiers(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ScrubTest,
    ::testing::Values(
        ScrubCase{"uuid_between_words", "session 123e4567-e89b-12d3-a456-426614174000 failed",
                  "session *** failed"},
        ScrubCase{"uuid_upper_case", "id=123E4567-E89B-12D3-A456-426614174000", "id=***"},
        ScrubCase{"ulid", "job 01ARZ3NDEKTSV4RRFFQ69G5FAV done", "job *** done"},
        ScrubCase{"ulid_lower_case", "job 01arz3ndektsv4rrffq69g5fav", "job ***"},
        ScrubCase{"ulid_starting_with_8", "job 81ARZ3NDEKTSV4RRFFQ69G5FAV", "job 81ARZ3NDEKTSV4RRFFQ69G5FAV"},
        ScrubCase{"ulid_of_25", "job 01ARZ3NDEKTSV4RRFFQ69G5FA", "job 01ARZ3NDEKTSV4RRFFQ69G5FA"},
        ScrubCase{"ulid_of_27", "job 01ARZ3NDEKTSV4RRFFQ69G5FAVX", "job 01ARZ3NDEKTSV4RRFFQ69G5FAVX"},
        ScrubCase{"long_and_short_numbers", "user 12345678 code 1234", "user *** code 1234"},
        ScrubCase{"five_digits_stay", "port 65535", "port 65535"},
        ScrubCase{"six_digits_go", "port 655350", "port ***"},
        ScrubCase{"digits_glued_to_letters", "abc1234567 xyz", "abc1234567 xyz"},
        ScrubCase{"several_in_a_row", "a 1234567 b 7654321", "a *** b ***"},
        ScrubCase{"unicode_digits", "n \xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6 end", "n *** end"},
        ScrubCase{"nothing", "all good", "all good"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScrubEventTest, ScrubsMessageAndExceptionValuesButNotTypesOrTags) {
  sentry::Event event;
  event.message = "upload 123456789 failed";
  event.exceptions.push_back({"SessionError1234567", "session 123e4567-e89b-12d3-a456-426614174000 gone", "", {}, {}});
  event.tags["session"] = "1234567";
  auto scrubbed = scrub_event(event);
  ASSERT_TRUE(scrubbed);
  EXPECT_EQ(*scrubbed->message, "upload *** failed");
  EXPECT_EQ(scrubbed->exceptions[0].value, "session *** gone");
  EXPECT_EQ(scrubbed->exceptions[0].type, "SessionError1234567");
  EXPECT_EQ(scrubbed->tags["session"], "1234567");
}

}  // namespace
}  // namespace palvren::setup_sentry
