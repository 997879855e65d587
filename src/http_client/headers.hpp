#pragma once
// HTTP header fields in order. Names are stored in lowercase (HTTP names
// are case-insensitive), so every lookup ignores case; a name may occur
// several times.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace palvren::http {

class HeaderMap {
 public:
  using Field = std::pair<std::string, std::string>;

  HeaderMap() = default;
  HeaderMap(std::initializer_list<Field> fields);

  // The first value of `name`, or nullopt.
  std::optional<std::string> get(std::string_view name) const;
  std::vector<std::string> get_all(std::string_view name) const;
  bool contains(std::string_view name) const;

  // Replaces every field called `name` by one with `value` (at the place of
  // the first one, or at the end).
  void set(std::string_view name, std::string value);
  // Adds a field after the others.
  void append(std::string_view name, std::string value);
  // Removes every field called `name`; returns how many were removed.
  std::size_t erase(std::string_view name);
  // For each name in `other`, replaces all values of that name here by the
  // values in `other`.
  void replace_from(const HeaderMap& other);

  const std::vector<Field>& fields() const { return fields_; }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }
  bool operator==(const HeaderMap&) const = default;

  // A token of visible characters without separators (RFC 9110).
  static bool is_valid_name(std::string_view name);
  // Horizontal tab, 0x20-0x7E and 0x80-0xFF; no other control byte, no 0x7F.
  static bool is_valid_value(std::string_view value);

 private:
  std::vector<Field> fields_;
};

std::string to_lower_ascii(std::string_view text);

}  // namespace palvren::http
