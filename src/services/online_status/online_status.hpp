#pragma once
// Whether the machine can reach the internet: one shared answer, online at
// start, refreshed by a probe (a HEAD request to the connectivity-check
// address; any response at all is online, no response within 5 seconds is
// offline). A change of the answer is reported once, through the change
// callback given at construction.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "services/background/background_service.hpp"

namespace palvren::services::online_status {

class ManageOnlineStatus {
 public:
  virtual ~ManageOnlineStatus() = default;
  // Probes now, stores the answer and completes with the stored answer.
  virtual rt::Task<bool> refresh() = 0;
  // The stored answer; never waits, never probes.
  virtual bool is_online() const = 0;
};

struct OnlineStatusOptions {
  // HTTPS; its path is "/generate_204". Default: the deployment setting.
  std::string probe_url;
  // The whole probe, connection included; enforced by the HTTP client and
  // again on the runtime's clock.
  std::chrono::milliseconds timeout{std::chrono::seconds(5)};
};

class OnlineStatusService final : public ManageOnlineStatus,
                                  public std::enable_shared_from_this<OnlineStatusService> {
 public:
  using ChangeCallback = std::function<void(bool online)>;

  static std::shared_ptr<OnlineStatusService> create(ChangeCallback on_change, OnlineStatusOptions options = {});

  // Probes run concurrently (the periodic check, the connectivity command);
  // only the answer of the latest-started probe is kept: an older probe
  // that ends after a newer one has stored its answer is dropped, so a slow
  // stale probe never overwrites a fresher answer. Nothing is logged.
  rt::Task<bool> refresh() override;
  bool is_online() const override { return online_.load(); }

  const OnlineStatusOptions& options() const { return options_; }

 private:
  OnlineStatusService(ChangeCallback on_change, OnlineStatusOptions options);
  // Stores the answer of probe number `sequence`.
  void store(std::uint64_t sequence, bool online);

  ChangeCallback on_change_;
  OnlineStatusOptions options_;
  std::atomic<bool> online_{true};
  std::atomic<std::uint64_t> started_{0};
  std::mutex store_mutex_;
  std::uint64_t stored_sequence_ = 0;  // guarded by store_mutex_
};

// One probe: true when any response arrives within the time-out.
rt::Task<bool> check_connectivity(std::string url, std::chrono::milliseconds timeout);

// The periodic check: every 5 seconds, while a user is signed in and the
// machine is fully awake. Signed out, the frame uploader's tick still probes
// every 5 seconds, so the answer that usage events and metrics read stays
// current.
class OnlineStatusChecker final : public background::BackgroundService {
 public:
  static constexpr std::uint64_t kPeriodSeconds = 5;
  OnlineStatusChecker(rt::Runtime& runtime, std::shared_ptr<ManageOnlineStatus> status)
      : runtime_(&runtime), status_(std::move(status)) {}

  void start(std::shared_ptr<background::BackgroundService> self, background::StopFlag stop,
             std::shared_ptr<background::PowerStateService> power) override;
  bool requires_authenticated_user() const override { return true; }

 private:
  rt::Runtime* runtime_;
  std::shared_ptr<ManageOnlineStatus> status_;
};

}  // namespace palvren::services::online_status
