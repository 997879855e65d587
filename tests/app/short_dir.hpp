#pragma once
// A short private folder under /tmp (Unix-domain socket paths are limited to
// 107 bytes), removed on destruction.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace palvren::testing {

class ShortDir {
 public:
  ShortDir() {
    std::string name = "/tmp/pv-XXXXXX";
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = name;
  }
  ~ShortDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ShortDir(const ShortDir&) = delete;
  ShortDir& operator=(const ShortDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace palvren::testing
