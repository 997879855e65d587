#include "shell/plugins/opener/plugin.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "logging/log.hpp"
#include "runtime/runtime.hpp"
#include "shell/plugins/core/args.hpp"
#include "shell/plugins/core/core.hpp"
#include "shell/plugins/core/sync_plugin.hpp"
#include "shell/app_core.hpp"
#include "shell/window.hpp"
#include "utils/log_text.hpp"

extern char** environ;

namespace palvren::shell::plugins::opener {
namespace {

constexpr const char* kLogTarget = "palvren_desktop::shell::opener";


namespace fs = std::filesystem;

bool has_control_characters(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return std::iscntrl(static_cast<unsigned char>(c)); });
}

// "$NAME/rest" with NAME a base directory: that directory joined with rest.
std::string expand_base_directory(const App& app, const std::string& pattern) {
  if (!pattern.starts_with('$')) return pattern;
  const std::size_t slash = pattern.find('/');
  const std::string name = pattern.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  const auto number = core::base_directory_number(name);
  if (!number) return pattern;
  auto base = core::base_directory(app, *number);
  // A base directory this layout lacks matches nothing.
  if (!base) return std::string(1, '\0');
  return base->generic_string() + (slash == std::string::npos ? "" : pattern.substr(slash));
}

// What xdg-open's exit status means, in its own manual's words.
std::string xdg_open_failure(int status) {
  if (WIFSIGNALED(status)) return fmt::format("xdg-open was ended by signal {}", WTERMSIG(status));
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const char* meaning = "the action failed";
  switch (code) {
    case 1: meaning = "error in command line syntax"; break;
    case 2: meaning = "one of the files passed on the command line did not exist"; break;
    case 3: meaning = "a required tool could not be found (no method available)"; break;
    default: break;
  }
  return fmt::format("xdg-open exited with status {}: {}", code, meaning);
}

// What a child wrote to its standard error: kept to one line of a summary
// (xdg-open writes a line per method it tried and failed), the rest counted.
struct ErrorOutput {
  static constexpr std::size_t kLineKept = 200;
  std::size_t lines = 0;
  std::string last_line;
  std::string partial;
  bool partial_open = false;

  void feed(std::string_view chunk) {
    for (char c : chunk) {
      if (c == '\n') {
        ++lines;
        last_line = std::move(partial);
        partial.clear();
        partial_open = false;
        continue;
      }
      partial_open = true;
      if (partial.size() < kLineKept) partial.push_back(c);
    }
  }
  void finish() {
    if (!partial_open) return;
    ++lines;
    last_line = std::move(partial);
    partial.clear();
    partial_open = false;
  }
};

