// The microphones as a person meets them, on a real web engine (GTK +
// WebKitGTK on a virtual display) over a real sound server: this program
// starts its own PulseAudio daemon in a private runtime folder (a default
// output "speakers" and one microphone, "DeskMic", a source over a null
// sink's monitor), and the application set up as at start finds it. While
// nothing records, a microphone plugged in (a null source loaded, "Null
// Input") comes into the page's list and one unplugged leaves it; during a
// recording, a microphone chosen in the list, and then
// "Default", is what the card and the toolbar name. Screenshots go to the
// test output folder.
//
// The executable runs itself again under `xvfb-run -a`; without a display
// it skips.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_devices/audio_devices.hpp"
#include "shell/app.hpp"
#include "shell/backends/gtk/gtk_backend.hpp"
#include "shell/plugins/opener/plugin.hpp"
#include "support/gui_app.hpp"
#include "support/gui_display.hpp"
#include "support/main_page_app.hpp"
#include "support/pulse_daemon.hpp"

namespace palvren::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using shell::gtk::GtkBackend;

std::string by_id(const std::string& id) { return "document.getElementById(" + json(id).dump() + ")"; }
// The names the page's microphone list offers.
std::string listed(const std::string& name) {
  return "[..." + by_id("microphones") + ".options].some((o) => o.textContent === " + json(name).dump() + ")";
}
// Chooses the list's entry `value`, as a person does.
std::string choose(const std::string& value) {
  return "(() => { const s = " + by_id("microphones") + "; s.value = " + json(value).dump() +
         "; s.dispatchEvent(new Event('change')); return true; })()";
}
std::string card_names(const std::string& name) {
  return by_id("recording-step") + ".dataset.step === 'Recording' && " + by_id("microphone-in-use") +
         ".textContent === " + json("Recording with: " + name).dump();
}

std::string first_line(const std::string& text) { return text.substr(0, text.find_first_of("\r\n")); }

TEST(MicrophonesGui, TheListFollowsThePlugsAndTheCardAndToolbarNameTheMicrophoneThatRecords) {
  if (!shell::gtk::display_present()) GTEST_SKIP() << "no display, and xvfb-run is not installed";
  palvren::testing::PulseDaemon daemon;
  ASSERT_TRUE(daemon.start("pulse-mics"));
  ASSERT_TRUE(palvren::testing::run_command("pactl load-module module-null-sink sink_name=speakers"));
  ASSERT_TRUE(palvren::testing::run_command("pactl load-module module-null-sink sink_name=desk_feed"));
  ASSERT_TRUE(palvren::testing::run_command(
      "pactl load-module module-remap-source source_name=desk master=desk_feed.monitor "
      "source_properties=device.description=DeskMic"));
  ASSERT_TRUE(palvren::testing::run_command("pactl set-default-source desk"));
  ASSERT_TRUE(palvren::testing::run_command("pactl set-default-sink speakers"));
  // The process's device layer is built anew, over this daemon.
  platform::audio_devices::set_default_devices(nullptr);
  palvren::testing::EnvVar pulse("PALVREN_AUDIO_BACKEND", "pulse");

  auto created = GtkBackend::create(shell::gtk::GtkBackendOptions{.ephemeral = true});
  ASSERT_TRUE(created) << created.error();
  palvren::testing::MainPageMachine machine;

  palvren::testing::PageSteps run;
  run.backend = *created;
  run.output = palvren::testing::screenshot_folder(PALVREN_TEST_OUTPUT_DIR, {}, "app_microphones_");
  run.shot_prefix = "app_microphones";

  palvren::testing::LogLines log;
  auto full = palvren::testing::full_app(run.backend, machine.home.path());
  ASSERT_TRUE(full) << full.error();
  palvren::testing::add_start_plugins(full->builder, std::make_shared<shell::plugins::opener::RecordingLauncher>(),
                                      log.plugin());
  std::string setup_failure;
  full->builder.setup([&setup_failure](shell::App& app) -> tl::expected<void, std::string> {
    auto ready = palvren::testing::set_up_as_at_start(app, shell::LogicalSize{1366, 768});
    if (!ready) setup_failure = ready.error();
    return ready;
  });
  full->builder.invoke_handler(full->commands);
  auto built = full->builder.build();
  ASSERT_TRUE(built) << built.error();
  run.app.emplace(built->handle());

  // What the toolbar's page names, read at every tick of a step that asks.
  std::string toolbar_names;
  auto toolbar_reads = [&](const std::string& name) {
    return [&run, &toolbar_names, name] {
      run.backend->evaluate("toolbar", by_id("toolbar-microphone") + "?.textContent ?? ''",
                            [&toolbar_names](GtkBackend::EvalResult r) {
                              if (r && r->is_string()) toolbar_names = r->get<std::string>();
                            });
      return toolbar_names == name;
    };
  };
  std::string plugged_module;
  auto plug = [&] {
    auto loaded = palvren::testing::run_command(
        "pactl load-module module-null-source source_name=plugged");
    if (!loaded) return run.fail("the null source could not be loaded");
    plugged_module = first_line(*loaded);
  };
  auto unplug = [&] {
    if (!palvren::testing::run_command("pactl unload-module " + plugged_module)) run.fail("the null source stayed");
  };

  run.steps = {
      // Idle: the one microphone there is, a real one (no notice of
      // simulated devices).
      {"idle", listed("DeskMic") + " && !" + listed("Null Input") + " && " + by_id("audio-simulated") + ".hidden", nullptr,
       plug},
      // Plugged in while nothing records: offered at once.
      {"plugged_in_while_idle", listed("Null Input"), nullptr, unplug},
      {"unplugged_while_idle", listed("DeskMic") + " && !" + listed("Null Input"), nullptr, plug},
      {"plugged_in_again", listed("Null Input"), nullptr,
       [&] { run.js(by_id("start-recording") + ".click(); true"); }},
      // The recording takes the default input.
      {"recording_on_the_default", card_names("DeskMic"), toolbar_reads("DeskMic"), [&] { run.js(choose("plugged")); }},
      // Chosen in the list during the recording: the card and the toolbar
      // name it.
      {"switched_to_the_plugged_one", card_names("Null Input"), toolbar_reads("Null Input"),
       [&] { run.js(choose("DEFAULT")); }},
      // "Default": the system's default input records, and is named.
      {"switched_to_default", card_names("DeskMic"), toolbar_reads("DeskMic"),
       [&] { run.js(by_id("stop-recording") + ".click(); true"); }},
      {"stopped", by_id("recording-step") + ".dataset.step === 'idle'", nullptr, nullptr},
  };

  const int code = palvren::testing::run_page_steps(*built, run, std::chrono::seconds(90));
  run.app.reset();
  platform::audio_devices::set_default_devices(nullptr);

  ASSERT_TRUE(setup_failure.empty()) << setup_failure;
  ASSERT_TRUE(run.done) << run.failure << " (" << run.at << " of " << run.steps.size() << " steps)\n" << log.text();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(run.shots.size(), run.steps.size());
  for (const auto& shot : run.shots) EXPECT_GT(fs::file_size(shot), 0u) << shot;
}

}  // namespace
}  // namespace palvren::app

int main(int argc, char** argv) { return palvren::testing::run_gui_tests(argc, argv); }
