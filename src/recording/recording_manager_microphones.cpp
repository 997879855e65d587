/*
 * Lists the microphones with one marked as selected, applies a microphone choice and keeps the
 * stored ranking of recent choices. A choice is ranked first and then, while a recording runs or
 * stops, passed to the platform recorder; the microphone the recorder reports back is written into
 * the capture state and published. Outside a recording a choice only changes the ranking, which
 * the next listing reads. State changes are made under the lock of state_ and published from a
 * copy after it is released.
 */
#include "recording/recording_manager.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "logging/log.hpp"
#include "recording/recording_manager_impl.hpp"
#include "shared/app_settings.hpp"
#include "shell/plugins/store/plugin.hpp"

namespace palvren::recording {
using namespace manager_detail;
namespace {

constexpr const char* kAvailabilityTarget = "palvren_desktop::recording::audio_input_availability";
// The most microphones the ranking keeps, the latest used first.
constexpr std::size_t kMaxRankedMicrophones = 16;

}  // namespace

// ---- microphones -------------------------------------------------------------------------------------------
rt::Task<tl::expected<std::vector<AudioDevice>, RecordingError>> RecordingManager::list_audio_inputs() {
  auto op = platform_->list_audio_inputs();
  auto listed = co_await std::move(op);
  if (!listed) co_return tl::unexpected(listed.error());
  std::vector<AudioDevice> devices = std::move(*listed);

  // The first source that yields an id wins: the recording's microphone, the default from the
  // settings, the head of the ranking, then the system's default input. The settings and the
  // ranking count only if their device is in the list. With settings naming an unplugged B and a
  // ranking of C, A, a listed C is selected.
  std::optional<std::string> current;
  {
    auto read = get_state();
    const CaptureState state = co_await std::move(read);
    if (const auto* r = std::get_if<Recording>(&state); r && r->params.microphone) current = r->params.microphone->id;
  }
  auto find = [&](const std::string& id) {
    return std::find_if(devices.begin(), devices.end(), [&](const AudioDevice& d) { return d.id == id; });
  };
  if (!current) {
    // Settings that cannot be read fall through to the ranking.
    if (auto settings = shared::get_persisted_settings(app_); settings && settings->default_audio_input) {
      if (find(*settings->default_audio_input) != devices.end()) current = *settings->default_audio_input;
    }
  }
  if (!current) {
    const auto rank = load_mic_rank();
    // Only the latest choice is tried: if it is not listed, the older ranked ids are passed over
    // and the system's default input decides.
    const std::string head = rank.empty() ? std::string() : rank.front();
    if (find(head) != devices.end()) current = head;
  }
  if (!current) {
    auto def = std::find_if(devices.begin(), devices.end(), [](const AudioDevice& d) { return d.is_default; });
    if (def != devices.end()) current = def->id;
  }
  if (current) {
    for (auto& d : devices) d.is_selected = d.id == *current;
  }
  std::vector<AudioDevice> out;
  // The system default entry comes first, and is selected only when none of the sources above gave
  // an id.
  out.push_back(system_default_audio_device(!current));
  for (auto& d : devices) out.push_back(std::move(d));
  co_return out;
}

rt::Task<void> RecordingManager::microphone_in_use_changed(AudioDevice device) {
  CaptureState copy;
  nlohmann::json change = nlohmann::json::object();
  {
    auto guard = co_await state_.lock();
    auto* recording = std::get_if<Recording>(&*guard);
    if (recording == nullptr) co_return;
    // The pages tell the person, by name, which microphone went away and
    // which one records now: a change they did not make.
    change["lost"] = recording->params.microphone ? nlohmann::json(recording->params.microphone->name) : nlohmann::json();
    change["now"] = device.name;
    recording->params.microphone = std::move(device);
    // The recorder changed microphones by itself, so only the state follows and the recorder is
    // not called. The variant stays Recording, which is why the watch needs no new value.
    copy = *guard;
  }
  (void)app_.emit("recording-microphone-lost", std::move(change));
  emit_state(copy);
}

rt::Task<tl::expected<void, RecordingError>> RecordingManager::set_audio_input(std::optional<std::string> device_id) {
  log::info(kTarget, "set_audio_input: device_id={}", device_id ? "Some(" + dq(*device_id) + ")" : std::string("None"));
  if (device_id) {
    // Only a device of this machine is ranked: an id a page makes up would
    // stay in the stored ranking for good.
    bool known = *device_id == "DEFAULT";
    if (!known) {
      auto listing = list_audio_inputs();
      auto listed = co_await std::move(listing);
      if (listed) known = std::any_of(listed->begin(), listed->end(), [&](const AudioDevice& d) { return d.id == *device_id; });
    }
    if (known) update_mic_rank_mru(*device_id);
  }
  auto read = get_state();
  const CaptureState state = co_await std::move(read);
  if (std::holds_alternative<Recording>(state) || std::holds_alternative<Stopping>(state)) {
    log::info(kTarget, "set_audio_input: currently recording or stopping");
    std::optional<std::string> choice;
    // No id and "DEFAULT" both reach the recorder as an empty choice.
    if (device_id && *device_id != "DEFAULT") choice = device_id;
    auto op = platform_->set_audio_input_device(choice);
    auto switched = co_await std::move(op);
    // The pages name the microphone that records: the one chosen (for
    // "Default", the system's default input), or the one kept when the
    // chosen one did not start.
    auto read_now = platform_->recording_microphone();
    // The recording may have ended during these waits, so the call below checks the state again
    // under its lock.
    if (auto now = co_await std::move(read_now)) {
      auto republish = recording_microphone_changed(std::move(*now));
      co_await std::move(republish);
    }
    // The outcome of the switch is returned only after the state was corrected, so a failed switch
    // still leaves the state naming the microphone in use.
    co_return switched;
  }
  co_return tl::expected<void, RecordingError>{};
}

rt::Task<void> RecordingManager::recording_microphone_changed(AudioDevice device) {
  CaptureState copy;
  {
    auto guard = co_await state_.lock();
    auto* recording = std::get_if<Recording>(&*guard);
    if (recording == nullptr) co_return;
    // An unchanged device returns before publishing, so repeating a choice sends no second state
    // event.
    if (recording->params.microphone && *recording->params.microphone == device) co_return;
    recording->params.microphone = std::move(device);
    copy = *guard;
  }
  emit_state(copy);
}

std::vector<std::string> RecordingManager::load_mic_rank() {
  auto store = prefs_store();
  if (!store) return {};
  (void)store->reload();
  auto value = store->get(kAudioMicRankKey);
  if (!value || !value->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& v : *value) {
    // One entry that is not a string discards the whole ranking, and the next update then stores a
    // fresh one.
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Moves the id to the front: with A, B, C stored, choosing C gives C, A, B. A new id on a full
// ranking of 16 makes 17, and the loop drops the last one.
void RecordingManager::update_mic_rank_mru(const std::string& device_id) {
  auto rank = load_mic_rank();
  std::erase(rank, device_id);
  rank.insert(rank.begin(), device_id);
  std::vector<std::string> unique;
  for (auto& id : rank) {
    if (unique.size() == kMaxRankedMicrophones) break;
    if (std::find(unique.begin(), unique.end(), id) == unique.end()) unique.push_back(std::move(id));
  }
  auto store = prefs_store();
  if (!store) return;
  store->set(kAudioMicRankKey, Json(unique));
  (void)store->save();
}

bool audio_input_availability(const ListInputDevices& list_input_devices) {
  if (!list_input_devices) return true;
  auto devices = list_input_devices();
  // Only an enumeration that succeeds with an empty list reports that there is no input.
  if (devices) return !devices->empty();
  log::warn(kAvailabilityTarget, "[audio-input] device enumeration failed, assuming a device is present: {}",
            fmt::format("CoreAudio device enumeration failed with status {}", devices.error()));
  return true;
}

bool RecordingManager::audio_input_availability() const {
  // The qualified name is needed because the member of the same name hides the free function.
  return recording::audio_input_availability(list_input_devices_);
}

}  // namespace palvren::recording
