/*
 * Turns JSON text or an already parsed value into an ordered DOM, then reads typed values and
 * records out of it with errors that say where they arose. For text, StrictSax builds the DOM and
 * files repeated keys under the JSON pointer of their object. ReadContext carries the same pointer
 * down during reading, so RecordReader::open() can look up the repeats of its own object. After
 * open(), a RecordReader collects errors while fields are read, and only finish() reports them.
 * The value and the duplicate table must outlive the contexts and readers that point to them.
 */
#include "apis/json_reader.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

namespace palvren::apis {
namespace {

// StrictSax and ReadContext::member() both escape keys here, and duplicate lookup works only while
// their pointers agree. Working character by character keeps the result unambiguous: "a/b" becomes
// "a~1b", while a literal "a~1b" becomes "a~01b".
std::string escape_pointer_token(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// The members of an ordered object, appended without the linear search of
// the object's own insertion (the caller knows the key is new).
using Members = Json::object_t::Container;

// Builds the DOM as nlohmann's own parser does (a key given twice keeps its
// first place and takes the last value) and notes, per object, the keys
// that occur twice; refuses excessive nesting. Each object indexes its keys
// as they arrive, so a reply of many keys, or many repeated ones, costs
// time in proportion to its size.
class StrictSax {
 public:
  StrictSax(Json& root, DuplicateKeys& duplicates) : root_(root), duplicates_(duplicates) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
  bool string(Json::string_t& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(Json::object(), true); }
  bool key(Json::string_t& k) {
    Frame& top = frames_.back();
    auto& members = static_cast<Members&>(top.container->get_ref<Json::object_t&>());
    // The index maps a key to its position in `members`. For {"a":1,"b":2,"a":3} the second "a"
    // finds position 0 again, so the result is a = 3, b = 2.
    const auto [at, added] = top.index.try_emplace(k, members.size());
    if (added) {
      members.emplace_back(k, nullptr);
    } else if (top.reported.insert(k).second) {
      // Each duplicated key is named once, at its second occurrence.
      duplicates_[pointer_of_top()].push_back(k);
    }
    // Taken only after the emplace_back() above, which may reallocate the members and would leave
    // an earlier pointer dangling.
    top.slot = &members[at->second].second;
    top.token = escape_pointer_token(k);
    return true;
  }
  // Only the bookkeeping goes; the finished container already sits in its parent, where open()
  // placed it.
  bool end_object() {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Json::array(), false); }
  bool end_array() {
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string& /*last_token*/, const nlohmann::detail::exception& ex) {
    // The library's text quotes the last token read; keep only its reason.
    std::string what = ex.what();
    const auto colon = what.rfind(": ");
    std::string reason = colon == std::string::npos ? what : what.substr(colon + 2);
    const auto dash = reason.find(" - ");
    if (dash != std::string::npos) reason = reason.substr(dash + 3);
    const auto last_read = reason.find("; last read");
    if (last_read != std::string::npos) reason.resize(last_read);
    error_ = fmt::format("invalid JSON at byte {}: {}", position, reason);
    // Returning false stops the parser, and parse_json_document() then fetches the text through
    // error().
    return false;
  }

  std::optional<std::string> error() const { return error_; }

 private:
  // State of one container that is still open. `container` and `slot` point into the DOM and own
  // nothing; `index`, `reported` and `slot` serve objects, `next_index` serves arrays.
  struct Frame {
    bool object = false;
    Json* container = nullptr;
    std::unordered_map<std::string, std::size_t> index;  // key -> member position
    std::set<std::string> reported;                      // keys already named as duplicates
    Json* slot = nullptr;                                // the value of the current key
    std::string token;                                   // current key (object) or index (array)
    std::size_t next_index = 0;
  };

  // Places a value where the parser stands: the root, the array's next
  // element or the current key's value. A container's members never move
  // while one of its children is open, so the places stay valid.
  Json* place(Json value) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& top = frames_.back();
    if (!top.object) {
      // The index is recorded before the element is opened, so that a repeated key inside it gets
      // the right pointer, such as "/x/1" for the second element of "x".
      top.token = std::to_string(top.next_index++);
      auto& elements = top.container->get_ref<Json::array_t&>();
      // Growing the array may move earlier elements, but those are closed and no frame points to
      // them any more.
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *top.slot = std::move(value);
    return top.slot;
  }
  bool put(Json value) {
    place(std::move(value));
    return true;
  }
  bool open(Json container, bool object) {
    // Checked before anything is placed: 256 open containers are accepted and the next one is
    // refused. The parser does not call parse_error() when a handler returns false, so the message
    // has to be set here.
    if (frames_.size() >= kMaxJsonDepth) {
      error_ = fmt::format("invalid JSON: nested deeper than {} levels", kMaxJsonDepth);
      return false;
    }
    // Must come before the push, since place() takes the last frame to be the parent of the new
    // container.
    Json* at = place(std::move(container));
    frames_.push_back(Frame{object, at, {}, {}, nullptr, {}, 0});
    return true;
  }
  std::string pointer_of_top() const {
    std::string out;
    // The innermost frame's own token is left out because it names a member of that object, not
    // the object itself. At the top level the result is "".
    for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
      out += '/';
      out += frames_[i].token;
    }
    return out;
  }

