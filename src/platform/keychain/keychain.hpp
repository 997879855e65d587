#pragma once
// Generic-password items of the user's keychain, addressed by service and
// account. The product keeps exactly one such item (the refresh token), so the
// interface is the three operations it needs. Backends:
//   SimulatedKeychain   in memory, failures injectable (tests)
//   LibsecretKeychain   the Secret Service over D-Bus (Linux desktops)

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace palvren::platform::keychain {

struct KeychainError {
  enum class Kind {
    NotFound,     // no item for the service and account
    Unavailable,  // no keychain service reachable
    Locked,       // the keychain is locked and was not unlocked
    Other,
  };
  Kind kind = Kind::Other;
  std::string message;

  bool is_not_found() const { return kind == Kind::NotFound; }
  bool is_unavailable() const { return kind == Kind::Unavailable; }
  // The message alone.
  std::string display() const { return message; }
  // Variant name and message, e.g. `Unavailable("no session bus")`.
  std::string debug() const;
};

std::string_view kind_name(KeychainError::Kind kind);

class Keychain {
 public:
  virtual ~Keychain() = default;
  // The password of the item; NotFound when there is none.
  virtual tl::expected<std::string, KeychainError> get_password(std::string_view service,
                                                                std::string_view account) = 0;
  // Creates the item or replaces its password.
  virtual tl::expected<void, KeychainError> set_password(std::string_view service, std::string_view account,
                                                         std::string_view password) = 0;
  // Removes the item; NotFound when there was none.
  virtual tl::expected<void, KeychainError> delete_password(std::string_view service,
                                                            std::string_view account) = 0;
};

// An in-memory keychain. Copies of the shared pointer see the same items, so a
// test can hand one instance to two application objects in turn ("restart").
class SimulatedKeychain final : public Keychain {
 public:
  enum class Op { Get, Set, Delete };

  tl::expected<std::string, KeychainError> get_password(std::string_view service,
                                                        std::string_view account) override;
  tl::expected<void, KeychainError> set_password(std::string_view service, std::string_view account,
                                                 std::string_view password) override;
  tl::expected<void, KeychainError> delete_password(std::string_view service,
                                                    std::string_view account) override;

  // Every later call of `op` fails with `error` (nullopt: calls work again).
  void set_failure(Op op, std::optional<KeychainError> error);

  // Test access to the stored items, bypassing injected failures.
  std::optional<std::string> item(std::string_view service, std::string_view account) const;
  void put_item(std::string service, std::string account, std::string password);
  std::size_t item_count() const;
  std::size_t calls(Op op) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string, std::less<>> items_;
  std::map<Op, KeychainError> failures_;
  std::map<Op, std::size_t> calls_;
};

// The Secret Service (gnome-keyring, KWallet's bridge, KeePassXC ...) through
// libsecret. Items are stored in the default collection under the schema
// "com.palvren.desktop.GenericPassword" with the attributes "service" and
// "account". Without a reachable session bus every call fails with
// Unavailable (no autolaunch is attempted).
class LibsecretKeychain final : public Keychain {
 public:
  LibsecretKeychain();
  ~LibsecretKeychain() override;

  tl::expected<std::string, KeychainError> get_password(std::string_view service,
                                                        std::string_view account) override;
  tl::expected<void, KeychainError> set_password(std::string_view service, std::string_view account,
                                                 std::string_view password) override;
  tl::expected<void, KeychainError> delete_password(std::string_view service,
                                                    std::string_view account) override;

  // Whether this build has the libsecret backend at all.
  static bool compiled_in();
  // Whether a Secret Service answers on the session bus right now.
  static bool service_available();
};

// The keychain of this platform (the libsecret backend).
std::shared_ptr<Keychain> make_system_keychain();

}  // namespace palvren::platform::keychain
