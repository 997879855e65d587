/*
 * Fills in the fixed configuration and turns it into what the shell takes.
 * build_application_definition sets the configuration, checks the development address and version,
 * then adds the access checker, the icon and the assets; a failed step returns its error text
 * instead of a partly built definition. shell_context() later reads that record and passes the
 * windows to be created through to_window_config, which also calls to_json to keep a full record
 * of their fields.
 */
#include "definition/application_definition.hpp"

#include "definition/app_icon.hpp"

#include <charconv>
#include <cmath>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "palvren/deployment_settings.hpp"

namespace palvren::definition {
namespace {

constexpr const char* kProductName = "Palvren";
constexpr const char* kVersion = deployment::kAppVersion;

// The position and `center` are both set, and to_window_config passes both on. `visible` is off,
// so the shell is asked for a hidden window.
WindowDefinition main_window() {
  WindowDefinition w;
  w.label = "main";
  w.url = {WindowUrl::Kind::App, "index.html"};
  w.center = true;
  w.x = 0;
  w.y = 0;
  w.width = 1200;
  w.height = 1000;
  w.min_width = 700;
  w.min_height = 728;
  w.prevent_overflow = PreventOverflow{true};
  w.title = kProductName;
  w.visible = false;
  w.title_bar_style = shell::TitleBarStyle::Overlay;
  w.traffic_light_position = Position{16, 32};
  return w;
}

WindowDefinition toolbar_window() {
  WindowDefinition w;
  w.label = "toolbar";
  w.url = {WindowUrl::Kind::App, "/toolbar"};
  w.width = 320;
  w.height = 55;
  w.resizable = false;
  w.title = "Toolbar";
  w.transparent = true;
  w.visible = false;
  w.decorations = false;
  w.always_on_top = true;
  w.skip_taskbar = true;
  w.accept_first_mouse = true;
  w.shadow = false;
  return w;
}

template <class T>
nlohmann::ordered_json optional_json(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json rgba_json(const std::optional<Rgba>& c) {
  if (!c) return nullptr;
  return nlohmann::ordered_json::array({c->r, c->g, c->b, c->a});
}

const char* title_bar_style_name(shell::TitleBarStyle style) {
  switch (style) {
    case shell::TitleBarStyle::Transparent:
      return "Transparent";
    case shell::TitleBarStyle::Overlay:
      return "Overlay";
    case shell::TitleBarStyle::Visible:
      break;
  }
  return "Visible";
}

nlohmann::ordered_json prevent_overflow_json(const std::optional<PreventOverflow>& value) {
  if (!value) return nullptr;
  // A plain on/off stays a JSON boolean and a margin becomes an object, so a reader of this key
  // must accept null, a boolean or an object.
  if (const bool* on = std::get_if<bool>(&*value)) return *on;
  const auto& margin = std::get<OverflowMargin>(*value);
  return {{"width", margin.width}, {"height", margin.height}};
}

bool parse_number(std::string_view text, std::uint64_t& out) {
  // A lone "0" passes but "01" does not, so a number has one spelling and to_string() gives the
  // parsed text back.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The end check rejects trailing characters, the error code a value beyond 64 bits. For "12a"
  // `out` has already become 12, so use it only after a true result.
  return ec == std::errc{} && end == text.data() + text.size();
}

// Splits at dots and wants letters, digits or hyphens in each part. "rc.1" passes; "rc..1" and
// "rc." fail on an empty part.
bool valid_identifiers(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

// The two flags are not opposites: Overlay sets both, and the full-size content view is off for
// Transparent alone. A value outside the enumerators gets the Visible result.
TitleBarProperties title_bar_properties(shell::TitleBarStyle style) {
  switch (style) {
    case shell::TitleBarStyle::Transparent:
      return {true, false};
    case shell::TitleBarStyle::Overlay:
      return {true, true};
    case shell::TitleBarStyle::Visible:
      break;
  }
  return {false, true};
}

// Keys come out in the order of these assignments, because ordered_json keeps insertion order. A
// field added to WindowDefinition needs its own line here, and through this function it also
// reaches `extra`.
nlohmann::ordered_json to_json(const WindowDefinition& w) {
  nlohmann::ordered_json j;
  j["label"] = w.label;
  j["create"] = w.create;
  // Only the address is written, so an App and an External url with the same value look alike in
  // the result.
  j["url"] = w.url.value;
  j["userAgent"] = optional_json(w.user_agent);
  j["dragDropEnabled"] = w.drag_drop_enabled;
  j["center"] = w.center;
  j["x"] = optional_json(w.x);
  j["y"] = optional_json(w.y);
  j["width"] = w.width;
  j["height"] = w.height;
  j["minWidth"] = optional_json(w.min_width);
  j["minHeight"] = optional_json(w.min_height);
  j["maxWidth"] = optional_json(w.max_width);
  j["maxHeight"] = optional_json(w.max_height);
  j["preventOverflow"] = prevent_overflow_json(w.prevent_overflow);
  j["resizable"] = w.resizable;
  j["maximizable"] = w.maximizable;
  j["minimizable"] = w.minimizable;
  j["closable"] = w.closable;
  j["title"] = w.title;
  j["fullscreen"] = w.fullscreen;
  j["focus"] = w.focus;
  j["focusable"] = w.focusable;
  j["transparent"] = w.transparent;
  j["maximized"] = w.maximized;
  j["visible"] = w.visible;
  j["decorations"] = w.decorations;
  j["alwaysOnBottom"] = w.always_on_bottom;
  j["alwaysOnTop"] = w.always_on_top;
  j["visibleOnAllWorkspaces"] = w.visible_on_all_workspaces;
  j["contentProtected"] = w.content_protected;
  j["skipTaskbar"] = w.skip_taskbar;
  j["windowClassname"] = optional_json(w.window_classname);
  j["theme"] = w.theme ? nlohmann::ordered_json(*w.theme == Theme::Dark ? "Dark" : "Light") : nullptr;
  j["titleBarStyle"] = title_bar_style_name(w.title_bar_style);
  j["trafficLightPosition"] = w.traffic_light_position
                                  ? nlohmann::ordered_json{{"x", w.traffic_light_position->x},
                                                           {"y", w.traffic_light_position->y}}
                                  : nlohmann::ordered_json(nullptr);
  j["hiddenTitle"] = w.hidden_title;
  j["acceptFirstMouse"] = w.accept_first_mouse;
  j["tabbingIdentifier"] = optional_json(w.tabbing_identifier);
  j["additionalBrowserArgs"] = optional_json(w.additional_browser_args);
  j["shadow"] = w.shadow;
  if (w.window_effects) {
    j["windowEffects"] = {{"effects", w.window_effects->effects},
                          {"state", optional_json(w.window_effects->state)},
                          {"radius", optional_json(w.window_effects->radius)},
                          {"color", rgba_json(w.window_effects->color)}};
  } else {
    j["windowEffects"] = nullptr;
  }
  j["incognito"] = w.incognito;
  j["parent"] = optional_json(w.parent);
  j["proxyUrl"] = optional_json(w.proxy_url);
  j["zoomHotkeysEnabled"] = w.zoom_hotkeys_enabled;
  j["browserExtensionsEnabled"] = w.browser_extensions_enabled;
  j["useHttpsScheme"] = w.use_https_scheme;
  j["devtools"] = optional_json(w.devtools);
  j["backgroundColor"] = rgba_json(w.background_color);
  if (w.background_throttling) {
    // Indexed by the enumerator's number, so the names must stay in the order of
    // BackgroundThrottling: Suspend is 1 and gives "suspend".
    static constexpr const char* kNames[] = {"disabled", "suspend", "throttle"};
    j["backgroundThrottling"] = kNames[static_cast<int>(*w.background_throttling)];
  } else {
    j["backgroundThrottling"] = nullptr;
  }
  j["javascriptDisabled"] = w.javascript_disabled;
  j["allowLinkPreview"] = w.allow_link_preview;
  j["disableInputAccessoryView"] = w.disable_input_accessory_view;
  j["dataDirectory"] = optional_json(w.data_directory);
  j["dataStoreIdentifier"] = optional_json(w.data_store_identifier);
  j["scrollBarStyle"] = w.scroll_bar_style == ScrollBarStyle::Default ? "default" : "fluentOverlay";
  j["activityName"] = optional_json(w.activity_name);
  j["createdByActivityName"] = optional_json(w.created_by_activity_name);
  j["requestedBySceneIdentifier"] = optional_json(w.requested_by_scene_identifier);
  j["generalAutofillEnabled"] = w.general_autofill_enabled;
  return j;
}

shell::WindowConfig to_window_config(const WindowDefinition& w) {
  shell::WindowConfig c;
  c.label = w.label;
  if (w.url.kind == WindowUrl::Kind::App) {
    // An application page gets a leading slash if it lacks one: "index.html" becomes
    // "/index.html", while "/toolbar" stays as it is. An outside address goes through unchanged.
    c.url = w.url.value.starts_with('/') ? w.url.value : "/" + w.url.value;
  } else {
    c.url = w.url.value;
  }
  c.title = w.title;
  c.size = {w.width, w.height};
  // One bound is enough to set a limit. The missing side becomes 0 here and infinity for the
  // maximum below, values that do not restrict it: a minimum width of 700 alone gives {700, 0}.
  if (w.min_width || w.min_height) c.min_size = shell::LogicalSize{w.min_width.value_or(0), w.min_height.value_or(0)};
  if (w.max_width || w.max_height) {
    c.max_size = shell::LogicalSize{w.max_width.value_or(HUGE_VAL), w.max_height.value_or(HUGE_VAL)};
  }
  // A lone coordinate is dropped here, though `extra` still records it.
  if (w.x && w.y) c.position = shell::LogicalPosition{*w.x, *w.y};
  c.center = w.center;
  c.resizable = w.resizable;
  c.maximizable = w.maximizable;
  c.minimizable = w.minimizable;
  c.closable = w.closable;
  c.decorations = w.decorations;
  c.transparent = w.transparent;
  c.always_on_top = w.always_on_top;
  c.visible_on_all_workspaces = w.visible_on_all_workspaces;
  c.skip_taskbar = w.skip_taskbar;
  c.visible = w.visible;
  c.focus = w.focus;
  c.shadow = w.shadow;
  c.fullscreen = w.fullscreen;
  c.hidden_title = w.hidden_title;
  c.title_bar_style = w.title_bar_style;
  if (w.traffic_light_position) {
    c.traffic_light_position = shell::LogicalPosition{w.traffic_light_position->x, w.traffic_light_position->y};
  }
  c.accept_first_mouse = w.accept_first_mouse;
  if (w.prevent_overflow) {
    if (const bool* on = std::get_if<bool>(&*w.prevent_overflow)) {
      // On without a margin is passed as a margin of 0 by 0; off leaves the member at its default,
      // the same as when nothing is set.
      if (*on) c.prevent_overflow = shell::LogicalSize{0, 0};
    } else {
      const auto& margin = std::get<OverflowMargin>(*w.prevent_overflow);
      c.prevent_overflow = shell::LogicalSize{static_cast<double>(margin.width), static_cast<double>(margin.height)};
    }
  }
  const TitleBarProperties bar = title_bar_properties(w.title_bar_style);
  // Dumping and parsing turns the ordered object into a plain nlohmann::json, which sorts its
  // keys. The assignment replaces the whole of `extra`, so the two title-bar entries must come
  // after it.
  c.extra = nlohmann::json::parse(to_json(w).dump());
  c.extra["titleBarTransparent"] = bar.transparent_title_bar;
  c.extra["fullSizeContentView"] = bar.full_size_content_view;
  return c;
}

// ---- version ----------------------------------------------------------------------------

tl::expected<SemanticVersion, std::string> SemanticVersion::parse(std::string_view text) {
  const auto fail = [text] { return tl::unexpected(fmt::format("invalid semantic version `{}`", text)); };
  SemanticVersion v;
  std::string_view rest = text;
  // The build part is cut off before the search for a hyphen, because it may contain hyphens
  // itself. "1.2.3+a-b" gives the build "a-b" and no pre-release; the other order would split it
  // at the hyphen.
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    if (!valid_identifiers(v.build)) return fail();
    rest = rest.substr(0, plus);
  }
  // Only the first hyphen separates, so "1.0.0-rc-1" has the pre-release "rc-1". A trailing hyphen
  // leaves an empty part and fails.
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(rest.substr(dash + 1));
    if (!valid_identifiers(v.pre_release)) return fail();
    rest = rest.substr(0, dash);
  }
  const std::size_t first = rest.find('.');
  const std::size_t second = first == std::string_view::npos ? first : rest.find('.', first + 1);
  if (second == std::string_view::npos) return fail();
  if (!parse_number(rest.substr(0, first), v.major) ||
      !parse_number(rest.substr(first + 1, second - first - 1), v.minor) ||
      !parse_number(rest.substr(second + 1), v.patch)) {
    return fail();
  }
  return v;
}

std::string SemanticVersion::to_string() const {
  std::string text = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre_release.empty()) text += "-" + pre_release;
  if (!build.empty()) text += "+" + build;
  return text;
}

// ---- the definition ---------------------------------------------------------------------------

Icon default_window_icon() {
  // Icon holds only a span, so the pixels need static storage to outlive this call. They are drawn
  // on the first call, and later icons refer to the same buffer.
  static const std::vector<std::uint8_t> pixels = draw_app_icon(kIconSize);
  return Icon{pixels, kIconSize, kIconSize};
}

nlohmann::ordered_json ApplicationDefinition::plugin_config(std::string_view plugin) const {
  // The result is a copy, so changing it does not alter the configuration. A missing plugin and
  // one stored as null look the same to the caller.
  const auto it = config.plugins.find(plugin);
  return it == config.plugins.end() ? nlohmann::ordered_json(nullptr) : *it;
}

shell::Context ApplicationDefinition::shell_context() const {
  shell::Context context;
  // The package name titles the application menu: the product's, not the
  // internal package name.
  context.package.name = package_info.name;
  context.package.product_name = config.product_name;
  context.package.version = config.version;
  context.package.identifier = config.identifier;
  for (const WindowDefinition& window : config.app.windows) {
    if (window.create) context.windows.push_back(to_window_config(window));
  }
  context.authority = authority;
  context.assets = std::make_shared<EmbeddedAssetResolver>(assets);
  context.plugin_config = config.plugins;
  // Inside this member function the name means the optional field, not the free function that
  // draws the icon.
  if (default_window_icon) {
    context.icon = shell::StatusItemImage{default_window_icon->width, default_window_icon->height,
                                          {default_window_icon->rgba.begin(), default_window_icon->rgba.end()}};
  }
  return context;
}

tl::expected<ApplicationDefinition, std::string> build_application_definition(EmbeddedAssetTable assets) {
  ApplicationDefinition definition;
  Configuration& config = definition.config;
  config.product_name = kProductName;
  config.version = kVersion;
  config.identifier = kIdentifier;

  config.app.windows = {main_window(), toolbar_window()};
  // These names are only recorded in the configuration at this point; build_access_control() below
  // is called without them, so an edit here is not passed to it.
  config.app.security.capabilities = {"default", "desktop-capability", "main-window-controls-capability"};
  config.app.macos_private_api = true;

  config.build.dev_url = deployment::kDevServerUrl;
  // The parsed address serves as a check and is then dropped; the configuration keeps the text. An
  // absolute URI has a scheme and no fragment, so an address with "#" fails.
  if (auto url = boost::urls::parse_absolute_uri(config.build.dev_url); !url) {
    return tl::unexpected(fmt::format("development server address `{}`: {}", config.build.dev_url, url.error().message()));
  }
  config.build.frontend_dist = "../dist";

  config.bundle.icons = {"icons/128x128@2x.png", "icons/128x128.png", "icons/32x32.png", "icons/icon.icns",
                         "icons/icon.ico"};

  // array() keeps the single scheme a list. The surrounding braces become objects because their
  // entries are pairs that start with a string.
  config.plugins["deep-link"] = {{"desktop", {{"schemes", nlohmann::ordered_json::array({"palvren"})}}}};
  config.plugins["updater"] = {{"endpoints", nlohmann::ordered_json::array({deployment::kUpdaterEndpoint})},
                               {"pubkey", deployment::kUpdaterPublicKey}};

  auto version = SemanticVersion::parse(kVersion);
  if (!version) return tl::unexpected(version.error());
  definition.package_info = PackageInformation{kProductName, *version, "you", "", "palvren_desktop"};

  auto access = build_access_control();
  if (!access) return tl::unexpected(access.error());
  // The access tables are moved into the checker, so `access` must not be read after this. The
  // checker is const and shared, so copies of the definition and the contexts made from them use
  // the same one.
  definition.authority =
      std::make_shared<const CommandAccessChecker>(build_permission_manifests(), std::move(*access));

  definition.default_window_icon = default_window_icon();
  definition.assets = std::make_shared<const EmbeddedAssetTable>(std::move(assets));
  return definition;
}

}  // namespace palvren::definition
