// The real executable updating itself: installed into a test install root,
// it finds a signed newer build on a loopback manifest, swaps it in and
// restarts; the restarted executable asks the manifest as the new version
// and refuses the older build offered next.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/short_dir.hpp"
#include "support/subprocess.hpp"
#include "app_updater/package.hpp"
#include "app_updater/update_fixture.hpp"
#include "app_updater/updater.hpp"
#include "palvren/deployment_settings.hpp"
#include "support/deadline.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_home.hpp"

namespace palvren {
namespace {

namespace fs = std::filesystem;
using namespace update_fixture;
using palvren::testing::Response;
using palvren::testing::scaled_deadline;
using palvren::testing::Subprocess;

constexpr const char* kSocketName = "com.palvren.desktop-single-instance.sock";

std::optional<pid_t> listening_pid(const fs::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
  std::optional<pid_t> pid;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) pid = cred.pid;
  }
  ::close(fd);
  return pid;
}

TEST(InstalledUpdate, TheExecutableCarriesItsVersionAndARewrittenOneCarriesTheNew) {
  EXPECT_EQ(app_updater::read_build_version(PALVREN_DESKTOP), deployment::kAppVersion);
  palvren::testing::TempHome home;
  const std::string running = deployment::kAppVersion;
  const std::string newer = "9" + running.substr(1);
  write_file(home.path() / "palvren_desktop", with_version(read_file(PALVREN_DESKTOP), running, newer));
  EXPECT_EQ(app_updater::read_build_version(home.path() / "palvren_desktop"), newer);
}

TEST(InstalledUpdate, TheRestartedExecutableRunsTheNewVersionAndRefusesAnOlderOne) {
  palvren::testing::TempHome home;
  palvren::testing::ShortDir runtime;
  const std::string running = deployment::kAppVersion;
  ASSERT_NE(running.front(), '9');
  const std::string newer = "9" + running.substr(1);

  // The install root: the built executable and the install marker; the
  // newer build as the updater expects it.
  const InstalledBuild build =
      install_build(PALVREN_DESKTOP, home.path() / "apps" / "palvren", home.path() / "keys", running, newer);
  const fs::path& root = build.root;
  palvren::testing::LoopbackServer server(palvren::testing::LoopbackServer::Options{.tls = false});
  server.start();
  const std::string url = server.url("/pkg.zip");
  const std::string& signature = build.signature;
  // First the newer build; after the restart the original (older) one.
  server.on_sequence("GET", "/latest.json",
                     {Response::json(manifest(newer, url, signature).dump()),
                      Response::json(manifest(running, url, signature).dump())});
  server.on("GET", "/pkg.zip", Response::bytes(build.package, "application/zip"));

  const std::map<std::string, std::string> env = {
      {"HOME", home.path().string()},
      {"XDG_RUNTIME_DIR", runtime.path().string()},
      {"XDG_CONFIG_HOME", (home.path() / ".config").string()},
      {"XDG_DATA_HOME", (home.path() / ".local/share").string()},
      {"XDG_STATE_HOME", (home.path() / ".local/state").string()},
      {"XDG_CACHE_HOME", (home.path() / ".cache").string()},
      {"DISABLE_KEYRING", "1"},
      {"PALVREN_SHELL_BACKEND", "headless"},
      {"PALVREN_TEST_NETWORK_GUARD", "1"},
      {"PALVREN_TERMINAL_LOG", "trace"},
      {"PALVREN_TEST_ERROR_REPORTING_DSN", "http://00000000000000000000000000000000@127.0.0.1:1/0"},
      {"PALVREN_TEST_FEATURE_GATE_API_BASE", "http://127.0.0.1:1"},
      {"PALVREN_TEST_UPDATER_ENDPOINT", server.url("/latest.json")},
      {"PALVREN_TEST_UPDATER_PUBKEY", build.public_key},
  };
  // Whatever fails, the full application started by the run does not
  // outlive the test.
  struct StopFullInstance {
    fs::path socket;
    ~StopFullInstance() {
      if (auto pid = listening_pid(socket)) ::kill(*pid, SIGKILL);
    }
  } stop_left_over{runtime.path() / kSocketName};
  Subprocess run((root / "palvren_desktop").string(), {}, env);
  // Three starts in a row (this one, the restarted one, the full
  // application) on a loaded machine: a generous bound, never a measure.
  const auto bound = scaled_deadline(std::chrono::seconds(180));
  ASSERT_TRUE(run.wait_for_output("[macos][INFO] macos setup", bound)) << run.output();

  EXPECT_NE(run.output().find("Update installed successfully"), std::string::npos) << run.output();
  EXPECT_NE(run.output().find("Restarting application..."), std::string::npos);
  EXPECT_EQ(std::hash<std::string>{}(read_file(root / "palvren_desktop")), build.next_hash);
  // The manifest heard from the old build, then from the restarted new one,
  // which took nothing more: the older build is not an update. (The full
  // application's status item may check again; that is the new build too.)
  const auto asks = server.requests_to("/latest.json");
  ASSERT_GE(asks.size(), 2u) << run.output();
  EXPECT_EQ(asks[0].header("User-Agent"), "palvren-desktop/" + running);
  for (std::size_t i = 1; i < asks.size(); ++i) {
    EXPECT_EQ(asks[i].header("User-Agent"), "palvren-desktop/" + newer) << i;
  }
  EXPECT_EQ(server.request_count("/pkg.zip"), 1u);
  EXPECT_NE(run.output().find("[palvren_desktop][INFO] No update found"), std::string::npos);
  // The restarted start removed what the install left beside the root.
  EXPECT_FALSE(fs::exists(app_updater::previous_dir_for(root)));
  EXPECT_FALSE(fs::exists(app_updater::download_dir_for(root)));
  EXPECT_FALSE(fs::exists(app_updater::staging_dir_for(root)));

  auto pid = listening_pid(runtime.path() / kSocketName);
  ASSERT_TRUE(pid) << run.output();
  ::kill(*pid, SIGTERM);
  EXPECT_TRUE(run.wait_for_output("[SHUTDOWN_CLEAN]")) << run.output();
  EXPECT_TRUE(run.drain(scaled_deadline(std::chrono::seconds(30)))) << run.output();
}

}  // namespace
}  // namespace palvren
