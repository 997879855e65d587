/*
 * Starts the platform capture for a recording flow, restarts it after a crash and winds it down
 * when the flow aborts. The step tracks events and updates the recording state; the manager picks
 * the file path and device, drives the recording service and deletes files. The segment paths in
 * the state link the two: clean-up may run when another flow is already recording, so a capture is
 * stopped or saved only if its path is listed there. A start or recovery must therefore store the
 * new path in the state before a later clean-up can recognise the capture.
 */
#include "recording_orchestration/steps/starting_recording.hpp"

#include <algorithm>
#include <system_error>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "audio/types.hpp"
#include "config/directories.hpp"
#include "logging/log.hpp"
#include "mixpanel/mixpanel.hpp"
#include "recording/recording_manager.hpp"
#include "recording/recording_service.hpp"
#include "recording_orchestration/steps/file_times.hpp"
#include "recording_orchestration/steps/save_recording.hpp"
#include "runtime/runtime.hpp"
#include "services/frame_uploader/frame_uploader_interface.hpp"
#include "upload_queue/file_names.hpp"
#include "utils/log_text.hpp"

namespace palvren::recording::steps::starting_recording {
namespace {

constexpr std::string_view kTarget = "palvren_desktop::recording::steps::starting_recording::step";
constexpr std::string_view kManagerTarget = "palvren_desktop::recording::steps::starting_recording::manager";
constexpr const char* kAbortSource = "orchestration_abort_cleanup";

// The web hosts of the meeting platforms.
constexpr std::string_view kZoomDomain = "zoom.us";
// Zoom and Webex links are matched with subdomains too, the Teams and Meet hosts below only
// exactly.
constexpr std::string_view kWebexDomain = "webex.com";
constexpr std::string_view kTeamsWorkHost = "teams.microsoft.com";
constexpr std::string_view kTeamsConsumerHost = "teams.live.com";
constexpr std::string_view kMeetHost = "meet.google.com";

// A start is tracked before the attempt, and then either its success or its error.
const mixpanel::MixpanelEvent kStartRecording = mixpanel::native_event("desktop_start_recording");
const mixpanel::MixpanelEvent kStartRecordingSuccess = mixpanel::native_event("desktop_start_recording_success");
const mixpanel::MixpanelEvent kStartRecordingError = mixpanel::native_event("desktop_start_recording_error");

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  // Blank or empty text ends here; the length computed below needs a first and a last character.
  // For "  zoom " they are 2 and 5, which gives 4 characters.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

std::string ascii_lower(std::string text) {
  // Changes A to Z alone and leaves other bytes as they are, independent of the locale.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return text;
}

bool is_domain_or_subdomain(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  // The character before the domain must be a dot. "us02web.zoom.us" has 15 characters and the
  // domain 7, so index 7 is checked and holds one; in "notzoom.us" index 2 is a "t", so it is
  // refused. The size test keeps the index in range and demands a non-empty label.
  return host.size() > domain.size() + 1 && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

std::string quoted(const std::filesystem::path& path) { return util::debug_quote(path.string()); }

// Ownership test for the clean-up: the paths are compared as stored, without looking at the disk.
bool is_own_segment(const RecordingState& state, const std::filesystem::path& path) {
  return std::find(state.recording_file_paths.begin(), state.recording_file_paths.end(), path) !=
         state.recording_file_paths.end();
}

std::optional<std::string> session_id_of(const RecordingState& state) {
  if (state.session && state.session->is_online()) return state.session->session_id;
  return std::nullopt;
}

std::optional<std::string> event_id_of(const RecordingState& state) {
  if (state.associated_event) return state.associated_event->id;
  return std::nullopt;
}

// "idle", "recording", "stopping", "stopped", "error", "cancelled".
std::string state_name(const CaptureState& state) { return ascii_lower(std::string(capture_state_name(state))); }

// The file the capture records into now; none unless it is Recording.
std::optional<std::filesystem::path> running_capture_path(const CaptureState& state) {
  if (const auto* r = std::get_if<capture_state::Recording>(&state)) return r->recording_filepath;
  return std::nullopt;
}

std::int64_t now_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The segments that hold audio, in order; an empty or vanished one is
// logged and left out.
std::vector<std::filesystem::path> segments_holding_audio(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::filesystem::path> kept;
  for (const auto& path : paths) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // The error code overload keeps an unreadable path from throwing. Such a path is left out just
    // like a missing one, and nothing is deleted.
    if (ec || !std::filesystem::exists(status)) {
      log::info(kManagerTarget, "recording segment {} is gone: the recording goes on without it", quoted(path));
      continue;
    }
    // The size is asked of regular files alone; a directory or other kind counts as 0 and is
    // dropped below without being removed.
    const auto size = std::filesystem::is_regular_file(status) ? std::filesystem::file_size(path, ec) : 0;
    // A file whose size could not be read is left out as well, but stays on disk: the removal
    // below needs ec to be clear, so that only a file known to be empty is deleted.
    if (!std::filesystem::is_regular_file(status) || ec || size == 0) {
      log::info(kManagerTarget, "recording segment {} holds no audio: the recording goes on without it",
                quoted(path));
      // A capture killed before its first audio reached the file: nothing
      // in it to keep.
      if (std::filesystem::is_regular_file(status) && !ec) std::filesystem::remove(path, ec);
      continue;
    }
    kept.push_back(path);
  }
  return kept;
}

}  // namespace

// An event without a title is named like a recording without an event. An untitled capture gives a
// name such as "recording_Mar_05_2025_14_03_09_026", and the sanitiser sees title and time
// together.
std::string build_filename(const RecordingState& state, std::chrono::system_clock::time_point now) {
  std::string title = "recording";
  if (state.associated_event && !state.associated_event->title.empty()) title = state.associated_event->title;
  return upload_queue::sanitize_filename_component(title + "_" + utc_capture_time(now));
}

// The event's own platform field wins if it names one of the four known platforms; otherwise the
// first link with a known host decides, and "other" is the fallback.
std::string vc_platform(const apis::UserEventGroup& event) {
  if (event.meeting_platform) {
    // Trimmed and lowered first, so that " Zoom " matches "zoom". An unknown value is not an
    // error; the links are tried next.
    const std::string platform = ascii_lower(trim(*event.meeting_platform));
    for (std::string_view known : {"webex", "teams", "meet", "zoom"}) {
      if (platform == known) return std::string(known);
    }
  }
  for (const auto& link : event.meeting_links) {
    if (!link) continue;
    // Must stay alive as long as `url`, which is a view into this string.
    const std::string text = trim(*link);
    auto url = boost::urls::parse_absolute_uri(text);
    // Skips text that is no absolute address, such as "zoom.us/j/1" without a scheme, and
    // addresses without a host, such as a "mailto:" link.
    if (!url || !url->has_authority() || url->encoded_host().empty()) continue;
    // Host names ignore case, but the comparisons below do not.
    const std::string host = ascii_lower(std::string(url->encoded_host()));
    if (is_domain_or_subdomain(host, kZoomDomain)) return "zoom";
    if (is_domain_or_subdomain(host, kWebexDomain)) return "webex";
    if (host == kTeamsWorkHost || host == kTeamsConsumerHost) return "teams";
    if (host == kMeetHost) return "meet";
  }
  return "other";
}

nlohmann::ordered_json build_start_recording_properties(const RecordingState& state) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["has_calendar_event"] = state.associated_event.has_value();
  // Without an event, this key and the next are sent as null rather than left out, so the set of
  // keys stays the same.
  out["vc_platform"] = state.associated_event ? nlohmann::ordered_json(vc_platform(*state.associated_event)) : nullptr;
  out["associated_event_id"] = state.associated_event ? nlohmann::ordered_json(state.associated_event->id) : nullptr;
  out["audio_sources"] = "Both";
  return out;
}

