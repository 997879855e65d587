/*
 * Lets one copy run per socket path and passes the arguments of later launches to it. setup()
 * tries a byte lock on a file beside the socket: the winner listens and runs serve() on a thread,
 * a loser sends one JSON line through forward_to_running_instance() and waits for "ok". The lock,
 * not the socket file, decides who runs, so a socket left by an ended copy does not block a start.
 * The thread also makes the files again when they vanish from the folder, and release() stops it
 * and gives up the lock last.
 */
#include "shell/plugins/single_instance/plugin.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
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
using Clock = std::chrono::steady_clock;

constexpr const char* kLogTarget = "palvren_desktop::shell::single_instance";
// At this number of open connections serve() stops accepting, and further launches wait in the
// socket's backlog.
constexpr std::size_t kMaxClients = 16;
// The forwarding side compares the whole reply line with this text, so both ends must agree on it.
constexpr const char* kTooLargeReply = "too large";

// Owns one descriptor, with -1 for none. Declaring the moves rules out copies, so a descriptor is
// not closed twice by two owners; release() hands it out without closing.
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

// The address of the socket `path` in the folder open as `dir`: the path
// itself when it fits sun_path, else the short "/proc/self/fd/<dir>/<name>",
// so that a home folder of any length works.
tl::expected<sockaddr_un, std::string> address_in(int dir, const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string text = path.string();
  // The size includes the terminating zero: with the 108 bytes of Linux a path of 107 characters
  // is used as it is, one of 108 takes the short form. The short form names a descriptor of this
  // process, so `dir` must stay open until bind() or connect() is done.
  if (text.size() >= sizeof(address.sun_path)) text = fmt::format("/proc/self/fd/{}/{}", dir, path.filename().string());
  if (text.size() >= sizeof(address.sun_path)) return tl::unexpected("socket name too long: " + path.string());
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// The folder of `path`, open for the *at calls and the short address.
Fd open_folder_of(const fs::path& path) {
  // O_PATH is enough here because the folder is never read. O_DIRECTORY with O_NOFOLLOW makes the
  // open fail when the last part of the path is a symbolic link.
  return Fd(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  // The kernel supplies these credentials, not the peer's message. A failed query counts as
  // another user.
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

int ms_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Zero means the deadline has passed, so poll() returns at once. The cap keeps the value within
  // int: 90 seconds left gives 60000, and serve() simply goes round again after that.
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

bool wait_fd(int fd, short events, Clock::time_point deadline) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, ms_until(deadline));
    // The time left is worked out anew after a signal, so interruptions do not stretch the
    // deadline.
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

bool write_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (!wait_fd(fd, POLLOUT, deadline)) return false;
    // MSG_DONTWAIT leaves the waiting to wait_fd(), which knows the deadline. MSG_NOSIGNAL turns a
    // closed peer into an error return; without it SIGPIPE could end the process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One line (without its line feed), at most kMaxMessageBytes.
std::optional<std::string> read_line(int fd, Clock::time_point deadline) {
  std::string out;
  char buffer[4096];
  for (;;) {
    if (!wait_fd(fd, POLLIN, deadline)) return std::nullopt;
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero means the peer closed before its line was complete, which callers see like a timeout or
    // an error: as nullopt.
    if (n <= 0) return std::nullopt;
    out.append(buffer, static_cast<std::size_t>(n));
    if (const auto nl = out.find('\n'); nl != std::string::npos) {
      // Bytes after the line feed are dropped, as each side sends a single line per connection.
      out.resize(nl);
      return out;
    }
    if (out.size() > kMaxMessageBytes) return std::nullopt;
  }
}

std::uint64_t inode_of(int dir, const fs::path& path) {
  struct stat st {};
  // Looks at the entry itself, not at the target of a link. Zero stands for "no such entry", and
  // release() relies on that meaning.
  return ::fstatat(dir, path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? static_cast<std::uint64_t>(st.st_ino)
                                                                                 : 0;
}

// Byte-range locks of the lock file (open file description locks: each
// opening holds its own, released when it is closed, even by a crash).
// Byte 0 orders concurrent starts until one listens; byte 1 is held by the
// running copy for as long as it runs.
constexpr off_t kTurnByte = 0;
constexpr off_t kRunningByte = 1;

bool lock_byte(int fd, off_t byte, bool wait) {
  // The zeroed structure matters: open file description locks require l_pid to be 0.
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = byte;
  range.l_len = 1;
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range) == 0) return true;
    // With `wait` false, a byte held through another opening fails here at once; with `wait` true
    // only an error other than a signal ends the wait.
    if (errno != EINTR) return false;
  }
}

