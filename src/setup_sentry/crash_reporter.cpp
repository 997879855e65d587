#include "setup_sentry/crash_reporter.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <typeinfo>

#include <fmt/format.h>

#include "setup_sentry/minidump.hpp"

extern char** environ;

namespace palvren::sentry::crash {
namespace {

namespace fs = std::filesystem;

// ---- the record a crashing process sends -------------------------------------------------

constexpr char kJsonRecord = 'J';
constexpr char kCrashRecord = 'C';
constexpr std::size_t kStackBytes = 64 * 1024;
constexpr std::size_t kReasonBytes = 1024;
constexpr std::uint32_t kCrashMagic = 0x48524350;  // "PCRH"

struct CrashHeader {
  std::uint32_t magic;
  std::int32_t signal;
  std::int32_t code;
  std::int32_t pid;
  std::int32_t tid;
  std::uint32_t stack_length;
  std::uint64_t fault_address;
  std::int64_t time_seconds;
  std::uint64_t stack_start;
  std::uint64_t registers[minidump::kRegisterCount];
  std::uint8_t fpu_state[512];
  char thread_name[16];
  char reason[kReasonBytes];
};

constexpr std::size_t kRecordBytes = 1 + sizeof(CrashHeader) + kStackBytes;

// The reporter's end of the socket pair, in the reporter process.
constexpr int kServerFd = 3;
constexpr const char* kDumpSuffix = ".dmp";
constexpr const char* kEnvelopeSuffix = ".envelope";
constexpr std::size_t kMaxKeptDumps = 10;
constexpr std::chrono::seconds kSendTimeout{30};

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};

// ---- state of the application side (read by the signal handler) ---------------------------

std::atomic<int> g_fd{-1};
std::atomic<bool> g_crashing{false};
std::atomic<int> g_wait_ms{10000};
struct sigaction g_previous[std::size(kSignals)];
std::terminate_handler g_previous_terminate = nullptr;
char g_reason[kReasonBytes];
std::atomic<bool> g_has_reason{false};
// The record's parts: its type byte, the header and the stack copy, sent
// together as one message (the header stays aligned in its own buffer).
CrashHeader g_header;
unsigned char g_stack[kStackBytes];

void copy_reason(std::string_view text) {
  const std::size_t n = std::min(text.size(), kReasonBytes - 1);
  std::memcpy(g_reason, text.data(), n);
  g_reason[n] = '\0';
  g_has_reason.store(true);
}

// An uncaught exception: keep its text for the crash event, then abort
// (the signal handler takes it from there).
[[noreturn]] void on_terminate() {
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      copy_reason(fmt::format("uncaught exception: {}", e.what()));
    } catch (...) {
      copy_reason("uncaught exception of an unknown type");
    }
  } else {
    copy_reason("terminate called without an active exception");
  }
  std::abort();
}

// One message of several parts (a record of the sequenced-packet socket).
bool send_parts_blocking(int fd, iovec* parts, std::size_t count, std::size_t size) {
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = count;
  for (;;) {
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n) == size;
    if (errno != EINTR) return false;
  }
}

void wait_for_ack(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  char ack = 0;
  (void)::recv(fd, &ack, 1, MSG_DONTWAIT);
}

