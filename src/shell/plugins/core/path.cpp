// The "path" family: text operations on paths and the base directories.
#include <filesystem>

#include "shell/plugins/core/args.hpp"
#include "shell/plugins/core/core.hpp"
#include "shell/plugins/core/sync_plugin.hpp"

namespace palvren::shell::core {
namespace {

namespace fs = std::filesystem;

// Lexically normal form without a trailing separator ("." for nothing).
std::string normal(const fs::path& path) {
  std::string text = path.lexically_normal().generic_string();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text.empty() ? "." : text;
}

}  // namespace

tl::expected<fs::path, std::string> base_directory(const App& app, std::int64_t directory) {
  const auto home = [&app]() -> tl::expected<fs::path, std::string> {
    if (auto dir = app.path().home_dir()) return *dir;
    return tl::unexpected(std::string("unknown path"));
  };
  const auto under_home = [&home](const char* relative) -> tl::expected<fs::path, std::string> {
    return home().map([relative](const fs::path& h) { return h / relative; });
  };
  switch (directory) {
    case 1: return under_home("Music");
    case 2: return under_home("Library/Caches");
    case 3:
    case 4:
    case 5: return under_home("Library/Application Support");
    case 6: return under_home("Documents");
    case 7: return under_home("Downloads");
    case 8: return under_home("Pictures");
    case 9: return under_home("Public");
    case 10: return under_home("Movies");
    case 11: {
      auto exe = app.path().executable_path();
      if (!exe) return tl::unexpected(exe.error());
      return exe->parent_path();
    }
    case 12: {
      std::error_code ec;
      fs::path temp = fs::temp_directory_path(ec);
      if (ec) return tl::unexpected(std::string("unknown path"));
      return temp;
    }
    case 13:
    case 14:
    case 15: return app.path().app_data_dir();
    case 16: return app.path().app_cache_dir();
    case 17: return app.path().app_log_dir();
    case 18: return under_home("Desktop");
    case 20: return under_home("Library/Fonts");
    case 21: return home();
    case 19:  // executable, runtime and template folders do not exist in this layout
    case 22:
    case 23: return tl::unexpected(std::string("unknown path"));
    default: return tl::unexpected(args::invalid("directory", "resolve_directory", "unknown base directory"));
  }
}

std::optional<std::int64_t> base_directory_number(std::string_view variable) {
  static constexpr std::string_view kNames[] = {
      "AUDIO",   "CACHE",     "CONFIG",       "DATA",     "LOCALDATA", "DOCUMENT", "DOWNLOAD", "PICTURE",
      "PUBLIC",  "VIDEO",     "RESOURCE",     "TEMP",     "APPCONFIG", "APPDATA",  "APPLOCALDATA",
      "APPCACHE", "APPLOG",   "DESKTOP",      "EXE",      "FONT",      "HOME",     "RUNTIME",  "TEMPLATE"};
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    if (kNames[i] == variable) return static_cast<std::int64_t>(i + 1);
  }
  return std::nullopt;
}

namespace {

tl::expected<std::string, std::string> path_arg(const InvokeRequest& request, std::string_view command) {
  return args::string(request.args, "path", command);
}

class PathPlugin final : public SyncPlugin {
 public:
  PathPlugin() : SyncPlugin("path") {
    on("resolve_directory", [](App& app, const InvokeRequest& request, const Access&) -> CommandResult {
      auto directory = args::integer(request.args, "directory", "resolve_directory");
      if (!directory) return tl::unexpected(directory.error());
      auto base = base_directory(app, *directory);
      if (!base) return tl::unexpected(base.error());
      auto path = args::optional_string(request.args, "path", "resolve_directory");
      if (!path) return tl::unexpected(path.error());
      return normal(*path ? *base / **path : *base);
    });
    on("resolve", [](App&, const InvokeRequest& request, const Access&) -> CommandResult {
      auto paths = args::strings(request.args, "paths", "resolve");
      if (!paths) return tl::unexpected(paths.error());
      std::error_code ec;
      fs::path result = fs::current_path(ec);
      for (const std::string& p : *paths) result /= p;  // an absolute part starts over
      return normal(result);
    });
    on("normalize", [](App&, const InvokeRequest& request, const Access&) -> CommandResult {
      auto path = path_arg(request, "normalize");
      if (!path) return tl::unexpected(path.error());
      return normal(*path);
    });
    on("join", [](App&, const InvokeRequest& request, const Access&) -> CommandResult {
      auto paths = args::strings(request.args, "paths", "join");
      if (!paths) return tl::unexpected(paths.error());
      fs::path joined;
      for (const std::string& p : *paths) joined /= p;
      return normal(joined);
    });
    on("dirname", [](App&, const InvokeRequest& request, const Access&) -> CommandResult {
      auto path = path_arg(request, "dirname");
      if (!path) return tl::unexpected(path.error());
      const fs::path parent = fs::path(normal(*path)).parent_path();
      if (parent.empty()) return tl::unexpected(std::string("Couldn't get the parent directory"));
      return parent.generic_string();
    });
    on("extname", [](App&, const InvokeRequest& request, const Access&) -> CommandResult {
      auto path = path_arg(request, "extname");
      if (!path) return tl::unexpected(path.error());
      const std::string ext = fs::path(*path).extension().string();
      if (ext.size() < 2) return tl::unexpected(std::string("Couldn't get the extension of the file"));
      return ext.substr(1);
    });
    on("basename", [](App&, const InvokeRequest& request, const Access&) -> CommandResult {
      auto path = path_arg(request, "basename");
      if (!path) return tl::unexpected(path.error());
      auto ext = args::optional_string(request.args, "ext", "basename");
      if (!ext) return tl::unexpected(ext.error());
      std::string name = fs::path(normal(*path)).filename().string();
      if (name.empty() || name == "." || name == "..") {
        return tl::unexpected(std::string("Couldn't get the basename"));
      }
      if (*ext && !(*ext)->empty() && name.ends_with(**ext) && name.size() > (*ext)->size()) {
        name.resize(name.size() - (*ext)->size());
      }
      return name;
    });
    on("is_absolute", [](App&, const InvokeRequest& request, const Access&) -> CommandResult {
      auto path = path_arg(request, "is_absolute");
      if (!path) return tl::unexpected(path.error());
      return fs::path(*path).is_absolute();
    });
  }
};

}  // namespace

std::unique_ptr<Plugin> make_path_plugin() { return std::make_unique<PathPlugin>(); }

}  // namespace palvren::shell::core