// Reads what `fd` (non-blocking) holds now into `out` (null: dropped); at
// its end the descriptor is closed and set to -1.
void drain_error_output(int& fd, ErrorOutput* out) {
  char buffer[4096];
  while (fd >= 0) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      if (out) out->feed(std::string_view(buffer, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    ::close(fd);
    fd = -1;
  }
}

// `text` with every `address` in it shown as an address may be logged.
std::string with_address_shown(std::string text, const std::string& address) {
  if (address.empty()) return text;
  const std::string shown = util::address_for_log(address);
  for (auto at = text.find(address); at != std::string::npos; at = text.find(address, at + shown.size())) {
    text.replace(at, address.size(), shown);
  }
  return text;
}

// The one line that stands for a child's standard error, the target shown
// as an address may be logged; at Warn for a failure, else at Debug.
void log_child_summary(const std::string& program, const std::string& target, int status, ErrorOutput output) {
  output.finish();
  const bool failed = !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  if (!failed && output.lines == 0) return;
  const std::string last = with_address_shown(output.last_line, target);
  const std::string outcome = failed ? xdg_open_failure(status) : program + " exited with status 0";
  const std::string said =
      output.lines == 0 ? std::string("no error output")
                        : fmt::format("{} line{} of error output, the last: \"{}\"", output.lines,
                                      output.lines == 1 ? "" : "s", util::escape_for_log(last, ErrorOutput::kLineKept));
  if (failed) {
    log::warn(kLogTarget, "{} ({})", outcome, said);
  } else {
    log::debug(kLogTarget, "{} ({})", outcome, said);
  }
}

// The launcher's children. One thread reaps them all, waiting on a process
// descriptor of each (and on an event counter that announces a new child),
// so no child costs a thread, and at most kMaxOpenersRunning run at once:
// a page that asks for more cannot exhaust the user's process limit. Each
// child's standard error goes to a pipe of the reaper's, never to the
// application's own: once the child has ended, one log line sums it up.
// What the programs it started write there later (a browser xdg-open
// started keeps the pipe) is read and dropped.
class ChildReaper {
 public:
  static ChildReaper& instance() {
    static auto* reaper = new ChildReaper();  // lives as long as the process
    return *reaper;
  }

  // `ended` (may be empty) is called once the child has ended, or at once
  // when it cannot be started.
  // With `pid_out`, the child's id is kept there and its exit status is
  // kept for wait_status().
  tl::expected<void, std::string> spawn(const char* program, const std::string& target,
                                        std::function<void()> ended = {}, pid_t* pid_out = nullptr) {
    auto result = spawn_locked(program, target, ended, pid_out);
    if (!result && ended) ended();
    tell_ended();
    return result;
  }

  std::size_t running() {
    std::size_t count = 0;
    {
      std::lock_guard lock(mutex_);
      reap_locked();
      count = children_.size();
    }
    tell_ended();
    return count;
  }

  // The wait status of a child spawned with its id kept, once it ended
  // within `wait`; nullopt while it still runs (it is then reaped as any).
  std::optional<int> wait_status(pid_t pid, std::chrono::milliseconds wait) {
    std::optional<int> status;
    {
      std::unique_lock lock(mutex_);
      const auto until = std::chrono::steady_clock::now() + wait;
      for (;;) {
        reap_locked();
        if (auto found = statuses_.find(pid); found != statuses_.end()) {
          status = found->second;
          statuses_.erase(found);
          break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) break;
        // The reaping thread tells at once where process descriptors exist;
        // without them the child is looked at every few milliseconds.
        exited_.wait_for(lock,
                         std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(20)));
      }
      if (!status) {
        for (Child& child : children_) {
          if (child.pid == pid) child.keep_status = false;
        }
      }
    }
    tell_ended();
    return status;
  }

 private:
  tl::expected<void, std::string> spawn_locked(const char* program, const std::string& target,
                                               std::function<void()>& ended, pid_t* pid_out) {
    std::lock_guard lock(mutex_);
    reap_locked();
    if (children_.size() >= kMaxOpenersRunning) {
      return tl::unexpected(fmt::format("failed to run {}: {} openings are still in progress", program,
                                        kMaxOpenersRunning));
    }
    if (wake_ < 0) {
      wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (wake_ < 0) return tl::unexpected(fmt::format("failed to run {}: {}", program, std::strerror(errno)));
      std::thread([this] { run(); }).detach();
    }
    const char* argv[] = {program, target.c_str(), nullptr};
    // Without a pipe (none can be made, or too many are still held by what
    // earlier children started) the child writes where the application does.
    int err[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    const bool captured = leftovers_.size() < kMaxLeftoverPipes && ::pipe2(err, O_CLOEXEC) == 0 &&
                          posix_spawn_file_actions_init(&actions) == 0;
    if (captured) {
      ::fcntl(err[0], F_SETFL, O_NONBLOCK);
      posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    } else if (err[0] >= 0) {
      ::close(err[0]);
      ::close(err[1]);
      err[0] = err[1] = -1;
    }
    // The child starts with no signal blocked, whichever thread asks (the
    // GTK thread keeps the terminal's from the processes it starts).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, program, captured ? &actions : nullptr, &attributes,
                                   const_cast<char* const*>(argv), environ);
    posix_spawnattr_destroy(&attributes);
    if (captured) {
      posix_spawn_file_actions_destroy(&actions);
      ::close(err[1]);
    }
    if (error != 0) {
      if (err[0] >= 0) ::close(err[0]);
      return tl::unexpected(fmt::format("failed to run {}: {}", program, std::strerror(error)));
    }
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    children_.push_back({pid, fd, std::move(ended), pid_out != nullptr, err[0], program, target, {}});
    if (pid_out != nullptr) *pid_out = pid;
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    return {};
  }

  struct Child {
    pid_t pid;
    int fd;  // -1 when the kernel offers no process descriptors
    std::function<void()> ended;
    bool keep_status = false;
    int err = -1;  // the read end of its standard error (-1: none, or at its end)
    std::string program;
    std::string target;
    ErrorOutput output;
  };

  struct Summary {
    std::string program;
    std::string target;
    int status = 0;
    ErrorOutput output;
  };

  // With mutex_ held: forgets every child that has ended; their `ended`
  // and their summaries wait for tell_ended().
  void reap_locked() {
    for (int& fd : leftovers_) drain_error_output(fd, nullptr);
    std::erase(leftovers_, -1);
    bool kept = false;
    std::erase_if(children_, [this, &kept](Child& child) {
      drain_error_output(child.err, &child.output);
      int status = 0;
      pid_t done = 0;
      do {
        done = ::waitpid(child.pid, &status, WNOHANG);
      } while (done < 0 && errno == EINTR);
      if (done == 0) return false;
      if (child.fd >= 0) ::close(child.fd);
      drain_error_output(child.err, &child.output);
      if (child.err >= 0) leftovers_.push_back(child.err);
      if (done == child.pid) {
        summaries_.push_back({std::move(child.program), std::move(child.target), status, std::move(child.output)});
      }
      if (child.ended) ended_.push_back(std::move(child.ended));
      if (child.keep_status && done == child.pid) {
        statuses_[child.pid] = status;
        kept = true;
      }
      return true;
    });
    if (kept) exited_.notify_all();
  }

  // Without mutex_ held: logs the summaries of the children reaped and
  // calls their `ended`.
  void tell_ended() {
    std::vector<std::function<void()>> ended;
    std::vector<Summary> summaries;
    {
      std::lock_guard lock(mutex_);
      ended.swap(ended_);
      summaries.swap(summaries_);
    }
    for (auto& summary : summaries) {
      log_child_summary(summary.program, summary.target, summary.status, std::move(summary.output));
    }
    for (auto& call : ended) call();
  }

  [[noreturn]] void run() {
    std::vector<pollfd> fds;
    for (;;) {
      bool polling = false;
      {
        std::lock_guard lock(mutex_);
        reap_locked();
        fds.assign(1, pollfd{wake_, POLLIN, 0});
        for (const Child& child : children_) {
          if (child.fd >= 0) fds.push_back(pollfd{child.fd, POLLIN, 0});
          if (child.err >= 0) fds.push_back(pollfd{child.err, POLLIN, 0});
          polling = polling || child.fd < 0;
        }
        for (int fd : leftovers_) fds.push_back(pollfd{fd, POLLIN, 0});
      }
      tell_ended();
      // Without process descriptors the children are looked at each second.
      ::poll(fds.data(), fds.size(), polling ? 1000 : -1);
      std::uint64_t count = 0;
      (void)!::read(wake_, &count, sizeof count);
    }
  }

  std::mutex mutex_;
  std::condition_variable exited_;
  std::vector<Child> children_;
  std::vector<std::function<void()>> ended_;
  std::vector<Summary> summaries_;
  // The error pipes of children that have ended, still held by what they
  // started: read and dropped until their end (never closed before it, so
  // that no browser dies of a broken pipe).
  static constexpr std::size_t kMaxLeftoverPipes = 32;
  std::vector<int> leftovers_;
  std::map<pid_t, int> statuses_;
  int wake_ = -1;
};

