#include "services/online_status/online_status.hpp"

#include "http_client/client.hpp"
#include "http_client/probe.hpp"
#include "palvren/deployment_settings.hpp"
#include "runtime/time.hpp"

// g++ 12 mistakes Asio's coroutine frame allocator for a mismatched
// new/delete pair where one coroutine's call of another is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace palvren::services::online_status {
namespace {

rt::Task<bool> probe_once(std::string url, http::HttpClientOptions options) {
  auto response = http::head_probe(std::move(url), std::move(options));
  co_return (co_await std::move(response)).has_value();
}

}  // namespace

rt::Task<bool> check_connectivity(std::string url, std::chrono::milliseconds timeout) {
  // The standard client's settings, on a connection of its own for every
  // probe: no connection is reused, and no middleware runs (no token goes
  // to a public host). What the probes share is not a connection: the TLS
  // context with the session a later handshake resumes, and the resolved
  // name.
  auto options = http::palvren_http_client_builder().timeout(timeout).connect_timeout(timeout).options();
  auto probe = probe_once(std::move(url), std::move(options));
  auto bounded = rt::timeout(timeout, std::move(probe));
  auto answer = co_await std::move(bounded);
  co_return answer.has_value() && *answer;
}

OnlineStatusService::OnlineStatusService(ChangeCallback on_change, OnlineStatusOptions options)
    : on_change_(std::move(on_change)), options_(std::move(options)) {
  if (options_.probe_url.empty()) options_.probe_url = deployment::kConnectivityProbeUrl;
}

std::shared_ptr<OnlineStatusService> OnlineStatusService::create(ChangeCallback on_change,
                                                                 OnlineStatusOptions options) {
  return std::shared_ptr<OnlineStatusService>(new OnlineStatusService(std::move(on_change), std::move(options)));
}

rt::Task<bool> OnlineStatusService::refresh() {
  std::shared_ptr<OnlineStatusService> self = shared_from_this();
  const std::uint64_t sequence = self->started_.fetch_add(1) + 1;
  const bool online = co_await check_connectivity(self->options_.probe_url, self->options_.timeout);
  self->store(sequence, online);
  co_return self->is_online();
}

void OnlineStatusService::store(std::uint64_t sequence, bool online) {
  std::lock_guard lock(store_mutex_);
  if (sequence < stored_sequence_) return;  // a newer probe has answered
  stored_sequence_ = sequence;
  const bool previous = online_.exchange(online);
  if (previous != online && on_change_) on_change_(online);
}

void OnlineStatusChecker::start(std::shared_ptr<background::BackgroundService> /*self*/, background::StopFlag stop,
                                std::shared_ptr<background::PowerStateService> power) {
  background::spawn_background_process(*runtime_, "online_status_checker", kPeriodSeconds, status_, std::move(stop),
                                       std::move(power), [](std::shared_ptr<ManageOnlineStatus> status) -> rt::Task<void> {
                                         (void)co_await status->refresh();
                                       });
}

}  // namespace palvren::services::online_status
