#include "setup_sentry/scrub.hpp"

#include <cstdio>
#include <cstdlib>

namespace palvren::setup_sentry {
namespace {

// Written without whitespace or comments, so it reads the same with or
// without an extended-syntax flag.
constexpr const char* kScrubPattern =
    R"(\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b)"
    R"(|\b[0-7][0-9A-HJ-NP-TV-Z]{25}\b)"
    R"(|\b\d{6,}\b)";

util::Regex compile_scrub_regex() {
  auto regex = util::Regex::compile(kScrubPattern, {.case_insensitive = true});
  if (!regex) {
    std::fprintf(stderr, "sentry scrub regex is valid: %s\n", regex.error().c_str());
    std::abort();
  }
  return std::move(*regex);
}

}  // namespace

const util::Regex& scrub_regex() {
  static const util::Regex regex = compile_scrub_regex();
  return regex;
}

std::string scrub_identifiers(std::string_view text) { return scrub_regex().replace_all(text, "***"); }

}  // namespace palvren::setup_sentry
