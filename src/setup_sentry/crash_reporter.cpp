#include "setup_sentry/crash_reporter.hpp"

#include <fcntl.h>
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

#include <atomic>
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

fs::path runtime_dir() {
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir && fs::is_directory(dir)) return dir;
  return "/tmp";
}

std::optional<pid_t> peer_pid(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  if (cred.uid != ::getuid()) return std::nullopt;
  return cred.pid;
}

tl::expected<sockaddr_un, std::string> socket_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return tl::unexpected("socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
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

// ---- application side ----------------------------------------------------------------------

// The socket to the reporter, for the state updates of normal threads (the
// signal handler writes to it directly).
struct CrashReporter::Connection {
  explicit Connection(int fd) : fd(fd) {}

  void send(const std::string& kind, nlohmann::json state) {
    nlohmann::json record = {{"kind", kind}, {"state", std::move(state)}};
    std::string bytes(1, kJsonRecord);
    bytes += record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::lock_guard lock(mutex);
    // Never blocks the application: a full socket drops the update.
    if (fd >= 0) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  // No more updates; the descriptor, for the caller to close.
  int close() {
    std::lock_guard lock(mutex);
    return std::exchange(fd, -1);
  }

  std::mutex mutex;
  int fd;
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

  std::string dir_template = (runtime_dir() / "palvren-crash-XXXXXX").string();
  if (::mkdtemp(dir_template.data()) == nullptr) {
    return tl::unexpected(fmt::format("cannot create the socket folder: {}", std::strerror(errno)));
  }
  const std::string socket_path = dir_template + "/s";
  auto address = socket_address(socket_path);
  auto cleanup_dir = [&] {
    std::error_code ec;
    fs::remove(socket_path, ec);
    fs::remove(dir_template, ec);
  };
  if (!address) {
    cleanup_dir();
    return tl::unexpected(address.error());
  }

  const std::string program = executable.string();
  const std::string argument = std::string(kServerArgumentPrefix) + socket_path;
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(argument.c_str()), nullptr};
  pid_t server = 0;
  if (const int rc = ::posix_spawn(&server, program.c_str(), nullptr, nullptr, argv.data(), environ); rc != 0) {
    cleanup_dir();
    return tl::unexpected(fmt::format("cannot start the crash reporter: {}", std::strerror(rc)));
  }

  // The reporter binds the socket; connect once it is there.
  int fd = -1;
  const auto deadline = std::chrono::steady_clock::now() + options.connect_timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) == 0) break;
    ::close(fd);
    fd = -1;
    if (::waitpid(server, nullptr, WNOHANG) == server) {
      server = 0;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (fd < 0 || peer_pid(fd) != server) {
    if (fd >= 0) ::close(fd);
    if (server > 0) {
      ::kill(server, SIGKILL);
      reap(server, std::chrono::seconds(1));
    }
    cleanup_dir();
    return tl::unexpected(std::string("cannot connect to the crash reporter"));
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
  constexpr std::size_t kSize = 64 * 1024;
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_size >= kSize) return;
  void* memory = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = kSize;
  if (::sigaltstack(&stack, nullptr) != 0) ::munmap(memory, kSize);
  // The stack stays with the thread for the rest of the process.
}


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

  // Keep the dump on disk until it is sent.
  fs::path file;
  if (!state.database.empty()) {
    std::error_code ec;
    fs::create_directories(state.database, ec);
    file = state.database / (event.event_id + ".dmp");
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(dump.data(), static_cast<std::streamsize>(dump.size()));
    if (!out) file.clear();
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
  client->send_envelope(std::move(envelope));
  if (client->flush(std::chrono::seconds(30)) && !file.empty()) {
    std::error_code ec;
    fs::remove(file, ec);
  }
}

}  // namespace

void run_server(std::shared_ptr<Client> client, const std::string& socket_path) {
  // A Ctrl-C in the terminal is the application's to handle; this process
  // ends when the application is gone.
  std::signal(SIGINT, SIG_IGN);
  const pid_t parent = ::getppid();
  auto address = socket_address(socket_path);
  const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (!address || listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) != 0 ||
      ::listen(listener, 4) != 0) {
    std::_Exit(1);
  }
  // Only the application that started this process is served.
  int fd = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) {
      if (::getppid() != parent) break;
      continue;
    }
    const int candidate = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (candidate < 0) continue;
    if (peer_pid(candidate) == parent) {
      fd = candidate;
    } else {
      ::close(candidate);
    }
  }
  ::close(listener);
  std::error_code ec;
  fs::remove(socket_path, ec);
  fs::remove(fs::path(socket_path).parent_path(), ec);
  if (fd < 0) std::_Exit(1);

  ServerState state;
  state.scope = Scope(client ? client->options().max_breadcrumbs : 100);
  std::string buffer(kRecordBytes + 4096, '\0');
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (static_cast<std::size_t>(n) > buffer.size()) continue;  // too large: not ours
    const std::string_view record(buffer.data(), static_cast<std::size_t>(n));
    if (record.front() == kJsonRecord) {
      apply_json_record(state, record.substr(1));
    } else if (record.front() == kCrashRecord && client) {
      handle_crash(client, state, fd, record.substr(1), parent);
    }
  }
  ::close(fd);
  if (client) client->flush(std::chrono::seconds(5));
  std::_Exit(0);
}

}  // namespace palvren::sentry::crash
