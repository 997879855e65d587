#pragma once
// What is attached to every event captured under it: the user, tags, extra
// values, a grouping fingerprint, a level and the last breadcrumbs (at most
// `max_breadcrumbs`, the oldest dropped first).

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "setup_sentry/event.hpp"

namespace palvren::sentry {

class Scope {
 public:
  explicit Scope(std::size_t max_breadcrumbs = 100) : max_breadcrumbs_(max_breadcrumbs) {}

  void set_user(std::optional<User> user) { user_ = std::move(user); }
  const std::optional<User>& user() const { return user_; }
  void set_tag(std::string key, std::string value) { tags_[std::move(key)] = std::move(value); }
  void remove_tag(const std::string& key) { tags_.erase(key); }
  const std::map<std::string, std::string>& tags() const { return tags_; }
  void set_extra(const std::string& key, nlohmann::json value) { extra_[key] = std::move(value); }
  const nlohmann::json& extra() const { return extra_; }
  void set_fingerprint(std::vector<std::string> fingerprint) { fingerprint_ = std::move(fingerprint); }
  const std::vector<std::string>& fingerprint() const { return fingerprint_; }
  void set_level(std::optional<Level> level) { level_ = level; }
  void add_breadcrumb(Breadcrumb breadcrumb);
  const std::deque<Breadcrumb>& breadcrumbs() const { return breadcrumbs_; }
  std::size_t max_breadcrumbs() const { return max_breadcrumbs_; }

  // Fills in what the event does not carry itself: its own tags and extra
  // values win over the scope's, its own fingerprint and user stay, the
  // scope's breadcrumbs come before the event's, and a scope level replaces
  // the event's.
  void apply_to(Event& event) const;

  // The whole scope, for handing it to another process, and back.
  nlohmann::json to_state() const;
  static Scope from_state(const nlohmann::json& state, std::size_t max_breadcrumbs);

 private:
  std::size_t max_breadcrumbs_;
  std::optional<User> user_;
  std::map<std::string, std::string> tags_;
  nlohmann::json extra_ = nlohmann::json::object();
  std::vector<std::string> fingerprint_;
  std::optional<Level> level_;
  std::deque<Breadcrumb> breadcrumbs_;
};

}  // namespace palvren::sentry
