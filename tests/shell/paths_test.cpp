// The application's folders on this desktop and the one-time move of an
// earlier build's ~/Library trees.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "shell/builder.hpp"
#include "shell/headless_backend.hpp"
#include "shell/paths.hpp"
#include "support/log_capture.hpp"
#include "support/subprocess.hpp"
#include "support/temp_home.hpp"

namespace palvren::shell::test {
namespace {

namespace fs = std::filesystem;

// The folder name under each XDG base directory. The legacy trees made below carry the same name,
// which is how the move can find them from a home folder and this identifier alone.
constexpr const char* kId = "com.palvren.desktop";

// The child of the kill test: moves the trees under $PALVREN_TEST_MOVE_HOME,
// printing each, and with PALVREN_TEST_MOVE_STOP set stops for good after
// the first one, to be killed there.
const bool kMoveChild = [] {
  // This initializer runs before main, so the test binary can serve as its own child process. With
  // the variable set it does the move and exits without running any test; in an ordinary run it
  // returns false at once and touches nothing.
  const char* home = std::getenv("PALVREN_TEST_MOVE_HOME");
  if (home == nullptr) return false;
  const bool stop = std::getenv("PALVREN_TEST_MOVE_STOP") != nullptr;
  // The callback reports one tree at a time during the move, not at the end. The stop mode relies
  // on this: pausing inside the first call freezes the process with one tree moved and the rest
  // untouched.
  move_legacy_folders(Paths(fs::path(home), kId), {}, [stop](const LegacyMove& move) {
    std::printf("moved %s\n", move.to.c_str());
    // Output to a pipe is buffered in full, so without the flush the parent would wait for a line
    // still held in this process. It has to come before the pause, which is in a loop because
    // pause returns after a handled signal.
    std::fflush(stdout);
    while (stop) ::pause();
  });
  std::printf("all moved\n");
  std::fflush(stdout);
  // _Exit skips destructors and exit handlers and does not flush stdio, hence the flush just
  // before it.
  std::_Exit(0);
}();

// The lookup owns its map, so a temporary may be passed. An absent name gives nullopt while a name
// set to "" gives an empty string, and the tables below need both cases.
EnvironmentLookup env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// Gives the permission bits of the entry itself, since lstat does not follow a symlink. The mask
// drops the file type, so a private folder reads as 0700. A path that cannot be read gives 0,
// which fails every comparison made here.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(ShellPaths, XdgVariablesPlaceTheFoldersWhenAbsoluteAndAreIgnoredOtherwise) {
  // One environment and the four folders it must give for the home folder /h.
  struct Row {
    const char* name;
    std::map<std::string, std::string> env;
    const char* data;
    const char* log;
    const char* cache;
    const char* config;
  };
  // The last row shows that only an absolute value counts: "data", "./state", "" and "~/c" all
  // fall back to the default under /h. The tilde is not expanded. The log folder is the only one
  // with a further level, "logs", below the identifier.
  const Row rows[] = {
      {"unset", {}, "/h/.local/share/" "com.palvren.desktop", "/h/.local/state/com.palvren.desktop/logs",
       "/h/.cache/com.palvren.desktop", "/h/.config/com.palvren.desktop"},
      {"set",
       {{"XDG_DATA_HOME", "/xd"}, {"XDG_STATE_HOME", "/xs"}, {"XDG_CACHE_HOME", "/xc"}, {"XDG_CONFIG_HOME", "/xf"}},
       "/xd/com.palvren.desktop", "/xs/com.palvren.desktop/logs", "/xc/com.palvren.desktop",
       "/xf/com.palvren.desktop"},
      {"relative and empty",
       {{"XDG_DATA_HOME", "data"}, {"XDG_STATE_HOME", "./state"}, {"XDG_CACHE_HOME", ""}, {"XDG_CONFIG_HOME", "~/c"}},
       "/h/.local/share/com.palvren.desktop", "/h/.local/state/com.palvren.desktop/logs",
       "/h/.cache/com.palvren.desktop", "/h/.config/com.palvren.desktop"},
  };
  for (const Row& row : rows) {
    const Paths paths(fs::path("/h"), kId, env_of(row.env));
    EXPECT_EQ(paths.app_data_dir().value(), row.data) << row.name;
    EXPECT_EQ(paths.app_log_dir().value(), row.log) << row.name;
    EXPECT_EQ(paths.app_cache_dir().value(), row.cache) << row.name;
    EXPECT_EQ(paths.app_config_dir().value(), row.config) << row.name;
  }
  // The runtime folder is the variable's value as it stands, without the identifier appended.
  EXPECT_EQ(Paths(fs::path("/h"), kId, env_of({{"XDG_RUNTIME_DIR", "/run/user/7"}})).runtime_dir().value(),
            "/run/user/7");
  // There is no default under the home folder for this one, so a relative value ends in an error
  // instead of a fallback.
  EXPECT_EQ(Paths(fs::path("/h"), kId, env_of({{"XDG_RUNTIME_DIR", "run"}})).runtime_dir().error(), "unknown path");
  // Nothing under a home folder is needed when every variable is set.
  EXPECT_EQ(Paths(std::nullopt, kId, env_of({{"XDG_DATA_HOME", "/xd"}})).app_data_dir().value(),
            "/xd/com.palvren.desktop");
  // With neither a variable nor a home folder the default cannot be formed. The error differs from
  // "unknown path" above, so a caller can tell the two apart.
  EXPECT_EQ(Paths(std::nullopt, kId).app_log_dir().error(), "no home directory");
}

TEST(ShellPaths, AGivenHomeIsAUserOfItsOwnAndTheCurrentUserFollowsTheProcessEnvironment) {
  // These guards must be in place before the first build, which takes its folders from the process
  // environment. XDG_STATE_HOME is given no value so that the log folder comes from HOME even on a
  // machine that sets the variable.
  palvren::testing::EnvVar home("HOME", "/home/current");
  palvren::testing::EnvVar data("XDG_DATA_HOME", "/elsewhere/data");
  palvren::testing::EnvVar state("XDG_STATE_HOME", std::nullopt);
  ShellOptions options;
  options.backend = std::make_shared<HeadlessBackend>();

  Context context;
  context.package.identifier = kId;
  // No home is set in the options, so the data folder follows XDG_DATA_HOME and the log folder
  // falls back to HOME.
  auto current = Builder(options).context(context).build();
  ASSERT_TRUE(current) << current.error();
  EXPECT_EQ(current->handle().path().app_data_dir().value(), "/elsewhere/data/com.palvren.desktop");
  EXPECT_EQ(current->handle().path().app_log_dir().value(), "/home/current/.local/state/com.palvren.desktop/logs");

  // XDG_DATA_HOME is still /elsewhere/data in the process, yet the result lies under the given
  // home. Mixing the two would send one user's data into another's folder.
  options.home = "/home/given";
  auto given = Builder(options).context(context).build();
  ASSERT_TRUE(given) << given.error();
  EXPECT_EQ(given->handle().path().app_data_dir().value(), "/home/given/.local/share/com.palvren.desktop");

  // The given home stays set. A lookup passed in the options is honoured beside it, and its
  // absolute value wins over the default under that home.
  options.environment = env_of({{"XDG_DATA_HOME", "/given/data"}});
  auto with_env = Builder(options).context(context).build();
  ASSERT_TRUE(with_env) << with_env.error();
  EXPECT_EQ(with_env->handle().path().app_data_dir().value(), "/given/data/com.palvren.desktop");
}

TEST(ShellPaths, UserFoldersComeFromUserDirsElseTheHomeFolder) {
  palvren::testing::TempHome home;
  // No user-dirs.dirs exists yet. DESKTOP then has a folder of its own, while DOCUMENTS is the
  // home folder itself.
  const Paths plain(home.path(), kId);
  EXPECT_EQ(plain.user_dir("DOCUMENTS").value(), home.path());
  EXPECT_EQ(plain.user_dir("DESKTOP").value(), home.path() / "Desktop");

  // The folder is not called .config, so the file is found only if the reader follows
  // XDG_CONFIG_HOME.
  const fs::path config = home.path() / "conf";
  // The lines cover a value below $HOME, an absolute one, a relative one, $HOME alone and a name
  // given twice. TEMPLATES is left out on purpose: it must answer as if there were no file.
  home.write_file(config / "user-dirs.dirs",
                  "# written by xdg-user-dirs-update\n"
                  "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
                  "XDG_DOWNLOAD_DIR=\"/srv/downloads\"\n"
                  "XDG_MUSIC_DIR=\"Musik\"\n"
                  "XDG_PICTURES_DIR=\"$HOME\"\n"
                  "XDG_VIDEOS_DIR=\"$HOME/old\"\n"
                  "XDG_VIDEOS_DIR=\"$HOME/Videos\"\n");
  const Paths paths(home.path(), kId, env_of({{"XDG_CONFIG_HOME", config.string()}}));
  EXPECT_EQ(paths.user_dir("DOCUMENTS").value(), home.path() / "Dokumente");
  EXPECT_EQ(paths.user_dir("DOWNLOAD").value(), "/srv/downloads");
  EXPECT_EQ(paths.user_dir("MUSIC").value(), home.path());  // neither "$HOME/…" nor absolute
  EXPECT_EQ(paths.user_dir("PICTURES").value(), home.path());
  EXPECT_EQ(paths.user_dir("VIDEOS").value(), home.path() / "Videos");  // the last line wins
  EXPECT_EQ(paths.user_dir("TEMPLATES").value(), home.path());
}

// ---- the one-time move ----------------------------------------------------------------------

// An earlier build's trees: data (with a nested folder), logs, and a cache.
void make_legacy_trees(const palvren::testing::TempHome& home) {
  // Names and contents must stay in step with kLegacyFiles, which the tests compare with the whole
  // home folder.
  home.write_file("Library/Application Support/com.palvren.desktop/uploads.dat", "queue");
  home.write_file("Library/Application Support/com.palvren.desktop/AudioFrames/f1/audioData.pcm", "pcm");
  home.write_file("Library/Logs/com.palvren.desktop/Palvren.log", "log line\n");
  home.write_file("Library/Caches/com.palvren.desktop/c.bin", "cache");
  // The modes are set explicitly so that the later checks for 0600 and 0700 do not depend on the
  // umask of the test run. The cache file is left out, as its mode is not checked.
  for (const char* file : {"Library/Application Support/com.palvren.desktop/uploads.dat",
                           "Library/Application Support/com.palvren.desktop/AudioFrames/f1/audioData.pcm",
                           "Library/Logs/com.palvren.desktop/Palvren.log"}) {
    fs::permissions(home.path() / file, fs::perms::owner_read | fs::perms::owner_write);
  }
  for (const char* dir : {"Library/Application Support/com.palvren.desktop",
                          "Library/Application Support/com.palvren.desktop/AudioFrames", "Library/Logs/com.palvren.desktop"}) {
    fs::permissions(home.path() / dir, fs::perms::owner_all);
  }
}

// Every regular file under `root` by its name, with its content.
std::multimap<std::string, std::string> files_under(const fs::path& root) {
  // The key is the bare file name, not the path, so the result is the same before and after a
  // move. A file that was copied instead of moved shows up as a second entry: Palvren.log in both
  // places would give five entries, not four.
  std::multimap<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Folders are skipped, so empty ones left behind do not show here and need a check of their
    // own.
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    out.emplace(entry.path().filename().string(), std::string(std::istreambuf_iterator<char>(in), {}));
  }
  return out;
}

