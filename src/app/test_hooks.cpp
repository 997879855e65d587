/*
 * Lets a test driver steer the running application over a Unix socket whose path comes from the
 * environment, in builds with the test switches. The plugin starts a thread at the shell's Ready
 * event; it serves one connection at a time, reads one JSON step per line and answers each with
 * one JSON line. Steps that need the main thread are posted there, and the answer comes back
 * through a future with a time limit. A pipe wakes the thread so that stop can join it at Exit or
 * on destruction. Without the switches the same functions exist but do nothing.
 */
#include "app/test_hooks.hpp"

#include "palvren/build_switches.hpp"

#if PALVREN_TEST_SWITCHES

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "auth/auth_manager.hpp"
#include "logging/log.hpp"
#include "platform/audio_devices/audio_devices.hpp"
#include "platform/audio_devices/simulated.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "shell/app_core.hpp"
#ifdef PALVREN_HAS_WEB_ENGINE
#include "shell/backends/gtk/gtk_backend.hpp"
#endif
#include "shell/plugins/dialog/plugin.hpp"
#include "shell/webview.hpp"
#include "shell/window.hpp"

namespace palvren::app {
namespace {

constexpr std::string_view kTarget = "palvren_desktop::test_hooks";
using json = nlohmann::ordered_json;

json failure(std::string text) { return json{{"ok", false}, {"error", std::move(text)}}; }
// A step without a result still has the member: success() gives {"ok":true,"payload":null}. The
// driver can therefore tell the outcome from "ok" alone and read "payload" or "error" accordingly.
json success(json payload = nullptr) { return json{{"ok", true}, {"payload", std::move(payload)}}; }

// Owns the socket, the wake pipe and the thread. The thread uses `this`, so it has to be joined
// before the members go, which the destructor does through stop.
class TestHooks final : public shell::Plugin {
 public:
  explicit TestHooks(std::string path) : path_(std::move(path)) {}
  ~TestHooks() override { stop(); }

  std::string name() const override { return "test-hooks"; }

  void on_run_event(shell::App& app, const shell::RunEvent& event) override {
    // A thread that is already running is left alone, so a second Ready event does not open a
    // second listener.
    if (event.kind == shell::RunEventKind::Ready && !thread_.joinable()) {
      start(app);
    } else if (event.kind == shell::RunEventKind::Exit) {
      stop();
    }
  }

 private:
  void start(shell::App app) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) return;
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for the terminating zero in sun_path. On Linux that field has 108
    // bytes, so 107 characters are the longest path accepted, and the strcpy below relies on this
    // check.
    if (listener_ < 0 || path_.size() >= sizeof(address.sun_path)) {
      log::error(kTarget, "[test_hooks] cannot listen on {}", path_);
      return;
    }
    std::strcpy(address.sun_path, path_.c_str());
    std::error_code ec;
    // A socket file left by an earlier run would make bind fail with "address in use". An error
    // here is ignored, since a path that cannot be used shows up in bind.
    std::filesystem::remove(path_, ec);
    // The mask gives the socket file no rights for group and others from the moment it is created.
    // It applies to the whole process, so it is put back straight after bind and listen.
    const mode_t old = ::umask(0077);
    const bool bound = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                       ::listen(listener_, 4) == 0;
    ::umask(old);
    if (!bound) {
      log::error(kTarget, "[test_hooks] cannot listen on {}: {}", path_, std::strerror(errno));
      return;
    }
    log::info(kTarget, "[test_hooks] listening on {}", path_);
    thread_ = std::thread([this, app] { serve(app); });
  }

