/*
 * Adds six async commands whose coroutines call RecordingManager and shape what it gives into a
 * reply. Four of them take the manager as a service and so fail before their body when it is not
 * managed; the spectrum and the availability take the app instead and still answer without a
 * manager.
 */
#include "commands/recording_commands.hpp"

#include <fmt/format.h>

#include "commands/frame_commands.hpp"
#include "recording/platform_recorder.hpp"
#include "recording/recording_manager.hpp"
#include "services/palvren_api/palvren_api_client.hpp"

namespace palvren::commands {
namespace {

using recording::RecordingManager;
using services::palvren_api::PalvrenApiClient;


// The null reply comes once the awaited operation has finished and passes on nothing of its
// outcome. A name over 1024 bytes is refused by the Title reader, so no quit is tried.
rt::Task<Reply> try_quit(std::shared_ptr<RecordingManager> manager, Title recording_name) {
  auto op = manager->try_quit_while_recording(std::move(recording_name.text));
  co_await std::move(op);
  co_return ok();
}

// The API client is a required service, so without it the title is not even set as pending.
rt::Task<Reply> set_title(std::shared_ptr<RecordingManager> manager, std::shared_ptr<PalvrenApiClient> api,
                          Title title) {
  auto set = manager->set_pending_title(std::move(title.text));
  // Awaited before the flush starts, so that the flush finds this title and not an earlier one.
  co_await std::move(set);
  auto flush = manager->flush_pending_title(std::move(api));
  co_await std::move(flush);
  co_return ok();
}

rt::Task<Reply> spectrum(shell::App app) {
  // Starts as an explicit array so that a missing manager or an empty snapshot answers [] and not
  // null.
  nlohmann::json levels = nlohmann::json::array();
  if (auto manager = app.try_state<RecordingManager>()) {
    // Each float widens to a double, so a level of 0.1 goes out as about 0.100000001.
    for (float v : manager->analyzer()->compute_levels_snapshot()) levels.push_back(v);
  }
  co_return ok(std::move(levels));
}

rt::Task<Reply> list_inputs(std::shared_ptr<RecordingManager> manager) {
  auto op = manager->list_audio_inputs();
  auto devices = co_await std::move(op);
  // A failure is answered as text, while a list without devices succeeds with [].
  if (!devices) co_return fail(devices.error().display());
  shell::Json out = shell::Json::array();
  for (const auto& d : *devices) out.push_back(d.to_json());
  co_return ok(std::move(out));
}

// A missing or null "deviceId" reaches the manager as an empty optional and is not refused here.
rt::Task<Reply> set_input(std::shared_ptr<RecordingManager> manager, std::optional<std::string> device_id) {
  auto op = manager->set_audio_input(std::move(device_id));
  auto set = co_await std::move(op);
  if (!set) co_return fail(set.error().display());
  co_return ok();
}

rt::Task<Reply> availability(shell::App app) {
  recording::AudioInputAvailability answer;
  auto manager = app.try_state<RecordingManager>();
  // Without a manager the answer is worked out from an empty argument, so the page still gets a
  // reply in the usual form.
  answer.has_input_device = manager ? manager->audio_input_availability() : recording::audio_input_availability({});
  auto reply = answer.to_json();
  // Without a sound server the devices are simulated: nothing a person says
  // is recorded, and the page says so.
  if (auto recorder = app.try_state<recording::PlatformRecorder>(); recorder && recorder->records_simulated_devices()) {
    // Set only in this case; for other recorders this code adds no "simulated": false.
    reply["simulated"] = true;
  }
  co_return ok(std::move(reply));
}

}  // namespace

tl::expected<void, std::string> register_recording_commands(CommandTable& table) {
  // Each name is written once for the table and again for this text, so a rename has to change
  // both. The first name already taken ends the registration.
  auto twice = [](const char* name) { return tl::unexpected(fmt::format("command {} registered twice", name)); };
  if (!table.add_async("cmd_try_quit_while_recording", kMainWindowOnly, try_quit, service<RecordingManager>("manager"),
                       arg<Title>("recordingName"))) {
    return twice("cmd_try_quit_while_recording");
  }
  if (!table.add_async("cmd_set_recording_title", kCallingPages, set_title, service<RecordingManager>("manager"),
                       service<PalvrenApiClient>("api"), arg<Title>("title"))) {
    return twice("cmd_set_recording_title");
  }
  if (!table.add_async("cmd_get_audio_spectrum", kCallingPages, spectrum, app_handle())) {
    return twice("cmd_get_audio_spectrum");
  }
  if (!table.add_async("cmd_list_audio_inputs", kCallingPages, list_inputs, service<RecordingManager>("manager"))) {
    return twice("cmd_list_audio_inputs");
  }
  if (!table.add_async("cmd_set_audio_input", kCallingPages, set_input, service<RecordingManager>("manager"),
                       optional_arg<std::string>("deviceId"))) {
    return twice("cmd_set_audio_input");
  }
  if (!table.add_async("cmd_get_audio_input_availability", kCallingPages, availability, app_handle())) {
    return twice("cmd_get_audio_input_availability");
  }
  return {};
}

}  // namespace palvren::commands
