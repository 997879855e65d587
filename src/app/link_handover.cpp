/*
 * Carries links from one process image to the next through a sealed memory file holding a JSON
 * array of strings. On the sending side links_to_hand_on gathers the links, and
 * reexec_handing_links splits the arguments, writes the file, makes its descriptor inheritable and
 * names it in one added argument. On the receiving side take_handed_links turns that argument back
 * into links, and open_handed_links later opens those kept in the HandedLinks state. Whoever holds
 * the descriptor closes it, on the error paths too.
 */
#include "app/link_handover.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "logging/log.hpp"
#include "shell/plugins/deep_link/plugin.hpp"
#include "shell/plugins/single_instance/plugin.hpp"
#include "shell/process.hpp"

namespace palvren::app {
namespace {

constexpr const char* kLinksFileName = "palvren-links";
constexpr int kSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

// Three outcomes: nullopt for an argument without the prefix, -1 for the prefix without a usable
// number, else the descriptor. The number must fill the whole rest, so "--handed-links-fd=3x"
// gives -1, as does an empty or negative one.
std::optional<int> handed_fd_of(std::string_view arg) {
  if (!arg.starts_with(kHandedLinksArgPrefix)) return std::nullopt;
  const std::string_view digits = arg.substr(kHandedLinksArgPrefix.size());
  int fd = -1;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
  if (error != std::errc() || end != digits.data() + digits.size() || fd < 0) return -1;
  return fd;
}

// The links of the file at `fd`; an error when it is not a sealed memory
// file of links (then it is not ours: it stays open).
tl::expected<std::vector<std::string>, std::string> read_links_file(int fd) {
  // The seals are checked before size and content: once shrinking, growing and writing are sealed
  // off, the size that fstat reports still holds while the bytes are read.
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0) return tl::unexpected(fmt::format("descriptor {} is not a link file: {}", fd, std::strerror(errno)));
  if ((seals & kSeals) != kSeals) return tl::unexpected(fmt::format("descriptor {} is not sealed", fd));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return tl::unexpected(fmt::format("descriptor {}: {}", fd, std::strerror(errno)));
  if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) > kMaxHandedLinksBytes) {
    return tl::unexpected(fmt::format("descriptor {} holds {} bytes, more than a link file", fd, st.st_size));
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    // pread takes its own offset, so the position the descriptor was left at does not matter. A
    // return of 0 before the expected size ends the loop as an error instead of spinning.
    const ssize_t n = ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return tl::unexpected(fmt::format("descriptor {} cannot be read: {}", fd, std::strerror(errno)));
    done += static_cast<std::size_t>(n);
  }
  // Parsing without exceptions: malformed or empty text gives a discarded value, which is no array
  // and ends in the error below.
  const nlohmann::json list = nlohmann::json::parse(text, nullptr, false);
  if (!list.is_array()) return tl::unexpected(fmt::format("descriptor {} holds no list of links", fd));
  std::vector<std::string> links;
  for (const auto& link : list) {
    if (link.is_string()) links.push_back(link.get<std::string>());
  }
  return links;
}

}  // namespace

std::string handed_links_argument(int fd) { return fmt::format("{}{}", kHandedLinksArgPrefix, fd); }

SplitArguments split_links(const std::vector<std::string>& args) {
  SplitArguments out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Entry 0 is never tested, so a program path that looks like a link stays first in the
    // arguments.
    if (i > 0 && shell::plugins::deep_link::looks_like_url(args[i])) {
      out.links.push_back(args[i]);
    } else {
      out.args.push_back(args[i]);
    }
  }
  return out;
}

