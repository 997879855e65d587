#pragma once
// Removing identifiers from error reports before they leave the process:
// UUIDs, ULIDs and integers of six or more digits become "***".

#include <string>
#include <string_view>

#include "utils/regex.hpp"

namespace palvren::setup_sentry {

// The one pattern, compiled once per process on first use (case-insensitive;
// Unicode word boundaries and digits). Alternatives in this order: UUID,
// ULID (26 Crockford base-32 characters, the first 0-7), six or more digits.
const util::Regex& scrub_regex();

// `text` with every match of scrub_regex() replaced by "***", scanning left
// to right without overlaps (the first alternative that matches wins).
std::string scrub_identifiers(std::string_view text);

}  // namespace palvren::setup_sentry
