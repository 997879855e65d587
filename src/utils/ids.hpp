#pragma once
// Identifiers: random version-4 UUIDs, UUID parsing and ULIDs.
//
// Randomness comes from the operating system (getrandom), never from a
// seeded generator, so ids made in two processes started at the same
// moment do not collide.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace palvren::util {

using UuidBytes = std::array<std::uint8_t, 16>;

// Fills `out` with random bytes from the operating system.
void os_random_bytes(std::uint8_t* out, std::size_t size);

// A random version-4 UUID (RFC 4122 variant).
UuidBytes new_uuid_v4_bytes();
// Its canonical text: 36 lower-case characters, 8-4-4-4-12.
std::string new_uuid_v4();
// 32 lower-case hexadecimal characters, no hyphens.
std::string new_uuid_v4_simple();

std::string uuid_to_string(const UuidBytes& bytes);

// Reads the hyphenated form (8-4-4-4-12, either case), the 32-digit simple
// form, and either of them in braces or with a "urn:uuid:" prefix. Any
// other text: nullopt.
std::optional<UuidBytes> parse_uuid(std::string_view text);
bool is_uuid(std::string_view text);

// A ULID: 26 Crockford base-32 characters, the first 10 the milliseconds
// since 1970 (48 bits), the rest 80 random bits. Ids made later sort after
// earlier ones (within one millisecond the random part is increased, so
// one process's ids also sort in the order they were made).
std::string new_ulid();
// The ULID of `unix_ms` with the given random part (for tests).
std::string ulid_from(std::uint64_t unix_ms, const std::array<std::uint8_t, 10>& random);

// Whether an id given by a page or a backend may name one path segment (of
// an address or a folder): not empty, not made only of dots ("." and ".."
// name the segment itself or its parent), and holding no '/' or '\\'.
bool is_segment_safe_id(std::string_view id);

}  // namespace palvren::util