  // May be called more than once: Exit and the destructor both do, and descriptors set to -1 are
  // skipped. The descriptors are closed only after the join, because the thread polls them until
  // then.
  void stop() {
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    for (int* fd : {&listener_, &wake_[0], &wake_[1]}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  // Waits for `fd` to be readable; false when woken to stop.
  bool wait_readable(int fd) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (;;) {
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // The wake byte is never read, so the pipe stays readable and every later wait returns false
      // too; that ends the inner and the outer loop of serve. It is checked before `fd`, so
      // stopping wins over waiting input.
      if (n < 0 || (fds[1].revents & POLLIN)) return false;
      // Any event counts, a hang-up or an error included. The read that follows then returns 0 or
      // -1 and serve closes the connection.
      if (fds[0].revents) return true;
    }
  }

  void serve(shell::App app) {
    while (wait_readable(listener_)) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // Holds what has arrived but is not yet a whole line. If one read brings {"op":"pid"}, a
      // newline and {"op", the first step is run and {"op" waits for the next read.
      std::string buffer;
      char chunk[4096];
      bool open = true;
      while (open && wait_readable(client)) {
        const ssize_t n = ::read(client, chunk, sizeof chunk);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
          const std::string line = buffer.substr(0, end);
          buffer.erase(0, end + 1);
          const std::string reply = run_step(app, line).dump() + "\n";
          // MSG_NOSIGNAL turns a driver that has hung up into an error return instead of a
          // SIGPIPE, which would end the process. A reply sent only in part also closes the
          // connection.
          if (::send(client, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) {
            open = false;
            break;
          }
        }
      }
      ::close(client);
    }
  }

  json run_step(shell::App& app, const std::string& line) {
    // Parsing is told not to throw: bad text gives a discarded value, which is not an object and
    // so is answered with "not a step".
    const json step = json::parse(line, nullptr, false);
    if (!step.is_object() || !step.contains("op") || !step["op"].is_string()) return failure("not a step");
    const std::string op = step["op"];
    const std::string window_label = step.value("window", std::string("main"));
    // The steps down to the simulated devices come before the window lookup, so they also work
    // when the window named does not exist.
    if (op == "pid") return success(static_cast<long>(::getpid()));
    if (op == "auth") {
      auto auth = app.try_state<auth::AuthManager>();
      if (!auth) return failure("no auth manager");
      const auto user = auth->get_current_user();
      return success(json{{"authenticated", auth->get_auth_state().is_authenticated},
                          {"user", user.has_value()},
                          {"user_id", user ? user->id : std::string()}});
    }
    if (op == "answer_dialog") {
      auto dialogs = app.try_state<shell::plugins::dialog::DialogBackend>();
      if (!dialogs) return failure("no dialogs in this instance");
      dialogs->answer_message(step.value("label", std::string()));
      return success();
    }
    if (op == "audio_device_added" || op == "audio_device_removed") return simulated_device_step(op, step);
    auto window = app.get_webview_window(window_label);
    if (!window) return failure("no window " + window_label);
    if (op == "invoke") {
      const std::string command = step.value("command", std::string());
      json args = step.contains("args") ? step["args"] : json::object();
      log::info(kTarget, "[test_hooks] invoking {} as the {} page", command, window_label);
      auto task = window->webview().invoke(command, std::move(args));
      try {
        // Blocks this thread, not the main one, until the command has finished. An exception from
        // the command becomes a failed answer, as otherwise it would leave the thread's function
        // and end the process.
        auto result = app.runtime().block_on(std::move(task));
        if (!result) return failure(result.error().text());
        return success(std::move(*result));
      } catch (const std::exception& e) {
        return failure(e.what());
      }
    }
    if (op == "eval") {
      auto done = window->eval(step.value("script", std::string()));
      return done ? success() : failure(done.error());
    }
    if (op == "show") {
      // Shared between this thread and the posted call, because answer_of may give up first and
      // the call must still have a promise to set.
      auto shown = std::make_shared<std::promise<json>>();
      auto reply = shown->get_future();
      if (!app.run_on_main_thread([shown, window] {
            auto result = window->show();
            shown->set_value(result ? success() : failure(result.error()));
          })) {
        return failure("the main thread has ended");
      }
      return answer_of(reply);
    }
    if (op == "query" || op == "screenshot") return on_web_engine(app, op, window_label, step);
    if (op == "events") {
      const std::string name = step.value("event", std::string());
      return success(window->webview().received_count(name));
    }
    if (op == "event_payloads") {
      // The payloads of the kept events of that name, each as the JSON text
      // the page was sent (members in the order they were sent).
      const std::string name = step.value("event", std::string());
      json texts = json::array();
      for (const auto& event : window->webview().received_events()) {
        // Compact text, with bytes that are not valid UTF-8 replaced, where the default handler
        // would throw.
        if (event.name == name) texts.push_back(event.payload.dump(-1, ' ', false, json::error_handler_t::replace));
      }
      return success(std::move(texts));
    }
    return failure("unknown step " + op);
  }

