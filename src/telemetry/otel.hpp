#pragma once
// Metrics as producers record them, and their export.
//
// Producers name a metric by MetricName and record through OtelService.
// LiveOtelService starts empty (every value dropped); once the signed-in
// user is known and usage data is allowed, initialize_after_user_fetch fills
// it with a meter provider (our MetricStore, the meter "desktop"), a manual
// reader with delta temporality and the gated OTLP/HTTP exporter. The
// flusher (OtelFlusher) collects and exports once a minute while online.
//
//   auto otel = LiveOtelService::create();
//   otel->gauge_with_attributes(MetricName::CpuUsage, 12.5, {{"view", "main"}, {"is_recording", "false"}});
//   co_await otel->flush();

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "runtime/task.hpp"
#include "services/background/background_service.hpp"
#include "shell/app.hpp"
#include "telemetry/metric_store.hpp"

namespace palvren::auth {
class AuthManager;
}
namespace palvren::apis {
struct ApiUser;
}
namespace palvren::services::online_status {
class ManageOnlineStatus;
}

namespace palvren::telemetry {

// The fixed table of metric names.
enum class MetricName {
  CpuUsage,
  DiskStorage,
  MemoryUsage,
  NetworkIo,
  TranscriptLatency,
  TranscriptTtft,
  DiarizationScanReading,
  DiarizationScanDuration,
  DiarizationScanNodes,
};
inline constexpr std::size_t kMetricNameCount = 9;

// "desktop.cpu_usage", ...
std::string_view metric_name(MetricName metric);

inline constexpr const char* kMeterName = "desktop";
inline constexpr const char* kLogTarget = "telemetry::otel_service";

class OtelService {
 public:
  virtual ~OtelService() = default;
  virtual void gauge(MetricName metric, double value) = 0;
  virtual void gauge_with_attributes(MetricName metric, double value, Attributes attributes) = 0;
  virtual void counter(MetricName metric, std::uint64_t value) { counter_with_attributes(metric, value, {}); }
  virtual void counter_with_attributes(MetricName metric, std::uint64_t value, Attributes attributes) = 0;
  virtual void histogram(MetricName metric, double value) = 0;
  virtual void histogram_with_attributes(MetricName metric, double value, Attributes attributes) = 0;
};

// What one collection yields: the provider's resource, the scope and the
// metrics recorded since the previous collection.
struct ResourceMetrics {
  Attributes resource;
  std::string scope_name;
  MetricsCollection scope_metrics;
};

// The meter provider: the resource and the one meter's store.
struct MeterProvider {
  Attributes resource;
  std::shared_ptr<MetricStore> meter;
};

// The manual (pull) reader shared by the provider and the service.
class SharedManualReader {
 public:
  explicit SharedManualReader(std::shared_ptr<MeterProvider> provider) : provider_(std::move(provider)) {}
  tl::expected<ResourceMetrics, std::string> collect();

 private:
  std::shared_ptr<MeterProvider> provider_;
};

class MetricExporter {
 public:
  virtual ~MetricExporter() = default;
  virtual rt::Task<tl::expected<void, std::string>> export_metrics(ResourceMetrics metrics) = 0;
};

// The OTLP/HTTP metric exporter: one protobuf POST to `endpoint_url` with
// the extra headers.
struct OtlpExporterOptions {
  std::string endpoint_url;  // ".../v1/metrics"
  std::map<std::string, std::string> headers;
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
};
class OtlpHttpExporter final : public MetricExporter {
 public:
  // Fails for an address that is not http(s).
  static tl::expected<std::shared_ptr<OtlpHttpExporter>, std::string> build(OtlpExporterOptions options);
  rt::Task<tl::expected<void, std::string>> export_metrics(ResourceMetrics metrics) override;
  const OtlpExporterOptions& options() const { return options_; }

 private:
  explicit OtlpHttpExporter(OtlpExporterOptions options) : options_(std::move(options)) {}
  OtlpExporterOptions options_;
};

// Serialises a collection as an ExportMetricsServiceRequest.
tl::expected<std::string, std::string> encode_export_request(const ResourceMetrics& metrics);

// Sends only while the service is initialised and the predicate allows it;
// otherwise the collection is dropped and the export counts as done.
class GatedExporter {
 public:
  GatedExporter(std::shared_ptr<MetricExporter> inner, std::shared_ptr<std::atomic<bool>> initialized,
                std::function<bool()> export_predicate)
      : inner_(std::move(inner)), initialized_(std::move(initialized)), export_predicate_(std::move(export_predicate)) {}
  rt::Task<tl::expected<void, std::string>> export_metrics(ResourceMetrics metrics);

