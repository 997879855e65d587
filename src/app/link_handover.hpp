#pragma once
// Links never go on the command line of a process this application starts:
// /proc/<pid>/cmdline is readable by every user of the machine for the whole
// life of the process, and a sign-in link carries the user's tokens. The
// starting process writes the links into a sealed memory file and hands it
// over as a descriptor that the argument "--handed-links-fd=<fd>" names: the
// relaunched full application gets it as descriptor 3, a restart in place
// keeps it where it is. The new process reads it before anything else and
// closes it (no child of its own inherits it); the full application opens
// each link as if a launch of its own had brought it.
//
// Only the first process of a start can have a link on its command line
// (the desktop starts "palvren_desktop palvren://..."): that is the
// update-check instance, which lives for the update check only.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "shell/app.hpp"

namespace palvren::app {

inline constexpr std::string_view kHandedLinksArgPrefix = "--handed-links-fd=";
// The descriptor of the links in the relaunched full application: the first
// after the standard streams.
inline constexpr int kHandedLinksFd = 3;
// What a link file may hold at most; a larger one is not read.
inline constexpr std::size_t kMaxHandedLinksBytes = 64 * 1024 * 1024;

// "--handed-links-fd=<fd>".
std::string handed_links_argument(int fd);

// The arguments after the program path that look like links ("scheme:...",
// as the single-instance plugin tells them), and the others: the program
// path first, then the rest in their order.
struct SplitArguments {
  std::vector<std::string> args;
  std::vector<std::string> links;
};
SplitArguments split_links(const std::vector<std::string>& args);

// A sealed memory file (nothing can change it once written) holding
// `links`; its descriptor is close-on-exec and above kHandedLinksFd, the
// caller closes it.
tl::expected<int, std::string> write_links_file(const std::vector<std::string>& links);

// The start of a process: when `args` hold "--handed-links-fd=<fd>" and
// <fd> is a sealed memory file of links, the links are read and the
// descriptor closed. The argument is dropped in any case; a descriptor
// that is not such a file is left alone, with a warning, and so is a file
// that cannot be read. Other arguments come back as given.
SplitArguments take_handed_links(std::vector<std::string> args);

// The links handed to this process, in the state registry of an instance
// until it hands them on (the update check) or opens them (the full
// application).
struct HandedLinks {
  std::vector<std::string> links;
};

// Every link this instance has for the one it starts next, in the order
// they reached it: an instance without deep links (the update check) has
// those of its own arguments, the handed ones, and those that later
// launches left with it (taken from the single-instance plugin); the full
// application has handled all but the last.
std::vector<std::string> links_to_hand_on(const shell::App& app);

// The full application's own: each handed link opens as a link of its own
// launch would (one open event each, in order, waiting until the
// application is set up).
void open_handed_links(const shell::App& app);

// Starts this executable again in place (shell::reexec) with `start.args`
// on its command line (those links among them are moved to the rest) and
// `start.links` over a descriptor; with no link at all, nothing but the
// arguments. Returns only on failure, with the reason.
tl::expected<void, std::string> reexec_handing_links(SplitArguments start);

}  // namespace palvren::app
