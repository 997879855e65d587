/*
 * Turns a platform UUID lookup into either the id or one of three fixed error texts. The App
 * overload only picks the source, then hands over to the overload that reads it.
 */
#include "shared/device_id.hpp"

#include "shell/app.hpp"

namespace palvren::shared {

tl::expected<std::string, std::string> get_device_id(platform::device_id::DeviceIdSource& source) {
  using platform::device_id::DeviceIdError;
  auto id = source.platform_uuid();
  if (id) return *id;
  switch (id.error()) {
    case DeviceIdError::MatchingDictionary: return tl::unexpected(std::string("Failed to create IOServiceMatching dictionary"));
    case DeviceIdError::DeviceNotFound: return tl::unexpected(std::string("Failed to find IOPlatformExpertDevice"));
    // Leaves the switch for the shared return below, which also gives a result for a value outside
    // the listed cases.
    case DeviceIdError::PropertyMissing: break;
  }
  return tl::unexpected(std::string("Failed to get IOPlatformUUID property"));
}

tl::expected<std::string, std::string> get_device_id(const shell::App& app) {
  auto source = app.try_state<platform::device_id::DeviceIdSource>();
  if (!source) source = platform::device_id::make_system_device_id_source();
  return get_device_id(*source);
}

}  // namespace palvren::shared