// All files of a home folder after make_legacy_trees, wherever they lie. A test that adds files
// must remove them before comparing.
const std::multimap<std::string, std::string> kLegacyFiles = {
    {"uploads.dat", "queue"}, {"audioData.pcm", "pcm"}, {"Palvren.log", "log line\n"}, {"c.bin", "cache"}};

TEST(LegacyFolders, AreMovedOnceKeepingFilesAndModesAndTheEmptiedLibraryGoes) {
  palvren::testing::TempHome home;
  make_legacy_trees(home);
  // A tree the caller names besides the application's own.
  home.write_file("Library/Application Support/Palvren/crash-reports/1.dmp", "dump");
  // This target lies inside the log folder, which is itself the target of another tree. The order
  // of the moves therefore matters: with the crash reports first, the log folder would already
  // exist when the old logs came to take its place.
  const fs::path crash_dir = home.app_log_dir() / "crash-reports";
  const Paths paths(home.path(), kId);
  // The capture must start before log_legacy_moves, since the moves are only returned by the first
  // call and logged by the second.
  palvren::testing::ScopedLogCapture logs;

  const auto moves =
      move_legacy_folders(paths, {{home.path() / "Library/Application Support/Palvren/crash-reports", crash_dir}});
  log_legacy_moves(moves);
  // The data, log and cache trees, and the one named by the caller.
  ASSERT_EQ(moves.size(), 4u);
  for (const auto& move : moves) EXPECT_EQ(move.outcome, LegacyMove::Outcome::Moved) << move.from;
  EXPECT_EQ(home.read_file(crash_dir / "1.dmp"), "dump");
  // The dump is not part of kLegacyFiles, so it goes before the whole home folder is compared.
  fs::remove(crash_dir / "1.dmp");
  EXPECT_EQ(files_under(home.path()), kLegacyFiles);
  const fs::path data = paths.app_data_dir().value();
  EXPECT_EQ(home.read_file(data / "AudioFrames/f1/audioData.pcm"), "pcm");
  EXPECT_EQ(home.read_file(paths.app_log_dir().value() / "Palvren.log"), "log line\n");
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "uploads.dat"), 0600u);
  EXPECT_EQ(mode_of(paths.app_log_dir().value() / "Palvren.log"), 0600u);
  // The parents this move made are private too.
  EXPECT_EQ(mode_of(home.path() / ".local/state"), 0700u);
  EXPECT_EQ(mode_of(home.path() / ".local/state/com.palvren.desktop"), 0700u);
  // This also covers Application Support/Palvren, which held nothing but the crash reports.
  EXPECT_FALSE(fs::exists(home.path() / "Library"));
  EXPECT_EQ(logs->count("INFO shell::paths: moved " + (home.path() / "Library/Logs/com.palvren.desktop").string() +
                        " of an earlier version to " + paths.app_log_dir().value().string()),
            1u);

  // Once: a second start finds nothing to move.
  EXPECT_TRUE(move_legacy_folders(paths).empty());
  EXPECT_EQ(files_under(home.path()), kLegacyFiles);
}

