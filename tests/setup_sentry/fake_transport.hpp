#pragma once

#include <mutex>
#include <vector>

#include "setup_sentry/transport.hpp"

namespace palvren::sentry::testing {

// Keeps what would be sent.
class FakeTransport final : public Transport {
 public:
  void send(Envelope envelope) override {
    std::lock_guard lock(mutex_);
    sent_.push_back(std::move(envelope));
  }
  bool flush(std::chrono::milliseconds) override { return true; }
  std::vector<Envelope> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // The event payloads as JSON, in order.
  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    for (const auto& envelope : sent()) {
      if (const auto* item = envelope.find("event")) out.push_back(nlohmann::json::parse(item->payload));
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    sent_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Envelope> sent_;
};

}  // namespace palvren::sentry::testing