void unlock_byte(int fd, off_t byte) {
  struct flock range {};
  range.l_type = F_UNLCK;
  range.l_whence = SEEK_SET;
  range.l_start = byte;
  range.l_len = 1;
  (void)::fcntl(fd, F_OFD_SETLK, &range);
}

// The turn of this start (nothing without a lock file).
class StartTurn {
 public:
  // Blocks until the earlier start gives its turn up. When the lock cannot be had, -1 is stored,
  // so that end() does not unlock a byte this object never held.
  explicit StartTurn(int lock) : lock_(lock >= 0 && lock_byte(lock, kTurnByte, true) ? lock : -1) {}
  ~StartTurn() { end(); }
  StartTurn(const StartTurn&) = delete;
  StartTurn& operator=(const StartTurn&) = delete;
  void end() {
    if (lock_ >= 0) unlock_byte(lock_, kTurnByte);
    // Makes a second end() harmless: setup() ends the turn early and the destructor calls it
    // again.
    lock_ = -1;
  }

 private:
  int lock_;
};

std::string current_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // The working folder may have been removed; the launch is then handed over with an empty text.
  return ec ? std::string() : cwd.string();
}

void default_on_duplicate() {
  // _Exit() runs no exit handlers and flushes no streams, so buffered output would be lost without
  // this.
  std::fflush(nullptr);
  std::_Exit(0);
}

void default_on_forward_failed(const std::string& why) {
  std::fprintf(stderr, "Palvren is already running but did not take this launch (%s). Please try again.\n",
               why.c_str());
  std::fflush(nullptr);
  std::_Exit(1);
}

void default_on_lock_refused(const std::string& why) {
  std::fprintf(stderr, "Palvren cannot start: %s. Only one copy may run, and this launch cannot make sure of it.\n",
               why.c_str());
  std::fflush(nullptr);
  std::_Exit(1);
}

// A folder only this user can enter: created 0700 when missing; an existing
// one must be a real folder (no symbolic link) owned by this user, and is
// closed to others when it is not yet.
tl::expected<void, std::string> ensure_private_dir(const fs::path& dir, bool create) {
  if (create) {
    std::error_code ec;
    // The error is not looked at here: if the parents are missing, the mkdir() below fails and
    // reports it.
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
    // mkdir() sets the mode while creating, so a new folder is never open to others. An existing
    // entry is no error yet; the checks below decide about it.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return tl::unexpected(fmt::format("cannot create {}: {}", dir.string(), std::strerror(errno)));
    }
  }
  struct stat st {};
  // lstat() is needed to see a symbolic link at all, since stat() would describe its target.
  if (::lstat(dir.c_str(), &st) != 0) return tl::unexpected(fmt::format("{}: {}", dir.string(), std::strerror(errno)));
  if (S_ISLNK(st.st_mode)) return tl::unexpected(dir.string() + " is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return tl::unexpected(dir.string() + " is not a folder");
  if (st.st_uid != ::getuid()) return tl::unexpected(dir.string() + " belongs to another user");
  // 0755 & 077 is 055, so that folder is changed to 0700; 0700 & 077 is 0 and nothing is done.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return tl::unexpected(fmt::format("cannot close {} to other users: {}", dir.string(), std::strerror(errno)));
  }
  return {};
}

// `number` is the errno of the failed call, or 0 when setup() wraps an address failure that has
// none.
struct ListenError {
  int number;
  std::string text;
};

// A listening socket bound at `address`, closed to other users.
tl::expected<Fd, ListenError> listen_at(const sockaddr_un& address) {
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) return tl::unexpected(ListenError{errno, fmt::format("socket: {}", std::strerror(errno))});
  // bind() creates the socket file with a mode cut by the umask, so it is closed to others from
  // the start. The umask belongs to the whole process, hence it is put back right after.
  const mode_t old_mask = ::umask(0077);
  const int bound = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(sockaddr_un));
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) return tl::unexpected(ListenError{bind_errno, fmt::format("bind: {}", std::strerror(bind_errno))});
  if (::listen(listener.get(), 16) != 0) {
    return tl::unexpected(ListenError{errno, fmt::format("listen: {}", std::strerror(errno))});
  }
  return listener;
}

