/*
 * Pins the texts, JSON forms and initial values of the audio types, and the storage behaviour of
 * FrameSamples. The debug forms are compared character by character, so a renamed field or changed
 * spacing shows up here. The sample buffer test follows a single block by its address through
 * copy, move, release and reuse.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio/types.hpp"

namespace palvren::audio {
namespace {

TEST(AudioErrorTest, DisplayTexts) {
  const std::pair<AudioError, std::string> cases[] = {
      {AudioError::already_capturing(), "already capturing"},
      {AudioError::not_capturing(), "not capturing"},
      {AudioError::input_error("AudioDeviceStart failed: -50"), "input error: AudioDeviceStart failed: -50"},
      {AudioError::invalid_state("busy"), "invalid state: busy"},
      {AudioError::no_sources_enabled(), "no audio sources enabled"},
      {AudioError::all_producers_failed(), "all producers failed"},
      {AudioError::other("plain text"), "plain text"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

TEST(DebugFormTest, EventsAndStopReasons) {
  EXPECT_EQ(debug_string(PipelineEvent{pipeline_event::Started{true, false}}),
            "Started { mic_enabled: true, system_enabled: false }");
  EXPECT_EQ(debug_string(StopReason{stop_reason::SystemSleep{}}), "SystemSleep");
  // Text inside a debug form is quoted and escaped, so the inner quotes appear with a backslash;
  // the test below does the same for a line break, which becomes a backslash and an n.
  EXPECT_EQ(debug_string(StopReason{stop_reason::ProducerFailed{AudioSource::Microphone, "device \"gone\""}}),
            "ProducerFailed { source: Microphone, error: \"device \\\"gone\\\"\" }");
  EXPECT_EQ(debug_string(PipelineEvent{pipeline_event::ProducerStartFailed{
                AudioSource::SystemAudio, AudioError::input_error("T").display()}}),
            "ProducerStartFailed { source: SystemAudio, error: \"input error: T\" }");
  EXPECT_EQ(debug_string(PipelineEvent{pipeline_event::Stopped{stop_reason::DeviceDisconnected{"USB Mic"}}}),
            "Stopped { reason: DeviceDisconnected { device: \"USB Mic\" } }");
  // An optional error is written as None or wrapped in Some, unlike the plain error field of
  // ProducerFailed.
  EXPECT_EQ(debug_string(PipelineEvent{pipeline_event::ProducerStopped{AudioSource::Microphone, std::nullopt}}),
            "ProducerStopped { source: Microphone, error: None }");
  EXPECT_EQ(debug_string(PipelineEvent{pipeline_event::ProducerStopped{AudioSource::Microphone, "x\ny"}}),
            "ProducerStopped { source: Microphone, error: Some(\"x\\ny\") }");
  EXPECT_EQ(debug_string(PipelineStatus::Idle), "Idle");
}

TEST(DebugFormTest, FloatsKeepADecimalPoint) {
  EXPECT_EQ(debug_float(0.0), "0.0");
  EXPECT_EQ(debug_float(12.5), "12.5");
  // Whole numbers keep one decimal: -3.0 gives "-3.0", not "-3".
  EXPECT_EQ(debug_float(-3.0), "-3.0");
  AudioPipelineStats stats;
  stats.smoothed_drift_ms = 1.25;
  const std::string text = debug_string(stats);
  EXPECT_NE(text.find("estimated_drift_ms: 0.0,"), std::string::npos);
  EXPECT_NE(text.find("smoothed_drift_ms: 1.25,"), std::string::npos);
  EXPECT_NE(text.find("aec_enabled: false,"), std::string::npos);
  // rfind with start position 0 can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(text.rfind("AudioPipelineStats { mic_packets_received: 0,", 0), 0u);
}

TEST(PipelineStateTest, FreshStateIsIdleAndEmpty) {
  PipelineState state;
  EXPECT_EQ(state.status, PipelineStatus::Idle);
  EXPECT_FALSE(state.mic_enabled);
  EXPECT_FALSE(state.system_enabled);
  EXPECT_FALSE(state.last_error);
  EXPECT_FALSE(state.stop_reason);
  EXPECT_EQ(state.stats, AudioPipelineStats{});
}

TEST(AudioSourceJsonTest, OptionalSourcesSerialiseAndParse) {
  const std::vector<std::optional<AudioSource>> list = {AudioSource::Microphone, std::nullopt, AudioSource::SystemAudio};
  const nlohmann::json j = list;
  EXPECT_EQ(j.dump(), R"(["microphone",null,"system_audio"])");
  EXPECT_EQ(j.get<std::vector<std::optional<AudioSource>>>(), list);
  EXPECT_THROW(nlohmann::json("Microphone").get<AudioSource>(), nlohmann::json::exception);
  // Null stands for an absent source only when the target is an optional; a plain AudioSource
  // rejects it, as it rejects the capitalised name that to_string produces.
  EXPECT_THROW(nlohmann::json(nullptr).get<AudioSource>(), nlohmann::json::exception);
  EXPECT_EQ(to_string(AudioSource::SystemAudio), "SystemAudio");
}

}  // namespace
}  // namespace palvren::audio

namespace palvren::audio {
namespace {

TEST(FrameSamplesTest, CopiesAreDeepAndBlocksAreReused) {
  FrameSamples a(960, 0.5f);
  FrameSamples b = a;
  b[0] = -1.0f;
  EXPECT_EQ(a[0], 0.5f);
  EXPECT_NE(a.data(), b.data());
  // The address is noted to recognise the block later; b must still own it here, because the move
  // hands it to c.
  const float* block = b.data();
  FrameSamples c = std::move(b);
  EXPECT_EQ(c.data(), block);  // moved, not copied
  EXPECT_TRUE(b.empty());
  // The count is taken while c holds the block, so that releasing it shows as exactly one more. An
  // absolute number would depend on what ran before in this process.
  const std::size_t idle = frame_pool::idle_blocks();
  c = FrameSamples();
  EXPECT_EQ(frame_pool::idle_blocks(), idle + 1);  // back in the pool
  // Three samples take the block that held 960 before: the block is reused whatever the requested
  // length, as long as it fits.
  FrameSamples d{1.0f, 2.0f, 3.0f};
  EXPECT_EQ(d.data(), block);  // and taken again
  EXPECT_EQ(d, (std::vector<float>{1.0f, 2.0f, 3.0f}));
  FrameSamples two(2, 3.0f);  // a count and a value, not two iterators
  EXPECT_EQ(two, (std::vector<float>{3.0f, 3.0f}));
  // More than a frame's worth comes from the heap and still behaves.
  std::vector<float> big(5000, 0.25f);
  FrameSamples large(big.begin(), big.end());
  large.push_back(1.0f);
  EXPECT_EQ(large.size(), 5001u);
  EXPECT_EQ(large.to_vector().back(), 1.0f);
  // Assigning replaces the content, so 5001 samples shrink to the 10 given and nothing of the old
  // tail remains.
  large.assign(std::span<const float>(big).first(10));
  EXPECT_EQ(large.size(), 10u);
}

}  // namespace
}  // namespace palvren::audio
