#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "app_fixture.hpp"
#include "shell/plugins/single_instance/plugin.hpp"
#include "short_dir.hpp"
#include "support/event_recorder.hpp"

namespace palvren::shell::plugins::single_instance {
namespace {

namespace fs = std::filesystem;

// A socket file that nobody listens on any more, as a crash leaves it.
void leave_dead_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
}

struct Received {
  std::mutex mutex;
  std::vector<std::vector<std::string>> args;
  std::vector<std::string> cwds;
};

struct Instance {
  palvren::testing::AppFixture fixture;
  std::optional<shell::Application> application;
  std::string error;
};

std::unique_ptr<Instance> start(const fs::path& dir, std::vector<std::string> args, std::shared_ptr<Received> received,
                                std::shared_ptr<std::atomic<int>> duplicates) {
  auto instance = std::make_unique<Instance>();
  auto builder = instance->fixture.builder(std::move(args), false);
  Options options;
  options.socket_dir = dir;
  options.callback = [received](App&, std::vector<std::string> a, std::string cwd) {
    std::lock_guard lock(received->mutex);
    received->args.push_back(std::move(a));
    received->cwds.push_back(std::move(cwd));
  };
  options.on_duplicate = [duplicates] { ++*duplicates; };
  builder.plugin(make_plugin(std::move(options)));
  shell::Context context;
  context.plugin_config = {{"deep-link", {{"desktop", {{"schemes", {"palvren"}}}}}}};
  builder.context(std::move(context));
  auto application = builder.build();
  if (application) {
    instance->application.emplace(std::move(*application));
  } else {
    instance->error = application.error();
  }
  return instance;
}

TEST(SingleInstanceTest, ASecondLaunchHandsItsArgumentsAndDeepLinksToTheFirst) {
  palvren::testing::ShortDir dir;
  auto received = std::make_shared<Received>();
  auto duplicates = std::make_shared<std::atomic<int>>(0);
  auto first = start(dir.path(), {"palvren_desktop"}, received, duplicates);
  ASSERT_TRUE(first->application) << first->error;
  App app = first->application->handle();
  palvren::testing::EventRecorder events(app, {"deep-link://new-url"});

  auto second = start(dir.path(), {"palvren_desktop", "--full-app", "palvren://auth/callback?access_token=a"},
                      received, duplicates);
  EXPECT_FALSE(second->application);
  EXPECT_NE(second->error.find("another instance is running"), std::string::npos) << second->error;
  EXPECT_EQ(duplicates->load(), 1);

  auto link = events.wait_for("deep-link://new-url");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->payload, nlohmann::json::array({"palvren://auth/callback?access_token=a"}));
  std::lock_guard lock(received->mutex);
  ASSERT_EQ(received->args.size(), 1u);
  EXPECT_EQ(received->args[0],
            (std::vector<std::string>{"palvren_desktop", "--full-app", "palvren://auth/callback?access_token=a"}));
  EXPECT_EQ(received->cwds[0], fs::current_path().string());
}

TEST(SingleInstanceTest, ASocketLeftByACrashDoesNotBlockTheNextStart) {
  palvren::testing::ShortDir dir;
  const fs::path path = socket_path("com.palvren.desktop", dir.path());
  leave_dead_socket(path);
  auto nobody = forward_to_running_instance(path, {"x"}, "/");
  ASSERT_TRUE(nobody) << nobody.error();
  EXPECT_FALSE(*nobody);

  auto received = std::make_shared<Received>();
  auto duplicates = std::make_shared<std::atomic<int>>(0);
  auto first = start(dir.path(), {"palvren_desktop"}, received, duplicates);
  ASSERT_TRUE(first->application) << first->error;
  auto state = first->application->handle().state<SingleInstance>();
  EXPECT_TRUE(state->is_listening());
  auto taken = forward_to_running_instance(path, {"palvren_desktop", "again"}, "/");
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_TRUE(*taken);
  EXPECT_EQ(duplicates->load(), 0);
}

TEST(SingleInstanceTest, ReleaseRemovesOnlyItsOwnSocketFile) {
  palvren::testing::ShortDir dir;
  auto received = std::make_shared<Received>();
  auto duplicates = std::make_shared<std::atomic<int>>(0);
  auto first = start(dir.path(), {"palvren_desktop"}, received, duplicates);
  ASSERT_TRUE(first->application) << first->error;
  const fs::path path = socket_path("com.palvren.desktop", dir.path());
  remove_socket_file(first->application->handle());
  EXPECT_FALSE(fs::exists(path));
  // The next instance may start at once, and the first one's exit leaves
  // the new socket alone.
  auto next = start(dir.path(), {"palvren_desktop"}, received, duplicates);
  ASSERT_TRUE(next->application) << next->error;
  first->application->handle().state<SingleInstance>()->release();
  EXPECT_TRUE(fs::exists(path));
}

}  // namespace
}  // namespace palvren::shell::plugins::single_instance
