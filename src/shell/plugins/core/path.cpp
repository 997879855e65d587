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
  // Works on the text alone, so symbolic links are not followed. Normalising "a/b/.." gives "a/",
  // and the loop below then cuts it to "a"; its size check keeps the root "/" whole.
  std::string text = path.lexically_normal().generic_string();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  // Only an empty input is still empty here, since "a/.." already normalises to ".".
  return text.empty() ? "." : text;
}

}  // namespace

// The base directories as a Linux desktop answers them (XDG base folders,
// the user's folders from user-dirs.dirs, the application's folders).
tl::expected<fs::path, std::string> base_directory(const App& app, std::int64_t directory) {
  const Paths& paths = app.path();
  // Turns a missing home folder into the "unknown path" error, so that cases 19 and 21 can return
  // or map the result like the other lookups.
  const auto home = [&paths]() -> tl::expected<fs::path, std::string> {
    if (auto dir = paths.home_dir()) return *dir;
    return tl::unexpected(std::string("unknown path"));
  };
  // The case numbers must stay in step with kNames in base_directory_number, where a name's
  // position plus one is its number here.
  switch (directory) {
    case 1: return paths.user_dir("MUSIC");
    case 2: return paths.cache_home();
    case 3: return paths.config_home();
    // 4 and 5 (DATA and LOCALDATA) share one folder, as do 14 and 15 (APPDATA and APPLOCALDATA)
    // below.
    case 4:
    case 5: return paths.data_home();
    case 6: return paths.user_dir("DOCUMENTS");
    case 7: return paths.user_dir("DOWNLOAD");
    case 8: return paths.user_dir("PICTURES");
    case 9: return paths.user_dir("PUBLICSHARE");
    case 10: return paths.user_dir("VIDEOS");
    // RESOURCE is the folder that holds the running executable: /opt/x/bin/app gives /opt/x/bin. A
    // failed lookup passes on its own error text.
    case 11: {
      auto exe = paths.executable_path();
      if (!exe) return tl::unexpected(exe.error());
      return exe->parent_path();
    }
    case 12: {
      std::error_code ec;
      // The error_code overload reports failure through ec instead of throwing, so a missing
      // temporary folder becomes an ordinary error answer.
      fs::path temp = fs::temp_directory_path(ec);
      if (ec) return tl::unexpected(std::string("unknown path"));
      return temp;
    }
    case 13: return paths.app_config_dir();
    case 14:
    case 15: return paths.app_data_dir();
    case 16: return paths.app_cache_dir();
    case 17: return paths.app_log_dir();
    case 18: return paths.user_dir("DESKTOP");
    // map appends the subfolder only when there is a home folder; otherwise the error goes through
    // untouched. Case 20 does the same with the data folder.
    case 19: return home().map([](const fs::path& h) { return h / ".local/bin"; });
    case 20: return paths.data_home().map([](const fs::path& d) { return d / "fonts"; });
    case 21: return home();
    case 22: return paths.runtime_dir();
    case 23: return paths.user_dir("TEMPLATES");
    // Reached for 0, negative numbers and anything above 23.
    default: return tl::unexpected(args::invalid("directory", "resolve_directory", "unknown base directory"));
  }
}

// Looks for an exact, case-sensitive match without the leading "$". "APPDATA" sits at index 13 and
// gives 14, which base_directory answers with app_data_dir. Inserting or reordering a name shifts
// the numbers of those after it.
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

// The command name only feeds the error text; the key is always "path".
tl::expected<std::string, std::string> path_arg(const InvokeRequest& request, std::string_view command) {
  return args::string(request.args, "path", command);
}

// Fills the handler table in its constructor and keeps no state of its own. The handlers return
// early with the args error when an argument is bad, and those that answer with a whole path pass
// it through normal first, dirname excepted, which normalises before taking the parent.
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
      // With no path the base itself is the answer. An absolute path replaces the base, as
      // operator/ does for std::filesystem paths.
      return normal(*path ? *base / **path : *base);
    });
    on("resolve", [](App&, const InvokeRequest& request, const Access&) -> CommandResult {
      auto paths = args::strings(request.args, "paths", "resolve");
      if (!paths) return tl::unexpected(paths.error());
      std::error_code ec;
      // Starts from the process's working directory, so relative parts are resolved against it: in
      // /home/u, ["a", "../b"] gives /home/u/b.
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
      // Starts empty, unlike resolve, so relative parts stay relative: ["a", "..", "b"] gives "b".
      // An empty list gives ".".
      fs::path joined;
      for (const std::string& p : *paths) joined /= p;
      return normal(joined);
    });
    on("dirname", [](App&, const InvokeRequest& request, const Access&) -> CommandResult {
      auto path = path_arg(request, "dirname");
      if (!path) return tl::unexpected(path.error());
      // Normalising first drops a trailing separator, which parent_path would otherwise take for
      // an empty last part: "/a/b/" gives "/a" rather than "/a/b".
      const fs::path parent = fs::path(normal(*path)).parent_path();
      // A bare name such as "file.txt" has no parent and fails here. The root is its own parent,
      // so "/" answers "/".
      if (parent.empty()) return tl::unexpected(std::string("Couldn't get the parent directory"));
      return parent.generic_string();
    });
    on("extname", [](App&, const InvokeRequest& request, const Access&) -> CommandResult {
      auto path = path_arg(request, "extname");
      if (!path) return tl::unexpected(path.error());
      const std::string ext = fs::path(*path).extension().string();
      // The extension includes its dot, so a size below 2 means there is none, as for "name" or
      // ".bashrc", or just a dot, as for "name.". For "a.tar.gz" only "gz" is returned.
      if (ext.size() < 2) return tl::unexpected(std::string("Couldn't get the extension of the file"));
      return ext.substr(1);
    });
    on("basename", [](App&, const InvokeRequest& request, const Access&) -> CommandResult {
      auto path = path_arg(request, "basename");
      if (!path) return tl::unexpected(path.error());
      auto ext = args::optional_string(request.args, "ext", "basename");
      if (!ext) return tl::unexpected(ext.error());
      std::string name = fs::path(normal(*path)).filename().string();
      // These are the names left by "/", by an empty path or ".", and by a path ending in an
      // unresolved "..".
      if (name.empty() || name == "." || name == "..") {
        return tl::unexpected(std::string("Couldn't get the basename"));
      }
      // Removes ext as a plain suffix, dot included only if the caller wrote it: "b.txt" with
      // ".txt" gives "b", with "txt" gives "b.". The size check keeps a name that equals ext, so
      // the answer is never empty.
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
