#pragma once
// One run of the real executable against its own loopback backend: a private
// home and runtime folder, audio made for the run (espeak-ng speech, sox to
// 48 kHz), the scenario driver's socket, the instances started and ended by
// pid, and the checks every run ends with.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/short_dir.hpp"
#include "e2e/backend/backend.hpp"
#include "platform/media/media.hpp"
#include "support/deadline.hpp"
#include "support/subprocess.hpp"
#include "support/temp_home.hpp"

namespace palvren::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::scaled_deadline;
using testing::Subprocess;

// Runs a shell command line of fixed words (no outside input); its exit code.
inline int run_tool(const std::vector<std::string>& argv) {
  Subprocess tool(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()), {});
  auto status = tool.wait(scaled_deadline(60s));
  tool.drain(scaled_deadline(10s));
  if (!status || !WIFEXITED(*status)) return -1;
  return WEXITSTATUS(*status);
}

// A WAV of `voice` reading `text`, resampled to 48 kHz with `channels`.
inline bool make_speech(const fs::path& out, const std::string& voice, const std::string& text, int channels) {
  const fs::path raw = out.parent_path() / (out.stem().string() + "-raw.wav");
  if (run_tool({"/usr/bin/espeak-ng", "-v", voice, "-s", "150", "-w", raw.string(), text}) != 0) return false;
  return run_tool({"/usr/bin/sox", raw.string(), "-r", "48000", "-c", std::to_string(channels), "-b", "16", out.string(),
                   "pad", "0", "0.5"}) == 0;
}

// The driver's side of the scenario socket.
class Hooks {
 public:
  bool connect(const fs::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~Hooks() {
    if (fd_ >= 0) ::close(fd_);
  }
  // One step and its answer ({"ok":false,...} when the instance is gone).
  json step(const json& request) {
    const std::string line = request.dump() + "\n";
    if (fd_ < 0 || ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
      return json{{"ok", false}, {"error", "the driver socket is closed"}};
    }
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        last_reply_ = buffer_.substr(0, end);
        auto reply = json::parse(last_reply_, nullptr, false);
        buffer_.erase(0, end + 1);
        return reply;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(scaled_deadline(180s).count())) <= 0) {
        return json{{"ok", false}, {"error", "no answer from the driver"}};
      }
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return json{{"ok", false}, {"error", "the driver socket closed"}};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  json invoke(const std::string& command, json args = json::object()) {
    return step({{"op", "invoke"}, {"window", "main"}, {"command", command}, {"args", std::move(args)}});
  }
  // The last answer as the instance wrote it (members in its order).
  const std::string& last_reply() const { return last_reply_; }

 private:
  int fd_ = -1;
  std::string buffer_;
  std::string last_reply_;
};

class E2eRun {
 public:
  // `keyring`: the refresh token goes to a Secret Service of this run's own
  // (a private D-Bus session with an unlocked keyring, alive for the whole
  // run, so that the token survives restarts); otherwise it stays in memory.
  explicit E2eRun(Backend::Options options = {}, bool keyring = false) : backend(options), keyring_(keyring) {
    backend.start();
    if (keyring_) start_secret_service();
    audio_dir_ = home.path() / "test-audio";
    fs::create_directories(audio_dir_);
  }

  ~E2eRun() {
    stop_instance();
    if (secret_service_pid_ > 0) {
      ::kill(secret_service_pid_, SIGTERM);
      if (secret_service_) secret_service_->wait(scaled_deadline(30s));
    }
  }

  void stop_instance() {
    if (full_pid_ > 0 && ::kill(full_pid_, 0) == 0) {
      mark_ = output().size();
      ::kill(full_pid_, SIGTERM);
      wait_for_output("[SHUTDOWN_CLEAN]", 30s);
      ::kill(full_pid_, SIGKILL);
    }
  }

  // Speech on the microphone and a second voice on the system audio.
  void make_audio() {
    mic_ = audio_dir_ / "mic.wav";
    system_ = audio_dir_ / "system.wav";
    ASSERT_TRUE(make_speech(mic_, "en-us", "Hello, this is the local speaker talking about the quarterly plan.", 1));
    ASSERT_TRUE(make_speech(system_, "en-gb+f3", "And this is the remote speaker answering with the numbers.", 2));
  }

