/*
 * Keeps header fields as an ordered list in which a name may repeat, and checks names and values
 * against what HTTP allows. Names are lowercased when a field is added, and lookups fold only the
 * name they are given. The validity checks are separate: adding a field does not run them, so a
 * caller has to ask.
 */
#include "http_client/headers.hpp"

#include <algorithm>

namespace palvren::http {

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {
// `stored_lower` must already be lowercase; an uppercase letter there would never match.
bool equals_lower(std::string_view stored_lower, std::string_view name) {
  if (stored_lower.size() != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (stored_lower[i] != c) return false;
  }
  return true;
}
}  // namespace

HeaderMap::HeaderMap(std::initializer_list<Field> fields) {
  for (const auto& [name, value] : fields) append(name, value);
}

std::optional<std::string> HeaderMap::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (equals_lower(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> HeaderMap::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (equals_lower(n, name)) out.push_back(v);
  }
  return out;
}

bool HeaderMap::contains(std::string_view name) const { return get(name).has_value(); }

// With a:1, b:2, a:3, set("A", "9") leaves a:9, b:2: the first match keeps its place and later
// ones go.
void HeaderMap::set(std::string_view name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return equals_lower(f.first, name); });
  if (first == fields_.end()) {
    fields_.emplace_back(to_lower_ascii(name), std::move(value));
    return;
  }
  first->second = std::move(value);
  const auto index = static_cast<std::size_t>(first - fields_.begin());
  auto tail = std::remove_if(fields_.begin() + static_cast<std::ptrdiff_t>(index) + 1, fields_.end(),
                             [&](const Field& f) { return equals_lower(f.first, name); });
  fields_.erase(tail, fields_.end());
}

void HeaderMap::append(std::string_view name, std::string value) {
  fields_.emplace_back(to_lower_ascii(name), std::move(value));
}

std::size_t HeaderMap::erase(std::string_view name) {
  const auto before = fields_.size();
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return equals_lower(f.first, name); }),
                fields_.end());
  return before - fields_.size();
}

void HeaderMap::replace_from(const HeaderMap& other) {
  std::vector<std::string> done;
  for (const auto& [name, value] : other.fields_) {
    // A name met before was already cleared, so this is a further value of it; erasing again would
    // lose the earlier one. With a:1, b:2 here and a:3, a:4 in `other`, the result is b:2, a:3,
    // a:4.
    if (std::find(done.begin(), done.end(), name) != done.end()) {
      append(name, value);
      continue;
    }
    done.push_back(name);
    erase(name);
    append(name, value);
  }
}

bool HeaderMap::is_valid_name(std::string_view name) {
  // all_of is true for an empty range, so the empty name needs its own check.
  if (name.empty()) return false;
  constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return std::all_of(name.begin(), name.end(), [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kSpecials.find(c) != std::string_view::npos;
  });
}

bool HeaderMap::is_valid_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    // Where char is signed, bytes from 0x80 up are negative and would fail the 0x20 test without
    // this cast. An empty value is valid.
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

}  // namespace palvren::http
