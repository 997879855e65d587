#pragma once
// The shell's deep-link plugin ("deep-link"). Its set-up reads the schemes
// of its configuration ({"desktop": {"schemes": [...]}}), registers the
// DeepLinks state and takes the launch arguments that are URLs of those
// schemes as the current deep link.
//
// Page command: get_current -> the current deep-link URLs, or null.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/plugin.hpp"

namespace palvren::shell::plugins::deep_link {

inline constexpr const char* kPluginName = "deep-link";
// Sent to the pages with the URLs (an array) when the application is opened
// with new deep links.
inline constexpr const char* kNewUrlEvent = "deep-link://new-url";

class DeepLinks {
 public:
  using Handler = std::function<void(const std::vector<std::string>& urls)>;

  explicit DeepLinks(std::vector<std::string> schemes);
  const std::vector<std::string>& schemes() const { return schemes_; }
  // Whether `url` is an absolute URL of a configured scheme (any case).
  bool accepts(std::string_view url) const;
  std::optional<std::vector<std::string>> current() const;

  // The application was opened with `urls` (a second launch, the system):
  // those of a configured scheme become the current deep link, then the
  // handlers run and the pages get kNewUrlEvent. False when none is
  // accepted (nothing changes).
  bool open_urls(const App& app, const std::vector<std::string>& urls);
  void on_open_url(Handler handler);

 private:
  std::vector<std::string> accepted(const std::vector<std::string>& urls) const;

  std::vector<std::string> schemes_;
  mutable std::mutex mutex_;
  std::optional<std::vector<std::string>> current_;
  std::vector<Handler> handlers_;
  friend class DeepLinkPlugin;
};

std::unique_ptr<Plugin> make_plugin();

}  // namespace palvren::shell::plugins::deep_link
