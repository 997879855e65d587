/*
 * Carries metric values from producers to an OTLP endpoint. Recording calls turn the enum into a
 * name and write to the current store, or drop the value while there is none. Initialisation
 * checks user, settings, endpoint and token, builds the reader, exporter and provider around one
 * shared store, and sets the flag that opens the export gate last. From then on a periodic tick
 * flushes: the reader drains the store, the gate decides whether the result may leave, and the
 * HTTP exporter encodes and posts it.
 */
#include "telemetry/otel.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "apis/api_user.hpp"
#include "auth/auth_manager.hpp"
#include "config/config.hpp"
#include "http_client/client.hpp"
#include "logging/log.hpp"
#include "runtime/runtime.hpp"
#include "services/online_status/online_status.hpp"
#include "services/palvren_api/palvren_api_client.hpp"
#include "shared/app_settings.hpp"
#include "system_info/os_version.hpp"

#include "palvren/deployment_settings.hpp"

namespace palvren::telemetry {
namespace {

// Searching resumes after the inserted text, so a replacement that contains the pattern is not
// replaced again: "aa" with "a" turned into "aa" gives "aaaa" and stops. The pattern must not be
// empty, because an empty one matches at every position and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// Text of nothing but whitespace gives an empty string, which the token check during
// initialisation treats as no token. For " ab\n" first is 1 and last is 2, so two characters are
// kept.
std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

std::string_view metric_name(MetricName metric) {
  switch (metric) {
    case MetricName::CpuUsage: return "desktop.cpu_usage";
    case MetricName::DiskStorage: return "desktop.disk_storage";
    case MetricName::MemoryUsage: return "desktop.memory_usage";
    case MetricName::NetworkIo: return "desktop.network_io";
    case MetricName::TranscriptLatency: return "desktop.transcript_latency";
    case MetricName::TranscriptTtft: return "desktop.transcript_ttft";
    case MetricName::DiarizationScanReading: return "desktop.diarization_scan_reading";
    case MetricName::DiarizationScanDuration: return "desktop.diarization_scan_duration";
    case MetricName::DiarizationScanNodes: return "desktop.diarization_scan_nodes";
  }
  // Reached only for a value outside the enum, since the switch covers each enumerator. A new
  // enumerator needs its own case, or its values would be recorded as CPU usage.
  return "desktop.cpu_usage";
}

Attributes metrics_resource(std::string_view app_version, std::string_view os_version) {
  return {
      {"service.name", "unknown_service"},
      {"telemetry.sdk.language", "cpp"},
      {"telemetry.sdk.name", "palvren-metrics"},
      {"telemetry.sdk.version", deployment::kAppVersion},
      {"AppVersion", std::string(app_version)},
      {"OsVersion", std::string(os_version)},
  };
}

std::map<std::string, std::string> build_otel_auth_headers(std::string_view token) {
  return {{"Authorization", "Bearer " + std::string(token)}};
}

std::optional<std::string> endpoint_from_host(std::optional<std::string> stored_host) {
  const auto& config = *config::CONFIG;
  std::optional<std::string> host;
  // The same check as the API client's base address: a host it would refuse
  // (another scheme, another domain) never receives the ingest token.
  if (stored_host) host = services::palvren_api::checked_api_host(*stored_host);
  // A missing host and a refused one both end up here. With no configured endpoint either, the
  // caller gets nothing and telemetry stays off.
  if (!host) {
    if (config.telemetry_endpoint.empty()) return std::nullopt;
    return config.telemetry_endpoint;
  }
  const std::string label = config.telemetry_host_label;
  // The first form is a host whose whole first label is "api", the second one whose label ends in
  // "-api". With the label "metrics", "//api." becomes "//metrics." and "//eu-api." becomes
  // "//eu-metrics.".
  if (host->find("//api.") != std::string::npos) return replace_all(*host, "//api.", "//" + label + ".");
  return replace_all(*host, "-api.", "-" + label + ".");
}

std::optional<std::string> resolve_endpoint(const auth::AuthManager& auth) {
  (void)config::CONFIG.get();
  return endpoint_from_host(auth.get_backend_provided_api_host());
}

// ---- reader and exporters ----------------------------------------------------------------

tl::expected<ResourceMetrics, std::string> SharedManualReader::collect() {
  // Checked before the store is touched, so this error loses no recordings. A successful call
  // empties the store, and the returned value is then the only copy.
  if (!provider_ || !provider_->meter) return tl::unexpected(std::string("the reader has no meter provider"));
  return ResourceMetrics{provider_->resource, kMeterName, provider_->meter->collect()};
}

tl::expected<std::shared_ptr<OtlpHttpExporter>, std::string> OtlpHttpExporter::build(OtlpExporterOptions options) {
  // Only the scheme prefix is checked, in lower case. An empty endpoint given to initialize_with
  // arrives as "/v1/metrics" and is refused here.
  if (!options.endpoint_url.starts_with("https://") && !options.endpoint_url.starts_with("http://")) {
    return tl::unexpected(fmt::format("invalid endpoint URL: {}", options.endpoint_url));
  }
  return std::shared_ptr<OtlpHttpExporter>(new OtlpHttpExporter(std::move(options)));
}

// Encoding errors, transport errors and statuses other than success all come back as text for the
// caller to log; there is no second attempt.
rt::Task<tl::expected<void, std::string>> OtlpHttpExporter::export_metrics(ResourceMetrics metrics) {
  auto body = encode_export_request(metrics);
  if (!body) co_return tl::unexpected(body.error());
  auto request = http::HttpRequest::post(options_.endpoint_url, http::HttpBody::bytes(std::move(*body)));
  request.headers.set("Content-Type", "application/x-protobuf");
  for (const auto& [name, value] : options_.headers) request.headers.set(name, value);
  request.timeout = options_.timeout;
  auto response = co_await http::palvren_http_client().send(std::move(request));
  if (!response) co_return tl::unexpected(fmt::format("{}", response.error()));
  if (!response->is_success()) co_return tl::unexpected(fmt::format("export status {}", response->status));
  co_return tl::expected<void, std::string>{};
}

rt::Task<tl::expected<void, std::string>> GatedExporter::export_metrics(ResourceMetrics metrics) {
  // A closed gate reports success, so flush logs nothing for it. A null flag or a null predicate
  // also keeps the gate closed.
  if (!initialized_ || !initialized_->load()) co_return tl::expected<void, std::string>{};
  if (!export_predicate_ || !export_predicate_()) co_return tl::expected<void, std::string>{};
  co_return co_await inner_->export_metrics(std::move(metrics));
}

// ---- the service -----------------------------------------------------------------------------

std::shared_ptr<LiveOtelService> LiveOtelService::create() {
  return std::shared_ptr<LiveOtelService>(new LiveOtelService());
}

void LiveOtelService::manage(const shell::App& app, std::shared_ptr<LiveOtelService> service) {
  // Both registrations share one object. The copy for the interface type has to come first,
  // because the next line moves the pointer away.
  app.manage<OtelService>(service);
  app.manage(std::move(service));
}

// Hands out a shared pointer, so provider_mutex_ is held only for the copy and the recording
// itself runs under the store's own lock.
std::shared_ptr<MetricStore> LiveOtelService::meter() const {
  std::lock_guard lock(provider_mutex_);
  return provider_ ? provider_->meter : nullptr;
}

void LiveOtelService::gauge(MetricName metric, double value) { gauge_with_attributes(metric, value, {}); }
void LiveOtelService::gauge_with_attributes(MetricName metric, double value, Attributes attributes) {
  if (auto store = meter()) store->gauge(std::string(metric_name(metric)), attributes, value);
}
void LiveOtelService::counter(MetricName metric, std::uint64_t value) { counter_with_attributes(metric, value, {}); }
void LiveOtelService::counter_with_attributes(MetricName metric, std::uint64_t value, Attributes attributes) {
  if (auto store = meter()) store->counter(std::string(metric_name(metric)), attributes, value);
}
void LiveOtelService::histogram(MetricName metric, double value) { histogram_with_attributes(metric, value, {}); }
void LiveOtelService::histogram_with_attributes(MetricName metric, double value, Attributes attributes) {
  if (auto store = meter()) store->histogram(std::string(metric_name(metric)), attributes, value);
}

// Everything is built in local variables before anything is published, so a bad endpoint leaves
// the service as it was and a later call can still succeed. Reader and service share one provider,
// which makes flush drain the same store the producers write to.
tl::expected<void, std::string> LiveOtelService::initialize_with(Parts parts) {
  auto provider = std::make_shared<MeterProvider>(
      MeterProvider{metrics_resource(parts.app_version, parts.os_version), std::make_shared<MetricStore>(parts.clock)});
  auto reader = std::make_shared<SharedManualReader>(provider);
  auto inner = OtlpHttpExporter::build(OtlpExporterOptions{parts.endpoint + "/v1/metrics",
                                                           build_otel_auth_headers(parts.token)});
  if (!inner) return tl::unexpected(inner.error());
  auto exporter = std::make_shared<GatedExporter>(*inner, initialized_, std::move(parts.export_predicate));
  {
    std::lock_guard lock(reader_mutex_);
    // The reader marks the service as taken. Testing and setting it under one lock lets only one
    // of two concurrent calls go on, and the other leaves before it replaces the exporter or the
    // provider.
    if (reader_) return tl::unexpected(std::string("already initialized"));
    reader_ = std::move(reader);
  }
  {
    std::lock_guard lock(exporter_mutex_);
    exporter_ = std::move(exporter);
  }
  {
    std::lock_guard lock(provider_mutex_);
    provider_ = std::move(provider);
  }
  // Set last, when reader, exporter and provider are all in place. The gate holds the same atomic
  // through a shared pointer and opens with this store.
  initialized_->store(true);
  return {};
}

// Each unmet condition ends the coroutine without an error to the caller, and the service goes on
// dropping values.
rt::Task<void> LiveOtelService::initialize_after_user_fetch(shell::App app, std::shared_ptr<auth::AuthManager> auth,
                                                            std::optional<apis::ApiUser> user) {
  if (!user) {
    log::debug(kLogTarget, "[otel] no user within timeout, telemetry disabled");
    co_return;
  }
  auto settings = app.try_state<shared::AppSettingsService>();
  if (!settings) co_return;
  auto current = settings->get_app_settings();
  if (!current || !current->settings.mixpanel_enabled) co_return;
  auto endpoint = resolve_endpoint(*auth);
  if (!endpoint) {
    log::debug(kLogTarget, "[otel] no endpoint configured, skipping initialization");
    co_return;
  }
  std::string token = trim(config::CONFIG->metrics_ingest_token);
  if (token.empty()) {
    log::debug(kLogTarget, "[otel] no ingest token found, skipping initialization");
    co_return;
  }
  // The version lookup may block, so it runs through spawn_blocking while this coroutine is
  // suspended. If the join yields no value, the fallback text is used.
  auto read = co_await app.runtime().spawn_blocking([] { return system_info::get_os_version_string(); }).join();
  std::string os_version = read ? *read : std::string("macOS unknown");
  Parts parts;
  parts.endpoint = *endpoint;
  parts.token = std::move(token);
  parts.app_version = deployment::kAppVersion;
  parts.os_version = std::move(os_version);
  // Reads the setting again for each export, so switching it off stops sending without a restart.
  // Settings that cannot be read count as off.
  parts.export_predicate = [settings]() {
    auto now = settings->get_app_settings();
    return now && now->settings.mixpanel_enabled;
  };
  if (auto done = initialize_with(std::move(parts)); !done) {
    log::debug(kLogTarget, "[otel] failed to build exporter: {}", done.error());
    co_return;
  }
  log::debug(kLogTarget, "[otel] initialized, exporting to {}", *endpoint);
}

// Copies both pointers under their locks and releases these before awaiting, so no mutex is held
// while the request runs. If the exporter is not there yet, it returns before collecting and the
// store keeps its values.
rt::Task<void> LiveOtelService::flush() {
  std::shared_ptr<SharedManualReader> reader;
  {
    std::lock_guard lock(reader_mutex_);
    reader = reader_;
  }
  std::shared_ptr<GatedExporter> exporter;
  {
    std::lock_guard lock(exporter_mutex_);
    exporter = exporter_;
  }
  if (!reader || !exporter) co_return;
  auto collected = reader->collect();
  if (!collected) {
    log::debug(kLogTarget, "[otel] collect failed: {}", collected.error());
    co_return;
  }
  // The store is already empty at this point, so a failed export is logged and its values are not
  // sent later.
  auto exported = co_await exporter->export_metrics(std::move(*collected));
  if (!exported) log::debug(kLogTarget, "[otel] export failed: {}", exported.error());
}

// ---- the flusher --------------------------------------------------------------------------------

rt::Task<void> OtelFlusher::tick() {
  // Being offline skips the collection too, so recordings build up: counter values of 3 and 4
  // recorded offline go out later as one sum of 7.
  if (!online_status_ || !online_status_->is_online()) co_return;
  co_await otel_service_->flush();
}

void OtelFlusher::start(std::shared_ptr<services::background::BackgroundService> self,
                        services::background::StopFlag stop,
                        std::shared_ptr<services::background::PowerStateService> power) {
  // self must point to an OtelFlusher, as the static cast does not check it. The typed pointer is
  // handed to the background process, which calls tick() through it.
  auto flusher = std::static_pointer_cast<OtelFlusher>(self);
  services::background::spawn_background_process(runtime_, "otel_flusher", 60, flusher, std::move(stop),
                                                  std::move(power),
                                                  [](std::shared_ptr<OtelFlusher> f) { return f->tick(); });
}

std::shared_ptr<OtelFlusher> make_otel_flusher(const shell::App& app) {
  return std::make_shared<OtelFlusher>(app.runtime(), app.state<LiveOtelService>(),
                                       app.state<services::online_status::OnlineStatusService>());
}

}  // namespace palvren::telemetry