tl::expected<void, std::string> spawn_xdg_open(const std::string& target, std::function<void()> ended = {}) {
  return ChildReaper::instance().spawn("xdg-open", target, std::move(ended));
}

std::string reveal_target(const std::filesystem::path& item) {
  return item.parent_path().empty() ? item.string() : item.parent_path().string();
}

tl::expected<void, std::string> refuse_with(const InvokeRequest& request, std::string_view command) {
  auto with = args::optional_string(request.args, "with", command);
  if (!with) return tl::unexpected(with.error());
  if (*with) return tl::unexpected(fmt::format("opening with `{}` is not supported on this platform", **with));
  return {};
}

bool is_absolute_url(const std::string& url) {
  return !has_control_characters(url) && static_cast<bool>(boost::urls::parse_absolute_uri(url));
}

// An address a page left for: opened as the page's open_url would be, or
// the one line that says why not (the address shown as it may be logged).
rt::Task<void> open_outside_address(std::shared_ptr<AppCore> core, InvokeRequest request, std::string url) {
  const std::string window_label = request.window_label;
  CommandResult opened = co_await core->invoke(std::move(request));
  if (opened) co_return;
  log::warn(kLogTarget, "window {}: {} did not open in the browser: {}", window_label, util::address_for_log(url),
            with_address_shown(opened.error().text(), url));
}

