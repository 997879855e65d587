#pragma once
// The set-up hook of the full application: it builds and registers every
// shared service in a fixed order, wires them (setup_common) and finishes
// the window set-up.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "services/statsig/statsig.hpp"
#include "shell/app.hpp"
#include "shell/builder.hpp"

namespace palvren::platform::power {
class PowerManagement;
}

namespace palvren::app {

inline constexpr const char* kUploadsStore = "uploads.dat";
inline constexpr const char* kRecordingBackupStore = "recording_state_backup.dat";

struct SetupOptions {
  // The feature-gate client's first fetch may hold the main window back at
  // most this long (it waits on the network).
  std::chrono::milliseconds feature_gate_wait{std::chrono::seconds(5)};
  // The feature-gate client's options; nullopt: from the configuration.
  std::optional<services::statsig::StatsigClientOptions> feature_gate;
  // Told the name of every step as it runs (tests).
  std::function<void(std::string_view step)> spy;
  // The connectivity probe's address; nullopt: the deployment setting.
  std::optional<std::string> connectivity_probe_url;
  // Power management; null: systemd-logind on the system bus.
  std::shared_ptr<platform::power::PowerManagement> power;
};

using Result = tl::expected<void, std::string>;

// The steps in order; the first error ends them and is returned.
Result run_setup(shell::App& app, const SetupOptions& options = {});
// run_setup as the shell's set-up hook: an error is fatal.
shell::SetupHook make_setup_hook(SetupOptions options = {});

Result setup_dependencies(shell::App& app, const SetupOptions& options);
Result setup_platform_dependencies(shell::App& app, const SetupOptions& options);
Result setup_frame_uploader(shell::App& app, const SetupOptions& options);
// The recording orchestrator's part: its backup store must open.
Result setup_recording_orchestrator(shell::App& app, const SetupOptions& options);
Result setup_common(shell::App& app, const SetupOptions& options);

// Opens the store `name`; only a store that cannot be opened at all fails
// (a corrupt file is moved aside by the store and the store opens empty).
Result require_store(const shell::App& app, const char* name, const char* failure);

}  // namespace palvren::app