// The lock file `name` in the folder open as `dir`: a regular file of this
// user, made when missing. A symbolic link in its place (the folder is
// private, so only this user or root put it there) is removed, never
// followed.
tl::expected<Fd, std::string> open_lock_file(int dir, const fs::path& folder, const std::string& name) {
  Fd lock(::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  // ELOOP is what O_NOFOLLOW reports for a symbolic link. The second open uses O_EXCL, so it fails
  // if anything has taken the name again.
  if (lock.get() < 0 && errno == ELOOP && ::unlinkat(dir, name.c_str(), 0) == 0) {
    lock = Fd(::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  }
  const fs::path path = folder / name;
  if (lock.get() < 0) return tl::unexpected(fmt::format("cannot open the lock file {}: {}", path.string(), std::strerror(errno)));
  // Asks the open descriptor rather than the name, so the file checked is the very file that gets
  // locked.
  if (struct stat st {}; ::fstat(lock.get(), &st) != 0 || st.st_uid != ::getuid() || !S_ISREG(st.st_mode)) {
    return tl::unexpected(fmt::format("the lock file {} is not a file of this user", path.string()));
  }
  return lock;
}

// $XDG_RUNTIME_DIR when it is set, absolute and this user's own.
std::optional<fs::path> runtime_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime || !fs::path(runtime).is_absolute()) return std::nullopt;
  struct stat st {};
  // A failed check counts as "not set" rather than as an error, and socket_path() then goes on to
  // the data folder.
  if (::lstat(runtime, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return std::nullopt;
  }
  return fs::path(runtime);
}

}  // namespace

fs::path socket_path(std::string_view identifier, const std::optional<fs::path>& dir, const Paths& paths) {
  // Launches find each other only when they arrive at the same path. For the identifier "demo" and
  // the runtime folder /run/user/1000 it is /run/user/1000/demo-single-instance.sock.
  const std::string name = fmt::format("{}-single-instance.sock", identifier);
  if (dir) return *dir / name;
  if (auto runtime = runtime_dir()) return *runtime / name;
  // Never a shared folder such as /tmp, where another user could take the
  // name first, nor the cache, which cleaners empty while the copy runs: a
  // folder below the user's own data folder.
  if (auto data = paths.app_data_dir()) return *data / "instance" / name;
  // An empty path tells setup() that no folder could be found.
  return {};
}

fs::path socket_path(std::string_view identifier, const std::optional<fs::path>& dir) {
  return socket_path(identifier, dir, Paths::of_current_user(std::string(identifier)));
}

tl::expected<bool, std::string> forward_to_running_instance(const fs::path& path, const std::vector<std::string>& args,
                                                            const std::string& cwd, std::chrono::milliseconds timeout) {
  Fd dir = open_folder_of(path);
  if (dir.get() < 0) {
    // False means that nobody listens: no folder, no socket file or a refused connection. An error
    // means the hand-over itself failed, and true is returned only after an "ok".
    if (errno == ENOENT) return false;
    return tl::unexpected(fmt::format("cannot open the folder of {}: {}", path.string(), std::strerror(errno)));
  }
  auto address = address_in(dir.get(), path);
  if (!address) return tl::unexpected(address.error());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return tl::unexpected(fmt::format("socket: {}", std::strerror(errno)));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) != 0) {
    if (errno == ECONNREFUSED || errno == ENOENT) return false;
    return tl::unexpected(fmt::format("connect {}: {}", path.string(), std::strerror(errno)));
  }
  if (!peer_is_same_user(fd.get())) return tl::unexpected("the socket " + path.string() + " belongs to another user");
  const nlohmann::json message = {{"args", args}, {"cwd", cwd}};
  // Arguments are arbitrary bytes on this system, and dump() would throw on invalid UTF-8 without
  // the replace handler. The indent -1 keeps the text on one line, and JSON escapes line feeds
  // inside strings, so the only raw one is the terminator.
  const std::string line = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // The extra byte is the line feed, which the limit does not count.
  if (line.size() > kMaxMessageBytes + 1) {
    return tl::unexpected(fmt::format("the arguments are too large to hand over ({} bytes, at most {})", line.size(),
                                      kMaxMessageBytes));
  }
  // One deadline covers both sending and the reply; time spent on the first is missing for the
  // second.
  const auto deadline = Clock::now() + timeout;
  if (!write_all(fd.get(), line, deadline)) {
    return tl::unexpected(std::string("the running instance did not take the arguments"));
  }
  auto reply = read_line(fd.get(), deadline);
  if (reply && *reply == kTooLargeReply) return tl::unexpected(std::string("the running instance refused the arguments as too large"));
  if (!reply || *reply != "ok") return tl::unexpected(std::string("the running instance did not answer"));
  return true;
}

