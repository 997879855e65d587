#pragma once
// Throw-away home folders and scoped environment variables for tests.
//
//   palvren::testing::TempHome home;
//   shell::ShellOptions options;
//   options.home = home.path();                      // never touches $HOME
//   home.write_file(home.app_data_dir() / "app_settings.json", R"({"a":1})");
//   palvren::testing::EnvVar no_keyring("DISABLE_KEYRING", "1");

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace palvren::testing {

// Folder under which test files go: $PALVREN_TEST_TMP when set (created if
// missing), else /tmp.
std::filesystem::path test_tmp_root();

// Creates a new, empty folder "<test_tmp_root()>/<prefix>-XXXXXX" (mode 0700).
// Throws std::runtime_error when it cannot be created.
std::filesystem::path make_unique_temp_dir(std::string_view prefix);

// A unique temporary home folder, removed with everything in it on
// destruction. The process environment is left alone: hand path() to the code
// under test (ShellOptions::home and the like).
class TempHome {
 public:
  explicit TempHome(std::string identifier = "com.palvren.desktop");
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // "<home>/.local/share/<identifier>" (not created).
  std::filesystem::path app_data_dir() const;
  // "<home>/.local/state/<identifier>/logs" (not created).
  std::filesystem::path app_log_dir() const;

  // Writes `content` to `file` (relative paths are taken from the home
  // folder), creating the parent folders. Returns the absolute path.
  std::filesystem::path write_file(const std::filesystem::path& file, std::string_view content) const;
  // The whole content of `file` (relative to the home folder unless
  // absolute), or nullopt when it cannot be read.
  std::optional<std::string> read_file(const std::filesystem::path& file) const;

 private:
  std::filesystem::path resolve(const std::filesystem::path& file) const;

  std::filesystem::path path_;
  std::string identifier_;
};

// Sets (or, with nullopt, unsets) an environment variable for the lifetime of
// the guard and restores the previous state afterwards. The environment is
// process-wide: create guards before starting threads that read it.
class EnvVar {
 public:
  EnvVar(std::string name, std::optional<std::string> value);
  static EnvVar unset(std::string name) { return EnvVar(std::move(name), std::nullopt); }
  ~EnvVar();
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;
  EnvVar(EnvVar&& other) noexcept;
  EnvVar& operator=(EnvVar&&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
  bool active_ = true;
};

}  // namespace palvren::testing