  // The simulated machine of a scenario file, copied beside the run's audio
  // (its audio file names are relative to it).
  void use_scenario(const fs::path& file) {
    scenario = audio_dir_ / file.filename();
    fs::copy_file(file, scenario, fs::copy_options::overwrite_existing);
  }

  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> out = backend.env();
    out["HOME"] = home.path().string();
    out["XDG_RUNTIME_DIR"] = runtime.path().string();
    out["XDG_CONFIG_HOME"] = (home.path() / ".config").string();
    out["XDG_DATA_HOME"] = (home.path() / ".local/share").string();
    out["XDG_CACHE_HOME"] = (home.path() / ".cache").string();
    out["XDG_STATE_HOME"] = (home.path() / ".local/state").string();
    if (!keyring_) out["DISABLE_KEYRING"] = "1";
    if (!bus_address_.empty()) out["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
    out["PALVREN_SHELL_BACKEND"] = shell_backend;
    if (!scenario.empty()) out["PALVREN_SIMULATED_SCENARIO"] = scenario.string();
    out["PALVREN_AUDIO_BACKEND"] = "simulated";
    out["PALVREN_SIMULATED_ACCESSIBILITY"] = "granted";
    out["PALVREN_SIMULATED_SCREEN_PERMISSION"] = "granted";
    out["PALVREN_TEST_HOOKS"] = hooks_path().string();
    // A scenario names its own audio files.
    if (!mic_.empty() && scenario.empty()) out["PALVREN_SIMULATED_MIC_WAV"] = mic_.string();
    if (!system_.empty() && scenario.empty()) out["PALVREN_SIMULATED_SYSTEM_WAV"] = system_.string();
    for (const auto& [name, value] : extra_env) out[name] = value;
    return out;
  }

  void start_secret_service() {
    const fs::path address = runtime.path() / "bus-address";
    const fs::path pid = runtime.path() / "bus-holder.pid";
    secret_service_ = std::make_unique<Subprocess>(
        PALVREN_SECRET_SERVICE_SCRIPT,
        std::vector<std::string>{"/bin/sh", "-c",
                                 R"(printf %s "$DBUS_SESSION_BUS_ADDRESS" >"$0.tmp" && mv "$0.tmp" "$0"; echo $$ >"$1"; exec sleep 3600)",
                                 address.string(), pid.string()},
        std::map<std::string, std::string>{{"TMPDIR", runtime.path().string()}});
    ASSERT_TRUE(wait([&] { return fs::exists(address) && fs::exists(pid); }, 60s)) << secret_service_->output();
    std::ifstream in(address);
    std::getline(in, bus_address_);
    std::ifstream pid_in(pid);
    pid_in >> secret_service_pid_;
    ASSERT_FALSE(bus_address_.empty());
  }

  fs::path hooks_path() const { return runtime.path() / "hooks.sock"; }

  // A user launch: the update check, then the full instance; returns once
  // the driver answers there. `args` follow the program (a link, say).
  void launch(const std::vector<std::string>& args = {}) {
    started_at_ = std::chrono::steady_clock::now();
    // The instances write to a file, never to a pipe nobody reads while the
    // test waits on the backend.
    auto environment = env();
    environment["PALVREN_E2E_STDOUT"] = stdout_file().string();
    mark_ = output().size();
    std::vector<std::string> argv{"-c", R"(exec "$0" "$@" >>"$PALVREN_E2E_STDOUT" 2>&1)", PALVREN_DESKTOP};
    argv.insert(argv.end(), args.begin(), args.end());
    run_ = std::make_unique<Subprocess>("/bin/sh", std::move(argv), environment);
    ASSERT_TRUE(wait_for_output("[test_hooks] listening on", 120s)) << output();
    ready_at_ = std::chrono::steady_clock::now();
    hooks_ = std::make_unique<Hooks>();
    ASSERT_TRUE(hooks_->connect(hooks_path()));
    auto pid = hooks_->step({{"op", "pid"}});
    ASSERT_TRUE(pid.value("ok", false)) << pid.dump();
    full_pid_ = pid["payload"].get<pid_t>();
  }

