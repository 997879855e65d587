/*
 * Receives the addresses the desktop opens with the application's schemes and turns them into
 * sign-ins and page events. The plugin calls handle_open_urls(), which parses the list and passes
 * the first address to DeepLinkHandler::handle(); scheme, host and path then choose the callback.
 * The sign-in callback leaves the tokens to the authentication manager and emits events only after
 * it succeeds. Separately, register_deep_link_scheme() makes this copy of the application the
 * handler of those addresses.
 */
#include "deep_link/deep_link_handler.hpp"

#include "auth/auth_manager.hpp"
#include "auth/error_reporter.hpp"
#include "definition/app_icon.hpp"
#include "logging/log.hpp"
#include "platform/login_item/login_item.hpp"
#include "platform/url_scheme/url_scheme.hpp"
#include "shell/plugins/deep_link/plugin.hpp"
#include "utils/log_text.hpp"

namespace palvren::deep_link {

namespace {

constexpr const char* kHandlerTarget = "palvren_desktop::deep_link::deep_link_handler";
constexpr const char* kSharedTarget = "palvren_desktop::shared";

// The exact comparison is enough because DeepLinkUrl::parse() has already lowered the scheme's
// case.
bool accepted_scheme(std::string_view scheme) {
  for (const char* s : kSchemes) {
    if (scheme == s) return true;
  }
  return false;
}

// The error text in the context is the failure's own message; it never holds
// a token (addresses in it are redacted).
void report(const shell::App& app, const char* target, const char* module_path, const char* message,
            const std::string& failure) {
  reporting::report_failure(app, target, module_path, message, reporting::error_context(failure));
}

}  // namespace

// An error means only that the address has no route. A sign-in that fails still returns success
// here, since handle_auth_callback() reports it itself; returning it too would make
// handle_open_urls() report it a second time.
tl::expected<void, std::string> DeepLinkHandler::handle(const DeepLinkUrl& url) const {
  if (!accepted_scheme(url.scheme())) return tl::unexpected("Invalid URL scheme: " + url.scheme());
  // Dot segments are already resolved, so "/x/../callback" matches, while "/callback/" does not.
  if (url.host() && url.path() == "/callback") {
    if (*url.host() == "auth") {
      handle_auth_callback(url);
      return {};
    }
    if (*url.host() == "integration") {
      handle_integration_callback(url);
      return {};
    }
  }
  return tl::unexpected("Unknown deep link: " + url.redacted());
}

void DeepLinkHandler::handle_integration_callback(const DeepLinkUrl& url) const {
  for (const auto& [name, value] : url.query_pairs()) {
    // One "error=true" pair anywhere decides the outcome, even if a later "error" pair says
    // otherwise. Other values, such as "error=1", count as handled.
    if (name == "error" && value == "true") {
      log::warn(kHandlerTarget, "integration callback error: {}", url.redacted());
      app_.emit("integration-callback-error");
      return;
    }
  }
  app_.emit("integration-callback-handled");
}

void DeepLinkHandler::handle_auth_callback(const DeepLinkUrl& url) const {
  const auto pairs = last_value_per_name(url.query_pairs());
  // These pairs serve the log line alone; the manager gets the whole address. For the two tokens
  // only their presence is written, never the value.
  if (log::enabled(kHandlerTarget, log::Level::Info)) {
    const auto api_host = form_value(pairs, "api_host");
    log::info(kHandlerTarget, "deep link params present: access_token={} refresh_token={} api_host={}",
              form_value(pairs, "access_token") ? "true" : "false",
              form_value(pairs, "refresh_token") ? "true" : "false",
              api_host ? util::address_for_log(*api_host) : std::string("not present"));
  }
  auto manager = app_.state<auth::AuthManager>();
  auto done = manager->handle_auth_callback(url);
  // There are three outcomes: a failure is reported, a declined callback ends quietly, and only a
  // completed sign-in reaches the two events below.
  if (!done) {
    report(app_, kHandlerTarget, "palvren_desktop::deep_link::deep_link_handler", "Failed to handle auth callback",
           done.error());
    return;
  }
  if (*done == auth::CallbackOutcome::Declined) return;  // the manager logged it
  app_.emit("auth-callback-handled");
  app_.emit("navigate-to-home");
}

void handle_open_urls(const shell::App& app, const std::vector<std::string>& urls) {
  if (urls.empty()) return;
  std::vector<DeepLinkUrl> parsed;
  for (const auto& text : urls) {
    auto url = DeepLinkUrl::parse(text);
    if (!url) {
      log::info(kSharedTarget, "deep link dropped (not a valid URL: {}): {}", url.error(),
                shell::plugins::deep_link::describe_for_log(text));
      // One invalid text drops the whole list, including valid addresses before it, because
      // routing starts only after every entry has parsed.
      return;
    }
    parsed.push_back(std::move(*url));
  }
  log::info(kSharedTarget, "deep link event");
  // Later addresses in the list are parsed but not routed.
  if (auto handled = DeepLinkHandler(app).handle(parsed.front()); !handled) {
    report(app, kSharedTarget, "palvren_desktop::shared", "Failed to handle deep link", handled.error());
  }
}

void register_open_url_handler(const shell::App& app) {
  auto plugin = app.state<shell::plugins::deep_link::DeepLinks>();
  // The callback outlives this function, so it holds its own copy of `app`.
  plugin->on_open_url([app](const std::vector<std::string>& urls) { handle_open_urls(app, urls); });
}

std::optional<std::filesystem::path> deep_link_bundle_path(const std::filesystem::path& executable) {
  if (platform::login_item::is_build_tree_executable(executable)) return std::nullopt;
  std::filesystem::path bundle = executable;
  for (int i = 0; i < 3; ++i) {
    // Stops at a root, whose parent is itself, and at a relative path that runs out.
    // "/Apps/P.app/Contents/MacOS/p" climbs through "MacOS" and "Contents" to "/Apps/P.app".
    if (!bundle.has_parent_path() || bundle.parent_path() == bundle) return std::nullopt;
    bundle = bundle.parent_path();
  }
  if (bundle.empty()) return std::nullopt;
  return bundle;
}

tl::expected<void, std::string> register_deep_link_scheme(const shell::App& app) {
  auto executable = app.path().executable_path();
  if (!executable) return tl::unexpected("cannot find the executable: " + executable.error());
  auto bundle = deep_link_bundle_path(*executable);
  // Having no bundle is a success, not an error, so a start from a build tree goes on without
  // registering anything.
  if (!bundle) {
    log::info(kHandlerTarget, "a build tree registers no link handler with the desktop: {}", executable->string());
    return {};
  }
  // A registrar placed in the state registry takes precedence; the one made below is used for this
  // call and is not stored there.
  auto registrar = app.try_state<platform::url_scheme::UrlSchemeRegistrar>();
  if (!registrar) {
    // The desktop entry goes where this application's folders are resolved.
    platform::url_scheme::XdgUrlSchemeOptions options;
    options.app_id = app.package_info().identifier;
    options.app_name = app.package_info().product_name;
    // If a folder cannot be resolved, the option keeps its default.
    if (auto data = app.path().data_home()) options.data_home = *data;
    if (auto config = app.path().config_home()) options.config_home = *config;
    registrar = std::make_shared<platform::url_scheme::XdgUrlSchemeRegistrar>(std::move(options));
  }
  // The plugin's list replaces this one; without the plugin only "palvren" is registered, not all
  // of kSchemes.
  std::vector<std::string> schemes{"palvren"};
  if (auto plugin = app.try_state<shell::plugins::deep_link::DeepLinks>()) schemes = plugin->schemes();
  std::vector<platform::url_scheme::IconImage> icons;
  for (const std::uint32_t size : definition::kThemeIconSizes) icons.push_back({size, definition::app_icon_png(size)});
  return registrar->register_handler({*executable, *bundle, schemes, std::move(icons)});
}

}  // namespace palvren::deep_link
