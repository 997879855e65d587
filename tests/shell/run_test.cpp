/*
 * Runs whole applications through their event loop and checks the code that run() returns and the
 * order in which set-up, plugins and the run handler see each event. Most tests let the handler
 * act on Ready, by exiting, restarting or closing a window, because the loop then ends by itself
 * and the journal can be read afterwards. Sequence supplies a journal shared by two plugins, a
 * set-up callback and the handler, so one list shows their relative order. The restart test stands
 * apart: it forks, and the child replaces its image with this same test program.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "shell/process.hpp"

#include "shell_fixture.hpp"

namespace palvren::shell::test {
namespace {

using ::testing::ElementsAre;

// The restarted image, started by the test below: it writes which signals
// it started with blocked ("SigBlk" of its status) and ends.
TEST(Restart, TheNewImageStartsWithNoSignalBlocked) {
  // This test plays two roles. The variable is set only in the forked child, just before reexec,
  // so a normal run skips this branch and the restarted image takes it.
  if (const char* out = std::getenv("PALVREN_TEST_RESTART_MASK_OUT")) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      // Searching backwards from position 0 can match only at the start of the line. Dropping the
      // seven characters of the prefix leaves white space and hex digits. The temporary stream is
      // closed at the end of the statement, so the file is complete before _Exit, which runs no
      // destructors.
      if (line.rfind("SigBlk:", 0) == 0) std::ofstream(out) << line.substr(7);
    }
    std::_Exit(0);
  }
  // The path is made before the fork, so parent and child agree on it, and the parent's pid keeps
  // parallel runs apart.
  const std::string out = ::testing::TempDir() + "restart_mask_" + std::to_string(::getpid());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // As the GTK thread does: the terminal's signals blocked, then restart.
    sigset_t terminal;
    sigemptyset(&terminal);
    sigaddset(&terminal, SIGINT);
    sigaddset(&terminal, SIGHUP);
    // A signal mask survives exec, so the new image would start with these two signals blocked
    // unless reexec clears them first.
    pthread_sigmask(SIG_BLOCK, &terminal, nullptr);
    ::setenv("PALVREN_TEST_RESTART_MASK_OUT", out.c_str(), 1);
    (void)reexec({"shell_tests", "--gtest_filter=Restart.TheNewImageStartsWithNoSignalBlocked"});
    // Reached only if reexec returns, which means that the image was not replaced. The status 3
    // then fails the parent's check.
    std::_Exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream file(out);
  std::stringstream mask;
  mask << file.rdbuf();
  ::unlink(out.c_str());
  // strtoull skips the leading white space and reads the digits as hex without needing a 0x
  // prefix.
  const unsigned long long blocked = std::strtoull(mask.str().c_str(), nullptr, 16);
  // A missing or empty file would parse as 0 and satisfy the mask check below, so emptiness is
  // tested on its own.
  EXPECT_FALSE(mask.str().empty());
  // Signal n is bit n - 1 of the mask: SIGHUP (1) is bit 0 and SIGINT (2) is bit 1, so the bits
  // tested are 0x3. Other blocked signals do not affect the result.
  EXPECT_EQ(blocked & ((1ULL << (SIGINT - 1)) | (1ULL << (SIGHUP - 1))), 0ULL) << mask.str();
}

// Ties two plugins, a set-up callback and a run handler to one journal. The callbacks capture
// copies of the shared pointer, not the Sequence itself, so they do not depend on its lifetime.
struct Sequence {
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();

  Builder builder(ShellOptions options = headless_options()) {
    Builder b(std::move(options));
    b.plugin(std::make_unique<RecordingPlugin>("first", journal));
    b.plugin(std::make_unique<RecordingPlugin>("second", journal));
    b.setup([journal = journal](App& app) -> tl::expected<void, std::string> {
      journal->add(app.is_main_thread() ? "setup on main" : "setup elsewhere");
      return {};
    });
    return b;
  }
  // Journals run events as "handler:<event>[:<code>]".
  RunEventHandler handler(std::function<void(App&, const RunEvent&)> also = {}) {
    return [journal = journal, also](App& app, const RunEvent& event) {
      std::string entry = "handler:" + run_event_name(event);
      if (event.kind == RunEventKind::ExitRequested) {
        // An exit request may carry no code: exit(7) is journaled as "handler:ExitRequested:7", a
        // request without a code as "handler:ExitRequested:none".
        entry += ":" + (event.exit_code ? std::to_string(*event.exit_code) : std::string("none"));
      }
      // Window events are kept out of the journal so that focus changes do not disturb the exact
      // lists the tests compare; `also` still receives them.
      if (event.kind != RunEventKind::WindowEvent) journal->add(entry);
      if (also) also(app, event);
    };
  }
};

TEST(RunLoop, SetupThenReadyToPluginsInOrderThenTheHandlerAndExitReturnsTheCode) {
  Sequence seq;
  Application application = build_or_fail(seq.builder());
  const int code = application.run(seq.handler([](App& app, const RunEvent& event) {
    if (event.kind == RunEventKind::Ready) app.exit(7);
  }));

  EXPECT_EQ(code, 7);
  EXPECT_FALSE(application.restart_requested());
  EXPECT_THAT(seq.journal->entries(),
              ElementsAre("first:setup", "second:setup", "setup on main", "first:Ready", "second:Ready",
                          "handler:Ready", "first:ExitRequested", "second:ExitRequested", "handler:ExitRequested:7",
                          "first:Exit", "second:Exit", "handler:Exit"));
}

TEST(RunLoop, PreventedExitKeepsTheLoopRunning) {
  Sequence seq;
  Application application = build_or_fail(seq.builder());
  int requests = 0;
  const int code = application.run([&](App& app, const RunEvent& event) {
    if (event.kind == RunEventKind::Ready) app.exit(3);
    // The counter rises only for exit requests, since && stops at the first false operand. exit(3)
    // makes request 1, which is refused and followed by exit(4); request 2 passes, so the code is
    // 4 and the count 2.
    if (event.kind == RunEventKind::ExitRequested && ++requests == 1) {
      event.prevent_exit();
      app.exit(4);
    }
  });
  EXPECT_EQ(code, 4);
  EXPECT_EQ(requests, 2);
}

TEST(RunLoop, RestartEndsRunWithTheFlagSet) {
  Sequence seq;
  Application application = build_or_fail(seq.builder());
  const int code = application.run(seq.handler([](App& app, const RunEvent& event) {
    if (event.kind == RunEventKind::Ready) app.restart();
  }));
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(application.restart_requested());
  auto entries = seq.journal->entries();
  // A restart is not up for a vote: no ExitRequested, but Exit is seen.
  EXPECT_THAT(std::vector<std::string>(entries.end() - 3, entries.end()),
              ElementsAre("first:Exit", "second:Exit", "handler:Exit"));
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "handler:ExitRequested:0"), 0);
}

TEST(RunLoop, ASetupErrorEndsRunWithCodeOneBeforeReady) {
  Sequence seq;
  Builder builder = seq.builder();
  // Takes the place of the callback that Sequence installed, which is why "setup on main" is
  // missing from the expected journal. The plugins are set up before it and so still appear.
  builder.setup([](App&) -> tl::expected<void, std::string> { return tl::unexpected(std::string("no store")); });
  Application application = build_or_fail(std::move(builder));
  EXPECT_EQ(application.run(seq.handler()), 1);
  EXPECT_THAT(seq.journal->entries(), ElementsAre("first:setup", "second:setup"));
}

TEST(RunLoop, MainThreadPostsRunInOrderAndPostsAfterTheEndAreRefused) {
  Application application = build_or_fail(Builder(headless_options()));
  App app = application.handle();
  Journal journal;
  // Posted before the loop: they run after Ready.
  ASSERT_TRUE(app.run_on_main_thread([&] { journal.add("early"); }));
  std::thread::id main_thread;

  const int code = application.run([&](App& app, const RunEvent& event) {
    if (event.kind != RunEventKind::Ready) return;
    journal.add("ready");
    main_thread = std::this_thread::get_id();
    // The thread copies the handle but refers to the journal, which outlives run().
    std::thread poster([&journal, handle = app] {
      EXPECT_FALSE(handle.is_main_thread());
      for (int i = 0; i < 50; ++i) {
        handle.run_on_main_thread([&journal, handle, i] {
          EXPECT_TRUE(handle.is_main_thread());
          journal.add(std::to_string(i));
        });
      }
      // Exit is requested after the fifty posts and must not overtake them, or the last numbers
      // would be missing.
      handle.exit(0);
    });
    // Joining here keeps the main thread inside the Ready handler while everything is posted. It
    // works only because run_on_main_thread and exit do not wait for the main thread; a call that
    // waited would deadlock.
    poster.join();
  });

  ASSERT_EQ(code, 0);
  auto entries = journal.entries();
  // "ready", "early" and the fifty numbers. The assertion also guards the indexing below, which
  // reaches entry 51.
  ASSERT_EQ(entries.size(), 52u);
  EXPECT_EQ(entries[0], "ready");
  EXPECT_EQ(entries[1], "early");
  for (int i = 0; i < 50; ++i) EXPECT_EQ(entries[i + 2], std::to_string(i));
  EXPECT_EQ(main_thread, std::this_thread::get_id());

  bool ran = false;
  EXPECT_FALSE(app.run_on_main_thread([&] { ran = true; }));
  EXPECT_FALSE(ran);
  app.exit(5);  // ignored
  EXPECT_EQ(application.run(), 1);  // a loop runs once
}

TEST(RunLoop, SigtermEndsTheLoopInOrder) {
  Sequence seq;
  ShellOptions options = headless_options();
  options.handle_signals = true;
  Application application = build_or_fail(seq.builder(std::move(options)));
  const int code = application.run(seq.handler([](App&, const RunEvent& event) {
    // Without the handler that handle_signals asks for, SIGTERM's default action would end the
    // whole test program here.
    if (event.kind == RunEventKind::Ready) ::kill(::getpid(), SIGTERM);
  }));
  EXPECT_EQ(code, 0);
  auto entries = seq.journal->entries();
  EXPECT_THAT(std::vector<std::string>(entries.end() - 4, entries.end()),
              ElementsAre("handler:ExitRequested:0", "first:Exit", "second:Exit", "handler:Exit"));
  // The default disposition is back once run() returned.
  struct sigaction current {};
  // With a null new action, sigaction only reads the current disposition.
  sigaction(SIGTERM, nullptr, &current);
  EXPECT_EQ(current.sa_handler, SIG_DFL);
}

TEST(RunLoop, ReopenTellsWhetherAWindowIsVisible) {
  Context context;
  context.windows = {window_config("main", false)};
  Application application = build_or_fail(Builder(headless_options()).context(context));
  std::vector<bool> reopened;
  application.run([&](App& app, const RunEvent& event) {
    if (event.kind == RunEventKind::Ready) {
      app.core().reopen();
      app.get_webview_window("main")->show();
      // By the time the handler returns, the window is visible. The expected false, then true,
      // therefore needs the flag to reflect the moment of each reopen() call.
      app.core().reopen();
      app.exit(0);
    }
    if (event.kind == RunEventKind::Reopen) reopened.push_back(event.has_visible_windows);
  });
  EXPECT_THAT(reopened, ElementsAre(false, true));
}

TEST(RunLoop, ClosingTheLastWindowRequestsAnExitWithoutCode) {
  Context context;
  context.windows = {window_config("main")};
  Sequence seq;
  Application application = build_or_fail(seq.builder().context(context));
  const int code = application.run(seq.handler([](App& app, const RunEvent& event) {
    // This is the only window and nothing prevents its closing. The exit request that follows has
    // no code, and run() still returns 0.
    if (event.kind == RunEventKind::Ready) app.get_webview_window("main")->close();
  }));
  EXPECT_EQ(code, 0);
  auto entries = seq.journal->entries();
  EXPECT_NE(std::find(entries.begin(), entries.end(), "handler:ExitRequested:none"), entries.end());
}

}  // namespace
}  // namespace palvren::shell::test
