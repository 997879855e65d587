/*
 * Pins the text that recording records are written as and the JSON that is accepted back, along
 * with device ids, meeting audio types, stop properties, salvaged file names and queue times. JSON
 * input is parsed into a document first, then handed to the record's own reader together with the
 * duplicate keys the parser found. Written output is compared as one whole string, so member
 * order, nulls and left-out members all count. Table tests pair an input with its expected result
 * and run one loop over them. The tests share no mutable state, so they can run in any order.
 */
#include "recording/records.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "recording/recording_manager.hpp"

namespace palvren::recording {
namespace {

using namespace capture_state;

// Both stages fail through the same result type, so a caller sees a parse error and a refused
// record alike. The reader gets a pointer into `doc`, which stays alive until the read has
// returned.
ReadResult<CaptureState> read_text(std::string_view text) {
  auto doc = apis::parse_json_document(text);
  if (!doc) return tl::unexpected(doc.error());
  return read_capture_state(doc->value, apis::ReadContext(&doc->duplicates));
}

// A refused write comes back as text starting with "error: ", which matches none of the expected
// JSON strings, so a failed comparison shows the reason.
std::string write_text(const CaptureState& state) {
  auto json = capture_state_to_json(state);
  return json ? json->dump() : "error: " + json.error();
}

// Sets the two members that the reader insists on, `audio_sources` and `output_path`, and leaves
// the rest at their defaults. The tests rely on those defaults being written as null or, for the
// earlier segments, left out.
StartRecordingParams params_at(std::string path) {
  StartRecordingParams p;
  p.audio_sources = AudioSources::Both;
  p.output_path = std::move(path);
  return p;
}

// Goes both ways for each state: the written text must match exactly, and reading that text must
// give an equal state. An optional member that is left out therefore has to read back as unset.
TEST(CaptureStateJson, WritesEachVariantInFieldOrder) {
  // The second and third members are the session id and the offline id. One is set here and the
  // other in `online`, and the unset one must be missing from the JSON, not written as null.
  Recording offline{1700000000123, std::nullopt, "off-1", "/r/a.m4a", params_at("/r/a.m4a")};
  Recording online{5, "s-1", std::nullopt, "/r/a.m4a", params_at("/r/a.m4a")};
  online.params.video_target = video_target::Screen{1};
  online.params.microphone = AudioDevice{"m1", "Mic \"1\"", true, false};
  // A list with an entry adds `prior_segment_filepaths` as the last member of `params`; `offline`
  // keeps it empty and the member disappears.
  online.params.prior_segment_filepaths = {"/r/0.m4a"};
  Stopped user;
  user.recording_filepaths = {"/r/0.m4a", "/r/a.m4a"};
  user.started_at_unix_ms = 7;
  user.params = params_at("/r/a.m4a");
  // Differs from `user` in the stop reason alone, so the two expected texts show that an unset
  // reason is left out and a set one comes last.
  Stopped slept = user;
  slept.stop_reason = StopReason::SystemSleep;
  // Unset options inside `params` are written as null, unlike the ids and the stop reason one
  // level up, which are left out.
  const std::string params = R"("params":{"video_target":null,"audio_sources":"Both","microphone":null,)"
                             R"("system_output_id":null,"output_path":"/r/a.m4a","user_event_group_id":null,)"
                             R"("detected_platform":null})";
  const std::string metadata = R"("metadata":{"user_set_title":null,"calendar_event_id":null,)"
                               R"("user_event_group_id":null,"session_id":null,"start_time":null,"end_time":null,)"
                               R"("offline_id":null,"final_filename":null,"origin":null})";
  struct Case {
    CaptureState state;
    std::string json;
  };
  const Case cases[] = {
      {Idle{}, R"("Idle")"},
      {Stopping{}, R"("Stopping")"},
      {offline, R"({"Recording":{"started_at_unix_ms":1700000000123,"offline_id":"off-1","recording_filepath":"/r/a.m4a",)" +
                    params + "}}"},
      {online, R"({"Recording":{"started_at_unix_ms":5,"session_id":"s-1","recording_filepath":"/r/a.m4a",)"
               R"("params":{"video_target":{"Screen":{"id":1}},"audio_sources":"Both",)"
               R"("microphone":{"id":"m1","name":"Mic \"1\"","isSelected":true,"isDefault":false},)"
               R"("system_output_id":null,"output_path":"/r/a.m4a","user_event_group_id":null,)"
               R"("detected_platform":null,"prior_segment_filepaths":["/r/0.m4a"]}}})"},
      {user, R"({"Stopped":{"recording_filepaths":["/r/0.m4a","/r/a.m4a"],)" + metadata +
                 R"(,"started_at_unix_ms":7,)" + params + "}}"},
      {slept, R"({"Stopped":{"recording_filepaths":["/r/0.m4a","/r/a.m4a"],)" + metadata +
                  R"(,"started_at_unix_ms":7,)" + params + R"(,"stop_reason":"SystemSleep"}})"},
      {Error{"tab\there\x01\x7f"}, "{\"Error\":{\"message\":\"tab\\there\\u0001\x7f\"}}"},
      {Cancelled{"no"}, R"({"Cancelled":{"reason":"no"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_text(c.state), c.json);
    auto back = read_text(c.json);
    // Stops the test on a refused read, because the next line dereferences the result.
    ASSERT_TRUE(back) << c.json << ": " << back.error();
    EXPECT_EQ(*back, c.state) << c.json;
  }
}

// Fixes which departures from the written form are accepted. Unknown members are ignored, and null
// counts as unset for an optional member, but a repeated member, a wrong type or a missing
// required member is refused with an error naming the problem.
TEST(CaptureStateJson, ReadsStrictly) {
  // The smallest accepted `params` object, so that each case using it fails or passes because of
  // what surrounds it.
  const std::string params = R"({"audio_sources":"Both","output_path":"/a"})";
  struct Case {
    std::string json;
    bool ok;
    std::string error_part;  // when refused
  };
  // Times must be plain integers, so "1", 1.0 and 1e3 are all refused. `params` may also be an
  // array in field order: there are eight fields and the last three may be missing, so five
  // elements pass while four and nine are refused. A screen id must fit 32 unsigned bits:
  // 4294967296 is 2^32, one too many, yet it is accepted as a window id. `prior_segment_filepaths`
  // may be absent but not null.
  const Case cases[] = {
      {R"({"Idle":null})", true, ""},
      {R"({"Idle":1})", false, "invalid type"},
      {R"("Recording")", false, "unit variant"},
      {R"("Bogus")", false, "unknown variant `Bogus`"},
      {R"({"Idle":null,"Stopped":{}})", false, "single key"},
      {R"({})", false, "single key"},
      {"[1]", false, "invalid type"},
      {"null", false, "invalid type"},
      {R"({"Recording":[]})", false, "invalid type"},
      {R"({"Error":{"message":"m","later":1}})", true, ""},
      {R"({"Error":{}})", false, "missing field `message`"},
      {R"({"Recording":{"recording_filepath":"/a","params":)" + params + "}}", false, "missing field `started_at_unix_ms`"},
      {R"({"Recording":{"started_at_unix_ms":"1","recording_filepath":"/a","params":)" + params + "}}", false,
       "invalid type"},
      {R"({"Recording":{"started_at_unix_ms":1.0,"recording_filepath":"/a","params":)" + params + "}}", false,
       "invalid type"},
      {R"({"Recording":{"started_at_unix_ms":1e3,"recording_filepath":"/a","params":)" + params + "}}", false,
       "invalid type"},
      {R"({"Recording":{"started_at_unix_ms":1,"recording_filepath":"/a","params":)" + params + R"(,"params":)" +
           params + "}}",
       false, "duplicate field `params`"},
      {R"({"Recording":{"started_at_unix_ms":1,"recording_filepath":"/a","session_id":null,"params":)" + params + "}}",
       true, ""},
      {R"({"Recording":{"started_at_unix_ms":1,"recording_filepath":"/a","params":{"output_path":"/a"}}})", false,
       "missing field `audio_sources`"},
      {R"({"Recording":{"started_at_unix_ms":1,"recording_filepath":"/a","params":{}}})", false,
       "missing field `audio_sources`"},
      {R"({"Recording":{"started_at_unix_ms":1,"recording_filepath":"/a","params":[null,"Both",null,null,"/a"]}})", true,
       ""},
      {R"({"Recording":{"started_at_unix_ms":1,"recording_filepath":"/a","params":[null,"Both",null,null]}})", false,
       "invalid length 4"},
      {R"({"Recording":{"started_at_unix_ms":1,"recording_filepath":"/a","params":[null,"Both",null,null,"/a",null,null,[],1]}})",
       false, "invalid length 9"},
      {R"({"Recording":{"started_at_unix_ms":1,"recording_filepath":"/a","params":{"audio_sources":"Both","output_path":"/a","prior_segment_filepaths":null}}})",
       false, "invalid type"},
      {R"({"Recording":{"started_at_unix_ms":1,"recording_filepath":"/a","params":{"audio_sources":{"System":null},"output_path":"/a","video_target":{"Screen":{"id":4294967296}}}}})",
       false, "u32"},
      {R"({"Recording":{"started_at_unix_ms":1,"recording_filepath":"/a","params":{"audio_sources":"Both","output_path":"/a","video_target":{"Screen":{"id":-1}}}}})",
       false, "u32"},
      {R"({"Recording":{"started_at_unix_ms":1,"recording_filepath":"/a","params":{"audio_sources":"Both","output_path":"/a","video_target":{"Window":{"id":4294967296}}}}})",
       true, ""},
      {R"({"Stopped":{"recording_filepaths":["/a"],"metadata":{},"started_at_unix_ms":1,"params":)" + params +
           R"(,"stop_reason":null}})",
       true, ""},
      {R"({"Stopped":{"recording_filepaths":["/a"],"metadata":{},"started_at_unix_ms":1,"params":)" + params +
           R"(,"stop_reason":{"UserLogOut":null}}})",
       true, ""},
      {R"({"Stopped":{"recording_filepaths":"/a","metadata":{},"started_at_unix_ms":1,"params":)" + params + "}}", false,
       "invalid type"},
      {R"({"Stopped":{"recording_filepaths":["/a"],"started_at_unix_ms":1,"params":)" + params + "}}", false,
       "missing field `metadata`"},
  };
  for (const auto& c : cases) {
    auto read = read_text(c.json);
    EXPECT_EQ(read.has_value(), c.ok) << c.json << (read ? "" : ": " + read.error());
    // The error is looked at just when the read was refused as expected; a result holding a value
    // has no error to ask for, and the line above has already reported that mismatch.
    if (!c.ok && !read) EXPECT_NE(read.error().find(c.error_part), std::string::npos) << c.json << ": " << read.error();
  }
}

// The byte 0xff cannot occur in UTF-8, and JSON text has no way to carry it. The writer must
// return an error for the whole state, not drop or replace the byte. The path in `params` is
// valid, so the refusal comes from `recording_filepath`.
TEST(CaptureStateJson, RefusesPathsThatAreNotText) {
  Recording r{1, std::nullopt, std::nullopt, std::string("/r/\xff.m4a"), params_at("/r/a.m4a")};
  auto json = capture_state_to_json(r);
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error(), "path contains invalid UTF-8 characters");
}

