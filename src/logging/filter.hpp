#pragma once
// Which messages a logger lets through: a default verbosity and per-target
// rows. A row applies to its target and to every target below it
// ("a" covers "a" and "a::b", not "ab" or "a:b"); when several rows apply,
// the most specific (longest) one wins.

#include <string>
#include <string_view>
#include <vector>

#include "logging/log.hpp"

namespace palvren::log {

// The most verbose level let through; Off lets nothing through.
enum class Verbosity { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline Verbosity verbosity_of(Level level) { return static_cast<Verbosity>(static_cast<int>(level)); }

class LevelFilter {
 public:
  explicit LevelFilter(Verbosity default_verbosity = Verbosity::Info) : default_(default_verbosity) {}

  LevelFilter& set_default(Verbosity verbosity);
  // Adds a row; a second row for the same target replaces the first.
  LevelFilter& add(std::string target, Verbosity verbosity);

  Verbosity default_verbosity() const { return default_; }
  Verbosity verbosity_for(std::string_view target) const;
  bool allows(std::string_view target, Level level) const {
    return static_cast<int>(level) <= static_cast<int>(verbosity_for(target));
  }

 private:
  struct Row {
    std::string target;
    Verbosity verbosity;
  };
  Verbosity default_;
  std::vector<Row> rows_;
};

// Whether `row` covers `target`: equal, or `row` followed by "::".
bool target_matches(std::string_view row, std::string_view target);

}  // namespace palvren::log
