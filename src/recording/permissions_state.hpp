#pragma once
// The "gathered" flags of the two capture permissions: whether the user has
// already been taken through each of them (not whether it is granted).
// Kept in the store file "permissions_state.dat" under "microphone" and
// "system".

#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "shell/app.hpp"

namespace palvren::permissions {

struct PermissionsState {
  bool microphone = false;
  bool system = false;
  bool operator==(const PermissionsState&) const = default;
  // {"microphone": bool, "system": bool}
  nlohmann::ordered_json to_json() const;
};

inline constexpr const char* kPermissionsStateStore = "permissions_state.dat";

class ManagePermissionsState {
 public:
  virtual ~ManagePermissionsState() = default;
  // A store that cannot be opened, a missing key or a non-boolean reads false.
  virtual PermissionsState get() = 0;
  // "failed to open permissions store: {}" / "failed to save permissions state: {}"
  virtual tl::expected<void, std::string> set(PermissionsState state) = 0;
};

class ManagedPermissionsState final : public ManagePermissionsState {
 public:
  explicit ManagedPermissionsState(shell::App app) : app_(std::move(app)) {}
  PermissionsState get() override;
  tl::expected<void, std::string> set(PermissionsState state) override;

 private:
  shell::App app_;
};

}  // namespace palvren::permissions