// The debug form hides nothing: unset options print as None and an empty list as [], including
// members that the JSON leaves out. Set options are wrapped in Some(...), and names are the
// snake_case field names.
TEST(CaptureStateDebug, PrintsRecordsAsNameAndFields) {
  Stopped s;
  s.recording_filepaths = {"/r/a.m4a"};
  s.started_at_unix_ms = 3;
  s.session_id = "s";
  s.params = params_at("/r/a.m4a");
  s.params.video_target = video_target::Screen{1};
  s.stop_reason = StopReason::SystemSleep;
  EXPECT_EQ(capture_state_debug(s),
            "Stopped { recording_filepaths: [\"/r/a.m4a\"], metadata: RecordingMetadata { user_set_title: None, "
            "calendar_event_id: None, user_event_group_id: None, session_id: None, start_time: None, end_time: None, "
            "offline_id: None, final_filename: None, origin: None }, started_at_unix_ms: 3, session_id: Some(\"s\"), "
            "offline_id: None, params: StartRecordingParams { video_target: Some(Screen { id: 1 }), audio_sources: Both, "
            "microphone: None, system_output_id: None, output_path: \"/r/a.m4a\", user_event_group_id: None, "
            "detected_platform: None, prior_segment_filepaths: [] }, stop_reason: Some(SystemSleep) }");
  EXPECT_EQ(capture_state_debug(Idle{}), "Idle");
  // The discriminant depends on the kind of state and not its contents, so default-made values are
  // enough. The numbers are part of the expected text, and renumbering the states would change
  // them.
  EXPECT_EQ(capture_state_discriminant(Recording{}), "Discriminant(1)");
  EXPECT_EQ(capture_state_discriminant(Cancelled{}), "Discriminant(5)");
}