  // A second launch hands the sign-in link to the full instance; the user
  // confirms the sign-in there.
  void sign_in() { sign_in_as(Backend::kDefaultAccount); }
  // Signs `account` in with a link of its own and waits for its user.
  void sign_in_as(const std::string& account) {
    ASSERT_NO_FATAL_FAILURE(sign_in(backend.sign_in_link_for(account)));
    ASSERT_NO_FATAL_FAILURE(wait_for_user(account));
  }
  void sign_in(const std::string& link) {
    ASSERT_NO_FATAL_FAILURE(hand_over_sign_in(link));
    ASSERT_NO_FATAL_FAILURE(wait_for_user());
  }
  // The same up to the profile request: returns once the instance has asked
  // who signed in, whatever the answer.
  void hand_over_sign_in(const std::string& link) {
    ASSERT_TRUE(hooks().step({{"op", "answer_dialog"}, {"label", "Sign In"}}).value("ok", false));
    const std::size_t before = backend.count("api", "GET", "/users/me");
    // The second launch goes straight to its full phase, which hands the
    // link over to the running instance: the metrics and the hardware
    // snapshot wait only a few seconds for a user.
    auto second_env = env();
    second_env["PALVREN_SHELL_BACKEND"] = "headless";  // it only hands the link over
    Subprocess second(PALVREN_DESKTOP, {"--full-app", link}, second_env);
    auto status = second.wait(scaled_deadline(120s));
    second.drain(scaled_deadline(10s));
    ASSERT_TRUE(status) << second.output();
    ASSERT_TRUE(wait([&] { return backend.count("api", "GET", "/users/me") > before; }, 60s))
        << output() << second.output();
  }

  // Signed in once the user is known (the recording's stream needs it);
  // with `account`, once that account's user is.
  void wait_for_user(const std::string& account = {}) {
    ASSERT_TRUE(wait(
        [&] {
          auto state = hooks().step({{"op", "auth"}});
          if (!state.value("ok", false) || !state["payload"].value("user", false)) return false;
          return account.empty() || state["payload"].value("user_id", std::string()) == account;
        },
        60s))
        << output();
  }

  // Waits until the instance is signed out; false when it is not within
  // `limit`.
  bool wait_signed_out(std::chrono::milliseconds limit) {
    return wait(
        [&] {
          auto state = hooks().step({{"op", "auth"}});
          return state.value("ok", false) && !state["payload"].value("authenticated", true);
        },
        limit);
  }
  // Signs the current account out from the page and waits until it is out.
  void sign_out() {
    auto answer = hooks().invoke("logout");
    ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
    ASSERT_TRUE(wait_signed_out(60s)) << output();
  }

  void start_recording() {
    auto started = hooks().invoke("cmd_orchestrate_start_recording");
    ASSERT_TRUE(started.value("ok", false)) << started.dump();
    ASSERT_TRUE(wait([&] { return backend.audio_messages() > 0; }, 90s)) << output();
  }

  // Waits until the stream has carried `seconds` of audio in total.
  void record_for(double seconds) {
    const auto messages = static_cast<std::size_t>(seconds * 25);
    ASSERT_TRUE(wait([&] { return backend.audio_messages() >= messages; }, std::chrono::milliseconds(
                                                                               static_cast<long>(seconds * 4000) + 60000)))
        << output();
  }

  // A recording without a stream (an offline one): started through the
  // page's command, `seconds` long on the wall clock, stopped, and the flow
  // ended.
  void record_offline_for(std::chrono::seconds seconds) {
    auto started = hooks().invoke("cmd_orchestrate_start_recording");
    ASSERT_TRUE(started.value("ok", false)) << started.dump();
    ASSERT_TRUE(wait([&] { return flow_step() == "Recording"; }, 60s)) << output();
    const auto recording_from = Clock::now();
    ASSERT_TRUE(wait([&] { return Clock::now() >= recording_from + seconds; }, seconds + 30s));
    ASSERT_NO_FATAL_FAILURE(stop_recording());
    ASSERT_TRUE(wait([&] { return flow_step().empty(); }, 60s)) << output();
  }

  void stop_recording() {
    auto stopped = hooks().invoke("cmd_signal_recording_stop", {{"source", "app"}});
    ASSERT_TRUE(stopped.value("ok", false)) << stopped.dump();
  }

  // The flow's step ("Recording", ...), empty when no flow runs or the
  // instance cannot answer.
  std::string flow_step() {
    auto state = hooks().invoke("cmd_get_orchestrator_recording_state");
    if (!state.value("ok", false) || !state["payload"].is_object()) return {};
    return state["payload"].value("current_step", std::string());
  }