void sleep_ms(int ms) {
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Async-signal-safe from here to the end of the handler: system calls and
// plain memory only.
void crash_handler(int signal, siginfo_t* info, void* context) {
  if (g_crashing.exchange(true)) {
    // Another thread is reporting; it ends the process.
    sleep_ms(g_wait_ms.load() + 1000);
  } else if (const int fd = g_fd.load(); fd >= 0) {
    CrashHeader* header = &g_header;
    std::memset(header, 0, sizeof(CrashHeader));
    header->magic = kCrashMagic;
    header->signal = signal;
    header->code = info ? info->si_code : 0;
    header->fault_address = info ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0;
    header->pid = static_cast<std::int32_t>(::getpid());
    header->tid = static_cast<std::int32_t>(::syscall(SYS_gettid));
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    header->time_seconds = now.tv_sec;
    (void)::prctl(PR_GET_NAME, header->thread_name, 0, 0, 0);
    if (g_has_reason.load()) std::memcpy(header->reason, g_reason, kReasonBytes);
    std::uint64_t sp = 0;
#if defined(__x86_64__)
    if (context) {
      const auto* uc = static_cast<const ucontext_t*>(context);
      std::memcpy(header->registers, uc->uc_mcontext.gregs, sizeof(header->registers));
      if (uc->uc_mcontext.fpregs) std::memcpy(header->fpu_state, uc->uc_mcontext.fpregs, sizeof(header->fpu_state));
      sp = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
    }
#endif
    // The stack from just below the stack pointer (its red zone) upwards,
    // as far as it is readable.
    unsigned char* stack = g_stack;
    for (const std::uint64_t start : {sp >= 128 ? sp - 128 : sp, sp}) {
      if (start == 0) break;
      iovec local{stack, kStackBytes};
      iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(start)), kStackBytes};
      const ssize_t n = ::syscall(SYS_process_vm_readv, ::getpid(), &local, 1UL, &remote, 1UL, 0UL);
      if (n > 0) {
        header->stack_start = start;
        header->stack_length = static_cast<std::uint32_t>(n);
        break;
      }
    }
    char type = kCrashRecord;
    iovec parts[3] = {{&type, 1}, {header, sizeof(CrashHeader)}, {g_stack, header->stack_length}};
    if (send_parts_blocking(fd, parts, 3, 1 + sizeof(CrashHeader) + header->stack_length)) {
      wait_for_ack(fd, g_wait_ms.load());
    }
  }
  // Back to the default action, and let the signal end the process.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(signal, &dfl, nullptr);
  ::syscall(SYS_tgkill, ::getpid(), ::syscall(SYS_gettid), signal);
}

std::optional<pid_t> peer_pid(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  if (cred.uid != ::getuid()) return std::nullopt;
  return cred.pid;
}

void reap(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::optional<std::string> server_socket_in(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg.size() > kServerArgumentPrefix.size() && arg.starts_with(kServerArgumentPrefix)) {
      return arg.substr(kServerArgumentPrefix.size());
    }
  }
  return std::nullopt;
}

// ---- alternate signal stacks -----------------------------------------------------------

namespace {

constexpr std::size_t kAlternateStackBytes = 64 * 1024;

// An alternate signal stack of this thread's own; nullptr when the thread
// already has one (or none can be made).
void* install_own_alternate_stack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
      current.ss_size >= kAlternateStackBytes) {
    return nullptr;
  }
  void* memory = ::mmap(nullptr, kAlternateStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = kAlternateStackBytes;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(memory, kAlternateStackBytes);
    return nullptr;
  }
  return memory;
}

// Set once a reporter has started: from then on every new thread gets an
// alternate stack of its own, so that a stack overflow on it reaches the
// crash handler instead of killing the process unreported.
std::atomic<bool> g_stacks_for_new_threads{false};

// The alternate stack of a thread started through pthread_create below,
// given back when the thread ends.
class ThreadAlternateStack {
 public:
  ThreadAlternateStack() : memory_(install_own_alternate_stack()) {}
  ~ThreadAlternateStack() {
    if (memory_ == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    if (::sigaltstack(&off, nullptr) == 0) ::munmap(memory_, kAlternateStackBytes);
  }
  ThreadAlternateStack(const ThreadAlternateStack&) = delete;
  ThreadAlternateStack& operator=(const ThreadAlternateStack&) = delete;

 private:
  void* memory_;
};

struct ThreadStart {
  void* (*routine)(void*);
  void* argument;
};

void* start_with_alternate_stack(void* start) {
  const ThreadStart own = *static_cast<ThreadStart*>(start);
  delete static_cast<ThreadStart*>(start);
  ThreadAlternateStack stack;  // outlives the routine, also when it unwinds (pthread_exit, cancellation)
  return own.routine(own.argument);
}

using PthreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

PthreadCreate next_pthread_create() {
  static const PthreadCreate next = reinterpret_cast<PthreadCreate>(::dlsym(RTLD_NEXT, "pthread_create"));
  return next;
}

}  // namespace

// ---- application side ----------------------------------------------------------------------

// The socket to the reporter, for the state updates of normal threads (the
// signal handler writes to it directly). An update is sent at once; when
// the socket is full (a reporter still loading), it waits for a writer
// thread instead, so the application never waits for the reporter, and a
// newer update of the same kind takes the place of a waiting one.
struct CrashReporter::Connection {
  explicit Connection(int fd) : fd(fd) {
    writer = std::thread([this] { write_loop(); });
  }
  ~Connection() { (void)close(); }

