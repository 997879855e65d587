/*
 * Builds the recording flow and registers it with the application, and gives recordings that no
 * flow will finish a way into the upload queue. setup_recording_orchestrator opens the backup
 * store, sets up the steps in a fixed order and then ties the orchestrator to the other managers
 * through weak references. UploadQueueOrphans goes to that orchestrator and queues leftover
 * segments, after checking what the recording manager and the queue already hold.
 * UnsavedRecordingSalvage works pass by pass on a stopped recording, with two flags as its memory
 * in between.
 */
#include "recording_orchestration/setup.hpp"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "auth/auth_manager.hpp"
#include "logging/log.hpp"
#include "recording/recording_manager.hpp"
#include "recording_orchestration/backup.hpp"
#include "recording_orchestration/steps/currently_recording.hpp"
#include "recording_orchestration/steps/request_permissions.hpp"
#include "recording_orchestration/steps/save_recording.hpp"
#include "recording_orchestration/steps/session_creation.hpp"
#include "recording_orchestration/steps/starting_recording.hpp"
#include "runtime/runtime.hpp"
#include "shell/plugins/store/plugin.hpp"
#include "services/palvren_api/session_api.hpp"
#include "utils/confined_path.hpp"
#include "upload_queue/upload_queue.hpp"

namespace palvren::recording::orchestration {
namespace {

constexpr std::string_view kTarget = "palvren_desktop::recording::orchestration::setup";

// "2025-03-05T14:03:09.026000+00:00".
std::string rfc3339_micros(std::chrono::system_clock::time_point at) {
  // Both roundings go down, not towards zero, so that a time before 1970 keeps its seconds and its
  // fraction consistent.
  const auto micros = std::chrono::floor<std::chrono::microseconds>(at);
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(at));
  std::tm t{};
  gmtime_r(&seconds, &t);
  // The second modulo makes the fraction non-negative: one microsecond before 1970 gives -1, then
  // 999999, which belongs to the second 23:59:59 that the floor above chose.
  const auto fraction = (micros.time_since_epoch().count() % 1000000 + 1000000) % 1000000;
  // tm_year counts from 1900 and tm_mon from 0, so March 2025 arrives here as 125 and 2. The fixed
  // +00:00 is right because gmtime_r yields UTC.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}+00:00", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                     t.tm_hour, t.tm_min, t.tm_sec, fraction);
}

// Adds the files a queued item refers to. An item with another kind of source adds nothing, and
// the set absorbs a path that two items share.
void held_paths(const upload_queue::QueueItem& item, std::set<std::string>& out) {
  if (const auto* segmented = std::get_if<upload_queue::Segmented>(&item.source)) {
    out.insert(segmented->paths.begin(), segmented->paths.end());
  } else if (const auto* whole = std::get_if<upload_queue::Consolidated>(&item.source)) {
    out.insert(whole->path);
  }
}

// Whether any of `paths` is one of the segments of `state`.
bool names_any(const RecordingState& state, const std::vector<std::filesystem::path>& paths) {
  return std::any_of(paths.begin(), paths.end(), [&state](const auto& p) {
    // Paths are compared as written, without resolving links or dots: "/a/x" and "/a/./x" count as
    // different files.
    return std::find(state.recording_file_paths.begin(), state.recording_file_paths.end(), p) !=
           state.recording_file_paths.end();
  });
}

}  // namespace

// Over successive passes with the same stuck recording: the first sets seen_unsaved_ and leaves,
// the second tries and warns if that fails, the third logs a further failure at debug level, and a
// later success logs once and clears failing_.
rt::Task<void> UnsavedRecordingSalvage::run() {
  if (!recordings_) co_return;
  const bool stopped = std::holds_alternative<capture_state::Stopped>(co_await recordings_->get_state());
  // An active flow or a running abort clean-up may still save the recording itself, so both count
  // as nothing to salvage and start the two-pass wait afresh.
  if (!stopped || (flows_ && (flows_->is_recording_flow_active() || flows_->is_abort_cleanup_running()))) {
    // Whatever saved or replaced it, a later failure is a new spell.
    seen_unsaved_ = false;
    failing_ = false;
    co_return;
  }
  // The first pass that finds it leaves it to the clean-up of the flow that
  // just ended, which saves it under its own name.
  if (!std::exchange(seen_unsaved_, true)) co_return;
  auto salvage = recordings_->salvage_stopped_recording();
  auto salvaged = co_await std::move(salvage);
  if (salvaged) {
    // The message appears just after an earlier failure; a salvage that works at the first try
    // stays silent here. seen_unsaved_ keeps its value until a pass finds nothing to salvage.
    if (std::exchange(failing_, false)) log::info(kTarget, "the stopped recording that could not be saved is queued now");
    co_return;
  }
  if (!std::exchange(failing_, true)) {
    log::warn(kTarget, "the stopped recording could not be queued, trying again on the next pass: {}",
              salvaged.error().display());
  } else {
    log::debug(kTarget, "the stopped recording still could not be queued: {}", salvaged.error().display());
  }
}

