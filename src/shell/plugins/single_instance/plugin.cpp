#include "shell/plugins/single_instance/plugin.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/log.hpp"
#include "shell/plugins/deep_link/plugin.hpp"

namespace palvren::shell::plugins::single_instance {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLogTarget = "palvren_desktop::shell::single_instance";
constexpr std::size_t kMaxMessageBytes = 256 * 1024;
constexpr int kIoTimeoutMs = 5000;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

tl::expected<sockaddr_un, std::string> address_of(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) return tl::unexpected("socket path too long: " + text);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

bool wait_fd(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    if (!wait_fd(fd, POLLOUT, kIoTimeoutMs)) return false;
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One line (without its line feed), at most kMaxMessageBytes.
std::optional<std::string> read_line(int fd) {
  std::string out;
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_fd(fd, POLLIN, static_cast<int>(left.count()))) return std::nullopt;
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    out.append(buffer, static_cast<std::size_t>(n));
    if (const auto nl = out.find('\n'); nl != std::string::npos) {
      out.resize(nl);
      return out;
    }
    if (out.size() > kMaxMessageBytes) return std::nullopt;
  }
}

std::uint64_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

std::string current_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? std::string() : cwd.string();
}

void default_on_duplicate() {
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

fs::path socket_path(std::string_view identifier, const std::optional<fs::path>& dir) {
  if (dir) return *dir / fmt::format("{}-single-instance.sock", identifier);
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime && fs::path(runtime).is_absolute()) {
    return fs::path(runtime) / fmt::format("{}-single-instance.sock", identifier);
  }
  return fs::path("/tmp") / fmt::format("{}-{}-single-instance.sock", identifier, ::getuid());
}

tl::expected<bool, std::string> forward_to_running_instance(const fs::path& path, const std::vector<std::string>& args,
                                                            const std::string& cwd) {
  auto address = address_of(path);
  if (!address) return tl::unexpected(address.error());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return tl::unexpected(fmt::format("socket: {}", std::strerror(errno)));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) != 0) {
    if (errno == ECONNREFUSED || errno == ENOENT) return false;
    return tl::unexpected(fmt::format("connect {}: {}", path.string(), std::strerror(errno)));
  }
  if (!peer_is_same_user(fd.get())) return tl::unexpected("the socket " + path.string() + " belongs to another user");
  const nlohmann::json message = {{"args", args}, {"cwd", cwd}};
  if (!write_all(fd.get(), message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n")) {
    return tl::unexpected(std::string("the running instance did not take the arguments"));
  }
  auto reply = read_line(fd.get());
  if (!reply || *reply != "ok") return tl::unexpected(std::string("the running instance did not answer"));
  return true;
}

// ---- the running copy ---------------------------------------------------------------------

SingleInstance::SingleInstance(fs::path path, int listener, std::uint64_t inode)
    : path_(std::move(path)), listener_(listener), inode_(inode) {
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) stop_pipe_[0] = stop_pipe_[1] = -1;
}

