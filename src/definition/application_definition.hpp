#pragma once
// The application definition: the one fixed record from which the shell
// builds the application (identity and version, the "main" and "toolbar"
// windows, security, build and bundle settings, plugin configuration,
// package information, the default window icon, the embedded web assets and
// the command-access tables). Built once per process; read-only afterwards.
//
//   auto definition = definition::build_application_definition(definition::embedded_web_assets());
//   shell::Builder builder;
//   builder.context(definition->shell_context());

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "definition/authority.hpp"
#include "definition/embedded_assets.hpp"
#include "shell/builder.hpp"
#include "shell/window.hpp"

namespace palvren::definition {

// The application identifier: it names the application's folders, desktop
// entry and icon.
inline constexpr const char* kIdentifier = "com.palvren.desktop";

// ---- windows ------------------------------------------------------------------------

// An application page (a path served from the embedded assets) or an
// outside address.
struct WindowUrl {
  enum class Kind { App, External };
  Kind kind = Kind::App;
  std::string value = "index.html";
  bool operator==(const WindowUrl&) const = default;
};

struct OverflowMargin {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const OverflowMargin&) const = default;
};
// On/off, or on with a margin taken off the monitor first.
using PreventOverflow = std::variant<bool, OverflowMargin>;

enum class Theme { Light, Dark };
enum class ScrollBarStyle { Default, FluentOverlay };
enum class BackgroundThrottling { Disabled, Suspend, Throttle };

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba&) const = default;
};

struct WindowEffects {
  std::vector<std::string> effects;
  std::optional<std::string> state;
  std::optional<double> radius;
  std::optional<Rgba> color;
  bool operator==(const WindowEffects&) const = default;
};

struct Position {
  double x = 0;
  double y = 0;
  bool operator==(const Position&) const = default;
};

// One window of the window list; members in their configuration order,
// defaults as the shell applies them to a field a configuration leaves out.
struct WindowDefinition {
  std::string label = "main";
  bool create = true;
  WindowUrl url;
  std::optional<std::string> user_agent;
  bool drag_drop_enabled = true;
  bool center = false;
  std::optional<double> x;
  std::optional<double> y;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<PreventOverflow> prevent_overflow;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  std::string title = "Shell App";  // the shell's default title
  bool fullscreen = false;
  bool focus = true;
  bool focusable = true;
  bool transparent = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_bottom = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  std::optional<std::string> window_classname;
  std::optional<Theme> theme;
  shell::TitleBarStyle title_bar_style = shell::TitleBarStyle::Visible;
  std::optional<Position> traffic_light_position;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  std::optional<std::string> tabbing_identifier;
  std::optional<std::string> additional_browser_args;
  bool shadow = true;
  std::optional<WindowEffects> window_effects;
  bool incognito = false;
  std::optional<std::string> parent;
  std::optional<std::string> proxy_url;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  std::optional<bool> devtools;
  std::optional<Rgba> background_color;
  std::optional<BackgroundThrottling> background_throttling;
  bool javascript_disabled = false;
  bool allow_link_preview = true;
  bool disable_input_accessory_view = false;
  std::optional<std::string> data_directory;
  std::optional<std::array<std::uint8_t, 16>> data_store_identifier;
  ScrollBarStyle scroll_bar_style = ScrollBarStyle::Default;
  std::optional<std::string> activity_name;
  std::optional<std::string> created_by_activity_name;
  std::optional<std::string> requested_by_scene_identifier;
  bool general_autofill_enabled = true;

  bool operator==(const WindowDefinition&) const = default;
};

// The two window properties a title-bar style sets.
struct TitleBarProperties {
  bool transparent_title_bar;
  bool full_size_content_view;
};
TitleBarProperties title_bar_properties(shell::TitleBarStyle style);

// Every field under its configuration key ("label", "dragDropEnabled",
// "trafficLightPosition", ...); unset optional fields as null.
nlohmann::ordered_json to_json(const WindowDefinition& window);
// The shell's window configuration: the fields the shell models, and every
// field (with the title-bar properties) recorded under `extra`.
shell::WindowConfig to_window_config(const WindowDefinition& window);

// ---- configuration -------------------------------------------------------------------

struct SecuritySettings {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  bool dangerous_disable_asset_csp_modification = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
  bool isolation = false;
  std::vector<std::string> capabilities;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct AppSection {
  std::vector<WindowDefinition> windows;
  SecuritySettings security;
  bool tray_icon = false;  // no status-item configuration
  bool macos_private_api = false;
  bool with_global_script_interface = false;
  bool enable_gtk_app_id = false;
};

struct BuildSection {
  std::string dev_url;   // parsed when the definition is built
  std::string frontend_dist;
  bool remove_unused_commands = false;
};

struct BundleSection {
  std::vector<std::string> icons;
};

struct Configuration {
  std::optional<std::string> schema;
  std::string product_name;
  std::optional<std::string> main_binary_name;
  std::string version;
  std::string identifier;
  AppSection app;
  BuildSection build;
  BundleSection bundle;
  nlohmann::ordered_json plugins = nlohmann::ordered_json::object();
};

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;
  bool operator==(const SemanticVersion&) const = default;
  static tl::expected<SemanticVersion, std::string> parse(std::string_view text);
  std::string to_string() const;
};

struct PackageInformation {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

// ---- the definition --------------------------------------------------------------------

inline constexpr std::size_t kIconSize = 256;
inline constexpr std::size_t kIconBytes = kIconSize * kIconSize * 4;

struct Icon {
  std::span<const std::uint8_t> rgba;  // refers to data in the program
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// The default window icon: 256 x 256 RGBA.
Icon default_window_icon();

struct ApplicationDefinition {
  Configuration config;
  std::shared_ptr<const EmbeddedAssetTable> assets;
  std::optional<Icon> default_window_icon;
  std::optional<Icon> app_icon;
  std::optional<Icon> tray_icon;
  PackageInformation package_info;
  std::shared_ptr<const CommandAccessChecker> authority;

  // The plugin's configuration object, or null.
  nlohmann::ordered_json plugin_config(std::string_view plugin) const;
  // What the shell builds the application from: identity, the windows whose
  // `create` flag is set, the authority, the asset resolver and the plugin
  // configuration.
  shell::Context shell_context() const;
};

// Builds the definition around `assets`. Fails only on a programming error
// in its fixed data (a URL, version or label pattern that does not parse).
tl::expected<ApplicationDefinition, std::string> build_application_definition(EmbeddedAssetTable assets);

// The web interface embedded from the web distribution folder at build time
// (palvren_web_assets).
EmbeddedAssetTable embedded_web_assets();

}  // namespace palvren::definition