  // Seconds of audio the transcription stream has carried, over every
  // instance of the run.
  double streamed_seconds() const { return static_cast<double>(backend.audio_messages()) * 0.04; }
  // Whether the stored flow backup names a segment of the recording: the
  // flow writes it once the capture has started, a moment after the first
  // audio may have reached the stream.
  bool backup_names_a_segment() const {
    std::ifstream in(home.path() / ".local/share/com.palvren.desktop/recording_state_backup.dat", std::ios::binary);
    if (!in) return false;
    const auto stored = nlohmann::json::parse(in, nullptr, false);
    const auto segments = nlohmann::json::json_pointer("/recording_state_backup/recording_state/recording_file_paths");
    return stored.is_object() && stored.contains(segments) && stored[segments].is_array() && !stored[segments].empty();
  }
  // Seconds of audio the stream dropped when it fell behind (the recording
  // keeps them), as the instances logged them at each stream's close.
  double stream_dropped_seconds() const {
    const std::string text = output();
    constexpr std::string_view kLine = " audio frames were dropped from the stream";
    double seconds = 0.0;
    for (std::size_t at = text.find(kLine); at != std::string::npos; at = text.find(kLine, at + 1)) {
      std::size_t begin = at;
      while (begin > 0 && text[begin - 1] >= '0' && text[begin - 1] <= '9') --begin;
      if (begin < at) seconds += std::stod(text.substr(begin, at - begin)) * 0.01;
    }
    return seconds;
  }

  // Waits until the full instance has ended on its own (a kill switch of
  // its own); false when it is still there after `limit`.
  bool wait_until_gone(std::chrono::milliseconds limit) {
    const pid_t pid = full_pid_;
    const bool gone = pid > 0 && wait([&] { return ::kill(pid, 0) != 0; }, limit);
    if (gone) {
      hooks_.reset();
      full_pid_ = -1;
    }
    return gone;
  }

  // SIGKILL of the full instance; returns once it is gone.
  void kill_full_instance() {
    ASSERT_GT(full_pid_, 0);
    ::kill(full_pid_, SIGKILL);
    hooks_.reset();
    const pid_t pid = full_pid_;
    EXPECT_TRUE(wait([&] { return ::kill(pid, 0) != 0; }, 30s));
    full_pid_ = -1;
  }

  // Ends the full instance in order.
  void quit() {
    if (full_pid_ <= 0) return;
    mark_ = output().size();
    ::kill(full_pid_, SIGTERM);
    EXPECT_TRUE(wait_for_output("[SHUTDOWN_CLEAN]", 60s)) << output();
    const pid_t pid = full_pid_;
    EXPECT_TRUE(wait([&] { return ::kill(pid, 0) != 0; }, 30s));
    hooks_.reset();
    full_pid_ = -1;
  }

  bool wait(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    return backend.wait_until(condition, scaled_deadline(limit));
  }