  Json& root_;
  DuplicateKeys& duplicates_;
  // Open containers from the outermost to the innermost; empty before the root value and again
  // after it.
  std::vector<Frame> frames_;
  std::optional<std::string> error_;
};

ReadResult<Json> convert(const nlohmann::json& value, std::size_t depth) {
  // The root counts as depth 0 and scalars are counted too, so a number inside 256 nested arrays
  // stands at depth 256 and still passes.
  if (depth > kMaxJsonDepth) {
    return tl::unexpected(fmt::format("invalid JSON: nested deeper than {} levels", kMaxJsonDepth));
  }
  if (value.is_object()) {
    // The source's keys are unique: appended as they come, without a search.
    Json out = Json::object();
    auto& members = static_cast<Members&>(out.get_ref<Json::object_t&>());
    members.reserve(value.size());
    // The source keeps its keys sorted, so the "ordered" result has them in that order and not in
    // the order of the original text.
    for (const auto& [k, v] : value.items()) {
      auto c = convert(v, depth + 1);
      if (!c) return c;
      members.emplace_back(k, std::move(*c));
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) {
      auto c = convert(v, depth + 1);
      if (!c) return c;
      out.push_back(std::move(*c));
    }
    return out;
  }
  // Signed and unsigned integers keep their separate types, which the integer readers below test
  // for.
  switch (value.type()) {
    case nlohmann::json::value_t::null: return Json(nullptr);
    case nlohmann::json::value_t::boolean: return Json(value.get<bool>());
    case nlohmann::json::value_t::number_integer: return Json(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return Json(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return Json(value.get<double>());
    case nlohmann::json::value_t::string: return Json(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::binary: return Json::binary(value.get_binary());
    default: return Json(nullptr);
  }
}

// Has static lifetime because duplicate_keys() returns a reference to it when there is nothing to
// report.
const std::vector<std::string> kNoKeys;

}  // namespace

ReadResult<JsonDocument> parse_json_document(std::string_view text) {
  JsonDocument doc;
  StrictSax sax(doc.value, doc.duplicates);
  bool ok = false;
  try {
    // The handler writes straight into `doc` through references, so on failure `doc` may be half
    // built; it is returned only when parsing succeeds.
    ok = Json::sax_parse(text, &sax, Json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& e) {
    return tl::unexpected(fmt::format("invalid JSON: {}", e.what()));
  }
  if (!ok) return tl::unexpected(sax.error().value_or("invalid JSON"));
  return doc;
}

ReadResult<Json> to_ordered_json(const nlohmann::json& value) { return convert(value, 0); }

// Keeps two spellings of the place: the escaped pointer for looking up duplicates and the plain
// path for messages. Member "a/b" of the top level has pointer "/a~1b" and path "a/b".
ReadContext ReadContext::member(std::string_view key) const {
  ReadContext c;
  c.duplicates_ = duplicates_;
  c.pointer_ = pointer_ + "/" + escape_pointer_token(key);
  c.path_ = path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
  return c;
}

ReadContext ReadContext::element(std::size_t index) const {
  ReadContext c;
  c.duplicates_ = duplicates_;
  c.pointer_ = fmt::format("{}/{}", pointer_, index);
  c.path_ = fmt::format("{}[{}]", path_, index);
  return c;
}

const std::vector<std::string>& ReadContext::duplicate_keys() const {
  // Contexts for already parsed values carry no table, so their objects count as having no
  // repeated keys.
  if (!duplicates_) return kNoKeys;
  auto it = duplicates_->find(pointer_);
  return it == duplicates_->end() ? kNoKeys : it->second;
}

std::string ReadContext::location() const { return path_.empty() ? std::string() : fmt::format(" at `{}`", path_); }

std::string describe_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    default: return "value";
  }
}

std::string invalid_type(const Json& found, std::string_view expected, const ReadContext& ctx) {
  return fmt::format("invalid type: {}, expected {}{}", describe_json(found), expected, ctx.location());
}

// For a value of an acceptable JSON type whose size or shape does not fit, such as "invalid value:
// integer `-1`, expected u32 at `fields[0].id`".
std::string invalid_value(const Json& found, std::string_view expected, const ReadContext& ctx) {
  return fmt::format("invalid value: {}, expected {}{}", describe_json(found), expected, ctx.location());
}

ReadResult<std::string> read_string(const Json& value, const ReadContext& ctx) {
  if (!value.is_string()) return tl::unexpected(invalid_type(value, "a string", ctx));
  return value.get<std::string>();
}

ReadResult<bool> read_bool(const Json& value, const ReadContext& ctx) {
  if (!value.is_boolean()) return tl::unexpected(invalid_type(value, "a boolean", ctx));
  return value.get<bool>();
}

ReadResult<std::int32_t> read_i32(const Json& value, const ReadContext& ctx) {
  // The unsigned test has to come first because is_number_integer() is true for unsigned values as
  // well. Read as int64, 18446744073709551615 would turn into -1 and pass the range check below. A
  // float such as 5.0 matches neither branch and fails as a wrong type.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT32_MAX)) return tl::unexpected(invalid_value(value, "i32", ctx));
    return static_cast<std::int32_t>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < INT32_MIN || v > INT32_MAX) return tl::unexpected(invalid_value(value, "i32", ctx));
    return static_cast<std::int32_t>(v);
  }
  return tl::unexpected(invalid_type(value, "i32", ctx));
}

