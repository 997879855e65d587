#pragma once
// The shell's deep-link plugin ("deep-link"). Its set-up reads the schemes
// of its configuration ({"desktop": {"schemes": [...]}}), registers the
// DeepLinks state and takes the launch arguments that are URLs of those
// schemes as the current deep link; they are also queued for the first
// open-URL handler, so a link that starts the application is handled too.
//
// Links are URLs of a configured scheme; a fragment ("#_=_", which some
// sign-in pages append) is accepted and dropped. Pages see links only with
// the values of their token and secret parameters replaced by "***"; the
// native handlers alone get them whole.
//
// Page command: get_current -> the current deep-link URLs, or null.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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
  // Whether `url` is a URL of a configured scheme (any case), with or
  // without a fragment.
  bool accepts(std::string_view url) const;
  // The current links as the native side sees them (tokens included).
  std::optional<std::vector<std::string>> current() const;
  // The current links as pages see them.
  std::optional<std::vector<std::string>> current_for_pages() const;

  // The application was opened with `urls` (a second launch, the system):
  // those of a configured scheme, without their fragment, become the
  // current deep link, then the handlers run and the pages get
  // kNewUrlEvent. Until delivery has started the links wait, in order.
  // Every other text that looks like a URL is dropped with one Info line
  // saying why. False when none is accepted (nothing changes).
  bool open_urls(const App& app, const std::vector<std::string>& urls);
  void on_open_url(Handler handler);
  // The application is set up (its handlers are registered): the links
  // that waited go to the handlers, in order, on the calling thread; later
  // ones go at once. The plugin calls it off the main thread once the
  // application is Ready. Links that find no handler then are dropped with
  // an Info line. Idempotent.
  void start_delivery();

 private:
  std::vector<std::string> accepted(const std::vector<std::string>& urls) const;
  void deliver(const std::vector<Handler>& handlers, const std::vector<std::string>& links);

  std::vector<std::string> schemes_;
  mutable std::mutex mutex_;
  // Held while handlers run, so that links reach them in arrival order.
  std::mutex delivery_mutex_;
  std::optional<std::vector<std::string>> current_;
  std::vector<Handler> handlers_;
  std::deque<std::vector<std::string>> pending_;
  bool delivering_ = false;
  friend class DeepLinkPlugin;
};

// Whether `text` starts like a URL ("scheme:" with a valid scheme name): the
// arguments of a launch that are meant as links.
bool looks_like_url(std::string_view text);
// `url` with the value of every query parameter whose name holds "token" or
// "secret" (any case) replaced by "***".
std::string redact_for_pages(std::string_view url);
// What a log line may say of a link: its scheme, host and path only (never
// the query or fragment), escaped as util::escape_for_log does and cut to a
// few hundred bytes.
std::string describe_for_log(std::string_view url);

std::unique_ptr<Plugin> make_plugin();

}  // namespace palvren::shell::plugins::deep_link
