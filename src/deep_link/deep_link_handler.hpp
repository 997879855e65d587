#pragma once
// Addresses that the browser hands back through the application's URL
// schemes ("palvren", "palvren-staging", "palvren-development"):
//   <scheme>://auth/callback?access_token=..&refresh_token=..[&api_host=..]
//       completes a sign-in (the authentication manager stores the tokens),
//       then "auth-callback-handled" and "navigate-to-home";
//   <scheme>://integration/callback[?error=true]
//       "integration-callback-error" or "integration-callback-handled".
// Everything else is refused and reported. Addresses reach logs and error
// reports only in their redacted form: their tokens never do.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "deep_link/deep_link_url.hpp"
#include "shell/app.hpp"

namespace palvren::deep_link {

inline constexpr const char* kSchemes[] = {"palvren", "palvren-staging", "palvren-development"};

class DeepLinkHandler {
 public:
  explicit DeepLinkHandler(shell::App app) : app_(std::move(app)) {}

  // Routes one address; the error is "Invalid URL scheme: {}" or "Unknown
  // deep link: {}" (with the redacted address).
  tl::expected<void, std::string> handle(const DeepLinkUrl& url) const;
  void handle_auth_callback(const DeepLinkUrl& url) const;
  void handle_integration_callback(const DeepLinkUrl& url) const;

 private:
  shell::App app_;
};

// The open-address handler: logs "deep link event", takes the first address
// and routes it; a failure is reported as "Failed to handle deep link".
// Lists that are empty or hold a text that is no address are dropped.
void handle_open_urls(const shell::App& app, const std::vector<std::string>& urls);

// Hooks handle_open_urls to the deep-link plugin for the life of the process;
// ends the process when the plugin is not set up.
void register_open_url_handler(const shell::App& app);

// The application bundle around `executable` (three folders up: executable,
// "MacOS", "Contents", bundle), or nothing for an executable of a build tree
// (platform::login_item::is_build_tree_executable) or a path too short.
std::optional<std::filesystem::path> deep_link_bundle_path(const std::filesystem::path& executable);

// Registers this copy of the application as the handler of its schemes with
// the registrar in the state registry (the platform's own when none is
// registered). Called at every start of the full application and when a
// second launch is refused; registering again changes nothing. The error
// says why it failed.
tl::expected<void, std::string> register_deep_link_scheme(const shell::App& app);

}  // namespace palvren::deep_link
