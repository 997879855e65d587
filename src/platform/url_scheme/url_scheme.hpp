#pragma once
// The application's URL schemes: registering this copy of the application as
// their handler, and the addresses the system opens with them.
//
// Registration backends:
//   SimulatedUrlSchemeRegistrar   records what was asked (tests)
//   XdgUrlSchemeRegistrar         a desktop entry with x-scheme-handler MIME
//                                 types plus the default in mimeapps.list
// Incoming addresses: DeepLinkSource. On Linux a URL reaches the application
// as a command-line argument of a new launch; the first instance takes its
// own arguments (deep_link_urls_in_args) and the single-instance path hands
// those of a refused second launch to the running instance's source.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace palvren::platform::url_scheme {

// The application's icon at one size, a PNG file.
struct IconImage {
  std::uint32_t size = 0;  // width and height in pixels
  std::string png;
};

struct Registration {
  std::filesystem::path executable;  // the program that handles the schemes
  std::filesystem::path bundle;      // the application bundle around it
  std::vector<std::string> schemes;  // e.g. {"palvren"}
  std::vector<IconImage> icons;      // what the desktop shows the application with
};

class UrlSchemeRegistrar {
 public:
  virtual ~UrlSchemeRegistrar() = default;
  virtual tl::expected<void, std::string> register_handler(const Registration& registration) = 0;
};

class SimulatedUrlSchemeRegistrar final : public UrlSchemeRegistrar {
 public:
  tl::expected<void, std::string> register_handler(const Registration& registration) override;
  std::vector<Registration> registrations() const;
  void set_failure(std::optional<std::string> error);

 private:
  mutable std::mutex mutex_;
  std::vector<Registration> registrations_;
  std::optional<std::string> failure_;
};

struct XdgUrlSchemeOptions {
  std::string app_id = "com.palvren.desktop";
  std::string app_name = "Palvren";
  std::string comment = "Meeting notes";
  // The X11 window class of the application's windows.
  std::string window_class = "Palvren";
  // Default $XDG_DATA_HOME, else $HOME/.local/share (holds applications/).
  std::optional<std::filesystem::path> data_home;
  // Default $XDG_CONFIG_HOME, else $HOME/.config (holds mimeapps.list).
  std::optional<std::filesystem::path> config_home;
};

// Writes the icons into the user's hicolor theme
// ("<data_home>/icons/hicolor/<n>x<n>/apps/<app_id>.png") and
// "<data_home>/applications/<app_id>.desktop", the entry a desktop lists the
// application by (Name, Comment, Icon <app_id>, Exec "<executable> %u",
// Categories, MimeType "x-scheme-handler/<scheme>;" for each scheme,
// StartupWMClass), and makes it the default handler of each scheme in
// "<config_home>/mimeapps.list", keeping every other line of that file.
// Every file is replaced atomically.
class XdgUrlSchemeRegistrar final : public UrlSchemeRegistrar {
 public:
  explicit XdgUrlSchemeRegistrar(XdgUrlSchemeOptions options = {});
  tl::expected<void, std::string> register_handler(const Registration& registration) override;

 private:
  XdgUrlSchemeOptions options_;
};

// Sets `key=value` in the [Default Applications] group of a mimeapps.list
// text, replacing an earlier value of the key and adding the group when it is
// missing; all other lines stay as they were.
std::string set_default_application(std::string_view mimeapps, std::string_view key, std::string_view value);

// Addresses the system opened with the application's schemes. Each open is
// one list of addresses; an empty list is dropped. Opens that arrive before a
// handler is set are kept and handed to it, in order, when it is set.
class DeepLinkSource {
 public:
  using Handler = std::function<void(const std::vector<std::string>& urls)>;

  // Installs the receiver (replacing an earlier one) and delivers what was
  // opened before, on the calling thread.
  void set_handler(Handler handler);
  // One open event; the handler runs on the calling thread.
  void open_urls(std::vector<std::string> urls);
  // The addresses of the latest open, if any.
  std::optional<std::vector<std::string>> current() const;

 private:
  mutable std::mutex mutex_;
  Handler handler_;
  std::deque<std::vector<std::string>> pending_;
  std::optional<std::vector<std::string>> current_;
};

// The arguments (program path excluded) that are addresses with one of
// `schemes` (compared without regard to ASCII case), in order.
std::vector<std::string> deep_link_urls_in_args(const std::vector<std::string>& args,
                                                const std::vector<std::string>& schemes);

}  // namespace palvren::platform::url_scheme