ReadResult<std::uint64_t> read_u64(const Json& value, const ReadContext& ctx) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // The parser stores non-negative integers as unsigned, so from text only negative numbers get
  // here; a value built in code may also hold a non-negative signed one. An integer too large for
  // 64 bits is parsed as a float and fails as a wrong type.
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < 0) return tl::unexpected(invalid_value(value, "u64", ctx));
    return static_cast<std::uint64_t>(v);
  }
  return tl::unexpected(invalid_type(value, "u64", ctx));
}

ReadResult<std::int64_t> read_i64(const Json& value, const ReadContext& ctx) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    // 9223372036854775807 is the largest value accepted; one more would not fit the signed result.
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return tl::unexpected(invalid_value(value, "i64", ctx));
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return tl::unexpected(invalid_type(value, "i64", ctx));
}

ReadResult<std::uint32_t> read_u32(const Json& value, const ReadContext& ctx) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > UINT32_MAX) return tl::unexpected(invalid_value(value, "u32", ctx));
    return static_cast<std::uint32_t>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    // The sign is tested as well as the upper limit, since the cast would otherwise turn -1 into
    // 4294967295.
    if (v < 0 || v > static_cast<std::int64_t>(UINT32_MAX)) return tl::unexpected(invalid_value(value, "u32", ctx));
    return static_cast<std::uint32_t>(v);
  }
  return tl::unexpected(invalid_type(value, "u32", ctx));
}

ReadResult<Json> read_any(const Json& value, const ReadContext&) { return value; }