SingleInstance::~SingleInstance() {
  release();
  for (int fd : stop_pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

bool SingleInstance::is_listening() const {
  std::lock_guard lock(mutex_);
  return !released_;
}

void SingleInstance::start(std::weak_ptr<AppCore> app, Callback callback) {
  std::lock_guard lock(mutex_);
  if (released_ || thread_.joinable()) return;
  thread_ = std::thread([this, app = std::move(app), callback = std::move(callback)]() mutable {
    serve(std::move(app), std::move(callback));
  });
}

void SingleInstance::release() {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    if (released_) return;
    released_ = true;
    thread = std::move(thread_);
  }
  if (stop_pipe_[1] >= 0) {
    const char byte = 1;
    (void)!::write(stop_pipe_[1], &byte, 1);
  }
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  if (thread.joinable()) thread.detach();
  if (inode_ != 0 && inode_of(path_) == inode_) ::unlink(path_.c_str());
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
}

void SingleInstance::serve(std::weak_ptr<AppCore> weak_app, Callback callback) {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    const int r = ::poll(fds, stop_pipe_[0] >= 0 ? 2 : 1, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    Fd client(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
    if (client.get() < 0) continue;
    if (!peer_is_same_user(client.get())) {
      palvren::log::warn(kLogTarget, "refused a connection from another user");
      continue;
    }
    auto line = read_line(client.get());
    if (!line) continue;
    const nlohmann::json message = nlohmann::json::parse(*line, nullptr, false);
    if (!message.is_object() || !message.contains("args") || !message["args"].is_array()) continue;
    std::vector<std::string> args;
    for (const auto& arg : message["args"]) {
      if (arg.is_string()) args.push_back(arg.get<std::string>());
    }
    std::string cwd;
    if (auto it = message.find("cwd"); it != message.end() && it->is_string()) cwd = it->get<std::string>();
    // Answer first: the second launch ends as soon as it knows it was heard.
    (void)write_all(client.get(), "ok\n");
    client.reset();

    std::shared_ptr<AppCore> core = weak_app.lock();
    if (!core) return;
    App app(core);
    if (callback) callback(app, args, cwd);
    if (auto links = app.try_state<deep_link::DeepLinks>(); links && args.size() > 1) {
      links->open_urls(app, std::vector<std::string>(args.begin() + 1, args.end()));
    }
  }
}

// ---- the plugin -----------------------------------------------------------------------------

namespace {

class SingleInstancePlugin final : public Plugin {
 public:
  explicit SingleInstancePlugin(Options options) : options_(std::move(options)) {
    if (!options_.on_duplicate) options_.on_duplicate = default_on_duplicate;
  }

  std::string name() const override { return kPluginName; }

  tl::expected<void, std::string> setup(App& app) override {
    const fs::path path = socket_path(app.package_info().identifier, options_.socket_dir);
    auto address = address_of(path);
    if (!address) return warn_and_continue(address.error());
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);

    // Concurrent starts take turns from here until one listens.
    const fs::path lock_path = path.string() + ".lock";
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.get() >= 0) {
      while (::flock(lock.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
    }

    for (int attempt = 0; attempt < 2; ++attempt) {
      Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (listener.get() < 0) return warn_and_continue(fmt::format("socket: {}", std::strerror(errno)));
      const mode_t old_mask = ::umask(0077);
      const int bound = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un));
      const int bind_errno = errno;
      ::umask(old_mask);
      if (bound == 0) {
        if (::listen(listener.get(), 8) != 0) return warn_and_continue(fmt::format("listen: {}", std::strerror(errno)));
        auto state = std::make_shared<SingleInstance>(path, listener.release(), inode_of(path));
        state->start(app.core_ptr(), options_.callback);
        app.manage(state);
        return {};
      }
      if (bind_errno != EADDRINUSE) return warn_and_continue(fmt::format("bind {}: {}", path.string(), std::strerror(bind_errno)));

      auto forwarded = forward_to_running_instance(path, app.args(), current_dir());
      if (!forwarded) return warn_and_continue(forwarded.error());
      if (*forwarded) {
        lock.reset();
        options_.on_duplicate();
        return tl::unexpected(std::string("another instance is running"));
      }
      // Nobody answers: a socket left behind by a process that is gone.
      ::unlink(path.c_str());
    }
    return warn_and_continue("cannot take the socket " + path.string());
  }

  void on_run_event(App& app, const RunEvent& event) override {
    if (event.kind != RunEventKind::Exit) return;
    if (auto state = app.try_state<SingleInstance>()) state->release();
  }

 private:
  // Without the socket the application still runs, as a single copy that
  // cannot be found by later launches.
  static tl::expected<void, std::string> warn_and_continue(const std::string& why) {
    palvren::log::warn(kLogTarget, "single instance unavailable: {}", why);
    return {};
  }

  Options options_;
};

}  // namespace

std::unique_ptr<Plugin> make_plugin(Options options) { return std::make_unique<SingleInstancePlugin>(std::move(options)); }

void remove_socket_file(const App& app) {
  if (auto state = app.try_state<SingleInstance>()) state->release();
}

}  // namespace palvren::shell::plugins::single_instance