// ---- manager ------------------------------------------------------------------

std::shared_ptr<StartingRecordingManager> StartingRecordingManager::create(
    const shell::App& app, std::shared_ptr<RecordingService> recording_service) {
  // Without the application data folder the captures go to the per-user
  // data folder, never to the system's temporary folder (which is emptied
  // at the next boot).
  auto data = app.path().app_data_dir();
  std::filesystem::path base = data ? *data : services::directories::default_base_dir();
  // The frame uploader is optional: when none is registered the pointer is null, and abort_capture
  // skips the frames.
  return std::make_shared<StartingRecordingManager>(std::move(base), std::move(recording_service),
                                                    app.try_state<services::FrameUploader>());
}

std::filesystem::path StartingRecordingManager::new_capture_path(const RecordingState& state,
                                                                 std::chrono::system_clock::time_point now) const {
  // The name ends in ".m4a" so that a dotted title keeps its text, and a
  // name that is taken (two captures of one long title cut to the same
  // text) gets " (2)", " (3)", ... rather than overwriting a recording.
  const std::string name = build_filename(state, now);
  std::filesystem::path candidate = base_dir_ / (name + ".m4a");
  std::error_code ec;
  // A path already listed in the state counts as taken even if its file is gone, since two
  // segments under one path could not be told apart. With the plain name and " (2)" in use, n
  // reaches 3 and " (3)" is returned. The error code overload keeps a failing lookup from
  // throwing.
  for (int n = 2; std::filesystem::exists(candidate, ec) || is_own_segment(state, candidate); ++n) {
    candidate = base_dir_ / fmt::format("{} ({}).m4a", name, n);
  }
  return candidate;
}

