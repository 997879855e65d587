/*
 * Plays the recording service for the flow's tests with a capture state held in memory. A start
 * moves it to Recording, a stop to Stopped and a save back to Idle, while the segment list built
 * at the start travels along to the saved list and the optional queue. Tests set the public fields
 * to choose failures or a save that hangs, and read the recorded calls afterwards. The fields have
 * no lock, so tests and tasks must not touch them at the same time.
 */
#pragma once
// A recording service that records the calls made to it and answers from a
// script; its capture state moves as the real manager's does for the calls
// the flow makes.

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "recording/recording_service.hpp"
#include "runtime/channel.hpp"
#include "support/fake_upload_queue.hpp"

namespace palvren::recording::orchestration::testing {

class FakeRecordingService final : public RecordingService {
 public:
  std::vector<std::string> calls;
  CaptureState state = capture_state::Idle{};
  // Stays set after use, so later starts fail too until the test clears it. A failed start also
  // moves the state to Error, whereas a failed stop or save leaves the state as it was.
  std::optional<RecordingError> fail_start;
  std::optional<RecordingError> fail_stop;
  std::optional<RecordingError> fail_save;
  std::vector<AudioDevice> devices = {{"mic-1", "Desk mic", false, true}};
  std::vector<std::pair<std::string, std::vector<std::filesystem::path>>> saved;  // name, segments
  std::vector<StartRecordingParams> starts;
  std::optional<rt::broadcast::Sender<audio::PipelineEvent>> pipeline;
  std::vector<std::filesystem::path> segments;  // of the capture in hand
  // The offline id a stop names for the capture (the session identity's).
  std::optional<std::string> stop_offline_id;
  // Where a save hands the recording (its segments, as one item).
  std::shared_ptr<palvren::testing::FakeUploadQueue> queue;
  // A save that never ends: before or after the hand-off.
  enum class Hold { None, BeforeHandoff, AfterHandoff };
  // BeforeHandoff hangs with nothing saved or queued. AfterHandoff hangs with the item already
  // queued but the state still Stopped, as if the process ended between the two.
  Hold hold_save = Hold::None;

  // Waits until the task is torn down.
  rt::Task<void> forever() {
    // The sender is kept in held_ because dropping it would close the channel and let the wait
    // end.
    auto [tx, rx] = rt::oneshot::channel<bool>();
    held_.push_back(std::move(tx));
    (void)co_await rx.recv();
  }

  void run_pipeline() {
    auto [tx, rx] = rt::broadcast::channel<audio::PipelineEvent>(64);
    pipeline = tx;
    // Keeps one receiver on the channel from the beginning, before the flow subscribes.
    keep_ = rx;
  }

  rt::Task<tl::expected<CaptureState, RecordingError>> start_recording(StartRecordingParams params,
                                                                        std::optional<std::string> session_id) override {
    calls.push_back("start " + params.output_path.filename().string() + " session=" + session_id.value_or("none"));
    starts.push_back(params);
    if (fail_start) {
      state = capture_state::Error{};
      co_return tl::unexpected(*fail_start);
    }
    // The file really exists after a start, so code that looks for it on disk finds it. Its
    // directory is made first because ofstream does not create one.
    std::filesystem::create_directories(params.output_path.parent_path());
    std::ofstream(params.output_path) << "m4a";
    capture_state::Recording r;
    r.started_at_unix_ms = 1741183389026;
    r.session_id = session_id;
    r.recording_filepath = params.output_path;
    r.params = params;
    // Without a chosen microphone the first device is filled in, so devices must not be empty in
    // that case.
    if (!r.params.microphone) r.params.microphone = devices.front();
    // Earlier segments come first and the new file last: prior {a} with output b gives {a, b}.
    segments = params.prior_segment_filepaths;
    segments.push_back(params.output_path);
    state = r;
    co_return state;
  }
  rt::Task<tl::expected<StoppedCapture, RecordingError>> stop_recording(bool emit,
                                                                        std::optional<std::string> source) override {
    calls.push_back(std::string("stop emit=") + (emit ? "true" : "false") + " source=" + source.value_or("none"));
    if (fail_stop) co_return tl::unexpected(*fail_stop);
    auto* r = std::get_if<capture_state::Recording>(&state);
    if (!r) co_return tl::unexpected(RecordingError::not_recording());
    StoppedCapture out{r->recording_filepath, {}};
    capture_state::Stopped stopped;
    stopped.recording_filepaths = segments;
    stopped.started_at_unix_ms = r->started_at_unix_ms;
    stopped.session_id = r->session_id;
    stopped.offline_id = stop_offline_id;
    // Assigned only after the fields are copied, because r points into state and this destroys the
    // Recording it points to.
    state = stopped;
    // From here subscribe_pipeline_events answers nullopt until run_pipeline is called again.
    pipeline.reset();
    co_return out;
  }
  rt::Task<tl::expected<void, RecordingError>> save_recording(std::string name) override {
    calls.push_back("save " + name);
    if (fail_save) co_return tl::unexpected(*fail_save);
    // Saving while Idle succeeds and stores nothing, so a second save after a good one is
    // harmless. Recording and Error are refused below.
    if (std::holds_alternative<capture_state::Idle>(state)) co_return tl::expected<void, RecordingError>{};
    if (!std::holds_alternative<capture_state::Stopped>(state)) {
      co_return tl::unexpected(RecordingError::no_recording_to_save());
    }
    if (hold_save == Hold::BeforeHandoff) co_await forever();
    saved.emplace_back(name, segments);
    if (queue) {
      upload_queue::Segmented source;
      for (const auto& p : segments) source.paths.push_back(p.string());
      (void)queue->enqueue(std::move(source), {}, auth::RecordOwner{});
    }
    if (hold_save == Hold::AfterHandoff) co_await forever();
    state = capture_state::Idle{};
    co_return tl::expected<void, RecordingError>{};
  }
  rt::Task<tl::expected<void, RecordingError>> reset_recording_state() override {
    calls.push_back("reset");
    state = capture_state::Idle{};
    co_return tl::expected<void, RecordingError>{};
  }
  rt::Task<CaptureState> get_state() override { co_return state; }
  rt::Task<tl::expected<std::vector<AudioDevice>, RecordingError>> list_audio_inputs() override {
    calls.push_back("list");
    co_return devices;
  }
  rt::Task<tl::expected<void, RecordingError>> set_audio_input(std::optional<std::string>) override {
    co_return tl::expected<void, RecordingError>{};
  }
  rt::Task<std::optional<audio::EventReceiver>> subscribe_pipeline_events() override {
    if (!pipeline) co_return std::nullopt;
    co_return pipeline->subscribe();
  }

 private:
  audio::EventReceiver keep_;
  std::vector<rt::oneshot::Sender<bool>> held_;
};

}  // namespace palvren::recording::orchestration::testing