// The display form puts the message in as it is, while the debug form quotes it and escapes inner
// quotes. An empty message still leaves the prefix with its trailing space, and "" in the debug
// form.
TEST(RecordingErrorText, DisplayAndDebugForms) {
  struct Case {
    RecordingError error;
    std::string display;
    std::string debug;
  };
  const Case cases[] = {
      {RecordingError::already_recording(), "A recording session is already in progress.", "AlreadyRecording"},
      {RecordingError::not_recording(), "No recording is currently in progress.", "NotRecording"},
      {RecordingError::no_recording_to_save(), "No recording to save.", "NoRecordingToSave"},
      {RecordingError::platform_error("x \"y\""), "Platform error: x \"y\"", "PlatformError(\"x \\\"y\\\"\")"},
      {RecordingError::platform_error(""), "Platform error: ", "PlatformError(\"\")"},
      {RecordingError::invalid_parameters("Microphone permission not granted"),
       "Invalid parameters: Microphone permission not granted",
       "InvalidParameters(\"Microphone permission not granted\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// JSON uses `isSelected` and `isDefault` where the debug form uses `is_selected` and `is_default`.
// Reading takes an object with extra members or an array of exactly four elements in field order.
TEST(AudioDeviceRecord, ReadsAndWrites) {
  const AudioDevice d{"id-1", "USB", false, true};
  EXPECT_EQ(d.to_json().dump(), R"({"id":"id-1","name":"USB","isSelected":false,"isDefault":true})");
  EXPECT_EQ(d.debug(), R"(AudioDevice { id: "id-1", name: "USB", is_selected: false, is_default: true })");
  EXPECT_EQ(AudioInputAvailability{true}.to_json().dump(), R"({"hasInputDevice":true})");
  struct Case {
    std::string json;
    std::string error;  // empty: reads as `d`
  };
  const Case cases[] = {
      {R"({"id":"id-1","name":"USB","isSelected":false,"isDefault":true,"extra":1})", ""},
      {R"(["id-1","USB",false,true])", ""},
      {R"({"id":"id-1","name":"USB","isSelected":false})", "missing field `isDefault`"},
      {R"({"id":"id-1","name":"USB","name":"USB","isSelected":false,"isDefault":true})", "duplicate field `name`"},
      {R"(["id-1","USB",false])", "invalid length 3, expected struct AudioDevice with 4 elements"},
      {R"(["id-1","USB",false,true,1])", "invalid length 5"},
  };
  for (const auto& c : cases) {
    auto doc = apis::parse_json_document(c.json);
    // Parsing succeeds even for the case with `name` twice. The duplicate is recorded beside the
    // value, and it is the record's reader that refuses it, so leaving out the context below would
    // lose that check.
    ASSERT_TRUE(doc);
    auto read = AudioDevice::read(doc->value, apis::ReadContext(&doc->duplicates));
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.json << ": " << read.error();
      EXPECT_EQ(*read, d);
    } else {
      ASSERT_FALSE(read) << c.json;
      EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
    }
  }
}

// An id that is blank, or that spells "default" in any of the letter cases tried, becomes no id.
// Blank includes Unicode spaces: the bytes e2 80 83 are U+2003. Nothing is trimmed, so " default"
// is kept as a real id and " mic-1 " keeps its spaces.
TEST(AudioDeviceId, Normalisation) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt}, {" ", std::nullopt},          {"\xe2\x80\x83\t", std::nullopt},
      {"Default", std::nullopt},    {"DEFAULT", std::nullopt},    {"default", std::nullopt},
      {" default", " default"},     {"defaults", "defaults"},     {" mic-1 ", " mic-1 "},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_audio_input_device_id(in), out) << in.value_or("(none)");
  // The listed entry for the system default carries the id "DEFAULT", which the cases above turn
  // into no id. The argument sets the selected flag, and the default flag stays false.
  EXPECT_EQ(system_default_audio_device(true), (AudioDevice{"DEFAULT", "Default", true, false}));
}

