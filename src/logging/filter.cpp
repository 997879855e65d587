/*
 * Picks the verbosity for a target by scanning the rows in a list, with the default standing in
 * when none covers it.
 */
#include "logging/filter.hpp"

namespace palvren::log {

bool target_matches(std::string_view row, std::string_view target) {
  if (target.size() < row.size() || target.substr(0, row.size()) != row) return false;
  return target.size() == row.size() || target.substr(row.size(), 2) == "::";
}

LevelFilter& LevelFilter::set_default(Verbosity verbosity) {
  default_ = verbosity;
  return *this;
}

LevelFilter& LevelFilter::add(std::string target, Verbosity verbosity) {
  for (Row& row : rows_) {
    if (row.target == target) {
      row.verbosity = verbosity;
      return *this;
    }
  }
  rows_.push_back(Row{std::move(target), verbosity});
  return *this;
}

Verbosity LevelFilter::verbosity_for(std::string_view target) const {
  const Row* best = nullptr;
  for (const Row& row : rows_) {
    // Two covering rows of equal length would be the same text, and add keeps one row per target,
    // so no tie can arise.
    if (target_matches(row.target, target) && (best == nullptr || row.target.size() > best->target.size())) {
      best = &row;
    }
  }
  return best != nullptr ? best->verbosity : default_;
}

}  // namespace palvren::log