// The state is taken by reference across suspensions, so the caller has to keep it alive until
// this task ends; queue_segments does so by awaiting it with its own copy.
rt::Task<void> UploadQueueOrphans::discard_empty_capture(const RecordingState& state) {
  const std::vector<std::filesystem::path> folders = util::capture_folders(app_);
  for (const auto& path : state.recording_file_paths) {
    // Only the application's own, empty capture files.
    auto own = util::confined_recording_file(path, folders);
    std::error_code ec;
    // Whatever is in doubt stays on disk: a path outside the capture folders, something that is
    // not a regular file, a file with content, or one whose size can't be read.
    if (!own || !std::filesystem::is_regular_file(*own, ec) || std::filesystem::file_size(*own, ec) != 0 || ec) continue;
    if (std::filesystem::remove(*own, ec)) log::info(kTarget, "discarded the empty capture {}", own->string());
  }
  // An offline recording has no session on the server to end, so its empty files are all there is
  // to remove.
  if (!state.session || !state.session->is_online()) co_return;
  const std::string session = state.session->session_id;
  auto sessions = app_.try_state<services::palvren_api::SessionApiCalls>();
  if (!sessions) {
    log::warn(kTarget, "the session {} of an empty capture stays open: no backend client", session);
    co_return;
  }
  std::optional<std::string> start;
  // The stored start is in Unix milliseconds. Without one the session is ended with no start time,
  // while the end is the moment of this clean-up.
  if (state.recording_start_time) {
    start = rfc3339_micros(std::chrono::system_clock::time_point(std::chrono::milliseconds(*state.recording_start_time)));
  }
  // A failure is logged and not passed on, so the caller still reports success and the session
  // isn't tried again from here.
  auto ended = co_await sessions->end_session(session, std::move(start), rfc3339_micros(std::chrono::system_clock::now()));
  if (!ended) {
    log::warn(kTarget, "failed to end the session {} of an empty capture: {}", session, ended.error());
  } else {
    log::info(kTarget, "ended the session {} of an empty capture", session);
  }
}

rt::Task<bool> UploadQueueOrphans::holds_stopped_recording(RecordingState state) {
  auto manager = app_.try_state<RecordingManager>();
  if (!manager) co_return false;
  const CaptureState current = co_await manager->get_state();
  const auto* stopped = std::get_if<capture_state::Stopped>(&current);
  // One shared file is enough: a stopped recording with segments a and b matches a state that
  // names just b.
  co_return stopped != nullptr && names_any(state, stopped->recording_filepaths);
}