// ---- the running copy ---------------------------------------------------------------------

SingleInstance::SingleInstance(fs::path path, int dir, int listener, int lock)
    : path_(std::move(path)), dir_(dir), listener_(listener), lock_(lock), inode_(listener >= 0 ? inode_of(dir, path_) : 0) {
  // The pipe lets release() wake serve() out of a poll() that has no timeout.
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) stop_pipe_[0] = stop_pipe_[1] = -1;
}

SingleInstance::~SingleInstance() {
  // Comes first because the thread still uses the stop pipe, the folder and the watch until it has
  // ended.
  release();
  for (int fd : stop_pipe_) {
    if (fd >= 0) ::close(fd);
  }
  if (dir_ >= 0) ::close(dir_);
  if (watch_ >= 0) ::close(watch_);
}

bool SingleInstance::is_listening() const {
  std::lock_guard lock(mutex_);
  return !released_ && listener_ >= 0;
}

void SingleInstance::start(std::weak_ptr<AppCore> app, Callback callback, std::chrono::milliseconds client_deadline) {
  std::lock_guard lock(mutex_);
  // Nothing to serve after release() or for a copy that only holds the lock, and a second call
  // must not replace a running thread.
  if (released_ || listener_ < 0 || thread_.joinable()) return;
  // Watched from now on: a change before the thread runs is not missed.
  watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  watch_folder();
  // The thread holds the application weakly, so it does not keep it alive; handle_line() ends the
  // thread once the application is gone.
  thread_ = std::thread([this, app = std::move(app), callback = std::move(callback), client_deadline]() mutable {
    serve(std::move(app), std::move(callback), client_deadline);
  });
}

void SingleInstance::release() {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    if (released_) return;
    released_ = true;
    // Moved out so that the join happens without mutex_: the thread may be waiting for that mutex
    // in make_again_if_gone(), and joining while holding it would deadlock.
    thread = std::move(thread_);
  }
  if (stop_pipe_[1] >= 0) {
    // serve() never reads this byte, so the pipe stays readable and its next poll() returns even
    // if the thread was busy when it was written.
    const char byte = 1;
    (void)!::write(stop_pipe_[1], &byte, 1);
  }
  // release() may be called from the launch callback, which runs on this very thread. A thread
  // cannot join itself, so it is detached below instead.
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  if (thread.joinable()) thread.detach();
  // Removes the name only while it still leads to the socket made here; a different socket put
  // there since is left alone. The lock is still held at this point.
  if (inode_ != 0 && inode_of(dir_, path_) == inode_) ::unlinkat(dir_, path_.filename().c_str(), 0);
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
  // Last: the next launch may be the running copy from now on.
  if (lock_ >= 0) ::close(lock_);
  lock_ = -1;
}

void SingleInstance::hand_over_links(const App& app, const std::vector<std::string>& args) {
  if (args.size() <= 1) return;
  std::lock_guard lock(links_mutex_);
  waiting_.emplace_back(args.begin() + 1, args.end());
  auto links = app.try_state<deep_link::DeepLinks>();
  if (!links) return;  // not set up yet, or an instance without deep links
  // The deep-link plugin keeps them until the application is set up.
  while (!waiting_.empty()) {
    links->open_urls(app, waiting_.front());
    waiting_.pop_front();
  }
}

void SingleInstance::on_ready(const App& app) {
  std::lock_guard lock(links_mutex_);
  // Passes on what hand_over_links() queued before the deep-link state existed.
  auto links = app.try_state<deep_link::DeepLinks>();
  if (!links) return;
  while (!waiting_.empty()) {
    links->open_urls(app, waiting_.front());
    waiting_.pop_front();
  }
}

