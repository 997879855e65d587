/*
 * Holds two independent atomic flags, both false at first, each with its own reader.
 */
#pragma once
#include <atomic>
namespace palvren::notifications {
struct PendingFlowProbe {
  std::atomic<bool> flow{false};
  std::atomic<bool> rec{false};
  bool active() const { return flow.load(); }
  bool recording() const { return rec.load(); }
};
}  // namespace palvren::notifications
