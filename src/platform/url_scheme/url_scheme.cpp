/*
 * Makes the application the handler of its URL schemes and delivers the addresses opened with
 * them. XDG registration writes the icons, then the desktop entry, and last the list of defaults,
 * so that the list names an entry already in place. Incoming addresses are picked out of the
 * command line by scheme and pass through a source that queues them until a handler exists.
 */
#include "platform/url_scheme/url_scheme.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <unistd.h>

#include "platform/login_item/login_item.hpp"

namespace palvren::platform::url_scheme {

namespace fs = std::filesystem;

// ---- simulated -------------------------------------------------------------------

tl::expected<void, std::string> SimulatedUrlSchemeRegistrar::register_handler(const Registration& registration) {
  std::lock_guard lock(mutex_);
  // While a failure is set, a request is refused without being recorded.
  if (failure_) return tl::unexpected(*failure_);
  registrations_.push_back(registration);
  return {};
}

std::vector<Registration> SimulatedUrlSchemeRegistrar::registrations() const {
  std::lock_guard lock(mutex_);
  return registrations_;
}

void SimulatedUrlSchemeRegistrar::set_failure(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

// ---- XDG -------------------------------------------------------------------------

namespace {

// The variable counts only when it holds an absolute path: with XDG_DATA_HOME=data the result is
// the folder below HOME. Without a usable HOME either, there is no folder.
std::optional<fs::path> xdg_dir(const char* variable, const char* fallback_below_home) {
  if (const char* v = std::getenv(variable); v && *v && fs::path(v).is_absolute()) return fs::path(v);
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / fallback_below_home;
  return std::nullopt;
}

// Carriage returns count as blanks, so group headers and keys also match in a file with CRLF line
// ends.
std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

// Accepts "a1+b" but not "1a". This also keeps semicolons, equals signs and line breaks out of the
// MIME list and mimeapps.list, where they are separators.
bool valid_scheme(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

std::string set_default_application(std::string_view mimeapps, std::string_view key, std::string_view value) {
  std::vector<std::string> lines;
  {
    std::string text(mimeapps);
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
  }
  const std::string entry = fmt::format("{}={}", key, value);
  std::optional<std::size_t> group_start;
  std::size_t group_end = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string t = trim(lines[i]);
    if (t.starts_with("[")) {
      // Tested before the group itself is recognised, so its own header cannot end it; the next
      // header of any kind does. A group_end equal to the line count means no such header has been
      // seen.
      if (group_start && group_end == lines.size()) group_end = i;
      if (t == "[Default Applications]" && !group_start) group_start = i;
    }
  }
  if (!group_start) {
    // Sets the new group off with a blank line, unless the text is empty or already ends in one.
    if (!lines.empty() && !trim(lines.back()).empty()) lines.emplace_back();
    lines.emplace_back("[Default Applications]");
    lines.push_back(entry);
  } else {
    bool replaced = false;
    for (std::size_t i = *group_start + 1; i < group_end; ++i) {
      const std::string t = trim(lines[i]);
      const auto eq = t.find('=');
      // Compares the whole trimmed text before the first equals sign, so a longer key or a
      // commented-out line does not match.
      if (eq != std::string::npos && trim(std::string_view(t).substr(0, eq)) == key) {
        lines[i] = entry;
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      // After the group's last non-blank line.
      std::size_t at = group_end;
      while (at > *group_start + 1 && trim(lines[at - 1]).empty()) --at;
      // In a group with its header at 0, one entry at 1, a blank at 2 and the next header at 3,
      // the new entry goes to index 2, ahead of the blank.
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), entry);
    }
  }
  std::string out;
  // Each line gets a line end, including a last line that came without one.
  for (const auto& l : lines) out += l + "\n";
  return out;
}

XdgUrlSchemeRegistrar::XdgUrlSchemeRegistrar(XdgUrlSchemeOptions options) : options_(std::move(options)) {}

tl::expected<void, std::string> XdgUrlSchemeRegistrar::register_handler(const Registration& registration) {
  if (registration.executable.empty()) return tl::unexpected(std::string("no executable to register"));
  // All schemes are checked before the first file is written.
  for (const auto& scheme : registration.schemes) {
    if (!valid_scheme(scheme)) return tl::unexpected(fmt::format("invalid URL scheme {:?}", scheme));
  }
  const auto data_home = options_.data_home ? options_.data_home : xdg_dir("XDG_DATA_HOME", ".local/share");
  const auto config_home = options_.config_home ? options_.config_home : xdg_dir("XDG_CONFIG_HOME", ".config");
  if (!data_home || !config_home) return tl::unexpected(std::string("no XDG data or configuration folder"));

  for (const IconImage& icon : registration.icons) {
    if (icon.size == 0 || icon.png.empty()) return tl::unexpected(std::string("an icon without pixels"));
    const fs::path file = *data_home / "icons" / "hicolor" / fmt::format("{0}x{0}", icon.size) / "apps" /
                          (options_.app_id + ".png");
    // A failed write ends the registration at once; files written before it stay.
    if (auto w = login_item::write_file_atomically(file, icon.png); !w) return w;
  }
  const std::string file_name = options_.app_id + ".desktop";
  std::string mime_types;
  // The schemes a and b give "x-scheme-handler/a;x-scheme-handler/b;".
  for (const auto& scheme : registration.schemes) mime_types += "x-scheme-handler/" + scheme + ";";
  // The field code %u, which the launcher replaces with one URL, is added after the program path
  // has been formatted, so it is not taken for part of that argument.
  const std::string exec = login_item::desktop_entry_exec({registration.executable.string()}) + " %u";
  std::string entry = fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name={}\n"
      "Comment={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "Categories=Office;\n"
      "MimeType={}\n"
      "StartupWMClass={}\n",
      login_item::escape_desktop_entry_value(options_.app_name), login_item::escape_desktop_entry_value(options_.comment),
      exec, mime_types, login_item::escape_desktop_entry_value(options_.window_class));
  // A bare name without folder or extension makes the desktop search its icon theme, where the
  // files above were placed.
  if (!registration.icons.empty()) entry += "Icon=" + options_.app_id + "\n";
  if (auto w = login_item::write_file_atomically(*data_home / "applications" / file_name, entry); !w) return w;

  const fs::path mimeapps = *config_home / "mimeapps.list";
  std::string current;
  {
    std::error_code ec;
    if (fs::exists(mimeapps, ec)) {
      std::ifstream in(mimeapps, std::ios::binary);
      // Stopping here keeps the user's other defaults, which would be lost if the file were
      // rewritten from empty text.
      if (!in) return tl::unexpected(fmt::format("cannot read {}", mimeapps.string()));
      std::stringstream ss;
      ss << in.rdbuf();
      current = ss.str();
    }
  }
  // Each pass edits the result of the one before, so the file is written once for all schemes.
  for (const auto& scheme : registration.schemes) {
    current = set_default_application(current, "x-scheme-handler/" + scheme, file_name);
  }
  return login_item::write_file_atomically(mimeapps, current);
}

// ---- incoming addresses ----------------------------------------------------------------

void DeepLinkSource::set_handler(Handler handler) {
  std::unique_lock lock(mutex_);
  handler_ = std::move(handler);
  // Both conditions are tested again after each delivery, because the lock was open meanwhile. A
  // handler installed during that time receives the remaining opens, and an empty one leaves them
  // queued.
  while (handler_ && !pending_.empty()) {
    auto urls = std::move(pending_.front());
    pending_.pop_front();
    auto h = handler_;
    // Released so that the handler may call back into this object; the copy keeps the function
    // alive if handler_ is replaced during the call.
    lock.unlock();
    h(urls);
    lock.lock();
  }
}

void DeepLinkSource::open_urls(std::vector<std::string> urls) {
  if (urls.empty()) return;
  std::unique_lock lock(mutex_);
  // Set before the handler test, so current() also reports an open that is still queued.
  current_ = urls;
  if (!handler_) {
    pending_.push_back(std::move(urls));
    return;
  }
  auto h = handler_;
  lock.unlock();
  h(urls);
}

std::optional<std::vector<std::string>> DeepLinkSource::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

std::vector<std::string> deep_link_urls_in_args(const std::vector<std::string>& args,
                                                const std::vector<std::string>& schemes) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // Only the text before the first colon counts: "PALVREN:join" matches the scheme palvren,
    // "--url=palvren:join" does not.
    const auto colon = args[i].find(':');
    if (colon == std::string::npos) continue;
    const std::string_view scheme(args[i].data(), colon);
    for (const auto& s : schemes) {
      // The size test must come first, since std::equal reads as many characters from the second
      // range as the first one has.
      if (s.size() == scheme.size() &&
          std::equal(s.begin(), s.end(), scheme.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        out.push_back(args[i]);
        // Lists an argument once even if two of the schemes differ only in case.
        break;
      }
    }
  }
  return out;
}

}  // namespace palvren::platform::url_scheme
