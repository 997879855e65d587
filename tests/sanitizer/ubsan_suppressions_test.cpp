// The sanitizer runs name tests/ubsan.supp. A library built without RTTI
// that releases the last use of a weakly held std::shared_ptr runs this
// program's instrumented copy of libstdc++'s out-of-line release, whose
// vptr check then reports a sound object ("does not point to an object of
// type '_Sp_counted_base'"), as WebKit's JavaScript engine does when a VM
// goes away. Each row runs a child of this program with or without the
// file: the file silences that report and no other.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "no_rtti_library.hpp"

extern char** environ;

namespace palvren::testing {
namespace {

struct Base {
  virtual ~Base() = default;
  virtual int answer() { return 1; }
};
struct Other {
  virtual ~Other() = default;
  virtual int other() { return 2; }
};

// A member call on an object of another type: what the vptr check is for.
__attribute__((noinline)) int call_through_the_wrong_type(void* object) { return static_cast<Base*>(object)->answer(); }

// The children's bodies (a suite named "...Child" is no test of its own).
TEST(UbsanSuppressionsChild, TheLibraryReleasesItsPointer) {
  // This program's own weakly held pointer, released the same way.
  auto ours = std::make_shared<Base>();
  std::weak_ptr<Base> weak = ours;
  ours.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(no_rtti::release_a_weakly_held_pointer(), 2);
  std::fprintf(stderr, "released\n");
}

TEST(UbsanSuppressionsChild, OurCodeCallsThroughTheWrongType) {
  Other other;
  std::fprintf(stderr, "called: %d\n", call_through_the_wrong_type(&other));
}

struct Outcome {
  bool exited_zero = false;
  std::string output;  // its standard error
};

// Runs the child test `name` of this program with `ubsan_options`.
Outcome run_child(const std::string& name, const std::string& ubsan_options) {
  const std::string output_path = ::testing::TempDir() + "ubsan_child_" + std::to_string(::getpid()) + ".txt";
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (!entry.starts_with("UBSAN_OPTIONS=") && !entry.starts_with("ASAN_OPTIONS=")) env_text.push_back(entry);
  }
  env_text.push_back("UBSAN_OPTIONS=" + ubsan_options);
  env_text.push_back("ASAN_OPTIONS=detect_leaks=0");
  std::vector<char*> env;
  for (auto& entry : env_text) env.push_back(entry.data());
  env.push_back(nullptr);
  std::string program = "/proc/self/exe", filter = "--gtest_filter=UbsanSuppressionsChild." + name;
  std::vector<char*> argv = {program.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  Outcome outcome;
  if (spawned != 0) {
    outcome.output = "could not start the child";
    return outcome;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  outcome.exited_zero = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (FILE* file = std::fopen(output_path.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) outcome.output.append(buffer, n);
    std::fclose(file);
  }
  std::remove(output_path.c_str());
  return outcome;
}

TEST(UbsanSuppressions, TheFileSilencesTheLibrarysReleaseAndNothingElse) {
  const std::string plain = "print_stacktrace=1:halt_on_error=1";
  const std::string named = plain + ":suppressions=" + PALVREN_UBSAN_SUPPRESSIONS;
  struct Row {
    const char* child;
    bool file_named;
    bool passes;
    const char* output;  // what its standard error holds
  };
  const Row rows[] = {
      {"TheLibraryReleasesItsPointer", false, false, "does not point to an object of type '_Sp_counted_base'"},
      {"TheLibraryReleasesItsPointer", true, true, "released"},
      {"OurCodeCallsThroughTheWrongType", true, false, "which does not point to an object of type"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.child) + (row.file_named ? ", the file named" : ", no file"));
    const Outcome outcome = run_child(row.child, row.file_named ? named : plain);
    EXPECT_EQ(outcome.exited_zero, row.passes) << outcome.output;
    EXPECT_NE(outcome.output.find(row.output), std::string::npos) << outcome.output;
    if (row.passes) {
      EXPECT_EQ(outcome.output.find("runtime error"), std::string::npos) << outcome.output;
    }
  }
}

}  // namespace
}  // namespace palvren::testing
