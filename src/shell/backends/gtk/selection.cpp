/*
 * Decides whether the shell gets a toolkit backend or stays headless. The choice comes from the
 * caller or from the environment, then the display is checked, and the backend is created last. A
 * null result means headless in each case, so the reason is found only in the log.
 */
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "logging/log.hpp"
#include "shell/backends/gtk/gtk_backend.hpp"

namespace palvren::shell::gtk {

// The toolkit backend, or why there is none (gtk_backend.cpp, or
// unavailable.cpp in a build without WebKitGTK).
tl::expected<std::shared_ptr<Backend>, std::string> create_toolkit_backend(GtkBackendOptions options);

namespace {

constexpr std::string_view kLog = "shell::gtk";

bool set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

std::optional<BackendChoice> parse_backend_choice(std::string_view text) {
  std::string value(text);
  // The lambda takes unsigned char because std::tolower is undefined for other negative values
  // than EOF. "GTK" and "Gtk" both become "gtk"; spaces are not trimmed.
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
  if (value.empty() || value == "auto") return BackendChoice::Auto;
  if (value == "headless") return BackendChoice::Headless;
  if (value == "gtk") return BackendChoice::Gtk;
  return std::nullopt;
}

BackendChoice backend_choice_from_env() {
  const char* value = std::getenv(kBackendEnv);
  if (value == nullptr) return BackendChoice::Auto;
  // Tests whether the text was understood, not which choice it names.
  if (auto choice = parse_backend_choice(value)) return *choice;
  log::warn(kLog, "{}={} is none of headless, gtk, auto: choosing by the display", kBackendEnv, value);
  return BackendChoice::Auto;
}

bool display_present() { return set("DISPLAY") || set("WAYLAND_DISPLAY"); }

std::shared_ptr<Backend> make_backend_if_available(GtkBackendOptions options) {
  return make_backend_if_available(backend_choice_from_env(), std::move(options));
}

std::shared_ptr<Backend> make_backend_if_available(BackendChoice choice, GtkBackendOptions options) {
  if (choice == BackendChoice::Headless) {
    log::info(kLog, "{} asks for the headless shell", kBackendEnv);
    return nullptr;
  }
  // An explicit Gtk choice skips this check and goes on to the creation below even without a
  // display.
  if (choice == BackendChoice::Auto && !display_present()) {
    log::info(kLog, "no display: the shell stays headless");
    return nullptr;
  }
  auto backend = create_toolkit_backend(std::move(options));
  if (!backend) {
    log::warn(kLog, "no GTK backend ({}): the shell stays headless", backend.error());
    return nullptr;
  }
  return *backend;
}

}  // namespace palvren::shell::gtk