TEST(LegacyFolders, WhenBothExistTheNewOneWinsAndTheOldOneIsLeftAndNamed) {
  palvren::testing::TempHome home;
  make_legacy_trees(home);
  // Only the data tree gets a rival in the new place; logs and cache can still move.
  home.write_file(home.app_data_dir() / "uploads.dat", "newer queue");
  home.write_file("Library/Application Support/Palvren/AudioFrames/x", "fallback folder of another kind");
  const Paths paths(home.path(), kId);
  palvren::testing::ScopedLogCapture logs;

  const auto moves = move_legacy_folders(paths);
  log_legacy_moves(moves);
  // A tree that stays put is reported too, so there are three entries and not two. The data tree
  // comes first.
  ASSERT_EQ(moves.size(), 3u);
  EXPECT_EQ(moves[0].outcome, LegacyMove::Outcome::KeptBoth);
  EXPECT_EQ(moves[1].outcome, LegacyMove::Outcome::Moved);
  // The two folders are not merged: each uploads.dat keeps its own content.
  EXPECT_EQ(home.read_file(home.app_data_dir() / "uploads.dat"), "newer queue");
  EXPECT_EQ(home.read_file("Library/Application Support/com.palvren.desktop/uploads.dat"), "queue");
  EXPECT_EQ(logs->count("WARN shell::paths: " + (home.path() / "Library/Application Support/com.palvren.desktop").string() +
                        " of an earlier version is left where it is: " + home.app_data_dir().string() + " is in use"),
            1u);
  // A folder that still holds anything stays.
  EXPECT_TRUE(fs::exists(home.path() / "Library/Application Support/Palvren/AudioFrames/x"));
  // Cleaning up goes folder by folder: the emptied Logs goes although Library itself has to stay.
  EXPECT_FALSE(fs::exists(home.path() / "Library/Logs"));
}

