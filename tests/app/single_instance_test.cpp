/*
 * Checks that a later launch does not become a second full copy: it hands its arguments and
 * working directory to the running copy over a Unix-domain socket, and its own build fails.
 * Helpers build an application with the plugin and route the plugin's callbacks into a locked
 * record, an atomic counter and a list of failure reasons, which the tests then compare. The
 * launches are separate builds inside one process; only the check for another user forks a child.
 * The first application has to stay alive while later launches run, since its listener answers
 * them. Arguments can reach the callback after the launcher has its answer, so several tests poll
 * with a time limit before they read them. Checks that need a second user id run only as root.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "app_fixture.hpp"
#include "shell/plugins/single_instance/plugin.hpp"
#include "short_dir.hpp"
#include "support/deadline.hpp"
#include "support/event_recorder.hpp"

namespace palvren::shell::plugins::single_instance {
namespace {

namespace fs = std::filesystem;

// A socket file that nobody listens on any more, as a crash leaves it.
void leave_dead_socket(const fs::path& path) {
  // bind() creates the file and close() does not unlink it, so the file outlives the socket. As
  // listen() is never called, a later connect to it is refused.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path and its terminating null must fit into sun_path, so callers pass a path below a
  // ShortDir.
  std::strcpy(address.sun_path, path.c_str());
  // ASSERT_EQ leaves only this function; a calling test goes on to its own checks.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
}

// What the callback got from later launches. It is held by shared_ptr in the test and in the
// callback, so it lives as long as either needs it. Entries with the same index in args and cwds
// belong to one launch, because both are pushed under one lock.
struct Received {
  std::mutex mutex;
  std::vector<std::vector<std::string>> args;
  std::vector<std::string> cwds;
};

// Result of start(): either application is set or error says why the build failed. Members are
// destroyed in reverse order, so the application goes before the fixture whose builder made it.
struct Instance {
  palvren::testing::AppFixture fixture;
  std::optional<shell::Application> application;
  std::string error;
  // Reasons given to on_forward_failed while this instance was launching; empty when the handover
  // worked or none was needed.
  std::vector<std::string> forward_failures;
};

// Builds one application whose sockets live in dir. Calls with the same dir compete for the same
// socket, so the first one becomes the running copy and later ones act as second launches. Passing
// the same received and duplicates to each call lets a test see effects on both sides in one
// place.
std::unique_ptr<Instance> start(const fs::path& dir, std::vector<std::string> args, std::shared_ptr<Received> received,
                                std::shared_ptr<std::atomic<int>> duplicates,
                                std::chrono::milliseconds client_deadline = std::chrono::seconds(3)) {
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
  // The lambda keeps the raw address of the Instance. The object is on the heap, so that address
  // still holds after the unique_ptr is returned to the test.
  options.on_forward_failed = [raw = instance.get()](const std::string& why) { raw->forward_failures.push_back(why); };
  options.client_deadline = client_deadline;
  builder.plugin(make_plugin(std::move(options)));
  shell::Context context;
  // Names palvren as a deep-link scheme, which the first test relies on for its deep-link event.
  context.plugin_config = {{"deep-link", {{"desktop", {{"schemes", {"palvren"}}}}}}};
  builder.context(std::move(context));
  auto application = builder.build();
  // A failed build is a normal outcome here, as a second launch is meant to fail, so the error is
  // stored for the test and not asserted.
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
  // Recording starts before the second launch, so the event cannot be sent before anyone listens
  // for it.
  palvren::testing::EventRecorder events(app, {"deep-link://new-url"});

  auto second = start(dir.path(), {"palvren_desktop", "--full-app", "palvren://auth/callback?access_token=a"},
                      received, duplicates);
  EXPECT_FALSE(second->application);
  EXPECT_NE(second->error.find("another instance is running"), std::string::npos) << second->error;
  // The counter is shared by both launches; 1 means that only the second found itself to be a
  // duplicate.
  EXPECT_EQ(duplicates->load(), 1);

  auto link = events.wait_for("deep-link://new-url");
  ASSERT_TRUE(link);
  // Pages see the link with its token masked; the callback gets it whole.
  EXPECT_EQ(link->payload, nlohmann::json::array({"palvren://auth/callback?access_token=***"}));
  // Locked only after the wait for the event: holding the mutex during that wait would block the
  // callback, which needs it to store the arguments.
  std::lock_guard lock(received->mutex);
  ASSERT_EQ(received->args.size(), 1u);
  EXPECT_EQ(received->args[0],
            (std::vector<std::string>{"palvren_desktop", "--full-app", "palvren://auth/callback?access_token=a"}));
  // The working directory sent is that of the launching process. Both launches run in this
  // process, so it equals the current one.
  EXPECT_EQ(received->cwds[0], fs::current_path().string());
}

TEST(SingleInstanceTest, ASocketLeftByACrashDoesNotBlockTheNextStart) {
  palvren::testing::ShortDir dir;
  const fs::path path = socket_path("com.palvren.desktop", dir.path());
  leave_dead_socket(path);
  // The result has three outcomes: an error, false when nobody listens, and true when a copy took
  // the arguments. A dead socket has to count as false, since an error would keep the next start
  // from going ahead.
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
  // The handover above calls the forward function directly, without a launch, so no on_duplicate
  // runs.
  EXPECT_EQ(duplicates->load(), 0);
}

TEST(SingleInstanceTest, ReleaseRemovesOnlyItsOwnSocketFile) {
  palvren::testing::ShortDir dir;
  auto received = std::make_shared<Received>();
  auto duplicates = std::make_shared<std::atomic<int>>(0);
  auto first = start(dir.path(), {"palvren_desktop"}, received, duplicates);
  ASSERT_TRUE(first->application) << first->error;
  const fs::path path = socket_path("com.palvren.desktop", dir.path());
  // Called while the first application is still alive, so the next start cannot owe its success to
  // the first one's destruction.
  remove_socket_file(first->application->handle());
  EXPECT_FALSE(fs::exists(path));
  // The next instance may start at once, and the first one's exit leaves
  // the new socket alone.
  auto next = start(dir.path(), {"palvren_desktop"}, received, duplicates);
  ASSERT_TRUE(next->application) << next->error;
  // Both instances use the same path, so removal by name alone would delete the file that now
  // belongs to the next instance.
  first->application->handle().state<SingleInstance>()->release();
  EXPECT_TRUE(fs::exists(path));
}

// A raw client of the listener, as a program of this user could open one.
int connect_raw(const fs::path& path) {
  // The caller owns the returned descriptor and has to close it.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  // EXPECT and not ASSERT, because ASSERT returns without a value and so compiles only in
  // functions returning void. A failed connect is recorded and the descriptor is still returned.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << std::strerror(errno);
  return fd;
}

// Collects what the peer sends until it closes the connection, an error occurs or 30 seconds pass
// without data. The time limit starts anew with each chunk.
std::string read_reply(int fd) {
  std::string out;
  char buffer[256];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 30'000) > 0) {
    // poll() also wakes when the peer hangs up; recv() then returns 0 and the loop ends with what
    // was read so far.
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(SingleInstanceTest, ASilentClientHoldsUpNeitherLaterLaunchesNorTheExit) {
  palvren::testing::ShortDir dir;
  auto received = std::make_shared<Received>();
  auto duplicates = std::make_shared<std::atomic<int>>(0);
  // A deadline far beyond the forward's own: a listener that served one
  // client at a time would make the launches below fail.
  auto first = start(dir.path(), {"palvren_desktop"}, received, duplicates, std::chrono::minutes(10));
  ASSERT_TRUE(first->application) << first->error;
  const fs::path path = socket_path("com.palvren.desktop", dir.path());
  std::vector<int> silent;
  // These clients connect and send nothing, so the listener has three unfinished requests open
  // while the real launches arrive.
  for (int i = 0; i < 3; ++i) silent.push_back(connect_raw(path));
  for (int i = 0; i < 3; ++i) {
    auto taken = forward_to_running_instance(path, {"palvren_desktop", std::to_string(i)}, "/");
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_TRUE(*taken);
  }
  // Each launch is handed to the callback just after its answer.
  auto count = [&received] {
    // The lock is released on return, so the callback can add entries between two polls.
    std::lock_guard lock(received->mutex);
    return received->args.size();
  };
  // Polls up to 600 times at 50 ms, which is about 30 seconds, and stops as soon as all three
  // launches have arrived.
  for (int i = 0; i < 600 && count() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(count(), 3u);
  // The exit does not wait for the silent clients; they see the end.
  first->application->handle().state<SingleInstance>()->release();
  // The client deadline of ten minutes is far off, so the end of these connections comes from
  // release() and not from a timeout.
  for (int fd : silent) {
    EXPECT_EQ(read_reply(fd), "");
    ::close(fd);
  }
}

TEST(SingleInstanceTest, OversizedArgumentsAreRefusedWithAnAnswerAndNeverStartASecondCopy) {
  palvren::testing::ShortDir dir;
  auto received = std::make_shared<Received>();
  auto duplicates = std::make_shared<std::atomic<int>>(0);
  auto first = start(dir.path(), {"palvren_desktop"}, received, duplicates);
  ASSERT_TRUE(first->application) << first->error;
  const fs::path path = socket_path("com.palvren.desktop", dir.path());

  // The listener answers a line that never ends instead of hanging up.
  const int raw = connect_raw(path);
  // Longer than the message limit and without a newline, so the listener has to decide by size and
  // cannot wait for the end of the line.
  const std::string flood(kMaxMessageBytes + 4096, 'x');
  // The socket blocks, so a full count means the whole flood was accepted by the kernel.
  // MSG_NOSIGNAL turns an early hang-up into an error return, where SIGPIPE would end the test
  // program.
  ASSERT_EQ(::send(raw, flood.data(), flood.size(), MSG_NOSIGNAL), static_cast<ssize_t>(flood.size()));
  // The whole reply is compared, so the listener must send this one line and nothing after it.
  EXPECT_EQ(read_reply(raw), "too large\n");
  ::close(raw);

  // A second launch with 300 KiB of arguments gives up with a reason.
  std::vector<std::string> args = {"palvren_desktop", "--full-app"};
  for (int i = 0; i < 300; ++i) args.push_back(std::string(1024, 'a'));
  auto second = start(dir.path(), args, received, duplicates);
  EXPECT_FALSE(second->application);
  ASSERT_EQ(second->forward_failures.size(), 1u);
  EXPECT_NE(second->forward_failures[0].find("too large"), std::string::npos) << second->forward_failures[0];
  // on_duplicate stands for a completed handover. This one failed, so only the failure reason is
  // reported, although the second launch still does not start.
  EXPECT_EQ(duplicates->load(), 0);
  std::lock_guard lock(received->mutex);
  EXPECT_TRUE(received->args.empty());
}

TEST(SingleInstanceTest, TheSocketFolderIsPrivateAndAPlantedLockLinkIsNeverFollowed) {
  palvren::testing::ShortDir dir;
  const fs::path sockets = dir.path() / "sockets";
  fs::create_directories(sockets);
  ::chmod(sockets.c_str(), 0755);
  const fs::path victim = dir.path() / "victim";
  const fs::path path = socket_path("com.palvren.desktop", sockets);
  // The lock file is named after the socket with .lock added. The link points to a file that does
  // not exist, so an open that creates files and follows links would make victim appear.
  fs::create_symlink(victim, path.string() + ".lock");

  auto received = std::make_shared<Received>();
  auto duplicates = std::make_shared<std::atomic<int>>(0);
  auto first = start(sockets, {"palvren_desktop"}, received, duplicates);
  ASSERT_TRUE(first->application) << first->error;
  EXPECT_TRUE(first->application->handle().state<SingleInstance>()->is_listening());
  EXPECT_FALSE(fs::exists(victim));  // never created through the link
  struct stat st {};
  ASSERT_EQ(::stat(sockets.c_str(), &st), 0);
  // The folder was set to 0755 before the start, so 0700 shows that an existing folder is
  // tightened too. The mask drops the file type bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

}

TEST(SingleInstanceTest, WithoutARuntimeFolderTheSocketLivesInAFolderOfTheUsersOwn) {
  palvren::testing::EnvVar no_runtime("XDG_RUNTIME_DIR", std::nullopt);
  palvren::testing::EnvVar no_data_home("XDG_DATA_HOME", std::nullopt);
  palvren::testing::ShortDir home;
  const shell::Paths paths(home.path(), "com.palvren.desktop");
  const fs::path folder = home.path() / ".local/share/com.palvren.desktop/instance";
  EXPECT_EQ(socket_path("com.palvren.desktop", std::nullopt, paths), folder / "com.palvren.desktop-single-instance.sock");

  auto duplicates = std::make_shared<std::atomic<int>>(0);
  std::vector<std::string> refusals;
  // Unlike start(), this sets no socket_dir, so the plugin has to choose the folder itself from
  // the home folder and the environment.
  auto launch = [&](std::vector<std::string> args) {
    shell::ShellOptions shell_options;
    shell_options.args = std::move(args);
    shell_options.home = home.path();
    shell_options.backend = std::make_shared<shell::HeadlessBackend>();
    shell::Builder builder(std::move(shell_options));
    Options options;
    options.on_duplicate = [duplicates] { ++*duplicates; };
    options.on_forward_failed = [&refusals](const std::string& why) { refusals.push_back(why); };
    builder.plugin(make_plugin(std::move(options)));
    return builder.build();
  };
  {
    // Both launches end with this block, so the third launch below meets no running copy and only
    // the folder's owner can stop it.
    auto first = launch({"palvren_desktop"});
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->handle().state<SingleInstance>()->is_listening());
    EXPECT_EQ(first->handle().state<SingleInstance>()->socket_path().parent_path(), folder);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
    auto second = launch({"palvren_desktop", "--full-app"});
    EXPECT_FALSE(second);
    EXPECT_EQ(duplicates->load(), 1);
  }
  // A folder another user owns is never used: the launch does not start,
  // and says why.
  if (::getuid() == 0) {
    ASSERT_EQ(::chown(folder.c_str(), 4242, 4242), 0);
    auto third = launch({"palvren_desktop"});
    ASSERT_FALSE(third);
    // Exactly one refusal also shows that the second launch added none, as the list is shared by
    // all launches here.
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0], folder.string() + " belongs to another user");
  }
}

// A home folder whose path has exactly `length` characters, below a short
// private folder.
fs::path home_of_length(const palvren::testing::ShortDir& base, std::size_t length) {
  fs::path home = base.path();
  // A further level costs a slash and at least one character, so the loop stops when no such pair
  // fits. For length 100 and a 14-character base, left is 85 and 60 are added, giving 75; then
  // left is 24, giving 75 + 1 + 24 = 100. A base exactly one character short would stay short, so
  // the caller checks the size.
  while (home.string().size() + 1 < length) {
    const std::size_t left = length - home.string().size() - 1;
    // At most 60 characters per level keeps each name well below the 255-byte limit for a file
    // name.
    home /= std::string(std::min<std::size_t>(left, 60), 'h');
  }
  fs::create_directories(home);
  return home;
}

// A launch with the folders of `home` and the default socket folder.
tl::expected<shell::Application, std::string> launch_in(const fs::path& home, std::vector<std::string> args,
                                                        std::shared_ptr<Received> received,
                                                        std::shared_ptr<std::atomic<int>> duplicates,
                                                        std::vector<std::string>* forward_failures) {
  shell::ShellOptions shell_options;
  shell_options.args = std::move(args);
  shell_options.home = home;
  shell_options.backend = std::make_shared<shell::HeadlessBackend>();
  shell::Builder builder(std::move(shell_options));
  Options options;
  options.callback = [received](App&, std::vector<std::string> a, std::string cwd) {
    std::lock_guard lock(received->mutex);
    received->args.push_back(std::move(a));
    received->cwds.push_back(std::move(cwd));
  };
  options.on_duplicate = [duplicates] { ++*duplicates; };
  // Only the pointer is kept, so the vector has to outlive the application; the tests declare it
  // first, so it is destroyed last.
  options.on_forward_failed = [forward_failures](const std::string& why) { forward_failures->push_back(why); };
  builder.plugin(make_plugin(std::move(options)));
  return builder.build();
}

std::size_t count_of(Received& received) {
  std::lock_guard lock(received.mutex);
  return received.args.size();
}

// Waits until at least n launches have arrived or the deadline passes. More than n also counts as
// success, so a test that needs an exact number has to check it separately.
bool wait_for_count(Received& received, std::size_t n) {
  const auto until = std::chrono::steady_clock::now() + palvren::testing::scaled_deadline(std::chrono::seconds(30));
  while (count_of(received) < n && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Counted once more after the loop, so a launch that arrives during the last sleep is not
  // missed.
  return count_of(received) >= n;
}

// In a child process running as `uid`: whether it could hand arguments to
// the copy at `path` (exit code 0: it could not).
int other_user_forwards(const fs::path& path, uid_t uid) {
  const pid_t child = ::fork();
  if (child == 0) {
    // The group has to change first: after setuid() the child no longer has the right to change
    // it. Code 3 keeps a failed switch apart from a handover, which is 1.
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) std::_Exit(3);
    auto taken = forward_to_running_instance(path, {"palvren_desktop", "from-another-user"}, "/");
    // _Exit ends the child at once, without exit handlers and without returning into the test code
    // copied from the parent.
    std::_Exit(taken && *taken ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child ended by a signal has no exit code; 128 stands for that and so cannot pass as the
  // expected 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST(SingleInstanceTest, EveryHomeLengthWithOrWithoutARuntimeFolderKeepsOneCopyPerUser) {
  palvren::testing::EnvVar no_data_home("XDG_DATA_HOME", std::nullopt);
  struct Case {
    std::size_t home_length;
    bool runtime_dir;
  };
  // The default socket path adds 42 characters for the folder and 41 for the slash and file name.
  // A home of 24 gives 24 + 42 + 41 = 107, just what a socket address can hold; a home of 100
  // gives 183, which is too long to be bound by its full path. The folder has to stay the same in
  // either case.
  for (const Case& c : {Case{24, false}, Case{100, false}, Case{200, false}, Case{24, true}, Case{100, true},
                        Case{200, true}}) {
    SCOPED_TRACE(::testing::Message() << "HOME of " << c.home_length << " characters, runtime folder "
                                      << (c.runtime_dir ? "set" : "unset"));
    palvren::testing::ShortDir base;
    const fs::path home = home_of_length(base, c.home_length);
    // The cases depend on exact lengths, so a home that came out shorter ends the test here.
    ASSERT_EQ(home.string().size(), c.home_length);
    const fs::path runtime = home / "run";
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    palvren::testing::EnvVar runtime_var("XDG_RUNTIME_DIR",
                                         c.runtime_dir ? std::optional<std::string>(runtime.string()) : std::nullopt);

    auto received = std::make_shared<Received>();
    auto duplicates = std::make_shared<std::atomic<int>>(0);
    std::vector<std::string> failures;
    auto first = launch_in(home, {"palvren_desktop"}, received, duplicates, &failures);
    ASSERT_TRUE(first) << first.error();
    auto state = first->handle().try_state<SingleInstance>();
    ASSERT_NE(state, nullptr);
    EXPECT_TRUE(state->is_listening());
    EXPECT_EQ(state->socket_path().parent_path(),
              c.runtime_dir ? runtime : home / ".local/share/com.palvren.desktop/instance");

    auto second = launch_in(home, {"palvren_desktop", "--full-app", "palvren://x"}, received, duplicates, &failures);
    EXPECT_FALSE(second);
    EXPECT_EQ(duplicates->load(), 1);
    EXPECT_TRUE(failures.empty());
    ASSERT_TRUE(wait_for_count(*received, 1));

    if (::getuid() == 0) {
      // Even with every folder and the socket opened to everyone, another
      // user's launch hands nothing to this user's copy.
      for (fs::path dir = state->socket_path().parent_path(); dir != base.path().parent_path(); dir = dir.parent_path()) {
        ::chmod(dir.c_str(), 0711);
      }
      ::chmod(state->socket_path().c_str(), 0777);
      // By now the folders up to the base can be entered and the socket can be written by
      // everyone, so file modes no longer keep the other user out. The expected 0 therefore has to
      // come from a check beyond them.
      EXPECT_EQ(other_user_forwards(state->socket_path(), 4242), 0);
      ::chmod(state->socket_path().parent_path().c_str(), 0700);
      // The socket's folder is back at 0700. A launch by the right user shows that the foreign
      // attempt did not stop the running copy from serving.
      auto third = launch_in(home, {"palvren_desktop", "third"}, received, duplicates, &failures);
      EXPECT_FALSE(third);
      ASSERT_TRUE(wait_for_count(*received, 2));
      std::lock_guard lock(received->mutex);
      // wait_for_count accepts more than two, so the exact size is what proves that the other
      // user's arguments never arrived.
      EXPECT_EQ(received->args.size(), 2u);
      EXPECT_EQ(received->args.back(), (std::vector<std::string>{"palvren_desktop", "third"}));
    }
  }
}

bool socket_is_there(const fs::path& path) {
  struct stat st {};
  // lstat() does not follow a link in the last place, so a symbolic link with the socket's name
  // does not count as a socket.
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool wait_for_socket(const fs::path& path) {
  const auto until = std::chrono::steady_clock::now() + palvren::testing::scaled_deadline(std::chrono::seconds(30));
  while (!socket_is_there(path) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return socket_is_there(path);
}

// Whatever happens to the folder while a copy runs (a cleaner removes it or
// the socket, something else takes its name), there is one full copy: a
// later launch hands its arguments over to it, or refuses with the reason.
TEST(SingleInstanceTest, WhateverHappensToTheFolderALaterLaunchHandsOverOrRefusesWithTheReason) {
  palvren::testing::EnvVar no_runtime("XDG_RUNTIME_DIR", std::nullopt);
  palvren::testing::EnvVar no_data_home("XDG_DATA_HOME", std::nullopt);
  enum class Change { SocketRemoved, FolderRemoved, FolderASymlink, FolderAnotherUsers };
  struct Case {
    const char* name;
    Change change;
    const char* refusal;  // nullptr: the arguments are handed over
  };
  for (const Case& c : {Case{"the socket removed", Change::SocketRemoved, nullptr},
                        Case{"the folder removed", Change::FolderRemoved, nullptr},
                        Case{"the folder a symbolic link", Change::FolderASymlink, " is a symbolic link"},
                        Case{"the folder another user's", Change::FolderAnotherUsers, " belongs to another user"}}) {
    SCOPED_TRACE(c.name);
    // Giving a folder to another user needs root, so this case is skipped otherwise.
    if (c.change == Change::FolderAnotherUsers && ::getuid() != 0) continue;  // needs root to give it away
    palvren::testing::ShortDir home;
    const fs::path folder = home.path() / ".local/share/com.palvren.desktop/instance";
    auto received = std::make_shared<Received>();
    auto duplicates = std::make_shared<std::atomic<int>>(0);
    std::vector<std::string> failures;
    auto first = launch_in(home.path(), {"palvren_desktop"}, received, duplicates, &failures);
    ASSERT_TRUE(first) << first.error();
    auto state = first->handle().try_state<SingleInstance>();
    ASSERT_TRUE(state && state->is_listening());
    const fs::path socket = state->socket_path();
    ASSERT_EQ(socket.parent_path(), folder);

    const fs::path aside = home.path() / "aside";
    switch (c.change) {
      case Change::SocketRemoved:
        ASSERT_TRUE(fs::remove(socket));
        break;
      case Change::FolderRemoved:
        // As a cleaner does, in one step (the copy may make it again at once).
        fs::rename(folder, aside);
        // Works on the moved folder, so a folder that the running copy has already made again
        // under the old name is not touched.
        fs::remove_all(aside);
        break;
      case Change::FolderASymlink:
      case Change::FolderAnotherUsers: {
        // The folder's name taken in one step: exchanged with a link to a
        // folder of the user's, or with a private folder of another user.
        const fs::path elsewhere = home.path() / "elsewhere";
        fs::create_directories(elsewhere);
        ::chmod(elsewhere.c_str(), 0700);
        if (c.change == Change::FolderASymlink) {
          fs::create_symlink(elsewhere, aside);
        } else {
          fs::rename(elsewhere, aside);
          ASSERT_EQ(::chown(aside.c_str(), 4242, 4242), 0);
        }
        // RENAME_EXCHANGE swaps both names in one step and needs both to exist. The folder's name
        // is never free in between, so the running copy cannot make its folder again before the
        // replacement is there. The real folder ends up under aside.
        ASSERT_EQ(::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE), 0)
            << std::strerror(errno);
        break;
      }
    }
    if (!c.refusal) {
      // Without this wait the second launch could come before the running copy has repaired its
      // socket, and the result would depend on timing.
      ASSERT_TRUE(wait_for_socket(socket));  // made again by the running copy
    }

    auto second = launch_in(home.path(), {"palvren_desktop", "--full-app", "second"}, received, duplicates, &failures);
    EXPECT_FALSE(second);  // never a second full copy
    if (c.refusal) {
      // A refused launch hands nothing over, so it reports the reason and does not count as a
      // duplicate.
      EXPECT_EQ(duplicates->load(), 0);
      ASSERT_EQ(failures.size(), 1u);
      EXPECT_EQ(failures[0], folder.string() + c.refusal);
    } else {
      EXPECT_EQ(duplicates->load(), 1);
      // The message is evaluated only when the check fails, and then the list has a first element
      // to print.
      EXPECT_TRUE(failures.empty()) << failures[0];
      ASSERT_TRUE(wait_for_count(*received, 1));
      std::lock_guard lock(received->mutex);
      EXPECT_EQ(received->args.back(), (std::vector<std::string>{"palvren_desktop", "--full-app", "second"}));
    }
    if (c.change == Change::FolderAnotherUsers) {
      ::chown(folder.c_str(), ::getuid(), ::getgid());
    }
  }
}

TEST(SingleInstanceTest, ACopyThatCannotMakeItsSocketStillRefusesASecondCopyAndSaysWhy) {
  palvren::testing::ShortDir dir;
  // A folder where the socket goes: nobody can bind there.
  fs::create_directories(socket_path("com.palvren.desktop", dir.path()));
  auto received = std::make_shared<Received>();
  auto duplicates = std::make_shared<std::atomic<int>>(0);
  auto first = start(dir.path(), {"palvren_desktop"}, received, duplicates);
  ASSERT_TRUE(first->application) << first->error;
  auto state = first->application->handle().try_state<SingleInstance>();
  // The start succeeds even though the socket cannot be bound: the copy runs, but is_listening()
  // tells that no launch can reach it.
  EXPECT_TRUE(state && !state->is_listening());

  auto second = start(dir.path(), {"palvren_desktop", "--full-app"}, received, duplicates);
  EXPECT_FALSE(second->application);
  ASSERT_EQ(second->forward_failures.size(), 1u);
  // The second launch can tell a copy that runs without listening from no copy at all; in the
  // latter case it would have started.
  EXPECT_NE(second->forward_failures[0].find("does not listen"), std::string::npos) << second->forward_failures[0];
  EXPECT_EQ(duplicates->load(), 0);

  // Once the copy has ended, the next launch is the one copy.
  if (state) state->release();
  // The folder still blocks the socket's path, so this start shows only that the released copy no
  // longer stands in the way, not that the new one listens.
  auto third = start(dir.path(), {"palvren_desktop"}, received, duplicates);
  EXPECT_TRUE(third->application) << third->error;
}

TEST(SingleInstanceTest, AnInstanceWithoutDeepLinksKeepsTheLinksForItsRelaunch) {
  palvren::testing::ShortDir dir;
  palvren::testing::AppFixture fixture;
  // Built by hand because start() would set a callback and a deep-link scheme, and this test needs
  // an instance with neither.
  shell::ShellOptions shell_options;
  shell_options.args = {"palvren_desktop"};
  shell_options.home = fixture.home.path();
  shell_options.backend = fixture.backend;
  shell::Builder builder(std::move(shell_options));
  Options options;
  options.socket_dir = dir.path();
  options.on_duplicate = [] {};
  builder.plugin(make_plugin(std::move(options)));
  auto application = builder.build();
  ASSERT_TRUE(application) << application.error();

  const fs::path path = socket_path("com.palvren.desktop", dir.path());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"palvren_desktop", "--from-autostart", "palvren://auth/callback?access_token=A#_=_"},
        std::vector<std::string>{"palvren_desktop", "palvren://integration/callback"}}) {
    auto taken = forward_to_running_instance(path, args, "/");
    ASSERT_TRUE(taken && *taken) << (taken ? "nobody listened" : taken.error());
  }
  // Each launch is handed over just after its answer.
  std::vector<std::string> links;
  // Taking the links also empties the store, so the parts from each round are gathered until both
  // are there, for about 30 seconds at most.
  for (int i = 0; i < 600 && links.size() < 2; ++i) {
    auto more = take_waiting_links(application->handle());
    links.insert(links.end(), more.begin(), more.end());
    if (links.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Only the links are kept, without the program name or --from-autostart. They come in launch
  // order and in full, with the token unmasked and the fragment intact.
  EXPECT_EQ(links, (std::vector<std::string>{"palvren://auth/callback?access_token=A#_=_", "palvren://integration/callback"}));
  // A second take finds nothing, so no link can be handled twice.
  EXPECT_TRUE(take_waiting_links(application->handle()).empty());
}

}  // namespace
}  // namespace palvren::shell::plugins::single_instance
