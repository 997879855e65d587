/*
 * Builds envelopes from events, sessions and attachments, and converts them to and from their
 * line-based byte form. The add methods append a header and a finished payload; serialize() then
 * writes these in insertion order, and parse() reads them back. The payload length ties both
 * directions together, since it lets a payload hold newlines or binary data without being mistaken
 * for the next header.
 */
#include "setup_sentry/envelope.hpp"

namespace palvren::sentry {

void Envelope::add_event(const Event& event) {
  header["event_id"] = event.event_id;
  // The replace handler swaps invalid UTF-8 for U+FFFD, where the default handler would throw. The
  // length is taken from the dumped text, before the payload is moved away.
  std::string payload = event.to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  items.push_back({{{"type", "event"}, {"length", payload.size()}}, std::move(payload)});
}

void Envelope::add_session(const Session& session) {
  std::string payload = session.to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  items.push_back({{{"type", "session"}, {"length", payload.size()}}, std::move(payload)});
}

void Envelope::add_attachment(std::string filename, std::string bytes, std::string attachment_type,
                              std::string content_type) {
  nlohmann::json item_header = {{"type", "attachment"},
                                {"length", bytes.size()},
                                {"filename", std::move(filename)},
                                {"attachment_type", std::move(attachment_type)},
                                {"content_type", std::move(content_type)}};
  items.push_back({std::move(item_header), std::move(bytes)});
}

// The pointer refers into items, so adding another item may invalidate it.
const EnvelopeItem* Envelope::find(std::string_view type) const {
  for (const EnvelopeItem& item : items) {
    if (item.type() == type) return &item;
  }
  return nullptr;
}

std::string Envelope::serialize() const {
  constexpr auto replace = nlohmann::json::error_handler_t::replace;
  std::string out = header.dump(-1, ' ', false, replace);
  out += '\n';
  for (const EnvelopeItem& item : items) {
    // The length is set again on a copy, so it matches the payload even if the item was changed
    // after being added. Compact JSON escapes newlines, which keeps each header on one line.
    nlohmann::json h = item.header;
    h["length"] = item.payload.size();
    out += h.dump(-1, ' ', false, replace);
    out += '\n';
    out += item.payload;
    out += '\n';
  }
  return out;
}

tl::expected<Envelope, std::string> Envelope::parse(std::string_view text) {
  Envelope envelope;
  // Takes the text up to the next newline and moves past it; a last line without a newline yields
  // the remainder.
  auto take_line = [&text]() -> std::optional<std::string_view> {
    if (text.empty()) return std::nullopt;
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    return line;
  };
  auto first = take_line();
  if (!first) return tl::unexpected(std::string("empty envelope"));
  // With exceptions off, malformed JSON gives a discarded value, which fails the is_object() test
  // below.
  envelope.header = nlohmann::json::parse(*first, nullptr, false);
  if (!envelope.header.is_object()) return tl::unexpected(std::string("bad envelope header"));
  while (!text.empty()) {
    auto line = take_line();
    if (!line || line->empty()) continue;
    EnvelopeItem item;
    item.header = nlohmann::json::parse(*line, nullptr, false);
    if (!item.header.is_object()) return tl::unexpected(std::string("bad item header"));
    // A length that is absent, negative or not an integer falls back to reading one line as the
    // payload.
    if (auto length = item.header.find("length"); length != item.header.end() && length->is_number_unsigned()) {
      const auto n = length->get<std::size_t>();
      if (n > text.size()) return tl::unexpected(std::string("truncated item"));
      item.payload = std::string(text.substr(0, n));
      text.remove_prefix(n);
      // The newline after a payload is not counted in its length, so it is skipped here if
      // present.
      if (!text.empty() && text.front() == '\n') text.remove_prefix(1);
    } else {
      item.payload = std::string(take_line().value_or(std::string_view()));
    }
    envelope.items.push_back(std::move(item));
  }
  return envelope;
}

}  // namespace palvren::sentry