tl::expected<int, std::string> write_links_file(const std::vector<std::string>& links) {
  const int fd = ::memfd_create(kLinksFileName, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return tl::unexpected(fmt::format("cannot create the link file: {}", std::strerror(errno)));
  // With the default handler, dump throws on invalid UTF-8; replace puts U+FFFD in place of the
  // bad bytes.
  const std::string text = nlohmann::json(links).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved first, since close may overwrite it before the message is built.
      const int error = errno;
      ::close(fd);
      return tl::unexpected(fmt::format("cannot write the link file: {}", std::strerror(error)));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The seals come after the last write, because F_SEAL_WRITE makes later writes fail and
  // F_SEAL_SEAL rules out any change to the seals.
  if (::fcntl(fd, F_ADD_SEALS, kSeals) != 0) {
    const int error = errno;
    ::close(fd);
    return tl::unexpected(fmt::format("cannot seal the link file: {}", std::strerror(error)));
  }
  // Read from the start also by a reader that does not seek.
  (void)::lseek(fd, 0, SEEK_SET);
  // memfd_create returns the lowest free number. With 3 free it may return 3, which is then
  // duplicated to the first free number from 4 up, and the original is closed.
  if (fd > kHandedLinksFd) return fd;
  // Above the child's number: dup2 onto itself would keep it close-on-exec.
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kHandedLinksFd + 1);
  const int error = errno;
  ::close(fd);
  if (moved < 0) return tl::unexpected(fmt::format("cannot move the link file: {}", std::strerror(error)));
  return moved;
}

SplitArguments take_handed_links(std::vector<std::string> args) {
  SplitArguments out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // An argument that is not ours has no value here and is kept; -1 and unreadable files only
    // warn, so the start goes on without those links. Several such arguments add up in order.
    const auto fd = i > 0 ? handed_fd_of(args[i]) : std::nullopt;
    if (!fd) {
      out.args.push_back(std::move(args[i]));
    } else if (*fd < 0) {
      log::warn(kTarget, "handed-over links ignored: {} names no descriptor", args[i]);
    } else if (auto read = read_links_file(*fd); !read) {
      log::warn(kTarget, "handed-over links ignored: {}", read.error());
    } else {
      out.links.insert(out.links.end(), read->begin(), read->end());
      ::close(*fd);
    }
  }
  return out;
}

std::vector<std::string> links_to_hand_on(const shell::App& app) {
  std::vector<std::string> out;
  if (!app.try_state<shell::plugins::deep_link::DeepLinks>()) {
    out = split_links(app.args()).links;
    if (auto handed = app.try_state<HandedLinks>()) out.insert(out.end(), handed->links.begin(), handed->links.end());
  }
  // Taken in both cases: links that later launches left waiting have not been handled by this
  // instance, whether it has deep links or not.
  const std::vector<std::string> waiting = shell::plugins::single_instance::take_waiting_links(app);
  out.insert(out.end(), waiting.begin(), waiting.end());
  return out;
}

void open_handed_links(const shell::App& app) {
  auto handed = app.try_state<HandedLinks>();
  if (!handed || handed->links.empty()) return;
  auto links = app.try_state<shell::plugins::deep_link::DeepLinks>();
  if (!links) {
    log::warn(kTarget, "{} handed-over link(s) dropped: nothing opens links", handed->links.size());
    return;
  }
  // The list is not emptied, so a second call would open the same links again.
  for (const std::string& link : handed->links) links->open_urls(app, {link});
}

tl::expected<void, std::string> reexec_handing_links(SplitArguments start) {
  SplitArguments split = split_links(start.args);
  // Links found among the arguments go ahead of those given separately.
  split.links.insert(split.links.end(), start.links.begin(), start.links.end());
  if (split.links.empty()) return shell::reexec(split.args);
  auto fd = write_links_file(split.links);
  if (!fd) return tl::unexpected(fd.error());
  // The new image inherits it; nothing started meanwhile does (it was
  // close-on-exec until now, and the run loop has ended).
  const int flags = ::fcntl(*fd, F_GETFD);
  if (flags < 0 || ::fcntl(*fd, F_SETFD, flags & ~FD_CLOEXEC) != 0) {
    const int error = errno;
    ::close(*fd);
    return tl::unexpected(fmt::format("cannot hand the link file on: {}", std::strerror(error)));
  }
  split.args.push_back(handed_links_argument(*fd));
  // The descriptor keeps its number across the exec, so the argument stays true in the new image.
  // The close below is reached only when the exec failed.
  auto result = shell::reexec(split.args);
  ::close(*fd);
  return result;
}

}  // namespace palvren::app
