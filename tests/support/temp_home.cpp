/*
 * Folders are made by mkdtemp under a root that is read from the environment at each call, so a
 * change of PALVREN_TEST_TMP moves only the homes made after it. TempHome keeps the path it was
 * given and resolves file names against it until its destructor deletes the tree. EnvVar saves the
 * old value when built and puts it back when destroyed, so guards on the same name have to end in
 * reverse order.
 */
#include "support/temp_home.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace palvren::testing {

namespace fs = std::filesystem;

fs::path test_tmp_root() {
  const char* configured = std::getenv("PALVREN_TEST_TMP");
  // A variable that is set but empty counts as unset.
  if (configured == nullptr || *configured == '\0') return fs::path("/tmp");
  fs::path root(configured);
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) throw std::runtime_error("cannot create test folder " + root.string() + ": " + ec.message());
  return root;
}

fs::path make_unique_temp_dir(std::string_view prefix) {
  std::string pattern = (test_tmp_root() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp overwrites the six X's in place, so it gets a writable, null-terminated copy, and
  // pattern stays intact for the error message.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    throw std::runtime_error("cannot create a temporary folder from " + pattern + ": " + std::strerror(errno));
  }
  return fs::path(buffer.data());
}

TempHome::TempHome(std::string identifier)
    : path_(make_unique_temp_dir("palvren-home")), identifier_(std::move(identifier)) {}

TempHome::~TempHome() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

fs::path TempHome::app_data_dir() const { return path_ / ".local" / "share" / identifier_; }

fs::path TempHome::app_log_dir() const { return path_ / ".local" / "state" / identifier_ / "logs"; }

fs::path TempHome::resolve(const fs::path& file) const { return file.is_absolute() ? file : path_ / file; }

fs::path TempHome::write_file(const fs::path& file, std::string_view content) const {
  const fs::path target = resolve(file);
  if (target.has_parent_path()) fs::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffer, so an error that shows only then, such as a full disk, is caught
  // by the test below.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + target.string());
  return target;
}

std::optional<std::string> TempHome::read_file(const fs::path& file) const {
  std::ifstream in(resolve(file), std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return content;
}

EnvVar::EnvVar(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The value is copied because setenv and unsetenv may invalidate the pointer from getenv. An
  // empty previous_ means the variable did not exist, which differs from an empty string.
  if (const char* old = std::getenv(name_.c_str())) previous_ = std::string(old);
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

EnvVar::EnvVar(EnvVar&& other) noexcept
    : name_(std::move(other.name_)), previous_(std::move(other.previous_)), active_(other.active_) {
  // Without this the moved-from guard would restore the old value while the new guard is still in
  // force.
  other.active_ = false;
}

EnvVar::~EnvVar() {
  if (!active_) return;
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace palvren::testing
