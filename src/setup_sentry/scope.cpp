/*
 * Merges the data kept in a scope into outgoing events, and turns the scope into JSON and back.
 * Breadcrumbs enter through add_breadcrumb, which enforces the limit, and from_state replays saved
 * ones through it. Malformed parts of a saved state are skipped one by one, so the rest is still
 * restored.
 */
#include "setup_sentry/scope.hpp"

namespace palvren::sentry {

void Scope::add_breadcrumb(Breadcrumb breadcrumb) {
  if (max_breadcrumbs_ == 0) return;
  // A timestamp of 0 counts as unset and becomes the current time.
  if (breadcrumb.timestamp == 0) breadcrumb.timestamp = now_seconds();
  breadcrumbs_.push_back(std::move(breadcrumb));
  while (breadcrumbs_.size() > max_breadcrumbs_) breadcrumbs_.pop_front();
}

void Scope::apply_to(Event& event) const {
  // emplace leaves an existing key alone, which is how the event's own tag wins.
  for (const auto& [key, value] : tags_) event.tags.emplace(key, value);
  // The lookups and inserts by key below need an object, so any other value, such as null, is
  // replaced.
  if (!event.extra.is_object()) event.extra = nlohmann::json::object();
  for (const auto& [key, value] : extra_.items()) {
    if (!event.extra.contains(key)) event.extra[key] = value;
  }
  if (event.fingerprint.empty()) event.fingerprint = fingerprint_;
  if (!event.user) event.user = user_;
  if (level_) event.level = *level_;
  if (!breadcrumbs_.empty()) {
    std::vector<Breadcrumb> merged(breadcrumbs_.begin(), breadcrumbs_.end());
    merged.insert(merged.end(), event.breadcrumbs.begin(), event.breadcrumbs.end());
    // Cuts from the front: 100 scope and 5 event breadcrumbs under a limit of 100 lose the scope's
    // 5 oldest.
    if (merged.size() > max_breadcrumbs_) merged.erase(merged.begin(), merged.end() - static_cast<std::ptrdiff_t>(max_breadcrumbs_));
    event.breadcrumbs = std::move(merged);
  }
}

nlohmann::json Scope::to_state() const {
  nlohmann::json crumbs = nlohmann::json::array();
  for (const Breadcrumb& b : breadcrumbs_) crumbs.push_back(b.to_json());
  nlohmann::json out = {{"tags", tags_}, {"extra", extra_}, {"fingerprint", fingerprint_}, {"breadcrumbs", crumbs}};
  // User and level are left out when unset; from_state reads a missing key as unset. The
  // breadcrumb limit is not saved, so the caller supplies it again.
  if (user_) out["user"] = {{"id", user_->id}};
  if (level_) out["level"] = level_name(*level_);
  return out;
}

Scope Scope::from_state(const nlohmann::json& state, std::size_t max_breadcrumbs) {
  Scope scope(max_breadcrumbs);
  if (!state.is_object()) return scope;
  if (auto it = state.find("user"); it != state.end() && it->is_object()) {
    if (auto id = it->find("id"); id != it->end() && id->is_string()) scope.user_ = User{id->get<std::string>()};
  }
  if (auto it = state.find("tags"); it != state.end() && it->is_object()) {
    for (const auto& [key, value] : it->items()) {
      if (value.is_string()) scope.tags_[key] = value.get<std::string>();
    }
  }
  if (auto it = state.find("extra"); it != state.end() && it->is_object()) scope.extra_ = *it;
  if (auto it = state.find("fingerprint"); it != state.end() && it->is_array()) {
    for (const auto& part : *it) {
      if (part.is_string()) scope.fingerprint_.push_back(part.get<std::string>());
    }
  }
  if (auto it = state.find("level"); it != state.end() && it->is_string()) {
    scope.level_ = level_from_name(it->get<std::string>());
  }
  if (auto it = state.find("breadcrumbs"); it != state.end() && it->is_array()) {
    for (const auto& crumb : *it) scope.add_breadcrumb(Breadcrumb::from_json(crumb));
  }
  return scope;
}

}  // namespace palvren::sentry
