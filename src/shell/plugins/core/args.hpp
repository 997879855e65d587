#pragma once
// Argument reading and the common error texts of the shell's own plugins.
//
//   auto label = args::optional_string(request.args, "label", command);
//   if (!label) co_return tl::unexpected(label.error());

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace palvren::shell::args {

// "invalid args `<key>` for command `<command>`: <what>"
std::string invalid(std::string_view key, std::string_view command, std::string_view what);
// "Command <command> not found"
std::string not_found(std::string_view command);
// "<key> is not supported on this platform" (key: "plugin:<id>|<command>")
std::string not_supported(std::string_view plugin, std::string_view command);

tl::expected<std::string, std::string> string(const nlohmann::json& args, std::string_view key,
                                              std::string_view command);
// Absent or null: nullopt.
tl::expected<std::optional<std::string>, std::string> optional_string(const nlohmann::json& args,
                                                                      std::string_view key, std::string_view command);
tl::expected<std::int64_t, std::string> integer(const nlohmann::json& args, std::string_view key,
                                                std::string_view command);
tl::expected<double, std::string> number(const nlohmann::json& args, std::string_view key, std::string_view command);
tl::expected<std::optional<bool>, std::string> optional_bool(const nlohmann::json& args, std::string_view key,
                                                             std::string_view command);
// An array of strings.
tl::expected<std::vector<std::string>, std::string> strings(const nlohmann::json& args, std::string_view key,
                                                            std::string_view command);

}  // namespace palvren::shell::args