// Shared last part of a fresh start and a recovery: asks the service to record and reduces its
// answer to the microphone, path and start time the step stores.
rt::Task<tl::expected<StartedRecording, std::string>> StartingRecordingManager::invoke_start(
    StartRecordingParams params, std::optional<std::string> session_id) {
  // The local copy keeps the service alive across the suspensions below.
  auto service = recording_service_;
  auto started = co_await service->start_recording(std::move(params), std::move(session_id));
  if (started) {
    if (const auto* recording = std::get_if<capture_state::Recording>(&*started)) {
      // The caller stores the device in the state for a later recovery, so a start that names none
      // is reported as a failure.
      if (!recording->params.microphone) {
        co_return tl::unexpected(std::string("recording started without a resolved microphone device"));
      }
      co_return StartedRecording{*recording->params.microphone, recording->recording_filepath,
                                 recording->started_at_unix_ms};
    }
    co_return tl::unexpected(
        fmt::format("recording manager returned unexpected state after start: {}", capture_state_debug(*started)));
  }
  // Asked after the failure, to put into the message what state the recorder was in.
  const CaptureState left = co_await service->get_state();
  std::string age;
  // Recording and Stopped carry a start time, so an age can be given for them: a capture started
  // 90 seconds ago shows 90000. For other states the age stays empty.
  if (const auto* r = std::get_if<capture_state::Recording>(&left)) {
    age = fmt::format(" blocking_state_age_ms={}", now_unix_ms() - r->started_at_unix_ms);
  } else if (const auto* s = std::get_if<capture_state::Stopped>(&left)) {
    age = fmt::format(" blocking_state_age_ms={}", now_unix_ms() - s->started_at_unix_ms);
  }
  co_return tl::unexpected(fmt::format("recording manager failed to start (blocking_state={}{}): {}",
                                       state_name(left), age, started.error().display()));
}

rt::Task<tl::expected<StartedRecording, std::string>> StartingRecordingManager::start_recording(
    const RecordingState& state) {
  StartRecordingParams params;
  params.audio_sources = AudioSources::Both;
  // May be empty, which leaves the choice of device to the service; the device it settled on comes
  // back in the result.
  params.microphone = state.microphone_input_device;
  params.output_path = new_capture_path(state);
  params.user_event_group_id = event_id_of(state);
  params.detected_platform = state.detected_platform;
  if (gate_.owner) params.owner = gate_.owner();
  // The last look before the platform recorder starts: a flow cancelled
  // meanwhile (an exit, a sign-out, another account) records nothing.
  if (auto refused = gate_.refusal ? gate_.refusal() : std::nullopt) {
    log::warn(kManagerTarget, "the capture is not started: {}", *refused);
    co_return tl::unexpected(fmt::format("the recording was cancelled before its capture started: {}", *refused));
  }
  auto start = invoke_start(std::move(params), session_id_of(state));
  co_return co_await std::move(start);
}