TEST(MeetingAudio, TypeFromActiveFrames) {
  struct Case {
    std::uint64_t mic, sys;
    std::string_view type;
  };
  // The pairs sit on both sides of two limits. 200 + 99 = 299 frames is too few to tell, while 300
  // gives an answer. Of 300 frames, 15 from the system are a share of 0.05 and count as both
  // sources; 14 are about 0.047 and count as the microphone alone.
  const Case cases[] = {{0, 0, "unknown"},       {200, 99, "unknown"}, {285, 15, "system_and_mic"},
                        {286, 14, "mic_only"},   {0, 400, "system_and_mic"}, {1000, 0, "mic_only"}};
  for (const auto& c : cases) {
    EXPECT_EQ(meeting_audio_type_name(meeting_audio_type(c.mic, c.sys)), c.type) << c.mic << "/" << c.sys;
  }
}

// With no detected platform set, `meeting_platform` takes the first detected app, here teams. The
// 299 frames in all are too few for a type, but the ratio 99/299 is still reported. Unset facts
// are written as null, not left out.
TEST(StopRecordingProperties, MembersAndValues) {
  using meeting_detection::TrackedApplications;
  StopRecordingFacts facts;
  facts.theoretical_recording_duration_seconds = 90;
  facts.mic_active_frames = 200;
  facts.sys_active_frames = 99;
  facts.detected_apps = {TrackedApplications::Teams, TrackedApplications::Chrome};
  auto props = build_stop_recording_properties(facts);
  EXPECT_EQ(props.dump(),
            R"({"session_id":null,"stop_reason":null,"stop_source":null,"theoretical_recording_duration_seconds":90,)"
            R"("meeting_audio_type":"unknown","mic_active_frames":200,"system_audio_active_frames":99,)"
            R"("system_audio_active_ratio":)" +
                nlohmann::ordered_json(99.0 / 299.0).dump() +
                R"(,"meeting_platform":"teams","detected_meeting_apps":["teams","chrome"]})");

  StopRecordingFacts slept;
  slept.session_id = "s";
  slept.stop_reason = StopReason::SystemSleep;
  // Given with no detected apps, so the platform must come from this text while the list of apps
  // is written as an empty array.
  slept.detected_platform = "zoom-web";
  slept.mic_active_frames = 0;
  // All 400 frames are system audio: 400 / (0 + 400) gives the ratio 1.0 expected below.
  slept.sys_active_frames = 400;
  auto p2 = build_stop_recording_properties(slept);
  EXPECT_EQ(p2["stop_reason"], "SystemSleep");
  EXPECT_EQ(p2["meeting_platform"], "zoom-web");
  EXPECT_EQ(p2["detected_meeting_apps"], nlohmann::ordered_json::array());
  EXPECT_EQ(p2["system_audio_active_ratio"], 1.0);
  EXPECT_EQ(p2["meeting_audio_type"], "system_and_mic");
  // With no frames at all the ratio is 0.0, so the division by a zero total has to be avoided.
  EXPECT_EQ(build_stop_recording_properties({})["system_audio_active_ratio"], 0.0);
}

