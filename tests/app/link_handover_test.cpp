// Links handed to a started instance over a descriptor instead of its
// command line.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "app/link_handover.hpp"
#include "app/update_check.hpp"
#include "support/temp_home.hpp"

namespace palvren::app {
namespace {

using Args = std::vector<std::string>;

// The first link carries a query with = and &, so a round trip shows that such characters survive.
// The tests compare whole vectors, so the order of the links counts too.
const Args kLinks = {"palvren://auth/callback?access_token=A1&refresh_token=R1", "palvren://integration/callback"};

// F_GETFD gives the descriptor's flags, 0 or more, for an open descriptor and -1 for a closed one.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

TEST(LinkHandoverTest, ALinkFileIsReadInPlaceOfItsArgumentAndClosed) {
  auto fd = write_links_file(kLinks);
  ASSERT_TRUE(fd) << fd.error();
  // The file sits above the number under which a child receives it, which is 3.
  EXPECT_GT(*fd, kHandedLinksFd);
  EXPECT_TRUE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC);
  // Sealed: nobody can change the links once written.
  EXPECT_EQ(::pwrite(*fd, "x", 1, 0), -1);
  // Shrinking is barred by a seal of its own: the one against writing would still let the file be
  // cut to nothing.
  EXPECT_EQ(::ftruncate(*fd, 0), -1);

  const SplitArguments taken =
      take_handed_links({"/opt/palvren", "--from-autostart", handed_links_argument(*fd), "--full-app"});
  EXPECT_EQ(taken.args, (Args{"/opt/palvren", "--from-autostart", "--full-app"}));
  EXPECT_EQ(taken.links, kLinks);
  // Nothing this process starts later inherits it.
  EXPECT_FALSE(is_open(*fd));
}

// The arguments name a pipe, a memory file without seals, standard input, a number far above those
// in use, a number with a trailing letter, and no number.
TEST(LinkHandoverTest, ADescriptorThatIsNotALinkFileIsLeftAloneAndItsArgumentDropped) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  const int unsealed = ::memfd_create("unsealed", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  ASSERT_GE(unsealed, 0);
  // These 15 bytes are a well-formed JSON list with one link, so only the missing seals can get
  // this file refused.
  ASSERT_EQ(::write(unsealed, "[\"palvren://x\"]", 15), 15);
  for (const std::string& argument :
       {handed_links_argument(pipe_ends[0]), handed_links_argument(unsealed), handed_links_argument(0),
        handed_links_argument(4000), std::string(kHandedLinksArgPrefix) + "3x", std::string(kHandedLinksArgPrefix)}) {
    const SplitArguments taken = take_handed_links({"/opt/palvren", argument, "--full-app"});
    EXPECT_EQ(taken.args, (Args{"/opt/palvren", "--full-app"})) << argument;
    EXPECT_TRUE(taken.links.empty()) << argument;
  }
  for (const int fd : {pipe_ends[0], unsealed, 0}) EXPECT_TRUE(is_open(fd)) << fd;
  for (const int fd : {pipe_ends[0], pipe_ends[1], unsealed}) ::close(fd);
}

TEST(LinkHandoverTest, TheFullAppGetsTheArgumentsAfterTheProgramButItsLinksPlusFullApp) {
  EXPECT_EQ(full_app_arguments({"/opt/palvren"}), (Args{"--full-app"}));
  EXPECT_EQ(full_app_arguments({"/opt/palvren", "--from-autostart"}), (Args{"--from-autostart", "--full-app"}));
  EXPECT_EQ(full_app_arguments({"/opt/palvren", "b", kLinks[0], "a"}), (Args{"b", "a", "--full-app"}));
  EXPECT_EQ(full_app_arguments({"/opt/palvren", "b", kLinks[0]}, true), (Args{"b", "--handed-links-fd=3", "--full-app"}));
  // The first entry is the program and stays in place even though it starts like a link. The links
  // come out in the order given, here the second before the first.
  const SplitArguments split = split_links({"palvren:odd-program-path", "b", kLinks[1], "--from-autostart", kLinks[0]});
  EXPECT_EQ(split.args, (Args{"palvren:odd-program-path", "b", "--from-autostart"}));
  EXPECT_EQ(split.links, (Args{kLinks[1], kLinks[0]}));
}

TEST(LinkHandoverTest, TheRelaunchedChildGetsTheLinksAsDescriptor3AndNoOtherDescriptor) {
  palvren::testing::TempHome home;
  const auto report = home.path() / "child.txt";
  auto fd = write_links_file(kLinks);
  ASSERT_TRUE(fd) << fd.error();
  // Opened without O_CLOEXEC, so a plain fork and exec would pass it on.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  // The argument after the script becomes $0, the report's path. cat reads from the current
  // offset, so the links must arrive positioned at their start; echo then ends their line.
  auto child = spawn_detached("/bin/sh",
                              {"-c", "cat <&3 > \"$0\"; echo >> \"$0\"; ls /proc/self/fd >> \"$0\"", report.string()},
                              *fd);
  ::close(leaked);
  ::close(*fd);
  ASSERT_TRUE(child) << child.error();
  int status = 0;
  // The report is complete only once the shell has ended.
  ASSERT_EQ(::waitpid(*child, &status, 0), *child);
  std::ifstream in(report);
  std::string links;
  std::getline(in, links);
  EXPECT_EQ(links, nlohmann::json(kLinks).dump());
  std::vector<std::string> fds;
  for (std::string line; std::getline(in, line);) fds.push_back(line);
  // 0, 1, 2, the links and the descriptor ls reads /proc/self/fd through.
  ASSERT_GE(fds.size(), 4u);
  EXPECT_EQ(Args(fds.begin(), fds.begin() + 4), (Args{"0", "1", "2", "3"}));
  EXPECT_LE(fds.size(), 5u) << ::testing::PrintToString(fds);
}

}  // namespace
}  // namespace palvren::app
