/*
 * Derives a stable, application-specific UUID from the machine id stored in a file. The first line
 * is read and trimmed, decoded from hex into a 16-byte key, and used in an HMAC-SHA-256 over the
 * fixed application id. The same machine therefore gives the same UUID each time, without the
 * machine id itself appearing in it.
 */
#include "platform/device_id/device_id.hpp"

#include <array>
#include <cstdint>
#include <fstream>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace palvren::platform::device_id {

namespace {

// This application's fixed id; changing it changes every device id.
constexpr std::array<std::uint8_t, 16> kAppId = {0x44, 0x0c, 0xfd, 0x78, 0xbe, 0x6e, 0x41, 0xb2,
                                                 0x89, 0x0f, 0x23, 0xeb, 0xa6, 0x38, 0xd2, 0xe9};

// Returns -1 for a character that is not a hex digit; 'b' and 'B' both give 11.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

tl::expected<std::string, DeviceIdError> app_specific_uuid(std::string_view machine_id) {
  // Expects exactly 32 hex digits, so a UUID written with dashes (36 characters) is refused.
  if (machine_id.size() != 32) return tl::unexpected(DeviceIdError::PropertyMissing);
  std::array<std::uint8_t, 16> key{};
  bool all_zero = true;
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hex_value(machine_id[2 * i]);
    const int lo = hex_value(machine_id[2 * i + 1]);
    if (hi < 0 || lo < 0) return tl::unexpected(DeviceIdError::PropertyMissing);
    // Two digits make one byte: "4f" gives 4 * 16 + 15 = 79.
    key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    all_zero = all_zero && key[i] == 0;
  }
  if (all_zero) return tl::unexpected(DeviceIdError::PropertyMissing);

  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), kAppId.data(), kAppId.size(), mac.data(),
            &mac_len) ||
      mac_len < 16) {
    return tl::unexpected(DeviceIdError::PropertyMissing);
  }
  // Overwrites the version and variant bits and keeps the rest of the hash: 0xA7 becomes 0x47 in
  // byte 6, and 0xF1 becomes 0xB1 in byte 8.
  mac[6] = static_cast<unsigned char>((mac[6] & 0x0F) | 0x40);  // version 4
  mac[8] = static_cast<unsigned char>((mac[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    // Dashes before these bytes give the 8-4-4-4-12 grouping; only the first 16 of the 32 hash
    // bytes are used.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02X}", mac[i]);
  }
  return out;
}

MachineIdSource::MachineIdSource(std::filesystem::path machine_id_file) : file_(std::move(machine_id_file)) {}

// A file that cannot be opened gives DeviceNotFound, while an empty or malformed first line gives
// PropertyMissing.
tl::expected<std::string, DeviceIdError> MachineIdSource::platform_uuid() {
  std::ifstream in(file_);
  if (!in) return tl::unexpected(DeviceIdError::DeviceNotFound);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
  return app_specific_uuid(line);
}

std::shared_ptr<DeviceIdSource> make_system_device_id_source() { return std::make_shared<MachineIdSource>(); }

}  // namespace palvren::platform::device_id