// Settles first whether the recording manager still has these files, then drops those the queue
// holds, and queues the rest as one item. Having nothing left to queue is a success; an error
// means the segments weren't handed over, for instance because the capture still runs.
rt::Task<tl::expected<void, std::string>> UploadQueueOrphans::queue_segments(RecordingState state, std::string reason,
                                                                             std::optional<auth::RecordOwner> owner) {
  auto queue = app_.try_state<upload_queue::PersistentUploadQueue>();
  if (!queue) co_return tl::unexpected(std::string("PersistentUploadQueue not found in app state"));
  auto manager = app_.try_state<RecordingManager>();
  if (manager) {
    auto ours = [&state](const std::vector<std::filesystem::path>& paths) { return names_any(state, paths); };
    const CaptureState current = co_await manager->get_state();
    if (const auto* running = std::get_if<capture_state::Recording>(&current)) {
      // A file still being written is no recording to upload: the flow or
      // clean-up that runs it saves it when it stops.
      auto files = running->params.prior_segment_filepaths;
      // Segments from before a resume belong to the running capture as much as the file being
      // written, so a match on one of them also refuses the request.
      files.push_back(running->recording_filepath);
      if (ours(files)) co_return tl::unexpected(std::string("that recording is still being captured"));
    }
    // A recording that stopped but was not saved when the process ended is
    // still the recording manager's: saving it hands it over once.
    if (const auto* stopped = std::get_if<capture_state::Stopped>(&current)) {
      if (ours(stopped->recording_filepaths)) {
        // A failed save doesn't end the recovery: the segments that are still on disk and not
        // queued go through the steps below.
        auto saved = co_await manager->save_recording(steps::save_recording::recording_name(state));
        if (!saved) log::warn(kTarget, "failed to save the stopped recording during recovery: {}", saved.error().display());
      }
    }
  }
  // Read after the save above, so that files which that save has just queued are seen as held and
  // aren't queued twice. If the list can't be read, nothing is queued, since duplicates couldn't
  // be ruled out.
  auto items = queue->get_all_items();
  if (!items) co_return tl::unexpected(std::move(items.error()));
  std::set<std::string> held;
  for (const auto& item : *items) held_paths(item, held);

  upload_queue::Segmented segments;
  bool any_held = false;
  for (const auto& path : state.recording_file_paths) {
    std::error_code ec;
    // Noted before the file checks, so that a held segment counts even when its file is missing or
    // empty. With a held and b empty, nothing is queued, but the session is left open for the item
    // that holds a.
    if (held.contains(path.string())) any_held = true;
    // Missing and empty segments are left out one by one; the others are still queued, in the
    // order the state lists them.
    if (!std::filesystem::is_regular_file(path, ec) || std::filesystem::file_size(path, ec) == 0 || ec) continue;
    if (held.contains(path.string())) continue;
    segments.paths.push_back(path.string());
  }
  if (segments.paths.empty()) {
    // Nothing was recorded (a capture ended before its first audio reached
    // the file): the empty files go and so does the session, which would
    // otherwise stay active with nothing ever uploaded to it.
    if (!any_held) co_await discard_empty_capture(state);
    co_return tl::expected<void, std::string>{};
  }
  log::info(kTarget, "queueing {} recovered recording segment(s) ({})", segments.paths.size(), reason);
  // Through the recording manager's hand-off, as a salvaged recording.
  if (manager) {
    RecordingHandOff hand_off;
    for (const auto& p : segments.paths) hand_off.recording_filepaths.emplace_back(p);
    hand_off.final_filename = steps::save_recording::recording_name(state);
    // A state without a start time gets the present moment, as the hand-off needs a number here.
    hand_off.started_at_unix_ms = state.recording_start_time.value_or(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    // A session that isn't online is left out, so the hand-off carries no session id for it.
    if (state.session && state.session->is_online()) hand_off.session_id = state.session->session_id;
    if (state.associated_event) {
      hand_off.params.user_event_group_id = state.associated_event->id;
      hand_off.metadata.calendar_event_id = state.associated_event->calendar_event_id;
    }
    hand_off.params.detected_platform = state.detected_platform;
    hand_off.origin = upload_queue::OrphanRecovery{std::nullopt};
    // The owner goes on as it came, even when there is none; the fallback to the current sign-in
    // belongs to the direct route further down.
    hand_off.owner = std::move(owner);
    auto queued = co_await manager->prepare_and_add_recording_to_upload_queue(std::move(hand_off));
    if (!queued) co_return tl::unexpected(queued.error().display());
    co_return tl::expected<void, std::string>{};
  }
  // Without a recording manager the item is enqueued directly, and the metadata is filled in here
  // from the same state.
  upload_queue::RecordingMetadata metadata;
  if (state.session && state.session->is_online()) metadata.session_id = state.session->session_id;
  if (state.associated_event) {
    metadata.user_event_group_id = state.associated_event->id;
    metadata.calendar_event_id = state.associated_event->calendar_event_id;
  }
  // Unlike the hand-off above, this route leaves the start time unset when the state has none.
  if (state.recording_start_time) {
    metadata.start_time = rfc3339_micros(std::chrono::system_clock::time_point(
        std::chrono::milliseconds(*state.recording_start_time)));
  }
  metadata.end_time = rfc3339_micros(std::chrono::system_clock::now());
  metadata.final_filename = steps::save_recording::recording_name(state);
  metadata.origin = upload_queue::OrphanRecovery{std::nullopt};
  // An owner given by the caller wins. Otherwise the account signed in now is used, and without a
  // sign-in the item gets an empty owner.
  if (!owner) owner = signed_in_account(app_)().value_or(auth::RecordOwner{});
  auto queued = queue->enqueue(std::move(segments), std::move(metadata), std::move(*owner));
  if (!queued) co_return tl::unexpected(std::move(queued.error()));
  co_return tl::expected<void, std::string>{};
}

CurrentAccount signed_in_account(shell::App app) {
  // The app handle is captured by value, so the returned function may outlive this call, and a
  // sign-in that changes later is picked up.
  return [app]() -> std::optional<auth::RecordOwner> {
    auto auth = app.try_state<auth::AuthManager>();
    if (!auth) return std::nullopt;
    return auth->current_owner();
  };
}

// Stops at the first error and returns its text. The managers are looked up after the steps are
// set up, because the steps register the ones for permissions and for starting; the final hooks
// need the finished orchestrator.
tl::expected<std::shared_ptr<RecordingOrchestrator>, std::string> setup_recording_orchestrator(
    shell::App& app, const std::function<void(std::string_view)>& registered) {
  auto note = [&registered](std::string_view name) {
    if (registered) registered(name);
  };
  auto store = shell::plugins::store::open_store(app, kBackupStoreName);
  if (!store) return tl::unexpected(fmt::format("failed to open recording state backup store: {}", store.error()));
  auto backup = std::make_shared<RecordingStateBackupService>(std::move(*store), util::capture_folders(app),
                                                              signed_in_account(app));
  app.manage<ManageRecordingStateBackup>(backup);
  if (auto auth = app.try_state<auth::AuthManager>()) {
    // The authentication manager keeps this callback, so it holds the backup weakly and does
    // nothing once the backup is gone. The returned list names what was changed, and is empty when
    // owner_known returns false.
    std::weak_ptr<RecordingStateBackupService> weak = backup;
    auth->add_owner_known_step([weak](const auth::RecordOwner& owner, auth::OwnerFill fill) {
      auto self = weak.lock();
      if (!self || !self->owner_known(owner, fill)) return std::vector<std::string>{};
      return std::vector<std::string>{"the recording state backup"};
    });
  }

  // The order of this list is the order handed to the orchestrator: permissions, session, start,
  // capture, save. A step added here has to go in its proper place.
  std::vector<std::shared_ptr<ManageRecordingStep>> steps;
  auto add = [&steps](tl::expected<std::shared_ptr<ManageRecordingStep>, std::string> step)
      -> tl::expected<void, std::string> {
    if (!step) return tl::unexpected(std::move(step.error()));
    steps.push_back(std::move(*step));
    return {};
  };
  note("RequestPermissionsManager");
  if (auto r = add(steps::request_permissions::RequestPermissionsStep::setup(app)); !r) return tl::unexpected(r.error());
  if (auto r = add(steps::session_creation::SessionCreationStep::setup(app)); !r) return tl::unexpected(r.error());
  note("StartingRecordingManager");
  if (auto r = add(steps::starting_recording::StartingRecordingStep::setup(app)); !r) return tl::unexpected(r.error());
  note("CurrentlyRecordingManager");
  if (auto r = add(steps::currently_recording::CurrentlyRecordingStep::setup(app)); !r) return tl::unexpected(r.error());
  note("SaveRecordingManager");
  if (auto r = add(steps::save_recording::SaveRecordingStep::setup(app)); !r) return tl::unexpected(r.error());

  // The callback outlives this function's reference parameter, so it carries a copy of the handle.
  shell::App handle = app;
  auto on_change = [handle] {
    // A flow that begins after "Save and quit" calls the quit off, and the
    // pages hear that before the flow's new state.
    if (auto manager = handle.try_state<RecordingManager>()) manager->note_recording_activity();
    (void)handle.emit("recording-orchestrator-state-changed");
  };
  note("OrchestrateRecordingFlow");
  // The backup is moved in here, its last use in this function; the registration above was made
  // from the same shared pointer.
  auto orchestrator =
      RecordingOrchestrator::create(std::move(steps), std::move(backup), std::move(on_change), &app.runtime(),
                                    std::make_shared<UploadQueueOrphans>(app), signed_in_account(app));
  app.manage<OrchestrateRecordingFlow>(orchestrator);
  if (auto permissions = app.try_state<steps::request_permissions::RequestPermissionsManager>()) {
    // A flow cancelled while it asks for permissions ends without an answer.
    std::weak_ptr<steps::request_permissions::RequestPermissionsManager> weak = permissions;
    // The orchestrator holds the permissions manager weakly, so the hook doesn't extend its life,
    // and a cancel after it is gone has no effect.
    orchestrator->set_cancel_hook([weak] {
      if (auto self = weak.lock()) (void)self->abort_permissions();
    });
  }
  if (auto starting = app.try_state<steps::starting_recording::StartingRecordingManager>()) {
    // The capture is the flow's: its owner, and no start once the flow is
    // to end.
    std::weak_ptr<RecordingOrchestrator> weak = orchestrator;
    // Two questions for the flow: whose capture this is, and whether there is a reason to refuse
    // it. With the orchestrator gone both answer with nothing, which means no owner and no
    // refusal.
    starting->set_flow_gate({[weak]() -> std::optional<auth::RecordOwner> {
                               auto self = weak.lock();
                               return self ? self->flow_owner() : std::nullopt;
                             },
                             [weak]() -> std::optional<std::string> {
                               auto self = weak.lock();
                               return self ? self->capture_refusal() : std::nullopt;
                             }});
  }
  if (auto manager = app.try_state<RecordingManager>()) {
    // A flow started after "Save and quit" calls the quit off.
    std::weak_ptr<RecordingOrchestrator> weak = orchestrator;
    // The manager gets a function rather than a number, so it can read the current count whenever
    // it needs it; the count reads 0 once the orchestrator is gone.
    manager->set_recording_flow_count([weak]() -> std::uint64_t {
      auto self = weak.lock();
      return self ? self->flows_started() : 0;
    });
  }
  return orchestrator;
}

}  // namespace palvren::recording::orchestration
