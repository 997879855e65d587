#pragma once
// Strict reading of backend records from JSON.
//
// Records are read all or nothing: members in any order, unknown members
// skipped, a record key given twice fails ("duplicate field `x`"), a missing
// required key fails ("missing field `x`"), a value of the wrong JSON type
// fails ("invalid type: string, expected a boolean at `gdpr`"). Nothing is
// coerced. Error texts never quote the contents of a string value, so a
// failed read of a profile puts no e-mail address or name into a log line.
//
// Text input goes through parse_json_document(), which also notes keys that
// occur twice in one object (a parsed JSON value has already lost them).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>
#include <type_traits>

namespace palvren::apis {

// Objects keep their members in arrival order.
using Json = nlohmann::ordered_json;

template <class T>
using ReadResult = tl::expected<T, std::string>;

// Keys that occurred more than once, per object (JSON pointer of the object,
// "" for the top level), in arrival order.
using DuplicateKeys = std::map<std::string, std::vector<std::string>>;

struct JsonDocument {
  Json value;
  DuplicateKeys duplicates;
};

// Objects and arrays nested deeper than this are refused.
inline constexpr std::size_t kMaxJsonDepth = 256;

// One JSON value followed by nothing but white space. Invalid UTF-8, syntax
// errors and excessive nesting give an error naming the byte offset.
ReadResult<JsonDocument> parse_json_document(std::string_view text);

// An already parsed value in the record reader's form (refused when nested
// deeper than kMaxJsonDepth).
ReadResult<Json> to_ordered_json(const nlohmann::json& value);

// Where in the document a value stands.
class ReadContext {
 public:
  ReadContext() = default;
  explicit ReadContext(const DuplicateKeys* duplicates) : duplicates_(duplicates) {}

  ReadContext member(std::string_view key) const;
  ReadContext element(std::size_t index) const;

  // "fields[0].id"; empty for the top level.
  const std::string& path() const { return path_; }
  // The keys given twice in the object at this place (empty when none).
  const std::vector<std::string>& duplicate_keys() const;

  // " at `path`", or "" at the top level.
  std::string location() const;