  Hooks& hooks() { return *hooks_; }
  pid_t full_pid() const { return full_pid_; }
  // What every instance of the run wrote to its standard output and error.
  std::string output() const {
    std::ifstream in(stdout_file(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  fs::path stdout_file() const { return runtime.path() / "stdout.log"; }
  // Waits for `text` written since the last launch or quit.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds limit) {
    return wait([&] { return output().find(text, mark_) != std::string::npos; }, limit);
  }
  std::chrono::steady_clock::duration start_to_ready() const { return ready_at_ - started_at_; }

  // The one recording arrived once: one session, one backend recording, one
  // stored object that decodes; its duration in seconds.
  double expect_arrived_once(const std::string& context) {
    EXPECT_EQ(backend.sessions_created().size(), 1U) << context;
    EXPECT_EQ(backend.recordings_created().size(), 1U) << context;
    const auto objects = backend.objects();
    EXPECT_EQ(objects.size(), 1U) << context;
    if (objects.empty()) return 0;
    return decoded_seconds(objects.front());
  }

  // The stored object written out and decoded; its length in seconds (0
  // when it does not decode).
  double decoded_seconds(const StoredObject& object) {
    const fs::path path = backend.save_object(object, runtime.path() / "objects");
    auto info = platform::media::probe_audio_file(path);
    EXPECT_TRUE(info) << (info ? std::string() : info.error());
    if (!info || info->sample_rate == 0) return 0;
    return static_cast<double>(info->duration) / info->sample_rate;
  }

  // No file of the run and no body a sink received holds a token of the
  // run; no request went to a host outside the map.
  void check_no_secret_left() {
    const auto tokens = backend.issued_tokens();
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(home.path(), fs::directory_options::skip_permission_denied)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      const std::string content = text.str();
      for (const auto& token : tokens) {
        if (content.find(token) != std::string::npos) found.push_back(entry.path().string());
      }
    }
    for (const auto& body : backend.sink_bodies()) {
      for (const auto& token : tokens) {
        if (body.find(token) != std::string::npos) found.push_back("a sink body: " + body.substr(0, 200));
      }
    }
    const std::string out = output();
    for (const auto& token : tokens) {
      if (out.find(token) != std::string::npos) found.emplace_back("the standard output");
    }
    EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
    for (const auto& entry : backend.outside_requests()) ADD_FAILURE() << "request outside the map: " << entry.host;
    EXPECT_EQ(output().find("has no entry in PALVREN_TEST_CONNECT_TO"), std::string::npos) << output();
  }

  // ---- page steps (the web-engine shell) ----------------------------------------------
  // The value of a page expression in `window` (an error object when the
  // page cannot answer yet).
  json query(const std::string& window, const std::string& expression) {
    return hooks().step({{"op", "query"}, {"window", window}, {"script", expression}});
  }
  // Waits until the page expression is true in `window`.
  bool wait_page(const std::string& window, const std::string& expression, std::chrono::milliseconds limit) {
    return wait(
        [&] {
          auto answer = query(window, "Boolean(" + expression + ")");
          return answer.value("ok", false) && answer["payload"].is_boolean() && answer["payload"].get<bool>();
        },
        limit);
  }
  // Runs a page script in `window` (its value is dropped).
  void act(const std::string& window, const std::string& script) {
    auto answer = query(window, "(() => { " + script + " ; return true; })()");
    EXPECT_TRUE(answer.value("ok", false)) << answer.dump();
  }
  // Scrolls the page section holding the element `id` into view.
  void reveal(const std::string& window, const std::string& id) {
    act(window, "const e = document.getElementById(" + json(id).dump() + "); (e.closest('section') || e).scrollIntoView()");
  }
  // What the page shows, for failure messages.
  std::string page_text(const std::string& window) {
    return query(window, "document.body ? document.body.innerText.slice(0, 3000) : ''").dump();
  }
  // The window's page into `folder`/<NN>_<name>.png, numbered in order.
  void screenshot(const fs::path& folder, const std::string& window, const std::string& name) {
    fs::create_directories(folder);
    char number[8];
    std::snprintf(number, sizeof number, "%02zu", ++shots_);
    const fs::path png = folder / (std::string(number) + "_" + name + ".png");
    auto answer = hooks().step({{"op", "screenshot"}, {"window", window}, {"path", png.string()}});
    ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
    ASSERT_TRUE(fs::exists(png) && fs::file_size(png) > 0) << png;
    screenshots.push_back(png);
  }

  Backend backend;
  testing::TempHome home;
  testing::ShortDir runtime;
  // The full instance's shell: "headless" or "gtk" (then the test runs on a
  // display of its own).
  std::string shell_backend = "headless";
  // The simulated machine's scenario file (none: the default machine;
  // use_scenario() sets it).
  fs::path scenario;
  std::vector<fs::path> screenshots;
  // Set in the environment of the next launches (e.g. a test switch).
  std::map<std::string, std::string> extra_env;

 private:
  bool keyring_ = false;
  std::unique_ptr<Subprocess> secret_service_;
  pid_t secret_service_pid_ = -1;
  std::string bus_address_;
  fs::path audio_dir_;
  fs::path mic_;
  fs::path system_;
  std::unique_ptr<Subprocess> run_;
  std::size_t mark_ = 0;
  std::unique_ptr<Hooks> hooks_;
  pid_t full_pid_ = -1;
  std::size_t shots_ = 0;
  std::chrono::steady_clock::time_point started_at_;
  std::chrono::steady_clock::time_point ready_at_;
};

// A first launch, its sign-in and the start of a recording (its first audio
// on the stream).
inline void start_signed_in_recording(E2eRun& run) {
  ASSERT_NO_FATAL_FAILURE(run.make_audio());
  ASSERT_NO_FATAL_FAILURE(run.launch());
  ASSERT_NO_FATAL_FAILURE(run.sign_in());
  ASSERT_NO_FATAL_FAILURE(run.start_recording());
}

}  // namespace palvren::e2e