// Picks the microphone for a resumed recording: the one used before if it is still listed, then
// the default device, then the first in the list.
rt::Task<tl::expected<AudioDevice, std::string>> StartingRecordingManager::resolve_recovery_device(
    const RecordingState& state) {
  auto listed = co_await recording_service_->list_audio_inputs();
  if (!listed) co_return tl::unexpected(fmt::format("failed to list audio input devices: {}", listed.error().display()));
  const auto& devices = *listed;
  if (state.microphone_input_device) {
    for (const auto& d : devices) {
      // Returns the entry just listed, not the copy in the state, which dates from before the
      // interruption.
      if (d.id == state.microphone_input_device->id) co_return d;
    }
  }
  for (const auto& d : devices) {
    if (d.is_default) co_return d;
  }
  // Guards the front() below, which needs a non-empty list.
  if (devices.empty()) co_return tl::unexpected(std::string("no audio input devices available for recovery"));
  co_return devices.front();
}

rt::Task<tl::expected<StartedRecording, std::string>> StartingRecordingManager::recover_recording(
    const RecordingState& state) {
  auto device = co_await resolve_recovery_device(state);
  if (!device) co_return tl::unexpected(std::move(device.error()));
  StartRecordingParams params;
  params.audio_sources = AudioSources::Both;
  params.microphone = std::move(*device);
  params.output_path = new_capture_path(state);
  params.user_event_group_id = event_id_of(state);
  params.detected_platform = state.detected_platform;
  // The caller has already dropped empty and vanished segments from this list, so what is passed
  // on are files that held audio when checked.
  params.prior_segment_filepaths = state.recording_file_paths;
  // The recording began with its first segment, not with this one.
  params.recording_started_at_unix_ms = state.recording_start_time;
  auto start = invoke_start(std::move(params), session_id_of(state));
  co_return co_await std::move(start);
}

rt::Task<tl::expected<std::optional<StartingRecordingManager::OwnCapture>, std::string>>
StartingRecordingManager::stop_own_capture(const RecordingState& state, std::string_view reset_failure) {
  using Result = tl::expected<std::optional<OwnCapture>, std::string>;
  // Three outcomes reach the callers: an error when stopping or resetting failed, an empty
  // optional when no capture of this flow is running, and otherwise the stopped capture with its
  // ids.
  auto service = recording_service_;
  const CaptureState current = co_await service->get_state();
  // Noted before the stop, both for the ownership check and as the path to fall back on if the
  // stop reports an empty one.
  std::optional<std::filesystem::path> running = running_capture_path(current);
  if (!running) co_return Result(std::nullopt);
  // The clean-up runs after the flow has ended: the capture running now may
  // be the next flow's, which is not ours to stop.
  if (!is_own_segment(state, *running)) {
    log::info(kManagerTarget, "abort clean-up leaves the running capture alone: it belongs to another recording");
    co_return Result(std::nullopt);
  }
  auto stopped = co_await service->stop_recording(true, std::string(kAbortSource));
  if (!stopped) {
    co_return tl::unexpected(fmt::format("failed to stop capture during abort cleanup: {}", stopped.error().display()));
  }
  OwnCapture own{stopped->path.empty() ? *running : stopped->path, std::nullopt, std::nullopt};
  // The session ids are taken from the Stopped state, so this has to happen before the reset
  // below.
  const CaptureState after = co_await service->get_state();
  if (const auto* halted = std::get_if<capture_state::Stopped>(&after)) {
    own.session_id = halted->session_id;
    own.offline_id = halted->offline_id;
  }
  // An empty text means no reset: keep_capture still needs the Stopped state in order to save it.
  if (!reset_failure.empty()) {
    auto reset = co_await service->reset_recording_state();
    if (!reset) co_return tl::unexpected(fmt::format("{}: {}", reset_failure, reset.error().display()));
  }
  co_return Result(std::move(own));
}