  // A microphone plugged into or pulled out of the simulated devices: added
  // with {"id", "name"} and a sine of {"frequency"} Hz (440 by default),
  // removed by {"id"}.
  json simulated_device_step(const std::string& op, const json& step) {
    namespace devices = platform::audio_devices;
    // The cast gives null when real audio devices are in use, and the step is then refused.
    auto simulated = std::dynamic_pointer_cast<devices::SimulatedAudioDevices>(devices::default_devices());
    if (!simulated) return failure("the audio devices are not the simulated ones");
    const std::string id = step.value("id", std::string());
    if (id.empty()) return failure("no device id");
    if (op == "audio_device_removed") {
      simulated->remove_device(id);
      return success();
    }
    const double frequency = step.value("frequency", 440.0);
    simulated->add_device({id, step.value("name", id), devices::DeviceType::Microphone},
                          devices::SimulatedSignal::sine(frequency, 0.3f));
    return success();
  }

  // A page expression's value or a screenshot, on the main thread of a
  // web-engine backend; the answer waits for the engine's reply.
  json on_web_engine(shell::App& app, const std::string& op, const std::string& label, const json& step) {
#ifndef PALVREN_HAS_WEB_ENGINE
    (void)app, (void)label, (void)step;
    return failure(op + " needs the web-engine shell, and this build has none");
#else
    auto* engine = dynamic_cast<shell::gtk::GtkBackend*>(&app.core().backend());
    if (engine == nullptr) return failure(op + " needs the web-engine shell");
    auto answer = std::make_shared<std::promise<json>>();
    auto reply = answer->get_future();
    const std::string text = op == "query" ? step.value("script", std::string()) : step.value("path", std::string());
    // The values are captured by copy, since this function may have timed out and returned before
    // the main thread gets to them. The engine answers through a callback, so the main thread is
    // not held while the page works.
    const bool queued = app.run_on_main_thread([engine, op, label, text, answer] {
      if (op == "query") {
        engine->evaluate(label, text, [answer](shell::gtk::GtkBackend::EvalResult value) {
          answer->set_value(value ? success(std::move(*value)) : failure(value.error()));
        });
      } else {
        engine->snapshot(label, text, [answer](tl::expected<void, std::string> written) {
          answer->set_value(written ? success() : failure(written.error()));
        });
      }
    });
    if (!queued) return failure("the main thread has ended");
    return answer_of(reply);
#endif
  }

  // The main thread's answer; bounded, so that an ending instance never
  // holds the driver's thread.
  static json answer_of(std::future<json>& reply) {
    // The limit covers a main thread that is alive but does not get to the step.
    if (reply.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      return failure("no answer from the main thread");
    }
    try {
      // If the posted call is destroyed without running, its promise goes with it and get throws a
      // broken-promise error at once, without the full wait.
      return reply.get();
    } catch (const std::future_error&) {
      return failure("the main thread dropped the step");
    }
  }

  std::string path_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace

// Null when the variable is unset or empty, so the caller has to check before installing the
// plugin.
std::unique_ptr<shell::Plugin> make_test_hooks_plugin() {
  const char* path = std::getenv("PALVREN_TEST_HOOKS");
  if (path == nullptr || *path == '\0') return nullptr;
  return std::make_unique<TestHooks>(path);
}

// True only for an exact match with the one step named in the variable; with the variable unset,
// no step fails.
bool test_failure_requested(std::string_view step) {
  const char* at = std::getenv("PALVREN_TEST_FAIL_AT");
  return at != nullptr && step == at;
}

}  // namespace palvren::app

#else

namespace palvren::app {

// The environment is not read in this build, so setting the variables has no effect.
std::unique_ptr<shell::Plugin> make_test_hooks_plugin() { return nullptr; }

bool test_failure_requested(std::string_view) { return false; }

}  // namespace palvren::app

#endif