 private:
  const DuplicateKeys* duplicates_ = nullptr;
  std::string pointer_;
  std::string path_;
};

// "string", "integer `5`", "boolean `true`", "map", "sequence", "null", ...
std::string describe_json(const Json& value);
std::string invalid_type(const Json& found, std::string_view expected, const ReadContext& ctx);
std::string invalid_value(const Json& found, std::string_view expected, const ReadContext& ctx);

// ---- value readers --------------------------------------------------------
template <class T>
using Reader = std::function<ReadResult<T>(const Json&, const ReadContext&)>;

ReadResult<std::string> read_string(const Json& value, const ReadContext& ctx);
ReadResult<bool> read_bool(const Json& value, const ReadContext& ctx);
ReadResult<std::int32_t> read_i32(const Json& value, const ReadContext& ctx);
ReadResult<std::uint64_t> read_u64(const Json& value, const ReadContext& ctx);
ReadResult<std::int64_t> read_i64(const Json& value, const ReadContext& ctx);
ReadResult<std::uint32_t> read_u32(const Json& value, const ReadContext& ctx);
// Any JSON value, kept whole.
ReadResult<Json> read_any(const Json& value, const ReadContext& ctx);

template <class T>
ReadResult<std::vector<T>> read_list(const Json& value, const ReadContext& ctx,
                                     const std::type_identity_t<Reader<T>>& element) {
  if (!value.is_array()) return tl::unexpected(invalid_type(value, "a sequence", ctx));
  std::vector<T> out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto item = element(value[i], ctx.element(i));
    if (!item) return tl::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

// A list element that may be null (absent).
template <class T>
Reader<std::optional<T>> nullable(Reader<T> inner) {
  return [inner = std::move(inner)](const Json& value, const ReadContext& ctx) -> ReadResult<std::optional<T>> {
    if (value.is_null()) return std::optional<T>{};
    auto v = inner(value, ctx);
    if (!v) return tl::unexpected(std::move(v.error()));
    return std::optional<T>(std::move(*v));
  };
}

// A unit enumeration: a JSON string with one of `texts`, or the generic
// object form {"<text>": null}. `fallback` (when given) is taken for an
// unknown text instead of failing.
ReadResult<std::size_t> read_enum_index(const Json& value, const ReadContext& ctx, std::string_view enum_name,
                                        const std::vector<std::string_view>& texts,
                                        std::optional<std::size_t> fallback = std::nullopt);

// The sequence form of a record: exactly one value per key, in order, turned
// into the object form. Wrong lengths fail with "invalid length ...".
ReadResult<Json> sequence_as_record(const Json& array, std::string_view record_name,
                                    const std::vector<std::string_view>& keys);

// ---- records ----------------------------------------------------------------
// Reads one record object. Declare every field with its keys (the first is
// the canonical key named in messages; more keys are accepted spellings),
// read them with required()/optional()/with_default(), then finish().
// Errors are kept in the order a reader of the members would meet them:
// a duplicate key first, then a bad value, then the first missing required
// field in declaration order.
class RecordReader {
 public:
  struct Field {
    std::vector<std::string_view> keys;
  };

  // Fails when `value` is not an object ("invalid type: ..., expected
  // struct X").
  static ReadResult<RecordReader> open(const Json& value, std::string_view record_name, const ReadContext& ctx,
                                       std::vector<Field> fields);

  template <class T>
  void required(std::string_view key, T& out, const std::type_identity_t<Reader<T>>& read) {
    const auto [member, member_ctx] = find(key);
    if (!member) return note_missing(key);
    assign(read(*member, member_ctx), out);
  }

  // Missing or null: absent.
  template <class T>
  void optional(std::string_view key, std::optional<T>& out, const std::type_identity_t<Reader<T>>& read) {
    const auto [member, member_ctx] = find(key);
    if (!member || member->is_null()) {
      out.reset();
      return;
    }
    T value{};
    if (assign(read(*member, member_ctx), value)) out = std::move(value);
  }

  // Missing: `fallback`; present (null included) is read.
  template <class T>
  void with_default(std::string_view key, T& out, const std::type_identity_t<Reader<T>>& read,
                    std::type_identity_t<T> fallback) {
    const auto [member, member_ctx] = find(key);
    if (!member) {
      out = std::move(fallback);
      return;
    }
    assign(read(*member, member_ctx), out);
  }

  ReadResult<void> finish() const;

 private:
  RecordReader(const Json& object, ReadContext ctx) : object_(&object), ctx_(std::move(ctx)) {}

  struct Found {
    const Json* value;
    ReadContext ctx;
  };
  Found find(std::string_view canonical_key) const;
  void note_missing(std::string_view key);
  template <class T>
  bool assign(ReadResult<T> result, T& out) {
    if (!result) {
      if (!value_error_) value_error_ = std::move(result.error());
      return false;
    }
    out = std::move(*result);
    return true;
  }

  const Json* object_;
  ReadContext ctx_;
  std::vector<Field> fields_;
  std::optional<std::string> value_error_;
  std::optional<std::string> missing_error_;
};

// Reads a record from JSON text (the whole text) with `read`.
template <class T>
ReadResult<T> read_document(std::string_view text, const std::type_identity_t<Reader<T>>& read) {
  auto doc = parse_json_document(text);
  if (!doc) return tl::unexpected(std::move(doc.error()));
  return read(doc->value, ReadContext(&doc->duplicates));
}

// Reads a record from an already parsed value with `read`.
template <class T>
ReadResult<T> read_value(const nlohmann::json& value, const std::type_identity_t<Reader<T>>& read) {
  auto ordered = to_ordered_json(value);
  if (!ordered) return tl::unexpected(std::move(ordered.error()));
  return read(*ordered, ReadContext());
}

// An optional value for a written record: the value, or null.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// For log forms: Some("text") or None.
std::string debug_optional(const std::optional<std::string>& value);

// Compact JSON text; invalid UTF-8 in strings is replaced, never thrown.
std::string dump_compact(const Json& value);

}  // namespace palvren::apis
