#pragma once
// The machine's identity as the product knows it: a UUID that stays the same
// for this machine across runs. Backends:
//   SimulatedDeviceIdSource   a fixed value or failure (tests)
//   MachineIdSource           derived from /etc/machine-id
//
// The machine id itself is kept private (systemd asks applications not to
// hand it out): the UUID is the application-specific id derived from it
// the way sd_id128_get_machine_app_specific() does (HMAC-SHA256 keyed with
// the machine id over this application's fixed id, first 16 bytes, made a
// version-4 UUID), written in upper case like a platform UUID.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace palvren::platform::device_id {

enum class DeviceIdError {
  MatchingDictionary,  // the platform query could not be built
  DeviceNotFound,      // no platform device (no machine-id file)
  PropertyMissing,     // the device has no usable UUID (empty or malformed id)
};

class DeviceIdSource {
 public:
  virtual ~DeviceIdSource() = default;
  virtual tl::expected<std::string, DeviceIdError> platform_uuid() = 0;
};

class SimulatedDeviceIdSource final : public DeviceIdSource {
 public:
  explicit SimulatedDeviceIdSource(tl::expected<std::string, DeviceIdError> value) : value_(std::move(value)) {}
  tl::expected<std::string, DeviceIdError> platform_uuid() override { return value_; }

 private:
  tl::expected<std::string, DeviceIdError> value_;
};

class MachineIdSource final : public DeviceIdSource {
 public:
  explicit MachineIdSource(std::filesystem::path machine_id_file = "/etc/machine-id");
  // Read afresh on every call.
  tl::expected<std::string, DeviceIdError> platform_uuid() override;

 private:
  std::filesystem::path file_;
};

// The application-specific UUID for a machine id of 32 hexadecimal digits
// (either case); PropertyMissing for anything else.
tl::expected<std::string, DeviceIdError> app_specific_uuid(std::string_view machine_id);

std::shared_ptr<DeviceIdSource> make_system_device_id_source();

}  // namespace palvren::platform::device_id