  void send(const std::string& kind, nlohmann::json state) {
    nlohmann::json record = {{"kind", kind}, {"state", std::move(state)}};
    std::string bytes(1, kJsonRecord);
    bytes += record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    {
      std::lock_guard lock(mutex);
      if (fd < 0) return;
      // Sent at once when nothing waits before it (a crash right after
      // finds its state there); queued only while the socket is full.
      if (queue.empty() && !sending) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0 || (errno != EAGAIN && errno != EINTR)) return;
      }
      auto same = std::find_if(queue.begin(), queue.end(), [&](const auto& q) { return q.first == kind; });
      if (same != queue.end() && kind != "hello") {
        same->second = std::move(bytes);
      } else {
        queue.emplace_back(kind, std::move(bytes));
      }
    }
    cv.notify_all();
  }
  // Stops the writer (what was not sent within a moment is dropped) and
  // hands back the descriptor, for the caller to close.
  int close() {
    {
      std::unique_lock lock(mutex);
      if (fd < 0 && !writer.joinable()) return -1;
      cv.wait_for(lock, std::chrono::milliseconds(500), [this] { return queue.empty() && !sending; });
      stopping = true;
    }
    cv.notify_all();
    if (writer.joinable()) writer.join();
    std::lock_guard lock(mutex);
    return std::exchange(fd, -1);
  }

  void write_loop() {
    std::unique_lock lock(mutex);
    for (;;) {
      cv.wait(lock, [this] { return stopping || !queue.empty(); });
      if (stopping) return;
      std::string bytes = std::move(queue.front().second);
      queue.pop_front();
      sending = true;
      const int out = fd;
      lock.unlock();
      for (;;) {
        const ssize_t n = ::send(out, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0 || (errno != EAGAIN && errno != EINTR)) break;
        pollfd p{out, POLLOUT, 0};
        (void)::poll(&p, 1, 100);
        std::lock_guard check(mutex);
        if (stopping) break;
      }
      lock.lock();
      sending = false;
      cv.notify_all();
    }
  }

  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::pair<std::string, std::string>> queue;
  bool sending = false;
  bool stopping = false;
  int fd;
  std::thread writer;
};

tl::expected<std::unique_ptr<CrashReporter>, std::string> CrashReporter::start(std::shared_ptr<Client> client,
                                                                                CrashReporterOptions options) {
  if (!client || !client->is_enabled()) return tl::unexpected(std::string("no active error-reporting client"));
  if (g_fd.load() >= 0) return tl::unexpected(std::string("a crash reporter is already running"));
  fs::path executable = options.executable;
  if (executable.empty()) {
    std::error_code ec;
    executable = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return tl::unexpected("cannot find the executable: " + ec.message());
  }

  // The reporter gets its end of a connected pair at spawn: nothing to wait
  // for here. What is sent before it reads (even a crash record) waits in
  // the socket, and a crashing process waits for its acknowledgement.
  int pair[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    return tl::unexpected(fmt::format("cannot create the crash reporter's socket: {}", std::strerror(errno)));
  }
  const int fd = pair[0];
  int child_end = pair[1];
  if (child_end == kServerFd) {
    // dup2 onto itself would leave it close-on-exec.
    const int moved = ::fcntl(child_end, F_DUPFD_CLOEXEC, kServerFd + 1);
    ::close(child_end);
    child_end = moved;
  }
  auto close_both = [&] {
    if (fd >= 0) ::close(fd);
    if (child_end >= 0) ::close(child_end);
  };
  if (child_end < 0) {
    close_both();
    return tl::unexpected(std::string("cannot prepare the crash reporter's socket"));
  }

  const std::string program = executable.string();
  const std::string argument = std::string(kServerArgumentPrefix) + std::to_string(kServerFd);
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(argument.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, child_end, kServerFd);
  // Only the standard streams and the socket go to the reporter.
  posix_spawn_file_actions_addclosefrom_np(&actions, kServerFd + 1);
  pid_t server = 0;
  const int rc = ::posix_spawn(&server, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(child_end);
  child_end = -1;
  if (rc != 0) {
    close_both();
    return tl::unexpected(fmt::format("cannot start the crash reporter: {}", std::strerror(rc)));
  }
  const int buffer = static_cast<int>(kRecordBytes + 4096);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));

  auto reporter = std::unique_ptr<CrashReporter>(new CrashReporter(client, fd, server));
  reporter->connection_->send("hello", {{"database", options.database.string()},
                                 {"release", client->options().release},
                                 {"environment", client->options().environment}});

  g_wait_ms.store(static_cast<int>(options.crash_wait.count()));
  g_fd.store(fd);
  install_alternate_stack();
  g_stacks_for_new_threads.store(true);
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    struct sigaction action {};
    action.sa_sigaction = crash_handler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(kSignals[i], &action, &g_previous[i]);
  }
  g_previous_terminate = std::set_terminate(on_terminate);

  std::shared_ptr<Connection> connection = reporter->connection_;
  set_scope_observer([connection](const Scope& scope) { connection->send("scope", scope.to_state()); });
  client->set_session_observer(
      [connection](const Session& session) { connection->send("session", session.to_state()); });
  return reporter;
}

