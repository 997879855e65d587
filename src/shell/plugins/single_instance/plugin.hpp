#pragma once
// The shell's single-instance plugin ("single-instance"): one running copy
// of the application per user. The first launch listens on a Unix-domain
// socket; a later launch connects, hands over its arguments and working
// directory, and ends (exit code 0). A later launch that finds a copy
// running but cannot hand its arguments over (no answer, arguments too
// large) retries briefly, then ends with code 1 and a message: it never
// becomes a second copy. The running copy calls the callback of its options
// and hands the arguments that are deep links to the deep-link plugin;
// links that arrive before that plugin is set up wait for it, and a copy
// without one (the update check) hands them on when it relaunches.
//
// The socket is "<dir>/<identifier>-single-instance.sock", where <dir> is
// $XDG_RUNTIME_DIR (private to the user), else the folder
// "<data home>/<identifier>/instance" of the user's own (never a shared
// folder such as /tmp, nor the cache, which cleaners empty); the folder must
// belong to the user and be closed to everyone else (created 0700, set so
// when it is ours). The socket is reached through a descriptor of its folder
// ("/proc/self/fd/<n>/<name>") when its path is longer than a socket
// address holds, so a home folder of any length works.
//
// A lock file beside the socket (a symbolic link there is removed, never
// followed) is taken first: its first byte orders concurrent starts, its
// second is held by the running copy for as long as it runs. A launch that
// cannot take the lock at all (the folder is a symbolic link or another
// user's, or cannot be made) refuses to start with the reason. A launch that
// finds the second byte free is the one copy: a socket file left there by
// a crash is replaced, and when it cannot make its socket it still runs,
// with a warning, and later launches that find it running refuse to start
// (with the reason) rather than become a second copy. The running copy
// watches the folder: when its socket or the folder goes away it makes
// them (and the lock) again, as soon as the folder is quiet. Both ends check
// that the peer runs as the same user.
//
// Protocol: the second launch sends one line of JSON,
// {"args": [argv...], "cwd": "<dir>"}, and the running copy answers "ok\n",
// or "too large\n" for a line over kMaxMessageBytes. Each connection has a
// few seconds to send its line; a silent one never holds up the others.

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <tl/expected.hpp>

#include "shell/app.hpp"
#include "shell/paths.hpp"
#include "shell/plugin.hpp"

namespace palvren::shell::plugins::single_instance {

inline constexpr const char* kPluginName = "single-instance";
inline constexpr std::size_t kMaxMessageBytes = 256 * 1024;

// Runs in the running copy, on the plugin's listener thread (not the main
// thread), with the second launch's arguments (program path first) and its
// working directory.
using Callback = std::function<void(App& app, std::vector<std::string> args, std::string cwd)>;

struct Options {
  Callback callback;
  // Folder of the socket; default as described above.
  std::optional<std::filesystem::path> socket_dir;
  // What a second launch does once its arguments were handed over. Default:
  // flush the standard streams and end the process with code 0.
  std::function<void()> on_duplicate;
  // What a second launch does when a copy runs but did not take its
  // arguments, with the reason. Default: the reason on standard error,
  // then end the process with code 1.
  std::function<void(const std::string& why)> on_forward_failed;
  // What a launch does that cannot take the lock (its folder is a symbolic
  // link, another user's, cannot be made), with the reason. Default: the
  // reason on standard error, then end the process with code 1; when only
  // on_forward_failed is given, that one is called.
  std::function<void(const std::string& why)> on_lock_refused;
  // How long a second launch keeps trying to hand its arguments over.
  std::chrono::milliseconds forward_retry_for{std::chrono::seconds(2)};
  // How long the running copy waits for a connection's line.
  std::chrono::milliseconds client_deadline{std::chrono::seconds(3)};
};

// The socket path for `identifier` in `dir` (nullopt: the default folder,
// below the cache folder of `paths` when there is no runtime folder; empty
// when `paths` has no home folder either).
std::filesystem::path socket_path(std::string_view identifier, const std::optional<std::filesystem::path>& dir,
                                  const Paths& paths);
// As above with the current user's folders.
std::filesystem::path socket_path(std::string_view identifier, const std::optional<std::filesystem::path>& dir);

// The second launch's side, usable on its own: hands `args` and `cwd` to the
// copy listening at `path`. True when it took them; false when nobody
// listens there (no file, or a dead socket); an error when the peer is not
// ours, refused the arguments or did not answer within `timeout`.
tl::expected<bool, std::string> forward_to_running_instance(
    const std::filesystem::path& path, const std::vector<std::string>& args, const std::string& cwd,
    std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The plugin's state in the running copy (registered by its set-up).
class SingleInstance {
 public:
  // Takes `dir` (the socket's folder), `listener` (-1: no socket) and
  // `lock` (the lock file, its running byte held; -1: none).
  SingleInstance(std::filesystem::path path, int dir, int listener, int lock);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  const std::filesystem::path& socket_path() const { return path_; }
  bool is_listening() const;
  // Stops listening, removes the socket file when it is still this copy's
  // (another copy may have put its own there meanwhile) and lets the next
  // launch be the running copy. Never waits for a client. Idempotent.
  void release();

  void start(std::weak_ptr<AppCore> app, Callback callback, std::chrono::milliseconds client_deadline);

  // Hands the arguments of a second launch to the deep-link plugin, or
  // keeps them until it is set up (the plugin holds links until the
  // application is).
  void hand_over_links(const App& app, const std::vector<std::string>& args);
  // The application is set up: what waited goes to the deep-link plugin
  // (when there is one; otherwise it keeps waiting).
  void on_ready(const App& app);
  // The arguments that look like links and are still waiting, in arrival
  // order; they are handed on by the caller (the relaunch) from now on.
  std::vector<std::string> take_waiting_links();

 private:
  void serve(std::weak_ptr<AppCore> app, Callback callback, std::chrono::milliseconds client_deadline);
  // Called on the listener thread once the folder is quiet after a change:
  // makes the folder, the lock and the socket again where they are gone.
  void make_again_if_gone();
  void watch_folder();

  std::filesystem::path path_;
  int dir_;
  int listener_;
  int lock_;
  std::uint64_t inode_;
  int watch_ = -1;  // inotify, on the listener thread only
  int stop_pipe_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mutex_;
  bool released_ = false;

  std::mutex links_mutex_;
  std::deque<std::vector<std::string>> waiting_;
};

std::unique_ptr<Plugin> make_plugin(Options options);

// Removes the socket file of the running copy (release() of its state);
// nothing when the plugin is not set up.
void remove_socket_file(const App& app);

// The links that reached this copy but were not handed on (see
// SingleInstance::take_waiting_links); empty when the plugin is not set up.
std::vector<std::string> take_waiting_links(const App& app);

}  // namespace palvren::shell::plugins::single_instance
