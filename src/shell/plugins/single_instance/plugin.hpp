#pragma once
// The shell's single-instance plugin ("single-instance"): one running copy
// of the application per user. The first launch listens on a Unix-domain
// socket; a later launch connects, hands over its arguments and working
// directory, and ends (exit code 0). The running copy hands the arguments
// that are deep links to the deep-link plugin (when it is set up) and calls
// the callback of its options.
//
// The socket is "<dir>/<identifier>-single-instance.sock", where <dir> is
// $XDG_RUNTIME_DIR (private to the user), else /tmp with the user id added
// to the name. A socket file left behind by a crash is found dead (nobody
// answers) and replaced; a lock file beside it orders concurrent starts.
// Both ends check that the peer runs as the same user.
//
// Protocol: the second launch sends one line of JSON,
// {"args": [argv...], "cwd": "<dir>"}, and the running copy answers "ok\n".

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
#include "shell/plugin.hpp"

namespace palvren::shell::plugins::single_instance {

inline constexpr const char* kPluginName = "single-instance";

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
};

// The socket path for `identifier` in `dir` (nullopt: the default folder).
std::filesystem::path socket_path(std::string_view identifier, const std::optional<std::filesystem::path>& dir);

// The second launch's side, usable on its own: hands `args` and `cwd` to the
// copy listening at `path`. True when it took them; false when nobody
// listens there (no file, or a dead socket); an error when the peer is not
// ours or did not answer.
tl::expected<bool, std::string> forward_to_running_instance(const std::filesystem::path& path,
                                                            const std::vector<std::string>& args,
                                                            const std::string& cwd);

// The plugin's state in the running copy (registered by its set-up).
class SingleInstance {
 public:
  SingleInstance(std::filesystem::path path, int listener, std::uint64_t inode);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  const std::filesystem::path& socket_path() const { return path_; }
  bool is_listening() const;
  // Stops listening and removes the socket file when it is still this
  // copy's (another copy may have put its own there meanwhile). Idempotent.
  void release();

  void start(std::weak_ptr<AppCore> app, Callback callback);

 private:
  void serve(std::weak_ptr<AppCore> app, Callback callback);

  std::filesystem::path path_;
  int listener_;
  std::uint64_t inode_;
  int stop_pipe_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mutex_;
  bool released_ = false;
};

std::unique_ptr<Plugin> make_plugin(Options options);

// Removes the socket file of the running copy (release() of its state);
// nothing when the plugin is not set up.
void remove_socket_file(const App& app);

}  // namespace palvren::shell::plugins::single_instance