// Discards the running capture: stop and reset, then drop its frames, then delete its file. If
// stopping or resetting fails, it returns early and deletes nothing.
rt::Task<tl::expected<void, std::string>> StartingRecordingManager::abort_capture(const RecordingState& state) {
  auto stop = stop_own_capture(state, "failed to reset recording state during abort cleanup");
  auto stopped = co_await std::move(stop);
  if (!stopped) co_return tl::unexpected(std::move(stopped.error()));
  // No capture of this flow was running, so there is nothing to delete here; the step removes the
  // listed segments itself.
  if (!*stopped) co_return tl::expected<void, std::string>{};
  if (frames_) {
    auto discard = frames_->discard_unsendable_frames((*stopped)->session_id, (*stopped)->offline_id);
    co_await std::move(discard);
  }
  auto remove = delete_recording_file((*stopped)->path);
  co_return co_await std::move(remove);
}

rt::Task<tl::expected<void, std::string>> StartingRecordingManager::keep_capture(const RecordingState& state,
                                                                                  std::string name) {
  // The empty text leaves the recorder in Stopped, which the save below depends on.
  auto stop = stop_own_capture(state, "");
  auto stopped = co_await std::move(stop);
  if (!stopped) co_return tl::unexpected(std::move(stopped.error()));
  auto service = recording_service_;
  // Read again whether or not something was stopped just now: the flow's capture may have been
  // stopped before the clean-up began and still be waiting to be saved.
  const CaptureState current = co_await service->get_state();
  const auto* halted = std::get_if<capture_state::Stopped>(&current);
  // Neither stopped by us nor waiting from earlier: there is nothing to save, which is not an
  // error.
  if (halted == nullptr) co_return tl::expected<void, std::string>{};
  // Only a stopped recording of this flow is saved here.
  const bool own = std::any_of(halted->recording_filepaths.begin(), halted->recording_filepaths.end(),
                               [&state](const auto& path) { return is_own_segment(state, path); });
  // One shared segment is enough to make the stopped recording this flow's; with none it belongs
  // to another flow and is left as it is.
  if (!own) co_return tl::expected<void, std::string>{};
  auto saved = co_await service->save_recording(std::move(name));
  if (!saved) {
    co_return tl::unexpected(fmt::format("failed to save recording during abort cleanup: {}", saved.error().display()));
  }
  co_return tl::expected<void, std::string>{};
}

rt::Task<tl::expected<void, std::string>> StartingRecordingManager::delete_recording_file(std::filesystem::path path) {
  // File removal can block, so it runs on a blocking thread. The path is captured by value, so the
  // task has its own copy.
  auto removal = rt::spawn_blocking([path]() -> std::error_code {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return ec;
  });
  auto joined = co_await removal.join();
  if (!joined) {
    co_return tl::unexpected(fmt::format("failed to delete recording file {}: background task failed", quoted(path)));
  }
  const std::error_code ec = *joined;
  // A file that is already gone counts as deleted. The clean-up relies on this, as abort_capture
  // may have removed a segment that the step's loop then deletes again.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    co_return tl::unexpected(fmt::format("failed to delete recording file {}: {}", quoted(path), ec.message()));
  }
  co_return tl::expected<void, std::string>{};
}

// ---- step -------------------------------------------------------------------------

tl::expected<std::shared_ptr<orchestration::ManageRecordingStep>, std::string> StartingRecordingStep::setup(
    const shell::App& app) {
  auto service = app.state<RecordingManager>();
  auto manager = StartingRecordingManager::create(app, std::static_pointer_cast<RecordingService>(service));
  // The app and the step hold the same manager, so what is set on it through the app also applies
  // to this step's captures.
  app.manage(manager);
  auto mixpanel = app.state<mixpanel::MixpanelService>();
  return std::make_shared<StartingRecordingStep>(manager, std::move(mixpanel));
}

rt::Task<bool> StartingRecordingStep::should_skip_step(const RecordingState&) { co_return false; }