CrashReporter::CrashReporter(std::shared_ptr<Client> client, int fd, pid_t server)
    : client_(std::move(client)), connection_(std::make_shared<Connection>(fd)), server_pid_(server) {}

CrashReporter::~CrashReporter() {
  set_scope_observer({});
  client_->set_session_observer({});
  const int fd = connection_->close();
  if (fd >= 0 && g_fd.load() == fd) {
    std::set_terminate(g_previous_terminate);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
    g_fd.store(-1);
  }
  if (fd >= 0) ::close(fd);
  reap(server_pid_, std::chrono::seconds(2));
}

void CrashReporter::install_alternate_stack() {
  // The stack stays with the thread for the rest of the process.
  (void)install_own_alternate_stack();
}

}  // namespace palvren::sentry::crash

// Every thread of the process is started here, whoever starts it (our
// runtime, std::thread, the toolkit's and the audio libraries' threads):
// once a crash reporter runs, the thread begins with an alternate signal
// stack of its own.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                              void* argument) {
  using namespace palvren::sentry::crash;
  const PthreadCreate next = next_pthread_create();
  if (next == nullptr) return EAGAIN;
  if (!g_stacks_for_new_threads.load(std::memory_order_relaxed)) return next(thread, attributes, routine, argument);
  auto* start = new (std::nothrow) ThreadStart{routine, argument};
  if (start == nullptr) return EAGAIN;
  const int rc = next(thread, attributes, &start_with_alternate_stack, start);
  if (rc != 0) delete start;
  return rc;
}

namespace palvren::sentry::crash {


// ---- the reporter process --------------------------------------------------------------------

namespace {

struct ServerState {
  fs::path database;
  std::string release;
  std::string environment;
  Scope scope{100};
  std::optional<Session> session;
};

std::string signal_name(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    case SIGSYS: return "SIGSYS";
    default: return fmt::format("signal {}", signal);
  }
}

std::string signal_description(int signal) {
  switch (signal) {
    case SIGSEGV: return "Segmentation fault";
    case SIGBUS: return "Bus error";
    case SIGILL: return "Illegal instruction";
    case SIGFPE: return "Floating point exception";
    case SIGABRT: return "Aborted";
    case SIGTRAP: return "Trace/breakpoint trap";
    case SIGSYS: return "Bad system call";
    default: return "Fatal signal";
  }
}

std::string read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string os_version() {
  struct utsname names {};
  if (::uname(&names) != 0) return "Linux";
  return fmt::format("{} {} {} {}", names.sysname, names.release, names.version, names.machine);
}

void apply_json_record(ServerState& state, std::string_view text) {
  const nlohmann::json record = nlohmann::json::parse(text, nullptr, false);
  if (!record.is_object() || !record.contains("kind") || !record["kind"].is_string()) return;
  const std::string kind = record["kind"].get<std::string>();
  const nlohmann::json& body = record.contains("state") ? record["state"] : nlohmann::json();
  try {
    if (kind == "hello" && body.is_object()) {
      const std::string database = body.value("database", std::string());
      if (!database.empty() && fs::path(database).is_absolute()) state.database = database;
      state.release = body.value("release", std::string());
      state.environment = body.value("environment", std::string());
    } else if (kind == "scope") {
      state.scope = Scope::from_state(body, state.scope.max_breadcrumbs());
    } else if (kind == "session") {
      state.session = Session::from_state(body);
    }
  } catch (const nlohmann::json::exception&) {
    // A record of the wrong shape changes nothing.
  }
}

// A file only this user may read, written whole or not at all.
bool write_private_file(const fs::path& file, std::string_view bytes) {
  const fs::path temporary = file.string() + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = true;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(temporary.c_str(), file.c_str()) == 0;
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

void remove_kept(const fs::path& database, const std::string& id) {
  std::error_code ec;
  fs::remove(database / (id + kEnvelopeSuffix), ec);
  fs::remove(database / (id + kDumpSuffix), ec);
}

// The kept reports, oldest first.
std::vector<fs::path> kept_reports(const fs::path& database) {
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(database, ec)) {
    if (entry.path().extension() != kEnvelopeSuffix || !entry.is_regular_file(ec)) continue;
    found.emplace_back(entry.last_write_time(ec), entry.path());
  }
  std::sort(found.begin(), found.end());
  std::vector<fs::path> out;
  for (auto& [time, path] : found) out.push_back(std::move(path));
  return out;
}

// At most kMaxKeptDumps reports stay; the oldest go first.
void prune_kept_dumps(const fs::path& database) {
  std::vector<fs::path> kept = kept_reports(database);
  for (std::size_t i = 0; i + kMaxKeptDumps < kept.size(); ++i) remove_kept(database, kept[i].stem().string());
  // A dump whose report was never written (the reporter ended first) is
  // kept too, but bounded the same way.
  std::vector<std::pair<fs::file_time_type, fs::path>> dumps;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(database, ec)) {
    if (entry.path().extension() == kDumpSuffix) dumps.emplace_back(entry.last_write_time(ec), entry.path());
  }
  std::sort(dumps.begin(), dumps.end());
  for (std::size_t i = 0; i + kMaxKeptDumps < dumps.size(); ++i) fs::remove(dumps[i].second, ec);
}

