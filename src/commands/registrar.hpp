#pragma once
// Adds rows to a command table and keeps the first name given twice, so a
// list of registrations reads as a list.

#include <string>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "commands/frame.hpp"
#include "commands/windows.hpp"

namespace palvren::commands {

class Registrar {
 public:
  explicit Registrar(CommandTable& table) : table_(table) {}
  template <class... A>
  void sync(std::string name, A&&... a) {
    if (!table_.add_sync(name, std::forward<A>(a)...) && error_.empty()) error_ = twice(name);
  }
  template <class... A>
  void async(std::string name, A&&... a) {
    if (!table_.add_async(name, std::forward<A>(a)...) && error_.empty()) error_ = twice(name);
  }
  tl::expected<void, std::string> result() const {
    if (error_.empty()) return {};
    return tl::unexpected(error_);
  }

 private:
  static std::string twice(const std::string& name) { return fmt::format("command {} registered twice", name); }
  CommandTable& table_;
  std::string error_;
};

}  // namespace palvren::commands