rt::Task<StepOutcome> StartingRecordingStep::start(RecordingState state) {
  // Tracked before the attempt, while the state still describes the request and not its result.
  mixpanel_->track(kStartRecording, build_start_recording_properties(state));
  auto started = co_await manager_->start_recording(state);
  if (started) {
    mixpanel_->track(kStartRecordingSuccess, std::nullopt);
    state.recording_start_time = started->started_at_unix_ms;
    // Replaces the list with the one new segment. The clean-up recognises the running capture by
    // this path.
    state.recording_file_paths = {started->recording_filepath};
    // Stores the device actually in use, which recovery looks for first.
    state.microphone_input_device = std::move(started->microphone);
    co_return StepOutcome::continue_with(std::move(state));
  }
  std::string reason = fmt::format("Failed to start recording: {}", started.error());
  mixpanel_->track(kStartRecordingError, nlohmann::json{{"error", reason}});
  // Nothing was recorded: the clean-up may delete the session too.
  co_return StepOutcome::abort(std::move(state), std::move(reason), AbortDisposition::Discard);
}

rt::Task<StepOutcome> StartingRecordingStep::attempt_recovery(RecordingState state) {
  // Tests the list before it is filtered. A state without any segment never got as far as
  // recording and aborts, whereas one whose segments all turn out empty still goes on with a new
  // one.
  if (state.recording_file_paths.empty()) {
    co_return StepOutcome::abort(std::move(state),
                                 "Failed to recover recording: no recording file paths on state to recover from");
  }
  // Segments that the kill left empty, or that are gone, are left out; the
  // recording records on in a new segment, under the same session.
  state.recording_file_paths = segments_holding_audio(state.recording_file_paths);
  // Has to follow the filtering, because the paths in the state are handed to the service as the
  // earlier segments.
  auto started = co_await manager_->recover_recording(state);
  if (!started) {
    co_return StepOutcome::abort(std::move(state), fmt::format("Failed to recover recording: {}", started.error()));
  }
  // Fills in a missing start time only, so a known one keeps pointing at the first segment.
  if (!state.recording_start_time) state.recording_start_time = started->started_at_unix_ms;
  state.microphone_input_device = std::move(started->microphone);
  // Adds the new segment after the earlier ones, so that the order of recording is kept and the
  // clean-up knows the capture as its own.
  co_return StepOutcome::continue_with(
      orchestration::push_recording_file_path(std::move(state), std::move(started->recording_filepath)));
}

rt::Task<tl::expected<void, std::string>> StartingRecordingStep::cleanup_on_abort(RecordingState state,
                                                                                 AbortDisposition disposition) {
  // Keep and Discard part here: the first returns from within this block, so the deletions below
  // run for a discarded recording alone.
  if (disposition == AbortDisposition::Keep) {
    // Nobody asked to throw the recording away: it is stopped and queued
    // like a saved one, and no file is deleted.
    auto keep = manager_->keep_capture(state, save_recording::recording_name(state));
    auto kept = co_await std::move(keep);
    if (!kept) log::warn(kTarget, "failed to keep in-flight capture during abort cleanup: {}", kept.error());
    co_return kept;
  }
  // A failure does not end the clean-up: the remaining files are still tried, later errors are
  // logged, and the first one is returned.
  std::optional<std::string> first_error;
  // Comes before the loop so that the capture has been told to stop before its file is deleted.
  auto abort = manager_->abort_capture(state);
  if (auto aborted = co_await std::move(abort); !aborted) {
    log::warn(kTarget, "failed to abort in-flight capture during abort cleanup: {}", aborted.error());
    first_error = aborted.error();
  }
  // Covers the segments from before a recovery as well, which abort_capture does not touch since
  // it deals with the running file.
  for (const auto& path : state.recording_file_paths) {
    auto remove = manager_->delete_recording_file(path);
    auto removed = co_await std::move(remove);
    if (!removed) {
      log::warn(kTarget, "failed to delete segment during abort cleanup: {}: {}", quoted(path), removed.error());
      if (!first_error) first_error = removed.error();
    }
  }
  if (first_error) co_return tl::unexpected(std::move(*first_error));
  co_return tl::expected<void, std::string>{};
}

}  // namespace palvren::recording::steps::starting_recording