class OpenerPlugin final : public SyncPlugin {
 public:
  explicit OpenerPlugin(std::shared_ptr<Launcher> launcher) : SyncPlugin(kPluginName), launcher_(std::move(launcher)) {
    state_ = std::make_shared<Opener>(launcher_);
    on("open_url", [this](App& app, const InvokeRequest& request, const Access& access) -> CommandResult {
      auto url = url_to_open(app, request, access);
      if (!url) return tl::unexpected(url.error());
      if (auto opened = state_->open_for_page_and_answer(request.window_label, *url); !opened) {
        return tl::unexpected(opened.error());
      }
      state_->url_opened(*url);
      return nullptr;
    });
    on("open_path", [this](App& app, const InvokeRequest& request, const Access& access) -> CommandResult {
      auto path = args::string(request.args, "path", "open_path");
      if (!path) return tl::unexpected(path.error());
      if (auto with = refuse_with(request, "open_path"); !with) return tl::unexpected(with.error());
      const std::string refused = fmt::format("Not allowed to open path {}", *path);
      if (has_control_characters(*path) || !fs::path(*path).is_absolute()) return tl::unexpected(refused);
      const std::string normal = fs::path(*path).lexically_normal().generic_string();
      auto allowed = scope_allows(app, access, normal);
      if (!allowed) return tl::unexpected(allowed.error());
      if (!*allowed) return tl::unexpected(refused);
      if (auto why = open_path_refusal(normal)) return tl::unexpected(fmt::format("{}: {}", refused, *why));
      if (auto opened = state_->open_for_page(request.window_label, normal); !opened) {
        return tl::unexpected(opened.error());
      }
      return nullptr;
    });
    on("reveal_item_in_dir", [this](App&, const InvokeRequest& request, const Access&) -> CommandResult {
      std::vector<std::string> paths;
      if (request.args.contains("paths")) {
        auto list = args::strings(request.args, "paths", "reveal_item_in_dir");
        if (!list) return tl::unexpected(list.error());
        paths = std::move(*list);
      } else {
        auto one = args::string(request.args, "path", "reveal_item_in_dir");
        if (!one) return tl::unexpected(one.error());
        paths.push_back(std::move(*one));
      }
      std::vector<fs::path> items;
      for (const std::string& p : paths) {
        std::error_code ec;
        if (has_control_characters(p) || !fs::path(p).is_absolute() || !fs::exists(p, ec)) {
          return tl::unexpected(fmt::format("Not allowed to reveal {}: no such absolute path", p));
        }
        // Each item is revealed once, however often the call names it.
        fs::path item = fs::path(p).lexically_normal();
        if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(std::move(item));
      }
      if (items.size() > kMaxRevealItems) {
        return tl::unexpected(fmt::format("Not allowed to reveal {} items at once: at most {}", items.size(),
                                          kMaxRevealItems));
      }
      for (const fs::path& item : items) {
        if (auto shown = state_->reveal_for_page(request.window_label, item); !shown) {
          return tl::unexpected(shown.error());
        }
      }
      return nullptr;
    });
  }

  tl::expected<void, std::string> setup(App& app) override {
    app.manage(state_);
    // The addresses a window does not show (a navigation or a new window its
    // page asked for) take the road of the page's own open_url: the window's
    // grant and scopes, the rules over pages (a panel never starts a
    // sign-in) and the window's budget.
    app.manage(std::make_shared<OutsideAddresses>(
        [core = std::weak_ptr<AppCore>(app.core_ptr())](const std::string& window_label, const std::string& url) {
          auto app = core.lock();
          if (!app) return;
          InvokeRequest request;
          request.command = fmt::format("plugin:{}|open_url", kPluginName);
          request.args = {{"url", url}};
          request.window_label = window_label;
          request.webview_label = window_label;
          app->runtime().spawn(open_outside_address(app, std::move(request), url));
        }));
    return {};
  }

