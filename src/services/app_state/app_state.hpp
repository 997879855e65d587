#pragma once
// The app-state store: small pieces of desktop state (not user settings) that
// survive a restart, in the key-value store file "app_state.json" of the
// application data folder. Every holder of the store sees the same values at
// once: the shell keeps one in-memory map per file.
//
// Keys of the sign-in code: "api_host" (the API host the backend named at the
// last sign-in) and "keychain_logout_pending" (a sign-out whose keychain
// deletion failed; the next start then does not restore the stored token).
// The settings keep "signed_out_intended_autostart" and
// "signed_out_mixpanel_enabled" here: the last account's login-item and
// usage-event choices, which hold while nobody is signed in.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "shell/app.hpp"

namespace palvren::shell::plugins::store {
class Store;
}

namespace palvren::services::app_state {

using Value = nlohmann::ordered_json;

inline constexpr const char* kStoreFile = "app_state.json";

class AppState {
 public:
  virtual ~AppState() = default;
  // A copy of the value under `key`; nothing when absent or when the store
  // cannot be opened.
  virtual std::optional<Value> get(std::string_view key) const = 0;
  // Stores the value and saves the file; the error is the store's text.
  virtual tl::expected<void, std::string> set(std::string_view key, Value value) = 0;
};

class PersistedDesktopAppState final : public AppState {
 public:
  // Opens the store once and saves it at once when it is empty, so that the
  // file exists after the first run; an open failure is logged as a warning
  // "app_state store init: {}". Never fails.
  static std::shared_ptr<PersistedDesktopAppState> create(shell::App app);

  std::optional<Value> get(std::string_view key) const override;
  tl::expected<void, std::string> set(std::string_view key, Value value) override;
  // Removes the key (absent is fine) and saves the file.
  tl::expected<void, std::string> remove(std::string_view key);

 private:
  explicit PersistedDesktopAppState(shell::App app) : app_(std::move(app)) {}
  tl::expected<std::shared_ptr<shell::plugins::store::Store>, std::string> get_store() const;

  shell::App app_;
};

}  // namespace palvren::services::app_state