// Times are milliseconds since 1970 in UTC. Zero is a real time and does not select the fallback.
// File names drop the fraction by rounding down: 1741183629999 stays at second 09, and -1 falls in
// the last second of 1969, not in 1970.
TEST(RecordingNames, SalvagedFileNameAndQueueTimes) {
  const auto fallback = std::chrono::system_clock::time_point(std::chrono::seconds(1741183629));  // 2025-03-05 14:07:09
  EXPECT_EQ(default_salvaged_filename(0, fallback), "recording_Jan_01_1970_00_00_00");
  EXPECT_EQ(default_salvaged_filename(1741183629999, fallback), "recording_Mar_05_2025_14_07_09");
  EXPECT_EQ(default_salvaged_filename(-1, fallback), "recording_Dec_31_1969_23_59_59");
  // INT64_MAX milliseconds lies some 292 million years ahead and cannot be formatted. The file
  // name then uses the fallback time, while `rfc3339_micros` below returns no value and leaves the
  // choice to its caller.
  EXPECT_EQ(default_salvaged_filename(INT64_MAX, fallback), "recording_Mar_05_2025_14_07_09");
  EXPECT_EQ(rfc3339_micros(1700000000123), "2023-11-14T22:13:20.123000+00:00");
  // One millisecond before 1970 is 23:59:59 plus 999000 microseconds: the second is rounded down
  // and the fraction stays positive.
  EXPECT_EQ(rfc3339_micros(-1), "1969-12-31T23:59:59.999000+00:00");
  EXPECT_EQ(rfc3339_micros(INT64_MAX), std::nullopt);
}

}  // namespace
}  // namespace palvren::recording
