#pragma once
// The main() of a test program that opens real windows: it runs itself
// again under `xvfb-run -a`, on a virtual X display of its own, so that a
// desktop's window manager (focus rules, placement, work-area strips)
// cannot change what it sees. PALVREN_GUI_TEST_ON_DISPLAY=1 keeps it on the
// present display; without xvfb-run it stays on the present display (its
// tests skip without one). As root, WebKit's sandbox is turned off for this
// process only.
//
//   int main(int argc, char** argv) { return palvren::testing::run_gui_tests(argc, argv); }

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace palvren::testing {

inline constexpr const char* kGuiReexecMark = "PALVREN_GUI_TEST_UNDER_XVFB";
// The virtual screen: one monitor of this size, no window manager.
inline constexpr int kGuiScreenWidth = 1280;
inline constexpr int kGuiScreenHeight = 1024;

// In the sanitizer tree, the run under xvfb-run names the suppressions of
// reports raised inside the system's libraries (tests/ubsan.supp), unless
// the options it was given name a file already.
inline void name_ubsan_suppressions() {
#if defined(PALVREN_UBSAN_SUPPRESSIONS)
  const char* given = std::getenv("UBSAN_OPTIONS");
  std::string options = given != nullptr ? given : "";
  if (options.find("suppressions=") != std::string::npos) return;
  if (!options.empty()) options += ':';
  options += std::string("suppressions=") + PALVREN_UBSAN_SUPPRESSIONS;
  setenv("UBSAN_OPTIONS", options.c_str(), 1);
#endif
}

inline int run_gui_tests(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing |= std::string_view(argv[i]).starts_with("--gtest_list_tests");
  const char* on_display = std::getenv("PALVREN_GUI_TEST_ON_DISPLAY");
  const bool keep_display = on_display != nullptr && std::string_view(on_display) == "1";
  if (std::getenv(kGuiReexecMark) == nullptr && !listing && !keep_display) {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const std::string wayland_display = wayland != nullptr ? wayland : "";
    const char* gdk = std::getenv("GDK_BACKEND");
    const std::string gdk_backend = gdk != nullptr ? gdk : "";
    setenv(kGuiReexecMark, "1", 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("GDK_BACKEND", "x11", 1);
    std::vector<char*> args;
    std::string xvfb = "xvfb-run", automatic = "-a", server = "-s",
                screen = "-screen 0 " + std::to_string(kGuiScreenWidth) + "x" + std::to_string(kGuiScreenHeight) +
                         "x24 -nolisten tcp";
    args.push_back(xvfb.data());
    args.push_back(automatic.data());
    args.push_back(server.data());
    args.push_back(screen.data());
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    name_ubsan_suppressions();
    execvp("xvfb-run", args.data());
    // No xvfb-run: run here as we were.
    unsetenv(kGuiReexecMark);
    if (wayland != nullptr) setenv("WAYLAND_DISPLAY", wayland_display.c_str(), 1);
    if (gdk != nullptr) {
      setenv("GDK_BACKEND", gdk_backend.c_str(), 1);
    } else {
      unsetenv("GDK_BACKEND");
    }
  }
  if (geteuid() == 0) setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  setenv("NO_AT_BRIDGE", "1", 0);  // no accessibility bus to look for
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace palvren::testing
