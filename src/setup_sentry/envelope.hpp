#pragma once
// Envelopes: what the client sends to the service. A JSON header line, then
// items, each a JSON header line (its "type" and "length") and its payload.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "setup_sentry/event.hpp"

namespace palvren::sentry {

struct EnvelopeItem {
  nlohmann::json header;
  std::string payload;
  std::string type() const {
    auto it = header.find("type");
    return it != header.end() && it->is_string() ? it->get<std::string>() : std::string();
  }
};

struct Envelope {
  nlohmann::json header = nlohmann::json::object();
  std::vector<EnvelopeItem> items;

  void add_event(const Event& event);
  void add_session(const Session& session);
  // `attachment_type` "event.minidump" marks a crash dump.
  void add_attachment(std::string filename, std::string bytes, std::string attachment_type,
                      std::string content_type = "application/octet-stream");

  // The first item of `type`, or nullptr.
  const EnvelopeItem* find(std::string_view type) const;

  std::string serialize() const;
  static tl::expected<Envelope, std::string> parse(std::string_view text);
};

}  // namespace palvren::sentry
