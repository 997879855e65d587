#pragma once
// The device id the web interface reads with `get_device_id`: the machine's
// platform UUID, read afresh on every call.

#include <string>

#include <tl/expected.hpp>

#include "platform/device_id/device_id.hpp"

namespace palvren::shell {
class App;
}

namespace palvren::shared {

// The id, or "Failed to create IOServiceMatching dictionary", "Failed to
// find IOPlatformExpertDevice" or "Failed to get IOPlatformUUID property".
tl::expected<std::string, std::string> get_device_id(platform::device_id::DeviceIdSource& source);
// Through the DeviceIdSource registered in the state registry, else the
// platform's own.
tl::expected<std::string, std::string> get_device_id(const shell::App& app);

}  // namespace palvren::shared