  // A page's open_url answers how the opening went (the handler's exit
  // status, waited for a bounded time on the blocking pool), so that the
  // page can offer the address itself when no browser opens.
  rt::Task<CommandResult> invoke(App app, std::string command, InvokeRequest request, Access access) override {
    if (command != "open_url" || !launcher_->answer_waits()) {
      co_return co_await SyncPlugin::invoke(std::move(app), std::move(command), std::move(request), std::move(access));
    }
    auto url = url_to_open(app, request, access);
    if (!url) co_return tl::unexpected(url.error());
    auto answer = app.runtime().spawn_blocking([state = state_, window = request.window_label, target = *url] {
      return state->open_for_page_and_answer(window, target);
    });
    auto joined = co_await answer.join();
    if (!joined) co_return tl::unexpected(std::string("failed to run xdg-open: the application is closing"));
    if (!*joined) co_return tl::unexpected(joined->error());
    state_->url_opened(*url);
    co_return nullptr;
  }

 private:
  // The address of an open_url request once every rule lets it through.
  tl::expected<std::string, std::string> url_to_open(App& app, const InvokeRequest& request, const Access& access) {
    auto url = args::string(request.args, "url", "open_url");
    if (!url) return tl::unexpected(url.error());
    if (auto with = refuse_with(request, "open_url"); !with) return tl::unexpected(with.error());
    const std::string refused = fmt::format("Not allowed to open url {}", *url);
    if (!is_absolute_url(*url)) return tl::unexpected(refused);
    auto allowed = scope_allows(app, access, *url);
    if (!allowed) return tl::unexpected(allowed.error());
    if (!*allowed || state_->refused_for_page(*url, request.window_label)) return tl::unexpected(refused);
    return *url;
  }

  std::shared_ptr<Launcher> launcher_;
  std::shared_ptr<Opener> state_;
};

// The legacy open rule: mail, telephone, HTTP and HTTPS addresses whose
// scheme is followed by a word character.
bool shell_open_allowed(std::string_view target) {
  for (std::string_view scheme : {"mailto:", "tel:", "http://", "https://"}) {
    if (target.starts_with(scheme) && target.size() > scheme.size() + 1) {
      const unsigned char c = static_cast<unsigned char>(target[scheme.size()]);
      return std::isalnum(c) || c == '_';
    }
  }
  return false;
}

class ShellPlugin final : public SyncPlugin {
 public:
  explicit ShellPlugin(std::shared_ptr<Launcher> launcher)
      : SyncPlugin(kShellPluginName), launcher_(std::move(launcher)) {
    on("open", [this](App&, const InvokeRequest& request, const Access&) -> CommandResult {
      auto path = args::string(request.args, "path", "open");
      if (!path) return tl::unexpected(path.error());
      if (auto with = refuse_with(request, "open"); !with) return tl::unexpected(with.error());
      if (has_control_characters(*path) || !shell_open_allowed(*path) || !boost::urls::parse_absolute_uri(*path)) {
        return tl::unexpected(fmt::format("Scoped shell IO error: Not allowed to open {}", *path));
      }
      if (auto opened = launcher_->open(*path); !opened) return tl::unexpected(opened.error());
      return nullptr;
    });
    on("execute", [](App&, const InvokeRequest& request, const Access& access) -> CommandResult {
      auto program = args::string(request.args, "program", "execute");
      if (!program) return tl::unexpected(program.error());
      const auto names = [&program](const nlohmann::json& entry) {
        return entry.is_object() && entry.value("name", std::string()) == *program;
      };
      const bool in_scope = std::any_of(access.command.allow.begin(), access.command.allow.end(), names) ||
                            std::any_of(access.global.allow.begin(), access.global.allow.end(), names);
      if (!in_scope) {
        return tl::unexpected(fmt::format("program not allowed on the configured shell scope: {}", *program));
      }
      return tl::unexpected(args::not_supported(kShellPluginName, "execute"));
    });
    unsupported({"kill", "spawn", "stdin_write"});
  }

 private:
  std::shared_ptr<Launcher> launcher_;
};

}  // namespace

tl::expected<void, std::string> Opener::open_url(const std::string& url) {
  if (!is_absolute_url(url)) return tl::unexpected(fmt::format("Not allowed to open url {}", url));
  if (auto opened = launcher_->open(url); !opened) return opened;
  url_opened(url);
  return {};
}