// Gone, or a zombie nobody has reaped yet.
bool process_has_ended(pid_t pid) {
  const std::string stat = read_text_file(fmt::format("/proc/{}/stat", pid));
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  const char state = stat[close + 2];
  return state == 'Z' || state == 'X';
}

// Sends what an earlier run kept (`kept`, listed before this run handled a
// crash of its own: those it sends itself), oldest first; a report is
// removed once the service confirmed it, and the first failure stops the
// round.
void send_kept_dumps(const std::shared_ptr<Client>& client, const fs::path& database,
                     const std::vector<fs::path>& kept) {
  prune_kept_dumps(database);
  for (const fs::path& file : kept) {
    std::error_code ec;
    if (!fs::exists(file, ec)) continue;  // pruned
    const std::string bytes = read_text_file(file);
    auto envelope = Envelope::parse(bytes);
    if (!envelope) {
      remove_kept(database, file.stem().string());  // unreadable: it can never be sent
      continue;
    }
    if (!client->send_envelope_confirmed(std::move(*envelope), kSendTimeout)) return;
    remove_kept(database, file.stem().string());
  }
}

void handle_crash(const std::shared_ptr<Client>& client, ServerState& state, int fd, std::string_view record,
                  pid_t peer) {
  if (record.size() < sizeof(CrashHeader)) return;
  CrashHeader header{};
  std::memcpy(&header, record.data(), sizeof(CrashHeader));
  if (header.magic != kCrashMagic || header.pid != peer) return;
  const std::size_t stack_length = std::min<std::size_t>(header.stack_length, record.size() - sizeof(CrashHeader));

  minidump::CrashSnapshot snapshot;
  snapshot.signal = header.signal;
  snapshot.signal_code = header.code;
  snapshot.fault_address = header.fault_address;
  snapshot.pid = static_cast<std::uint32_t>(header.pid);
  snapshot.tid = static_cast<std::uint32_t>(header.tid);
  snapshot.time = static_cast<std::uint32_t>(header.time_seconds);
  std::copy(std::begin(header.registers), std::end(header.registers), snapshot.registers.begin());
  std::copy(std::begin(header.fpu_state), std::end(header.fpu_state), snapshot.fpu_state.begin());
  snapshot.stack_start = header.stack_start;
  snapshot.stack = std::string(record.substr(sizeof(CrashHeader), stack_length));
  // The process waits for the acknowledgement, so its memory map is still there.
  snapshot.maps = read_text_file(fmt::format("/proc/{}/maps", peer));
  snapshot.os_version = os_version();
  snapshot.cpu_count = std::max(1u, std::thread::hardware_concurrency());
  const std::string dump = minidump::write(snapshot);

  Event event;
  event.level = Level::Fatal;
  event.timestamp = static_cast<double>(header.time_seconds);
  ExceptionValue exception;
  exception.type = signal_name(header.signal);
  header.reason[kReasonBytes - 1] = '\0';
  const std::string reason = header.reason;
  exception.value = !reason.empty() ? reason
                                    : fmt::format("{} at address 0x{:x}", signal_description(header.signal),
                                                  header.fault_address);
  exception.mechanism = Mechanism{"minidump", false, true,
                                  {{"signal", {{"number", header.signal}, {"code", header.code},
                                               {"name", signal_name(header.signal)}}}}};
  event.exceptions.push_back(std::move(exception));
  header.thread_name[sizeof(header.thread_name) - 1] = '\0';
  event.tags["thread"] = header.thread_name;
  event.release = state.release;
  event.environment = state.environment;

  // The dump stays on disk until the service confirms it.
  const std::string id = event.event_id;
  const fs::path database = state.database;
  if (!database.empty()) {
    std::error_code ec;
    fs::create_directories(database, ec);
    (void)write_private_file(database / (id + kDumpSuffix), dump);
  }
  // The state is taken: the process may end now.
  const char ack = 'A';
  (void)::send(fd, &ack, 1, MSG_NOSIGNAL);

  std::optional<Event> prepared = client->prepare(std::move(event), state.scope, false);
  if (!prepared) return;
  Envelope envelope;
  envelope.add_event(*prepared);
  envelope.add_attachment(prepared->event_id + ".dmp", dump, "event.minidump");
  if (state.session) {
    Session crashed = *state.session;
    crashed.init = false;
    crashed.status = SessionStatus::Crashed;
    crashed.errors += 1;
    crashed.timestamp = prepared->timestamp;
    crashed.duration = crashed.timestamp - crashed.started;
    envelope.add_session(crashed);
    state.session.reset();
  }
  if (database.empty()) {
    (void)client->send_envelope_confirmed(std::move(envelope), kSendTimeout);
    return;
  }
  // Kept whole (event, dump and session) so that a later start can send it.
  (void)write_private_file(database / (id + kEnvelopeSuffix), envelope.serialize());
  prune_kept_dumps(database);
  if (client->send_envelope_confirmed(std::move(envelope), kSendTimeout)) remove_kept(database, id);
}

}  // namespace