 private:
  std::shared_ptr<MetricExporter> inner_;
  std::shared_ptr<std::atomic<bool>> initialized_;
  std::function<bool()> export_predicate_;
};

// "Authorization": "Bearer <token>".
std::map<std::string, std::string> build_otel_auth_headers(std::string_view token);

// The metrics endpoint: from the stored backend host when it passes the API
// client's own check (https, the API host pattern), its "//api." (else
// "-api.") label replaced by the telemetry host label; otherwise the
// configured telemetry endpoint (none when empty).
std::optional<std::string> resolve_endpoint(const auth::AuthManager& auth);
std::optional<std::string> endpoint_from_host(std::optional<std::string> stored_host);

class LiveOtelService final : public OtelService {
 public:
  static std::shared_ptr<LiveOtelService> create();
  // Registers the service as LiveOtelService and as OtelService.
  static void manage(const shell::App& app, std::shared_ptr<LiveOtelService> service);

  void gauge(MetricName metric, double value) override;
  void gauge_with_attributes(MetricName metric, double value, Attributes attributes) override;
  void counter(MetricName metric, std::uint64_t value) override;
  void counter_with_attributes(MetricName metric, std::uint64_t value, Attributes attributes) override;
  void histogram(MetricName metric, double value) override;
  void histogram_with_attributes(MetricName metric, double value, Attributes attributes) override;

  // The meter "desktop", or null before initialisation.
  std::shared_ptr<MetricStore> meter() const;
  bool initialized() const { return initialized_->load(); }

  // Waits for nothing: `user` is what on_user_retrieved gave.
  rt::Task<void> initialize_after_user_fetch(shell::App app, std::shared_ptr<auth::AuthManager> auth,
                                             std::optional<apis::ApiUser> user);

  struct Parts {
    std::string endpoint;  // without "/v1/metrics"
    std::string token;
    std::string app_version;
    std::string os_version;
    std::function<bool()> export_predicate;
    MetricStore::NanoClock clock;  // null: system clock
  };
  // The steps after the checks: reader, exporter, provider, then the flag.
  tl::expected<void, std::string> initialize_with(Parts parts);

  // Collects once and exports through the gated exporter (the flusher's tick).
  rt::Task<void> flush();

 private:
  LiveOtelService() = default;
  std::shared_ptr<std::atomic<bool>> initialized_ = std::make_shared<std::atomic<bool>>(false);
  mutable std::mutex provider_mutex_;
  std::shared_ptr<MeterProvider> provider_;  // guarded by provider_mutex_
  mutable std::mutex reader_mutex_;
  std::shared_ptr<SharedManualReader> reader_;  // guarded by reader_mutex_
  mutable std::mutex exporter_mutex_;
  std::shared_ptr<GatedExporter> exporter_;  // guarded by exporter_mutex_
};

// Every 60 seconds while online: LiveOtelService::flush.
class OtelFlusher final : public services::background::BackgroundService {
 public:
  OtelFlusher(rt::Runtime& runtime, std::shared_ptr<LiveOtelService> otel_service,
              std::shared_ptr<services::online_status::ManageOnlineStatus> online_status)
      : runtime_(runtime), otel_service_(std::move(otel_service)), online_status_(std::move(online_status)) {}
  // "otel_flusher", every 60 seconds.
  void start(std::shared_ptr<services::background::BackgroundService> self, services::background::StopFlag stop,
             std::shared_ptr<services::background::PowerStateService> power) override;
  bool requires_authenticated_user() const override { return false; }
  rt::Task<void> tick();

 private:
  rt::Runtime& runtime_;
  std::shared_ptr<LiveOtelService> otel_service_;
  std::shared_ptr<services::online_status::ManageOnlineStatus> online_status_;
};

// The flusher over the registered metrics and connectivity services, on the
// application's runtime (what set-up hands the background-service manager).
// A missing service ends the process.
std::shared_ptr<OtelFlusher> make_otel_flusher(const shell::App& app);

// The attributes of the provider's resource: the defaults, then
// "AppVersion" and "OsVersion".
Attributes metrics_resource(std::string_view app_version, std::string_view os_version);

}  // namespace palvren::telemetry
