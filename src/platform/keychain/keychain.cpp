/*
 * Formats keychain errors as text, implements the in-memory keychain and creates the system one. A
 * simulated operation takes the mutex, counts the call, returns the injected failure if one is set
 * for that operation, and only then touches the stored items. The test accessors share the same
 * mutex but skip the failure table, so a test can inspect or plant items while operations are made
 * to fail.
 */
#include "platform/keychain/keychain.hpp"

#include <fmt/format.h>

namespace palvren::platform::keychain {

std::string_view kind_name(KeychainError::Kind kind) {
  switch (kind) {
    case KeychainError::Kind::NotFound: return "NotFound";
    case KeychainError::Kind::Unavailable: return "Unavailable";
    case KeychainError::Kind::Locked: return "Locked";
    case KeychainError::Kind::Other: return "Other";
  }
  // Reached only when kind holds a value that is none of the enumerators.
  return "Other";
}

std::string KeychainError::debug() const {
  std::string escaped;
  for (char c : message) {
    // A quote or backslash gets a backslash in front, so the closing quote stays unambiguous: a"b
    // comes out as a\"b.
    if (c == '"' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return fmt::format("{}(\"{}\")", kind_name(kind), escaped);
}

namespace {
KeychainError not_found() { return {KeychainError::Kind::NotFound, "no matching entry found in secure storage"}; }
}  // namespace

tl::expected<std::string, KeychainError> SimulatedKeychain::get_password(std::string_view service,
                                                                         std::string_view account) {
  std::lock_guard lock(mutex_);
  // operator[] starts a missing counter at zero. Counting comes before the failure check, so calls
  // that fail are counted too.
  ++calls_[Op::Get];
  if (auto f = failures_.find(Op::Get); f != failures_.end()) return tl::unexpected(f->second);
  auto it = items_.find(std::pair<std::string, std::string>(service, account));
  if (it == items_.end()) return tl::unexpected(not_found());
  return it->second;
}

tl::expected<void, KeychainError> SimulatedKeychain::set_password(std::string_view service, std::string_view account,
                                                                  std::string_view password) {
  std::lock_guard lock(mutex_);
  ++calls_[Op::Set];
  if (auto f = failures_.find(Op::Set); f != failures_.end()) return tl::unexpected(f->second);
  // An injected failure has already returned, so a refused set leaves the old password in place.
  items_[std::pair<std::string, std::string>(service, account)] = std::string(password);
  return {};
}

tl::expected<void, KeychainError> SimulatedKeychain::delete_password(std::string_view service,
                                                                     std::string_view account) {
  std::lock_guard lock(mutex_);
  ++calls_[Op::Delete];
  if (auto f = failures_.find(Op::Delete); f != failures_.end()) return tl::unexpected(f->second);
  // erase returns how many entries it removed, so zero means there was no such item.
  if (items_.erase(std::pair<std::string, std::string>(service, account)) == 0) return tl::unexpected(not_found());
  return {};
}

void SimulatedKeychain::set_failure(Op op, std::optional<KeychainError> error) {
  std::lock_guard lock(mutex_);
  if (error) {
    failures_[op] = std::move(*error);
  } else {
    failures_.erase(op);
  }
}

std::optional<std::string> SimulatedKeychain::item(std::string_view service, std::string_view account) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(std::pair<std::string, std::string>(service, account));
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void SimulatedKeychain::put_item(std::string service, std::string account, std::string password) {
  std::lock_guard lock(mutex_);
  items_[{std::move(service), std::move(account)}] = std::move(password);
}

std::size_t SimulatedKeychain::item_count() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

std::size_t SimulatedKeychain::calls(Op op) const {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(op);
  // An operation not called yet has no entry. find is used because operator[] would insert one,
  // which a const method cannot do.
  return it == calls_.end() ? 0 : it->second;
}

std::shared_ptr<Keychain> make_system_keychain() { return std::make_shared<LibsecretKeychain>(); }

}  // namespace palvren::platform::keychain