std::vector<std::string> SingleInstance::take_waiting_links() {
  std::lock_guard lock(links_mutex_);
  std::vector<std::string> out;
  for (const auto& args : waiting_) {
    for (const auto& arg : args) {
      // Flattens the batches in order of arrival. Arguments that do not look like URLs are
      // discarded, as the queue is cleared afterwards.
      if (deep_link::looks_like_url(arg)) out.push_back(arg);
    }
  }
  waiting_.clear();
  return out;
}

void SingleInstance::serve(std::weak_ptr<AppCore> weak_app, Callback callback,
                           std::chrono::milliseconds client_deadline) {
  struct Client {
    Fd fd;
    std::string buffer;
    Clock::time_point deadline;
  };
  std::vector<Client> clients;
  // Accepting must not block, because the loop below accepts until nothing is left and the same
  // thread serves the clients and the stop pipe.
  const int flags = ::fcntl(listener_, F_GETFL);
  if (flags >= 0) (void)::fcntl(listener_, F_SETFL, flags | O_NONBLOCK);

  // Changes to the folder (watched from start()): the socket or the lock
  // removed, the folder removed or moved away. They are looked at once the
  // folder has been quiet for a moment, so that a cleaner emptying it
  // finishes first.
  std::optional<Clock::time_point> changed_at;
  constexpr auto kQuiet = std::chrono::milliseconds(100);

  // One complete line of a client: answer it, then hand the launch over.
  auto handle_line = [&](Client& client, std::string line) -> bool {
    // With `false` the parser does not throw on bad input but returns a discarded value, which
    // is_object() then rejects.
    const nlohmann::json message = nlohmann::json::parse(line, nullptr, false);
    if (!message.is_object() || !message.contains("args") || !message["args"].is_array()) {
      palvren::log::info(kLogTarget, "ignored a malformed request from a second launch");
      return true;
    }
    std::vector<std::string> args;
    for (const auto& arg : message["args"]) {
      // Items that are not strings are skipped without rejecting the request.
      if (arg.is_string()) args.push_back(arg.get<std::string>());
    }
    std::string cwd;
    if (auto it = message.find("cwd"); it != message.end() && it->is_string()) cwd = it->get<std::string>();
    // Answer first: the second launch ends as soon as it knows it was heard.
    (void)write_all(client.fd.get(), "ok\n", Clock::now() + std::chrono::milliseconds(200));
    // Closed before the callback, so the second launch does not depend on how long that takes.
    client.fd.reset();

    // The strong reference keeps the application alive during the callback. Returning false ends
    // serve().
    std::shared_ptr<AppCore> core = weak_app.lock();
    if (!core) return false;
    App app(core);
    if (callback) callback(app, args, cwd);
    hand_over_links(app, args);
    return true;
  };

  for (;;) {
    std::vector<pollfd> fds;
    // Entries 0 to 2 are the stop pipe, the listener and the folder watch, and client i is entry i
    // + 3. The clients must therefore keep their places until their results have been read.
    fds.push_back({stop_pipe_[0], POLLIN, 0});
    // poll() ignores a negative descriptor, so a full house leaves new connections in the backlog
    // until a place is free.
    fds.push_back({clients.size() < kMaxClients ? listener_ : -1, POLLIN, 0});
    fds.push_back({watch_, POLLIN, 0});
    for (const Client& c : clients) fds.push_back({c.fd.get(), POLLIN, 0});
    // -1 waits without limit. Otherwise the nearest moment wins: clients with 800 and 300 ms left
    // and 60 ms of quiet to go give 60.
    int timeout = -1;
    for (const Client& c : clients) {
      const int left = ms_until(c.deadline);
      timeout = timeout < 0 ? left : std::min(timeout, left);
    }
    if (changed_at) {
      const int left = ms_until(*changed_at + kQuiet);
      timeout = timeout < 0 ? left : std::min(timeout, left);
    }
    const int r = ::poll(fds.data(), fds.size(), timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (stop_pipe_[0] >= 0 && (fds[0].revents & POLLIN))) return;
    if (fds[2].fd >= 0 && (fds[2].revents & POLLIN)) {
      alignas(inotify_event) char events[4096];
      // Only the fact of a change matters, so the events are read and dropped. The watch is
      // non-blocking, and the read that finds it empty ends the loop.
      while (::read(watch_, events, sizeof(events)) > 0) {
      }
      // Each new change starts the quiet time over, so a folder being emptied file by file is
      // looked at once, 100 ms after the last removal.
      changed_at = Clock::now();
    }
    if (changed_at && Clock::now() >= *changed_at + kQuiet) {
      changed_at.reset();
      make_again_if_gone();
    }

    for (std::size_t i = 0; i < clients.size(); ++i) {
      Client& client = clients[i];
      // Hang-ups and errors are read too: recv() then returns 0 or an error, which closes the
      // client instead of leaving it to wake poll() again and again.
      if (!(fds[i + 3].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[16384];
      const ssize_t n = ::recv(client.fd.get(), buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        client.fd.reset();
        continue;
      }
      client.buffer.append(buffer, static_cast<std::size_t>(n));
      // `nl` is also the length of the line, so a line of exactly kMaxMessageBytes still passes.
      if (const auto nl = client.buffer.find('\n'); nl != std::string::npos && nl <= kMaxMessageBytes) {
        std::string line = client.buffer.substr(0, nl);
        if (!handle_line(client, std::move(line))) return;
        // A malformed request comes back with its connection still open; for an answered one this
        // does nothing.
        client.fd.reset();
      } else if (client.buffer.size() > kMaxMessageBytes) {
        palvren::log::warn(kLogTarget, "refused a request of a second launch: more than {} bytes", kMaxMessageBytes);
        (void)write_all(client.fd.get(), std::string(kTooLargeReply) + "\n", Clock::now() + std::chrono::milliseconds(200));
        client.fd.reset();
      }
    }
    for (Client& client : clients) {
      // The deadline counts from the accept and is not extended by data, so a client that sends
      // slowly is closed as well.
      if (client.fd.get() >= 0 && Clock::now() >= client.deadline) {
        palvren::log::info(kLogTarget, "closed a connection that sent nothing in time");
        client.fd.reset();
      }
    }
    // Closed clients are erased only here, after the last use of the indexes that pair them with
    // the poll entries.
    std::erase_if(clients, [](const Client& c) { return c.fd.get() < 0; });

    if (fds[1].fd >= 0 && (fds[1].revents & POLLIN)) {
      for (;;) {
        Fd accepted(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (accepted.get() < 0) break;
        if (!peer_is_same_user(accepted.get())) {
          palvren::log::warn(kLogTarget, "refused a connection from another user");
          continue;
        }
        clients.push_back({std::move(accepted), {}, Clock::now() + client_deadline});
        // Leaves the remaining connections queued; the listener is polled again once a client has
        // gone.
        if (clients.size() >= kMaxClients) break;
      }
    }
  }
}

void SingleInstance::watch_folder() {
  if (watch_ < 0) return;
  (void)::inotify_add_watch(watch_, path_.parent_path().c_str(),
                            IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW);
}

void SingleInstance::make_again_if_gone() {
  const fs::path folder = path_.parent_path();
  const std::string name = path_.filename().string();
  const std::string lock_name = name + ".lock";
  struct stat here {}, ours {};
  // Device and inode together tell whether the path still leads to the folder held open, or to a
  // new one of the same name.
  const bool same_folder = ::lstat(folder.c_str(), &here) == 0 && ::fstat(dir_, &ours) == 0 &&
                           here.st_dev == ours.st_dev && here.st_ino == ours.st_ino;
  struct stat lock_here {}, lock_ours {};
  const bool same_lock = same_folder && ::fstatat(dir_, lock_name.c_str(), &lock_here, AT_SYMLINK_NOFOLLOW) == 0 &&
                         ::fstat(lock_, &lock_ours) == 0 && lock_here.st_ino == lock_ours.st_ino;
  // same_lock already includes same_folder, so this returns only when the folder, the lock file
  // and the socket are all still the ones in use.
  if (same_lock && inode_of(dir_, path_) == inode_) return;

  const auto cannot = [&](const std::string& why) {
    palvren::log::warn(kLogTarget, "single instance: later launches cannot reach this instance ({}): {}", path_.string(),
                       why);
  };
  const bool in_runtime_dir = runtime_dir() && folder == *runtime_dir();
  if (!in_runtime_dir) {
    if (auto made = ensure_private_dir(folder, true); !made) return cannot(made.error());
  }
  // A duplicate gives both cases a descriptor of their own, so the old one can be closed below
  // either way.
  Fd dir(same_folder ? ::dup(dir_) : open_folder_of(path_).release());
  if (dir.get() < 0) return cannot(fmt::format("cannot open {}: {}", folder.string(), std::strerror(errno)));
  Fd lock;
  if (!same_lock) {
    auto opened = open_lock_file(dir.get(), folder, lock_name);
    if (!opened) return cannot(opened.error());
    // Taken before the socket file is touched: if another copy holds this byte, the socket there
    // may be its own and must stay. It does not wait, since that would stall serve().
    if (!lock_byte(opened->get(), kRunningByte, false)) return cannot("another copy holds the lock there now");
    lock = std::move(*opened);
  }
  // Only a socket is removed. Any other kind of file is kept, and bind() then fails because the
  // name is taken.
  if (struct stat st {}; ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode)) {
    ::unlinkat(dir.get(), name.c_str(), 0);
  }
  auto address = address_in(dir.get(), path_);
  if (!address) return cannot(address.error());
  auto listener = listen_at(*address);
  if (!listener) return cannot(listener.error().text);
  // serve() set this only on the first listener. It may go on to accept in the same round because
  // of an event on the old one, and must then find nothing rather than block.
  const int flags = ::fcntl(listener->get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(listener->get(), F_SETFL, flags | O_NONBLOCK);
  {
    // is_listening() reads listener_ from other threads under this mutex. Everything that can fail
    // is done by now, so a failure above leaves the old descriptors in place.
    std::lock_guard guard(mutex_);
    ::close(std::exchange(listener_, listener->release()));
    ::close(std::exchange(dir_, dir.release()));
    // Set only when the lock file had to be opened anew; otherwise the lock already held stays.
    if (lock.get() >= 0) ::close(std::exchange(lock_, lock.release()));
    inode_ = inode_of(dir_, path_);
  }
  watch_folder();
  palvren::log::info(kLogTarget, "made the single-instance socket again: {}", path_.string());
}

// ---- the plugin -----------------------------------------------------------------------------

namespace {

class SingleInstancePlugin final : public Plugin {
 public:
  explicit SingleInstancePlugin(Options options) : options_(std::move(options)) {
    if (!options_.on_duplicate) options_.on_duplicate = default_on_duplicate;
    // A caller that handles forward failures itself gets the refusals too,
    // unless it handles them apart.
    if (!options_.on_lock_refused && !options_.on_forward_failed) options_.on_lock_refused = default_on_lock_refused;
    // Must follow the test above, which would otherwise always see a handler and never install the
    // default for a refused lock.
    if (!options_.on_forward_failed) options_.on_forward_failed = default_on_forward_failed;
  }

  std::string name() const override { return kPluginName; }

  tl::expected<void, std::string> setup(App& app) override {
    const fs::path path = socket_path(app.package_info().identifier, options_.socket_dir, app.path());
    if (path.empty()) return warn_and_continue("no folder of this user for the socket (no home folder)");
    // The lock comes first: a launch that cannot take it does not start
    // (it could not know whether a copy runs). $XDG_RUNTIME_DIR was checked
    // when the path was chosen; any other folder is made (or found) private.
    const bool in_runtime_dir = !options_.socket_dir && runtime_dir() && path.parent_path() == *runtime_dir();
    if (!in_runtime_dir) {
      if (auto dir = ensure_private_dir(path.parent_path(), true); !dir) return refuse(dir.error());
    }
    Fd dir = open_folder_of(path);
    if (dir.get() < 0) return refuse(fmt::format("cannot open {}: {}", path.parent_path().string(), std::strerror(errno)));
    const std::string name = path.filename().string();
    auto opened = open_lock_file(dir.get(), path.parent_path(), name + ".lock");
    if (!opened) return refuse(opened.error());
    Fd lock = std::move(*opened);
    // A failure is kept rather than returned: without an address this launch can still take the
    // lock and be the one copy, only without a socket.
    auto address = address_in(dir.get(), path);

    const auto give_up_at = Clock::now() + options_.forward_retry_for;
    std::string last_failure;
    for (;;) {
      // Concurrent starts take turns from here until one listens.
      StartTurn turn(lock.get());
      // Tried without waiting, since the byte is held for as long as a copy runs. The turn held
      // here keeps other starts from seeing it taken before the socket listens.
      if (lock_byte(lock.get(), kRunningByte, false)) {
        // No copy runs: a socket file here was left by one that ended.
        if (struct stat st {}; ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode)) {
          ::unlinkat(dir.get(), name.c_str(), 0);
        }
        auto listener = address ? listen_at(*address) : tl::expected<Fd, ListenError>(tl::unexpect, ListenError{0, address.error()});
        if (listener) {
          // The three descriptors now belong to the state object. The turn still ends through the
          // lock's number when this scope is left, so the object must not be gone by then; `state`
          // and the application hold it.
          auto state = std::make_shared<SingleInstance>(path, dir.release(), listener->release(), lock.release());
          state->start(app.core_ptr(), options_.callback, options_.client_deadline);
          app.manage(state);
          return {};
        }
        // Still the one copy, the lock held: later launches find it
        // running and refuse to start instead of becoming a second copy.
        palvren::log::warn(kLogTarget, "single instance: later launches cannot reach this instance ({}): {}",
                           path.string(), listener.error().text);
        // A listener of -1 marks a copy that only holds the lock; it has no socket file to remove
        // and no thread.
        app.manage(std::make_shared<SingleInstance>(path, dir.release(), -1, lock.release()));
        return {};
      }
      // Ended before the slow part, so that other starts need not wait for this one's hand-over or
      // sleep.
      turn.end();

      auto forwarded = address ? forward_to_running_instance(path, app.args(), current_dir())
                               : tl::expected<bool, std::string>(tl::unexpect, address.error());
      if (forwarded && *forwarded) {
        lock.reset();
        // The default ends the process here. The error below is reached only when a caller's own
        // handler returns, and it stops the setup.
        options_.on_duplicate();
        return tl::unexpected(std::string("another instance is running"));
      }
      last_failure = forwarded ? "it does not listen on " + path.string() : forwarded.error();
      // Arguments that are too large stay too large; anything else may be a
      // copy that is busy starting or ending.
      const bool lasting = !address || last_failure.find("too large") != std::string::npos ||
                           last_failure.find("another user") != std::string::npos;
      // Tested after the attempt, so even a retry time of zero makes one.
      if (lasting || Clock::now() >= give_up_at) break;
      palvren::log::info(kLogTarget, "the running instance did not take this launch ({}), trying again", last_failure);
      // The next round tries the lock again first, so this launch becomes the running copy if the
      // old one has ended meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    lock.reset();
    palvren::log::error(kLogTarget, "another instance is running but did not take this launch: {}", last_failure);
    options_.on_forward_failed(last_failure);
    return tl::unexpected("another instance is running but did not take this launch: " + last_failure);
  }

  void on_run_event(App& app, const RunEvent& event) override {
    if (event.kind == RunEventKind::Ready) {
      // The queue is drained at Ready as well, because links may have arrived before the deep-link
      // state was there and no later launch may come to push them on.
      if (auto state = app.try_state<SingleInstance>()) state->on_ready(app);
      return;
    }
    if (event.kind != RunEventKind::Exit) return;
    if (auto state = app.try_state<SingleInstance>()) state->release();
  }

 private:
  // Without any folder of the user the application still runs (nothing
  // could be shared with another copy either).
  static tl::expected<void, std::string> warn_and_continue(const std::string& why) {
    palvren::log::warn(kLogTarget, "single instance unavailable: {}", why);
    return {};
  }

  // The lock cannot be taken: this launch does not start, and says why.
  tl::expected<void, std::string> refuse(const std::string& why) {
    // on_lock_refused is empty when the caller gave only on_forward_failed, which then receives
    // the reason.
    palvren::log::error(kLogTarget, "this launch does not start: the single-instance lock cannot be taken: {}", why);
    (options_.on_lock_refused ? options_.on_lock_refused : options_.on_forward_failed)(why);
    return tl::unexpected("the single-instance lock cannot be taken: " + why);
  }

  Options options_;
};

}  // namespace

std::unique_ptr<Plugin> make_plugin(Options options) { return std::make_unique<SingleInstancePlugin>(std::move(options)); }

void remove_socket_file(const App& app) {
  // Does more than remove the file: it stops the thread and gives up the lock, so another launch
  // can become the running copy. The release at Exit then finds nothing left to do.
  if (auto state = app.try_state<SingleInstance>()) state->release();
}

std::vector<std::string> take_waiting_links(const App& app) {
  auto state = app.try_state<SingleInstance>();
  // Without the state, as when setup() found no folder for the socket, the list is empty.
  return state ? state->take_waiting_links() : std::vector<std::string>{};
}

}  // namespace palvren::shell::plugins::single_instance