void run_server(std::shared_ptr<Client> client, const std::string& socket_argument) {
  // A Ctrl-C in the terminal, or the terminal closing, is the application's
  // to handle; this process ends when the application is gone.
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGHUP, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  const pid_t parent_at_start = ::getppid();
  // Only the application that started this process, through the socket it
  // handed over at spawn, is served.
  int fd = -1;
  try {
    std::size_t used = 0;
    fd = std::stoi(socket_argument, &used);
    if (used != socket_argument.size()) fd = -1;
  } catch (const std::exception&) {
    fd = -1;
  }
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) std::_Exit(1);
  const std::optional<pid_t> peer = peer_pid(fd);
  // An application that crashed while this process was still starting has
  // ended, and this process belongs to another parent by now; its records
  // wait in the socket all the same.
  if (!peer || (*peer != parent_at_start && !process_has_ended(*peer))) std::_Exit(1);
  const pid_t parent = *peer;
  (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);

  ServerState state;
  state.scope = Scope(client ? client->options().max_breadcrumbs : 100);
  std::string buffer(kRecordBytes + 4096, '\0');
  std::thread pending;
  std::atomic<bool> pending_done{false};
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (static_cast<std::size_t>(n) > buffer.size()) continue;  // too large: not ours
    const std::string_view record(buffer.data(), static_cast<std::size_t>(n));
    if (record.front() == kJsonRecord) {
      const bool had_database = !state.database.empty();
      apply_json_record(state, record.substr(1));
      if (!had_database && !state.database.empty() && client && !pending.joinable()) {
        // Dumps an earlier run could not send (offline, or ended first).
        pending = std::thread([client, database = state.database, kept = kept_reports(state.database),
                               &pending_done] {
          send_kept_dumps(client, database, kept);
          pending_done = true;
        });
      }
    } else if (record.front() == kCrashRecord && client) {
      handle_crash(client, state, fd, record.substr(1), parent);
    }
  }
  ::close(fd);
  if (client) client->flush(std::chrono::seconds(5));
  if (pending.joinable()) {
    const auto deadline = std::chrono::steady_clock::now() + kSendTimeout;
    while (!pending_done && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pending_done) {
      pending.join();
    } else {
      pending.detach();
    }
  }
  std::_Exit(0);
}

}  // namespace palvren::sentry::crash
