#pragma once
// Checks minisign signatures with Ed25519 (OpenSSL): the public-key file's
// key id must match the signature's; "Ed" signs the file itself, "ED" its
// BLAKE2b-512 hash; the trusted comment is covered by the global signature.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace palvren::app_updater {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// `text`: the public-key file ("untrusted comment: ...\n<Base64>") or its
// Base64 line alone.
tl::expected<MinisignPublicKey, std::string> parse_public_key(std::string_view text);
// The definition's form: the Base64 of the whole public-key file.
tl::expected<MinisignPublicKey, std::string> parse_public_key_base64(std::string_view base64_of_file);

// `signature_file`: the signature file's text (four lines). Success only
// when both the signature of `message` and the global signature hold.
tl::expected<void, std::string> verify_minisign(const MinisignPublicKey& key, std::string_view message,
                                                std::string_view signature_file);

// The same for a file on disk, read piece by piece for the hashed form and
// mapped (not copied) for the legacy one.
tl::expected<void, std::string> verify_minisign_file(const MinisignPublicKey& key, const std::filesystem::path& file,
                                                     std::string_view signature_file);

// Standard Base64 (padding optional, line breaks ignored).
tl::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace palvren::app_updater
