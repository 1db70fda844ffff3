#pragma once
// The service's metrics in the Prometheus text exposition format, written
// as "kavor2.prom" into a directory that node_exporter's textfile collector
// reads (the option /metricsdir). The counters are those of the status file
// (per line, per device, per subscriber); the gauges say what is there now.
// The file is replaced as a whole (temporary file, then rename), so the
// collector never reads half of one, and is readable by everyone (0644):
// node_exporter runs as another user.
//
// Names follow Prometheus' conventions: a kavor2_ prefix, counters end in
// _total, times are in seconds; every metric has its HELP and TYPE lines.
// Labels: line (the line ID), device (the device ID text), subscriber (the
// client name) with callback (its callback host:port, since client names
// need not be unique).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "service/packet_capture.h"
#include "service/status_file.h"

namespace kavor2::service {

inline constexpr std::string_view kMetricsFileName = "kavor2.prom";

// What the metrics show beside the status.
struct TMetricsExtras {
  std::optional<std::uint64_t> CacheRows;  // none with /casheoff or a closed cache
  TCaptureStats Capture;
};

// The exposition text.
std::string MetricsText(const TServiceStatus& status, const TMetricsExtras& extras);
// A label value escaped for the text format (backslash, quote, line break).
std::string MetricsLabelValue(std::string_view utf8);

class TMetricsFile {
 public:
  explicit TMetricsFile(const std::filesystem::path& directory) : path_(directory / kMetricsFileName) {}
  const std::filesystem::path& Path() const { return path_; }
  bool Write(std::string_view text) const noexcept { return WriteFileReplacing(path_, text, 0644, true); }

 private:
  std::filesystem::path path_;
};

}  // namespace kavor2::service
