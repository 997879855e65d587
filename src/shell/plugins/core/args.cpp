/*
 * Reads typed values out of a command's JSON arguments and builds the error texts that go with
 * them. Each typed reader looks its key up through find, checks the JSON type, and returns either
 * the converted value or a finished message from invalid. The key and command passed to a reader
 * serve the lookup and the message, so a caller can hand the error on unchanged. No state is kept
 * between calls.
 */
#include "shell/plugins/core/args.hpp"

#include <fmt/format.h>

namespace palvren::shell::args {
namespace {

// Folds three cases into nullptr: args is not an object, the key is absent, or its value is null.
// The readers therefore treat an explicit null like a missing key. The pointer refers into args
// and is valid only while args lives unchanged.
const nlohmann::json* find(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  return it == args.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace

// For key "x", command "monitor_from_point" and what "expected a number" this gives: invalid args
// `x` for command `monitor_from_point`: expected a number.
std::string invalid(std::string_view key, std::string_view command, std::string_view what) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, what);
}

std::string not_found(std::string_view command) { return fmt::format("Command {} not found", command); }

std::string not_supported(std::string_view plugin, std::string_view command) {
  return fmt::format("plugin:{}|{} is not supported on this platform", plugin, command);
}

tl::expected<std::string, std::string> string(const nlohmann::json& args, std::string_view key,
                                              std::string_view command) {
  const nlohmann::json* value = find(args, key);
  if (value == nullptr) return tl::unexpected(invalid(key, command, "missing required key"));
  if (!value->is_string()) return tl::unexpected(invalid(key, command, "expected a string"));
  return value->get<std::string>();
}

tl::expected<std::optional<std::string>, std::string> optional_string(const nlohmann::json& args,
                                                                      std::string_view key,
                                                                      std::string_view command) {
  const nlohmann::json* value = find(args, key);
  // Absence is a success holding an empty optional, so callers test twice: first for an error,
  // then for a value. A value of the wrong type is still an error.
  if (value == nullptr) return std::optional<std::string>{};
  if (!value->is_string()) return tl::unexpected(invalid(key, command, "expected a string"));
  return std::optional<std::string>(value->get<std::string>());
}

tl::expected<std::int64_t, std::string> integer(const nlohmann::json& args, std::string_view key,
                                                std::string_view command) {
  const nlohmann::json* value = find(args, key);
  if (value == nullptr) return tl::unexpected(invalid(key, command, "missing required key"));
  // Goes by how the number is stored, not by its value: 3 is accepted, while 3.0 is held as
  // floating point and refused.
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return tl::unexpected(invalid(key, command, "expected an integer"));
}

tl::expected<double, std::string> number(const nlohmann::json& args, std::string_view key, std::string_view command) {
  const nlohmann::json* value = find(args, key);
  if (value == nullptr) return tl::unexpected(invalid(key, command, "missing required key"));
  // Accepts integers as well as fractions, so 5 comes back as 5.0. A string such as "5" is not
  // converted.
  if (!value->is_number()) return tl::unexpected(invalid(key, command, "expected a number"));
  return value->get<double>();
}

tl::expected<std::optional<bool>, std::string> optional_bool(const nlohmann::json& args, std::string_view key,
                                                             std::string_view command) {
  const nlohmann::json* value = find(args, key);
  if (value == nullptr) return std::optional<bool>{};
  if (!value->is_boolean()) return tl::unexpected(invalid(key, command, "expected a boolean"));
  return std::optional<bool>(value->get<bool>());
}

tl::expected<std::vector<std::string>, std::string> strings(const nlohmann::json& args, std::string_view key,
                                                            std::string_view command) {
  const nlohmann::json* value = find(args, key);
  if (value == nullptr) return tl::unexpected(invalid(key, command, "missing required key"));
  if (!value->is_array()) return tl::unexpected(invalid(key, command, "expected an array of strings"));
  std::vector<std::string> out;
  for (const auto& item : *value) {
    // One item of another type fails the whole call, and the items already collected are dropped.
    // An empty array passes and gives an empty vector.
    if (!item.is_string()) return tl::unexpected(invalid(key, command, "expected an array of strings"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace palvren::shell::args