// Returns a position in `texts`, so callers depend on the order of that list. Matching is exact,
// including case, and `fallback` covers only an unknown text: a wrong JSON type or a malformed
// object still fails.
ReadResult<std::size_t> read_enum_index(const Json& value, const ReadContext& ctx, std::string_view enum_name,
                                        const std::vector<std::string_view>& texts,
                                        std::optional<std::size_t> fallback) {
  const std::string* text = nullptr;
  if (value.is_string()) {
    text = &value.get_ref<const std::string&>();
  } else if (value.is_object()) {
    if (value.size() != 1) {
      return tl::unexpected(invalid_value(value, fmt::format("map with a single key (enum {})", enum_name), ctx));
    }
    const auto first = value.begin();
    if (!first.value().is_null()) return tl::unexpected(invalid_type(first.value(), "unit variant", ctx));
    // Points at the key inside `value` instead of copying it, so `text` stays usable after the
    // iterator is gone.
    text = &first.key();
  } else {
    return tl::unexpected(invalid_type(value, fmt::format("enum {}", enum_name), ctx));
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (*text == texts[i]) return i;
  }
  if (fallback) return *fallback;
  std::string expected;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    expected += fmt::format("{}`{}`", i == 0 ? "" : ", ", texts[i]);
  }
  return tl::unexpected(fmt::format("unknown variant `{}`, expected one of {}", *text, expected));
}

ReadResult<Json> sequence_as_record(const Json& array, std::string_view record_name,
                                    const std::vector<std::string_view>& keys) {
  if (array.size() < keys.size()) {
    return tl::unexpected(
        fmt::format("invalid length {}, expected {} with {} elements", array.size(), record_name, keys.size()));
  }
  if (array.size() > keys.size()) {
    return tl::unexpected(fmt::format("invalid length {}, expected fewer elements in array", array.size()));
  }
  Json object = Json::object();
  // With keys "id" and "name", [7,"x"] becomes {"id":7,"name":"x"}. The length checks above make
  // array[i] valid for every key.
  for (std::size_t i = 0; i < keys.size(); ++i) object[std::string(keys[i])] = array[i];
  return object;
}

// Each field needs at least one key, because front() is taken without a check. The reader keeps a
// pointer to `value` and views of the key texts, so both must outlive it. Repeated keys that
// belong to no declared field are ignored.
ReadResult<RecordReader> RecordReader::open(const Json& value, std::string_view record_name, const ReadContext& ctx,
                                            std::vector<Field> fields) {
  if (!value.is_object()) return tl::unexpected(invalid_type(value, record_name, ctx));
  RecordReader reader(value, ctx);
  reader.fields_ = std::move(fields);
  // A record key given twice, or two spellings of one field.
  for (const auto& dup : ctx.duplicate_keys()) {
    for (const auto& f : reader.fields_) {
      if (std::find(f.keys.begin(), f.keys.end(), dup) != f.keys.end()) {
        return tl::unexpected(fmt::format("duplicate field `{}`", f.keys.front()));
      }
    }
  }
  // Catches two accepted spellings side by side, which the duplicate table cannot show because the
  // keys differ. With keys "first_name" and "firstName" both present, the error names
  // `first_name`, even if one of them is null.
  for (const auto& f : reader.fields_) {
    std::size_t present = 0;
    for (auto k : f.keys) present += value.contains(k) ? 1 : 0;
    if (present > 1) return tl::unexpected(fmt::format("duplicate field `{}`", f.keys.front()));
  }
  return reader;
}

RecordReader::Found RecordReader::find(std::string_view canonical_key) const {
  for (const auto& f : fields_) {
    if (f.keys.front() != canonical_key) continue;
    // At most one spelling can be present after open(), so the order of the keys does not affect
    // the result. The context gets the spelling actually found, and messages therefore show the
    // key as it was sent.
    for (auto k : f.keys) {
      auto it = object_->find(k);
      if (it != object_->end()) return {&*it, ctx_.member(k)};
    }
    return {nullptr, {}};
  }
  // A key that was never declared looks just like an absent one: required() reports it missing,
  // and optional() leaves the output empty.
  return {nullptr, {}};
}

void RecordReader::note_missing(std::string_view key) {
  if (!missing_error_) missing_error_ = fmt::format("missing field `{}`", key);
}

ReadResult<void> RecordReader::finish() const {
  // A bad value outranks a missing field even when the missing one was noted first. Outputs read
  // before or after an error may already be filled, so callers should use them only when this
  // succeeds.
  if (value_error_) return tl::unexpected(*value_error_);
  if (missing_error_) return tl::unexpected(*missing_error_);
  return {};
}

std::string debug_optional(const std::optional<std::string>& value) {
  // The {:?} format quotes the text and escapes special characters, so a line break in the value
  // shows as \n and the log entry stays on one line.
  return value ? fmt::format("Some({:?})", *value) : std::string("None");
}

std::string dump_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace palvren::apis
