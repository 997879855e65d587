#include "telemetry/otel.hpp"

namespace palvren::telemetry {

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
  return "desktop.cpu_usage";
}

}  // namespace palvren::telemetry