void Opener::on_url_opened(UrlOpenedHook hook) {
  std::lock_guard lock(mutex_);
  hooks_.push_back(std::move(hook));
}

void Opener::url_opened(const std::string& url) const {
  std::vector<UrlOpenedHook> hooks;
  {
    std::lock_guard lock(mutex_);
    hooks = hooks_;
  }
  for (const auto& hook : hooks) hook(url);
}

void Opener::refuse_for_pages(PageRule rule) {
  std::lock_guard lock(mutex_);
  page_rules_.push_back(std::move(rule));
}

bool Opener::refused_for_page(const std::string& url, const std::string& window_label) const {
  std::vector<PageRule> rules;
  {
    std::lock_guard lock(mutex_);
    rules = page_rules_;
  }
  return std::any_of(rules.begin(), rules.end(), [&](const PageRule& rule) { return rule(url, window_label); });
}

std::optional<std::string> open_path_refusal(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);  // follows symbolic links
  if (ec || !fs::exists(status)) return "no such file or folder";
  if (fs::is_directory(status)) return std::nullopt;
  if (!fs::is_regular_file(status)) return "not a regular file or folder";
  const auto exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  if ((status.permissions() & exec) != fs::perms::none) return "executable files are not opened";
  const auto is_desktop_entry = [](const fs::path& p) {
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == ".desktop";
  };
  const fs::path resolved = fs::canonical(path, ec);
  if (is_desktop_entry(path) || (!ec && is_desktop_entry(resolved))) return "desktop entries are not opened";
  return std::nullopt;
}

tl::expected<void, std::string> XdgOpenLauncher::open(const std::string& target) { return spawn_xdg_open(target); }

std::size_t XdgOpenLauncher::running() { return ChildReaper::instance().running(); }

tl::expected<void, std::string> XdgOpenLauncher::reveal(const std::filesystem::path& item) {
  return spawn_xdg_open(reveal_target(item));
}

tl::expected<void, std::string> XdgOpenLauncher::open_tracked(const std::string& target, std::function<void()> ended) {
  return spawn_xdg_open(target, std::move(ended));
}

tl::expected<void, std::string> XdgOpenLauncher::reveal_tracked(const std::filesystem::path& item,
                                                                std::function<void()> ended) {
  return spawn_xdg_open(reveal_target(item), std::move(ended));
}

tl::expected<void, std::string> XdgOpenLauncher::open_and_answer(const std::string& target,
                                                                 std::function<void()> ended) {
  pid_t pid = 0;
  if (auto spawned = ChildReaper::instance().spawn("xdg-open", target, std::move(ended), &pid); !spawned) {
    return spawned;
  }
  const auto status = ChildReaper::instance().wait_status(pid, kOpenAnswerWait);
  if (!status || (WIFEXITED(*status) && WEXITSTATUS(*status) == 0)) return {};
  return tl::unexpected(xdg_open_failure(*status));
}

tl::expected<void, std::string> Launcher::open_tracked(const std::string& target, std::function<void()> ended) {
  auto opened = open(target);
  if (ended) ended();
  return opened;
}

tl::expected<void, std::string> Launcher::reveal_tracked(const std::filesystem::path& item,
                                                         std::function<void()> ended) {
  auto shown = reveal(item);
  if (ended) ended();
  return shown;
}

// ---- the windows' budgets -------------------------------------------------------------

struct Opener::Budgets {
  struct Budget {
    OpeningBudget limits;
    const char* whose;  // "this window", "the panels"
    std::size_t running = 0;
    std::deque<std::chrono::steady_clock::time_point> started;  // within the last minute
  };
  std::mutex mutex;
  Budget main{kMainWindowOpenings, "this window"};
  Budget panels{kPanelOpenings, "the panels"};
};

Opener::Opener(std::shared_ptr<Launcher> launcher)
    : launcher_(std::move(launcher)), budgets_(std::make_shared<Budgets>()) {}

