#include "utils/confined_path.hpp"

#include <iterator>

namespace palvren::util {

namespace fs = std::filesystem;

bool is_inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty() && std::next(f) == folder.end()) break;  // trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return p != path.end();
}

std::optional<fs::path> confined_path(const fs::path& output, const fs::path& folder) {
  std::error_code ec;
  if (folder.empty()) return std::nullopt;
  const fs::path absolute = fs::absolute(output, ec).lexically_normal();
  if (ec) return std::nullopt;
  const fs::path name = absolute.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const fs::path parent = fs::weakly_canonical(absolute.parent_path(), ec);
  if (ec) return std::nullopt;
  const fs::path resolved_folder = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) return std::nullopt;
  fs::path resolved = parent / name;
  if (!is_inside(resolved, resolved_folder)) return std::nullopt;
  return resolved;
}

tl::expected<fs::path, std::string> confined_recording_file(const fs::path& path, std::span<const fs::path> folders) {
  const std::string shown = "\"" + path.string() + "\"";
  if (path.empty() || !path.is_absolute()) return tl::unexpected(shown + " is not an absolute path");
  if (path.extension() != ".m4a") return tl::unexpected(shown + " is not a recording file");
  std::error_code ec;
  // Resolves the links of every existing part, the file itself included.
  const fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec) return tl::unexpected(shown + " cannot be resolved: " + ec.message());
  if (resolved.extension() != ".m4a") return tl::unexpected(shown + " is not a recording file");
  for (const fs::path& folder : folders) {
    if (folder.empty()) continue;
    const fs::path resolved_folder = fs::weakly_canonical(fs::absolute(folder, ec), ec);
    if (!ec && is_inside(resolved, resolved_folder)) return resolved;
  }
  return tl::unexpected(shown + " lies outside the application's capture folders");
}

}  // namespace palvren::util