TEST(LegacyFolders, AProcessKilledBetweenTwoTreesLosesAndDuplicatesNothing) {
  palvren::testing::TempHome home;
  make_legacy_trees(home);
  // The path of this very test binary. Started again with the variable below, it runs kMoveChild
  // instead of the tests.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::map<std::string, std::string> env = {{"PALVREN_TEST_MOVE_HOME", home.path().string()}};
  {
    // The stop flag goes into a copy, because the restart further down uses the map without it.
    std::map<std::string, std::string> stopping = env;
    stopping["PALVREN_TEST_MOVE_STOP"] = "1";
    palvren::testing::Subprocess child(self, {}, stopping);
    // The trailing space matters: it matches "moved /path" but not the final "all moved" line.
    // Once it is seen, the first tree is in place and the child is pausing.
    ASSERT_TRUE(child.wait_for_output("moved ")) << child.output();
    // SIGKILL cannot be caught, so the child gets no chance to tidy up. The wait that follows
    // makes sure it is gone before the folders are looked at.
    child.signal(SIGKILL);
    ASSERT_TRUE(child.wait().has_value());
    EXPECT_THAT(child.output(), ::testing::Not(::testing::HasSubstr("all moved")));
  }
  // Killed after the data tree: it is in its new place, the logs are still
  // in the old one, and every file exists once.
  EXPECT_TRUE(fs::exists(home.app_data_dir() / "uploads.dat"));
  EXPECT_TRUE(fs::exists(home.path() / "Library/Logs/com.palvren.desktop/Palvren.log"));
  EXPECT_EQ(files_under(home.path()), kLegacyFiles);

  // Without the stop flag the second run picks up the remaining trees. The data tree has no old
  // copy any more, so it is not taken for a conflict.
  palvren::testing::Subprocess restart(self, {}, env);
  ASSERT_TRUE(restart.wait_for_output("all moved")) << restart.output();
  ASSERT_TRUE(restart.wait().has_value());
  EXPECT_EQ(files_under(home.path()), kLegacyFiles);
  EXPECT_EQ(home.read_file(home.app_log_dir() / "Palvren.log"), "log line\n");
  EXPECT_FALSE(fs::exists(home.path() / "Library"));
}

}  // namespace
}  // namespace palvren::shell::test