tl::expected<Opener::Release, std::string> Opener::take_opening(const std::string& window_label) {
  std::lock_guard lock(budgets_->mutex);
  Budgets::Budget& budget = window_label == "main" ? budgets_->main : budgets_->panels;
  if (budget.running >= budget.limits.running) {
    return tl::unexpected(fmt::format("failed to open: {} openings of {} are still in progress",
                                      budget.limits.running, budget.whose));
  }
  if (budget.limits.per_minute > 0) {
    const auto now = std::chrono::steady_clock::now();
    while (!budget.started.empty() && now - budget.started.front() >= std::chrono::minutes(1)) {
      budget.started.pop_front();
    }
    if (budget.started.size() >= budget.limits.per_minute) {
      return tl::unexpected(
          fmt::format("failed to open: {} open at most {} addresses a minute", budget.whose, budget.limits.per_minute));
    }
    budget.started.push_back(now);
  }
  ++budget.running;
  auto given_back = std::make_shared<std::atomic<bool>>(false);
  return Release([budgets = budgets_, &budget, given_back] {
    if (given_back->exchange(true)) return;
    std::lock_guard inner(budgets->mutex);
    --budget.running;
  });
}

tl::expected<void, std::string> Opener::open_for_page(const std::string& window_label, const std::string& target) {
  auto release = take_opening(window_label);
  if (!release) return tl::unexpected(release.error());
  return launcher_->open_tracked(target, *release);
}

tl::expected<void, std::string> Opener::open_for_page_and_answer(const std::string& window_label,
                                                                 const std::string& target) {
  auto release = take_opening(window_label);
  if (!release) return tl::unexpected(release.error());
  return launcher_->open_and_answer(target, *release);
}

tl::expected<void, std::string> Opener::reveal_for_page(const std::string& window_label,
                                                        const std::filesystem::path& item) {
  auto release = take_opening(window_label);
  if (!release) return tl::unexpected(release.error());
  return launcher_->reveal_tracked(item, *release);
}


tl::expected<void, std::string> RecordingLauncher::open(const std::string& target) {
  std::lock_guard lock(mutex_);
  calls_.push_back("open " + target);
  return {};
}

tl::expected<void, std::string> RecordingLauncher::reveal(const std::filesystem::path& item) {
  std::lock_guard lock(mutex_);
  calls_.push_back("reveal " + item.string());
  return {};
}

std::vector<std::string> RecordingLauncher::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

tl::expected<std::vector<ScopePattern>, std::string> parse_scope(const App& app,
                                                                 const std::vector<nlohmann::json>& entries) {
  std::vector<ScopePattern> patterns;
  for (const nlohmann::json& entry : entries) {
    const auto text = [&entry](const char* member) -> std::optional<std::string> {
      if (!entry.is_object()) return std::nullopt;
      const auto it = entry.find(member);
      if (it == entry.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    if (auto url = text("url")) {
      auto glob = definition::Glob::compile(*url);
      if (!glob) return tl::unexpected(glob.error());
      patterns.push_back({ScopePattern::Kind::Url, std::move(*glob)});
    } else if (auto path = text("path")) {
      auto glob = definition::Glob::compile(expand_base_directory(app, *path), {.literal_separator = true});
      if (!glob) return tl::unexpected(glob.error());
      patterns.push_back({ScopePattern::Kind::Path, std::move(*glob)});
    } else {
      return tl::unexpected(fmt::format("failed to parse scope entry {}: expected a \"url\" or a \"path\"", entry.dump()));
    }
  }
  return patterns;
}

tl::expected<bool, std::string> scope_allows(const App& app, const Access& access, const std::string& target) {
  std::vector<nlohmann::json> allow = access.command.allow;
  allow.insert(allow.end(), access.global.allow.begin(), access.global.allow.end());
  std::vector<nlohmann::json> deny = access.command.deny;
  deny.insert(deny.end(), access.global.deny.begin(), access.global.deny.end());
  auto allowed = parse_scope(app, allow);
  if (!allowed) return tl::unexpected(allowed.error());
  auto denied = parse_scope(app, deny);
  if (!denied) return tl::unexpected(denied.error());
  const auto matches = [&target](const ScopePattern& p) { return p.glob.matches(target); };
  return std::any_of(allowed->begin(), allowed->end(), matches) && std::none_of(denied->begin(), denied->end(), matches);
}

std::unique_ptr<Plugin> make_plugin(std::shared_ptr<Launcher> launcher) {
  return std::make_unique<OpenerPlugin>(std::move(launcher));
}

std::unique_ptr<Plugin> make_shell_plugin(std::shared_ptr<Launcher> launcher) {
  return std::make_unique<ShellPlugin>(std::move(launcher));
}

}  // namespace palvren::shell::plugins::opener
